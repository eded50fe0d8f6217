#!/usr/bin/env bash
# fixkit repair over a real sshd: started here on 127.0.0.1 only, on a free port, with a
# throwaway host key, a throwaway user key and a config of its own, and stopped at the end.
# Every direction and kind of damage, beside and in place; the options; hostile names; kinds
# of TARGET; metadata kept; faults in mid-run. The test writes to and looks at its scratch
# directory alone: each side has a TMPDIR of its own there, and so has the remote login its
# home and working directory.
set -euo pipefail
shopt -s extglob
build=$(cd "$1" && pwd)
fixkit=$build/fixkit
sshd=/usr/sbin/sshd
[ -x "$sshd" ] && command -v ssh > /dev/null && command -v ssh-keygen > /dev/null ||
  { echo "SKIP: openssh-server and openssh-client are not installed"; exit 77; }
command -v python3 > /dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
unset TMPDIR
work=$(mktemp -d /tmp/fixkit-ssh-test-XXXXXX)
chmod 711 "$work" # for the case run as nobody
sshd_pid= loop=
mounts=()
stop() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2> /dev/null || true; wait "$sshd_pid" 2> /dev/null || true; fi
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  for m in "${mounts[@]}"; do umount -l "$m" || true; done
  rm -rf "$work"
}
trap stop EXIT
started=$SECONDS
bin=$work/bin log=$work/log home=$work/home
mkdir "$bin" "$log" "$home" "$work/tmp" "$work/tmp/local" "$work/tmp/remote"
export TMPDIR=$work/tmp/local FIXKIT_TEST_REMOTE_TMPDIR=$work/tmp/remote

source "$(dirname "$0")/loopback_sshd.sh"
start_loopback_sshd "$work" "SetEnv HOME=$home"

# The test's ssh, with a quick key exchange. The remote command, its last word, runs in the
# remote home (in the scratch dir, as sshd's SetEnv says), with TMPDIR as
# FIXKIT_TEST_REMOTE_TMPDIR says; its shell's pid is noted, so that wait_remote knows when the
# remote side is gone.
{
  echo '#!/bin/bash'
  printf 'work=%q port=%q\n' "$work" "$port"
  cat <<'WRAPPER'
exec ssh -F /dev/null -p "$port" -i "$work/user_key" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o KexAlgorithms=curve25519-sha256 \
  "${@:1:$#-1}" "cd ~ && export TMPDIR=$FIXKIT_TEST_REMOTE_TMPDIR && echo \$\$ >> $work/remote-pids && ${!#}"
WRAPPER
} > "$bin/ssh"
# A login that talks and moves: a banner and the working directory on standard output, then /.
cat > "$bin/ssh-chatty" <<WRAPPER
#!/bin/bash
set -- "\${@:1:\$#-1}" "echo banner; pwd; cd /; \${!#}"
exec "$bin/ssh" "\$@"
WRAPPER
# The link through relay.py, as FIXKIT_TEST_RELAY says.
cat > "$bin/ssh-relay" <<WRAPPER
#!/bin/bash
exec python3 "$bin/relay.py" \$FIXKIT_TEST_RELAY -- "$bin/ssh" "\$@"
WRAPPER
cat > "$bin/relay.py" <<'RELAY'
# Relays fixkit's connection to the command after --: each direction paced to --rate bytes a
# second, or, once --pause-after bytes have passed both ways, both held until the file --go
# is there; the file --marker, made then, holds the pids of the command and of fixkit. With
# --hold-out-at TYPE, what fixkit sends is taken frame by frame, and from the first frame of
# that type on nothing more is (nor passed on), so that it stays in fixkit's pipe.
import os, subprocess, sys, threading, time

args = sys.argv[1:]
opts = {}
while args[0] != '--':
    opts[args[0]], args = args[1], args[2:]
rate = int(opts.get('--rate', 0))
pause_after = int(opts.get('--pause-after', 0))
hold_out_at = int(opts.get('--hold-out-at', 0))
to_child, child_in = os.pipe()
child_out, from_child = os.pipe()
child = subprocess.Popen(args[1:], stdin=to_child, stdout=from_child)
os.close(to_child)
os.close(from_child)
lock = threading.Lock()
passed, paused, start = 0, False, time.monotonic()
if '--pid-file' in opts:
    with open(opts['--pid-file'], 'w') as f:
        f.write(f'{os.getpid()}\n')

def hold(n):
    global passed, paused
    with lock:
        passed += n
        if pause_after and not paused and passed >= pause_after:
            paused = True
            with open(opts['--marker'] + '.new', 'w') as f:
                f.write(f'{child.pid} {os.getppid()}\n')
            os.rename(opts['--marker'] + '.new', opts['--marker'])
            while not os.path.exists(opts['--go']):
                time.sleep(0.02)

def exactly(source, n):
    data = b''
    while len(data) < n:
        more = os.read(source, n - len(data))
        if not more:
            raise OSError
        data += more
    return data

def pump_frames(source, sink):
    try:
        os.write(sink, exactly(source, 8))  # the magic
        while True:
            head = exactly(source, 5)
            if head[0] == hold_out_at:
                with open(opts['--marker'] + '.new', 'w') as f:
                    f.write(f'{child.pid} {os.getppid()}\n')
                os.rename(opts['--marker'] + '.new', opts['--marker'])
                while not os.path.exists(opts['--go']):
                    time.sleep(0.02)
            data = head + exactly(source, int.from_bytes(head[1:], 'big'))
            while data:
                data = data[os.write(sink, data):]
    except OSError:
        pass
    os.close(sink)

def pump(source, sink):
    if hold_out_at and source == 0:
        return pump_frames(source, sink)
    moved = 0
    try:
        while data := os.read(source, 4096 if rate else 65536):
            hold(len(data))
            moved += len(data)
            if rate:
                time.sleep(max(0.0, moved / rate - (time.monotonic() - start)))
            while data:
                data = data[os.write(sink, data):]
    except OSError:
        pass
    os.close(sink)
    os.close(source)  # so that a writer to it hears that nobody reads on

