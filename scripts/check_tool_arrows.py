#!/usr/bin/env python3
"""Checks the includes of the programs on top of the driver (tools/, bench/
and the rig in testbed/), as check_include_arrows.py does inside driver/.

Each part may include its own files and the folders RULES gives it:

  tools/host     the host library: its own files and include/ (what a host
                 compiles against), nothing of the driver's folders and
                 nothing of the comm layer
  tools/draxo    the CLI: its own files, the host library and include/;
                 of the gateway only serve.h, its one entry, and only from
                 main.cpp
  tools/gateway  the gateway: its own files, the host library and include/;
                 nothing of the CLI
  tools/rexsim   the simulator: its own files, and of the host library
                 only the stamps and text chores (text_time.h)
  testbed        the rig the tests and the bench share: its own files, and
                 of the host library only its child processes
                 (child_process.h, sim_process.h)
  bench          the bench: its own files, the host library, include/, the
                 rig and the comm layer's one interface (it times a pause);
                 nothing of tests/ and nothing of the CLI

An include is looked for beside the file, then in the part's folders. One
found only elsewhere in the tree is an arrow the part may not take; one
found nowhere (a generated header) is left alone. Headers that include
each other, even through others, are a fault too.

  check_tool_arrows.py [ROOT]       check the tree (default: ..)
  check_tool_arrows.py --self-test  prove the check on small trees

Exits 0 when every include holds, 1 with one line per fault otherwise.
"""

import os
import re
import sys

from check_include_arrows import run_cases

# (part, folders it includes from, {file of another part: the one file
# that may include it, or None for any file of the part})
RULES = [
    ("tools/host", ["tools/host", "include"], {}),
    ("tools/draxo", ["tools/draxo", "tools/draxo/programs", "tools/host", "include"],
     {"tools/gateway/serve.h": "tools/draxo/main.cpp"}),
    ("tools/gateway", ["tools/gateway", "tools/gateway/sparkplug", "tools/host", "include"], {}),
    ("tools/rexsim", ["tools/rexsim"], {"tools/host/text_time.h": None}),
    ("testbed", ["testbed"],
     {"tools/host/child_process.h": None, "tools/host/sim_process.h": None}),
    ("bench", ["bench", "tools/host", "include", "testbed"], {"platform/comm/comm.h": None}),
]
# Where a file found outside a part's folders may stand.
TREE = ["driver", "include", "platform", "tools", "tests", "bench", "testbed"]
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp")

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def sources(root, top):
    """Paths (from root, with /) of every source under root/top."""
    found = []
    for base, dirs, files in os.walk(os.path.join(root, top)):
        dirs[:] = sorted(d for d in dirs if d != "build")
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/"))
    return found


def rule_of(path):
    best = None
    for rule in RULES:
        if path.startswith(rule[0] + "/") and (best is None or len(rule[0]) > len(best[0])):
            best = rule
    return best


