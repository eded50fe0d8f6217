#!/usr/bin/env bash
# fixkit repair with both sides here, of a SOURCE whose chunks TARGET holds at other indexes:
# they go as references to TARGET's own chunks, copied there from its original bytes, and
# what is carried is a small part of what differs. A chunk carried once that comes again goes
# as a reference to the first, copied from the repaired copy. In place, a chunk that the
# repair rewrites before a later chunk that is its copy is no one's copy any more: that one
# comes as bytes.
set -euo pipefail
fixkit=$(cd "$1" && pwd)/fixkit
work=$(mktemp -d /tmp/fixkit-reference-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
chunk=32768
# a to d random, x to z text that compresses, each of its own, so that with --compress the
# chunks carried go packed, after copies and between them.
for c in a b c d; do head -c $chunk /dev/urandom > "$work/$c"; done
for c in x y z; do
  python3 -c 'import sys, random
r = random.Random(sys.argv[1])
words = ["row", "of", "a", "table", "number", "chunk", "copy", "packed"]
out = b""
while len(out) < 32768:
    out += (" ".join(r.choice(words) for _ in range(8)) + "\n").encode()
sys.stdout.buffer.write(out[:32768])' "$c" > "$work/$c"
done
carried() { sed -n 's/.*carried [^(]* (\([0-9]*\) bytes).*/\1/p' <<< "$1"; }

# A case: SOURCE's chunks, TARGET's, and the most bytes the repair may carry beside and in
# place. TARGET's digests come in order, as it is read: a chunk of SOURCE is a copy only of a
# chunk at or before its own index, or of any where it lies past TARGET's end.
# Each also with --compress: the packed chunks' prefixes are the chunks carried before them,
# which copies are not, on either side.
while IFS='|' read -r name source target most_beside most_in_place; do
  for mode in beside in-place; do
    for level in 0 3; do
      what="$name $mode --compress=$level"
      most=$most_beside
      [ "$mode" = beside ] || most=$most_in_place
      most=$((most))
      (cd "$work" && cat $source > src && cat $target > tgt)
      flags=(--compress=$level)
      [ "$mode" = beside ] || flags+=(--in-place)
      out=$("$fixkit" repair -q "${flags[@]}" "$work/src" "$work/tgt" 2> "$work/err") || fail "$what: status $?: $(cat "$work/err")"
      cmp -s "$work/src" "$work/tgt" || fail "$what: TARGET is not SOURCE"
      bytes=$(carried "$out")
      [ -n "$bytes" ] && [ "$bytes" -le "$most" ] || fail "$what: ${bytes:-no} bytes carried, more than $most: $out"
    done
  done
done << 'CASES'
repeated|a b c d a b c d a b c d a b c d|a b c d|8000|8000
past_the_end|a b a b a b a b a b|a b|8000|8000
shifted|d a b c x|a b c d|2 * chunk + 8000|5 * chunk + 8000
new_repeated|a x y x y x y x y|a|2 * chunk + 8000|2 * chunk + 8000
new_run|a x x x x|a|chunk + 8000|chunk + 8000
rewritten_repeated|x y x y|a b c d|2 * chunk + 8000|2 * chunk + 8000
rewritten_then_past|x b x x|a b|chunk + 8000|chunk + 8000
packed_after_copies|a b c d x y|a b c d|2 * chunk + 8000|2 * chunk + 8000
packed_between_copies|b x a y c z d|a b c d|5 * chunk + 8000|7 * chunk + 8000
CASES

# A TARGET that is not there is made from what comes: a chunk that comes again is copied from
# where it was put.
(cd "$work" && cat x y x y x > src && rm -f made)
out=$("$fixkit" repair -q --compress=0 "$work/src" "$work/made" 2> "$work/err") || fail "made: status $?: $(cat "$work/err")"
cmp -s "$work/src" "$work/made" || fail "made: TARGET is not SOURCE"
bytes=$(carried "$out")
[ -n "$bytes" ] && [ "$bytes" -le $((2 * chunk + 8000)) ] || fail "made: ${bytes:-no} bytes carried: $out"

# Chunk 0 of TARGET is x, which the repair rewrites to z; chunk 1 of SOURCE is x. Beside it
# is a copy of TARGET's chunk 0; in place it is carried, chunk 0 being z by then (rewritten
# before the match of data that moved began, whose old bytes are kept only from then on).
(cd "$work" && cat z x > src && cat x y > tgt)
for mode in beside in-place; do
  cp "$work/tgt" "$work/tgt.$mode"
  flags=(--compress=0)
  [ "$mode" = beside ] || flags+=(--in-place)
  out=$("$fixkit" repair -q "${flags[@]}" "$work/src" "$work/tgt.$mode" 2> "$work/err") || fail "rewritten $mode: status $?: $(cat "$work/err")"
  cmp -s "$work/src" "$work/tgt.$mode" || fail "rewritten $mode: TARGET is not SOURCE"
  bytes=$(carried "$out")
  if [ "$mode" = beside ]; then
    [ "$bytes" -lt $((chunk + 8000)) ] || fail "rewritten beside: $bytes bytes carried: chunk 1 not a copy"
  else
    [ "$bytes" -gt $((2 * chunk)) ] || fail "rewritten in place: $bytes bytes carried: chunk 1 a copy of a chunk rewritten"
  fi
done
[ "$status" -eq 0 ] && echo "PASS: chunks that TARGET holds are copied there, not carried"
exit "$status"
