// The chunks of a main input in order, read and digested ahead by worker threads. Which
// thread read a chunk never shows: every chunk, digest, counter and failure comes out exactly
// as one thread reading the input from start to end would give it.
#pragma once

#include <cstdint>
#include <string>

#include "chunk.h"
#include "chunk_batch.h"

inline constexpr int MAX_READING_THREADS = 16;

// Worker threads for reading: the processors this process may use, or FIXKIT_THREADS where
// it is set, 1 to MAX_READING_THREADS; 1 means none, the calling thread reads.
int reading_threads();

// Hands out the next chunk of input, as hand_out_chunk describes, from its first chunk on,
// until close_main_input. Workers start on the first call where the input is read by offset
// and larger than a batch, and stop when it is closed or the process exits. They read for one
// input at a time: others, read by other threads meanwhile, are read by their calling thread.
chunk_state next_chunk(main_input& input, std::int32_t& chunk_bytes, unsigned char* chunk_digest,
                       std::int64_t& read_attempts, std::int32_t& at_end);

// Stops the reading of input, which stays open, and lets another be read.
void end_reading(main_input& input);

// Ends the reading of input, which is then closed, and lets another be read. False, with
// "changed while it was read" told, when it is not as it was when opened: what was read of
// it may mix two versions.
bool close_main_input(main_input& input, const std::string& name);

// The bytes of the chunk next_chunk handed out last, valid until the next call. Workers keep
// only digests, so there the chunk is read again: nullptr when that fails or gives another
// length than the first reading.
const unsigned char* chunk_data(main_input& input);
