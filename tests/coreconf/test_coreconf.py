"""Black-box tests of the account commands (list-users, unreg) and of the coreconf file
they read and rewrite: messages and exit statuses, the bytes written back, and that no
failure or crash ever leaves a damaged file.

The console is run with these two commands:
    vesk-adm-cli list-users [--file F]
    vesk-adm-cli unreg --username N [--file F]
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402

PROGRAM = "vesk-adm-cli"

NO_USERS = b"coreconf error: File does not contain users\n"
NOT_OBJECT = b'coreconf error: "users" is not an object\n'
EMPTY = b"coreconf error: empty coreconf file\n"
OUT_OF_MEMORY = b"coreconf error: out of memory\n"
CHANGED = b"coreconf error: coreconf.json changed while it was being rewritten\n"
FFFD = "\ufffd"


def run(args, cwd, env=None):
    r = harness.run(PROGRAM, args, cwd=cwd, env=env)
    return r.stdout, harness.status(r.returncode), r.stderr


def list_users(cwd, name="coreconf.json"):
    return run(["list-users", "--file", name], cwd)


def unreg(cwd, user, name="coreconf.json"):
    return run(["unreg", "--username", user, "--file", name], cwd)


read, write = harness.read_bytes, harness.write_bytes


def leftovers(directory):
    """Files other than the coreconf file and fixtures: temporary files must not stay."""
    return sorted(n for n in os.listdir(directory) if ".tmp-" in n)


# ---------------------------------------------------------------------------------------
# How each accepted file of the JSON conformance corpus is written back, as fixed bytes:
# corpus_rewrites.txt holds one line per file, its name, a blank, and the value's text as
# the writer's rules give it (compact, names in byte order, later duplicates winning,
# invalid UTF-8 and lone surrogates as U+FFFD, the writer's escapes, numbers in their
# shortest form unless a double cannot hold them).

def corpus_rewrites():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus_rewrites.txt")
    with open(path, "rb") as f:
        return dict(line.split(b" ", 1) for line in f.read().split(b"\n") if line)


# ---------------------------------------------------------------------------------------

class ReadFailures(unittest.TestCase):
    """Contents and files that cannot be used: one message, status 1, the file untouched."""

    CASES = [
        (b"", EMPTY),
        (b" ", NO_USERS),
        (b" \t\r\n", NO_USERS),
        (b"{}", NO_USERS),
        (b"[]", NO_USERS),
        (b"not json", NO_USERS),
        (b'{"users":null}', NO_USERS),
        (b'{"Users":{}}', NO_USERS),
        (b'\xef\xbb\xbf{"users":{"a":{}}}', NO_USERS),
        (b'{"users":{"a":{}}} x', NO_USERS),
        (b'{"users":{"a":{}}}{}', NO_USERS),
        (b'{"users":{"a":{},}}', NO_USERS),
        (b'[{"users":{"a":{}}}]', NO_USERS),
        (b'"users"', NO_USERS),
        (b'{"users":{"a":1}, "users":null}', NO_USERS),
        (b'{"users":[]}', NOT_OBJECT),
        (b'{"users":["a"]}', NOT_OBJECT),
        (b'{"users":"alice"}', NOT_OBJECT),
        (b'{"users":1}', NOT_OBJECT),
        (b'{"users":false}', NOT_OBJECT),
    ]

    def test_contents(self):
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            for content, message in self.CASES:
                with self.subTest(content=content):
                    write(path, content)
                    for out, code, _ in (list_users(d), unreg(d, "a")):
                        self.assertEqual(out, message)
                        self.assertEqual(code, 1)
                    self.assertEqual(read(path), content)
                    self.assertEqual(leftovers(d), [])

    def test_missing_file(self):
        reasons = harness.windows_reasons("file not found") if harness.is_windows() else [b"No such file or directory"]
        with harness.ScratchDir() as d:
            for out, code, _ in (run(["list-users", "--file", "missing.json"], d),
                                 run(["unreg", "--username", "a", "--file", "missing.json"], d)):
                self.assertIn(out, [b"coreconf error: open missing.json: " + r + b"\n" for r in reasons])
                self.assertEqual(code, 1)
            self.assertFalse(os.path.exists(os.path.join(d, "missing.json")))

    def test_directory_instead_of_file(self):
        with harness.ScratchDir() as d:
            os.mkdir(os.path.join(d, "conf"))
            out, code, _ = run(["list-users", "--file", "conf"], d)
            if harness.is_windows():
                self.assertIn(out, [b"coreconf error: open conf: " + r + b"\n"
                                    for r in harness.windows_reasons("access denied")])
            else:
                self.assertEqual(out, b"coreconf error: read conf: Is a directory\n")
            self.assertEqual(code, 1)

    def test_every_corpus_file_as_coreconf(self):
        # None of them is an object with "users": each is refused the same way.
        directory = harness.corpus("json", "test_parsing")
        with harness.ScratchDir() as d:
            for name in sorted(os.listdir(directory)):
                with self.subTest(file=name):
                    shutil.copyfile(os.path.join(directory, name), os.path.join(d, "coreconf.json"))
                    out, code, err = list_users(d)
                    empty = os.path.getsize(os.path.join(d, "coreconf.json")) == 0
                    self.assertEqual((out, code), (EMPTY if empty else NO_USERS, 1), err)


class ListUsers(unittest.TestCase):
    CASES = [
        (b'{"users":{"alice":{},"bob":{}}}', {b"alice", b"bob"}),
        (b'{"users":{}}', set()),
        (b' {\n "other": 1,\n "users": { "b\\u00e9a": 1, "c\\"d": [], "": null, "a\\/b": {} } } ',
         {"b\u00e9a".encode(), b'c"d', b"", b"a/b"}),
        (b'{"users":{"x":1,"x":2,"y":3}}', {b"x", b"y"}),
        (b'{"users":{"\xff":1}}', {FFFD.encode()}),
    ]

    def test_names_as_a_set(self):
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            for content, names in self.CASES:
                with self.subTest(content=content):
                    write(path, content)
                    out, code, err = list_users(d)
                    self.assertEqual(code, 0)
                    self.assertEqual(err, b"")
                    lines = out.split(b"\n")
                    self.assertEqual(lines[-1], b"")  # every name ends with a newline
                    self.assertEqual(sorted(lines[:-1]), sorted(names))
                    self.assertEqual(read(path), content)  # listing never writes

    def test_many_accounts(self):
        names = ["user%05d" % i for i in range(20000)]
        with harness.ScratchDir() as d:
            write(os.path.join(d, "coreconf.json"),
                  json.dumps({"users": {n: {"id": i} for i, n in enumerate(names)}}).encode())
            out, code, _ = list_users(d)
            self.assertEqual(code, 0)
            self.assertEqual(sorted(out.decode().split("\n")[:-1]), names)


class Unreg(unittest.TestCase):
    DOC = b'{"users":{"alice":{"id":1},"bob":{"id":2},"":{"id":0}}}'
    CASES = [
        ("alice", b'{"users":{"":{"id":0},"bob":{"id":2}}}'),
        ("carol", b'{"users":{"":{"id":0},"alice":{"id":1},"bob":{"id":2}}}'),
        ("Alice", b'{"users":{"":{"id":0},"alice":{"id":1},"bob":{"id":2}}}'),
        ("alice ", b'{"users":{"":{"id":0},"alice":{"id":1},"bob":{"id":2}}}'),
        ("", b'{"users":{"alice":{"id":1},"bob":{"id":2}}}'),
    ]

    def test_names(self):
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            for name, after in self.CASES:
                with self.subTest(name=name):
                    write(path, self.DOC)
                    out, code, err = unreg(d, name)
                    self.assertEqual(out, name.encode() + b" unregistered successfully\n")
                    self.assertEqual(code, 0)
                    self.assertEqual(err, b"")
                    self.assertEqual(read(path), after)
                    self.assertEqual(leftovers(d), [])

    def test_empty_name_written_with_equals(self):
        with harness.ScratchDir() as d:
            write(os.path.join(d, "coreconf.json"), self.DOC)
            out, code, _ = run(["unreg", "--username=", "--file", "coreconf.json"], d)
            self.assertEqual((out, code), (b" unregistered successfully\n", 0))
            self.assertEqual(read(os.path.join(d, "coreconf.json")), self.CASES[-1][1])

    def test_non_ascii_name(self):
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, '{"users":{"j\\u00f6rg":{},"jörg ":{}}}'.encode())
            out, code, _ = unreg(d, "jörg")
            self.assertEqual((out, code), ("jörg unregistered successfully\n".encode(), 0))
            self.assertEqual(read(path), '{"users":{"jörg ":{}}}'.encode())


class WrittenForm(unittest.TestCase):
    """What a rewrite puts in the file, byte for byte."""

    CASES = [
        # White space goes, names are sorted, 1.0 is 1, the escaped slash is plain.
        (b'{ "users" : { "b" : 1.0, "a" : "x\\/y" } }', b'{"users":{"a":"x/y","b":1}}'),
        (b'{"users":{"a":"<b> & </b>"}}', b'{"users":{"a":"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e"}}'),
        (b'{"users":{"a":"\\u00e9"}}', '{"users":{"a":"\u00e9"}}'.encode()),
        (b'{"users":{"a":"\\u00C9\\t\\b\\f\\u0001\\u2028"}}', '{"users":{"a":"\u00c9\\t\\u0008\\u000c\\u0001\\u2028"}}'.encode()),
        (b'{"users":{"z":{"d":1,"c":{"b":2,"a":3}},"Z":[{"y":1,"x":2}]}}',
         b'{"users":{"Z":[{"x":2,"y":1}],"z":{"c":{"a":3,"b":2},"d":1}}}'),
        (b'{"users":{"a":[0.0000001, 1e-7, 1E-7, 1E+21, 1e21, 1.0, 1.5e300, -0, 100, 0.000001, 1e20]}}',
         b'{"users":{"a":[1e-7,1e-7,1e-7,1e+21,1e+21,1,1.5e+300,-0,100,0.000001,100000000000000000000]}}'),
        # Numbers a double cannot hold keep their text (the data-keeping change).
        (b'{"users":{"a":[12345678901234567891, 9007199254740993, 1e400, -1e400, 1E-999, 0.1000000000000000000001]}}',
         b'{"users":{"a":[12345678901234567891,9007199254740993,1e400,-1e400,1E-999,0.1000000000000000000001]}}'),
        (b'{"users":{"a":{"k":1,"k":2}}}', b'{"users":{"a":{"k":2}}}'),
        (b'{"users":{"a":"\xff\xed\xa0\x80"}}', ('{"users":{"a":"' + FFFD * 4 + '"}}').encode()),
        (b'{"users":{"a":"\\ud83d\\ude00 \\ud800"}}', ('{"users":{"a":"\U0001F600 ' + FFFD + '"}}').encode()),
    ]

    def test_rewrite(self):
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            for content, after in self.CASES:
                with self.subTest(content=content):
                    write(path, content)
                    out, code, _ = unreg(d, "nobody")
                    self.assertEqual((out, code), (b"nobody unregistered successfully\n", 0))
                    self.assertEqual(read(path), after)
                    # A second rewrite changes nothing.
                    unreg(d, "nobody")
                    self.assertEqual(read(path), after)

    def test_other_top_level_members_are_kept(self):
        content = (b'{"zeta":{"b":2.50,"a":[1.0,"\\/"]},"users":{"alice":{"id":1},"bob":{}},'
                   b'"alpha":"x","port":8443,"big":123456789012345678901234567890,"n":null}')
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, content)
            out, code, _ = unreg(d, "alice")
            self.assertEqual((out, code), (b"alice unregistered successfully\n", 0))
            self.assertEqual(read(path), b'{"alpha":"x","big":123456789012345678901234567890,"n":null,'
                                         b'"port":8443,"users":{"bob":{}},"zeta":{"a":[1,"/"],"b":2.5}}')

    def test_corpus_values_embedded_as_accounts(self):
        # Each accepted file's value as an account record, written back as the fixed bytes say.
        directory = harness.corpus("json", "test_parsing")
        expected = corpus_rewrites()
        refused = {"i_string_UTF-16LE_with_BOM.json", "i_string_utf16BE_no_BOM.json",
                   "i_string_utf16LE_no_BOM.json", "i_structure_UTF-8_BOM_empty_object.json"}
        names = [n for n in sorted(os.listdir(directory))
                 if n.startswith("y_") or (n.startswith("i_") and n not in refused)]
        self.assertGreater(len(names), 120)
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            for name in names:
                with self.subTest(file=name):
                    raw = read(os.path.join(directory, name))
                    write(path, b'{"users":{"x": ' + raw + b"}}")
                    out, code, _ = unreg(d, "nobody")
                    self.assertEqual(code, 0, out)
                    self.assertIn(name.encode(), expected)
                    self.assertEqual(read(path), b'{"users":{"x":' + expected[name.encode()] + b"}}")


class SafeRewrite(unittest.TestCase):
    """The file is replaced whole or not at all, with its permissions."""

    DOC = b'{"users":{"alice":{},"bob":{}}}'

    def check_refused(self, d, path, reasons):
        out, code, _ = unreg(d, "alice")
        self.assertIn(out, [b"open coreconf.json: " + r + b"\n" for r in reasons])
        self.assertEqual(code, 1)
        self.assertEqual(read(path), self.DOC)
        self.assertEqual(leftovers(d), [])

    @unittest.skipIf(harness.is_windows() or os.geteuid() != 0, "needs root on Linux for a private mount")
    def test_read_only_mount(self):
        # The directory is mounted read-only in a mount namespace of the program's own.
        if shutil.which("unshare") is None:
            self.skipTest("unshare not available")
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, self.DOC)
            script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" && shift && exec "$@"'
            cmd = ["unshare", "-m", "sh", "-c", script, "sh", d] + harness.command(
                harness.program(PROGRAM), ["unreg", "--username", "alice", "--file", "coreconf.json"])
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if b"mount" in r.stderr:
                self.skipTest("mounting not permitted here: " + r.stderr.decode(errors="replace"))
            self.assertEqual(r.stdout, b"open coreconf.json: Read-only file system\n")
            self.assertEqual(harness.status(r.returncode), 1)
            self.assertEqual(read(path), self.DOC)

    def test_immutable_or_read_only_file(self):
        # Linux as root and wine as root ignore missing write permission; an immutable file
        # is refused to everyone (on Windows with the read-only attribute's "Access denied").
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, self.DOC)
            if os.geteuid() != 0:
                os.chmod(path, 0o444)
                reasons = harness.windows_reasons("access denied") if harness.is_windows() else [b"Permission denied"]
                self.check_refused(d, path, reasons)
                return
            if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", path]).returncode != 0:
                self.skipTest("chattr +i not available on this file system")
            try:
                reasons = harness.windows_reasons("access denied") if harness.is_windows() else [b"Operation not permitted"]
                self.check_refused(d, path, reasons)
            finally:
                subprocess.run(["chattr", "-i", path])

    @unittest.skipIf(harness.is_windows(), "POSIX permissions")
    def test_permissions_and_owner_are_kept(self):
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            for mode in (0o600, 0o640, 0o664):
                with self.subTest(mode=oct(mode)):
                    write(path, self.DOC)
                    os.chmod(path, mode)
                    if os.geteuid() == 0:
                        os.chown(path, 1234, 5678)
                    self.assertEqual(unreg(d, "alice")[1], 0)
                    st = os.stat(path)
                    self.assertEqual(st.st_mode & 0o7777, mode)
                    if os.geteuid() == 0:
                        self.assertEqual((st.st_uid, st.st_gid), (1234, 5678))
                    self.assertEqual(read(path), b'{"users":{"bob":{}}}')

    def test_symbolic_link_is_followed(self):
        with harness.ScratchDir() as d:
            os.mkdir(os.path.join(d, "real"))
            target = os.path.join(d, "real", "conf.json")
            write(target, self.DOC)
            os.symlink(os.path.join("real", "conf.json"), os.path.join(d, "coreconf.json"))
            self.assertEqual(unreg(d, "alice")[1], 0)
            self.assertTrue(os.path.islink(os.path.join(d, "coreconf.json")))
            self.assertEqual(read(target), b'{"users":{"bob":{}}}')
            self.assertEqual(leftovers(d) + leftovers(os.path.join(d, "real")), [])

    @unittest.skipIf(harness.is_windows() or os.geteuid() != 0, "needs root on Linux for a small tmpfs")
    def test_full_disk_leaves_the_old_file(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare not available")
        users = {"user%04d" % i: {"email": "user%04d@example.com" % i} for i in range(2000)}
        content = json.dumps({"users": users}, indent=2).encode()
        size_k = len(content) // 1024 + 24
        with harness.ScratchDir() as d:
            src = os.path.join(d, "src.json")
            write(src, content)
            mnt = os.path.join(d, "mnt")
            os.mkdir(mnt)
            # The file fits on the file system, its rewritten copy beside it does not.
            script = ('mount -t tmpfs -o size=%dk none' % size_k + '  "$1" && cp "$2" "$1/coreconf.json" && cd "$1" && '
                      'shift 2 && "$@"; echo "status=$?" >&2; cat coreconf.json >&2; ls -a >&2')
            cmd = ["unshare", "-m", "sh", "-c", script, "sh", mnt, src] + harness.command(
                harness.program(PROGRAM), ["unreg", "--username", "user0001", "--file", "coreconf.json"])
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if b"mount:" in r.stderr[:200]:
                self.skipTest("mounting not permitted here")
            self.assertEqual(r.stdout, b"write coreconf.json: No space left on device\n")
            self.assertIn(b"status=1\n" + content, r.stderr)
            self.assertNotIn(b".tmp-", r.stderr)

    def test_killed_writer_leaves_old_or_new_file(self):
        # A document of a few MB so that the rewrite takes a while; the writer is killed at
        # random moments and the file must always hold one whole document.
        rng = random.Random(8)
        users = {"user%06d" % i: {"email": "user%06d@example.com" % i, "quota": i * 1024,
                                  "devices": ["laptop", "phone"], "note": "x" * 40} for i in range(20000)}
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, json.dumps({"users": users, "port": 8443}, indent=1).encode())
            start = time.monotonic()
            self.assertEqual(unreg(d, "user000000")[1], 0)
            duration = time.monotonic() - start
            del users["user000000"]
            current = read(path)
            outcomes = {"old": 0, "new": 0}
            overlapped = 0
            meetings = range(1, 16 if harness.is_windows() else 31)
            for k in meetings:
                name = "user%06d" % k
                del users[name]
                expected_new = json.dumps({"port": 8443, "users": users}, sort_keys=True,
                                          separators=(",", ":")).encode()
                p = subprocess.Popen(harness.command(harness.program(PROGRAM),
                                                     ["unreg", "--username", name, "--file", "coreconf.json"]),
                                     cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0, duration * 0.9))
                overlapped += p.poll() is None  # the kill met the run mid-way
                p.send_signal(signal.SIGKILL)
                p.wait()
                now = read(path)
                if now == current:
                    outcomes["old"] += 1
                    # Still there: remove it properly before going on.
                    self.assertEqual(unreg(d, name)[1], 0)
                    now = read(path)
                    self.assertEqual(now, expected_new)
                else:
                    self.assertEqual(now, expected_new, "the file is neither the old nor the new document")
                    outcomes["new"] += 1
                current = now
                for n in leftovers(d):  # a killed writer may leave its temporary file
                    os.remove(os.path.join(d, n))
            print("killed writer: old %d, new %d; %d of %d kills met a running unreg"
                  % (outcomes["old"], outcomes["new"], overlapped, len(meetings)), file=sys.stderr)
            self.assertGreater(overlapped, len(meetings) // 2)


def accounts_document(count, extra=None):
    """A document of `count` accounts of a few hundred bytes each, in the file's own layout."""
    users = {"user%06d" % i: {"email": "user%06d@example.com" % i, "quota": i * 1024,
                              "devices": ["laptop", "phone"], "note": "x" * 40} for i in range(count)}
    doc = {"users": users, "port": 8443}
    if extra:
        doc.update(extra)
    return json.dumps(doc, indent=1).encode()


