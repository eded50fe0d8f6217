#!/usr/bin/env bash
# Wall time of fixkit repair -r --in-place against rsync on whole trees over a real sshd:
# the intact tree is the remote side (user@127.0.0.1:path), the damaged one local, and both
# tools get the same ssh command. Each round runs, alternating, fixkit repair -r --in-place,
# rsync -a -c --inplace (which compares content, as fixkit does) and rsync -a --inplace
# (size and mtime only), the damaged tree put back before each run (not timed). Trees:
#   small  20,000 files of 4-200 KiB of random bytes, in 3 levels of directories (~2 GiB);
#          in TARGET 1 % of them with 3 bytes inverted in one chunk, 1 % missing, and 1 %
#          more files that only TARGET has;
#   tiny   200,000 files of 1-8 KiB, damaged the same way;
#   system a copy of /usr/share (of /usr/include where SCALE is below 50), damaged the same way
#          among its regular files of one name (those with hard links left alone), the rest of
#          it (symlinks, empty files, its hard links) as it is;
#   large  16 files of 128 MiB, each with 3 bytes inverted in each of 4 chunks, and one of
#          them cut off at half as well;
#   empty  100,000 empty files, made whole from nothing and then already equal: for the
#          peak RSS of each side.
# The damaged files keep their size and modification time, as bit rot does, so plain rsync
# leaves them as they are: that is told, and checked, not taken as a failure. No --delete for
# either tool (fixkit -r keeps what only TARGET has, as rsync does): the files only in TARGET
# must still be there afterwards, and every other file must equal SOURCE, byte for byte
# (diff -rq, which compares every file as cmp does); a mismatch or a failure is told at once
# and makes the script end with status 1. Medians and ratios, the peak RSS of each side and
# the ssh connections each run made, the bytes each carried (fixkit's own count, rsync's
# --stats: both ways, the payload without ssh's own); as root, cold-cache runs too (the page
# cache dropped before each run). For each tree the floors too: the login, reading both trees
# at once on every core (and, as root, from a cold cache), and the remote side listing its
# tree (names, sizes, times); and one
# run of fixkit more under strace -c -f on each side, for the system calls a file.
# usage: bench/tree_compare.sh BUILD_DIR [SCALE] [ROUNDS]   (BUILD_DIR holds fixkit)
#   TREES, in the environment, names the trees to run (default "small tiny system large").
#   SCALE, in percent (default 100), scales the number of files of small and empty and the
#   size of the files of large; 1 makes a run of a minute or so.
set -euo pipefail
export LC_ALL=C # diff's words and sort's order, as the expected lines have them
build=$(cd "$1" && pwd)
scale=${2:-100}
rounds=${3:-3}
source "$(dirname "$0")/ssh_bench.sh"
source "$(dirname "$0")/bench_trees.sh"
bench_setup tree-bench "$build"
mkdir remote local orig

# Three copies of the largest tree at once (SOURCE, the damaged one kept aside, TARGET).
need_kib=$(( 3 * 2300 * 1024 * scale / 100 + 512 * 1024 ))
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
[ "$free_kib" -ge "$need_kib" ] ||
  { echo "tree_compare: $((need_kib / 1024)) MiB are needed under $work, $((free_kib / 1024)) free: give a smaller SCALE" >&2; exit 2; }


failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
declare -A label verdict left carried
label=([fixkit]="fixkit -r --in-place" [rsync_c]="rsync -a -c --inplace" [rsync]="rsync -a --inplace")
commands=(fixkit rsync_c rsync)
# command NAME TREE: the line that runs NAME from remote/TREE to local/TREE.
command_line() {
  local src=$remote:$work/remote/$2 dst=$work/local/$2
  case $1 in
    fixkit) echo "$fixkit repair -r --in-place --quiet --ssh $(q "$ssh_command") --remote-bin $work/remote_bin $src $dst" ;;
    rsync_c) echo "rsync -a -c --inplace --stats -e $(q "$ssh_command") --rsync-path=$work/remote_bin/rsync $src/ $dst/" ;;
    rsync) echo "rsync -a --inplace --stats -e $(q "$ssh_command") --rsync-path=$work/remote_bin/rsync $src/ $dst/" ;;
  esac
}
tree_of() { case $1 in empty_*) echo empty ;; *) echo "$1" ;; esac; }
restore() { # CASE: TARGET as damaged (or absent, or equal), written out
  local tree
  tree=$(tree_of "$1")
  rm -rf "local/$tree"
  [ "$1" = empty_new ] || cp -a --reflink=never "orig/$tree" "local/$tree"
  sync
}
# run KEY CASE NAME: one timed run of the command NAME, then its checks.
run() {
  local key=$1 case=$2 name=$3 tree expected
  tree=$(tree_of "$case")
  timed "$key" "$(command_line "$name" "$tree")"
  [ "$rc" -eq 0 ] || fail "$key: status $rc: $(tail -n 3 out)"
  [ "$name" != fixkit ] || {
    [ "$(wc -l < ssh_calls)" -eq 1 ] || fail "$key: $(wc -l < ssh_calls) ssh connections, not one"
    verdict[$key]=$(grep '^fixkit: .* compared' out | tail -n 1 | sed 's/^fixkit: //')
  }
  # Bytes carried both ways: fixkit's count, rsync's --stats.
  if [ "$name" = fixkit ]; then
    carried[$key]+="$(sed -n 's/^fixkit: .*carried .*(\([0-9]*\) bytes).*/\1/p' out | tail -n 1) "
  else
    carried[$key]+="$(awk '/^Total bytes sent:/ { gsub(",", "", $4); s = $4 } /^Total bytes received:/ { gsub(",", "", $4); r = $4 } END { print s + r }' out) "
  fi
  diff -rq --no-dereference "remote/$tree" "local/$tree" 2>&1 | sort > found || true
  if [ "$name" = rsync ]; then expected=$tree.plain; else expected=$tree.only; fi
  if ! cmp -s found "$expected"; then
    fail "$key: TARGET is not as it should be: $(diff "$expected" found | grep '^[<>]' | head -n 3 | tr '\n' ' ')"
  elif [ "$name" = rsync ]; then
    left[$key]=$(cat "$tree.kept")
  fi
  [ -z "$(find tmp_local tmp_remote -mindepth 1)" ] || fail "$key: temporaries left in a TMPDIR: $(find tmp_local tmp_remote -mindepth 1 | head -n 3 | tr '\n' ' ')"
}
# measure MODE CASE: ROUNDS rounds of every command, alternating.
measure() {
  local mode=$1 case=$2
  for ((r = 0; r < rounds; ++r)); do
    for name in "${commands[@]}"; do
      restore "$case"
      if [ "$mode" = cold ]; then echo 3 > /proc/sys/vm/drop_caches; fi
      run "$mode/$case/$name" "$case" "$name"
    done
  done
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
summary=()
show() { # MODE CASE
  local mode=$1 case=$2 key name note c_ratio plain_ratio
  printf '%-22s %10s %10s %10s %9s %9s %4s %12s  %s\n' command "median ms" "min ms" "max ms" "RSS here" "RSS there" ssh "bytes" ""
  for name in "${commands[@]}"; do
    key=$mode/$case/$name
    note=""
    [ -z "${left[$key]:-}" ] || [ "${left[$key]}" -eq 0 ] ||
      note="left ${left[$key]} damaged files as they were (same size and mtime)"
    printf '%-22s %10s %10s %10s %9s %9s %4s %12s  %s\n' "${label[$name]}" \
      "$(ms "$(echo "${times[$key]}" | median)")" \
      "$(ms "$(echo "${times[$key]}" | minimum)")" \
      "$(ms "$(echo "${times[$key]}" | maximum)")" \
      "$(echo "${rss_local[$key]}" | maximum)" "$(echo "${rss_remote[$key]}" | maximum)" \
      "$(echo "${connections[$key]}" | distinct)" "$(echo "${carried[$key]}" | median)" "$note"
  done
  key=$mode/$case
  c_ratio=$(ratio "$(echo "${times[$key/fixkit]}" | median)" "$(echo "${times[$key/rsync_c]}" | median)")
  plain_ratio=$(ratio "$(echo "${times[$key/fixkit]}" | median)" "$(echo "${times[$key/rsync]}" | median)")
  case $case in empty_*) ;; *)
    echo "fixkit / rsync -a -c --inplace  $c_ratio   (goal <= 0.3)"
    echo "fixkit / rsync -a --inplace     $plain_ratio   (goal <= 1.0 warm)" ;;
  esac
  echo "fixkit peak RSS: $(mib "$(echo "${rss_local[$key/fixkit]}" | maximum)") MiB here, "\
