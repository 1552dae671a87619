#!/usr/bin/env python3
"""Link-judging benchmark: our extractor (the zip test driver) against `unzip -q -o`
(Info-ZIP) and `bsdtar -xf`, side by side in one run, each into an empty directory.

The package is the worst shape for judging links: one directory entry `d/` repeated
DEPTH times (a chain DEPTH deep), then LINKS symbolic-link entries at the top whose text
walks the whole chain (`d/d/.../d`, deflated, so the package stays small). Every link's
text is walked when the link is made and once more before the run ends; the cost must
grow with the total length of the texts, not with its square.
The tools run interleaved (unzip, bsdtar, ours, then again), 3 rounds by default; the
figures are the median of each tool's rounds, and the ratio is ours to unzip's (the goal:
within 3x). All data is deleted afterwards.

    bench/links.py [--bin build/linux/bin/zip_driver] [--depth 2000] [--links 60] [--rounds 3]
                   [--before OTHER_DRIVER]

--before runs another build of the driver (an earlier commit's) in the same rounds.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_package(path, depth, links):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        d = zipfile.ZipInfo("d/" * depth)
        d.create_system = 3
        d.external_attr = (0o040755 << 16) | 0x10
        z.writestr(d, b"", zipfile.ZIP_STORED)
        for i in range(links):
            info = zipfile.ZipInfo(f"l{i}")
            info.create_system = 3
            info.external_attr = 0o120777 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, ("d/" * depth).rstrip("/"))


def run(cmd, cwd):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({p.returncode}): {p.stderr.decode(errors='replace')[:400]}")
    return elapsed


def extract_with(tool, pkg, work, depth, links):
    out = tempfile.mkdtemp(prefix="out-", dir=work)
    try:
        if tool == "ours":
            secs = run([ARGS.bin, pkg], out)
        elif tool == "before":
            secs = run([ARGS.before, pkg], out)
        elif tool == "unzip":
            secs = run(["unzip", "-q", "-o", pkg], out)
        else:
            secs = run(["bsdtar", "-xf", pkg], out)
        # Every tool must have made the same tree: the chain and the links into it.
        for i in (0, links - 1):
            link = os.path.join(out, f"l{i}")
            if not os.path.islink(link) or not os.path.isdir(link):
                sys.exit(f"{tool}: l{i} is not a link to a directory")
        return secs
    finally:
        subprocess.run(["rm", "-rf", "--", out])


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "linux", "bin", "zip_driver"))
    ap.add_argument("--depth", type=int, default=2000)
    ap.add_argument("--links", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--before", default=None, help="another build of the driver, run beside ours")
    ARGS = ap.parse_args()
    if not os.path.exists(ARGS.bin):
        sys.exit(f"build the driver first: cmake --build build/linux --target zip_driver ({ARGS.bin})")
    tools = [t for t in ("unzip", "bsdtar") if subprocess.run(["which", t], capture_output=True).returncode == 0]
    if "unzip" not in tools:
        sys.exit("Info-ZIP unzip is needed")
    # A short working directory: the chain's absolute paths must stay within the system's limit.
    work = tempfile.mkdtemp(prefix="vl-", dir="/tmp")
    try:
        pkg = os.path.join(work, "links.zip")
        make_package(pkg, ARGS.depth, ARGS.links)
        print(f"package: a chain of {ARGS.depth} directories and {ARGS.links} links whose text walks it, "
              f"{os.path.getsize(pkg):,} bytes")
        print("load average before: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
        runs = {t: [] for t in tools + ["ours"] + (["before"] if ARGS.before else [])}
        for _ in range(ARGS.rounds):
            for tool in runs:
                runs[tool].append(extract_with(tool, pkg, work, ARGS.depth, ARGS.links))
        med = {}
        for tool, r in runs.items():
            r.sort()
            med[tool] = r[len(r) // 2]
            print(f"  {tool:7s} {med[tool]:7.3f} s wall (rounds {', '.join(f'{x:.3f}' for x in r)})")
        print(f"ratio ours / unzip: {med['ours'] / med['unzip']:.2f}x (goal <= 3x)")
        if ARGS.before:
            print(f"ratio before / unzip: {med['before'] / med['unzip']:.2f}x")
        print("load average after: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    finally:
        subprocess.run(["rm", "-rf", "--", work])


if __name__ == "__main__":
    main()
