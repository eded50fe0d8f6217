#!/usr/bin/env bash
# Wall time of sumscan, fixcut and fixweave against md5sum, rdiff and cp on one file in the
# page cache, every command once per round, rounds alternating; medians and ratios, peak RSS,
# and the bytes each way carries.
# usage: bench/compare.sh BIN_DIR [SIZE_MIB] [ROUNDS]
set -euo pipefail
bin=$(cd "$1" && pwd)
mib=${2:-1024}
rounds=${3:-7}
chunk=32768
work=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir intact damaged

head -c $((mib * 1024 * 1024)) /dev/urandom > intact/file
cp intact/file damaged/file
for k in 3 $((mib * 8)) $((mib * 20)) $((mib * 31)); do   # a few spoilt chunks
  printf 'XX' | dd of=damaged/file bs=1 seek=$((k * chunk + 11)) conv=notrunc status=none
done
(cd damaged && "$bin/sumscan" file > /dev/null)
cp damaged/hashlist intact/hashlist
rdiff signature -b $chunk damaged/file sig
rdiff delta sig intact/file delta
(cd intact && "$bin/fixcut" file > /dev/null)
cp intact/*.fix damaged/
cat intact/file damaged/file > /dev/null

declare -A cmd=(
  [md5sum]="md5sum damaged/file > /dev/null"
  [sumscan]="cd damaged && rm -f hashlist && $bin/sumscan file > /dev/null"
  [rdiff_signature]="rdiff signature -b $chunk damaged/file sig.out && rm sig.out"
  [fixcut]="cd intact && rm -f ./*.fix && $bin/fixcut file > /dev/null"
  [rdiff_delta]="rdiff delta sig intact/file delta.out && rm delta.out"
  [fixweave]="cd damaged && rm -f file_fixed && $bin/fixweave file > /dev/null"
  [rdiff_patch]="rdiff patch damaged/file delta patched && rm patched"
  [cp]="cp damaged/file copy && rm copy"
)
order=(md5sum sumscan rdiff_signature fixcut rdiff_delta fixweave rdiff_patch cp)
declare -A times rss
for ((r = 0; r < rounds; ++r)); do
  for name in "${order[@]}"; do
    start=$(date +%s%N)
    /usr/bin/time -f %M -o rss.txt bash -c "${cmd[$name]}"
    end=$(date +%s%N)
    times[$name]+="$(( (end - start) / 1000 )) "
    rss[$name]=$(cat rss.txt)
  done
done
# put the pieces back for the byte counts
(cd intact && rm -f ./*.fix && "$bin/fixcut" file > /dev/null) || true

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A med
for name in "${order[@]}"; do med[$name]=$(echo "${times[$name]}" | median); done
ratio() { awk -v a="${med[$1]}" -v b="${med[$2]}" 'BEGIN { printf "%.2f", a / b }'; }

echo "file: $mib MiB in the page cache, $rounds alternating rounds, median wall time"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
printf '%-16s %10s %12s\n' command "median ms" "peak RSS KB"
for name in "${order[@]}"; do
  printf '%-16s %10.1f %12s\n' "$name" "$(awk -v t="${med[$name]}" 'BEGIN { print t / 1000 }')" "${rss[$name]}"
done
echo
echo "sumscan / md5sum          $(ratio sumscan md5sum)"
echo "sumscan / rdiff signature $(ratio sumscan rdiff_signature)"
echo "fixcut / md5sum           $(ratio fixcut md5sum)"
echo "fixcut / rdiff delta      $(ratio fixcut rdiff_delta)"
echo "fixweave / cp             $(ratio fixweave cp)"
echo "fixweave / rdiff patch    $(ratio fixweave rdiff_patch)"
echo
echo "carried: hashlist $(stat -c %s damaged/hashlist) B vs rdiff signature $(stat -c %s sig) B;" \
     "pieces $(cat intact/*.fix | wc -c) B vs rdiff delta $(stat -c %s delta) B"
