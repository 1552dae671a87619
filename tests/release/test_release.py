#!/usr/bin/env python3
"""scripts/release, end to end: two clones of this repository's last commit at different
paths make a release each, minutes apart, one unsigned and one signed with a throw-away
certificate. Their programs are the same bytes (up to the signature), their debug files
too; the signature verifies against that certificate and not against another one; the
programs are stripped and name their debug file; no clone's path is in anything shipped;
SHA256SUMS and the bill of materials describe the files. The signed programs print their
version line where this machine runs 32-bit code; elsewhere they are checked statically.
Also the release's refusals (an unclean clone, half a key, a full directory), which cost no
build.

Usage: tests/release/test_release.py          (part of scripts/test; takes two builds)
VESK_LIBDEFLATE_DIR: libdeflate for i686 (default: this clone's build/deps/libdeflate-i686).
"""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PROGRAMS = ("vesk-updater", "vesk-adm-cli")
DEFLATE = os.environ.get("VESK_LIBDEFLATE_DIR", os.path.join(ROOT, "build", "deps", "libdeflate-i686"))


def run(args, cwd=None, env=None, check=True):
    r = subprocess.run(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise AssertionError("%s: exit status %d\n%s" % (" ".join(args), r.returncode, r.stdout))
    return r


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sections(data):
    """{name: (raw offset, raw size)} and the PE header's offset."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    out = {}
    for i in range(count):
        at = pe + 24 + opt_size + 40 * i
        name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
        if name.startswith("/"):  # a long name, kept in the COFF string table
            table = struct.unpack_from("<I", data, pe + 12)[0] + 18 * struct.unpack_from("<I", data, pe + 16)[0]
            start = table + int(name[1:])
            name = data[start:data.index(b"\0", start)].decode("latin-1")
        rawsize, rawptr = struct.unpack_from("<II", data, at + 16)
        out[name] = (rawptr, rawsize)
    return out, pe


def throwaway_certificate(d, name):
    key, cert = os.path.join(d, name + ".key.pem"), os.path.join(d, name + ".cert.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-subj", "/CN=vesk release test (%s, throw-away)" % name,
         "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature"])
    return key, cert


class ReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vesk-release-test-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.clones = [os.path.join(cls.tmp, "a", "vesk"), os.path.join(cls.tmp, "second-place", "deeper", "src")]
        cls.outs = [os.path.join(cls.tmp, "release-a"), os.path.join(cls.tmp, "release-b")]
        for c in cls.clones:
            run(["git", "clone", "--quiet", "--no-local", ROOT, c])
        cls.commit = run(["git", "rev-parse", "HEAD"], cwd=cls.clones[0]).stdout.strip()
        cls.epoch = int(run(["git", "log", "-1", "--format=%ct"], cwd=cls.clones[0]).stdout)
        cls.key, cls.cert = throwaway_certificate(cls.tmp, "signer")
        _, cls.other_cert = throwaway_certificate(cls.tmp, "stranger")
        # Each build compiles for itself: a compiler cache could hand the second build the
        # first one's objects, and the comparison would show nothing.
        env = dict(os.environ, VESK_LIBDEFLATE_DIR=DEFLATE, CCACHE_DISABLE="1")
        for k in ("VESK_SIGN_KEY", "VESK_SIGN_CERT", "VESK_SIGN_PASS_FILE", "VESK_SIGN_TIMESTAMP_URL",
                  "VESK_SIGN_CAFILE"):
            env.pop(k, None)
        print("release test: commit %s, clones %s" % (cls.commit, " ".join(cls.clones)), flush=True)
        cls.logs = [run([os.path.join(cls.clones[0], "scripts", "release"), cls.outs[0]], env=env).stdout]
        # The second one signed, in another zone and locale (the release must not care).
        env = dict(env, VESK_SIGN_KEY=cls.key, VESK_SIGN_CERT=cls.cert, TZ="Pacific/Kiritimati", LANG="de_DE.UTF-8")
        cls.logs.append(run([os.path.join(cls.clones[1], "scripts", "release"), cls.outs[1]], env=env).stdout)

    def file(self, which, name):
        return os.path.join(self.outs[which], name)

    def test_two_clones_make_the_same_programs(self):
        for p in PROGRAMS:
            with self.subTest(p):
                a, b = read(self.file(0, p + ".exe")), read(self.file(1, p + ".exe"))
                self.assertNotEqual(a, b, "the second release was to be signed")
                self.assertEqual(len(a) % 8, 0)
                # What anyone who rebuilds does: take the signature off and compare.
                bare = os.path.join(self.tmp, p + ".bare.exe")
                run(["osslsigncode", "remove-signature", "-in", self.file(1, p + ".exe"), "-out", bare])
                self.assertEqual(read(bare), a)
                self.assertEqual(read(self.file(0, "debug/%s.exe.debug" % p)),
                                 read(self.file(1, "debug/%s.exe.debug" % p)))

    def test_signature_verifies_against_its_certificate_only(self):
        for p in PROGRAMS:
            with self.subTest(p):
                exe = self.file(1, p + ".exe")
                r = run(["osslsigncode", "verify", "-CAfile", self.cert, "-in", exe], check=False)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn("Signature verification: ok", r.stdout)
                self.assertRegex(r.stdout, r"Message digest algorithm\s*:\s*SHA256")
                r = run(["osslsigncode", "verify", "-CAfile", self.other_cert, "-in", exe], check=False)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                r = run(["osslsigncode", "verify", "-CAfile", self.cert, "-in", self.file(0, p + ".exe")],
                        check=False)
                self.assertNotEqual(r.returncode, 0, "the unsigned release's program verifies:\n" + r.stdout)

    def test_programs_are_stripped_and_name_their_debug_file(self):
        for which in (0, 1):
            for p in PROGRAMS:
                with self.subTest(release=which, program=p):
                    data = read(self.file(which, p + ".exe"))
                    found, pe = sections(data)
                    self.assertEqual([s for s in found if s.startswith(".debug")], [])
                    # No COFF symbols (a string table may stay, for the long section names).
                    self.assertEqual(struct.unpack_from("<I", data, pe + 16)[0], 0, "COFF symbols")
                    # The link's time is not in the header: the last commit's is.
                    self.assertEqual(struct.unpack_from("<I", data, pe + 8)[0], self.epoch)
                    at, size = found[".gnu_debuglink"]
                    link = data[at:at + size]
                    name = link[:link.index(b"\0")].decode()
                    self.assertEqual(name, p + ".exe.debug")
                    crc = struct.unpack_from("<I", link, (len(name) + 1 + 3) & ~3)[0]
                    debug = read(self.file(which, "debug/" + name))
                    self.assertEqual(crc, zlib.crc32(debug))
                    self.assertIn(".debug_info", sections(debug)[0])

    def test_no_clone_path_in_the_release(self):
        for which in (0, 1):
            clone = self.clones[which].encode()
            for base, _, names in os.walk(self.outs[which]):
                for n in names:
                    with self.subTest(release=which, file=n):
                        data = read(os.path.join(base, n))
                        self.assertNotIn(clone, data)
                        self.assertNotIn(self.tmp.encode(), data)
                        self.assertNotIn(os.path.realpath(DEFLATE).encode(), data)

    def test_sha256sums(self):
        for which in (0, 1):
            with self.subTest(release=which):
                out = self.outs[which]
                listed = {}
                with open(os.path.join(out, "SHA256SUMS"), encoding="utf-8") as f:
                    for line in f:
                        m = re.fullmatch(r"([0-9a-f]{64})  (\S+)\n", line)
                        self.assertTrue(m, line)
                        listed[m.group(2)] = m.group(1)
                files = {os.path.relpath(os.path.join(b, n), out) for b, _, ns in os.walk(out) for n in ns}
                self.assertEqual(set(listed), files - {"SHA256SUMS"})
                self.assertEqual(set(listed), {p + ".exe" for p in PROGRAMS} | {"debug/%s.exe.debug" % p for p in
                                                                              PROGRAMS} | {"vesk.spdx.json"})
                for name, digest in listed.items():
                    self.assertEqual(hashlib.sha256(read(os.path.join(out, name))).hexdigest(), digest, name)
                r = run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, check=False)
                self.assertEqual(r.returncode, 0, r.stdout)
                # The release prints each program's line of it.
                for p in PROGRAMS:
                    self.assertIn("%s  %s.exe\n" % (listed[p + ".exe"], p), self.logs[which])

    def test_bill_of_materials(self):
        docs = []
        for which in (0, 1):
            with open(self.file(which, "vesk.spdx.json"), encoding="utf-8") as f:
                doc = json.load(f)
            docs.append(doc)
            with self.subTest(release=which):
                self.assertEqual(doc["spdxVersion"], "SPDX-2.3")
                self.assertEqual(doc["dataLicense"], "CC0-1.0")
                self.assertEqual(doc["SPDXID"], "SPDXRef-DOCUMENT")
                self.assertIn(self.commit, doc["documentNamespace"])
                self.assertRegex(doc["documentNamespace"], r"^https://")
                self.assertEqual(doc["creationInfo"]["created"],
                                 run(["date", "-u", "-d", "@%d" % self.epoch, "+%Y-%m-%dT%H:%M:%SZ"]).stdout.strip())
                packages = {p["SPDXID"]: p for p in doc["packages"]}
                self.assertEqual(len(packages), len(doc["packages"]))
                for p in doc["packages"]:
                    for field in ("name", "versionInfo", "downloadLocation", "licenseConcluded", "copyrightText"):
                        self.assertTrue(p.get(field), (p["SPDXID"], field))
                    self.assertIs(p["filesAnalyzed"], False)
                links = {}
                for r in doc["relationships"]:
                    self.assertIn(r["relatedSpdxElement"], packages)
                    links.setdefault(r["spdxElementId"], set()).add((r["relationshipType"],
                                                                     packages[r["relatedSpdxElement"]]["name"]))
                for p in PROGRAMS:
                    pid = "SPDXRef-Program-" + p
                    program = packages[pid]
                    self.assertEqual(program["name"], p)
                    self.assertEqual(program["packageFileName"], p + ".exe")
                    with open(os.path.join(ROOT, p, "version.h"), encoding="utf-8") as f:
                        self.assertIn('"%s"' % program["versionInfo"], f.read())
                    self.assertEqual(program["checksums"], [{"algorithm": "SHA256", "checksumValue": hashlib.sha256(
                        read(self.file(which, p + ".exe"))).hexdigest()}])
                    self.assertIn(("DESCRIBES", p), links["SPDXRef-DOCUMENT"])
                    linked = {name for kind, name in links[pid] if kind == "STATIC_LINK"}
                    want = {"libstdc++ (GCC C++ runtime)", "libgcc (GCC runtime)", "winpthreads", "mingw-w64 runtime"}
                    if p == "vesk-updater":
                        want |= {"zlib", "libdeflate"}
                    self.assertEqual(linked, want)
                versions = {p["name"]: p for p in doc["packages"]}
                zlib_h = run(["sh", "-c", "sed -n 's/#define ZLIB_VERSION \"\\(.*\\)\"/\\1/p' "
                              "/usr/i686-w64-mingw32/include/zlib.h"]).stdout.strip()
                self.assertEqual(versions["zlib"]["versionInfo"], zlib_h)
                self.assertIn("libz-mingw-w64-dev", versions["zlib"]["sourceInfo"])
                with open(os.path.join(DEFLATE, "include", "libdeflate.h"), encoding="utf-8") as f:
                    self.assertIn('"%s"' % versions["libdeflate"]["versionInfo"], f.read())
                self.assertIn("libdeflate", versions["libdeflate"]["sourceInfo"])
                self.assertIn("mingw-w64-i686-dev", versions["winpthreads"]["sourceInfo"])
                self.assertIn("g++-mingw-w64-i686-posix", versions["libstdc++ (GCC C++ runtime)"]["sourceInfo"])
        # Apart from the programs' digests (one release is signed), the two documents agree.
        for doc in docs:
            doc.pop("documentNamespace")
            for p in doc["packages"]:
                p.pop("checksums", None)
        self.assertEqual(docs[0], docs[1])

    def test_release_passes_check_pe32(self):
        exes = [self.file(1, p + ".exe") for p in PROGRAMS]
        r = run([os.path.join(ROOT, "scripts", "check-pe32"), "--source", ROOT] + exes, check=False)
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_signed_programs_print_their_version(self):
        why = run([os.path.join(ROOT, "scripts", "runs-32bit")], check=False)
        if why.returncode != 0 or not os.access("/usr/lib/wine/wine", os.X_OK):
            reason = why.stdout.strip() if why.returncode != 0 else "32-bit wine (wine32:i386) is not installed"
            print("\nrelease test: the signed PE32 programs could not be run (%s); checked statically "
                  "(osslsigncode verify, scripts/check-pe32)" % reason, flush=True)
            return
        prefix = os.path.join(self.tmp, "wineprefix")
        made = run([os.path.join(ROOT, "tests", "lib", "wineprefix.sh"), prefix], check=False)
        if made.returncode != 0:
            # e.g. i386 programs run through a user-mode emulator (binfmt), which 32-bit wine
            # does not run under.
            print("\nrelease test: the signed PE32 programs could not be run (%s said it runs 32-bit programs, "
                  "but no 32-bit wine prefix could be made: %s); checked statically (osslsigncode verify, "
                  "scripts/check-pe32)" % ("scripts/runs-32bit", made.stdout.strip()), flush=True)
            return
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        try:
            for p, args, line in (("vesk-updater", ["-version"], r".*vesk-updater(\.exe)? version %s\r?\n"),
                                  ("vesk-adm-cli", ["version"], r"vesk-adm-cli %s\r?\n")):
                with self.subTest(p):
                    with open(os.path.join(ROOT, p, "version.h"), encoding="utf-8") as f:
                        version = re.search(r'^#define \w+_VERSION "([^"]*)"$', f.read(), re.M).group(1)
                    r = subprocess.run(["/usr/lib/wine/wine", self.file(1, p + ".exe")] + args, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       timeout=120)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertRegex(r.stdout.decode(), "^" + line % re.escape(version) + "$")
        finally:
            subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class RefusalTest(unittest.TestCase):
    """What the release refuses, before it builds anything."""

    def test_refusals(self):
        with tempfile.TemporaryDirectory(prefix="vesk-release-refusal-") as d:
            clone = os.path.join(d, "vesk")
            run(["git", "clone", "--quiet", "--no-local", ROOT, clone])
            full = os.path.join(d, "full")
            os.makedirs(full)
            open(os.path.join(full, "old.exe"), "w").close()
            cert = os.path.join(d, "cert.pem")
            open(cert, "w").close()
            cases = [
                ("a directory with files", {}, full, None, "release: %s exists and is not empty\n" % full),
                # A relative name is the caller's, not the clone's.
                ("a directory with files, named from here", {}, "full", None,
                 "release: %s exists and is not empty\n" % full),
                ("half a key", {"VESK_SIGN_CERT": cert}, os.path.join(d, "out"), None,
                 "release: signing needs both VESK_SIGN_KEY and VESK_SIGN_CERT\n"),
                ("an unreadable key", {"VESK_SIGN_CERT": cert, "VESK_SIGN_KEY": os.path.join(d, "none.pem")},
                 os.path.join(d, "out"), None, "release: VESK_SIGN_KEY: %s is not readable\n" % os.path.join(
                     d, "none.pem")),
                ("an untracked file", {}, os.path.join(d, "out"), "new.txt",
                 "release: the clone has uncommitted changes (commit or stash them first):\n?? new.txt\n"),
                ("a changed file", {}, os.path.join(d, "out"), "README.md",
                 "release: the clone has uncommitted changes (commit or stash them first):\n M README.md\n"),
            ]
            for name, extra, out, touch, message in cases:
                with self.subTest(name):
                    run(["git", "checkout", "--quiet", "--", "."], cwd=clone)
                    run(["git", "clean", "--quiet", "-fdx"], cwd=clone)
                    if touch:
                        with open(os.path.join(clone, touch), "a") as f:
                            f.write("changed\n")
                    env = {k: v for k, v in os.environ.items() if not k.startswith("VESK_SIGN_")}
                    env.update(extra)
                    r = subprocess.run([os.path.join(clone, "scripts", "release"), out], env=env, cwd=d,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", message))
                    self.assertFalse(os.path.exists(os.path.join(clone, "build")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
