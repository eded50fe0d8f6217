#include "file/target.h"

// Waits until the other side's file is known (or the repair ends). False when it ended.
bool wait_ready(target_state& t)
{
    std::unique_lock held(t.ready_lock);
    t.ready_wake.wait(held, [&] { return t.ready || t.stop_sending; });
    return t.ready && !t.stop_sending;
}

// On a device larger than SOURCE, the chunk where SOURCE ends is compared over as many bytes
// as SOURCE has there: the device's bytes after them are not the repair's, and a whole chunk's
// digest would differ for ever. Frames go only once SOURCE's size is known.
void digest_to_source_end(target_state& t, digests_frame& frame)
{
    const std::int64_t last = t.source.size / CHUNK_SIZE;
    const std::int64_t i = last - frame.first_index;
    if (!S_ISBLK(t.input.mode) || t.source.size >= t.input.file_size || i < 0 ||
        i >= static_cast<std::int64_t>(frame.digests.size()))
        return;
    const auto length = static_cast<std::size_t>(t.source.size - last * CHUNK_SIZE);
    static std::array<unsigned char, CHUNK_SIZE> bytes;
    std::size_t got = 0;
    for (ssize_t n = 1; got < length && n > 0; got += n > 0 ? static_cast<std::size_t>(n) : 0)
        n = pread(t.input.fd, bytes.data() + got, length - got, last * CHUNK_SIZE + static_cast<std::int64_t>(got));
    const auto at = static_cast<std::size_t>(i);
    if (got < length) { // as a chunk the disk cannot give back: SOURCE's comes
        frame.states[at] = static_cast<std::uint8_t>(digest_state::broken);
        return;
    }
    md5_context context;
    md5_init(context);
    md5_update(context, bytes.data(), static_cast<std::int32_t>(length));
    md5_final(context, frame.digests[at].data());
}

// Sends a frame of digests, folding them into the summary first.
bool send_frame_of_digests(target_state& t, digests_frame& frame, std::vector<unsigned char>& out)
{
    digest_to_source_end(t, frame);
    for (std::size_t i = 0; i < frame.digests.size(); ++i)
        if (frame.first_index + static_cast<std::int64_t>(i) < t.source_chunks)
            fold_summary(t.own_summary, frame.first_index + static_cast<std::int64_t>(i), frame.digests[i].data());
    out.clear();
    encode_digests(out, frame);
    t.digests_sent = frame.first_index + static_cast<std::int64_t>(frame.digests.size());
    return send_bytes(*t.c, out, &t.abort_sending);
}

bool is_ready(target_state& t)
{
    std::lock_guard held(t.ready_lock);
    return t.ready;
}

// Sends the frames that waited for the connection; only this thread touches them once ready.
bool send_early(target_state& t, std::vector<unsigned char>& out)
{
    for (; !t.early.empty(); t.early.pop_front())
        if (!send_frame_of_digests(t, t.early.front(), out))
            return false;
    return true;
}

// Sends a frame of digests. Before the connection is up (the user's side starts reading while
// ssh connects), frames wait, a bounded number.
bool deliver(target_state& t, digests_frame& d, std::vector<unsigned char>& out)
{
    {
        std::unique_lock held(t.ready_lock);
        if (!t.ready) {
            t.early.push_back(std::move(d));
            t.ready_wake.wait(held, [&] { return t.ready || t.stop_sending || t.early.size() < EARLY_FRAMES; });
            if (t.stop_sending)
                return false;
            if (!t.ready)
                return true;
            d = std::move(t.early.back()); // the frame to send last
            t.early.pop_back();
        }
    }
    return send_early(t, out) && send_frame_of_digests(t, d, out);
}

// The reading thread: TARGET's digests, in order, as the workers make them.
void send_digests(target_state& t)
{
    digests_frame d;
    std::vector<unsigned char> out;
    std::int64_t read_attempts = 0, index = 0;
    std::int32_t at_end = 0;
    bool past_need = false; // TARGET's chunks past SOURCE's end are not read
    std::int64_t sent_ms = steady_ms();
    while (!at_end && !t.stop_sending) {
        if (const std::int64_t limit = t.read_limit; limit >= 0 && index >= limit) {
            past_need = d.digests.empty() || deliver(t, d, out);
            break;
        }
        std::int32_t bytes = 0;
        std::array<unsigned char, DIGEST_SIZE> digest{};
        chunk_state state = next_chunk(t.input, bytes, digest.data(), read_attempts, at_end);
        if (state == chunk_state::failed) {
            t.sender_error = read_failure_text(t.input, t.name);
            break;
        }
        d.states.push_back(static_cast<std::uint8_t>(state == chunk_state::read ? digest_state::read
                                                                                : digest_state::broken));
        d.digests.push_back(digest);
        ++index;
        t.progress->target_compared = index;
        if (d.digests.size() == DIGESTS_PER_FRAME || at_end ||
            (!t.c->tree && steady_ms() - sent_ms >= DIGESTS_MS && is_ready(t))) {
            if (!deliver(t, d, out))
                break;
            d = digests_frame{};
            d.first_index = index;
            sent_ms = steady_ms();
        }
    }
    const bool all_read = (at_end || past_need) && t.sender_error.empty();
    if ((all_read || !t.sender_error.empty()) && wait_ready(t) && (!all_read || send_early(t, out))) {
        out.clear();
        if (all_read)
            encode_digests_end(out, {index});
        else
            encode_error(out, {t.sender_error}); // answered with an error, which ends the wait for frames
        t.digests_all_sent = send_bytes(*t.c, out, &t.abort_sending) && all_read;
    }
    t.sender_done = true;
}

// Stops the reading thread after the frame it is sending. The other side may be waiting to
// send to us meanwhile, so what comes is read and dropped; a signal, or a side that takes
// nothing for a few seconds, cuts the frame short.
void stop_sender(target_state& t)
{
    if (!t.sender.joinable() && !t.sender_on_helper)
        return;
    {
        std::lock_guard held(t.ready_lock);
        t.stop_sending = true;
    }
    t.ready_wake.notify_all();
    const std::int64_t since = steady_ms();
    while (!t.sender_done) {
        if (interrupted_by != 0 || steady_ms() - since > 5000) {
            t.abort_sending = true;
            t.c->broken = true; // a frame of ours may be cut short
        }
        // What comes meanwhile is taken in: in a lane, kept for the next file's turn up to a bound
        // and credited back, so that the other side can take what we send; else dropped.
        if (!drain_frames(*t.c, LANE_KEPT_BYTES))
            t.abort_sending = true; // gone: nothing more can be sent
    }
    if (t.sender_on_helper) {
        helper_wait(*t.options->helper);
        t.sender_on_helper = false;
    } else {
        t.sender.join();
    }
    end_reading(t.input);
}
