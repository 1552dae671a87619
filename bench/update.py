#!/usr/bin/env python3
"""The update's own limits, side by side in one run:

- update: a whole update run of `vesk-updater` with a present 300 MB / 2,000-file package
  (its SHA-256 sum checked, then the extraction; the client and service tools are the
  stand-ins of the tests) against `openssl dgst -sha256` of the package followed by
  `bsdtar -xf`. Goal: at most 0.40x, peak memory under 80 MiB.
- many: extraction of 100,000 small files in 300 directories (the zip test driver) against
  the creation floor: bench/create_floor.c, built here, which only creates the same files
  with the same sizes on as many threads as there are processors (no package, no decoding,
  no times or modes), the directories first. Goal: at most 1.15x. Shown beside it: the same
  floor making each directory just before its files, as an extraction in entry order must.

The packages are bench/zip.py's. Each round runs the contenders one after the other into
fresh directories (interleaved); the figures are each one's median over the rounds, with
its peak resident memory (GNU time). The load average is printed before and after: other
work on the machine skews the ratios. All data is deleted afterwards.

    bench/update.py [--bin-dir build/linux/bin] [--case update|many|all] [--rounds 5]
"""
import argparse
import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_spec = importlib.util.spec_from_file_location("zipbench", os.path.join(ROOT, "bench", "zip.py"))
zipbench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(zipbench)


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def timed(cmd, cwd, env=None):
    """Wall time, peak resident memory (KiB) and CPU time of one command (GNU time)."""
    import time
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", *cmd], cwd=cwd, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t0
    err = p.stderr.decode(errors="replace").strip().splitlines()
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({p.returncode}): {p.stdout.decode(errors='replace')} {err}")
    rss, user, system = err[-1].split()
    return elapsed, int(rss), float(user) + float(system)


def fresh(work, prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=work)


def settle(path):
    """Removes an output tree and lets its write-back finish before the next run."""
    subprocess.run(["sync"])
    zipbench.remove_tree(path)
    subprocess.run(["sync"])


