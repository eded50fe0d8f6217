#include "terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr auto TICK = std::chrono::milliseconds(250);

std::int64_t compared_bytes(std::int64_t chunks, std::int64_t size)
{
    return size < 0 ? 0 : std::min(chunks * CHUNK_SIZE, size);
}

std::string progress_line(const terminal& t)
{
    const side_progress& p = *t.progress;
    const std::int64_t source = compared_bytes(p.source_compared, p.source_size);
    const std::int64_t target = compared_bytes(p.target_compared, p.target_size);
    const std::int64_t carried = t.c->bytes_sent + t.c->bytes_received;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t.started).count();
    const std::int64_t total = std::max<std::int64_t>(p.source_size, 0);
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
            if (known && due > fetched)
                line += ", " + std::to_string(static_cast<std::int64_t>(static_cast<double>(due - fetched) / rate) + 1) +
                        " s left";
        }
        return line;
    }
    std::string line = "fixkit: compared " + human_bytes(target) + " of TARGET, " + human_bytes(source) + " of " +
                       human_bytes(total) + " of SOURCE; " + std::to_string(differing) +
                       (differing == 1 ? " chunk differs, " : " chunks differ, ") + human_bytes(carried) + " carried";
    if (seconds > 0.5 && source > 0) {
        const double rate = static_cast<double>(source) / seconds;
        line += ", " + human_bytes(static_cast<std::int64_t>(rate)) + "/s";
        if (total > source)
            line += ", " + std::to_string(static_cast<std::int64_t>(static_cast<double>(total - source) / rate) + 1) +
                    " s left";
    }
    return line;
}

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
        std::string line = progress_line(t);
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        t.line_open = true;
    } else if (phase != t.phase_shown) {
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
        t.wake.wait_for(held, TICK, [&] { return t.stopping; });
    }
}

} // namespace

void terminal_start(terminal& t)
{
    if (t.started == std::chrono::steady_clock::time_point{})
        t.started = std::chrono::steady_clock::now();
    t.live = isatty(STDERR_FILENO) == 1;
    if (t.quiet)
        return;
    t.ticker = thread_without_signals(tick, std::ref(t));
}

void terminal_stop(terminal& t)
{
    if (!t.ticker.joinable())
        return;
    {
        std::lock_guard held(t.lock);
        t.stopping = true;
    }
    t.wake.notify_one();
    t.ticker.join();
    show(t);
    if (t.line_open)
        std::fputc('\n', stderr);
    t.line_open = false;
}

void terminal_say(terminal& t, const std::string& text)
{
    if (t.line_open) {
        std::fputc('\n', stderr);
        t.line_open = false;
    }
    std::fprintf(stderr, "fixkit: %s\n", printable(text).c_str());
}

std::string printable(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (byte < 0x20 || byte == 0x7f || c1) {
            out += '?';
            i += c1 ? 1 : 0;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string seconds_since(const terminal& t)
{
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.started).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string human_bytes(std::int64_t bytes)
{
    static constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string size_text(std::int64_t bytes)
{
    return bytes < 1024 ? human_bytes(bytes) : human_bytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}
