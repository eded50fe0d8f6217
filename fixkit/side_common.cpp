/*
 * Helpers that the two ends of a repair share: they turn receive results into error text, tell
 * whether a file is still the one opened, exchange file details and fold digests into a summary.
 * Functions that can fail on the connection return false and leave the reason in a string.
 * exchange_info reads through next_frame, and what it obtains is what same_file compares.
 */
#include "side_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "md5.h"
#include "sides.h"

// True only for an ordinary frame: an error frame from the peer becomes false with its text in
// error, so callers need no case for it.
bool next_frame(connection& c, frame& f, std::string& error)
{
    switch (receive_frame(c, f)) {
    case receive_status::frame:
        break;
    case receive_status::closed:
    case receive_status::failed:
        // run_target_side and repair_tree compare their error with lost_text(c) to recognise a
        // lost peer, so nothing may be added to this text.
        error = lost_text(c);
        return false;
    case receive_status::bad:
        error = protocol_error_text(c);
        return false;
    case receive_status::interrupted:
        error = interrupted_text();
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

bool take_identity(int fd, file_identity& id)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    id.device = status.st_dev;
    id.inode = status.st_ino;
    // st_size is 0 for a block device, so its size is found by seeking to the end, which also
    // moves the descriptor's offset.
    id.size = S_ISBLK(status.st_mode) ? lseek(fd, 0, SEEK_END) : status.st_size;
    id.mtime = status.st_mtim;
    id.ctime = status.st_ctim;
    return true;
}

// Without content_only the times count to the nanosecond, so even a chmod, which touches only
// ctime, makes the file differ.
bool same_identity(int fd, const file_identity& id, bool content_only)
{
    file_identity now;
    if (!take_identity(fd, now))
        return false;
    auto same_time = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return now.device == id.device && now.inode == id.inode && now.size == id.size &&
           (content_only || (same_time(now.mtime, id.mtime) && same_time(now.ctime, id.ctime)));
}

bool exchange_info(connection& c, std::int64_t size, const file_identity& id, info_frame& other, std::string& error)
{
    std::vector<unsigned char> out;
    encode_info(out, {size, static_cast<std::uint64_t>(id.device), static_cast<std::uint64_t>(id.inode), machine_id()});
    frame f;
    // Ours goes out before theirs is read: if both ends read first, each would wait for the other.
    if (!send_bytes(c, out)) {
        error = send_failed_text(c);
        return false;
    }
    if (!next_frame(c, f, error))
        return false;
    if (!decode_info(f, other)) {
        error = protocol_error_text(c);
        send_error(c, error);
        return false;
    }
    return true;
}

bool same_file(const info_frame& other, const file_identity& id, const std::string& peer_path)
{
    if (other.machine != machine_id() || other.device != static_cast<std::uint64_t>(id.device) ||
        other.inode != static_cast<std::uint64_t>(id.inode))
        return false;
    // Given a peer_path, that path must also lead to the same file when looked up from here; one
    // that does not exist here gives false.
    struct stat here;
    return peer_path.empty() ||
           (stat(side_path(peer_path, true).c_str(), &here) == 0 && here.st_dev == id.device && here.st_ino == id.inode);
}

// XOR makes the order of folding irrelevant, and folding the same pair twice takes it out again,
// which is how write_held swaps an old digest for a new one. The index is hashed with the digest,
// so equal chunks at places 3 and 7 do not cancel out.
void fold_summary(std::array<unsigned char, DIGEST_SIZE>& summary, std::int64_t index, const unsigned char* digest)
{
    unsigned char keyed[8 + DIGEST_SIZE];
    // Lowest byte first whatever the machine, so both ends get the same summary: index 258 becomes
    // 2, 1, then six zeros.
    for (int i = 0; i < 8; ++i)
        keyed[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(index) >> (8 * i));
    std::memcpy(keyed + 8, digest, DIGEST_SIZE);
    md5_context context;
    md5_init(context);
    md5_update(context, keyed, sizeof keyed);
    unsigned char folded[DIGEST_SIZE];
    md5_final(context, folded);
    for (int i = 0; i < DIGEST_SIZE; ++i)
        summary[static_cast<std::size_t>(i)] ^= folded[i];
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

std::string system_error(const std::string& what, const std::string& name, int error_number)
{
    return what + " " + quoted(name) + ": " + std::strerror(error_number);
}

std::string changed_text(const std::string& name) { return quoted(name) + " changed while the repair ran"; }

std::string read_failure_text(const main_input& input, const std::string& name, int error_number)
{
    return input_changed(input) ? changed_text(name) : system_error("cannot read", name, error_number);
}

void send_error(connection& c, const std::string& text)
{
    std::vector<unsigned char> out;
    encode_error(out, {text});
    send_bytes(c, out, nullptr, 10000); // a side that takes nothing is not waited for long
}

// With HOME=/home/u, "~/a" gives /home/u/a, while "a" does so only with from_home and otherwise
// stays as it is. The form "~name/a" is not expanded.
std::string side_path(const std::string& path, bool from_home)
{
    const char* home = std::getenv("HOME");
    const std::string home_dir = home && *home ? home : "/";
    if (path == "~")
        return home_dir;
    if (path.starts_with("~/"))
        return home_dir + path.substr(1);
    if (from_home && !path.starts_with("/"))
        return home_dir + "/" + path;
    return path;
}

// The boot id changes at each start of the machine, so it suits comparing two running sides, not
// storing.
std::string machine_id()
{
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(boot, id);
    if (id.empty()) { // no /proc: the host name is the best there is
        char host[256] = {};
        // One byte less than the zeroed buffer, so a name cut short still ends in a zero.
        gethostname(host, sizeof host - 1);
        id = host;
    }
    return id;
}
