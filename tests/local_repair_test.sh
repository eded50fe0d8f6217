#!/usr/bin/env bash
# fixkit repair with both sides here, on a TARGET large enough that every thread of the target
# side has work at once: the readers, the digest sender, the early copy made beside while the
# other side starts, the flusher and the alive frames. The ThreadSanitizer run takes this test
# for a repair's threads; elsewhere it checks each way of a local repair ends equal to SOURCE.
set -euo pipefail
fixkit=$(cd "$1" && pwd)/fixkit
work=$(mktemp -d /tmp/fixkit-local-test-XXXXXX)
trap 'umount "$work/full" 2> /dev/null || true; rm -rf "$work"' EXIT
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
# fk ARGS...: a quick local repair; status in rc, standard output and error in out and err.
fk() {
  rc=0
  TMPDIR=$work timeout 60 "$fixkit" repair "$@" > "$work/out" 2> "$work/err" || rc=$?
}
# expect STATUS WHAT [OUT-GLOB [ERR-GLOB]]: the status, and what the verdict and the messages hold.
expect() {
  [ "$rc" -eq "$1" ] && [[ $(cat "$work/out") == ${3:-*} ]] && [[ $(cat "$work/err") == ${4:-*} ]] ||
    fail "$2: status $rc: $(cat "$work/out" "$work/err")"
}
small=$work/small
mkdir "$small"
head -c $((64 * chunk)) /dev/urandom > "$small/intact"
head -c $((19 * chunk)) "$small/intact" > "$small/cut"

# Swapped arguments, a cut-off copy given as SOURCE: the dry run says what would be cut and
# that the repair would be refused; the repair is refused and the intact copy kept; allowed,
# it is done.
cp "$small/intact" "$small/intact.was"
fk -n "$small/cut" "$small/intact"
expect 0 "-n, a cut-off SOURCE" "*; $small/intact would be cut by 1.4 MiB (1474560 bytes), from 2.0 MiB (2097152 bytes) to 608.0 KiB (622592 bytes); nothing was written" \
  "*note: the repair itself would be refused: *begins with all of SOURCE: the repair would only cut it*"
fk "$small/cut" "$small/intact"
expect 1 "a cut-off SOURCE" "fixkit: FAILED; $small/intact is untouched" "*is SOURCE the intact copy?*--allow-shrink*"
cmp -s "$small/intact" "$small/intact.was" || fail "a cut-off SOURCE: the intact copy changed"
fk --allow-shrink "$small/cut" "$small/intact"
expect 0 "a cut-off SOURCE, --allow-shrink" "*; $small/intact was cut by 1.4 MiB (1474560 bytes), from 2.0 MiB (2097152 bytes) to 608.0 KiB (622592 bytes); *"
cmp -s "$small/intact" "$small/cut" || fail "a cut-off SOURCE, --allow-shrink: TARGET is not SOURCE"

# Most chunks differ: a reminder of which side is the intact one, in a dry run and after.
head -c $((64 * chunk)) /dev/urandom > "$small/other"
fk -n "$small/other" "$small/intact.was"
expect 0 "-n, all chunks differ" "fixkit: dry run: 64 of 64 chunks of $small/intact.was differ from $small/other, 2.0 MiB (2097152 bytes); nothing was written" \
  "*note: 64 of 64 chunks differ: TARGET gets SOURCE's content, so SOURCE ($small/other) must be the intact copy*"

# Without the match of data that moved (a peer that does not have it), a shift is told as such.
{ head -c 163850 "$small/intact.was"; head -c 100 /dev/urandom; tail -c +163851 "$small/intact.was"; } > "$small/shifted"
FIXKIT_SHIFTS=0 fk -n "$small/intact.was" "$small/shifted"
expect 0 "-n, shifted, no match" "fixkit: dry run: 59 of 64 chunks*" \
  "*note: chunks 5 to 63 of TARGET, all from byte 163840 on, differ from SOURCE: data may have been inserted or removed near there, which moves every chunk after it, so the repair would carry them all, 1.8 MiB (1933312 bytes)*"
FIXKIT_SHIFTS=0 fk "$small/intact.was" "$small/shifted"
expect 0 "shifted, no match" "fixkit: repaired $small/shifted in *" "*note: chunks 5 to 63 of TARGET, all from byte 163840 on, differ from SOURCE: *so the repair carried them all, *"
cmp -s "$small/intact.was" "$small/shifted" || fail "shifted, no match: TARGET is not SOURCE"

# A dry run tells what the real run would refuse, says nothing of a read-back, and ends 0.
ln "$small/intact.was" "$small/link"
fk -n "$small/other" "$small/link"
expect 0 "-n, hard links" "fixkit: dry run: *" "*note: the repair itself would be refused: *has 2 hard links*"
[[ $(cat "$work/err") != *"reading the repair back"* && $(cat "$work/err") != *"reads back"* ]] ||
  fail "-n, hard links: a read-back told: $(cat "$work/err")"
