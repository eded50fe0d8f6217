#!/usr/bin/env bash
# fixkit repair -r: whole trees, here (tree_repair_test.sh BUILD local) or over a real sshd
# started on 127.0.0.1 only and stopped by its pid (BUILD ssh), both directions. Each case
# builds SOURCE and TARGET trees in its own scratch directory, runs the repair, and checks
# the status, the lines told, and that TARGET's tree is SOURCE's where it should be.
set -euo pipefail
source "$(dirname "$0")/tree_support.sh" "$@"

# SOURCE: nested directories, files of one to many chunks, odd names, a symlink, a FIFO.
make_source() {
  mkdir -p "$dir/S/vm" "$dir/S/a/b/c" "$dir/S/sp ace" "$dir/S/-dash"
  for i in 1 2 3 4 5 6; do head -c $((i * 70000 + i)) /dev/urandom > "$dir/S/vm/disk$i.img"; done
  head -c 5 /dev/urandom > "$dir/S/a/b/c/tiny"
  : > "$dir/S/a/empty"
  printf 'x\n' > "$dir/S/sp ace/new
line"
  printf 'y\n' > "$dir/S/-dash/-n"
  ln -s ../vm/disk1.img "$dir/S/a/link"
  mkfifo "$dir/S/fifo"
}

# TARGET: a copy damaged in many files at once, in every way: chunks spoilt, one cut short,
# one grown, one missing, a directory missing, an entry only in TARGET, a link changed.
damage_target() {
  cp -a "$dir/S" "$dir/T"
  rm "$dir/T/fifo"
  # Each byte turned, so that the damage is never the bytes that were there.
  for f in 1 2 3; do python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(2); f.seek(int(sys.argv[2])); f.write(bytes(x ^ 0xff for x in b))' "$dir/T/vm/disk$f.img" $((f * 33000)); done
  truncate -s 40000 "$dir/T/vm/disk4.img"
  head -c 1000 /dev/urandom >> "$dir/T/vm/disk5.img"
  rm "$dir/T/vm/disk6.img"
  rm -r "$dir/T/sp ace"
  echo extra > "$dir/T/only-here"
  ln -sfn elsewhere "$dir/T/a/link"
  ln "$dir/T/a/b/c/tiny" "$dir/tiny.link" # an equal file with a hard link stays as it is, beside too
}


