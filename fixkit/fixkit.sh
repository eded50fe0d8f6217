#!/bin/sh
# fixkit repair SOURCE TARGET: the whole repair in one command, over ssh where one side is
# another machine, with the check built in. It runs sumscan, fixcut and fixweave as a user
# would, in private temporary directories, carries their files through the ssh connection,
# and replaces TARGET only once a second listing finds no chunk that differs.
set -u
set -f # words split from --ssh are never globbed

VERSION='@PROJECT_VERSION@'
SELF=$(basename -- "$0")
HERE=$(dirname -- "$0")

usage() {
    cat <<EOF
usage: $SELF repair [--keep] [--quiet] [--ssh COMMAND] [--remote-bin DIR] SOURCE TARGET
       $SELF --help | --version
Repairs TARGET, a damaged copy of SOURCE, by moving only the 32 KiB chunks that differ.
SOURCE and TARGET are local paths or [user@]host:path, at most one of them remote; a
remote side is reached by ssh, and carries its files through that connection.

  --keep            leave TARGET as it is and the verified repair beside it, TARGET_fixed
  --quiet           print only errors and the verdict
  --ssh COMMAND     the ssh command and its options (default: \$FIXKIT_SSH, or ssh)
  --remote-bin DIR  where sumscan, fixcut and fixweave are on the remote side
                    (default: its PATH)

TARGET is replaced, keeping its permission bits, only when the check holds: the repaired
copy listed again and compared with SOURCE shows no broken chunk. The manual: man fixkit
EOF
}

say() { [ "$quiet" = 1 ] || printf '%s\n' "$*"; }
# Single-quoted for a POSIX shell on the remote side: the word arrives as it is, whatever
# it holds, and runs nothing.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
seconds_since() { t=$(( $(now_ms) - $1 )); printf '%d.%d s' $(( t / 1000 )) $(( t % 1000 / 100 )); }

quiet=0
keep=0
ssh_command=${FIXKIT_SSH:-ssh}
remote_bin=
case ${1-} in
--help) usage; exit 0 ;;
--version) echo "fixkit $VERSION"; exit 0 ;;
repair) shift ;;
*) usage; exit 2 ;;
esac
while [ $# -gt 0 ]; do
    case $1 in
    --keep) keep=1 ;;
    --quiet) quiet=1 ;;
    --ssh) [ $# -ge 2 ] || { usage; exit 2; }; ssh_command=$2; shift ;;
    --remote-bin) [ $# -ge 2 ] || { usage; exit 2; }; remote_bin=$2; shift ;;
    --) shift; break ;;
    -?*) echo "$SELF: unknown option '$1'"; usage; exit 2 ;;
    *) break ;;
    esac
    shift
done
[ $# -eq 2 ] || { usage; exit 2; }

# scp's form: a colon before any slash makes the part in front of it a host.
host_of() { case $1 in /*|./*|../*) ;; *:*) h=${1%%:*}; case $h in */*) ;; *) printf '%s' "$h" ;; esac ;; esac; }
path_of() { if [ -n "$(host_of "$1")" ]; then printf '%s' "${1#*:}"; else printf '%s' "$1"; fi; }
source_host=$(host_of "$1")
source_path=$(path_of "$1")
target_host=$(host_of "$2")
target_path=$(path_of "$2")
if [ -n "$source_host" ] && [ -n "$target_host" ]; then
    echo "$SELF: at most one of SOURCE and TARGET may be remote"
    exit 2
fi
if [ -z "$source_path" ] || [ -z "$target_path" ]; then
    usage
    exit 2
fi

