/*
 * Turns the arguments of the repair command into a command_line, or prints why it cannot and gives
 * the exit status. parse_repair takes the environment's settings first, then walks argv once:
 * take_flag tries the options without a value, take_valued the others, and what is no option is
 * kept as a name. How options go together is checked after the walk, since they may stand in any
 * order. Last, secrets in argv are overwritten and take_names works out SOURCE and TARGET. In the
 * steps that can stop the run an empty optional means go on, and a value is what main returns.
 */
#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/text.h"
#include "lists.h"
#include "link/pace.h"
#include "web/plan.h"
#include "wire/packed.h"

namespace {

// Printed with fputs, not as a format, so a % in this text or in REPAIR_HELP needs no doubling.
constexpr char USAGE[] = R"(usage: fixkit repair [--in-place | --keep] [-n] [-q] [--json] [--times] [--allow-shrink] [--timeout SECONDS]
                     [--compress[=LEVEL]] [--streams N] [--bwlimit RATE] [--ssh COMMAND] [--remote-bin DIR]
                     SOURCE TARGET
       fixkit repair [options] [--hashlist URL-OR-FILE] [--cacert FILE] [--header 'NAME: VALUE' | @FILE] URL TARGET
       fixkit repair -r [--delete] [--in-place] [-n] [-q] [--times] [--shard K/N] [--files-from FILE [--from0]]
                     [--exclude PATTERN] [--include PATTERN] [--exclude-from FILE] [...] SOURCE TARGET
       fixkit publish FILE [NAME]
       fixkit serve
       fixkit --help | --version
)";

constexpr char REPAIR_HELP[] = R"(Repairs TARGET, a damaged copy of SOURCE, by moving only the 32 KiB chunks that differ.
TARGET gets SOURCE's content: give the intact copy first. Try -n first.
SOURCE and TARGET are local paths or [user@]host:path as scp writes them ([::1]:path,
host:~/x, host:relative from the remote home); at most one is remote, reached by ssh.
A local name with a colon before any slash is reached as ./a:b. A TARGET that is not
there is made whole.

  -r, --recursive   SOURCE is a directory: make TARGET's tree equal to it, file by file
                    (a trailing slash on either makes no difference)
  --delete          with -r: remove what is only in TARGET's tree (-n lists it)
  --shard K/N       with -r: take only shard K (0 to N-1) of the tree's entries, dealt by a hash
                    of each path: N runs, one a shard, make the tree one run makes
  --files-from FILE with -r: only the paths FILE lists from SOURCE's root, one a line
                    (-: standard input), and all beneath a listed directory
  --from0           the list's paths end with a NUL, not a newline (find -print0)
  --exclude PATTERN with -r: leave out the entries PATTERN matches: neither repaired nor
                    deleted (* and ? within a name, ** across directories, a trailing /
                    for directories only; with a /, matched against the path from the root)
  --include PATTERN take what PATTERN matches: the first pattern that matches decides
  --exclude-from FILE  the patterns of FILE, one a line (+ PATTERN includes)
  --in-place        write only the differing chunks into TARGET itself (no free space
                    needed; an interrupted repair is finished by the same command)
  --keep            leave TARGET as it is and the verified repair beside it, TARGET_fixed
  -n, --dry-run     compare only: report the chunks and bytes that differ and what the
                    repair would do or meet, write nothing
  -q, --quiet       print only errors, notes and the verdict
  --json            print JSON Lines on standard output, an object for each entry and
                    message and a summary last, in place of the lines for people (see
                    JSON OUTPUT in the manual)
  --times           give the repaired file SOURCE's modification time (else the time
                    of the repair)
  --allow-shrink    let the repair cut TARGET where SOURCE is what TARGET begins with
                    (refused otherwise: a cut-off copy given as SOURCE by mistake)
  --timeout SECONDS give up when the other side sends and takes nothing for this long
                    (default 300, at least 10); from a URL, when a transfer brings less
                    than a chunk in that time
  --compress[=LEVEL]  carry the chunks zstd-compressed at LEVEL (1 to 19, 3 alone;
                    0: never). By default over ssh, only while the link is slower than
                    compressing would be worth, at level 1 or 3
  --streams N       carry the repair over N ssh connections at once (1 to 8, default 1),
                    for a link that one ssh cannot fill; each is a login of its own
  --bwlimit RATE    carry at most RATE bytes a second over the link, each way (over ssh,
                    all --streams together), or from a URL: a whole number, K (1024) or
                    M (1048576) after it where wanted, at least 1K. A repair with both
                    sides here has no link: it is not limited
  --ssh COMMAND     the ssh command and its options, split as a shell splits words
                    (default: $FIXKIT_SSH, or ssh)
  --remote-bin DIR  where fixkit is on the remote side (default: $FIXKIT_REMOTE_BIN, or
                    its PATH)

