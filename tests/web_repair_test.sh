#!/usr/bin/env bash
# fixkit repair URL TARGET: from a real nginx of the test's own, over plain HTTP and over
# HTTPS with HTTP/2 and a throwaway CA, and from web_server.py, which breaks one rule in each
# case. Everything listens on 127.0.0.1, on a free port, and is stopped by its PID; the
# scratch directory is the test's own.
set -euo pipefail
build=$(cd "$1" && pwd)
fixkit=$build/fixkit sumscan=$build/sumscan
here=$(cd "$(dirname "$0")" && pwd)
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "SKIP: nginx is not installed"; exit 77; }
command -v openssl > /dev/null || { echo "SKIP: openssl is not installed"; exit 77; }
command -v python3 > /dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
# The loopback servers are reached directly, whatever proxy the environment names.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
work=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-web-test-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { # PORT PID: true once something listens there, false if PID ended first
  for _ in $(seq 200); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    kill -0 "$2" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}

# SOURCE: 97 chunks, the last short; a second of whole chunks only, so that its last chunk
# is empty; an empty one. Each with its hash list beside it, as a publisher puts it.
www=$work/www
mkdir -p "$www/secret" "$work/tmp" "$work/logs"
head -c $((96 * 32768 + 1000)) /dev/urandom > "$www/data.bin"
head -c $((8 * 32768)) /dev/urandom > "$www/even.bin"
: > "$www/empty.bin"
for f in data.bin even.bin empty.bin; do
  (cd "$work/tmp" && "$sumscan" "$www/$f" > /dev/null && mv hashlist "$www/$f.hashlist")
done
cp "$www/data.bin" "$www/data.bin.hashlist" "$www/secret/"

# A throwaway CA and a certificate for 127.0.0.1 signed by it.
ssl=$work/ssl
mkdir -p "$ssl"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=fixkit-test-ca -keyout "$ssl/ca.key" \
  -out "$ssl/ca.pem" 2> /dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$ssl/server.key" -out "$ssl/server.csr" 2> /dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$ssl/ext"
openssl x509 -req -in "$ssl/server.csr" -CA "$ssl/ca.pem" -CAkey "$ssl/ca.key" -CAcreateserial -days 2 \
  -extfile "$ssl/ext" -out "$ssl/server.pem" 2> /dev/null

start_nginx() {
  for _ in 1 2 3 4 5; do
    http_port=$(free_port) https_port=$(free_port)
    # Run as root, nginx would hand its workers to another user, who cannot read a 0700 tree.
    local user=""
    [ "$(id -u)" -ne 0 ] || user="user $(id -un) $(id -gn);"
    cat > "$work/nginx.conf" << CONF
daemon off;
$user
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  log_format bytes '\$server_port \$status \$body_bytes_sent \$server_protocol "\$request"';
  access_log $work/logs/access.log bytes;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  root $www;
  server {
    listen 127.0.0.1:$http_port;
    location = /moved.bin { return 302 /data.bin; }
    location = /secret/moved.bin { return 302 /secret/data.bin; }
    location /secret/ { if (\$http_x_token != "let-me-in") { return 403; } }
  }
  server {
    listen 127.0.0.1:$https_port ssl http2;
    ssl_certificate $ssl/server.pem;
    ssl_certificate_key $ssl/server.key;
  }
}
CONF
    "$nginx" -c "$work/nginx.conf" -p "$work" -e "$work/logs/error.log" &
    nginx_pid=$!
    if wait_port "$http_port" "$nginx_pid" && wait_port "$https_port" "$nginx_pid"; then
      pids+=("$nginx_pid")
      return 0
    fi
    kill "$nginx_pid" 2> /dev/null || true
    wait "$nginx_pid" 2> /dev/null || true
  done
  echo "FAIL: nginx did not start: $(tail -3 "$work/logs/error.log")"
  exit 1
}
start_nginx
http=http://127.0.0.1:$http_port https=https://127.0.0.1:$https_port

# TARGET as a damaged download: chunk 3 spoilt, chunks 40 and 41 spoilt, cut off after chunk 60
# unless told "uncut".
damaged() { # FILE SOURCE [uncut]
  cp "$2" "$1"
  for at in $((3 * 32768 + 7)) $((40 * 32768 + 100)) $((41 * 32768 + 5)); do
    printf 'XX' | dd of="$1" bs=1 seek=$at conv=notrunc status=none
  done
  [ "${3:-}" = uncut ] || truncate -s $((61 * 32768)) "$1"
}

