"""The whole update run of vesk-updater, end to end: a package served from 127.0.0.1,
stand-in taskkill.exe / vesk-nssm.exe in the installation directory, and the ordered log."""
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import harness  # noqa: E402
import unittest  # noqa: E402
from pkgserver import PackageServer  # noqa: E402

STAMP = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[ DEBUG \] ")


def make_package():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("bin/", b"")
        z.writestr("bin/core.dll", b"core " * 1000)
        z.writestr("README.txt", b"release notes\n")
        info = zipfile.ZipInfo("conf/defaults.ini", date_time=(2024, 5, 6, 7, 8, 10))
        info.external_attr = (0o100444 << 16)
        info.create_system = 3
        z.writestr(info, b"[core]\nport=1\n")
    return buf.getvalue()


def many_entries_package(count, name):
    """A package that is all central directory: `count` records of a stored, empty entry
    called `name`, behind ZIP64 end records (the count does not fit 16 bits)."""
    record = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0, 0, 0, 0, 0,
                         0) + name
    directory = record * count
    end64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(directory), 0)
    locator = struct.pack("<IIQI", 0x07064B50, 0, len(directory), 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return directory + end64 + locator + end


def sha(data):
    return hashlib.sha256(data).hexdigest()


def messages(stdout):
    """The log lines' messages, after checking every line has the time stamp and tag."""
    out = []
    for line in stdout.split(b"\n")[:-1]:
        m = STAMP.match(line)
        assert m, line
        out.append(line[m.end():].decode())
    return out


class UpdateRun(unittest.TestCase):
    PACKAGE = make_package()

    def setUp(self):
        self.scratch = harness.ScratchDir()
        self.dir = self.scratch.__enter__()
        self.tool_log = os.path.join(self.dir, "tools.log")
        standin = harness.program("platform_standin")
        for name in ("taskkill.exe", "vesk-nssm.exe"):
            shutil.copy(standin, os.path.join(self.dir, name))
        self.wd = harness.win_path(self.dir) if harness.is_windows() else os.path.realpath(self.dir)

    def tearDown(self):
        self.scratch.__exit__(None, None, None)

    def update(self, url, checksum, *extra, fail=None, address_space=None):
        env = {"VESK_STANDIN_RECORD": harness.win_path(self.tool_log) if harness.is_windows() else self.tool_log,
               "VESK_STANDIN_FAIL_ON": fail or ""}
        return harness.run("vesk-updater", ["-url", url, "-client", "2.5.0", "-checksum", checksum] + list(extra),
                           cwd=self.dir, env=env, address_space=address_space)

    def tools(self):
        """Each tool call as "argv[0] | argument | ..."."""
        return [" | ".join([argv0] + args) for _, argv0, args in harness.standin_calls(self.tool_log)]

    def test_verbose_run_logs_every_step_in_order(self):
        with PackageServer({"/rel/p.zip": self.PACKAGE}) as srv:
            url = srv.url("/rel/p.zip")
            r = self.update(url, sha(self.PACKAGE), "-verbose", "-installdir", "C:\\Inst")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(messages(r.stdout), [
            "running installer in C:\\Inst",
            "Filename p.zip",
            "update zip does not exist, must be downloaded first..",
            "Downloading %s => p.zip" % url,
            "Downloaded %d bytes" % len(self.PACKAGE),
            "KillProcessByName - Ok",
            "StopService - Ok",
            "Extracting p.zip",
            "Extracting to " + self.wd,
            "StartService - Ok",
        ])
        self.assertEqual(self.tools(), ["taskkill | /F | /IM | Morvel Backup Client.exe",
                                         "vesk-nssm.exe | Stop | vesk-core",
                                         "vesk-nssm.exe | start | vesk-core"])
        with open(os.path.join(self.dir, "bin", "core.dll"), "rb") as f:
            self.assertEqual(f.read(), b"core " * 1000)
        self.assertFalse(os.stat(os.path.join(self.dir, "conf", "defaults.ini")).st_mode & 0o200)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "p.zip")))  # the archive is kept

    def test_quiet_run_logs_only_the_download_notice(self):
        with PackageServer({"/p.zip": self.PACKAGE}) as srv:
            r = self.update(srv.url("/p.zip"), sha(self.PACKAGE))
        self.assertEqual((r.returncode, messages(r.stdout)),
                         (0, ["update zip does not exist, must be downloaded first.."]))

    def test_present_package_with_right_sum_is_not_downloaded(self):
        with open(os.path.join(self.dir, "p.zip"), "wb") as f:
            f.write(self.PACKAGE)
        with PackageServer({"/p.zip": b"other"}) as srv:
            r = self.update(srv.url("/p.zip"), sha(self.PACKAGE))
            self.assertEqual(srv.requests, [])
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(len(self.tools()), 3)

    def test_wrong_sum_is_fetched_once_more_then_fatal_before_any_tool(self):
        with open(os.path.join(self.dir, "p.zip"), "wb") as f:
            f.write(b"stale")
        with PackageServer({"/p.zip": self.PACKAGE}) as srv:
            url = srv.url("/p.zip")
            r = self.update(url, "0" * 64)
            self.assertEqual(srv.requests, ["/p.zip"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(messages(r.stdout), [
            "File exists but checksum is invalid. re-downloading file from %s => p.zip" % url,
            "Download successful",
            "Checksum mismatched",
        ])
        self.assertEqual(self.tools(), [])

    def test_absent_package_with_wrong_sum_is_fetched_twice(self):
        with PackageServer({"/p.zip": self.PACKAGE}) as srv:
            url = srv.url("/p.zip")
            r = self.update(url, sha(b"something else"))
            self.assertEqual(srv.requests, ["/p.zip", "/p.zip"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(messages(r.stdout)[-3:], [
            "File exists but checksum is invalid. re-downloading file from %s => p.zip" % url,
            "Download successful",
            "Checksum mismatched",
        ])

    def test_package_that_is_no_zip_fails_after_the_stop(self):
        junk = b"this is not an archive"
        with PackageServer({"/p.zip": junk}) as srv:
            r = self.update(srv.url("/p.zip"), sha(junk))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(messages(r.stdout)[-1], "zip: not a valid zip file")
        self.assertEqual(self.tools(), ["taskkill | /F | /IM | Morvel Backup Client.exe",
                                        "vesk-nssm.exe | Stop | vesk-core"])  # never started again

    def test_writer_during_the_extraction(self):
        # Another program opens the package for writing once the first entries are out.
        # Linux: that breaks the package's read lease: the run ends at once with one line,
        # the service stays stopped, and the writer's open goes on only when the run is
        # gone (so no byte is extracted from a package that someone else could write).
        # Windows: the package's handle shares no writing: the writer is refused and the
        # run ends well.
        harness.skip_for_emulator_fault(
            "tls_after_signal", 1, "the lease's break is a signal, and under qemu-i386 the thread that handles it "
            "goes on with the thread-locals (malloc's cache among them) of the worker started last")
        count = 4000
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(count):
                z.writestr("many/%04d.txt" % i, (b"entry %d " % i) * 200)
        package = buf.getvalue()
        with open(os.path.join(self.dir, "p.zip"), "wb") as f:
            f.write(package)
        env = dict(os.environ, WINEDEBUG="-all", VESK_STANDIN_FAIL_ON="",
                   VESK_STANDIN_RECORD=harness.win_path(self.tool_log) if harness.is_windows() else self.tool_log)
        proc = subprocess.Popen(harness.command(harness.program("vesk-updater"),
                                                ["-url", "http://127.0.0.1:9/p.zip", "-client", "2.5.0",
                                                 "-checksum", sha(package)]),
                                cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            many = os.path.join(self.dir, "many")
            deadline = time.monotonic() + 120
            while not (os.path.isdir(many) and os.listdir(many)) and proc.poll() is None:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.005)
            writer = harness.run("package_writer", ["p.zip", "FORGED"], cwd=self.dir)
            extracted_when_written = sorted(os.listdir(many))
            out, err = proc.communicate(timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if harness.is_windows():
            self.assertEqual((harness.status(writer.returncode), writer.stdout), (1, b"refused 32\n"))
            self.assertEqual((proc.returncode, out, err), (0, b"", b""))
            self.assertEqual(len(os.listdir(many)), count)
            return
        self.assertEqual((writer.returncode, writer.stdout), (0, b"written\n"))
        self.assertEqual((harness.status(proc.returncode), messages(out), err),
                         (1, ["p.zip: opened for writing by another process"], b""))
        # The run overlapped the writer: it was cut short, and nothing came out after the
        # writer could write.
        self.assertLess(len(extracted_when_written), count)
        self.assertEqual(sorted(os.listdir(many)), extracted_when_written)
        self.assertEqual(self.tools(), ["taskkill | /F | /IM | Morvel Backup Client.exe",
                                        "vesk-nssm.exe | Stop | vesk-core"])  # never started again

    def test_failing_service_start_still_ends_with_status_0(self):
        with open(os.path.join(self.dir, "p.zip"), "wb") as f:
            f.write(self.PACKAGE)
        r = self.update("http://127.0.0.1:9/p.zip", sha(self.PACKAGE), fail="start")
        self.assertEqual((r.returncode, messages(r.stdout)), (0, ["StartService error exit status 1"]))

    def test_url_without_slash_names_the_file_whole(self):
        with open(os.path.join(self.dir, "pkg.zip"), "wb") as f:
            f.write(self.PACKAGE)
        r = self.update("pkg.zip", sha(self.PACKAGE), "-verbose")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Filename pkg.zip", messages(r.stdout))

    def test_query_stays_in_the_file_name(self):
        with PackageServer({"/p.zip?v=2": self.PACKAGE}) as srv:
            r = self.update(srv.url("/p.zip?v=2"), sha(self.PACKAGE), "-verbose")
        msgs = messages(r.stdout)
        self.assertIn("Filename p.zip?v=2", msgs)
        if harness.is_windows():
            # "?" cannot be part of a Windows file name: creating the file is fatal.
            self.assertEqual(r.returncode, 1)
            self.assertTrue(msgs[-1].startswith("open p.zip?v=2: "), msgs[-1])
        else:
            self.assertEqual(r.returncode, 0, msgs)
            self.assertTrue(os.path.exists(os.path.join(self.dir, "p.zip?v=2")))

    def test_package_carrying_the_updater_replaces_the_running_one(self):
        # The updater runs from the installation it updates. Windows (and wine) cannot remove
        # a running program's file but can rename it: the running file is moved aside under
        # a fresh name, the new one written in its place, and the next start removes what
        # earlier runs moved aside.
        name = os.path.basename(harness.program("vesk-updater"))
        with open(harness.program("vesk-updater"), "rb") as f:
            program = f.read()
        updater = os.path.join(self.dir, name)
        with open(updater, "wb") as f:
            f.write(program)
        os.chmod(updater, 0o755)
        prefix = "." + name + ".old-"
        with open(os.path.join(self.dir, prefix + "1-0"), "wb") as f:
            f.write(b"left by an earlier run")
        new_program = program + b"release 2"  # still a program that runs: data after the image
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
            info.external_attr = 0o100755 << 16
            info.create_system = 3
            z.writestr(info, new_program)
            z.writestr("other.txt", b"other")
        package = buf.getvalue()
        with open(os.path.join(self.dir, "p.zip"), "wb") as f:
            f.write(package)

        env = {"VESK_STANDIN_RECORD": harness.win_path(self.tool_log) if harness.is_windows() else self.tool_log}
        r = harness.run(updater, ["-url", "p.zip", "-client", "2.5.0", "-checksum", sha(package)], cwd=self.dir, env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        with open(updater, "rb") as f:
            self.assertEqual(f.read(), new_program)
        with open(os.path.join(self.dir, "other.txt"), "rb") as f:
            self.assertEqual(f.read(), b"other")
        aside = sorted(n for n in os.listdir(self.dir) if n.startswith(prefix))
        if harness.is_windows():
            self.assertEqual(len(aside), 1, aside)  # this run's; the earlier one is gone
            self.assertRegex(aside[0], r"^" + re.escape(prefix) + r"\d+-0$")
            with open(os.path.join(self.dir, aside[0]), "rb") as f:
                self.assertEqual(f.read(), program)
        else:
            self.assertEqual(aside, [])  # a running program's file is simply removed here

        # Only an update run clears them (test_leftovers_go_only_in_an_update_run).
        r = harness.run(updater, ["-version"], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(prefix)), aside)

    def test_leftovers_go_only_in_an_update_run(self):
        # Beside the program: one file an earlier run moved aside, and files of the user's
        # that merely share the prefix. Runs that only print (version, usage, a flag error,
        # a missing value) touch none; an update run removes the program's own and nothing
        # else, never following a link of such a name.
        name = os.path.basename(harness.program("vesk-updater"))
        updater = os.path.join(self.dir, name)
        shutil.copy(harness.program("vesk-updater"), updater)
        os.chmod(updater, 0o755)
        prefix = "." + name + ".old-"
        ours = [prefix + "1-2", prefix + "4242-0"]
        theirs = [prefix + "notes.txt", prefix + "backup-of-1.2.3", prefix + "01-2", prefix + "1-2.txt",
                  prefix + "1", ".vesk-adm-cli.old-1-2"]
        # Another letter case: the same name to Windows, another file elsewhere.
        (ours if harness.is_windows() else theirs).append("." + name.upper() + ".old-1-3")
        for n in ours + theirs:
            with open(os.path.join(self.dir, n), "wb") as f:
                f.write(n.encode())
        os.chmod(os.path.join(self.dir, prefix + "backup-of-1.2.3"), 0o444)
        os.chmod(os.path.join(self.dir, prefix + "4242-0"), 0o444)  # read-only goes too
        links = []
        if not harness.is_windows():  # a link wine shows is the file it leads to
            with open(os.path.join(self.dir, "target.txt"), "wb") as f:
                f.write(b"target")
            links = [prefix + "1-4", prefix + "1-5"]
            os.symlink("target.txt", os.path.join(self.dir, links[0]))
            os.symlink("nothing-here", os.path.join(self.dir, links[1]))

        def unchanged():
            for n in ours + theirs:
                with open(os.path.join(self.dir, n), "rb") as f:
                    self.assertEqual(f.read(), n.encode(), n)
            for n in links:
                self.assertTrue(os.path.islink(os.path.join(self.dir, n)), n)

        for args, code in [(["-version"], 0), (["-h"], 2), (["-nope"], 2), (["-url"], 2),
                           (["-url", "p.zip", "-checksum", "c"], 1)]:
            with self.subTest(args=args):
                r = harness.run(updater, args, cwd=self.dir)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                unchanged()

        with open(os.path.join(self.dir, "p.zip"), "wb") as f:
            f.write(self.PACKAGE)
        env = {"VESK_STANDIN_RECORD": harness.win_path(self.tool_log) if harness.is_windows() else self.tool_log}
        r = harness.run(updater, ["-url", "p.zip", "-client", "2.5.0", "-checksum", sha(self.PACKAGE)], cwd=self.dir,
                        env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        for n in ours:
            self.assertFalse(os.path.lexists(os.path.join(self.dir, n)), n)
        for n in theirs:
            with open(os.path.join(self.dir, n), "rb") as f:
                self.assertEqual(f.read(), n.encode(), n)
        self.assertFalse(os.stat(os.path.join(self.dir, prefix + "backup-of-1.2.3")).st_mode & 0o200)
        for n in links:
            self.assertTrue(os.path.islink(os.path.join(self.dir, n)), n)
        if links:
            with open(os.path.join(self.dir, "target.txt"), "rb") as f:
                self.assertEqual(f.read(), b"target")

    def test_url_ending_in_slash_gives_an_empty_file_name(self):
        r = self.update("http://127.0.0.1:9/dir/", "0" * 64, "-verbose")
        msgs = messages(r.stdout)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(msgs[1], "Filename ")
        self.assertEqual(self.tools(), [])

    @unittest.skipIf(harness.is_windows(), "the address-space limit is set the POSIX way")
    def test_out_of_memory_on_the_main_thread_is_the_one_fatal_line(self):
        limit = 48 << 20
        # Within the limit an ordinary run goes through (a sanitizer build, which reserves
        # terabytes of address space up front, cannot start: nothing to test there).
        with open(os.path.join(self.dir, "p.zip"), "wb") as f:
            f.write(self.PACKAGE)
        r = self.update("http://127.0.0.1:9/p.zip", sha(self.PACKAGE), address_space=limit)
        if (r.returncode, r.stdout) != (0, b""):
            self.skipTest("this build does not run within %d MiB of address space: %r" % (limit >> 20, r))
        os.remove(self.tool_log)

        # A central directory of 400,000 records with 100-byte names (58 MB): reading it
        # on the main thread needs more memory than the limit leaves.
        package = many_entries_package(400_000, b"n" * 100)
        with open(os.path.join(self.dir, "big.zip"), "wb") as f:
            f.write(package)
        r = self.update("http://127.0.0.1:9/big.zip", sha(package), address_space=limit)
        self.assertEqual((r.returncode, messages(r.stdout), r.stderr), (1, ["out of memory"], b""))
        self.assertEqual(self.tools(), ["taskkill | /F | /IM | Morvel Backup Client.exe",
                                        "vesk-nssm.exe | Stop | vesk-core"])

    # --- the URL's password --------------------------------------------------

    def test_password_of_the_url_appears_nowhere_in_a_run(self):
        # A percent escape in the password: neither the written nor the decoded form may show.
        secret = "Pw%21s3cr3t"
        forms = [secret.encode(), b"Pw!s3cr3t"]
        with PackageServer({"/p.zip": self.PACKAGE, "/": self.PACKAGE}) as srv:
            host = "127.0.0.1:%d" % srv.port
            with_path = "http://admin:%s@%s/p.zip" % (secret, host)
            shown_path = "http://admin:xxxxx@%s/p.zip" % host
            no_path = "http://admin:%s@%s" % (secret, host)
            shown_no_path = "http://admin:xxxxx@%s" % host
            masked_name = "admin:xxxxx@" + host  # the file name taken from a URL without a path
            typed_name = "http:\\\\admin:xxxxx@%s\\p.zip" % host
            ok_tail = ["KillProcessByName - Ok", "StopService - Ok"]
            # (name, url, file present beforehand, verbose, expected messages; None: checked below)
            cases = [
                ("stale package, quiet", with_path, "p.zip", False, [
                    "File exists but checksum is invalid. re-downloading file from %s => p.zip" % shown_path,
                    "Download successful"]),
                ("stale package, verbose", with_path, "p.zip", True, [
                    "running installer in C:\\Inst", "Filename p.zip",
                    "Checksum mismatch! %s != %s" % (sha(self.PACKAGE), sha(b"stale")),
                    "File exists but checksum is invalid. re-downloading file from %s => p.zip" % shown_path,
                    "Downloading %s => p.zip" % shown_path, "Downloaded %d bytes" % len(self.PACKAGE),
                    "Download successful"] + ok_tail + [
                    "Extracting p.zip", "Extracting to {wd}", "StartService - Ok"]),
                ("no path, absent, verbose", no_path, None, True, None),
                ("no path, stale", no_path, masked_name, False, None),
                ("no scheme", "//admin:%s@%s/p.zip" % (secret, host), None, False, [
                    "update zip does not exist, must be downloaded first..",
                    'Get "//admin:xxxxx@%s/p.zip": unsupported protocol scheme ""' % host]),
                # Forms a Windows user may type: backslashes, a mix, no separators at all. The
                # first has no "/": the whole masked text is the file name.
                ("typed: backslashes", "http:\\\\admin:%s@%s\\p.zip" % (secret, host), None, True, [
                    "running installer in C:\\Inst", "Filename " + typed_name,
                    "update zip does not exist, must be downloaded first..",
                    "Downloading %s => %s" % (typed_name, typed_name),
                    'Get "%s": no host in request URL' % typed_name.replace("\\", "\\\\")]),
                ("typed: slash and backslash", "http:/\\admin:%s@%s/p.zip" % (secret, host), None, True, [
                    "running installer in C:\\Inst", "Filename p.zip",
                    "update zip does not exist, must be downloaded first..",
                    "Downloading http:/\\admin:xxxxx@%s/p.zip => p.zip" % host,
                    'Get "http:/\\\\admin:xxxxx@%s/p.zip": no host in request URL' % host]),
                ("typed: no separators", "admin:%s@%s/p.zip" % (secret, host), None, True, [
                    "running installer in C:\\Inst", "Filename p.zip",
                    "update zip does not exist, must be downloaded first..",
                    "Downloading admin:xxxxx@%s/p.zip => p.zip" % host,
                    'Get "admin:xxxxx@%s/p.zip": unsupported protocol scheme "admin"' % host]),
            ]
            for name, url, present, verbose, want in cases:
                with self.subTest(name):
                    self.tearDown()
                    self.setUp()  # a fresh installation for each case
                    if present:
                        with open(os.path.join(self.dir, present), "wb") as f:
                            f.write(b"stale")
                    args = ["-verbose", "-installdir", "C:\\Inst"] if verbose else []
                    r = self.update(url, sha(self.PACKAGE), *args)
                    for form in forms:
                        self.assertNotIn(form, r.stdout + r.stderr)
                    self.assertEqual(r.stderr, b"")
                    for n in os.listdir(self.dir):
                        self.assertNotIn("s3cr3t", n)
                    msgs = messages(r.stdout)
                    if name == "typed: backslashes" and harness.is_windows() and msgs[-1].startswith("open "):
                        # Windows reads that name as a path ("http:" and what follows it):
                        # it may fail at the create, with the name masked all the same.
                        self.assertEqual(msgs[1:3], want[1:3])
                        continue
                    if want is None and harness.is_windows() and r.returncode != 0:
                        # ":" is no file-name character on Windows (it names a stream): the
                        # masked name cannot be opened, and the run ends there. (wine takes it.)
                        self.assertTrue(msgs[-1].startswith("open %s: " % masked_name), msgs)
                        if verbose:
                            self.assertEqual(msgs[1], "Filename " + masked_name)
                        continue
                    if name == "no path, absent, verbose":
                        want = ["running installer in C:\\Inst", "Filename " + masked_name,
                                "update zip does not exist, must be downloaded first..",
                                "Downloading %s => %s" % (shown_no_path, masked_name),
                                "Downloaded %d bytes" % len(self.PACKAGE)] + ok_tail + [
                                "Extracting " + masked_name, "Extracting to {wd}", "StartService - Ok"]
                    elif name == "no path, stale":
                        want = ["File exists but checksum is invalid. re-downloading file from %s => %s" %
                                (shown_no_path, masked_name), "Download successful"]
                    self.assertEqual(msgs, [m.replace("{wd}", self.wd) for m in want])
                    self.assertEqual(r.returncode, 1 if name == "no scheme" or name.startswith("typed") else 0)
                    if name.startswith("no path"):
                        with open(os.path.join(self.dir, masked_name), "rb") as f:
                            self.assertEqual(f.read(), self.PACKAGE)


if __name__ == "__main__":
    harness.main()
