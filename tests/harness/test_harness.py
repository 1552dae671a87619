"""The rules the test machinery keeps: a run under wine is started once more only for the
signatures of a run wine lost, says so, and lists it in $VESK_RETRY_LOG; anything else
(a failure with output, a hang, a clean status with wine's line) is the run's own result.
A black-box script that lacks a tool reports skipped (status 77), and fails under CI=true.
A case skipped for an emulator's fault is skipped only under qemu, only while the fault's
program still shows it, and is listed. Wine is played by fake_wine.py, whose outcomes each
case lists."""
import json
import os
import subprocess
import sys
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.path.join(HERE, "..", "lib")
sys.path.insert(0, LIB)
import harness  # noqa: E402

FAKE = [sys.executable, os.path.join(HERE, "fake_wine.py")]
OK = [0, "[==========] Running 1 test\n", ""]
LOST = [3, "", ""]
CLIENT = [1, "", "wine client error:3c: read: Bad file descriptor\n"]
# Wine failed to start the process: status 1, no output, at most wine's own lines.
UNSTARTED = [1, "", ""]
UNMAPPED = [1, "", "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018\n"]
FAILED = [1, "[  FAILED  ] A.B\n", ""]
UNSTARTED_WHY = "status 1 with no output of the program's (wine did not start it)"


class Plan:
    """A scratch directory with the fake's plan and the retry log."""

    def __init__(self, steps):
        self.scratch = harness.ScratchDir()
        self.dir = self.scratch.__enter__()
        self.plan = os.path.join(self.dir, "plan.json")
        with open(self.plan, "w") as f:
            json.dump(steps, f)
        self.log = os.path.join(self.dir, "retries.log")
        self.env = dict(os.environ, FAKE_PLAN=self.plan, VESK_RETRY_LOG=self.log)
        self.env.pop("CI", None)

    def starts(self):
        p = self.plan + ".count"
        return int(open(p).read()) if os.path.exists(p) else 0

    def retries(self):
        return open(self.log).read().splitlines() if os.path.exists(self.log) else []

    def close(self):
        self.scratch.__exit__(None, None, None)


