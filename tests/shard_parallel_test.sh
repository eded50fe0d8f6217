#!/usr/bin/env bash
# fixkit repair -r --shard K/N: one tree repaired by 4 shards at once under GNU parallel, each
# its own fixkit and ssh connection to the test sshd (127.0.0.1 only, stopped by its pid), its
# --json in a file of its own, with --delete and --times. SOURCE remote and then TARGET
# remote: the shards' entry lines name every entry once, each in the shard its path's hash
# gives, one shard's failure is its own status alone, the tree ends as SOURCE (content, kinds,
# link texts, permission bits, times) and a second run carries digests; SOURCE remote:
# --shard 0/1 is a run without it, and a shard stopped midway finishes its part run alone.
set -euo pipefail
parallel --version 2> /dev/null | grep -q '^GNU parallel' || { echo "SKIP: GNU parallel is not installed"; exit 77; }
source "$(dirname "$0")/tree_support.sh" "$1" ssh
docs=$(cd "$(dirname "$0")/.." && pwd)/doc/repair.md

# SOURCE in S, the damaged TARGET in T.orig: nested directories, empty ones, symlinks (one
# dangling), a name that is not UTF-8, files of a few bytes to 500 KiB and three of several
# MiB. TARGET: files spoilt, cut, missing, of other modes; links changed or missing; a
# subtree missing; files, links and directories only there. In expected, as JSON: every
# entry a run with --delete reports (SOURCE's, and the topmost of those only in TARGET), a
# spoilt small file, and SOURCE's size. d1/big1, spoilt too, is the large file held.
python3 - "$work" <<'PY'
import json, os, random, sys
work = sys.argv[1].encode()
rng = random.Random(34)
S, T = work + b"/S", work + b"/T.orig"

def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(size))

def spoil(path):  # two bytes turned, so that they never stay what they were
    at = rng.randrange(os.path.getsize(path) - 1)
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(2)
        f.seek(at)
        f.write(bytes(x ^ 0xFF for x in b))

dirs = [b"d%d/e%d" % (i, j) for i in range(6) for j in range(3)] + [b"d0/e0/deep/er", b"top"]
files = []
for i in range(300):
    size = rng.randint(0, 40000) if rng.random() < 0.88 else rng.randint(100000, 500000)
    files.append(b"%s/f%03d" % (rng.choice(dirs), i))
    write(S + b"/" + files[-1], size)
large = [b"d1/big1", b"d2/e1/big2", b"big3"]
for name, size in zip(large, (3 << 20, (5 << 20) + 17, 6 << 20)):
    write(S + b"/" + name, size)
odd = [b"d3/caf\xe9", b"d3/with space"]
for name in odd:
    write(S + b"/" + name, 1000)
for name in (b"empty1", b"d4/empty2", b"d5/e2/empty3", b"d2/empty4"):
    os.makedirs(S + b"/" + name)
links = {b"d0/ln%d" % i: b"../%s" % rng.choice(files) for i in range(8)}
links[b"d1/dangling"] = b"nowhere"
links[b"d2/to-dir"] = b"e1"
for name, text in links.items():
    os.symlink(text, S + b"/" + name)
for name in rng.sample(files, 12):
    os.chmod(S + b"/" + name, 0o600)
os.chmod(S + b"/d4", 0o750)
os.system(b"cp -a '%s' '%s'" % (S, T))

small = [f for f in files if os.path.getsize(S + b"/" + f) >= 2]
picked = rng.sample(small, 70)
for name in picked[:30]:
    spoil(T + b"/" + name)
