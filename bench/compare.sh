#!/usr/bin/env bash
# Wall time of sumscan, fixcut and fixweave against md5sum, rdiff, cp and a parallel read of
# the same file: every command once per round, rounds alternating; medians and ratios, peak
# RSS, and the bytes each way carries. As root it also measures cold-cache runs (the page
# cache dropped before each) against cat, and fixweave on an XFS loop image, where the copy
# shares the file's blocks, against a copy by reads and writes.
# usage: bench/compare.sh BUILD_DIR [SIZE_MIB] [ROUNDS]   (BUILD_DIR of the bench preset)
set -euo pipefail
build=$(cd "$1" && pwd)
bin=$build
reader=$build/bench/parallel_read
mib=${2:-1024}
rounds=${3:-7}
chunk=32768
work=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-bench-XXXXXX")
cleanup() {
  mountpoint -q "$work/xfs" 2>/dev/null && umount "$work/xfs"
  rm -rf "$work"
}
trap cleanup EXIT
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

declare -A cmd times rss med
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# measure ROUNDS BEFORE NAME...: runs the named commands alternating, BEFORE ahead of each.
measure() {
  local n=$1 before=$2
  shift 2
  for ((r = 0; r < n; ++r)); do
    for name in "$@"; do
      eval "$before"
      start=$(date +%s%N)
      /usr/bin/time -f %M -o rss.txt bash -c "${cmd[$name]}"
      end=$(date +%s%N)
      times[$name]+="$(( (end - start) / 1000 )) "
      rss[$name]=$(cat rss.txt)
    done
  done
  for name in "$@"; do med[$name]=$(echo "${times[$name]}" | median); done
}
ratio() { awk -v a="${med[$1]}" -v b="${med[$2]}" 'BEGIN { printf "%.3f", a / b }'; }
show() {
  printf '%-22s %10s %12s\n' command "median ms" "peak RSS KB"
  for name in "$@"; do
    printf '%-22s %10.1f %12s\n' "$name" "$(awk -v t="${med[$name]}" 'BEGIN { print t / 1000 }')" "${rss[$name]}"
  done
  echo
}

cmd=(
  [md5sum]="md5sum damaged/file > /dev/null"
  [sumscan]="cd damaged && rm -f hashlist && $bin/sumscan file > /dev/null"
  [sumscan_1_thread]="cd damaged && rm -f hashlist && FIXKIT_THREADS=1 $bin/sumscan file > /dev/null"
  [rdiff_signature]="rdiff signature -b $chunk damaged/file sig.out && rm sig.out"
  [fixcut]="cd intact && rm -f ./*.fix && $bin/fixcut file > /dev/null"
  [rdiff_delta]="rdiff delta sig intact/file delta.out && rm delta.out"
  [fixweave]="cd damaged && rm -f file_fixed && $bin/fixweave file > /dev/null"
  [rdiff_patch]="rdiff patch damaged/file delta patched && rm patched"
  [cp]="cp damaged/file copy && rm copy"
  [parallel_read_8]="$reader damaged/file 8"
  [sumscan_16_threads]="cd damaged && rm -f hashlist && FIXKIT_THREADS=16 $bin/sumscan file > /dev/null"
  [fixcut_16_threads]="cd intact && rm -f ./*.fix && FIXKIT_THREADS=16 $bin/fixcut file > /dev/null"
)
warm=(md5sum sumscan sumscan_1_thread rdiff_signature fixcut rdiff_delta fixweave rdiff_patch cp parallel_read_8
      sumscan_16_threads fixcut_16_threads)
measure "$rounds" : "${warm[@]}"
echo "file: $mib MiB in the page cache, $rounds alternating rounds, median wall time"
echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//');" \
     "$(df -T . | awk 'NR == 2 { print $2 }') under $work"
show "${warm[@]}"
echo "sumscan / md5sum             $(ratio sumscan md5sum)"
echo "sumscan / parallel read (8)  $(ratio sumscan parallel_read_8)"
echo "sumscan / rdiff signature    $(ratio sumscan rdiff_signature)"
echo "sumscan, 1 thread / md5sum   $(ratio sumscan_1_thread md5sum)"
echo "fixcut / md5sum              $(ratio fixcut md5sum)"
echo "fixcut / parallel read (8)   $(ratio fixcut parallel_read_8)"
echo "fixcut / rdiff delta         $(ratio fixcut rdiff_delta)"
echo "fixweave / cp                $(ratio fixweave cp)"
echo "fixweave / rdiff patch       $(ratio fixweave rdiff_patch)"
echo

if [ "$(id -u)" -eq 0 ]; then
  cmd[cat_cold]="cat damaged/file > /dev/null"
  cmd[sumscan_cold]=${cmd[sumscan]}
  cmd[fixcut_cold]=${cmd[fixcut]}
  cold=(cat_cold sumscan_cold fixcut_cold)
  measure $(( (rounds + 1) / 2 )) "sync; echo 3 > /proc/sys/vm/drop_caches" "${cold[@]}"
  echo "cold cache (dropped before each run), $(( (rounds + 1) / 2 )) rounds"
  show "${cold[@]}"
  echo "sumscan / cat, cold          $(ratio sumscan_cold cat_cold)"
  echo "fixcut / cat, cold           $(ratio fixcut_cold cat_cold)"
  echo
  cat intact/file damaged/file > /dev/null

  if command -v mkfs.xfs > /dev/null; then
    truncate -s $((mib * 3 + 1024))M xfs.img
    mkfs.xfs -q xfs.img
    mkdir xfs
    mount -o loop xfs.img xfs
    cp damaged/file damaged/*.fix xfs/
    cmd[fixweave_xfs]="cd xfs && rm -f file_fixed && $bin/fixweave file > /dev/null"
    cmd[read_write_copy_xfs]="dd if=xfs/file of=xfs/copy bs=1M status=none && rm xfs/copy"
    measure "$rounds" "sync" fixweave_xfs read_write_copy_xfs
    echo "XFS loop image (reflink), $rounds rounds"
    show fixweave_xfs read_write_copy_xfs
    echo "fixweave / read-write copy   $(ratio fixweave_xfs read_write_copy_xfs)"
    echo
  fi
fi

# put the pieces back for the byte counts
(cd intact && rm -f ./*.fix && "$bin/fixcut" file > /dev/null) || true
echo "carried: hashlist $(stat -c %s damaged/hashlist) B vs rdiff signature $(stat -c %s sig) B;" \
     "pieces $(cat intact/*.fix | wc -c) B vs rdiff delta $(stat -c %s delta) B"