def start(cwd, args):
    return subprocess.Popen(harness.command(harness.program(PROGRAM), args), cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, WINEDEBUG="-all"))


class ConcurrentWriters(unittest.TestCase):
    """Other writers of the same file at the same time: a change is never silently
    reverted, and a removal reported done is in the file."""

    PAIRS = 12 if harness.is_windows() else 50

    def test_racing_removals(self):
        # Two runs started at once on the same file, each removing another account.
        content = accounts_document(3000)
        outcomes = {"done": 0, "refused": 0}
        overlapped = 0
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            for k in range(self.PAIRS):
                write(path, content)
                names = ["user%06d" % (2 * k), "user%06d" % (2 * k + 1)]
                procs = [start(d, ["unreg", "--username", n, "--file", "coreconf.json"]) for n in names]
                overlapped += all(p.poll() is None for p in procs)  # both running at once
                results = [p.communicate(timeout=120) + (p.returncode,) for p in procs]
                final = json.loads(read(path))
                removed = set()
                for name, (out, err, code) in zip(names, results):
                    if code == 0:
                        self.assertEqual(out, name.encode() + b" unregistered successfully\n")
                        self.assertNotIn(name, final["users"], "reported done, but the removal was lost")
                        removed.add(name)
                        outcomes["done"] += 1
                    else:
                        # Each can be overtaken by the other once, and has more attempts.
                        self.fail("refused although only one other run wrote: %r" % out)
                expected = set(json.loads(content)["users"]) - removed
                self.assertEqual(set(final["users"]), expected)
                self.assertEqual(leftovers(d), [])
        print("racing removals: %d done, %d refused; both running at once in %d of %d pairs"
              % (outcomes["done"], outcomes["refused"], overlapped, self.PAIRS), file=sys.stderr)
        self.assertGreater(overlapped, self.PAIRS // 2)

    @unittest.skipIf(harness.is_windows(), "a Linux writer under wine is held off by no share mode")
    def test_writer_holding_the_file_open_for_writing(self):
        # The service opened the file for writing before unreg ran and writes its change
        # after: that write must land in the file at the path, not in one unreg removed. On
        # Windows the check's share mode refuses a file open for writing; on Linux a read
        # lease, granted only while nobody has the file open for writing, tells.
        content = accounts_document(600)
        changed = accounts_document(600, {"service": "restarted"})
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, content)
            with open(path, "r+b") as held:
                out, code, _ = unreg(d, "user000001")
                held.write(changed)
                held.truncate()
            self.assertEqual((out, code), (CHANGED, 1))
            self.assertEqual(read(path), changed)
            self.assertEqual(leftovers(d), [])

    def test_other_writer_replaces_the_file_meanwhile(self):
        # The core service writes its own change (a new member) while unreg rewrites the file,
        # by replacing the file or by rewriting it in place; the change must survive whatever
        # unreg reports. The writer starts first, waits until unreg's temporary file is there
        # (unreg is then between its read and its rename: the meeting is proven, not hoped
        # for), waits a random moment more and writes. Under wine the service is a Windows
        # program (tests/coreconf/other_writer.cpp), which meets the share modes of unreg's
        # handles as it would on Windows and tries again while the file is held.
        content = accounts_document(6000)
        changed = accounts_document(6000, {"service": "restarted"})
        rng = random.Random(12)
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(os.path.join(d, "service.json"), changed)
            outcomes = {"done": 0, "refused": 0, "met": 0, "held": 0, "lost": 0}
            for k in range(self.PAIRS):
                write(path, content)
                in_place = k % 2 == 1
                delay_ms = int(rng.uniform(0, 20))
                report = {}

                def service():
                    if harness.is_windows():
                        args = ["in-place" if in_place else "replace", harness.win_path(path),
                                harness.win_path(os.path.join(d, "service.json")), str(delay_ms), "after-temp"]
                        w = subprocess.Popen(harness.command(harness.program("coreconf-other-writer"), args), cwd=d,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             env=dict(os.environ, WINEDEBUG="-all"))
                        report["ready"].set()
                        out, err = w.communicate(timeout=120)
                        report["status"], report["stderr"] = w.returncode, err
                        words = dict(word.split(b"=") for word in out.split())
                        report["met"] = words.get(b"met") == b"1"
                        report["held"] = int(words.get(b"held", b"0"))
                        return
                    report["ready"].set()
                    report["met"] = False
                    while not report["met"] and not (proc_box and proc_box[0].poll() is not None):
                        report["met"] = bool(leftovers(d))
                    time.sleep(delay_ms / 1000)
                    if in_place:
                        with open(path, "r+b") as f:
                            f.write(changed)
                            f.truncate()
                    else:
                        with open(path + ".svc", "wb") as f:
                            f.write(changed)
                        os.replace(path + ".svc", path)
                    report["status"], report["held"] = 0, 0

                proc_box = []
                report["ready"] = threading.Event()
                writer = threading.Thread(target=service)
                writer.start()
                report["ready"].wait(60)
                if harness.is_windows():
                    time.sleep(1)  # the writer's wine start, before it looks for the file
                proc_box.append(start(d, ["unreg", "--username", "user000001", "--file", "coreconf.json"]))
                proc = proc_box[0]
                out, _ = proc.communicate(timeout=120)
                writer.join(130)
                self.assertEqual(report.get("status"), 0, report.get("stderr"))
                # A writer descheduled for the few milliseconds the file is there misses it: such
                # a meeting is checked all the same, and does not count as met.
                outcomes["met"] += report["met"]
                outcomes["held"] += report["held"] > 0
                final = json.loads(read(path))
                if final.get("service") != "restarted":
                    # The one window the rewrite leaves where it cannot rename through the new
                    # file's handle (wine; see FileReplacement in vesk-adm-cli/coreconf/file.h): a writer kept out by the check's
                    # handle that gets in as that handle closes, right before the rename by
                    # name. Any other loss is a fault.
                    self.assertTrue(harness.is_windows() and report["held"] > 0,
                                    "the other writer's change was reverted")
                    outcomes["lost"] += 1
                if proc.returncode == 0:
                    self.assertEqual(out, b"user000001 unregistered successfully\n")
                    outcomes["done"] += 1
                else:
                    # Written in place, the file can also be read half-written.
                    refusals = (CHANGED, NO_USERS) if in_place else (CHANGED,)
                    self.assertIn(out, refusals)
                    self.assertEqual(harness.status(proc.returncode), 1)
                    outcomes["refused"] += 1
                self.assertEqual(leftovers(d), [])
            print("other writer: %(done)d done, %(refused)d refused; %(met)d met unreg mid-run; the writer was held "
                  "off in %(held)d, its change lost in the window in %(lost)d" % outcomes, file=sys.stderr)
            self.assertGreater(outcomes["met"], self.PAIRS // 2)


@unittest.skipIf(harness.is_windows(), "an address-space limit on a Linux process")
@unittest.skipIf("asan" in harness.program(PROGRAM), "AddressSanitizer reserves more than the limit")
class OutOfMemory(unittest.TestCase):
    """Memory running out, as in a 32-bit process: one error line, status 1, the file as it
    was."""

    MIB = 1024 * 1024

    def limited(self, d, args, limit):
        # Under qemu the limit is the guest's whole address space (see harness.command).
        r = subprocess.run(harness.command(harness.program(PROGRAM), args, address_space=limit), cwd=d,
                           preexec_fn=harness.limit_address_space(limit),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return r.stdout, r.returncode, r.stderr

    def test_endless_input(self):
        with harness.ScratchDir() as d:
            out, code, err = self.limited(d, ["list-users", "--file", "/dev/zero"], 256 * self.MIB)
            self.assertEqual((out, code, err), (OUT_OF_MEMORY, 1, b""))

    def test_every_limit_gives_the_job_done_or_one_error(self):
        # Documents of about 24 MiB whose trees need several times that; the limits step
        # from too little for reading to enough for the whole run.
        shapes = {
            "numbers": b'{"users":{"a":{"n":[' + b"1," * (12 * self.MIB) + b'1]},"b":{}}}',
            "accounts": b'{"users":{' + b",".join(b'"u%07d":{"id":%d,"on":true,"r":["x"]}' % (i, i)
                                                  for i in range(700000)) + b"}}",
        }
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            for shape, content in shapes.items():
                seen = set()
                for limit_mib in (32, 48, 64, 96, 128, 192, 256, 384, 512):
                    with self.subTest(shape=shape, limit_mib=limit_mib):
                        write(path, content)
                        for args in (["list-users", "--file", "coreconf.json"],
                                     ["unreg", "--username", "a", "--file", "coreconf.json"]):
                            out, code, err = self.limited(d, args, limit_mib * self.MIB)
                            self.assertEqual(err, b"")
                            if code == 0:
                                seen.add("done")
                                if args[0] == "unreg":
                                    self.assertEqual(out, b"a unregistered successfully\n")
                                    self.assertNotIn(b'"a":', read(path)[:20])
                            else:
                                seen.add("out of memory")
                                self.assertEqual((out, code), (OUT_OF_MEMORY, 1))
                                self.assertEqual(read(path), content)
                            self.assertEqual(leftovers(d), [])
                self.assertEqual(seen, {"done", "out of memory"}, shape)


class DefaultLocation(unittest.TestCase):
    TAIL = ["SysNative", "config", "systemprofile", "vesk-core", "coreconf"]

    @unittest.skipIf(harness.is_windows(), "wine always defines WINDIR")
    def test_windir_not_defined(self):
        env = dict(os.environ)
        env.pop("WINDIR", None)
        with harness.ScratchDir() as d:
            for args in (["list-users"], ["unreg", "--username", "a"]):
                r = subprocess.run(harness.command(harness.program(PROGRAM), args), cwd=d, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(r.stdout, b"Unable to found WINDIR env\n")
                self.assertEqual(harness.status(r.returncode), 255)

    @unittest.skipIf(harness.is_windows(), "wine always defines WINDIR")
    def test_windir_empty_and_set(self):
        with harness.ScratchDir() as d:
            conf_dir = os.path.join(d, "win", *self.TAIL[:-1])
            os.makedirs(conf_dir)
            write(os.path.join(conf_dir, "coreconf"), b'{"users":{"alice":{}}}')
            # Empty: relative to the working directory.
            out, code, _ = run(["list-users"], os.path.join(d, "win"), env={"WINDIR": ""})
            self.assertEqual((out, code), (b"alice\n", 0))
            # Set, with a trailing separator and a "." element that the cleaning drops.
            out, code, _ = run(["unreg", "--username", "alice"], "/", env={"WINDIR": os.path.join(d, "win") + "/./"})
            self.assertEqual((out, code), (b"alice unregistered successfully\n", 0))
            self.assertEqual(read(os.path.join(conf_dir, "coreconf")), b'{"users":{}}')
            # Missing file: the message names the default location.
            out, code, _ = run(["list-users"], d, env={"WINDIR": "/nonexistent/"})
            self.assertEqual(out, b"coreconf error: open /nonexistent/" + "/".join(self.TAIL).encode()
                             + b": No such file or directory\n")
            self.assertEqual(code, 1)

    @unittest.skipUnless(harness.is_windows(), "the Windows form of the location")
    def test_windows_location(self):
        # Wine's WINDIR is C:\windows; the location is joined with backslashes.
        with harness.ScratchDir() as d:
            out, code, _ = run(["list-users"], d)
            self.assertEqual(code, 1)
            self.assertTrue(out.startswith(b"coreconf error: open C:\\windows\\" + "\\".join(self.TAIL).encode()
                                           + b": "), out)


def acl(*entries):
    """An access ACL in the kernel's form (system.posix_acl_access): version 2, then each
    entry's tag, permissions and id, sorted by tag and id."""
    import struct
    tags = {"user_obj": 1, "user": 2, "group_obj": 4, "group": 8, "mask": 0x10, "other": 0x20}
    rows = sorted((tags[t], perm, ident if ident is not None else 0xFFFFFFFF) for t, perm, ident in entries)
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *r) for r in rows)


def attributes(path):
    return {n: os.getxattr(path, n) for n in sorted(os.listxattr(path))}


def as_user(uid, groups, args, cwd):
    """Runs the program as uid (its own group too) with the supplementary groups given: a
    copy of it in a directory everyone may read, since the build tree may lie in one only
    its owner may enter (a checkout in a mktemp directory), which qemu, opening the
    program as that user, cannot read."""
    drop = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid]
    drop += ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
    with harness.ScratchDir() as shared:
        os.chmod(shared, 0o755)
        program = os.path.join(shared, os.path.basename(harness.program(PROGRAM)))
        shutil.copy2(harness.program(PROGRAM), program)
        r = subprocess.run(drop + harness.command(program, args), cwd=cwd, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
    return r.stdout, harness.status(r.returncode), r.stderr


@unittest.skipIf(harness.is_windows(), "POSIX owners, ACLs and extended attributes")
class KeptMetadata(unittest.TestCase):
    """The rewritten file keeps the old one's access ACL, extended attributes, group and
    owner as far as the system lets the writer keep them."""

    DOC = b'{"users":{"alice":{},"bob":{}}}'
    AFTER = b'{"users":{"bob":{}}}'
    ACL = acl(("user_obj", 6, None), ("user", 4, 1), ("group_obj", 4, None), ("group", 6, 4), ("mask", 6, None),
              ("other", 0, None))

    def test_acl_and_attributes(self):
        # (attributes of the file, default ACL of its directory)
        cases = [
            ({"system.posix_acl_access": self.ACL, "user.tag": b"service"}, None),
            ({"user.tag": b"", "user.other": b"\0\xff" * 100}, None),
            # A directory's default ACL must not give the new file an ACL the old one lacked.
            ({}, acl(("user_obj", 7, None), ("user", 7, 1), ("group_obj", 5, None), ("mask", 7, None),
                     ("other", 0, None))),
        ]
        if os.geteuid() == 0:
            cases.append(({"trusted.vesk": b"1", "system.posix_acl_access": self.ACL}, None))
        for attrs, default_acl in cases:
            with self.subTest(attrs=sorted(attrs), default_acl=default_acl is not None), harness.ScratchDir() as d:
                path = os.path.join(d, "coreconf.json")
                write(path, self.DOC)
                os.chmod(path, 0o640)
                for name, value in attrs.items():
                    os.setxattr(path, name, value)
                if default_acl:
                    os.setxattr(d, "system.posix_acl_default", default_acl)
                before, mode = attributes(path), os.stat(path).st_mode
                self.assertEqual(unreg(d, "alice")[:2], (b"alice unregistered successfully\n", 0))
                self.assertEqual(read(path), self.AFTER)
                self.assertEqual(attributes(path), before)
                self.assertEqual(os.stat(path).st_mode, mode)
                self.assertEqual(leftovers(d), [])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to run as another user")
    def test_writer_that_is_not_root(self):
        # A writer that is not root cannot give a new file another owner, nor a group it is
        # not a member of: where the file's owner or group differ from what it can give, the
        # rewrite is refused, the file unchanged; otherwise owner and group are kept.
        writer, service = 4321, 1234
        by_acl = acl(("user_obj", 6, None), ("user", 6, writer), ("group_obj", 0, None), ("mask", 6, None),
                     ("other", 0, None))

        def refused(uid, gid):
            return (b"chown coreconf.json: Operation not permitted (the file belongs to %d:%d, which a rewrite by "
                    b"user %d cannot keep)\n" % (uid, gid, writer), 1, b"")

        done = (b"alice unregistered successfully\n", 0, b"")
        # (owner, group, mode, ACL, the writer's groups, outcome)
        cases = [
            (service, service, 0o600, by_acl, [], refused(service, service)),  # the service's own file
            (service, service, 0o660, None, [service], refused(service, service)),
            (writer, service, 0o640, None, [], refused(writer, service)),  # a group it is not in
            (writer, service, 0o2660, None, [service], done),
            (writer, writer, 0o600, None, [], done),
        ]
        for uid, gid, mode, file_acl, groups, outcome in cases:
            with self.subTest(owner=(uid, gid), mode=oct(mode), acl=file_acl is not None, groups=groups), \
                    harness.ScratchDir() as d:
                os.chmod(d, 0o777)
                path = os.path.join(d, "coreconf.json")
                write(path, self.DOC)
                os.chown(path, uid, gid)
                os.chmod(path, mode)
                if file_acl:
                    os.setxattr(path, "system.posix_acl_access", file_acl)
                os.setxattr(path, "user.tag", b"service")
                before, meta = attributes(path), os.stat(path)
                out = as_user(writer, groups, ["unreg", "--username", "alice", "--file", "coreconf.json"], d)
                self.assertEqual(out, outcome)
                st = os.stat(path)
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode), (uid, gid, meta.st_mode))
                self.assertEqual(attributes(path), before)
                self.assertEqual(read(path), self.AFTER if outcome == done else self.DOC)
                if outcome != done:
                    self.assertEqual(st.st_ino, meta.st_ino)
                self.assertEqual(leftovers(d), [])


