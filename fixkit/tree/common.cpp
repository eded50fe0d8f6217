// What both sides of a tree share: the end of a file's exchange, and the reports.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "chunk_reader.h"

#include "file/common.h"
#include "base/text.h"
#include "base/words.h"
#include "tree/tree.h"

// Sends this side's end, then reads and drops frames until the peer's end is seen, so that the
// next file starts on a stream with nothing of this one left in it. The peer's end may have been
// noted in peer_file_done before the call, and then nothing is received here.
bool end_file(connection& c, std::string& error)
{
    std::vector<unsigned char> out;
    encode_file_done(out);
    if (!send_bytes(c, out)) {
        error = send_failed_text(c);
        return false;
    }
    while (!c.peer_file_done) {
        frame f;
        if (const receive_status status = receive_frame(c, f); status != receive_status::frame) {
            error = receive_failure_text(c, status);
            return false;
        }
        // What the other side sent for this file before it heard of the end is of no use now.
        if (decode_file_done(f))
            break;
    }
    // Cleared for the next file: left set, it would let that file's end_file return without
    // waiting for the peer.
    c.peer_file_done = false;
    // Looked at once both ends have passed, so that a connection marked broken during the draining
    // also fails the file.
    if (c.broken) {
        error = "the connection lost a frame while a file's exchange ended";
        return false;
    }
    return true;
}

// Hands free heap memory back to the system at the 256th call, the 512th and so on. The count is
// shared by the threads of the process, and atomic so that they can call this at once.
void trim_now_and_then()
{
    static std::atomic<int> files{0};
    if (++files % 256 == 0)
        malloc_trim(0);
}

// Takes the smaller of two numbers, the lanes wanted and the lanes the descriptor limit has room
// for. A limit of 64 open files gives (64 - 16) / 6 = 8 lanes. At 22 or below the answer is 1, and
// testing that before the subtraction keeps the unsigned value from wrapping.
int tree_lanes()
{
    // A lane and the file in it hold a few descriptors on each side: fewer lanes where the
    // limit on open files is low, the rest kept for the connection and the tree's directories.
    constexpr rlim_t PER_LANE = 6, KEPT = 16;
    rlimit open_files{};
    int by_limit = MAX_LANES;
    if (getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY)
        by_limit = static_cast<int>(std::min<rlim_t>(MAX_LANES, open_files.rlim_cur > KEPT + PER_LANE
                                                                    ? (open_files.rlim_cur - KEPT) / PER_LANE
                                                                    : 1));
    // A plain decimal 1 to MAX_LANES; anything else is not a setting at all.
    // More than 16 gained nothing here: the readers of the connection are the limit then.
    int lanes = std::min(2 * reading_threads(), 16);
    // The setting replaces the count derived from the threads, but by_limit still caps it. Text
    // such as "8x", " 8" or "0" leaves the default in place: from_chars skips no spaces, and end
    // must be the end of the text.
    if (const char* setting = std::getenv("FIXKIT_LANES")) {
        const std::string_view text = setting;
        int wanted = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wanted);
        if (error == std::errc() && end == text.data() + text.size() && wanted >= 1 && wanted <= MAX_LANES)
            lanes = wanted;
    }
    return std::clamp(std::min(lanes, by_limit), 1, int{MAX_LANES});
}

namespace {

// Runs on the lane's own thread and holds the lock except while it waits. The progress object is
// thus read only under the lock, and once set_lane_file has returned the former pointer is no
// longer used here.
void keep_lane_alive(lane_alive& a, connection& inner)
{
    std::unique_lock held(a.lock);
    std::uint64_t done = 0;
    while (!a.stop) {
        a.wake.wait_for(held, std::chrono::seconds(1));
        // Between files progress is null, and the thread then just waits again.
        if (a.stop || !a.progress)
            continue;
        const auto work = static_cast<std::uint64_t>(a.progress->target_compared + a.progress->source_compared +
                                                     a.progress->written);
        // Compared for difference, not growth, because the counters go back to zero for the next
        // file and the sum may fall. A sum that stands still leaves last_progress_ms alone, so a
        // stuck file does not pass for a moving one.
        if (work != done)
            inner.last_progress_ms = steady_ms();
        done = work;
        send_alive_now_and_then(inner, work);
    }
}

} // namespace

// Both a and inner are passed by reference, so they must outlive the thread, which means until
// stop_lane_alive has returned.
void start_lane_alive(lane_alive& a, connection& inner)
{
    a.thread = thread_without_signals(keep_lane_alive, std::ref(a), std::ref(inner));
}

// Waits for the lock, so a caller can pass null and then let go of the old progress object.
void set_lane_file(lane_alive& a, const side_progress* progress)
{
    std::lock_guard held(a.lock);
    a.progress = progress;
}

void stop_lane_alive(lane_alive& a)
{
    {
        // Set under the lock, so that it cannot fall between the thread's look at stop and its
        // wait, where the notify would be missed and the join would last until the wait timed out.
        std::lock_guard held(a.lock);
        a.stop = true;
    }
    a.wake.notify_all();
    // The check lets this be called where no thread was started, or a second time.
    if (a.thread.joinable())
        a.thread.join();
}

