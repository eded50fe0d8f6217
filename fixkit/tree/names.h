// The names of a tree's directories, held while each is gone through: both sides list a
// directory whole, in byte order, which is the order SOURCE's entries come in, so that the
// target side can tell what TARGET has and SOURCE has not by walking its own list beside
// them. Held compactly and within one bound for all the directories open at once on a side:
// a directory may hold millions of names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Name bytes (and 4 more each) a side holds for the directories open at once, at most.
inline constexpr std::size_t MAX_NAMES_HELD = std::size_t{32} << 20;

struct name_list {
    std::vector<char> bytes;           // each name, then a NUL (no name holds one)
    std::vector<std::uint32_t> starts; // where each begins in bytes, in order

    std::size_t size() const { return starts.size(); }
    std::string_view operator[](std::size_t i) const { return bytes.data() + starts[i]; }
    std::size_t held() const { return bytes.size() + sizeof(std::uint32_t) * starts.size(); }
};

// a before b, byte by byte: the order of a tree's names on both sides, whatever the locale.
bool name_before(std::string_view a, std::string_view b);

enum class listing { done, failed, too_many };

// Lists the directory fd (which stays open) into names, in name_before order, "." and ".."
// left out. too_many where it would hold more than room bytes; failed with errno set where
// the system failed, and the list is then empty.
listing list_directory(int fd, name_list& names, std::size_t room);

// names, in name_before order already, as a list.
name_list names_of(const std::vector<std::string>& names);

// The directory's names as a message gives the bound: "32 MiB of names (about 1.5 million)".
std::string names_bound_text();
