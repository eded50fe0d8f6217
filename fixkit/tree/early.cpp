/*
 * Reads a tree ahead of need and keeps the digests for later. One walker thread goes depth first,
 * gathers small files of one directory into batches and posts them to the pool, whose tasks store
 * their results in found under the lock. The stop flag is shared by all of them: it is set by the
 * caller, by a full store or by a failed post, and it ends the walk and turns away tasks that have
 * yet to start. The walker and the tasks use the early_target by reference, so it must outlive
 * them.
 */
#include "tree/early.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "file/common.h"
#include "tree/beneath.h"
#include "tree/names.h"
#include "tree/tree.h"
#include "link/connection.h"

namespace {

// A map entry's cost, roughly: its node, its key and its value.
std::size_t entry_bytes(const std::string& path) { return sizeof(early_digest) + path.size() + 64; }

// Holding dir keeps the directory open until the batch is digested, even if the walk has left it
// by then.
struct early_batch {
    std::shared_ptr<int> dir; // its descriptor, closed by the last holder
    std::string path;
    std::vector<small_want> want;
};

void digest_batch(early_target& e, const std::shared_ptr<early_batch>& b)
{
    if (e.stop)
        return;
    std::vector<small_read> read;
    read_small_files(*b->dir, b->want, read);
    std::lock_guard held(e.lock);
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (!read[i].read)
            continue;
        std::string path = tree_join(b->path, b->want[i].name);
        const std::size_t cost = entry_bytes(path);
        // The bound is checked before each entry goes in. The first that does not fit stops the
        // whole walk, and what is already stored stays.
        if (e.bytes + cost > EARLY_BYTES) {
            e.stop = true;
            return;
        }
        e.bytes += cost;
        e.found[std::move(path)] = {read[i].status, read[i].digest};
    }
}

struct walked_dir {
    std::shared_ptr<int> fd;
    std::string path;
    name_list names;
    std::size_t next = 0;
};

std::shared_ptr<int> held_fd(int fd)
{
    return std::shared_ptr<int>(new int(fd), [](int* p) {
        if (*p >= 0)
            close(*p);
        delete p;
    });
}

void walk(early_target& e, std::string root)
{
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<walked_dir> stack;
    stack.push_back({held_fd(fd), "", {}, 0});
    // The names of the directories now on the stack, not of the whole tree; leaving a directory
    // gives its share back.
    std::size_t names_held = 0;
    if (list_directory(fd, stack.back().names, MAX_NAMES_HELD) != listing::done)
        return;
    names_held += stack.back().names.held();
    std::shared_ptr<early_batch> batch;
    const auto send = [&] {
        // The task gets its own copy of the shared pointer, so the reset below does not take the
        // batch away from it.
        if (batch && !batch->want.empty() && !pool_post(e.pool, [&e, b = batch] { digest_batch(e, b); }))
            e.stop = true;
        batch.reset();
    };
    while (!stack.empty() && !e.stop) {
        walked_dir& top = stack.back();
        if (top.next == top.names.size()) {
            send();
            names_held -= top.names.held();
            stack.pop_back();
            continue;
        }
        const std::string name(top.names[top.next++]);
        struct stat status;
        if (fstatat(*top.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(status.st_mode) && status.st_size <= QUICK_MAX_BYTES) {
            if (!batch || batch->want.size() == MAX_BATCH_FILES) {
                send();
                batch = std::make_shared<early_batch>();
                batch->dir = top.fd;
                batch->path = top.path;
            }
            // Marked as looked at, with no second look after reading: early_take compares this
            // status with a later one before the digest is used.
            batch->want.push_back({name, true, status, false});
        } else if (S_ISDIR(status.st_mode) && stack.size() < MAX_TREE_DEPTH) {
            // A batch has one descriptor and one path for all its files, so it is sent before the
            // walk enters another directory. Otherwise files of the inner directory would be
            // looked for in the outer one.
            send();
            const int inner = open_dir_beneath(*top.fd, name);
            if (inner < 0)
                continue;
            walked_dir d{held_fd(inner), tree_join(top.path, name), {}, 0};
            // The min keeps the unsigned subtraction from wrapping. An inner directory that cannot
            // be listed in the room left is passed over, and the walk goes on.
            if (list_directory(inner, d.names, MAX_NAMES_HELD - std::min(names_held, MAX_NAMES_HELD)) != listing::done)
                continue;
            names_held += d.names.held();
            // This may move the stack's elements, after which top is no longer valid; nothing may
            // use it past this point in the turn.
            stack.push_back(std::move(d));
        }
    }
    send();
}

} // namespace

void early_start(early_target& e, const std::string& root)
{
    try {
        e.walker = thread_without_signals(walk, std::ref(e), root);
    } catch (const std::system_error&) {
        // No thread: TARGET is read as its batches come, as it is without this.
    }
}

void early_stop(early_target& e)
{
    // The walker is joined before the pool is stopped, because it posts tasks to that pool until
    // it ends.
    e.stop = true;
    if (e.walker.joinable())
        e.walker.join();
    pool_stop(e.pool);
}

bool early_take(early_target& e, const std::string& path, const struct stat& status,
                std::array<unsigned char, DIGEST_SIZE>& digest)
{
    std::lock_guard held(e.lock);
    const auto found = e.found.find(path);
    if (found == e.found.end())
        return false;
    const bool same = same_identity(identity_of(status), identity_of(found->second.status), false);
    // The digest is filled in even when the status differs, so the caller must go by the result.
    digest = found->second.digest;
    // The same cost that digest_batch added for this path; the two must agree, or bytes drifts
    // from what found holds.
    e.bytes -= entry_bytes(path);
    e.found.erase(found);
    return same;
}
