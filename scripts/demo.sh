#!/usr/bin/env bash
# A whole repair on a generated file: two directories stand for the two sides, and the files
# a user would carry between them are copied across.
set -euo pipefail
bin=$1
work=$2
chunk=32768
rm -rf "$work"
mkdir -p "$work/intact-side" "$work/damaged-side"
cd "$work"

# The intact file: 40 MiB and a bit. The damaged copy: three places spoilt, the tail lost.
head -c $((1280 * chunk + 12345)) /dev/urandom > intact-side/data.bin
cp intact-side/data.bin damaged-side/data.bin
for offset in 100 $((500 * chunk + 7)) $((1000 * chunk + chunk - 1)); do
  printf 'XYZ' | dd of=damaged-side/data.bin bs=1 seek="$offset" conv=notrunc status=none
done
truncate -s $((1270 * chunk + 999)) damaged-side/data.bin
size=$(stat -c %s intact-side/data.bin)
echo "intact file:  $size bytes"
echo "damaged copy: $(stat -c %s damaged-side/data.bin) bytes (three places spoilt, one across a chunk boundary; tail cut off)"
step() { echo; echo "\$ (cd $1 && $2)"; }
# The progress line rewrites itself with a carriage return; off a terminal, keep its last state.
shown() { tr '\r' '\n' | awk 'NR == 1 && $0 == "" { next } /^done: / { last = $0; next } { if (last != "") print last; last = ""; print } END { if (last != "") print last }'; }

step damaged-side "sumscan data.bin"
(cd damaged-side && "$bin/sumscan" data.bin) | shown
cp damaged-side/hashlist intact-side/
step intact-side "fixcut data.bin"
(cd intact-side && "$bin/fixcut" data.bin) | shown
cp intact-side/*.fix damaged-side/
step damaged-side "fixweave data.bin"
(cd damaged-side && "$bin/fixweave" data.bin) | shown
echo
if cmp damaged-side/data.bin_fixed intact-side/data.bin; then
  echo "repaired copy equals the intact file (cmp)"
else
  echo "repaired copy DIFFERS from the intact file" >&2
  exit 1
fi
list=$(stat -c %s damaged-side/hashlist)
pieces=$(cat intact-side/*.fix | wc -c)
count=$(ls intact-side/*.fix | wc -l)
echo "carried: hashlist $list bytes there, $count pieces $pieces bytes back;" \
     "$((list + pieces)) bytes in all, $(( (list + pieces) * 1000 / size / 10 )).$(( (list + pieces) * 1000 / size % 10 ))% of the file's $size"

# The check a user makes afterwards: the repaired copy's hash list shows nothing broken.
mkdir check && cd check
"$bin/sumscan" ../damaged-side/data.bin_fixed > /dev/null
(cd ../intact-side && rm -f hashlist ./*.fix)
cp hashlist ../intact-side/
echo
step intact-side "fixcut data.bin   # against the repaired copy's hash list"
(cd ../intact-side && "$bin/fixcut" data.bin) | shown

# The same repair in one command, with the check built in; both sides local here.
mkdir ../one-command
cp ../damaged-side/data.bin ../one-command/data.bin
echo
step . "fixkit repair intact-side/data.bin one-command/data.bin"
(cd .. && "$bin/fixkit" repair intact-side/data.bin one-command/data.bin) | shown
cmp ../one-command/data.bin ../intact-side/data.bin && echo "one-command/data.bin equals the intact file (cmp)"
