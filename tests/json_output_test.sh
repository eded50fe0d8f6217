#!/usr/bin/env bash
# fixkit repair --json, here (json_output_test.sh BUILD local) or over the test sshd both ways
# (BUILD ssh): a tree of hostile names repaired with every action there is, its dry run, a run
# that breaks off, and one file repaired and failed. Each run's standard output is read line by
# line by Python's json module: every line an object, every entry once with its name's exact
# bytes (os.fsencode of "path", and "path_base64" where the name is not UTF-8), the summary's
# counts those of the lines, its status the exit status; standard error stays empty.
set -euo pipefail
source "$(dirname "$0")/tree_support.sh" "$@"

# S and T in $dir, and in $dir.expect each entry's name (base64) and action in a real run
# with --delete.
make_trees() {
  python3 - "$dir" <<'PY'
import base64, os, sys
top = os.fsencode(sys.argv[1])
S, T = top + b"/S", top + b"/T"
expect = {b".": "equal"}
def put(root, name, data=b"x\n"):
    with open(root + b"/" + name, "wb") as f:
        f.write(data)
def entry(name, action, in_s, in_t=None):
    # in_s: what S holds there, made in S and T alike; in_t: T's where it differs ("" none).
    for root, what in ((S, in_s), (T, in_s if in_t is None else in_t)):
        if what == "dir":
            os.mkdir(root + b"/" + name)
        elif what == "fifo":
            os.mkfifo(root + b"/" + name)
        elif isinstance(what, bytes):
            put(root, name, what)
    expect[name] = action
os.mkdir(S)
os.mkdir(T)
long = ("\u00e9" * 100 + "x" * 55).encode()
assert len(long) == 255
entry(b'q"uote', "equal", b"a\n")
entry(b"back\\slash", "repaired", b"b\n", b"B\n")
entry(b"new\nline", "created", b"c\n", "")
entry(b"c\x01\x1f\x7f", "equal", b"d\n")
entry(b"\xff\xfe", "repaired", b"e\n", b"E\n")
entry(long, "created", b"f\n", "")
entry(b"caf\xc3\xa9", "equal", "dir")
entry(b"caf\xc3\xa9/\xed\xa0\x80", "repaired", b"g\n", b"G\n")
entry(b"caf\xc3\xa9/\xc0\xaf", "equal", b"h\n")
entry(b"d\xff", "created", "dir", "")
entry(b"d\xff/e\xf5", "created", b"i\n", "")
# Large enough for a lane of its own, not a batch: one chunk spoilt.
big = bytes(range(256)) * 3000
entry(b"big", "repaired", big, big[:40000] + b"!" + big[40001:])
entry(b"mode", "repaired", b"j\n")
os.chmod(T + b"/mode", 0o600)
os.symlink(b"big", S + b"/link")
os.symlink(b"elsewhere", T + b"/link")
expect[b"link"] = "repaired"
entry(b"fifo", "skipped", "fifo", "")
entry(b"conflict", "failed", b"k\n", "fifo")
entry(b"only\xfe", "deleted", "", b"l\n")
entry(b"gone", "deleted", "", "dir")
put(T, b"gone/f")
with open(top + b".expect", "w") as f:
    for name, action in expect.items():
        f.write(base64.b64encode(name).decode() + " " + action + "\n")
PY
}

