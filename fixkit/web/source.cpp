#include "web/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "chunk_batch.h"
#include "md5.h"
#include "output.h"
#include "file/common.h"
#include "file/sides.h"
#include "base/text.h"
#include "web/fetch.h"
#include "web/plan.h"
#include "web/roll.h"
#include "web/sums.h"

namespace {

// Chunks merged into one range across at most this many that TARGET has right: a short
// gap costs less than the round trip of one more request.
constexpr std::int64_t MERGE_GAP = 1;
constexpr std::int64_t RANGE_CHUNKS = 64; // 2 MiB a request
constexpr std::size_t IN_FLIGHT = 8;      // requests at once: memory stays below 16 MiB
constexpr std::int64_t PROGRESS_EVERY = 256;
constexpr std::size_t SEND_BATCH = 256 * 1024;
// The hash list is read as TARGET's digests are compared with it, never held whole: a list of
// 16 TiB is 8 GiB. Its entries ahead of the comparison wait in 1 MiB at most.
constexpr std::size_t LIST_HOLD = 1 << 20;
// Chunks decided and not yet passed on, each 40 bytes: TARGET's digests wait while this many
// wait for their bytes, 2 GiB of them.
constexpr std::size_t MOST_PENDING = 1 << 16;
constexpr std::size_t WHOLE_HOLD = 16u << 20; // of a whole body, from a server without ranges
// A dry run fetches this many chunks that differ and checks them against the list, so that a
// list of another file is told then as the repair would tell it.
constexpr int DRY_RUN_CHECKS = 2;
// With the sums, the chunks that differ wait until TARGET has been searched for them, each with
// its digests and its place in the search, 96 bytes: 8 GiB of them at most.
constexpr std::size_t MOST_SOUGHT = 1 << 18;
// In place, a chunk found before its own place is read before the writes reach it, and held
// until it is sent: 16 MiB of them at most, so data inserted in place moves by at most that.
constexpr std::int64_t MOST_AHEAD = 512;
// A run of differing chunks to TARGET's end shorter than this is damage there, not data moved.
constexpr std::int64_t SHIFT_LEAST_CHUNKS = 4;

using digest = std::array<unsigned char, DIGEST_SIZE>;

// A chunk whose bytes are to come: one TARGET needs, or one between those in a range.
struct pending_chunk {
    std::int64_t index = 0;
    digest listed{}, target{};
    bool needed = false;
    std::uint32_t weak = 0; // from the sums
    std::int64_t from = -1; // where TARGET holds its bytes, found by the search; -1: fetched
};

// In place: a chunk found in TARGET before its own place, which the write of chunk
// first_write is the first that may reach.
struct found_ahead {
    std::int64_t first_write = 0, index = 0, from = 0;
};

struct web_side {
    const web_source_options& o;
    connection& c;
    side_progress& progress;
    web_source_handle& handle;
    bool dry_run = false;
    std::string file; // the file's name, for messages
    web_fetcher fetcher;
    std::int64_t size = 0, chunks = 0, compared = 0, digests_in = 0, target_size = 0;
    bool digests_done = false, decided = false;
    bool target_device = false;
    std::int64_t differing = 0, differing_bytes = 0;
    // The hash list as it comes: body holds its entries from list_base on.
    web_request list;
    bool list_local = false;
    int list_fd = -1;
    std::int64_t list_base = 0, list_bytes = 0;
    std::string list_shown;
    digests_frame held; // TARGET's digests that wait for their entries of the list
    std::size_t held_at = 0;
    std::deque<pending_chunk> pending; // in the order of their chunks
    pending_chunk last_empty;          // an empty last chunk that goes, to mark SOURCE's end
    bool last_empty_due = false;
    int checks_left = DRY_RUN_CHECKS;
    std::int64_t planned_bytes = 0; // of the ranges planned
    std::array<unsigned char, DIGEST_SIZE> summary{};
    range_planner planner;
    std::deque<std::unique_ptr<web_request>> in_flight; // in the order of their chunks
    std::unique_ptr<web_request> whole;                  // from a server without ranges
    std::int64_t next_chunk = 0; // the chunk the head request or the whole body gives next
    std::vector<unsigned char> out;
    std::string error;
    bool target_gone = false; // it failed or closed: it has been told, or needs no telling
    // The sums beside the hash list: body holds their bytes from sums_base on. While seeking,
    // the chunks that differ wait in pending for the search of TARGET.
    web_request sums;
    bool seeking = false, sums_read = false;
    sums_header sums_head;
    std::int64_t sums_base = 0;
    md5_context list_md5{};
    info_frame target_info;
    bool in_place = false;
    int target_fd = -1;
    std::atomic<std::int64_t> searched{0}; // bytes of TARGET the search read
    std::int64_t found_chunks = 0, found_bytes = 0;
    std::vector<found_ahead> ahead; // in the order of first_write
    std::size_t ahead_at = 0;
    std::map<std::int64_t, std::vector<unsigned char>> held_found;
    std::vector<unsigned char> found_buffer;
    differing_runs runs; // where the chunks differ, which a dry run tells where no chunk goes