"$(mib "$(echo "${rss_remote[$key/fixkit]}" | maximum)") MiB there (fixkit serve)   (goal <= 64 MB a side)"
  echo "bytes carried, fixkit / rsync -a -c: $(ratio "$(echo "${carried[$key/fixkit]}" | median)" "$(echo "${carried[$key/rsync_c]}" | median)")"\
"   (goal <= 1.5 on an equal tree)"
  echo "fixkit said: ${verdict[$key/fixkit]:-?}"
  echo
  summary+=("$(printf '%-12s %-5s %10s %10s %10s %7s %7s %9s %9s' "$case" "$mode" \
    "$(ms "$(echo "${times[$key/fixkit]}" | median)")" "$(ms "$(echo "${times[$key/rsync_c]}" | median)")" \
    "$(ms "$(echo "${times[$key/rsync]}" | median)")" "$c_ratio" "$plain_ratio" \
    "$(echo "${rss_local[$key/fixkit]}" | maximum)" "$(echo "${rss_remote[$key/fixkit]}" | maximum)")")
}
# floors TREE: warm, the medians of ROUNDS runs: the login alone; both trees read whole at once,
# each on every core; the remote side listing its tree with sizes and times.
floors() {
  local tree=$1 what
  local read_both="(cd remote/$tree && find . -type f -print0 | xargs -0 -r -P $(nproc) -n 256 cat > /dev/null) &
    (cd orig/$tree && find . -type f -print0 | xargs -0 -r -P $(nproc) -n 256 cat > /dev/null); wait"
  local floors=(login read list)
  for ((r = 0; r < rounds; ++r)); do
    timed "floor/$tree/login" "$ssh_command $remote true < /dev/null"
    timed "floor/$tree/read" "bash -c $(q "$read_both")"
    timed "floor/$tree/list" "$ssh_command $remote $(q "find $work/remote/$tree -printf '%P %s %T@\n'") < /dev/null > /dev/null"
    if [ "$(id -u)" -eq 0 ]; then
      echo 3 > /proc/sys/vm/drop_caches
      timed "floor/$tree/cold" "bash -c $(q "$read_both")"
    fi
  done
  [ "$(id -u)" -ne 0 ] || floors+=(cold)
  for what in "${floors[@]}"; do
    printf 'floor, %-30s %10s ms\n' "$(case $what in login) echo "the login" ;; read) echo "both trees read, all cores" ;;
      list) echo "the remote tree listed" ;; cold) echo "both trees read, cold" ;; esac)" "$(ms "$(echo "${times[floor/$tree/$what]}" | median)")"
  done
}
# syscalls TREE: one run of fixkit more, each side under strace -c -f: calls a file of SOURCE.
syscalls() {
  local tree=$1 files
  command -v strace > /dev/null || { echo "(strace is not installed: no system calls counted)"; return; }
  files=$(find "remote/$tree" -type f | wc -l)
  mkdir -p remote_strace
  cat > remote_strace/fixkit <<WRAPPER
#!/bin/sh
exec strace -c -f -o "$work/strace_remote" "$fixkit" "\$@"
WRAPPER
  chmod +x remote_strace/fixkit
  restore "$tree"
  strace -c -f -o strace_local $fixkit repair -r --in-place --quiet --ssh "$ssh_command" \
    --remote-bin "$work/remote_strace" "$remote:$work/remote/$tree" "$work/local/$tree" > /dev/null 2>&1 || true
  for _ in $(seq 40); do [ -s strace_remote ] && break; sleep 0.05; done
  local here there
  here=$(awk '$NF == "total" { print $4 }' strace_local)
  there=$(awk '$NF == "total" { print $4 }' strace_remote 2> /dev/null || echo 0)
  echo "system calls a file of SOURCE ($files files), fixkit -r --in-place: $(awk -v c="$here" -v n="$files" 'BEGIN { printf "%.1f", c / n }') here (TARGET),"\
       "$(awk -v c="$there" -v n="$files" 'BEGIN { printf "%.1f", c / n }') there (SOURCE)   (goal <= 8 a side)"
  rm -rf strace_local strace_remote remote_strace
}
describe() { # TREE
  echo "$1: $(find "remote/$1" -type f | wc -l) files, $(du -sm --apparent-size "remote/$1" | cut -f1) MiB in SOURCE;"\
       "TARGET: $(cat "$1.kept") files damaged with size and mtime kept, $(wc -l < "$1.only") only in TARGET,"\
       "$(( $(find "remote/$1" -type f | wc -l) - $(find "orig/$1" -type f | wc -l) + $(wc -l < "$1.only") )) missing"
}