SOURCE may be an http:// or https:// URL: its hash list, sumscan's hashlist of the intact
file, is URL.hashlist, and only the chunks that differ are downloaded, each checked.
`fixkit publish FILE` writes FILE.hashlist and FILE.sums: with URL.sums beside the list, the
chunks that differ are looked for anywhere in TARGET, where data inserted or removed moved them.
  --hashlist URL-OR-FILE  the hash list is there instead (needed for a URL with a query)
  --cacert FILE     trust this CA's certificates in place of the system's
  --header 'NAME: VALUE'  send this header with every request to URL's host (a token); may
                    be repeated. @FILE: the headers in FILE, one a line, which ps never
                    shows (nor ~/.netrc, which gives a user name and password by host)

By default the repair is written as TARGET_fixed beside TARGET, flushed to the disk, read back
and compared with SOURCE, and only then renamed over TARGET. In place, all of TARGET is read
back at the end. The repaired file's modification time is the repair's.

Exit status:
  0  repaired, nothing to do, or a dry run done
  1  failed; TARGET is untouched (or, where it was not there, not made)
  2  a wrong command line
  3  failed in place; TARGET is partly repaired: run the same command again
  4  the connection was lost where TARGET's state is not known: run with -n to check
The manual: man fixkit
)";

// read_headers passes one less as its limit: a file of 65,535 bytes is taken, one of 65,536 is
// refused.
constexpr std::size_t MAX_HEADER_FILE = 64 << 10; // --header @FILE

// ps shows every process's arguments to every user: once read, the secrets of a URL in them,
// its user name and password and its query (a presigned URL's signature), are overwritten, as
// curl does. Until then they show, which --header @FILE and ~/.netrc avoid.
void hide_url(char* arg, std::size_t offset)
{
    const std::string_view text(arg + offset);
    const std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos)
        return;
    const std::size_t start = scheme + 3;
    // Where there is neither ? nor # this is the end of the text, which also bounds the search for
    // the host below and makes the last test false.
    const std::size_t query = std::min(text.find_first_of("?#", start), text.size());
    // Only the part before the first slash, ? or # is searched, so an @ in the path is not taken
    // for the end of a password. The last @ counts, so a password that holds one itself is covered
    // whole.
    const std::size_t at = text.substr(start, std::min(text.find('/', start), query) - start).rfind('@');
    if (at != std::string_view::npos)
        std::memset(arg + offset + start, '*', at);
    if (query + 1 < text.size())
        std::memset(arg + offset + query + 1, '*', text.size() - query - 1);
}

// The headers of --header @FILE, one a line; the reason it cannot, or "".
std::string read_headers(const std::string& path, std::vector<std::string>& into)
{
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return system_error("--header: cannot read", path, errno);
    std::string text;
    const int why = read_within(f, MAX_HEADER_FILE - 1, text);
    std::fclose(f);
    if (why != 0)
        return "--header: " + quoted(path) + (why != EFBIG ? " cannot be read" : " is too large for a file of headers");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.ends_with("\r"))
            line.pop_back();
        if (line.empty())
            continue;
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from being negative where char is
        // signed and so taken for control characters. A tab may stand in a header's value.
        const bool control = std::any_of(line.begin(), line.end(), [](char ch) {
            return (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f;
        });
        if (line.find(':') == std::string::npos || control)
            return "--header: " + quoted(path) + " holds a line that is not 'NAME: VALUE'";
        // Headers are added to those already there, so several --header options, from files or the
        // command line, add up in the order given.
        into.push_back(line);
    }
    return "";
}

} // namespace

void print_help()
{
    std::fputs(USAGE, stdout);
    std::fputs(REPAIR_HELP, stdout);
}

// With an empty text only the usage is printed. The status is returned so that a caller can print
// and leave in one statement, whether it returns an int or an optional.
int usage_error(const std::string& text)
{
    if (!text.empty())
        std::fprintf(stderr, "fixkit: %s\n", text.c_str());
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}

