// The target side of a tree: each entry from the other side checked before use, a direct
// child of the directory open last and after the one before it in byte order, and every open
// and create made from that directory's descriptor without following a symlink, so that
// nothing lands outside TARGET. Nothing is made before SOURCE's root is known, and not at all
// where one tree lies inside the other. Files go into the lanes the other side names, several
// at once. Each directory of TARGET is listed as it is entered and walked beside SOURCE's
// entries, which come in the same order: what TARGET has between them SOURCE has not.
#include "tree/target.h"

void break_off(target_tree& t, const std::string& why, bool in_file)
{
    std::lock_guard held(t.lock);
    if (t.error.empty())
        t.error = why;
    t.in_file = t.in_file || in_file;
    t.c->abandoned = true; // the reader, waiting for the next frame, stops
    t.changed.notify_all();
}


// Counts a report and sends it.
void send_report(target_tree& t, const report_frame& one)
{
    std::vector<unsigned char> out;
    encode_report(out, one);
    std::lock_guard held(t.report_lock);
    tree_take(*t.view, one);
    if (!send_bytes(*t.c, out))
        break_off(t, send_failed_text(*t.c));
}


void report(target_tree& t, report_outcome outcome, const std::string& path, const std::string& text,
            std::int64_t chunks, std::uint8_t fixed)
{
    send_report(t, {outcome, chunks, path, text.substr(0, MAX_TEXT_BYTES), 0, fixed});
}


void dir_report(target_tree& t, report_outcome outcome, const std::string& path, std::uint8_t fixed)
{
    if (in_shard(*t.options->select, path))
        report(t, outcome, path, "directory", 0, fixed);
}

// A directory as messages name it: its path from the root, the root as it was given.
std::string dir_shown(const target_tree& t, const std::string& path) { return path.empty() ? t.root : path; }


// A refusal of the real run: in a dry run it is told as what the run would meet.
void report_refusal(target_tree& t, const std::string& path, const std::string& why)
{
    report(t, t.options->file.dry_run ? report_outcome::refused : report_outcome::failed, path, why);
}


void count_report(target_tree& t, const report_frame& one)
{
    std::lock_guard held(t.report_lock);
    tree_take(*t.view, one);
}


bool refuse(target_tree& t, const std::string& why)
{
    t.r.error = protocol_error_text(*t.c) + ": " + why;
    send_error(*t.c, t.r.error);
    return false;
}


void file_left(target_tree& t, const std::shared_ptr<open_dir>& dir)
{
    bool last = false;
    {
        std::lock_guard held(t.lock);
        last = --dir->files_in_hand == 0 && dir->ended;
    }
    if (last)
        finish_dir(t, *dir);
}

