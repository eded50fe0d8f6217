// An output's name taken by another process after the program looked for it, while the
// program waits on its input or its standard output: the run stops with "already exists",
// as it does when the name is there from the start, and the other process's file stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "support.h"

namespace {

const std::string sumscan = SUMSCAN_PATH;
const std::string fixcut = FIXCUT_PATH;
const std::string fixweave = FIXWEAVE_PATH;
constexpr std::int64_t chunk = 32768;

using system_call = std::vector<unsigned long>; // its number, then its arguments

// Waits until process pid runs program and sleeps in a system call that is_the_call takes;
// false when it ends first, or where this machine does not show the call.
bool wait_until_waiting_in(pid_t pid, const std::string& program,
                           const std::function<bool(const system_call&)>& is_the_call)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const fs::path executable = fs::canonical(program);
    for (;;) {
        std::ifstream stat_file(proc + "/stat");
        std::string stat_line;
        if (!std::getline(stat_file, stat_line) || stat_line.rfind(')') == std::string::npos)
            return false;
        const char state = stat_line[stat_line.rfind(')') + 2]; // the name may hold anything
        if (state == 'Z' || state == 'X')
            return false;
        std::error_code error;
        if (state == 'S' && fs::read_symlink(proc + "/exe", error) == executable) {
            std::ifstream syscall_file(proc + "/syscall");
            if (!syscall_file)
                return false;
            system_call call;
            for (std::string word; syscall_file >> word && word != "running";)
                call.push_back(std::stoul(word, nullptr, 0));
            if (!call.empty() && is_the_call(call))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The text at address in process pid's memory, up to 255 bytes.
std::string text_at(pid_t pid, unsigned long address)
{
    char text[256] = {};
    int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (pread(fd, text, sizeof text - 1, static_cast<off_t>(address)) < 0)
            text[0] = '\0';
        close(fd);
    }
    return text;
}

// Why this machine cannot show where a process waits, tried on a child that waits to read a
// pipe; empty when it can.
std::string cannot_see_waits()
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        char byte;
        _exit(read(fds[0], &byte, 1) == 1 ? 0 : 1);
    }
    const bool seen = wait_until_waiting_in(child, "/proc/self/exe", [&](const system_call& call) {
        return call.size() > 1 && call[0] == SYS_read && call[1] == static_cast<unsigned long>(fds[0]);
    });
    if (write(fds[1], "x", 1) != 1)
        kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    return seen ? "" : "/proc/PID/syscall does not show where a child waits: no telling when a program waits";
}

// Opens fifo for writing, which lets a reader's waiting open return; -1 where none waits.
int open_writer(const fs::path& fifo)
{
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        fcntl(fd, F_SETFL, 0); // from here on a write waits for the reader to take it
    return fd;
}

// False where the reader went away before it took everything.
bool write_all(int fd, const bytes& data)
{
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// What a digesting walk prints for an input without a size, a FIFO.
std::string unsized_progress(std::int64_t size, const std::map<std::int64_t, std::string>& before = {})
{
    std::string out = progress_lines(size, before);
    const std::string sized = " / " + std::to_string(size);
    for (std::size_t at; (at = out.find(sized)) != std::string::npos;)
        out.replace(at, sized.size(), " / -1");
    return out;
}

} // namespace

