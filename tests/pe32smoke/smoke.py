"""A smoke run of the shipped PE32 programs where the tests cannot run them at full length
(32-bit wine under qemu's user-mode emulation, scripts/pe32-smoke): the version and help of
both programs, one update run of a small package, and unreg at the default coreconf
location through SysNative. Outputs are compared byte for byte with the texts the full
black-box tests expect, and the update run, in which wine's own limits show (links), with
the 64-bit twin's run of the same package (--twin-bin-dir).

    python3 smoke.py --bin-dir build/win32/bin --os windows --emulator /usr/lib/wine/wine
                     --twin-bin-dir build/win64/bin
                     --tls-check build/linux32/bin/tls_entry_per_thread [--corpus DIR]

Under qemu-i386 the thread-local descriptor entries are one table for the whole process
(tests/emulator/tls_entry_per_thread.cpp, which --tls-check names, shows it with none of
our code), and 32-bit wine reloads each thread's TEB from such an entry in its signal
handlers: a signal can then be handled with another thread's TEB, freed once that thread
has ended. The update run starts threads (the digest, the extraction's workers, WinHTTP's
own) and ends by SIGSEGV, hangs or loses its way there; while --tls-check shows the fault,
an update run that does not give the expected result is reported as that fault, named,
and skipped, and one that does is checked in full. The other cases start no thread of
their own and are always compared.
"""
import argparse
import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("lib", "updater_cli", "console", "run"):
    sys.path.insert(0, os.path.join(HERE, "..", sub))
import harness  # noqa: E402
import wine_lost  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--twin-bin-dir", required=True)
ap.add_argument("--tls-check", required=True)
_own, sys.argv[1:] = ap.parse_known_args()

import test_cli  # noqa: E402
import test_console  # noqa: E402
import test_run  # noqa: E402
from pkgserver import PackageServer  # noqa: E402

# A program under 32-bit wine under the emulator takes 40 to 65 s to start and end on two
# free cores: every PE32 run of the smoke is started at once (setUpModule), and each case
# then waits for its own and checks it.
SLOW = 1800
# The update run takes 2 to 5 minutes there; one that the emulator's fault has left waiting
# on a child that never ends is stopped after this.
UPDATE_LIMIT = 900
_runs = {}
_cleanups = []


def start(key, name, args, env=None, prepare=None):
    """Starts the PE32 program `name` in a scratch directory of its own."""
    scratch = harness.ScratchDir()
    d = scratch.__enter__()
    _cleanups.append(lambda: scratch.__exit__(None, None, None))
    extra = prepare(d) if prepare else {}
    full = dict(os.environ, WINEDEBUG="-all", **(env or {}), **extra.get("env", {}))
    p = subprocess.Popen(harness.command(harness.program(name), args + extra.get("args", [])), cwd=d, env=full,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)  # its own group: wine's children of it stay in it
    _runs[key] = (p, d, extra)


def result(key, timeout=SLOW):
    """(CompletedProcess, its directory, what prepare returned) of a run started by start().
    A run that has not ended within `timeout` seconds is killed (its returncode None)."""
    p, d, extra = _runs[key]
    try:
        out, err = p.communicate(timeout=timeout)
        code = p.returncode
    except subprocess.TimeoutExpired:
        # Its children keep its standard error: the whole group goes.
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate(timeout=60)
        code = None
    return subprocess.CompletedProcess(p.args, code, out, err), d, extra