# check_stream MODE [TARGET]: the stream of the last run ($dir.out, its status $rc) as MODE
# wants it: tree, dry (the same tree with -n), broken (no tree at all), file (TARGET
# repaired), file_failed.
check_stream() {
  python3 - "$dir.out" "$dir.err" "$rc" "$1" "$dir.expect" "${2-}" <<'PY'
import base64, collections, json, os, sys
out, err, rc, mode, expect_file, target = sys.argv[1:]
rc = int(rc)
ACTIONS = ["equal", "repaired", "created", "deleted", "failed", "partly", "only_in_target", "skipped", "would_fail"]
bad = []
if open(err, "rb").read():
    bad.append(f"standard error holds {open(err, 'rb').read()[:300]!r}")
raw = open(out, "rb").read()
if not raw.endswith(b"\n"):
    bad.append("the stream does not end with a newline")
objects = []
for line in raw.split(b"\n")[:-1]:
    try:
        o = json.loads(line.decode("utf-8"))  # strict: the stream is UTF-8 throughout
    except ValueError as e:
        bad.append(f"not a JSON line: {line!r} ({e})")
        continue
    if not isinstance(o, dict):
        bad.append(f"not an object: {line!r}")
        continue
    objects.append(o)
summary = objects[-1] if objects and "summary" in objects[-1] else None
if summary is None:
    bad.append("the last line is no summary")
    summary = {"summary": {}}
entries = {}
for o in objects[:-1]:
    if "summary" in o:
        bad.append(f"a summary before the end: {o}")
    elif "action" in o:
        name = os.fsencode(o["path"])
        if "path_base64" in o:
            if base64.b64decode(o["path_base64"], validate=True) != name:
                bad.append(f"path and path_base64 disagree: {o}")
        else:
            try:
                name.decode("utf-8")
            except UnicodeDecodeError:
                bad.append(f"a name that is not UTF-8 without path_base64: {o}")
        if name in entries:
            bad.append(f"{name!r} told twice")
        entries[name] = o
        if o["action"] not in ACTIONS:
            bad.append(f"an unknown action: {o}")
        if o["action"] in ("failed", "partly") and (not isinstance(o.get("message"), str) or
                                                    o.get("status") != (1 if o["action"] == "failed" else 3)):
            bad.append(f"a failure without its message and status: {o}")
        if not set(o.get("fixed", [])) <= {"mode", "time"}:
            bad.append(f"an unknown fixed: {o}")
    elif set(o) <= {"message", "level", "path", "path_base64"} and o.get("level") in ("error", "warning", "note"):
        pass
    else:
        bad.append(f"neither entry, message nor summary: {o}")
messages = [o for o in objects if "level" in o]
counts = collections.Counter(o["action"] for o in entries.values())
for action in ACTIONS:
    if summary["summary"].get(action) != counts[action]:
        bad.append(f"the summary counts {summary['summary'].get(action)} {action}, the lines {counts[action]}")
if summary.get("status") != rc or summary.get("dry_run") != (mode == "dry") or not isinstance(summary.get("carried"), int):
    bad.append(f"status {rc}, dry run {mode == 'dry'}, but the summary says {summary}")
if ("error" in summary) != (mode in ("broken", "file_failed")):
    bad.append(f"an error where there should be none, or none where there should: {summary}")
if mode in ("tree", "dry"):
    want = {}
    for line in open(expect_file):
        name, action = line.split()
        want[base64.b64decode(name)] = "would_fail" if mode == "dry" and action == "failed" else action
    for name in sorted(set(want) | set(entries)):
        got = entries.get(name, {}).get("action")
        if got != want.get(name):
            bad.append(f"{name!r}: {got} where {want.get(name)} was due")
    if entries.get(b"mode", {}).get("fixed") != ["mode"] or entries.get(b"big", {}).get("chunks") != 1:
        bad.append(f"mode and big: {entries.get(b'mode')} {entries.get(b'big')}")
    if not any(o.get("level") == "warning" and o.get("path") == "fifo" for o in messages):
        bad.append("no warning for the FIFO")
elif mode == "broken":
    if entries or not any(o["level"] == "error" for o in messages) or rc == 0:
        bad.append(f"a run that broke off: status {rc}, {len(entries)} entries, messages {messages}")
else:
    e = entries.get(os.fsencode(target), {})
    action = "repaired" if mode == "file" else "failed"
    if len(entries) != 1 or e.get("action") != action or e.get("kind") != "file" or \
            (mode == "file" and e.get("chunks") != 1):
        bad.append(f"one file, {action} as {target!r}: {list(entries.values())}")
if bad:
    print("; ".join(bad))
    sys.exit(1)
PY
}

for way in "${ways[@]}"; do
  # MODE|options|status: a tree, its dry run and the real run, then one with no SOURCE.
  while IFS='|' read -r mode opts want; do
    read -ra opts <<< "$opts"
    if [ "$mode" = dry ]; then
      new_case "$way" json
      make_trees
    fi
    [ "$mode" != broken ] || rm -rf "$dir/S"
    run "$way" "${opts[@]}"
    [ "$rc" -eq "$want" ] || fail "$way $mode: status $rc, not $want: $out $err"
    why=$(check_stream "$mode") || fail "$way $mode: $why"
    [ "$mode" != tree ] || same_trees conflict || fail "$way $mode: TARGET is not SOURCE"
  done <<'CASES'
dry|-r --json -n --delete|0
tree|-r --json --delete|1
broken|-r --json|1
CASES
  # One file: TARGET is named as it was given, remote or here.
  new_case "$way" json-file
  make_trees
  target=$dir/T/big
  [ "$way" != push ] || target=$remote:$target
  for mode in file file_failed; do
    slash=/big
    [ "$mode" = file ] || slash=/not-there
    [ "$mode" = file ] || rm -f "$dir/T/not-there"
    run "$way" --json
    want=0 && [ "$mode" = file ] || want=1
    [ "$rc" -eq "$want" ] || fail "$way $mode: status $rc, not $want: $out $err"
    shown=${target%/big}$slash
    why=$(check_stream "$mode" "$shown") || fail "$way $mode: $why"
  done
done

[ "$status" -eq 0 ] && echo "PASS: fixkit repair --json tells every entry once, as JSON, with its exact name ($how)"
exit "$status"