rm "$small/link"

# A TARGET that is not there is made whole; with --keep as TARGET_fixed, TARGET left absent.
fk "$small/intact.was" "$small/made"
expect 0 "a missing TARGET" "*; $small/made was not there, and was made whole; *"
cmp -s "$small/made" "$small/intact.was" || fail "a missing TARGET: it is not SOURCE"
fk --keep "$small/intact.was" "$small/absent"
expect 0 "a missing TARGET, --keep" "fixkit: repaired $small/absent into $small/absent_fixed in *"
[ ! -e "$small/absent" ] && cmp -s "$small/absent_fixed" "$small/intact.was" || fail "a missing TARGET, --keep: not made as TARGET_fixed alone"
fk --in-place "$small/intact.was" "$small/no/such/dir/file"
expect 1 "a missing TARGET in a missing directory" "fixkit: FAILED; $small/no/such/dir/file was not there, and was not made" \
  "*cannot create '$small/no/such/dir/file': No such file or directory*"

# Messages and statuses, a case a row: its name, what is made for it in a directory of its own
# (intact, a copy of 64 random chunks, is there), the arguments, the status, what standard
# output and standard error hold (globs), and a check that must hold after (each in bash, run
# in that directory).
while IFS='|' read -r name setup args want out err check; do
  [ -n "$name" ] || continue
  dir=$work/rows/$name
  mkdir -p "$dir"
  cp "$small/intact.was" "$dir/intact"
  (cd "$dir" && eval "$setup") || { fail "$name: the setup failed"; continue; }
  rc=0
  (cd "$dir" && eval "TMPDIR=$work timeout 60 \"$fixkit\" repair $args") > "$work/out" 2> "$work/err" || rc=$?
  expect "$want" "$name" "$out" "$err"
  (cd "$dir" && eval "$check") || fail "$name: $check: $(cat "$work/out" "$work/err")"
done << 'ROWS'
links_of_one_file|ln intact hl1 && ln hl1 hl2|hl2 hl1|0|fixkit: hl2 and hl1 are the same file: nothing to do||cmp -s intact hl1
links_of_one_file_dry|ln intact hl1 && ln hl1 hl2|-n hl2 hl1|0|fixkit: hl2 and hl1 are the same file: nothing to do||true
linked_file_as_both|ln intact hl1|hl1 hl1|0|fixkit: hl1 and hl1 are the same file: nothing to do||true
prefix_cut|head -c 1258291 intact > cut && cp intact intact.was|cut intact|1|fixkit: FAILED; intact is untouched|*'intact' begins with all of SOURCE's chunks but the last: the repair would only cut it, from 2.0 MiB (2097152 bytes) to 1.2 MiB (1258291 bytes). TARGET gets SOURCE's content: is SOURCE the intact copy? Give the intact copy first, or --allow-shrink to cut TARGET all the same|cmp -s intact intact.was
prefix_cut_in_place|head -c 1258291 intact > cut && cp -p intact intact.was|--in-place cut intact|1|fixkit: FAILED; intact is untouched|*begins with all of SOURCE's chunks but the last*--allow-shrink*|cmp -s intact intact.was && [ "$(stat -c %Y intact)" = "$(stat -c %Y intact.was)" ]
prefix_cut_dry|head -c 1258291 intact > cut|-n cut intact|0|*; intact would be cut by *|*note: the repair itself would be refused: 'intact' begins with all of SOURCE's chunks but the last*|true
prefix_cut_allowed|head -c 1258291 intact > cut|--allow-shrink --in-place cut intact|0|*; intact was cut by 819.2 KiB (838861 bytes), *||cmp -s cut intact
shrink_to_other_content|head -c 1258291 /dev/urandom > other|other intact|0|*; intact was cut by *||cmp -s other intact
shrink_below_half_to_other_content|head -c 100000 /dev/urandom > other|--in-place other intact|0|*; intact was cut by *||cmp -s other intact
equal_left_alone|cp intact copy && touch -d 2001-01-01 copy && stat -c %i copy > inode|intact copy|0|fixkit: repaired copy in *: carried * for a file of 2.0 MiB (2097152 bytes), *%||[ "$(stat -c %i copy)" = "$(cat inode)" ] && [ "$(stat -c %Y copy)" = "$(date -d 2001-01-01 +%s)" ]
equal_left_alone_in_place|cp intact copy && touch -d 2001-01-01 copy|--in-place intact copy|0|fixkit: repaired copy in *%||[ "$(stat -c %Y copy)" = "$(date -d 2001-01-01 +%s)" ]
fixed_exists|cp intact copy && dd of=copy bs=1 seek=5 conv=notrunc status=none <<< x && : > copy_fixed|intact copy|1|fixkit: FAILED; copy is untouched|*'copy_fixed' already exists: the repair makes its copy under that name, so move it away or remove it, and run again|[ ! -s copy_fixed ]
fixed_exists_dry|cp intact copy && dd of=copy bs=1 seek=5 conv=notrunc status=none <<< x && : > copy_fixed|-n intact copy|0|fixkit: dry run: *|*note: the repair itself would be refused: 'copy_fixed' already exists: the repair makes its copy under that name*|true
keep_times|head -c 100000 /dev/urandom > copy && touch -d '2001-02-03 04:05:06' intact|--keep --times intact copy|0|*; copy is as it was; copy_fixed's modification time is SOURCE's||[ "$(stat -c %Y copy_fixed)" = "$(stat -c %Y intact)" ]
time_of_the_repair|cp intact copy && dd of=copy bs=1 seek=5 conv=notrunc status=none <<< x|intact copy|0|*; its modification time is the time of the repair||cmp -s intact copy
directory_source|mkdir -p src/include tgt/include|src/include tgt/include|1|fixkit: FAILED; tgt/include is untouched|fixkit: 'src/include' is a directory: -r repairs a whole tree|true
shifted_data|{ head -c 163850 intact; head -c 100 /dev/urandom; tail -c +163851 intact; } > shifted|-n intact shifted|0|fixkit: dry run: 59 of 64 chunks*|*note: data moved within the file: 58 chunks of SOURCE would be made from TARGET's bytes at other offsets: 1.8 MiB (1900444 bytes) copied there, 32.1 KiB (32868 bytes) carried|! grep -q 'must be the intact copy\|inserted or removed' "$work/err"
shifted_data_repaired|{ head -c 163850 intact; head -c 100 /dev/urandom; tail -c +163851 intact; } > shifted|intact shifted|0|fixkit: repaired shifted in *|*note: data moved within the file: 58 chunks of SOURCE were made from TARGET's bytes at other offsets: 1.8 MiB (1900444 bytes) copied there, 32.1 KiB (32868 bytes) carried|cmp -s intact shifted
truncated_download|head -c 400000 intact > part|intact part|0|fixkit: repaired part in *||! grep -q 'must be the intact copy' "$work/err" && cmp -s intact part
streams_in_help||--help|0|*--streams N*1 to 8, default 1*||true
streams_range||--streams 9 intact copy|2||*--streams needs a number of connections from 1 to 8*|true
ROWS

