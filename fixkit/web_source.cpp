#include "web_source.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "chunk_batch.h"
#include "output.h"
#include "side_common.h"
#include "sides.h"
#include "terminal.h"
#include "web_fetch.h"
#include "web_plan.h"

namespace {

// Chunks merged into one range across at most this many that TARGET has right: a short
// gap costs less than the round trip of one more request.
constexpr std::int64_t MERGE_GAP = 1;
constexpr std::int64_t RANGE_CHUNKS = 64; // 2 MiB a request
constexpr std::size_t IN_FLIGHT = 8;      // requests at once: memory stays below 16 MiB
constexpr std::int64_t PROGRESS_EVERY = 256;
constexpr std::size_t SEND_BATCH = 256 * 1024;

using digest = std::array<unsigned char, DIGEST_SIZE>;

struct web_side {
    const web_source_options& o;
    connection& c;
    side_progress& progress;
    web_source_handle& handle;
    bool dry_run = false;
    std::string file; // the file's name, for messages
    web_fetcher fetcher;
    std::vector<digest> list, target_digests;
    std::vector<std::uint8_t> needed;
    std::int64_t size = 0, chunks = 0, compared = 0, digests_in = 0, target_size = 0;
    bool digests_done = false;
    bool target_device = false;
    std::int64_t differing = 0, differing_bytes = 0;
    range_planner planner;
    std::deque<std::unique_ptr<web_request>> in_flight; // in the order of their chunks
    std::unique_ptr<web_request> whole;                  // from a server without ranges
    std::int64_t next_chunk = 0; // the chunk the head request or the whole body gives next
    std::vector<unsigned char> out;
    std::string error;
    bool target_gone = false; // it failed or closed: it has been told, or needs no telling

    web_side(const web_source_options& options, connection& connection_, side_progress& p, web_source_handle& h)
        : o(options), c(connection_), progress(p), handle(h), file(web_file_name(options.url)),
          fetcher({options.cacert, options.headers, options.timeout_s}, quoted(web_file_name(options.url)))
    {
        planner.gap = MERGE_GAP;
        planner.max_count = RANGE_CHUNKS;
    }

    ~web_side()
    {
        for (auto& r : in_flight)
            fetcher.release(*r);
        if (whole)
            fetcher.release(*whole);
        handle.fetched = fetcher.fetched;
    }

    std::int32_t chunk_bytes(std::int64_t index) const
    {
        return static_cast<std::int32_t>(std::min<std::int64_t>(CHUNK_SIZE, size - index * CHUNK_SIZE));
    }

    void note(const std::string& text)
    {
        std::lock_guard held(handle.lock);
        handle.notes += text + "\n";
    }

    bool flush()
    {
        if (out.empty())
            return true;
        const bool sent = send_bytes(c, out);
        out.clear();
        if (!sent)
            target_gone = true;
        return sent;
    }

    // Runs one request to its end, while the target side waits; false where it failed or the
    // target side went.
    bool fetch_alone(web_request& r)
    {
        if (!fetcher.start(r)) {
            error = r.error;
            return false;
        }
        while (!r.done) {
            // The target side sends nothing before our info: anything now is its end.
            if (fetcher.run(c.in_fd, 1000)) {
                target_gone = true;
                fetcher.release(r);
                return false;
            }
            handle.fetched = fetcher.fetched;
            progress.written = fetcher.fetched;
        }
        fetcher.release(r);
        error = r.error;
        return error.empty();
    }