void progress_for_next_file(side_progress& progress)
{
    // The sizes go to -1 and not 0, since 0 is the size of an empty file.
    progress.source_size = -1;
    progress.target_size = -1;
    progress.target_compared = 0;
    progress.source_compared = 0;
    progress.differing = 0;
    progress.written = 0;
    progress.phase = 0;
}

// The root is the empty path, so its entries get no leading slash: "" and "a" give "a", then "a"
// and "b" give "a/b".
std::string tree_join(const std::string& parent, const std::string& name)
{
    return parent.empty() ? name : parent + "/" + name;
}

namespace {

// Redraws one line of stderr in place, at most five times a second, and only where view.live is
// set. The average rate runs from view.started, and without a connection the bytes carried count
// as 0.
void draw_progress(tree_view& view)
{
    const auto now = std::chrono::steady_clock::now();
    if (!view.live || now - view.drawn < std::chrono::milliseconds(200))
        return;
    view.drawn = now;
    const tree_totals& t = view.totals;
    const std::int64_t carried = view.c ? view.c->bytes_sent + view.c->bytes_received : 0;
    const double seconds = std::chrono::duration<double>(now - view.started).count();
    std::fprintf(stderr, "\r\033[K%lld files compared, %lld changed, %lld failed; carried %s, %s/s",
                 static_cast<long long>(t.compared), static_cast<long long>(t.repaired + t.created + t.deleted),
                 static_cast<long long>(t.failed + t.partly), human_bytes(carried).c_str(),
                 human_bytes(seconds > 0 ? static_cast<std::int64_t>(static_cast<double>(carried) / seconds) : 0).c_str());
}

} // namespace

// Wipes the line only if one was drawn since the last clearing. Resetting drawn to the clock's
// epoch also marks the line as gone and lets the next draw_progress paint at once rather than wait
// out its 200 ms.
void tree_clear_progress(tree_view& view)
{
    if (view.live && view.drawn != std::chrono::steady_clock::time_point{})
        std::fputs("\r\033[K", stderr);
    view.drawn = {};
}

namespace {

// A report as --json's entry object: the action as the totals count it.
json_entry json_of(const report_frame& report)
{
    json_entry e;
    e.path = report.path.empty() ? "." : report.path;
    // An entry's text is its kind where it did not fail: "" for a file.
    const auto kind_by_text = [&] {
        e.kind = report.text.empty()           ? "file"
                 : report.text == "directory" ? "directory"
                 : report.text == "symlink"   ? "symlink"
                                              : nullptr;
    };
    switch (report.outcome) {
    // Equal speaks of the content: where the mode or time was set right, the entry still counts as
    // repaired, as in tree_take.
    case report_outcome::equal:
        e.action = report.fixed ? "repaired" : "equal";
        kind_by_text();
        break;
    case report_outcome::repaired:
        e.action = "repaired";
        kind_by_text();
        break;
    case report_outcome::created:
        e.action = "created";
        kind_by_text();
        break;
    case report_outcome::deleted:
    case report_outcome::only_in_target:
        e.action = report.outcome == report_outcome::deleted ? "deleted" : "only_in_target";
        // A name too far down for a report's path comes as its text.
        e.path = report.text.empty() ? e.path : tree_join(report.path, report.text);
        break;
    case report_outcome::failed:
    case report_outcome::failed_partly:
        e.action = report.outcome == report_outcome::failed ? "failed" : "partly";
        e.message = report.text;
        e.status = report.outcome == report_outcome::failed ? EXIT_REPAIR_FAILED : EXIT_PARTLY_REPAIRED;
        break;
    case report_outcome::refused:
        e.action = "would_fail";
        e.message = report.text;
        break;
    case report_outcome::skipped:
        e.action = "skipped";
        e.kind = "other";
        e.message = report.text;
        break;
    case report_outcome::done:
        break;
    }
    // Compared as text, since kind is a plain pointer. Chunks are given for files alone, so a
    // repaired symlink or directory has none.
    if (e.kind && std::string_view(e.kind) == "file" &&
        (report.outcome == report_outcome::repaired || report.outcome == report_outcome::equal))
        e.chunks = report.chunks;
    e.mode_fixed = (report.fixed & FIXED_MODE) != 0;
    e.time_fixed = (report.fixed & FIXED_TIME) != 0;
    return e;
}

} // namespace