threading.Thread(target=pump, args=(0, child_in), daemon=True).start()
pump(child_out, 1)
if '--count' in opts:
    with open(opts['--count'], 'w') as f:
        f.write(f'{passed}\n')
sys.exit(child.wait() & 0xff)
RELAY
# A fixkit of protocol 99: the magic, a hello of version 99 ("9.9.9"), then it waits.
mkdir "$work/fakebin"
cat > "$work/fakebin/fixkit" <<'FAKE'
#!/bin/sh
printf '\211FXK\r\n\032\n\001\000\000\000\015\000\000\000\143\000\000\000\005'
printf '9.9.9'
exec cat > /dev/null
FAKE
chmod +x "$bin/ssh" "$bin/ssh-chatty" "$bin/ssh-relay" "$work/fakebin/fixkit"
ln -s "$build" "$home/bin" # the remote fixkit, by a --remote-bin relative to the remote home

remote="$(id -un)@127.0.0.1"
login_or_skip "$work" "$bin/ssh" "$remote"
remote_env=$("$bin/ssh" -- "$remote" 'echo "$HOME $PWD $TMPDIR"' < /dev/null)
[ "$remote_env" = "$home $home $FIXKIT_TEST_REMOTE_TMPDIR" ] ||
  { echo "FAIL: the remote side's HOME, working directory and TMPDIR are not the scratch dir's: $remote_env"; exit 1; }

status=0
fail() { echo "FAIL: $*"; status=1; }
skip() { echo "SKIP: $*"; }
chunk=32768
size=$((20 * chunk + 1234)) # 21 chunks, the last one short
is_root=$([ "$(id -u)" -eq 0 ] && echo yes || true)

# flip FILE OFFSET...: the byte at each OFFSET inverted.
flip() {
  python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    for at in map(int, sys.argv[2:]):
        f.seek(at); b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 0xff]))' "$@"
}

# make_pair DIR KIND: DIR/source, and DIR/target damaged as KIND says (none for "same").
make_pair() {
  head -c $size /dev/urandom > "$1/source"
  case $2 in
  empty-target) : > "$1/target" ;;
  empty-source) mv "$1/source" "$1/target"; : > "$1/source" ;;
  same) ;;
  *) cp "$1/source" "$1/target" ;;&
  flipped) flip "$1/target" 5 $((7 * chunk + 100)) $((20 * chunk + 1000)) ;;
  cut) truncate -s $((12 * chunk + 77)) "$1/target" ;;
  longer) head -c $((3 * chunk + 5)) /dev/urandom >> "$1/target" ;;
  shifted) { head -c $((5 * chunk + 7)) "$1/source"; head -c 300 /dev/urandom; tail -c +$((5 * chunk + 8)) "$1/source"; } > "$1/target" ;;
  esac
}
# Bytes of SOURCE that must be carried for each kind.
# Shifted: 300 bytes put in TARGET; its chunk where they went is carried, and the bytes past
# its last whole chunk, the rest found 300 bytes on.
declare -A needed=([flipped]=$((2 * chunk + 1234)) [cut]=$((8 * chunk + 1234)) [longer]=1234
  [identical]=0 [empty-target]=$size [empty-source]=0 [shifted]=$((chunk + 1534)))

# sides WHERE SOURCE TARGET: src and dst, the one WHERE names reached through the test sshd.
sides() {
  src=$2 dst=$3
  case $1 in
  remote-source) src=$remote:$2 ;;
  remote-target) dst=$remote:$3 ;;
  esac
}

# fk ARGS...: fixkit repair through the test's ssh, under a time limit; its status in rc, its
# standard output and error in $log/out and $log/err. Later --ssh and --remote-bin win.
fk() {
  rc=0
  timeout 20 "$fixkit" repair --ssh "$bin/ssh" --remote-bin "$build" "$@" > "$log/out" 2> "$log/err" || rc=$?
}

# Until every remote shell of the runs so far has ended.
wait_remote() {
  local pid
  [ -s "$work/remote-pids" ] || return 0
  while read -r pid; do
    for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.05; done
  done < "$work/remote-pids"
  : > "$work/remote-pids"
}

# check_clean WHAT DIR...: no repaired copy, no temporary beside, nothing in either TMPDIR.
check_clean() {
  local what=$1 left
  shift
  wait_remote
  left=$({ find "$@" \( -name '*_fixed' -o -name '.fixkit-*' \)
           find "$TMPDIR" "$FIXKIT_TEST_REMOTE_TMPDIR" -mindepth 1; } 2>&1)
  [ -z "$left" ] || fail "$what: left behind: $left"
}

# expect_repaired WHAT DST SIZE [NEEDED]: status 0, the verdict alone on standard output (a
# control character in a name shown as ?), and the bytes carried the NEEDED ones and little
# more: the frames and TARGET's digests.
expect_repaired() {
  local verdict carried shown=${2//[[:cntrl:]]/?}
  verdict=$(cat "$log/out")
  if [ "$rc" -ne 0 ]; then
    fail "$1: status $rc: $(cat "$log/err") $verdict"
    return
  fi
  if [[ ! $verdict =~ ^"fixkit: repaired $shown in "[0-9.]+" s: carried "([0-9.]+" "[KMGTP]"iB (")?([0-9]+)" bytes"\)?.*" for a file of "([0-9.]+" "[KMGTP]"iB (")?"$3 bytes"\)?", "[0-9.]+"%" ]]; then
    fail "$1: verdict: $verdict"
    return
  fi
  carried=${BASH_REMATCH[2]}
  [ -z "${4:-}" ] || { [ "$carried" -ge "$4" ] && [ "$carried" -le $(($4 + $4 / 64 + 8192)) ]; } ||
    fail "$1: $carried bytes carried where $4 differ"
}

