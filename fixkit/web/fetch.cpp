#include "web/fetch.h"

#include <algorithm>
#include <mutex>

#include "wire/frames.h"
#include "base/text.h"
#include "link/connection.h"
#include "web/plan.h"
#include "web/sums.h"

namespace {

constexpr long MAX_REDIRECTS = 8;
constexpr long CONNECTIONS = 4; // to the server, where it speaks HTTP/1.1; one where HTTP/2
// Less than a chunk in --timeout seconds is no progress: a server that sends a byte a second
// could otherwise hold a repair for ever.
constexpr long PROGRESS_BYTES = CHUNK_SIZE;
// --bwlimit: the transfers share the rate, and one brings half its share at least: of the most
// that run at once, the web source's 8 ranges with the hash list and the sums beside them.
constexpr long PACED_SHARES = 2 * (8 + 2);
// Bigger than a server's headers may be: libcurl refuses more, as it would memory it lacks.
constexpr int MOST_HEADER_KIB = 100;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& r = *static_cast<web_request*>(user);
    return r.owner->take_body(r, data, size * count);
}

std::string status_text(long status) { return "HTTP " + std::to_string(status); }

bool starts_with_https(const std::string& url) { return url.size() >= 8 && (url[4] == 's' || url[4] == 'S'); }

} // namespace

void web_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

web_fetcher::web_fetcher(const web_settings& settings, std::string file_shown)
    : settings_(settings), file_shown_(std::move(file_shown)), multi_(curl_multi_init())
{
    if (multi_) {
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, CONNECTIONS);
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, CONNECTIONS);
    }
    pace_start(limit_, settings_.rate);
}

web_fetcher::~web_fetcher()
{
    if (multi_)
        curl_multi_cleanup(multi_);
}

bool web_fetcher::start(web_request& r)
{
    r.owner = this;
    r.started_ms = steady_ms();
    r.easy = multi_ ? curl_easy_init() : nullptr;
    if (!r.easy) {
        r.done = true;
        r.error = "cannot start a transfer (libcurl)";
        return false;
    }
    CURL* e = r.easy;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r.curl_error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L); // other threads run: no alarm for DNS
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, not by libcurl, which would send the user's headers (a
    // token) to whatever host the server names.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L); // wait to share a connection rather than open one
    // --bwlimit: libcurl holds each transfer to the rate, and take_body all of them together,
    // since a share of it each would leave the rest unused where fewer run than it was shared
    // by. A smaller buffer goes over it by less in a read.
    const std::int64_t rate = settings_.rate;
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, rate > 0 ? std::clamp<long>(static_cast<long>(rate / 16), 16 * 1024, 256 * 1024)
                                                     : 256L * 1024);
    if (rate > 0) {
        curl_easy_setopt(e, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t{rate});
        curl_easy_setopt(e, CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t{rate});
    }
    curl_easy_setopt(e, CURLOPT_USERAGENT, "fixkit/" FIXKIT_VERSION);
    // A transfer that makes no real progress is given up, not only one that stalls.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, long{settings_.timeout_s});
    // Under a limit that gives a transfer less than that, half of what it gets where the most
    // run at once.
    const long least = (PROGRESS_BYTES + settings_.timeout_s - 1) / settings_.timeout_s;
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                     rate > 0 ? std::min(least, std::max(1L, static_cast<long>(rate / PACED_SHARES))) : least);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long{settings_.timeout_s});
    // A user name and password from ~/.netrc, for the host each request goes to: a secret
    // there is not shown by ps, as one in the URL is for a moment.
    curl_easy_setopt(e, CURLOPT_NETRC, long{CURL_NETRC_OPTIONAL});
    if (!settings_.cacert.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, settings_.cacert.c_str());
    // Without it a server may compress what it sends, and a range of that is not the file's.
    r.request_headers = curl_slist_append(r.request_headers, "Accept-Encoding: identity");
    if (web_origin(r.url) == settings_.origin)
        for (const std::string& h : settings_.headers)
            r.request_headers = curl_slist_append(r.request_headers, h.c_str());
    if (r.kind == request_kind::probe) {
        curl_easy_setopt(e, CURLOPT_RANGE, "0-0");
        curl_easy_setopt(e, CURLOPT_FILETIME, 1L);
    } else if (r.kind == request_kind::range) {
        const std::string range = std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1);
        curl_easy_setopt(e, CURLOPT_RANGE, range.c_str()); // copied by libcurl
        // Where the file changed since the first answer, the server sends all of it instead:
        // a change told by the server itself.
        const std::string& validator =
            !file.etag.empty() && !file.etag.starts_with("W/") ? file.etag : file.last_modified;
        if (!validator.empty())
            r.request_headers = curl_slist_append(r.request_headers, ("If-Range: " + validator).c_str());
    }
    if (r.request_headers)
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.request_headers);
    if (r.kind == request_kind::range)
        r.body.reserve(static_cast<std::size_t>(r.length));
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        release(r);
        r.done = true;
        r.error = "cannot start a transfer (libcurl)";
        return false;
    }
    return true;
}