for name in picked[30:40]:
    os.truncate(T + b"/" + name, os.path.getsize(T + b"/" + name) // 2)
for name in picked[40:50]:
    os.remove(T + b"/" + name)
for name in picked[50:60]:
    os.chmod(T + b"/" + name, 0o644 if os.stat(T + b"/" + name).st_mode & 0o7777 == 0o600 else 0o600)
spoil(T + b"/" + large[0])
os.remove(T + b"/" + large[1])
for name in list(links)[:3]:
    os.remove(T + b"/" + name)
    os.symlink(b"elsewhere", T + b"/" + name)
for name in list(links)[3:5]:
    os.remove(T + b"/" + name)
os.system(b"rm -r '%s/d5/e1' '%s/d2/empty4' '%s/empty1'" % (T, T, T))
only = [b"d0/only%d" % i for i in range(6)] + [b"d3/e2/only-link", b"only-dir", b"d5/only-empty"]
for name in only[:6]:
    write(T + b"/" + name, rng.randint(0, 50000))
os.symlink(b"f000", T + b"/" + only[6])
write(T + b"/only-dir/a/b/c", 100)
os.makedirs(T + b"/only-dir/empty")
os.makedirs(T + b"/" + only[8])

entries = ["."]
for top, ds, fs in os.walk(S):
    for name in ds + fs:
        entries.append(os.fsdecode(os.path.relpath(os.path.join(top, name), S)))
size = sum(os.path.getsize(S + b"/" + f) for f in files + large + odd)
with open(work + b"/expected", "w") as f:
    json.dump({"entries": entries, "only": list(map(os.fsdecode, only)), "spoilt": os.fsdecode(picked[0]), "size": size}, f)
PY
expected=$work/expected
spoilt=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["spoilt"])' "$expected")
large=d1/big1
# The merge of the shards' summaries, as the manual gives it.
merge=$(sed -n "s/^    \(jq -s '.*' shard-\*\.json\)$/\1/p" "$docs")
[ -n "$merge" ] || fail "no jq -s line of shard-*.json in $docs"
command -v jq > /dev/null || { echo "SKIP (the merge of the summaries alone): jq is not installed"; merge=; }

here=$(cd "$work" && pwd -P)

# The shard of PATH among N: FNV-1a 64 of its bytes mod N, as fixkit deals them.
shard_of() {
  python3 -c 'import sys
h = 0xCBF29CE484222325
for b in sys.argv[1].encode(): h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
print(h % int(sys.argv[2]))' "$1" "$2"
}

# shards WAY N K...: the shards K of N (N - for a run without --shard) at once under GNU
# parallel, each through a shell that leaves its pid in $at/shard-K.pid and then becomes that
# fixkit, its --json in $at/shard-K.json, its stderr in shard-K.err; parallel's log of every
# job's status in $at/jobs. The shard named in slow has every read of TARGET's large file
# held 1 s, and logged in $at/stalls.
shards() {
  local way=$1 n=$2 src=$work/S tgt=$work/T shard="--shard {}/$2"
  shift 2
  case $way in pull) src=$remote:$src ;; push) tgt=$remote:$tgt ;; esac
  [ "$n" != - ] || shard=
  mkdir -p "$at"
  PARALLEL_HOME=$work/parallel parallel -j0 --timeout 300 --joblog "$at/jobs" \
    "if [ {} = ${slow:--} ]; then export LD_PRELOAD=$work/spoil_writes.so FIXKIT_TEST_SPOIL_PATH=$here/T/$large \
       FIXKIT_TEST_STALL_MS=1000 FIXKIT_TEST_SPOIL_LOG=$at/stalls FIXKIT_THREADS=1; fi; echo \$\$ > $at/shard-{}.pid
     exec $fixkit repair -r --delete --times --json $shard --ssh $work/ssh --remote-bin $build $src $tgt \
       < /dev/null > $at/shard-{}.json 2> $at/shard-{}.err" ::: "$@" < /dev/null || true
}

# Each shard's status from parallel's log, "K=STATUS" (or "K=signalS") in the order of K.
statuses() {
  awk -F '\t' 'NR > 1 { k = match($9, /--shard [0-9]+/) ? substr($9, RSTART + 8, RLENGTH - 8) : "-"
    print k "=" ($8 != 0 ? "signal" $8 : $7) }' "$at/jobs" | sort -n | paste -sd ' '
}