# expect_failed WHAT DST REASON TARGET EXPECTED [in-place]: status 1 (in place 3 where TARGET is
# partly repaired), the reason (an extended regular expression) as the last line on standard
# error, a verdict that says how TARGET stands; beside or where the verdict says so, TARGET is
# still as the file EXPECTED.
expect_failed() {
  local what=$1 dst=$2 reason=$3 target=$4 expected=$5 mode=${6:-} verdict last
  verdict=$(cat "$log/out")
  last=$(tail -n 1 "$log/err")
  if [ "$rc" -ne 1 ] && { [ "$mode" != in-place ] || [ "$rc" -ne 3 ]; }; then
    fail "$what: status $rc, not 1: $verdict"
    return
  fi
  [[ $last =~ ^fixkit:\ .*($reason) ]] || fail "$what: the reason is not /$reason/: $last"
  if [ "$mode" = in-place ]; then
    [[ $verdict == "fixkit: FAILED; $dst "* ]] || fail "$what: verdict: $verdict"
    { [ "$rc" -eq 1 ] && [[ $verdict == *" is untouched" ]]; } ||
      { [ "$rc" -eq 3 ] && [[ $verdict == *" is partly repaired: run the same command again to finish" ]]; } ||
      fail "$what: status $rc with verdict: $verdict"
    [[ $verdict != *" is untouched" ]] || cmp -s "$target" "$expected" || fail "$what: TARGET was written, but: $verdict"
  else
    [[ $verdict == "fixkit: FAILED; $dst is untouched"?(; --in-place keeps what is done when a repair is interrupted) ]] ||
      fail "$what: verdict: $verdict"
    cmp -s "$target" "$expected" || fail "$what: TARGET changed"
  fi
}

# Every direction, every kind of damage, beside and in place: TARGET equals SOURCE, in place
# it is the same file, SOURCE is as it was, and nothing is left.
for where in remote-source remote-target local; do
  for kind in flipped cut longer shifted identical empty-target empty-source same; do
    for mode in beside in-place; do
      what="$where, $kind, $mode"
      dir=$work/matrix/$where-$kind-$mode
      mkdir -p "$dir"
      make_pair "$dir" "$kind"
      target=$dir/target
      [ "$kind" != same ] || target=$dir/source
      source_sum=$(md5sum < "$dir/source")
      inode=$(stat -c %i "$target")
      sides "$where" "$dir/source" "$target"
      opt=
      [ "$mode" = beside ] || opt=--in-place
      # Cutting TARGET to what SOURCE is (nothing, or what TARGET begins with) is refused
      # unless allowed.
      if [ "$kind" = empty-source ] || [ "$kind" = longer ]; then
        target_sum=$(md5sum < "$target")
        fk $opt "$src" "$dst"
        [ "$rc" -eq 1 ] && grep -q "begins with all of SOURCE.*: the repair would only cut it.*--allow-shrink" "$log/err" &&
          [ "$(md5sum < "$target")" = "$target_sum" ] ||
          fail "$what: a cut to nothing was not refused: status $rc: $(cat "$log/out" "$log/err")"
        opt="$opt --allow-shrink"
      fi
      fk $opt "$src" "$dst"
      if [ "$kind" = same ]; then
        [ "$rc" -eq 0 ] && [ "$(cat "$log/out")" = "fixkit: $src and $dst are the same file: nothing to do" ] ||
          fail "$what: status $rc: $(cat "$log/out" "$log/err")"
      else
        expect_repaired "$what" "$dst" "$(stat -c %s "$dir/source")" "${needed[$kind]}"
      fi
      cmp -s "$dir/source" "$target" || fail "$what: TARGET differs from SOURCE"
      [ "$(md5sum < "$dir/source")" = "$source_sum" ] || fail "$what: SOURCE changed"
      [ "$mode" = beside ] || [ "$(stat -c %i "$target")" = "$inode" ] || fail "$what: in place, TARGET was replaced"
      check_clean "$what" "$dir"
      rm -rf "$dir"
    done
  done
done

# A remote side without the match of data that moved (as an older fixkit): the shifted pair is
# repaired at the same offsets, every chunk from the shift on carried, either way round.
sed 's|export TMPDIR=|export FIXKIT_SHIFTS=0 TMPDIR=|' "$bin/ssh" > "$bin/ssh_no_match"
chmod +x "$bin/ssh_no_match"
for where in remote-source remote-target; do
  dir=$work/no-match-$where
  mkdir -p "$dir"
  make_pair "$dir" shifted
  sides "$where" "$dir/source" "$dir/target"
  fk --ssh "$bin/ssh_no_match" "$src" "$dst"
  expect_repaired "no match, $where" "$dst" "$(stat -c %s "$dir/source")" $((15 * chunk + 1234))
  cmp -s "$dir/source" "$dir/target" || fail "no match, $where: TARGET differs from SOURCE"
  grep -q "inserted or removed near there" "$log/err" || fail "no match, $where: no note of a shift: $(cat "$log/err")"
  rm -rf "$dir"
done

# --keep, --quiet and -n in every direction.
snapshot() { find "$@" -printf '%p %y %s %i %T@ %C@\n' | LC_ALL=C sort; }
for where in remote-source remote-target local; do
  dir=$work/options/$where
  mkdir -p "$dir"
  make_pair "$dir" flipped
  cp "$dir/target" "$dir.expected"
  sides "$where" "$dir/source" "$dir/target"
  fk --keep "$src" "$dst"
  expect_repaired "$where, --keep" "$dst into ${dst}_fixed" $size
  [[ $(cat "$log/out") == *"; $dst is as it was" ]] || fail "$where, --keep: verdict: $(cat "$log/out")"
  cmp -s "$dir/target" "$dir.expected" || fail "$where, --keep: TARGET changed"
  cmp -s "$dir/target_fixed" "$dir/source" || fail "$where, --keep: TARGET_fixed differs from SOURCE"
  rm -f "$dir/target_fixed"
  check_clean "$where, --keep" "$dir"

  before=$(snapshot "$work/options" "$TMPDIR" "$FIXKIT_TEST_REMOTE_TMPDIR")
  fk -n "$src" "$dst"
  wait_remote
  [ "$rc" -eq 0 ] && [ "$(cat "$log/out")" = "fixkit: dry run: 3 of 21 chunks of $dst differ from $src, 65.2 KiB ($((2 * chunk + 1234)) bytes); nothing was written" ] ||
    fail "$where, -n: status $rc: $(cat "$log/out" "$log/err")"
  [ "$(snapshot "$work/options" "$TMPDIR" "$FIXKIT_TEST_REMOTE_TMPDIR")" = "$before" ] || fail "$where, -n: something was written"

  fk --quiet "$src" "$dst"
  expect_repaired "$where, --quiet" "$dst" $size
  [ ! -s "$log/err" ] || fail "$where, --quiet printed: $(cat "$log/err")"
  cmp -s "$dir/target" "$dir/source" || fail "$where, --quiet: TARGET differs from SOURCE"
  check_clean "$where, --quiet" "$dir"