for way in "${ways[@]}"; do
  # one-by-one: small files in the lanes one at a time, as with a peer that takes no batches.
  for mode in beside in-place one-by-one; do
    opts=()
    [ "$mode" != in-place ] || opts=(--in-place)
    if [ "$mode" = one-by-one ]; then export FIXKIT_BATCHES=0; else unset FIXKIT_BATCHES; fi
    what="$way $mode"
    # A tree damaged all over: every file made equal, each change on its line, 0.
    new_case "$way" "$mode"
    make_source
    damage_target
    run "$way" -r "${opts[@]}"
    [ "$rc" -eq 0 ] || fail "$what: status $rc: $out $err"
    same_trees || fail "$what: TARGET is not SOURCE"
    for line in "repaired  1 chunk  vm/disk1.img" "repaired  1 chunk  vm/disk2.img" "repaired  1 chunk  vm/disk3.img" \
      "created  vm/disk6.img" "created  sp ace/" "created  sp ace/new?line" "repaired  symlink  a/link"; do
      grep -qxF -- "$line" "$dir.out" || fail "$what: no line '$line' in: $out"
    done
    grep -q "^repaired  [0-9]* chunks\?  vm/disk4.img$" "$dir.out" && grep -q "^repaired  [0-9]* chunks\?  vm/disk5.img$" "$dir.out" ||
      fail "$what: the cut and the grown file not told: $out"
    [[ $err == *"skipped fifo"* ]] || fail "$what: the FIFO was not told: $err"
    [[ $out == *"1 only in TARGET"* ]] && [ -e "$dir/T/only-here" ] || fail "$what: only-here not left and counted: $out"
    ! grep -q "  vm/disk[1-6].img\|tiny\|-dash" <(grep -v "disk[1-6]" "$dir.out") || fail "$what: unchanged files told: $out"
    [ "$(stat -c %a "$dir/T/vm/disk6.img")" = "$(stat -c %a "$dir/S/vm/disk6.img")" ] || fail "$what: the made file's mode"
    [ "$(stat -c %Y "$dir/T/vm/disk6.img")" = "$(stat -c %Y "$dir/S/vm/disk6.img")" ] || fail "$what: the made file's mtime"
    [ "$(stat -c %i "$dir/tiny.link")" = "$(stat -c %i "$dir/T/a/b/c/tiny")" ] || fail "$what: an equal hard-linked file replaced"
    # Run again: nothing to carry for files already equal, nothing told but the verdict,
    # and an equal file left as it is, not rewritten.
    inode=$(stat -c %i "$dir/T/vm/disk1.img")
    run "$way" -r "${opts[@]}"
    [ "$(stat -c %i "$dir/T/vm/disk1.img")" = "$inode" ] || fail "$what: an equal file was rewritten"
    [ "$rc" -eq 0 ] && [ "$(wc -l < "$dir.out")" -eq 1 ] && [[ $out == *" 0 repaired, 0 created, 0 deleted, 0 failed"* ]] ||
      fail "$what: a second run: status $rc: $out"
    # --delete with -n lists what goes, and removes nothing; then it goes.
    mkdir -p "$dir/T/gone/deep" && echo 1 > "$dir/T/gone/deep/f"
    run "$way" -r -n --delete
    [ "$rc" -eq 0 ] && grep -qxF "would delete  only-here" "$dir.out" && grep -qxF "would delete  gone" "$dir.out" &&
      [ -e "$dir/T/only-here" ] && [ -e "$dir/T/gone/deep/f" ] || fail "$what: -n --delete: status $rc: $out"
    run "$way" -r --delete "${opts[@]}"
    [ "$rc" -eq 0 ] && grep -qxF "deleted  only-here" "$dir.out" && [ ! -e "$dir/T/only-here" ] && [ ! -e "$dir/T/gone" ] ||
      fail "$what: --delete: status $rc: $out"
    same_trees || fail "$what: TARGET is not SOURCE after --delete"
  done
  unset FIXKIT_BATCHES

  # A trailing slash on either makes no difference.
  new_case "$way" slash
  make_source
  damage_target
  slash=/
  run "$way" -r -q
  [ "$rc" -eq 0 ] && [ ! -e "$dir/T/S" ] && same_trees || fail "$way trailing slash: status $rc: $out $err"
  [ "$(wc -l < "$dir.out")" -eq 1 ] || fail "$way -q: more than the verdict: $out"

  # Conflicts: a directory in TARGET where SOURCE has a file and the reverse fail, those
  # entries untouched, the rest repaired; a symlink in TARGET where SOURCE has a file gives
  # way to the file, and what it points to outside TARGET is left alone.
  new_case "$way" conflicts
  make_source
  damage_target
  rm "$dir/T/vm/disk2.img" && mkdir "$dir/T/vm/disk2.img"
  rm -r "$dir/T/a/b" && echo was > "$dir/T/a/b"
  echo outside > "$dir/outside"
  rm "$dir/T/vm/disk3.img" && ln -s ../../outside "$dir/T/vm/disk3.img"
  # A file that fails on its own, as another repair of it holds its lock: the rest go on.
  cp "$dir/T/vm/disk1.img" "$dir/disk1.was"
  ln "$dir/T/vm/disk4.img" "$dir/disk4.link" # beside, a damaged file with a hard link fails
  exec {lock}>> "$dir/T/vm/disk1.img"
  flock -x "$lock"
  run "$way" -r
  exec {lock}>&-
  grep -qxF "FAILED  'vm/disk1.img' is locked by another program, another repair of it perhaps  vm/disk1.img" "$dir.out" &&
    cmp -s "$dir/disk1.was" "$dir/T/vm/disk1.img" || fail "$way conflicts: the locked file not told, or changed: $out"
  grep -qxF "FAILED  'vm/disk4.img' has 2 hard links, and its other names may be SOURCE's or TARGET's own: in a tree only a file with one is changed  vm/disk4.img" "$dir.out" &&
    [ "$(stat -c %i "$dir/disk4.link")" = "$(stat -c %i "$dir/T/vm/disk4.img")" ] || fail "$way conflicts: the hard-linked file: $out"
  [ "$rc" -eq 1 ] || fail "$way conflicts: status $rc, not 1: $out $err"
  grep -q "^FAILED  .* is a directory in TARGET and a file in SOURCE (--delete replaces it)  vm/disk2.img$" "$dir.out" &&
    grep -q "^FAILED  .* is not a directory in TARGET and a directory in SOURCE (--delete replaces it)  a/b$" "$dir.out" ||
    fail "$way conflicts: the failures not told: $out"
  [ -d "$dir/T/vm/disk2.img" ] && [ "$(cat "$dir/T/a/b")" = was ] || fail "$way conflicts: a failed entry was changed"
  [ "$(cat "$dir/outside")" = outside ] && [ ! -L "$dir/T/vm/disk3.img" ] && cmp -s "$dir/S/vm/disk3.img" "$dir/T/vm/disk3.img" ||
    fail "$way conflicts: the symlink in TARGET was written through, or not replaced"
  same_trees vm/disk1.img vm/disk2.img vm/disk4.img a/b a/b/c a/b/c/tiny > /dev/null || fail "$way conflicts: the other entries are not repaired"
  [[ $out == *"fixkit: FAILED: "* ]] || fail "$way conflicts: verdict: $out"
