"""Packages made at test time by real archivers (Info-ZIP zip with and without -fz and -y,
7-Zip, bsdtar, jar, Python's zipfile with data descriptors and ZIP64), extracted by the
driver natively or under wine64: content, permission bits or read-only state, times and
links. Also hostile names made with Python's zipfile, and deep trees beyond MAX_PATH."""
import os
import shutil
import stat
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import harness  # noqa: E402

T_FILE = 1_300_000_000
T_DIR = 1_200_000_000


def make_tree(root, with_link=True):
    """A small installation-like tree with known modes and times."""
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "share", "doc", "empty"))
    files = {
        "bin/tool": (b"#!/bin/sh\necho tool\n" * 50, 0o755),
        "share/doc/readme.txt": ("Grüße, 世界\n".encode() * 3000, 0o644),
        "share/data.bin": (bytes((i * 7919) % 251 for i in range(300000)), 0o644),
        "readonly.cfg": (b"locked=1\n", 0o444),
        "empty.txt": (b"", 0o644),
    }
    for rel, (data, mode) in files.items():
        p = os.path.join(root, rel)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        os.utime(p, (T_FILE, T_FILE))
    if with_link:
        os.symlink("doc/readme.txt", os.path.join(root, "share", "readme-link"))
    for d in ("share/doc/empty", "share/doc", "share", "bin"):
        os.utime(os.path.join(root, d), (T_DIR, T_DIR))
    return files


