"""Runs one whole update with vesk-updater: makes a sample release package, serves it from
127.0.0.1, and updates demo/installation, which holds stand-in taskkill.exe and
vesk-nssm.exe that print what they were asked. A second run finds the package in place."""
import argparse
import hashlib
import io
import os
import shutil
import stat
import subprocess
import sys
import time
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "lib"))
from harness import standin_calls  # noqa: E402
from pkgserver import PackageServer  # noqa: E402


def sample_package():
    buf = io.BytesIO()
    stamp = (2026, 12, 1, 12, 0, 0)
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        def add(name, data, mode=0o100644):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
        add("bin/", b"", 0o40755)
        add("bin/vesk-core.exe", b"MZ" + bytes(range(256)) * 400)
        add("bin/plugins/snapshot.dll", b"MZ" + b"\x90" * 50000)
        add("lang/en.json", b'{"hello":"Hello"}\n')
        add("lang/de.json", b'{"hello":"Hallo"}\n')
        add("LICENSE.txt", b"Sample license text.\n" * 40, 0o100444)  # read-only
        add("VERSION", b"2.5.0\n")
    return buf.getvalue()


def show_tree(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        depth = 0 if rel == "." else rel.count(os.sep) + 1
        if rel != ".":
            print("  " * depth + os.path.basename(dirpath) + "/")
        for n in sorted(filenames):
            st = os.lstat(os.path.join(dirpath, n))
            ro = "" if st.st_mode & stat.S_IWUSR else "  (read-only)"
            mtime = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(st.st_mtime))
            indent = "  " * (depth + 1)
            print(indent + n.ljust(34 - len(indent)) + " %9d  %s UTC%s" % (st.st_size, mtime, ro))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--os", choices=["posix", "windows"], required=True)
    o = ap.parse_args()
    ext = ".exe" if o.os == "windows" else ""
    updater = os.path.abspath(os.path.join(o.bin_dir, "vesk-updater" + ext))
    standin = os.path.abspath(os.path.join(o.bin_dir, "platform_standin" + ext))
    inst = os.path.abspath(os.path.join(here, "..", "demo", "installation"))
    os.makedirs(inst, exist_ok=True)
    for n in ("taskkill.exe", "vesk-nssm.exe"):
        shutil.copy(standin, os.path.join(inst, n))

    package = sample_package()
    digest = hashlib.sha256(package).hexdigest()
    with PackageServer({"/releases/vesk-client-2.5.0.zip": package}) as srv:
        url = srv.url("/releases/vesk-client-2.5.0.zip")
        cmd = [updater, "-url", url, "-client", "2.5.0 (Windows;r1742)", "-checksum", digest, "-verbose"]
        if o.os == "windows":
            cmd = ["/usr/lib/wine/wine64"] + cmd
        print("$ cd demo/installation && vesk-updater -url %s -client '2.5.0 (Windows;r1742)' \\\n"
              "      -checksum %s -verbose" % (url, digest))
        sys.stdout.flush()
        # The stand-ins' own output is captured by the updater and not shown; their
        # requests are listed after the run.
        env = dict(os.environ, VESK_STANDIN_RECORD="tools.log", WINEDEBUG="-all")
        rc = subprocess.call(cmd, cwd=inst, env=env)
        print("exit status %d; package requests seen by the server: %d" % (rc, len(srv.requests)))
    log = os.path.join(inst, "tools.log")
    if os.path.exists(log):
        print("\nThe stand-in tools were asked:")
        for _, argv0, args in standin_calls(log):
            print("  " + " ".join('"%s"' % w if (" " in w or not w) else w for w in [argv0] + args))
        os.remove(log)
    print("\nInstalled tree (demo/installation):")
    show_tree(inst)
    return rc


if __name__ == "__main__":
    sys.exit(main())
