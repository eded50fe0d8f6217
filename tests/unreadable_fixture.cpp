#include "unreadable_fixture.h"

#include <unistd.h>

#include <cstdlib>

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

} // namespace

unreadable_fixture::unreadable_fixture(const bytes& content)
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