# repairs NAME SOURCE-FILE PREPARE FLAGS... URL: a repair that must succeed; TARGET prepared by
# PREPARE (damaged, longer, missing), then compared with SOURCE. Its outputs stay as $dir.out/err.
repairs() {
  local name=$1 source=$2 prepare=$3
  shift 3
  dir=$work/$name
  mkdir -p "$dir"
  case $prepare in
  damaged) damaged "$dir/tgt" "$source" ;;
  longer) cp "$source" "$dir/tgt"; head -c 50000 /dev/urandom >> "$dir/tgt" ;;
  missing) ;;
  esac
  local rc=0
  (cd "$dir" && timeout 120 "$fixkit" repair "$@" "$dir/tgt" < /dev/null > "$dir.out" 2> "$dir.err") || rc=$?
  [ "$rc" -eq 0 ] || { fail "$name: status $rc: $(cat "$dir.err")"; return; }
  cmp -s "$source" "$dir/tgt" || fail "$name: TARGET is not SOURCE"
  local left
  left=$(cd "$dir" && ls -A | tr '\n' ' ')
  [ "$left" = "tgt " ] || fail "$name: the directory holds: $left"
}

# Over plain HTTP/1.1: beside, and what the server sent is the differing chunks and the list.
: > "$work/logs/access.log"
repairs http-beside "$www/data.bin" damaged "$http/data.bin"
grep -q "^fixkit: repaired $work/http-beside/tgt in .* from 127.0.0.1 for a file of" "$work/http-beside.out" ||
  fail "http-beside: verdict: $(cat "$work/http-beside.out")"
sent=$(awk -v p="$http_port" '$1 == p { n += $3 } END { print n + 0 }' "$work/logs/access.log")
# Chunks 3, 40, 41 and 61 to 96; the list; the first byte.
needed=$((3 * 32768 + 35 * 32768 + 1000 + 97 * 16 + 1))
[ "$sent" -ge "$needed" ] && [ "$sent" -le $((needed + needed / 20)) ] ||
  fail "http-beside: nginx sent $sent bytes for $needed needed"

# Over HTTPS with HTTP/2 and the throwaway CA: in place, a TARGET that is not there, --keep,
# a TARGET longer than a SOURCE of whole chunks, an empty SOURCE.
: > "$work/logs/access.log"
repairs h2-in-place "$www/data.bin" damaged --in-place --cacert "$ssl/ca.pem" "$https/data.bin"
grep -q "^$https_port 206 .* HTTP/2.0" "$work/logs/access.log" || fail "h2-in-place: no range over HTTP/2"
repairs h2-missing "$www/data.bin" missing --cacert "$ssl/ca.pem" "$https/data.bin"
grep -q "was not there, and was made whole" "$work/h2-missing.out" || fail "h2-missing: verdict: $(cat "$work/h2-missing.out")"
repairs h2-longer-even "$www/even.bin" longer --cacert "$ssl/ca.pem" "$https/even.bin"
repairs h2-longer-even-in-place "$www/even.bin" longer --in-place --cacert "$ssl/ca.pem" "$https/even.bin"
repairs h2-empty "$www/empty.bin" longer --allow-shrink --cacert "$ssl/ca.pem" "$https/empty.bin"
dir=$work/h2-keep
mkdir -p "$dir"
damaged "$dir/tgt" "$www/data.bin"
cp "$dir/tgt" "$dir/before"
"$fixkit" repair -q --keep --cacert "$ssl/ca.pem" "$https/data.bin" "$dir/tgt" > "$dir.out" 2> "$dir.err" ||
  fail "h2-keep: $(cat "$dir.err")"
cmp -s "$dir/tgt" "$dir/before" && cmp -s "$dir/tgt_fixed" "$www/data.bin" || fail "h2-keep: TARGET or TARGET_fixed is wrong"

# A dry run writes nothing and tells what differs; the redirect is followed; the hash list
# named by --hashlist, as a URL or a file; a token in a header.
dir=$work/dry
mkdir -p "$dir"
damaged "$dir/tgt" "$www/data.bin"
cp "$dir/tgt" "$dir/before"
"$fixkit" repair -n "$http/data.bin" "$dir/tgt" > "$dir.out" 2> "$dir.err" || fail "dry: $(cat "$dir.err")"
grep -q "^fixkit: dry run: 39 of 97 chunks of $dir/tgt differ from $http/data.bin, " "$dir.out" ||
  fail "dry: verdict: $(cat "$dir.out")"
