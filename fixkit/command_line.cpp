/*
 * Turns command line text into words and endpoints, and words back into quoted text. split_words
 * goes through the text once with one growing word and a flag for whether a word has begun.
 * parse_endpoint decides by where the first @, slash and colon stand. shell_quoted is the reverse
 * of the splitting: split_words gives its result back as one word.
 */
#include "command_line.h"

#include <cstring>

bool split_words(const std::string& text, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    // Kept apart from word being empty, so that '' still yields an empty argument.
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
            in_word = true;
        } else if (ch == '"') {
            for (++i;; ++i) {
                if (i >= text.size())
                    return false;
                if (text[i] == '"')
                    break;
                // Before other characters the backslash stays in the word itself.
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
    const std::size_t at = text.find('@');
    // An @ counts only before the first slash; without a slash find gives npos, which lies above
    // it. user@[::1]:/x gives host user@::1 and path /x.
    const std::size_t host_start = at != std::string::npos && at < text.find('/') ? at + 1 : 0;
    if (host_start < text.size() && text[host_start] == '[') {
        const std::size_t close = text.find("]:", host_start);
        if (close != std::string::npos)
            return {text.substr(0, host_start) + text.substr(host_start + 1, close - host_start - 1),
                    text.substr(close + 2)};
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || text.find('/') < colon)
        return {"", text};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string shell_quoted(const std::string& word)
{
    std::string out = "'";
    // No quote can stand inside single quotes, so they are closed, an escaped one added, and
    // opened again: it's becomes 'it'\''s'.
    for (char ch : word)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}
