// Writes frame_fuzz's seed inputs into the directory it is given: well-formed streams made by
// the encoder itself, so that they follow the frames as they are now. Each starts with the
// byte that sets how frame_fuzz splits it.
#include <array>
#include <cstdio>
#include <string>

#include "wire/frames.h"

namespace {

using byte_vector = std::vector<unsigned char>;

bool write_seed(const std::string& dir, const char* name, unsigned char split, const std::string& banner,
                const byte_vector& frames)
{
    byte_vector bytes{split};
    bytes.insert(bytes.end(), banner.begin(), banner.end());
    bytes.insert(bytes.end(), PROTOCOL_MAGIC.begin(), PROTOCOL_MAGIC.end());
    bytes.insert(bytes.end(), frames.begin(), frames.end());
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return f && std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: frame_seeds directory\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const std::array<unsigned char, DIGEST_SIZE> digest{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                        0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    const byte_vector data(100, 0xab);

    // What a target side that starts a repair sends, and what the serving source side answers.
    byte_vector target_side;
    encode_hello(target_side, {PROTOCOL_VERSION, "0.1.0", CAPABILITY_ZSTD});
    encode_request(target_side, {side_role::source, REQUEST_FROM_HOME | REQUEST_KEEP, "disk.img", REQUEST_COMPRESS_AUTO});
    encode_info(target_side, {40000, 2049, 131, "5e1f0c2a-7b3d-4c59-9a1e-0d6b2f8c4e71", 0644, "/srv/target.img", 1766534400, 5});
    encode_digests(target_side, {0, {0, 1}, {digest, digest}});
    encode_digests_end(target_side, {2});
    encode_result(target_side, {result_status::repaired, ""});
    byte_vector source_side;
    encode_hello(source_side, {PROTOCOL_VERSION, "0.1.0", CAPABILITY_ZSTD});
    encode_info(source_side, {40000, 2049, 132, "5e1f0c2a-7b3d-4c59-9a1e-0d6b2f8c4e71", 0644, "/srv/source.img", 1766534401, 0});
    encode_progress(source_side, {1, 1});
    encode_chunk(source_side, 1, digest.data(), digest.data(), data.data(), static_cast<std::uint32_t>(data.size()));
    encode_packed_chunk(source_side, 1, digest.data(), digest.data(), 7232, 2, data.data(), 12);
    encode_copy_chunk(source_side, 1, digest.data(), digest.data(), 7232, 0);
    encode_copy_earlier(source_side, 1, digest.data(), digest.data(), 7232, 0);
    // Data that moved: sums asked for and given, a chunk of pieces, what the match found.
    encode_want_sums(source_side, {0, 2});
    encode_sums(target_side, {0, {1, 0}, {0x12345678, 0}});
    chunk_frame shifted;
    shifted.index = 1;
    shifted.digest = digest;
    shifted.target_digest = digest;
    shifted.length = 7232;
    shifted.segment_count = 3;
    shifted.segments[0] = {12, -1, data.data()};
    shifted.segments[1] = {7132, 300, nullptr};
    shifted.segments[2] = {88, -1, data.data()};
    encode_shifted_chunk(source_side, shifted);
    encode_found(source_side, {1, 7132, 100});
    encode_shifted_run(source_side, {2, 3, 70000, {}});
    encode_shifted_run(source_side, {2, 2, 70000, {digest, digest}});
    encode_source_end(source_side, {40000, 2, 1, 7232, digest});
    // A tree: what the source side lists, and the target side's reports.
    byte_vector tree;
    encode_selection(tree, {2, 16, {{true, "keep/**"}, {false, "*.o"}}, true, false}, 0);
    encode_listed(tree, {"vm", "vm/disk1.img", "a b/c"}, 0);
    encode_listed(tree, {}, 0);
    encode_tree_root(tree, {"5e1f0c2a-7b3d-4c59-9a1e-0d6b2f8c4e71", 0755, 1766534400, 5, {{2049, 131}, {2049, 2}}, true});
    encode_entry(tree, {entry_kind::directory, "vm", 0755, 1766534400, 5, ""});
    encode_entry(tree, {entry_kind::symlink, "vm/link", 0777, 1766534400, 0, "../disk.img"});
    encode_entry(tree, {entry_kind::file, "vm/disk1.img", 0644, 1766534400, 0, "", 2});
    encode_small_files(tree, {1, {{"a.txt", 0644, 1766534400, 5, 100}, {"a.txt~", 0600, 1766534399, 0, 0}}});
    encode_small_digests(tree, {1, {1, 0}, {digest, {}}});
    encode_small_verdicts(tree, {1, {FIXED_TIME, SMALL_TO_EXCHANGE}});
    encode_small_lane(tree, {1, 1, 3});
    byte_vector in_lane;
    file_start_frame start{true, 5, {digest}};
    encode_file_start(in_lane, start);
    encode_verdict(in_lane, verdict::exchange);
    encode_file_done(in_lane);
    encode_lane_bytes(tree, 2, in_lane.data(), static_cast<std::uint32_t>(in_lane.size()));
    encode_credit(tree, {2, static_cast<std::uint32_t>(in_lane.size())});
    encode_report(tree, {report_outcome::repaired, 3, "vm/disk1.img", "", 2, FIXED_MODE});
    encode_report(tree, {report_outcome::done, 0, "", ""});
    encode_dir_end(tree, {"vm"});
    encode_dir_end(tree, {""});
    // --streams: the ask, the answer and the word that all are there.
    byte_vector streams;
    encode_streams(streams, {4});
    encode_join(streams, {0, {1, 2, 3}, "/run/user/1000/fixkit-Ab3dE9/s"});
    encode_streams(streams, {4});
    byte_vector error;
    encode_error(error, {"cannot open 'disk.img': No such file or directory"});

    // The serving side's stream after a login banner, as a remote shell may print one.
    const bool ok = write_seed(dir, "target_side", 0, "", target_side) &&
                    write_seed(dir, "source_side", 7, "Welcome to host\r\n", source_side) &&
                    write_seed(dir, "error", 1, "", error) && write_seed(dir, "tree", 3, "", tree) &&
                    write_seed(dir, "streams", 2, "", streams);
    if (!ok) {
        std::perror(dir.c_str());
        return 1;
    }
    return 0;
}
