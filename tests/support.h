// Helpers for end-to-end tests: scratch directories, files, and running a program as a
// process with exact stdout and exit status captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using bytes = std::string; // raw file contents

struct run_result {
    std::string out; // everything written to stdout
    int status;      // exit status, or 128 + signal
};

struct run_options {
    std::int64_t file_size_limit = -1; // RLIMIT_FSIZE for the child, with SIGXFSZ ignored
    std::string argv0;                 // name the program is invoked under; the path if empty
};

// Runs program in dir with the given arguments; stdin is /dev/null.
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

// Progress text a digesting walk prints for a file of the given size; a text in before is
// printed just ahead of the progress line of the chunk it is keyed by.
std::string progress_lines(std::int64_t size, const std::map<std::int64_t, std::string>& before = {});