class Archivers(unittest.TestCase):
    def extract(self, archive, d):
        """Extracts archive (a file in d) into d; returns (status, output)."""
        r = harness.run("zip_driver", [os.path.basename(archive)], cwd=d)
        return r.returncode, r.stdout.decode("utf-8", "replace").rstrip("\n")

    def check_tree(self, d, files, modes=True, times=True, dir_times=True, link=True):
        for rel, (data, mode) in files.items():
            p = os.path.join(d, *rel.split("/"))
            with open(p, "rb") as f:
                self.assertEqual(f.read(), data, rel)
            st = os.stat(p)
            if modes and not harness.is_windows():
                self.assertEqual(stat.S_IMODE(st.st_mode), mode, rel)
            if modes:
                self.assertEqual(bool(st.st_mode & stat.S_IWUSR), bool(mode & 0o200), rel + " read-only state")
            if times:
                self.assertEqual(int(st.st_mtime), T_FILE, rel)
        if dir_times:
            for rel in ("share/doc/empty", "share/doc", "bin"):
                self.assertEqual(int(os.stat(os.path.join(d, *rel.split("/"))).st_mtime), T_DIR, rel)
        if link:
            lp = os.path.join(d, "share", "readme-link")
            self.assertTrue(os.path.islink(lp))
            self.assertEqual(os.readlink(lp).replace("\\", "/"), "doc/readme.txt")

    def run_archiver(self, build, modes=True, times=True, dir_times=True, link=True):
        with harness.ScratchDir() as src, harness.ScratchDir() as d:
            files = make_tree(os.path.join(src, "tree"), with_link=link)
            archive = os.path.join(d, "pkg.zip")
            build(os.path.join(src, "tree"), archive)
            code, out = self.extract(archive, d)
            if link and harness.is_windows() and out.startswith("symlink "):
                self.skipTest("wine cannot create this symbolic link: " + out)
            self.assertEqual((code, out), (0, ""))
            if link and harness.is_windows() and not os.path.lexists(os.path.join(d, "share", "readme-link")):
                self.skipTest("wine's CreateSymbolicLinkW reports success but creates no link (a stub)")
            self.check_tree(d, files, modes, times, dir_times, link)

    def test_archivers(self):
        # (case, tool, package that provides it, command line made of tree and archive,
        #  what the tool keeps: modes, file times, directory times, the link).
        # Links under wine: test_infozip_symlinks covers them where wine can make them.
        win = harness.is_windows()
        cases = [
            ("infozip", "zip", "zip", lambda t, a: ["zip", "-q", "-r", a, "."], {"link": False}),
            ("infozip symlinks", "zip", "zip", lambda t, a: ["zip", "-q", "-r", "-y", a, "."], {}),
            ("infozip zip64", "zip", "zip", lambda t, a: ["zip", "-q", "-r", "-fz", "-y", a, "."],
             {"link": not win}),
            ("7-zip", "7z", "p7zip-full", lambda t, a: ["7z", "a", "-tzip", "-bd", "-y", a, "."], {"link": False}),
            ("bsdtar", "bsdtar", "libarchive-tools", lambda t, a: ["bsdtar", "--format", "zip", "-cf", a, "."],
             {"link": not win}),
            # jar keeps no modes; its MS-DOS times are local (UTC here) with 2-second steps.
            ("jar", "jar", "openjdk-17-jdk-headless", lambda t, a: ["jar", "cfM", a, "-C", t, "."],
             {"modes": False, "dir_times": False, "link": False}),
        ]
        for case, tool, package, cmd, keeps in cases:
            with self.subTest(case):
                harness.require_tool(tool, "%s (package %s)" % (tool, package))

                def build(tree, archive, cmd=cmd):
                    subprocess.run(cmd(tree, archive), cwd=tree, check=True, stdout=subprocess.DEVNULL,
                                   env=dict(os.environ, TZ="UTC"))
                self.run_archiver(build, **keeps)

    def test_python_data_descriptors_and_zip64(self):
        class Unseekable:
            def __init__(self, f):
                self.f = f

            def write(self, b):
                return self.f.write(b)

            def flush(self):
                self.f.flush()

            def tell(self):
                return self.f.tell()

        def build(tree, archive):
            with open(archive, "wb") as raw:
                with zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as z:
                    for root, dirs, names in os.walk(tree):
                        for n in sorted(dirs) + sorted(names):
                            p = os.path.join(root, n)
                            rel = os.path.relpath(p, tree).replace(os.sep, "/")
                            info = zipfile.ZipInfo.from_file(p, rel)
                            info.compress_type = zipfile.ZIP_DEFLATED
                            if info.is_dir():
                                z.writestr(info, b"")
                                continue
                            with open(p, "rb") as f, z.open(info, "w", force_zip64=rel.endswith(".bin")) as w:
                                shutil.copyfileobj(f, w)
            with zipfile.ZipFile(archive) as z:
                assert any(i.flag_bits & 0x08 for i in z.infolist())
        # zipfile stores MS-DOS times only (local = UTC here): 2-second steps.
        self.run_archiver(build, times=False, dir_times=False, link=False)

    def test_hostile_names(self):
        with harness.ScratchDir() as d:
            target = os.path.join(d, "App")
            os.makedirs(target)
            cases = [
                ("../x.dll", os.path.join(d, "x.dll")),
                ("../App2/x.dll", os.path.join(d, "App2", "x.dll")),
                ("sub/../../x.dll", os.path.join(d, "x.dll")),
            ]
            for name, outside in cases:
                archive = os.path.join(target, "pkg.zip")
                with zipfile.ZipFile(archive, "w") as z:
                    z.writestr("first.txt", "first")
                    z.writestr(name, "evil")
                code, out = self.extract(archive, target)
                show = harness.win_path(outside) if harness.is_windows() else outside
                tshow = harness.win_path(target) if harness.is_windows() else target
                self.assertEqual((code, out), (1, f"{show} cannot be extracted outside of chroot ({tshow})"), name)
                self.assertFalse(os.path.exists(outside), name)
                self.assertTrue(os.path.exists(os.path.join(target, "first.txt")))
            # Leading separators do not make a name absolute.
            archive = os.path.join(target, "pkg.zip")
            with zipfile.ZipFile(archive, "w") as z:
                z.writestr("/abs.txt", "a")
                z.writestr("\\back.txt", "b")
            self.assertEqual(self.extract(archive, target), (0, ""))
            self.assertTrue(os.path.isfile(os.path.join(target, "abs.txt")))
            self.assertTrue(os.path.isfile(os.path.join(target, "back.txt")))

    def test_links_existing_before_the_run_do_not_lead_outside(self):
        with harness.ScratchDir() as d:
            target = os.path.join(d, "t")
            outside = os.path.join(d, "outside")
            os.makedirs(os.path.join(target, "real"))
            os.makedirs(outside)
            os.symlink("../outside", os.path.join(target, "out"))
            os.symlink("real", os.path.join(target, "in"))
            show = harness.win_path if harness.is_windows() else (lambda p: p)
            cases = [
                ("out/x.dll", os.path.join(outside, "x.dll")),
                ("out/new/x.dll", os.path.join(outside, "new", "x.dll")),
                ("out/", outside),
            ]
            for name, where in cases:
                archive = os.path.join(target, "pkg.zip")
                with zipfile.ZipFile(archive, "w") as z:
                    z.writestr(name, "" if name.endswith("/") else "evil")
                code, out = self.extract(archive, target)
                self.assertEqual((code, out), (1, f"{show(where)} cannot be extracted outside of chroot "
                                                  f"({show(target)})"), name)
                self.assertEqual(os.listdir(outside), [], name)
            # A link that stays inside is followed.
            with zipfile.ZipFile(archive, "w") as z:
                z.writestr("in/x.dll", "good")
            self.assertEqual(self.extract(archive, target), (0, ""))
            with open(os.path.join(target, "real", "x.dll"), "rb") as f:
                self.assertEqual(f.read(), b"good")

    def test_deep_tree_beyond_max_path(self):
        with harness.ScratchDir() as d:
            parts = ["component-%02d-with-a-fairly-long-name" % i for i in range(12)]
            name = "/".join(parts) + "/leaf.txt"
            self.assertGreater(len(name), 400)
            archive = os.path.join(d, "pkg.zip")
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr(name, "deep content")
                info = zipfile.ZipInfo("/".join(parts[:6]) + "/ro.txt", (2020, 1, 2, 3, 4, 6))
                info.external_attr = (0o100444 << 16)
                info.create_system = 3
                z.writestr(info, "ro")
            self.assertEqual(self.extract(archive, d), (0, ""))
            with open(os.path.join(d, *parts, "leaf.txt"), "rb") as f:
                self.assertEqual(f.read(), b"deep content")
            ro = os.path.join(d, *parts[:6], "ro.txt")
            self.assertFalse(os.stat(ro).st_mode & stat.S_IWUSR)
            self.assertEqual(int(os.stat(ro).st_mtime), 1577934246)  # 2020-01-02T03:04:06Z

    def test_replaces_read_only_file(self):
        with harness.ScratchDir() as d:
            p = os.path.join(d, "app.dll")
            with open(p, "wb") as f:
                f.write(b"old version")
            os.chmod(p, 0o444)
            archive = os.path.join(d, "pkg.zip")
            with zipfile.ZipFile(archive, "w") as z:
                z.writestr("app.dll", "new version")
            self.assertEqual(self.extract(archive, d), (0, ""))
            with open(p, "rb") as f:
                self.assertEqual(f.read(), b"new version")


if __name__ == "__main__":
    harness.main()
