// The target side of a tree's small files in batches: the names taken in the walk's order as
// they come, TARGET's copies read on the pool meanwhile, and once SOURCE's digests are in too,
// each file found equal (its permission bits and time set as for any equal file) or sent to the
// exchange, where the source side gives it a lane.
#include "tree/target.h"

namespace {

// Every file of the batch, equal or to the exchange; the verdicts sent.
void decide(target_tree& t, const std::shared_ptr<target_batch>& b)
{
    // No lock is needed to read the batch here: both halves are in, take_small_digests turns away
    // a second set, and only the later of the two halves leads to this call, so it runs once per
    // batch.
    open_dir& dir = *b->dir;
    std::vector<std::uint8_t> verdicts(b->files.size());
    std::size_t to_lanes = 0;
    for (std::size_t i = 0; i < b->files.size(); ++i) {
        const small_file& file = b->files[i];
        const small_read& mine = b->mine[i];
        // The order matters: a copy that was not read has no status or digest to compare. A copy
        // of 10 bytes against SOURCE's 12 goes to the exchange whatever its digest.
        if (!b->theirs.known[i] || !mine.read || mine.status.st_size != file.size || mine.digest != b->theirs.digests[i]) {
            verdicts[i] = SMALL_TO_EXCHANGE;
            ++to_lanes;
            // No file_left here: the file stays counted in files_in_hand, which keeps its
            // directory from being finished until its lane is done with it.
            continue;
        }
        const std::string path = tree_join(dir.path, file.name);
        std::string failed;
        const source_meta meta{file.mode, {file.mtime_s, static_cast<long>(file.mtime_ns)}};
        const std::uint8_t fixed = set_meta(t, dir.fd, file.name, mine.status, meta, true, failed);
        if (failed.empty()) {
            // An equal file's verdict is its FIXED_* bits themselves, so no mix of them may equal
            // SMALL_TO_EXCHANGE or SMALL_REPORTED.
            verdicts[i] = fixed;
            count_report(t, {report_outcome::equal, 0, path, "", 0, fixed});
        } else {
            verdicts[i] = SMALL_REPORTED;
            report(t, report_outcome::failed, path, shown(failed, dir.fd, dir.path));
        }
        // Comes after the last use of dir.fd for this file, since letting go of the last file may
        // finish the directory.
        file_left(t, b->dir);
    }
    {
        // The verdicts are stored before they are sent: the source side may answer with a lane at
        // once, and take_small_lane refuses one for a batch whose verdicts are still empty.
        std::lock_guard held(t.lock);
        b->verdicts = verdicts;
        b->laned.assign(b->files.size(), false);
        b->to_lanes = to_lanes;
        b->mine.clear();
        // With nothing for the exchange no lane frame will come to erase the batch, so it goes
        // here.
        if (to_lanes == 0)
            t.batches.erase(b->number);
    }
    std::vector<unsigned char> out;
    encode_small_verdicts(out, {b->number, std::move(verdicts)});
    if (!send_bytes(*t.c, out))
        break_off(t, send_failed_text(*t.c));
}

// TARGET's copies: from what the early walk found where a file is as it was then, else read.
void read_mine(target_tree& t, const std::shared_ptr<target_batch>& b)
{
    std::vector<small_read> mine(b->files.size());
    const int fd = b->dir->fd; // -1, not there: each file goes to the exchange
    early_target* early = t.options->early;
    std::vector<small_want> want;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; fd >= 0 && i < b->files.size(); ++i) {
        const std::string& name = b->files[i].name;
        if (!early) {
            want.push_back({name});
            which.push_back(i);
            continue;
        }
        struct stat status;
        // Left unread, so decide sends it to the exchange, which deals with a missing file or
        // reports the error.
        if (fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(status.st_mode) && early_take(*early, tree_join(b->dir->path, name), status, mine[i].digest)) {
            mine[i].read = true;
            mine[i].status = status;
            continue;
        }
        want.push_back({name, true, status, false});
        which.push_back(i);
    }
    std::vector<small_read> got;
    if (!want.empty())
        read_small_files(fd, want, got);
    // Results follow the order of want, not of the batch: with files 0 to 3 and file 1 known
    // early, which is 0, 2, 3 and got[1] belongs to mine[2].
    for (std::size_t k = 0; k < got.size(); ++k)
        mine[which[k]] = got[k];
    bool now = false;
    {
        // Setting one flag and reading the other under the same lock lets exactly one side, this
        // or take_small_digests, see both set.
        std::lock_guard held(t.lock);
        b->mine = std::move(mine);
        b->read = true;
        now = b->digested;
    }
    if (now)
        decide(t, b);
}

} // namespace

