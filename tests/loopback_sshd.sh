# Sourced by the tests and benchmarks that repair over ssh: start_loopback_sshd DIR [LINE...]
# starts an sshd on 127.0.0.1 only, on a free port, with throwaway host and user keys and a
# config of its own in DIR, each LINE added to that config; it sets sshd_pid and port, and
# leaves user_key in DIR for the client. The caller stops it (kill "$sshd_pid").
start_loopback_sshd() {
  local dir=$1 line
  shift
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  {
    cat <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
StrictModes no
CONFIG
    for line; do echo "$line"; done
  } > "$dir/sshd_config"
  [ "$(id -u)" -ne 0 ] || [ -d /run/sshd ] || mkdir /run/sshd # sshd's privilege separation needs it
  /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
  sshd_pid=$!
}

# login_or_skip DIR SSH REMOTE: waits until SSH logs in to REMOTE at the sshd that
# start_loopback_sshd DIR started; where that sshd has died or the login is refused, the
# test is skipped (status 77) with the reason.
login_or_skip() {
  local dir=$1 ssh=$2 remote=$3
  for _ in $(seq 50); do
    "$ssh" -- "$remote" true 2> /dev/null < /dev/null && return 0
    kill -0 "$sshd_pid" 2> /dev/null || { echo "SKIP: sshd cannot start here: $(tail -n 3 "$dir/sshd.log")"; exit 77; }
    sleep 0.1
  done
  "$ssh" -- "$remote" true < /dev/null || { echo "SKIP: cannot log in to the test sshd"; exit 77; }
}
