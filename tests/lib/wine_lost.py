"""The rule for a run that wine lost, shared by the black-box harness (harness.run) and the
unit tests' wrapper (wine_run.py).

Two signatures are taken as wine losing the run rather than the program failing, and only
they; both were seen with programs of a few lines that use none of our code:
- a line "wine client error:" on standard error, which wine itself writes when a program
  loses its connection to the wine server;
- status 1 with nothing on standard output and nothing on standard error but wine's own
  lines (none, or e.g. "err:virtual:virtual_alloc_first_teb wine: failed to map the shared
  user data: c0000018"): wine failed to start the process, so none of the program's code
  ran. Our programs never end with status 1 without a line of their own.
Such a run is started once more, and the retry is printed with the test's and the
program's names and appended to the file named by VESK_RETRY_LOG (scripts/test lists them
at its end). Anything else, another status with no output, a hang or a crash included, is
the program's own result: a finding.
"""
import os
import re
import sys

CLIENT_ERROR = b"wine client error:"
# A line of wine's own: its debug channels' messages (with or without the thread's number)
# and its loader's "wine: ..." lines.
WINE_LINE = re.compile(rb"(?:[0-9a-f]{4}:)?(?:err|fixme|warn):\S*:?.*|wine: .*")


def signature(returncode, stdout, stderr):
    """Which known way of losing a run this outcome shows, or None."""
    if CLIENT_ERROR in stderr:
        return "a 'wine client error:' line on standard error"
    if returncode == 1 and not stdout and all(WINE_LINE.fullmatch(l) for l in stderr.splitlines()):
        return "status 1 with no output of the program's (wine did not start it)"
    return None


def record(test, program, why):
    """Prints one retry and appends it to $VESK_RETRY_LOG."""
    listed("retry under wine: %s: %s: %s" % (test, program, why))


def listed(line):
    """Prints a line on standard error and appends it to $VESK_RETRY_LOG, the list of retries
    and named skips scripts/test shows at its end."""
    print(line, file=sys.stderr, flush=True)
    log = os.environ.get("VESK_RETRY_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(line + "\n")
