// The strings of --json: any bytes in, a JSON string out that gives the same bytes back
// through Python's surrogateescape, and base64 beside for a name that is not UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace {

// The bytes back from a JSON string as Python's json.loads and os.fsencode give them: a
// character as UTF-8, a lone surrogate U+DC80..U+DCFF as the byte it stands for. "?" marks
// what no string of json_string should hold.
std::string decoded(const std::string& json)
{
    // Looking at the size first keeps front() and back() off an empty string, and keeps a lone
    // quote from counting as both ends. No input in these tests is "?" alone, so a rejected string
    // cannot pass for a match.
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
        return "?";
    std::string out;
    // The loop leaves out the quotes at both ends. Its bound also means that i + 1 is a valid
    // index, so the read after a backslash stays inside the string.
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        // Where char is signed, bytes from 0x80 up are negative and would be refused below as
        // control characters.
        const auto byte = static_cast<unsigned char>(json[i]);
        if (byte < 0x20 || byte == '"')
            return "?"; // unescaped
        if (byte != '\\') {
            out += json[i];
            continue;
        }
        const char e = json[++i];
        // The two strings run in parallel: the letter after the backslash is looked up in the
        // first, and the character at the same place in the second is its meaning. For \n, 'n' is
        // at index 5, and meant[5] is the newline.
        const std::string simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
        if (const std::size_t at = simple.find(e); at != std::string::npos) {
            out += meant[at];
            continue;
        }
        // Here i stands on the 'u'. The bound makes sure that four characters follow it for substr
        // to take.
        if (e != 'u' || i + 4 >= json.size())
            return "?";
        const unsigned code = static_cast<unsigned>(std::stoul(json.substr(i + 1, 4), nullptr, 16));
        // This leaves i on the last digit, and the loop's own step then moves past it.
        i += 4;
        if (code >= 0xdc80 && code <= 0xdcff)
            out += static_cast<char>(code - 0xdc00);
        else if (code < 0x80)
            out += static_cast<char>(code);
        else
            return "?"; // json_string escapes nothing else
    }
    return out;
}

} // namespace

