#!/usr/bin/env python3
"""Checks that every C++ file of the repository is formatted as
.clang-format says.

  check_format.py [--clang-format PROGRAM]   check (default program: clang-format)
  check_format.py --fix [--clang-format P]   format the files in place

Exits 0 when every file is formatted, 1 naming the files that are not
(with `clang-format -i FILE` they are), 2 when clang-format cannot run.
"""

import os
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FOLDERS = ("driver", "platform", "tools", "tests", "bench", "fuzz")
SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".c")


def sources():
    for folder in FOLDERS:
        for root, dirs, files in os.walk(os.path.join(ROOT, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.join(root, name)


def main(argv):
    program = "clang-format"
    fix = False
    args = argv[1:]
    while args:
        if args[0] == "--fix":
            fix = True
            args = args[1:]
        elif args[0] == "--clang-format" and len(args) >= 2:
            program = args[1]
            args = args[2:]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    files = list(sources())
    try:
        if fix:
            done = subprocess.run([program, "-i", *files], cwd=ROOT)
            return 0 if done.returncode == 0 else 2
        done = subprocess.run([program, "--dry-run", "--Werror", *files], cwd=ROOT,
                              capture_output=True, text=True)
    except OSError as e:
        print(f"{program}: {e}", file=sys.stderr)
        return 2
    # Each misformatted place is reported as "FILE:LINE:COL: error: ...".
    unformatted = sorted({os.path.relpath(line.split(":", 1)[0], ROOT)
                          for line in done.stderr.splitlines() if ": error: " in line})
    if done.returncode != 0 and not unformatted:
        print(done.stderr, file=sys.stderr)
        return 2
    for path in unformatted:
        print(f"{path}: not formatted (clang-format -i {path})")
    if not unformatted:
        print(f"{len(files)} files formatted as .clang-format says")
    return 1 if unformatted else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