# A read-only TARGET: beside it is repaired and stays read-only; in place it is refused with a
# pointer to the default way (root may write anything, so that case needs another user).
cp "$small/intact.was" "$small/readonly"
printf 'x' | dd of="$small/readonly" bs=1 seek=5 conv=notrunc status=none
chmod 444 "$small/readonly"
fk "$small/intact.was" "$small/readonly"
expect 0 "a read-only TARGET, beside" "fixkit: repaired $small/readonly in *"
cmp -s "$small/readonly" "$small/intact.was" && [ "$(stat -c %a "$small/readonly")" = 444 ] ||
  fail "a read-only TARGET, beside: not SOURCE, or mode $(stat -c %a "$small/readonly")"

# --times: the repaired file takes SOURCE's modification time, to the nanosecond, either way.
touch -d '2001-02-03 04:05:06.123456789' "$small/intact.was"
for opt in "" --in-place; do
  cp "$small/other" "$small/timed"
  fk --times $opt "$small/intact.was" "$small/timed"
  expect 0 "--times${opt:+ $opt}" "*; its modification time is SOURCE's"
  [ "$(stat -c %y "$small/timed")" = "$(stat -c %y "$small/intact.was")" ] ||
    fail "--times${opt:+ $opt}: modified $(stat -c %y "$small/timed"), SOURCE $(stat -c %y "$small/intact.was")"
done

# Command lines that say what was wrong: a third operand, and a local name with a colon that
# was taken for a host.
fk "$small/intact.was" "$small/other" "$small/timed"
expect 2 "three operands" "" "*two operands, SOURCE and TARGET, and 1 more: '$small/timed'*"
cp "$small/intact.was" "$small/a:b"
(cd "$small" && TMPDIR=$work timeout 60 "$fixkit" repair --ssh false a:b other > "$work/out" 2> "$work/err") && rc=0 || rc=$?
expect 1 "a local name with a colon" "fixkit: FAILED; other is untouched" "*(a local name with a colon is reached as ./a:b)*"

