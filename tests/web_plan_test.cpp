// What a web server says of its bytes, read before any is used, and the ranges asked of it.
#include <gtest/gtest.h>

#include <vector>

#include "wire/frames.h"
#include "web/plan.h"

namespace {

TEST(web_plan, reads_only_a_well_formed_content_range)
{
    struct row {
        const char* text;
        bool ok;
        std::int64_t first, last, size;
    };
    const row rows[] = {
        {"bytes 0-0/1", true, 0, 0, 1},
        {"bytes 32768-65535/100000", true, 32768, 65535, 100000},
        {" bytes 5-9/10\r\n", true, 5, 9, 10},
        {"bytes 5-9/*", true, 5, 9, -1},
        {"bytes */0", true, -1, -1, 0},
        {"bytes */123", true, -1, -1, 123},
        {"bytes */*", false, 0, 0, 0},
        {"bytes 5-9/9", false, 0, 0, 0},  // past the end it gives
        {"bytes 9-5/10", false, 0, 0, 0}, // backwards
        {"bytes 0-0/99999999999999999999", false, 0, 0, 0},
        {"bytes 0-0/72057594037927936", false, 0, 0, 0}, // MAX_FILE_SIZE
        {"bytes -1-5/10", false, 0, 0, 0},
        {"bytes +1-5/10", false, 0, 0, 0},
        {"bytes 1-5/1 0", false, 0, 0, 0},
        {"bytes 1-5/10x", false, 0, 0, 0},
        {"bytes 1 - 5/10", false, 0, 0, 0},
        {"bytes 1-5", false, 0, 0, 0},
        {"items 1-5/10", false, 0, 0, 0},
        {"bytes=1-5/10", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const row& r : rows) {
        content_range got;
        ASSERT_EQ(parse_content_range(r.text, got), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(got.first, r.first) << r.text;
            EXPECT_EQ(got.last, r.last) << r.text;
            EXPECT_EQ(got.size, r.size) << r.text;
        }
    }
}

// Chunks told in order, with the indexes compared meanwhile, give these spans.
TEST(web_plan, merges_near_chunks_into_bounded_spans)
{
    struct row {
        const char* what;
        std::vector<std::int64_t> needed;
        std::int64_t gap, max_count;
        std::vector<std::pair<std::int64_t, std::int64_t>> spans; // first, count
    };
    const row rows[] = {
        {"one", {7}, 1, 64, {{7, 1}}},
        {"adjacent", {3, 4, 5}, 1, 64, {{3, 3}}},
        {"across a gap of one", {3, 5}, 1, 64, {{3, 3}}},
        {"not across two", {3, 6}, 1, 64, {{3, 1}, {6, 1}}},
        {"no gap taken", {3, 5}, 0, 64, {{3, 1}, {5, 1}}},
        {"bounded", {0, 1, 2, 3, 4}, 1, 2, {{0, 2}, {2, 2}, {4, 1}}},
        {"a gap that would pass the bound", {0, 2}, 1, 2, {{0, 1}, {2, 1}}},
        {"one a span", {0, 1}, 1, 1, {{0, 1}, {1, 1}}},
    };
    for (const row& r : rows) {
        range_planner p;
        p.gap = r.gap;
        p.max_count = r.max_count;
        for (std::int64_t i : r.needed) {
            p.compared(i);
            p.need(i);
            p.compared(i + 1);
        }
        p.finish();
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        std::int64_t chunks = 0;
        for (const chunk_span& s : p.ready) {
            got.emplace_back(s.first, s.count);
            chunks += s.count;
        }
        EXPECT_EQ(got, r.spans) << r.what;
        EXPECT_EQ(p.planned, chunks) << r.what; // what is due to come
        EXPECT_FALSE(p.open) << r.what;
    }
}

TEST(web_plan, a_span_is_ready_once_no_later_chunk_can_join_it)
{
    range_planner p;
    p.gap = 1;
    p.need(10);
    p.compared(12); // chunk 12 could still join across 11
    EXPECT_TRUE(p.ready.empty());
    p.compared(13);
    ASSERT_EQ(p.ready.size(), 1u);
    EXPECT_EQ(p.ready.front().first, 10);
}

TEST(web_plan, names_the_server_and_the_file_without_secrets)
{
    struct row {
        const char* url;
        bool web, query;
        const char* host;
        const char* file;
        const char* origin; // where the user's headers may go
        const char* shown;
    };
    const row rows[] = {
        {"https://example.org/a/b/disk.img", true, false, "example.org", "disk.img", "https://example.org:443",
         "https://example.org/a/b/disk.img"},
        {"HTTP://user:secret@Example.org:8080/x.iso", true, false, "Example.org", "x.iso", "http://example.org:8080",
         "HTTP://Example.org:8080/x.iso"},
        {"http://u:p@ss@example.org/x@y", true, false, "example.org", "x@y", "http://example.org:80", "http://example.org/x@y"},
        {"http://[::1]:8080/x.iso", true, false, "[::1]", "x.iso", "http://[::1]:8080", "http://[::1]:8080/x.iso"},
        {"http://[::1]/x.iso", true, false, "[::1]", "x.iso", "http://[::1]:80", "http://[::1]/x.iso"},
        {"http://example.org:080/x", true, false, "example.org", "x", "http://example.org:80", "http://example.org:080/x"},
        {"https://bucket.s3.example/k?X-Amz-Signature=ab/cd", true, true, "bucket.s3.example", "k",
         "https://bucket.s3.example:443", "https://bucket.s3.example/k?\u2026"},
        {"https://example.org", true, false, "example.org", "example.org", "https://example.org:443", "https://example.org"},
        {"https://example.org/dir/#top", true, true, "example.org", "dir", "https://example.org:443",
         "https://example.org/dir/#\u2026"},
        {"https://user@example.org?a@b", true, true, "example.org", "example.org", "https://example.org:443",
         "https://example.org?\u2026"},
        {"https://example.org/x?", true, true, "example.org", "x", "https://example.org:443", "https://example.org/x?"},
        {"ftp://example.org/x", false, false, "example.org", "x", "", "ftp://example.org/x"},
        {"file:///etc/passwd", false, false, "", "passwd", "", "file:///etc/passwd"},
        {"host:path", false, false, "", "", "", "host:path"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(is_web_url(r.url), r.web) << r.url;
        EXPECT_EQ(url_has_query(r.url), r.query) << r.url;
        EXPECT_EQ(web_host(r.url), r.host) << r.url;
        EXPECT_EQ(web_file_name(r.url), r.file) << r.url;
        EXPECT_EQ(web_origin(r.url), r.origin) << r.url;
        EXPECT_EQ(web_url_shown(r.url), r.shown) << r.url;
    }
}

TEST(web_plan, a_hash_list_has_an_entry_for_every_chunk_and_the_empty_last)
{
    EXPECT_EQ(listed_chunks(0), 1);
    EXPECT_EQ(listed_chunks(1), 1);
    EXPECT_EQ(listed_chunks(CHUNK_SIZE - 1), 1);
    EXPECT_EQ(listed_chunks(CHUNK_SIZE), 2);
    EXPECT_EQ(listed_chunks(3 * std::int64_t{CHUNK_SIZE} + 5), 4);
}

} // namespace