namespace {

bool broken_off(target_tree& t)
{
    std::lock_guard held(t.lock);
    return !t.error.empty();
}

enum class quick { done, exchange, broken };

// A file's lane starts with the source side's file_start: where it brings a small file's
// digests and TARGET's copy is equal, the file is done here (what became of it in out);
// otherwise the exchange of one file follows, unless the lane broke (why tells).
quick quick_check(target_tree& t, lane& l, const target_job& job, report_frame& out, std::string& why)
{
    // TARGET's copy is read while the source side reads its own.
    quick_copy copy;
    if (job.dir->fd >= 0 && !job.differs)
        quick_read(job.dir->fd, job.name, copy);
    frame f;
    file_start_frame start;
    if (!next_frame(l.inner, f, why))
        return quick::broken;
    if (!decode_file_start(f, start)) {
        why = protocol_error_text(l.inner) + ": a file's lane that does not begin with its start";
        send_error(l.inner, why);
        return quick::broken;
    }
    if (!start.quick)
        return quick::exchange;
    const bool equal = quick_equal(copy, start);
    std::vector<unsigned char> sent;
    encode_verdict(sent, equal ? verdict::equal : verdict::exchange);
    if (!send_bytes(l.inner, sent)) {
        why = send_failed_text(l.inner);
        return quick::broken;
    }
    if (!equal)
        return quick::exchange;
    std::string failed;
    const std::uint8_t fixed = set_meta(t, job.dir->fd, job.name, copy.status, job.source, true, failed);
    out = {failed.empty() ? report_outcome::equal : report_outcome::failed, 0, job.path,
           shown(failed, job.dir->fd, job.dir->path).substr(0, MAX_TEXT_BYTES), 0, fixed};
    return quick::done;
}

// Runs the exchanges of the files listed in lane l, in order; each one's report is sent once
// all it sent in the lane has gone, so that the source side may send the next.
void run_lane(target_tree& t, lane& l, target_lane& w)
{
    for (;;) {
        target_job job;
        {
            std::unique_lock held(t.lock);
            w.wake.wait(held, [&] { return t.stop || !w.jobs.empty(); });
            if (t.stop)
                return;
            job = w.jobs.front();
        }
        report_frame done;
        std::string why;
        const quick checked = quick_check(t, l, job, done, why);
        if (checked == quick::broken || (checked == quick::exchange && !take_file(t, l, w.alive, w.helped ? &w.helper : nullptr, job, done, why))) {
            break_off(t, why, true);
            return;
        }
        file_left(t, job.dir);
        job.dir.reset();
        done.lane = l.link.number;
        {
            // Before the report: once it is sent, the next file for the lane may come.
            std::lock_guard held(t.lock);
            w.jobs.pop_front();
            --l.files;
            t.changed.notify_all();
        }
        send_report(t, done);
    }
}

enum class placed { ok, elsewhere, again };
placed place(const target_tree& t, const std::string& path, std::string& name)
{
    const open_dir& dir = *t.stack.back();
    const std::size_t slash = path.find_last_of('/');
    const std::string before = slash == std::string::npos ? "" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (before != dir.path)
        return placed::elsewhere;
    return dir.last.empty() || name_before(dir.last, name) ? placed::ok : placed::again;
}

} // namespace

bool put_in_lane(target_tree& t, std::uint8_t number, target_job job, bool counted)
{
    {
        std::lock_guard held(t.lock);
        if (!t.error.empty())
            return false;
    }
    const auto opened = t.lanes.lanes.size();
    open_lane(t.lanes, number);
    for (auto n = opened; n < t.lanes.lanes.size(); ++n) {
        auto w = std::make_unique<target_lane>();
        lane& l = *t.lanes.lanes[n];
        try {
            std::lock_guard held(t.lock);
            w->helped = helper_start(w->helper);
            w->worker = thread_without_signals(run_lane, std::ref(t), std::ref(l), std::ref(*w));
            start_lane_alive(w->alive, l.inner);
            t.work.push_back(std::move(w));
        } catch (const std::system_error&) {
            if (w->worker.joinable() || w->helped)
                t.work.push_back(std::move(w));
            t.r.error = "cannot start a thread for a lane";
            send_error(*t.c, t.r.error);
            return false;
        }
    }
    lane& l = *lane_of(t.lanes, number);
    if (l.files >= FILES_PER_LANE)
        return refuse(t, "more files in a lane than it holds");
    std::lock_guard held(t.lock);
    if (!counted)
        ++job.dir->files_in_hand;
    ++l.files;
    t.work[number - 1]->jobs.push_back(std::move(job));
    t.work[number - 1]->wake.notify_one();
    return true;
}

