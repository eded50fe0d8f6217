#!/usr/bin/env bash
# Wall time of fixkit repair against rsync over a real sshd: the intact copy is the remote
# side (user@127.0.0.1:path), the damaged one local, and both tools get the same ssh command.
# In place (fixkit --in-place against rsync -I --inplace) and beside (fixkit against rsync -I),
# for three kinds of damage: a few bytes flipped in 4 chunks spread over the file, every
# 100th chunk flipped, and the file cut off at 100 MB. Beside them the floor, what the same
# link and disks take for the same work without either tool: for the cut copy the missing
# bytes sent through the same ssh to /dev/null; for the others both copies read, one of them
# through one ssh start. Every command once per round, rounds alternating, the damaged copy
# put back before each run (not timed); medians and ratios, the peak RSS of each side, the ssh
# connections each run made, and the names that appeared while it ran. As root it measures
# cold-cache runs too (the page cache dropped before each). Each fixkit run is checked with
# cmp against SOURCE, and so is each rsync run; a mismatch or a failure is told at once and
# makes the script end with status 1.
# Then a thin link: a VM-like image (zeros, repeated regions, text and random bytes) of a
# quarter of SIZE_MIB, cut off at a tenth, through ssh throttled to 20 MB/s each way with pv,
# warm: fixkit (and fixkit --compress where this build has it) against rsync -I --inplace and
# rsync -z, and the floors of the missing bytes sent raw and through zstd -1.
# Then data that moved (SHIFT_MIB of it, SIZE_MIB unless set), beside and in place against rsync
# -I and rsync -I --inplace, at full speed and at 20 MB/s: a tar of files of /usr/lib made again
# with a 3,000-byte file as its 4th entry, the same with an 18 KB file first, random bytes with
# 100 bytes taken out in the middle of the damaged copy, and with 256 bytes put in at 1 MB; the
# bytes each carried (fixkit's total, rsync's literal data and total); and what the match costs
# where it finds nothing (another random file) or need not run (flipped, cut), against the same
# fixkit with FIXKIT_SHIFTS=0, the repair without the match. The thin link beside alone: rsync
# --inplace carries all that follows an insertion, at 20 MB/s a minute a GiB.
# Last a fat link: the cut copy over one ssh against --streams 4 (STREAMS sets it), with the
# floors of the missing bytes through one ssh and through 4 at once. ONLY=thin, ONLY=shift or
# ONLY=fat runs that part alone; THIN_LEVELS="6 9" adds fixkit --compress=LEVEL runs to the thin link.
# usage: bench/repair_compare.sh BUILD_DIR [SIZE_MIB] [ROUNDS]   (BUILD_DIR holds fixkit)
set -euo pipefail
build=$(cd "$1" && pwd)
mib=${2:-1024}
rounds=${3:-5}
chunk=32768
source "$(dirname "$0")/ssh_bench.sh"
bench_setup repair-bench "$build"
mkdir remote local orig

# SOURCE, and the damaged copies kept aside: each run gets a fresh copy of one.
size=$((mib * 1024 * 1024))
head -c "$size" /dev/urandom > remote/source
cp --reflink=never remote/source orig/flipped
chunks=$(( (size + chunk - 1) / chunk ))
for k in 3 $((chunks / 4 + 1)) $((chunks * 5 / 8 + 2)) $((chunks - 5)); do   # 4 chunks spread over the file
  at=$((k * chunk + 1000))
  dd if=orig/flipped bs=1 skip=$at count=3 status=none | perl -0777 -pe 's/./chr(ord($&) ^ 0xff)/gse' |
    dd of=orig/flipped bs=1 seek=$at conv=notrunc status=none
