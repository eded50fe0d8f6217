#!/usr/bin/env python3
"""A fake `fixkit serve` for hostile_peer_test.sh, started by fixkit as its ssh (whose words,
`-- HOST 'fixkit serve'`, it ignores). It plays the SOURCE side, with HOSTILE_FILE as SOURCE,
honestly but for the one misbehaviour that HOSTILE_CASE names:

  honest        none: the repair must succeed
  same_file     its info gives TARGET's own device and inode, and this machine: a remote
                side's word that both are one file must not stop the repair
  bad_digest    a chunk's data does not match the digest sent with it
  out_of_order  the first two chunks sent swapped
  beyond        an empty chunk at the index past SOURCE's end, SOURCE cut to half so that
                TARGET is longer: only the index shows the chunk out of place
  wrong_length  a chunk a byte short, its digest made for what is sent
  skip_chunk    a differing chunk left out, the summary honest
  skip_tail     the first chunk past TARGET's end left out, the later ones sent, the
                summary honest
  skip_past_end every chunk past TARGET's end left out, and a summary that agrees with what
                the target side keeps of TARGET's digests and the chunks that came
  skip_past_end_zeros
                as skip_past_end, the summary that of TARGET grown by zeros
  skip_cut_last SOURCE cut 1000 bytes past TARGET's end, so that TARGET's last chunk is cut
                and no chunk lies past it: that chunk left out, the summary as skip_past_end
  huge_size     an info of 2^56 - 1 bytes, 256 chunks past TARGET's end, and a summary as
                skip_past_end: no disk holds that SOURCE
  bad_summary   every chunk, and a summary that is not SOURCE's
  huge_length   a frame header with a length of 0xffffffff after the first chunk
  banner_2mib   2 MiB before the magic
  hello_other   a hello of another protocol: 2, or 1 where fixkit speaks 2
  hello_other_short
                a hello of that protocol that holds the version alone
  hello_other_long
                a hello of that protocol with a field more
  error_escape  an error for an info, its text with terminal escapes, a CR and a newline
                that forges a verdict
  mid_close     the connection closed after half the chunks
  mute          nothing at all, not even the magic: an ssh that connected and hangs
  info_nanoseconds
                an info whose modification time has 10^9 nanoseconds
  alive_rising  after TARGET's digests, alive frames every second, each with more work
                done, and nothing else: counts alone never keep a repair waiting
  progress_still
                after TARGET's digests, the same progress frame every second
  progress_slow honest, but a progress frame of one chunk more every 2 s, past the
                timeout of 10 s in all, before the chunks: the repair must succeed

  The packed_ cases offer compression in the hello, and send the first chunk that differs
  as a packed chunk whose zstd frame, made here by hand, lies:
  packed_garbage    bytes that are no zstd after its magic
  packed_wrong      a frame that makes as many bytes as the chunk has, but other ones
  packed_long       a frame that makes one byte more than the chunk's length
  packed_short      one byte fewer
  packed_huge       a frame that makes 1 MiB
  packed_cut        a frame without its last byte
  packed_trailing   a frame and a byte after it
  packed_skippable  a frame that makes the chunk as it is (the test makes it 'x' alone), and a
                    skippable frame after it, which zstd itself would pass over
  packed_not_smaller
                    a frame as long as the chunk
  packed_prefix     a frame after 4 chunks carried before it, the first to come

  The copy_ cases send the first chunk that differs as a copy of one of TARGET's own:
  copy_past_end     of a chunk past TARGET's end
  copy_short        of TARGET's short last chunk, a whole chunk's length
  copy_other        of TARGET's chunk 0, whose bytes are not that chunk's

  The earlier_ cases send it as a copy of another chunk of SOURCE, as if carried before it:
  earlier_later     of the chunk after it, which has not come
  earlier_other     of chunk 0, whose bytes are not that chunk's
  earlier_skipped   the second chunk that differs, of the first, which was never sent

  The shifted_ cases offer the match of data that moved in the hello (but the first), and
  send the first chunk that differs as pieces of TARGET:
  shifted_unoffered of TARGET's first bytes, its hello offering no such thing
  shifted_past_end  of TARGET's bytes from 10 before its end
  shifted_other     of TARGET's bytes from offset 5, which are not that chunk's
  shifted_want      honest, but first asking for TARGET's weak sums past its last chunk
  found_twice       honest, but telling what the match found twice, before any chunk
"""
import os
import socket
import struct
import time

from peer_wire import MAGIC, fold, frame, md5, read_exact, receive, send, text

CHUNK = 32768
HELLO, REQUEST, INFO, DIGESTS, DIGESTS_END, CHUNK_FRAME, PROGRESS, SOURCE_END, RESULT, ERROR, ALIVE = range(1, 12)
PACKED_CHUNK = 20
COPY_CHUNK = 21
COPY_EARLIER = 24
WANT_SUMS, SUMS, SHIFTED_CHUNK, FOUND = range(30, 34)
CAPABILITY_ZSTD = 1
CAPABILITY_SHIFTED = 16
CASE = os.environ["HOSTILE_CASE"]