TEST(name_taken, an_output_made_by_another_process_meanwhile_is_told_as_there_and_left_alone)
{
    if (const std::string reason = cannot_see_waits(); !reason.empty())
        GTEST_SKIP() << reason;
    const bytes data = random_bytes(3 * chunk + 5, 50);
    bytes damaged = data;
    damaged[0] ^= 1;
    damaged[2 * chunk] ^= 1;
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    const std::int64_t big = 256 * 1024 * 1024 + 100; // its progress lines fill a pipe many times
    // More than a pipe holds: once it is written, sumscan has read most of it, so its hash
    // list is begun.
    bytes more = data;
    while (more.size() < 1024 * 1024)
        more += data;
    const bytes head = data.substr(0, 2 * chunk);

    const bytes theirs = "another process's";
    struct taken_case {
        const char* what;
        std::string program;
        std::string output;
        bool fifo_input; // the input is a FIFO, fed by the test; else a sparse file of big bytes
        // Waits for the moment, makes output with theirs, feeds the FIFO; false where the
        // moment never came.
        std::function<bool(pid_t, const scratch_dir&, const std::string&)> meanwhile;
        std::string out;
        std::map<std::string, bytes> also_left; // besides the input and theirs, with what they hold
    };
    auto make_theirs = [&](const scratch_dir& dir, const std::string& output) { write_file(dir / output, theirs); };
    auto opening_input = [](pid_t pid) {
        return [pid](const system_call& call) {
            return call.size() > 2 && call[0] == SYS_openat && text_at(pid, call[2]) == "input";
        };
    };
    // While the program waits in the open of its FIFO, after it looked for its output.
    auto while_opening = [&](const std::string& program, const bytes& feed) {
        return [&, program, feed](pid_t pid, const scratch_dir& dir, const std::string& output) {
            const bool waited = wait_until_waiting_in(pid, program, opening_input(pid));
            make_theirs(dir, output);
            int writer = open_writer(dir / "input");
            if (writer >= 0) {
                write_all(writer, feed); // the program may stop before it takes it all
                close(writer);
            }
            return waited && writer >= 0;
        };
    };
    const std::string sumscan_exists = "ERROR: 'hashlist' already exists\n";
    const std::string piece_exists = "ERROR: '" + piece(0) + "' already exists\n";
    const bytes list = reference_hash_list(damaged);
    const taken_case cases[] = {
        {"sumscan, while it waits to open its input", sumscan, "hashlist", true, while_opening(sumscan, data),
         sumscan_exists, {}},
        {"sumscan, while it reads its input", sumscan, "hashlist", true,
         [&](pid_t pid, const scratch_dir& dir, const std::string& output) {
             const bool waited = wait_until_waiting_in(pid, sumscan, opening_input(pid));
             int writer = open_writer(dir / "input");
             if (writer < 0)
                 return false;
             bool fed = write_all(writer, more);
             make_theirs(dir, output);
             fed = fed && write_all(writer, head);
             close(writer);
             return waited && fed;
         },
         unsized_progress(static_cast<std::int64_t>(more.size() + head.size())) + sumscan_exists,
         {}},
        {"fixcut, a piece while it waits to open its input", fixcut, piece(0), true, while_opening(fixcut, data),
         unsized_progress(size, {{0, piece_exists}}) + summary(4, 2),
         {{"hashlist", list}, {piece(2), data.substr(2 * chunk, chunk)}}},
        {"fixweave, the copy while its progress waits for a full pipe", fixweave, "damaged.bin_fixed", false,
         [&](pid_t pid, const scratch_dir& dir, const std::string& output) {
             const bool waited = wait_until_waiting_in(pid, fixweave, [](const system_call& call) {
                 return call.size() > 1 && call[0] == SYS_write && call[1] == STDOUT_FILENO;
             });
             make_theirs(dir, output);
             return waited;
         },
         progress_lines(big) + "ERROR: 'damaged.bin_fixed' already exists\n", {}},
    };

    // A reader that goes away must not end the test.
    struct pipe_signal_ignored {
        struct sigaction old {};
        pipe_signal_ignored()
        {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &old);
        }
        ~pipe_signal_ignored() { sigaction(SIGPIPE, &old, nullptr); }
    } ignored;
    for (const auto& c : cases) {
        scratch_dir dir;
        const std::string input = c.fifo_input ? "input" : "damaged.bin";
        if (c.fifo_input)
            ASSERT_EQ(mkfifo((dir / input).c_str(), 0644), 0);
        else
            write_sparse_file(dir / input, big);
        if (c.also_left.count("hashlist"))
            write_file(dir / "hashlist", list);
        bool moment_came = false;
        run_options options;
        // The shell tells the program's process id at once, before the program waits.
        options.after_first_output = [&](pid_t pid) { moment_came = c.meanwhile(pid, dir, c.output); };
        run_result r = run("/bin/sh", dir.path, {"-c", "echo $$; exec \"$0\" \"$1\"", c.program, input}, options);
        EXPECT_TRUE(moment_came) << c.what;
        EXPECT_EQ(r.status, 255) << c.what;
        const std::size_t line_end = r.out.find('\n');
        EXPECT_EQ(line_end == std::string::npos ? r.out : r.out.substr(line_end + 1), c.out) << c.what;
        std::set<std::string> left{input, c.output};
        EXPECT_EQ(read_file(dir / c.output), theirs) << c.what;
        for (const auto& [name, content] : c.also_left) {
            left.insert(name);
            EXPECT_TRUE(read_file(dir / name) == content) << c.what << ": " << name;
        }
        EXPECT_EQ(names_in(dir.path), left) << c.what;
    }
}
