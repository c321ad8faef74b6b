#!/usr/bin/env python3
"""Checks that includes between the driver's folders run downward only.

The driver's files stand in five layers, from the top:

  1  entry/                       VpiMain, the command table, GetVpiInfo
  2  transactions/, instance/lifecycle
                                  read and write; the lifecycle commands
  3  addressing/, serial/, instance/init_file
                                  identifiers, parser, segment gates; port
                                  access and link framing; the init file
  4  instance/instance_block.h, instance/ended_flag.h, text/
                                  plain data, and the text scanners
  5  host/, and draxo/ of include/ host records, results, value slots and
                                  the identifier table (the public headers a
                                  host compiles against), err

A file may include a file of a lower layer, or one of its own layer in its
own folder. The comm layer (comm/comm.h) stands beside them and only
serial/, the lifecycle commands and the init file include it. Nothing else is included
with quotes; with angle brackets only the language's own headers (no
operating-system header: the driver reaches the system through the comm
layer alone). A file that stands in no layer is an error too, so that a new
file is placed deliberately.

  check_include_arrows.py [DRIVER_DIR [INCLUDE_DIR]]
                                         check a tree (default: ../driver and
                                         ../include)
  check_include_arrows.py --self-test    prove the check on small trees

Exits 0 when every include holds, 1 with one line per fault otherwise.
"""

import os
import re
import sys
import tempfile

# (path prefix inside driver/, layer); the longest matching prefix wins.
LAYERS = [
    ("entry/", 1),
    ("transactions/", 2),
    ("instance/lifecycle.", 2),
    ("addressing/", 3),
    ("serial/", 3),
    ("instance/init_file.", 3),
    ("instance/instance_block.h", 4),
    ("instance/ended_flag.h", 4),
    ("text/", 4),
    ("host/", 5),
    ("draxo/", 5),
]
COMM_HEADER = "comm/comm.h"
COMM_USERS = ("serial/", "instance/lifecycle.", "instance/init_file.")
SOURCE_SUFFIXES = (".h", ".cpp")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(path):
    best = None
    for prefix, layer in LAYERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, layer)
    return None if best is None else best[1]


def folder_of(path):
    return path.split("/", 1)[0]


def sources(top):
    """{path as included: full path} of every source under top."""
    found = {}
    for root, _dirs, files in os.walk(top):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(root, name)
                found[os.path.relpath(full, top).replace(os.sep, "/")] = full
    return found


def check(driver_dir, include_dir=None):
    """The faults of the tree under driver_dir (and the public headers
    under include_dir), one text each."""
    faults = []
    known = sources(driver_dir)
    if include_dir is not None:
        known.update(sources(include_dir))
    for path in sorted(known):
        layer = layer_of(path)
        if layer is None:
            faults.append(f"{path}: stands in no layer (add it to LAYERS in {__file__})")
            continue
        with open(known[path], encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quoted, target = m.group(1) == '"', m.group(2)
                shown = f'"{target}"' if quoted else f"<{target}>"
                where = f"{path}:{number}: #include {shown}"
                if not quoted:
                    if "." in target or "/" in target:
                        faults.append(f"{where}: not a header of the language; the "
                                      "system is reached through the comm layer")
                    continue
                if target == COMM_HEADER:
                    if not path.startswith(COMM_USERS):
                        faults.append(f"{where}: only serial/, the lifecycle commands and "
                                      "the init file use the comm layer")
                    continue
                if target not in known:
                    faults.append(f"{where}: not a file of the driver")
                    continue
                to = layer_of(target)
                if to is None:
                    continue  # reported as a file of its own
                same_folder = folder_of(target) == folder_of(path)
                if to < layer or (to == layer and not same_folder):
                    faults.append(f"{where}: layer {layer} includes layer {to}, "
                                  "an arrow that does not run downward")
    return faults


def self_test():
    """Small trees, each with the verdict the check must give."""
    good = {
        "entry/vpi_main.cpp": '#include "transactions/read.h"\n#include <cstdint>\n',
        "transactions/read.h": '#include "draxo/result.h"\n',
        "transactions/read.cpp": '#include "transactions/read.h"\n#include "serial/link.h"\n',
        "serial/link.h": '#include "comm/comm.h"\n#include "draxo/result.h"\n',
        "instance/lifecycle.cpp": '#include "comm/comm.h"\n#include "instance/ended_flag.h"\n'
                                  '#include "instance/init_file.h"\n',
        "instance/init_file.h": '#include "draxo/records.h"\n',
        "instance/ended_flag.h": "#include <cstdint>\n",
        "draxo/records.h": "",
        "draxo/result.h": "",
    }
    cases = [
        ("the layers as they stand", {}, None),
        ("an upward arrow", {"instance/lifecycle.cpp": '#include "entry/vpi_main.h"\n',
                             "entry/vpi_main.h": ""}, "does not run downward"),
        ("a sibling of the same layer", {"serial/link.h": '#include "instance/init_file.h"\n'},
         "does not run downward"),
        ("a file upward within one folder",
         {"instance/init_file.h": '#include "instance/lifecycle.h"\n',
          "instance/lifecycle.h": ""}, "does not run downward"),
        ("the comm layer from the transactions",
         {"transactions/read.cpp": '#include "comm/comm.h"\n'}, "use the comm layer"),
        ("a header of the system", {"serial/link.h": "#include <termios.h>\n"},
         "not a header of the language"),
        ("a header from outside the driver", {"draxo/result.h": '#include "korvan.h"\n'},
         "not a file of the driver"),
        ("a file in no layer", {"misc/helper.h": ""}, "stands in no layer"),
    ]
    return run_cases(check, good, cases)


def run_cases(check, good, cases):
    """Builds each case's tree (good, with the case's files over it) and
    checks it: no fault where expected is None, else exactly one fault
    that holds expected. 0 when every case gives its verdict."""
    failed = 0
    for name, changes, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**good, **changes}.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            faults = check(root)
        if expected is None:
            ok = not faults
        else:
            ok = len(faults) == 1 and expected in faults[0]
        print(f"{'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f": {faults}"))
        failed += 0 if ok else 1
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 3:
        print(__doc__, file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    driver_dir = argv[1] if len(argv) >= 2 else os.path.join(here, "..", "driver")
    include_dir = argv[2] if len(argv) == 3 else os.path.join(driver_dir, "..", "include")
    for folder in (driver_dir, include_dir):
        if not os.path.isdir(folder):
            print(f"{folder}: no such folder", file=sys.stderr)
            return 2
    faults = check(driver_dir, include_dir)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"include arrows of {os.path.normpath(driver_dir)}: all downward")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
