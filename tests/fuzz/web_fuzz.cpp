// web_fuzz: what fixkit reads of a web server's words by its own code, under libFuzzer: the
// Content-Range of an answer, and the names messages give a URL. Whatever the bytes, a range
// taken is within the limits it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/frames.h"
#include "web/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    content_range r;
    if (parse_content_range(text, r)) {
        const bool starred = r.first < 0;
        if (r.size >= MAX_FILE_SIZE || (starred ? r.last != -1 || r.size < 0 : r.first > r.last) ||
            (!starred && r.size >= 0 && r.last >= r.size))
            std::abort();
    }
    // A URL's names are cut from it: never longer than the text, but for the mark of a query
    // cut off, which ends what is shown.
    const std::string host = web_host(text), name = web_file_name(text), shown = web_url_shown(text);
    const std::string mark = "\u2026";
    const std::size_t query = shown.find_first_of("?#", shown.find("://") == std::string::npos ? 0 : shown.find("://") + 3);
    if (host.size() > size || name.size() > size || shown.size() > size + mark.size() ||
        (is_web_url(text) && query != std::string::npos && query + 1 < shown.size() && shown.substr(query + 1) != mark))
        std::abort();
    // An origin names the host that the names give, and a port.
    const std::string origin = web_origin(text);
    if (!origin.empty() && (!is_web_url(text) || origin.find(':', origin.find("://") + 3 + host.size()) == std::string::npos))
        std::abort();
    (void)is_web_url(text);
    (void)url_has_query(text);
    return 0;
}