    web_side(const web_source_options& options, connection& connection_, side_progress& p, web_source_handle& h)
        : o(options), c(connection_), progress(p), handle(h), file(web_file_name(options.url)),
          fetcher({options.cacert, options.headers, web_origin(options.url), options.timeout_s, options.bwlimit},
                  quoted(web_file_name(options.url)))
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
        fetcher.release(list);
        fetcher.release(sums);
        if (list_fd >= 0)
            close(list_fd);
        if (target_fd >= 0)
            close(target_fd);
        handle.fetched = fetcher.fetched;
        handle.found_chunks = found_chunks;
        handle.found_bytes = found_bytes;
    }

    std::int32_t chunk_bytes(std::int64_t index) const
    {
        return static_cast<std::int32_t>(std::min<std::int64_t>(CHUNK_SIZE, size - index * CHUNK_SIZE));
    }

    void note(const std::string& text)
    {
        std::lock_guard held_lock(handle.lock);
        handle.notes += text + "\n";
    }

    // What the user's progress line shows: what came from the server and what is due.
    void show_progress()
    {
        handle.fetched = fetcher.fetched;
        // Bytes that come, and those of TARGET searched, are work done, for the alive frames.
        progress.written = fetcher.fetched + searched;
        if (!handle.shown)
            return;
        const std::int64_t due = (fetcher.file.ranges && size > 0 ? 1 : 0) + (list_local ? 0 : list_bytes) +
                                 (whole ? size : planned_bytes);
        handle.shown->fetch_due = due;
        handle.shown->fetched = fetcher.fetched;
        handle.shown->fetch_due_known = decided;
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

    // Runs r until its answer is checked (or, all, to its end), while the target side waits;
    // false where it failed or the target side went.
    bool fetch_alone(web_request& r, bool all)
    {
        if (!fetcher.start(r)) {
            error = r.error;
            return false;
        }
        while (!r.done && (all || !r.answer_checked)) {
            // The target side sends nothing before our info: anything now is its end.
            if (fetcher.run(c.in_fd, 1000)) {
                target_gone = true;
                fetcher.release(r);
                return false;
            }
            show_progress();
        }
        if (r.done)
            fetcher.release(r);
        error = r.error;
        return error.empty();
    }

    std::string list_unfit(std::int64_t has) const
    {
        return "the hash list " + list_shown + " does not fit " + quoted(file) + ": " + size_text(size) +
               " on the server needs " + std::to_string(list_bytes / DIGEST_SIZE) + " entries (" +
               std::to_string(list_bytes) + " bytes), the list has " + std::to_string(has) +
               " bytes: it is a list of another file, or of another version of it";
    }

    // Starts the hash list: its answer, or the local file's size, must fit SOURCE's size
    // before any of it is taken.
    bool start_list()
    {
        list_bytes = listed_chunks(size) * DIGEST_SIZE;
        const std::string list_url = o.hash_list.empty() ? o.url + ".hashlist" : o.hash_list;
        list_local = !is_web_url(list_url);
        list_shown = list_local ? list_url : web_url_shown(list_url);
        if (!list_local) {
            list.kind = request_kind::listing;
            list.url = list_url;
            list.shown = list_shown;
            list.limit = list_bytes;
            list.hold = LIST_HOLD;
            if (!fetch_alone(list, false)) {
                if (!target_gone && error.find("HTTP 404") != std::string::npos)
                    error += ": its publisher makes it with sumscan, as " + file +
                             ".hashlist beside the file, or --hashlist names it";
                return false;
            }
            return start_sums(list_url);
        }
        list_fd = open(list_shown.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat status;
        if (list_fd < 0 || fstat(list_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            error = list_fd < 0 ? system_error("cannot open the hash list", list_shown, errno)
                                : "the hash list " + quoted(list_shown) + " is not a regular file";
            return false;
        }
        if (status.st_size != list_bytes) {
            error = list_unfit(status.st_size);
            return false;
        }
        return true;
    }

    // The sums beside a hash list NAME.hashlist are NAME.sums; without them, or where they do
    // not serve, the repair is as it would be without. False only where the target side went.
    bool start_sums(const std::string& list_url)
    {
        const std::string suffix = ".hashlist";
        if (!fetcher.file.ranges || size == 0 || url_has_query(list_url) || !list_url.ends_with(suffix))
            return true;
        sums.kind = request_kind::sums;
        sums.url = list_url.substr(0, list_url.size() - suffix.size()) + ".sums";
        sums.shown = web_url_shown(sums.url);
        sums.limit = sums_length(size);
        sums.hold = LIST_HOLD;
        handle.sums = web_sums::refused;
        const bool answered = fetch_alone(sums, false);
        std::string why;
        why.swap(error); // the sums' failure is not the repair's
        if (target_gone)
            return false;
        if (!answered && why.find("HTTP 404") != std::string::npos) {
            handle.sums = web_sums::absent;
            if (dry_run)
                note("there is no " + sums.shown + " beside the hash list, so a repair downloads again any data "
                     "that moved within " + quoted(file) + ": fixkit publish on the server writes both");
            fetcher.release(sums);
            return true;
        }
        seeking = true;
        md5_init(list_md5);
        handle.sums = web_sums::used;
        tend_sums(); // sums that failed at once are told by their header first, where it came
        return true;
    }

    // The sums do not serve: told where why is given, and the chunks that waited for the
    // search are fetched.
    void go_without_sums(const std::string& why)
    {
        if (!why.empty())
            note(sums.shown + " is not used: " + why + "; the repair goes on without it, and downloads again any "
                 "data that moved within " + quoted(file));
        fetcher.release(sums);
        sums.body = {};
        handle.sums = web_sums::refused;
        if (seeking) {
            seeking = false;
            plan_waiting();
        }
    }

    // The chunks that waited for the search, in order: those found in TARGET go from there,
    // the others are fetched, as many as a dry run checks.
    void plan_waiting()
    {
        // Between them are chunks that were not kept, which no range may take in.
        planner.gap = 0;
        std::deque<pending_chunk> kept;
        for (const pending_chunk& chunk : pending) {
            if (chunk.from >= 0) {
                ++found_chunks;
                found_bytes += chunk_bytes(chunk.index);
                if (!dry_run)
                    kept.push_back(chunk);
                continue;
            }
            if (dry_run && checks_left <= 0)
                continue;
            checks_left -= dry_run ? 1 : 0;
            const std::int64_t before = planner.planned;
            planner.need(chunk.index);
            planned_bytes += (planner.planned - before - 1) * CHUNK_SIZE + chunk_bytes(chunk.index);
            kept.push_back(chunk);
        }
        pending = std::move(kept);
        planner.finish();
        planner.gap = MERGE_GAP;
    }

    // Sums in body from the entry of chunk index on.
    std::int64_t sums_have() const
    {
        if (!sums_read)
            return 0;
        return (sums_base + static_cast<std::int64_t>(sums.body.size()) - static_cast<std::int64_t>(SUMS_HEADER)) /
               static_cast<std::int64_t>(SUM_BYTES);
    }
    std::uint32_t sum_of(std::int64_t index) const
    {
        return sum_at(sums.body.data() + (static_cast<std::int64_t>(SUMS_HEADER) + index * static_cast<std::int64_t>(SUM_BYTES) - sums_base));
    }

    // Reads the sums' header once it is in, drops the sums taken and lets more come, as
    // tend_list does the list's entries; where they do not serve, goes without them.
    void tend_sums()
    {
        if (!seeking)
            return;
        if (!sums_read) {
            if (sums.body.size() < SUMS_HEADER && !sums.done)
                return;
            std::string why = sums.body.size() < SUMS_HEADER && !sums.error.empty()
                                  ? sums.error
                                  : read_sums_header(sums.body.data(), sums.body.size(), size, quoted(file), sums_head);
            if (why.empty() && sums.announced >= 0 && sums.announced != sums.limit)
                why = "it is " + std::to_string(sums.announced) + " bytes long, where the sums of a file of " +
                      size_text(size) + " take " + std::to_string(sums.limit) + ": it is cut short, or more than sums";
            if (!why.empty()) {
                go_without_sums(why);
                return;
            }
            sums_read = true;
        }
        if (sums.done && !sums.error.empty()) {
            go_without_sums(sums.error);
            return;
        }
        if (sums.done && sums.received != sums.limit) {
            go_without_sums("it ended after " + std::to_string(sums.received) + " of its " + std::to_string(sums.limit) +
                            " bytes");
            return;
        }
        const std::int64_t keep = static_cast<std::int64_t>(SUMS_HEADER) + compared * static_cast<std::int64_t>(SUM_BYTES);
        const auto drop = static_cast<std::size_t>(std::max<std::int64_t>(keep - sums_base, 0));
        if (drop > LIST_HOLD / 2 || (drop > 0 && drop == sums.body.size())) {
            sums.body.erase(sums.body.begin(), sums.body.begin() + static_cast<std::ptrdiff_t>(drop));
            sums_base += static_cast<std::int64_t>(drop);
        }
        sums.taken = static_cast<std::size_t>(std::max<std::int64_t>(keep - sums_base, 0));
        if (!sums.done && sums.body.size() - sums.taken < LIST_HOLD)
            fetcher.resume(sums);
    }

    // Once every chunk is decided and the list and the sums are whole: the sums must be of
    // the list that came, and TARGET is searched for the chunks that differ.
    void search_when_due()
    {
        if (!seeking || !digests_done || compared < chunks || !sums.done || (!list_local && !list.done))
            return;
        digest made;
        md5_final(list_md5, made.data());
        if (made != sums_head.list_digest) {
            go_without_sums("it was made with another hash list than " + list_shown +
                            ": it is stale, of another version of the file");
            return;
        }
        fetcher.release(sums);
        sums.body = {};
        search_target();
        seeking = false;
        plan_waiting();
        if (!dry_run)
            take_ahead();
    }

    // TARGET, read here and never written, through the target side's own open file: an open
    // of our own would break the lease it holds in place, by which it tells another program's.
    // -1 where this process has it open nowhere for reading.
    int target_opened() const
    {
        DIR* fds = opendir("/proc/self/fd");
        if (!fds)
            return -1;
        int found = -1;
        while (const dirent* entry = readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(fds))
                continue;
            // Its own descriptor, checked after: the number may have been closed and taken again.
            const int mine = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            struct stat status;
            const int flags = mine >= 0 ? fcntl(mine, F_GETFL) : -1;
            if (flags >= 0 && (flags & O_ACCMODE) != O_WRONLY && fstat(mine, &status) == 0 &&
                (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) &&
                static_cast<std::uint64_t>(status.st_dev) == target_info.device &&
                static_cast<std::uint64_t>(status.st_ino) == target_info.inode) {
                found = mine;
                break;
            }
            if (mine >= 0)
                close(mine);
        }
        closedir(fds);
        return found;
    }

    void search_target()
    {
        if (pending.empty() || target_info.size <= 0)
            return;
        target_fd = target_opened();
        if (target_fd < 0) {
            note("TARGET could not be read here, so it was not searched for data that moved");
            return;
        }
        std::vector<sought_chunk> full;
        full.reserve(pending.size());
        sought_chunk last;
        std::int32_t last_length = 0;
        for (const pending_chunk& chunk : pending) {
            sought_chunk sought;
            sought.index = chunk.index;
            sought.weak = chunk.weak;
            sought.digest = chunk.listed;
            if (chunk_bytes(chunk.index) == CHUNK_SIZE) {
                full.push_back(sought);
            } else {
                last = sought;
                last_length = chunk_bytes(chunk.index);
            }
        }
        const roll_request request{target_fd, target_info.size, in_place ? MOST_AHEAD : -1, &searched};
        const roll_outcome outcome = find_moved(request, full, last_length > 0 ? &last : nullptr, last_length);
        if (!outcome.stopped.empty())
            note("the search of TARGET for data that moved ended early, so more is downloaded: " + outcome.stopped);
        const auto place = [this](std::int64_t index) {
            return std::lower_bound(pending.begin(), pending.end(), index,
                                    [](const pending_chunk& p, std::int64_t i) { return p.index < i; });
        };
        for (const sought_chunk& found : full)
            if (found.from >= 0)
                place(found.index)->from = found.from;
        if (last.from >= 0)
            place(last.index)->from = last.from;
    }

    // In place, the found chunks that lie before their own places, by the first write that
    // may reach them.
    void take_ahead()
    {
        if (!in_place)
            return;
        for (const pending_chunk& chunk : pending)
            if (chunk.from >= 0 && chunk.from / CHUNK_SIZE < chunk.index)
                ahead.push_back({chunk.from / CHUNK_SIZE, chunk.index, chunk.from});
        std::sort(ahead.begin(), ahead.end(),
                  [](const found_ahead& a, const found_ahead& b) { return a.first_write < b.first_write; });
    }

    bool read_target(unsigned char* into, std::int32_t bytes, std::int64_t offset)
    {
        for (std::int32_t done = 0; done < bytes;) {
            const ssize_t n = pread(target_fd, into + done, static_cast<std::size_t>(bytes - done), offset + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? system_error("cannot read the chunk found at byte " + std::to_string(offset + done) + " of",
                                             target_info.path, errno)
                              : quoted(target_info.path) + " ended at byte " + std::to_string(offset + done) +
                                    ", where a chunk was found: it was cut while the repair ran";
                return false;
            }
            done += static_cast<std::int32_t>(n);
        }
        return true;
    }

    // Before chunk index is sent: the found chunks after it whose bytes its write may reach.
    bool read_ahead_of(std::int64_t index)
    {
        while (ahead_at < ahead.size() && ahead[ahead_at].first_write <= index) {
            const found_ahead a = ahead[ahead_at++];
            if (a.index <= index)
                continue; // gone already, or read as it goes
            std::vector<unsigned char> bytes(static_cast<std::size_t>(chunk_bytes(a.index)));
            if (!read_target(bytes.data(), chunk_bytes(a.index), a.from))
                return false;
            held_found[a.index] = std::move(bytes);
        }
        return true;
    }

    // Sends the found chunks at the front of pending, their bytes from TARGET, as fetched ones
    // go: the target side checks them against their digests as it does those.
    bool pass_found()
    {
        while (!pending.empty() && pending.front().from >= 0) {
            const pending_chunk& chunk = pending.front();
            const std::int32_t bytes = chunk_bytes(chunk.index);
            if (!read_ahead_of(chunk.index))
                return false;
            const auto held_bytes = held_found.find(chunk.index);
            if (held_bytes == held_found.end()) {
                found_buffer.resize(static_cast<std::size_t>(bytes));
                if (!read_target(found_buffer.data(), bytes, chunk.from))
                    return false;
            }
            encode_chunk(out, chunk.index, chunk.listed.data(), chunk.target.data(),
                         held_bytes == held_found.end() ? found_buffer.data() : held_bytes->second.data(),
                         static_cast<std::uint32_t>(bytes));
            if (held_bytes != held_found.end())
                held_found.erase(held_bytes);
            pending.pop_front();
            if (out.size() >= SEND_BATCH && !flush())
                return false;
        }
        return true;
    }

    std::int64_t list_have() const { return list_base + static_cast<std::int64_t>(list.body.size() / DIGEST_SIZE); }
    const unsigned char* listed(std::int64_t index) const
    {
        return list.body.data() + static_cast<std::size_t>(index - list_base) * DIGEST_SIZE;
    }

    // Drops the entries of the list no longer wanted, and takes in more; false where the list
    // failed or ended short.
    bool tend_list()
    {
        const std::int64_t keep = whole ? std::min(compared, next_chunk) : compared;
        const auto drop = static_cast<std::size_t>(keep - list_base) * DIGEST_SIZE;
        if (drop > LIST_HOLD / 2 || (drop > 0 && drop == list.body.size())) {
            list.body.erase(list.body.begin(), list.body.begin() + static_cast<std::ptrdiff_t>(drop));
            list_base = keep;
        }
        list.taken = static_cast<std::size_t>(keep - list_base) * DIGEST_SIZE;
        if (list_local) {
            while (list.body.size() - list.taken < LIST_HOLD && list.received < list_bytes) {
                const std::size_t at = list.body.size();
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(64 << 10, list_bytes - list.received));
                list.body.resize(at + want);
                const ssize_t n = read(list_fd, list.body.data() + at, want);
                list.body.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    error = system_error("cannot read the hash list", list_shown, errno);
                    return false;
                }
                if (n == 0) {
                    error = list_unfit(list.received);
                    return false;
                }
                list.received += n;
            }
            return true;
        }
        if (list.done) {
            if (!list.error.empty()) {
                error = list.error;
                return false;
            }
            if (list.received != list_bytes) {
                error = list_unfit(list.received);
                return false;
            }
            return true;
        }
        if (list.body.size() - list.taken < LIST_HOLD)
            fetcher.resume(list);
        return true;
    }