done
cut_at=$(( size > 200000000 ? 100000000 : size / 10 ))   # 100 MB
head -c "$cut_at" remote/source > orig/cut
[ "$(cmp -l remote/source orig/flipped | wc -l)" -eq 12 ] || { echo "repair_compare: the flips went wrong" >&2; exit 2; }
cp --reflink=never remote/source orig/scattered
python3 - orig/scattered "$chunk" <<'PYTHON'
import os, sys
path, chunk = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    for k in range(0, os.path.getsize(path) // chunk, 100):
        f.seek(k * chunk + 1000)
        data = f.read(3)
        f.seek(k * chunk + 1000)
        f.write(bytes(b ^ 0xFF for b in data))
PYTHON

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
src=$remote:$work/remote/source
dst=$work/local/target
declare -A cmd
cmd=(
  [fixkit_in_place]="$fixkit repair --in-place --quiet --ssh $(q "$ssh_command") --remote-bin $work/remote_bin $src $dst"
  [rsync_inplace]="rsync -I --inplace -e $(q "$ssh_command") --rsync-path=$work/remote_bin/rsync $src $dst"
  [fixkit_beside]="$fixkit repair --quiet --ssh $(q "$ssh_command") --remote-bin $work/remote_bin $src $dst"
  [rsync_beside]="rsync -I -e $(q "$ssh_command") --rsync-path=$work/remote_bin/rsync $src $dst"
)
commands=(fixkit_in_place rsync_inplace fixkit_beside rsync_beside floor)
# floor_command CASE: the same work without either tool, by the same ssh command.
floor_command() {
  case $1 in
    cut) echo "$ssh_command $remote $(q "tail -c +$((cut_at + 1)) $work/remote/source") > /dev/null" ;;
    *) echo "bash -c $(q "$ssh_command $remote $(q "cat $work/remote/source > /dev/null") & cat $dst > /dev/null; wait \$!")" ;;
  esac
}

declare -A appeared carried
restore() { # CASE: TARGET as damaged, written out, nothing else beside it
  rm -f local/target
  cp --reflink=never "orig/$1" local/target
  sync
}
# Watches the target's directory and both TMPDIRs for names made while a command runs.
watch_start() {
  : > events
  inotifywait -m -r -e create -e moved_to --format '%w%f' -o "$work/events" local tmp_local tmp_remote 2> watch.err &
  watch_pid=$!
  for _ in $(seq 200); do grep -q "Watches established" watch.err && return; sleep 0.01; done
  echo "repair_compare: inotifywait did not start: $(cat watch.err)" >&2
  exit 2
}
watch_stop() { # the names seen, in made
  sleep 0.2
  kill "$watch_pid" && wait "$watch_pid" 2> /dev/null || true
  made=$(sed "s|^$work/||" events | sed -E 's/\.target\.[A-Za-z0-9]{6}$/.target.XXXXXX/' | sort -u | tr '\n' ' ' | sed 's/ $//')
}
# run KEY CASE NAME: one timed run of the command NAME, then its checks.
run() {
  local key=$1 case=$2 name=$3
  made=""
  if [ "$name" = floor ]; then
    timed "$key" "$(floor_command "$case")"
    [ "$rc" -eq 0 ] || fail "$key: status $rc: $(tail -n 3 out)"
    return
  fi
  [ -z "${watching:-}" ] || watch_start
  timed "$key" "${cmd[$name]}"
  [ -z "${watching:-}" ] || watch_stop
  appeared[$key]=$made
  [ "$rc" -eq 0 ] || fail "$key: status $rc: $(tail -n 3 out)"
  cmp -s remote/source local/target || fail "$key: TARGET differs from SOURCE after the run: $(cmp remote/source local/target 2>&1 | head -n 1)"
  case $name in fixkit_*)
    [ "$(wc -l < ssh_calls)" -eq 1 ] || fail "$key: $(wc -l < ssh_calls) ssh connections, not one"
    carried[$key]=$(sed -n 's/.*carried [^(]*(\([0-9]*\) bytes).*/\1/p' out | tail -n 1) ;;
  esac
  [ -z "$(find tmp_local tmp_remote -mindepth 1)" ] || fail "$key: temporaries left in a TMPDIR: $(find tmp_local tmp_remote -mindepth 1 | tr '\n' ' ')"
  [ "$(ls -A local)" = target ] || fail "$key: beside TARGET: $(ls -A local | tr '\n' ' ')"
  [ -z "$(find "$work" -name '*_fixed')" ] || fail "$key: left: $(find "$work" -name '*_fixed')"
}
# measure MODE CASE: ROUNDS rounds of every command, alternating.
measure() {
  local mode=$1 case=$2
  for ((r = 0; r < rounds; ++r)); do
    for name in "${commands[@]}"; do
      restore "$case"
      if [ "$mode" = cold ]; then sync; echo 3 > /proc/sys/vm/drop_caches; fi
      run "$mode/$case/$name" "$case" "$name"
    done
  done
}
show() { # MODE CASE
  local mode=$1 case=$2 key
  printf '%-16s %10s %10s %10s %9s %9s %5s  %s\n' command "median ms" "min ms" "max ms" "RSS here" "RSS there" ssh "names made while it ran"
  for name in "${commands[@]}"; do
    key=$mode/$case/$name
    printf '%-16s %10s %10s %10s %9s %9s %5s  %s\n' "$name" \
      "$(ms "$(echo "${times[$key]}" | median)")" \
      "$(ms "$(echo "${times[$key]}" | minimum)")" \
      "$(ms "$(echo "${times[$key]}" | maximum)")" \
      "$(echo "${rss_local[$key]}" | maximum)" "$(echo "${rss_remote[$key]}" | maximum)" \
      "$(echo "${connections[$key]}" | distinct)" \
      "${appeared[$key]:--}"
  done
  local in_place beside
  in_place=$(ratio "$(echo "${times[$mode/$case/fixkit_in_place]}" | median)" "$(echo "${times[$mode/$case/rsync_inplace]}" | median)")
  beside=$(ratio "$(echo "${times[$mode/$case/fixkit_beside]}" | median)" "$(echo "${times[$mode/$case/rsync_beside]}" | median)")
  echo "fixkit --in-place / rsync -I --inplace  $in_place   (target <= 0.5)"
  echo "fixkit beside / rsync -I                $beside   (target <= 1.0)"
  echo "fixkit --in-place / floor               $(ratio "$(echo "${times[$mode/$case/fixkit_in_place]}" | median)" "$(echo "${times[$mode/$case/floor]}" | median)")"\
"   (goal: cut <= 1.15, scattered <= 1.1)"
  echo "fixkit carried: in place ${carried[$mode/$case/fixkit_in_place]:-?} B, beside ${carried[$mode/$case/fixkit_beside]:-?} B"
  echo
}

