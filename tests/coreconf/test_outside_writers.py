"""Black-box tests of the coreconf rewrite against writers outside the console's lock (as
the core service writes) and against other processes' leases, on Linux: no change another
writer made is ever lost, eight runs at once never fail for nothing, and no wait for
another process goes beyond 30 seconds. Their runs take minutes, hence a script of their own.
"""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402
from test_coreconf import CHANGED, NO_USERS, PROGRAM, leftovers, read, start, unreg, write  # noqa: E402


# A writer outside the console's lock, as the core service writes: it adds one account at
# a time (read the file, add one, replace the file by a rename, or rewrite it in place) until
# the stop file appears, and then writes the names it added and the moments of its writes.
OUTSIDE_WRITER = r"""
import json, os, sys, time
mode, path, stop, log = sys.argv[1:]
added, moments = [], []
while not os.path.exists(stop):
    name = "w%06d" % len(added)
    if mode == "replace":
        with open(path, "rb") as f:
            doc = json.loads(f.read())
        doc["users"][name] = {}
        with open(path + ".svc", "wb") as f:
            f.write(json.dumps(doc).encode())
        os.replace(path + ".svc", path)
    else:
        with open(path, "r+b") as f:
            doc = json.loads(f.read())
            doc["users"][name] = {}
            f.seek(0)
            f.write(json.dumps(doc).encode())
            f.truncate()
    added.append(name)
    moments.append(time.monotonic())
with open(log, "w") as f:
    json.dump({"added": added, "moments": moments}, f)
"""


def hammer_seconds():
    return float(os.environ.get("VESK_HAMMER_SECONDS", "8"))


