/*
 * Cuts URLs into the pieces that messages and origin comparisons need, parses a Content-Range
 * value strictly, and groups chunk indexes into spans. The URL functions share authority(), which
 * returns a view into the caller's string, and user info ends at the last '@' of it. They neither
 * validate a URL nor decode percent escapes. The range planner keeps at most one open span: need()
 * extends or replaces it, compared() and finish() close it, and closed spans queue in ready in the
 * order they were opened.
 */
#include "web/plan.h"

#include <algorithm>
#include <charconv>

#include "chunk.h"
#include "wire/frames.h"

namespace {

// prefix must already be lowercase, since only text's letters are folded, and only the ASCII ones.
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char ch = text[i];
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != prefix[i])
            return false;
    }
    return true;
}

// The authority of a URL: what stands between "://" and the path, query or fragment.
std::string_view authority(std::string_view url)
{
    const std::size_t start = url.find("://");
    if (start == std::string_view::npos)
        return {};
    url.remove_prefix(start + 3);
    return url.substr(0, url.find_first_of("/?#"));
}

// A decimal number of at most 18 digits, nothing else.
bool plain_number(std::string_view text, std::int64_t& out)
{
    if (text.empty() || text.size() > 18)
        return false;
    // from_chars would accept a leading minus sign, so the digits are checked first. Eighteen
    // digits stay below 10^18, which a 64-bit integer holds.
    for (char ch : text)
        if (ch < '0' || ch > '9')
            return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out < MAX_FILE_SIZE;
}

} // namespace

bool is_web_url(std::string_view text)
{
    return starts_with_nocase(text, "http://") || starts_with_nocase(text, "https://");
}

std::string web_host(std::string_view url)
{
    std::string_view host = authority(url);
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
        host.remove_prefix(at + 1);
    // An IPv6 literal has colons of its own, so it ends at its bracket, not at the first colon:
    // "[::1]:8080" gives "[::1]".
    if (host.starts_with("[")) {
        const std::size_t close = host.find(']');
        return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

std::string web_origin(std::string_view url)
{
    if (!is_web_url(url))
        return "";
    std::string origin(url.substr(0, url.find("://") + 3));
    std::string host = web_host(url);
    std::string_view rest = authority(url);
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    rest.remove_prefix(std::min(host.size(), rest.size()));
    std::string_view port = rest.starts_with(":") ? rest.substr(1) : "";
    const bool secure = origin.size() == 8;
    origin += host;
    for (char& ch : origin)
        ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    while (port.size() > 1 && port.front() == '0')
        port.remove_prefix(1);
    return origin + ":" + std::string(port.empty() ? (secure ? "443" : "80") : port);
}

std::string web_url_shown(std::string_view url)
{
    const std::string_view host = authority(url);
    const std::size_t at = host.rfind('@');
    std::string shown(url);
    if (at != std::string_view::npos) {
        // host views url's own characters, so the pointer difference is where the authority
        // begins; at counts from there.
        const std::size_t start = static_cast<std::size_t>(host.data() - url.data());
        shown = std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
    }
    // A presigned URL's signature is in its query: it goes to the server, never to a screen.
    const std::size_t scheme = shown.find("://");
    const std::size_t query = shown.find_first_of("?#", scheme == std::string::npos ? 0 : scheme + 3);
    if (query != std::string::npos && query + 1 < shown.size())
        shown = shown.substr(0, query + 1) + "\u2026";
    return shown;
}

std::string web_file_name(std::string_view url)
{
    const std::size_t start = url.find("://");
    std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
    // The query goes before slashes are looked for, as it may hold some itself.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return web_host(url);
    rest.remove_prefix(slash);
    while (rest.ends_with("/"))
        rest.remove_suffix(1);
    const std::size_t last = rest.rfind('/');
    std::string_view name = last == std::string_view::npos ? rest : rest.substr(last + 1);
    return name.empty() ? web_host(url) : std::string(name);
}

bool url_has_query(std::string_view url)
{
    const std::size_t start = url.find("://");
    return url.find_first_of("?#", start == std::string_view::npos ? 0 : start + 3) != std::string_view::npos;
}

std::int64_t listed_chunks(std::int64_t size) { return size / CHUNK_SIZE + 1; }

bool parse_content_range(std::string_view text, content_range& out)
{
    // Numbers are written to out as they are parsed, so after a false return it may be partly
    // filled and must not be used.
    out = {};
    // Whitespace around the value is the header's, not the value's.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    if (!text.starts_with("bytes "))
        return false;
    text.remove_prefix(6);
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return false;
    const std::string_view range = text.substr(0, slash), size = text.substr(slash + 1);
    if (size != "*" && !plain_number(size, out.size))
        return false;
    if (range == "*")
        return out.size >= 0; // "bytes */*" tells nothing
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos || !plain_number(range.substr(0, dash), out.first) ||
        !plain_number(range.substr(dash + 1), out.last))
        return false;
    // last is inclusive: "bytes 0-99/100" passes, "bytes 0-100/100" does not.
    return out.first <= out.last && (out.size < 0 || out.last < out.size);
}

// Indexes must increase: one below the open span's end is not merged but starts a new span. With
// gap 1 and the span {10, 1}, need(12) makes it {10, 3}, so chunk 11 is fetched too and planned
// grows by 2; need(13) instead closes it and opens {13, 1}.
void range_planner::need(std::int64_t index)
{
    if (open) {
        const std::int64_t end = current.first + current.count;
        if (index >= end && index - end <= gap && index - current.first < max_count) {
            planned += index - current.first + 1 - current.count;
            current.count = index - current.first + 1;
            if (current.count >= max_count) {
                ready.push_back(current);
                open = false;
            }
            return;
        }
        ready.push_back(current);
        open = false;
    }
    current = {index, 1};
    ++planned;
    open = true;
    // A span that is full from the start can't wait for another chunk.
    if (max_count <= 1) {
        ready.push_back(current);
        open = false;
    }
}

// The next index told may be upto itself, and end + gap can still join. With the span {10, 3} and
// gap 1, upto 14 leaves it open and 15 closes it.
void range_planner::compared(std::int64_t upto)
{
    if (open && upto > current.first + current.count + gap) {
        ready.push_back(current);
        open = false;
    }
}

void range_planner::finish()
{
    if (open)
        ready.push_back(current);
    open = false;
}