bench_about "$build"
echo "SOURCE: $mib MiB of random bytes, remote ($remote); damage: flipped = 3 bytes inverted in each of 4 chunks,"\
     "scattered = in every 100th chunk, cut = the first $cut_at bytes; $rounds alternating rounds; RSS in KB, the peak over the rounds;"\
     "ssh = connections per run"
echo "every run: TARGET put back by cp --reflink=never and sync (not timed); rsync's remote side through"\
     "--rsync-path to a /usr/bin/time wrapper, as fixkit's through --remote-bin"
echo
command -v inotifywait > /dev/null && watching=1 || echo "(inotifywait is not installed: no names watched)"
cat remote/source > /dev/null
modes=(warm)
[ "$(id -u)" -eq 0 ] && modes+=(cold) || echo "(not root: no cold-cache runs)"
# ONLY= measures the thin or the fat link alone.
case ${ONLY:-} in fat) modes=(); vm_mib=0; shift_mib=0 ;; thin) modes=(); shift_mib=0 ;; shift) modes=(); vm_mib=0 ;; esac
for mode in "${modes[@]}"; do
  for case in flipped scattered cut; do
    cat remote/source > /dev/null
    measure "$mode" "$case"
    if [ "$mode" = warm ]; then echo "$case, warm page cache"; else echo "$case, cold (page cache dropped before each run)"; fi
    show "$mode" "$case"
  done
