#!/usr/bin/env bash
# fixkit repair over the test sshd of loopback_sshd.sh, for faults the main ssh test leaves
# out: a disk that fills while much is still to come, --remote-bin names that a shell would
# split or run, and dry runs by a user who may read the files but not write them. The test
# writes to and looks at its scratch directory alone, which is also the remote home.
set -euo pipefail
build=$(cd "$1" && pwd)
fixkit=$build/fixkit
[ -x /usr/sbin/sshd ] && command -v ssh > /dev/null && command -v ssh-keygen > /dev/null ||
  { echo "SKIP: openssh-server and openssh-client are not installed"; exit 77; }
command -v python3 > /dev/null || { echo "SKIP: python3 is not installed (loopback_sshd.sh picks a port with it)"; exit 77; }
unset TMPDIR
work=$(mktemp -d /tmp/fixkit-ssh-faults-test-XXXXXX)
chmod 711 "$work" # for the cases run as nobody
sshd_pid=
mounts=()
stop() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2> /dev/null || true; wait "$sshd_pid" 2> /dev/null || true; fi
  for m in "${mounts[@]}"; do umount -l "$m" || true; done
  rm -rf "$work"
}
trap stop EXIT
bin=$work/bin log=$work/log home=$work/home
mkdir "$bin" "$log" "$home" "$work/tmp"
chmod 755 "$bin" "$home"
export TMPDIR=$work/tmp

source "$(dirname "$0")/loopback_sshd.sh"
start_loopback_sshd "$work" "SetEnv HOME=$home"

# ssh_wrapper FILE KEY: the test's ssh, with KEY. The remote command, its last word, runs in the
# remote home; its shell's pid is noted, so that wait_remote knows when the remote side is gone.
ssh_wrapper() {
  {
    echo '#!/bin/bash'
    printf 'work=%q port=%q key=%q\n' "$work" "$port" "$2"
    cat <<'WRAPPER'
exec ssh -F /dev/null -p "$port" -i "$key" -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "${@:1:$#-1}" "cd ~ && echo \$\$ >> $work/remote-pids && ${!#}"
WRAPPER
  } > "$1"
  chmod 755 "$1"
}
ssh_wrapper "$bin/ssh" "$work/user_key"
remote="$(id -un)@127.0.0.1"
login_or_skip "$work" "$bin/ssh" "$remote"

status=0
fail() { echo "FAIL: $*"; status=1; }
skip() { echo "SKIP: $*"; }
chunk=32768
is_root=$([ "$(id -u)" -eq 0 ] && echo yes || true)

# fk ARGS...: fixkit repair through the test's ssh, under a limit that only a hang reaches;
# its status in rc, its standard output and error in $log/out and $log/err.
fk() {
  rc=0
  timeout 60 "$fixkit" repair --ssh "$bin/ssh" "$@" > "$log/out" 2> "$log/err" || rc=$?
}

# Until every remote shell of the runs so far has ended.
wait_remote() {
  local pid
  [ -s "$work/remote-pids" ] || return 0
  while read -r pid; do
    for _ in $(seq 200); do kill -0 "$pid" 2> /dev/null || break; sleep 0.05; done
  done < "$work/remote-pids"
  : > "$work/remote-pids"
}

# sides WHERE SOURCE TARGET: src and dst, the one WHERE names reached through the test sshd.
sides() {
  src=$2 dst=$3
  case $1 in
  remote-source) src=$remote:$2 ;;
  remote-target) dst=$remote:$3 ;;
  esac
}

# A copy beside TARGET that fills its disk at once, while SOURCE has 300 MiB, every chunk of
# them different, still to send: the failure must reach both sides and end the repair.
if [ -z "$is_root" ] || ! { mkdir "$work/disk" && mount -t tmpfs -o size=308m tmpfs "$work/disk" 2> "$log/err"; }; then
  skip "full disk while SOURCE streams: cannot mount a tmpfs here: $(cat "$log/err" 2> /dev/null)"
else
  mounts+=("$work/disk")
  head -c 300M /dev/urandom > "$work/big-source"
  head -c 300M /dev/urandom > "$work/disk/target"
  target_sum=$(md5sum < "$work/disk/target")
  for where in remote-source remote-target; do
    what="$where, full disk while SOURCE streams"
    sides "$where" "$work/big-source" "$work/disk/target"
    fk --remote-bin "$build" "$src" "$dst"
    [ "$rc" -ne 124 ] || fail "$what: still running after 60 s"
    [ "$rc" -eq 1 ] && [[ $(cat "$log/out") == "fixkit: FAILED; $dst is untouched"* ]] ||
      fail "$what: status $rc: $(cat "$log/out")"
    grep -q 'No space left on device' "$log/err" || fail "$what: the reason: $(tail -n 1 "$log/err")"
    wait_remote
    [ "$(md5sum < "$work/disk/target")" = "$target_sum" ] || fail "$what: TARGET changed"
    left=$(cd "$work/disk" && find . -mindepth 1)
    [ "$left" = ./target ] || fail "$what: left on the disk: $left"
  done
  rm -f "$work/big-source"
  umount "$work/disk"
  unset 'mounts[-1]'
