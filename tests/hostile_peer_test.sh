#!/usr/bin/env bash
# fixkit repair against hostile_peer.py, a fake SOURCE side started as its ssh: each case
# breaks one rule, and fixkit must refuse it with a reason and leave TARGET as the mode
# promises, beside and in place. Each run has a scratch directory of its own, and its TMPDIR
# there, so that whatever fixkit leaves behind shows.
set -euo pipefail
fixkit=$(cd "$1" && pwd)/fixkit
command -v python3 > /dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
peer=$(cd "$(dirname "$0")" && pwd)/hostile_peer.py
work=$(mktemp -d /tmp/fixkit-hostile-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

# SOURCE: 10 chunks, the last short. TARGET: its first 200000 bytes, chunks 1 and 3 damaged;
# so chunks 1, 3 and 6 (TARGET's short last) differ and 7 to 9 are past TARGET's end.
head -c 300000 /dev/urandom > "$work/src"
head -c 200000 "$work/src" > "$work/tgt"
for at in 40000 100000; do printf 'XX' | dd of="$work/tgt" bs=1 seek=$at conv=notrunc status=none; done

status=0
fail() { echo "FAIL: $*"; status=1; }
# A fixkit built without libzstd takes no packed chunk at all: those cases are another refusal.
packed=yes
if "$fixkit" --version | grep -q "^compressed chunks.*not built in"; then
  echo "SKIP (the packed_* cases alone): this fixkit is built without compressed chunks"
  packed=
fi

# A case, the statuses it may end with in place (beside a failure is 1), and what fixkit must
# make of it: repaired, or the reason it prints (a regex). Status 1 leaves TARGET untouched, 3
# partly repaired; neither ever grows it past SOURCE's real size.
while read -r case in_place reason; do
  [ -n "$packed" ] || [[ $case != packed_* ]] || continue
  for mode in beside in-place; do
    what="$case $mode" dir=$work/$case-$mode flags=() expected=1
    [ "$mode" = beside ] || flags=(--in-place) expected=$in_place
    mkdir -p "$dir/tmp"
    cp "$work/src" "$work/tgt" "$dir/"
    # A chunk that a hand-made frame can pack: SOURCE's chunk 1 all 'x'.
    [ "$case" != packed_skippable ] || head -c 32768 /dev/zero | tr '\0' x | dd of="$dir/src" bs=32768 seek=1 conv=notrunc status=none
    printf '#!/bin/sh\nexec python3 %q "$@"\n' "$peer" > "$dir/peer"
    chmod +x "$dir/peer"
    rc=0
    HOSTILE_CASE=$case HOSTILE_FILE=$dir/src TMPDIR=$dir/tmp timeout 60 "$fixkit" repair -q --timeout 10 \
      "${flags[@]}" --ssh "$dir/peer" x:"$dir/src" "$dir/tgt" < /dev/null > "$dir.out" 2> "$dir.err" || rc=$?
    err=$(cat "$dir.err") out=$(cat "$dir.out")
    if [ "$reason" = repaired ]; then
      [ "$rc" -eq 0 ] || fail "$what: status $rc: $err"
      cmp -s "$dir/src" "$dir/tgt" || fail "$what: TARGET is not SOURCE"
      [[ $out == "fixkit: repaired $dir/tgt in "* ]] || fail "$what: verdict: $out"
    else
      [ "$rc" -ne 0 ] || cmp -s "$dir/src" "$dir/tgt" || fail "$what: status 0 and TARGET is not SOURCE"
      [[ $rc =~ ^($expected)$ ]] || fail "$what: status $rc, not $expected: $out"
      # The reason alone on standard error, on one line however the peer's text breaks it.
      [ "$(wc -l < "$dir.err")" -eq 1 ] && [[ $err =~ ^fixkit:\ ($reason) ]] || fail "$what: the reason is not /$reason/: $err"
      case $rc in
      1) [ "$out" = "fixkit: FAILED; $dir/tgt is untouched" ] || fail "$what: verdict: $out"
         cmp -s "$work/tgt" "$dir/tgt" || fail "$what: status 1, but TARGET was changed" ;;
      3) [[ $out == "fixkit: FAILED; $dir/tgt is partly repaired"* ]] || fail "$what: verdict: $out" ;;
      esac
      [ "$(stat -c %s "$dir/tgt")" -le 300000 ] || fail "$what: TARGET grown to $(stat -c %s "$dir/tgt") bytes"
    fi
    [ "$(wc -l < "$dir.out")" -eq 1 ] || fail "$what: not one line on standard output: $out"
    ! LC_ALL=C grep -q $'[\e\r]' "$dir.out" "$dir.err" || fail "$what: an ESC or CR printed"
    # Nothing but the test's own files: no TARGET_fixed, no .fixkit-* temporary.
    left=$(cd "$dir" && find . -mindepth 1 | sort | tr '\n' ' ')
    [ "$left" = "./peer ./src ./tgt ./tmp " ] || fail "$what: the scratch directory holds: $left"
  done