done
# The thin link. The image is made so that its parts are as a disk image's are: zeros,
# regions that repeat earlier ones (the same blocks in other files), text, random bytes.
command -v pv > /dev/null || { echo "(pv is not installed: no thin link measured)"; vm_mib=0; }
command -v zstd > /dev/null || { echo "(zstd is not installed: no thin link measured)"; vm_mib=0; }
vm_mib=${vm_mib:-$(( mib / 4 > 8 ? mib / 4 : 8 ))}
rate=20000000
if command -v pv > /dev/null; then
  # The pv that feeds ssh is ended with it: rsync closes what it sends only once its ssh is gone.
  cat > bin/ssh_thin <<WRAPPER
#!/bin/bash
# ssh through a link of $rate bytes a second each way
set -o pipefail
"$work/bin/ssh_counting" "\$@" < <(exec pv -qL $rate) | pv -qL $rate
status=\$?
kill \$! 2> /dev/null
exit \$status
WRAPPER
  chmod +x bin/ssh_thin
  thin="$work/bin/ssh_thin ${ssh_command#"$work/bin/ssh_counting"}"
fi
if [ "$vm_mib" -gt 0 ]; then
  python3 - remote/vm "$vm_mib" <<'PYTHON'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = [bytes(rng.choice(b"etaoinshrdlu") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
regions = []
with open(path, "wb") as f:
    for i in range(mib):
        kind = rng.random()
        if kind < 0.40 or i == 0:
            region = bytes(1 << 20)
        elif kind < 0.65 and len(regions) > 4:
            region = regions[rng.randrange(len(regions))]
        elif kind < 0.80:
            text = b""
            while len(text) < 1 << 20:
                text += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
            region = text[: 1 << 20]
        else:
            region = os.urandom(1 << 20)
        if any(region):
            regions.append(region)
        f.write(region)
PYTHON
  vm_cut=$(( vm_mib * 1024 * 1024 / 10 ))
  head -c "$vm_cut" remote/vm > orig/vm
  vm_src=$remote:$work/remote/vm
  declare -A thin_cmd=(
    [fixkit]="$fixkit repair --in-place --quiet --ssh $(q "$thin") --remote-bin $work/remote_bin $vm_src $dst"
    [rsync]="rsync -I --inplace -e $(q "$thin") --rsync-path=$work/remote_bin/rsync $vm_src $dst"
    [rsync_z]="rsync -I --inplace -z -e $(q "$thin") --rsync-path=$work/remote_bin/rsync $vm_src $dst"
    [floor_raw]="$thin $remote $(q "tail -c +$((vm_cut + 1)) $work/remote/vm") > /dev/null"
    [floor_zstd]="$thin $remote $(q "tail -c +$((vm_cut + 1)) $work/remote/vm | zstd -1 -c") | zstd -d -c > /dev/null"
  )
  thin_commands=(fixkit rsync rsync_z floor_raw floor_zstd)
  if "$fixkit" --help 2>&1 | grep -q -- --compress; then
    thin_cmd[fixkit_compress]="$fixkit repair --in-place --quiet --compress --ssh $(q "$thin") --remote-bin $work/remote_bin $vm_src $dst"
    thin_commands=(fixkit fixkit_compress rsync rsync_z floor_raw floor_zstd)
    for level in ${THIN_LEVELS:-}; do
      thin_cmd[fixkit_$level]="$fixkit repair --in-place --quiet --compress=$level --ssh $(q "$thin") --remote-bin $work/remote_bin $vm_src $dst"
      thin_commands+=("fixkit_$level")
    done
  fi
  for ((r = 0; r < rounds && r < 3; ++r)); do
    for name in "${thin_commands[@]}"; do
      restore vm
      timed "thin/$name" "${thin_cmd[$name]}"
      [ "$rc" -eq 0 ] || fail "thin/$name: status $rc: $(tail -n 3 out)"
      case $name in floor_*) ;; *)
        cmp -s remote/vm local/target || fail "thin/$name: TARGET differs from SOURCE after the run" ;;
      esac
    done
  done
  echo "thin link: $vm_mib MiB VM-like image, cut off at $vm_cut bytes, ssh throttled to $rate bytes/s each way, warm"
  printf '%-16s %10s %10s %10s %9s %9s\n' command "median ms" "min ms" "max ms" "RSS here" "RSS there"
  for name in "${thin_commands[@]}"; do
    printf '%-16s %10s %10s %10s %9s %9s\n' "$name" "$(ms "$(echo "${times[thin/$name]}" | median)")" \
      "$(ms "$(echo "${times[thin/$name]}" | minimum)")" "$(ms "$(echo "${times[thin/$name]}" | maximum)")" \
      "$(echo "${rss_local[thin/$name]}" | maximum)" "$(echo "${rss_remote[thin/$name]}" | maximum)"
  done
  for name in "${thin_commands[@]}"; do
    case $name in fixkit*)
      echo "$name / rsync -I --inplace  $(ratio "$(echo "${times[thin/$name]}" | median)" "$(echo "${times[thin/rsync]}" | median)");"\
           "/ rsync -z  $(ratio "$(echo "${times[thin/$name]}" | median)" "$(echo "${times[thin/rsync_z]}" | median)");"\
           "/ raw floor  $(ratio "$(echo "${times[thin/$name]}" | median)" "$(echo "${times[thin/floor_raw]}" | median)")" ;;
    esac
  done
  echo
