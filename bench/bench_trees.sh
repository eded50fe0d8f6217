# Sourced by the benchmarks of whole trees (tree_compare.sh, shard_compare.sh), so that both
# build the same trees from the same SCALE, in the scratch directory they run in.
#
# make_tree TREE: SOURCE in remote/TREE and the damaged copy in orig/TREE; in TREE.only the
# lines diff -rq gives after a repair (the files only in TARGET), in TREE.plain those it gives
# after plain rsync (those and the damaged files whose size and mtime are SOURCE's), and in
# TREE.kept how many of the latter. The same SCALE gives the same names and sizes.
make_tree() {
  python3 - "$1" "$scale" <<'PYTHON'
import os, random, shutil, subprocess, sys
tree, scale = sys.argv[1], int(sys.argv[2])
chunk = 32768
rng = random.Random(tree)
src, dst = f"remote/{tree}", f"orig/{tree}"

def leaf(i):  # 10 x 10 x 10 directories at the most
    return f"d{i // 100}/e{i // 10 % 10}/f{i % 10}"

def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        while size > 0:
            f.write(os.urandom(min(size, 8 << 20)))
            size -= 8 << 20

def invert(path, at, n=3):  # n bytes inverted, the size and mtime left as they were
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.seek(at)
        data = f.read(n)
        f.seek(at)
        f.write(bytes(b ^ 0xFF for b in data))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

def copy():
    subprocess.run(["cp", "-a", "--reflink=never", src, dst], check=True)

def damage(names, low, high):  # 1 % inverted in one chunk, 1 % missing, 1 % more in TARGET
    k = max(1, len(names) // 100)
    picked = rng.sample(names, 2 * k)
    for name in picked[:k]:
        at = rng.randrange(os.path.getsize(f"{dst}/{name}") - 2)
        if at // chunk != (at + 2) // chunk:  # in one chunk
            at -= 2
        invert(f"{dst}/{name}", at)
        kept.append(f"Files remote/{tree}/{name} and local/{tree}/{name} differ")
    for name in picked[k:]:
        os.remove(f"{dst}/{name}")
    for j in range(k):
        where = os.path.dirname(rng.choice(names))
        inside = f"/{where}" if where else ""
        write(f"{dst}{inside}/extra{j:05d}", rng.randint(low, high))
        only.append(f"Only in local/{tree}{inside}: extra{j:05d}")

only, kept = [], []
if tree in ("small", "tiny"):
    n = max(3, (20000 if tree == "small" else 200000) * scale // 100)
    low, high = (4 << 10, 200 << 10) if tree == "small" else (1 << 10, 8 << 10)
    dirs = max(1, min(1000, n // 20))
    names = []
    for i in range(n):
        name = f"{leaf(rng.randrange(dirs))}/file{i:06d}"
        write(f"{src}/{name}", rng.randint(low, high))
        names.append(name)
    copy()
    damage(names, low, high)
elif tree == "system":
    real = "/usr/share" if scale >= 50 else "/usr/include"
    subprocess.run(["cp", "-a", "--reflink=never", real, src], check=True)
    copy()
    names = []
    for top, _, files in os.walk(src):
        for f in files:
            st = os.lstat(os.path.join(top, f))
            if (st.st_mode & 0o170000) == 0o100000 and st.st_nlink == 1 and st.st_size >= 3:
                names.append(os.path.relpath(os.path.join(top, f), src))
    names.sort()
    damage(names, 1 << 10, 64 << 10)
elif tree == "large":
    size = max(64 * chunk, (128 << 20) * scale // 100)
    for i in range(16):
        write(f"{src}/file{i:02d}", size)
    copy()
    for i in range(16):
        for c in sorted(rng.sample(range(size // chunk), 4)):
            invert(f"{dst}/file{i:02d}", c * chunk + 1000)
        if i < 15:
            kept.append(f"Files remote/{tree}/file{i:02d} and local/{tree}/file{i:02d} differ")
    os.truncate(f"{dst}/file15", size // 2)  # plain rsync sees this one: its size changed
else:
    n = max(1, 100000 * scale // 100)
    dirs = max(1, min(1000, n // 100))
    for i in range(n):
        os.makedirs(f"{src}/{leaf(i % dirs)}", exist_ok=True)
        open(f"{src}/{leaf(i % dirs)}/file{i:06d}", "wb").close()
    copy()
for name, lines in (("only", only), ("plain", only + kept)):
    with open(f"{tree}.{name}", "w") as f:
        f.writelines(line + "\n" for line in sorted(lines, key=lambda s: s.encode()))
with open(f"{tree}.kept", "w") as f:
    print(len(kept), file=f)
PYTHON
}