@unittest.skipIf(harness.is_windows(), "Linux writers and leases")
class OutsideWriters(unittest.TestCase):
    """A writer that does not take part in the console's lock keeps every change it made,
    whatever moment unreg meets it at; a wait for another process stays within its bound."""

    def hammer(self, mode):
        # unreg runs one after another, each removing another account, while the writer adds
        # accounts for a few seconds (VESK_HAMMER_SECONDS). Every account the writer added
        # must be in the file at the end, and the runs must have met the writer's writes.
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, json.dumps({"users": {"u%05d" % i: {} for i in range(4000)}}).encode())
            stop, log = os.path.join(d, "stop"), os.path.join(d, "writer.json")
            writer = subprocess.Popen([sys.executable, "-c", OUTSIDE_WRITER, mode, path, stop, log])
            runs, outcomes = [], {}
            try:
                deadline = time.monotonic() + hammer_seconds()
                while time.monotonic() < deadline and len(runs) < 4000:
                    t0 = time.monotonic()
                    out, code, err = unreg(d, "u%05d" % len(runs))
                    runs.append((t0, time.monotonic()))
                    # Read while the writer rewrote it in place, the file can be half-written.
                    refusals = [(CHANGED, 1, b"")] + ([(NO_USERS, 1, b"")] if mode == "in-place" else [])
                    self.assertIn((out, code, err),
                                  [(b"u%05d unregistered successfully\n" % (len(runs) - 1), 0, b"")] + refusals)
                    outcomes[code] = outcomes.get(code, 0) + 1
            finally:
                write(stop, b"")
                self.assertEqual(writer.wait(timeout=60), 0)
            with open(log) as f:
                w = json.load(f)
            final = json.loads(read(path))["users"]
            lost = [n for n in w["added"] if n not in final]
            moments = w["moments"]
            # The runs met the writer: its writes fell inside them (most runs, with a writer
            # that writes every few milliseconds).
            met = sum(1 for t0, t1 in runs if any(t0 < m < t1 for m in moments))
            print("%s writer: %d runs (%d done, %d changed), %d met a write; %d accounts added, %d lost"
                  % (mode, len(runs), outcomes.get(0, 0), outcomes.get(1, 0), met, len(w["added"]), len(lost)),
                  file=sys.stderr)
            self.assertEqual(lost, [])
            self.assertGreater(len(runs), 20)
            self.assertGreater(met, len(runs) // 2)
            self.assertGreater(len(w["added"]), len(runs))
            self.assertEqual(leftovers(d), [])

    def test_rename_writer_loses_nothing(self):
        self.hammer("replace")

    def test_in_place_writer_loses_nothing(self):
        self.hammer("in-place")

    def test_eight_at_once_never_fail_spuriously(self):
        # Eight runs at once, each removing its own account, nobody else writing: each can be
        # overtaken by the seven others at most seven times, and has eight attempts. Over
        # 1,000 runs and more none may fail. The eight meet by construction: the test holds
        # the instances' lock on the directory until all eight have read the file and written
        # their new document (eight temporary files) and wait for it, then lets them go.
        import fcntl
        rounds = int(os.environ.get("VESK_EIGHT_ROUNDS", "130"))
        failures = []
        keep = {"k%05d" % i: {"email": "k%05d@example.com" % i} for i in range(3000)}
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            for k in range(rounds):
                names = ["r%03d-%d" % (k, i) for i in range(8)]
                write(path, json.dumps({"users": dict(keep, **{n: {} for n in names})}).encode())
                lock = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    procs = [start(d, ["unreg", "--username", n, "--file", "coreconf.json"]) for n in names]
                    deadline = time.monotonic() + 20  # well inside the instances' 30 s wait
                    while len(leftovers(d)) < 8:
                        ended = [n for n, p in zip(names, procs) if p.poll() is not None]
                        self.assertEqual(ended, [], "ended while the lock was held")
                        self.assertLess(time.monotonic(), deadline, "not all eight reached the lock")
                        time.sleep(0.01)
                finally:
                    os.close(lock)
                results = [p.communicate(timeout=120) + (p.returncode,) for p in procs]
                for n, (out, err, code) in zip(names, results):
                    if (out, err, code) != (n.encode() + b" unregistered successfully\n", b"", 0):
                        failures.append((n, out, err, code))
                self.assertEqual(json.loads(read(path)), {"users": keep})
                self.assertEqual(leftovers(d), [])
        print("eight at once: %d runs, %d failed; each round's eight held at the lock together"
              % (8 * rounds, len(failures)), file=sys.stderr)
        self.assertEqual(failures, [])


LEASE_HOLDER = r"""
import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)  # told to let go: it does not
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK if sys.argv[2] == "read" else fcntl.F_WRLCK)
print("held", flush=True)
time.sleep(600)
"""


@unittest.skipIf(harness.is_windows(), "Linux leases")
class LeaseOfAnotherProcess(unittest.TestCase):
    """Another process holds a lease on the coreconf (an indexer, a backup tool): unreg never
    waits for it beyond 30 seconds."""

    def hold(self, d, path, kind):
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, path, kind], stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"held\n")

    def test_read_lease_is_no_obstacle(self):
        # A read lease is broken only by an open for writing: a rewrite needs none.
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, b'{"users":{"alice":{},"bob":{}}}')
            self.hold(d, path, "read")
            r = subprocess.run(harness.command(harness.program(PROGRAM), ["unreg", "--username", "alice", "--file",
                                                                           "coreconf.json"]),
                               cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
            self.assertEqual((r.stdout, r.returncode), (b"alice unregistered successfully\n", 0))
            self.assertEqual(read(path), b'{"users":{"bob":{}}}')

    def test_write_lease_kept_past_the_bound(self):
        # A write lease is broken by any open; a holder that does not let go keeps it until
        # the kernel takes it away (45 s by default): unreg gives up at 30 s with one line.
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, b'{"users":{"alice":{},"bob":{}}}')
            self.hold(d, path, "write")
            r = subprocess.run(harness.command(harness.program(PROGRAM), ["unreg", "--username", "alice", "--file",
                                                                           "coreconf.json"]),
                               cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=40)
            self.assertEqual((r.stdout, r.stderr, r.returncode),
                             (b"coreconf error: open coreconf.json: Resource temporarily unavailable\n", b"", 1))
            self.assertEqual(read(path), b'{"users":{"alice":{},"bob":{}}}')


if __name__ == "__main__":
    harness.main()
