#!/usr/bin/env bash
# fixkit repair -r with a selection of the tree's entries, here (tree_select_test.sh BUILD
# local) or over the test sshd both ways (BUILD ssh): patterns leave entries out of the repair
# and of --delete; a list takes only its paths, and a list that names what is no path from
# the root is refused by its line before anything is touched; N shards, one after another or
# all at once, make the tree one run makes, each entry told by one shard alone.
set -euo pipefail
source "$(dirname "$0")/tree_support.sh" "$@"

files=(a/x.c a/x.o a/b/y.c a/b/y.o build/out.bin top.o docs/readme)
extras=(a/extra.o a/b/extra.c build/extra only_t/f extra.o)

# S holds "new:PATH" in each file, T "old:PATH", and T has the extras besides.
fixture() {
  local f
  for f in "${files[@]}"; do
    mkdir -p "$dir/S/$(dirname "$f")" "$dir/T/$(dirname "$f")"
    echo "new:$f" > "$dir/S/$f"
    echo "old:$f" > "$dir/T/$f"
  done
  for f in "${extras[@]}"; do
    mkdir -p "$dir/T/$(dirname "$f")"
    echo "extra:$f" > "$dir/T/$f"
  done
  ln -s a "$dir/S/link"
}

# What each file of T holds after the run: new (S's), old (T's kept), gone, or kept (an
# extra left); PATH=STATE words, every file and extra named.
states_are() {
  local want got f state
  for want; do
    f=${want%%=*} state=${want#*=}
    if [ ! -e "$dir/T/$f" ]; then got=gone
    elif [ "$(cat "$dir/T/$f")" = "new:$f" ]; then got=new
    elif [ "$(cat "$dir/T/$f")" = "old:$f" ]; then got=old
    else got=kept; fi
    [ "$got" = "$state" ] || { echo "$f is $got, not $state"; return 1; }
  done
}

# Shard K of N of the repair of $dir/S into $dir/T, with --delete: what it told in
# $dir.K.out, its status in $dir.K.rc.
shard() {
  local src=$dir/S tgt=$dir/T rc=0
  case $1 in
  pull) src=$remote:$src ;;
  push) tgt=$remote:$tgt ;;
  esac
  timeout 120 "$fixkit" repair --ssh "$work/ssh" --remote-bin "$build" -r --delete --shard "$2/$3" "$src" "$tgt" \
    < /dev/null > "$dir.$2.out" 2> "$dir.$2.err" || rc=$?
  echo "$rc" > "$dir.$2.rc"
}

# Patterns, a case a row: its name, the options, then each file's state after a run with
# --delete (the files and extras in the order above).
patterns=$work/patterns
printf '# built\n\n+ top.o\n*.o\n' > "$patterns"
for way in "${ways[@]}"; do
  while IFS='|' read -r name options want; do
    [ -n "$name" ] || continue
    new_case patterns "$way-$name"
    fixture
    eval "run $way -r --delete $options"
    [ "$rc" = 0 ] || { fail "$way $name: status $rc: $out $err"; continue; }
    # shellcheck disable=SC2086
    why=$(states_are $want) || fail "$way $name: $why: $out"
    [ -L "$dir/T/link" ] || fail "$way $name: the symlink was not made"
  done << ROWS
