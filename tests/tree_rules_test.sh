#!/usr/bin/env bash
# fixkit repair -r: the rules a tree keeps whatever its two sides hold, here
# (tree_rules_test.sh BUILD local) or over the test sshd both ways (BUILD ssh): SOURCE is never
# written, through a hard link or a tree inside the other; nothing is opened for writing that
# is not a file; what SOURCE cannot read or carry is a failure that keeps TARGET's; the
# permission bits and, with --times, the times are SOURCE's; a directory gives way to a file
# with --delete. Each case has its own scratch directory.
set -euo pipefail
source "$(dirname "$0")/tree_support.sh" "$@"
chmod 711 "$work" # for the cases run as nobody

# Every entry of S has in T the permission bits of S's (less the set-user and set-group ID)
# and, with "times" first, S's modification time to the nanosecond ("file-times": its files
# alone); but those left out.
same_meta() {
  python3 - "$dir/S" "$dir/T" "$@" <<'PY'
import os, stat, sys
s, t, *rest = sys.argv[1:]
times = rest[0] if rest[:1] in (["times"], ["file-times"]) else None
left_out = set(rest[1:] if times else rest)
bad = []
for top, dirs, files in os.walk(s):
    for rel in ([os.path.relpath(top, s)] if top == s else []) + [os.path.relpath(os.path.join(top, n), s) for n in dirs + files]:
        if rel in left_out:
            continue
        a, b = os.lstat(os.path.join(s, rel)), os.lstat(os.path.join(t, rel))
        if not stat.S_ISLNK(a.st_mode) and stat.S_IMODE(b.st_mode) != stat.S_IMODE(a.st_mode) & 0o1777:
            bad.append(f"{rel!r} mode {stat.S_IMODE(b.st_mode):o}, SOURCE's {stat.S_IMODE(a.st_mode):o}")
        if (times == "times" or (times and stat.S_ISREG(a.st_mode))) and a.st_mtime_ns != b.st_mtime_ns:
            bad.append(f"{rel!r} time {b.st_mtime_ns}, SOURCE's {a.st_mtime_ns}")
if bad:
    print("; ".join(bad))
    sys.exit(1)
PY
}

# The content of each file named, joined: what a case checks stays as it was.
contents() { for f; do printf '%s|' "$(cat "$f")"; done; }