def emulator_shares_tls_entries():
    """What tests/emulator/tls_entry_per_thread says under qemu-i386: its line when the
    emulator still has the fault (status 1), None when it has not (status 0)."""
    r = subprocess.run(["qemu-i386-static", os.path.abspath(_own.tls_check)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if r.returncode not in (0, 1):
        raise AssertionError("tls_entry_per_thread under qemu-i386: status %d: %r" % (r.returncode, r.stdout))
    return r.stdout.decode().strip() if r.returncode == 1 else None


def twin(name):
    return os.path.join(os.path.abspath(_own.twin_bin_dir), name + ".exe")


def run_twin(name, args, cwd, env):
    """The 64-bit twin's run of the same case, under wine64 in the same prefix."""
    full = dict(os.environ, WINEDEBUG="-all", **env)
    return subprocess.run(["/usr/lib/wine/wine64", twin(name)] + list(args), cwd=cwd, env=full,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)


def package():
    """A nested directory, a read-only file, a link."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("bin/", b"")
        z.writestr("bin/plugins/", b"")
        z.writestr("bin/plugins/core.dll", b"core " * 1000)
        info = zipfile.ZipInfo("conf/defaults.ini", date_time=(2024, 5, 6, 7, 8, 10))
        info.external_attr = 0o100444 << 16
        info.create_system = 3
        z.writestr(info, b"[core]\nport=1\n")
        link = zipfile.ZipInfo("bin/current.dll", date_time=(2024, 5, 6, 7, 8, 10))
        link.external_attr = 0o120777 << 16
        link.create_system = 3
        z.writestr(link, b"plugins/core.dll")
    return buf.getvalue()


def tree(root):
    """Each entry below root (the archive and the tools' record left out): kind, content or
    link target, and whether it is read-only."""
    out = {}
    for base, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(base, n)
            rel = os.path.relpath(p, root)
            if rel in ("p.zip", "tools.log", "taskkill.exe", "vesk-nssm.exe"):
                continue
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir",)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", f.read(), not os.stat(p).st_mode & stat.S_IWUSR)
    return out


DATA = package()
PLACE = ["config", "systemprofile", "vesk-core"]
NATIVE = b'{"users":{"alice":{},"bob":{}}}'
WOW64 = b'{"users":{"alice":{},"carol":{}}}'


def in_dir(messages, d):
    """The log's messages with the run's own directory written <dir>."""
    return [m.replace(harness.win_path(d), "<dir>") for m in messages]


def system_dirs():
    """The vesk-core directories of the prefix's native system32 and of its syswow64."""
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    windows = os.path.join(os.path.realpath(os.path.join(prefix, "dosdevices", "c:")), "windows")
    return os.path.join(windows, "system32", *PLACE), os.path.join(windows, "syswow64", *PLACE)


def update_setup(d, srv):
    for tool in ("taskkill.exe", "vesk-nssm.exe"):
        shutil.copy(twin("platform_standin"), os.path.join(d, tool))
    env = {"VESK_STANDIN_RECORD": harness.win_path(os.path.join(d, "tools.log")), "VESK_STANDIN_FAIL_ON": ""}
    args = ["-url", srv.url("/rel/p.zip"), "-client", "2.5.0", "-checksum", test_run.sha(DATA), "-verbose"]
    return env, args


def setUpModule():
    srv = PackageServer({"/rel/p.zip": DATA})
    srv.__enter__()
    _cleanups.append(lambda: srv.__exit__(None, None, None))
    _runs["server"] = srv
    # unreg at the default location: the native system32's coreconf, reached through
    # SysNative; System32 of a 32-bit process is SysWOW64, whose copy must stay as it is.
    for directory, data in zip(system_dirs(), (NATIVE, WOW64)):
        if os.path.exists(directory):
            raise AssertionError("a vesk-core directory is already in the wine prefix: " + directory)
        os.makedirs(directory)
        _cleanups.append(lambda directory=directory: shutil.rmtree(directory, True))
        with open(os.path.join(directory, "coreconf"), "wb") as f:
            f.write(data)
    start("updater version", "vesk-updater", ["-version"])
    start("updater help", "vesk-updater", ["-help"])
    start("console version", "vesk-adm-cli", ["version"])
    start("console help", "vesk-adm-cli", ["--help"])
    start("unreg", "vesk-adm-cli", ["unreg", "--username", "alice"])

    def prepare(d):
        env, args = update_setup(d, srv)
        return {"args": args, "env": env}
    start("update", "vesk-updater", [], prepare=prepare)


def tearDownModule():
    for p, _, _ in [v for k, v in _runs.items() if k != "server"]:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate(timeout=60)
    for f in reversed(_cleanups):
        f()


class Shipped(unittest.TestCase):
    def check(self, key, status, stdout, stderr):
        r, _, _ = result(key)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (status, stdout, stderr))

    def test_updater_version(self):
        name = harness.shown_name(harness.program("vesk-updater"))
        self.check("updater version", 0, (name + " version " + test_cli.VERSION + "\n").encode(), b"")

    def test_updater_help(self):
        r, d, _ = result("updater help")
        name = harness.shown_name(harness.program("vesk-updater"))
        usage = b"Usage of " + name.encode() + b":\n" + test_cli.listing(harness.win_path(d))
        self.assertEqual((r.returncode, r.stdout, r.stderr), (2, b"", usage))

    def test_console_version(self):
        self.check("console version", 0, test_console.VERSION_LINE.encode(), b"")

    def test_console_help(self):
        self.check("console help", 0, test_console.ROOT_HELP.encode(), b"")

    def test_unreg_at_the_default_location(self):
        self.check("unreg", 0, b"alice unregistered successfully\n", b"")
        for directory, data in zip(system_dirs(), (b'{"users":{"bob":{}}}', WOW64)):
            with open(os.path.join(directory, "coreconf"), "rb") as f:
                self.assertEqual(f.read(), data, directory)
            self.assertEqual(os.listdir(directory), ["coreconf"])

    def test_update_run(self):
        srv = _runs["server"]
        url = srv.url("/rel/p.zip")
        with harness.ScratchDir() as d:
            env, args = update_setup(d, srv)
            t = run_twin("vesk-updater", args, d, env)
            expected = (t.returncode, in_dir(test_run.messages(t.stdout), d), t.stderr,
                        [(argv0, a) for _, argv0, a in harness.standin_calls(os.path.join(d, "tools.log"))], tree(d))
        r, d, _ = result("update", UPDATE_LIMIT)
        got = (r.returncode, in_dir(test_run.messages(r.stdout), d), r.stderr,
               [(argv0, a) for _, argv0, a in harness.standin_calls(os.path.join(d, "tools.log"))], tree(d))
        if got[:4] != expected[:4] or got[4] != expected[4] or got[0] != 0:
            fault = emulator_shares_tls_entries()
            if fault:
                seen = ("did not end in %d s" % UPDATE_LIMIT if got[0] is None else "status %d" % got[0])
                note = ("pe32 smoke test_update_run: emulator fault, qemu-i386 shares the thread-local descriptor "
                        "entries among threads (tests/emulator/tls_entry_per_thread: %s): vesk-updater.exe %s, "
                        "last line %r, standard error %r; not compared" %
                        (fault, seen, got[1][-1] if got[1] else None, got[2][-200:]))
                wine_lost.listed(note)
                self.skipTest(note)
        self.assertEqual(got[:4], expected[:4], "the PE32 run's outputs against the twin's")
        self.assertEqual(got[4], expected[4], "the installed tree against the twin's")
        self.assertEqual((got[0], got[2]), (0, b""), got)
        self.assertEqual(got[1], [
            "running installer in <dir>",
            "Filename p.zip",
            "update zip does not exist, must be downloaded first..",
            "Downloading %s => p.zip" % url,
            "Downloaded %d bytes" % len(DATA),
            "KillProcessByName - Ok",
            "StopService - Ok",
            "Extracting p.zip",
            "Extracting to <dir>",
            "StartService - Ok",
        ])
        self.assertEqual(got[3], [("taskkill", ["/F", "/IM", "Morvel Backup Client.exe"]),
                                  ("vesk-nssm.exe", ["Stop", "vesk-core"]),
                                  ("vesk-nssm.exe", ["start", "vesk-core"])])
        files = got[4]
        self.assertEqual(files[os.path.join("bin", "plugins", "core.dll")], ("file", b"core " * 1000, False))
        self.assertEqual(files[os.path.join("conf", "defaults.ini")], ("file", b"[core]\nport=1\n", True))


if __name__ == "__main__":
    harness.main()
