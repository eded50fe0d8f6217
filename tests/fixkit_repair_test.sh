#!/usr/bin/env bash
# fixkit repair over a real sshd: started here on 127.0.0.1 only, on a free port, with a
# throwaway host key, a throwaway user key and a config of its own, and stopped at the end.
# Both directions and fully local, several kinds of damage, --keep, failures at each step,
# and names that a careless quoting would run.
set -euo pipefail
build=$(cd "$1" && pwd)
fixkit=$build/fixkit
sshd=/usr/sbin/sshd
[ -x "$sshd" ] && command -v ssh > /dev/null && command -v ssh-keygen > /dev/null ||
  { echo "SKIP: openssh-server and openssh-client are not installed"; exit 77; }
unset TMPDIR
work=$(mktemp -d /tmp/fixkit-ssh-test-XXXXXX)
sshd_pid=
stop() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2> /dev/null && wait "$sshd_pid" 2> /dev/null
  rm -rf "$work"
}
trap stop EXIT

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2> /dev/null ||
    echo $(( 20000 + RANDOM % 20000 ))
}
port=$(free_port)
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
StrictModes no
CONFIG
[ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
"$sshd" -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
ssh_command="ssh -F /dev/null -p $port -i $work/user_key -o IdentitiesOnly=yes -o BatchMode=yes \
-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
remote="$(id -un)@127.0.0.1"
for _ in $(seq 50); do
  $ssh_command "$remote" true 2> /dev/null < /dev/null && break
  kill -0 "$sshd_pid" 2> /dev/null || { echo "SKIP: sshd cannot start here: $(tail -n 3 "$work/sshd.log")"; exit 77; }
  sleep 0.1
done
$ssh_command "$remote" true < /dev/null || { echo "SKIP: cannot log in to the test sshd"; exit 77; }

status=0
fail() { echo "FAIL: $*"; status=1; }
leftovers() { ls -d /tmp/fixkit-repair.* 2> /dev/null || true; }
chunk=32768

# make_pair DIR KIND: DIR/source, and DIR/target damaged as KIND says.
make_pair() {
  head -c $((20 * chunk + 1234)) /dev/urandom > "$1/source"
  cp "$1/source" "$1/target"
  case $2 in
  flipped) for at in 5 $((7 * chunk + 100)) $((20 * chunk + 1000)); do
             printf 'Z' | dd of="$1/target" bs=1 seek=$at conv=notrunc status=none; done ;;
  truncated) truncate -s $((12 * chunk + 77)) "$1/target" ;;
  longer) head -c $((3 * chunk + 5)) /dev/urandom >> "$1/target" ;;
  identical) ;;
  esac
}

# sides WHERE SOURCE TARGET DIR: src and dst as given, but for the one WHERE makes remote,
# which is reached through the test sshd as the file of that name in DIR.
sides() {
  src=$2 dst=$3
  case $1 in
  remote-source) src="$remote:$4/${2##*/}" ;;
  remote-target) dst="$remote:$4/${3##*/}" ;;
  esac
}

# run_repair OUT ARGS...: fixkit's output in OUT, its status returned.
run_repair() {
  local out=$1
  shift
  set +e
  "$fixkit" repair --ssh "$ssh_command" --remote-bin "$build" "$@" > "$out" 2>&1
  local rc=$?
  set -e
  return $rc
}

n=0
for where in remote-source remote-target local; do
  for kind in flipped truncated longer identical; do
    for keep in "" --keep; do
      [ -z "$keep" ] || [ "$kind" = flipped ] || continue
      n=$((n + 1))
      dir=$work/case-$n
      mkdir "$dir"
      make_pair "$dir" "$kind"
      cp "$dir/target" "$dir/damaged"
      sides "$where" "$dir/source" "$dir/target" "$dir"
      what="$where, $kind${keep:+, $keep}"
      if run_repair "$dir/out" $keep "$src" "$dst"; then
        if [ -n "$keep" ]; then
          cmp -s "$dir/target" "$dir/damaged" || fail "$what: target changed"
          cmp -s "$dir/target_fixed" "$dir/source" || fail "$what: target_fixed differs from source"
        else
          cmp -s "$dir/target" "$dir/source" || fail "$what: target differs from source"
          [ ! -e "$dir/target_fixed" ] || fail "$what: target_fixed left"
        fi
        tail -n 1 "$dir/out" | grep -q "^fixkit: repaired " || fail "$what: no verdict: $(tail -n 1 "$dir/out")"
      else
        fail "$what: status $?: $(cat "$dir/out")"
      fi
      [ -z "$(leftovers)" ] || fail "$what: temporaries left: $(leftovers)"
    done
  done
done

