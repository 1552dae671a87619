"""Black-box tests of process and service control through the test driver: which tool is
found, the argument vector it receives, the log lines written, and that nothing of the
tools' own output reaches ours. Stand-in tools record each call and exit with a status
chosen by the test: shell scripts on Linux, copies of a small Windows program under wine.
"""
import os
import re
import shutil
import stat
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402

LINE = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d) \[ DEBUG \] ([^\n]*)\n")
NOT_FOUND = 'exec: "%s": executable file not found in %%PATH%%'

# Records "<own path>\0<argv[0]>\0<arg>\0...\n"; a script cannot know its argv[0].
STANDIN_SCRIPT = r"""#!/bin/sh
{ printf '%s\0' "$0" "?"; for a in "$@"; do printf '%s\0' "$a"; done; printf '\n'; } >> "$VESK_STANDIN_RECORD"
echo STANDIN-OUTPUT
echo STANDIN-STDERR >&2
if [ -n "$VESK_STANDIN_FLOOD" ]; then head -c "$VESK_STANDIN_FLOOD" /dev/zero | tr '\0' x; fi
case "$(basename "$0")" in
  taskkill*) exit "${VESK_STANDIN_EXIT_TASKKILL:-0}" ;;
  *) exit "${VESK_STANDIN_EXIT_NSSM:-0}" ;;
esac
"""


def host_path(p):
    return harness.win_path(p) if harness.is_windows() else p


class Setup:
    """A scratch tree: "wd" is the driver's working directory, "bin" and "bin2" go on PATH."""

    def __init__(self, root):
        self.root = root
        self.wd = os.path.join(root, "wd")
        self.bin = os.path.join(root, "bin")
        self.bin2 = os.path.join(root, "bin2")
        for d in (self.wd, self.bin, self.bin2):
            os.mkdir(d)
        self.record = os.path.join(root, "record")

    def install(self, directory, name):
        dest = os.path.join(directory, name)
        if harness.is_windows():
            shutil.copyfile(harness.program("platform_standin"), dest)
        else:
            with open(dest, "w") as f:
                f.write(STANDIN_SCRIPT)
            os.chmod(dest, 0o755)
        return dest

    def run(self, args, path_dirs=None, env=None):
        path_dirs = [self.bin, self.bin2] if path_dirs is None else path_dirs
        e = {"VESK_STANDIN_RECORD": host_path(self.record)}
        if harness.is_windows():
            # wine builds the Windows PATH from its registry and puts WINEPATH in front.
            e["WINEPATH"] = ";".join(harness.win_path(d) for d in path_dirs)
        else:
            e["PATH"] = ":".join(path_dirs + ["/usr/bin", "/bin"])
        e.update(env or {})
        return harness.run("platform_driver", args, cwd=self.wd, env=e)

    def calls(self):
        """Each tool call as (path of the file run, argv[0], [arguments])."""
        return harness.standin_calls(self.record)


