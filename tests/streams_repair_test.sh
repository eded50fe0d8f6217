#!/usr/bin/env bash
# fixkit repair --streams over the test sshd of loopback_sshd.sh: a file and a tree carried
# over several ssh connections, both ways, with the bytes on more than one of them; the
# command lines refused; and a further connection that dies in mid-run, beside and in place,
# which must fail the repair as a lost connection does and leave TARGET as the mode promises.
# The test writes to and looks at its scratch directory alone, which is also the remote home.
set -euo pipefail
build=$(cd "$1" && pwd)
fixkit=$build/fixkit
[ -x /usr/sbin/sshd ] && command -v ssh > /dev/null && command -v ssh-keygen > /dev/null ||
  { echo "SKIP: openssh-server and openssh-client are not installed"; exit 77; }
command -v python3 > /dev/null || { echo "SKIP: python3 is not installed (loopback_sshd.sh picks a port with it)"; exit 77; }
unset TMPDIR XDG_RUNTIME_DIR
work=$(mktemp -d /tmp/fixkit-streams-test-XXXXXX)
sshd_pid=
stop() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2> /dev/null || true; wait "$sshd_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT
bin=$work/bin log=$work/log home=$work/home
mkdir "$bin" "$log" "$home" "$work/tmp" "$work/tmp_remote"
export TMPDIR=$work/tmp

source "$(dirname "$0")/loopback_sshd.sh"
start_loopback_sshd "$work" "SetEnv HOME=$home TMPDIR=$work/tmp_remote"

# Passes on its input, unbuffered, up to as many bytes as it is given, then ends.
cutter='import os, sys
left = int(sys.argv[1])
while left > 0:
    data = os.read(0, min(left, 65536))
    if not data:
        break
    os.write(1, data)
    left -= len(data)'
# The test's ssh: each connection noted, with the bytes it brought here; where $work/cut names
# a connection's number, that one is cut after as many bytes as the file's second line says.
cat > "$bin/ssh" <<WRAPPER
#!/bin/bash
exec 9>> "$work/calls" # the connections start together: each takes its number in turn
flock 9
n=\$(( \$(wc -l < "$work/calls") + 1 ))
echo "\$*" >> "$work/calls"
exec 9>&-
ssh=(ssh -F /dev/null -p "$port" -i "$work/user_key" -o IdentitiesOnly=yes -o BatchMode=yes
     -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "\$@")
if [ -s "$work/cut" ] && [ "\$(head -n 1 "$work/cut")" = "\$n" ]; then
  # Only the cutter holds what fixkit reads: when it ends, so does the connection.
  exec python3 -c "$cutter" "\$(sed -n 2p "$work/cut")" < <(exec "\${ssh[@]}")
fi
"\${ssh[@]}" | tee >(wc -c > "$work/carried.\$n")
WRAPPER
chmod 755 "$bin/ssh"
remote="$(id -un)@127.0.0.1"
login_or_skip "$work" "$bin/ssh" "$remote"

status=0
fail() { echo "FAIL: $*"; status=1; }
chunk=32768

# fk ARGS...: fixkit repair through the test's ssh, under a limit that only a hang reaches;
# its status in rc, its output in $log/out and $log/err.
fk() {
  rc=0
  rm -f "$work"/carried.* "$work/calls"
  timeout 120 "$fixkit" repair --ssh "$bin/ssh" --remote-bin "$build" "$@" > "$log/out" 2> "$log/err" || rc=$?
}

# The connections a run made, and how many brought more than a few KiB here.
connections() { wc -l < "$work/calls"; }
busy() {
  local n=0 f
  sleep 0.2 # the counters write as their ssh ends
  for f in "$work"/carried.*; do [ "$(cat "$f")" -gt 100000 ] && n=$((n + 1)); done
  echo "$n"
}

# No socket directory is left on the remote side.
no_sockets_left() {
  local left
  left=$(find "$work/tmp_remote" "$work/tmp" -mindepth 1)
  [ -z "$left" ] || fail "$1: left behind: $left"
}

for wrong in "--streams 0" "--streams 9" "--streams x" "--streams"; do
  # shellcheck disable=SC2086
  fk $wrong "$remote:$work/a" "$work/b"
  [ "$rc" -eq 2 ] && grep -q 'streams needs a number of connections from 1 to 8' "$log/err" ||
    fail "$wrong: status $rc: $(cat "$log/err")"
done
for operands in "$work/a $work/b" "http://127.0.0.1:1/a $work/b"; do
  # shellcheck disable=SC2086
  fk --streams 2 $operands
  [ "$rc" -eq 2 ] && grep -q 'streams goes with a SOURCE or TARGET reached by ssh' "$log/err" ||
    fail "--streams 2 $operands: status $rc: $(cat "$log/err")"
done

