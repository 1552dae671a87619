"""The extractor over the conformance corpus, driven by the facts listed in FACTS.md:
open and extraction outcome with the exact error text, and for archives that extract,
each entry's kind, content or size, permission bits (POSIX) or read-only state, and
modification time (archives listed with shared defaults "unless noted" get them from those
defaults); every entry the facts list is checked, and a description this test cannot read
fails it. Archives whose reading the facts call unclear are skipped."""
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


# The lines of an archive whose entries share defaults: "N entries, unless noted: <defaults>;
# names and sizes: `name` size B [difference], ...".
DEFAULTS = re.compile(r"(?P<n>\d+) entries, unless noted: (?P<kind>file|dir) (?P<perm>[0-7]+), (?P<rest>.*?); "
                      r"names and sizes: (?P<names>.*?)(?: - (?:original suite|note): |$)")
NAME_SIZE = re.compile(r"`(?P<name>[^`]*)` (?P<size>\d+) B(?: \[(?P<noted>[^\]]*)\])?")
# Differences from the defaults that change nothing the checks look at.
NOTED_UNCHECKED = re.compile(r"(?:flags|method) \S+")
# The texts of the decoder's error: "flate: corrupt input before offset N (<zlib's reason>)".
DECODER_ERROR = re.compile(r"flate: corrupt input before offset \d+ \(.+\)")


def outcome(line):
    """What the facts say about the extraction of an archive that opens."""
    m = re.search(r" - opens, \d+ entr(?:y|ies); (.*?)(?: - |$)", line)
    return m.group(1) if m else ""


def failure_texts(line):
    """The error texts the facts allow for an extraction that fails ("<T>", "<P>" and
    "<reason>" still in them), DECODER_ERROR for the decoder's error, or None when the
    facts cannot be read."""
    said = outcome(line)
    if "the decoder's error" in said:
        return DECODER_ERROR
    if "depends on timing" in said:
        # The note lists every ending the orderings can have.
        said = line.split("Every ordering ends in a failure:", 1)[1] if "Every ordering ends in a failure:" in line else ""
    return re.findall(r"'([^']+)'", re.sub(r"`[^`]*`", "", said)) or None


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
                self.assertEqual(len(other), 1, same.group(1))
                line = line + " " + other[0].split(" - entries: ")[0]
            posix_ok = "on the POSIX host build it succeeds" in line
            if posix_ok and win:
                # The system refuses the name; the reason is its own.
                self.assertEqual(r.returncode, 1, out)
                self.assertRegex(out, r"^(mkdir|remove|open) " + re.escape(T + sep), out)
                return
            if "extraction succeeds" in outcome(line) or posix_ok:
                self.assertEqual((out, r.returncode), ("", 0))
                self.check_entries(d, name, line)
                return
            self.assertIn("FAIL", outcome(line), "the facts say neither success nor failure")
            self.assertEqual(r.returncode, 1, out)
            want = failure_texts(line)
            self.assertIsNotNone(want, "the facts name no error text: " + outcome(line))
            if want is DECODER_ERROR:
                self.assertRegex(out, "^" + DECODER_ERROR.pattern + "$")
                return
            self.assertTrue(any(self.is_text(out, fill(w)) for w in want), "%r is none of %r" % (out, want))

    @staticmethod
    def is_text(out, want):
        """Whether out is the error text want, where "<reason>" stands for the system's own words."""
        if "<reason>" not in want:
            return out == want
        head, tail = want.split("<reason>", 1)
        return out.startswith(head) and out.endswith(tail) and len(out) > len(head) + len(tail)

    def check_entries(self, d, package, line):
        listed = int(re.search(r" - opens, (\d+) entr", line).group(1))
        if listed == 0:
            self.assertEqual(os.listdir(d), [package], "an archive without entries changes nothing")
            return
        entries = self.listed_entries(line)
        self.assertEqual(len(entries), listed, "entries read from the facts")
        for e in entries:
            name = e["name"]
            path = os.path.join(d, *[c for c in re.split(r"[/\\]", name) if c])
            st = os.lstat(path)
            kind, perm = e["kind"], e["perm"]
            if kind == "dir":
                self.assertTrue(stat.S_ISDIR(st.st_mode), name)
            elif kind == "file":
                self.assertTrue(stat.S_ISREG(st.st_mode), name)
            else:
                self.assertTrue(stat.S_ISLNK(st.st_mode) or harness.is_windows(), name)
            if harness.is_windows():
                self.assertEqual(bool(st.st_mode & stat.S_IWUSR), perm & 0o200 != 0, name)
            elif kind != "symlink":
                self.assertEqual(stat.S_IMODE(st.st_mode), perm, name)
            if e["mtime"] is not None and kind != "symlink":
                self.assertEqual(st.st_mtime_ns, e["mtime"], name)
            if e["size"] is not None and kind == "file":
                self.assertEqual(st.st_size, e["size"], name)
            if e["content"] is not None and kind == "file":
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), e["content"], name)

    def listed_entries(self, line):
        """Each entry the facts describe: name, kind, permission bits, and where given the
        modification time (ns), size and content. A description that cannot be read fails."""
        out = []
        shared = DEFAULTS.search(line)
        if shared:
            perm = int(shared.group("perm"), 8)
            t = MTIME.search(shared.group("rest"))
            self.assertIsNotNone(t, "the defaults give no mtime: " + shared.group("rest"))
            names = list(NAME_SIZE.finditer(shared.group("names")))
            rest = NAME_SIZE.sub("", shared.group("names")).replace(",", "").strip()
            self.assertEqual(rest, "", "names and sizes not read")
            for m in names:
                noted = m.group("noted") or ""
                self.assertEqual(NOTED_UNCHECKED.sub("", noted).replace(",", "").strip(), "",
                                 "a difference from the defaults this test does not know: " + noted)
                out.append({"name": unescape(m.group("name")), "kind": shared.group("kind"), "perm": perm,
                            "mtime": expected_ns(t), "size": int(m.group("size")), "content": None})
            self.assertEqual(len(out), int(shared.group("n")), "the count before 'unless noted'")
            return out
        m = re.search(r" - entries: (.*?)(?: - (?:original suite|note): |$)", line)
        self.assertIsNotNone(m, "no entries listed")
        for part in m.group(1).split(" | "):
            e = BYTES_NAME.search(part) or ENTRY.search(part)
            self.assertIsNotNone(e, "an entry the facts describe in a way this test cannot read: " + part[:200])
            t = MTIME.search(part)
            c = CONTENT.search(part)
            out.append({"name": unescape(e.group("name")), "kind": e.group("kind"), "perm": int(e.group("perm"), 8),
                        "mtime": expected_ns(t) if t else None, "size": None,
                        "content": json.loads(c.group(1)).encode("utf-8") if c else None})
            # The read-only state the facts state is the owner-write bit's.
            self.assertEqual(e.group("ro") == "writable", out[-1]["perm"] & 0o200 != 0, part[:200])
        return out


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