TEST(json, string_escapes_controls_and_gives_each_byte_of_invalid_utf8_as_a_lone_surrogate)
{
    struct string_case {
        const char* what;
        std::string in, json;
        bool utf8;
    };
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the string, which a plain literal would end there.
    // Expected texts with real UTF-8 bytes are ordinary literals, since a raw one would keep \xc3
    // as four characters. "\x98" and "A" stand apart because A is a hex digit and would join the
    // escape.
    const string_case cases[] = {
        {"empty", "", R"("")", true},
        {"plain", "a/b c", R"("a/b c")", true},
        {"a quote and a backslash", R"(a"b\c)", R"("a\"b\\c")", true},
        {"newline, tab, CR, BS, FF", "a\nb\tc\rd\be\f", R"("a\nb\tc\rd\be\f")", true},
        {"other controls and DEL", "\x01\x1f\x7f", R"("\u0001\u001f\u007f")", true},
        {"NUL", "a\0b"s, R"("a\u0000b")", true},
        {"valid UTF-8 of two, three and four bytes kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
        {"the largest character, U+10FFFF", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", true},
        {"U+2028, valid in a JSON string", "\xe2\x80\xa8", "\"\xe2\x80\xa8\"", true},
        {"bytes FF FE", "\xff\xfe", R"("\udcff\udcfe")", false},
        {"lone continuation bytes", "a\x80\xbf", R"("a\udc80\udcbf")", false},
        {"overlong slash, C0 AF", "\xc0\xaf", R"("\udcc0\udcaf")", false},
        {"overlong of three bytes, E0 80 AF", "\xe0\x80\xaf", R"("\udce0\udc80\udcaf")", false},
        {"overlong of four bytes, F0 80 80 AF", "\xf0\x80\x80\xaf", R"("\udcf0\udc80\udc80\udcaf")", false},
        {"a surrogate in UTF-8, ED A0 80", "\xed\xa0\x80", R"("\udced\udca0\udc80")", false},
        {"past U+10FFFF, F4 90 80 80", "\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")", false},
        {"bytes F5 to FF", "\xf5\xf8\xfc\xff", R"("\udcf5\udcf8\udcfc\udcff")", false},
        {"cut off at the end, two of three", "a\xe2\x82", R"("a\udce2\udc82")", false},
        {"cut off at the end, one of two", "\xc3", R"("\udcc3")", false},
        {"cut off before an ASCII byte", "\xf0\x9f\x98" "A", R"("\udcf0\udc9f\udc98A")", false},
        {"valid after invalid", "\xff\xc3\xa9", "\"\\udcff\xc3\xa9\"", false},
    };
    for (const string_case& c : cases) {
        const std::string json = json_string(c.in);
        EXPECT_EQ(json, c.json) << c.what;
        EXPECT_EQ(decoded(json), c.in) << c.what;
        EXPECT_EQ(is_utf8(c.in), c.utf8) << c.what;
    }
}

TEST(json, every_byte_pair_decodes_back_to_itself)
{
    // The counters are wider than a byte: an unsigned char would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b) {
            // The 'x' puts an ASCII byte after the pair, so a sequence of three or four bytes is
            // cut short in the middle of the string, not at its end.
            const std::string in = {static_cast<char>(a), static_cast<char>(b), 'x'};
            // ASSERT stops at the first bad pair, where EXPECT could print up to 65536 failures.
            ASSERT_EQ(decoded(json_string(in)), in) << a << " " << b;
        }
}

TEST(json, base64_pads_to_whole_groups)
{
    // Lengths 0 to 4 meet each remainder by three: one byte over takes two "=", two bytes over
    // take one. FF FE gives the six-bit values 63, 63 and 56, hence "//4=" in the alphabet with
    // "/". The last input has its length given because it starts with a NUL; its values 0, 1, 2, 3
    // are "ABCD".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="},
        {std::string("\0\x10\x83", 3), "ABCD"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base64(in), out) << in;
}

TEST(json, objects_name_a_path_that_is_not_utf8_in_base64_too)
{
    // The bytes 64 2F FF are "ZC//" in base64. No message or status is set here, and the object
    // must leave both keys out.
    json_entry e;
    e.path = "d/\xff";
    e.kind = "file";
    e.action = "repaired";
    e.chunks = 2;
    e.mode_fixed = e.time_fixed = true;
    EXPECT_EQ(json_entry_object(e),
              R"({"path":"d/\udcff","path_base64":"ZC//","kind":"file","action":"repaired","chunks":2,"fixed":["mode","time"]})");
    // A valid path gets no path_base64, and the unset kind, chunks and fixed are left out too.
    json_entry failed;
    failed.path = "a";
    failed.action = "failed";
    failed.message = "cannot open 'a'";
    failed.status = 1;
    EXPECT_EQ(json_entry_object(failed), R"({"path":"a","action":"failed","message":"cannot open 'a'","status":1})");
    const std::string path = "x";
    EXPECT_EQ(json_message_object("warning", "skipped x", &path), R"({"message":"skipped x","level":"warning","path":"x"})");
    json_counts n;
    n.compared = 3;
    n.equal = 2;
    n.would_fail = 1;
    EXPECT_EQ(json_summary_object(n, 100, true, 0, ""),
              R"({"summary":{"compared":3,"equal":2,"repaired":0,"created":0,"deleted":0,"failed":0,"partly":0,)"
              R"("only_in_target":0,"skipped":0,"would_fail":1},"carried":100,"dry_run":true,"status":0})");
    // Counts are written even at zero, unlike the unset fields of an entry. The error key comes
    // only with a text: the call above passes an empty one and has no such key.
    EXPECT_EQ(json_summary_object(json_counts{}, 0, false, 4, "lost"),
              R"({"summary":{"compared":0,"equal":0,"repaired":0,"created":0,"deleted":0,"failed":0,"partly":0,)"
              R"("only_in_target":0,"skipped":0,"would_fail":0},"carried":0,"dry_run":false,"status":4,"error":"lost"})");
}