for way in "${ways[@]}"; do
  for mode in beside in-place; do
    opts=()
    [ "$mode" = beside ] || opts=(--in-place)
    what="$way $mode"

    # TARGET a hard-linked copy of SOURCE (cp -al), two names swapped in SOURCE since: no file
    # of either is written, the two fail, and a second run does the same.
    new_case "$way" linked
    mkdir "$dir/S"
    echo AAAA > "$dir/S/a" && echo BBBB > "$dir/S/b" && echo same > "$dir/S/c"
    cp -al "$dir/S" "$dir/T"
    mv "$dir/S/a" "$dir/S/x" && mv "$dir/S/b" "$dir/S/a" && mv "$dir/S/x" "$dir/S/b"
    for round in 1 2; do
      run "$way" -r "${opts[@]}"
      [ "$rc" -eq 1 ] && [ "$(contents "$dir/S/a" "$dir/S/b" "$dir/T/a" "$dir/T/b")" = "BBBB|AAAA|AAAA|BBBB|" ] ||
        fail "$what linked, run $round: status $rc, or a file written through a link: $(contents "$dir"/[ST]/[ab]) $out"
      for f in a b; do
        grep -qxF "FAILED  '$f' has 2 hard links, and its other names may be SOURCE's or TARGET's own: in a tree only a file with one is changed  $f" "$dir.out" ||
          fail "$what linked, run $round: $f not told: $out"
      done
      [[ $out != *--in-place* && $out == *" 1 equal, "* ]] || fail "$what linked, run $round: $out"
    done

    # Two names of one inode inside TARGET, where SOURCE has two files: never flipped.
    new_case "$way" one-inode
    mkdir "$dir/S" "$dir/T"
    echo X > "$dir/S/x" && echo Y > "$dir/S/y" && echo X > "$dir/T/x" && ln "$dir/T/x" "$dir/T/y"
    for round in 1 2; do
      run "$way" -r "${opts[@]}"
      [ "$rc" -eq 1 ] && [ "$(contents "$dir/T/x" "$dir/T/y")" = "X|X|" ] && grep -q "^FAILED  'y' has 2 hard links" "$dir.out" ||
        fail "$what one inode, run $round: status $rc: $(contents "$dir/T/x" "$dir/T/y") $out"
    done

    # An equal hard-linked file stays as it is, and so does its mode: a chmod is a write of
    # every name.
    new_case "$way" linked-mode
    mkdir "$dir/S" "$dir/T"
    echo same > "$dir/S/f" && chmod 640 "$dir/S/f" && echo same > "$dir/T/f" && chmod 600 "$dir/T/f" && ln "$dir/T/f" "$dir/other"
    run "$way" -r "${opts[@]}"
    [ "$rc" -eq 1 ] && [ "$(stat -c %a "$dir/other")" = 600 ] && grep -q "^FAILED  .*'f' has 2 hard links" "$dir.out" ||
      fail "$what linked mode: status $rc, mode $(stat -c %a "$dir/other"): $out"

    # Nodes in TARGET where SOURCE has files: none is opened for writing, each fails.
    new_case "$way" nodes
    mkdir "$dir/S" "$dir/T"
    for f in disk null fifo; do head -c 300000 /dev/urandom > "$dir/S/$f"; done
    head -c 300000 /dev/zero > "$dir/S/sock"
    mkfifo "$dir/T/fifo"
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dir/T/sock"
    loop=
    if [ "$(id -u)" -eq 0 ] && mknod "$dir/T/null" c 1 3 2> /dev/null; then
      head -c 1048576 /dev/zero > "$dir/disk.img"
      loop=$(losetup -f --show "$dir/disk.img" 2> /dev/null) && cp -a "$loop" "$dir/T/disk" || loop=
    fi
    [ -n "$loop" ] || echo "SKIP (the device rows alone): cannot make device nodes or a loop device here"
    run "$way" -r "${opts[@]}"
    [ -z "$loop" ] || losetup -d "$loop"
    [ "$rc" -eq 1 ] || fail "$what nodes: status $rc: $out"
    grep -qxF "FAILED  'fifo' is a FIFO in TARGET and a file in SOURCE  fifo" "$dir.out" &&
      grep -qxF "FAILED  'sock' is a socket in TARGET and a file in SOURCE  sock" "$dir.out" || fail "$what nodes: $out"
    if [ -n "$loop" ]; then
      grep -qxF "FAILED  'disk' is a block device in TARGET and a file in SOURCE  disk" "$dir.out" &&
        grep -qxF "FAILED  'null' is a character device in TARGET and a file in SOURCE  null" "$dir.out" &&
        cmp -s "$dir/disk.img" <(head -c 1048576 /dev/zero) || fail "$what nodes: the device was written, or not told: $out"
    fi

    # A file of SOURCE where TARGET has a directory, and a symlink where it has one: each
    # fails without --delete (a dry run tells it and is done), and gives way with it.
    new_case "$way" kinds
    mkdir -p "$dir/S/sub" "$dir/T/f/deep" "$dir/T/l" "$dir/T/sub"
    head -c 100000 /dev/urandom > "$dir/S/f" && ln -s f "$dir/S/l" && echo in > "$dir/T/f/deep/x"
    rm -r "$dir/T/sub" && echo file > "$dir/T/sub"
    run "$way" -r -n "${opts[@]}"
    [ "$rc" -eq 0 ] && grep -qxF "would fail  'f' is a directory in TARGET and a file in SOURCE (--delete replaces it)  f" "$dir.out" &&
      grep -qxF "would fail  'l' is a directory in TARGET and a symlink in SOURCE (--delete replaces it)  l" "$dir.out" &&
      grep -qxF "would fail  'sub' is not a directory in TARGET and a directory in SOURCE (--delete replaces it)  sub" "$dir.out" &&
      [[ $out == *" 3 would fail, "* ]] || fail "$what kinds -n: status $rc: $out"
    run "$way" -r "${opts[@]}"
    [ "$rc" -eq 1 ] && [ -d "$dir/T/f" ] && [ -d "$dir/T/l" ] && [ -f "$dir/T/sub" ] &&
      grep -qxF "FAILED  'f' is a directory in TARGET and a file in SOURCE (--delete replaces it)  f" "$dir.out" ||
      fail "$what kinds: status $rc: $out"
    run "$way" -r -n --delete "${opts[@]}"
    [ "$rc" -eq 0 ] && grep -qxF "would delete  f" "$dir.out" && grep -qxF "would create  f" "$dir.out" &&
      grep -qxF "would delete  sub" "$dir.out" && grep -qxF "would create  sub/" "$dir.out" && [ -d "$dir/T/f" ] ||
      fail "$what kinds -n --delete: status $rc: $out"
    run "$way" -r --delete "${opts[@]}"
    [ "$rc" -eq 0 ] && grep -qxF "deleted  l" "$dir.out" && grep -qxF "created  l" "$dir.out" && same_trees ||
      fail "$what kinds --delete: status $rc: $out"
  done

  # The permission bits of files and directories are SOURCE's, but a set-user ID; with
  # --times the times of files, directories and symlinks are too, to the nanosecond. Each
  # change is a line; a dry run lists them; a second run finds nothing.
  new_case "$way" meta
  mkdir -p "$dir/S/d/e" "$dir/S/made"
  head -c 700000 /dev/urandom > "$dir/S/big"
  echo small > "$dir/S/d/small" && echo suid > "$dir/S/suid" && ln -s d "$dir/S/link"
  chmod 640 "$dir/S/d/small" && chmod 4755 "$dir/S/suid" && chmod 750 "$dir/S/made" && chmod 1777 "$dir/S/d/e"
  cp -a "$dir/S" "$dir/T"
  rm -r "$dir/T/made"
  chmod 600 "$dir/T/d/small" "$dir/T/big" && chmod 700 "$dir/T/d" && chmod 755 "$dir/T/suid"
  find "$dir/S" -exec touch -h -d '2001-02-03 04:05:06.123456789' {} +
  touch -h -d '2001-02-03 04:05:06.987654321' "$dir/S/d/small"
  inode=$(stat -c %i "$dir/T/big")
  run "$way" -r -n
  [ "$rc" -eq 0 ] && grep -qxF "would repair  mode  d/small" "$dir.out" && grep -qxF "would repair  mode  d/" "$dir.out" &&
    [ "$(stat -c %a "$dir/T/d/small")" = 600 ] || fail "$way meta -n: status $rc: $out"
  run "$way" -r
  for line in "repaired  mode  d/small" "repaired  mode  d/" "repaired  mode  big" "created  made/"; do
    grep -qxF -- "$line" "$dir.out" || fail "$way meta: no line '$line' in: $out"
  done
  [ "$rc" -eq 0 ] && [ "$(stat -c %i "$dir/T/big")" = "$inode" ] && [ "$(stat -c %a "$dir/T/suid")" = 755 ] &&
    same_meta || fail "$way meta: status $rc, or not SOURCE's bits ($(same_meta)): $out"
  ! grep -q "  suid$\|time" "$dir.out" || fail "$way meta: a set-user ID or a time told: $out"
  run "$way" -r --times
  [ "$rc" -eq 0 ] && grep -qxF "repaired  time  d/small" "$dir.out" && grep -qxF "repaired  time  d/" "$dir.out" &&
    grep -qxF "repaired  time  link" "$dir.out" && same_meta times || fail "$way meta --times: status $rc: $(same_meta times) $out"
  run "$way" -r --times
  [ "$rc" -eq 0 ] && [ "$(wc -l < "$dir.out")" -eq 1 ] && [[ $out == *" 0 repaired, "* ]] || fail "$way meta, run again: $out"
  # Made whole, a file takes SOURCE's time and bits exactly, a directory and a symlink too
  # with --times.
  rm -r "$dir/T"
  run "$way" -r
  [ "$rc" -eq 0 ] && same_meta file-times && same_trees || fail "$way meta, made whole: $(same_meta file-times) $out"
  rm -r "$dir/T"
  run "$way" -r --times
  [ "$rc" -eq 0 ] && same_meta times && same_trees || fail "$way meta, made whole with --times: $(same_meta times) $out"

  # One tree inside the other, or the two one tree, on one machine: refused before anything
  # is made, SOURCE as it was.
  new_case "$way" inside
  mkdir -p "$dir/S/sub" && echo x > "$dir/S/x" && echo y > "$dir/S/sub/y"
  for pair in "S S/sub" "S/sub S" "S S" "S S/sub/new"; do
    src=$dir/${pair% *} tgt=$dir/${pair#* }
    case $way in pull) src=$remote:$src ;; push) tgt=$remote:$tgt ;; esac
    rc=0
    timeout 60 "$fixkit" repair -r --delete --ssh "$work/ssh" --remote-bin "$build" "$src" "$tgt" < /dev/null \
      > "$dir.out" 2> "$dir.err" || rc=$?
    [ "$rc" -eq 1 ] && [ "$(cd "$dir/S" && find . | sort | tr '\n' ' ')" = ". ./sub ./sub/y ./x " ] ||
      fail "$way inside, $pair: status $rc: $(cat "$dir.err") $(cd "$dir/S" && find .)"
  done
  grep -q "lies inside SOURCE's tree, which a repair there would change" "$dir.err" || fail "$way inside: $(cat "$dir.err")"