def zstd_rle(n, byte=b"x", trailing=b""):
    """A zstd frame, by its format alone, that makes n copies of byte: RLE blocks of at most
    128 KiB in a frame of a 128 KiB window and no content size."""
    out = b"\x28\xb5\x2f\xfd" + bytes([0x00, (17 - 10) << 3])
    while True:
        size = min(n, 1 << 17)
        n -= size
        last = 1 if n == 0 else 0
        out += (last | 1 << 1 | size << 3).to_bytes(3, "little") + byte
        if last:
            return out + trailing


def drain():
    """Reads what fixkit sends until it closes, so that it never waits on a full pipe."""
    while os.read(0, 1 << 16):
        pass


def machine_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip()
    except OSError:
        return socket.gethostname()


def bookkept(theirs, sent, chunks):
    """The summary that the target side makes of what it holds: its own digests, each chunk
    that came in its place. A peer that sends it is believed whatever it left out."""
    came = {k: h for k, _, h in sent}
    kept = {k: t[1:] for k, t in enumerate(theirs) if k < chunks}
    kept.update(came)
    return fold(kept.items())


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def play():
    if CASE == "mute":
        return drain()
    if read_exact(len(MAGIC)) != MAGIC:
        return
    _, their_hello = receive()  # sent at once, before fixkit waits for ours
    protocol = struct.unpack(">I", their_hello[:4])[0]
    other = 1 if protocol == 2 else 2  # a protocol that is not fixkit's
    banner = b"B" * (2 << 20) if CASE == "banner_2mib" else b""
    hello = struct.pack(">I", other if CASE.startswith("hello_other") else protocol)
    if CASE == "hello_other_long":
        hello += text("0.0-hostile") + struct.pack(">Q", 7)
    elif CASE != "hello_other_short":
        hello += text("0.0-hostile")
        if protocol >= 4 and not CASE.startswith("hello_other"):  # the capabilities came with protocol 4
            shifted = CASE.startswith(("shifted_", "found_")) and CASE != "shifted_unoffered"
            hello += struct.pack(">I", CAPABILITY_ZSTD if CASE.startswith("packed_") else CAPABILITY_SHIFTED if shifted else 0)
    send(banner + MAGIC, frame(HELLO, hello))
    if CASE in ("banner_2mib", "hello_other", "hello_other_short", "hello_other_long"):
        return drain()
    receive()  # the request: to be SOURCE
    # fixkit waits for this side's info before it sends its own: what it knows of TARGET, the
    # peer finds out for itself, as one on the same machine could (TARGET is tgt beside SOURCE).
    if CASE == "error_escape":
        send(frame(ERROR, text("\x1b]0;OWNED\x07\x1b[2J\x1b[1;31mFAKE\r\nfixkit: repaired everything")))
        return drain()

    path = os.environ["HOSTILE_FILE"]
    target = os.stat(os.path.join(os.path.dirname(path), "tgt"))
    with open(path, "rb") as f:
        data = f.read()
    if CASE == "beyond":
        data = data[:len(data) // 2]
    elif CASE == "skip_cut_last":
        data = data[:target.st_size + 1000]
    chunks = [data[k * CHUNK:(k + 1) * CHUNK] for k in range(len(data) // CHUNK + 1)]
    ours = [md5(c) for c in chunks]
    size = len(data)
    if CASE == "huge_size":
        size = (1 << 56) - 1
    # same_file: TARGET's device and inode, and this machine, with SOURCE's path.
    st = target if CASE == "same_file" else os.stat(path)
    identity = struct.pack(">QQ", st.st_dev, st.st_ino) + text(machine_id())
    if protocol >= 2:  # the mode and where the file lies came with protocol 2
        identity += struct.pack(">I", st.st_mode & 0o7777) + text(os.path.realpath(path))
        identity += struct.pack(">QI", st.st_mtime_ns // 10**9, 10**9 if CASE == "info_nanoseconds" else st.st_mtime_ns % 10**9)
    send(frame(INFO, struct.pack(">Q", size) + identity))
    receive()  # TARGET's info

    theirs = []  # TARGET's entries: a state byte and a digest
    while True:
        kind, p = receive()
        if kind == DIGESTS_END:
            break
        if kind != DIGESTS:
            return drain()
        count = struct.unpack(">I", p[8:12])[0]
        theirs += [p[12 + 17 * i:29 + 17 * i] for i in range(count)]
    if CASE in ("alive_rising", "progress_still"):
        for work in range(1, 100):
            send(frame(ALIVE, struct.pack(">Q", work)) if CASE == "alive_rising" else frame(PROGRESS, struct.pack(">QQ", 1, 0)))
            time.sleep(1)
        return drain()
    if CASE == "progress_slow":
        for compared in range(1, len(theirs) + 1):
            send(frame(PROGRESS, struct.pack(">QQ", compared, 0)))
            time.sleep(2)
    differing = [k for k in range(len(chunks)) if k >= len(theirs) or theirs[k] != b"\0" + ours[k]]
    sent = [(k, chunks[k], ours[k]) for k in differing]
    summary = fold(enumerate(ours))

    if CASE == "bad_digest":
        k, d, h = sent[0]
        sent[0] = (k, bytes([d[0] ^ 0xFF]) + d[1:], h)
    elif CASE == "out_of_order":  # the second is within TARGET, so that only the order is wrong
        sent[0], sent[1] = sent[1], sent[0]
    elif CASE == "beyond":
        sent.append((len(chunks), b"", md5(b"")))
    elif CASE == "wrong_length":
        k, d, _ = sent[0]
        sent[0] = (k, d[:-1], md5(d[:-1]))
    elif CASE == "skip_chunk":
        del sent[0]
    elif CASE == "earlier_skipped":
        skipped = sent.pop(0)[0]
    elif CASE == "skip_tail":
        sent = [s for s in sent if s[0] != len(theirs)]
    elif CASE == "bad_summary":
        summary = bytes(16)
    elif CASE in ("skip_past_end", "skip_past_end_zeros"):
        sent = [s for s in sent if s[0] < len(theirs)]
        summary = bookkept(theirs, sent, len(chunks))
        if CASE == "skip_past_end_zeros":
            summary = xor(summary, fold((k, md5(bytes(len(chunks[k])))) for k in range(len(theirs), len(chunks))))
    elif CASE == "skip_cut_last":
        sent = [s for s in sent if s[0] != len(theirs) - 1]
        summary = bookkept(theirs, sent, len(chunks))
    elif CASE == "huge_size":  # every chunk full, as its place in so large a file has it
        full = [(k, d.ljust(CHUNK, b"\0")) for k, d, _ in sent if k < len(theirs)]
        full += [(k, data[k * CHUNK:(k + 1) * CHUNK].ljust(CHUNK, b"\0")) for k in range(len(theirs), len(theirs) + 256)]
        sent = [(k, d, md5(d)) for k, d in full]
        summary = bookkept(theirs, sent, size // CHUNK + 1)

    def chunk_frame(k, d, h):
        target_digest = theirs[k][1:] if k < len(theirs) else bytes(16)
        if CASE.startswith("packed_") and k == sent[0][0]:
            packed = {
                "packed_garbage": b"\x28\xb5\x2f\xfd" + b"\xab" * 40,
                "packed_wrong": zstd_rle(len(d)),
                "packed_long": zstd_rle(len(d) + 1),
                "packed_short": zstd_rle(len(d) - 1),
                "packed_huge": zstd_rle(1 << 20),
                "packed_cut": zstd_rle(len(d))[:-1],
                "packed_trailing": zstd_rle(len(d), trailing=b"\0"),
                "packed_skippable": zstd_rle(len(d), trailing=b"\x50\x2a\x4d\x18" + bytes(4)),
                "packed_not_smaller": zstd_rle(len(d), trailing=b"\0" * len(d)),
                "packed_prefix": zstd_rle(len(d)),
            }[CASE]
            return frame(PACKED_CHUNK, struct.pack(">Q", k) + h + target_digest + struct.pack(">IBI", len(d), 4 if CASE == "packed_prefix" else 0, len(packed)) + packed)
        if CASE.startswith("copy_") and k == sent[0][0]:
            source = {"copy_past_end": len(theirs) + 5, "copy_short": len(theirs) - 1, "copy_other": 0}[CASE]
            return frame(COPY_CHUNK, struct.pack(">Q", k) + h + target_digest + struct.pack(">IQ", len(d), source))
        if CASE.startswith("earlier_") and k == sent[0][0]:
            source = {"earlier_later": k + 1, "earlier_other": 0, "earlier_skipped": skipped if CASE == "earlier_skipped" else 0}[CASE]
            return frame(COPY_EARLIER, struct.pack(">Q", k) + h + target_digest + struct.pack(">IQ", len(d), source))
        if CASE.startswith("shifted_") and k == sent[0][0] and CASE != "shifted_want":
            source = {"shifted_unoffered": 0, "shifted_past_end": target.st_size - 10, "shifted_other": 5}[CASE]
            return frame(SHIFTED_CHUNK, struct.pack(">Q", k) + h + target_digest + struct.pack(">IBBIQ", len(d), 1, 1, len(d), source))
        return frame(CHUNK_FRAME, struct.pack(">Q", k) + h + target_digest + struct.pack(">I", len(d)) + d)

    frames = [chunk_frame(*s) for s in sent]
    if CASE == "shifted_want":
        frames.insert(0, frame(WANT_SUMS, struct.pack(">QI", len(theirs), 1)))
    if CASE == "found_twice":
        frames[0:0] = [frame(FOUND, struct.pack(">QQQ", 0, 0, 0))] * 2
    if CASE == "huge_length":
        frames.insert(1, bytes([CHUNK_FRAME]) + b"\xff\xff\xff\xff")
    if CASE == "mid_close":
        return send(*frames[:len(frames) // 2])
    end = struct.pack(">QQQQ", size, size // CHUNK + 1, len(differing), sum(len(chunks[k]) for k in differing))
    send(*frames, frame(SOURCE_END, end + summary))
    drain()  # the result, then fixkit closes


if __name__ == "__main__":
    try:
        play()
    except BrokenPipeError:  # fixkit stopped reading: what it makes of that is the test's
        pass