# where: "" for this machine, else the host. Commands there are one string for its shell.
on() {
    where=$1
    shift
    if [ -z "$where" ]; then
        sh -c "$*"
    else
        # shellcheck disable=SC2086
        $ssh_command -- "$where" "$*"
    fi
}
side_name() { if [ -z "$1" ]; then echo "this machine"; else echo "$1"; fi; }
program() { # the path of a program, quoted, on side $1
    if [ -z "$1" ]; then
        if [ -x "$HERE/$2" ]; then quote "$HERE/$2"; else quote "$2"; fi
    elif [ -n "$remote_bin" ]; then
        quote "$remote_bin/$2"
    else
        quote "$2"
    fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/fixkit-repair.XXXXXX") || exit 1
remote_host=$source_host$target_host

# Every step's ssh goes through one connection, where the command is OpenSSH's: its master
# ends with the run, or by itself a minute after the last use.
multiplexed=0
control=$work/ssh
case ${ssh_command%% *} in
ssh | */ssh)
    case $control in
    *[[:space:]]*) ;;
    *) if [ ${#control} -lt 90 ]; then
           ssh_command="$ssh_command -o ControlMaster=auto -o ControlPath=$control -o ControlPersist=60"
           multiplexed=1
       fi ;;
    esac ;;
esac
remote_tmp=
fixed_made=

cleanup() {
    if [ -n "$remote_tmp" ]; then
        on "$remote_host" "rm -rf -- $(quote "$remote_tmp")" < /dev/null > /dev/null 2>&1
    fi
    if [ -n "$fixed_made" ]; then # a repair that did not hold is no repair
        on "$target_host" "rm -f -- $(quote "$fixed_made")" < /dev/null > /dev/null 2>&1
    fi
    if [ "$multiplexed" = 1 ] && [ -n "$remote_host" ]; then
        # shellcheck disable=SC2086
        $ssh_command -O exit -- "$remote_host" < /dev/null > /dev/null 2>&1
    fi
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() { # step, then what went wrong
    printf '%s: failed at %s: %s\n' "$SELF" "$1" "$2"
    printf '%s: FAILED; %s is untouched\n' "$SELF" "$target_arg"
    exit 1
}
target_arg=$2

# The programs' own messages, without the progress that runs before them.
messages() { tr '\r' '\n' < "$1" | grep -E '^(ERROR|WARNING|usage)' | tr '\n' ' ' | sed 's/ $//'; }

# Runs a program on a side in its working directory; its output goes to a file, and to the
# terminal as it comes when that is one.
run_step() { # side, directory, output file, command
    side=$1 directory=$2 output=$3
    shift 3
    if [ "$quiet" = 0 ] && [ -t 1 ]; then
        # A pipeline's status is tee's: the program's comes back through a file.
        { on "$side" "cd -- $(quote "$directory") && $*" < /dev/null 2>&1; echo $? > "$output.status"; } |
            tee "$output"
        printf '\n'
        status=$(cat "$output.status")
    else
        on "$side" "cd -- $(quote "$directory") && $*" < /dev/null > "$output" 2>&1
        status=$?
    fi
    return "$status"
}

# Absolute paths, since the programs run in the temporary directories; a remote relative
# path is relative to the remote home directory, where ssh starts.
absolute() { # side, path
    case $2 in
    /*) printf '%s' "$2" ;;
    *) if [ -z "$1" ]; then printf '%s/%s' "$(pwd)" "$2"; else printf '%s/%s' "$remote_home" "$2"; fi ;;
    esac
}

total_start=$(now_ms)
if [ -n "$remote_host" ]; then
    step="the connection to $remote_host"
    [ "$quiet" = 1 ] || printf '%s: 0/5 connecting to %s\n' "$SELF" "$remote_host"
    # One round trip: the temporary directory, then the home directory that ssh starts in.
    on "$remote_host" 'mktemp -d "${TMPDIR:-/tmp}/fixkit-repair.XXXXXX" && pwd' < /dev/null \
        > "$work/remote" 2> "$work/ssh.err"
    remote_tmp=$(sed -n 1p "$work/remote")
    remote_home=$(sed -n 2p "$work/remote")
    [ -n "$remote_tmp" ] || fail "$step" "$(tail -n 1 "$work/ssh.err")"
    case $remote_bin in
    "" | /*) ;;
    *) remote_bin=$remote_home/$remote_bin ;;
    esac
    # Another: the first program that is not there, or nothing.
    if [ -n "$remote_bin" ]; then found="test -x"; else found="command -v"; fi
    missing=$(on "$remote_host" "for p in $(program "$remote_host" sumscan) $(program "$remote_host" fixcut) \
        $(program "$remote_host" fixweave); do $found \"\$p\" > /dev/null 2>&1 || { echo \"\$p\"; exit; }; done; echo ''" \
        < /dev/null 2> "$work/ssh.err") || fail "$step" "$(tail -n 1 "$work/ssh.err")"
    [ -z "$missing" ] ||
        fail "$step" "${missing##*/} is not found on $remote_host$( [ -n "$remote_bin" ] && echo " in $remote_bin" || echo "'s PATH (see --remote-bin)")"
fi
source_abs=$(absolute "$source_host" "$source_path")
target_abs=$(absolute "$target_host" "$target_path")
fixed_abs=${target_abs}_fixed
dir_of() { if [ -z "$1" ]; then echo "$work/$2"; else echo "$remote_tmp/$2"; fi; }
mkdir "$work/source" "$work/target" "$work/out"
if [ -n "$remote_host" ]; then
    on "$remote_host" "mkdir -- $(quote "$remote_tmp/source") $(quote "$remote_tmp/target")" < /dev/null
fi
source_dir=$(dir_of "$source_host" source)
target_dir=$(dir_of "$target_host" target)

# Carries all the files of one side's directory to the other's, as a tar stream through the
# ssh connection where one side is remote. Sets carried_now to their bytes.
carried=0
carry() { # from side, from dir, to side, to dir
    if [ -z "$1" ]; then
        counted=$2 # holds just what is carried
        if [ -z "$3" ]; then
            (cd -- "$2" && tar cf - .) | (cd -- "$4" && tar xf -) || return 1
        else
            (cd -- "$2" && tar cf - .) | on "$3" "cd -- $(quote "$4") && tar xf -" || return 1
        fi
    else
        counted=$work/in
        rm -rf -- "$counted" && mkdir -- "$counted" || return 1
        on "$1" "cd -- $(quote "$2") && tar cf - ." < /dev/null | (cd -- "$counted" && tar xf -) || return 1
        (cd -- "$counted" && tar cf - .) | (cd -- "$4" && tar xf -) || return 1
    fi
    carried_now=$(cd -- "$counted" && find . -type f -exec cat {} + | wc -c)
    carried=$(( carried + carried_now ))
}
clear_dir() { on "$1" "cd -- $(quote "$2") && rm -f -- ./hashlist ./*.fix" < /dev/null; }
count_pieces() { on "$1" "cd -- $(quote "$2") && ls | grep -c '\\.fix\$'" < /dev/null; }

sumscan_on_target() { # file, step
    t0=$(now_ms)
    run_step "$target_host" "$target_dir" "$work/out/sumscan" "$(program "$target_host" sumscan) $(quote "$1")" ||
        fail "$2 (sumscan on $(side_name "$target_host"))" "$(messages "$work/out/sumscan")"
    took=$(seconds_since "$t0")
}
fixcut_on_source() { # step; sets broken and total
    carry "$target_host" "$target_dir" "$source_host" "$source_dir" ||
        fail "$1 (carrying hashlist to $(side_name "$source_host"))" "the transfer failed"
    t0=$(now_ms)
    run_step "$source_host" "$source_dir" "$work/out/fixcut" "$(program "$source_host" fixcut) $(quote "$source_abs")" ||
        fail "$1 (fixcut on $(side_name "$source_host"))" "$(messages "$work/out/fixcut")"
    took=$(seconds_since "$t0")
    broken=$(tr '\r' '\n' < "$work/out/fixcut" | sed -n 's/^broken chunks: //p')
    total=$(tr '\r' '\n' < "$work/out/fixcut" | sed -n 's/^total chunks: //p')
    on "$source_host" "rm -f -- $(quote "$source_dir/hashlist")" < /dev/null
}

# 1: list the damaged copy. 2: carry the list over and cut the pieces that differ.
sumscan_on_target "$target_abs" "step 1/5"
say "$SELF: 1/5 sumscan '$target_abs' on $(side_name "$target_host"): $took"
fixcut_on_source "step 2/5"
say "$SELF: 2/5 hashlist carried to $(side_name "$source_host"), $carried_now bytes;" \
    "fixcut '$source_abs' there: $took, $broken of $total chunks differ"

# 3: carry the pieces back and splice them in.
carry "$source_host" "$source_dir" "$target_host" "$target_dir" ||
    fail "step 3/5 (carrying the pieces to $(side_name "$target_host"))" "the transfer failed"
pieces_bytes=$carried_now
t0=$(now_ms)
run_step "$target_host" "$target_dir" "$work/out/fixweave" "$(program "$target_host" fixweave) $(quote "$target_abs")" ||
    fail "step 3/5 (fixweave on $(side_name "$target_host"))" "$(messages "$work/out/fixweave")"
fixed_made=$fixed_abs
say "$SELF: 3/5 $broken pieces carried to $(side_name "$target_host"), $pieces_bytes bytes;" \
    "fixweave '$target_abs' there: $(seconds_since "$t0")"

# 4: the check. The repaired copy, listed and cut again, must show no chunk that differs.
check_start=$(now_ms)
clear_dir "$target_host" "$target_dir"
clear_dir "$source_host" "$source_dir"
sumscan_on_target "$fixed_abs" "step 4/5, the check"
fixcut_on_source "step 4/5, the check"
pieces=$(count_pieces "$source_host" "$source_dir")
if [ "$broken" != 0 ] || [ "${pieces:-1}" != 0 ]; then
    fail "step 4/5, the check" "the repaired copy still differs from SOURCE in ${broken:-some} of ${total:-its} chunks"
fi
say "$SELF: 4/5 check: '$fixed_abs' listed, its hashlist carried ($carried_now bytes) and cut:" \
    "0 of $total chunks differ: $(seconds_since "$check_start")"

# 5: the repaired copy takes the damaged one's place, by a rename in its own directory.
size=$(on "$target_host" "wc -c < $(quote "$fixed_abs")" < /dev/null | tr -d ' ')
if [ "$keep" = 1 ]; then
    fixed_made=
    say "$SELF: 5/5 kept '$target_abs' and beside it the verified repair '$fixed_abs'"
else
    on "$target_host" "chmod \"\$(stat -c %a -- $(quote "$target_abs"))\" -- $(quote "$fixed_abs") &&
        mv -f -- $(quote "$fixed_abs") $(quote "$target_abs")" < /dev/null ||
        fail "step 5/5 (the replacement)" "'$fixed_abs' could not be renamed over '$target_abs'"
    fixed_made=
    say "$SELF: 5/5 '$target_abs' replaced by its verified repair"
fi
percent=$(awk -v c="$carried" -v s="$size" 'BEGIN { if (s > 0) printf "%.2f", 100 * c / s; else print "0" }')
printf '%s: repaired %s in %s: %s bytes carried for a file of %s bytes (%s%%)\n' \
    "$SELF" "$target_arg" "$(seconds_since "$total_start")" "$carried" "$size" "$percent"
exit 0