done

# Memory stays within 64 MB a side whatever the mix: many empty files and files of a MiB,
# TARGET not there, each made whole. Each side is run under a wrapper that tells the most
# any process under it took; the remote one as --remote-bin.
if [ -n "${FIXKIT_TEST_SANITIZED:-}" ]; then
  echo "SKIP (the memory cases alone): a sanitizer build takes memory of its own"
else
  mkdir -m 755 "$work/measured"
  cat > "$work/measured/fixkit" <<MEASURED
#!/bin/bash
exec python3 -c '
import resource, subprocess, sys
rc = subprocess.call(sys.argv[2:])
open(sys.argv[1], "a").write("%d\\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(rc)' "\${FIXKIT_TEST_RSS:-$work/there.rss}" "$fixkit" "\$@"
MEASURED
  chmod 755 "$work/measured/fixkit"
  tree=$work/mixed
  mkdir -p "$tree"
  python3 -c 'import sys
for i in range(20000): open(f"{sys.argv[1]}/e{i:05}", "w").close()' "$tree"
  for i in $(seq 100); do head -c 1048576 /dev/urandom > "$tree/m$i"; done
  for way in "${ways[@]}"; do
    new_case "$way" memory
    src=$tree tgt=$dir/T
    case $way in pull) src=$remote:$src ;; push) tgt=$remote:$tgt ;; esac
    rc=0
    rm -f "$work/there.rss"
    FIXKIT_TEST_RSS=$dir.here "$work/measured/fixkit" repair -r -q --ssh "$work/ssh" --remote-bin "$work/measured" \
      "$src" "$tgt" < /dev/null > "$dir.out" 2> "$dir.err" || rc=$?
    here=$(cat "$dir.here") there=$(cat "$work/there.rss" 2> /dev/null || echo 0)
    [ "$rc" -eq 0 ] && [ "$here" -lt 65536 ] && [ "$there" -lt 65536 ] && diff -rq "$tree" "$dir/T" > /dev/null ||
      fail "$way memory: status $rc, $here KiB here, $there KiB there: $(cat "$dir.out" "$dir.err")"
  done
