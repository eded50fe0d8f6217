#include "base/text.h"

#include <cstdio>
#include <cstring>

namespace {

// The bytes of the character at text[i] that shows nothing of itself and may move what follows
// (C1, bidirectional marks, embeddings, overrides and isolates), join or part words unseen
// (zero-width ones, the soft hyphen) or break a line (U+2028, U+2029); 0 for any other.
std::size_t invisible_at(const std::string& text, std::size_t i)
{
    auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned a = at(0), b = at(1), c = at(2);
    if (a == 0xc2 && ((b >= 0x80 && b <= 0x9f) || b == 0xad)) // C1; U+00AD
        return 2;
    if (a == 0xd8 && b == 0x9c) // U+061C
        return 2;
    if (a == 0xe1 && b == 0xa0 && c == 0x8e) // U+180E
        return 3;
    if (a == 0xe2 && b == 0x80 && ((c >= 0x8b && c <= 0x8f) || (c >= 0xa8 && c <= 0xae))) // U+200B-U+200F, U+2028-U+202E
        return 3;
    if (a == 0xe2 && b == 0x81 && c >= 0xa0 && c <= 0xaf && c != 0xa5) // U+2060-U+206F but the unassigned U+2065
        return 3;
    if (a == 0xef && b == 0xbb && c == 0xbf) // U+FEFF
        return 3;
    return 0;
}

} // namespace

std::string printable(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (const std::size_t hidden = invisible_at(text, i); byte < 0x20 || byte == 0x7f || hidden > 0) {
            out += '?';
            i += hidden > 0 ? hidden - 1 : 0;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string human_bytes(std::int64_t bytes)
{
    static constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string size_text(std::int64_t bytes)
{
    return bytes < 1024 ? human_bytes(bytes) : human_bytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

std::string system_error(const std::string& what, const std::string& name, int error_number)
{
    return what + " " + quoted(name) + ": " + std::strerror(error_number);
}