class UnitTestWrapper(unittest.TestCase):
    """tests/lib/wine_run.py, the Windows builds' emulator for GoogleTest cases."""

    def run_case(self, steps):
        plan = Plan(steps)
        self.addCleanup(plan.close)
        r = subprocess.run([sys.executable, os.path.join(LIB, "wine_run.py")] + FAKE +
                           ["Z:\\b\\updater_zip_test.exe", "--gtest_filter=Extract.Cancelled"],
                           env=plan.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return r, plan

    def test_which_outcomes_are_started_again(self):
        named = "retry under wine: unit.updater_zip.Extract.Cancelled: updater_zip_test.exe: "
        cases = [
            # (outcomes of the starts, status the test gets, starts, retry lines)
            ([OK], 0, 1, []),
            ([FAILED, OK], 1, 1, []),
            ([[0, "", ""], OK], 0, 1, []),                  # no output, but a clean status
            ([[0, "x\n", CLIENT[2]], OK], 0, 1, []),        # wine's line on a case that passed
            ([LOST, OK], 3, 1, []),                         # no output is a finding, not a loss
            ([CLIENT, OK], 0, 2, [named + "a 'wine client error:' line on standard error"]),
            ([CLIENT, CLIENT, OK], 1, 2, [named + "a 'wine client error:' line on standard error"]),  # once only
            ([CLIENT, FAILED], 1, 2, [named + "a 'wine client error:' line on standard error"]),
            ([UNSTARTED, OK], 0, 2, [named + UNSTARTED_WHY]),
            ([UNMAPPED, UNMAPPED], 1, 2, [named + UNSTARTED_WHY]),   # once only
            ([[1, "", "a line of the program's\n"], OK], 1, 1, []),
            ([[1, "", UNMAPPED[2] + "usage\n"], OK], 1, 1, []),       # not only wine's lines
        ]
        for steps, status, starts, retries in cases:
            with self.subTest(steps=steps):
                r, plan = self.run_case(steps)
                self.assertEqual((r.returncode, plan.starts(), plan.retries()), (status, starts, retries))
                for line in retries:
                    self.assertIn(line.encode(), r.stderr)

    def test_the_case_output_reaches_ctest(self):
        r, _ = self.run_case([FAILED])
        self.assertEqual((r.stdout, r.stderr), (b"[  FAILED  ] A.B\n", b""))


class HarnessRun(unittest.TestCase):
    """harness.run in a black-box script run as under wine (--os windows, the fake as the
    emulator), one script per case."""

    SCRIPT = textwrap.dedent('''
        import os, subprocess, sys, unittest
        sys.path.insert(0, %r)
        import harness

        class Case(unittest.TestCase):
            def test_run(self):
                kw = eval(os.environ["RUN_KW"])
                try:
                    r = harness.run(os.path.join(os.sep, "x", "vesk-adm-cli.exe"), ["version"], **kw)
                    print("RESULT", r.returncode, repr(r.stdout), repr(r.stderr))
                except subprocess.TimeoutExpired:
                    print("RESULT timeout")

        harness.main()
    ''') % LIB

    def run_script(self, steps, kw="{}"):
        plan = Plan(steps)
        self.addCleanup(plan.close)
        script = os.path.join(plan.dir, "t.py")
        with open(script, "w") as f:
            f.write(self.SCRIPT)
        emulator = ";".join(FAKE)
        # No wine here: the harness's wine start-up is replaced by a program that does nothing.
        r = subprocess.run([sys.executable, script, "--bin-dir", plan.dir, "--os", "windows", "--emulator", emulator],
                           env=dict(plan.env, RUN_KW=kw, VESK_WINE_START="true"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120)
        result = [l for l in r.stdout.decode().splitlines() if l.startswith("RESULT")]
        return result, plan, r

    def test_retries(self):
        named = "retry under wine: t.py: Case.test_run: vesk-adm-cli.exe: "
        cases = [
            ([OK], "{}", "RESULT 0 %r %r" % (OK[1].encode(), b""), 1, []),
            ([FAILED, OK], "{}", "RESULT 1 %r %r" % (FAILED[1].encode(), b""), 1, []),
            ([LOST, OK], "{}", "RESULT 3 b'' b''", 1, []),
            ([UNMAPPED, OK], "{}", "RESULT 0 %r %r" % (OK[1].encode(), b""), 2, [named + UNSTARTED_WHY]),
            ([[1, "", "coreconf error: x\n"], OK], "{}", "RESULT 1 b'' b'coreconf error: x\\n'", 1, []),
            # A black-box test compares standard error, so wine's line is a loss even at status 0.
            ([[0, "x\n", CLIENT[2]], OK], "{}", "RESULT 0 %r %r" % (OK[1].encode(), b""), 2,
             [named + "a 'wine client error:' line on standard error"]),
            ([CLIENT, OK], "{'retry_lost': False}", "RESULT 1 b'' %r" % CLIENT[2].encode(), 1, []),
            (["hang", OK], "{'timeout': 2}", "RESULT timeout", 1, []),
        ]
        for steps, kw, result, starts, retries in cases:
            with self.subTest(steps=steps, kw=kw):
                got, plan, r = self.run_script(steps, kw)
                self.assertEqual((got, plan.starts(), plan.retries()), ([result], starts, retries), r.stderr)


class SkipStatus(unittest.TestCase):
    """harness.main's status: 77 (CTest's SKIP_RETURN_CODE) for a script that lacked a tool
    or ran nothing, a failure under CI=true."""

    def status(self, body, ci):
        with harness.ScratchDir() as d:
            script = os.path.join(d, "t.py")
            with open(script, "w") as f:
                f.write("import sys, unittest\nsys.path.insert(0, %r)\nimport harness\n\n" % LIB)
                f.write("class Case(unittest.TestCase):\n" + textwrap.indent(textwrap.dedent(body), "    ") + "\n")
                f.write("harness.main()\n")
            env = dict(os.environ)
            env.pop("CI", None)
            if ci:
                env["CI"] = "true"
            return subprocess.run([sys.executable, script, "--bin-dir", d, "--os", "posix"], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60).returncode

    def test_status(self):
        passes = "def test_a(self):\n    pass\n"
        lacks = "def test_b(self):\n    harness.require_tool('no-such-tool-here', 'a tool')\n"
        skips = "def test_c(self):\n    self.skipTest('not on this system')\n"
        fails = "def test_d(self):\n    self.fail('no')\n"
        cases = [
            (passes, False, 0),
            (passes + lacks, False, 77),      # part of it could not run: skipped, not passed
            (passes + lacks, True, 1),        # under CI the tool must be there
            (passes + skips, False, 0),       # a case skipped for its own reason
            (skips, False, 77),               # nothing ran
            (fails + lacks, False, 1),
        ]
        for body, ci, status in cases:
            with self.subTest(body=body, ci=ci):
                self.assertEqual(self.status(body, ci), status)


class EmulatorFaultSkip(unittest.TestCase):
    """harness.skip_for_emulator_fault: the case skips, named and listed in $VESK_RETRY_LOG,
    exactly when it runs under qemu and the fault's program ends with the status that shows
    the fault; otherwise it runs, and natively the program is not even started."""

    SCRIPT = textwrap.dedent('''
        import sys, unittest
        sys.path.insert(0, %r)
        import harness

        class Case(unittest.TestCase):
            def test_run(self):
                harness.skip_for_emulator_fault("fault", 1, "why it cannot run")
                print("RAN")

        harness.main()
    ''') % LIB

    def run_script(self, emulator, status):
        with harness.ScratchDir() as d:
            script = os.path.join(d, "t.py")
            with open(script, "w") as f:
                f.write(self.SCRIPT)
            log = os.path.join(d, "retries.log")
            env = dict(os.environ, FAULT_STATUS=str(status), VESK_RETRY_LOG=log)
            env.pop("CI", None)
            r = subprocess.run([sys.executable, script, "--bin-dir", d, "--os", "posix", "--emulator", emulator],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            listed = open(log).read().splitlines() if os.path.exists(log) else []
            return b"RAN" in r.stdout, listed

    def test_when_it_skips(self):
        # The emulator's stand-in: says what it saw and ends with $FAULT_STATUS, whatever the program.
        qemu = ";".join(["/bin/sh", "-c", "echo the fault shown && exit $FAULT_STATUS", "sh"])  # no ";" in a word
        named = ("skipped for an emulator fault: t.py: Case.test_run: why it cannot run "
                 "(tests/emulator/fault.cpp: the fault shown)")
        cases = [
            # (emulator, the program's status, the case ran, lines listed)
            (qemu, 1, False, [named]),
            (qemu, 0, True, []),       # the emulator has lost the fault
            (qemu, 134, True, []),     # another outcome is no proof of the fault
            ("", 1, True, []),         # native: no program exists, none is started
        ]
        for emulator, status, ran, listed in cases:
            with self.subTest(emulator=emulator, status=status):
                self.assertEqual(self.run_script(emulator, status), (ran, listed))


if __name__ == "__main__":
    harness.main()