done

# A full disk halfway: TARGET on a tmpfs of 1 MiB, SOURCE of 3: the files that fit are made,
# the others fail with the system's reason, and none is left partial or under a temporary name.
new_case local full
if [ "$(id -u)" -ne 0 ] || ! { mkdir "$dir/T" && mount -t tmpfs -o size=1m tmpfs "$dir/T" 2> "$dir.err"; }; then
  echo "SKIP (this case alone): a full disk: cannot mount a tmpfs here: $(cat "$dir.err" 2> /dev/null)"
else
  mounted=$dir/T
  trap 'umount "$mounted" 2> /dev/null || true; stop' EXIT
  mkdir -p "$dir/S"
  for i in 1 2 3 4 5 6; do head -c 500000 /dev/urandom > "$dir/S/f$i"; done
  run local -r
  [ "$rc" -eq 1 ] && grep -q "^FAILED  .*No space left on device.*  f[0-9]$" "$dir.out" || fail "full disk: status $rc: $out $err"
  for i in 1 2 3 4 5 6; do
    [ ! -e "$dir/T/f$i" ] || cmp -s "$dir/S/f$i" "$dir/T/f$i" || fail "full disk: f$i is there, and not SOURCE's"
  done
  left=$(cd "$dir/T" && find . -mindepth 1 ! -name 'f[1-6]' | tr '\n' ' ')
  [ -z "$left" ] || fail "full disk: TARGET holds more: $left"
  umount "$dir/T"
  trap stop EXIT
fi

# Many files, a third damaged, half of those hard-linked (refused beside), under an open-files
# limit far below their number: nothing of a file stays open after it, failed or not.
new_case local many
mkdir -p "$dir/S/d" "$dir/links"
for i in $(seq 300); do head -c $((i * 100)) /dev/urandom > "$dir/S/d/f$i"; done
cp -a "$dir/S" "$dir/T"
for i in $(seq 1 3 300); do python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    b = f.read(1); f.seek(0); f.write(bytes([b[0] ^ 1]))' "$dir/T/d/f$i"; done
for i in $(seq 1 6 300); do ln "$dir/T/d/f$i" "$dir/links/f$i"; done
(ulimit -n 40 && run local -r -q && echo "$rc" > "$dir.rc")
[ "$(cat "$dir.rc" 2> /dev/null)" = 1 ] && [ "$(grep -c '^FAILED  .* has 2 hard links' "$dir.out")" -eq 50 ] &&
  grep -q "300 files compared, 200 equal, 50 repaired, 0 created, 0 deleted, 50 failed" "$dir.out" ||
  fail "many files: $(cat "$dir.out" "$dir.err" | tail -n 3)"
# In place the same: a file is never written through another of its names.
(ulimit -n 40 && run local -r -q --in-place && echo "$rc" > "$dir.rc")
[ "$(cat "$dir.rc")" = 1 ] && [ "$(grep -c '^FAILED  .* has 2 hard links' "$dir.out")" -eq 50 ] &&
  same_trees $(cd "$dir/links" && printf 'd/%s ' *) || fail "many files in place: $(cat "$dir.out" "$dir.err" | tail -n 3)"

# A directory SOURCE without -r is refused with a pointer to -r; --delete without -r too.
new_case local refusals
make_source
mkdir "$dir/T"
run local
[ "$rc" -eq 1 ] && [[ $err == *"'$dir/S' is a directory: -r repairs a whole tree"* ]] ||
  fail "no -r, SOURCE a directory: status $rc: $err"
rmdir "$dir/T"
run local
[ "$rc" -eq 1 ] && [[ $err == *"is a directory: -r repairs a whole tree"* ]] || fail "no -r: status $rc: $err"
run local --delete
[ "$rc" -eq 2 ] && [[ $err == *"--delete goes with -r"* ]] || fail "--delete without -r: status $rc: $err"
# A file SOURCE with -r.
rc=0
"$fixkit" repair -r "$dir/S/a/empty" "$dir/T" > "$dir.out" 2> "$dir.err" || rc=$?
[ "$rc" -eq 1 ] && grep -q "is not a directory: without -r one file is repaired" "$dir.err" || fail "-r on a file: status $rc: $(cat "$dir.err")"