namespace {

// Takes a file of the directory open last into its lane.
bool take_into_lane(target_tree& t, const entry_frame& e, const std::string& name)
{
    return put_in_lane(t, e.lane, {t.stack.back(), name, e.path, {e.mode, {e.mtime_s, static_cast<long>(e.mtime_ns)}}},
                       false);
}

// Ends the lanes and their threads, on every way out.
void end_tree(target_tree& t)
{
    {
        std::lock_guard held(t.lock);
        t.stop = true;
        for (const auto& l : t.lanes.lanes)
            t.in_file = t.in_file || l->files > 0;
        for (const auto& w : t.work)
            w->wake.notify_all();
        t.changed.notify_all();
    }
    pool_stop(t.pool);
    stop_lanes(t.lanes);
    for (auto& w : t.work) {
        if (w->worker.joinable())
            w->worker.join();
        stop_lane_alive(w->alive);
        helper_stop(w->helper);
    }
    t.work.clear();
    t.c->abandoned = false;
}

// Every file listed is done and reported.
bool wait_lanes_idle(target_tree& t)
{
    std::unique_lock held(t.lock);
    t.changed.wait(held, [&] {
        if (!t.error.empty())
            return true;
        for (const auto& l : t.lanes.lanes)
            if (l->files > 0)
                return false;
        return true;
    });
    return t.error.empty();
}

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// One tree inside the other on this machine: a repair would write SOURCE itself, and with
// --delete remove it. The reason, or "". fd is TARGET's root, or where it is not there yet,
// the directory it is to be made in.
std::string overlap(const tree_root_frame& source, int fd, bool root_there, const std::string& root)
{
    if (source.machine != machine_id())
        return "";
    bool whole = false;
    const auto mine = directory_chain(fd, MAX_ROOT_CHAIN, whole);
    if (mine.empty())
        return "";
    const auto& theirs = source.chain;
    if (root_there && mine.front() == theirs.front())
        return quoted(root) + " is SOURCE's own tree: a tree is repaired from another";
    if (std::find(mine.begin(), mine.end(), theirs.front()) != mine.end())
        return quoted(root) + " lies inside SOURCE's tree, which a repair there would change";
    if (root_there && std::find(theirs.begin(), theirs.end(), mine.front()) != theirs.end())
        return "SOURCE's tree lies inside " + quoted(root) + ", which a repair would change with it";
    return "";
}

// SOURCE's root is known: TARGET's is opened, or made where it is not there (and the run is
// no dry run). False with the reason in t.r.error, told to the other side.
bool open_root(target_tree& t, const std::string& root, const tree_root_frame& source)
{
    auto top = std::make_shared<open_dir>();
    top->source = {source.mode, {source.mtime_s, static_cast<long>(source.mtime_ns)}};
    const auto fail = [&](const std::string& why) {
        t.r.error = why;
        send_error(*t.c, t.r.error);
        return false;
    };
    top->whole = !t.options->select->listed;
    struct stat status;
    bool there = stat(root.c_str(), &status) == 0;
    if (!there && errno != ENOENT)
        return fail(system_error("cannot open", root, errno));
    if (there && !S_ISDIR(status.st_mode))
        return fail(quoted(root) + " is not a directory, and SOURCE is");
    {
        const int at = open(there ? root.c_str() : directory_of(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (at < 0 && there)
            return fail(system_error("cannot open", root, errno));
        if (at < 0 && !t.options->file.dry_run)
            return fail(system_error("cannot create", root, errno));
        const std::string why = at >= 0 ? overlap(source, at, there, root) : "";
        if (at >= 0)
            close(at);
        if (!why.empty())
            return fail(why);
    }
    if (!there && !t.options->file.dry_run) {
        if (mkdir(root.c_str(), 0700) == 0)
            top->created = true;
        else if (errno != EEXIST || !selection_narrows(*t.options->select))
            return fail(system_error("cannot create", root, errno));
        else // another shard's run made it meanwhile
            there = true;
    }
    if (there || top->created) {
        top->fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top->fd < 0)
            return fail(system_error("cannot open", root, errno));
    }
    if (there) {
        if (fstat(top->fd, &top->was) != 0)
            return fail(system_error("cannot open", root, errno));
        top->opened_up = open_up(top->fd, top->was);
        if (const std::string why = list_target(t, *top); !why.empty())
            return fail(why);
    }
    // The answer to SOURCE's root: TARGET's, or where none is made (a dry run), where it would
    // be. Only then does the walk begin, so that a refusal above comes before any file.
    tree_root_frame mine;
    mine.machine = machine_id();
    mine.mode = static_cast<std::uint32_t>(top->was.st_mode & 07777);
    mine.mtime_s = top->was.st_mtim.tv_sec;
    mine.mtime_ns = static_cast<std::uint32_t>(top->was.st_mtim.tv_nsec);
    const int at = top->fd >= 0 ? top->fd : open(directory_of(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at >= 0)
        mine.chain = directory_chain(at, MAX_ROOT_CHAIN, mine.chain_whole);
    if (at >= 0 && at != top->fd)
        close(at);
    if (mine.chain.empty())
        mine.chain.emplace_back(0, 0); // nothing to tell: no directory of it could be looked at
    std::vector<unsigned char> out;
    encode_tree_root(out, mine);
    if (!send_bytes(*t.c, out)) {
        t.r.error = send_failed_text(*t.c);
        return false;
    }
    t.stack.push_back(std::move(top));
    return true;
}

} // namespace

bool next_name(target_tree& t, const std::string& path, std::string& name, const std::string& what)
{
    switch (place(t, path, name)) {
    case placed::ok:
        break;
    case placed::elsewhere:
        return refuse(t, what + " outside the directory being listed");
    case placed::again:
        return refuse(t, what + " listed twice, or out of order");
    }
    open_dir& dir = *t.stack.back();
    dir.last = name;
    if (dir.listed)
        pass_to(t, dir, &name);
    return true;
}

namespace {

// An entry of SOURCE in the directory open last. False where the tree cannot go on.
bool take_entry(target_tree& t, const entry_frame& e)
{
    std::string name;
    if (!next_name(t, e.path, name, "an entry"))
        return false;
    const open_dir& dir = *t.stack.back();
    if (!source_entry_taken(*t.options->select, dir.whole, e.path, e.kind == entry_kind::directory))
        return refuse(t, "an entry the selection leaves out");
    const source_meta meta{e.mode, {e.mtime_s, static_cast<long>(e.mtime_ns)}};
    switch (e.kind) {
    case entry_kind::file:
        return take_into_lane(t, e, name);
    case entry_kind::symlink:
        take_symlink(t, dir, name, e.path, e.link, meta);
        break;
    case entry_kind::other:
        report(t, report_outcome::skipped, e.path, "SOURCE has a FIFO, device or socket there");
        break;
    case entry_kind::directory:
        t.stack.push_back(take_dir(t, dir, name, e.path, meta));
        break;
    }
    return true;
}

enum class step { going, done, broken };

// The end of the directory open last: what TARGET has there past SOURCE's last entry is
// TARGET's alone, and it is finished once no file of it is in a lane. At the root's end,
// once every file is done, the tree is.
step take_dir_end(target_tree& t, const dir_end_frame& end)
{
    if (end.path != t.stack.back()->path) {
        refuse(t, "the end of a directory not being listed");
        return step::broken;
    }
    const std::shared_ptr<open_dir> dir = std::move(t.stack.back());
    t.stack.pop_back();
    if (dir->listed)
        pass_to(t, *dir, nullptr);
    t.names_held -= dir->names.held();
    dir->names = {};
    if (t.stack.empty() && !wait_lanes_idle(t))
        return step::broken;
    if (t.stack.empty()) {
        std::lock_guard held(t.lock);
        if (!t.batches.empty()) {
            refuse(t, "the end of the tree before each of its small files was taken");
            return step::broken;
        }
    }
    bool now = false;
    {
        std::lock_guard held(t.lock);
        dir->ended = true;
        now = dir->files_in_hand == 0;
    }
    if (now)
        finish_dir(t, *dir);
    if (!t.stack.empty())
        return step::going;
    send_report(t, {report_outcome::done, 0, "", ""});
    return broken_off(t) ? step::broken : step::done;
}

// A frame of the tree (not of a lane) from the source side.
step take_tree_frame(target_tree& t, const frame& f)
{
    entry_frame e;
    dir_end_frame end;
    report_frame theirs;
    std::string name;
    if (decode_entry(f, e))
        return take_entry(t, e) ? step::going : step::broken;
    if (decode_dir_end(f, end))
        return take_dir_end(t, end);
    if (small_files_frame batch; decode_small_files(f, batch))
        return take_small_files(t, batch) ? step::going : step::broken;
    if (small_digests_frame digests; decode_small_digests(f, digests))
        return take_small_digests(t, digests) ? step::going : step::broken;
    if (small_lane_frame into; decode_small_lane(f, into))
        return take_small_lane(t, into) ? step::going : step::broken;
    if (decode_report(f, theirs) && theirs.outcome == report_outcome::failed && theirs.lane == 0) {
        // SOURCE could not read an entry: TARGET's stays as it is, counted failed. One it could
        // not even name fails its directory, where TARGET then keeps what it has.
        if (theirs.path == t.stack.back()->path)
            t.stack.back()->incomplete = true;
        else if (!next_name(t, theirs.path, name, "a failure of an entry"))
            return step::broken;
        // Every shard's run meets what SOURCE cannot read: the entry's own shard tells it.
        if (in_shard(*t.options->select, theirs.path))
            report(t, report_outcome::failed, theirs.path, peer_text(*t.c, theirs.text));
        return step::going;
    }
    if (f.type == static_cast<std::uint8_t>(frame_type::entry) || f.type == static_cast<std::uint8_t>(frame_type::dir_end))
        refuse(t, "an entry whose path is not relative, within the limits, with no empty, . or .. component");
    else
        refuse(t, "a frame out of place in a tree");
    return step::broken;
}

} // namespace

tree_result run_tree_target(connection& c, const std::string& given_root, const tree_options& options, tree_view& view)
{
    target_tree t;
    t.c = &c;
    t.options = &options;
    t.view = &view;
    t.lanes.c = &c;
    c.read_while_sending = false; // lanes' threads send while this one reads
    c.combine_sends = true;
    t.root = side_path(given_root, options.file.from_home);
    frame f; // its payload's room kept from frame to frame
    {
        // Nothing is made before SOURCE is known to be a tree, and where it lies.
        tree_root_frame source;
        if (!next_frame(c, f, t.r.error))
            return t.r;
        if (!decode_tree_root(f, source)) {
            refuse(t, "a tree that does not begin with its root");
            return t.r;
        }
        if (!open_root(t, t.root, source))
            return t.r;
    }
    struct ender {
        target_tree& t;
        ~ender() { end_tree(t); }
    } ended{t};
    // It ends the tree, which takes the lock: it is never called with the lock held.
    const auto broke = [&] {
        end_tree(t);
        if (t.r.error.empty())
            t.r.error = t.error;
        t.r.in_file = t.in_file;
        return t.r;
    };
    for (;;) {
        if (broken_off(t))
            return broke();
        if (!next_frame(c, f, t.r.error)) {
            {
                std::lock_guard held(t.lock);
                if (!t.error.empty()) // given up here: the reason is the lane's, not the connection's
                    t.r.error = t.error;
            }
            return broke();
        }
        bool taken = false;
        std::string why;
        if (!take_lane_frame(t.lanes, f, taken, why)) {
            refuse(t, why);
            return broke();
        }
        if (options.progress)
            options.progress->written = c.bytes_sent + c.bytes_received;
        if (taken)
            continue;
        switch (take_tree_frame(t, f)) {
        case step::going:
            break;
        case step::done:
            t.r.ended = true;
            return t.r;
        case step::broken:
            return broke();
        }
    }
}