fi

# --remote-bin of a name with a space and quotes, and of one that runs something where it is
# not quoted: relative to the remote home, and absolute.
make_pair() {
  head -c $((20 * chunk + 1234)) /dev/urandom > "$1/source"
  cp "$1/source" "$1/target"
  printf 'XX' | dd of="$1/target" bs=1 seek=$((7 * chunk + 100)) conv=notrunc status=none
}
dir=$work/names
mkdir "$dir"
for name in "sp ace'q\"uote" '$(touch injected)`touch injected`'; do
  mkdir "$home/$name" "$work/$name"
  ln -s "$fixkit" "$home/$name/fixkit"
  ln -s "$fixkit" "$work/$name/fixkit"
  for remote_bin in "$name" "$work/$name"; do
    for where in remote-source remote-target; do
      what="--remote-bin '$remote_bin', $where"
      make_pair "$dir"
      sides "$where" "$dir/source" "$dir/target"
      fk --remote-bin "$remote_bin" "$src" "$dst"
      [ "$rc" -eq 0 ] && [[ $(cat "$log/out") == "fixkit: repaired $dst in "* ]] ||
        fail "$what: status $rc: $(cat "$log/err" "$log/out")"
      cmp -s "$dir/source" "$dir/target" || fail "$what: TARGET differs from SOURCE"
    done
  done
done
wait_remote
injected=$(find "$work" -name injected)
[ -z "$injected" ] || fail "a --remote-bin name ran a command: $injected"

# A dry run by nobody, who may read SOURCE and TARGET but not write TARGET, or who owns a
# TARGET of two links: where the local side is nobody (both sides local, or SOURCE remote, by
# an ssh of nobody's own) and where the remote side is (its fixkit a wrapper that becomes
# nobody). Each runs a copy of fixkit in nobody's reach, and writes nothing.
if [ -z "$is_root" ] || ! command -v setpriv > /dev/null; then
  skip "dry runs as nobody: not root, or no setpriv (util-linux)"
else
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  nobody=$work/nobody
  mkdir -p "$nobody/bin" "$nobody/become" "$nobody/tmp" "$work/dry"
  cp "$fixkit" "$nobody/bin/fixkit"
  cp "$work/user_key" "$nobody/key"
  chown 65534:65534 "$nobody/key" "$nobody/tmp"
  chmod 755 "$nobody" "$nobody/bin" "$nobody/become" "$work/dry"
  chmod 600 "$nobody/key"
  ssh_wrapper "$nobody/ssh" "$nobody/key"
  printf '#!/bin/sh\nexec %s %q "$@"\n' "${as_nobody[*]}" "$nobody/bin/fixkit" > "$nobody/become/fixkit"
  chmod 755 "$nobody/become/fixkit"
  make_pair "$work/dry"
  chmod 644 "$work/dry/source"
  mv "$work/dry/target" "$work/dry/linked"
  ln "$work/dry/linked" "$work/dry/link"
  cp "$work/dry/linked" "$work/dry/readonly"
  chown 65534:65534 "$work/dry/linked" "$work/dry/readonly"
  chmod 444 "$work/dry/readonly"
  snapshot() { find "$work/dry" "$nobody/tmp" -printf '%p %y %s %i %m %U %T@ %C@\n' | LC_ALL=C sort; }
  before=$(snapshot)
  for target in linked readonly; do
    for where in local remote-source remote-target; do
      what="-n as nobody, $target TARGET, $where"
      sides "$where" "$work/dry/source" "$work/dry/$target"
      rc=0
      case $where in
      remote-target)
        timeout 60 "$fixkit" repair -n --ssh "$bin/ssh" --remote-bin "$nobody/become" "$src" "$dst" \
          > "$log/out" 2> "$log/err" || rc=$? ;;
      *)
        TMPDIR=$nobody/tmp timeout 60 "${as_nobody[@]}" "$nobody/bin/fixkit" repair -n --ssh "$nobody/ssh" \
          --remote-bin "$build" "$src" "$dst" > "$log/out" 2> "$log/err" || rc=$? ;;
      esac
      [ "$rc" -eq 0 ] && [[ $(cat "$log/out") == "fixkit: dry run: "* ]] ||
        fail "$what: status $rc: $(cat "$log/err" "$log/out")"
      wait_remote
    done
  done
  [ "$(snapshot)" = "$before" ] || fail "-n as nobody: something was written: $(diff <(echo "$before") <(snapshot))"
fi

[ $status -ne 0 ] || echo "every case as expected"
exit $status