fi

# Data that moved.
shift_mib=${shift_mib:-${SHIFT_MIB:-$mib}}
if [ "$shift_mib" -gt 0 ]; then
  shift_size=$((shift_mib * 1024 * 1024))
  mkdir -p shift
  # The tars: files of /usr/lib in a fixed order up to the size, and the same made again with
  # a new file among them.
  find /usr/lib -type f -size -64M -readable 2> /dev/null | LC_ALL=C sort | python3 -c "
import os, sys
total, limit = 0, $shift_size
for line in sys.stdin:
    path = line.rstrip('\n')
    try: size = os.path.getsize(path)
    except OSError: continue
    if total + size <= limit:
        total += size
        print(path)" > shift/list
  head -c 3000 /dev/urandom > shift/new3k
  head -c 18000 /dev/urandom > shift/new18k
  tar -cf shift/old.tar -T shift/list 2> /dev/null
  { head -n 3 shift/list; echo "$work/shift/new3k"; tail -n +4 shift/list; } > shift/list3k
  { echo "$work/shift/new18k"; cat shift/list; } > shift/list18k
  tar -cf shift/tar3k -T shift/list3k 2> /dev/null
  tar -cf shift/tar18k -T shift/list18k 2> /dev/null
  head -c "$shift_size" /dev/urandom > shift/random
  head -c "$shift_size" /dev/urandom > shift/other
  python3 - shift <<'PYTHON'
