#!/usr/bin/env python3
"""Plots docs/benchmark.csv: reads and writes per second against the baud
rate for the driver on Linux, the DLL under wine and the pyserial poller,
with the wire limit and the limit the driver's pauses allow.

    plot.py [CSV [PNG]]

Refuses (exit 1) to plot a figure above the wire limit: a line on which
something beats the wire is modelled or measured wrongly.
"""
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "docs", "benchmark.csv")
dst = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(src), "benchmark.png")

HOSTS = (("linux", "libdraxo.so on Linux", "o-"),
         ("wine", "DRAXO.dll under wine", "s-"),
         ("pyserial", "pyserial poller (no RTS, no pauses)", "^-"))

series = {}  # (op, host) -> {baud: per second}
wire = {"read": {}, "write": {}}
pauses = {"read": {}, "write": {}}
with open(src, newline="") as f:
    for row in csv.DictReader(f):
        if row["set"] != "rates":
            continue
        op, baud, rate = row["op"], int(row["baud"]), float(row["per_second"])
        limit = float(row["limit_per_second"])
        if max(rate, float(row["window_max"])) > limit:
            sys.exit("plot.py: %s %s at %d baud lies above the wire limit (%s > %.2f)"
                     % (row["host"], op, baud, row["window_max"], limit))
        series.setdefault((op, row["host"]), {})[baud] = rate
        wire[op][baud] = limit
        if row["pause_limit_per_second"]:
            pauses[op][baud] = float(row["pause_limit_per_second"])

fig, axes = plt.subplots(1, 2, figsize=(12, 5))
for ax, op, unit in ((axes[0], "read", "reads of 01M1"), (axes[1], "write", "writes of 01S1")):
    bauds = sorted(wire[op])
    if pauses[op] and any(pauses[op][b] < wire[op][b] - 1e-9 for b in pauses[op]):
        ax.plot(bauds, [wire[op][b] for b in bauds], "k--", label="wire limit")
        pb = sorted(pauses[op])
        ax.plot(pb, [pauses[op][b] for b in pb], "k:", label="limit with the driver's pauses")
    else:
        ax.plot(bauds, [wire[op][b] for b in bauds], "k--",
                label="wire limit (the driver's pause hides behind it)")
    for host, label, style in HOSTS:
        values = series.get((op, host))
        if values:
            b = sorted(values)
            ax.plot(b, [values[x] for x in b], style, label=label)
    ax.set_xticks(bauds)
    ax.set_xticklabels([str(b) for b in bauds])
    ax.set_xlim(0, bauds[-1] * 1.05)
    ax.set_ylim(0, max(wire[op].values()) * 1.08)
    ax.set_xlabel("baud rate (8N1)")
    ax.set_ylabel(unit + " per second")
    ax.set_title(op.capitalize() + "s, one line, rexsim --pace --delay 0")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize="small")
fig.tight_layout()
fig.savefig(dst, dpi=110)
print(dst)