namespace {

// Where secrets stand in argv: the argument, and where in it they begin.
struct argv_secrets {
    // Both are gathered during the walk and overwritten after it. They are kept apart because a
    // header is starred from its offset to its end, while hide_url leaves a URL's host and path
    // readable.
    std::vector<std::pair<int, std::size_t>> urls, headers;
};

// An option's value, given as --name VALUE or --name=VALUE, at argv[i]: i moves past it.
struct value_reader {
    int argc;
    char** argv;
    // The loop counter of parse_repair itself, by reference: when read takes the next argument as
    // the value, the loop does not see that argument again as an option or a name.
    int& i;
    const std::string& a;
    bool read(const char* name, std::string& out) const
    {
        // The form with = is tried first and leaves i alone; its value may be empty, which callers
        // that need one must check for themselves.
        const std::string with = std::string(name) + "=";
        if (a.starts_with(with)) {
            out = a.substr(with.size());
            return true;
        }
        // An option that is the last argument has no value. Otherwise the next argument is taken
        // whatever it looks like, even with a leading dash.
        if (a != name || i + 1 >= argc)
            return false;
        out = argv[++i];
        return true;
    }
    // Where the value's text begins in argv, once read has read it.
    std::pair<int, std::size_t> at(const char* name) const
    {
        // a is still the option as it was given, though read may have moved i. For "--hashlist
        // URL" i is by now at the URL, so the offset is 0; for "--hashlist=URL" it is 11, ten
        // characters of name and the equals sign.
        return a == name ? std::pair<int, std::size_t>{i, 0} : std::pair<int, std::size_t>{i, std::strlen(name) + 1};
    }
};

// A whole number in text, within least and most: false for anything else (" 4", "+3").
bool whole_number(const std::string& text, int least, int most, int& out)
{
    // from_chars skips no blanks and takes no plus sign, and a number too large for an int is an
    // error. The test of end refuses anything left over, such as the x of "4x". out may have been
    // written even where the result is false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out >= least && out <= most;
}

// A rate in bytes a second: a whole number with K (1024) or M (1048576) after it where wanted,
// from PACE_LEAST to PACE_MOST; false for anything else ("1.5M", "1KB", "+1K").
bool byte_rate(const std::string& text, std::int64_t& out)
{
    std::int64_t unit = 1;
    std::size_t digits = text.size();
    if (digits > 0 && (text.back() == 'K' || text.back() == 'k'))
        unit = 1024;
    else if (digits > 0 && (text.back() == 'M' || text.back() == 'm'))
        unit = 1 << 20;
    // The letter is left out of what is parsed: "8K" gives n = 8 and 8192 bytes a second. A letter
    // alone leaves no digits, which from_chars refuses.
    digits -= unit > 1 ? 1 : 0;
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + digits, n);
    // PACE_MOST is divided rather than n multiplied, so that a huge number cannot overflow before
    // it is refused.
    if (error != std::errc() || end != text.data() + digits || n < 1 || n > PACE_MOST / unit)
        return false;
    out = n * unit;
    return out >= PACE_LEAST;
}

// The name must end there or be followed by =, so --exclude does not match --exclude-from, nor
// --hashlist a longer word. The order of the tests in take_valued therefore does not matter.
bool is(const std::string& a, const char* name) { return a == name || a.starts_with(std::string(name) + "="); }

// An option that takes no value; false where a is none of them.
bool take_flag(const std::string& a, command_line& cl)
{
    // A row of the table: the option's name, its other spelling or null, and the field of cl it
    // sets. Whole arguments are compared, so "-nq" or "--quiet=1" matches no row and ends in
    // take_valued as an unknown option.
    struct flag {
        const char *name, *other;
        bool* field;
    };
    const flag flags[] = {
        {"--in-place", nullptr, &cl.options.in_place},   {"--keep", nullptr, &cl.options.keep},
        {"-n", "--dry-run", &cl.options.dry_run},       {"-q", "--quiet", &cl.quiet},
        {"--allow-shrink", nullptr, &cl.options.allow_shrink}, {"-r", "--recursive", &cl.recursive},
        {"--delete", nullptr, &cl.remove},              {"--times", nullptr, &cl.options.times},
        {"--from0", nullptr, &cl.from0},
        {"--json", nullptr, &cl.json},
    };
    for (const flag& f : flags)
        if (a == f.name || (f.other && a == f.other)) {
            *f.field = true;
            return true;
        }
    return false;
}

