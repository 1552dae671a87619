"""vesk-adm-cli's command line: help screens, dispatch, command-line errors, streams and
exit statuses, compared byte for byte. The account handlers are not under test here:
where a case reaches one, --file points into a scratch directory and the test checks only
that the command line was accepted (nothing on standard error, no help or usage shown).
"""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402

ROOT_DESC = ("A simple tool that helps administrators\n"
             "to troubleshoot Morvel Backup Client installation issues\n\n")

ROOT_COMMANDS = ("Usage:\n"
                 "  vesk-adm-cli [command]\n"
                 "\n"
                 "Available Commands:\n"
                 "  help        Help about any command\n"
                 "  list-users  List registered accounts\n"
                 "  unreg       Removes user from coreconf\n"
                 "  version     Show vesk-adm-cli client version\n"
                 "\n"
                 "Flags:\n"
                 "      --file string   json file\n")
ROOT_TAIL = "\nUse \"vesk-adm-cli [command] --help\" for more information about a command.\n"
ROOT_USAGE = ROOT_COMMANDS + "  -h, --help          help for vesk-adm-cli\n" + ROOT_TAIL
# The root's usage block before its help flag is attached (the unknown-help-topic path).
ROOT_USAGE_NO_HELP_FLAG = ROOT_COMMANDS + ROOT_TAIL
ROOT_HELP = ROOT_DESC + ROOT_USAGE

GLOBAL_FLAGS = ("\n"
                "Global Flags:\n"
                "      --file string   json file\n")

UNREG_USAGE = ("Usage:\n"
               "  vesk-adm-cli unreg [flags]\n"
               "\n"
               "Flags:\n"
               "  -h, --help              help for unreg\n"
               "      --username string   username to be unregistered (required)\n" + GLOBAL_FLAGS)
UNREG_HELP = ("Removes user from coreconf. His username must be used\n"
              "as argument for flag --username\n\n" + UNREG_USAGE)


def leaf_usage(use, name):
    return ("Usage:\n"
            "  vesk-adm-cli " + use + " [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for " + name + "\n" + GLOBAL_FLAGS)


LIST_USAGE = leaf_usage("list-users", "list-users")
LIST_HELP = "List registered user accounts from coreconf file.\n\n" + LIST_USAGE
VERSION_USAGE = leaf_usage("version", "version")
VERSION_HELP = "Show vesk-adm-cli client version\n\n" + VERSION_USAGE
HELP_USAGE = leaf_usage("help [command]", "help")
HELP_HELP = ("Help provides help for any command in the application.\n"
             "Simply type vesk-adm-cli help [path to command] for full details.\n\n" + HELP_USAGE)

VERSION_LINE = "vesk-adm-cli 0.0.1\n"


def unknown_command(word, suggestions=()):
    """(stdout, stderr) of an unknown command word at the root."""
    msg = 'unknown command "%s" for "vesk-adm-cli"' % word
    if suggestions:
        msg += "\n\nDid you mean this?\n" + "".join("\t%s\n" % s for s in suggestions)
    return msg + "\n", "Error: " + msg + "\nRun 'vesk-adm-cli --help' for usage.\n"


def usage_error(msg, usage):
    """(stdout, stderr) of a flag or required-flag error of a command with this usage block."""
    return msg + "\n", "Error: " + msg + "\n" + usage + "\n"


