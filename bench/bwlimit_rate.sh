#!/usr/bin/env bash
# The rate fixkit repair --bwlimit reaches: over a loopback sshd with SOURCE remote (the
# chunks come in, held by what this side reads) and TARGET remote (they go out, held by what
# it writes), the first also over --streams 4, and from an nginx of the script's own. SOURCE
# is SIZE_MIB of random bytes, and TARGET has runs of 4 chunks spoilt with 4 intact between
# them: half of it, each run a range of its own from the web server. The rate is the bytes the
# verdict says were carried over the wall time of the run, login and reading both copies
# included; against the limit. Each repair is checked with cmp.
# usage: bench/bwlimit_rate.sh BUILD_DIR [RATE] [SIZE_MIB]   (RATE as --bwlimit takes it, default 5M)
set -euo pipefail
build=$(cd "$1" && pwd)
rate_text=${2:-5M}
mib=${3:-200}
chunk=32768
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "bwlimit_rate: nginx is not installed" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
source "$(dirname "$0")/ssh_bench.sh"
bench_setup bwlimit-bench "$build"
nginx_pid=
trap '[ -z "$nginx_pid" ] || { kill "$nginx_pid"; wait "$nginx_pid" 2> /dev/null; }; bench_cleanup' EXIT
case $rate_text in
*[kK]) rate=$((${rate_text%?} * 1024)) ;;
*[mM]) rate=$((${rate_text%?} * 1048576)) ;;
*) rate=$rate_text ;;
esac
mkdir www orig logs run
head -c $((mib * 1048576)) /dev/urandom > www/data.bin
(cd tmp_local && "$build/sumscan" "$work/www/data.bin" > /dev/null && mv hashlist "$work/www/data.bin.hashlist")
cp www/data.bin orig/damaged
python3 - orig/damaged "$chunk" << 'PYTHON'
import os, sys
path, chunk = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    for k in range(0, os.path.getsize(path) // chunk, 8):
        for j in range(4):
            f.seek((k + j) * chunk + 100)
            f.write(os.urandom(16))
PYTHON

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=""
[ "$(id -u)" -ne 0 ] || user="user $(id -un) $(id -gn);"
cat > nginx.conf << CONF
daemon off;
$user
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp_local/body; proxy_temp_path $work/tmp_local/proxy;
  fastcgi_temp_path $work/tmp_local/fastcgi; uwsgi_temp_path $work/tmp_local/uwsgi; scgi_temp_path $work/tmp_local/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
"$nginx" -c "$work/nginx.conf" -p "$work" -e "$work/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break; sleep 0.1; done
cat www/* orig/* > /dev/null # warm

bench_about "$build"
echo "SOURCE $mib MiB, half of its chunks spoilt in TARGET in runs of 4; --bwlimit $rate_text ($rate bytes a second)"
printf '%-34s %12s %9s %14s %9s\n' case carried seconds "bytes/s" "of limit"
failures=0
ssh_opts=(--ssh "$ssh_command" --remote-bin "$work/remote_bin")
# measure NAME ARGS...: one repair of a fresh damaged copy, run/tgt, with ARGS naming both sides.
measure() {
  local name=$1 start end carried
  shift
  cp orig/damaged run/tgt
  start=$(date +%s%N)
  "$fixkit" repair --compress=0 --bwlimit "$rate_text" "$@" > run/out 2>&1 || { echo "FAIL: $name: $(cat run/out)"; failures=$((failures + 1)); return; }
  end=$(date +%s%N)
  cmp -s run/tgt www/data.bin || { echo "FAIL: $name: TARGET is not SOURCE"; failures=$((failures + 1)); return; }
  carried=$(sed -n 's/.*carried [^(]*(\([0-9]*\) bytes).*/\1/p' run/out | head -n 1)
  awk -v n="$name" -v b="$carried" -v t=$(((end - start) / 1000)) -v r="$rate" \
    'BEGIN { printf "%-34s %12d %9.2f %14.0f %9.3f\n", n, b, t / 1e6, b / (t / 1e6), b / (t / 1e6) / r }'
}
measure "ssh, SOURCE remote" "${ssh_opts[@]}" "$remote:$work/www/data.bin" "$work/run/tgt"
measure "ssh, TARGET remote" "${ssh_opts[@]}" "$work/www/data.bin" "$remote:$work/run/tgt"
measure "ssh, SOURCE remote, --streams 4" "${ssh_opts[@]}" --streams 4 "$remote:$work/www/data.bin" "$work/run/tgt"
measure "nginx, HTTP/1.1" "http://127.0.0.1:$port/data.bin" run/tgt
[ "$failures" -eq 0 ]
