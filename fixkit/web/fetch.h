// Fetching from a web server with libcurl: the first answer, which tells the file's size and
// whether the server gives ranges; the hash list; ranges of the file, several at once over a
// few connections (one, multiplexed, where the server speaks HTTP/2); or the whole body as a
// stream. Every answer is checked against what the first one said before its bytes are used.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "link/pace.h"
#include "web/plan.h"

struct web_settings {
    std::string cacert;               // another CA's certificates, "" for the system's
    std::vector<std::string> headers; // "NAME: VALUE", sent with every request to origin
    std::string origin;               // the given URL's: only there go the user's headers
    int timeout_s = 300;              // less than a chunk in this long ends a transfer
    std::int64_t rate = 0;            // --bwlimit: bytes a second, all transfers together; 0: none
};

// What the first answer told of the file; every later answer must agree with it.
struct web_file {
    std::int64_t size = -1;
    bool ranges = false;       // the server answered a range with that range
    std::string etag;          // "" where it gave none
    std::string last_modified; // likewise
    std::int64_t mtime = -1;   // seconds since the epoch, from Last-Modified
    std::string encoding;      // its Content-Encoding, "" for none: ranges are of those bytes
};

enum class request_kind {
    probe,   // the first byte: the file's size and validators
    listing, // a whole small body, the hash list
    sums,    // the sums beside it, whole; their header is read before their length is judged
    range,   // bytes first .. first + length - 1 of the file
    whole,   // the whole file, from a server without ranges
};

struct web_request {
    request_kind kind = request_kind::range;
    std::string url;
    std::string shown;                  // what messages call it
    bool redirecting = false;           // the answer sends it elsewhere: its body is dropped
    int redirects = 0;
    std::int64_t first = 0, length = 0; // a range's bytes
    std::int64_t limit = 0;             // a listing's bytes, as many as its file's size needs
    std::int64_t announced = -1;        // the answer's Content-Length, -1 where it gave none
    std::vector<unsigned char> body;
    std::size_t taken = 0;   // bytes at the start of body already handed on
    std::size_t hold = 0;    // untaken bytes of body held before its transfer waits; 0: no bound
    std::int64_t received = 0;
    std::int64_t started_ms = 0; // on the steady clock, for what a timeout tells
    bool answer_checked = false;
    bool paused = false;
    bool done = false;
    bool paced = false; // paused by --bwlimit, until the limit lets it go on
    std::string error; // why it failed, once done; "" for a whole answer
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    char curl_error[CURL_ERROR_SIZE] = {};
    class web_fetcher* owner = nullptr;
};

// What an answer's status line and headers told.
struct web_answer {
    long status = 0;
    std::string range_text, etag, modified, encoding;
    std::int64_t length = -1; // its Content-Length, -1 where it gave none
    content_range range;
    bool ranged = false; // range_text is a well-formed Content-Range
};

class web_fetcher {
public:
    // file_shown: the file's name in messages.
    web_fetcher(const web_settings& settings, std::string file_shown);
    ~web_fetcher();
    web_fetcher(const web_fetcher&) = delete;
    web_fetcher& operator=(const web_fetcher&) = delete;

    // Starts r; false, with r.error and r.done, where libcurl would not take it.
    bool start(web_request& r);
    // Takes r out of the transfers, done or not; its body stays.
    void release(web_request& r);
    // Waits up to ms for bytes of a transfer or for fd (-1: none) to be readable, then moves
    // the transfers on and marks those that ended done. True when fd is readable.
    bool run(int fd, int ms);
    // Lets a paused body go on once its holder has taken some of it.
    void resume(web_request& r);

    web_file file;            // as the probe found it
    std::int64_t fetched = 0; // body bytes that came, of every request

    // For the callbacks.
    std::size_t take_body(web_request& r, const char* data, std::size_t bytes);

private:
    bool check_answer(web_request& r);
    bool check_probe(web_request& r, const web_answer& a);
    bool check_listing(web_request& r, const web_answer& a);
    bool check_sums(web_request& r, const web_answer& a);
    bool check_part(web_request& r, const web_answer& a);
    void end_request(web_request& r, CURLcode code);
    bool follow(web_request& r);
    std::string header(web_request& r, const char* name, bool& several);

    void go_on_paced(int& ms);

    web_settings settings_;
    std::string file_shown_;
    CURLM* multi_ = nullptr;
    pace limit_;                        // --bwlimit: the bytes of all transfers together
    std::vector<web_request*> paced_;   // paused until limit_ lets them go on
};

// libcurl's global set-up, once, before any thread uses it.
void web_global_init();
