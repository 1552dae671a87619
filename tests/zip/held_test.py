"""Files another Windows program holds open while the updater replaces them, under wine64
with a holder program (file_holder) that honours share modes as a Windows program does:
- a file held for a moment (a program that is still ending, a scanner) is waited for, in
  the extractor's removal and in the download's create;
- one held longer fails with the error line of a file in use, after the wait's bound;
- an old file held open with delete sharing does not take the new file with it when the
  holder lets go (the old file's name is free before the new file is made).
Windows builds only: a Linux process meets no share modes."""
import os
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import harness  # noqa: E402
import pkgserver  # noqa: E402

# How long the file layer waits for a held file, in seconds (vesk::kHeldFileWait).
BOUND = 10
# What a run may take beyond the bound under wine (program start, the last attempt).
SLACK = 10


class Holder:
    """file_holder holding path with the sharing given ("read" or "all") for ms milliseconds;
    entered once the file is open."""

    def __init__(self, path, sharing, ms):
        cmd = harness.command(harness.program("file_holder"), [harness.win_path(path), sharing, str(ms)])
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     env=dict(os.environ, WINEDEBUG="-all"))

    def __enter__(self):
        line = self.proc.stdout.readline()
        if line.rstrip(b"\r\n") != b"held":
            self.__exit__()
            raise AssertionError("file_holder did not hold the file: %r" % line)
        return self

    def holding(self):
        return self.proc.poll() is None

    def released(self):
        """Waits for the holder to let go; True when it did so by itself."""
        rest = self.proc.stdout.read()
        return self.proc.wait(timeout=120) == 0 and rest.rstrip(b"\r\n") == b"released"

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=120)
        self.proc.stdout.close()


read, write = harness.read_bytes, harness.write_bytes


def package(d, name, data):
    """pkg.zip in d holding one writable file."""
    info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
    info.create_system = 3
    info.external_attr = 0o100644 << 16
    with zipfile.ZipFile(os.path.join(d, "pkg.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(info, data)


def extract(d):
    """Extracts d/pkg.zip into d: (status, output, seconds)."""
    start = time.monotonic()
    r = harness.run("zip_driver", ["pkg.zip"], cwd=d)
    return r.returncode, r.stdout.decode("utf-8", "replace"), time.monotonic() - start


def in_use_texts(op, path):
    """The error a file in use gives, as Windows and as wine word it."""
    return [op + " " + path + ": " + reason.decode() for reason in harness.windows_reasons("sharing violation")]


@unittest.skipUnless(harness.is_windows(), "share modes are Windows'")
class HeldByAnotherProgram(unittest.TestCase):
    def test_extraction_waits_for_a_file_held_for_a_moment(self):
        with harness.ScratchDir() as d:
            lib = os.path.join(d, "lib.dll")
            write(lib, b"old library")
            package(d, "lib.dll", b"new library")
            with Holder(lib, "read", 3000) as holder:
                code, out, _ = extract(d)
                # The holder let go by itself: the removal waited for it.
                self.assertTrue(holder.released())
            self.assertEqual((code, out), (0, ""))
            self.assertEqual(read(lib), b"new library")

    def test_extraction_fails_on_a_file_held_past_the_bound(self):
        with harness.ScratchDir() as d:
            lib = os.path.join(d, "lib.dll")
            write(lib, b"old library")
            package(d, "lib.dll", b"new library")
            with Holder(lib, "read", 300000) as holder:
                code, out, seconds = extract(d)
                self.assertTrue(holder.holding())
            self.assertEqual(code, 1)
            self.assertIn(out.rstrip("\n"), in_use_texts("remove", harness.win_path(lib)))
            self.assertGreaterEqual(seconds, BOUND)
            self.assertLess(seconds, BOUND + SLACK)
            self.assertEqual(read(lib), b"old library")

    def test_old_file_held_with_delete_sharing_leaves_the_new_one(self):
        # The holder shares reading, writing and deleting (as indexers and scanners do), so
        # the old file goes while it is open; the new file must not go with it when the
        # holder closes it.
        for read_only in (False, True):
            with self.subTest(read_only=read_only), harness.ScratchDir() as d:
                lib = os.path.join(d, "lib.dll")
                write(lib, b"old library")
                if read_only:
                    os.chmod(lib, 0o444)
                package(d, "lib.dll", b"new library")
                with Holder(lib, "all", 4000) as holder:
                    code, out, _ = extract(d)
                    # The extraction ended while the old file was still held.
                    self.assertTrue(holder.holding())
                    self.assertEqual((code, out), (0, ""))
                    self.assertTrue(holder.released())
                self.assertEqual(read(lib), b"new library")
                self.assertEqual(sorted(os.listdir(d)), ["lib.dll", "pkg.zip"])


@unittest.skipUnless(harness.is_windows(), "share modes are Windows'")
class DownloadOverAHeldFile(unittest.TestCase):
    """The download's create of the package over a copy another program holds."""

    def get(self, d, url):
        start = time.monotonic()
        r = harness.run("download_driver", ["get", "pkg.zip", url], cwd=d,
                        env={"HTTP_PROXY": "", "http_proxy": "", "NO_PROXY": "", "no_proxy": ""})
        return r, time.monotonic() - start

    def test_waits_for_a_file_held_for_a_moment(self):
        with harness.ScratchDir() as d, pkgserver.PackageServer({"/pkg.zip": b"fresh package"}) as server:
            old = os.path.join(d, "pkg.zip")
            write(old, b"stale package")
            with Holder(old, "read", 3000) as holder:
                r, _ = self.get(d, server.url("/pkg.zip"))
                self.assertTrue(holder.released())
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(read(old), b"fresh package")

    def test_fails_on_a_file_held_past_the_bound(self):
        with harness.ScratchDir() as d, pkgserver.PackageServer({"/pkg.zip": b"fresh package"}) as server:
            old = os.path.join(d, "pkg.zip")
            write(old, b"stale package")
            with Holder(old, "read", 300000) as holder:
                r, seconds = self.get(d, server.url("/pkg.zip"))
                self.assertTrue(holder.holding())
            self.assertEqual(r.returncode, 1)
            # The fatal log line: time stamp, tag, then the create's error.
            line = r.stdout.decode("utf-8", "replace")
            self.assertRegex(line, r"^\S+ \[ DEBUG \] ")
            self.assertIn(line.split(" [ DEBUG ] ", 1)[1].rstrip("\n"), in_use_texts("open", "pkg.zip"))
            self.assertGreaterEqual(seconds, BOUND)
            self.assertLess(seconds, BOUND + SLACK)
            self.assertEqual(read(old), b"stale package")
            self.assertEqual(server.requests, [])


if __name__ == "__main__":
    harness.main()
