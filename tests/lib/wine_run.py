"""Runs a unit-test binary under wine for CTest (the Windows builds' emulator for them):
    python3 wine_run.py [--prefix DIR] WINE_LOADER PROGRAM [ARG...]
With --prefix the run uses that wine prefix (made first by wineprefix.sh when missing: CTest
lists the cases before its fixture test makes it). A run that shows one of the signatures
in wine_lost.py is started once more and reported; the second run's result is the result.
Output is passed through after the run, status as the program's."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_lost  # noqa: E402


def main(argv):
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    if argv[:1] == ["--prefix"]:
        prefix = os.path.abspath(argv[1])
        argv = argv[2:]
        env["WINEPREFIX"] = prefix
        if not os.path.isfile(os.path.join(prefix, "drive_c", "windows", "syswow64", "kernel32.dll")):
            maker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wineprefix.sh")
            r = subprocess.run([maker, prefix], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                sys.stderr.write(r.stdout.decode("utf-8", "replace"))
                return 1
    if len(argv) < 2:
        print("usage: wine_run.py [--prefix DIR] WINE_LOADER PROGRAM [ARG...]", file=sys.stderr)
        return 2
    # The program is the first word naming a Windows program (the loader comes before it).
    at = next((i for i, a in enumerate(argv) if a.lower().endswith(".exe")), 1)
    program = os.path.basename(argv[at].replace("\\", "/"))
    # The CTest name of the case (unit.<name>.<Suite>.<Case>), or the run's arguments.
    case = next((a.split("=", 1)[1] for a in argv[at + 1:] if a.startswith("--gtest_filter=")), None)
    stem = program[:-len("_test.exe")] if program.endswith("_test.exe") else program
    test = "unit.%s.%s" % (stem, case) if case else " ".join([program] + argv[at + 1:])
    for attempt in (1, 2):
        r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        why = wine_lost.signature(r.returncode, r.stdout, r.stderr)
        # A case that passed has passed, whatever wine added on standard error.
        if attempt == 1 and r.returncode != 0 and why:
            sys.stdout.buffer.write(r.stdout)
            sys.stderr.buffer.write(r.stderr)
            wine_lost.record(test, program, why)
            continue
        break
    sys.stdout.buffer.write(r.stdout)
    sys.stdout.flush()
    sys.stderr.buffer.write(r.stderr)
    sys.stderr.flush()
    return r.returncode & 0xFF if r.returncode >= 0 else 128 - r.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