# --quiet: the verdict alone.
dir=$work/quiet
mkdir "$dir"
make_pair "$dir" flipped
run_repair "$dir/out" --quiet "$remote:$dir/source" "$dir/target" || fail "quiet: status $?"
[ "$(wc -l < "$dir/out")" -eq 1 ] || fail "quiet printed more than the verdict: $(cat "$dir/out")"

# Failures: the step named with the program's own message, target untouched, nothing left.
# A fixcut that drops one piece the first time makes the check fail.
wrappers=$work/wrappers
mkdir "$wrappers"
ln -s "$build/sumscan" "$build/fixweave" "$wrappers/"
cat > "$wrappers/fixcut" <<WRAPPER
#!/bin/sh
"$build/fixcut" "\$@"
rc=\$?
if [ ! -e "$work/dropped" ]; then
  for piece in *.fix; do rm -f "\$piece"; touch "$work/dropped"; break; done
fi
exit \$rc
WRAPPER
chmod +x "$wrappers/fixcut"
expect_failure() { # what, expected text, ARGS...
  local what=$1 expected=$2
  shift 2
  if "$fixkit" repair "$@" > "$dir/out" 2>&1; then
    fail "$what: status 0"
  fi
  grep -qF -- "$expected" "$dir/out" || fail "$what: no '$expected' in: $(cat "$dir/out")"
  tail -n 1 "$dir/out" | grep -q "FAILED" || fail "$what: no verdict"
  cmp -s "$dir/target" "$dir/damaged" || fail "$what: target changed"
  [ ! -e "$dir/target_fixed" ] || fail "$what: target_fixed left"
  [ -z "$(leftovers)" ] || fail "$what: temporaries left: $(leftovers)"
}
dir=$work/failures
mkdir "$dir"
make_pair "$dir" flipped
cp "$dir/target" "$dir/damaged"
expect_failure "remote source missing" "failed at step 2/5 (fixcut on $remote): ERROR: cannot open '$dir/missing'" \
  --ssh "$ssh_command" --remote-bin "$build" "$remote:$dir/missing" "$dir/target"
expect_failure "remote target missing" "failed at step 1/5 (sumscan on $remote): ERROR: cannot open '$dir/missing'" \
  --ssh "$ssh_command" --remote-bin "$build" "$dir/source" "$remote:$dir/missing"
expect_failure "no programs on the remote side" "failed at the connection to $remote: sumscan is not found" \
  --ssh "$ssh_command" --remote-bin /nonexistent "$remote:$dir/source" "$dir/target"
expect_failure "a check that fails" "failed at step 4/5, the check: the repaired copy still differs" \
  --ssh "$ssh_command" --remote-bin "$wrappers" "$remote:$dir/source" "$dir/target"
[ -e "$work/dropped" ] || fail "the wrapper did not drop a piece"
expect_failure "ssh refused" "failed at the connection to $remote: ssh: connect to host 127.0.0.1 port 1" \
  --ssh "${ssh_command/-p $port/-p 1}" --remote-bin "$build" "$remote:$dir/source" "$dir/target"
if "$fixkit" repair "$remote:$dir/source" "$remote:$dir/target" > "$dir/out" 2>&1 ||
  ! grep -q "at most one of SOURCE and TARGET may be remote" "$dir/out"; then
  fail "two remote sides: $(cat "$dir/out")"
fi

# Names that would run something if a word were not quoted; from a directory of their own.
hostile="sp ace 'q' \"d\" \$(touch injected) \`touch injected\`"
mkdir "$work/$hostile" "$work/cwd"
for where in remote-target remote-source local; do
  dir=$work/$hostile
  make_pair "$dir" flipped
  mv "$dir/source" "$dir/-s $hostile"
  mv "$dir/target" "$dir/-t $hostile"
  sides "$where" "-s $hostile" "-t $hostile" "$dir"
  # Local names are relative here, so they start with the dash.
  if ! (cd "$dir" && "$fixkit" repair --ssh "$ssh_command" --remote-bin "$build" -- "$src" "$dst") > "$work/out" 2>&1; then
    fail "hostile names, $where: $(cat "$work/out")"
  fi
  cmp -s "$dir/-s $hostile" "$dir/-t $hostile" || fail "hostile names, $where: target differs"
  rm -f "$dir/-s $hostile" "$dir/-t $hostile"
done
injected=$(find "$work" "$HOME" /tmp -maxdepth 3 -name injected 2> /dev/null || true)
[ -z "$injected" ] || fail "a name ran a command: $injected"
[ -z "$(leftovers)" ] || fail "temporaries left: $(leftovers)"

[ $status -eq 0 ] && echo "all $n repairs and every failure case as expected"
exit $status