class ConsoleTest(unittest.TestCase):
    def check(self, args, stdout, stderr, status):
        r = harness.run("vesk-adm-cli", args)
        with self.subTest(args=args):
            self.assertEqual(r.stdout.decode("utf-8", "replace"), stdout, "stdout")
            self.assertEqual(r.stderr.decode("utf-8", "replace"), stderr, "stderr")
            self.assertEqual(harness.status(r.returncode), status, "exit status")

    def check_table(self, table):
        for args, (stdout, stderr, status) in table:
            self.check(args, stdout, stderr, status)

    def test_help_screens(self):
        shown = lambda screen: (screen, "", 0)  # noqa: E731
        self.check_table([
            ([], shown(ROOT_HELP)),
            (["-h"], shown(ROOT_HELP)),
            (["--help"], shown(ROOT_HELP)),
            (["--help=true"], shown(ROOT_HELP)),
            (["-h=T"], shown(ROOT_HELP)),
            (["help"], shown(ROOT_HELP)),
            (["help", "--file", "c.json"], shown(ROOT_HELP)),
            # Flags only: the root has no handler of its own.
            (["--file", "c.json"], shown(ROOT_HELP)),
            (["--file=c.json"], shown(ROOT_HELP)),
            # A lone "--" ends the search for the command word.
            (["--", "list-users"], shown(ROOT_HELP)),
            (["--file", "c.json", "--", "unreg"], shown(ROOT_HELP)),
            # The root's help flag is not known while the command word is sought, so it
            # takes the next word as its value; the word after that is the command.
            (["-h", "list-users"], shown(ROOT_HELP)),
            (["--help", "unreg"], shown(ROOT_HELP)),
            (["-h", "list-users", "unreg"], shown(UNREG_HELP)),
            (["--help=false"], shown(ROOT_HELP)),  # the root has no handler
            (["unreg", "-h"], shown(UNREG_HELP)),
            (["unreg", "--help"], shown(UNREG_HELP)),
            (["help", "unreg"], shown(UNREG_HELP)),
            (["help", "unreg", "extra", "words"], shown(UNREG_HELP)),
            (["help", "--", "unreg"], shown(UNREG_HELP)),
            # Help wins over the required-flag check and over other flags.
            (["unreg", "--help", "--file", "c.json"], shown(UNREG_HELP)),
            (["unreg", "--username", "bob", "-h"], shown(UNREG_HELP)),
            (["list-users", "-h"], shown(LIST_HELP)),
            (["list-users", "--help"], shown(LIST_HELP)),
            (["help", "list-users"], shown(LIST_HELP)),
            (["--file", "c.json", "list-users", "-h"], shown(LIST_HELP)),
            (["version", "-h"], shown(VERSION_HELP)),
            (["help", "version"], shown(VERSION_HELP)),
            (["help", "help"], shown(HELP_HELP)),
            (["help", "-h"], shown(HELP_HELP)),
            (["help", "--help"], shown(HELP_HELP)),
        ])

    def test_version(self):
        self.check_table([
            (["version"], (VERSION_LINE, "", 0)),
            (["version", "extra", "words"], (VERSION_LINE, "", 0)),
            (["version", "--", "-x"], (VERSION_LINE, "", 0)),
            (["--file", "c.json", "version"], (VERSION_LINE, "", 0)),
            (["version", "--file=c.json", "more"], (VERSION_LINE, "", 0)),
            (["version", "-h=0"], (VERSION_LINE, "", 0)),
        ])

    def test_unknown_commands(self):
        cases = [
            ("foo", ()),
            ("unre", ("unreg",)),
            ("hlp", ()),  # the help command is never suggested
            ("hel", ()),
            ("LIST", ("list-users",)),  # prefix, ignoring case; never run
            ("lis", ("list-users",)),
            ("List-Users", ("list-users",)),  # exact names only: case matters
            ("versoin", ("version",)),
            ("VERSION", ("version",)),
            ("u", ("unreg",)),
            ("list-user", ("list-users",)),
            ("unregister", ()),
            ("", ("list-users", "unreg", "version")),
            ('a"b\\', ()),
        ]
        for word, suggestions in cases:
            out, err = unknown_command(word.replace("\\", "\\\\").replace('"', '\\"'), suggestions)
            self.check([word], out, err, 1)
        # The command word is the first word that is neither a flag nor a flag's value.
        out, err = unknown_command("c.json")
        self.check(["--username", "bob", "c.json", "list-users"], out, err, 1)
        out, err = unknown_command("x")
        self.check(["-q", "y", "x", "version"], out, err, 1)
        self.check(["-h", "version", "x"], out, err, 1)
        out, err = unknown_command("unreg2", ("unreg",))
        self.check(["--file=a", "unreg2", "list-users"], out, err, 1)

    def test_flag_errors(self):
        root = ROOT_USAGE
        self.check_table([
            (["list-users", "--file"], usage_error("flag needs an argument: --file", LIST_USAGE) + (1,)),
            (["unreg", "--username"], usage_error("flag needs an argument: --username", UNREG_USAGE) + (1,)),
            (["list-users", "--username", "x"], usage_error("unknown flag: --username", LIST_USAGE) + (1,)),
            (["list-users", "--username=x"], usage_error("unknown flag: --username", LIST_USAGE) + (1,)),
            (["--bogus"], usage_error("unknown flag: --bogus", root) + (1,)),
            (["version", "--verbose"], usage_error("unknown flag: --verbose", VERSION_USAGE) + (1,)),
            (["unreg", "-x"], usage_error("unknown shorthand flag: 'x' in -x", UNREG_USAGE) + (1,)),
            (["unreg", "-hx"], usage_error("unknown shorthand flag: 'x' in -hx", UNREG_USAGE) + (1,)),
            (["list-users", "-f", "c.json"], usage_error("unknown shorthand flag: 'f' in -f", LIST_USAGE) + (1,)),
            (["help", "-z"], usage_error("unknown shorthand flag: 'z' in -z", HELP_USAGE) + (1,)),
            (["list-users", "---file", "x"], usage_error("bad flag syntax: ---file", LIST_USAGE) + (1,)),
            (["list-users", "--=x"], usage_error("bad flag syntax: --=x", LIST_USAGE) + (1,)),
            (["list-users", "--help=yes"], usage_error(
                'invalid argument "yes" for "-h, --help" flag: parsing "yes": invalid syntax', LIST_USAGE) + (1,)),
            (["-h=x"], usage_error(
                'invalid argument "x" for "-h, --help" flag: parsing "x": invalid syntax', root) + (1,)),
            (["unreg", "--help="], usage_error(
                'invalid argument "" for "-h, --help" flag: parsing "": invalid syntax', UNREG_USAGE) + (1,)),
            # The first bad flag is the one reported, wherever the others are.
            (["unreg", "--nope", "--help"], usage_error("unknown flag: --nope", UNREG_USAGE) + (1,)),
        ])

    def test_required_flag(self):
        missing = usage_error('required flag(s) "username" not set', UNREG_USAGE) + (1,)
        self.check_table([
            (["unreg"], missing),
            (["unreg", "bob"], missing),
            (["unreg", "--file", "c.json"], missing),
            (["unreg", "--", "--username", "bob"], missing),  # after "--" it is a positional word
        ])

    def test_unknown_help_topic(self):
        self.check_table([
            (["help", "foo", "bar"], ("", "Unknown help topic [`foo` `bar`]\n" + ROOT_USAGE_NO_HELP_FLAG, 0)),
            (["help", "foo"], ("", "Unknown help topic [`foo`]\n" + ROOT_USAGE_NO_HELP_FLAG, 0)),
            (["help", "a`b", "lis"], ("", 'Unknown help topic ["a`b" `lis`]\n' + ROOT_USAGE_NO_HELP_FLAG, 0)),
        ])

    def test_dispatch_to_account_commands(self):
        """Placement of --file and of "--" around the command word: each spelling reaches the
        same handler with the same values (whatever the handler then does with them)."""
        with harness.ScratchDir() as d:
            f = os.path.join(d, "c.json")
            if harness.is_windows():
                f = harness.win_path(f)
            groups = [
                [["--file", f, "list-users"], ["list-users", "--file", f], ["list-users", "--file=" + f],
                 ["--file=" + f, "list-users"], ["list-users", "extra", "--file", f],
                 ["list-users", "--file", "old", "--file", f], ["list-users", "--file", f, "--", "--bogus"]],
                [["unreg", "--username", "bob", "--file", f], ["--file", f, "unreg", "--username=bob"],
                 ["--username", "bob", "--file", f, "unreg"], ["unreg", "--file=" + f, "bob", "--username", "bob"]],
                [["unreg", "--username=", "--file", f]],
            ]
            for group in groups:
                first = None
                for args in group:
                    r = harness.run("vesk-adm-cli", args, cwd=d)
                    with self.subTest(args=args):
                        self.assertEqual(r.stderr, b"", "the command line was refused")
                        self.assertNotIn(b"Usage:", r.stdout)
                        self.assertNotIn(b"required flag", r.stdout)
                        got = (r.stdout, r.returncode)
                        if first is None:
                            first = got
                        self.assertEqual(got, first, "differs from " + repr(group[0]))
                # No handler wrote a coreconf that was not there.
                self.assertEqual(os.listdir(d), [])


