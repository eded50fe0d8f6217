// The floor for reading a file: THREADS threads, each reading every THREADS-th block of
// 512 KiB with pread, the bytes touched and dropped. usage: parallel_read FILE [THREADS]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s file [threads]\n", argv[0]);
        return 2;
    }
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    constexpr std::size_t block = 512 * 1024;
    std::atomic<long long> total{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<unsigned char> buffer(block);
            long long sum = 0;
            for (off_t offset = static_cast<off_t>(t) * block;; offset += static_cast<off_t>(threads) * block) {
                ssize_t got = pread(fd, buffer.data(), block, offset);
                if (got <= 0)
                    break;
                sum += buffer[0] + buffer[static_cast<std::size_t>(got) - 1];
            }
            total += sum;
        });
    for (auto& w : workers)
        w.join();
    return total.load() == -1 ? 1 : 0;
}
