# Sourced by the tests of fixkit repair -r, with BUILD and a way (local or ssh) as the
# script's arguments: the scratch directory, the test sshd on 127.0.0.1 where the way is ssh
# (stopped by its pid on exit), the ways to run (local; or pull and push), and the helpers
# that run a repair of $dir/S into $dir/T and compare the two trees.
build=$(cd "$1" && pwd)
fixkit=$build/fixkit
how=${2:-local}
command -v python3 > /dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
unset TMPDIR
work=$(mktemp -d /tmp/fixkit-tree-test-XXXXXX)
sshd_pid=
stop() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2> /dev/null || true; wait "$sshd_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

ways=(local)
if [ "$how" = ssh ]; then
  [ -x /usr/sbin/sshd ] && command -v ssh > /dev/null && command -v ssh-keygen > /dev/null ||
    { echo "SKIP: openssh-server and openssh-client are not installed"; exit 77; }
  home=$work/home
  mkdir "$home"
  source "$(dirname "$0")/loopback_sshd.sh"
  start_loopback_sshd "$work" "SetEnv HOME=$home"
  {
    echo '#!/bin/bash'
    # A case's preloaded library, and the settings it reads, go to the remote fixkit too.
    cat <<'FORWARD'
if [ -n "${LD_PRELOAD-}" ]; then
  forward=
  for v in LD_PRELOAD ASAN_OPTIONS FIXKIT_THREADS ${!FIXKIT_TEST_*}; do [ -z "${!v-}" ] || forward+="$v=$(printf %q "${!v}") "; done
  set -- "${@:1:$#-1}" "env $forward${!#}"
  unset LD_PRELOAD
fi
FORWARD
    cat <<WRAPPER
exec ssh -F /dev/null -p $port -i $work/user_key -o IdentitiesOnly=yes -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "\$@"
WRAPPER
  } > "$work/ssh"
  chmod +x "$work/ssh"
  remote="$(id -un)@127.0.0.1"
  login_or_skip "$work" "$work/ssh" "$remote"
  ways=(pull push)
fi

# The repair of $dir/S into $dir/T the way given, its status in rc, what it printed in out.
run() {
  start "$@"
  finish
}

# The same in the background: timeout's pid in job, in a process group of its own with
# fixkit, its other side and ssh, as a terminal's foreground job is; finish waits for it.
start() {
  local way=$1
  shift
  local src=$dir/S$slash tgt=$dir/T$slash
  case $way in
  pull) src=$remote:$src ;;
  push) tgt=$remote:$tgt ;;
  esac
  timeout 120 "$fixkit" repair --ssh "$work/ssh" --remote-bin "$build" "$@" "$src" "$tgt" < /dev/null \
    > "$dir.out" 2> "$dir.err" &
  job=$!
}

finish() {
  rc=0
  wait "$job" || rc=$?
  out=$(cat "$dir.out") err=$(cat "$dir.err")
}

# Every entry of S is in T as it is in S (content, symlink text, a made file's mode), but
# FIFOs and what the case leaves out.
same_trees() {
  python3 - "$dir/S" "$dir/T" "$@" <<'PY'
import os, stat, sys
s, t, *left_out = sys.argv[1:]
bad = []
for top, dirs, files in os.walk(s):
    for name in dirs + files:
        a = os.path.join(top, name)
        rel = os.path.relpath(a, s)
        b = os.path.join(t, rel)
        if rel in left_out:
            continue
        sa = os.lstat(a)
        if stat.S_ISFIFO(sa.st_mode):
            continue
        try:
            sb = os.lstat(b)
        except FileNotFoundError:
            bad.append(f"{rel!r} missing")
            continue
        if stat.S_IFMT(sa.st_mode) != stat.S_IFMT(sb.st_mode):
            bad.append(f"{rel!r} of another kind")
        elif stat.S_ISLNK(sa.st_mode) and os.readlink(a) != os.readlink(b):
            bad.append(f"{rel!r} another link text")
        elif stat.S_ISREG(sa.st_mode) and open(a, "rb").read() != open(b, "rb").read():
            bad.append(f"{rel!r} another content")
if bad:
    print("; ".join(bad))
    sys.exit(1)
PY
}

n=0
new_case() { n=$((n + 1)); dir=$work/$1-$2-$n; mkdir -p "$dir"; slash=; }

# The cases of held reads use the lying disk's library: every read of the files its pattern
# matches waits FIXKIT_TEST_STALL_MS (a read() after it has read) and is logged, so that
# another program's change, or a signal, lands while those files are in hand, however loaded
# the machine. Both sides carry it, over ssh too; one reading thread, so that a file's reads
# wait in turn.
held_ways=("${ways[@]}")
if [ -f "$build/tests/libspoil_writes.so" ]; then
  cp "$build/tests/libspoil_writes.so" "$work/spoil_writes.so" # LD_PRELOAD splits at spaces
  # A gcc ASan build wants its runtime first of all; this library only passes calls on to it.
  # Exported, so that the ssh wrapper hands it to the remote fixkit with the library.
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
else
  echo "SKIP (the cases of held reads alone): no preload library in $build/tests"
  held_ways=()
fi

# As start, with the reads of the files that PATTERN (under $dir) matches held MS each.
held() {
  LD_PRELOAD=$work/spoil_writes.so FIXKIT_TEST_SPOIL_PATH="$(cd "$dir" && pwd -P)/$1" FIXKIT_TEST_STALL_MS=$2 \
    FIXKIT_TEST_SPOIL_LOG=$dir.stalls FIXKIT_THREADS=1 start "${@:3}"
}

# Waits until READS reads were held and FILES files told, or the run has ended.
until_held() {
  until [ -s "$dir.stalls" ] && [ "$(grep -c '^stall' "$dir.stalls")" -ge "$1" ] &&
    [ "$(grep -c '^[a-zA-Z]*  ' "$dir.out")" -ge "${2:-0}" ] || ! kill -0 "$job" 2> /dev/null; do sleep 0.05; done
}