# Another program's write: 4 bytes over the file's own at 100, or after its end.
change() {
  case $1 in
  rewritten) printf 'ZZZZ' | dd of="$2" bs=1 seek=100 conv=notrunc status=none ;;
  appended) printf 'more' >> "$2" ;;
  esac
}

# Every file in TARGET is as it was (in DIR, a copy made before the run) or as SOURCE has it,
# each under its own name; with by-chunk, each of its chunks is the one or the other, as a
# repair in place stopped midway leaves it.
old_or_new() {
  python3 - "$dir/S" "$dir/T" "$@" <<'PY'
import os, sys
s, t, was, how = sys.argv[1:]
bad = []
for top, dirs, files in os.walk(t):
    for name in files:
        rel = os.path.relpath(os.path.join(top, name), t)
        got = open(os.path.join(t, rel), "rb").read()
        right = [open(p, "rb").read() for p in (os.path.join(was, rel), os.path.join(s, rel)) if os.path.exists(p)]
        if not right:
            bad.append(f"{rel!r} is a name of neither")
        elif got not in right and not (how == "by-chunk" and len(got) in map(len, right) and all(
                any(got[i:i + 32768] == r[i:i + 32768] for r in right) for i in range(0, len(got), 32768))):
            bad.append(f"{rel!r} is neither as it was nor SOURCE's")
if bad:
    print("; ".join(bad))
    sys.exit(1)
PY
}

# Waits until no process of the held run is left, as told by its settings: over ssh the
# remote side ends on its own once the connection is gone, and may still write or hold a lock.
run_ended() {
  python3 - "FIXKIT_TEST_SPOIL_LOG=$dir.stalls" <<'PY'
import os, sys, time
mark = b"\0" + sys.argv[1].encode() + b"\0"
def left():
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            if mark in b"\0" + open(f"/proc/{p}/environ", "rb").read():
                return True
        except OSError:
            pass
    return False
for _ in range(1200):
    if not left():
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
}

for way in "${held_ways[@]}"; do
  for mode in beside in-place; do
    # Over ssh beside alone: in place differs on the TARGET side only, which runs as it does here.
    [ "$way" = local ] || [ "$mode" = beside ] || continue
    opts=()
    [ "$mode" = beside ] || opts=(--in-place)
    # Another program writes to a file while the second of its three reads is held: that file
    # fails as changed, untouched unless told partly repaired, the others are repaired, and
    # the next run puts it right. A change that comes after the file's last held read may
    # have come too late, after the file was done: then it is made again, held longer.
    while read -r side change; do
      what="$way $mode: $side $change meanwhile"
      for ms in 1000 10000; do
        new_case "$way" changed
        make_source
        head -c $((40 * 32768 + 99)) /dev/urandom > "$dir/S/vm/big.img"
        damage_target
        printf 'XX' | dd of="$dir/T/vm/big.img" bs=1 seek=$((2 * 32768)) conv=notrunc status=none
        cp "$dir/T/vm/big.img" "$dir/big.was"
        [ "$side" = S ] || change "$change" "$dir/big.was"
        held "$side/vm/big.img" "$ms" "$way" -r "${opts[@]}"
        until_held 2
        change "$change" "$dir/$side/vm/big.img"
        echo changed >> "$dir.stalls"
        finish
        grep -q "^FAILED  .* changed while the repair ran" "$dir.out" || [ "$(tail -n 1 "$dir.stalls")" != changed ] && break
      done
      # The side that saw the change names the file as it opened it: SOURCE's side, by its
      # directory's descriptor.
      if grep -qx "FAILED  \(.*: \)\?'[^']*big.img' changed while the repair ran  vm/big.img" "$dir.out"; then
        [ "$rc" -eq 1 ] && cmp -s "$dir/big.was" "$dir/T/vm/big.img" || fail "$what: status $rc, or vm/big.img not untouched: $out"
      elif [ "$mode" = in-place ] &&
        grep -qx "FAILED  \(.*: \)\?'[^']*big.img' changed while the repair ran (partly repaired)  vm/big.img" "$dir.out"; then
        [ "$rc" -eq 3 ] || fail "$what: status $rc: $out"
      else
        fail "$what: vm/big.img not told as changed: status $rc: $out $err"
      fi
      same_trees vm/big.img || fail "$what: the other files are not repaired"
      run "$way" -r "${opts[@]}"
      [ "$rc" -eq 0 ] && same_trees || fail "$what: run again: status $rc: $out $err"
    done << CASES