cmp -s "$dir/tgt" "$dir/before" || fail "dry: TARGET changed"
# A password in a URL is sent, never printed: in a dry run's verdict, in a refusal naming the
# hash list. A URL, SOURCE by its kind, gets no note that it must be the intact copy.
secret=http://fixkit:hunter2@127.0.0.1:$http_port
dir=$work/password
mkdir -p "$dir"
damaged "$dir/tgt" "$www/data.bin"
head -c 100 "$www/data.bin" > "$dir/short"
"$fixkit" repair -n "$secret/data.bin" "$dir/tgt" > "$dir/1.out" 2>&1 || fail "password: $(cat "$dir/1.out")"
"$fixkit" repair -n "$secret/data.bin" "$dir/short" > "$dir/2.out" 2>&1 || fail "password: $(cat "$dir/2.out")"
! grep -q "must be the intact copy" "$dir/2.out" || fail "password: a URL told to be the intact copy: $(cat "$dir/2.out")"
"$fixkit" repair --hashlist "$secret/none.hashlist" "$secret/data.bin" "$dir/tgt" > "$dir/3.out" 2>&1 &&
  fail "password: a missing list taken"
grep -q "HTTP 404 for the hash list http://127.0.0.1:$http_port/none.hashlist" "$dir/3.out" || fail "password: $(cat "$dir/3.out")"
! grep -l hunter2 "$dir"/*.out || fail "password: printed: $(cat "$dir"/*.out)"
repairs redirected "$www/data.bin" damaged --hashlist "$http/data.bin.hashlist" "$http/moved.bin"
repairs list-as-file "$www/data.bin" damaged --hashlist "$www/data.bin.hashlist" "$http/data.bin"
repairs with-token "$www/data.bin" damaged --header 'X-Token: let-me-in' "$http/secret/data.bin"
repairs with-token-redirected "$www/data.bin" damaged --header 'X-Token: let-me-in' --hashlist "$http/secret/data.bin.hashlist" \
  "$http/secret/moved.bin"

# Refusals, before anything is written: TARGET untouched, no TARGET_fixed, the reason given.
# CASE | the flags and URL | the reason (a regex)
while IFS='|' read -r name args reason; do
  dir=$work/refused-$name
  mkdir -p "$dir"
  damaged "$dir/tgt" "$www/data.bin"
  cp "$dir/tgt" "$dir/before"
  eval "set -- $args"
  rc=0
  timeout 120 "$fixkit" repair -q "$@" "$dir/tgt" < /dev/null > "$dir.out" 2> "$dir.err" || rc=$?
  [ "$rc" -eq 1 ] || fail "$name: status $rc, not 1: $(cat "$dir.err")"
  grep -Eq "^fixkit: ($reason)" "$dir.err" || fail "$name: the reason is not /$reason/: $(cat "$dir.err")"
  [ "$(cat "$dir.out")" = "fixkit: FAILED; $dir/tgt is untouched" ] || fail "$name: verdict: $(cat "$dir.out")"
  cmp -s "$dir/tgt" "$dir/before" || fail "$name: TARGET changed"
  [ ! -e "$dir/tgt_fixed" ] || fail "$name: TARGET_fixed left"
done << CASES
no-token|"$http/secret/data.bin"|127.0.0.1: the server answers HTTP 403 for 'data.bin'
no-ca|"$https/data.bin"|127.0.0.1: cannot fetch 'data.bin': .*(certificate|SSL)
not-there|"$http/nothing.bin"|127.0.0.1: the server answers HTTP 404 for 'nothing.bin'
no-list|"$http/data.bin.hashlist"|127.0.0.1: the server answers HTTP 404 for the hash list .*: its publisher makes it with sumscan
other-list|--hashlist "$www/even.bin.hashlist" "$http/data.bin"|127.0.0.1: the hash list .* does not fit 'data.bin'
other-list-url|--hashlist "$http/data.bin.hashlist" "$http/even.bin"|127.0.0.1: the hash list .* more than the 144
list-is-missing|--hashlist "$work/none" "$http/data.bin"|127.0.0.1: cannot open the hash list
CASES

# web_server.py: each case breaks one rule. CASE | the statuses in place | the reason (a regex) |
# "uncut" for a TARGET whose end is SOURCE's
run_server() { # CASE: starts it, sets server_pid and url
  rm -f "$work/port"
  python3 "$here/web_server.py" "$1" "$www/data.bin" "$www/data.bin.hashlist" "$work/port" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
  url=http://127.0.0.1:$(cat "$work/port")/file
}
while IFS='|' read -r case in_place reason cut; do
  run_server "$case"
  for mode in beside in-place; do
    name="$case $mode" dir=$work/server-$case-$mode flags=(--timeout 10 --header 'X-Token: let-me-in') expected=1
    [ "$mode" = beside ] || { flags+=(--in-place); expected=$in_place; }
    mkdir -p "$dir"
    damaged "$dir/tgt" "$www/data.bin" "$cut"
    cp "$dir/tgt" "$work/before"
    rc=0
    (cd "$dir" && timeout 120 "$fixkit" repair -q "${flags[@]}" "$url" "$dir/tgt" < /dev/null > "$dir.out" 2> "$dir.err") || rc=$?
    if [ "$reason" = repaired ]; then
      [ "$rc" -eq 0 ] && cmp -s "$dir/tgt" "$www/data.bin" || fail "$name: status $rc: $(cat "$dir.err")"
      [ "$case" != no-ranges ] || grep -q "note: the server sends no ranges, so the whole of 'file' was downloaded" "$dir.err" ||
        fail "$name: no note of the whole download: $(cat "$dir.err")"
      continue
    fi
    [[ $rc =~ ^($expected)$ ]] || fail "$name: status $rc, not $expected: $(cat "$dir.err")"
    grep -Eq "^fixkit: 127.0.0.1: ($reason)" "$dir.err" || fail "$name: the reason is not /$reason/: $(cat "$dir.err")"
    [ ! -e "$dir/tgt_fixed" ] || fail "$name: TARGET_fixed left"
    # Beside TARGET is untouched; in place every chunk is the old one or SOURCE's.
    python3 - "$work/before" "$dir/tgt" "$www/data.bin" << 'PY' || fail "$name: a chunk of TARGET is neither old nor new"
import sys
old, now, new = (open(p, "rb").read() for p in sys.argv[1:4])
size = 32768
for i in range(0, max(len(old), len(now)), size):
    if now[i:i + size] not in (old[i:i + size], new[i:i + size]):
        sys.exit(1)
PY
    [ "$mode" = in-place ] || cmp -s "$dir/tgt" "$work/before" || fail "$name: TARGET changed beside"
  done
  kill "$server_pid"
  wait "$server_pid" 2> /dev/null || true
done << 'CASES'
honest|0|repaired
no-ranges|0|repaired
gzip-unasked|0|repaired
gzip|1|the server sent bytes .* gzip-encoded \(Content-Encoding\), where its first answer was not
error|1|the server answers HTTP 500
no-list|1|the server answers HTTP 404 for the hash list
huge-size|1|the server's answer for the first byte of 'file' has no valid Content-Range
no-size|1|the server's answer for the first byte of 'file' has no valid Content-Range
wrong-bytes|1|the server's 'file' does not match its hash list at chunk 3: it may have been replaced after the list was made
short-body|1|the server's answer for bytes .* ended short of its length
long-body|1|the server's answer for bytes .* has a length of
other-range|1|the server answered bytes .* with another range
new-etag|1|'file' changed on the server while the repair ran \(its ETag is another\)
new-date|1|'file' changed on the server while the repair ran \(its Last-Modified is another\)
whole-again|1|'file' changed on the server while the repair ran \(it answered a range with the whole file\)
stall|1|the server sent nothing for 10 s of bytes
redirect-away|0|repaired
to-file|1|cannot fetch 'file': the server redirects it to another scheme than http and https
grown|1|the server's 'file' does not match its hash list at chunk 96: the server gives it .*, and the list is of a file of another size|uncut
shrunk|1|the server's 'file' does not match its hash list at chunk 96: the server gives it .*, and the list is of a file of another size|uncut
CASES

# Redirects are followed within a bound.
run_server honest
dir=$work/loop
mkdir -p "$dir"
damaged "$dir/tgt" "$www/data.bin"
rc=0
"$fixkit" repair -q --hashlist "$www/data.bin.hashlist" "${url%/file}/loop" "$dir/tgt" > "$dir.out" 2> "$dir.err" || rc=$?
[ "$rc" -eq 1 ] && grep -q "^fixkit: 127.0.0.1: cannot fetch 'loop': .*redirect" "$dir.err" || fail "loop: status $rc: $(cat "$dir.err")"

[ "$status" -eq 0 ] && echo "all web repairs and refusals as expected"
exit "$status"
