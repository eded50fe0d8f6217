#!/usr/bin/env bash
# Wall time of one tree repaired by N shards at once against one run without --shard, over a
# real sshd: the intact tree is the remote side (user@127.0.0.1:path), the damaged one local,
# as in tree_compare.sh, whose trees this builds (small: 20,000 files of 4-200 KiB; large: 16
# files of 128 MiB). N shards are N fixkit repair -r --in-place --delete --shard K/N, each
# its own process and ssh connection, started together and timed until the last ends; N is
# 1, 2, 4 and 8. Each round runs the one run and every N once, alternating, TARGET put back
# before each (not timed). Cases:
#   cold     TARGET not there: every file made whole;
#   damaged  TARGET as tree_compare.sh damages it (1 % of the small files with 3 bytes inverted
#            in one chunk, 1 % missing, 1 % more only in TARGET; each large file 4 chunks, one
#            cut at half);
#   equal    TARGET equal to SOURCE: only digests go.
# After every run each shard must have ended with 0, the run made one ssh connection a shard,
# and TARGET must equal SOURCE (diff -rq, which compares every file as cmp does); a failure is
# told at once and makes the script end with status 1. Medians, the ratio of N shards' time
# to the one run's (lower is faster), the bytes carried (fixkit's own count, summed over the
# shards), and the floors: N ssh logins at once, and a copy of SOURCE written to the disk.
# usage: bench/shard_compare.sh BUILD_DIR [SCALE] [ROUNDS]   (BUILD_DIR holds fixkit)
#   TREES, in the environment, names the trees to run (default "small large").
#   SCALE, in percent (default 100), scales the number of small files and the size of the
#   large ones; 1 makes a run of a minute or so.
set -euo pipefail
export LC_ALL=C
build=$(cd "$1" && pwd)
scale=${2:-100}
rounds=${3:-3}
source "$(dirname "$0")/ssh_bench.sh"
source "$(dirname "$0")/bench_trees.sh"
bench_setup shard-bench "$build"
mkdir remote local orig
"$fixkit" repair --help 2>&1 | grep -q -- --shard || { echo "shard_compare: this fixkit has no --shard" >&2; exit 2; }

need_kib=$(( 3 * 2300 * 1024 * scale / 100 + 512 * 1024 ))
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
[ "$free_kib" -ge "$need_kib" ] ||
  { echo "shard_compare: $((need_kib / 1024)) MiB are needed under $work, $((free_kib / 1024)) free: give a smaller SCALE" >&2; exit 2; }

# shards N TREE: N shards of TREE at once (N one: a run without --shard), each shard's output
# in out.K and its status in rc.K; run under timed, as a program of its own.
cat > shards <<SCRIPT
#!/bin/bash
n=\$1 tree=\$2
rm -f out.* rc.*
if [ "\$n" = one ]; then ks=one; else ks=\$(seq 0 \$((n - 1))); fi
for k in \$ks; do
  shard=(--shard "\$k/\$n")
  [ "\$k" != one ] || shard=()
  ( "$fixkit" repair -r --in-place --delete --quiet "\${shard[@]}" --ssh "$ssh_command" --remote-bin "$work/remote_bin" \\
      "$remote:$work/remote/\$tree" "$work/local/\$tree" < /dev/null > "out.\$k" 2>&1
    echo \$? > "rc.\$k" ) &
