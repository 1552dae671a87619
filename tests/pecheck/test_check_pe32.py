"""scripts/check-pe32 on the built programs, on copies of them with one property broken each,
and on a small program built without any of them: every broken property is named and fails
the check; the built programs pass."""
import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402

SOURCE = os.environ.get("VESK_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(SOURCE, "scripts", "check-pe32")
CC = os.environ.get("VESK_CC", "i686-w64-mingw32-gcc-posix")


def utf16(text):
    return text.encode("utf-16-le")


def version_of(program):
    with open(os.path.join(SOURCE, program, "version.h"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#define ") and line.rstrip().endswith('"'):
                return line.split('"')[1]
    raise AssertionError("no version text for " + program)


def clear_large_address_aware(data):
    at = struct.unpack_from("<I", data, 0x3C)[0] + 22
    flags = struct.unpack_from("<H", data, at)[0]
    return data[:at] + struct.pack("<H", flags & ~0x20) + data[at + 2:]


def clear_dll_characteristic(bit):
    def patch(data):
        at = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 70
        flags = struct.unpack_from("<H", data, at)[0]
        assert flags & bit
        return data[:at] + struct.pack("<H", flags & ~bit) + data[at + 2:]
    return patch


def rename_section(old, new):
    """Renames a section in the section table (names of 8 bytes, zero-padded)."""
    def patch(data):
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        count, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        table = pe + 24 + opt_size
        for i in range(count):
            at = table + 40 * i
            if data[at:at + 8] == old.ljust(8, b"\0"):
                return data[:at] + new.ljust(8, b"\0") + data[at + 8:]
        raise AssertionError("no section %r" % old)
    return patch


def replace(old, new, which=None):
    """A patch replacing `old` by `new` (same length): every occurrence, or the first/last."""
    assert len(old) == len(new)

    def patch(data):
        assert old in data, old
        if which == "first":
            return data.replace(old, new, 1)
        if which == "last":
            at = data.rindex(old)
            return data[:at] + new + data[at + len(old):]
        return data.replace(old, new)
    return patch


class CheckPE32Test(unittest.TestCase):
    def check(self, *args):
        return subprocess.run([sys.executable, CHECK, "--source", SOURCE] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_built_programs_pass(self):
        for program in ("vesk-updater", "vesk-adm-cli"):
            with self.subTest(program):
                r = self.check(harness.program(program))
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn("version %s," % version_of(program), r.stdout)

    def test_each_broken_property_fails(self):
        version = version_of("vesk-updater")
        other = version[:-1] + ("2" if version[-1] != "2" else "3")
        cases = [
            ("no large-address-aware bit", clear_large_address_aware, "not large-address-aware"),
            ("no DYNAMIC_BASE", clear_dll_characteristic(0x40), "no ASLR (DYNAMIC_BASE not set)"),
            ("no NX_COMPAT", clear_dll_characteristic(0x100), "no DEP (NX_COMPAT not set)"),
            ("no .reloc section", rename_section(b".reloc", b".xreloc"),
             "no .reloc section (the loader cannot move it: no ASLR)"),
            ("execution level", replace(b'level="asInvoker"', b'level="requireAd"'),
             "manifest's requestedExecutionLevel is ['requireAd'], not asInvoker"),
            ("no Windows 10/11", replace(b"{8e0f7a12-", b"{1f676c76-"),
             "manifest does not name Windows 10/11 as supportedOS"),
            ("not long-path aware", replace(b">true</longPathAware>", b">fals</longPathAware>"),
             "manifest's longPathAware is ['fals'], not true"),
            ("FileVersion", replace(utf16(version), utf16(other), "first"),
             "version resource's FileVersion is %r, not %r" % (other, version)),
            ("ProductVersion", replace(utf16(version), utf16(other), "last"),
             "version resource's ProductVersion is %r, not %r" % (other, version)),
            ("OriginalFilename", replace(utf16("vesk-updater.exe"), utf16("vesk-updatex.exe")),
             "version resource's OriginalFilename is 'vesk-updatex.exe', not 'vesk-updater.exe'"),
            ("32-bit time import", replace(b"_localtime64\0", b"_localtime32\0"),
             "imports msvcrt's 32-bit time function _localtime32"),
            ("a DLL beside the program", replace(b"WINHTTP.dll\0", b"WINHTTX.dll\0"), "imports WINHTTX.dll"),
        ]
        with open(harness.program("vesk-updater"), "rb") as f:
            original = f.read()
        with harness.ScratchDir() as d:
            copy = os.path.join(d, "vesk-updater.exe")
            for name, patch, finding in cases:
                with self.subTest(name):
                    with open(copy, "wb") as f:
                        f.write(patch(original))
                    r = self.check(copy)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertEqual(r.stdout, "%s: %s\n" % (copy, finding))

    def test_program_without_resources_or_flags(self):
        # Built as mingw builds by default: 32-bit time_t, no manifest, no version resource;
        # and linked without ASLR, its .reloc section and DEP.
        with harness.ScratchDir() as d:
            src = os.path.join(d, "p.c")
            with open(src, "w") as f:
                f.write("#include <time.h>\n#include <stdio.h>\n"
                        "int main(void) { time_t t = 0; printf(\"%d\\n\", localtime(&t)->tm_year); return 0; }\n")
            os.makedirs(os.path.join(d, "vesk-updater"))
            shutil.copy(os.path.join(SOURCE, "vesk-updater", "version.h"), os.path.join(d, "vesk-updater"))
            exe = os.path.join(d, "vesk-updater.exe")
            subprocess.run([CC, "-O1", "-Wl,--disable-dynamicbase,--disable-nxcompat,--disable-reloc-section",
                            "-o", exe, src], check=True)
            r = self.check(exe)
            self.assertEqual(r.returncode, 1, r.stdout)
            for finding in ("not large-address-aware", "no ASLR (DYNAMIC_BASE not set)",
                            "no .reloc section (the loader cannot move it: no ASLR)", "no DEP (NX_COMPAT not set)",
                            "imports msvcrt's 32-bit time function localtime",
                            "no application manifest (one RT_MANIFEST resource with id 1; found none)",
                            "0 version resources, not one"):
                self.assertIn("%s: %s\n" % (exe, finding), r.stdout)

    def test_objects_that_hand_winpthreads_a_timespec(self):
        # Our code has a 64-bit time_t, winpthreads a 32-bit struct timespec.
        with harness.ScratchDir() as d:
            src = os.path.join(d, "sleep.c")
            with open(src, "w") as f:
                f.write("#include <time.h>\n#include <pthread.h>\n"
                        "int nap(void) { struct timespec ts = {1, 0}; return nanosleep(&ts, 0); }\n")
            obj = os.path.join(d, "sleep.c.obj")
            subprocess.run([CC, "-D__MINGW_USE_VC2005_COMPAT", "-c", "-o", obj, src], check=True)
            r = self.check("--objects", d, "--nm", CC.replace("gcc-posix", "nm").replace("-gcc", "-nm"))
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("%s calls _nanosleep (winpthreads takes a 32-bit struct timespec)" % obj, r.stdout)


if __name__ == "__main__":
    harness.main()
