#!/usr/bin/env bash
# fixkit repair URL TARGET against zsync (zsyncmake + zsync), on the same nginx of the
# script's own over plain HTTP on 127.0.0.1, warm (every file read once before): 1 GiB with
# 4 damaged chunks spread over it, and the same file cut off at 100 MB. Wall time, the bytes
# nginx sent (its access log), and for the cut copy, fixkit's rate against one curl of the
# bytes past the cut. Each run once a round, rounds alternating; medians. Each repair is
# checked with cmp; a failure ends the script with status 1.
# Then data that moved, where fixkit has the sums of fixkit publish beside the list: a tar of
# TAR_DIR (default /usr/lib) made again with a 3000-byte file as its 4th entry; 100 bytes
# deleted in the middle of SIZE_MIB of random data; 256 bytes inserted at 1 MB into it. Each
# against zsync and against fixkit from the list alone (the same file served without sums).
# usage: bench/web_compare.sh BUILD_DIR [SIZE_MIB] [ROUNDS] [TAR_DIR]   (BUILD_DIR holds fixkit and sumscan)
set -euo pipefail
build=$(cd "$1" && pwd)
mib=${2:-1024}
rounds=${3:-3}
tar_dir=${4:-/usr/lib}
chunk=32768
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in zsyncmake zsync curl python3 tar; do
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

# Data that moved. SOURCE K.bin is served with its list and sums, and again as plain/K.bin
# with its list alone; TARGET is the version before it.
mkdir -p www/plain moved
tar_list() { find "$tar_dir" -xdev \( -type f -o -type d -o -type l \) 2> /dev/null | LC_ALL=C sort; }
tar_list > moved/old.list
head -c 3000 /dev/urandom > moved/extra.bin
{ head -n 3 moved/old.list; echo "$work/moved/extra.bin"; tail -n +4 moved/old.list; } > moved/new.list
tar --no-recursion -cf moved/tar-old -T moved/old.list 2> /dev/null || true
tar --no-recursion -cf www/tar.bin -T moved/new.list 2> /dev/null || true
head -c $((size / 2)) www/data.bin > www/delete.bin
tail -c +$((size / 2 + 101)) www/data.bin >> www/delete.bin
{ head -c 1000000 www/data.bin; head -c 256 /dev/urandom; tail -c +1000001 www/data.bin; } > www/insert.bin
cp www/data.bin moved/delete-old
cp www/data.bin moved/insert-old
for k in tar delete insert; do
  "$build/fixkit" publish "www/$k.bin" > /dev/null
  ln "www/$k.bin" "www/plain/$k.bin"
  ln "www/$k.bin.hashlist" "www/plain/$k.bin.hashlist"
  (cd www && zsyncmake -u "http://127.0.0.1:$port/$k.bin" -o "$k.bin.zsync" "$k.bin" > /dev/null 2>&1)
done
cat www/*.bin moved/*-old > /dev/null # warm

# shifted KIND TOOL: as run, for the moved cases
shifted() {
  local kind=$1 tool=$2 t0 t1
  rm -rf run && mkdir run
  cp "moved/$kind-old" run/tgt
  : > logs/access.log
  t0=$(now)
  case $tool in
  fixkit) "$build/fixkit" repair -q "http://127.0.0.1:$port/$kind.bin" run/tgt > /dev/null; out=run/tgt ;;
  plain) "$build/fixkit" repair -q "http://127.0.0.1:$port/plain/$kind.bin" run/tgt > /dev/null; out=run/tgt ;;
  zsync) (cd run && zsync -q -i tgt -o out "http://127.0.0.1:$port/$kind.bin.zsync" > /dev/null 2>&1); out=run/out ;;
  esac
  t1=$(now)
  cmp -s "$out" "www/$kind.bin" || { echo "FAIL: $tool left $kind wrong"; exit 1; }
  echo "$kind $tool $(echo "$t1 - $t0" | bc) $(sent)" >> results
}
for round in $(seq "$rounds"); do
  for kind in tar delete insert; do
    if [ $((round % 2)) -eq 1 ]; then order="fixkit zsync plain"; else order="plain zsync fixkit"; fi
    for tool in $order; do shifted "$kind" "$tool"; done
  done
done
echo
echo "data that moved: $(stat -c %s www/tar.bin) bytes of tar of $tar_dir, $mib MiB of random data; $rounds rounds, medians"
printf '| moved | fixkit s | zsync s | list alone s | fixkit bytes | zsync bytes | list alone bytes | bytes fixkit / zsync | time fixkit / zsync |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for kind in tar delete insert; do
  f=$(pick "$kind" fixkit 3) z=$(pick "$kind" zsync 3) p=$(pick "$kind" plain 3)
  fb=$(pick "$kind" fixkit 4) zb=$(pick "$kind" zsync 4) pb=$(pick "$kind" plain 4)
  printf '| %s | %.2f | %.2f | %.2f | %s | %s | %s | %.2f | %.2f |\n' "$kind" "$f" "$z" "$p" "$fb" "$zb" "$pb" \
    "$(echo "$fb / $zb" | bc -l)" "$(echo "$f / $z" | bc -l)"
done
