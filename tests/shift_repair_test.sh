#!/usr/bin/env bash
# fixkit repair with both sides here, of data that moved within the file: bytes put in or
# taken out before most of it, a region repeated. The chunks found at other offsets of TARGET
# are copied there, beside and in place, so that what is carried is about a chunk a move; in
# place a shift larger than the old bytes kept (16 MiB) is carried from there on. Each result
# is compared with SOURCE, and FIXKIT_SHIFTS=0 gives the repair at the same offsets.
set -euo pipefail
fixkit=$(cd "$1" && pwd)/fixkit
work=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-shift-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
chunk=32768
carried() { sed -n 's/.*carried [^(]* (\([0-9]*\) bytes).*/\1/p' <<< "$1" | tail -n 1; }

# 8 MiB of random bytes, the copy the others are made from.
head -c $((256 * chunk)) /dev/urandom > "$work/base"
head -c 300 /dev/urandom > "$work/new"
# make NAME PYTHON: the file NAME, from b (the base) and n (300 new bytes).
make() {
  python3 - "$work" "$1" "$2" <<'PYTHON'
import sys
work, name, how = sys.argv[1], sys.argv[2], sys.argv[3]
b = open(work + "/base", "rb").read()
n = open(work + "/new", "rb").read()
C = 32768
open(work + "/" + name, "wb").write(eval(how))
PYTHON
}

# A case: how SOURCE and TARGET are made, and the most bytes carried beside and in place
# (digests and weak sums included: about 1 KiB for every 32 chunks).
while IFS='|' read -r name source target most_beside most_in_place; do
  [ -n "$name" ] || continue
  make src "$source"
  make tgt.was "$target"
  for mode in beside in-place; do
    what="$name $mode" flags=()
    most=$((most_beside))
    [ "$mode" = beside ] || { flags=(--in-place); most=$((most_in_place)); }
    cp "$work/tgt.was" "$work/tgt"
    out=$("$fixkit" repair -q "${flags[@]}" "$work/src" "$work/tgt" 2> "$work/err") || fail "$what: status $?: $(cat "$work/err")"
    cmp -s "$work/src" "$work/tgt" || fail "$what: TARGET is not SOURCE"
    bytes=$(carried "$out")
    [ -n "$bytes" ] && [ "$bytes" -le "$most" ] || fail "$what: ${bytes:-no} bytes carried, more than $most: $out $(cat "$work/err")"
    grep -q "note: data moved within the file: " "$work/err" || fail "$what: no note of data that moved: $(cat "$work/err")"
  done
done << 'CASES'
a byte put in first|b"x" + b|b|2 * chunk + 20000|2 * chunk + 30000
bytes put in at a chunk boundary|b[:5 * C] + n + b[5 * C:]|b|2 * chunk + 20000|2 * chunk + 30000
bytes put in a chunk before the end|b[:-C - 5] + n + b[-C - 5:]|b|2 * chunk + 20000|2 * chunk + 30000
the first byte taken out|b[1:]|b|2 * chunk + 20000|2 * chunk + 30000
bytes taken out in the middle|b[:100 * C + 7] + b[100 * C + 307:]|b|2 * chunk + 20000|2 * chunk + 30000
a chunk taken out at a boundary|b[:40 * C] + b[41 * C:]|b|2 * chunk + 20000|2 * chunk + 30000
bytes taken out a chunk before the end|b[:-C - 100] + b[-C:]|b|2 * chunk + 20000|2 * chunk + 30000
a region repeated|b[:200 * C] + b[10 * C + 5:60 * C + 5] + b[200 * C:]|b|3 * chunk + 30000|3 * chunk + 40000
two moves|b[:3 * C + 7] + n + b[3 * C + 7:150 * C] + b[150 * C + 70:]|b|4 * chunk + 20000|4 * chunk + 30000
a dump made again with lines first|n * 40 + b|b|14 * chunk|14 * chunk + 10000
CASES

# A shift larger than the old bytes kept in place: 20 MiB put in before a 20 MiB file.
head -c $((640 * chunk)) /dev/urandom > "$work/big"
{ head -c $((640 * chunk)) /dev/urandom; cat "$work/big"; } > "$work/big.src"
for mode in beside in-place; do
  cp "$work/big" "$work/big.tgt"
  flags=()
  [ "$mode" = beside ] || flags=(--in-place)
  out=$("$fixkit" repair -q "${flags[@]}" "$work/big.src" "$work/big.tgt" 2> "$work/err") || fail "large shift $mode: status $?: $(cat "$work/err")"
  cmp -s "$work/big.src" "$work/big.tgt" || fail "large shift $mode: TARGET is not SOURCE"
  bytes=$(carried "$out")
  if [ "$mode" = beside ]; then
    # What was put in, and little more: all of TARGET is found 20 MiB on.
    [ "$bytes" -le $((640 * chunk + 4 * chunk)) ] || fail "large shift beside: $bytes bytes carried"
  else
    # In place its old bytes are gone 16 MiB before the chunk that needs them: carried.
    [ "$bytes" -ge $((2 * 640 * chunk - 16 * 1024 * 1024)) ] || fail "large shift in place: only $bytes bytes carried"
  fi
done

# Without the match, the same files are repaired at the same offsets.
make src 'b[:5 * C] + n + b[5 * C:]'
cp "$work/base" "$work/tgt"
out=$(FIXKIT_SHIFTS=0 "$fixkit" repair -q "$work/src" "$work/tgt" 2> "$work/err") || fail "no match: status $?"
cmp -s "$work/src" "$work/tgt" || fail "no match: TARGET is not SOURCE"
bytes=$(carried "$out")
[ "$bytes" -ge $((250 * chunk)) ] || fail "no match: only $bytes bytes carried: the match ran"
grep -q "inserted or removed near there" "$work/err" || fail "no match: no note of a shift: $(cat "$work/err")"

# In a tree, each file repaired gets the match: one moved, one equal, one damaged alone.
mkdir -p "$work/tree/s" "$work/tree/t"
cp "$work/src" "$work/tree/s/moved"
cp "$work/base" "$work/tree/s/same"
cp "$work/base" "$work/tree/s/spot"
for mode in beside in-place; do
  cp "$work/base" "$work/tree/t/moved"
  cp "$work/base" "$work/tree/t/same"
  { head -c $((9 * chunk)) "$work/base"; printf 'X'; tail -c +$((9 * chunk + 2)) "$work/base"; } > "$work/tree/t/spot"
  flags=(-r)
  [ "$mode" = beside ] || flags+=(--in-place)
  out=$("$fixkit" repair "${flags[@]}" "$work/tree/s" "$work/tree/t" 2> "$work/err") || fail "tree $mode: status $?: $(cat "$work/err")"
  diff -r "$work/tree/s" "$work/tree/t" > /dev/null || fail "tree $mode: TARGET's tree is not SOURCE's"
  bytes=$(carried "$out")
  [ -n "$bytes" ] && [ "$bytes" -le $((4 * chunk + 30000)) ] || fail "tree $mode: ${bytes:-no} bytes carried: $out"
done

# A dry run tells what the match would find, and writes nothing.
cp "$work/base" "$work/tgt"
out=$("$fixkit" repair -n "$work/src" "$work/tgt" 2> "$work/err") || fail "dry run: status $?"
cmp -s "$work/base" "$work/tgt" || fail "dry run: TARGET changed"
grep -q "note: data moved within the file: .* would be made from TARGET's bytes at other offsets" "$work/err" ||
  fail "dry run: no note of what the match would find: $(cat "$work/err")"
[ "$status" -eq 0 ] && echo "PASS: data that moved is found where it went"
exit "$status"