class ExplorerCheckTest(unittest.TestCase):
    """A console whose parent process is the desktop shell ("explorer.exe") refuses to run."""

    def launcher(self, d, name):
        src = harness.program("console_launcher")
        if not os.path.exists(src):
            if os.environ.get("CI") == "true":
                raise AssertionError("console_launcher not built: " + src)
            self.skipTest("console_launcher not built")
        dst = os.path.join(d, name)
        shutil.copy(src, dst)
        return dst

    def test_parent_name(self):
        if not harness.is_windows():
            self.skipTest("the desktop-shell check exists only on Windows")
        prog = harness.win_path(harness.program("vesk-adm-cli"))
        with harness.ScratchDir() as d:
            r = harness.run(self.launcher(d, "explorer.exe"), [prog, "version"], cwd=d)
            self.assertEqual(r.stderr, b"This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n")
            self.assertEqual(r.stdout, b"")
            self.assertEqual(harness.status(r.returncode), 1)
            # The comparison is exact: another spelling of the name is not the shell.
            r = harness.run(self.launcher(d, "Explorer.exe"), [prog, "version"], cwd=d)
            self.assertEqual((r.stdout, r.stderr, harness.status(r.returncode)), (VERSION_LINE.encode(), b"", 0))



class EntryTest(unittest.TestCase):
    def test_exception_before_the_commands_run_is_the_error_line(self):
        # The arguments are copied before the command tree runs, outside its boundary: an
        # exception there reaches std::terminate, which ends with the same line as one
        # inside a command (not the system's abort), and nothing on standard error. Right at
        # the edge not even the exception can be made: std::terminate without one.
        outcomes = harness.runs_with_arguments_beyond_memory("vesk-adm-cli", ["version"])
        for limit, code, out, err in outcomes:
            with self.subTest(limit_mib=limit):
                self.assertIn((out, err, code), [(b"coreconf error: out of memory\n", b"", 1),
                                                 (b"coreconf error: internal error\n", b"", 1),
                                                 (VERSION_LINE.encode(), b"", 0)])
        self.assertIn(b"coreconf error: out of memory\n", [o[2] for o in outcomes], "no limit ran out of memory")

if __name__ == "__main__":
    harness.main()
