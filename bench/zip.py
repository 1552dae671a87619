#!/usr/bin/env python3
"""Extraction benchmark: our extractor (the zip test driver) against `unzip -q -o`
(Info-ZIP) and `bsdtar -xf`, side by side in one run, each into an empty directory.

Two packages are made here, deterministically:
- large: about 2,000 files and 300 MB of content, half text-like and half binary-like,
  deflated at level 6 (the cost of the bytes);
- many: 100,000 small deflated files in 300 directories, about 13 MB (the cost of one file).
The tools run interleaved (unzip, bsdtar, ours, then again), 3 rounds by default; the
figures are the median of each tool's rounds. Prints the wall time of each tool, our ratio
to the faster of the others, and peak resident memory; on the large case our extractor
runs once more on a package a quarter the size to show its memory does not grow with size.
The load average is printed before and after: other work on the machine skews the ratios.
Two more packages show that cost grows with the total length of the names and no faster
(case "deep"): one entry whose name is "a/" 32,766 times and "ff" (a tree deeper than the
system allows: every tool ends with an error, the question is how soon and with how much
memory), and 1,000 nested directory entries "a/", "a/a/", ... (the deepest tree the system
allows). All data is deleted afterwards.

    bench/zip.py [--bin build/linux/bin/zip_driver] [--case large|many|deep|all] [--rounds 3]
                 [--files 2000] [--mb 300]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WORDS = ("backup client core service restore snapshot volume archive chunk index retention policy "
         "schedule encrypt verify upload manifest catalog deduplicate checksum journal agent").split()


def text_block(rng, n):
    out = []
    size = 0
    while size < n:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14)))
        line = f"{rng.randint(0, 99999):05d} {line}\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


def binary_block(rng, n):
    # Executable-like: runs of random bytes, small integers and zero padding.
    parts = []
    size = 0
    while size < n:
        kind = rng.randrange(3)
        k = rng.randint(256, 8192)
        if kind == 0:
            parts.append(rng.randbytes(k))
        elif kind == 1:
            parts.append(bytes(rng.randrange(16) for _ in range(k // 16)) * 16)
        else:
            parts.append(b"\0" * k)
        size += k
    return b"".join(parts)[:n]


def make_package(path, files, total_mb, seed=5):
    rng = random.Random(seed)
    text = text_block(rng, 4 << 20)
    binary = binary_block(rng, 4 << 20)
    weights = [rng.lognormvariate(0, 1.2) for _ in range(files)]
    scale = total_mb * (1 << 20) / sum(weights)
    total = 0
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i, w in enumerate(weights):
            size = max(1, int(w * scale))
            src = text if i % 2 == 0 else binary
            off = rng.randrange(len(src))
            data = bytearray()
            while len(data) < size:  # a slice of the block, wrapping around, per file
                take = min(size - len(data), len(src) - off)
                data += src[off:off + take]
                off = 0
            data[:16] = i.to_bytes(16, "little")
            name = f"app/module{i % 40:02d}/{'res' if i % 2 == 0 else 'bin'}/file{i:05d}.{'txt' if i % 2 == 0 else 'dat'}"
            z.writestr(name, bytes(data))
            total += size
    return total


def make_many(path, files=100000, dirs=300, seed=7):
    """Small files of one short line each, 300 directories, deflated at level 6."""
    rng = random.Random(seed)
    total = 0
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(files):
            words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 2)))
            body = f"{rng.randint(0, 99999):05d} {words}\n".encode()
            z.writestr(f"app/d{i * dirs // files:03d}/f{i:06d}.txt", body)
            total += len(body)
    return total


def run(cmd, cwd, may_fail=False):
    """Wall time and peak resident memory (KiB) of one command. GNU time reports the
    memory: a child forked from this Python process would count Python's own pages."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", *cmd], cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t0
    err = p.stderr.decode(errors="replace").strip().splitlines()
    if p.returncode != 0 and not may_fail:
        sys.exit(f"{cmd[0]} failed: {err}")
    rss, user, system = err[-1].split()
    return elapsed, int(rss), float(user) + float(system)


def remove_tree(path):
    # rm walks trees deeper than Python's recursion limit.
    subprocess.run(["rm", "-rf", "--", path])


def extract_with(tool, pkg, work, may_fail=False):
    out = tempfile.mkdtemp(prefix="out-", dir=work)
    try:
        if tool == "ours":
            return run([ARGS.bin, pkg], out, may_fail)
        if tool == "unzip":
            return run(["unzip", "-q", "-o", pkg], out, may_fail)
        return run(["bsdtar", "-xf", pkg], out, may_fail)
    finally:
        subprocess.run(["sync"])
        remove_tree(out)


