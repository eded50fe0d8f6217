#!/usr/bin/env bash
# fixkit repair -r against hostile_tree_peer.py, a fake SOURCE side of a tree started as its
# ssh: each case sends a path or frame that would lead a write out of TARGET or out of step,
# and fixkit must refuse it with a reason and a non-zero status, OUTSIDE untouched. In the
# target_* cases the peer is the TARGET side of src, a tree with a file of 3 MB, and fixkit
# must end (within a --timeout of 10 s where that is what ends it), not wait for ever.
set -euo pipefail
fixkit=$(cd "$1" && pwd)/fixkit
command -v python3 > /dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
peer=$(cd "$(dirname "$0")" && pwd)/hostile_tree_peer.py
work=$(mktemp -d /tmp/fixkit-hostile-tree-XXXXXX)
trap 'rm -rf "$work"' EXIT; [ -z "${KEEP_WORK:-}" ] || trap - EXIT

status=0
fail() { echo "FAIL: $*"; status=1; }

while read -r case expected reason; do
  dir=$work/$case
  mkdir -p "$dir/tgt" "$dir/outside"
  echo sentinel > "$dir/outside/sentinel"
  ln -s ../outside "$dir/tgt/link"
  printf '#!/bin/sh\nexec python3 %q "$@"\n' "$peer" > "$dir/peer"
  chmod +x "$dir/peer"
  echo kept > "$dir/tgt/keep"
  flags=() src=x:src tgt=$dir/tgt
  [ "$case" != source_failed ] || flags=(--delete)
  [ "$case" != many_names ] || flags=(-n -q)
  # A peer whose hello offers no selection (an older fixkit) is told so, before anything is made.
  [ "$case" != old_peer ] || flags=(--shard 0/2 --exclude '*.o')
  [ "$case" != selection_ignored ] || flags=(--exclude keep)
  if [[ $case == target_* ]]; then
    mkdir "$dir/src"
    head -c 3000000 /dev/urandom > "$dir/src/f"
    flags=(--timeout 10) src=$dir/src tgt=x:tgt
  fi
  rc=0
  # The most memory any process of the run took, fixkit or what it started (the fake peer,
  # Python, is less than 64 MB).
  HOSTILE_CASE=$case OUTSIDE=$dir/outside timeout -k 10 60 python3 -c '
import resource, subprocess, sys
rc = subprocess.call(sys.argv[2:])
open(sys.argv[1], "w").write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(rc)' "$dir.rss" "$fixkit" repair -r "${flags[@]}" --ssh "$dir/peer" "$src" "$tgt" \
    < /dev/null > "$dir.out" 2> "$dir.err" || rc=$?
  # A sanitizer build takes memory of its own.
  [ -n "${FIXKIT_TEST_SANITIZED:-}" ] || [ "$(cat "$dir.rss" 2> /dev/null || echo 0)" -lt 65536 ] ||
    fail "$case: $(cat "$dir.rss") KiB of memory"
  all=$(cat "$dir.out" "$dir.err")
  [ "$rc" -eq "$expected" ] || fail "$case: status $rc, not $expected: $all"
  [[ $all =~ $reason ]] || fail "$case: no /$reason/ in: $all"
  left=$(cd "$dir/outside" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$left" = "./sentinel " ] && [ "$(cat "$dir/outside/sentinel")" = sentinel ] ||
    fail "$case: OUTSIDE holds: $left"
  [ -L "$dir/tgt/link" ] || [ "$case" = source_failed ] || fail "$case: the planted symlink is gone"
  [ "$(cat "$dir/tgt/keep")" = kept ] || fail "$case: keep was changed or removed"
  [ ! -e "$dir/x" ] || fail "$case: x was made outside TARGET"
  ! LC_ALL=C grep -q $'[\e\r]' "$dir.out" "$dir.err" || fail "$case: an ESC or CR printed"
  [ "$case" != bad_then_good ] || [ ! -e "$dir/tgt/big" ] || fail "$case: the file that failed is there"
  if [ "$case" = honest ]; then
    [ "$(cat "$dir/tgt/d/new")" = "$(python3 -c 'import sys; sys.stdout.write("made whole by a peer\n" * 100)')" ] ||
      fail "honest: d/new is not what was sent"
  fi
done << 'CASES'
honest           0 created  d/new.*2 only in TARGET
dotdot           1 protocol error from x: an entry whose path is not relative
absolute         1 protocol error from x: an entry whose path is not relative
updown           1 protocol error from x: an entry whose path is not relative
empty            1 protocol error from x: an entry whose path is not relative
through_planted  1 FAILED  'link' is a symlink in TARGET and a directory in SOURCE \(--delete replaces it\)  link
own_symlink      1 protocol error from x.*outside the directory being listed
own_symlink_dir  1 protocol error from x.*listed twice
twice            1 protocol error from x.*listed twice
stray_chunk      1 protocol error from x: bytes in a lane with no file in it
stray_frame      1 protocol error from x.*out of place
lane_flood       4 protocol error from x: more files in a lane than it holds
forged_credit    1 protocol error from x: a credit for a lane never opened
no_start         4 protocol error from x: a file's lane that does not begin with its start
quick            0 1 files compared, 1 equal, 0 repaired
source_failed    1 FAILED  x: cannot read 'keep': Input/output error  keep.*deleted  link.*1 deleted, 1 failed
bad_failure      1 protocol error from x: a failure of an entry outside the directory being listed
bad_then_good    1 FAILED  chunk 0 from x does not match its digest  big.*created  f.*1 created, 0 deleted, 1 failed
gone_at_end      1 connection to x lost
bad_info_time    4 protocol error from x
dir_end_other    1 protocol error from x: the end of a directory not being listed
credit_open      4 protocol error from x: a credit for bytes a lane never sent
after_report     1 protocol error from x: bytes in a lane with no file in it
batch_equal      0 1 files compared, 1 equal, 0 repaired
batch_new        0 created  new.*1 created
batch_twice      1 protocol error from x: an entry listed twice, or out of order
batch_unnamed    1 protocol error from x: digests of small files that were not named so
batch_forged_lane 1 protocol error from x: a lane for a small file that was not sent to the exchange
batch_flood      1 protocol error from x: more batches of small files at once than a tree holds
batch_no_digests 1 protocol error from x: the end of the tree before each of its small files was taken
many_names       0 250000 to create.*0 failed
target_done_early 4 protocol error from x: the end of the tree before the end of its root
target_no_credit 4 x took nothing for 10 s, so the repair was given up
target_idle_report 1 protocol error from x: a report for a lane with no file in it
selection_ignored 1 protocol error from x: an entry the selection leaves out
old_peer         1 the fixkit at x takes no --shard, --files-from, --exclude or --include: install this version there
CASES
[ "$status" -eq 0 ] && echo "PASS: fixkit -r refuses each hostile peer, and nothing lands outside TARGET"
exit "$status"