done

# Usage errors: status 2 and the usage, before anything is opened.
for args in "--keep --in-place a b" "a" "$remote:a $remote:b" "--bogus a b"; do
  rc=0
  "$fixkit" repair $args > "$log/out" 2> "$log/err" || rc=$?
  [ "$rc" -eq 2 ] && grep -q '^usage: fixkit repair' "$log/err" && [ ! -s "$log/out" ] ||
    fail "usage error '$args': status $rc: $(cat "$log/err")"
done

# Refused at the start: the reason, TARGET untouched, nothing left.
dir=$work/refused
mkdir "$dir"
make_pair "$dir" flipped
cp "$dir/target" "$dir.expected"
fk "$remote:$dir/missing" "$dir/target"
expect_failed "remote SOURCE missing" "$dir/target" "$remote: cannot open '$dir/missing': No such file" "$dir/target" "$dir.expected"
fk --remote-bin /nonexistent "$remote:$dir/source" "$dir/target"
expect_failed "no fixkit on the remote side" "$dir/target" "no fixkit in /nonexistent on $remote: .*(No such file or directory|not found)" "$dir/target" "$dir.expected"
# Another program where fixkit was looked for: what it printed first is shown.
mkdir "$work/otherbin"
printf '#!/bin/sh\necho "this is not the fixkit you want"\necho second line\n' > "$work/otherbin/fixkit"
chmod +x "$work/otherbin/fixkit"
fk --remote-bin "$work/otherbin" "$remote:$dir/source" "$dir/target"
expect_failed "another program as the remote fixkit" "$dir/target" "no fixkit answered on $remote: the remote command printed 'this is not the fixkit you want'$" "$dir/target" "$dir.expected"
# No --remote-bin, and a PATH without fixkit for ssh commands.
fk --remote-bin '' "$remote:$dir/source" "$dir/target"
expect_failed "fixkit not on the remote PATH" "$dir/target" "fixkit is not on $remote's PATH for ssh commands: give --remote-bin DIR, or set FIXKIT_REMOTE_BIN" "$dir/target" "$dir.expected"
rc=0
FIXKIT_REMOTE_BIN=$build timeout 20 "$fixkit" repair --ssh "$bin/ssh" "$remote:$dir/source" "$dir/made" > "$log/out" 2> "$log/err" || rc=$?
expect_repaired "FIXKIT_REMOTE_BIN, TARGET not there" "$dir/made" $size $size
cmp -s "$dir/made" "$dir/source" || fail "FIXKIT_REMOTE_BIN, TARGET not there: it is not SOURCE"
rm -f "$dir/made"
rc=0
timeout 20 "$fixkit" repair --ssh "ssh -F /dev/null -p 1 -o BatchMode=yes" "$remote:$dir/source" "$dir/target" > "$log/out" 2> "$log/err" || rc=$?
expect_failed "ssh refused" "$dir/target" "cannot reach $remote: ssh: connect to host 127.0.0.1 port 1" "$dir/target" "$dir.expected"
# A TARGET that is not there is made whole, with SOURCE's permission bits less the umask.
chmod 640 "$dir/source"
for where in remote-source remote-target; do
  sides "$where" "$dir/source" "$dir/missing"
  fk "$src" "$dst"
  expect_repaired "$where, TARGET not there" "$dst" $size $size
  grep -q "was not there, and was made whole" "$log/out" || fail "$where, TARGET not there: verdict: $(cat "$log/out")"
  cmp -s "$dir/missing" "$dir/source" && [ "$(stat -c %a "$dir/missing")" = 640 ] ||
    fail "$where, TARGET not there: not SOURCE, or mode $(stat -c %a "$dir/missing")"
  rm -f "$dir/missing"
done
chmod 644 "$dir/source"
check_clean "refused" "$dir"

# Names that run something where a word is not quoted, with a leading dash, with a terminal's
# escape, or ending in a newline beside an unrelated file of the name without it. Local names are relative to the
# directory the repair runs in, and remote ones to the remote home: both $home.
mkdir "$home/src" "$work/pair"
echo unrelated > "$home/nl"
echo unrelated > "$home/src/nl"
names=("sp ace" "q'uo\"te" '$(touch injected)' '`touch injected`' "-dash" $'esc\e[2J' $'nl\n')
cd "$home"
for name in "${names[@]}"; do
  for where in remote-source remote-target local; do
    what="name '$name', $where"
    make_pair "$work/pair" flipped
    mv -- "$work/pair/source" "src/$name"
    mv -- "$work/pair/target" "$name"
    sides "$where" "src/$name" "$name"
    fk -- "$src" "$dst"
    expect_repaired "$what" "$dst" $size
    cmp -s -- "src/$name" "$name" || fail "$what: TARGET differs from SOURCE"
    [ "$(cat nl src/nl)" = $'unrelated\nunrelated' ] || fail "$what: the file 'nl' changed"
    rm -f -- "src/$name" "$name"
  done
done
cd "$work"
check_clean "hostile names" "$home"
injected=$(find "$work" -name injected)
[ -z "$injected" ] || fail "a name ran a command: $injected"
rm -rf "$home/src" "$home/nl"

