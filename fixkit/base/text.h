// The text every layer prints: names and messages made safe for a terminal, sizes as people
// read them, and the usual shape of a system error.
#pragma once

#include <cstdint>
#include <string>

// text with every control character (C0, DEL, C1 as UTF-8) and every invisible format
// character (bidirectional and zero-width ones, line and paragraph separators) shown as '?': a
// name or a message from the other side cannot move the cursor, retitle the terminal, forge a
// line, or show itself in another order (invoice_<U+202E>fdp.exe as invoice_exe.pdf).
std::string printable(const std::string& text);

// "1.5 MiB"
std::string human_bytes(std::int64_t bytes);

// "1.0 GiB (1073741824 bytes)", bytes alone under 1 KiB: a size in a verdict or a message.
std::string size_text(std::int64_t bytes);

// "'name'".
std::string quoted(const std::string& name);

// "what 'name': the system's reason".
std::string system_error(const std::string& what, const std::string& name, int error_number);