void web_fetcher::release(web_request& r)
{
    if (r.paced) {
        r.paced = false;
        paced_.erase(std::find(paced_.begin(), paced_.end(), &r));
    }
    if (r.easy) {
        curl_multi_remove_handle(multi_, r.easy);
        curl_easy_cleanup(r.easy);
        r.easy = nullptr;
    }
    if (r.request_headers) {
        curl_slist_free_all(r.request_headers);
        r.request_headers = nullptr;
    }
}

std::string web_fetcher::header(web_request& r, const char* name, bool& several)
{
    curl_header* h = nullptr;
    if (curl_easy_header(r.easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h)
        return "";
    several = several || h->amount > 1;
    return h->value ? h->value : "";
}

// The answer's status and headers, before any of its body is used.
bool web_fetcher::check_answer(web_request& r)
{
    r.answer_checked = true;
    web_answer a;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &a.status);
    bool several = false;
    a.range_text = header(r, "Content-Range", several);
    a.etag = header(r, "ETag", several);
    a.modified = header(r, "Last-Modified", several);
    a.encoding = header(r, "Content-Encoding", several);
    for (char& ch : a.encoding)
        ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (a.encoding == "identity")
        a.encoding.clear();
    curl_off_t length = -1;
    curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    a.length = length;
    if (several) {
        r.error = "the server sent a header twice in its answer for " + r.shown;
        return false;
    }
    a.ranged = parse_content_range(a.range_text, a.range);
    r.announced = a.length;
    return r.kind == request_kind::probe     ? check_probe(r, a)
           : r.kind == request_kind::listing ? check_listing(r, a)
           : r.kind == request_kind::sums    ? check_sums(r, a)
                                             : check_part(r, a);
}

// The first answer: the file's size, whether the server gives ranges, and its validators.
bool web_fetcher::check_probe(web_request& r, const web_answer& a)
{
    if (a.status == 206 && a.ranged && a.range.first == 0 && a.range.last == 0 && a.range.size > 0) {
        file.size = a.range.size;
        file.ranges = true;
    } else if (a.status == 416 && a.ranged && a.range.first < 0 && a.range.size == 0) {
        file.size = 0; // an empty file has no first byte to give
        file.ranges = true;
    } else if (a.status == 200) {
        if (a.length < 0) {
            r.error = "the server tells neither ranges nor the size of " + r.shown;
            return false;
        }
        file.size = a.length;
        file.ranges = false;
    } else if (a.status == 206 || a.status == 416) {
        r.error = "the server's answer for the first byte of " + r.shown + " has no valid Content-Range ('" +
                  a.range_text.substr(0, 80) + "')";
        return false;
    } else {
        r.error = "the server answers " + status_text(a.status) + " for " + r.shown;
        return false;
    }
    if (file.size > MAX_WEB_SIZE) {
        r.error = "the server gives " + r.shown + " a size of " + std::to_string(file.size) +
                  " bytes, too large: fixkit takes at most " + human_bytes(MAX_WEB_SIZE) + " from a web server";
        return false;
    }
    file.etag = a.etag;
    file.last_modified = a.modified;
    file.encoding = a.encoding;
    curl_off_t mtime = -1;
    if (curl_easy_getinfo(r.easy, CURLINFO_FILETIME_T, &mtime) == CURLE_OK)
        file.mtime = mtime;
    return true;
}