fi

# As nobody, on a SOURCE directory that can be listed but not searched: each entry fails by
# name and TARGET keeps it, --delete too; a TARGET that cannot be made is told why.
new_case local unsearchable
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv > /dev/null; then
  echo "SKIP (the cases as nobody alone): not root, or no setpriv"
else
  mkdir -m 755 "$dir/bin" && install -m 755 "$fixkit" "$dir/bin/fixkit"
  mkdir -p "$dir/S/sub" "$dir/T" && echo a > "$dir/S/a" && echo b > "$dir/S/sub/b" && cp -a "$dir/S/." "$dir/T/"
  chmod 644 "$dir/S" && chown -R 65534:65534 "$dir/S" "$dir/T" && chmod 755 "$dir"
  as_nobody() { rc=0; setpriv --reuid=65534 --regid=65534 --clear-groups "$dir/bin/fixkit" repair "$@" > "$dir.out" 2> "$dir.err" || rc=$?; out=$(cat "$dir.out" "$dir.err"); }
  as_nobody -r --delete "$dir/S" "$dir/T"
  [ "$rc" -eq 1 ] && grep -qxF "FAILED  cannot read 'a': Permission denied  a" "$dir.out" &&
    grep -qxF "FAILED  cannot read 'sub': Permission denied  sub" "$dir.out" && [ -f "$dir/T/a" ] && [ -f "$dir/T/sub/b" ] ||
    fail "unsearchable --delete: status $rc: $out"
  rm -r "$dir/T/a" "$dir/T/sub"
  as_nobody -r "$dir/S" "$dir/T"
  [ "$rc" -eq 1 ] && [[ $out == *" 2 failed, "* ]] || fail "unsearchable, TARGET empty: status $rc: $out"
  chmod 755 "$dir/S" && mkdir -m 755 "$dir/locked"
  as_nobody -r "$dir/S" "$dir/locked/new"
  [ "$rc" -eq 1 ] && [[ $out == *"cannot create '$dir/locked/new': Permission denied"* ]] ||
    fail "a TARGET that cannot be made: status $rc: $out"
