#!/usr/bin/env python3
"""Benchmark of the package download and checksum against the tools an administrator
would otherwise use, side by side in one run:

  hashing a file        download_driver verify   vs  sha256sum, openssl dgst -sha256
  loopback download     download_driver get      vs  curl -o   (same local server)
  fresh download + sum  download_driver run      vs  curl -o and openssl dgst -sha256 of the
                        (get, then verify)           copy already present, both at once

and the peak memory (maximum resident set) of each program. The last row is the job of an
update run that finds no package: ours downloads and verifies; the tools' floor is the
transfer and a digest running side by side on two cores (the wall time until both end).
The data file (1 GiB by default) lives in a temporary directory that is removed
afterwards; the page cache is warmed before the timed runs; the programs run in
interleaved rounds and every figure is the median of --runs rounds. The load average is
printed before and after: other work on the machine shows in every figure.

  python3 bench/download.py [--bin-dir build/linux/bin] [--size-mib 1024] [--runs 3]
"""
import argparse
import hashlib
import http.server
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 1 << 20


class FileHandler(http.server.BaseHTTPRequestHandler):
    """Serves the one data file with sendfile(), so the server is not the bottleneck."""
    protocol_version = "HTTP/1.1"
    path_on_disk = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        size = os.path.getsize(self.path_on_disk)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Content-Type", "application/zip")
        self.end_headers()
        self.wfile.flush()
        with open(self.path_on_disk, "rb") as f:
            self.connection.sendfile(f)


def make_file(path, size):
    h = hashlib.sha256()
    seed = os.urandom(CHUNK)
    with open(path, "wb") as f:
        for i in range(size // CHUNK):
            # Distinct blocks without paying for 1 GiB of urandom.
            block = i.to_bytes(8, "little") + seed[8:]
            f.write(block)
            h.update(block)
    return h.hexdigest()


GNU_TIME = "/usr/bin/time"


def have_gnu_time():
    return os.access(GNU_TIME, os.X_OK) and subprocess.run(
        [GNU_TIME, "-v", "true"], capture_output=True).returncode == 0


def measure(cmd, cwd):
    """(seconds, peak resident set in KiB, CompletedProcess). The peak comes from GNU
    time -v when installed; otherwise from polling the child's VmHWM (the high-water mark
    of its own address space, which only grows). A child forked straight from Python would
    report Python's size as its ru_maxrss, hence neither wait4 nor resource is used."""
    if have_gnu_time():
        start = time.perf_counter()
        r = subprocess.run([GNU_TIME, "-v"] + cmd, cwd=cwd, capture_output=True)
        elapsed = time.perf_counter() - start
        m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
        return elapsed, int(m.group(1)) if m else 0, r
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        p = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=err)
        peak = 0
        while p.poll() is None:
            try:
                with open("/proc/%d/status" % p.pid) as f:
                    m = re.search(r"VmHWM:\s+(\d+) kB", f.read())
                    if m:
                        peak = max(peak, int(m.group(1)))
            except OSError:
                pass
            time.sleep(0.005)
        elapsed = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        return elapsed, peak, subprocess.CompletedProcess(cmd, p.returncode, out.read(), err.read())


def measure_together(cmds, cwd):
    """Starts every command at once: (seconds until the last one ended, [peak KiB of each],
    [CompletedProcess of each]). Peaks come from GNU time -v, which this needs."""
    outs = []
    start = time.perf_counter()
    procs = []
    for cmd in cmds:
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        outs.append((out, err))
        procs.append(subprocess.Popen([GNU_TIME, "-v"] + cmd, cwd=cwd, stdout=out, stderr=err))
    for p in procs:
        p.wait()
    elapsed = time.perf_counter() - start
    peaks, results = [], []
    for cmd, p, (out, err) in zip(cmds, procs, outs):
        out.seek(0)
        err.seek(0)
        r = subprocess.CompletedProcess(cmd, p.returncode, out.read(), err.read())
        out.close()
        err.close()
        m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
        peaks.append(int(m.group(1)) if m else 0)
        results.append(r)
    return elapsed, peaks, results


