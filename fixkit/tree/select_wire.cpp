/*
 * Sends a tree_selection as selection frames, followed by frames of listed paths where there is a
 * list, and rebuilds it on the other side through add_pattern, add_listed and finish_listed. The
 * two functions mirror each other: the frames must be read in the order they are written.
 */
#include "tree/select_wire.h"

#include "link/exchange.h"
#include "wire/frames.h"

bool selection_carried(const connection& c)
{
    return c.peer_hello.capabilities & capabilities_offered() & CAPABILITY_SELECTION;
}

std::string send_selection(connection& c, const tree_selection& s)
{
    selection_frame f;
    f.shard = s.shard;
    f.shards = s.shards;
    f.listed = s.listed;
    for (const tree_pattern& p : s.patterns)
        f.patterns.emplace_back(p.include, p.text);
    std::vector<unsigned char> out;
    std::size_t from = 0;
    // Runs at least once: the receiver waits for a selection frame even where there are no
    // patterns.
    do {
        from += encode_selection(out, f, from);
    } while (from < f.patterns.size());
    // Ends only after a call that took no path, as the receiver reads on until a frame without
    // paths. Sending at each 1 MiB keeps a long list from being encoded whole in memory.
    for (std::size_t at = 0; s.listed;) {
        const std::size_t n = encode_listed(out, s.paths, at);
        at += n;
        if (n == 0)
            break;
        if (out.size() >= (std::size_t{1} << 20)) {
            if (!send_bytes(c, out))
                return send_failed_text(c);
            out.clear();
        }
    }
    return send_bytes(c, out) ? "" : send_failed_text(c);
}

// s should come in fresh, since patterns and paths are added to what it holds; after a failure it
// may be partly filled.
std::string receive_selection(connection& c, tree_selection& s)
{
    frame f;
    std::string why;
    const auto refused = [&](const std::string& what) {
        why = protocol_error_text(c) + ": " + what;
        send_error(c, why);
        return why;
    };
    for (bool more = true, first = true; more; first = false) {
        selection_frame got;
        if (!next_frame(c, f, why))
            return why;
        if (!decode_selection(f, got))
            return refused(f.type == static_cast<std::uint8_t>(frame_type::selection)
                               ? "a selection of a tree's entries that is not one"
                               : "a tree's request with no selection after it");
        if (first) {
            s.shard = got.shard;
            s.shards = got.shards;
            // Later frames only bring more patterns, so they must repeat these three values
            // exactly.
            s.listed = got.listed;
        } else if (got.shard != s.shard || got.shards != s.shards || got.listed != s.listed) {
            return refused("a selection that changes as it comes");
        }
        // The text is parsed anew here, in the order sent, so both sides let the same pattern
        // decide.
        for (const auto& [include, text] : got.patterns)
            if (std::string wrong = add_pattern(s, include, text); !wrong.empty())
                return refused(wrong);
        more = got.more;
    }
    for (bool more = s.listed; more;) {
        listed_frame got;
        if (!next_frame(c, f, why))
            return why;
        if (!decode_listed(f, got))
            return refused("a list of paths that is not one");
        for (std::string& path : got.paths)
            if (!add_listed(s, std::move(path)))
                return refused("a list of more paths than a run holds");
        more = !got.paths.empty();
    }
    // Sorts here rather than relying on the sender's order, which the binary searches would
    // otherwise depend on.
    finish_listed(s);
    return "";
}