def report(runs, ours, others, goal, peak_goal=None):
    """Prints each contender's figures and the ratios; returns the median wall times."""
    med, cpu = {}, {}
    for name, r in runs.items():
        secs = sorted(x[0] for x in r)
        med[name] = secs[len(secs) // 2]
        cpu[name] = sorted(x[2] for x in r)[len(r) // 2]
        print(f"  {name:34s} {med[name]:7.3f} s wall (rounds {', '.join(f'{x:.2f}' for x in secs)})  "
              f"{cpu[name]:6.2f} s CPU   peak {max(x[1] for x in r) / 1024:6.1f} MiB")
    ratio = med[ours] / med[others]
    print(f"ratio {ours} / {others}: {ratio:.2f}x (goal <= {goal:.2f}x)")
    # On a loaded machine the wall times follow the scheduler's shares (a program whose
    # threads sleep and wake gets more than one that only computes); CPU time does not.
    print(f"CPU time ratio: {cpu[ours] / cpu[others]:.2f}x; wall ratios hold for an otherwise idle machine only")
    if peak_goal:
        peak = max(x[1] for x in runs[ours]) / 1024
        print(f"peak memory of {ours}: {peak:.1f} MiB (goal < {peak_goal} MiB)")
    return med


def update_case(work, bins, rounds):
    pkg = os.path.join(work, "package.zip")
    content = zipbench.make_package(pkg, 2000, 300)
    with open(pkg, "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest() if hasattr(hashlib, "file_digest") else None
    if digest is None:
        h = hashlib.sha256()
        with open(pkg, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        digest = h.hexdigest()
    print(f"update package: 2000 files, {content / 1e6:.0f} MB content, {os.path.getsize(pkg) / 1e6:.0f} MB "
          f"deflated (level 6)")
    updater = os.path.join(bins, "vesk-updater")
    standin = os.path.join(bins, "platform_standin")
    # The package is present and its sum right, so nothing is fetched from this address.
    url = "http://127.0.0.1:9/package.zip"
    env = dict(os.environ, VESK_STANDIN_RECORD="tools.log")
    ours = "vesk-updater (sum + extraction)"
    others = "openssl dgst -sha256 + bsdtar -xf"
    runs = {others: [], ours: []}
    subprocess.run(["sync"])  # the package's own write-back is not the first run's
    print(f"before: {load()}")
    for _ in range(rounds):
        for name in runs:
            out = fresh(work, "inst-")
            os.link(pkg, os.path.join(out, "package.zip"))  # the same file: its pages stay cached
            if name == ours:
                for tool in ("taskkill.exe", "vesk-nssm.exe"):
                    shutil.copy(standin, os.path.join(out, tool))
                cmd = [updater, "-url", url, "-client", "2.5.0 (Windows;r1742)", "-checksum", digest]
            else:
                cmd = ["sh", "-c", "openssl dgst -sha256 package.zip >/dev/null && bsdtar -xf package.zip"]
            runs[name].append(timed(cmd, out, env))
            if not os.path.exists(os.path.join(out, "app", "module00")):
                sys.exit(f"{name}: nothing was extracted")
            settle(out)
    print(f"after: {load()}")
    report(runs, ours, others, 0.40, peak_goal=80)
    os.remove(pkg)


def many_case(work, bins, rounds):
    pkg = os.path.join(work, "many.zip")
    content = zipbench.make_many(pkg)
    manifest = os.path.join(work, "many.txt")
    with zipfile.ZipFile(pkg) as z, open(manifest, "w") as m:
        for info in z.infolist():
            m.write(f"{info.file_size} {info.filename}\n")
    floor = os.path.join(work, "create_floor")
    subprocess.run(["cc", "-O2", "-pthread", "-o", floor, os.path.join(ROOT, "bench", "create_floor.c")], check=True)
    threads = len(os.sched_getaffinity(0))
    print(f"many-files package: 100000 files in 300 directories, {content / 1e6:.1f} MB content, "
          f"{os.path.getsize(pkg) / 1e6:.1f} MB; the floor runs {threads} threads")
    ours = "zip_driver (extraction)"
    others = "create_floor (files only)"
    lazy = "create_floor, dirs as they come"
    runs = {others: [], lazy: [], ours: []}
    subprocess.run(["sync"])  # the package's own write-back is not the first run's
    print(f"before: {load()}")
    for _ in range(rounds):
        for name in runs:
            out = fresh(work, "out-")
            if name == ours:
                cmd = [os.path.join(bins, "zip_driver"), pkg]
            elif name == lazy:
                cmd = [floor, manifest, ".", str(threads), "dirs-as-they-come"]
            else:
                cmd = [floor, manifest, ".", str(threads)]
            runs[name].append(timed(cmd, out))
            if not os.path.exists(os.path.join(out, "app", "d299", "f099999.txt")):
                sys.exit(f"{name}: the files are missing")
            settle(out)
    print(f"after: {load()}")
    mid = report(runs, ours, others, 1.15)
    print(f"ratio {ours} / {lazy}: {mid[ours] / mid[lazy]:.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=os.path.join(ROOT, "build", "linux", "bin"))
    ap.add_argument("--case", choices=("update", "many", "all"), default="all")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=None, help="where to put the data (default: a temporary folder)")
    a = ap.parse_args()
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time (/usr/bin/time) is needed for the memory figures")
    bins = os.path.abspath(a.bin_dir)
    for b in ("vesk-updater", "platform_standin", "zip_driver"):
        if not os.path.exists(os.path.join(bins, b)):
            sys.exit(f"build the linux preset first ({os.path.join(bins, b)} is missing)")
    work = tempfile.mkdtemp(prefix="vesk-bench-update-", dir=a.dir)
    try:
        print(f"machine: {os.cpu_count()} logical processors; {len(os.sched_getaffinity(0))} in our affinity mask")
        if a.case in ("update", "all"):
            update_case(work, bins, a.rounds)
        if a.case in ("many", "all"):
            many_case(work, bins, a.rounds)
    finally:
        zipbench.remove_tree(work)


if __name__ == "__main__":
    main()