    bool take_hash_list()
    {
        const std::int64_t entries = listed_chunks(size);
        const std::int64_t bytes = entries * DIGEST_SIZE;
        const std::string list_url = o.hash_list.empty() ? o.url + ".hashlist" : o.hash_list;
        const std::string where = is_web_url(list_url) ? web_url_shown(list_url) : list_url; // for messages
        std::vector<unsigned char> body;
        if (is_web_url(list_url)) {
            web_request r;
            r.kind = request_kind::listing;
            r.url = list_url;
            r.shown = where;
            r.limit = bytes;
            if (!fetch_alone(r)) {
                if (!target_gone && error.find("HTTP 404") != std::string::npos)
                    error += ": its publisher makes it with sumscan, as " + file +
                             ".hashlist beside the file, or --hashlist names it";
                return false;
            }
            body = std::move(r.body);
        } else {
            const int fd = open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat status;
            if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
                error = fd < 0 ? system_error("cannot open the hash list", where, errno)
                               : "the hash list " + quoted(where) + " is not a regular file";
                if (fd >= 0)
                    close(fd);
                return false;
            }
            if (status.st_size == bytes) {
                body.resize(static_cast<std::size_t>(bytes));
                std::size_t done = 0;
                while (done < body.size()) {
                    const ssize_t n = read(fd, body.data() + done, body.size() - done);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        break;
                    done += static_cast<std::size_t>(n);
                }
                body.resize(done);
            } else {
                body.resize(static_cast<std::size_t>(std::min<std::int64_t>(status.st_size, bytes + 1)));
            }
            close(fd);
        }
        if (static_cast<std::int64_t>(body.size()) != bytes) {
            error = "the hash list " + where + " does not fit " + quoted(file) + ": " + size_text(size) + " on the server needs " +
                    std::to_string(entries) + " entries (" + std::to_string(bytes) + " bytes), the list has " +
                    std::to_string(body.size()) + " bytes: it is a list of another file, or of another version of it";
            return false;
        }
        list.resize(static_cast<std::size_t>(entries));
        for (std::size_t i = 0; i < list.size(); ++i)
            std::memcpy(list[i].data(), body.data() + i * DIGEST_SIZE, DIGEST_SIZE);
        return true;
    }

    // TARGET's digest of chunk index (none past its end) against the list. False where they
    // show that the server's size is not that of the file the list was made of.
    bool decide(std::int64_t index, const unsigned char* target_digest, bool broken)
    {
        const auto i = static_cast<std::size_t>(index);
        if (target_digest)
            std::memcpy(target_digests[i].data(), target_digest, DIGEST_SIZE);
        const bool same = target_digest && !broken && std::memcmp(target_digest, list[i].data(), DIGEST_SIZE) == 0;
        // TARGET's chunk, of another length than the server's, has the listed digest: the list
        // is of a file that ends where TARGET does. Nothing fetched would be checked there, and
        // TARGET would be cut or grown past what the list vouches for.
        // A device longer than SOURCE is digested up to SOURCE's end, not its own.
        const std::int64_t target_bytes = std::clamp<std::int64_t>(target_size - index * CHUNK_SIZE, 0, CHUNK_SIZE);
        if (same && (target_bytes < chunk_bytes(index) || (target_bytes > chunk_bytes(index) && !target_device))) {
            error = "the server's " + quoted(file) + " does not match its hash list at chunk " + std::to_string(index) +
                    ": the server gives it " + size_text(size) + ", and the list is of a file of another size: it may "
                    "have been replaced after the list was made";
            return false;
        }
        if (!same) {
            const std::int32_t bytes = chunk_bytes(index);
            if (bytes > 0)
                ++differing;
            differing_bytes += bytes;
            progress.differing = differing;
            needed[i] = 1;
            if (!dry_run && bytes > 0 && !whole)
                planner.need(index);
        }
        compared = index + 1;
        progress.source_compared = compared;
        planner.compared(compared);
        if (compared % PROGRESS_EVERY == 0)
            encode_progress(out, {compared, differing});
        return true;
    }

    // Takes the frames that wait: TARGET's digests, or its end. False where the exchange ends.
    bool take_frames(bool readable)
    {
        while (readable || frame_waiting(c)) {
            readable = false;
            // One frame, and no wait for another: an alive frame is all that comes once
            // TARGET's digests are in, while the fetches go on.
            frame f;
            std::uint64_t work = 0;
            if (receive_frame(c, f) != receive_status::frame || f.type == static_cast<std::uint8_t>(frame_type::error)) {
                target_gone = true;
                return false;
            }
            if (decode_alive(f, work))
                continue;
            digests_frame d;
            digests_end_frame end;
            result_frame early;
            if (decode_digests(f, d) && d.first_index == digests_in) {
                for (std::size_t k = 0; k < d.digests.size(); ++k, ++digests_in)
                    if (digests_in < chunks && !decide(digests_in, d.digests[k].data(),
                                                       d.states[k] != static_cast<std::uint8_t>(digest_state::read)))
                        return false;
                progress.target_compared = digests_in;
            } else if (decode_digests_end(f, end) && end.chunks == digests_in) {
                digests_done = true;
                while (compared < chunks)
                    decide(compared, nullptr, false); // past TARGET's end: every chunk
                planner.finish();
            } else if (decode_result(f, early)) {
                target_gone = true;
                return false;
            } else {
                error = protocol_error_text(c);
                return false;
            }
        }
        return true;
    }

