#include "chunk_reader.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Batches read ahead of the main thread, for each worker. A worker that falls behind then
// holds up no other; only digests wait, so this costs little memory.
constexpr int RING_PER_WORKER = 4;

// Batch b lives in slot b % ring_size; a worker claims the next batch once the main thread
// has released the one that used its slot before, so each slot belongs to one thread at a time.
struct reader_state {
    bool started = false;
    main_input* input = nullptr;
    int ring_size = 0;
    std::unique_ptr<chunk_batch[]> ring;
    // A buffer for each worker, reused batch after batch so that it stays in its cache; the
    // calling thread's where there are no workers.
    std::unique_ptr<batch_buffer[]> buffers;
    std::array<unsigned char, CHUNK_SIZE> reread; // a chunk of a worker's batch, read again
    std::vector<std::int64_t> slot_holds; // the batch filled into each slot, -1 while not ready
    std::int64_t current = 0;             // the batch the main thread hands out from
    bool holding = false;                 // the main thread has that batch, filled
    std::int64_t next_claim = 0;
    std::int64_t last_batch = std::numeric_limits<std::int64_t>::max(); // holds the input's end
    bool stopping = false;
    std::mutex lock;
    std::condition_variable filled, freed;
    std::vector<std::thread> workers;
} reader;

// Workers read for one input at a time; the input that takes them holds them until it is
// closed, and one read meanwhile is read by its calling thread.
std::mutex holder_lock;

std::size_t slot_of(std::int64_t b) { return static_cast<std::size_t>(b % reader.ring_size); }

void work(int worker)
{
    std::unique_lock held(reader.lock);
    for (;;) {
        reader.freed.wait(held, [] {
            return reader.stopping || (reader.next_claim < reader.current + reader.ring_size &&
                                       reader.next_claim <= reader.last_batch);
        });
        if (reader.stopping)
            return;
        const std::int64_t b = reader.next_claim++;
        chunk_batch& batch = reader.ring[slot_of(b)];
        held.unlock();
        batch.first_index = b * BATCH_CHUNKS;
        fill_batch(batch, reader.buffers[static_cast<std::size_t>(worker)], *reader.input);
        held.lock();
        if (batch_ends_input(batch))
            reader.last_batch = std::min(reader.last_batch, b);
        reader.slot_holds[slot_of(b)] = b;
        reader.filled.notify_one(); // only the main thread waits for it
    }
}

void stop_workers()
{
    {
        std::lock_guard held(reader.lock);
        reader.stopping = true;
    }
    reader.freed.notify_all();
    for (auto& worker : reader.workers)
        worker.join();
    reader.workers.clear();
}

void start(main_input& input)
{
    reader.started = true;
    reader.input = &input;
    int threads = input.positional ? reading_threads() : 1;
    // No more workers than the input has batches: a small file is read by the calling thread,
    // which costs less than starting the threads (a tree of many files pays that per file).
    if (input.positional && input.file_size >= 0)
        threads = static_cast<int>(std::min<std::int64_t>(threads, input.file_size / (BATCH_CHUNKS * CHUNK_SIZE) + 1));
    // Where the memory for a buffer a thread is refused, the calling thread reads alone.
    for (;;) {
        try {
            reader.ring_size = threads == 1 ? 1 : threads * RING_PER_WORKER;
            reader.ring = std::make_unique<chunk_batch[]>(static_cast<std::size_t>(reader.ring_size));
            reader.buffers = std::make_unique<batch_buffer[]>(static_cast<std::size_t>(threads));
            reader.slot_holds.assign(static_cast<std::size_t>(reader.ring_size), -1);
            break;
        } catch (const std::bad_alloc&) {
            if (threads == 1)
                throw;
            threads = 1;
        }
    }
    if (threads == 1)
        return;
    // Signals are the main thread's: the workers start with all of them blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // A thread the system refuses (a process limit, no room for its stack) is one fewer to
    // read with; with none at all the calling thread reads.
    try {
        for (int t = 0; t < threads; ++t)
            reader.workers.emplace_back(work, t);
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    static bool stop_at_exit = false;
    if (reader.workers.empty()) {
        reader.ring_size = 1;
    } else if (!stop_at_exit) {
        stop_at_exit = true;
        std::atexit(stop_workers);
    }
}

// The batch to hand out from, filled: the next one once the current one is used up.
chunk_batch& filled_batch()
{
    chunk_batch& held_batch = reader.ring[slot_of(reader.current)];
    if (reader.holding && held_batch.next < held_batch.chunks)
        return held_batch;
    if (reader.workers.empty()) {
        reader.current += reader.holding ? 1 : 0;
        reader.holding = true;
        held_batch.first_index = reader.current * BATCH_CHUNKS;
        fill_batch(held_batch, reader.buffers[0], *reader.input);
        return held_batch;
    }
    std::unique_lock held(reader.lock);
    if (reader.holding) { // used up: its slot goes back to the workers
        reader.slot_holds[slot_of(reader.current)] = -1;
        ++reader.current;
        reader.freed.notify_one(); // one slot is free: one worker can take it
    }
    reader.holding = true;
    reader.filled.wait(held, [] { return reader.slot_holds[slot_of(reader.current)] == reader.current; });
    return reader.ring[slot_of(reader.current)];
}

} // namespace