// The hash list: as it is, and its length checked before any of it is taken; one sent without
// a length is checked at its end.
bool web_fetcher::check_listing(web_request& r, const web_answer& a)
{
    if (a.status < 400 && !a.encoding.empty()) {
        r.error = "the server sent the hash list " + r.shown + " " + a.encoding.substr(0, 40) +
                  "-encoded (Content-Encoding), not as it is";
        return false;
    }
    if (a.status != 200) {
        r.error = "the server answers " + status_text(a.status) + " for the hash list " + r.shown;
        return false;
    }
    if (a.length >= 0 && a.length != r.limit) {
        r.error = "the hash list " + r.shown + " has " + std::to_string(a.length) + " bytes, " +
                  (a.length > r.limit ? "more" : "fewer") + " than the " + std::to_string(r.limit) + " of a list of " +
                  file_shown_ + " on the server: it is a list of another file";
        return false;
    }
    return true;
}

// The sums: as they are. Their length is judged once their header tells what they are of.
bool web_fetcher::check_sums(web_request& r, const web_answer& a)
{
    if (a.status < 400 && !a.encoding.empty()) {
        r.error = "the server sent it " + a.encoding.substr(0, 40) + "-encoded (Content-Encoding), not as it is";
        return false;
    }
    if (a.status != 200) {
        r.error = "the server answers " + status_text(a.status) + " for it";
        return false;
    }
    return true;
}

// A range of the file, or the whole of it from a server without ranges: of the file the first
// answer measured, and exactly what was asked.
bool web_fetcher::check_part(web_request& r, const web_answer& a)
{
    const std::string changed = file_shown_ + " changed on the server while the repair ran";
    const bool new_etag = !file.etag.empty() && !a.etag.empty() && a.etag != file.etag;
    if (new_etag || (!file.last_modified.empty() && !a.modified.empty() && a.modified != file.last_modified)) {
        r.error = changed + " (" + (new_etag ? "its ETag" : "its Last-Modified") + " is another)";
        return false;
    }
    // Another encoding is another set of bytes than the first answer measured.
    if (a.status < 400 && a.encoding != file.encoding) {
        r.error = "the server sent " + r.shown + " " +
                  (a.encoding.empty() ? "not encoded" : a.encoding.substr(0, 40) + "-encoded") +
                  " (Content-Encoding), where its first answer was " +
                  (file.encoding.empty() ? "not" : file.encoding.substr(0, 40) + "-encoded");
        return false;
    }
    if (r.kind == request_kind::whole) {
        if (a.status != 200) {
            r.error = "the server answers " + status_text(a.status) + " for " + r.shown;
            return false;
        }
        if (a.length >= 0 && a.length != file.size) {
            r.error = changed + " (its length is " + std::to_string(a.length) + " bytes, was " + std::to_string(file.size) +
                      ")";
            return false;
        }
        return true;
    }
    if (a.status == 200) {
        r.error = changed + " (it answered a range with the whole file)";
        return false;
    }
    if (a.status != 206) {
        r.error = "the server answers " + status_text(a.status) + " for " + r.shown;
        return false;
    }
    if (!a.ranged || a.range.first != r.first || a.range.last != r.first + r.length - 1 || a.range.size != file.size) {
        r.error = "the server answered " + r.shown + " with another range ('" + a.range_text.substr(0, 80) + "')";
        return false;
    }
    if (a.length >= 0 && a.length != r.length) {
        r.error = "the server's answer for " + r.shown + " has a length of " + std::to_string(a.length) + " bytes, not " +
                  std::to_string(r.length);
        return false;
    }
    return true;
}

