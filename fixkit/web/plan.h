// The parts of a repair from a web server that need no network: which SOURCE is a URL, what
// messages call its server, the ranges to ask for, and the checks of what a server says of
// the bytes it sends. Nothing a server sends is used before these have passed it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

// The largest file taken from a web server, 16 TiB, ext4's largest: a server that claims more
// is refused before its hash list is asked for.
inline constexpr std::int64_t MAX_WEB_SIZE = std::int64_t{1} << 44;

// True for an http:// or https:// SOURCE (the scheme in any case).
bool is_web_url(std::string_view text);

// The host a URL names, as messages call the server: no user name or password, no port.
std::string web_host(std::string_view url);

// A URL's origin, "scheme://host:port", lowercase, the port given or the scheme's: what a
// redirect must keep for the user's headers to go with it. "" where it is not http or https.
std::string web_origin(std::string_view url);

// A URL as messages show it: without a user name or password, and with its query or fragment
// cut to "?…" or "#…".
std::string web_url_shown(std::string_view url);

// The file's name in a URL, for messages: its last path component, or the host's name.
std::string web_file_name(std::string_view url);

// True where the URL carries a query string or a fragment, so that appending ".hashlist"
// would not name its hash list.
bool url_has_query(std::string_view url);

// Chunks that a file of size has in its hash list, an empty last chunk among them.
std::int64_t listed_chunks(std::int64_t size);

// A server's Content-Range: "bytes FIRST-LAST/SIZE", or "bytes */SIZE" for a range it cannot
// give; SIZE may be "*" (size -1) in the first form.
struct content_range {
    std::int64_t first = -1, last = -1; // -1 in the "*/SIZE" form
    std::int64_t size = -1;
};

// False unless text is exactly one of those forms, every number plain decimal below
// MAX_FILE_SIZE, first <= last, and last < size where size is given.
bool parse_content_range(std::string_view text, content_range& out);

// Chunks first .. first + count - 1, asked for in one range.
struct chunk_span {
    std::int64_t first = 0, count = 0;
};

// Gathers the chunks to fetch, told in increasing order, into spans: adjacent chunks, and
// chunks with at most gap unneeded ones between them, go in one span of at most max_count
// chunks. A span is ready once no later chunk can join it.
struct range_planner {
    std::int64_t gap = 1, max_count = 64;
    std::int64_t planned = 0; // chunks put in spans so far, gaps among them
    bool open = false;
    chunk_span current;
    std::deque<chunk_span> ready;

    void need(std::int64_t index);
    // Every chunk below upto has been told: a span that no later chunk can reach is ready.
    void compared(std::int64_t upto);
    // No more chunks come.
    void finish();
    bool empty() const { return !open && ready.empty(); }
};
