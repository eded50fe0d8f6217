#!/usr/bin/env bash
# fixkit repair with both sides here, on a TARGET large enough that every thread of the target
# side has work at once: the readers, the digest sender, the early copy made beside while the
# other side starts, the flusher and the alive frames. The ThreadSanitizer run takes this test
# for a repair's threads; elsewhere it checks each way of a local repair ends equal to SOURCE.
set -euo pipefail
fixkit=$(cd "$1" && pwd)/fixkit
work=$(mktemp -d /tmp/fixkit-local-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
chunk=32768
status=0
fail() { echo "FAIL: $*"; status=1; }

head -c $((1536 * chunk + 77)) /dev/urandom > "$work/source"
# Damage all over and a tail cut off: chunks written over the early copy, and past its end.
make_target() {
  head -c $((1024 * chunk)) "$work/source" > "$work/target"
  python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    for at in range(100, 1024 * 32768, 37 * 32768 + 11):
        f.seek(at); f.write(b"\xff")' "$work/target"
}
for mode in beside in-place keep dry-run; do
  make_target
  cp "$work/target" "$work/target.was"
  opts=()
  case $mode in
  in-place) opts=(--in-place) ;;
  keep) opts=(--keep) ;;
  dry-run) opts=(-n) ;;
  esac
  rc=0
  TMPDIR=$work timeout 300 "$fixkit" repair -q "${opts[@]}" "$work/source" "$work/target" > "$work/out" 2> "$work/err" || rc=$?
  [ "$rc" -eq 0 ] || { fail "$mode: status $rc: $(cat "$work/err" "$work/out")"; continue; }
  case $mode in
  keep) cmp -s "$work/target_fixed" "$work/source" && cmp -s "$work/target" "$work/target.was" ||
    fail "$mode: TARGET_fixed is not SOURCE, or TARGET changed" ;;
  dry-run) cmp -s "$work/target" "$work/target.was" || fail "$mode: TARGET changed" ;;
  *) cmp -s "$work/target" "$work/source" || fail "$mode: TARGET is not SOURCE" ;;
  esac
  rm -f "$work/target_fixed"
done
[ "$status" -eq 0 ] && echo "every local repair as expected"
exit "$status"
