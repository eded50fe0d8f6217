// What both sides of one file need: its identity at the start and the end, the infos they
// exchange, leases, the summary of a whole file, and the texts of a change or a failed read.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "chunk.h"
#include "base/text.h"
#include "link/connection.h"
#include "link/exchange.h"

// A file as fstat gives it: what a change during the repair would alter.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
};

bool take_identity(int fd, file_identity& id);

// A regular file's identity from a status already taken (a device's size is not in it).
file_identity identity_of(const struct stat& status);

// True when now is the file of was, unchanged: content and status alike.
bool same_identity(const file_identity& now, const file_identity& was, bool content_only);

// True when fd is still the file of id, unchanged: content and status alike.
bool same_identity(int fd, const file_identity& id, bool content_only);

// Sends this side's file and takes the other side's; the side that started the other takes
// first. False with the reason in error; a frame that is no info is told to the other side too.
bool exchange_info(connection& c, const info_frame& mine, info_frame& other, std::string& error);

// This side's info: its file's size and identity, the permission bits, and path from the root.
info_frame info_of(std::int64_t size, const file_identity& id, mode_t mode, const std::string& path);

// The other side has this very file open: the same machine, device and inode, and where
// peer_path is given (a remote side, the path as the user gave it), the path the other side
// opened is that one and names this file here too. Only the side the user started decides:
// the other goes on until the connection ends.
bool same_file(const info_frame& other, const file_identity& id, const std::string& peer_path);

// Folds chunk index's digest into a summary of a whole file. The order of folding does not
// matter and folding the same pair again takes it out, so the target side can build the
// summary of what it wrote from its own digests and those of the chunks that came.
void fold_summary(std::array<unsigned char, DIGEST_SIZE>& summary, std::int64_t index, const unsigned char* digest);

// A lease on a file this side has open, where the kernel grants one (a file of ours on a local
// file system): the kernel then tells, by SIGIO, when another program opens it for writing
// (a read lease) or at all (a write lease, which needs fd open for writing). That shows
// writes that leave no trace in the file's size and times, through a mapping say.
void take_lease(int fd, bool write_lease);

// Since take_lease: another program opened the file. The lease was given up at once, so that
// the other program did not wait for it.
bool lease_broken(int fd);

// Gives up fd's lease, if it has one; before fd is closed, so that its slot is free again.
void release_lease(int fd);

// "'name' changed while the repair ran".
std::string changed_text(const std::string& name);

// What a dry run's notes begin a refusal of the real run with, and the reason they give for
// one ("" where they give none).
inline constexpr char WOULD_REFUSE[] = "the repair itself would be refused: ";
std::string refusal_in(const std::string& notes);

// Why reading input failed: it changed meanwhile, or the system's reason (EIO where none).
std::string read_failure_text(const main_input& input, const std::string& name, int error_number = EIO);
