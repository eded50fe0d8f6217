/*
 * Builds each object of the stream by appending text and prints it as one line. The escaping rests
 * on utf8_at: json_string asks it whether to copy or replace a byte, and is_utf8 whether a path
 * also needs its base64 form. The object builders return text without a newline, which json_print
 * adds. They share no state. Kind, action and level go in unescaped, so callers must pass words
 * that need no escaping.
 */
#include "base/json.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// The length of the valid UTF-8 sequence at bytes[i], or 0 where none starts there. The second
// byte's range is the lead byte's own: that is what keeps out overlong forms, the surrogates
// (ED A0..BF) and what lies past U+10FFFF (F4 90.., F5..FF).
std::size_t utf8_at(std::string_view bytes, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    const unsigned a = at(0);
    if (a < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xbf;
    // C0 and C1 could only begin overlong forms and 80..BF are continuation bytes, so these fall
    // through to the 0 below.
    if (a >= 0xc2 && a <= 0xdf) {
        length = 2;
    } else if (a >= 0xe0 && a <= 0xef) {
        length = 3;
        low = a == 0xe0 ? 0xa0 : 0x80;
        high = a == 0xed ? 0x9f : 0xbf;
    } else if (a >= 0xf0 && a <= 0xf4) {
        length = 4;
        low = a == 0xf0 ? 0x90 : 0x80;
        high = a == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The length test must come first, as at() checks no bounds. A sequence cut off by the end
    // gives 0, and so does E0 80 80, whose second byte is below A0.
    if (bytes.size() - i < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (at(k) < 0x80 || at(k) > 0xbf)
            return 0;
    return length;
}

void append_hex4(std::string& out, const char* prefix, unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%s%02x", prefix, value & 0xff);
    out += text;
}

} // namespace

std::string json_string(std::string_view bytes)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8_at(bytes, i);
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (length == 0) {
            append_hex4(out, "\\udc", byte);
            ++i;
            continue;
        }
        // Longer sequences are copied whole, so the switch below sees ASCII alone.
        if (length > 1) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        ++i;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // DEL is no control to JSON, but it is to a terminal that shows the stream.
            if (byte < 0x20 || byte == 0x7f)
                append_hex4(out, "\\u00", byte);
            else
                out += static_cast<char>(byte);
        }
    }
    return out + "\"";
}

bool is_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8_at(bytes, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string base64(std::string_view bytes)
{
    static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        // Missing bytes count as zero, so the shifts below stay the same for a short last group.
        for (std::size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes fill n + 1 digits and the rest is padding: the single byte 4D makes group
        // 4D0000, digits 19 and 16, hence TQ==.
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? DIGITS[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

namespace {

// "path" and, where it is not UTF-8, "path_base64": the fields that name an entry.
void append_path(std::string& out, const std::string& path)
{
    out += "\"path\":";
    out += json_string(path);
    if (!is_utf8(path))
        out.append(",\"path_base64\":\"").append(base64(path)).append("\"");
}

} // namespace

std::string json_entry_object(const json_entry& e)
{
    std::string out = "{";
    append_path(out, e.path);
    if (e.kind)
        out += ",\"kind\":\"" + std::string(e.kind) + "\"";
    out += ",\"action\":\"" + std::string(e.action) + "\"";
    // Zero is a told value and is written; a negative one leaves the field out.
    if (e.chunks >= 0)
        out += ",\"chunks\":" + std::to_string(e.chunks);
    if (e.bytes >= 0)
        out += ",\"bytes\":" + std::to_string(e.bytes);
    if (e.mode_fixed || e.time_fixed)
        out += std::string(",\"fixed\":[") + (e.mode_fixed ? "\"mode\"" : "") +
               (e.mode_fixed && e.time_fixed ? "," : "") + (e.time_fixed ? "\"time\"" : "") + "]";
    if (!e.message.empty())
        out += ",\"message\":" + json_string(e.message);
    if (e.status != 0)
        out += ",\"status\":" + std::to_string(e.status);
    return out + "}";
}

std::string json_message_object(const char* level, std::string_view text, const std::string* path)
{
    std::string out = "{\"message\":" + json_string(text) + ",\"level\":\"" + level + "\"";
    // append_path writes no comma before its first field, so the caller adds it here.
    if (path) {
        out += ",";
        append_path(out, *path);
    }
    return out + "}";
}

std::string json_summary_object(const json_counts& n, std::int64_t carried, bool dry_run, int status,
                                const std::string& error)
{
    // The order here is the order in the output, and a count of zero is written too.
    const std::pair<const char*, std::int64_t> counts[] = {
        {"compared", n.compared}, {"equal", n.equal},     {"repaired", n.repaired},
        {"created", n.created},   {"deleted", n.deleted}, {"failed", n.failed},
        {"partly", n.partly},     {"only_in_target", n.only_in_target}, {"skipped", n.skipped},
        {"would_fail", n.would_fail},
    };
    std::string out = "{\"summary\":{";
    // This compares pointers, not text: only the first element holds that very pointer, so it
    // alone goes without a leading comma.
    for (const auto& [name, count] : counts)
        out += std::string(name == counts[0].first ? "\"" : ",\"") + name + "\":" + std::to_string(count);
    out += "},\"carried\":" + std::to_string(carried) + ",\"dry_run\":" + (dry_run ? "true" : "false") +
           ",\"status\":" + std::to_string(status);
    if (!error.empty())
        out += ",\"error\":" + json_string(error);
    return out + "}";
}

void json_print(const std::string& object)
{
    // The newline joins the object before the write because stdio locks the stream for each call;
    // a second call could let another thread's line in between.
    const std::string line = object + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