# In place into a sparse TARGET on a file system that fills up: each chunk is either as it was
# or SOURCE's, none half written, and the verdict says to run again.
if [ "$(id -u)" -ne 0 ] || ! { mkdir "$work/full" && mount -t tmpfs -o size=1m tmpfs "$work/full" 2> "$work/err"; }; then
  echo "SKIP: a sparse TARGET on a full disk: cannot mount a tmpfs here: $(cat "$work/err")"
else
  head -c $((64 * chunk)) /dev/urandom > "$small/dense"
  # A file of two pages, so that the room left ends inside a chunk.
  head -c 5000 /dev/urandom > "$work/full/other"
  truncate -s $((64 * chunk)) "$work/full/sparse"
  fk --in-place "$small/dense" "$work/full/sparse"
  expect 3 "a sparse TARGET on a full disk" "fixkit: FAILED; $work/full/sparse is partly repaired: run the same command again to finish" \
    "*No space left on device*"
  python3 -c 'import sys
new, old = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
torn = [i for i in range(0, len(old), 32768) if old[i:i+32768] not in (new[i:i+32768], bytes(32768))]
sys.exit("torn chunks: %s" % torn if torn or len(old) != len(new) else 0)' "$small/dense" "$work/full/sparse" ||
    fail "a sparse TARGET on a full disk: a chunk is neither old nor new"
  # A growth that does not fit is refused before any write, and the room it took goes back.
  rm -f "$work/full/sparse"
  head -c $((4 * chunk)) "$small/dense" > "$work/full/short"
  cp "$work/full/short" "$small/short.was"
  touch -d '2001-02-03 04:05:06' "$work/full/short"
  free_before=$(df --output=avail "$work/full" | tail -n 1)
  fk --in-place "$small/dense" "$work/full/short"
  expect 1 "a growth that does not fit" "fixkit: FAILED; $work/full/short is untouched" \
    "*No space left on device: it needs 1.9 MiB (1966080 bytes) more to grow to SOURCE's size*"
  cmp -s "$work/full/short" "$small/short.was" && [ "$(df --output=avail "$work/full" | tail -n 1)" = "$free_before" ] &&
    [ "$(stat -c %Y "$work/full/short")" = "$(date -d '2001-02-03 04:05:06' +%s)" ] ||
    fail "a growth that does not fit: TARGET, its time or the free room changed"
  # ... which a dry run tells.
  fk -n --in-place "$small/dense" "$work/full/short"
  expect 0 "-n, a growth that does not fit" "fixkit: dry run: *" \
    "*note: the repair itself would be refused: '$work/full/short' needs 1.9 MiB (1966080 bytes) more to grow to SOURCE's size, and only * is free there*"
  # A TARGET made on a full disk: no pointer to --in-place, which would need as much room;
  # nothing of it left.
  fk "$small/dense" "$work/full/new"
  expect 1 "a TARGET made on a full disk" "fixkit: FAILED; $work/full/new was not there, and was not made" "*No space left on device*"
  [[ $(cat "$work/err") != *--in-place* ]] || fail "a TARGET made on a full disk: $(cat "$work/err")"
  [ ! -e "$work/full/new" ] || fail "a TARGET made on a full disk: it is there"
  # An equal TARGET beside, where the copy beside would not fit: left as it is.
  rm -f "$work/full/short"
  head -c 700000 "$small/dense" > "$work/full/equal"
  cp -p "$work/full/equal" "$small/equal"
  fk "$small/equal" "$work/full/equal"
  expect 0 "an equal TARGET on a full disk" "fixkit: repaired $work/full/equal in *"
  [ "$(stat -c %Y "$work/full/equal")" = "$(stat -c %Y "$small/equal")" ] || fail "an equal TARGET on a full disk: its time changed"
  umount "$work/full"
fi

# A block device smaller than SOURCE: the dry run tells the refusal, and no size of its own.
if [ "$(id -u)" -ne 0 ] || ! { head -c $((64 * chunk)) /dev/zero > "$work/disk.img" &&
                                loop=$(losetup --find --show "$work/disk.img" 2> "$work/err"); }; then
  echo "SKIP: a block device smaller than SOURCE: no loop device here: $(cat "$work/err")"
else
  head -c $((70 * chunk)) /dev/urandom > "$small/larger"
  fk -n --in-place "$small/larger" "$loop"
  losetup -d "$loop"
  expect 0 "-n, a device smaller than SOURCE" "fixkit: dry run: * differ from $small/larger, *; nothing was written" \
    "*note: the repair itself would be refused: '$loop', a block device of 2.0 MiB (2097152 bytes), cannot take SOURCE's 2.2 MiB (2293760 bytes)*"
  [[ $(cat "$work/out") != *" -"[0-9]* ]] || fail "-n, a device smaller than SOURCE: a negative size: $(cat "$work/out")"
fi

[ "$status" -eq 0 ] && echo "every local repair as expected"
exit "$status"