@unittest.skipIf(harness.is_windows(), "a lock on the directory (Linux)")
class LockedDirectory(unittest.TestCase):
    """Another process holds the lock on the coreconf's directory past the bound of the
    wait: one error line, status 1, the file as it was."""

    def test_lock_held_by_another_process(self):
        import fcntl
        with harness.ScratchDir() as d:
            path = os.path.join(d, "coreconf.json")
            write(path, b'{"users":{"alice":{}}}')
            holder = subprocess.Popen(["python3", "-c", "import fcntl, os, sys, time\n"
                                       "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                       "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                       "print('held', flush=True)\n"
                                       "time.sleep(600)\n", d], stdout=subprocess.PIPE)
            try:
                self.assertEqual(holder.stdout.readline(), b"held\n")
                out, code, err = unreg(d, "alice")
            finally:
                holder.kill()
                holder.wait()
                holder.stdout.close()
            self.assertEqual((out, code, err), (b"coreconf error: coreconf.json is locked by another writer\n", 1, b""))
            self.assertEqual(read(path), b'{"users":{"alice":{}}}')
            self.assertEqual(leftovers(d), [])
            # Once the holder is gone the rewrite goes through.
            self.assertEqual(unreg(d, "alice")[:2], (b"alice unregistered successfully\n", 0))


