#!/usr/bin/env python3
"""list-users and unreg on a coreconf of 100,000 accounts, side by side with jq doing the
same job:
    list-users  vs  jq -r '.users|keys[]' FILE
    unreg       vs  jq -c 'del(.users["NAME"])' FILE > OUT
Prints the median wall time of each, the ratio jq/ours, and the peak resident memory (also
relative to the file size).

Then the peak memory of both commands on documents of --shape-mib MiB (100) in four shapes,
against the limits the console keeps to (a 32-bit process has 2 GiB in all):
    accounts   many small accounts (the layout above)       at most 3x the file
    string     one account holding one long text            at most 3x the file
    numbers    one account holding a long array of digits   at most 6x the file
    nesting    tiny objects nested one in another           at most 6x the file

    bench/coreconf.py [--program vesk-adm-cli] [--bin-dir build/linux/bin]
                      [--accounts 100000] [--runs 5] [--shape-mib 100] [--no-shapes]

--program names the console's executable in --bin-dir. Our unreg also flushes the new file to
disk before renaming it over the old one; jq only writes to its output.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_coreconf(path, accounts):
    rng = random.Random(100000)
    users = {}
    for i in range(accounts):
        name = "user%06d@example.com" % i
        users[name] = {
            "id": "%08x-%04x-%04x-%04x-%012x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(16),
                                                 rng.getrandbits(16), rng.getrandbits(48)),
            "display_name": "User %d" % i,
            "created": 1600000000 + i * 37,
            "quota": 107374182400,
            "used": round(rng.uniform(0, 1e11), 1),
            "enabled": i % 17 != 0,
            "roles": ["backup"] if i % 50 else ["backup", "admin"],
            "devices": [{"name": "laptop-%d" % i, "os": "windows", "last_seen": 1700000000 + i}],
        }
    doc = {"version": 3, "listen": "127.0.0.1:4242", "storage": {"path": "D:\\Backups", "encrypt": True},
           "users": users}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)


def make_shape(path, shape, size):
    """A document of about `size` bytes in one of the shapes."""
    if shape == "accounts":
        # The same accounts as make_coreconf, as many as fill the size.
        probe = path + ".probe"
        make_coreconf(probe, 1000)
        per = os.path.getsize(probe) / 1000
        os.remove(probe)
        make_coreconf(path, int(size / per))
        return
    with open(path, "wb") as f:
        if shape == "string":
            line = b"backup set: D:\\\\Backups\\\\daily \\u00e9t\\u00e9 <all> & more\\n"
            f.write(b'{"users":{"alice":{"notes":"' + line * (size // len(line)) + b'"}}}')
        elif shape == "numbers":
            f.write(b'{"users":{"alice":{"days":[' + b"1," * (size // 2) + b'1]}}}')
        elif shape == "nesting":
            depth = size // 6
            f.write(b'{"users":{"alice":' + b'{"a":' * depth + b"{}" + b"}" * depth + b"}}")


def measure(cmd, stdout_path=None, prepare=None):
    """Wall seconds and peak RSS (KiB) of one run. The peak comes from GNU time, whose
    child starts small (a child forked from this Python process would count its pages)."""
    if prepare:
        prepare()
    report = stdout_path + ".time" if stdout_path else os.path.join(tempfile.gettempdir(), "vesk-bench.time")
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + cmd, stdout=out, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if stdout_path:
        out.close()
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr.decode(errors="replace")))
    with open(report) as f:
        rss_kib = int(f.read().split()[-1])
    os.remove(report)
    return elapsed, rss_kib


def series(cmd, runs, **kw):
    results = [measure(cmd, **kw) for _ in range(runs)]
    return statistics.median(r[0] for r in results), max(r[1] for r in results)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default="vesk-adm-cli")
    ap.add_argument("--bin-dir", default=os.path.join(root, "build", "linux", "bin"))
    ap.add_argument("--accounts", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--shape-mib", type=int, default=100)
    ap.add_argument("--no-shapes", action="store_true")
    a = ap.parse_args()
    prog = os.path.join(a.bin_dir, a.program)
    if not os.path.exists(prog):
        sys.exit("not built: " + prog)
    jq = shutil.which("jq")
    if not jq:
        sys.exit("jq not found")

    work = tempfile.mkdtemp(prefix="vesk-bench-")
    try:
        src = os.path.join(work, "source.json")
        make_coreconf(src, a.accounts)
        size = os.path.getsize(src)
        conf = os.path.join(work, "coreconf")
        shutil.copyfile(src, conf)
        victim = "user%06d@example.com" % (a.accounts // 2)

        def fresh():
            shutil.copyfile(src, conf)

        rows = []
        ours = series([prog, "list-users", "--file", conf], a.runs)
        theirs = series([jq, "-r", ".users|keys[]", conf], a.runs)
        rows.append(("list-users", ours, theirs))
        ours = series([prog, "unreg", "--username", victim, "--file", conf], a.runs, prepare=fresh)
        theirs = series([jq, "-c", 'del(.users["%s"])' % victim, conf], a.runs,
                        stdout_path=os.path.join(work, "jq-out.json"), prepare=fresh)
        rows.append(("unreg", ours, theirs))

        # Both rewrites hold the same document (jq keeps member order; ours sorts names).
        fresh()
        subprocess.run([prog, "unreg", "--username", victim, "--file", conf], check=True, stdout=subprocess.DEVNULL)
        same = json.load(open(conf, encoding="utf-8")) == json.load(open(os.path.join(work, "jq-out.json"),
                                                                        encoding="utf-8"))

        mib = 1024 * 1024
        print("coreconf: %d accounts, %.1f MiB (%s, %d runs, median time, peak RSS)"
              % (a.accounts, size / mib, a.program, a.runs))
        print("%-11s %10s %10s %8s   %14s %14s" % ("job", "ours", "jq", "jq/ours", "ours RSS", "jq RSS"))
        for job, (t1, m1), (t2, m2) in rows:
            print("%-11s %9.3fs %9.3fs %7.1fx   %7.1f MiB %4.2fx %7.1f MiB %4.2fx"
                  % (job, t1, t2, t2 / t1, m1 / 1024, m1 * 1024 / size, m2 / 1024, m2 * 1024 / size))
        print("same document after unreg as jq's: %s" % ("yes" if same else "NO"))

        if not a.no_shapes:
            print()
            print("peak memory by shape, %d MiB documents (1 run each; time in seconds)" % a.shape_mib)
            print("%-9s %9s %7s %16s %16s" % ("shape", "file", "limit", "list-users", "unreg"))
            for shape, limit in (("accounts", 3), ("string", 3), ("numbers", 6), ("nesting", 6)):
                make_shape(src, shape, a.shape_mib * mib)
                size = os.path.getsize(src)
                cells = []
                for cmd in (["list-users"], ["unreg", "--username", "nobody"]):
                    t, m = measure([prog] + cmd + ["--file", conf], prepare=fresh)
                    ratio = m * 1024 / size
                    cells.append("%5.2fx %s %5.1fs" % (ratio, "ok" if ratio <= limit else "OVER", t))
                print("%-9s %5.1f MiB %6dx %16s %16s" % (shape, size / mib, limit, cells[0], cells[1]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