bench_about "$build"
echo "SCALE $scale %, $rounds alternating rounds; SOURCE remote ($remote), TARGET local; times are medians;"\
     "RSS in KB, the peak over the rounds (rsync's here: its receiver and generator, the larger); ssh = connections per run"
echo "every run: TARGET put back by rm -rf, cp -a --reflink=never and sync (not timed); rsync's remote side through"\
     "--rsync-path to a /usr/bin/time wrapper, as fixkit's through --remote-bin; no --delete for either"
echo
modes=(warm)
[ "$(id -u)" -eq 0 ] && modes+=(cold) || echo "(not root: no cold-cache runs)"
for tree in ${TREES:-small tiny system large}; do
  make_tree "$tree"
  describe "$tree"
  [ "$tree" = large ] || { floors "$tree"; syscalls "$tree"; }
  for mode in "${modes[@]}"; do
    find "remote/$tree" -type f -exec cat {} + > /dev/null
    measure "$mode" "$tree"
    if [ "$mode" = warm ]; then echo "$tree, warm page cache"; else echo "$tree, cold (page cache dropped before each run)"; fi
    show "$mode" "$tree"
  done
  rm -rf "remote/$tree" "orig/$tree" "local/$tree"
done
make_tree empty
echo "empty: $(find remote/empty -type f | wc -l) empty files in $(find remote/empty -type d | wc -l) directories"
for case in empty_new empty_equal; do
  measure warm "$case"
  if [ "$case" = empty_new ]; then echo "empty, TARGET not there, warm"; else echo "empty, TARGET already equal, warm"; fi
  show warm "$case"
done

echo "summary (median ms; RSS of fixkit in KB)"
printf '%-12s %-5s %10s %10s %10s %7s %7s %9s %9s\n' tree mode fixkit "rsync -c" rsync "/rsync-c" "/rsync" "RSS here" "RSS there"
printf '%s\n' "${summary[@]}"
if [ "$failures" -ne 0 ]; then
  echo "FAILED: $failures checks failed (see FAIL above)" >&2
  exit 1
fi
echo "every run of fixkit and of rsync -a -c gave a TARGET equal to SOURCE (the files only in TARGET kept);"\
     "rsync -a left just the damaged files that kept their size and mtime; nothing was left in either TMPDIR"
