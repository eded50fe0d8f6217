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
  stray_chunk      a file made whole, then a chunk for no file listed, in a lane with none
  stray_frame      a file made whole, then a chunk outside any lane
  lane_flood       three files listed in one lane, which holds two (the two in it end unknown)
  forged_credit    a credit for a lane never opened
  no_start         a file whose lane begins with its info, not its start
  quick            keep's digests with its start: found equal, nothing more carried
  selection_ignored (run with --exclude keep) takes the selection, then sends keep all the same
  source_failed    (run with --delete) SOURCE could not read keep, which TARGET holds: kept
  bad_failure      a failure told of a/b, no child of the directory being listed
  bad_then_good    a file of 200 chunks, the first not matching its digest, all sent at once,
                   then a file made whole: the first fails alone, the second is made
  gone_at_end      the root's end, sent once the peer has stopped reading: no report of the
                   end can be sent
  bad_info_time    a file whose info gives its time a whole second of nanoseconds
  dir_end_other    a directory d, then the end of a directory e, which is not being listed
  credit_open      a file in lane 1, then a credit there for bytes the lane never sent
  after_report     a file made whole, then bytes in its lane after its report
  batch_equal      keep named in a batch of small files with its own digest: found equal
  batch_new        a file new named in a batch: sent to the exchange, given lane 1, made whole
  batch_twice      keep named in a batch, then as an entry
  batch_unnamed    digests of a batch never named
  batch_forged_lane  a lane for keep, which its batch found equal
  batch_flood      65 batches named, none of them with digests
  batch_no_digests the root's end while a batch awaits its digests
  many_names       (run with -n -q) 250,000 symlinks of the longest names in the root: 64 MB
                   of names, none of which the target side keeps

The cases named target_* play the TARGET side of a tree instead, fixkit the SOURCE:

  target_done_early  the first file declined in its lane, and then, with no report of it, the
                   done report that only the end of the root may bring
  target_no_credit   the first file's chunks taken and never credited back, while alive frames
                   on the connection tell of work done: only the lane's --timeout ends it
  target_idle_report a report for lane 1 once its file was reported: the lane holds none
"""
import select
import time
import os
import struct
import sys

from peer_wire import MAGIC, fold, frame, md5, read_exact, receive, send, text

(HELLO, REQUEST, INFO, DIGESTS, DIGESTS_END, CHUNK, PROGRESS, SOURCE_END, RESULT, ERROR, ALIVE,
 ENTRY, DIR_END, FILE_DONE, REPORT, LANE_BYTES, CREDIT, FILE_START, VERDICT) = range(1, 20)
TREE_ROOT = 25
SELECTION_CAPABILITY = 32
SMALL_FILES, SMALL_DIGESTS, SMALL_VERDICTS, SMALL_LANE = range(26, 30)
EXCHANGE = frame(FILE_START, b"\x00")  # a file's lane begins so where the exchange follows
DIRECTORY, FILE, SYMLINK = 1, 2, 3
DONE = 8
WINDOW = 1 << 20
MAX_LANE_BYTES = 32768 + 63
CASE = os.environ["HOSTILE_CASE"]
OUTSIDE = os.environ["OUTSIDE"]
DATA = b"made whole by a peer\n" * 100

lanes_in = {}    # lane: bytes that came in it, not yet taken as frames
credit = {}      # lane: bytes that may still be sent in it
reports = []     # (outcome, lane) of the reports that came
entries = []     # the entries that came, as a TARGET side: (kind, lane)


def entry(kind, path, link="", lane=0):
    return frame(ENTRY, bytes([kind]) + text(path) + struct.pack(">IQI", 0o755 if kind == DIRECTORY else 0o644, 1, 0) +
                 text(link) + bytes([lane]))


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


def small_files(batch, *files):
    """A batch of (name, size) files, each name whole (no bytes shared), mode 644, time 1."""
    out = struct.pack(">I", batch) + varint(len(files))
    time = 0
    for name, size in files:
        out += bytes([0, len(name)]) + name.encode() + varint(0o644) + varint((1 - time) * 2) + varint(0) + varint(size)
        time = 1
    return frame(SMALL_FILES, out)


def small_digests(batch, *datas):
    return frame(SMALL_DIGESTS, struct.pack(">I", batch) + varint(len(datas)) + b"".join(b"\x01" + md5(d) for d in datas))


def dir_end(path):
    return frame(DIR_END, text(path))


def report(outcome, path, why="", lane=0, chunks=0, fixed=0):
    return frame(REPORT, bytes([outcome]) + struct.pack(">Q", chunks) + text(path) + text(why) + bytes([lane, fixed]))


def tree_root():
    """A root on another machine than fixkit's: no tree of its own can lie inside it."""
    return frame(TREE_ROOT, text("hostile") + struct.pack(">IQIBI", 0o755, 1, 0, 1, 1) + struct.pack(">QQ", 1, 2))