import sys
d = sys.argv[1]
data = open(d + "/random", "rb").read()
middle = len(data) // 2
open(d + "/del100", "wb").write(data[:middle] + data[middle + 100:])
open(d + "/ins256", "wb").write(data[: 1 << 20] + bytes(range(256)) + data[1 << 20 :])
flipped = bytearray(data)
for k in (3, len(data) // 32768 // 2, len(data) // 32768 - 5):
    flipped[k * 32768 + 1000] ^= 0xFF
open(d + "/flipped", "wb").write(flipped)
open(d + "/cut", "wb").write(data[: len(data) // 10])
PYTHON
  cp --reflink=never shift/random shift/equal
  # CASE: the intact copy (remote) and the damaged one.
  declare -A shift_source=([tar3k]=tar3k [tar18k]=tar18k [del100]=random [ins256]=random [other]=random
                           [flipped]=random [cut]=random [equal]=random)
  declare -A shift_damaged=([tar3k]=old.tar [tar18k]=old.tar [del100]=del100 [ins256]=ins256 [other]=other
                            [flipped]=flipped [cut]=cut [equal]=equal)
  shift_put() { # CASE: SOURCE in place, TARGET as damaged
    cp --reflink=never "shift/${shift_source[$1]}" remote/shifted
    rm -f local/target
    cp --reflink=never "shift/${shift_damaged[$1]}" local/target
    sync
  }
  shift_src=$remote:$work/remote/shifted
  # LINK KEY: the command for the ssh command given.
  shift_command() {
    local link=$1 key=$2
    case $key in
      fixkit_beside) echo "$fixkit repair --quiet --ssh $(q "$link") --remote-bin $work/remote_bin $shift_src $dst" ;;
      fixkit_in_place) echo "$fixkit repair --in-place --quiet --ssh $(q "$link") --remote-bin $work/remote_bin $shift_src $dst" ;;
      fixkit_aligned) echo "env FIXKIT_SHIFTS=0 $fixkit repair --quiet --ssh $(q "$link") --remote-bin $work/remote_bin $shift_src $dst" ;;
      rsync_beside) echo "rsync -I --stats -e $(q "$link") --rsync-path=$work/remote_bin/rsync $shift_src $dst" ;;
      rsync_inplace) echo "rsync -I --inplace --stats -e $(q "$link") --rsync-path=$work/remote_bin/rsync $shift_src $dst" ;;
    esac
  }
  declare -A shift_bytes
  # LABEL LINK CASE KEYS...: ROUNDS alternating rounds (3 on a thin link), then the table.
  shift_measure() {
    local label=$1 link=$2 case=$3 key name r limit=$rounds
    shift 3
    [ "$label" = thin ] && limit=$(( rounds < 3 ? rounds : 3 ))
    for ((r = 0; r < limit; ++r)); do
      for name in "$@"; do
        shift_put "$case"
        key=shift/$label/$case/$name
        timed "$key" "$(shift_command "$link" "$name")"
        [ "$rc" -eq 0 ] || fail "$key: status $rc: $(tail -n 3 out)"
        cmp -s remote/shifted local/target || fail "$key: TARGET differs from SOURCE after the run"
        case $name in
          fixkit_*) shift_bytes[$key]=$(sed -n 's/.*carried [^(]*(\([0-9]*\) bytes).*/\1/p' out | tail -n 1) ;;
          rsync_*) shift_bytes[$key]="$(sed -n 's/^Literal data: \([0-9,]*\) bytes/\1/p' out | tr -d ,) literal,"\
" $(( $(sed -n 's/^Total bytes sent: \([0-9,]*\)/\1/p' out | tr -d ,) + $(sed -n 's/^Total bytes received: \([0-9,]*\)/\1/p' out | tr -d ,) )) in all" ;;
        esac
      done
    done
    echo "$case, $label: $(stat -c %s "shift/${shift_source[$case]}") bytes of SOURCE, $(stat -c %s "shift/${shift_damaged[$case]}") of TARGET"
    printf '%-16s %10s %10s %10s %9s %9s  %s\n' command "median ms" "min ms" "max ms" "RSS here" "RSS there" "bytes carried"
    for name in "$@"; do
      key=shift/$label/$case/$name
      printf '%-16s %10s %10s %10s %9s %9s  %s\n' "$name" "$(ms "$(echo "${times[$key]}" | median)")" \
        "$(ms "$(echo "${times[$key]}" | minimum)")" "$(ms "$(echo "${times[$key]}" | maximum)")" \
        "$(echo "${rss_local[$key]}" | maximum)" "$(echo "${rss_remote[$key]}" | maximum)" "${shift_bytes[$key]:-}"
    done
    local base=shift/$label/$case
    for pair in "fixkit_beside rsync_beside" "fixkit_in_place rsync_inplace" "fixkit_beside fixkit_aligned"; do
      set -- $pair
      [ -n "${times[$base/$1]:-}" ] && [ -n "${times[$base/$2]:-}" ] &&
        echo "$1 / $2  $(ratio "$(echo "${times[$base/$1]}" | median)" "$(echo "${times[$base/$2]}" | median)")"
    done
    echo
  }
  cat remote/source > /dev/null
  # SHIFT_CASES picks some of them.
  wanted() { [ -z "${SHIFT_CASES:-}" ] || [[ " $SHIFT_CASES " == *" $1 "* ]]; }
  for case in tar3k tar18k del100 ins256; do
    wanted "$case" || continue
    shift_measure warm "$ssh_command" "$case" fixkit_beside rsync_beside fixkit_in_place rsync_inplace fixkit_aligned
  done
  # Where the match finds nothing, or has nothing to do: its cost against the repair without it.
  for case in other flipped cut equal; do
    wanted "$case" || continue
    shift_measure warm "$ssh_command" "$case" fixkit_beside fixkit_aligned
  done
  if command -v pv > /dev/null && [ -x bin/ssh_thin ]; then
    for case in tar3k tar18k del100 ins256; do
      wanted "$case" || continue
      shift_measure thin "$thin" "$case" fixkit_beside rsync_beside
    done
  fi
