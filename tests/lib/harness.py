"""Shared pieces of the black-box tests: how to start the built programs (natively, under
wine64, or the 32-bit Linux build under qemu-i386-static), where the conformance corpus is,
and scratch directories.

Every black-box test script is started by CTest as
    python3 <script> --bin-dir DIR --os posix|windows --emulator PROGRAM --corpus DIR
and uses unittest; call harness.main() at the bottom of the script. --emulator is the
build's CMAKE_CROSSCOMPILING_EMULATOR: empty for the host build, wine64 for Windows (the
default there), qemu-i386-static for the 32-bit Linux build.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

_LIB = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _LIB)
import wine_lost  # noqa: E402

_opts = None


def _parse():
    global _opts
    if _opts is None:
        ap = argparse.ArgumentParser()
        ap.add_argument("--bin-dir", required=True)
        ap.add_argument("--os", choices=["posix", "windows"], required=True)
        ap.add_argument("--emulator", default="")
        ap.add_argument("--corpus", default="")
        _opts, rest = ap.parse_known_args()
        sys.argv = [sys.argv[0]] + rest
    return _opts


# CTest's SKIP_RETURN_CODE for a script that could not run for a missing tool or data.
SKIP_STATUS = 77
_current_test = None
_missing = []


class _Result(unittest.TextTestResult):
    """Keeps the name of the case running, for the retry lines (see run)."""

    passed = 0

    def startTest(self, test):
        global _current_test
        _current_test = test.id().replace("__main__.", "")
        super().startTest(test)

    def addSuccess(self, test):
        _Result.passed += 1
        super().addSuccess(test)


def current_test():
    """The running case as `script: Class.method`."""
    return "%s: %s" % (os.path.basename(sys.argv[0]), _current_test or "(no case)")


def main():
    if _parse().os == "windows":
        # VESK_WINE_START: another start-up command (the harness's own test has no wine).
        start = os.environ.get("VESK_WINE_START") or os.path.join(_LIB, "wine-start")
        subprocess.run([start], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    prog = unittest.main(verbosity=2, exit=False,
                         testRunner=unittest.TextTestRunner(verbosity=2, resultclass=_Result))
    result = prog.result
    if not result.wasSuccessful():
        sys.exit(1)
    # A script that could not run all of its cases for a tool or data that is missing here,
    # or that ran none at all, reports skipped, never passed.
    if _missing or _Result.passed == 0:
        for what in _missing:
            print("skipped for want of " + what, file=sys.stderr)
        sys.exit(SKIP_STATUS)
    sys.exit(0)


def _want(what):
    """A missing tool or data: fails the calling test under CI=true (setup provides it),
    otherwise skips it and marks the script skipped (see main)."""
    if os.environ.get("CI") == "true":
        raise AssertionError(what + " is missing (required under CI)")
    if what not in _missing:
        _missing.append(what)
    raise unittest.SkipTest(what + " is missing")


def require_tool(tool, what=None):
    """The path of a program on PATH; when it is missing, see _want."""
    path = shutil.which(tool)
    if path is None:
        _want(what or tool)
    return path


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def is_windows():
    return _parse().os == "windows"


def program(name):
    """Absolute path of a built program (with .exe on Windows)."""
    o = _parse()
    return os.path.join(os.path.abspath(o.bin_dir), name + (".exe" if o.os == "windows" else ""))


def win_path(path):
    """A host path as a Windows program under wine sees it (drive Z: maps /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def shown_name(path):
    """argv[0] as the program will see it when started with `path`."""
    return win_path(path) if is_windows() else path


def emulator():
    """The emulator's command line (CMake passes a list as one ';'-separated word)."""
    return [w for w in _parse().emulator.split(";") if w]


def under_qemu():
    """True for the 32-bit Linux build run under qemu-i386-static."""
    o = _parse()
    return o.os == "posix" and bool(o.emulator)


def skip_for_emulator_fault(fault, status, why):
    """Under qemu: skips the calling test when the program tests/emulator/<fault>.cpp, which
    uses none of our code, still shows the emulator's fault (ends with `status` under it),
    naming the fault; the skip is appended to $VESK_RETRY_LOG so that scripts/test lists it.
    Elsewhere, or once the emulator has lost the fault, the test runs."""
    if not under_qemu():
        return
    r = subprocess.run(emulator() + [program(fault)], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if r.returncode != status:
        return
    line = "skipped for an emulator fault: %s: %s (tests/emulator/%s.cpp: %s)" % (
        current_test(), why, fault, r.stdout.decode(errors="replace").strip())
    wine_lost.listed(line)
    raise unittest.SkipTest(line)


def command(path, args, address_space=None):
    """The command line that starts the built program at `path` with `args`.
    address_space: see limit_address_space; under qemu it sets the guest's space (-R)."""
    o = _parse()
    if o.os == "windows":
        return (emulator() or ["/usr/lib/wine/wine64"]) + [path] + list(args)
    emu = emulator()
    if emu and address_space:
        if "-R" in emu:
            i = emu.index("-R")
            del emu[i:i + 2]
        emu[1:1] = ["-R", hex(address_space)]
    return emu + [path] + list(args)


def limit_address_space(address_space):
    """A preexec_fn for subprocess that limits a posix program's address space to
    `address_space` bytes (RLIMIT_AS); None when no limit is wanted or the program runs
    under qemu, where the limit goes on the command line instead (command()): a limit on
    the emulator's process would count the emulator's own reservations, and the guest is
    given a space of that size to run out of, as a 32-bit Windows process has 2 GiB.
    Skips the calling test under wine, which has no such limit."""
    if address_space and is_windows():
        raise unittest.SkipTest("no address-space limit for a program under wine")
    if not address_space or under_qemu():
        return None
    import resource

    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    return apply


def run(name_or_path, args=(), cwd=None, env=None, stdin=subprocess.DEVNULL, timeout=120, address_space=None,
        retry_lost=True):
    """Runs a program; returns CompletedProcess with bytes stdout/stderr and returncode.
    name_or_path: a program name from the bin dir, or a path to an executable.
    address_space: bytes of address space the program may use (posix builds only).
    Under wine, a run that shows one of the signatures of a run wine lost (wine_lost.py)
    is started once more, and said so; retry_lost=False for a case that expects a run
    without output (a program killed on purpose). A hang is never retried."""
    path = name_or_path if os.sep in name_or_path else program(name_or_path)
    full_env = dict(os.environ)
    full_env.setdefault("WINEDEBUG", "-all")
    if env:
        full_env.update(env)
    for attempt in (1, 2):
        try:
            r = subprocess.run(command(path, args, address_space), cwd=cwd, env=full_env, stdin=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                               preexec_fn=limit_address_space(address_space))
        except subprocess.TimeoutExpired:
            if is_windows():
                show_wine_processes()
            raise
        why = wine_lost.signature(r.returncode, r.stdout, r.stderr) if is_windows() and retry_lost else None
        if attempt == 2 or not why:
            return r
        if hasattr(stdin, "seek"):
            stdin.seek(0)
        wine_lost.record(current_test(), os.path.basename(path), why)


def show_wine_processes():
    """Prints the wine processes of this machine (state, kernel wait, age, command) to
    standard error: what a program that did not end under wine was waiting beside."""
    r = subprocess.run(["ps", "-eo", "pid,ppid,stat,wchan:24,etime,args"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    lines = r.stdout.splitlines()
    print("wine processes when a program did not end in time:", file=sys.stderr)
    for line in lines[:1] + [l for l in lines[1:] if "wine" in l or ".exe" in l]:
        print("  " + line, file=sys.stderr)


def runs_with_arguments_beyond_memory(name, first_args):
    """Starts a program with about 5 MiB of arguments (40 of 128 KiB: near the most Linux
    passes, with the stack limit raised to make room for them) under address-space limits
    stepping up from 4 MiB by 1 MiB, until one lets the run succeed or 64 MiB is reached.
    Copying the arguments, before the program's own code runs, then needs more memory
    than the limit leaves. Returns (limit in MiB, status, stdout, stderr) for each run that
    got past loading: the runs below the first that did (no room for the arguments, the
    system's loader failing with status 127, or the kernel ending the process with SIGSEGV or
    SIGKILL while setting it up) are left out.
    Native Linux builds only: skips the calling test elsewhere."""
    if is_windows():
        raise unittest.SkipTest("no address-space limit for a program under wine")
    if under_qemu():
        raise unittest.SkipTest("an RLIMIT_AS on the emulator counts its own reservations (see limit_address_space)")
    if "asan" in program(name):
        raise unittest.SkipTest("AddressSanitizer reserves more than the limit")
    import resource
    import signal
    mib = 1 << 20
    args = list(first_args) + ["a" * (128 * 1024 - 1)] * 40
    outcomes = []
    for limit in range(4, 65):
        def apply(limit=limit):
            resource.setrlimit(resource.RLIMIT_STACK, (32 * mib, 32 * mib))
            resource.setrlimit(resource.RLIMIT_AS, (limit * mib, limit * mib))
        try:
            r = subprocess.run([program(name)] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60, preexec_fn=apply)
        except OSError:  # no room for the arguments at all: the start itself fails
            if outcomes:
                raise
            continue
        loading = ((r.returncode == 127 and b"error while loading shared libraries" in r.stderr) or
                   r.returncode in (-signal.SIGSEGV, -signal.SIGKILL))
        if not outcomes and loading:
            continue
        outcomes.append((limit, r.returncode, r.stdout, r.stderr))
        if r.returncode == 0:
            break
    return outcomes


# A Windows system message as Windows words it and as wine does (the programs show the
# system's own text), so that a test passes on both.
WINDOWS_REASONS = {
    "access denied": (b"Access is denied", b"Access denied"),
    "file not found": (b"The system cannot find the file specified", b"File not found"),
    "path not found": (b"The system cannot find the path specified", b"Path not found"),
    "sharing violation": (b"The process cannot access the file because it is being used by another process",
                          b"Sharing violation"),
}


def windows_reasons(key):
    """The texts a Windows error may have (see WINDOWS_REASONS), as bytes."""
    return WINDOWS_REASONS[key]


def status(code):
    """An exit status as the host sees it (-1 from Windows reads 255)."""
    return code & 0xFF


def corpus(*parts):
    """Path inside ../shared/corpus. Skips the calling test when the corpus is absent (and
    the script reports skipped), and fails it under CI=true, where it must be there."""
    base = _parse().corpus
    path = os.path.join(base, *parts)
    if not base or not os.path.exists(path):
        _want("the conformance corpus (" + path + ")")
    return path


def standin_calls(record):
    """The calls the stand-in tool (platform_standin) recorded in the file `record`, each as
    (path of the file run, argv[0], [arguments]); [] when nothing ran."""
    if not os.path.exists(record):
        return []
    out = []
    with open(record, "rb") as f:
        for line in f.read().split(b"\0\n")[:-1]:
            fields = [x.decode("utf-8") for x in line.split(b"\0")]
            out.append((fields[0], fields[1], fields[2:]))
    return out


class ScratchDir:
    """A fresh temporary directory, removed afterwards (read-only bits cleared first)."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="vesk-test-")
        return self.path

    def __exit__(self, *exc):
        for root, dirs, files in os.walk(self.path):
            for n in dirs + files:
                p = os.path.join(root, n)
                if not os.path.islink(p):
                    try:
                        os.chmod(p, 0o755)
                    except OSError:
                        pass
        shutil.rmtree(self.path, ignore_errors=True)