class LongPaths(unittest.TestCase):
    """A coreconf whose path is longer than MAX_PATH (260) characters, given absolute or
    relative (on Linux also to a working directory itself that long; Windows keeps no
    working directory that long)."""

    def test_beyond_max_path(self):
        with harness.ScratchDir() as d:
            deep = os.path.join(d, *(["d" * 100] * 3))
            os.makedirs(deep)
            path = os.path.join(deep, "coreconf.json")
            absolute = harness.win_path(path) if harness.is_windows() else path
            relative = os.path.relpath(path, d)
            cases = [(absolute, d), (relative.replace("/", "\\") if harness.is_windows() else relative, d)]
            if not harness.is_windows():
                cases.append(("coreconf.json", deep))
            for name, cwd in cases:
                with self.subTest(name=name, cwd=cwd):
                    write(path, b'{"users":{"alice":{},"bob":{}}}')
                    self.assertEqual(run(["unreg", "--username", "alice", "--file", name], cwd)[:2],
                                     (b"alice unregistered successfully\n", 0))
                    self.assertEqual(run(["list-users", "--file", name], cwd)[:2], (b"bob\n", 0))
                    self.assertEqual(leftovers(deep), [])


def pe32(path):
    """True for a 32-bit Windows program (its PE header's machine is i386)."""
    with open(path, "rb") as f:
        head = f.read(4096)
    at = int.from_bytes(head[0x3C:0x40], "little")
    return head[:2] == b"MZ" and head[at:at + 4] == b"PE\0\0" and head[at + 4:at + 6] == b"\x4c\x01"