done
wait
SCRIPT
chmod +x shards

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
variants=(one 1 2 4 8)
declare -A carried
restore() { # CASE TREE: TARGET as the case wants it, written out
  case $1 in
  cold) rm -rf "local/$2" ;;
  damaged) rm -rf "local/$2" && cp -a --reflink=never "orig/$2" "local/$2" && sync ;;
  equal) [ -d "local/$2" ] || { cp -a --reflink=never "remote/$2" "local/$2" && sync; } ;;
  esac
}
# run KEY TREE VARIANT: one timed run, then its checks.
run() {
  local key=$1 tree=$2 n=$3 k want found
  timed "$key" "$work/shards $n $tree"
  want=$([ "$n" = one ] && echo 1 || echo "$n")
  for k in $([ "$n" = one ] && echo one || seq 0 $((n - 1))); do
    [ "$(cat "rc.$k" 2> /dev/null)" = 0 ] || fail "$key: shard $k: status $(cat "rc.$k" 2> /dev/null): $(tail -n 2 "out.$k")"
  done
  [ "$(wc -l < ssh_calls)" -eq "$want" ] || fail "$key: $(wc -l < ssh_calls) ssh connections, not $want"
  carried[$key]+="$(cat out.* | sed -n 's/^fixkit: .*carried .*(\([0-9]*\) bytes).*/\1/p' | awk '{ n += $1 } END { printf "%d\n", n }') "
  found=$(diff -rq --no-dereference "remote/$tree" "local/$tree" 2>&1 | head -n 3 | tr '\n' ' ' || true)
  [ -z "$found" ] || fail "$key: TARGET is not SOURCE: $found"
  [ -z "$(find tmp_local tmp_remote -mindepth 1)" ] || fail "$key: temporaries left in a TMPDIR"
}
# floors TREE: N logins at once, and a copy of SOURCE written out (cp -a, then sync).
floors() {
  local tree=$1 n
  for ((r = 0; r < rounds; ++r)); do
    for n in 1 2 4 8; do
      timed "floor/login/$n" "bash -c $(q "for k in \$(seq $n); do $ssh_command $remote true < /dev/null & done; wait")"
    done
    timed "floor/$tree/copy" "bash -c $(q "cp -a --reflink=never remote/$tree copy && sync")"
    rm -rf copy
  done
  printf 'floor, %-34s %s\n' "logins at once (1 2 4 8), ms" \
    "$(for n in 1 2 4 8; do printf '%s ' "$(ms "$(echo "${times[floor/login/$n]}" | median)")"; done)"
  printf 'floor, %-34s %s ms\n' "SOURCE copied and synced" "$(ms "$(echo "${times[floor/$tree/copy]}" | median)")"
}
summary=()
show() { # TREE CASE
  local tree=$1 case=$2 n key base
  base=$(echo "${times[$tree/$case/one]}" | median)
  printf '%-14s %10s %10s %10s %7s %14s\n' run "median ms" "min ms" "max ms" ratio "bytes carried"
  for n in "${variants[@]}"; do
    key=$tree/$case/$n
    printf '%-14s %10s %10s %10s %7s %14s\n' "$([ "$n" = one ] && echo "no --shard" || echo "$n shards")" \
      "$(ms "$(echo "${times[$key]}" | median)")" "$(ms "$(echo "${times[$key]}" | minimum)")" \
      "$(ms "$(echo "${times[$key]}" | maximum)")" "$(ratio "$(echo "${times[$key]}" | median)" "$base")" \
      "$(echo "${carried[$key]}" | median)"
  done
  echo
  # shellcheck disable=SC2046 # one word a ratio
  summary+=("$(printf '%-6s %-8s %10s %7s %7s %7s %7s' "$tree" "$case" "$(ms "$base")" \
    $(for n in 1 2 4 8; do ratio "$(echo "${times[$tree/$case/$n]}" | median)" "$base"; echo; done))")
}

bench_about "$build"
echo "SCALE $scale %, $rounds alternating rounds; SOURCE remote ($remote), TARGET local; warm page cache;"\
     "fixkit repair -r --in-place --delete --quiet; ratio = time of N shards at once / time of one run without --shard"
echo
for tree in ${TREES:-small large}; do
  make_tree "$tree"
  echo "$tree: $(find "remote/$tree" -type f | wc -l) files, $(du -sm --apparent-size "remote/$tree" | cut -f1) MiB in SOURCE"
  floors "$tree"
  find "remote/$tree" -type f -exec cat {} + > /dev/null
  for case in cold damaged equal; do
    for ((r = 0; r < rounds; ++r)); do
      for n in "${variants[@]}"; do
        restore "$case" "$tree"
        run "$tree/$case/$n" "$tree" "$n"
      done
    done
    echo "$tree, TARGET $case"
    show "$tree" "$case"
  done
  rm -rf "remote/$tree" "orig/$tree" "local/$tree"
done

echo "summary (one run: median ms; N shards: median time / the one run's)"
printf '%-6s %-8s %10s %7s %7s %7s %7s\n' tree case "one run" 1 2 4 8
printf '%s\n' "${summary[@]}"
if [ "$failures" -ne 0 ]; then
  echo "FAILED: $failures checks failed (see FAIL above)" >&2
  exit 1
fi
echo "every shard of every run ended with 0 over its own ssh connection, and left TARGET equal to SOURCE"