    // TARGET's digest of chunk index (none past its end) against the list. False where they
    // show that the server's size is not that of the file the list was made of.
    bool decide(std::int64_t index, const unsigned char* target_digest, bool broken)
    {
        pending_chunk chunk;
        chunk.index = index;
        std::memcpy(chunk.listed.data(), listed(index), DIGEST_SIZE);
        if (target_digest)
            std::memcpy(chunk.target.data(), target_digest, DIGEST_SIZE);
        fold_summary(summary, index, chunk.listed.data());
        if (seeking)
            md5_update(list_md5, chunk.listed.data(), DIGEST_SIZE);
        const bool same = target_digest && !broken && chunk.target == chunk.listed;
        // TARGET's chunk, of another length than the server's, has the listed digest: the list
        // is of a file that ends where TARGET does. Nothing fetched would be checked there, and
        // TARGET would be cut or grown past what the list vouches for.
        // A device longer than SOURCE is digested up to SOURCE's end, not its own.
        const std::int64_t target_bytes = std::clamp<std::int64_t>(target_size - index * CHUNK_SIZE, 0, CHUNK_SIZE);
        const std::int32_t bytes = chunk_bytes(index);
        if (same && (target_bytes < bytes || (target_bytes > bytes && !target_device))) {
            error = "the server's " + quoted(file) + " does not match its hash list at chunk " + std::to_string(index) +
                    ": the server gives it " + size_text(size) + ", and the list is of a file of another size: it may "
                    "have been replaced after the list was made";
            return false;
        }
        if (!same) {
            runs.differ(index, 1);
            if (bytes > 0)
                ++differing;
            differing_bytes += bytes;
            progress.differing = differing;
        }
        chunk.needed = !same && (!dry_run || checks_left > 0);
        if (seeking && !same && bytes > 0) {
            chunk.needed = true;
            chunk.weak = sum_of(index);
            pending.push_back(chunk);
            if (pending.size() >= MOST_SOUGHT)
                go_without_sums("more than " + std::to_string(MOST_SOUGHT) + " chunks differ, too many to look for "
                                "within the repair's memory");
        } else if (chunk.needed && bytes == 0) {
            last_empty = chunk;
            last_empty_due = !dry_run;
        } else if (chunk.needed && !whole) {
            const std::int64_t before = planner.planned;
            planner.need(index);
            planned_bytes += (planner.planned - before - 1) * CHUNK_SIZE + bytes;
            checks_left -= dry_run ? 1 : 0;
            pending.push_back(chunk);
        } else if (chunk.needed || (planner.open && !whole && bytes > 0)) {
            chunk.needed = chunk.needed && bytes > 0;
            pending.push_back(chunk); // its bytes may come between those of a range
        }
        compared = index + 1;
        progress.source_compared = compared;
        planner.compared(compared);
        if (compared % PROGRESS_EVERY == 0)
            encode_progress(out, {compared, differing});
        return true;
    }

