/*
 * Draws the progress of a run and prints its messages. A ticker thread calls show every TICK,
 * which either rewrites one live line from progress_text or prints the lines of newly reached
 * phases. progress_text adds a sample to the terminal's recent queue, and seconds_left estimates
 * from that queue. The ticker draws with the terminal's lock held, and terminal_stop sets the stop
 * flag under the same lock, joins the thread and then draws once more itself. The progress and
 * connection pointers must be set before terminal_start and stay valid until terminal_stop
 * returns.
 */
#include "terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/json.h"

namespace {

constexpr auto TICK = std::chrono::milliseconds(250);
// The rates behind the time left: those of the last few seconds, once there are enough of them.
constexpr double RATE_WINDOW_S = 5, RATE_BASIS_S = 1.5;

std::int64_t compared_bytes(std::int64_t chunks, std::int64_t size)
{
    // The last chunk may be short, so the product is capped at the size; a negative size means not
    // known yet and counts as nothing compared.
    return size < 0 ? 0 : std::min(chunks * CHUNK_SIZE, size);
}

} // namespace

std::string progress_text(terminal& t, std::chrono::steady_clock::time_point now)
{
    const side_progress& p = *t.progress;
    const std::int64_t source = compared_bytes(p.source_compared, p.source_size);
    const std::int64_t target = compared_bytes(p.target_compared, p.target_size);
    const std::int64_t carried = t.c->bytes_sent + t.c->bytes_received;
    const double seconds = std::chrono::duration<double>(now - t.started).count();
    const std::int64_t total = std::max<std::int64_t>(p.source_size, 0);
    // Read once, so that the number and its singular or plural wording agree even if the counter
    // moves meanwhile.
    const std::int64_t differing = p.differing;
    if (p.fetched >= 0) {
        // From a web server the list stands for SOURCE: what counts is what came of what is due.
        const std::int64_t fetched = p.fetched, due = std::max<std::int64_t>(p.fetch_due, fetched);
        const bool known = p.fetch_due_known;
        std::string line = "fixkit: compared " + human_bytes(target) + " of TARGET; " + std::to_string(differing) +
                           (differing == 1 ? " chunk differs, " : " chunks differ, ") + human_bytes(fetched) + " of " +
                           human_bytes(due) + (known ? "" : " so far") + " fetched from " + t.peer;
        if (seconds > 0.5 && fetched > 0) {
            const double rate = static_cast<double>(fetched) / seconds;
            line += ", " + human_bytes(static_cast<std::int64_t>(rate)) + "/s";
            // The division drops the fraction and 1 is added, so 2.4 s shows as 3 and the line
            // never says 0 s left. While the amount due is still growing, no time is given.
            if (known && due > fetched)
                line += ", " + std::to_string(static_cast<std::int64_t>(static_cast<double>(due - fetched) / rate) + 1) +
                        " s left";
        }
        return line;
    }
    // SOURCE's size is not known before its side has answered.
    std::string line = "fixkit: compared " + human_bytes(target) + " of TARGET, " + human_bytes(source) +
                       (p.source_size < 0 ? "" : " of " + human_bytes(total)) + " of SOURCE; " +
                       std::to_string(differing) + (differing == 1 ? " chunk differs, " : " chunks differ, ") +
                       human_bytes(carried) + " carried";
    t.recent.push_back({seconds, source, carried});
    // Two samples always stay, however old, so that ticks far apart still leave a span to measure.
    while (t.recent.size() > 2 && t.recent.front().at < seconds - RATE_WINDOW_S)
        t.recent.pop_front();
    if (seconds > 0.5 && source > 0) {
        // The speed shown is the average since the start, while the time left comes from the
        // recent samples, so the two need not match.
        const double rate = static_cast<double>(source) / seconds;
        line += ", " + human_bytes(static_cast<std::int64_t>(rate)) + "/s";
        if (const std::int64_t left = seconds_left(t.recent, total, differing * CHUNK_SIZE); left > 0)
            line += ", " + std::to_string(left) + " s left";
    }
    return line;
}

std::int64_t seconds_left(const std::deque<progress_sample>& recent, std::int64_t total, std::int64_t differing_bytes)
{
    // The minimum span also keeps the divisions below from dividing by zero.
    if (recent.size() < 2 || recent.back().at - recent.front().at < RATE_BASIS_S)
        return -1;
    const progress_sample &from = recent.front(), &to = recent.back();
    const double span = to.at - from.at;
    double left = 0;
    if (total > to.compared) {
        const double rate = static_cast<double>(to.compared - from.compared) / span;
        // Nothing compared within the window gives no finite time, so there is no estimate.
        if (rate <= 0)
            return -1;
        left = static_cast<double>(total - to.compared) / rate;
    }
    // What is still to compare differs as much as what was: its share of the chunks to carry.
    const double to_carry = to.compared > 0 ? static_cast<double>(differing_bytes) * static_cast<double>(total) /
                                                      static_cast<double>(to.compared) -
                                                  static_cast<double>(to.carried)
                                            : 0;
    // With 100 MB in total, 40 compared, 4 differing and 2 carried, 10 MB are expected to differ
    // and 8 are left to carry. The longer of comparing and carrying counts, not their sum, as if
    // both went on at once.
    if (to_carry > 0) {
        const double rate = static_cast<double>(to.carried - from.carried) / span;
        if (rate <= 0)
            return -1;
        left = std::max(left, to_carry / rate);
    }
    // Rounds up, but forgives a hundredth: 3.005 gives 3 and 3.2 gives 4. A result of 0 makes
    // progress_text leave the time out.
    return static_cast<std::int64_t>(std::ceil(left - 0.01));
}

