# Sourced by the benchmarks that time fixkit repair against rsync over a real sshd
# (repair_compare.sh, tree_compare.sh), so that both tools meet the same sshd, the same ssh
# command and the same measuring wrappers.
#
# bench_setup NAME BUILD_DIR: checks the tools, makes the scratch directory work (removed at
# exit, the sshd stopped by its PID) and goes there, copies fixkit to it and starts an sshd
# on 127.0.0.1 with throwaway keys. It sets fixkit, rsync_real, remote (user@127.0.0.1) and
# ssh_command, an ssh that notes each connection in ssh_calls; remote_bin/ holds fixkit and
# rsync under /usr/bin/time, for the peak RSS of the remote side in rss_remote. The sshd's
# sessions get tmp_remote as TMPDIR and this side tmp_local, so that temporaries left
# behind are seen.
bench_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_setup() {
  bench_name=$1
  local build=$2 tool
  for tool in ssh ssh-keygen rsync cmp python3; do
    command -v "$tool" > /dev/null || { echo "$bench_name: $tool is not installed" >&2; exit 2; }
  done
  [ -x /usr/sbin/sshd ] || { echo "$bench_name: openssh-server is not installed" >&2; exit 2; }
  [ -x /usr/bin/time ] || { echo "$bench_name: /usr/bin/time is not installed (apt-get install time)" >&2; exit 2; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-$bench_name-XXXXXX")
  sshd_pid=
  trap bench_cleanup EXIT
  cd "$work"
  mkdir bin remote_bin tmp_local tmp_remote
  # A copy of its own: the build directory may be rebuilt while this runs.
  cp "$build/fixkit" bin/fixkit
  fixkit=$work/bin/fixkit
  rsync_real=$(command -v rsync)

  source "$bench_here/../tests/loopback_sshd.sh"
  start_loopback_sshd "$work" "SetEnv TMPDIR=$work/tmp_remote"
  cat > bin/ssh_counting <<WRAPPER
#!/bin/sh
echo "\$*" >> "$work/ssh_calls"
exec ssh "\$@"
WRAPPER
  cat > remote_bin/fixkit <<WRAPPER
#!/bin/sh
exec /usr/bin/time -o "$work/rss_remote" -f %M "$fixkit" "\$@"
WRAPPER
  cat > remote_bin/rsync <<WRAPPER
#!/bin/sh
exec /usr/bin/time -o "$work/rss_remote" -f %M "$rsync_real" "\$@"
WRAPPER
  chmod +x bin/ssh_counting remote_bin/fixkit remote_bin/rsync
  ssh_command="$work/bin/ssh_counting -F /dev/null -p $port -i $work/user_key -o IdentitiesOnly=yes \
-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
  remote="$(id -un)@127.0.0.1"
  for _ in $(seq 50); do
    $ssh_command "$remote" true 2> /dev/null < /dev/null && break
    kill -0 "$sshd_pid" 2> /dev/null || { echo "$bench_name: sshd cannot start: $(tail -n 3 sshd.log)" >&2; exit 2; }
    sleep 0.1
  done
  $ssh_command "$remote" true < /dev/null || { echo "$bench_name: cannot log in to the sshd" >&2; exit 2; }
  [ "$($ssh_command "$remote" 'echo "$TMPDIR"' < /dev/null)" = "$work/tmp_remote" ] ||
    { echo "$bench_name: the sshd's sessions do not get their TMPDIR" >&2; exit 2; }
  export TMPDIR=$work/tmp_local
}
bench_cleanup() {
  [ -z "$sshd_pid" ] || { kill "$sshd_pid" 2> /dev/null && wait "$sshd_pid" 2> /dev/null; } || true
  rm -rf "$work"
}

# timed KEY COMMAND: one run of COMMAND (a shell line) under /usr/bin/time, its output in
# out and its status in rc; adds its wall time (µs), the peak RSS of each side (KB) and the
# ssh connections it made to times, rss_local, rss_remote and connections [KEY].
declare -A times rss_local rss_remote connections
timed() {
  local key=$1 start end
  rm -f rss_local rss_remote
  : > ssh_calls
  start=$(date +%s%N)
  set +e
  eval "/usr/bin/time -o $work/rss_local -f %M $2" > out 2>&1
  rc=$?
  set -e
  end=$(date +%s%N)
  # The remote /usr/bin/time writes as its side ends, which may be just after this one.
  [ -s ssh_calls ] && for _ in $(seq 20); do [ -s rss_remote ] && break; sleep 0.05; done
  times[$key]+="$(( (end - start) / 1000 )) "
  rss_local[$key]+="$(tail -n 1 rss_local 2> /dev/null || echo 0) "
  rss_remote[$key]+="$(tail -n 1 rss_remote 2> /dev/null || echo 0) "
  connections[$key]+="$(wc -l < ssh_calls) "
}

# Of a list of numbers on standard input, one a word.
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
minimum() { tr ' ' '\n' | grep -v '^$' | sort -n | head -n 1; }
maximum() { tr ' ' '\n' | grep -v '^$' | sort -n | tail -n 1; }
distinct() { tr ' ' '\n' | grep -v '^$' | sort -un | tr '\n' ',' | sed 's/,$//'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
q() { printf '%q' "$1"; }

# bench_about BUILD_DIR: the versions and the machine, for the head of a report.
bench_about() {
  echo "fixkit $("$fixkit" --version | head -n 1 | cut -d' ' -f2) from $1; $(rsync --version | head -n 1 | sed 's/  */ /g')"
  echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"\
       "$(free -g | awk '/^Mem:/ { print $2 }') GiB; $(df -T . | awk 'NR == 2 { print $2 }') under $work"
}