fi

# A fat link: the cut copy over one ssh against --streams, beside the same bytes sent through
# one ssh and through as many at once, each a quarter (or so) of them.
if [ "${ONLY:-}" != thin ] && [ "${ONLY:-}" != shift ] && "$fixkit" --help 2>&1 | grep -q -- --streams; then
  n=${STREAMS:-4}
  missing=$(( size - cut_at ))
  part=$(( (missing + n - 1) / n ))
  parallel=""
  for ((k = 0; k < n; ++k)); do
    parallel+="$ssh_command $remote $(q "tail -c +$((cut_at + k * part + 1)) $work/remote/source | head -c $part") > /dev/null & "
  done
  declare -A fat_cmd=(
    [fixkit]="$fixkit repair --in-place --quiet --ssh $(q "$ssh_command") --remote-bin $work/remote_bin $src $dst"
    [fixkit_streams]="$fixkit repair --in-place --quiet --streams $n --ssh $(q "$ssh_command") --remote-bin $work/remote_bin $src $dst"
    [floor_one]="$(floor_command cut)"
    [floor_streams]="bash -c $(q "${parallel}wait")"
  )
  fat_commands=(fixkit fixkit_streams floor_one floor_streams)
  for ((r = 0; r < rounds; ++r)); do
    for name in "${fat_commands[@]}"; do
      restore cut
      timed "fat/$name" "${fat_cmd[$name]}"
      [ "$rc" -eq 0 ] || fail "fat/$name: status $rc: $(tail -n 3 out)"
      case $name in fixkit*)
        cmp -s remote/source local/target || fail "fat/$name: TARGET differs from SOURCE after the run" ;;
      esac
    done
  done
  echo "fat link: cut, in place, warm: one ssh against --streams $n; the floors the missing $missing bytes through one ssh and through $n at once"
  printf '%-16s %10s %10s %10s %9s %9s %5s\n' command "median ms" "min ms" "max ms" "RSS here" "RSS there" ssh
  for name in "${fat_commands[@]}"; do
    printf '%-16s %10s %10s %10s %9s %9s %5s\n' "$name" "$(ms "$(echo "${times[fat/$name]}" | median)")" \
      "$(ms "$(echo "${times[fat/$name]}" | minimum)")" "$(ms "$(echo "${times[fat/$name]}" | maximum)")" \
      "$(echo "${rss_local[fat/$name]}" | maximum)" "$(echo "${rss_remote[fat/$name]}" | maximum)" \
      "$(echo "${connections[fat/$name]}" | maximum)"
  done
  echo "fixkit, one ssh / --streams $n  $(ratio "$(echo "${times[fat/fixkit]}" | median)" "$(echo "${times[fat/fixkit_streams]}" | median)")"\
       "(the throughput gained); floors, one / $n  $(ratio "$(echo "${times[fat/floor_one]}" | median)" "$(echo "${times[fat/floor_streams]}" | median)");"\
       "--streams $n / its floor  $(ratio "$(echo "${times[fat/fixkit_streams]}" | median)" "$(echo "${times[fat/floor_streams]}" | median)")"
  echo
fi

if [ "$failures" -ne 0 ]; then
  echo "FAILED: $failures checks failed (see FAIL above)" >&2
  exit 1
fi
echo "every run gave a TARGET equal to SOURCE; nothing was left in either TMPDIR, nor any *_fixed"
