// libFuzzer target for what the other side of a repair sends: the frame decoder and every
// payload decoder, under ASan and UBSan. Beyond not crashing, it checks that:
//  - the frames and the end state do not depend on how the bytes were split on arrival;
//  - no decoder accepts a frame of another type;
//  - a payload a decoder accepts re-encodes to exactly the same bytes, so nothing is read
//    past, skipped or taken in a different meaning.
//
// Input: one byte that sets how the rest is split (0: in one piece, n: pieces of 1, 2, ... n
// bytes in turn), then the stream as it arrives, magic first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/frames.h"

namespace {

using byte_vector = std::vector<unsigned char>;

void check(bool property)
{
    if (!property)
        __builtin_trap();
}

// Runs every decoder on the frame: only the one of its own type may accept it. The payload
// is a copy exactly as long as its bytes, so that ASan sees a read one byte too far.
void decode_every_way(std::uint8_t type, const byte_vector& bytes)
{
    const frame f{type, bytes};
    byte_vector again;
    int accepted = 0;
    hello_frame hello;
    if (decode_hello(f, hello)) {
        encode_hello(again, hello);
        ++accepted;
    }
    request_frame request;
    if (decode_request(f, request)) {
        encode_request(again, request);
        ++accepted;
    }
    info_frame info;
    if (decode_info(f, info)) {
        encode_info(again, info);
        ++accepted;
    }
    digests_frame digests;
    if (decode_digests(f, digests)) {
        check(digests.states.size() == digests.digests.size());
        encode_digests(again, digests);
        ++accepted;
    }
    digests_end_frame digests_end;
    if (decode_digests_end(f, digests_end)) {
        encode_digests_end(again, digests_end);
        ++accepted;
    }
    chunk_frame chunk;
    if (decode_chunk(f, chunk)) {
        // The data lies inside the payload.
        check(chunk.length == 0 || (chunk.data >= f.payload.data() &&
                                    chunk.data + chunk.length <= f.payload.data() + f.payload.size()));
        encode_chunk(again, chunk.index, chunk.digest.data(), chunk.target_digest.data(), chunk.data, chunk.length);
        ++accepted;
    }
    chunk_frame packed;
    if (decode_packed_chunk(f, packed)) {
        // Its bytes lie inside the payload, fewer than the chunk they make.
        check(packed.packed_length >= 1 && packed.packed_length < packed.length && packed.length <= CHUNK_SIZE &&
              packed.prefix <= MAX_PREFIX_CHUNKS &&
              packed.data >= f.payload.data() && packed.data + packed.packed_length <= f.payload.data() + f.payload.size());
        encode_packed_chunk(again, packed.index, packed.digest.data(), packed.target_digest.data(), packed.length,
                            packed.prefix, packed.data, packed.packed_length);
        ++accepted;
    }
    chunk_frame copied;
    if (decode_copy_chunk(f, copied)) {
        check(copied.length >= 1 && copied.length <= CHUNK_SIZE && copied.from >= 0 && !copied.data);
        encode_copy_chunk(again, copied.index, copied.digest.data(), copied.target_digest.data(), copied.length,
                          copied.from);
        ++accepted;
    }
    chunk_frame earlier;
    if (decode_copy_earlier(f, earlier)) {
        check(earlier.length >= 1 && earlier.length <= CHUNK_SIZE && earlier.from >= 0 &&
              earlier.from < earlier.index && earlier.from_earlier && !earlier.data);
        encode_copy_earlier(again, earlier.index, earlier.digest.data(), earlier.target_digest.data(), earlier.length,
                            earlier.from);
        ++accepted;
    }
    chunk_frame shifted;
    if (decode_shifted_chunk(f, shifted)) {
        // Its pieces add up to the chunk, its own bytes inside the payload, one of TARGET at least.
        std::uint32_t total = 0;
        bool copies = false;
        check(shifted.segment_count >= 1 && shifted.segment_count <= MAX_SEGMENTS && !shifted.data);
        for (std::size_t i = 0; i < shifted.segment_count; ++i) {
            const chunk_frame::segment& piece = shifted.segments[i];
            check(piece.length >= 1);
            total += piece.length;
            if (piece.from >= 0) {
                copies = true;
                check(piece.from + piece.length <= MAX_FILE_SIZE && !piece.data);
            } else {
                check(piece.data >= f.payload.data() && piece.data + piece.length <= f.payload.data() + f.payload.size());
            }
        }
        check(copies && total == shifted.length && shifted.length <= CHUNK_SIZE);
        encode_shifted_chunk(again, shifted);
        ++accepted;
    }
    shifted_run_frame run;
    if (decode_shifted_run(f, run)) {
        check(run.count >= 1 && run.count <= MAX_RUN_CHUNKS && (run.digests.empty() || run.digests.size() == run.count) &&
              run.from + std::int64_t{run.count} * CHUNK_SIZE <= MAX_FILE_SIZE);
        encode_shifted_run(again, run);
        ++accepted;
    }
    selection_frame selection;
    if (decode_selection(f, selection)) {
        check(selection.shards >= 1 && selection.shard < selection.shards && selection.shards <= MAX_SELECTED_SHARDS &&
              selection.patterns.size() <= MAX_SELECTED_PATTERNS);
        for (const auto& pattern : selection.patterns)
            check(!pattern.second.empty() && pattern.second.size() <= MAX_PATH_BYTES);
        check(encode_selection(again, selection, 0) == selection.patterns.size());
        ++accepted;
    }
    listed_frame listed;
    if (decode_listed(f, listed)) {
        for (const std::string& path : listed.paths)
            check(tree_path_ok(path, false));
        check(encode_listed(again, listed.paths, 0) == listed.paths.size());
        ++accepted;
    }
    want_sums_frame want;
    if (decode_want_sums(f, want)) {
        check(want.count >= 1 && want.count <= SUMS_PER_FRAME);
        encode_want_sums(again, want);
        ++accepted;
    }
    sums_frame sums;
    if (decode_sums(f, sums)) {
        check(!sums.sums.empty() && sums.sums.size() <= SUMS_PER_FRAME && sums.known.size() == sums.sums.size());
        encode_sums(again, sums);
        ++accepted;
    }
    found_frame found;
    if (decode_found(f, found)) {
        encode_found(again, found);
        ++accepted;
    }
    progress_frame progress;
    if (decode_progress(f, progress)) {
        encode_progress(again, progress);
        ++accepted;
    }
    source_end_frame source_end;
    if (decode_source_end(f, source_end)) {
        encode_source_end(again, source_end);
        ++accepted;
    }
    result_frame result;
    if (decode_result(f, result)) {
        encode_result(again, result);
        ++accepted;
    }
    error_frame error;
    if (decode_error(f, error)) {
        encode_error(again, error);
        ++accepted;
    }
    std::uint64_t work = 0;
    if (decode_alive(f, work)) {
        encode_alive(again, work);
        ++accepted;
    }
    entry_frame entry;
    if (decode_entry(f, entry)) {
        check(tree_path_ok(entry.path, false));
        encode_entry(again, entry);
        ++accepted;
    }
    dir_end_frame dir_end;
    if (decode_dir_end(f, dir_end)) {
        check(tree_path_ok(dir_end.path, true));
        encode_dir_end(again, dir_end);
        ++accepted;
    }
    tree_root_frame root;
    if (decode_tree_root(f, root)) {
        check(!root.chain.empty() && root.chain.size() <= MAX_ROOT_CHAIN);
        encode_tree_root(again, root);
        ++accepted;
    }
    if (decode_file_done(f)) {
        encode_file_done(again);
        ++accepted;
    }
    report_frame report;
    if (decode_report(f, report)) {
        encode_report(again, report);
        ++accepted;
    }
    lane_bytes_frame lane;
    if (decode_lane_bytes(f, lane)) {
        check(lane.length >= 1 && lane.length <= MAX_LANE_BYTES && lane.lane >= 1 && lane.lane <= MAX_LANES);
        encode_lane_bytes(again, lane.lane, lane.data, lane.length);
        ++accepted;
    }
    credit_frame credit;
    if (decode_credit(f, credit)) {
        encode_credit(again, credit);
        ++accepted;
    }
    file_start_frame start;
    if (decode_file_start(f, start)) {
        check(!start.quick || (start.size <= QUICK_MAX_BYTES &&
                               start.digests.size() == static_cast<std::size_t>(start.size / CHUNK_SIZE + 1)));
        encode_file_start(again, start);
        ++accepted;
    }
    verdict said = verdict::equal;
    if (decode_verdict(f, said)) {
        encode_verdict(again, said);
        ++accepted;
    }
    streams_frame streams;
    if (decode_streams(f, streams)) {
        check(streams.count >= 2 && streams.count <= MAX_STREAMS);
        encode_streams(again, streams);
        ++accepted;
    }
    join_frame join;
    if (decode_join(f, join)) {
        check(join.stream < MAX_STREAMS && join.path.size() <= MAX_JOIN_PATH && join.path.starts_with("/"));
        encode_join(again, join);
        ++accepted;
    }
    small_files_frame batch;
    if (decode_small_files(f, batch)) {
        check(!batch.files.empty() && batch.files.size() <= MAX_BATCH_FILES);
        for (const small_file& one : batch.files)
            check(tree_path_ok(one.name, false) && one.name.find('/') == std::string::npos && one.size <= QUICK_MAX_BYTES);
        encode_small_files(again, batch);
        ++accepted;
    }
    small_digests_frame batch_digests;
    if (decode_small_digests(f, batch_digests)) {
        check(batch_digests.known.size() == batch_digests.digests.size());
        encode_small_digests(again, batch_digests);
        ++accepted;
    }
    small_verdicts_frame verdicts;
    if (decode_small_verdicts(f, verdicts)) {
        encode_small_verdicts(again, verdicts);
        ++accepted;
    }
    small_lane_frame into_lane;
    if (decode_small_lane(f, into_lane)) {
        check(into_lane.index < MAX_BATCH_FILES && into_lane.lane >= 1);
        encode_small_lane(again, into_lane);
        ++accepted;
    }
    check(accepted <= 1);
    if (accepted == 1) {
        check(again.size() == FRAME_HEADER + bytes.size() && again[0] == type);
        check(bytes.empty() || std::memcmp(again.data() + FRAME_HEADER, bytes.data(), bytes.size()) == 0);
    }
}

struct decoded {
    std::vector<frame> frames;
    decode_status last = decode_status::need_more;
};

decoded decode_in_pieces(const unsigned char* data, std::size_t size, unsigned largest_piece)
{
    frame_decoder decoder;
    decoded out;
    std::size_t at = 0;
    unsigned piece = 0;
    do {
        piece = largest_piece == 0 ? static_cast<unsigned>(size) : piece % largest_piece + 1;
        const std::size_t n = std::min<std::size_t>(piece, size - at);
        // A copy of each piece, so that ASan sees the decoder hold on to none of the caller's.
        const byte_vector bytes(data + at, data + at + n);
        decoder_feed(decoder, bytes.data(), bytes.size());
        at += n;
        frame f;
        while ((out.last = decoder_next(decoder, f)) == decode_status::frame)
            out.frames.push_back(f);
    } while (at < size && out.last != decode_status::bad);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const decoded split = decode_in_pieces(data + 1, size - 1, data[0]);
    const decoded whole = decode_in_pieces(data + 1, size - 1, 0);
    check(split.last == whole.last && split.frames.size() == whole.frames.size());
    for (std::size_t i = 0; i < split.frames.size(); ++i) {
        const frame& f = split.frames[i];
        check(f.type == whole.frames[i].type && f.payload == whole.frames[i].payload);
        check(f.payload.size() <= MAX_PAYLOAD);
        // Under every type, so that every decoder parses every payload, not only the one its
        // type names.
        for (std::uint8_t type = 1; type <= static_cast<std::uint8_t>(frame_type::listed); ++type)
            decode_every_way(type, f.payload);
    }
    return 0;
}
