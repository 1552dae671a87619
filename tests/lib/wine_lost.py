"""The one rule for a run that wine lost, shared by the black-box harness (harness.run) and
the unit tests' wrapper (wine_run.py).

One signature is taken as wine losing the run rather than the program failing, and only it:
a line "wine client error:" on standard error, which wine itself writes when a program
loses its connection to the wine server. Such a run is started once more, and the retry is
printed with the test's and the program's names and appended to the file named by
VESK_RETRY_LOG (scripts/test lists them at its end). Anything else, a failing status with
no output, a hang or a crash included, is the program's own result: a finding.
"""
import os
import sys

CLIENT_ERROR = b"wine client error:"


def signature(returncode, stdout, stderr):
    """Which known way of losing a run this outcome shows, or None."""
    if CLIENT_ERROR in stderr:
        return "a 'wine client error:' line on standard error"
    return None


def record(test, program, why):
    """Prints one retry and appends it to $VESK_RETRY_LOG."""
    line = "retry under wine: %s: %s: %s" % (test, program, why)
    print(line, file=sys.stderr, flush=True)
    log = os.environ.get("VESK_RETRY_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(line + "\n")
