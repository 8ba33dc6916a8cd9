#!/usr/bin/env python3
"""scripts/macho-check.py against programs linked here by ld64.lld: it passes the linker's
ad-hoc signatures of both architectures, alone and in a universal file, and reports an unsigned
program, a changed byte anywhere the signature covers, a damaged CodeDirectory, a missing
slice, a wrong minimum macOS and a wrong embedded Info.plist.

Needs clang, ld64.lld and llvm-lipo (Debian: clang-14, lld-14, llvm-14), no macOS SDK: the
fixture program calls nothing of the system. Exits 77 (skipped) when they are missing.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "scripts", "macho-check.py")

# Several pages of constant data, so that a changed byte in a middle page must be found.
PROGRAM = r"""
static const unsigned char kTable[40000] = {1, 2, 3};
int start(void) { return kTable[39999] + kTable[0]; }
"""
PLIST = b"""<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>test.fixture</string></dict></plist>
"""


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def tool(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


CLANG = tool("clang", "clang-14")
LD = tool("ld64.lld", "ld64.lld-14")
LIPO = tool("llvm-lipo", "llvm-lipo-14")


class MachoCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="macho-check-")
        source = os.path.join(cls.dir, "fixture.c")
        with open(source, "w") as handle:
            handle.write(PROGRAM)
        cls.plist = os.path.join(cls.dir, "Info.plist")
        with open(cls.plist, "wb") as handle:
            handle.write(PLIST)
        cls.programs = {}
        for arch, minimum in (("x86_64", "10.13"), ("arm64", "11.0")):
            obj = os.path.join(cls.dir, f"fixture-{arch}.o")
            subprocess.run([CLANG, "-target", f"{arch}-apple-macos{minimum}", "-c", source, "-o", obj],
                           check=True)
            for signed in (True, False):
                out = os.path.join(cls.dir, f"fixture-{arch}{'' if signed else '-unsigned'}")
                subprocess.run([LD, "-arch", arch, "-platform_version", "macos", minimum, minimum,
                                "-e", "_start", "-sectcreate", "__TEXT", "__info_plist", cls.plist,
                                "-adhoc_codesign" if signed else "-no_adhoc_codesign", obj,
                                "-o", out], check=True, stderr=subprocess.DEVNULL)
                cls.programs[(arch, signed)] = out
        cls.universal = os.path.join(cls.dir, "fixture-universal")
        subprocess.run([LIPO, "-create", cls.programs[("x86_64", True)], cls.programs[("arm64", True)],
                        "-output", cls.universal], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check(self, path, *args):
        result = subprocess.run([sys.executable, CHECKER, *args, path], capture_output=True, text=True)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        return result.returncode, result.stdout

    def changed_copy(self, path, name, offset_of):
        data = bytearray(read(path))
        offset = offset_of(data)
        data[offset] ^= 0x01
        copy = os.path.join(self.dir, name)
        with open(copy, "wb") as handle:
            handle.write(data)
        return copy

    def test_the_linkers_signatures_verify(self):
        for path, args in (
            (self.programs[("x86_64", True)], ["--slice", "x86_64:10.13"]),
            (self.programs[("arm64", True)], ["--slice", "arm64:11.0"]),
            (self.universal, ["--slice", "x86_64:10.13", "--slice", "arm64:11.0"]),
        ):
            with self.subTest(path=os.path.basename(path)):
                status, out = self.check(path, *args, "--plist", self.plist)
                self.assertEqual(status, 0, out)
                self.assertNotIn("FAIL", out)
                # One verified signature per slice, with its pages counted.
                self.assertEqual(out.count("code signature verifies: SHA256"), len(args) // 2, out)

    def test_an_unsigned_program_fails(self):
        status, out = self.check(self.programs[("x86_64", False)])
        self.assertEqual(status, 1)
        self.assertIn("FAIL", out)
        self.assertIn("unsigned: no LC_CODE_SIGNATURE", out)

    def test_a_changed_byte_fails_wherever_it_is(self):
        def signature_offset(data):
            # LC_CODE_SIGNATURE's dataoff: the found load command's third word.
            ncmds = struct.unpack_from("<I", data, 16)[0]
            at = 32
            for _ in range(ncmds):
                cmd, size = struct.unpack_from("<II", data, at)
                if cmd == 0x1D:
                    return struct.unpack_from("<I", data, at + 8)[0]
                at += size
            raise AssertionError("the fixture is unsigned")

        cases = [
            ("the header's flags", lambda data: 24, "page 0"),
            ("a middle page of the table", lambda data: data.index(bytes([1, 2, 3])) + 20000, "differ"),
            ("the last byte before the signature", lambda data: signature_offset(data) - 1, "differ"),
            # Past the fixed fields of the CodeDirectory, inside the page hashes.
            ("a stored page hash", lambda data: signature_offset(data) + 200, "differ"),
        ]
        for arch in ("x86_64", "arm64"):
            for name, offset_of, want in cases:
                with self.subTest(arch=arch, changed=name):
                    copy = self.changed_copy(self.programs[(arch, True)], f"changed-{arch}", offset_of)
                    status, out = self.check(copy)
                    self.assertEqual(status, 1, out)
                    self.assertIn("code signature does not verify", out)
                    self.assertIn(want, out)

    def test_a_changed_byte_in_one_slice_of_a_universal_file_names_that_slice(self):
        data = read(self.universal)
        # The arm64 slice comes second; change a byte of its table.
        table = data.rindex(bytes([1, 2, 3]))
        copy = self.changed_copy(self.universal, "changed-universal", lambda _: table + 30000)
        status, out = self.check(copy)
        self.assertEqual(status, 1)
        self.assertRegex(out, r"ok   .*\(x86_64\): code signature verifies")
        self.assertRegex(out, r"FAIL .*\(arm64\): code signature does not verify")

    def test_slices_minimums_and_info_plist_are_checked(self):
        other_plist = os.path.join(self.dir, "Other.plist")
        with open(other_plist, "wb") as handle:
            handle.write(PLIST.replace(b"test.fixture", b"test.other"))
        cases = [
            ("a missing slice", self.programs[("arm64", True)],
             ["--slice", "x86_64:10.13", "--slice", "arm64:11.0"], "slices arm64; expected arm64 + x86_64"),
            ("a wrong minimum", self.universal, ["--slice", "x86_64:10.15", "--slice", "arm64:11.0"],
             "declares macos 10.13; expected macos 10.15"),
            ("another Info.plist", self.universal, ["--plist", other_plist],
             "the embedded Info.plist differs"),
            ("an Info.plist where none belongs", self.universal, ["--no-plist"],
             "embeds an Info.plist, and none was expected"),
            ("not a Mach-O file", self.plist, [], "not a Mach-O file"),
        ]
        for name, path, args, want in cases:
            with self.subTest(name):
                status, out = self.check(path, *args)
                self.assertEqual(status, 1, out)
                self.assertRegex(out, "FAIL .*" + want.replace("+", r"\+"))


if __name__ == "__main__":
    if not (CLANG and LD and LIPO):
        print("skipped: clang, ld64.lld and llvm-lipo are needed (Debian: clang-14 lld-14 llvm-14)")
        sys.exit(77)
    unittest.main()