struct input_reading {
    bool shared = false; // with the workers
    std::unique_ptr<chunk_batch> batch;
    std::unique_ptr<batch_buffer> buffer;
    bool holding = false;
};

namespace {

// An input of one batch or less gains nothing from the workers.
bool worth_workers(const main_input& input)
{
    return !input.positional || input.file_size < 0 || input.file_size > BATCH_CHUNKS * CHUNK_SIZE;
}

// The buffers of the inputs read alone that ended, for the next ones: a tree of many small
// files, each read by a thread of its own, then allocates and faults in no buffer for each, and
// holds no more of them than it reads files at once.
constexpr std::size_t KEPT_BUFFERS = 64;
std::mutex kept_lock;
std::vector<std::unique_ptr<batch_buffer>> kept_buffers;

std::unique_ptr<batch_buffer> take_kept_buffer()
{
    {
        std::lock_guard held(kept_lock);
        if (!kept_buffers.empty()) {
            std::unique_ptr<batch_buffer> buffer = std::move(kept_buffers.back());
            kept_buffers.pop_back();
            return buffer;
        }
    }
    return std::make_unique_for_overwrite<batch_buffer>();
}

void keep_buffer(std::unique_ptr<batch_buffer> buffer)
{
    std::lock_guard held(kept_lock);
    if (kept_buffers.size() < KEPT_BUFFERS)
        kept_buffers.push_back(std::move(buffer));
}

input_reading& reading_of(main_input& input)
{
    if (input.reading)
        return *input.reading;
    input.reading = std::make_shared<input_reading>();
    input_reading& r = *input.reading;
    {
        std::lock_guard held(holder_lock);
        if (!reader.started && worth_workers(input)) {
            r.shared = true;
            start(input);
            return r;
        }
    }
    r.batch = std::make_unique<chunk_batch>();
    r.buffer = take_kept_buffer();
    r.batch->first_index = -BATCH_CHUNKS;
    return r;
}

chunk_batch& own_filled_batch(input_reading& r, main_input& input)
{
    chunk_batch& batch = *r.batch;
    if (r.holding && batch.next < batch.chunks)
        return batch;
    r.holding = true;
    batch.first_index += BATCH_CHUNKS;
    fill_batch(batch, *r.buffer, input);
    return batch;
}

} // namespace

int reading_threads()
{
    int threads = 1;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        threads = CPU_COUNT(&cpus);
    // A plain decimal 1 to 16; anything else (" 4", "+3", "17") is not a setting at all.
    if (const char* setting = std::getenv("FIXKIT_THREADS")) {
        const std::string_view text = setting;
        int wanted = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wanted);
        if (error == std::errc() && end == text.data() + text.size() && wanted >= 1 && wanted <= MAX_READING_THREADS)
            threads = wanted;
    }
    return std::clamp(threads, 1, MAX_READING_THREADS);
}

chunk_state next_chunk(main_input& input, std::int32_t& chunk_bytes, unsigned char* chunk_digest,
                       std::int64_t& read_attempts, std::int32_t& at_end)
{
    input_reading& r = reading_of(input);
    return hand_out_chunk(r.shared ? filled_batch() : own_filled_batch(r, input), chunk_bytes, chunk_digest,
                          read_attempts, at_end);
}

void end_reading(main_input& input)
{
    // No worker may still be reading when the descriptor goes; another input may follow.
    const bool shared = input.reading && input.reading->shared;
    if (input.reading && input.reading->buffer)
        keep_buffer(std::move(input.reading->buffer));
    input.reading.reset();
    if (shared) {
        std::lock_guard held(holder_lock);
        stop_workers();
        reader.started = false;
        reader.input = nullptr;
        reader.current = 0;
        reader.holding = false;
        reader.next_claim = 0;
        reader.last_batch = std::numeric_limits<std::int64_t>::max();
        reader.stopping = false;
    }
}

bool close_main_input(main_input& input, const std::string& name)
{
    end_reading(input);
    const bool changed = input_changed(input);
    close(input.fd);
    input.fd = -1;
    if (changed)
        print_message(CHANGED_FORMAT, name);
    return !changed;
}

const unsigned char* chunk_data(main_input& input)
{
    if (input.reading && !input.reading->shared)
        return input.reading->buffer->slot(input.reading->batch->next - 1);
    const chunk_batch& batch = reader.ring[slot_of(reader.current)];
    const std::int32_t k = batch.next - 1;
    if (reader.workers.empty())
        return reader.buffers[0].slot(k);
    std::int32_t bytes = 0;
    if (!read_chunk_at(input, batch.first_index + k, reader.reread.data(), bytes) || bytes != batch.bytes[k])
        return nullptr;
    return reader.reread.data();
}
