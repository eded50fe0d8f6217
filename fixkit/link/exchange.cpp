#include "link/exchange.h"

std::string receive_failure_text(const connection& c, receive_status status)
{
    switch (status) {
    case receive_status::frame:
        break;
    case receive_status::closed:
    case receive_status::failed:
        return lost_text(c);
    case receive_status::bad:
        return protocol_error_text(c);
    case receive_status::interrupted:
        return interrupted_text();
    case receive_status::timed_out:
        return quiet_text(c);
    }
    return "";
}

bool next_frame(connection& c, frame& f, std::string& error)
{
    receive_status status;
    // An alive frame only tells that the other side is at work.
    std::uint64_t work = 0;
    while ((status = receive_frame(c, f)) == receive_status::frame && decode_alive(f, work))
        ;
    if (status != receive_status::frame) {
        error = receive_failure_text(c, status);
        return false;
    }
    // The other side is done with this file: whatever this side waits for will not come.
    if (c.tree && decode_file_done(f)) {
        c.peer_file_done = true;
        error = peer_text(c, "stopped");
        return false;
    }
    if (f.type != static_cast<std::uint8_t>(frame_type::error))
        return true;
    error_frame e;
    error = decode_error(f, e) ? peer_text(c, e.text) : protocol_error_text(c);
    return false;
}

std::string peer_text(const connection& c, const std::string& text)
{
    return c.peer.empty() ? text : c.peer + ": " + text;
}

void send_error(connection& c, const std::string& text)
{
    std::vector<unsigned char> out;
    encode_error(out, {text});
    send_bytes(c, out, nullptr, 10000); // a side that takes nothing is not waited for long
}
