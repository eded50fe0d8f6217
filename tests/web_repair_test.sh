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
# A list of another file of data.bin's size, and data.bin's with one entry too many.
head -c $((96 * 32768 + 1000)) /dev/urandom > "$work/other.bin"
(cd "$work/tmp" && "$sumscan" "$work/other.bin" > /dev/null && mv hashlist "$work/other.bin.hashlist")
{ cat "$www/data.bin.hashlist"; head -c 16 "$www/data.bin.hashlist"; } > "$work/long.hashlist"
# Behind a password, that ~/.netrc gives; a token in a file, for --header @FILE.
mkdir -p "$www/private" "$work/home"
cp "$www/data.bin" "$www/data.bin.hashlist" "$www/private/"
printf 'fixkit:%s\n' "$(openssl passwd -apr1 hunter2)" > "$work/htpasswd"
printf 'machine 127.0.0.1 login fixkit password hunter2\n' > "$work/home/.netrc"
chmod 600 "$work/home/.netrc"
printf 'X-Token: let-me-in\r\n\nX-Other: 1\n' > "$work/token"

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
    location /private/ { auth_basic private; auth_basic_user_file $work/htpasswd; }
  }
  server {
    listen 127.0.0.1:$https_port ssl http2;
    ssl_certificate $ssl/server.pem;
    ssl_certificate_key $ssl/server.key;
    location = /down.bin { return 302 http://127.0.0.1:$http_port/data.bin; }
    location = /down.bin.hashlist { return 302 http://127.0.0.1:$http_port/data.bin.hashlist; }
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
# PREPARE (damaged, previous: data.bin as it is, longer, missing), then compared with SOURCE. Its outputs stay as $dir.out/err.
repairs() {
  local name=$1 source=$2 prepare=$3
  shift 3
  dir=$work/$name
  mkdir -p "$dir"
  case $prepare in
  damaged) damaged "$dir/tgt" "$source" ;;
  previous) cp "$www/data.bin" "$dir/tgt" ;; # the version before SOURCE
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
# The host is SOURCE's, not TARGET's.
grep -Eq "^fixkit: comparing SOURCE \([0-9]+ bytes, on 127.0.0.1\) with TARGET \([0-9]+ bytes\)$" "$work/http-beside.err" ||
  fail "http-beside: $(cat "$work/http-beside.err")"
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
# A presigned URL's query is its signature: shown as ?…, in the verdict, the note and errors.
"$fixkit" repair -n --hashlist "$http/data.bin.hashlist?sig=topsecret" "$http/data.bin?sig=topsecret" "$dir/tgt" \
  > "$dir/4.out" 2>&1 || fail "query: $(cat "$dir/4.out")"
grep -q "differ from $http/data.bin?…, " "$dir/4.out" || fail "query: verdict: $(cat "$dir/4.out")"
"$fixkit" repair -n --hashlist "$http/data.bin.hashlist?sig=topsecret" "$http/data.bin?sig=topsecret" "$dir/short" \
  > "$dir/5.out" 2>&1 || fail "query: $(cat "$dir/5.out")"
# A URL is never told to be the intact copy (it cannot be given the wrong way round).
! grep -q "topsecret\|must be the intact copy" "$dir/5.out" || fail "query: a note, or the query shown: $(cat "$dir/5.out")"
"$fixkit" repair --hashlist "$secret/none.hashlist?sig=topsecret" "$secret/data.bin?sig=topsecret" "$dir/tgt" > "$dir/6.out" 2>&1 &&
  fail "query: a missing list taken"
grep -q "HTTP 404 for the hash list http://127.0.0.1:$http_port/none.hashlist?…" "$dir/6.out" || fail "query: $(cat "$dir/6.out")"
! grep -El "hunter2|topsecret" "$dir"/*.out || fail "password: printed: $(cat "$dir"/*.out)"
repairs redirected "$www/data.bin" damaged --hashlist "$http/data.bin.hashlist" "$http/moved.bin"
repairs list-as-file "$www/data.bin" damaged --hashlist "$www/data.bin.hashlist" "$http/data.bin"
repairs with-token "$www/data.bin" damaged --header 'X-Token: let-me-in' "$http/secret/data.bin"
repairs with-token-file "$www/data.bin" damaged --header @"$work/token" "$http/secret/data.bin"
HOME=$work/home repairs with-netrc "$www/data.bin" damaged "$http/private/data.bin"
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
  HOME=$work/tmp timeout 120 "$fixkit" repair -q "$@" "$dir/tgt" < /dev/null > "$dir.out" 2> "$dir.err" || rc=$?
  [ "$rc" -eq 1 ] || fail "$name: status $rc, not 1: $(cat "$dir.err")"
  grep -Eq "^fixkit: ($reason)" "$dir.err" || fail "$name: the reason is not /$reason/: $(cat "$dir.err")"
  [ "$(cat "$dir.out")" = "fixkit: FAILED; $dir/tgt is untouched" ] || fail "$name: verdict: $(cat "$dir.out")"
  cmp -s "$dir/tgt" "$dir/before" || fail "$name: TARGET changed"
  [ ! -e "$dir/tgt_fixed" ] || fail "$name: TARGET_fixed left"
done << CASES
no-token|"$http/secret/data.bin"|127.0.0.1: the server answers HTTP 403 for 'data.bin'
no-ca|"$https/data.bin"|127.0.0.1: cannot fetch 'data.bin': .*certificate.* \(--cacert FILE trusts the CA that signed
to-http|--cacert "$ssl/ca.pem" "$https/down.bin"|127.0.0.1: cannot fetch 'down.bin': the server redirects it from https to plain http
list-to-http|--cacert "$ssl/ca.pem" --hashlist "$https/down.bin.hashlist" "$https/data.bin"|127.0.0.1: cannot fetch https://.*/down.bin.hashlist: the server redirects it from https to plain http
no-netrc|"$http/private/data.bin"|127.0.0.1: the server answers HTTP 401 for 'data.bin'
other-list-dry|-n --hashlist "$work/other.bin.hashlist" "$http/data.bin"|127.0.0.1: the server's 'data.bin' does not match its hash list at chunk 0: it may have been replaced
long-list-dry|-n --hashlist "$work/long.hashlist" "$http/data.bin"|127.0.0.1: the hash list .* does not fit 'data.bin'
not-there|"$http/nothing.bin"|127.0.0.1: the server answers HTTP 404 for 'nothing.bin'
no-list|"$http/data.bin.hashlist"|127.0.0.1: the server answers HTTP 404 for the hash list .*: its publisher makes it with sumscan
other-list|--hashlist "$www/even.bin.hashlist" "$http/data.bin"|127.0.0.1: the hash list .* does not fit 'data.bin'
other-list-url|--hashlist "$http/data.bin.hashlist" "$http/even.bin"|127.0.0.1: the hash list .* more than the 144
list-is-missing|--hashlist "$work/none" "$http/data.bin"|127.0.0.1: cannot open the hash list
CASES

# web_server.py: each case breaks one rule. CASE | the statuses in place | the reason (a regex) |
# "uncut" for a TARGET whose end is SOURCE's | more flags ($other: the second server)
run_server() { # CASE: starts it, sets server_pid, url and other; its requests go to $work/requests-CASE
  rm -f "$work/port" "$work/port.other" "$work/requests-$1"
  python3 "$here/web_server.py" "$1" "$www/data.bin" "$www/data.bin.hashlist" "$work/port" "$work/requests-$1" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
  url=http://127.0.0.1:$(cat "$work/port")/file other=http://127.0.0.1:$(cat "$work/port.other")
}
while IFS='|' read -r case in_place reason cut more; do
  run_server "$case"
  for mode in beside in-place; do
    name="$case $mode" dir=$work/server-$case-$mode flags=(--timeout 10 --header 'X-Token: let-me-in') expected=1
    eval "flags+=($more)"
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
trickle|1|the server sent [0-9]+ bytes of bytes .* in [0-9]+ s, less than a chunk \(32 KiB\) in 10 s \(--timeout\)
big-header|1|the server's headers for 'file' are too large
long-chunked|1|the server sent more than the [0-9]+ bytes of bytes
endless-list|1|the hash list .* has more than the 1552 bytes
chunked-list|0|repaired
late-list|3|the hash list .* has more than the 1552 bytes
short-list-length|1|the hash list .* has 1536 bytes, fewer than the 1552
huge-claim|1|the server gives 'file' a size of 18014398509481984 bytes, too large
list-elsewhere|0|repaired||--hashlist "$other/file.hashlist"
stall|1|the server sent 100 bytes of bytes .* in [0-9]+ s, less than a chunk \(32 KiB\) in 10 s \(--timeout\)
redirect-away|0|repaired
to-file|1|cannot fetch 'file': the server redirects it to another scheme than http and https
grown|1|the server's 'file' does not match its hash list at chunk 96: the server gives it .*, and the list is of a file of another size|uncut
shrunk|1|the server's 'file' does not match its hash list at chunk 96: the server gives it .*, and the list is of a file of another size|uncut
CASES

# A size past the bound is refused before the list is asked for.
! grep -q '"/file.hashlist"' "$work/requests-huge-claim" || fail "huge-claim: the list was asked for"
# Every range asks If-Range with the first answer's ETag.
python3 - "$work/requests-honest" << 'PY' || fail "honest: a range without the first answer's ETag in If-Range"
import json, sys
ranges = [h for _, p, h in map(json.loads, open(sys.argv[1])) if p == "/file" and h.get("Range", "bytes=0-0") != "bytes=0-0"]
sys.exit(not ranges or any(h.get("If-Range") != '"one"' for h in ranges))
PY

# Memory stays bounded whatever size the server claims: 512 GiB of zeros, with a hash list of
# 256 MiB, compared in a dry run with 1 MiB of them, takes little more at its peak than a dry
# run of 3 MiB. AddressSanitizer's quarantine of freed memory is kept small, as it would
# count too.
peak_of() { # OUTPUT ARGS...: the peak in MiB of fixkit ARGS, its standard output in OUTPUT
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8" python3 - "$@" << 'PY'
import resource, subprocess, sys
done = subprocess.run(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=open(sys.argv[1], "w"), timeout=600)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024 if done.returncode == 0 else "status %d" % done.returncode)
PY
}
dir=$work/zeros
mkdir -p "$dir"
damaged "$dir/small" "$www/data.bin"
small=$(peak_of "$dir/small.out" "$fixkit" repair -n -q "$http/data.bin" "$dir/small" 2> "$dir.err")
run_server zeros
head -c $((1 << 20)) /dev/zero > "$dir/tgt"
peak=$(peak_of "$dir/tgt.out" "$fixkit" repair -n -q "$url" "$dir/tgt" 2>> "$dir.err")
grep -q "^fixkit: dry run: 16777184 of 16777216 chunks of $dir/tgt differ" "$dir/tgt.out" || fail "zeros: $(cat "$dir/tgt.out" "$dir.err")"
[[ $small =~ ^[0-9]+$ && $peak =~ ^[0-9]+$ ]] && [ "$peak" -lt $((small + 64)) ] ||
  fail "zeros: a peak of $peak MiB against $small MiB for 3 MiB"
echo "zeros: a peak of $peak MiB for 512 GiB claimed, $small MiB for 3 MiB"
kill "$server_pid"
wait "$server_pid" 2> /dev/null || true

# ps shows every process's arguments: the token, the password and the query are overwritten
# once read. The server stalls, so the run waits while its arguments are read.
run_server stall
fixkit_args=(repair --timeout 10 --header 'X-Token: let-me-in' --hashlist "$url.hashlist?sig=topsecret"
  "http://fixkit:hunter2@${url#http://}?sig=topsecret" "$work/argv-tgt")
damaged "$work/argv-tgt" "$www/data.bin"
"$fixkit" "${fixkit_args[@]}" > "$work/argv.out" 2>&1 &
fixkit_pid=$!
for _ in $(seq 300); do grep -q '"Range": "bytes=[1-9]' "$work/requests-stall" 2> /dev/null && break; sleep 0.1; done
shown=$(tr '\0' ' ' < "/proc/$fixkit_pid/cmdline")
kill "$fixkit_pid"
wait "$fixkit_pid" 2> /dev/null || true
[[ $shown == *"$work/argv-tgt"* ]] || fail "argv: not read: $shown"
! grep -Eq "let-me-in|hunter2|topsecret" <<< "$shown" || fail "argv: a secret shown: $shown"
kill "$server_pid"
wait "$server_pid" 2> /dev/null || true

# On a terminal the progress line counts what came of what is due: from a server without
# ranges, the whole file and its list.
run_server no-ranges
dir=$work/terminal
mkdir -p "$dir"
damaged "$dir/tgt" "$www/data.bin"
script -qec "$(printf '%q ' "$fixkit" repair "$url" "$dir/tgt")" /dev/null < /dev/null > "$dir.log" 2>&1 ||
  fail "terminal: $(cat "$dir.log")"
tr '\r' '\n' < "$dir.log" | grep -Eq "^fixkit: compared .* of TARGET; [0-9]+ chunks differ, 3.0 MiB of 3.0 MiB fetched from 127.0.0.1" ||
  fail "terminal: $(tr '\r' '\n' < "$dir.log" | tail -5)"
kill "$server_pid"
wait "$server_pid" 2> /dev/null || true

# Redirects are followed within a bound.
run_server honest
dir=$work/loop
mkdir -p "$dir"
damaged "$dir/tgt" "$www/data.bin"
rc=0
"$fixkit" repair -q --hashlist "$www/data.bin.hashlist" "${url%/file}/loop" "$dir/tgt" > "$dir.out" 2> "$dir.err" || rc=$?
[ "$rc" -eq 1 ] && grep -q "^fixkit: 127.0.0.1: cannot fetch 'loop': .*redirect" "$dir.err" || fail "loop: status $rc: $(cat "$dir.err")"

# Data that moved: fixkit publish writes sumscan's list byte for byte and the sums, whose
# fields and weak sums are checked here against a reading of their own; nothing else is left.
pub=$work/pub
mkdir -p "$pub"
for f in data.bin even.bin empty.bin; do
  "$fixkit" publish "$www/$f" "$pub/$f" > "$pub/$f.out" 2>&1 || fail "publish $f: $(cat "$pub/$f.out")"
  cmp -s "$pub/$f.hashlist" "$www/$f.hashlist" || fail "publish $f: the list is not sumscan's"
  python3 - "$www/$f" "$pub/$f.hashlist" "$pub/$f.sums" << 'PY' || fail "publish $f: the sums are not as published"
import hashlib, struct, sys
data, listing, sums = (open(p, "rb").read() for p in sys.argv[1:4])
magic, version, chunk, size, digest, count = struct.unpack(">8sIIQ16sQ", sums[:48])
n = len(data) // 32768 + 1
assert (magic, version, chunk, size, count) == (b"\x89FXKSUMS", 1, 32768, len(data), n), (magic, version, chunk, size, count)
assert digest == hashlib.md5(listing).digest() and len(sums) == 48 + 4 * n
def weak(b):
    a = sum(b) & 0xFFFFFFFF
    w = sum((len(b) - i) * x for i, x in enumerate(b)) & 0xFFFFFFFF
    return (a & 0xFFFF) | ((w << 16) & 0xFFFFFFFF)
for k in range(0, n, max(1, n // 7)) if n > 1 else [0]:
    assert struct.unpack(">I", sums[48 + 4 * k:52 + 4 * k])[0] == weak(data[k * 32768:(k + 1) * 32768]), k
assert struct.unpack(">I", sums[-4:])[0] == weak(data[(n - 1) * 32768:])
PY
done
[ "$(ls -A "$pub" | sort | tr '\n' ' ')" = "data.bin.hashlist data.bin.out data.bin.sums empty.bin.hashlist empty.bin.out \
empty.bin.sums even.bin.hashlist even.bin.out even.bin.sums " ] || fail "publish: the directory holds: $(ls -A "$pub")"
# Published again over the last, of another file: both replaced; a FILE not there: nothing made.
"$fixkit" publish "$www/even.bin" "$pub/data.bin" > /dev/null && cmp -s "$pub/data.bin.hashlist" "$www/even.bin.hashlist" ||
  fail "publish: the list was not replaced"
cmp -s "$pub/data.bin.sums" "$pub/even.bin.sums" || fail "publish: the sums were not replaced"
rc=0
"$fixkit" publish "$work/none" "$pub/none" > "$pub/none.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] && grep -q "^fixkit: cannot open '$work/none'" "$pub/none.out" && [ ! -e "$pub/none.hashlist" ] &&
  [ ! -e "$pub/none.sums" ] || fail "publish none: status $rc: $(cat "$pub/none.out")"

# SOURCE, a later version of data.bin, with data inserted, removed or repeated: each
# published, and TARGET data.bin repaired from it beside and in place. What comes from the
# server is the probe, the list, the sums and at most the chunks the case says; the rest is
# found in TARGET. The last case is of 600 chunks with its first 8 again at its end: beside
# they are found there, in place they lie too far before their places to be held until they
# go, and are fetched.
mkdir -p "$www/moved"
# CASE | SOURCE from d, data.bin's bytes, and r(N), N random bytes | chunks fetched at most, beside; in place
while IFS='|' read -r case make most most_in_place; do
  python3 - "$www/data.bin" "$www/moved/$case.bin" "$make" << 'PY'
import random, sys
d = open(sys.argv[1], "rb").read()
C = 32768
rng = random.Random(7)
r = lambda n: bytes(rng.randrange(256) for _ in range(n))
open(sys.argv[2], "wb").write(eval(sys.argv[3]))
PY
  "$fixkit" publish "$www/moved/$case.bin" > /dev/null || fail "$case: not published"
  list=$(stat -c %s "$www/moved/$case.bin.hashlist") sums=$(stat -c %s "$www/moved/$case.bin.sums")
  for mode in beside in-place; do
    flags=() limit=$most
    [ "$mode" = beside ] || { flags=(--in-place); limit=$most_in_place; }
    : > "$work/logs/access.log"
    repairs "moved-$case-$mode" "$www/moved/$case.bin" previous "${flags[@]}" "$http/moved/$case.bin"
    sent=$(awk -v p="$http_port" '$1 == p { n += $3 } END { print n + 0 }' "$work/logs/access.log")
    [ "$sent" -le $((1 + list + sums + limit * 32768)) ] ||
      fail "moved-$case-$mode: nginx sent $sent bytes, more than $limit chunks with the list and the sums"
    grep -Eq "; [0-9]+ chunks?, .*, were found in TARGET at other places and not downloaded;" "$work/moved-$case-$mode.out" ||
      fail "moved-$case-$mode: verdict: $(cat "$work/moved-$case-$mode.out")"
    ! grep -q "carried them all\|sums" "$work/moved-$case-$mode.err" || fail "moved-$case-$mode: $(cat "$work/moved-$case-$mode.err")"
  done
done << 'CASES'
insert-first|r(100) + d|1|1
insert-byte|d[:1500000] + b"y" + d[1500000:]|1|1
insert-middle|d[:1500000] + r(3000) + d[1500000:]|1|1
insert-at-boundary|d[:10 * C] + r(5000) + d[10 * C:]|1|1
insert-chunk|d[:20 * C] + r(C) + d[20 * C:]|1|1
delete-first|d[5000:]|0|0
delete-middle|d[:1500000] + d[1500100:]|1|1
repeated|d[:60 * C] + d[5 * C + 17:15 * C + 17] + d[60 * C:]|0|0
CASES
head -c $((600 * 32768)) /dev/urandom > "$work/far-old.bin"
{ cat "$work/far-old.bin"; head -c $((8 * 32768)) "$work/far-old.bin"; } > "$www/moved/far.bin"
"$fixkit" publish "$www/moved/far.bin" > /dev/null || fail "far: not published"
for mode in beside in-place; do
  flags=() chunks=0
  [ "$mode" = beside ] || { flags=(--in-place); chunks=8; }
  : > "$work/logs/access.log"
  dir=$work/far-$mode
  mkdir -p "$dir"
  cp "$work/far-old.bin" "$dir/tgt"
  "$fixkit" repair -q "${flags[@]}" "$http/moved/far.bin" "$dir/tgt" > "$dir.out" 2> "$dir.err" || fail "far-$mode: $(cat "$dir.err")"
  cmp -s "$dir/tgt" "$www/moved/far.bin" || fail "far-$mode: TARGET is not SOURCE"
  fetched=$(awk -v p="$http_port" '$1 == p && $2 == 206 && $3 > 1 { n += $3 } END { print n + 0 }' "$work/logs/access.log")
  [ "$fetched" -eq $((chunks * 32768)) ] || fail "far-$mode: $fetched bytes of chunks fetched, not $((chunks * 32768))"
done

# Sums that do not serve: each refused by name and reason, and the repair still exact, as
# without them. SOURCE is data.bin with 3000 bytes inserted in its middle.
# CASE | how its sums are made from the right ones ($good), in $dir | the reason (a regex)
mkdir -p "$work/sums"
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(d[:1500000] + bytes(3000) + d[1500000:])' \
  "$www/data.bin" "$work/sums/x.bin"
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(d[:1500000] + b"\1" * 3000 + d[1500000:])' \
  "$www/data.bin" "$work/sums/stale.bin"
"$fixkit" publish "$work/sums/x.bin" > /dev/null && "$fixkit" publish "$work/sums/stale.bin" > /dev/null || fail "sums: not published"
good=$work/sums/x.bin.sums
while IFS='|' read -r case spoil reason; do
  dir=$www/sums-$case
  mkdir -p "$dir"
  cp "$work/sums/x.bin" "$work/sums/x.bin.hashlist" "$dir/"
  eval "$spoil"
  name=refused-sums-$case
  repairs "$name" "$work/sums/x.bin" previous "$http/sums-$case/x.bin"
  grep -Eq "^fixkit: note: $http/sums-$case/x.bin.sums is not used: ($reason).*; the repair goes on without it" "$work/$name.err" ||
    fail "$name: the reason is not /$reason/: $(cat "$work/$name.err")"
  ! grep -q "found in TARGET" "$work/$name.out" || fail "$name: verdict: $(cat "$work/$name.out")"
done << CASES
stale|cp "$work/sums/stale.bin.sums" "\$dir/x.bin.sums"|it was made with another hash list than .*x.bin.hashlist: it is stale
older|"$fixkit" publish "$www/data.bin" "\$dir/old" > /dev/null; mv "\$dir/old.sums" "\$dir/x.bin.sums"|it is of a file of 3146728 bytes, and 'x.bin' on the server has .*: it was made for another version of the file
foreign|cp "$pub/even.bin.sums" "\$dir/x.bin.sums"|it is of a file of 262144 bytes
truncated|head -c 200 "$good" > "\$dir/x.bin.sums"|it is 200 bytes long, where the sums of a file of .* take [0-9]+: it is cut short
header-only|head -c 20 "$good" > "\$dir/x.bin.sums"|it has 20 bytes, fewer than its header's 48
garbage|head -c "\$(stat -c %s "$good")" /dev/urandom > "\$dir/x.bin.sums"|it does not begin as the sums that fixkit publish writes
version|{ head -c 11 "$good"; printf '\2'; tail -c +13 "$good"; } > "\$dir/x.bin.sums"|it is of version 2, and this fixkit reads version 1
longer|{ cat "$good"; printf 'more'; } > "\$dir/x.bin.sums"|it is [0-9]+ bytes long, where the sums
CASES

# A dry run with the sums tells what would be found; without them, a note that they are not
# there and where the data moved. A repair without them says nothing of them.
mkdir -p "$www/nosums"
cp "$work/sums/x.bin" "$work/sums/x.bin.hashlist" "$www/nosums/"
dir=$work/dry-moved
mkdir -p "$dir"
cp "$www/data.bin" "$dir/tgt"
"$fixkit" repair -n "$http/moved/insert-middle.bin" "$dir/tgt" > "$dir/with.out" 2> "$dir/with.err" || fail "dry-moved: $(cat "$dir/with.err")"
grep -q "differ from $http/moved/insert-middle.bin, .*; of them [0-9]* chunks, .*, are in TARGET at other places, and a repair would not download them" \
  "$dir/with.out" || fail "dry-moved: verdict: $(cat "$dir/with.out")"
"$fixkit" repair -n "$http/nosums/x.bin" "$dir/tgt" > "$dir/without.out" 2> "$dir/without.err" || fail "dry-moved: $(cat "$dir/without.err")"
grep -q "^fixkit: note: there is no $http/nosums/x.bin.sums beside the hash list" "$dir/without.err" &&
  grep -q "^fixkit: note: chunks 45 to 96 of TARGET, all from byte 1474560 on, differ from SOURCE: .*fixkit publish beside the file on the server would let it find them in TARGET" \
    "$dir/without.err" || fail "dry-moved: notes: $(cat "$dir/without.err")"
cmp -s "$dir/tgt" "$www/data.bin" || fail "dry-moved: TARGET changed"
repairs nosums "$www/nosums/x.bin" previous "$http/nosums/x.bin"
! grep -q "sums" "$work/nosums.err" && grep -q "so the repair carried them all, .*: fixkit publish beside the file" "$work/nosums.err" ||
  fail "nosums: $(cat "$work/nosums.err")"

# Sums made to match TARGET everywhere, where the digests do not: the search is bounded and
# told, and the repair exact.
run_server lying-sums
dir=$work/lying
mkdir -p "$dir"
head -c "$(stat -c %s "$www/data.bin")" /dev/zero > "$dir/tgt"
"$fixkit" repair -q "$url" "$dir/tgt" > "$dir.out" 2> "$dir.err" || fail "lying-sums: $(cat "$dir.err")"
cmp -s "$dir/tgt" "$www/data.bin" || fail "lying-sums: TARGET is not SOURCE"
grep -q "^fixkit: note: the search of TARGET for data that moved ended early, so more is downloaded: the weak sums matched TARGET in more places than their digests did" \
  "$dir.err" || fail "lying-sums: $(cat "$dir.err")"
kill "$server_pid"
wait "$server_pid" 2> /dev/null || true

[ "$status" -eq 0 ] && echo "all web repairs and refusals as expected"
exit "$status"