    // Checks the chunks that came whole at the front of r against the list, in batches, and
    // sends those TARGET needs. upto: the chunks whose need is known.
    bool pass_chunks(web_request& r, std::int64_t upto)
    {
        for (;;) {
            const unsigned char* data[BATCH_CHUNKS];
            std::int32_t lengths[BATCH_CHUNKS];
            std::int64_t first = next_chunk;
            int n = 0;
            std::size_t at = r.taken;
            while (n < BATCH_CHUNKS && first + n < upto) {
                const std::int32_t bytes = chunk_bytes(first + n);
                if (bytes <= 0 || r.body.size() - at < static_cast<std::size_t>(bytes))
                    break;
                data[n] = r.body.data() + at;
                lengths[n] = bytes;
                at += static_cast<std::size_t>(bytes);
                ++n;
            }
            if (n == 0)
                return true;
            unsigned char digests[BATCH_CHUNKS][DIGEST_SIZE];
            digest_chunks(data, lengths, n, digests);
            for (int k = 0; k < n; ++k) {
                const auto i = static_cast<std::size_t>(first + k);
                if (std::memcmp(digests[k], list[i].data(), DIGEST_SIZE) != 0) {
                    error = "the server's " + quoted(file) + " does not match its hash list at chunk " +
                            std::to_string(first + k) + ": it may have been replaced after the list was made";
                    return false;
                }
                if (needed[i] && !dry_run) {
                    encode_chunk(out, first + k, list[i].data(), target_digests[i].data(), data[k],
                                 static_cast<std::uint32_t>(lengths[k]));
                }
            }
            r.taken = at;
            next_chunk = first + n;
            if (out.size() >= SEND_BATCH && !flush())
                return false;
        }
    }

    bool start_ranges()
    {
        while (in_flight.size() < IN_FLIGHT && !planner.ready.empty()) {
            const chunk_span span = planner.ready.front();
            planner.ready.pop_front();
            auto r = std::make_unique<web_request>();
            r->kind = request_kind::range;
            r->url = o.url;
            r->first = span.first * CHUNK_SIZE;
            r->length = std::min<std::int64_t>(span.count * CHUNK_SIZE, size - r->first);
            r->shown = "bytes " + std::to_string(r->first) + "-" + std::to_string(r->first + r->length - 1) + " of " + file;
            if (!fetcher.start(*r)) {
                error = r->error;
                return false;
            }
            in_flight.push_back(std::move(r));
        }
        return true;
    }

    // Hands on what came of the requests in order; false on a failure.
    bool pass_fetched()
    {
        if (whole) {
            if (!pass_chunks(*whole, digests_done ? chunks : compared))
                return false;
            if (whole->taken > fetcher.window / 2) { // what is passed goes
                whole->body.erase(whole->body.begin(), whole->body.begin() + static_cast<std::ptrdiff_t>(whole->taken));
                whole->taken = 0;
            }
            if (whole->body.size() < fetcher.window)
                fetcher.resume(*whole);
            if (whole->done && !whole->error.empty()) {
                error = whole->error;
                return false;
            }
            return true;
        }
        while (!in_flight.empty()) {
            web_request& head = *in_flight.front();
            if (next_chunk < head.first / CHUNK_SIZE)
                next_chunk = head.first / CHUNK_SIZE;
            if (!pass_chunks(head, chunks))
                return false;
            if (!head.done)
                return true;
            if (!head.error.empty()) {
                error = head.error;
                return false;
            }
            fetcher.release(head);
            in_flight.pop_front();
        }
        return true;
    }

    bool all_passed() const
    {
        if (!digests_done)
            return false;
        if (dry_run)
            return true;
        if (whole)
            return whole->done && next_chunk * CHUNK_SIZE >= size;
        return planner.empty() && in_flight.empty();
    }

    bool exchange()
    {
        chunks = listed_chunks(size);
        needed.assign(static_cast<std::size_t>(chunks), 0);
        target_digests.assign(static_cast<std::size_t>(chunks), digest{});
        if (!fetcher.file.ranges && !dry_run && size > 0) {
            whole = std::make_unique<web_request>();
            whole->kind = request_kind::whole;
            whole->url = o.url;
            whole->shown = file;
            if (!fetcher.start(*whole)) {
                error = whole->error;
                return false;
            }
        }
        bool readable = false;
        while (true) {
            if (!take_frames(readable) || !start_ranges() || !pass_fetched() || !flush())
                return false;
            handle.fetched = fetcher.fetched;
            progress.written = fetcher.fetched; // bytes that come are work done, for the alive frames
            if (all_passed())
                break;
            readable = fetcher.run(c.in_fd, frame_waiting(c) ? 0 : 1000);
        }
        // An empty last chunk still goes, to mark SOURCE's end where TARGET runs past it.
        const auto last = static_cast<std::size_t>(chunks - 1);
        if (!dry_run && chunk_bytes(chunks - 1) == 0 && needed[last]) {
            static const unsigned char nothing[1] = {};
            encode_chunk(out, chunks - 1, list[last].data(), target_digests[last].data(), nothing, 0);
        }
        source_end_frame end{size, chunks, differing, differing_bytes, {}};
        for (std::int64_t i = 0; i < chunks; ++i)
            fold_summary(end.summary, i, list[static_cast<std::size_t>(i)].data());
        encode_progress(out, {compared, differing});
        encode_source_end(out, end);
        return flush();
    }