// An option with a value, a at argv[i]; a status where it is wrong, or unknown.
std::optional<int> take_valued(const value_reader& value, command_line& cl, argv_secrets& secrets)
{
    const std::string& a = value.a;
    std::string given;
    if (is(a, "--ssh")) {
        if (!value.read("--ssh", given))
            return usage_error("--ssh needs a command");
        if (!split_words(given, cl.peer.ssh) || cl.peer.ssh.empty())
            return usage_error("--ssh: no command, or an unfinished quote");
    } else if (is(a, "--remote-bin")) {
        // An empty value is accepted here, unlike with --hashlist and --cacert, so "--remote-bin="
        // undoes what FIXKIT_REMOTE_BIN has set.
        if (!value.read("--remote-bin", cl.peer.remote_bin))
            return usage_error("--remote-bin needs a directory");
    } else if (is(a, "--hashlist")) {
        if (!value.read("--hashlist", cl.web_options.hash_list) || cl.web_options.hash_list.empty())
            return usage_error("--hashlist needs a URL or a file");
        secrets.urls.push_back(value.at("--hashlist"));
    } else if (is(a, "--cacert")) {
        if (!value.read("--cacert", cl.web_options.cacert) || cl.web_options.cacert.empty())
            return usage_error("--cacert needs a file");
    } else if (is(a, "--header")) {
        const bool read = value.read("--header", given);
        // With @FILE the command line shows only the file's name, so nothing is noted in secrets;
        // a header given directly is noted below.
        if (read && given.starts_with("@")) {
            if (std::string why = read_headers(given.substr(1), cl.web_options.headers); !why.empty())
                return usage_error(why);
        } else if (!read || given.find(':') == std::string::npos || given.find_first_of("\r\n") != std::string::npos) {
            // A line break inside the value would end the header and begin another one in the
            // request.
            return usage_error("--header needs 'NAME: VALUE' on one line, or @FILE");
        } else {
            cl.web_options.headers.push_back(given);
            secrets.headers.push_back(value.at("--header"));
        }
    } else if (is(a, "--compress")) {
        // The level only after "=": a word after --compress is SOURCE.
        int level = COMPRESS_DEFAULT_LEVEL;
        // i is not moved in either form. "--compress=0" means never and "--compress=auto" restores
        // what parse_repair sets before the walk, so the last --compress given decides.
        if (a != "--compress") {
            given = a.substr(std::strlen("--compress="));
            if (given == "auto")
                level = COMPRESS_AUTO;
            else if (!whole_number(given, 0, COMPRESS_MAX_LEVEL, level))
                return usage_error("--compress=LEVEL needs a level from 0 (never) to " + std::to_string(COMPRESS_MAX_LEVEL) +
                                   ", or auto");
        }
        cl.options.compress = level;
    } else if (is(a, "--shard")) {
        // A missing value and a value without a slash both end as npos, and so in the same
        // message.
        const std::size_t slash = value.read("--shard", given) ? given.find('/') : std::string::npos;
        int shard = 0, shards = 0;
        // N is read first because it bounds K: "2/4" gives shards = 4, then shard = 2 within 0 to
        // 3, while "4/4" is refused. With "1/2/3" the part after the first slash is "2/3", which
        // is no whole number.
        if (slash == std::string::npos || !whole_number(given.substr(slash + 1), 1, static_cast<int>(MAX_SHARDS), shards) ||
            !whole_number(given.substr(0, slash), 0, shards - 1, shard))
            return usage_error("--shard needs K/N: shard K, from 0 to N-1, of N, from 1 to " + std::to_string(MAX_SHARDS));
        cl.select.shard = static_cast<std::uint32_t>(shard);
        cl.select.shards = static_cast<std::uint32_t>(shards);
    } else if (is(a, "--files-from")) {
        // Only the name is kept here: how the list is split depends on --from0, which may come
        // later on the command line, so parse_repair reads it after the walk.
        if (!value.read("--files-from", cl.files_from) || cl.files_from.empty())
            return usage_error("--files-from needs a file, or - for standard input");
    } else if (is(a, "--exclude") || is(a, "--include")) {
        const bool include = is(a, "--include");
        const char* name = include ? "--include" : "--exclude";
        if (!value.read(name, given))
            return usage_error(std::string(name) + " needs a pattern");
        if (std::string why = add_pattern(cl.select, include, given); !why.empty())
            return usage_error(std::string(name) + ": " + why);
    } else if (is(a, "--exclude-from")) {
        if (!value.read("--exclude-from", given) || given.empty())
            return usage_error("--exclude-from needs a file");
        // Read at once, unlike the list of --files-from: the first pattern that matches decides,
        // so the file's patterns must stand among those of --exclude and --include in the order of
        // the command line.
        if (std::string why = read_exclude_from(given, cl.select); !why.empty())
            return usage_error(why);
    } else if (is(a, "--streams")) {
        if (!value.read("--streams", given) || !whole_number(given, 1, MAX_STREAMS, cl.peer.streams))
            return usage_error("--streams needs a number of connections from 1 to " + std::to_string(MAX_STREAMS));
    } else if (is(a, "--bwlimit")) {
        if (!value.read("--bwlimit", given) || !byte_rate(given, cl.peer.bwlimit))
            return usage_error("--bwlimit needs a rate in bytes a second, at least 1K: a whole number, with K (1024) "
                               "or M (1048576) after it where wanted");
    } else if (is(a, "--timeout")) {
        if (!value.read("--timeout", given) || !whole_number(given, LEAST_TIMEOUT_S, INT32_MAX, cl.timeout_s))
            return usage_error("--timeout needs a whole number of seconds, at least " + std::to_string(LEAST_TIMEOUT_S));
        // A timeout that was asked for counts from the start, even before the other side has begun
        // to answer.
        cl.peer.timeout_from_start = true;
    } else {
        return usage_error("unknown option '" + a + "'");
    }
    return std::nullopt;
}