def cost_cases(work):
    """The two packages whose cost once grew faster than their names: each tool side by side."""
    deep = os.path.join(work, "deep-name.zip")
    with zipfile.ZipFile(deep, "w") as z:
        z.writestr("a/" * 32766 + "ff", b"x")
    nested = os.path.join(work, "nested-dirs.zip")
    with zipfile.ZipFile(nested, "w") as z:
        for depth in range(1, 1001):
            z.writestr("a/" * depth, b"")
    for what, pkg in (("one entry 'a/' x 32,766 + 'ff'", deep), ("1,000 nested directory entries", nested)):
        print(f"{what} ({os.path.getsize(pkg) / 1e6:.2f} MB package):")
        results = {tool: extract_with(tool, pkg, work, may_fail=True) for tool in ("unzip", "bsdtar", "ours")}
        for tool, (secs, rss, cpu) in results.items():
            print(f"  {tool:7s} {secs:7.3f} s wall   peak {rss / 1024:6.1f} MiB")
        best = min(results["unzip"][0], results["bsdtar"][0])
        print(f"  ratio ours / faster of unzip and bsdtar: {results['ours'][0] / best:.2f}x "
              f"(goal: under 1 s and 32 MiB)")


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def compare(pkg, work, rounds, goal, quarter=None):
    """Interleaved rounds of the three tools; prints medians and our ratio."""
    runs = {"unzip": [], "bsdtar": [], "ours": []}
    for _ in range(rounds):
        for tool in runs:
            runs[tool].append(extract_with(tool, pkg, work))
    med = {tool: sorted(r)[len(r) // 2] for tool, r in runs.items()}
    for tool, r in runs.items():
        secs = sorted(x[0] for x in r)
        rss = max(x[1] for x in r)
        cpu = sorted(x[2] for x in r)[len(r) // 2]
        mid = secs[len(secs) // 2]
        print(f"  {tool:7s} {mid:7.2f} s wall (rounds {', '.join(f'{x:.2f}' for x in secs)})  "
              f"{cpu:6.2f} s CPU ({100 * cpu / mid:3.0f}%)   peak {rss / 1024:6.1f} MiB")
    best_tool = min(("unzip", "bsdtar"), key=lambda t: med[t][0])
    ours = med["ours"]
    print(f"ratio ours / faster of unzip and bsdtar ({best_tool}): {ours[0] / med[best_tool][0]:.2f}x "
          f"(goal <= {goal:.2f}x)")
    if len(os.sched_getaffinity(0)) > 1 and ours[2] / ours[0] < 1.5:
        print(f"note: our workers got {ours[2] / ours[0]:.1f} processors' worth of time: the machine was busy "
              "with other work, or the work does not spread; the ratio understates the parallel speed-up")
    peak = max(x[1] for x in runs["ours"])
    if quarter:
        q = extract_with("ours", quarter, work)
        print(f"ours peak memory: {peak / 1024:.1f} MiB on the full package, "
              f"{q[1] / 1024:.1f} MiB on a quarter of it (goal < 32 MiB, flat)")
    else:
        print(f"ours peak memory: {peak / 1024:.1f} MiB (goal < 32 MiB)")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "linux", "bin", "zip_driver"))
    ap.add_argument("--case", choices=("large", "many", "deep", "all"), default="all")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--mb", type=int, default=300)
    ap.add_argument("--dir", default=None, help="where to put the data (default: a temporary folder)")
    ARGS = ap.parse_args()
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time (/usr/bin/time) is needed for the memory figures")
    if not os.path.exists(ARGS.bin):
        sys.exit(f"build the driver first: cmake --build build/linux --target zip_driver ({ARGS.bin})")
    work = tempfile.mkdtemp(prefix="vesk-bench-zip-", dir=ARGS.dir)
    try:
        print(f"machine: {os.cpu_count()} logical processors; {len(os.sched_getaffinity(0))} in our affinity mask")
        if ARGS.case in ("deep", "all"):
            cost_cases(work)
        if ARGS.case in ("large", "all"):
            pkg = os.path.join(work, "package.zip")
            small = os.path.join(work, "quarter.zip")
            t0 = time.perf_counter()
            content = make_package(pkg, ARGS.files, ARGS.mb)
            make_package(small, ARGS.files // 4, ARGS.mb // 4)
            print(f"large package: {ARGS.files} files, {content / 1e6:.0f} MB content, "
                  f"{os.path.getsize(pkg) / 1e6:.0f} MB deflated (level 6), made in {time.perf_counter() - t0:.0f} s")
            print(f"before: {load()}")
            compare(pkg, work, ARGS.rounds, 0.60, quarter=small)
            print(f"after: {load()}")
            os.remove(pkg)
            os.remove(small)
        if ARGS.case in ("many", "all"):
            pkg = os.path.join(work, "many.zip")
            t0 = time.perf_counter()
            content = make_many(pkg)
            print(f"many-files package: 100000 files in 300 directories, {content / 1e6:.1f} MB content, "
                  f"{os.path.getsize(pkg) / 1e6:.1f} MB (deflate level 6), made in {time.perf_counter() - t0:.0f} s")
            print(f"before: {load()}")
            compare(pkg, work, ARGS.rounds, 0.50)
            print(f"after: {load()}")
    finally:
        remove_tree(work)


if __name__ == "__main__":
    main()