    // Decides the chunks whose digests have come, as far as the list has come and while not
    // too many wait for their bytes; past TARGET's end, every chunk.
    bool advance()
    {
        while (pending.size() < (seeking ? MOST_SOUGHT : MOST_PENDING)) {
            if (held_at < held.digests.size()) {
                const std::int64_t index = held.first_index + static_cast<std::int64_t>(held_at);
                if (index < chunks) {
                    if (index >= list_have() || (seeking && index >= sums_have()))
                        return true;
                    if (!decide(index, held.digests[held_at].data(),
                                held.states[held_at] != static_cast<std::uint8_t>(digest_state::read)))
                        return false;
                }
                ++held_at;
                digests_in = index + 1;
                progress.target_compared = digests_in;
                continue;
            }
            if (!digests_done || compared >= chunks || compared >= list_have() || (seeking && compared >= sums_have()))
                break;
            if (!decide(compared, nullptr, false))
                return false;
        }
        if (digests_done && compared == chunks && !decided && !seeking) {
            decided = true;
            planner.finish();
        }
        return true;
    }

    // Takes the frames that wait, while no digests wait for the list: TARGET's digests, or
    // its end. False where the exchange ends.
    bool take_frames(bool readable)
    {
        while ((readable || frame_waiting(c)) && held_at == held.digests.size()) {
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
                held = std::move(d);
                held_at = 0;
                if (!advance())
                    return false;
            } else if (decode_digests_end(f, end) && end.chunks == digests_in) {
                digests_done = true;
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

    std::string mismatch_text(std::int64_t index) const
    {
        return "the server's " + quoted(file) + " does not match its hash list at chunk " + std::to_string(index) +
               ": it may have been replaced after the list was made";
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
                const std::int64_t index = first + k;
                // A range's chunks are those decided before it was asked for; a chunk between
                // two ranges that might have joined them is passed over.
                while (!whole && !pending.empty() && pending.front().index < index) {
                    if (pending.front().from >= 0 && !pass_found())
                        return false;
                    if (!pending.empty() && pending.front().index < index && pending.front().from < 0)
                        pending.pop_front();
                }
                const bool listed_here = !pending.empty() && pending.front().index == index;
                if (!whole && !listed_here) {
                    error = "a range of " + quoted(file) + " holds chunk " + std::to_string(index) + ", which was not asked for";
                    return false;
                }
                const unsigned char* expected = whole ? listed(index) : pending.front().listed.data();
                if (std::memcmp(digests[k], expected, DIGEST_SIZE) != 0) {
                    error = mismatch_text(index);
                    return false;
                }
                if (listed_here) {
                    const pending_chunk& chunk = pending.front();
                    if (chunk.needed && !dry_run) {
                        if (!read_ahead_of(index))
                            return false;
                        encode_chunk(out, index, chunk.listed.data(), chunk.target.data(), data[k],
                                     static_cast<std::uint32_t>(lengths[k]));
                    }
                    pending.pop_front();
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
            if (!pass_chunks(*whole, compared))
                return false;
            if (whole->taken > WHOLE_HOLD / 2) { // what is passed goes
                whole->body.erase(whole->body.begin(), whole->body.begin() + static_cast<std::ptrdiff_t>(whole->taken));
                whole->taken = 0;
            }
            if (whole->body.size() < WHOLE_HOLD)
                fetcher.resume(*whole);
            if (whole->done && !whole->error.empty()) {
                error = whole->error;
                return false;
            }
            return true;
        }
        if (!pass_found())
            return false;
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
        return pass_found();
    }

    bool all_passed() const
    {
        // The list's end is awaited: one longer than the size needs is another file's.
        if (!decided || (!list_local && !list.done))
            return false;
        if (whole)
            return whole->done && next_chunk * CHUNK_SIZE >= size;
        return planner.empty() && in_flight.empty() && (pending.empty() || pending.front().from < 0);
    }

    // A dry run carries no chunk, so the target side cannot tell where they differ: here,
    // where every chunk from one on differs, data may have moved, and without the sums a
    // repair downloads all of that.
    void note_moved()
    {
        const std::int64_t shifted = runs.shifted_from();
        if (!dry_run || handle.sums == web_sums::used || shifted < 0 || runs.common - shifted < SHIFT_LEAST_CHUNKS)
            return;
        const std::int64_t bytes = std::min(size, runs.common * CHUNK_SIZE) - shifted * CHUNK_SIZE;
        note("chunks " + std::to_string(shifted) + " to " + std::to_string(runs.common - 1) + " of TARGET, all from byte " +
             std::to_string(shifted * CHUNK_SIZE) + " on, differ from SOURCE: data may have been inserted or removed near "
             "there, which moves every chunk after it, so the repair would download them all, " + size_text(bytes) +
             "; fixkit publish beside the file on the server would let it find them in TARGET");
    }

    bool exchange()
    {
        chunks = listed_chunks(size);
        if (!fetcher.file.ranges && !dry_run && size > 0) {
            whole = std::make_unique<web_request>();
            whole->kind = request_kind::whole;
            whole->url = o.url;
            whole->shown = file;
            whole->hold = WHOLE_HOLD;
            if (!fetcher.start(*whole)) {
                error = whole->error;
                return false;
            }
        }
        bool readable = false;
        while (true) {
            const std::int64_t compared_before = compared, passed_before = next_chunk, listed_before = list_have(),
                               summed_before = sums_have();
            if (!take_frames(readable) || !tend_list())
                return false;
            tend_sums();
            if (!advance())
                return false;
            search_when_due();
            if (!advance() || !start_ranges() || !pass_fetched() || !flush())
                return false;
            show_progress();
            if (all_passed())
                break;
            // Digests that wait for the list or for room are taken before any more of TARGET's.
            const bool listening = held_at == held.digests.size();
            const bool moved = compared != compared_before || next_chunk != passed_before || list_have() != listed_before ||
                               sums_have() != summed_before;
            readable = fetcher.run(listening ? c.in_fd : -1, moved || (listening && frame_waiting(c)) ? 0 : 1000);
        }
        note_moved();
        // An empty last chunk still goes, to mark SOURCE's end where TARGET runs past it.
        if (last_empty_due) {
            static const unsigned char nothing[1] = {};
            encode_chunk(out, last_empty.index, last_empty.listed.data(), last_empty.target.data(), nothing, 0);
        }
        source_end_frame end{size, chunks, differing, differing_bytes, summary};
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
        const bool probed = fetch_alone(probe, true);
        size = fetcher.file.size;
        progress.source_size = size;
        if (!probed || !start_list()) {
            // The target side waits for our info; an error in its place is the reason it hears.
        } else {
            info_frame mine{size, 0, 0, "web " + web_url_shown(o.url).substr(0, 200), 0666, "",
                            fetcher.file.mtime >= 0 ? fetcher.file.mtime : 0, 0};
            if (fetcher.file.mtime < 0)
                mine.mtime_s = static_cast<std::int64_t>(time(nullptr)); // no time given: the repair's
            std::string why;
            if (!exchange_info(c, mine, target, why)) {
                target_gone = true;
            } else {
                progress.target_size = target.size;
                target_size = target.size;
                target_info = target;
                runs.start(size, target.size);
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
            side.in_place = request.flags & REQUEST_IN_PLACE;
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