bool take_small_files(target_tree& t, small_files_frame& f)
{
    auto b = std::make_shared<target_batch>();
    b->number = f.batch;
    b->dir = t.stack.back();
    for (const small_file& file : f.files) {
        const std::string path = tree_join(b->dir->path, file.name);
        std::string name;
        if (!tree_path_ok(path, false))
            return refuse(t, "a small file whose path is not within the limits");
        if (!next_name(t, path, name, "a small file"))
            return false;
        if (!source_entry_taken(*t.options->select, b->dir->whole, path, false))
            return refuse(t, "a small file the selection leaves out");
    }
    b->files = std::move(f.files);
    const char* wrong = nullptr; // refused outside the lock: refusing sends
    {
        // The files are counted before the pool can see the batch, so the directory's end cannot
        // finish it while any is undecided.
        std::lock_guard held(t.lock);
        if (t.batches.size() >= MAX_OPEN_BATCHES)
            wrong = "more batches of small files at once than a tree holds";
        else if (!t.batches.emplace(b->number, b).second)
            wrong = "a batch of small files named twice";
        else
            b->dir->files_in_hand += static_cast<int>(b->files.size());
    }
    if (wrong)
        return refuse(t, wrong);
    // The task holds its own reference to the batch, which thus outlives its erasure from the map.
    if (!pool_post(t.pool, [&t, b] { read_mine(t, b); })) {
        t.r.error = "cannot start a thread to read small files";
        send_error(*t.c, t.r.error);
        return false;
    }
    return true;
}

bool take_small_digests(target_tree& t, small_digests_frame& f)
{
    std::shared_ptr<target_batch> b;
    bool now = false;
    {
        std::lock_guard held(t.lock);
        const auto found = t.batches.find(f.batch);
        // The count must match because decide indexes known by the file's place in the batch.
        if (found == t.batches.end() || found->second->digested || found->second->files.size() != f.known.size()) {
            b = nullptr;
        } else {
            b = found->second;
            b->theirs = std::move(f);
            b->digested = true;
            now = b->read;
        }
    }
    if (!b)
        return refuse(t, "digests of small files that were not named so");
    // Posted, so that the thread taking frames does not wait while the batch's files are settled.
    if (now && !pool_post(t.pool, [&t, b] { decide(t, b); })) {
        t.r.error = "cannot start a thread to read small files";
        send_error(*t.c, t.r.error);
        return false;
    }
    return true;
}

bool take_small_lane(target_tree& t, const small_lane_frame& f)
{
    target_job job;
    {
        std::lock_guard held(t.lock);
        const auto found = t.batches.find(f.batch);
        target_batch* b = found == t.batches.end() ? nullptr : found->second.get();
        // An undecided batch has no verdicts, so every index is out of range; laned stops a second
        // lane for the same file.
        if (!b || f.index >= b->verdicts.size() || b->verdicts[f.index] != SMALL_TO_EXCHANGE || b->laned[f.index])
            b = nullptr;
        if (!b) {
            // Refused outside the lock: refusing sends.
            job.dir = nullptr;
        } else {
            const small_file& file = b->files[f.index];
            // The job copies what it needs, since the erasure below may free the batch.
            job = {b->dir, file.name, tree_join(b->dir->path, file.name),
                   {file.mode, {file.mtime_s, static_cast<long>(file.mtime_ns)}}, true};
            b->laned[f.index] = true;
            // With two files for the exchange, to_lanes goes 2, 1, 0 and the second lane frame
            // drops the batch.
            if (--b->to_lanes == 0)
                t.batches.erase(found);
        }
    }
    if (!job.dir)
        return refuse(t, "a lane for a small file that was not sent to the exchange");
    // Passed as counted already: take_small_files added this file to files_in_hand, and adding it
    // again would leave the directory unfinished.
    return put_in_lane(t, f.lane, std::move(job), true);
}
