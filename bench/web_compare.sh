#!/usr/bin/env bash
# fixkit repair URL TARGET against zsync (zsyncmake + zsync), on the same nginx of the
# script's own over plain HTTP on 127.0.0.1, warm (every file read once before): 1 GiB with
# 4 damaged chunks spread over it, and the same file cut off at 100 MB. Wall time, the bytes
# nginx sent (its access log), and for the cut copy, fixkit's rate against one curl of the
# bytes past the cut. Each run once a round, rounds alternating; medians. Each repair is
# checked with cmp; a failure ends the script with status 1.
# usage: bench/web_compare.sh BUILD_DIR [SIZE_MIB] [ROUNDS]   (BUILD_DIR holds fixkit and sumscan)
set -euo pipefail
build=$(cd "$1" && pwd)
mib=${2:-1024}
rounds=${3:-3}
chunk=32768
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in zsyncmake zsync curl python3; do
  command -v $tool > /dev/null || { echo "needs $tool"; exit 1; }
done
[ -x "$nginx" ] || { echo "needs nginx"; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
work=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-web-bench-XXXXXX")
nginx_pid=""
trap '[ -z "$nginx_pid" ] || { kill "$nginx_pid"; wait "$nginx_pid" 2> /dev/null; }; rm -rf "$work"' EXIT
cd "$work"
mkdir www tmp logs orig run

size=$((mib * 1024 * 1024))
cut=100000000
head -c "$size" /dev/urandom > www/data.bin
(cd tmp && "$build/sumscan" "$work/www/data.bin" > /dev/null && mv hashlist "$work/www/data.bin.hashlist")
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port/data.bin
(cd www && zsyncmake -u "$url" -o data.bin.zsync data.bin > /dev/null 2>&1)
cp www/data.bin orig/damaged
chunks=$(( (size + chunk - 1) / chunk ))
for k in 3 $((chunks / 4 + 1)) $((chunks * 5 / 8 + 2)) $((chunks - 5)); do
  printf 'XXX' | dd of=orig/damaged bs=1 seek=$((k * chunk + 1000)) conv=notrunc status=none
done
head -c "$cut" www/data.bin > orig/cut

user=""
[ "$(id -u)" -ne 0 ] || user="user $(id -un) $(id -gn);"
cat > nginx.conf << CONF
daemon off;
$user
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  log_format bytes '\$body_bytes_sent';
  access_log $work/logs/access.log bytes;
  sendfile on;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
"$nginx" -c "$work/nginx.conf" -p "$work" -e "$work/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break; sleep 0.1; done
cat www/* orig/* > /dev/null # warm

sent() { awk '{ n += $1 } END { print n + 0 }' logs/access.log; }
now() { date +%s.%N; }
# run KIND TOOL: the wall time and bytes sent, appended to results
run() {
  local kind=$1 tool=$2 t0 t1
  rm -rf run && mkdir run
  cp orig/"$kind" run/tgt
  : > logs/access.log
  t0=$(now)
  case $tool in
  fixkit) "$build/fixkit" repair -q "$url" run/tgt > /dev/null; out=run/tgt ;;
  zsync) (cd run && zsync -q -i tgt -o out "$url.zsync" > /dev/null 2>&1); out=run/out ;;
  curl) curl -s -r "$cut-" -o run/rest "$url"; out="" ;;
  esac
  t1=$(now)
  if [ -n "$out" ]; then cmp -s "$out" www/data.bin || { echo "FAIL: $tool left $kind wrong"; exit 1; }; fi
  echo "$kind $tool $(echo "$t1 - $t0" | bc) $(sent)" >> results
}
: > results
for round in $(seq "$rounds"); do
  for kind in damaged cut; do
    if [ $((round % 2)) -eq 1 ]; then run "$kind" fixkit; run "$kind" zsync; else run "$kind" zsync; run "$kind" fixkit; fi
  done
  run cut curl
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pick() { awk -v k="$1" -v t="$2" -v f="$3" '$1 == k && $2 == t { print $f }' results | median; }
list=$(stat -c %s www/data.bin.hashlist)
echo "$mib MiB, $rounds rounds, medians; hash list $list bytes"
printf '| damage | fixkit s | zsync s | fixkit / zsync | fixkit bytes sent | zsync bytes sent | needed |\n|---|---|---|---|---|---|---|\n'
for kind in damaged cut; do
  f=$(pick "$kind" fixkit 3) z=$(pick "$kind" zsync 3) fb=$(pick "$kind" fixkit 4) zb=$(pick "$kind" zsync 4)
  if [ "$kind" = damaged ]; then needed=$((4 * chunk + list)); else needed=$((size - cut / chunk * chunk + list)); fi
  printf '| %s | %.2f | %.2f | %.2f | %s | %s | %s |\n' "$kind" "$f" "$z" "$(echo "$f / $z" | bc -l)" "$fb" "$zb" "$needed"
done
c=$(pick cut curl 3) cb=$(pick cut curl 4) f=$(pick cut fixkit 3) fb=$(pick cut fixkit 4)
printf 'cut: curl of the %s bytes past the cut %.2f s (%.0f MB/s); fixkit %.0f MB/s, %.2f of curl'"'"'s rate\n' \
  "$cb" "$c" "$(echo "$cb / $c / 1000000" | bc -l)" "$(echo "$fb / $f / 1000000" | bc -l)" \
  "$(echo "($fb / $f) / ($cb / $c)" | bc -l)"