name_anywhere|--exclude '*.o'|a/x.c=new a/x.o=old a/b/y.c=new a/b/y.o=old build/out.bin=new top.o=old docs/readme=new a/extra.o=kept a/b/extra.c=gone build/extra=gone only_t/f=gone extra.o=kept
first_match_wins|--include y.o --exclude '*.o'|a/x.o=old a/b/y.o=new top.o=old a/extra.o=kept a/b/extra.c=gone extra.o=kept
directory_only|--exclude 'build/' --exclude 'docs/readme/'|build/out.bin=old build/extra=kept docs/readme=new a/x.o=new only_t/f=gone
across_directories|--exclude 'a/**.o'|a/x.o=old a/b/y.o=old a/extra.o=kept top.o=new extra.o=gone a/x.c=new
a_whole_directory|--exclude '**/b'|a/b/y.c=old a/b/y.o=old a/b/extra.c=kept a/x.c=new a/extra.o=gone
from_the_root|--exclude /top.o --exclude 'a/*.c'|top.o=old a/x.c=old a/b/y.c=new a/x.o=new extra.o=gone
from_a_file|--exclude-from '$patterns'|top.o=new a/x.o=old a/b/y.o=old a/x.c=new extra.o=kept
ROWS

  # A list: only its paths and what lies beneath a listed directory; what TARGET alone has
  # is removed only there.
  new_case list "$way"
  fixture
  printf './a/x.c\nbuild/\n\ndocs/none\n' > "$dir/list"
  run "$way" -r --delete --files-from "$dir/list"
  [ "$rc" = 1 ] && [[ "$out" == *"FAILED  "*"'docs/none' is not in SOURCE  docs/none"* ]] ||
    fail "$way list: status $rc, no failure of docs/none: $out $err"
  why=$(states_are a/x.c=new a/x.o=old a/b/y.c=old build/out.bin=new build/extra=gone top.o=old docs/readme=old \
    a/extra.o=kept only_t/f=kept extra.o=kept) || fail "$way list: $why: $out"
  [ ! -e "$dir/T/link" ] || fail "$way list: an entry not listed was made"
  printf 'a/b/y.o\0top.o\0' > "$dir/list0"
  run "$way" -r --files-from "$dir/list0" --from0
  [ "$rc" = 0 ] && why=$(states_are a/b/y.o=new top.o=new a/b/y.c=old) || fail "$way list --from0: status $rc: $why $out $err"
  # Beneath a listed directory, a pattern still chooses.
  new_case list_pattern "$way"
  fixture
  printf 'a\n' > "$dir/list"
  run "$way" -r --files-from "$dir/list" --exclude '*.c'
  [ "$rc" = 0 ] && why=$(states_are a/x.o=new a/x.c=old a/b/y.c=old a/b/y.o=new) ||
    fail "$way list and pattern: status $rc: $why $out $err"

  # Shards one after another, then all at once into an empty TARGET: the tree one run makes,
  # every entry told once.
  for at_once in no yes; do
    new_case shards "$way-$at_once"
    fixture
    mkdir -p "$dir/S/e/m/p/t/y" "$dir/S/deep/er"
    head -c 300000 /dev/urandom > "$dir/S/deep/er/big"
    [ "$at_once" = no ] || rm -rf "$dir/T"
    jobs=()
    for k in 0 1 2; do
      if [ "$at_once" = yes ]; then shard "$way" $k 3 & jobs+=($!); else shard "$way" $k 3; fi
    done
    [ ${#jobs[@]} = 0 ] || wait "${jobs[@]}"
    for k in 0 1 2; do
      [ "$(cat "$dir.$k.rc")" = 0 ] || fail "$way shards $at_once: shard $k status $(cat "$dir.$k.rc"): $(cat "$dir.$k.out" "$dir.$k.err" 2> /dev/null)"
    done
    why=$(same_trees) || fail "$way shards $at_once: $why"
    [ -d "$dir/T/e/m/p/t/y" ] && [ ! -e "$dir/T/only_t" ] && [ ! -e "$dir/T/extra.o" ] ||
      fail "$way shards $at_once: an empty directory missing or an extra left"
    told=$(cat "$dir".[012].out | grep -v '^fixkit: ' | sed 's/.*  //' | sort)
    [ -z "$(uniq -d <<< "$told")" ] || fail "$way shards $at_once: told twice: $(uniq -d <<< "$told")"
    # A directory another shard's run made first is found there by its own: told at most once.
    made=(deep/er/big link a/x.c)
    [ "$at_once" = no ] || made+=(a/b/y.o docs/readme)
    for f in "${made[@]}"; do
      grep -qxF "$f" <<< "$told" || fail "$way shards $at_once: $f told by no shard: $told"
    done
    [ "$at_once" = yes ] || { [ "$(grep -c '^deleted' <<< "$(cat "$dir".[012].out)")" = 5 ] ||
      fail "$way shards: not each extra deleted once: $(cat "$dir".[012].out)"; }
  done
  # Shards at once where TARGET has files where SOURCE has directories: each gives way once,
  # whichever shard's run comes first, and what another made in its place stays.
  new_case give_way "$way"
  for i in $(seq 0 399); do
    mkdir -p "$dir/S/d$i" "$dir/T"
    echo "$i" > "$dir/S/d$i/a" && echo "$i" > "$dir/S/d$i/b"
    echo old > "$dir/T/d$i"
  done
  jobs=()
  for k in 0 1 2 3; do shard "$way" $k 4 & jobs+=($!); done
  wait "${jobs[@]}"
  for k in 0 1 2 3; do
    [ "$(cat "$dir.$k.rc")" = 0 ] || fail "$way give way: shard $k status $(cat "$dir.$k.rc"): $(cat "$dir.$k.out")"
  done
  why=$(same_trees) || fail "$way give way: $why"
  [ "$(cat "$dir".[0-3].out | grep -c "^deleted  d[0-9]*$")" = 400 ] &&
    [ -z "$(cat "$dir".[0-3].out | grep '^deleted' | sort | uniq -d)" ] ||
    fail "$way give way: not each file deleted once: $(cat "$dir".[0-3].out)"

  # One shard of one is the whole run.
  new_case one_shard "$way"
  fixture
  run "$way" -r -n --delete --shard 0/1
  whole=$out
  run "$way" -r -n --delete
  # The bytes carried may differ by the alive frames the runs' time brought.
  [ "$(sed 's/; carried .*//' <<< "$out" | sort)" = "$(sed 's/; carried .*//' <<< "$whole" | sort)" ] || fail "$way --shard 0/1: another run than without it: $whole // $out"
done

# A list or a selection the command line cannot take: refused by its line, TARGET untouched.
new_case refused local
fixture
cp -a "$dir/T" "$dir/T.was"
long=$(printf 'n%.0s' {1..256})
deep=$(printf 'd/%.0s' {1..260})x
while IFS='|' read -r name list options message; do
  [ -n "$name" ] || continue
  printf "$list" > "$dir/list"
  rc=0
  eval "\"$fixkit\" repair -r --delete ${list:+--files-from \"$dir/list\"} $options \"$dir/S\" \"$dir/T\"" > "$dir.out" 2> "$dir.err" || rc=$?
  [ "$rc" = 2 ] && [[ "$(cat "$dir.err")" == $message ]] || fail "refused $name: status $rc: $(cat "$dir.err")"
  diff -r "$dir/T" "$dir/T.was" > /dev/null || fail "refused $name: TARGET changed"
done << ROWS
absolute|a/x.c\n/etc/passwd\n||*--files-from: line 2 of '$dir/list': '/etc/passwd' is absolute: the list names paths from SOURCE's root*
dot_dot|a/x.c\n\na/../../x\n||*line 3 of '$dir/list': 'a/../../x' is no path from SOURCE's root*
empty_component|a//b\n||*line 1 of*'a//b' is no path*
long_name|$long\n||*line 1 of*is no path from SOURCE's root (one with an empty, . or .. component, a name longer than 255 bytes*
too_deep|$deep\n||*line 1 of*is no path*
missing_list||--files-from '$dir/none'|*--files-from: cannot read '$dir/none': No such file or directory*
shard_past_count||--shard 3/3|*--shard needs K/N: shard K, from 0 to N-1, of N, from 1 to 1048576*
shard_garbage||--shard 1|*--shard needs K/N*
shard_of_none||--shard 0/0|*--shard needs K/N*
from0_alone||--from0|*--from0 goes with --files-from*
empty_pattern||--exclude ''|*--exclude: a pattern is empty*
ROWS
# A directory of TARGET that the patterns leave out is not removed for SOURCE's file.
mkdir -p "$dir/S2/x" "$dir/T2/x/keep"
rmdir "$dir/S2/x" && echo new > "$dir/S2/x"
rc=0
"$fixkit" repair -r --delete --exclude 'x/' "$dir/S2" "$dir/T2" > "$dir.out" 2>&1 || rc=$?
[ "$rc" = 1 ] && [ -d "$dir/T2/x/keep" ] && grep -q "and the patterns leave the directory out" "$dir.out" ||
  fail "an excluded directory where SOURCE has a file: status $rc: $(cat "$dir.out")"
rc=0
"$fixkit" repair --shard 0/2 "$dir/S/top.o" "$dir/T/top.o" > "$dir.out" 2> "$dir.err" || rc=$?
[ "$rc" = 2 ] && grep -q -- "--shard, --files-from, --from0, --exclude and --include go with -r" "$dir.err" ||
  fail "a selection without -r: status $rc: $(cat "$dir.err")"
# What SOURCE cannot read is met by every shard's run, and told by its own shard's alone.
if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null; then
  chmod 711 "$work"
  # The build may lie where nobody cannot reach it (a clone under a 0700 home).
  mkdir -m 755 "$work/bin" && install -m 755 "$fixkit" "$work/bin/fixkit"
  mkdir -p "$work/nobody"
  chown 65534:65534 "$work/nobody"
  told=$(cd "$work/nobody" && setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '
    mkdir -p S/a/u S/b && echo 1 > S/a/u/f && echo 2 > S/b/g && chmod 000 S/a/u
    for k in 0 1 2; do "$0" repair -r --shard $k/3 S T; done' "$work/bin/fixkit" 2>&1 | grep '^FAILED' || true)
  [ "$told" = "FAILED  cannot read 'a/u': Permission denied  a/u" ] || fail "an unreadable directory in shards: $told"
else
  echo "SKIP (an unreadable directory in shards alone): not root, or no setpriv"
fi
# From standard input.
printf 'docs\n' | "$fixkit" repair -r --files-from - "$dir/S" "$dir/T" > "$dir.out" 2>&1 &&
  [ "$(cat "$dir/T/docs/readme")" = new:docs/readme ] && [ "$(cat "$dir/T/top.o")" = old:top.o ] ||
  fail "a list on standard input: $(cat "$dir.out")"

exit $status