// Takes one report into the totals, whether or not anything is printed, and then shows it as JSON
// or as text lines. The JSON entry is built from the raw path and text, while the terminal lines
// go through printable first.
void tree_take(tree_view& view, const report_frame& report)
{
    if (view.print && view.json && report.outcome != report_outcome::done) {
        const json_entry e = json_of(report);
        json_print(json_entry_object(e));
        if (report.outcome == report_outcome::skipped)
            json_print(json_message_object("warning", "skipped " + e.path + ": " + report.text, &e.path));
    }
    tree_totals& t = view.totals;
    const std::string path = printable(report.path.empty() ? "." : report.path);
    const std::string why = printable(report.text);
    const bool file = why.empty(); // a file's report has no text; a directory's and a symlink's say so
    const std::string would = view.dry_run ? "would " : "";
    // Lines are gathered before printing, so that the progress line is cleared once and the quiet
    // rule is applied in one place.
    std::vector<std::string> lines;
    // What was set right beside the content, a line each.
    const auto fixed_lines = [&] {
        const std::string shown = path + (why == "directory" ? "/" : "");
        if (report.fixed & FIXED_MODE)
            lines.push_back(would + (view.dry_run ? "repair  mode  " : "repaired  mode  ") + shown);
        if (report.fixed & FIXED_TIME)
            lines.push_back(would + (view.dry_run ? "repair  time  " : "repaired  time  ") + shown);
    };
    switch (report.outcome) {
    case report_outcome::equal:
        t.compared += why == "directory" ? 0 : 1;
        if (report.fixed) {
            ++t.repaired;
            fixed_lines();
        } else {
            ++(why == "directory" ? t.equal_dirs : t.equal);
        }
        break;
    case report_outcome::repaired:
        t.compared += file ? 1 : 0;
        ++t.repaired;
        // For a file with three chunks written this gives "repaired  3 chunks  a/b"; anything else
        // shows its text in place of the count.
        lines.push_back(std::string(view.dry_run ? "would repair  " : "repaired  ") +
                        (file ? std::to_string(report.chunks) + (report.chunks == 1 ? " chunk" : " chunks") : why) +
                        "  " + path);
        fixed_lines();
        break;
    case report_outcome::created:
        ++t.created;
        t.compared += file ? 1 : 0; // a file, not a directory or symlink
        lines.push_back(std::string(view.dry_run ? "would create  " : "created  ") + path + (why == "directory" ? "/" : ""));
        break;
    case report_outcome::deleted:
        ++t.deleted;
        // A name too far down for a report's path comes as its text.
        lines.push_back(std::string(view.dry_run ? "would delete  " : "deleted  ") +
                        (why.empty() ? path : printable(tree_join(report.path, report.text))));
        break;
    case report_outcome::only_in_target:
        ++t.only_in_target;
        break;
    case report_outcome::failed:
    case report_outcome::failed_partly:
        ++t.compared;
        ++(report.outcome == report_outcome::failed ? t.failed : t.partly);
        lines.push_back(std::string("FAILED  ") + why +
                        (report.outcome == report_outcome::failed_partly ? " (partly repaired)" : "") + "  " + path);
        break;
    case report_outcome::refused:
        ++t.refused;
        lines.push_back("would fail  " + why + "  " + path);
        break;
    case report_outcome::skipped:
        ++t.skipped;
        // The warning goes to stderr, where the progress line stands, so that line must go first.
        // It does not pass through lines, and so it appears in quiet mode too.
        tree_clear_progress(view);
        if (view.print && !view.json)
            std::fprintf(stderr, "fixkit: warning: skipped %s: %s\n", path.c_str(), why.c_str());
        break;
    case report_outcome::done:
        break;
    }
    // Quiet mode holds back what went well; these three outcomes are printed regardless.
    const bool failure = report.outcome == report_outcome::failed || report.outcome == report_outcome::failed_partly ||
                         report.outcome == report_outcome::refused;
    if (view.print && !view.json && !lines.empty() && (!view.quiet || failure)) {
        tree_clear_progress(view);
        for (const std::string& line : lines)
            std::printf("%s\n", line.c_str());
        // Flushed before progress is drawn again on stderr: stdout may be buffered, and its lines
        // would otherwise land on top of the new progress line.
        std::fflush(stdout);
    }
    draw_progress(view);
}

// Files that failed in part are added to the failed ones here, and the count of those that would
// fail appears in a dry run only. Equal directories are left out of the equal count.
std::string tree_summary(const tree_view& view, std::int64_t carried)
{
    const tree_totals& t = view.totals;
    char text[512];
    std::snprintf(text, sizeof text,
                  "%lld files compared, %lld equal, %lld %s, %lld %s, %lld %s, %lld failed%s, %lld only in TARGET, "
                  "%lld skipped; carried %s",
                  static_cast<long long>(t.compared), static_cast<long long>(t.equal),
                  static_cast<long long>(t.repaired), view.dry_run ? "to repair" : "repaired",
                  static_cast<long long>(t.created), view.dry_run ? "to create" : "created",
                  static_cast<long long>(t.deleted), view.dry_run ? "to delete" : "deleted",
                  static_cast<long long>(t.failed + t.partly),
                  view.dry_run ? (", " + std::to_string(t.refused) + " would fail").c_str() : "",
                  static_cast<long long>(t.only_in_target), static_cast<long long>(t.skipped), size_text(carried).c_str());
    return text;
}

json_counts tree_json_counts(const tree_totals& t)
{
    // Filled by position, so the order must match the fields of json_counts; two counts swapped
    // would still compile. Unlike the summary, equal takes in the directories, while failed and
    // partly stay apart.
    return {t.compared, t.equal + t.equal_dirs,          t.repaired, t.created, t.deleted,
            t.failed,   t.partly,         t.only_in_target,     t.skipped, t.refused};
}
