/*
 * Starts programs as child processes and captures their stdout and exit status, and builds the
 * files and expected texts that tests compare with them. run() is the centre: it prepares the
 * child between fork and exec, then reads a pipe to its end and collects the status. The start-up
 * rows and the probe for running as another user both go through it, in a fresh scratch directory
 * that is removed afterwards. Reference digests come from the md5sum command and expected progress
 * text from plain arithmetic, so a test has something to hold the code under test against.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "md5.h"

run_result run(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
               const run_options& options)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    // In a cross build the program runs under the emulator, which sets its zeroth argument.
    std::vector<std::string> argv_strings;
    // Split at white space; if this yields no word, the program is executed directly.
    std::istringstream emulator(TEST_EMULATOR);
    for (std::string word; emulator >> word;)
        argv_strings.push_back(word);
    const bool emulated = !argv_strings.empty();
    if (emulated) {
        // With one emulator word E, name N and argument x, the list becomes E -0 N program x.
        argv_strings.insert(argv_strings.end(), {"-0", options.argv0.empty() ? program : options.argv0, program});
    } else {
        argv_strings.push_back(options.argv0.empty() ? program : options.argv0);
    }
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // These pointers lead into argv_strings, which must not change from here on. The null pointer
    // at the end is how exec finds the end of the list.
    std::vector<char*> argv;
    for (auto& a : argv_strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Descriptors 0 and 1 are set before any is closed, so that neither takes the other's number.
        dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
        if (options.out == stdout_to::dev_full)
            dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        else
            dup2(pipe_fds[1], STDOUT_FILENO);
        if (options.out == stdout_to::pipe_with_stderr)
            dup2(pipe_fds[1], STDERR_FILENO);
        if (options.stdin_closed)
            close(STDIN_FILENO);
        if (options.out == stdout_to::closed)
            close(STDOUT_FILENO);
        // Also drops the child's original pipe ends, so it must follow the dup2 calls. After this
        // only descriptors 0 to 2 can hold the pipe open.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // Entered before the switch of user, while the caller's rights still apply.
        if (chdir(dir.c_str()) != 0)
            _exit(120);
        umask(static_cast<mode_t>(options.umask));
        // An ignored signal stays ignored across exec, so what the test runner ignores would
        // otherwise reach the program. SIGALRM has to be at its default for the timeout to end the
        // child.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM})
            signal(s, SIG_DFL);
        if (options.file_size_limit >= 0) {
            // With the signal ignored, a write beyond the limit fails with EFBIG instead of
            // killing the program. A limit of 0 is a real one; only negative values leave the
            // inherited limit.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.open_files_limit >= 0) {
            rlimit limit{static_cast<rlim_t>(options.open_files_limit), static_cast<rlim_t>(options.open_files_limit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (options.process_limit >= 0) {
            rlimit limit{static_cast<rlim_t>(options.process_limit), static_cast<rlim_t>(options.process_limit)};
            setrlimit(RLIMIT_NPROC, &limit);
        }
        // as_user wins over as_nobody; if neither is set, the child keeps the caller's user.
        const std::uint32_t user = options.as_user != 0 ? options.as_user : options.as_nobody ? NOBODY : 0;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
            _exit(122);
        if (options.timeout_seconds > 0)
            alarm(static_cast<unsigned>(options.timeout_seconds)); // kept across exec
        if (options.threads > 0)
            setenv("FIXKIT_THREADS", std::to_string(options.threads).c_str(), 1);
        // The emulator is looked up on PATH. A program started directly is taken as a path, and
        // since chdir has already happened, a relative one is resolved against dir.
        if (emulated)
            execvp(argv[0], argv.data());
        else
            execv(program.c_str(), argv.data());
        // Reached only when exec fails. 120, 121 and 122 stand for a failed chdir, exec and switch
        // of user, and come back to the caller as ordinary exit statuses.
        _exit(121);
    }
    // While the parent holds a write end itself, read would never report the end of the output.
    close(pipe_fds[1]);
    run_result result{{}, -1};
    char buffer[65536];
    ssize_t n;
    bool signalled = false;
    // Reading comes before waitpid, as a child that fills the pipe would block and never exit. If
    // stdout is closed or /dev/full, the loop ends with nothing read.
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        result.out.append(buffer, static_cast<std::size_t>(n));
        if (!signalled && options.signal_after_output != 0)
            kill(pid, options.signal_after_output);
        if (!signalled && options.after_first_output)
            options.after_first_output(pid);
        // Set after the first block whatever the options are, so the signal and the callback
        // happen at most once each, the signal first.
        signalled = true;
    }
    close(pipe_fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child ended by SIGALRM, signal 14, gives 142.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

scratch_dir::scratch_dir()
{
    // mkdtemp replaces the six X in place, so it needs a writable string. The directory it makes
    // is open to its owner only.
    std::string pattern = (fs::temp_directory_path() / "fixkit-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    // A test may have taken rights away from the directory, and without them it could not be
    // emptied. The error_code overloads keep the destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

reachable_copy::reachable_copy(const std::string& program)
{
    constexpr auto open_to_all = static_cast<fs::perms>(0755);
    // The member dir already exists when this body runs, but mkdtemp closed it to other users.
    fs::permissions(dir.path, open_to_all);
    path = (dir / fs::path(program).filename().string()).string();
    fs::copy_file(program, path);
    fs::permissions(path, open_to_all);
}

std::string cannot_run_as(const reachable_copy& program, std::uint32_t user)
{
    if (geteuid() != 0)
        return "needs root to switch to an unprivileged user";
    scratch_dir dir;
    // The other user must be able to create files here too, not just enter.
    fs::permissions(dir.path, fs::perms::all);
    run_options as_user;
    as_user.as_user = user;
    // The probe starts the program without arguments and counts on 255 as its answer to that. Any
    // other status, such as 121 when exec is refused, becomes part of the reason returned.
    int status = run(program.path, dir.path, {}, as_user).status;
    if (status != 255)
        return program.path + " cannot be run as uid " + std::to_string(user) + " here (status " +
               std::to_string(status) + ")";
    return "";
}

std::string cannot_run_as_nobody(const reachable_copy& program) { return cannot_run_as(program, NOBODY); }

bytes random_bytes(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 generator(seed);
    bytes data(size, '\0');
    // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere. The
    // top 8 of each 64 bits are used.
    for (auto& c : data)
        c = static_cast<char>(generator() >> 56);
    return data;
}

void write_file(const fs::path& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_sparse_file(const fs::path& path, std::int64_t size,
                       const std::vector<std::pair<std::int64_t, bytes>>& writes)
{
    // resize_file needs an existing file, and emptying an old one first makes the whole extension
    // read as zeros.
    std::ofstream(path).close();
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    // Opening with in as well as out keeps the contents; out alone would cut the file back to
    // nothing. Where writes overlap, the later one stands.
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [offset, content] : writes) {
        out.seekp(offset);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void expect_start_up_rows(const std::string& program, const std::string& output_name,
                          const std::vector<start_up_row>& rows)
{
    for (const auto& r : rows) {
        scratch_dir dir;
        // 40000 bytes make one full chunk of 32768 and a trailing one of 7232. The fixed seed
        // gives each row the same file.
        if (r.damaged_exists)
            write_file(dir / "damaged.bin", random_bytes(40000, 1));
        if (r.existing_output)
            write_file(dir / output_name, r.existing_output);
        run_result result = run(program, dir.path, r.args, {.file_size_limit = -1, .argv0 = r.argv0});
        EXPECT_EQ(result.status, 255) << r.what;
        EXPECT_EQ(result.out, r.out) << r.what;
        if (r.existing_output)
            EXPECT_EQ(read_file(dir / output_name), r.existing_output) << r.what;
        else
            EXPECT_FALSE(fs::exists(dir / output_name)) << r.what;
    }
}

bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    // For an empty file this sets the fail bit of content, which does no harm: str() still returns
    // the empty string.
    content << in.rdbuf();
    return content.str();
}

bytes md5_module_digest(const unsigned char* data, std::int32_t size)
{
    md5_context context;
    md5_init(context);
    md5_update(context, data, size);
    unsigned char digest[16];
    md5_final(context, digest);
    // The length is given because a digest may contain zero bytes.
    return bytes(reinterpret_cast<char*>(digest), 16);
}

bytes md5sum_digest(const bytes& data)
{
    scratch_dir dir;
    write_file(dir / "data", data);
    // Reading from stdin keeps the file's path out of the output, whose first 32 characters are
    // the digest in hex.
    std::string command = "md5sum < '" + (dir / "data").string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run md5sum");
    char hex[33] = {};
    std::size_t got = std::fread(hex, 1, 32, pipe);
    pclose(pipe);
    if (got != 32)
        throw std::runtime_error("md5sum printed no digest");
    bytes digest;
    // Two hex digits make one byte: "1f" becomes 31.
    for (int i = 0; i < 16; ++i)
        digest.push_back(static_cast<char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16)));
    return digest;
}

bytes reference_hash_list(const bytes& data)
{
    constexpr std::size_t chunk = 32768;
    bytes list;
    for (std::size_t offset = 0;; offset += chunk) {
        list += md5sum_digest(data.substr(offset, chunk));
        // Stops after the first chunk that is not full. 65536 bytes give three digests, the last
        // of empty data, and no data gives one; substr accepts an offset equal to the size.
        if (data.size() - offset < chunk)
            break;
    }
    return list;
}

std::string piece(std::int64_t index)
{
    char name[32];
    // Index 7 gives "00000007.fix". Eight digits are a minimum, so larger indexes widen the name,
    // and the buffer holds any 64-bit value.
    std::snprintf(name, sizeof name, "%08lld.fix", static_cast<long long>(index));
    return name;
}

std::string summary(std::int64_t total, std::int64_t broken)
{
    // The leading newline leaves the progress line, which ends without one.
    return "\ntotal chunks: " + std::to_string(total) + "\nbroken chunks: " + std::to_string(broken) + "\n\n";
}

std::string progress_lines(std::int64_t size, const std::map<std::int64_t, std::string>& before)
{
    constexpr std::int64_t chunk = 32768;
    std::string out;
    auto line = [&](std::int64_t index, std::int64_t shown) {
        if (auto it = before.find(index); it != before.end())
            out += it->second;
        out += "\rdone: " + std::to_string(shown) + " / " + std::to_string(size);
    };
    std::int64_t index = 0;
    // A full chunk shows the offset of its last byte, the final line the size itself. For 40000
    // the numbers are 32767 and 40000; for 65536 they are 32767, 65535 and 65536; for 0 there is
    // just one line, with 0.
    for (; (index + 1) * chunk <= size; ++index)
        line(index, (index + 1) * chunk - 1);
    line(index, size);
    return out;
}