# Kinds of TARGET, local and remote: a symlink, hard links, a block device, a FIFO, a directory.
loop_skipped=
for where in remote-source remote-target; do
  dir=$work/kinds/$where
  mkdir -p "$dir/real"
  make_pair "$dir" flipped
  mv "$dir/target" "$dir/real/file"
  ln -s real/file "$dir/target"
  sides "$where" "$dir/source" "$dir/target"
  for opt in "" --in-place; do
    what="$where, symlinked TARGET${opt:+, $opt}"
    flip "$dir/real/file" 5 $((7 * chunk + 100))
    fk $opt "$src" "$dst"
    expect_repaired "$what" "$dst" $size
    [ -L "$dir/target" ] && [ "$(readlink "$dir/target")" = real/file ] || fail "$what: the link is not the link it was"
    cmp -s "$dir/real/file" "$dir/source" || fail "$what: the file linked to differs from SOURCE"
    check_clean "$what" "$dir"
  done
  rm -f "$dir/target"

  what="$where, TARGET of 2 hard links"
  make_pair "$dir" flipped
  ln "$dir/target" "$dir/link"
  cp "$dir/target" "$dir.expected"
  fk "$src" "$dst"
  expect_failed "$what" "$dst" "2 hard links.*--in-place" "$dir/target" "$dir.expected"
  cmp -s "$dir/link" "$dir.expected" || fail "$what: the other link changed"
  fk --in-place "$src" "$dst"
  expect_repaired "$what, --in-place" "$dst" $size
  cmp -s "$dir/target" "$dir/source" && cmp -s "$dir/link" "$dir/source" || fail "$what, --in-place: a link differs from SOURCE"
  check_clean "$what" "$dir"
  rm -f "$dir/link"

  what="$where, a block device"
  head -c $((32 * chunk)) /dev/urandom > "$dir/source"
  cp "$dir/source" "$dir/disk.img"
  flip "$dir/disk.img" 5 $((9 * chunk))
  cp "$dir/disk.img" "$dir.expected"
  if [ -z "$is_root" ] || ! loop=$(losetup --find --show "$dir/disk.img" 2> "$log/err"); then
    [ -n "$loop_skipped" ] || skip "block device TARGET: no loop device here: $(cat "$log/err")"
    loop= loop_skipped=yes
  else
    sides "$where" "$dir/source" "$loop"
    fk "$src" "$dst"
    expect_failed "$what" "$dst" "is a block device: .*--in-place" "$loop" "$dir.expected"
    cmp -s "$loop" "$dir.expected" || fail "$what: the device changed"
    fk --in-place "$src" "$dst"
    expect_repaired "$what, --in-place" "$dst" $((32 * chunk)) $((2 * chunk))
    cmp -s "$loop" "$dir/source" || fail "$what, --in-place: the device differs from SOURCE"
    losetup -d "$loop"
    loop=
  fi
  rm -f "$dir/disk.img"

  mkfifo "$dir/fifo"
  mkdir "$dir/directory"
  for kind in fifo:FIFO directory:directory; do
    what="$where, a ${kind#*:} TARGET"
    sides "$where" "$dir/source" "$dir/${kind%:*}"
    fk "$src" "$dst"
    [ "$rc" -eq 1 ] && grep -q "is a ${kind#*:}: only a regular file" "$log/err" &&
      [ "$(cat "$log/out")" = "fixkit: FAILED; $dst is untouched" ] || fail "$what: status $rc: $(cat "$log/out" "$log/err")"
  done
  [ -p "$dir/fifo" ] && [ -z "$(ls -A "$dir/directory")" ] || fail "$where: the FIFO or the directory changed"
  check_clean "$where, kinds of TARGET" "$dir"
done

# Beside, TARGET's metadata is kept: owner and group, the set-user-ID bit, an ACL, a user xattr.
if [ -z "$is_root" ]; then
  skip "owner, group and set-user-ID bit: the test does not run as root"
else
  command -v setfacl > /dev/null || skip "ACL: setfacl is not installed (package acl)"
  command -v setfattr > /dev/null || skip "xattr: setfattr is not installed (package attr)"
  metadata() {
    stat -c '%u:%g %A' "$1"
    ! command -v getfacl > /dev/null || getfacl -cnp "$1"
    ! command -v getfattr > /dev/null || getfattr -d -m '^user\.' --absolute-names "$1" | tail -n +2
  }
  for where in remote-source remote-target; do
    what="$where, metadata"
    dir=$work/metadata/$where
    mkdir -p "$dir"
    make_pair "$dir" flipped
    chown 1234:5678 "$dir/target"
    chmod 4755 "$dir/target"
    ! command -v setfacl > /dev/null || setfacl -m u:4321:r "$dir/target"
    ! command -v setfattr > /dev/null || setfattr -n user.fixkit-test -v kept "$dir/target"
    before=$(metadata "$dir/target")
    sides "$where" "$dir/source" "$dir/target"
    fk "$src" "$dst"
    expect_repaired "$what" "$dst" $size
    cmp -s "$dir/target" "$dir/source" || fail "$what: TARGET differs from SOURCE"
    after=$(metadata "$dir/target")
    [ "$after" = "$before" ] || fail "$what: was $before, is $after"
    check_clean "$what" "$dir"
  done

  # Run as nobody on a file of another owner that nobody may write: the copy cannot take that
  # owner, so it does not take the set-user-ID bit either.
  what="run as nobody, set-user-ID TARGET of another owner"
  dir=$work/nobody
  mkdir -p "$dir" "$work/tmp/nobody"
  make_pair "$dir" flipped
  chown 1234:5678 "$dir/target"
  chmod 4777 "$dir/target"
  chmod 644 "$dir/source"
  chown 65534:65534 "$dir" "$work/tmp/nobody"
  # A copy in nobody's reach: the build may lie under a home only its owner may enter.
  mkdir -m 755 "$work/nobody-bin"
  install -m 755 "$fixkit" "$work/nobody-bin/fixkit"
  rc=0
  TMPDIR=$work/tmp/nobody timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$work/nobody-bin/fixkit" repair "$dir/source" "$dir/target" > "$log/out" 2> "$log/err" || rc=$?
  expect_repaired "$what" "$dir/target" $size
  cmp -s "$dir/target" "$dir/source" || fail "$what: TARGET differs from SOURCE"
  [ "$(stat -c %a "$dir/target")" = 777 ] || fail "$what: mode $(stat -c %a "$dir/target") owned by $(stat -c %u:%g "$dir/target"), not 777"
  TMPDIR=$work/tmp/nobody check_clean "$what" "$dir"
