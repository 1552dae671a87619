"""vesk-updater's command line: version line, flag errors, help, the listing and the
required values, byte for byte on both streams, with the exit statuses."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import harness  # noqa: E402
import unittest  # noqa: E402

VERSION = "beta-0.0.1"


def go_quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def listing(workdir):
    return (
        "  -checksum string\n    \tpackage sha256 sum (Required)\n"
        "  -client string\n    \t2.5.0 (Windows;r1742) (Required)\n"
        "  -exe string\n    \tClient app name to be killed before update extraction"
        " (default \"Morvel Backup Client.exe\")\n"
        "  -installdir string\n    \tdirectory where to unzip archive,default to directory where updater"
        " is located (default " + go_quote(workdir) + ")\n"
        "  -service string\n    \tVESK service name (default \"vesk-core\")\n"
        "  -url string\n    \thttps://updates.example.com/brask-apiclient_platform-1.2.3.zip (Required)\n"
        "  -verbose\n    \t..what do you think it will do\n"
        "  -version\n    \tdisplay version\n"
    ).encode()


class UpdaterCommandLine(unittest.TestCase):
    def setUp(self):
        self.scratch = harness.ScratchDir()
        self.cwd = self.scratch.__enter__()
        self.exe = harness.program("vesk-updater")
        self.name = harness.shown_name(self.exe)
        wd = harness.win_path(self.cwd) if harness.is_windows() else os.path.realpath(self.cwd)
        self.listing = listing(wd)
        self.usage = b"Usage of " + self.name.encode() + b":\n" + self.listing

    def tearDown(self):
        self.scratch.__exit__(None, None, None)

    def run_updater(self, *args, env=None):
        return harness.run(self.exe, args, cwd=self.cwd, env=env)

    def test_version_alone(self):
        r = self.run_updater("-version")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, (self.name + " version " + VERSION + "\n").encode(), b""))

    def test_version_with_true_words(self):
        for word in ["1", "t", "T", "TRUE", "true", "True"]:
            with self.subTest(word=word):
                r = self.run_updater("--version=" + word)
                self.assertEqual((r.returncode, r.stdout), (0, (self.name + " version " + VERSION + "\n").encode()))

    def test_version_off_goes_on_to_required_values(self):
        for word in ["0", "f", "F", "FALSE", "false", "False"]:
            with self.subTest(word=word):
                r = self.run_updater("-version=" + word, "-url", "u", "-checksum", "c")
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"Missing required flag client", r.stdout)

    def test_parse_errors(self):
        cases = [
            (["-version", "-nope"], "flag provided but not defined: -nope"),
            (["---url", "x"], "bad flag syntax: ---url"),
            (["-=x"], "bad flag syntax: -=x"),
            (["-verbose=maybe"], 'invalid boolean value "maybe" for -verbose: parse error'),
            (["-url"], "flag needs an argument: -url"),
            (["-client", "x", "--checksum"], "flag needs an argument: -checksum"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_updater(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, b"", message.encode() + b"\n" + self.usage))

    def test_help_requests_end_with_status_2(self):
        for word in ["-h", "-help", "--h", "--help"]:
            with self.subTest(word=word):
                r = self.run_updater(word, "-version")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, b"", self.usage))

    def missing(self, key):
        return (b"Usage:\n " + self.name.encode() + b"\n\nError: Missing required flag " + key.encode()
                + b" please read usage\n")

    def test_missing_required_value(self):
        cases = [
            (["-url", "u", "-checksum", "c"], "client"),
            (["-url", "u", "-checksum", "c", "-client="], "client"),          # empty counts as missing
            (["-client", "x", "-checksum", "c"], "url"),
            (["-url", "u", "-client", "x"], "checksum"),
            (["-url", "u", "-checksum", "c", "stop", "-client", "x"], "client"),  # parsing ends at "stop"
            (["-url", "u", "-checksum", "c", "--", "-client", "x"], "client"),
            (["-client", "x", "-url", "", "-checksum", "c", "-verbose"], "url"),
        ]
        for args, key in cases:
            with self.subTest(args=args):
                r = self.run_updater(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, self.missing(key), self.listing))

    def test_several_missing_reports_one(self):
        r = self.run_updater()
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stdout, rb"\nError: Missing required flag (url|client|checksum) please read usage\n$")
        self.assertEqual(r.stdout.count(b"Error:"), 1)
        self.assertEqual(r.stderr, self.listing)

    def test_log_lines_carry_time_stamp_and_zone(self):
        # A verbose run logs "running installer in <installdir>" first; the package URL points
        # at a closed port so the run ends right after.
        stamp = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d"
        zones = [("UTC0", rb"Z"), ("XXX-2", rb"\+02:00"), ("EST5", rb"-05:00")]
        if harness.is_windows():
            zones = [(None, rb"(Z|[+-]\d\d:\d\d)")]
        for tz, suffix in zones:
            with self.subTest(tz=tz):
                env = {"TZ": tz} if tz else None
                r = self.run_updater("-verbose", "-installdir", "D:\\inst", "-url", "http://127.0.0.1:9/p.zip",
                                     "-client", "x", "-checksum", "c", env=env)
                first = r.stdout.split(b"\n")[0] + b"\n"
                self.assertRegex(first, b"^" + stamp + suffix + rb" \[ DEBUG \] running installer in D:\\inst\n$")
                self.assertEqual(r.returncode, 1)
                for line in r.stdout.splitlines():
                    self.assertRegex(line, b"^" + stamp + suffix + rb" \[ DEBUG \] ")

    @unittest.skipIf(harness.is_windows(), "needs a closed descriptor in the child")
    def test_logging_goes_on_with_standard_output_closed(self):
        import subprocess
        for how in ("closed", "broken pipe"):
            with self.subTest(how=how):
                args = harness.command(self.exe, ["-verbose", "-url", "http://127.0.0.1:9/p.zip", "-client", "x",
                                                  "-checksum", "c"])
                if how == "closed":
                    r = subprocess.run(args, cwd=self.cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       preexec_fn=lambda: os.close(1))
                    code, err = r.returncode, r.stderr
                else:
                    p = subprocess.Popen(args, cwd=self.cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    p.stdout.close()
                    err = p.stderr.read()
                    code = p.wait()
                # The run reaches its fatal end (closed port) instead of dying on the first write.
                self.assertEqual((code, err), (1, b""))


    def test_exception_before_the_entry_runs_is_the_fatal_line(self):
        # The arguments are copied before the program's boundary: an exception there reaches
        # std::terminate, which ends with the one fatal log line and status 1 (not the
        # system's abort). Right at the edge not even the exception can be made (std::terminate
        # without one: "internal error"), and a shared library's own start-up may complain on
        # standard error; what the updater writes is still its one line.
        outcomes = harness.runs_with_arguments_beyond_memory("vesk-updater", ["-version"])
        fatal = rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[ DEBUG \] (out of memory|internal error)\n$"
        for limit, code, out, err in outcomes:
            with self.subTest(limit_mib=limit):
                if code == 0:
                    self.assertEqual((out, err), ((harness.program("vesk-updater") + " version " + VERSION +
                                                   "\n").encode(), b""))
                else:
                    self.assertEqual(code, 1)
                    self.assertRegex(out, fatal)
        self.assertTrue([o for o in outcomes if o[2].endswith(b"] out of memory\n")], "no limit ran out of memory")

if __name__ == "__main__":
    harness.main()
