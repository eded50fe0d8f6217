#!/usr/bin/env bash
# fixkit repair, both sides local, over a disk that lies: spoil_writes.so, preloaded, turns a
# byte of what reaches TARGET (in place) or TARGET_fixed (beside) while each write reports
# success, or makes TARGET's ftruncate do nothing; or that only tells whether what was written
# reached the disk before it was read back. What is read back must show it: a reason
# that says so; beside TARGET untouched, in place partly repaired and finished by the same
# command run again. The other side, a child fixkit serve, carries the library too: only
# TARGET's side writes a file it matches.
set -euo pipefail
fixkit=$(cd "$1" && pwd)/fixkit
[ -f "$2" ] || { echo "SKIP: no preload library at $2"; exit 77; }
work=$(mktemp -d /tmp/fixkit-spoiled-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
# LD_PRELOAD splits at spaces: a copy at a name without any.
cp "$2" "$work/spoil_writes.so"
# A gcc ASan build wants its runtime first of all; this library only passes calls on to it.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

chunk=32768
size=$((40 * chunk + 1234)) # 41 chunks, the last short
head -c $size /dev/urandom > "$work/source"
# differ: every chunk differs, so that in place the check reads back chunks in several groups.
head -c $size /dev/urandom > "$work/differ"
# longer: SOURCE and 3 chunks and a bit more; only the last chunk and the size differ.
{ cat "$work/source"; head -c $((3 * chunk + 5)) /dev/urandom; } > "$work/longer"
# repeats: a SOURCE of two chunks in turn, so that most chunks go as copies of the first two.
head -c $((2 * chunk)) /dev/urandom > "$work/pair"
{ for _ in $(seq 20); do cat "$work/pair"; done; head -c 1234 /dev/urandom; } > "$work/repeats"

status=0
fail() { echo "FAIL: $*"; status=1; }

# A case: the mode, the lie (at=OFFSET, truncate), TARGET's fixture, what must come of it, and
# SOURCE's fixture where it is not source. TARGET longer is SOURCE and more: its cut is allowed. The lies past the end spoil nothing: the library
# alone must not fail a repair. A chunk spoiled and then copied is our disk's lie too.
while read -r case mode lie fixture outcome from; do
  what="$case, $mode" dir=$work/$case-$mode
  mkdir -p "$dir/tmp"
  cp "$work/$fixture" "$dir/target"
  cp "$work/${from:-source}" "$dir/source"
  flags=() spoil_path=$dir/target
  # Beside, the copy is an unnamed temporary in TARGET's directory (DIR/#INODE (deleted)), or a
  # hidden one (DIR/.fixkit-*) where the file system makes none.
  [ "$mode" = in-place ] && flags=(--in-place) || spoil_path="$dir/[#.]*"
  spoil_at=-1 truncate=0 sync_log=
  case $lie in
  at=*) spoil_at=$((${lie#at=})) ;;
  truncate) truncate=1 ;;
  sync) sync_log=$dir.syncs ;;
  esac
  rc=0
  LD_PRELOAD=$work/spoil_writes.so FIXKIT_TEST_SPOIL_PATH=$spoil_path FIXKIT_TEST_SPOIL_AT=$spoil_at \
    FIXKIT_TEST_SPOIL_TRUNCATE=$truncate FIXKIT_TEST_SPOIL_LOG=$dir.lies FIXKIT_TEST_SYNC_LOG=$sync_log TMPDIR=$dir/tmp \
    timeout 60 "$fixkit" repair --allow-shrink "${flags[@]}" "$dir/source" "$dir/target" > "$dir.out" 2> "$dir.err" || rc=$?
  out=$(cat "$dir.out") err=$(tail -n 1 "$dir.err")
  if [ "$outcome" = repaired ] || [ "$outcome" = synced ]; then
    [ "$rc" -eq 0 ] && [[ $out == "fixkit: repaired $dir/target in "* ]] || fail "$what: status $rc: $err $out"
    cmp -s "$dir/source" "$dir/target" || fail "$what: TARGET is not SOURCE"
    [ ! -e "$dir.lies" ] || fail "$what: a lie was told: $(cat "$dir.lies")"
    # The read-back reads what the disk holds: the file is synced after the last write, before
    # any read. (Reads between writes, of TARGET's old bytes that data moved needs, are no
    # read-back.)
    [ "$outcome" != synced ] || { grep -qx sync "$dir.syncs" &&
      ! sed -n '/^write$/h; /^write$/!H; ${x; p}' "$dir.syncs" | grep -q unsynced; } ||
      fail "$what: read back before it was synced: $(sort "$dir.syncs" 2> /dev/null | uniq -c)"
  else
    [ -s "$dir.lies" ] || fail "$what: no lie was told: fixkit writes in a way spoil_writes.c does not see"
    [[ $err == "fixkit: "*"does not read back"* ]] || fail "$what: the reason: $err"
    if [ "$mode" = beside ]; then
      [ "$rc" -eq 1 ] && [ "$out" = "fixkit: FAILED; $dir/target is untouched" ] || fail "$what: status $rc: $out"
      cmp -s "$work/$fixture" "$dir/target" || fail "$what: TARGET changed"
    else
      [ "$rc" -eq 3 ] && [[ $out == "fixkit: FAILED; $dir/target is partly repaired"* ]] || fail "$what: status $rc: $out"
      rc=0
      TMPDIR=$dir/tmp timeout 60 "$fixkit" repair --allow-shrink --in-place "$dir/source" "$dir/target" > "$dir.out" 2> "$dir.err" || rc=$?
      [ "$rc" -eq 0 ] && cmp -s "$dir/source" "$dir/target" ||
        fail "$what: run again on a disk that tells the truth: status $rc: $(cat "$dir.err" "$dir.out")"
    fi
  fi
  cmp -s "$work/${from:-source}" "$dir/source" || fail "$what: SOURCE changed"
  left=$(cd "$dir" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$left" = "./source ./target ./tmp " ] || fail "$what: the scratch directory holds: $left"
done << CASES
chunk_3      in-place at=3*$chunk+100  differ fails
chunk_20     in-place at=20*$chunk+7   differ fails
chunk_1      beside   at=$chunk+77     differ fails
truncate     in-place truncate         longer fails
past_end     in-place at=$((2 * size)) differ repaired
past_end     beside   at=$((2 * size)) differ repaired
copied_1     in-place at=$chunk+77     differ fails    repeats
copied_1     beside   at=$chunk+77     differ fails    repeats
synced       in-place sync             differ synced
synced       beside   sync             differ synced
CASES
# A disk that stalls, with --timeout 10. SOURCE's first read waits 25 s: no work is done on
# either side for longer than the timeout, so the repair is given up with a reason, TARGET
# untouched, instead of both sides waiting on each other's alive frames for ever. TARGET's
# every read (16 chunks at a time, and one at its end) waits 4 s, 12 s for each pass: work goes on,
# slowly, so the repair is done. The match of data that moved is left out: its reads of
# TARGET's old bytes, one a chunk rewritten, would take minutes more at 4 s each.
small=$work/stall
mkdir -p "$small/tmp"
head -c $((20 * chunk)) /dev/urandom > "$small/source"
head -c $((20 * chunk)) /dev/urandom > "$small/target"
cp "$small/target" "$small/target.was"
while read -r what file ms count mode outcome; do
  rc=0
  flags=()
  [ "$mode" = beside ] || flags=(--in-place)
  LD_PRELOAD=$work/spoil_writes.so FIXKIT_TEST_SPOIL_PATH=$small/$file FIXKIT_TEST_STALL_MS=$ms \
    FIXKIT_TEST_STALL_COUNT=${count#-} FIXKIT_THREADS=1 FIXKIT_SHIFTS=0 TMPDIR=$small/tmp \
    timeout 120 "$fixkit" repair --timeout 10 "${flags[@]}" "$small/source" "$small/target" > "$small.out" 2> "$small.err" || rc=$?
  if [ "$outcome" = repaired ]; then
    [ "$rc" -eq 0 ] && cmp -s "$small/source" "$small/target" || fail "$what: status $rc: $(cat "$small.err" "$small.out")"
  else
    [ "$rc" -eq 1 ] && grep -q "no work was done for 10 s, here or on the other side" "$small.err" &&
      cmp -s "$small/target" "$small/target.was" || fail "$what: status $rc: $(cat "$small.err" "$small.out")"
  fi
done << CASES
source_stalls_past_the_timeout source 25000 1  beside   given-up
target_reads_slowly            target 4000  -  in-place repaired
CASES

# Another program appends to SOURCE, or grows TARGET in place, while the first read of SOURCE
# waits: the repair names the file that changed.
for grown in source target; do
  what="$grown grown meanwhile"
  cp "$small/target.was" "$small/target"
  rc=0
  rm -f "$small.stalled"
  LD_PRELOAD=$work/spoil_writes.so FIXKIT_TEST_SPOIL_PATH=$small/source FIXKIT_TEST_STALL_MS=3000 \
    FIXKIT_TEST_STALL_COUNT=1 FIXKIT_TEST_SPOIL_LOG=$small.stalled FIXKIT_THREADS=1 TMPDIR=$small/tmp \
    timeout 60 "$fixkit" repair --in-place "$small/source" "$small/target" > "$small.out" 2> "$small.err" &
  run=$!
  for _ in $(seq 400); do [ ! -s "$small.stalled" ] || break; sleep 0.05; done
  printf 'more' >> "$small/$grown"
  wait "$run" || rc=$?
  [ "$rc" -ne 0 ] && grep -q "'$small/$grown' changed while the repair ran" "$small.err" ||
    fail "$what: status $rc: $(cat "$small.err" "$small.out")"
  [ "$grown" = target ] || truncate -s $((20 * chunk)) "$small/source"
done

[ "$status" -eq 0 ] && echo "PASS: what a lying disk holds is found on reading back"
exit "$status"