fi

# The remote login prints a banner and its working directory and moves to /: a remote path
# and --remote-bin relative to the remote home, or from ~/, still reach the files there.
dir=$home/chatty
mkdir "$dir"
make_pair "$dir" flipped
names_before=$(find "$work" -path "$log" -prune -o -print | LC_ALL=C sort)
for pair in "$dir/source $remote:chatty/target" "$dir/source $remote:~/chatty/target" "$remote:chatty/source $dir/target"; do
  flip "$dir/target" 5
  fk --ssh "$bin/ssh-chatty" --remote-bin bin ${pair% *} ${pair#* }
  expect_repaired "chatty login, ${pair#* }" "${pair#* }" $size
  cmp -s "$dir/target" "$dir/source" || fail "chatty login, ${pair#* }: TARGET differs from SOURCE"
done
check_clean "chatty login" "$dir"
[ "$(find "$work" -path "$log" -prune -o -print | LC_ALL=C sort)" = "$names_before" ] ||
  fail "chatty login: the files are not the ones there were"
rm -rf "$dir"

# One file named from both sides, the remote name relative to the remote home (the scratch
# dir's, not this side's): nothing to do, in a dry run too.
dir=$home/samefile
mkdir "$dir"
make_pair "$dir" same
for opt in "" -n; do
  fk $opt "$remote:samefile/source" "$dir/source"
  [ "$rc" -eq 0 ] && [ "$(cat "$log/out")" = "fixkit: $remote:samefile/source and $dir/source are the same file: nothing to do" ] ||
    fail "one file over a relative remote path${opt:+, $opt}: status $rc: $(cat "$log/out" "$log/err")"
done
# ... and a remote TARGET that is a symlink to SOURCE here.
ln -s source "$dir/link"
fk "$dir/source" "$remote:samefile/link"
[ "$rc" -eq 0 ] && [ "$(cat "$log/out")" = "fixkit: $dir/source and $remote:samefile/link are the same file: nothing to do" ] ||
  fail "a remote TARGET that links to SOURCE: status $rc: $(cat "$log/out" "$log/err")"
# --remote-bin from the remote home, written with ~/.
fk --remote-bin '~/bin' "$remote:samefile/source" "$dir/copy"
expect_repaired "--remote-bin ~/bin" "$dir/copy" $size $size
rm -rf "$dir"

# A link that goes quiet: held by the relay, it ends the repair after --timeout, naming the
# side that went quiet; beside TARGET is untouched.
dir=$work/quiet
mkdir "$dir"
make_pair "$dir" flipped
cp "$dir/target" "$dir.expected"
rm -f "$work/paused" "$work/go"
rc=0
FIXKIT_TEST_RELAY="--pause-after 20000 --marker $work/paused --go $work/go" \
  timeout 60 "$fixkit" repair --timeout 10 --ssh "$bin/ssh-relay" --remote-bin "$build" "$remote:$dir/source" "$dir/target" \
  > "$log/out" 2> "$log/err" || rc=$?
touch "$work/go"
[ -e "$work/paused" ] || fail "a quiet link: the link was never held"
expect_failed "a quiet link" "$dir/target" "nothing came from $remote for 10 s: it went quiet" "$dir/target" "$dir.expected"
check_clean "a quiet link" "$dir"

# Started with SIGHUP ignored, as nohup starts it: a hangup does not end the repair.
rm -f "$work/paused" "$work/go"
# (timeout handles SIGHUP itself, so it goes outside, and the shell inside ignores it.)
FIXKIT_TEST_RELAY="--pause-after 20000 --marker $work/paused --go $work/go" timeout 30 bash -c \
  'trap "" HUP; exec "$@"' - "$fixkit" repair --ssh "$bin/ssh-relay" --remote-bin "$build" "$remote:$dir/source" \
  "$dir/target" > "$log/out" 2> "$log/err" &
run=$!
for _ in $(seq 200); do [ ! -e "$work/paused" ] || break; sleep 0.05; done
if [ -e "$work/paused" ]; then
  read -r link_pid fixkit_pid < "$work/paused"
  kill -HUP "$fixkit_pid"
else
  fail "SIGHUP ignored at the start: the link was never held"
fi
touch "$work/go"
rc=0
wait "$run" || rc=$?
expect_repaired "SIGHUP ignored at the start" "$dir/target" $size
cmp -s "$dir/target" "$dir/source" || fail "SIGHUP ignored at the start: TARGET differs from SOURCE"
rm -rf "$dir" "$dir.expected"

# Before anything is read, a TARGET that cannot be replaced beside is refused: append-only,
# and one held by another repair.
dir=$work/unreplaceable
mkdir "$dir"
make_pair "$dir" flipped
cp "$dir/target" "$dir.expected"
if [ -n "$is_root" ] && chattr +a "$dir/target" 2> /dev/null; then
  fk "$remote:$dir/source" "$dir/target"
  chattr -a "$dir/target"
  expect_failed "append-only TARGET" "$dir/target" "cannot be replaced: it is append-only" "$dir/target" "$dir.expected"
else
  skip "append-only TARGET: chattr +a is refused here"
fi
flock "$dir/target" sleep 30 &
holder=$!
for _ in $(seq 100); do ! flock -n "$dir/target" true 2> /dev/null || { sleep 0.05; continue; }; break; done
fk "$remote:$dir/source" "$dir/target"
kill "$holder" 2> /dev/null || true
wait "$holder" 2> /dev/null || true
expect_failed "TARGET held by another repair" "$dir/target" "is locked by another program" "$dir/target" "$dir.expected"
check_clean "TARGET that cannot be replaced" "$dir"
rm -rf "$dir" "$dir.expected"

# A block device larger than SOURCE takes SOURCE in its first bytes and keeps the rest; one
# smaller than SOURCE is refused untouched.
dir=$work/device
mkdir "$dir"
head -c $((32 * chunk)) /dev/urandom > "$dir/disk.img"
cp "$dir/disk.img" "$dir/disk.was"
head -c $((20 * chunk + 999)) /dev/urandom > "$dir/small"
head -c $((40 * chunk)) /dev/urandom > "$dir/large"
if [ -z "$is_root" ] || ! loop=$(losetup --find --show "$dir/disk.img" 2> "$log/err"); then
  skip "block device larger and smaller than SOURCE: no loop device here: $(cat "$log/err")"
  loop=
else
  fk --in-place "$remote:$dir/large" "$loop"
  expect_failed "a block device smaller than SOURCE" "$loop" "a block device of 1.0 MiB .*cannot take SOURCE's" "$loop" "$dir/disk.was" in-place
  fk --in-place "$remote:$dir/small" "$loop"
  expect_repaired "a block device larger than SOURCE" "$loop" $((20 * chunk + 999))
  grep -q "; $loop is a device of 1.0 MiB (1048576 bytes): its last 383.0 KiB (392217 bytes), past SOURCE's size, were left as they were" "$log/out" ||
    fail "a block device larger than SOURCE: verdict: $(cat "$log/out")"
  cmp -s -n $((20 * chunk + 999)) "$loop" "$dir/small" || fail "a block device larger than SOURCE: its first bytes are not SOURCE"
  cmp -s -i $((20 * chunk + 999)) "$loop" "$dir/disk.was" || fail "a block device larger than SOURCE: the rest changed"
  # Once repaired, it compares equal: the chunk where SOURCE ends is compared over SOURCE's bytes.
  fk -n "$remote:$dir/small" "$loop"
  [ "$rc" -eq 0 ] && [[ $(cat "$log/out") == "fixkit: dry run: 0 of 21 chunks of $loop differ from $remote:$dir/small, 0 bytes; "* ]] ||
    fail "a block device larger than SOURCE, repaired, -n: status $rc: $(cat "$log/out" "$log/err")"
  losetup -d "$loop"
  loop=
fi
rm -rf "$dir"

# TMPDIR on a 1 MB tmpfs on both sides, and a 200 MB SOURCE of which half reached TARGET:
# nothing is staged there.
if [ -z "$is_root" ] || ! { mkdir "$work/small" && mount -t tmpfs -o size=1m tmpfs "$work/small" 2> "$log/err"; }; then
  skip "TMPDIR on a small tmpfs: cannot mount one here: $(cat "$log/err")"
else
  mounts+=("$work/small")
  mkdir "$work/small/local" "$work/small/remote"
  dir=$work/big
  mkdir "$dir"
  head -c 200M /dev/urandom > "$dir/source"
  head -c 100M "$dir/source" > "$dir/target"
  TMPDIR=$work/small/local FIXKIT_TEST_REMOTE_TMPDIR=$work/small/remote fk "$dir/source" "$remote:$dir/target"
  expect_repaired "TMPDIR on a 1 MB tmpfs" "$remote:$dir/target" $((200 << 20)) $((100 << 20))
  cmp -s "$dir/target" "$dir/source" || fail "TMPDIR on a 1 MB tmpfs: TARGET differs from SOURCE"
  TMPDIR=$work/small/local FIXKIT_TEST_REMOTE_TMPDIR=$work/small/remote check_clean "TMPDIR on a 1 MB tmpfs" "$dir"
  rm -rf "$dir"
fi

# Faults in mid-run. The relay holds the link after a MiB has passed, the fault strikes, and
# the link goes on. Each ends with status 1 and the reason; beside TARGET is untouched, in
# place the same command run again finishes it; nothing is left.
# make_fault_pair DIR [CHUNKS]: 128 chunks (4 MiB) unless told; TARGET's first 2 chunks
# right, all others wrong.
make_fault_pair() {
  local chunks=${2:-128}
  head -c $((chunks * chunk)) /dev/urandom > "$1/source"
  { head -c $((2 * chunk)) "$1/source"; head -c $(((chunks - 2) * chunk)) /dev/urandom; } > "$1/target"
  cp "$1/target" "$1.expected"
}
# A fault in mid-run must strike while SOURCE is still being read: its side must not have
# sent it all into the pipes and socket buffers between the two ends before the link is held.
mid_run_chunks=1024
declare -A reasons=([source-changed]="changed while the repair ran|does not match its digest"
  [target-changed]="changed while the repair ran" [killed]="lost|ended unexpectedly"
  [SIGTERM]="interrupted by SIGTERM" [SIGINT]="interrupted by SIGINT")
for fault in source-changed target-changed killed SIGTERM SIGINT; do
  for where in remote-source remote-target; do
    for mode in beside in-place; do
      what="$fault, $where, $mode"
      dir=$work/faults/$fault-$where-$mode
      mkdir -p "$dir"
      make_fault_pair "$dir" "$mid_run_chunks"
      sides "$where" "$dir/source" "$dir/target"
      opt=
      [ "$mode" = beside ] || opt=--in-place
      rm -f "$work/paused" "$work/go"
      FIXKIT_TEST_RELAY="--pause-after $((1 << 20)) --marker $work/paused --go $work/go" \
        timeout 30 "$fixkit" repair --ssh "$bin/ssh-relay" --remote-bin "$build" $opt "$src" "$dst" \
        > "$log/out" 2> "$log/err" &
      run=$!
      for _ in $(seq 200); do [ ! -e "$work/paused" ] || break; sleep 0.05; done
      if [ -e "$work/paused" ]; then
        read -r link_pid fixkit_pid < "$work/paused"
        case $fault in
        source-changed) flip "$dir/source" 5 ;;
        target-changed) flip "$dir/target" 5; flip "$dir.expected" 5 ;;
        killed) kill -KILL "$link_pid" ;;
        SIG*) kill -s "$fault" "$fixkit_pid" ;;
        esac
      else
        fail "$what: the link was never held"
      fi
      touch "$work/go"
      rc=0
      wait "$run" || rc=$?
      expect_failed "$what" "$dst" "${reasons[$fault]}" "$dir/target" "$dir.expected" "$mode"
      [ "$rc" -ne 0 ] || cmp -s "$dir/target" "$dir/source" || fail "$what: said repaired, but TARGET differs from SOURCE"
      if [ "$mode" = in-place ]; then
        wait_remote
        fk --in-place "$src" "$dst"
        expect_repaired "$what, run again" "$dst" $((mid_run_chunks * chunk))
        cmp -s "$dir/target" "$dir/source" || fail "$what, run again: TARGET differs from SOURCE"
      fi
      check_clean "$what" "$dir"
      rm -rf "$dir"
    done
  done
