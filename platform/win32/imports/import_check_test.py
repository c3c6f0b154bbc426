#!/usr/bin/env python3
"""Tests of the shipped Windows programs as files: their import tables
against Windows 2000, and the bytes that would make two builds differ.

Environment: QB_WIN32_BIN (the win32 build's programs), QB_SOURCE_DIR and
QB_BUILD_DIRS (folders whose names must not appear in a program), and
QB_PACKAGE_DIR (the written package, checked when it exists).
"""

import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "windows_api.tsv")
CHECK = os.path.join(HERE, "check_imports.py")
SHIPPED = ["StellixHDUpdate.exe", "Setup.exe", "Unins.exe", "BCDEdit.exe"]
FIXTURE = "qb_import_fixture.exe"


def win32_bin():
    return os.environ.get("QB_WIN32_BIN", "")


def programs(names):
    paths = [os.path.join(win32_bin(), name) for name in names]
    missing = [p for p in paths if not os.path.isfile(p)]
    if missing:
        raise unittest.SkipTest(f"{', '.join(missing)} not built (./run build)")
    return paths


def run_check(paths):
    result = subprocess.run([sys.executable, CHECK, "--table", TABLE, *paths],
                            capture_output=True, text=True)
    return result.returncode, result.stdout.splitlines()


def pe_header(data):
    """(time stamp, section names) of a PE image."""
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    sections, stamp = struct.unpack_from("<HI", data, offset + 6)
    optional_size = struct.unpack_from("<H", data, offset + 20)[0]
    table = offset + 24 + optional_size
    names = []
    for i in range(sections):
        raw = data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode("ascii", "replace")
        if raw.startswith("/"):
            # A long name: an offset into the string table after the symbols.
            symbols, count = struct.unpack_from("<II", data, offset + 12)
            start = symbols + 18 * count + int(raw[1:])
            raw = data[start:data.index(b"\0", start)].decode("ascii", "replace")
        names.append(raw)
    return stamp, names


class ImportCheckTest(unittest.TestCase):
    def test_shipped_programs_import_only_what_windows_2000_exports(self):
        code, lines = run_check(programs(SHIPPED))
        self.assertEqual(code, 0, "\n".join(lines))
        self.assertEqual(lines, [f"{name}: every import exists on Windows 2000" for name in SHIPPED])

    def test_a_newer_or_unlisted_import_is_named_with_its_program(self):
        code, lines = run_check(programs([FIXTURE]))
        self.assertEqual(code, 1, "\n".join(lines))
        self.assertEqual(sorted(lines), [
            f"{FIXTURE}: KERNEL32.dll!Beep is not in the table of Windows functions",
            f"{FIXTURE}: KERNEL32.dll!GetTickCount64 needs Windows 6.0; "
            "Windows 2000 (5.0) does not export it",
        ])


class ReproducibleProgramTest(unittest.TestCase):
    def files(self):
        paths = programs(SHIPPED)
        package = os.environ.get("QB_PACKAGE_DIR", "")
        if package and os.path.isdir(package):
            paths += [os.path.join(package, name)
                      for name in ("StellixHDUpdate.exe", "Setup.exe", "Unins.exe")]
        return paths

    def test_no_link_time_stamp_and_no_debug_sections(self):
        for path in self.files():
            with self.subTest(path=path):
                with open(path, "rb") as f:
                    stamp, sections = pe_header(f.read())
                self.assertEqual(stamp, 0)
                self.assertEqual([s for s in sections if s.startswith(".debug")], [])
                self.assertIn(".text", sections)

    def test_no_build_path_in_any_program(self):
        folders = [os.environ.get("QB_SOURCE_DIR", "")]
        folders += os.environ.get("QB_BUILD_DIRS", "").split(os.pathsep)
        folders = [f.rstrip("/") for f in folders if f and f != "/"]
        self.assertTrue(folders)
        for path in self.files():
            with open(path, "rb") as f:
                data = f.read()
            for folder in folders:
                for encoded in (folder.encode(), folder.encode("utf-16-le")):
                    with self.subTest(path=path, folder=folder):
                        self.assertNotIn(encoded, data)


if __name__ == "__main__":
    unittest.main()
