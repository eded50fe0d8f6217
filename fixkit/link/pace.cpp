#include "link/pace.h"

#include <algorithm>
#include <cmath>

namespace {

// What may go at once is an eighth of a second's worth: a pause lets little more through than
// the rate, and a write is not cut into dribbles. Bounded, for writes of a usual size.
constexpr double LEAST_BURST = 512, MOST_BURST = 256 * 1024;
constexpr int MOST_WAIT_MS = 100;

void refill(pace& p)
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - p.at).count();
    p.at = now;
    p.tokens = std::min(p.most, p.tokens + seconds * static_cast<double>(p.rate));
}

} // namespace

void pace_start(pace& p, std::int64_t rate)
{
    std::lock_guard held(p.lock);
    p.rate = rate;
    p.most = std::clamp(static_cast<double>(rate) / 8, LEAST_BURST, MOST_BURST);
    p.tokens = p.most;
    p.at = std::chrono::steady_clock::now();
}

std::size_t pace_allow(pace& p, std::size_t wanted, int& wait_ms)
{
    wait_ms = 0;
    if (p.rate <= 0 || wanted == 0)
        return wanted;
    std::lock_guard held(p.lock);
    refill(p);
    // Half a burst at least, so that many small writes do not each wake for a few bytes.
    const double need = std::min(static_cast<double>(wanted), p.most / 2);
    if (p.tokens >= need)
        return std::min(wanted, static_cast<std::size_t>(p.tokens));
    const double ms = std::ceil((need - p.tokens) * 1000 / static_cast<double>(p.rate));
    wait_ms = static_cast<int>(std::clamp(ms, 1.0, double{MOST_WAIT_MS}));
    return 0;
}

void pace_spent(pace& p, std::size_t bytes)
{
    if (p.rate <= 0 || bytes == 0)
        return;
    std::lock_guard held(p.lock);
    p.tokens -= static_cast<double>(bytes);
}

std::int64_t pace_ms(const pace& p, std::int64_t bytes) { return p.rate > 0 ? bytes * 1000 / p.rate : 0; }