fi

# Too deep and too long for a tree: each fails by name, and with --delete what TARGET holds
# there stays.
new_case local far
python3 - "$dir/S" "$dir/T" <<'PY'
import os, sys
for root in sys.argv[1:]:
    os.makedirs(root)
    for name, count in (("a", 260), ("L" * 250, 20)):
        fd = os.open(root, os.O_RDONLY)
        for _ in range(count):
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        open(f"/proc/self/fd/{fd}/end", "w").close()
        os.close(fd)
PY
run local -r --delete
[ "$rc" -eq 1 ] && grep -q "^FAILED  'a' in it lies more than 256 directories deep, more than a tree carries  a/a/.*/a$" "$dir.out" &&
  grep -q "^FAILED  'L*' in it makes a path longer than 4096 bytes, more than a tree carries  L*/.*L$" "$dir.out" &&
  [ "$(find "$dir/T" -name end | wc -l)" -eq 2 ] && ! grep -q "^deleted" "$dir.out" || fail "too far: status $rc: ${out:0:2000}"

# Where an entry cannot go with --delete (a read-only mount), it is a failure, not deleted.
new_case local read-only
mkdir -p "$dir/S/ro" "$dir/T/ro" && echo extra > "$dir/T/ro/extra"
if [ "$(id -u)" -ne 0 ] || ! { mount --bind "$dir/T/ro" "$dir/T/ro" && mount -o remount,ro,bind "$dir/T/ro"; } 2> "$dir.err"; then
  echo "SKIP (this case alone): cannot mount read-only here: $(cat "$dir.err")"
else
  run local -r --delete
  umount "$dir/T/ro"
  [ "$rc" -eq 1 ] && grep -qxF "FAILED  cannot delete 'ro/extra': Read-only file system  ro/extra" "$dir.out" &&
    [ -f "$dir/T/ro/extra" ] || fail "read-only: status $rc: $out"
fi