// The two names, SOURCE and TARGET, into cl, and how they and the options go together; a
// status where they do not.
std::optional<int> take_names(const std::vector<std::string>& names, command_line& cl)
{
    // Kept as typed, for messages; for a URL it is replaced just below by the form fit to print.
    cl.source_text = names[0];
    cl.target_text = names[1];
    cl.web = is_web_url(names[0]);
    if (cl.web) // a password in the URL is not printed
        cl.source_text = web_url_shown(names[0]);
    // For a URL the path is the whole URL, so the tests further down for an empty or overlong path
    // hold for it as well.
    cl.source = cl.web ? endpoint{web_host(names[0]), names[0]} : parse_endpoint(names[0]);
    cl.target = parse_endpoint(names[1]);
    const bool web_options_given = !cl.web_options.hash_list.empty() || !cl.web_options.cacert.empty() ||
                                   !cl.web_options.headers.empty();
    if (!cl.web && web_options_given)
        return usage_error("--hashlist, --cacert and --header go with a URL as SOURCE");
    if (cl.web && cl.recursive)
        return usage_error("-r does not go with a URL: a web server lists no tree");
    // Told before the general rule that at most one side may be remote, so that a URL gets the
    // message that fits it.
    if (cl.web && !cl.target.host.empty())
        return usage_error("with a URL as SOURCE, TARGET is a file here");
    // The hash list's default name is the URL with .hashlist after it, which would land inside the
    // query or the fragment.
    if (cl.web && cl.web_options.hash_list.empty() && url_has_query(names[0]))
        return usage_error("SOURCE has a query string or a fragment: name its hash list with --hashlist");
    if (cl.web && is_web_url(names[1]))
        return usage_error("TARGET cannot be a URL: a web server is only read");
    cl.web_options.url = names[0];
    // Copied only now, with the walk over, because --timeout and --bwlimit may stand after the
    // URL.
    cl.web_options.timeout_s = cl.timeout_s;
    cl.web_options.bwlimit = cl.peer.bwlimit;
    if (!cl.source.host.empty() && !cl.target.host.empty())
        return usage_error("at most one of SOURCE and TARGET may be remote");
    // "--streams 1" is what happens anyway, so it passes with two local paths or a URL; only more
    // than one needs an ssh connection to multiply.
    if (cl.peer.streams > 1 && (cl.web || (cl.source.host.empty() && cl.target.host.empty())))
        return usage_error("--streams goes with a SOURCE or TARGET reached by ssh");
    if (cl.source.path.empty() || cl.target.path.empty())
        return usage_error("SOURCE and TARGET need a path");
    if (cl.source.path.size() > MAX_PATH_BYTES || cl.target.path.size() > MAX_PATH_BYTES ||
        cl.source.path.find('\0') != std::string::npos)
        return usage_error("a path of more than " + std::to_string(MAX_PATH_BYTES) + " bytes");
    return std::nullopt;
}

