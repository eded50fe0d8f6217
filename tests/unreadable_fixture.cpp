#include "unreadable_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

bool sh(const std::string& command)
{
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path)
{
    std::string q(1, '\'');
    q += path.string();
    q += '\'';
    return q;
}

// Points the second entry of the file's double-indirect block past the device's end.
bool break_second_indirect_block(const fs::path& image)
{
    std::string command = "debugfs -R 'stat /file' " + quoted(image) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    std::string listing;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        listing.append(buffer, n);
    pclose(pipe);
    const std::size_t at = listing.find("(DIND):");
    if (at == std::string::npos)
        return false;
    const long long block = std::stoll(listing.substr(at + 7));
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(block * 1024 + 4);
    const unsigned char past_the_end[4] = {0x3F, 0x42, 0x0F, 0x00}; // 999999, little-endian
    file.write(reinterpret_cast<const char*>(past_the_end), 4);
    return static_cast<bool>(file);
}

} // namespace

bool touches_unreadable(std::int64_t from, std::int64_t to, bool second_region)
{
    auto touches = [&](std::int64_t a, std::int64_t b) { return from < to && from < b && to > a; };
    return touches(UNREADABLE_FROM, UNREADABLE_TO) ||
           (second_region && touches(SECOND_UNREADABLE_FROM, SECOND_UNREADABLE_TO));
}

unreadable_fixture::unreadable_fixture(const bytes& content, bool second_region)
{
    if (geteuid() != 0) {
        skip_reason = "mounting a loop device needs root";
        return;
    }
    if (!sh("command -v mke2fs && command -v debugfs")) {
        skip_reason = "mke2fs and debugfs (e2fsprogs) are not installed";
        return;
    }
    const fs::path image = dir / "image";
    const fs::path mount_point = dir / "mnt";
    fs::create_directory(mount_point);
    const auto blocks = content.size() / 1024 + 1024;
    if (!sh("mke2fs -q -F -t ext2 -b 1024 " + quoted(image) + " " + std::to_string(blocks))) {
        skip_reason = "mke2fs failed";
        return;
    }
    if (!sh("mount -o loop " + quoted(image) + " " + quoted(mount_point))) {
        skip_reason = "cannot mount a loop device here";
        return;
    }
    write_file(mount_point / "file", content);
    bool unmounted = sh("umount " + quoted(mount_point));
    if (unmounted && second_region && !break_second_indirect_block(image)) {
        skip_reason = "cannot find the double-indirect block";
        return;
    }
    if (!unmounted || !sh("debugfs -w -R 'sif /file block[IND] 999999' " + quoted(image)) ||
        !sh("mount -o loop,ro " + quoted(image) + " " + quoted(mount_point))) {
        skip_reason = "cannot break and mount the image again";
        return;
    }
    mounted = true;
    file = mount_point / "file";
}

unreadable_fixture::~unreadable_fixture()
{
    if (mounted)
        sh("umount " + quoted(dir / "mnt"));
}