done

# The link lost while the TARGET side's word on the outcome is on its way: it may have
# replaced TARGET, so its state is not known, status 4, with a shell-quoted command to check.
dir=$work/faults/lost-result
mkdir -p "$dir"
make_fault_pair "$dir"
cp "$dir/target" "$dir/target.was"
FIXKIT_TEST_RELAY="--count $work/count" fk --ssh "$bin/ssh-relay" "$dir/source" "$remote:$dir/target"
expect_repaired "lost result, a first run to count the bytes" "$remote:$dir/target" $((128 * chunk))
cp "$dir/target.was" "$dir/target"
rm -f "$work/paused" "$work/go"
FIXKIT_TEST_RELAY="--pause-after $(($(cat "$work/count") - 3)) --marker $work/paused --go $work/go --pid-file $work/relay" \
  timeout 30 "$fixkit" repair --ssh "$bin/ssh-relay" --remote-bin "$build" "$dir/source" "$remote:$dir/target" \
  > "$log/out" 2> "$log/err" &
run=$!
for _ in $(seq 200); do [ ! -e "$work/paused" ] || break; sleep 0.05; done
if [ -e "$work/paused" ]; then
  # The relay itself, so that what it holds never arrives.
  kill -KILL "$(cat "$work/relay")"
else
  fail "lost result: the link was never held"