// True where the answer is a redirect: a 3xx with a Location.
bool redirects(CURL* easy)
{
    long status = 0;
    curl_header* h = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 300 && status <= 399 && curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &h) == CURLHE_OK;
}

std::size_t web_fetcher::take_body(web_request& r, const char* data, std::size_t bytes)
{
    if (!r.answer_checked && !r.redirecting)
        r.redirecting = redirects(r.easy);
    if (r.redirecting)
        return bytes; // a redirect's own body
    if (!r.answer_checked && !check_answer(r))
        return 0; // ends the transfer; its error is kept
    if (r.kind == request_kind::probe && !file.ranges)
        return 0; // the size is known; the whole body is asked for once it is wanted
    const auto n = static_cast<std::int64_t>(bytes);
    const std::int64_t most = r.kind == request_kind::probe                                   ? 1
                              : r.kind == request_kind::listing || r.kind == request_kind::sums ? r.limit
                              : r.kind == request_kind::whole                                 ? file.size
                                                                                              : r.length;
    if (r.received + n > most) {
        // Sums too long for this file may be of another: their header, kept, tells.
        if (r.kind == request_kind::sums && r.body.size() < SUMS_HEADER) {
            const std::size_t more = std::min(bytes, SUMS_HEADER - r.body.size());
            r.body.insert(r.body.end(), data, data + more);
            fetched += static_cast<std::int64_t>(more);
        }
        r.error = r.kind == request_kind::listing
                      ? "the hash list " + r.shown + " has more than the " + std::to_string(r.limit) +
                            " bytes of a list of " + file_shown_ + " on the server: it is a list of another file"
                  : r.kind == request_kind::sums
                      ? "it has more than the " + std::to_string(r.limit) + " bytes of the sums of " + file_shown_ +
                            " on the server"
                      : "the server sent more than the " + std::to_string(most) + " bytes of " + r.shown;
        return 0;
    }
    if (r.hold > 0 && r.body.size() - r.taken >= r.hold) {
        r.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // libcurl gives the same bytes again once the transfer goes on.
    if (int wait_ms = 0; pace_allow(limit_, bytes, wait_ms) == 0) {
        r.paced = true;
        paced_.push_back(&r);
        return CURL_WRITEFUNC_PAUSE;
    }
    pace_spent(limit_, bytes);
    r.body.insert(r.body.end(), data, data + bytes);
    r.received += n;
    fetched += n;
    return bytes;
}

void web_fetcher::resume(web_request& r)
{
    if (r.paused && !r.paced && r.easy) {
        r.paused = false;
        curl_easy_pause(r.easy, CURLPAUSE_CONT);
    }
}

// Starts r again where its answer redirects it; false where it may not go there.
bool web_fetcher::follow(web_request& r)
{
    char* where = nullptr;
    const std::string to = curl_easy_getinfo(r.easy, CURLINFO_REDIRECT_URL, &where) == CURLE_OK && where ? where : "";
    if (++r.redirects > MAX_REDIRECTS) {
        r.error = "cannot fetch " + r.shown + ": more than " + std::to_string(MAX_REDIRECTS) + " redirects";
        return false;
    }
    if (!is_web_url(to)) {
        r.error = "cannot fetch " + r.shown + ": the server redirects it " +
                  (to.empty() ? "to no URL" : "to another scheme than http and https");
        return false;
    }
    // Over cleartext anyone on the way could read the request's token and change the answer.
    if (starts_with_https(r.url) && !starts_with_https(to)) {
        r.error = "cannot fetch " + r.shown + ": the server redirects it from https to plain http (" + web_url_shown(to) +
                  "), which is refused";
        return false;
    }
    release(r);
    r.url = to;
    r.redirecting = false;
    r.body.clear();
    r.taken = 0;
    r.received = 0;
    r.answer_checked = false;
    r.paused = false;
    r.curl_error[0] = '\0';
    return start(r);
}

void web_fetcher::end_request(web_request& r, CURLcode code)
{
    if (r.error.empty() && code == CURLE_OK && !r.redirecting && !r.answer_checked)
        r.redirecting = redirects(r.easy);
    if (r.error.empty() && code == CURLE_OK && r.redirecting && follow(r))
        return;
    r.done = true;
    if (!r.error.empty())
        return; // told by a check of ours
    if (code == CURLE_WRITE_ERROR && r.kind == request_kind::probe && r.answer_checked)
        return; // we ended it: the first answer told enough
    if (code == CURLE_OPERATION_TIMEDOUT) {
        const std::int64_t seconds = (steady_ms() - r.started_ms) / 1000;
        const std::string timeout = std::to_string(settings_.timeout_s) + " s";
        if (r.received == 0)
            r.error = "the server sent nothing for " + timeout + " of " + r.shown + " (--timeout)";
        else
            r.error = "the server sent " + std::to_string(r.received) + " bytes of " + r.shown + " in " +
                      std::to_string(seconds) + " s, less than a chunk (32 KiB) in " + timeout + " (--timeout)";
        return;
    }
    if (code == CURLE_OUT_OF_MEMORY && !r.answer_checked) {
        r.error = "the server's headers for " + r.shown + " are too large (more than " + std::to_string(MOST_HEADER_KIB) +
                  " KiB)";
        return;
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        r.error = "cannot fetch " + r.shown + ": " + (r.curl_error[0] ? r.curl_error : curl_easy_strerror(code)) +
                  (settings_.cacert.empty() ? " (--cacert FILE trusts the CA that signed the server's certificate)"
                                            : " (nor does --cacert " + settings_.cacert + " vouch for it)");
        return;
    }
    if (code == CURLE_PARTIAL_FILE) {
        r.error = "the server's answer for " + r.shown + " ended short of its length";
        return;
    }
    if (code != CURLE_OK) {
        r.error = "cannot fetch " + r.shown + ": " + (r.curl_error[0] ? r.curl_error : curl_easy_strerror(code));
        return;
    }
    if (!r.answer_checked && !check_answer(r))
        return;
    const std::int64_t wanted = r.kind == request_kind::range   ? r.length
                                : r.kind == request_kind::whole ? file.size
                                                                : -1;
    if (wanted >= 0 && r.received != wanted)
        r.error = "the server sent " + std::to_string(r.received) + " bytes of " + r.shown + ", not " +
                  std::to_string(wanted);
}

bool web_fetcher::run(int fd, int ms)
{
    go_on_paced(ms);
    curl_waitfd extra{fd, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi_, fd >= 0 ? &extra : nullptr, fd >= 0 ? 1 : 0, ms, nullptr);
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE)
            continue;
        char* p = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
        if (p)
            end_request(*reinterpret_cast<web_request*>(p), m->data.result);
    }
    return fd >= 0 && (extra.revents & CURL_WAIT_POLLIN);
}

// The transfers that --bwlimit paused go on once it allows; else the wait ends when it will.
void web_fetcher::go_on_paced(int& ms)
{
    if (paced_.empty())
        return;
    int wait_ms = 0;
    if (pace_allow(limit_, static_cast<std::size_t>(PROGRESS_BYTES), wait_ms) == 0) {
        ms = std::min(ms, wait_ms);
        return;
    }
    // A transfer that goes on may be given its bytes at once, and pause again.
    std::vector<web_request*> going;
    going.swap(paced_);
    for (web_request* r : going) {
        r->paced = false;
        curl_easy_pause(r->easy, CURLPAUSE_CONT);
    }
}