    void run()
    {
        web_request probe;
        probe.kind = request_kind::probe;
        probe.url = o.url;
        probe.shown = quoted(file);
        info_frame target;
        const bool probed = fetch_alone(probe);
        size = fetcher.file.size;
        progress.source_size = size;
        if (!probed || !take_hash_list()) {
            // The target side waits for our info; an error in its place is the reason it hears.
        } else {
            info_frame mine{size, 0, 0, "web " + o.url.substr(0, 200), 0666, "", fetcher.file.mtime >= 0 ? fetcher.file.mtime : 0, 0};
            if (fetcher.file.mtime < 0)
                mine.mtime_s = static_cast<std::int64_t>(time(nullptr)); // no time given: the repair's
            std::string why;
            if (!exchange_info(c, mine, target, why)) {
                target_gone = true;
            } else {
                progress.target_size = target.size;
                target_size = target.size;
                struct stat status;
                target_device = stat(target.path.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
                progress.phase = phase_comparing;
                if (!fetcher.file.ranges && size > 0)
                    note(dry_run ? "the server sends no ranges: a repair would download the whole of " + quoted(file) + ", " +
                                       size_text(size)
                                 : "the server sends no ranges, so the whole of " + quoted(file) + " was downloaded, " +
                                       size_text(size));
                if (exchange()) {
                    // The target side's word on the outcome: its side of the run tells it.
                    frame f;
                    std::string why_not;
                    progress.phase = phase_checking;
                    next_frame(c, f, why_not);
                    return;
                }
            }
        }
        if (target_gone)
            return;
        if (error.empty())
            error = "stopped";
        send_error(c, error);
        // The target side answers with how TARGET stands, or closes.
        frame f;
        std::string ignored;
        while (next_frame(c, f, ignored) && f.type != static_cast<std::uint8_t>(frame_type::result))
            ;
    }
};

void run_web_side(int fd, const web_source_options& options, web_source_handle& handle)
{
    {
        connection c;
        c.in_fd = c.out_fd = fd;
        connection_open(c);
        c.read_while_sending = true;
        frame f;
        std::string why;
        request_frame request;
        if (handshake(c) == handshake_status::ok && next_frame(c, f, why) && decode_request(f, request)) {
            side_progress progress;
            alive_sender alive;
            alive.start(c, progress);
            web_side side(options, c, progress, handle);
            side.dry_run = request.flags & REQUEST_DRY_RUN;
            side.run();
            alive.stop = true;
        }
    }
    close(fd);
}

} // namespace

bool web_source_built() { return true; }

std::string web_library() { return std::string("libcurl ") + curl_version_info(CURLVERSION_NOW)->version; }

std::string connect_web(const web_source_options& options, const request_frame& request, connection& c,
                        web_source_handle& handle)
{
    web_global_init();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::string("cannot start the web source: ") + std::strerror(errno);
    // Room for many chunks between the two sides, so that the target side finds them waiting
    // and checks them 16 at once; where the system allows less, it gives what it allows.
    for (int fd : pair)
        for (int option : {SO_SNDBUF, SO_RCVBUF}) {
            const int room = 4 << 20;
            setsockopt(fd, SOL_SOCKET, option, &room, sizeof room);
        }
    c.in_fd = c.out_fd = pair[0];
    handle.thread = thread_without_signals(run_web_side, pair[1], std::cref(options), std::ref(handle));
    connection_open(c);
    if (handshake(c) != handshake_status::ok)
        return "the web source did not start";
    std::vector<unsigned char> bytes;
    encode_request(bytes, request);
    return send_bytes(c, bytes) ? "" : send_failed_text(c);
}

std::string end_web(web_source_handle& handle)
{
    if (handle.thread.joinable())
        handle.thread.join();
    std::lock_guard held(handle.lock);
    return handle.notes;
}
