#!/usr/bin/env bash
# fixkit repair --bwlimit: over the test sshd of loopback_sshd.sh, a file and a tree both ways
# and a file over two connections, and from web_server.py, with and without ranges; each
# repair must end equal to SOURCE and take at least 0.8 of the time the limit gives the bytes
# that had to cross. No upper bound: a loaded machine is only slower. The test writes to and
# looks at its scratch directory alone, which is also the remote home.
set -euo pipefail
build=$(cd "$1" && pwd)
fixkit=$build/fixkit sumscan=$build/sumscan
here=$(cd "$(dirname "$0")" && pwd)
[ -x /usr/sbin/sshd ] && command -v ssh > /dev/null && command -v ssh-keygen > /dev/null ||
  { echo "SKIP: openssh-server and openssh-client are not installed"; exit 77; }
command -v python3 > /dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
unset TMPDIR XDG_RUNTIME_DIR http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
work=$(mktemp -d /tmp/fixkit-bwlimit-test-XXXXXX)
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT
bin=$work/bin log=$work/log home=$work/home
mkdir "$bin" "$log" "$home" "$work/tmp" "$work/tmp_remote"
export TMPDIR=$work/tmp

source "$here/loopback_sshd.sh"
start_loopback_sshd "$work" "SetEnv HOME=$home TMPDIR=$work/tmp_remote"
pids+=("$sshd_pid")
cat > "$bin/ssh" << WRAPPER
#!/bin/bash
exec ssh -F /dev/null -p "$port" -i "$work/user_key" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "\$@"
WRAPPER
chmod 755 "$bin/ssh"
remote="$(id -un)@127.0.0.1"
login_or_skip "$work" "$bin/ssh" "$remote"

status=0
fail() { echo "FAIL: $*"; status=1; }
chunk=32768
rate=1048576
spoilt=96 # chunks that differ in each case: 3 MiB to carry, 3 s at the limit

# spoil FILE COUNT: COUNT chunks of FILE, one in every two from the start, written over.
spoil() {
  python3 -c 'import os, sys
with open(sys.argv[1], "r+b") as f:
    for k in range(int(sys.argv[2])):
        f.seek(2 * k * 32768 + 5); f.write(os.urandom(64))' "$1" "$2"
}

# timed NAME BYTES ARGS...: fixkit repair ARGS with --bwlimit 1M; it must succeed and take at
# least 0.8 of what BYTES take at the limit.
timed() {
  local name=$1 bytes=$2 rc=0 start end
  shift 2
  start=$(date +%s%N)
  timeout 300 "$fixkit" repair -q --compress=0 --bwlimit 1M --ssh "$bin/ssh" --remote-bin "$build" "$@" \
    > "$log/out" 2> "$log/err" || rc=$?
  end=$(date +%s%N)
  local ms=$(((end - start) / 1000000)) least=$((bytes * 800 / rate))
  [ "$rc" -eq 0 ] || { fail "$name: status $rc: $(cat "$log/out" "$log/err")"; return; }
  [ "$ms" -ge "$least" ] || fail "$name: took $ms ms, less than $least ms: the limit did not hold"
  echo "$name: $ms ms for $bytes bytes at $rate bytes a second"
}

# One file, both ways, and over two connections: SOURCE's 256 chunks, 96 of them spoilt in TARGET.
head -c $((256 * chunk)) /dev/urandom > "$work/source"
for way in in out streams; do
  cp "$work/source" "$work/target"
  spoil "$work/target" "$spoilt"
  case $way in
  in) timed "a file from the remote side" $((spoilt * chunk)) "$remote:$work/source" "$work/target" ;;
  out) timed "a file to the remote side" $((spoilt * chunk)) "$work/source" "$remote:$work/target" ;;
  streams) timed "a file over --streams 2" $((spoilt * chunk)) --streams 2 "$remote:$work/source" "$work/target" ;;
  esac
  cmp -s "$work/source" "$work/target" || fail "$way: TARGET is not SOURCE"
done

# A tree, both ways: three files whose lanes share the connection, 32 chunks spoilt in each.
mkdir -p "$work/src/sub"
for f in a b sub/c; do head -c $((64 * chunk)) /dev/urandom > "$work/src/$f"; done
for way in in out; do
  rm -rf "$work/tgt"
  cp -a "$work/src" "$work/tgt"
  for f in a b sub/c; do spoil "$work/tgt/$f" 32; done
  if [ $way = in ]; then
    timed "a tree from the remote side" $((spoilt * chunk)) -r "$remote:$work/src" "$work/tgt"
  else
    timed "a tree to the remote side" $((spoilt * chunk)) -r "$work/src" "$remote:$work/tgt"
  fi
  diff -r "$work/src" "$work/tgt" > /dev/null || fail "a tree $way: TARGET's tree is not SOURCE's"
done

# From a web server, with ranges, and without them, where the whole file comes.
"$fixkit" --version | grep -q '^a URL as SOURCE' || { echo "SKIP: from a web server: fixkit was built without libcurl"; exit $status; }
www=$work/www
mkdir "$www"
cp "$work/source" "$www/data.bin"
(cd "$work/tmp" && "$sumscan" "$www/data.bin" > /dev/null && mv hashlist "$www/data.bin.hashlist")
for case in honest no-ranges; do
  rm -f "$work/port"
  python3 "$here/web_server.py" "$case" "$www/data.bin" "$www/data.bin.hashlist" "$work/port" &
  pids+=($!)
  for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
  cp "$work/source" "$work/target"
  spoil "$work/target" "$spoilt"
  bytes=$((spoilt * chunk))
  [ $case = honest ] || bytes=$((256 * chunk))
  timed "from a web server, $case" "$bytes" "http://127.0.0.1:$(cat "$work/port")/file" "$work/target"
  cmp -s "$work/source" "$work/target" || fail "from a web server, $case: TARGET is not SOURCE"
done
exit $status
