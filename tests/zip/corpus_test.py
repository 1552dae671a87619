"""The extractor over the conformance corpus, driven by the facts listed in FACTS.md:
open and extraction outcome with the exact error text, and for archives that extract,
each entry's kind, content, permission bits (POSIX) or read-only state, and modification
time. Archives whose reading the facts call unclear are skipped."""
import datetime
import json
import os
import re
import shutil
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import harness  # noqa: E402

ENTRY = re.compile(r"`(?P<name>[^`]*)`(?: \(bytes [0-9a-f]+\))?: (?P<kind>file|dir|symlink) (?P<perm>[0-7]+) "
                   r"(?P<ro>read-only|writable);")
BYTES_NAME = re.compile(r"name bytes [0-9a-f]+ \(as Part 1\.6 name: `(?P<name>[^`]*)`\): (?P<kind>file|dir|symlink) "
                        r"(?P<perm>[0-7]+) (?P<ro>read-only|writable);")
MTIME = re.compile(r"mtime (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?Z")
CONTENT = re.compile(r'content ("(?:[^"\\]|\\.)*")')


def facts():
    path = harness.corpus("zip", "FACTS.md")
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"- \*\*([^*]+)\*\* \(", line)
            if m and "/" in m.group(1):
                out.append((m.group(1), line.rstrip("\n")))
    return out


def unescape(s):
    """A name as FACTS.md writes it: \\uXXXX and \\xNN escapes, other backslashes literal."""
    return re.sub(r"\\u([0-9a-fA-F]{4})|\\x([0-9a-fA-F]{2})",
                  lambda m: chr(int(m.group(1) or m.group(2), 16)), s)


def expected_ns(m):
    y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
    frac = (m.group(7) or "").ljust(9, "0")
    epoch = datetime.datetime(y, mo, d, h, mi, s, tzinfo=datetime.timezone.utc).timestamp()
    return int(epoch) * 1_000_000_000 + int(frac)


class Corpus(unittest.TestCase):
    def check_archive(self, rel, line):
        win = harness.is_windows()
        with harness.ScratchDir() as d:
            name = os.path.basename(rel)
            shutil.copy(harness.corpus("zip", rel), os.path.join(d, name))
            r = harness.run("zip_driver", [name], cwd=d)
            out = r.stdout.decode("utf-8", "replace").rstrip("\n")
            sep = "\\" if win else "/"
            T = harness.win_path(d) if win else d
            P = harness.win_path(os.path.dirname(d)) if win else os.path.dirname(d)

            def fill(text):
                return text.replace("<T>", T).replace("<P>", P).replace("\\", sep)

            m = re.search(r"OPEN FAILS: (.+?) \(", line)
            if m:
                self.assertEqual((out, r.returncode), (m.group(1), 1))
                return
            same = re.search(r"; same as (\S+?\.zip)", line)
            if same:  # the outcome is stated once, on the archive named
                other = [l for r_, l in facts() if os.path.basename(r_) == same.group(1)]
                line = line + " " + other[0].split(" - entries: ")[0] if other else line
            posix_ok = "on the POSIX host build it succeeds" in line
            if posix_ok and win:
                # The system refuses the name; the reason is its own.
                self.assertEqual(r.returncode, 1, out)
                self.assertRegex(out, r"^(mkdir|remove|open) " + re.escape(T + sep), out)
                return
            if "extraction succeeds" in line or posix_ok:
                self.assertEqual((out, r.returncode), ("", 0))
                self.check_entries(d, line)
                return
            self.assertEqual(r.returncode, 1, out)
            m = re.search(r"extraction FAILS with '([^']+)'", line)
            if "depends on timing" in line or "whichever is recorded first" in line or not m:
                if "the decoder's error" in line:
                    self.assertTrue(out.startswith("flate: corrupt input before offset "), out)
                return
            want = m.group(1)
            if "<reason>" in want:
                self.assertTrue(out.startswith(fill(want.split("<reason>")[0])), out)
            else:
                self.assertEqual(out, fill(want))

    def check_entries(self, d, line):
        if "entries: " not in line or "unless noted" in line:
            return
        body = line.split("entries: ", 1)[1]
        for part in body.split(" | "):
            m = BYTES_NAME.search(part) or ENTRY.search(part)
            if not m:
                continue
            name = unescape(m.group("name"))
            path = os.path.join(d, *[c for c in re.split(r"[/\\]", name) if c])
            st = os.lstat(path)
            kind, perm = m.group("kind"), int(m.group("perm"), 8)
            if kind == "dir":
                self.assertTrue(stat.S_ISDIR(st.st_mode), name)
            elif kind == "file":
                self.assertTrue(stat.S_ISREG(st.st_mode), name)
            if harness.is_windows():
                self.assertEqual(bool(st.st_mode & stat.S_IWUSR), m.group("ro") == "writable", name)
            elif kind != "symlink":
                self.assertEqual(stat.S_IMODE(st.st_mode), perm, name)
            t = MTIME.search(part)
            if t and kind != "symlink":
                self.assertEqual(st.st_mtime_ns, expected_ns(t), name)
            c = CONTENT.search(part)
            if c and kind == "file":
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), json.loads(c.group(1)).encode("utf-8"), name)


def _add_tests():
    try:
        items = facts()
    except unittest.SkipTest as e:
        reason = str(e)
        setattr(Corpus, "test_corpus_present", lambda self: self.skipTest(reason))
        return
    for rel, line in items:
        def t(self, rel=rel, line=line):
            if "UNCLEAR" in line or "not an archive" in line:
                self.skipTest("the facts leave this archive's outcome open")
            self.check_archive(rel, line)
        setattr(Corpus, "test_" + re.sub(r"\W", "_", rel), t)


harness._parse()
_add_tests()

if __name__ == "__main__":
    harness.main()