def check(root):
    faults = []
    tree = set()
    for top in TREE:
        tree.update(sources(root, top))
    edges = {}
    for path in sorted(tree):
        rule = rule_of(path)
        if rule is None:
            continue
        part, folders, extra = rule
        edges[path] = []
        with open(os.path.join(root, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                where = f'{path}:{number}: #include "{target}"'
                beside = os.path.normpath(os.path.join(os.path.dirname(path), target)).replace(
                    os.sep, "/")
                candidates = [beside] + [f"{folder}/{target}" for folder in folders]
                hit = next((c for c in candidates if c in tree), None)
                if hit is None:
                    for file, only in extra.items():
                        if file == target or file.endswith("/" + target):
                            if only is None or only == path:
                                hit = file
                            else:
                                faults.append(f"{where}: only {only} of {part} includes {file}")
                                hit = ""
                            break
                if hit is None:
                    elsewhere = sorted(t for t in tree if t == target or t.endswith("/" + target))
                    if elsewhere:
                        faults.append(f"{where}: {part} may not include {elsewhere[0]}")
                    continue  # else generated, or found nowhere: not ours to judge
                if hit:
                    edges[path].append(hit)
    faults.extend(cycles(edges))
    return faults


def cycles(edges):
    """One fault for each cycle of includes, named from its first file."""
    faults, done, seen = [], set(), set()

    def walk(path, trail):
        if path in trail:
            ring = trail[trail.index(path):] + [path]
            key = frozenset(ring)
            if key not in seen:
                seen.add(key)
                faults.append(f"{ring[0]}: includes itself again: " + " -> ".join(ring))
            return
        if path in done:
            return
        for target in edges.get(path, []):
            walk(target, trail + [path])
        done.add(path)

    for path in sorted(edges):
        walk(path, [])
    return faults


def self_test():
    """Small trees, each with the verdict the check must give."""
    good = {
        "include/draxo/records.h": "",
        "driver/addressing/identifier_table.h": "",
        "platform/comm/comm.h": "",
        "platform/comm/posix/port_path.h": "",
        "tools/host/instance.h": '#include "draxo/records.h"\n',
        "tools/host/instance.cpp": '#include "instance.h"\n#include <vector>\n',
        "tools/draxo/options.h": '#include "instance.h"\n',
        "tools/draxo/commands.h": '#include "options.h"\n',
        "tools/draxo/detect.h": '#include "commands.h"\n',
        "tools/draxo/programs/backup.h": '#include "options.h"\n',
        "tools/draxo/main.cpp": '#include "backup.h"\n#include "serve.h"\n'
                                '#include "draxo_version.h"\n',
        "tools/gateway/serve.h": "",
        "tools/gateway/config.h": '#include "sparkplug/edge.h"\n',
        "tools/gateway/sparkplug/edge.h": '#include "instance.h"\n',
        "tools/rexsim/line.h": "",
        "testbed/gateway_rig.h": "",
        "tests/support/pty_pair.h": "",
        "bench/bench.cpp": '#include "gateway_rig.h"\n#include "comm/comm.h"\n'
                           '#include "instance.h"\n',
    }
    cases = [
        ("the parts as they stand", {}, None),
        ("the host library into the driver",
         {"tools/host/gate.cpp": '#include "addressing/identifier_table.h"\n'},
         "may not include driver/addressing/identifier_table.h"),
        ("the host library into the comm layer",
         {"tools/host/port.cpp": '#include "port_path.h"\n'},
         "may not include platform/comm/posix/port_path.h"),
        ("the CLI into the gateway", {"tools/draxo/line.cpp": '#include "config.h"\n'},
         "may not include tools/gateway/config.h"),
        ("the gateway's entry from another file of the CLI",
         {"tools/draxo/line.cpp": '#include "serve.h"\n'}, "only tools/draxo/main.cpp"),
        ("the gateway into the CLI", {"tools/gateway/store.h": '#include "options.h"\n'},
         "may not include tools/draxo/options.h"),
        ("the simulator's own name elsewhere", {"tools/gateway/store.h": '#include "line.h"\n'},
         "may not include tools/rexsim/line.h"),
        ("the bench into the tests", {"bench/bench.cpp": '#include "pty_pair.h"\n'},
         "may not include tests/support/pty_pair.h"),
        ("the bench into the CLI", {"bench/host_runs.h": '#include "options.h"\n'},
         "may not include tools/draxo/options.h"),
        ("two headers that include each other",
         {"tools/draxo/commands.h": '#include "options.h"\n#include "detect.h"\n'},
         "includes itself again"),
    ]
    return run_cases(check, good, cases)


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "..")
    if not os.path.isdir(os.path.join(root, "tools")):
        print(f"{root}: no tools/ folder", file=sys.stderr)
        return 2
    faults = check(root)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"include arrows of the tools of {os.path.normpath(root)}: all allowed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