fi
touch "$work/go"
rc=0
wait "$run" || rc=$?
[ "$rc" -eq 4 ] && [ "$(cat "$log/out")" = "fixkit: FAILED; the connection ended while $remote:$dir/target was being replaced, so its state is not known: run fixkit repair -n '$dir/source' '$remote:$dir/target' to check" ] ||
  fail "lost result: status $rc: $(cat "$log/out" "$log/err")"
wait_remote
rm -rf "$dir"

# The link cut while the chunks and SOURCE's end still wait in fixkit's pipe, never sent: the
# TARGET side cannot have replaced TARGET, so beside it is untouched, status 1 (the chunks were
# carried raw, frame 6).
dir=$work/faults/unsent-end
mkdir -p "$dir"
make_pair "$dir" flipped
cp "$dir/target" "$dir/target.was"
rm -f "$work/paused" "$work/go"
FIXKIT_TEST_RELAY="--hold-out-at 6 --marker $work/paused --go $work/go --pid-file $work/relay" \
  timeout 30 "$fixkit" repair --compress=0 --ssh "$bin/ssh-relay" --remote-bin "$build" "$dir/source" "$remote:$dir/target" \
  > "$log/out" 2> "$log/err" &
run=$!
for _ in $(seq 200); do [ ! -e "$work/paused" ] || break; sleep 0.05; done
if [ -e "$work/paused" ]; then
  sleep 1 # for the rest to be written into the pipe, and the outcome waited for
  kill -KILL "$(cat "$work/relay")"
else
  fail "unsent end: the link was never held"
fi
touch "$work/go"
rc=0
wait "$run" || rc=$?
expect_failed "unsent end" "$remote:$dir/target" "connection to $remote lost" "$dir/target" "$dir/target.was"
wait_remote
rm -rf "$dir"

# Faults of the place and the peer: a full disk on TARGET's side (in place needs no room), a
# fixkit of another protocol, a slow link.
for where in remote-source remote-target; do
  # TARGET of 4 MiB on a tmpfs of 6: no room for the copy beside it.
  dir=$work/faults/disk-$where
  mkdir -p "$dir/disk"
  if [ -z "$is_root" ] || ! mount -t tmpfs -o size=6m tmpfs "$dir/disk" 2> "$log/err"; then
    skip "full disk: cannot mount a tmpfs here: $(cat "$log/err")"
  else
    mounts+=("$dir/disk")
    make_fault_pair "$dir"
    mv "$dir/target" "$dir/disk/target"
    sides "$where" "$dir/source" "$dir/disk/target"
    fk "$src" "$dst"
    expect_failed "$where, full disk" "$dst" "No space left on device" "$dir/disk/target" "$dir.expected"
    check_clean "$where, full disk" "$dir"
    fk --in-place "$src" "$dst"
    expect_repaired "$where, full disk, --in-place" "$dst" $((128 * chunk))
    cmp -s "$dir/disk/target" "$dir/source" || fail "$where, full disk, --in-place: TARGET differs from SOURCE"
    check_clean "$where, full disk, --in-place" "$dir"
    umount "$dir/disk"
    unset 'mounts[-1]'
  fi

  dir=$work/faults/peer-$where
  mkdir -p "$dir"
  make_fault_pair "$dir"
  sides "$where" "$dir/source" "$dir/target"
  fk --remote-bin "$work/fakebin" "$src" "$dst"
  expect_failed "$where, protocol 99 at the other end" "$dst" "$remote speaks protocol 99 \(fixkit 9.9.9\)" "$dir/target" "$dir.expected"
  check_clean "$where, protocol 99 at the other end" "$dir"

  # 4 MiB at 4 MB/s: a second at least.
  began=$(date +%s%N)
  FIXKIT_TEST_RELAY="--rate 4000000" fk --ssh "$bin/ssh-relay" "$src" "$dst"
  took=$((($(date +%s%N) - began) / 1000000))
  expect_repaired "$where, slow link" "$dst" $((128 * chunk)) $((126 * chunk))
  [ "$took" -ge 900 ] || fail "$where, slow link: done in $took ms, so the link was not slow"
  cmp -s "$dir/target" "$dir/source" || fail "$where, slow link: TARGET differs from SOURCE"
  check_clean "$where, slow link" "$dir"
  rm -rf "$dir"
done

echo "took $((SECONDS - started)) s"
[ $status -ne 0 ] || echo "every case as expected"
exit $status