# A SOURCE of 40 MiB; TARGET cut off at 4 MiB, one chunk before that damaged.
head -c $((40 << 20)) /dev/urandom > "$work/source"
damaged() {
  head -c $((4 << 20)) "$work/source" > "$1"
  printf 'XX' | dd of="$1" bs=1 seek=$((10 * chunk + 7)) conv=notrunc status=none
}

for case in "in-place 4 remote-source" "beside 3 remote-source" "in-place 2 remote-target" "beside 4 remote-target"; do
  read -r mode n where <<< "$case"
  flags=(--streams "$n")
  [ "$mode" = beside ] || flags+=(--in-place)
  damaged "$work/target"
  src=$work/source dst=$work/target
  if [ "$where" = remote-source ]; then src=$remote:$src; else dst=$remote:$dst; fi
  fk "${flags[@]}" "$src" "$dst"
  [ "$rc" -eq 0 ] || fail "$case: status $rc: $(cat "$log/out" "$log/err")"
  cmp -s "$work/source" "$work/target" || fail "$case: TARGET is not SOURCE"
  [ "$(connections)" -eq "$n" ] || fail "$case: $(connections) connections, not $n"
  # Pulled, the chunks came here over more than one connection.
  if [ "$where" = remote-source ] && [ "$(busy)" -lt 2 ]; then
    fail "$case: the chunks came over $(busy) of the connections: $(cat "$work"/carried.* | tr '\n' ' ')"
  fi
  # The line of the connections is for a terminal only.
  ! grep -q "ssh connections to" "$log/err" || fail "$case: the connections told off a terminal: $(cat "$log/err")"
  no_sockets_left "$case"
done

# On a terminal, one line tells of the connections once they have joined.
if command -v script > /dev/null; then
  damaged "$work/target"
  rm -f "$work"/carried.* "$work/calls"
  rc=0
  timeout 120 script -qec "$(printf '%q ' "$fixkit" repair --ssh "$bin/ssh" --remote-bin "$build" --streams 3 \
    "$remote:$work/source" "$work/target")" /dev/null > "$log/out" < /dev/null || rc=$?
  [ "$rc" -eq 0 ] && cmp -s "$work/source" "$work/target" || fail "on a terminal: status $rc: $(cat "$log/out")"
  grep -aq "fixkit: the repair goes over 3 ssh connections to $remote, all 3 joined" "$log/out" ||
    fail "on a terminal: the connections not told: $(tr '\r' '\n' < "$log/out" | tail -n 5)"
  no_sockets_left "on a terminal"
else
  echo "SKIP: the line of the connections on a terminal: script (util-linux) is not installed"
fi

# A tree: each file's exchange in its lane, the lanes over the connections.
mkdir -p "$work/tree/src/d" "$work/tree/dst"
for f in a b d/c; do head -c $((3 << 20)) /dev/urandom > "$work/tree/src/$f"; done
fk -r --streams 3 "$remote:$work/tree/src" "$work/tree/dst"
[ "$rc" -eq 0 ] || fail "tree: status $rc: $(cat "$log/out" "$log/err")"
diff -r "$work/tree/src" "$work/tree/dst" > /dev/null || fail "tree: TARGET's tree is not SOURCE's"
[ "$(connections)" -eq 3 ] || fail "tree: $(connections) connections, not 3"
no_sockets_left tree

# The third connection cut after 2 MB, with most of SOURCE still to come.
printf '3\n2000000\n' > "$work/cut"
damaged "$work/target"
cp "$work/target" "$work/target.before"
fk --streams 3 "$remote:$work/source" "$work/target"
[ "$rc" -eq 1 ] && [[ $(cat "$log/out") == "fixkit: FAILED; $work/target is untouched"* ]] ||
  fail "cut beside: status $rc: $(cat "$log/out" "$log/err")"
grep -q "connection to $remote lost\|protocol error from $remote" "$log/err" || fail "cut beside: the reason: $(cat "$log/err")"
cmp -s "$work/target" "$work/target.before" || fail "cut beside: TARGET changed"
[ -z "$(find "$work" -maxdepth 1 -name 'target?*' ! -name target.before)" ] ||
  fail "cut beside: left beside TARGET: $(find "$work" -maxdepth 1 -name 'target?*')"
fk --in-place --streams 3 "$remote:$work/source" "$work/target"
[ "$rc" -eq 3 ] || [ "$rc" -eq 1 ] || fail "cut in place: status $rc: $(cat "$log/out" "$log/err")"
grep -q "connection to $remote lost\|protocol error from $remote" "$log/err" || fail "cut in place: the reason: $(cat "$log/err")"
rm "$work/cut"
# The same command again, whole now, finishes it.
fk --in-place --streams 3 "$remote:$work/source" "$work/target"
[ "$rc" -eq 0 ] && cmp -s "$work/source" "$work/target" || fail "cut, again: status $rc: $(cat "$log/out" "$log/err")"
for _ in $(seq 50); do [ -z "$(find "$work/tmp_remote" -mindepth 1)" ] && break; sleep 0.1; done
no_sockets_left "cut"

exit "$status"
