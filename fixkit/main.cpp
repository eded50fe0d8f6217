// fixkit: the whole repair in one pass over one connection. `fixkit repair SOURCE TARGET`
// plays the side of the file that is here and starts the other: `fixkit serve` over ssh on
// the remote machine, or a second process over a socketpair where both are local. `fixkit
// publish FILE` writes what a web server needs beside FILE for a repair from a URL.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "file/sides.h"
#include "options.h"
#include "output.h"
#include "publish.h"
#include "repair_file.h"
#include "repair_tree.h"
#include "serve.h"
#include "web/source.h"
#include "wire/packed.h"

int main(int argc, char** argv)
{
    open_standard_descriptors();
    // Buffers of a quarter MiB and more (a lane's frames, a file's batch) are mapped and given
    // back whole when freed. By default the allocator raises that bound each time one is freed,
    // and then keeps them in its arenas among the small ones of every file's threads: a tree of
    // 100,000 files held 140 MB where 40 MB was in use.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    // A peer that is gone is told by the failed write, not by a signal.
    signal(SIGPIPE, SIG_IGN);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        print_help();
        return 0;
    }
    if (command == "--version") {
        // What this build can do: a library left out at build time leaves its feature out.
        const std::string zstd = compression_library(), curl = web_library();
        std::printf("fixkit %s\n", FIXKIT_VERSION);
        std::printf("compressed chunks (--compress): %s\n", zstd.empty() ? "not built in (needs libzstd)" : zstd.c_str());
        std::printf("a URL as SOURCE: %s\n", curl.empty() ? "not built in (needs libcurl)" : curl.c_str());
        return 0;
    }
    if (command == "serve") {
        // Standard output carries the protocol alone: nothing else may print there.
        int protocol_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        int null_fd = open("/dev/null", O_WRONLY);
        if (protocol_out < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
            return EXIT_REPAIR_FAILED;
        close(null_fd);
        return serve(STDIN_FILENO, protocol_out);
    }
    if (command == "publish")
        return publish(argc, argv);
    if (command != "repair")
        return usage_error(command.empty() ? "" : "unknown command '" + command + "'");
    command_line cl;
    if (std::optional<int> status = parse_repair(argc, argv, cl))
        return *status;
    if (cl.recursive) {
        handle_interrupts();
        return repair_tree(cl);
    }
    return repair_file(cl);
}