def run_series(name, cmd, cwd, runs, check, before=None):
    times, peaks = [], []
    for _ in range(runs):
        if before:
            before()
        t, p, r = measure(cmd, cwd)
        if not check(r):
            sys.exit("%s failed: %r %r" % (name, r.stdout[-400:], r.stderr[-400:]))
        times.append(t)
        peaks.append(p)
    return statistics.median(times), max(peaks)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--bin-dir", default=os.path.join(here, "..", "build", "linux", "bin"))
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--tmp", default=None, help="directory for the data (default: the system's temp dir)")
    a = ap.parse_args()

    driver = os.path.abspath(os.path.join(a.bin_dir, "download_driver"))
    if not os.access(driver, os.X_OK):
        sys.exit("build download_driver first: cmake --build build/linux --target download_driver")
    for tool in ("sha256sum", "openssl", "curl"):
        if not shutil.which(tool):
            sys.exit("missing tool: " + tool)
    if not have_gnu_time():
        sys.exit("missing GNU time (/usr/bin/time, Debian package time)")
    size = a.size_mib * CHUNK

    work = tempfile.mkdtemp(prefix="vesk-bench-", dir=a.tmp)
    server = None
    try:
        data = os.path.join(work, "package.zip")
        print("making %d MiB of data in %s ..." % (a.size_mib, work), flush=True)
        digest = make_file(data, size)
        with open(data, "rb") as f:  # warm the page cache
            while f.read(8 * CHUNK):
                pass

        handler = type("H", (FileHandler,), {"path_on_disk": data})
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/package.zip" % server.server_address[1]
        out = os.path.join(work, "out.zip")

        def clear_out():
            if os.path.exists(out):
                os.remove(out)

        def downloaded(r):
            ok = r.returncode == 0 and os.path.getsize(out) == size
            return ok

        # Every round runs each program once, so that all see the same machine state
        # (background write-back of the data file, other load); medians are reported.
        programs = [
            ("hash", "download_driver verify", [driver, "verify", data, digest], lambda r: r.returncode == 0, None),
            ("hash", "sha256sum", ["sha256sum", data], lambda r: digest.encode() in r.stdout, None),
            ("hash", "openssl dgst -sha256", ["openssl", "dgst", "-sha256", data],
             lambda r: digest.encode() in r.stdout, None),
            ("download", "download_driver get", [driver, "get", out, url], downloaded, clear_out),
            ("download", "curl -o", ["curl", "-sS", "-o", out, url], downloaded, clear_out),
        ]
        results = {name: [] for _, name, _, _, _ in programs}
        both, both_peaks, ours_run = [], [[], []], []
        tools_cmds = [["curl", "-sS", "-o", out, url], ["openssl", "dgst", "-sha256", data]]
        load_before = os.getloadavg()
        for _ in range(a.runs):
            for _, name, cmd, check, before in programs:
                results[name].append(run_series(name, cmd, work, 1, check, before))
            # The fresh download and its sum, ours and the tools' at once.
            clear_out()
            t, peak, r = measure([driver, "run", out, url, digest], work)
            if r.returncode != 0 or os.path.getsize(out) != size:
                sys.exit("download_driver run failed: %r %r" % (r.stdout[-400:], r.stderr[-400:]))
            ours_run.append((t, peak))
            clear_out()
            t, peaks, rs = measure_together(tools_cmds, work)
            if rs[0].returncode != 0 or os.path.getsize(out) != size or digest.encode() not in rs[1].stdout:
                sys.exit("curl + openssl failed: %r" % [(x.returncode, x.stderr[-200:]) for x in rs])
            both.append(t)
            both_peaks[0].append(peaks[0])
            both_peaks[1].append(peaks[1])
        load_after = os.getloadavg()
        clear_out()
        rows = [(task, name, statistics.median(t for t, _ in results[name]), max(p for _, p in results[name]))
                for task, name, _, _, _ in programs]

        mib = size / CHUNK
        print()
        print("%-9s %-24s %9s %10s %12s" % ("task", "program", "seconds", "MiB/s", "peak RSS MiB"))
        for task, name, t, peak in rows:
            print("%-9s %-24s %9.3f %10.0f %12.1f" % (task, name, t, mib / t, peak / 1024))
        t = {name: sec for _, name, sec, _ in rows}
        print()
        best_tool = min(t["sha256sum"], t["openssl dgst -sha256"])
        print("hashing:  ours / faster of sha256sum and openssl = %.3f  (below 1.00 is faster)" %
              (t["download_driver verify"] / best_tool))
        print("download: ours (digesting as it writes) / curl -o = %.3f" % (t["download_driver get"] / t["curl -o"]))
        run_t = statistics.median(t for t, _ in ours_run)
        run_peak = max(p for _, p in ours_run)
        both_t = statistics.median(both)
        print()
        print("fresh download + sum (median of %d interleaved rounds):" % a.runs)
        print("  download_driver run (get, verify)        %7.3f s  peak %6.1f MiB" % (run_t, run_peak / 1024))
        print("  curl -o + openssl dgst -sha256 at once   %7.3f s  peak %6.1f MiB (curl), %.1f MiB (openssl)" %
              (both_t, max(both_peaks[0]) / 1024, max(both_peaks[1]) / 1024))
        print("  ratio ours / tools at once               %7.3f    (goal: at most 1.15)" % (run_t / both_t))
        print("  each round: ours %s; tools %s" % (", ".join("%.2f" % t for t, _ in ours_run),
                                                  ", ".join("%.2f" % t for t in both)))
        peaks = [p for _, name, _, p in rows if name.startswith("download_driver")] + [run_peak]
        print("peak memory of download_driver: %.1f MiB (goal: under 16 MiB)" % (max(peaks) / 1024))
        print("load average (1, 5, 15 min): before %.1f %.1f %.1f, after %.1f %.1f %.1f" %
              (load_before + load_after))
    finally:
        if server:
            server.shutdown()
            server.server_close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