class PlatformTest(unittest.TestCase):
    def setUp(self):
        self._scratch = harness.ScratchDir()
        self.s = Setup(self._scratch.__enter__())

    def tearDown(self):
        self._scratch.__exit__(None, None, None)

    def messages(self, proc):
        """The log messages of a run, after checking that its output is log lines only."""
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, 0, "output: %r" % proc.stdout[:2000])
        self.assertNotIn(b"STANDIN", proc.stdout)
        pos, msgs = 0, []
        while pos < len(proc.stdout):
            m = LINE.match(proc.stdout, pos)
            self.assertIsNotNone(m, "not a log line at %d: %r" % (pos, proc.stdout[pos:pos + 200]))
            msgs.append(m.group(1).decode("utf-8"))
            pos = m.end()
        return msgs

    def assertCall(self, call, tool_path, argv0, args):
        path, got_argv0, got_args = call
        if harness.is_windows():
            self.assertEqual(path.lower(), harness.win_path(tool_path).lower())
            self.assertEqual(got_argv0, argv0)
        else:
            self.assertEqual(path, tool_path)
        self.assertEqual(got_args, args)

    def test_argument_vectors_reach_the_tools_exactly(self):
        kill = self.s.install(self.s.bin, "taskkill.exe")
        nssm = self.s.install(self.s.bin, "vesk-nssm.exe")
        names = ["Morvel Backup Client.exe", "vesk-core", "", " ", "tab\there",
                 'say "hi"', "C:\\Program Files\\", "a\\\\\"b", "Ünïcødé ✓"]
        args = ["-v"]
        for n in names:
            args += ["kill", n, "stop", n, "start", n]
        msgs = self.messages(self.s.run(args))
        self.assertEqual(msgs, ["KillProcessByName - Ok", "StopService - Ok", "StartService - Ok"] * len(names))
        calls = self.s.calls()
        self.assertEqual(len(calls), 3 * len(names))
        for i, n in enumerate(names):
            with self.subTest(name=n):
                self.assertCall(calls[3 * i], kill, "taskkill", ["/F", "/IM", n])
                self.assertCall(calls[3 * i + 1], nssm, "vesk-nssm.exe", ["Stop", n])
                self.assertCall(calls[3 * i + 2], nssm, "vesk-nssm.exe", ["start", n])

    def test_success_is_silent_without_verbose(self):
        self.s.install(self.s.bin, "taskkill.exe")
        self.s.install(self.s.bin, "vesk-nssm.exe")
        proc = self.s.run(["kill", "Morvel Backup Client.exe", "stop", "vesk-core", "start", "vesk-core"])
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(self.messages(proc), [])
        self.assertEqual(len(self.s.calls()), 3)

    def test_error_lines_carry_the_exit_status(self):
        self.s.install(self.s.bin, "taskkill.exe")
        self.s.install(self.s.bin, "vesk-nssm.exe")
        big = "4294967295" if harness.is_windows() else "255"
        cases = [("1", "3"), ("128", "1"), (big, big)]
        for kill_status, nssm_status in cases:
            for verbose in ([], ["-v"]):
                with self.subTest(kill=kill_status, nssm=nssm_status, verbose=bool(verbose)):
                    proc = self.s.run(verbose + ["kill", "Morvel Backup Client.exe", "stop", "vesk-core",
                                                 "start", "vesk-core"],
                                      env={"VESK_STANDIN_EXIT_TASKKILL": kill_status,
                                           "VESK_STANDIN_EXIT_NSSM": nssm_status})
                    self.assertEqual(self.messages(proc), [
                        "KillProcessByName error exit status " + kill_status,
                        "StopService error exit status " + nssm_status,
                        "StartService error exit status " + nssm_status,
                    ])

    def test_mixed_outcomes_in_one_run(self):
        self.s.install(self.s.bin, "taskkill.exe")
        self.s.install(self.s.bin, "vesk-nssm.exe")
        proc = self.s.run(["-v", "kill", "Morvel Backup Client.exe", "stop", "vesk-core", "start", "vesk-core"],
                          env={"VESK_STANDIN_EXIT_TASKKILL": "128"})
        self.assertEqual(self.messages(proc), [
            "KillProcessByName error exit status 128", "StopService - Ok", "StartService - Ok"])

    def test_missing_tool(self):
        ops = ["stop", "vesk-core", "start", "vesk-core"]
        want = ["StopService error " + NOT_FOUND % "vesk-nssm.exe",
                "StartService error " + NOT_FOUND % "vesk-nssm.exe"]
        if not harness.is_windows():  # wine has a taskkill of its own
            ops = ["kill", "Morvel Backup Client.exe"] + ops
            want = ["KillProcessByName error " + NOT_FOUND % "taskkill"] + want
        # A directory of the tool's name is no tool.
        os.mkdir(os.path.join(self.s.wd, "vesk-nssm.exe"))
        for verbose in ([], ["-v"]):
            with self.subTest(verbose=bool(verbose)):
                self.assertEqual(self.messages(self.s.run(verbose + ops)), want)
        self.assertEqual(self.s.calls(), [])

    def test_copy_in_working_directory_wins_over_path(self):
        in_wd = self.s.install(self.s.wd, "vesk-nssm.exe")
        self.s.install(self.s.bin, "vesk-nssm.exe")
        self.s.install(self.s.bin, "taskkill.exe")
        later = self.s.install(self.s.bin2, "taskkill.exe")
        os.remove(os.path.join(self.s.bin, "taskkill.exe"))
        msgs = self.messages(self.s.run(["-v", "stop", "vesk-core", "kill", "x.exe"]))
        self.assertEqual(msgs, ["StopService - Ok", "KillProcessByName - Ok"])
        calls = self.s.calls()
        self.assertEqual(len(calls), 2)
        self.assertCall(calls[0], in_wd, "vesk-nssm.exe", ["Stop", "vesk-core"])
        self.assertCall(calls[1], later, "taskkill", ["/F", "/IM", "x.exe"])

    def test_chatty_tool_is_drained_and_not_shown(self):
        self.s.install(self.s.bin, "vesk-nssm.exe")
        proc = self.s.run(["-v", "stop", "vesk-core", "start", "vesk-core"],
                          env={"VESK_STANDIN_FLOOD": str(24 * 1024 * 1024)})
        self.assertEqual(self.messages(proc), ["StopService - Ok", "StartService - Ok"])
        self.assertLess(len(proc.stdout), 200)

    @unittest.skipIf(harness.under_qemu(), "under qemu a failed exec ends the spawned copy (exit status 127) "
                                           "instead of failing the spawn")
    def test_file_that_cannot_be_started(self):
        bad = os.path.join(self.s.wd, "vesk-nssm.exe")
        with open(bad, "w") as f:
            f.write("not a program\n")
        os.chmod(bad, 0o644)
        msgs = self.messages(self.s.run(["-v", "start", "vesk-core"]))
        self.assertEqual(len(msgs), 1)
        prefix = "StartService error fork/exec %s: " % host_path(bad)
        if harness.is_windows():
            self.assertTrue(msgs[0].lower().startswith(prefix.lower()), msgs[0])
        else:
            self.assertEqual(msgs[0], prefix + "Permission denied")
        self.assertGreater(len(msgs[0]), len(prefix))

    @unittest.skipIf(harness.is_windows(), "wine sets PATHEXT from its registry")
    def test_pathext_from_the_environment(self):
        tool = self.s.install(self.s.bin, "taskkill.tool")
        self.s.install(self.s.bin2, "taskkill.exe")
        msgs = self.messages(self.s.run(["-v", "kill", "a"], env={"PATHEXT": ";.BAT;TOOL"}))
        self.assertEqual(msgs, ["KillProcessByName - Ok"])
        self.assertCall(self.s.calls()[0], tool, "taskkill", ["/F", "/IM", "a"])

    @unittest.skipUnless(harness.is_windows(), "needs the system's taskkill")
    def test_system_taskkill_with_no_such_process(self):
        image = "vesk-no-such-image-%s.exe" % uuid.uuid4().hex[:8]
        for verbose in ([], ["-v"]):
            with self.subTest(verbose=bool(verbose)):
                msgs = self.messages(self.s.run(verbose + ["kill", image], path_dirs=[]))
                self.assertEqual(len(msgs), 1, msgs)
                m = re.fullmatch(r"KillProcessByName error exit status ([0-9]+)", msgs[0])
                self.assertIsNotNone(m, msgs[0])
                self.assertNotEqual(int(m.group(1)), 0)


if __name__ == "__main__":
    harness.main()
