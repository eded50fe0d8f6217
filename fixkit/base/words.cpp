/*
 * Splits text into words by quoting rules like a shell's, cuts a host from the path after it, and
 * quotes a word for a shell. The functions keep no state between calls.
 */
#include "base/words.h"

#include <cstring>

// An unclosed quote gives false, with the words found before it left in the vector. Pieces that
// touch join: a'b c'd is the one word ab cd.
bool split_words(const std::string& text, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == ' ' || ch == '\t' || ch == '\n') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else if (ch == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string::npos)
                return false;
            word += text.substr(i + 1, close - i - 1);
            i = close;
            // Set even when nothing stood between the quotes, so that '' yields an empty word.
            in_word = true;
        } else if (ch == '"') {
            for (++i;; ++i) {
                if (i >= text.size())
                    return false;
                if (text[i] == '"')
                    break;
                // Before any other letter the backslash stays: "a\tb" keeps it.
                if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"\\$`\n", text[i + 1]))
                    ++i;
                word += text[i];
            }
            in_word = true;
        } else if (ch == '\\') {
            if (i + 1 < text.size())
                word += text[++i];
            in_word = true;
        } else {
            word += ch;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(word);
    return true;
}

endpoint parse_endpoint(const std::string& text)
{
    // A bracketed host, "[addr]:" or "user@[addr]:", where nothing ends the host before it.
    std::size_t start = std::string::npos;
    if (text.starts_with("["))
        start = 0;
    else if (const std::size_t at = text.find("@["); at != std::string::npos && text.find_first_of(":/") > at)
        start = at + 1;
    // The brackets protect colons in the host: me@[::1]:/srv gives me@::1 and /srv. A slash before
    // the closing bracket makes the whole text a path.
    if (start != std::string::npos) {
        const std::size_t close = text.find("]:", start);
        if (close == std::string::npos || text.find('/', start) < close)
            return {"", text};
        return {text.substr(0, start) + text.substr(start + 1, close - start - 1), text.substr(close + 2)};
    }
    const std::size_t colon = text.find(':');
    // A slash before the colon means a path, so ./a:b has no host.
    if (colon == std::string::npos || colon == 0 || text.find('/') < colon)
        return {"", text};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// A quote inside closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s',
// which split_words reads back as it's.
std::string shell_quoted(const std::string& word)
{
    std::string out = "'";
    for (char ch : word)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}