@unittest.skipUnless(harness.is_windows() and pe32(harness.program(PROGRAM)),
                     "the redirector of a 32-bit process on 64-bit Windows (wine's WOW64)")
class SystemDirectoryOf32BitProcess(unittest.TestCase):
    """The default location names the native system directory through Sysnative; the
    redirector sends System32 of a 32-bit process to SysWOW64. The rewrite's temporary
    file, lock and rename must land beside the file that was read."""

    DIR = ["config", "systemprofile", "vesk-core"]
    NATIVE = b'{"users":{"alice":{},"bob":{}}}'
    WOW64 = b'{"users":{"alice":{},"carol":{}}}'

    def setUp(self):
        prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
        windows = os.path.join(os.path.realpath(os.path.join(prefix, "dosdevices", "c:")), "windows")
        self.native = os.path.join(windows, "system32", *self.DIR)
        self.wow64 = os.path.join(windows, "syswow64", *self.DIR)
        # The location is fixed: runs of this test in the same prefix take turns.
        import fcntl
        turn = open(os.path.join(prefix, ".vesk-core-test.lock"), "wb")
        self.addCleanup(turn.close)
        fcntl.flock(turn, fcntl.LOCK_EX)
        self.made = [d for d in (self.native, self.wow64) if not os.path.exists(d)]
        self.assertEqual(len(self.made), 2, "a vesk-core directory is already in the wine prefix")
        for d in self.made:
            self.addCleanup(shutil.rmtree, d, True)

    def place(self, wow64_copy):
        for directory in self.made:
            shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(self.native)
        write(os.path.join(self.native, "coreconf"), self.NATIVE)
        if wow64_copy:
            os.makedirs(self.wow64)
            write(os.path.join(self.wow64, "coreconf"), self.WOW64)

    def test_unreg_at_the_default_location(self):
        for wow64_copy in (False, True):
            with self.subTest(wow64_copy=wow64_copy), harness.ScratchDir() as d:
                self.place(wow64_copy)
                self.assertEqual(run(["unreg", "--username", "alice"], d)[:2],
                                 (b"alice unregistered successfully\n", 0))
                self.assertEqual(read(os.path.join(self.native, "coreconf")), b'{"users":{"bob":{}}}')
                self.assertEqual(run(["list-users"], d)[:2], (b"bob\n", 0))
                self.assertEqual(sorted(os.listdir(self.native)), ["coreconf"])
                if wow64_copy:
                    self.assertEqual(read(os.path.join(self.wow64, "coreconf")), self.WOW64)
                    self.assertEqual(sorted(os.listdir(self.wow64)), ["coreconf"])
                else:
                    self.assertFalse(os.path.exists(self.wow64))

    def test_system32_named_by_the_caller_is_the_redirected_one(self):
        # The caller's own form is kept: System32 of a 32-bit process is SysWOW64, for the
        # read and the rewrite alike.
        with harness.ScratchDir() as d:
            self.place(True)
            name = "C:\\windows\\system32\\" + "\\".join(self.DIR) + "\\coreconf"
            self.assertEqual(run(["unreg", "--username", "alice", "--file", name], d)[:2],
                             (b"alice unregistered successfully\n", 0))
            self.assertEqual(read(os.path.join(self.wow64, "coreconf")), b'{"users":{"carol":{}}}')
            self.assertEqual(read(os.path.join(self.native, "coreconf")), self.NATIVE)
            self.assertEqual(sorted(os.listdir(self.wow64)), ["coreconf"])


if __name__ == "__main__":
    harness.main()
