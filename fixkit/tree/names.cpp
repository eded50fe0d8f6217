/*
 * Holds a directory's names in one block of bytes, each ended by a zero, with a list of offsets to
 * where they start. Listing fills the block in the order the system gives and then sorts only the
 * offsets, by plain byte order. On failure or too many names the list comes back empty.
 */
#include "tree/names.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Bytes compare as unsigned and no locale plays a part; where one name begins the other, the
// shorter comes first, so "a" is before "ab".
bool name_before(std::string_view a, std::string_view b)
{
    const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return order < 0 || (order == 0 && a.size() < b.size());
}

// Keeps the order given, without sorting: "ab" and "c" get the offsets 0 and 3.
name_list names_of(const std::vector<std::string>& names)
{
    name_list out;
    for (const std::string& name : names) {
        out.starts.push_back(static_cast<std::uint32_t>(out.bytes.size()));
        out.bytes.insert(out.bytes.end(), name.begin(), name.end());
        out.bytes.push_back('\0');
    }
    return out;
}

listing list_directory(int fd, name_list& names, std::size_t room)
{
    names = {};
    // closedir closes the descriptor it was given, so it gets a copy and the caller's stays open.
    const int copy = dup(fd);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!dir) {
        const int why = errno;
        if (copy >= 0)
            close(copy);
        errno = why;
        return listing::failed;
    }
    rewinddir(dir); // the descriptor's position is shared with any listing before
    listing result = listing::done;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // starts at 0 and is read before closedir can change it.
    errno = 0;
    while (const dirent* e = readdir(dir)) {
        const std::size_t length = std::strlen(e->d_name);
        if ((length == 1 && e->d_name[0] == '.') || (length == 2 && e->d_name[0] == '.' && e->d_name[1] == '.'))
            continue;
        // A 16-byte name needs 21 bytes: itself, its zero and a 4-byte offset.
        if (names.held() + length + 1 + sizeof(std::uint32_t) > room) {
            result = listing::too_many;
            break;
        }
        names.starts.push_back(static_cast<std::uint32_t>(names.bytes.size()));
        names.bytes.insert(names.bytes.end(), e->d_name, e->d_name + length + 1);
    }
    const int why = errno;
    closedir(dir);
    if (result == listing::done && why != 0) {
        names = {};
        errno = why;
        return listing::failed;
    }
    if (result == listing::too_many) {
        names = {};
        return result;
    }
    const char* base = names.bytes.data();
    std::sort(names.starts.begin(), names.starts.end(),
              [base](std::uint32_t a, std::uint32_t b) { return name_before(base + a, base + b); });
    return listing::done;
}

std::string names_bound_text()
{
    // Names of 16 bytes, as most are.
    const std::size_t tenths = MAX_NAMES_HELD / (16 + 1 + sizeof(std::uint32_t)) / 100000;
    return std::to_string(MAX_NAMES_HELD >> 20) + " MiB of names (about " + std::to_string(tenths / 10) + "." +
           std::to_string(tenths % 10) + " million)";
}