S rewritten
S appended
T rewritten
CASES
  done
done

# SOURCE of the interrupted runs: 190 small files, then 10 large (sparse) ones.
if [ ${#held_ways[@]} -gt 0 ]; then
  tree=$work/interrupted-source
  mkdir -p "$tree/d" "$tree/z"
  head -c 19000000 /dev/urandom | split -b 100000 -a 3 -d - "$tree/d/f"
  for i in 0 1 2 3 4 5 6 7 8 9; do
    head -c 50000 /dev/urandom > "$tree/z/big$i"
    truncate -s 1M "$tree/z/big$i"
  done
fi
for way in "${held_ways[@]}"; do
  for mode in beside in-place; do
    opts=() chunks=whole
    [ "$mode" = beside ] || opts=(--in-place) chunks=by-chunk
    what="$way $mode interrupted"
    # Half the small files missing in TARGET, the others damaged, and the large in their first
    # and last chunks. Every read of a large one is held 1 s, so that they take most of a
    # minute. Once every small file is told and the large are in hand (in place, once one of
    # them was written to: its time tells, which no open disturbs), SIGINT, which timeout
    # sends on to its whole job as a terminal's Ctrl-C does, ssh too. The status says how it
    # broke off, every file is whole, old or new (in place, each chunk), and the next run
    # finishes, carrying nothing for the files done but their digests, and in place nothing
    # that was written before the signal.
    new_case "$way" interrupted
    cp -a "$tree" "$dir/S"
    cp -a "$tree" "$dir/T"
    rm "$dir"/T/d/f*[02468]
    for f in "$dir"/T/d/f* "$dir"/T/z/*; do printf 'XX' | dd of="$f" bs=1 seek=10 conv=notrunc status=none; done
    for f in "$dir"/T/z/*; do printf 'XX' | dd of="$f" bs=1 seek=$((31 * 32768)) conv=notrunc status=none; done
    cp -a "$dir/T" "$dir/T.was"
    touch "$dir/damaged"
    held "[ST]/z/*" 1000 "$way" -r "${opts[@]}"
    until_held 2 190
    until [ "$mode" = beside ] || [ -n "$(find "$dir/T/z" -newer "$dir/damaged")" ] || ! kill -0 "$job" 2> /dev/null; do
      sleep 0.05
    done
    kill -INT "$job" 2> /dev/null || true
    finish
    case $mode:$rc in
    beside:1 | in-place:3) ;;
    *:4) [[ $out == *"a file was being repaired when it ended, so its state is not known"* ]] || fail "$what: status 4: $out" ;;
    *) fail "$what: status $rc: $out $err" ;;
    esac
    [[ $out == *"fixkit: FAILED, the tree was not gone through: "* ]] || fail "$what: the verdict: $out"
    run_ended || fail "$what: the other side did not end"
    old_or_new "$dir/T.was" "$chunks" || fail "$what: TARGET holds a partial file"
    done_before=$(grep -c "^repaired  \|^created  " "$dir.out" || true)
    run "$way" -r "${opts[@]}"
    [ "$rc" -eq 0 ] && same_trees || fail "$what: run again: status $rc: $out $err"
    equal=$(sed -n 's/^fixkit: 200 files compared, \([0-9]*\) equal, .*/\1/p' "$dir.out")
    carried=$(awk '/; carried / { n = $(NF - 1); u = $NF }
      END { print int(n * (u == "KiB" ? 1024 : u == "MiB" ? 1048576 : u == "GiB" ? 1073741824 : 1)) }' "$dir.out")
    # The small files alone hold 19 MB, the half made 9.5 MB; the large ones' chunks, 640 KiB.
    [ "${equal:-0}" -ge "$done_before" ] && [ "$carried" -lt 1900000 ] ||
      fail "$what: run again, after $done_before files were done: $out"
    large=$(sed -n 's/^repaired  \([0-9]*\) chunks\?  z\/.*/\1/p' "$dir.out" | awk '{ n += $1 } END { print n + 0 }')
    [ "$mode" = beside ] || [ "$large" -lt 20 ] || fail "$what: what was written before the signal was not kept: $out"
    rm -rf "$dir"
  done
done

[ "$status" -eq 0 ] && echo "PASS: fixkit repair -r makes TARGET's tree SOURCE's ($how)"
exit "$status"