# check N HOW ONLY: each shard's file in $at holds JSON Lines, a summary last whose counts are
# its entry lines'; every entry is in the file of its shard (its path's hash, the root's "",
# mod N), and the entries of the shards there are those of SOURCE, each once, and of those
# only in TARGET: ONLY all, none or some. HOW: first (the spoilt file failed, locked, with
# status 1), again (all equal but that file, repaired), or any.
check() {
  python3 - "$expected" "$@" "$at" <<'PY'
import collections, glob, json, os, re, sys
expected, n, how, only, run = json.load(open(sys.argv[1])), int(sys.argv[2]), *sys.argv[3:]
bad = []

def shard(path):
    h = 0xCBF29CE484222325
    for b in b"" if path == "." else os.fsencode(path):
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h % n

seen = collections.Counter()
ks = []
for name in glob.glob(f"{run}/shard-*.json"):
    k = int(re.search(r"shard-(\d+)\.json$", name).group(1))
    ks.append(k)
    lines = [json.loads(line) for line in open(name, encoding="utf-8")]
    if not lines or "summary" not in lines[-1]:
        bad.append(f"shard {k}: no summary last")
        continue
    tally = collections.Counter()
    for e in lines[:-1]:
        if "action" not in e:
            continue
        tally[e["action"]] += 1
        seen[e["path"]] += 1
        if shard(e["path"]) != k:
            bad.append(f"{e['path']!r} in shard {k}, of shard {shard(e['path'])}")
        if how == "again" and e["action"] != ("repaired" if e["path"] == expected["spoilt"] else "equal"):
            bad.append(f"{e['path']!r} {e['action']} again")
        if how == "first" and (e["action"] == "failed") != (e["path"] == expected["spoilt"]):
            bad.append(f"{e['path']!r} {e['action']}")
        if e["action"] == "failed" and (e.get("status") != 1 or "locked" not in e.get("message", "")):
            bad.append(f"the failure: {e}")
    counts = {a: v for a, v in lines[-1]["summary"].items() if a != "compared" and v}
    if counts != dict(tally):
        bad.append(f"shard {k}: summary {lines[-1]['summary']}, its lines {dict(tally)}")
want = {p for p in expected["entries"] + (expected["only"] if only == "all" else []) if shard(p) in ks}
if only == "some":
    want |= {p for p in expected["only"] if p in seen}
if set(seen) != want:
    bad.append(f"missing {sorted(want - set(seen))[:5]}, not in the tree {sorted(set(seen) - want)[:5]}")
bad += [f"{p!r} told {c} times" for p, c in seen.items() if c > 1]
if bad:
    print("; ".join(bad[:8]))
    sys.exit(1)
PY
}

# TARGET's tree equals SOURCE's, but the file named: content and link texts (diff -r), kinds,
# permission bits and (--times) modification times.
same() {
  local out
  out=$(diff -r --no-dereference "$work/S" "$work/T" 2>&1 | grep -vF "${1:+/S/$1 and }" || true)
  [ -z "$out" ] || { echo "$out" | head -n 3; return 1; }
  python3 - "$work/S" "$work/T" "$@" <<'PY'
import os, stat, sys
s, t, *left_out = sys.argv[1:]
def walk(root):
    found = {".": os.lstat(root)}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = os.lstat(path)
    return {p: (stat.S_IFMT(st.st_mode), oct(stat.S_IMODE(st.st_mode)), st.st_mtime_ns) for p, st in found.items()}
a, b = walk(s), walk(t)
bad = [f"{p!r}: {a.get(p)} in SOURCE, {b.get(p)} in TARGET" for p in sorted(set(a) | set(b))
       if p not in left_out and a.get(p) != b.get(p)]
if bad:
    print("; ".join(bad[:5]))
    sys.exit(1)
PY
}

fresh() { rm -rf "$work/T" && cp -a "$work/T.orig" "$work/T"; }
size=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["size"])' "$expected")

for way in pull push; do
  # A shard meets a file another program holds locked: it alone fails, with 1, and the merged
  # summary says so; the rest of the tree is repaired.
  at=$work/$way-first
  fresh
  exec {lock}>> "$work/T/$spoilt"
  flock -x "$lock"
  shards "$way" 4 0 1 2 3
  exec {lock}>&-
  locked=$(shard_of "$spoilt" 4)
  want=$(for k in 0 1 2 3; do echo "$k=$([ "$k" = "$locked" ] && echo 1 || echo 0)"; done | paste -sd ' ')
  [ "$(statuses)" = "$want" ] || fail "$way: the shards' statuses $(statuses), not $want: $(cat "$at"/shard-*.err)"
  check 4 first all || fail "$way, a file locked: the shards' lines"
  same "$spoilt" || fail "$way, a file locked: TARGET is not SOURCE but that file"
  cmp -s "$work/T.orig/$spoilt" "$work/T/$spoilt" || fail "$way: the locked file was changed"
  if [ -n "$merge" ]; then
    merged=$(cd "$at" && eval "$merge")
    python3 - "$merged" "$at" <<'PY' || fail "$way: the merged summary: $merged"