// Two names exactly: any other count is told, with the ones left over.
std::optional<int> count_names(const std::vector<std::string>& names)
{
    // What follows in parse_repair and take_names reads names[0] and names[1] without looking, and
    // relies on this test.
    if (names.size() == 2)
        return std::nullopt;
    if (names.size() < 2)
        return usage_error(names.empty() ? "" : "no TARGET: give SOURCE, the intact copy, then TARGET");
    // The names left over are quoted as for a shell, so that one with a blank in it can be told
    // from two: for a, b and "c d" the message says 1 more and shows the third as one word.
    std::string extra;
    for (std::size_t i = 2; i < names.size(); ++i)
        extra.append(" ").append(shell_quoted(names[i]));
    return usage_error("two operands, SOURCE and TARGET, and " + std::to_string(names.size() - 2) + " more:" + extra +
                       " (one file at a time; options go before SOURCE or anywhere)");
}

} // namespace

std::optional<int> parse_repair(int argc, char** argv, command_line& cl)
{
    // The environment comes before the walk, so --ssh and --remote-bin override it. An empty
    // FIXKIT_SSH counts as not set.
    if (const char* setting = std::getenv("FIXKIT_SSH"); setting && *setting && !split_words(setting, cl.peer.ssh))
        return usage_error("FIXKIT_SSH has an unfinished quote");
    if (const char* setting = std::getenv("FIXKIT_REMOTE_BIN"); setting)
        cl.peer.remote_bin = setting;
    cl.options.compress = COMPRESS_AUTO;
    std::vector<std::string> names;
    // Runs parallel to names, an index for each, since options between the names shift their
    // places in argv.
    std::vector<int> name_args; // where each name is in argv
    argv_secrets secrets;
    bool options_end = false;
    // argv[0] is the program and argv[1] the word repair, which main has already matched.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // A lone "-" and an empty argument are names, not options, and so is everything after
        // "--", which lets a path begin with a dash.
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            names.push_back(a);
            name_args.push_back(i);
        } else if (a == "--") {
            options_end = true;
        } else if (a == "--help" || a == "-h") {
            print_help();
            return 0;
        } else if (!take_flag(a, cl)) {
            if (std::optional<int> status = take_valued({argc, argv, i, a}, cl, secrets))
                return status;
        }
    }
    if (std::optional<int> status = count_names(names))
        return status;
    // A password is asked on a terminal, and waited for; elsewhere nothing answers it.
    if (isatty(STDIN_FILENO) != 1)
        cl.peer.timeout_from_start = true;
    if (cl.remove && !cl.recursive)
        return usage_error("--delete goes with -r: it removes what is only in TARGET's tree");
    // Refused before the list is opened, so a repair of one file does not first wait for a list on
    // standard input.
    if (!cl.recursive && (selection_narrows(cl.select) || !cl.files_from.empty() || cl.from0))
        return usage_error("--shard, --files-from, --from0, --exclude and --include go with -r: they choose a tree's entries");
    if (cl.from0 && cl.files_from.empty())
        return usage_error("--from0 goes with --files-from");
    if (!cl.files_from.empty())
        if (std::string why = read_files_from(cl.files_from, cl.from0, cl.select); !why.empty())
            return usage_error(why);
    if (cl.recursive && cl.options.keep)
        return usage_error("--keep does not go with -r");
    if (cl.options.keep && cl.options.in_place)
        return usage_error("--keep and --in-place do not go together: in place there is no copy to keep");
    // names and cl hold copies made during the walk, so overwriting argv takes nothing from the
    // repair. The length stops before the closing NUL, which must stay.
    for (const auto& [arg, offset] : secrets.headers)
        std::memset(argv[arg] + offset, '*', std::strlen(argv[arg] + offset));
    // Only SOURCE can be a URL that is used, and the whole argument is the URL, hence the offset
    // 0. Whether it is one is known only now, when the first name is certain.
    if (is_web_url(names[0]))
        secrets.urls.emplace_back(name_args[0], 0);
    for (const auto& [arg, offset] : secrets.urls)
        hide_url(argv[arg], offset);
    return take_names(names, cl);
}