# A file that reads back other than it was written, in place: partly repaired, status 3.
if [ ${#held_ways[@]} -gt 0 ]; then
  new_case local spoiled
  mkdir "$dir/S" && head -c 200000 /dev/urandom > "$dir/S/f" && cp -a "$dir/S" "$dir/T"
  printf 'XX' | dd of="$dir/T/f" bs=1 seek=40000 conv=notrunc status=none
  LD_PRELOAD=$work/spoil_writes.so FIXKIT_TEST_SPOIL_PATH="$(cd "$dir" && pwd -P)/T/f" FIXKIT_TEST_SPOIL_AT=40001 run local -r --in-place
  [ "$rc" -eq 3 ] && grep -q "^FAILED  .* does not read back equal to SOURCE (partly repaired)  f$" "$dir.out" &&
    [[ $out == *"some files are partly repaired: run the same command again"* ]] || fail "spoiled in place: status $rc: $out"

  # A small file of SOURCE that changes once it was read: never left as it was with status 0.
  new_case local changed-small
  mkdir "$dir/S" && head -c 5000 /dev/urandom > "$dir/S/small" && cp -a "$dir/S" "$dir/T"
  held S/small 1000 local -r
  until_held 1
  printf 'ZZZZ' | dd of="$dir/S/small" bs=1 seek=100 conv=notrunc status=none
  finish
  [ "$rc" -ne 0 ] || cmp -s "$dir/S/small" "$dir/T/small" || fail "a small file changed: status 0, TARGET as it was: $out"
fi

# TARGET's small files are digested while ssh logs in; one changed after that, its time put
# back, is read again: found and repaired, never taken for what was seen during the login.
if [[ " ${ways[*]} " == *" pull "* ]]; then
  new_case pull changed-at-login
  mkdir "$dir/S" && for i in $(seq 50); do echo "file $i" > "$dir/S/f$i"; done && cp -a "$dir/S" "$dir/T"
  printf '#!/bin/sh\nsleep 1\nprintf X | dd of=%q bs=1 seek=2 conv=notrunc status=none\ntouch -r %q %q\nexec %q "$@"\n' \
    "$dir/T/f7" "$dir/S/f7" "$dir/T/f7" "$work/ssh" > "$dir.ssh"
  chmod +x "$dir.ssh"
  rc=0
  timeout 60 "$fixkit" repair -r --ssh "$dir.ssh" --remote-bin "$build" "$remote:$dir/S" "$dir/T" < /dev/null > "$dir.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] && grep -qxF "repaired  1 chunk  f7" "$dir.out" && cmp -s "$dir/S/f7" "$dir/T/f7" ||
    fail "changed during the login: status $rc: $(cat "$dir.out")"
fi

# A name fixkit makes for itself in TARGET's tree never takes a name that is there.
new_case local own-names
mkdir "$dir/S" "$dir/T" && ln -s a "$dir/S/l" && ln -s b "$dir/T/l"
rc=0
(echo precious > "$dir/T/.fixkit-link-$BASHPID" && exec "$fixkit" repair -r "$dir/S" "$dir/T" > "$dir.out" 2>&1) || rc=$?
[ "$rc" -eq 0 ] && [ "$(cat "$dir"/T/.fixkit-link-*)" = precious ] && [ "$(readlink "$dir/T/l")" = a ] ||
  fail "own names: status $rc: $(cat "$dir.out")"

# The command line: a file SOURCE is told as such, a SOURCE not there makes nothing; the
# summary gives the bytes exactly and the skipped count.
new_case local command
echo f > "$dir/file" && echo t > "$dir/tfile" && mkdir "$dir/S" && mkfifo "$dir/S/fifo"
head -c 100000 /dev/urandom > "$dir/S/new"
rc=0
"$fixkit" repair -r "$dir/file" "$dir/tfile" > "$dir.out" 2> "$dir.err" || rc=$?
[ "$rc" -eq 1 ] && grep -q "'$dir/file' is not a directory: without -r one file is repaired" "$dir.err" &&
  ! grep -q tfile "$dir.err" || fail "-r on a file: status $rc: $(cat "$dir.err")"
rc=0
"$fixkit" repair -r "$dir/none" "$dir/new" > "$dir.out" 2> "$dir.err" || rc=$?
[ "$rc" -eq 1 ] && [ ! -e "$dir/new" ] || fail "-r from nothing: status $rc, new made: $(cat "$dir.err")"
run local -r
summary=', 1 skipped; carried [0-9.]+ KiB \([0-9]+ bytes\)$'
[ "$rc" -eq 0 ] && [[ $out =~ $summary ]] || fail "the summary: $out"

[ "$status" -eq 0 ] && echo "PASS: fixkit repair -r keeps SOURCE, nodes and what it cannot read as they are ($how)"
exit "$status"