def take_one():
    """Takes the next frame: what comes in a lane is kept and credited back, a credit counted,
    a report kept; an error ends the peer."""
    kind, p = receive()
    if kind == LANE_BYTES:
        lanes_in[p[0]] = lanes_in.get(p[0], b"") + p[1:]
        send(frame(CREDIT, bytes([p[0]]) + struct.pack(">I", len(p) - 1)))
    elif kind == CREDIT:
        credit[p[0]] = credit.get(p[0], WINDOW) + struct.unpack(">I", p[1:5])[0]
    elif kind == ERROR:
        drain()
        sys.exit(0)
    elif kind == REPORT:
        reports.append((p[0], p[-2]))
    elif kind == ENTRY:
        entries.append((p[0], p[-1]))


def receive_lane(lane):
    while True:
        held = lanes_in.get(lane, b"")
        if len(held) >= 5:
            kind, n = struct.unpack(">BI", held[:5])
            if len(held) >= 5 + n:
                lanes_in[lane] = held[5 + n:]
                if kind != ALIVE:
                    return kind, held[5:5 + n]
                continue
        take_one()


def receive_lane_until(lane, kind):
    while True:
        got, payload = receive_lane(lane)
        if got == kind:
            return payload


def send_lane(lane, *frames):
    """Frames in a lane, within its credit: what comes meanwhile is taken."""
    data = b"".join(frames)
    while data:
        while credit.get(lane, WINDOW) <= 0:
            take_one()
        n = min(len(data), MAX_LANE_BYTES, credit.get(lane, WINDOW))
        send(frame(LANE_BYTES, bytes([lane]) + data[:n]))
        credit[lane] = credit.get(lane, WINDOW) - n
        data = data[n:]


def info(data=DATA, ns=0):
    return frame(INFO, struct.pack(">QQQ", len(data), 0, 0) + text("hostile") + struct.pack(">I", 0o644) + text("/x") + struct.pack(">QI", 1, ns))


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


def file_reported(lane):
    """Waits for the report of the file in lane: the lane is free again."""
    while not any(l == lane for _, l in reports):
        take_one()
    reports[:] = [r for r in reports if r[1] != lane]


def honest_file(path, data=DATA, spoil=False, lane=1):
    """Lists a file and plays its exchange in its lane, in step with the target side."""
    send(entry(FILE, path, lane=lane))
    honest_exchange(data, spoil, lane)


def honest_exchange(data=DATA, spoil=False, lane=1):
    send_lane(lane, EXCHANGE)
    receive_lane_until(lane, INFO)
    send_lane(lane, info(data))
    theirs = []
    while True:
        kind, p = receive_lane(lane)
        if kind == DIGESTS_END:
            break
        if kind == DIGESTS:
            count = struct.unpack(">I", p[8:12])[0]
            theirs += [p[12 + 17 * i:29 + 17 * i] for i in range(count)]
    send_lane(lane, *file_frames(theirs, data, spoil))
    receive_lane_until(lane, RESULT)
    send_lane(lane, frame(FILE_DONE))
    receive_lane_until(lane, FILE_DONE)
    file_reported(lane)


def end_root():
    send(dir_end(""))
    while not any(outcome == DONE for outcome, _ in reports):
        take_one()


