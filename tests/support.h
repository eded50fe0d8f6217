// Helpers for end-to-end tests: scratch directories, files, and running a program as a
// process with exact stdout and exit status captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fs = std::filesystem;

using bytes = std::string; // raw file contents

struct run_result {
    std::string out; // everything written to stdout
    int status;      // exit status, or 128 + signal
};

enum class stdout_to { pipe, closed, dev_full, pipe_with_stderr };

struct run_options {
    std::int64_t file_size_limit = -1; // RLIMIT_FSIZE for the child, with SIGXFSZ ignored
    std::string argv0;                 // name the program is invoked under; the path if empty
    int umask = 022;
    bool as_nobody = false;            // run as uid and gid 65534, with no other groups
    bool stdin_closed = false;
    stdout_to out = stdout_to::pipe;
    int open_files_limit = -1;         // RLIMIT_NOFILE for the child
    int signal_after_output = 0;       // sent to the child once its first output has arrived
    int threads = 0;                   // FIXKIT_THREADS for the child; 0 leaves it as it is
    std::uint32_t as_user = 0;         // run as this uid and gid, with no other groups; 0: as_nobody decides
    int process_limit = -1;            // RLIMIT_NPROC for the child: counts its threads too
    int timeout_seconds = 0;           // the child is ended by SIGALRM after this long, so a hang fails
    std::function<void(pid_t)> after_first_output = nullptr; // called once the child's first output has arrived
};

inline constexpr std::uint32_t NOBODY = 65534;

// Runs program in dir with the given arguments; stdin is /dev/null unless closed.
run_result run(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
               const run_options& options = {});

// A fresh empty directory, removed with everything in it when the object goes.
struct scratch_dir {
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    fs::path path;
    fs::path operator/(const std::string& name) const { return path / name; }
};

// Every name in dir, hidden ones included: what a run left behind.
std::set<std::string> names_in(const fs::path& dir);

// A copy of program that any user may run, in a directory any user may enter: the build can
// lie under a home only its owner may enter. Removed when the object goes.
struct reachable_copy {
    explicit reachable_copy(const std::string& program);
    reachable_copy(const reachable_copy&) = delete;
    reachable_copy& operator=(const reachable_copy&) = delete;
    scratch_dir dir;
    std::string path; // what to run
};

// Why program cannot be run as user here (not root, or even the copy is out of its reach);
// empty when it can.
std::string cannot_run_as(const reachable_copy& program, std::uint32_t user);
std::string cannot_run_as_nobody(const reachable_copy& program);

// Repeatable pseudo-random bytes.
bytes random_bytes(std::size_t size, std::uint64_t seed);

void write_file(const fs::path& path, const bytes& content);

// A sparse file of size bytes, zeros but for the given bytes at their offsets.
void write_sparse_file(const fs::path& path, std::int64_t size,
                       const std::vector<std::pair<std::int64_t, bytes>>& writes = {});
bytes read_file(const fs::path& path);

// The MD5 digest of size bytes at data by our md5 module, as 16 raw bytes.
bytes md5_module_digest(const unsigned char* data, std::int32_t size);

// The MD5 digest of data as the system's md5sum computes it, as 16 raw bytes.
bytes md5sum_digest(const bytes& data);

// The hash list an independent tool gives for data: md5sum of every chunk, the trailing one
// (possibly empty) included.
bytes reference_hash_list(const bytes& data);

// A start-up row of a program that creates one output and never replaces it: run in a scratch
// directory that holds damaged.bin (40000 bytes) when damaged_exists and the output with
// existing_output when that is set. The run must end with status 255 and exactly out, and
// leave an existing output as it was, or none at all.
struct start_up_row {
    const char* what;
    std::vector<std::string> args;
    bool damaged_exists;
    const char* existing_output; // nullptr: none
    std::string argv0;
    std::string out;
};
void expect_start_up_rows(const std::string& program, const std::string& output_name,
                          const std::vector<start_up_row>& rows);

// The name of chunk index's piece file, written independently of the programs' format.
std::string piece(std::int64_t index);

// The summary fixcut prints at the end.
std::string summary(std::int64_t total, std::int64_t broken);

// Progress text a digesting walk prints for a file of the given size; a text in before is
// printed just ahead of the progress line of the chunk it is keyed by.
std::string progress_lines(std::int64_t size, const std::map<std::int64_t, std::string>& before = {});
