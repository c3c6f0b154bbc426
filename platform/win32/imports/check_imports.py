#!/usr/bin/env python3
"""Checks that Windows programs import only what Windows 2000 exports.

Windows resolves every import of a program when it loads it; one function
that the running Windows lacks and the program does not start at all ("entry
point not found"). Wine exports every function whatever Windows version it
plays, so only the import table itself can tell.

Usage: check_imports.py --table windows_api.tsv [--objdump TOOL] PROGRAM...

Each imported DLL and function is looked up in the table (DLL names compared
without regard to case, as Windows does). Every import that is missing from
the table, needs a Windows newer than 5.0, or is imported by ordinal is
named with its program; the exit code is 1 then, 0 when all is well and 2
when a program cannot be read.
"""

import argparse
import os
import subprocess
import sys

TARGET = (5, 0)


def parse_version(text):
    major, minor = text.split(".")
    return int(major), int(minor)


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 3:
                raise ValueError(f"{path}:{number}: expected DLL, function and version")
            dll, function, version = fields
            table[(dll.lower(), function)] = parse_version(version)
    return table


def read_imports(objdump, program):
    """The (DLL, function) pairs of the program's import table; a function
    imported by ordinal is given as '#<ordinal>'."""
    result = subprocess.run([objdump, "-p", program], capture_output=True, text=True)
    if result.returncode != 0:
        raise OSError(result.stderr.strip() or f"{objdump} failed on {program}")
    imports = []
    dll = None
    in_imports = False
    for line in result.stdout.splitlines():
        if line.startswith("The Import Tables"):
            in_imports = True
            continue
        if not in_imports:
            continue
        if line and not line[0].isspace():
            # The next part of the dump (exports, resources, ...).
            break
        stripped = line.strip()
        if stripped.startswith("DLL Name:"):
            dll = stripped.split(":", 1)[1].strip()
            continue
        if dll is None or not line.startswith("\t") or stripped.startswith("vma:"):
            continue
        # "\t<thunk vma>\t <hint>  <name>", or "<ordinal>  <none>" forms for
        # imports by ordinal.
        parts = stripped.split()
        if len(parts) >= 3 and all(c in "0123456789abcdef" for c in parts[0]) and parts[1].isdigit():
            imports.append((dll, parts[2]))
        elif len(parts) >= 2 and all(c in "0123456789abcdef" for c in parts[0]) and "<none>" in parts:
            imports.append((dll, "#" + parts[-1]))
    return imports


def check(table, objdump, program):
    problems = []
    name = os.path.basename(program)
    for dll, function in read_imports(objdump, program):
        if function.startswith("#"):
            problems.append(f"{name}: {dll} ordinal {function[1:]}: imported by ordinal, not by name")
            continue
        version = table.get((dll.lower(), function))
        if version is None:
            problems.append(f"{name}: {dll}!{function} is not in the table of Windows functions")
        elif version > TARGET:
            problems.append(
                f"{name}: {dll}!{function} needs Windows {version[0]}.{version[1]}; "
                "Windows 2000 (5.0) does not export it")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args(argv)
    table = read_table(args.table)
    problems = []
    for program in args.programs:
        try:
            found = check(table, args.objdump, program)
        except OSError as error:
            print(f"{program}: cannot read its import table: {error}", file=sys.stderr)
            return 2
        problems += found
        if not found:
            print(f"{os.path.basename(program)}: every import exists on Windows 2000")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