done << 'CASES'
honest              0    repaired
same_file           0    repaired
bad_digest          1    chunk 1 from x does not match its digest$
out_of_order        1|3  protocol error from x$
beyond              1|3  protocol error from x$
wrong_length        1    protocol error from x$
skip_chunk          3    protocol error from x: the chunks sent do not make up SOURCE$
skip_tail           1|3  protocol error from x$
skip_past_end       3    protocol error from x|.*does not read back
skip_past_end_zeros 3    protocol error from x|.*does not read back
skip_cut_last       3    protocol error from x|.*does not read back
bad_summary         3    protocol error from x: the chunks sent do not make up SOURCE$
huge_size           1    protocol error from x|.*(File too large|No space left on device): it needs .* more to grow to SOURCE.s size$
huge_length         1|3  protocol error from x$
banner_2mib         1    protocol error from x: no fixkit handshake( \(it printed 'B+'\))?$
hello_other         1    x speaks protocol [0-9]+ \(fixkit 0\.0-hostile\), this fixkit .* speaks protocol [0-9]+:
hello_other_short   1    x speaks protocol [0-9]+, this fixkit .* speaks protocol [0-9]+:
hello_other_long    1    x speaks protocol [0-9]+( \(fixkit 0\.0-hostile\))?, this fixkit .* speaks protocol [0-9]+:
error_escape        1    x: \?\]0;OWNED\?\?\[2J\?\[1;31mFAKE\?\?fixkit: repaired everything$
mid_close           1|3  connection to x lost$
mute                1    nothing came from x for 10 s after it was started: it never answered, so the repair was given up \(--timeout\)$
info_nanoseconds    1    protocol error from x$
alive_rising        1    x told of work for 10 s but sent nothing of the repair, so the repair was given up \(--timeout\)$
progress_still      1    x told of work for 10 s but sent nothing of the repair, so the repair was given up \(--timeout\)$
progress_slow       0    repaired
packed_garbage      1    chunk 1 from x does not decompress to its 32768 bytes$
packed_wrong        1    chunk 1 from x does not match its digest$
packed_long         1    chunk 1 from x does not decompress to its 32768 bytes$
packed_short        1    chunk 1 from x does not decompress to its 32768 bytes$
packed_huge         1    chunk 1 from x does not decompress to its 32768 bytes$
packed_cut          1    chunk 1 from x does not decompress to its 32768 bytes$
packed_trailing     1    chunk 1 from x does not decompress to its 32768 bytes$
packed_skippable    1    chunk 1 from x does not decompress to its 32768 bytes$
packed_not_smaller  1    protocol error from x$
packed_prefix       1    protocol error from x: chunk 1 is packed after 4 chunks carried before it, of 0$
copy_past_end       1    protocol error from x: chunk 1 is given as a copy of chunk 12 of TARGET, which has no such chunk$
copy_short          1    protocol error from x: chunk 1 is given as a copy of chunk 6 of TARGET, which has no such chunk$
copy_other          1    chunk 1 from x, a copy of chunk 0 of TARGET, does not match its digest$
earlier_later       1    protocol error from x$
earlier_other       1    chunk 1 from x, a copy of chunk 0 before it, does not match its digest$
earlier_skipped     1    chunk 3 from x, a copy of chunk 1 before it, does not match its digest$
shifted_unoffered   1    protocol error from x$
shifted_past_end    1    protocol error from x: chunk 1 is given as a copy of bytes 199990 to 232757 of TARGET, which has 200000$
shifted_other       1    chunk 1 from x, made of TARGET's bytes at other offsets, does not match its digest$|'.*' does not read back equal to SOURCE: chunks x gave as TARGET's bytes at other offsets may not be SOURCE's$
shifted_want        1    protocol error from x: weak sums asked for chunks of TARGET whose digests did not go$
found_twice         1    protocol error from x$
CASES
[ "$status" -eq 0 ] && echo "PASS: fixkit refuses each hostile peer"
exit "$status"
