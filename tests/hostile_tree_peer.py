#!/usr/bin/env python3
"""A fake `fixkit serve` for hostile_tree_test.sh, started by fixkit as its ssh. It plays the
SOURCE side of a tree (-r) and breaks the one rule that HOSTILE_CASE names; OUTSIDE is a
directory beside TARGET that nothing may reach:

  honest           a directory d and a file d/new in it, made whole: the repair must succeed
  dotdot           a file ../x
  absolute         a file OUTSIDE/x
  updown           a directory a, then a file a/../../x
  empty            a directory a, then a file a//x
  through_planted  a directory link (TARGET holds a symlink link to OUTSIDE), then a file
                   link/x, its exchange played as if it were taken
  own_symlink      a symlink l to OUTSIDE, then a file l/x
  own_symlink_dir  a symlink l to OUTSIDE, then a directory l
  twice            a file f made whole, then a file f again
  stray_chunk      a file made whole, then a chunk for no file listed
  source_failed    (run with --delete) SOURCE could not read keep, which TARGET holds: kept
  bad_failure      a failure told of a/b, no child of the directory being listed
  bad_then_good    a file of 200 chunks, the first not matching its digest, all sent at once,
                   then a file made whole: the first fails alone, the second is made
"""
import os
import struct
import sys

from peer_wire import MAGIC, fold, frame, md5, read_exact, receive, send, text

(HELLO, REQUEST, INFO, DIGESTS, DIGESTS_END, CHUNK, PROGRESS, SOURCE_END, RESULT, ERROR, ALIVE,
 ENTRY, DIR_END, FILE_DONE, REPORT) = range(1, 16)
DIRECTORY, FILE, SYMLINK = 1, 2, 3
CASE = os.environ["HOSTILE_CASE"]
OUTSIDE = os.environ["OUTSIDE"]
DATA = b"made whole by a peer\n" * 100


def entry(kind, path, link=""):
    return frame(ENTRY, bytes([kind]) + text(path) + struct.pack(">IQI", 0o755 if kind == DIRECTORY else 0o644, 1, 0) + text(link))


def dir_end(path):
    return frame(DIR_END, text(path))


def receive_until(kind):
    while True:
        got, payload = receive()
        if got == kind:
            return payload


def info(data=DATA):
    return frame(INFO, struct.pack(">QQQ", len(data), 0, 0) + text("hostile") + struct.pack(">I", 0o644) + text("/x") + struct.pack(">QI", 1, 0))


def file_frames(theirs, data=DATA, spoil=False):
    """The chunks of data against TARGET's digests (none past its end left out), and the end."""
    chunks = [data[k * 32768:(k + 1) * 32768] for k in range(len(data) // 32768 + 1)]
    frames = []
    for k, d in enumerate(chunks):
        target_digest = theirs[k][1:] if k < len(theirs) else bytes(16)
        sent = bytes([d[0] ^ 0xFF]) + d[1:] if spoil and k == 0 else d
        frames.append(frame(CHUNK, struct.pack(">Q", k) + md5(d) + target_digest + struct.pack(">I", len(d)) + sent))
    differing = len([d for d in chunks if d])
    end = frame(SOURCE_END, struct.pack(">QQQQ", len(data), len(chunks), differing, len(data)) +
                fold(enumerate(md5(d) for d in chunks)))
    return (*frames, end)


def honest_file(path, data=DATA, spoil=False):
    """Lists a file and plays its exchange in step with the target side."""
    send(entry(FILE, path))
    receive_until(INFO)
    send(info(data))
    theirs = []
    while True:
        kind, p = receive()
        if kind == DIGESTS_END:
            break
        if kind == DIGESTS:
            count = struct.unpack(">I", p[8:12])[0]
            theirs += [p[12 + 17 * i:29 + 17 * i] for i in range(count)]
    send(*file_frames(theirs, data, spoil))
    receive_until(RESULT)
    send(frame(FILE_DONE))
    receive_until(FILE_DONE)
    reports()


def reports():
    while True:
        kind, p = receive()
        if kind == REPORT and p[0] == 8:  # done
            return
        if kind == ERROR:
            sys.exit(0)


def drain():
    while os.read(0, 1 << 16):
        pass


def play():
    if read_exact(len(MAGIC)) != MAGIC:
        return
    _, their_hello = receive()
    send(MAGIC, frame(HELLO, their_hello[:4] + text("0.0-hostile")))
    receive()  # the request: to be SOURCE of a tree
    if CASE == "honest":
        send(entry(DIRECTORY, "d"))
        reports()
        honest_file("d/new")
        send(dir_end("d"))
        reports()
        send(dir_end(""))
        reports()
    elif CASE == "dotdot":
        send(entry(FILE, "../x"))
    elif CASE == "absolute":
        send(entry(FILE, OUTSIDE + "/x"))
    elif CASE in ("updown", "empty"):
        send(entry(DIRECTORY, "a"))
        reports()
        send(entry(FILE, "a/../../x" if CASE == "updown" else "a//x"))
    elif CASE == "through_planted":
        send(entry(DIRECTORY, "link"))
        reports()
        send(entry(FILE, "link/x"), info(), *file_frames([]), frame(FILE_DONE))
        receive_until(FILE_DONE)
        reports()
        send(dir_end("link"))
        reports()
        send(dir_end(""))
        reports()
    elif CASE in ("own_symlink", "own_symlink_dir"):
        send(entry(SYMLINK, "l", OUTSIDE))
        reports()
        send(entry(FILE, "l/x") if CASE == "own_symlink" else entry(DIRECTORY, "l"))
    elif CASE == "twice":
        honest_file("f")
        send(entry(FILE, "f"), info(), *file_frames([]))
    elif CASE in ("source_failed", "bad_failure"):
        path = "keep" if CASE == "source_failed" else "a/b"
        send(frame(REPORT, bytes([5]) + struct.pack(">Q", 0) + text(path) + text("cannot read 'keep': Input/output error")))
        reports()
        send(dir_end(""))
        reports()
    elif CASE == "bad_then_good":
        honest_file("big", os.urandom(200 * 32768 + 5), spoil=True)
        honest_file("f")
        send(dir_end(""))
        reports()
    elif CASE == "stray_chunk":
        honest_file("f")
        send(file_frames([])[0])
    drain()


if __name__ == "__main__":
    try:
        play()
    except BrokenPipeError:
        pass