import collections, glob, json, sys
merged, run = json.loads(sys.argv[1]), sys.argv[2]
lines = [json.loads(line) for name in glob.glob(f"{run}/shard-*.json") for line in open(name)]
tally = collections.Counter(e["action"] for e in lines if "action" in e)
counts = {a: v for a, v in merged["summary"].items() if a != "compared" and v}
sys.exit(not (merged["shards"] == 4 and merged["status"] == 1 and counts == dict(tally)
              and merged["carried"] == sum(e["carried"] for e in lines if "summary" in e)))
PY
  fi

  # Again: every shard 0, every entry equal but the file that was locked, digests and its
  # chunk carried, and the tree SOURCE's.
  at=$work/$way-again
  shards "$way" 4 0 1 2 3
  [ "$(statuses)" = "0=0 1=0 2=0 3=0" ] || fail "$way again: the shards' statuses $(statuses): $(cat "$at"/shard-*.err)"
  check 4 again none || fail "$way again: the shards' lines"
  same || fail "$way again: TARGET is not SOURCE"
  carried=$(cat "$at"/shard-*.json | python3 -c 'import json, sys; print(sum(json.loads(l).get("carried", 0) for l in sys.stdin))')
  [ "$carried" -lt $((size / 100)) ] || fail "$way again: carried $carried of a tree of $size"
done

# --shard 0/1 reports what a run without it does, line for line.
at=$work/whole
fresh
shards pull - 0
[ "$(statuses)" = "-=0" ] || fail "no --shard: status $(statuses): $(cat "$at"/shard-0.err)"
at=$work/one
fresh
shards pull 1 0
[ "$(statuses)" = "0=0" ] || fail "--shard 0/1: status $(statuses): $(cat "$at"/shard-0.err)"
check 1 any all || fail "--shard 0/1: its lines"
python3 - "$work/whole/shard-0.json" "$at/shard-0.json" <<'PY' || fail "--shard 0/1 and no --shard differ"
import json, sys
def lines(name):
    got = [json.loads(line) for line in open(name)]
    for e in got:
        e.pop("bytes", None)  # an exchange's alive frames come as its time runs
    return sorted(json.dumps(e, sort_keys=True) for e in got[:-1]), got[-1]["summary"], got[-1]["status"]
a, b = lines(sys.argv[1]), lines(sys.argv[2])
if a != b:
    print(sorted(set(a[0]) ^ set(b[0]))[:4], a[1:], b[1:])
    sys.exit(1)
PY

# A shard stopped by SIGTERM once its first lines are out, while it holds the large file (its
# reads held): it alone ends with 1, 3 or 4, its summary last with that status, the large
# file whole, old or new; the others end with 0. Run again alone, it finishes its part, and
# the tree is SOURCE's.
if [ ${#held_ways[@]} -gt 0 ]; then
  at=$work/stopped
  fresh
  slow=$(shard_of "$large" 4)
  shards pull 4 0 1 2 3 &
  job=$!
  until [ -s "$at/stalls" ] && [ -s "$at/shard-$slow.json" ] || ! kill -0 "$job" 2> /dev/null; do sleep 0.05; done
  kill -TERM "$(cat "$at/shard-$slow.pid")"
  wait "$job"
  mine=$(statuses | tr ' ' '\n' | sed -n "s/^$slow=//p")
  others=$(statuses | tr ' ' '\n' | grep -v "^$slow=" | paste -sd ' ')
  want=$(for k in 0 1 2 3; do [ "$k" = "$slow" ] || echo "$k=0"; done | paste -sd ' ')
  last=$(tail -n 1 "$at/shard-$slow.json" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("status"))' 2>&1 || true)
  [[ $mine == [134] ]] && [ "$last" = "$mine" ] && [ "$others" = "$want" ] ||
    fail "stopped: statuses $(statuses), its summary's status $last: $(cat "$at/shard-$slow.err")"
  cmp -s "$work/T/$large" "$work/T.orig/$large" || cmp -s "$work/T/$large" "$work/S/$large" ||
    fail "stopped: $large is neither as it was nor SOURCE's"
  unset slow
  at=$work/stopped-again
  shards pull 4 "$(shard_of "$large" 4)"
  [ "$(statuses)" = "$(shard_of "$large" 4)=0" ] || fail "stopped, run again: status $(statuses): $(cat "$at"/shard-*.err)"
  check 4 any some || fail "stopped, run again: its lines"
  same || fail "stopped, run again: TARGET is not SOURCE"
fi

[ "$status" -eq 0 ] && echo "PASS: fixkit repair -r --shard: 4 shards under GNU parallel make one tree SOURCE's"
exit "$status"
