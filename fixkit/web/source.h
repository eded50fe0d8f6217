// SOURCE on a web server: `fixkit repair URL TARGET`. Nothing runs on the server, so the
// source side runs here, in a thread of its own, over a socketpair with the target side,
// which does all it does for any other SOURCE. That thread fetches the hash list, which
// stands for SOURCE's digests, compares TARGET's as they come, fetches the chunks that
// differ in ranges, checks each against its listed digest, and sends it as a chunk frame.
// Where the sums beside the list (web/sums.h) serve, the chunks that differ wait until TARGET
// has been searched for them at every byte offset (web/roll.h): those found go from TARGET's
// own bytes, read here, as fetched ones would, and only the rest are fetched. In place, a
// chunk found before its own place is read before the first write that may reach it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "link/connection.h"
#include "wire/frames.h"

struct side_progress;

struct web_source_options {
    std::string url;
    std::string hash_list; // a URL or a local file; "" for URL.hashlist
    std::string cacert;
    std::vector<std::string> headers;
    int timeout_s = 300;
    std::int64_t bwlimit = 0; // bytes a second from the server, all transfers together; 0: none
};

// What became of the sums beside the hash list, which let the repair find data that moved.
enum class web_sums {
    none,    // not looked for: the list is a local file, or its URL does not end in .hashlist
    absent,  // the server has none
    refused, // told in a note
    used,
};

struct web_source_handle {
    std::thread thread;
    std::atomic<std::int64_t> fetched{0}; // bytes the server sent: bodies and the hash list
    side_progress* shown = nullptr;       // the user's progress line's, where it has one
    std::mutex lock;
    std::string notes; // for the user, one a line, once the thread has ended
    // Once the thread has ended: the sums, and the chunks found in TARGET and not fetched.
    web_sums sums = web_sums::none;
    std::int64_t found_chunks = 0, found_bytes = 0;
};

// False where this fixkit was built without libcurl, and cannot take a URL.
bool web_source_built();
// "libcurl 7.88.1", the library this fixkit runs with; "" where it was built without.
std::string web_library();

// Starts the web source side, greets it on c and sends it the request; the reason it could
// not, or "".
std::string connect_web(const web_source_options& options, const request_frame& request, connection& c,
                        web_source_handle& handle);

// Waits for the web source side to end; c must be closed first. Its notes, one a line.
std::string end_web(web_source_handle& handle);