namespace {

// An empty string means the phase has nothing to tell, and show then prints no line for it.
std::string phase_line(const terminal& t, int phase)
{
    const side_progress& p = *t.progress;
    switch (phase) {
    case phase_comparing:
        if (t.source_web)
            return "fixkit: comparing SOURCE (" + std::to_string(p.source_size.load()) + " bytes, on " + t.peer +
                   ") with TARGET (" + std::to_string(p.target_size.load()) + " bytes)";
        return "fixkit: comparing SOURCE (" + std::to_string(p.source_size.load()) + " bytes) with TARGET (" +
               std::to_string(p.target_size.load()) + " bytes)" + (t.peer.empty() ? "" : " on " + t.peer);
    case phase_checking:
        // Where TARGET is remote, its side reads the repair back and tells the outcome.
        return "fixkit: compared in " + seconds_since(t) + ": " + std::to_string(p.differing.load()) +
               (p.differing == 1 ? " chunk differs" : " chunks differ") +
               (t.dry_run         ? ""
                : t.target_here   ? "; reading the repair back"
                                  : "; " + t.peer + " reads the repair back");
    case phase_replacing:
        return t.target_here && !t.dry_run ? "fixkit: the repair reads back equal to SOURCE" : "";
    default:
        return "";
    }
}

void show(terminal& t)
{
    const int phase = t.progress->phase;
    if (t.live) {
        std::string line = progress_text(t, std::chrono::steady_clock::now());
        // The carriage return goes back to the line's start and the escape clears to its end, so a
        // shorter text leaves no remains of a longer one.
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        t.line_open = true;
    } else if (phase != t.phase_shown) {
        // Several phases can pass between two ticks, so each one since the last shown gets its
        // line, in order.
        for (int shown = std::max(t.phase_shown + 1, static_cast<int>(phase_comparing)); shown <= phase; ++shown) {
            std::string line = phase_line(t, shown);
            if (!line.empty())
                std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    t.phase_shown = phase;
    std::fflush(stderr);
}

void tick(terminal& t)
{
    std::unique_lock held(t.lock);
    while (!t.stopping) {
        show(t);
        // The wait releases the lock, which lets terminal_stop set the flag; the predicate ends
        // the wait early only for a stop.
        t.wake.wait_for(held, TICK, [&] { return t.stopping; });
    }
}

} // namespace

void terminal_start(terminal& t)
{
    // A start time still at its default value counts as not set.
    if (t.started == std::chrono::steady_clock::time_point{})
        t.started = std::chrono::steady_clock::now();
    t.live = isatty(STDERR_FILENO) == 1;
    // Without a ticker, terminal_stop finds nothing to join and returns at once.
    if (t.quiet || t.json)
        return;
    t.ticker = thread_without_signals(tick, std::ref(t));
}

void terminal_stop(terminal& t)
{
    if (!t.ticker.joinable())
        return;
    {
        // The lock is let go before the join, because the ticker must take it again to leave its
        // wait.
        std::lock_guard held(t.lock);
        t.stopping = true;
    }
    t.wake.notify_one();
    t.ticker.join();
    // The thread is gone, so this needs no lock; it shows what changed after the last tick.
    show(t);
    if (t.line_open)
        std::fputc('\n', stderr);
    t.line_open = false;
}

void terminal_say(terminal& t, const std::string& text)
{
    if (t.json) {
        // A note or warning says so first; all else told here is an error.
        for (const char* level : {"note", "warning"})
            if (text.starts_with(std::string(level) + ": ")) {
                // Skips the level and its colon and space: "note: x" becomes level note with text
                // x.
                json_print(json_message_object(level, text.substr(std::strlen(level) + 2)));
                return;
            }
        json_print(json_message_object("error", text));
        return;
    }
    // Ends the progress line first, so the message gets its own line; the next tick draws progress
    // below it.
    if (t.line_open) {
        std::fputc('\n', stderr);
        t.line_open = false;
    }
    std::fprintf(stderr, "fixkit: %s\n", printable(text).c_str());
}



std::string seconds_since(const terminal& t)
{
    // Whole tenths, cut and not rounded: 1270 ms gives 12, shown as "1.2 s".
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.started).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}