def drain():
    while os.read(0, 1 << 16):
        pass


def drain_telling_work():
    """Reads all that comes, crediting none of it, and sends an alive frame with more work
    done every second, so that the connection itself never looks quiet."""
    work = 0
    while True:
        if select.select([0], [], [], 1)[0] and not os.read(0, 1 << 16):
            return
        work += 1
        send(frame(ALIVE, struct.pack(">Q", work)))


def next_of(kind):
    """The payload of the next frame of kind outside the lanes; the others taken as they come."""
    while True:
        got, p = receive()
        if got == kind:
            return p
        if got == ERROR:
            drain()
            sys.exit(0)
        if got == REPORT:
            reports.append((p[0], p[-2]))
        elif got == LANE_BYTES:
            lanes_in[p[0]] = lanes_in.get(p[0], b"") + p[1:]
            send(frame(CREDIT, bytes([p[0]]) + struct.pack(">I", len(p) - 1)))
        elif got == CREDIT:
            credit[p[0]] = credit.get(p[0], WINDOW) + struct.unpack(">I", p[1:5])[0]


def first_file_entry():
    while not any(kind == FILE for kind, _ in entries):
        take_one()
    return next(lane for kind, lane in entries if kind == FILE)


def play():
    if read_exact(len(MAGIC)) != MAGIC:
        return
    _, their_hello = receive()
    # Offers nothing, but the selection where the case ignores it.
    offered = SELECTION_CAPABILITY if CASE == "selection_ignored" else 0
    send(MAGIC, frame(HELLO, their_hello[:4] + text("0.0-hostile") + struct.pack(">I", offered)))
    receive()  # the request: to be SOURCE of a tree
    while offered:  # the selection's frames, up to the one that says no more follow
        _, p = receive()
        offered = p[-1]
    send(tree_root())  # as SOURCE, first of all; as TARGET, the answer to fixkit's
    if CASE == "honest":
        send(entry(DIRECTORY, "d"))
        honest_file("d/new")
        send(dir_end("d"))
        end_root()
    elif CASE == "selection_ignored":
        honest_file("keep")
        end_root()
    elif CASE == "dotdot":
        send(entry(FILE, "../x", lane=1))
    elif CASE == "absolute":
        send(entry(FILE, OUTSIDE + "/x", lane=1))
    elif CASE in ("updown", "empty"):
        send(entry(DIRECTORY, "a"))
        send(entry(FILE, "a/../../x" if CASE == "updown" else "a//x", lane=1))
    elif CASE == "through_planted":
        send(entry(DIRECTORY, "link"))
        send(entry(FILE, "link/x", lane=1))
        send_lane(1, EXCHANGE, info(), *file_frames([]), frame(FILE_DONE))
        receive_lane_until(1, FILE_DONE)
        file_reported(1)
        send(dir_end("link"))
        end_root()
    elif CASE in ("own_symlink", "own_symlink_dir"):
        send(entry(SYMLINK, "l", OUTSIDE))
        send(entry(FILE, "l/x", lane=1) if CASE == "own_symlink" else entry(DIRECTORY, "l"))
    elif CASE == "twice":
        honest_file("f")
        send(entry(FILE, "f", lane=1))
        send_lane(1, EXCHANGE, info(), *file_frames([]))
    elif CASE in ("source_failed", "bad_failure"):
        path = "keep" if CASE == "source_failed" else "a/b"
        send(report(5, path, "cannot read 'keep': Input/output error"))
        end_root()
    elif CASE == "bad_then_good":
        honest_file("big", os.urandom(200 * 32768 + 5), spoil=True)
        honest_file("f")
        end_root()
    elif CASE == "stray_chunk":
        honest_file("f")
        send(frame(LANE_BYTES, bytes([2]) + file_frames([])[0]))
    elif CASE == "stray_frame":
        honest_file("f")
        send(file_frames([])[0])
    elif CASE == "lane_flood":
        send(entry(FILE, "a", lane=1), entry(FILE, "b", lane=1), entry(FILE, "c", lane=1))
    elif CASE == "no_start":
        send(entry(FILE, "f", lane=1))
        send_lane(1, info())
    elif CASE == "quick":
        # keep's own digests: TARGET's copy is equal, and nothing more is said of it
        kept = b"kept\n"
        send(entry(FILE, "keep", lane=1))
        send_lane(1, frame(FILE_START, b"\x01" + struct.pack(">Q", len(kept)) + md5(kept)))
        kind, p = receive_lane(1)
        if kind != VERDICT or p != b"\x00":
            sys.exit(1)
        file_reported(1)
        end_root()
    elif CASE == "gone_at_end":
        os.close(0)
        send(dir_end(""))
        return
    elif CASE == "bad_info_time":
        send(entry(FILE, "f", lane=1))
        send_lane(1, EXCHANGE)
        receive_lane_until(1, INFO)
        send_lane(1, info(ns=1000000000))
    elif CASE == "dir_end_other":
        send(entry(DIRECTORY, "d"), dir_end("e"))
    elif CASE == "credit_open":
        send(entry(FILE, "f", lane=1), frame(CREDIT, bytes([1]) + struct.pack(">I", WINDOW)))
    elif CASE == "after_report":
        honest_file("f")
        send(frame(LANE_BYTES, bytes([1]) + file_frames([])[0]))
    elif CASE in ("batch_equal", "batch_forged_lane"):
        send(small_files(1, ("keep", 5)), small_digests(1, b"kept\n"))
        verdicts = next_of(SMALL_VERDICTS)
        if verdicts != struct.pack(">I", 1) + b"\x01\x00":  # equal, nothing to set
            sys.exit(1)
        if CASE == "batch_forged_lane":
            send(frame(SMALL_LANE, struct.pack(">I", 1) + b"\x00\x01"))
        end_root()
    elif CASE == "batch_new":
        send(small_files(7, ("new", len(DATA))), small_digests(7, DATA))
        if next_of(SMALL_VERDICTS) != struct.pack(">I", 7) + b"\x01\x10":  # to the exchange
            sys.exit(1)
        send(frame(SMALL_LANE, struct.pack(">I", 7) + b"\x00\x01"))
        honest_exchange()
        end_root()
    elif CASE == "batch_twice":
        send(small_files(1, ("keep", 5)), entry(FILE, "keep", lane=1))
    elif CASE == "batch_unnamed":
        send(small_digests(3, b"kept\n"))
    elif CASE == "batch_flood":
        send(*[small_files(n, ("f%02d" % n, 0)) for n in range(1, 66)])
    elif CASE == "batch_no_digests":
        send(small_files(1, ("keep", 5)), dir_end(""))
    elif CASE == "many_names":
        for i in range(250000):
            send(entry(SYMLINK, "%07d" % i + "n" * 248, "x"))
            if i % 1000 == 0:
                while select.select([0], [], [], 0)[0]:
                    take_one()
        end_root()
    elif CASE == "target_idle_report":
        lane = first_file_entry()
        kind, p = receive_lane(lane)
        send_lane(lane, frame(VERDICT, b"\x00") if kind == FILE_START and p[:1] == b"\x01" else frame(ERROR, text("declined")))
        if kind != FILE_START or p[:1] != b"\x01":
            send_lane(lane, frame(FILE_DONE))
            receive_lane_until(lane, FILE_DONE)
        send(report(0, "f", lane=lane), report(0, "f", lane=lane))
    elif CASE == "forged_credit":
        send(frame(CREDIT, bytes([3]) + struct.pack(">I", 100)))
    elif CASE == "target_done_early":
        lane = first_file_entry()
        send_lane(lane, frame(ERROR, text("declined")), frame(FILE_DONE))
        receive_lane_until(lane, FILE_DONE)
        send(report(DONE, ""))
    elif CASE == "target_no_credit":
        lane = first_file_entry()
        send_lane(lane, info(b""), frame(DIGESTS_END, struct.pack(">Q", 0)))
        drain_telling_work()
    drain()


if __name__ == "__main__":
    try:
        play()
    except BrokenPipeError:
        pass
