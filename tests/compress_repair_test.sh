#!/usr/bin/env bash
# fixkit repair --compress with both sides here: compressible chunks go packed and are carried
# in fewer bytes, random ones raw; each repair, beside and in place, ends equal to SOURCE. The
# automatic choice stays off between two local processes, and a wrong level is a usage error.
set -euo pipefail
fixkit=$(cd "$1" && pwd)/fixkit
work=$(mktemp -d /tmp/fixkit-compress-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
"$fixkit" --version > /dev/null

# SOURCE: runs of zeros, of text and of random bytes, 4 chunks each in turn, and a short last
# chunk; TARGET: its first third, damaged in its first chunk.
python3 - "$work/source" << 'PY'
import os, sys
out = bytearray()
for run in range(24):
    kind = run % 3
    for _ in range(4):
        out += bytes(32768) if kind == 0 else os.urandom(32768) if kind == 2 else (b"row %06d of a table\n" % run) * 1560 + bytes(8)
out += b"tail"
open(sys.argv[1], "wb").write(out)
PY
size=$(stat -c %s "$work/source")
carried() { sed -n 's/.*carried [^(]* (\([0-9]*\) bytes).*/\1/p' <<< "$1"; }

raw=
for run in "raw --compress=0" "auto" "level3 --compress" "level1-in-place --compress=1 --in-place" "level19 --compress=19"; do
  read -r name opts <<< "$run"
  head -c $((size / 3)) "$work/source" > "$work/target"
  printf 'XXXX' | dd of="$work/target" conv=notrunc status=none
  # shellcheck disable=SC2086
  out=$("$fixkit" repair -q $opts "$work/source" "$work/target" 2> "$work/err") || fail "$name: status $?: $(cat "$work/err")"
  cmp -s "$work/source" "$work/target" || fail "$name: TARGET is not SOURCE"
  bytes=$(carried "$out")
  [ -n "$bytes" ] || { fail "$name: no bytes carried in: $out"; continue; }
  case $name in
  raw) raw=$bytes ;;
  auto) [ "$bytes" -eq "$raw" ] || fail "auto: $bytes bytes carried here, not the raw $raw" ;;
  # A third of the chunks are random: what is carried is that third and little more.
  *) [ "$bytes" -lt $((raw / 2)) ] || fail "$name: $bytes bytes carried, raw $raw" ;;
  esac
done

for wrong in --compress=20 --compress=-1 --compress=x --compress=; do
  rc=0
  "$fixkit" repair "$wrong" "$work/source" "$work/target" > /dev/null 2> "$work/err" || rc=$?
  [ "$rc" -eq 2 ] && grep -q 'compress=LEVEL needs a level' "$work/err" || fail "$wrong: status $rc: $(cat "$work/err")"
done
[ "$status" -eq 0 ] && echo "PASS: compressed repairs carry fewer bytes and end equal to SOURCE"
exit "$status"
