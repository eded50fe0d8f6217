// What fixkit shows on a terminal: names and messages from the other side made harmless, and
// the progress line's estimate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "terminal.h"

// Each replaced character becomes one question mark, however many bytes encode it. Only the
// control itself goes: after ESC, the "[2J" stays as harmless text.
TEST(terminal, printable_shows_controls_and_invisible_format_characters_as_question_marks)
{
    struct text_case {
        const char* what;
        std::string in, shown;
    };
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\x9b2J" would be read as one overlong escape, and the f of "fdp" or a plain b would be
    // swallowed likewise.
    const text_case cases[] = {
        {"plain text", "invoice_fdp.exe", "invoice_fdp.exe"},
        {"letters beyond ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"ESC and CR", "a\x1b[2J\rb", "a?[2J?b"},
        {"DEL", "a\x7f", "a?"},
        {"C1 CSI", "a\xc2\x9b" "2J", "a?2J"},
        {"U+202E right-to-left override", "invoice_\xe2\x80\xae" "fdp.exe", "invoice_?fdp.exe"},
        {"U+202A to U+202D embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "????"},
        {"U+2066 to U+2069 isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "????"},
        {"U+200E and U+200F marks, U+061C Arabic letter mark", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "???"},
        {"U+200B to U+200D zero-width space and joiners", "a\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d" "b", "a???b"},
        {"U+2060 word joiner, U+FEFF no-break space", "\xe2\x81\xa0\xef\xbb\xbf", "??"},
        {"U+2028 and U+2029 line and paragraph separators", "a\xe2\x80\xa8\xe2\x80\xa9" "b", "a??b"},
        {"U+00AD soft hyphen, U+180E Mongolian vowel separator", "in\xc2\xad" "vo\xe1\xa0\x8e" "ice", "in?vo?ice"},
        {"neighbours left alone: U+2010 hyphen, U+2030 per mille, U+2070 superscript 0",
         "\xe2\x80\x90\xe2\x80\xb0\xe2\x81\xb0", "\xe2\x80\x90\xe2\x80\xb0\xe2\x81\xb0"},
        {"a cut-off sequence at the end", "a\xe2\x80", "a\xe2\x80"},
    };
    for (const text_case& c : cases)
        EXPECT_EQ(printable(c.in), c.shown) << c.what;
}

namespace {

using clock_type = std::chrono::steady_clock;

// The terminal holds pointers to the progress and connection beside it, so an object must stay
// where it was built: a copy would still point into the first one. A test sets the counts, then
// asks for the line at a chosen moment.
struct run_shown {
    side_progress progress;
    connection c;
    terminal t;
    clock_type::time_point start = clock_type::now();
    run_shown()
    {
        t.progress = &progress;
        t.c = &c;
        t.started = start;
    }
    // The time is passed in, counted from start, so a run of many seconds is tested without
    // waiting.
    std::string at(double seconds)
    {
        return progress_text(t, start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds)));
    }
};

} // namespace

TEST(terminal, progress_line_before_sizes_are_known_names_no_size)
{
    run_shown r;
    const std::string line = r.at(0.3);
    EXPECT_EQ(line.find("0 bytes of 0 bytes"), std::string::npos) << line;
    // The whole line is compared, which also shows that no estimate is given here; the check above
    // only names the wording to be ruled out.
    EXPECT_EQ(line, "fixkit: compared 0 bytes of TARGET, 0 bytes of SOURCE; 0 chunks differ, 0 bytes carried");
}

// A run of 10 s: SOURCE compared in its first 2 s (the source side runs ahead of the link),
// 100 chunks found differing, carried at 10 chunks a second. The estimate follows what is
// still to carry at the recent rate, and there is none before a basis.
TEST(terminal, progress_line_estimates_from_what_is_left_to_carry_at_the_recent_rate)
{
    run_shown r;
    constexpr std::int64_t chunks = 1000;
    r.progress.source_size = chunks * CHUNK_SIZE;
    r.progress.target_size = chunks * CHUNK_SIZE;
    struct moment {
        double at;
        std::int64_t compared, differing, carried_chunks;
        const char* left; // the estimate shown, or "" for none
    };
    // From 2 s on, the estimate is the chunks left divided by 10 a second: 100 - 20 = 80 gives 8
    // s, 100 - 80 = 20 gives 2 s.
    const moment moments[] = {
        {0.25, 125, 13, 2, ""},   // no basis yet
        {1.0, 500, 50, 10, ""},
        {2.0, 1000, 100, 20, "8 s left"},
        {4.0, 1000, 100, 40, "6 s left"},
        {6.0, 1000, 100, 60, "4 s left"},
        {8.0, 1000, 100, 80, "2 s left"},
    };
    // Multiples of 0.25 are exact in a double, so the loop meets the listed times exactly and ==
    // can be used below. The line is asked for at each step, so the estimate is tested under
    // regular calls rather than six distant ones.
    for (double at = 0.25; at <= 8.0; at += 0.25) {
        const moment* m = nullptr;
        for (const moment& each : moments)
            if (each.at == at)
                m = &each;
        // Between the moments, the counts move on linearly from the last one.
        const moment& before = [&]() -> const moment& {
            // The first moment is a sound default, as the loop starts at its time.
            const moment* last = &moments[0];
            for (const moment& each : moments)
                if (each.at <= at)
                    last = &each;
            return *last;
        }();
        const moment* after = nullptr;
        for (const moment& each : moments)
            if (each.at > at && !after)
                after = &each;
        // At 3 s, halfway between the rows for 2 s and 4 s, the carried chunks are 20 + 20 * 1 / 2
        // = 30. Fractions are cut off: at 0.5 s, differing is 13 + 12 = 25. After the last moment
        // there is nothing to move towards, so a is returned and the 0 passed for b goes unused.
        auto between = [&](std::int64_t a, std::int64_t b) {
            return !after || at == before.at ? a
                                             : a + static_cast<std::int64_t>(static_cast<double>(b - a) * (at - before.at) /
                                                                             (after->at - before.at));
        };
        r.progress.source_compared = between(before.compared, after ? after->compared : 0);
        r.progress.target_compared = r.progress.source_compared.load();
        r.progress.differing = between(before.differing, after ? after->differing : 0);
        // The connection counts bytes, so whole chunks are converted.
        r.c.bytes_received = between(before.carried_chunks, after ? after->carried_chunks : 0) * CHUNK_SIZE;
        const std::string line = r.at(at);
        if (!m)
            continue;
        // The comma and space are part of the expected ending, so "18 s left" cannot pass for "8 s
        // left".
        if (*m->left == '\0')
            EXPECT_EQ(line.find(" left"), std::string::npos) << at << " s: " << line;
        else
            EXPECT_TRUE(line.ends_with(std::string(", ") + m->left)) << at << " s: " << line;
    }
}
