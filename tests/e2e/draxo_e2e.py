#!/usr/bin/env python3
"""End-to-end tests: draxo + libdraxo.so + rexsim on a pseudo-terminal.

Run by CTest as `draxo_e2e.py --bin BUILD/bin [TestClass ...]`.
"""
import grp
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = None


def draxo(*args, cwd=None, timeout=60, env=None):
    """Runs draxo; returns (exit status, stdout, stderr)."""
    p = subprocess.run([os.path.join(BIN, "draxo"), *args], capture_output=True, text=True,
                       cwd=cwd, timeout=timeout, env=env)
    return p.returncode, p.stdout, p.stderr


def wait_for(condition, what, timeout=15):
    """Waits until condition() holds; fails the test after `timeout` s."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {timeout} s for {what}")
        time.sleep(0.05)


def jsonl(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def short_free_link():
    """A path of at most 11 characters (the longest port name the driver
    takes) that names nothing yet, for rexsim --link."""
    for _ in range(1000):
        path = "/tmp/rx%04x" % random.randrange(0x10000)
        if not os.path.lexists(path):
            return path
    raise RuntimeError("no free /tmp/rxNNNN name")


class Sim:
    """rexsim on a pty, with its trace on a file and, on request, a journal."""

    def __init__(self, *args, journal=False):
        self.dir = tempfile.TemporaryDirectory(prefix="draxo-e2e-")
        self.trace_path = os.path.join(self.dir.name, "trace.txt")
        self.journal_path = os.path.join(self.dir.name, "journal.jsonl") if journal else None
        cmd = [os.path.join(BIN, "rexsim"), "--trace", "--exit-after", "300", *args]
        if journal:
            cmd += ["--journal", self.journal_path]
        self.trace_file = open(self.trace_path, "w")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.trace_file,
                                     text=True)
        path = self.proc.stdout.readline().strip()
        if not path:
            raise RuntimeError("rexsim printed no pty path")
        # The driver takes names of at most 11 characters.
        self.port = path if len(path) <= 11 else path[len("/dev/"):]

    def trace(self):
        """The trace without the time of day that starts each line."""
        with open(self.trace_path) as f:
            return re.sub(r"^\d\d:\d\d:\d\d\.\d{3} ", "", f.read(), flags=re.M)

    def trace_of(self, fn):
        """Runs fn() and returns (its result, the trace lines it caused)."""
        before = len(self.trace())
        result = fn()
        # The simulator writes its trace after it answered: wait until it
        # has been quiet for a moment (a loaded machine can take a while).
        size, quiet_since, deadline = -1, time.monotonic(), time.monotonic() + 3
        while time.monotonic() < deadline:
            now = len(self.trace())
            if now != size:
                size, quiet_since = now, time.monotonic()
            elif time.monotonic() - quiet_since >= 0.1:
                break
            time.sleep(0.02)
        return result, self.trace()[before:].splitlines()

    def journal(self):
        with open(self.journal_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.trace_file.close()
        self.dir.cleanup()


def hhmmss(text):
    """A controller's value text as the driver stores it."""
    if len(text) >= 6 and text[2] == "." and text[5] == ".":
        h, m, s = text.split(".")[:3]
        return float(int(h) * 10000 + int(m) * 100 + int(s))
    return float(text)


class PrefixGroups(unittest.TestCase):
    """Writes and reads of every prefix group reach the controller with the
    selectors of the segment gates in front, and read back what was written."""

    # (selects, gate, value written, value read back, request text)
    CASES = [
        ([], "01S1", "150", 150.0, "S1"),
        ([], "02S1", "80", 80.0, "S1"),
        ([], "01TR", "01:30:00", 13000.0, "TR"),
        (["0125=3"], "01RR", "12", 12.0, "PN03RR"),
        (["0125=4"], "01PE", "5", 5.0, "PN04PE"),
        (["0125=3", "0130=7"], "01LE", "200", 200.0, "PN03SN07LE"),
        (["0125=3", "0130=7"], "01TM", "01:30:00", 13000.0, "PN03SN07TM"),
        (["0125=2", "0135=5"], "01RE", "3", 3.0, "PN02TN05RE"),
        (["0125=2", "0135=16"], "01TF", "001030", 1030.0, "PN02TN16TF"),
        (["0141=2"], "01P1", "45", 45.0, "PO02P1"),
        (["0141=16"], "01OL", "5", 5.0, "PO16OL"),
        (["0149=1"], "01A1", "300", 300.0, "AN01A1"),
        (["0149=0"], "01A3", "40", 40.0, "AN00A3"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1,2", "--frozen")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_write_then_read_back(self):
        for selects, gate, value, expected, request in self.CASES:
            with self.subTest(gate=gate, selects=selects):
                sel = [a for s in selects for a in ("--select", s)]
                line = ["--port", self.sim.port, "--stations", "1,2", *sel]
                (rc, out, err), trace = self.sim.trace_of(
                    lambda: draxo("write", *line, f"{gate}={value}", "--format", "jsonl"))
                self.assertEqual(rc, 0, out + err)
                addr = gate[:2]
                self.assertTrue(any(f"> EOT {addr} STX {request}" in t for t in trace), trace)

                (rc, out, err), trace = self.sim.trace_of(
                    lambda: draxo("read", *line, gate, "--format", "jsonl"))
                self.assertEqual(rc, 0, out + err)
                self.assertIn(f"> EOT {addr} {request} ENQ", trace)
                [sample] = jsonl(out)
                self.assertEqual(sample["result"], 0)
                self.assertEqual(sample["value"], expected)


class SegmentSelection(unittest.TestCase):
    """A segment gate written in one run changes the requests that follow."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1", "--frozen")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_selectors_choose_the_request(self):
        for selects, request in [
            ([], "PN00SN00TM"),
            (["0130=2"], "PN00SN02TM"),
            (["0125=1", "0130=2"], "PN01SN02TM"),
            (["0130=16", "0125=9"], "PN09SN16TM"),
        ]:
            with self.subTest(selects=selects):
                sel = [a for s in selects for a in ("--select", s)]
                segments = [s.split("=")[0] for s in selects]
                (rc, out, err), trace = self.sim.trace_of(
                    lambda: draxo("read", "--port", self.sim.port, *sel, "01TM", *segments,
                                  "--format", "jsonl"))
                self.assertEqual(rc, 0, out + err)
                reads = [t for t in trace if t.startswith("> EOT 01 ") and t.endswith("ENQ")]
                # The segment gates themselves never reach the line.
                self.assertEqual(reads, [f"> EOT 01 {request} ENQ"])
                # A segment gate read back shows what this command set.
                rows = jsonl(out)[1:]
                self.assertEqual([(r["gate"], r["value"]) for r in rows],
                                 [(s.split("=")[0], int(s.split("=")[1])) for s in selects])

    def test_segment_write_in_a_write_list(self):
        (rc, out, err), trace = self.sim.trace_of(
            lambda: draxo("write", "--port", self.sim.port, "0125=4", "01RR=7", "0125=5",
                          "01RR=8"))
        self.assertEqual(rc, 0, out + err)
        writes = [t.split(" ETX")[0] for t in trace if " STX " in t and t.startswith(">")]
        self.assertEqual(writes, ["> EOT 01 STX PN04RR000007", "> EOT 01 STX PN05RR000008"])

    def test_segment_writes_that_would_do_nothing_are_refused(self):
        for items, says in [
            (["0130=17", "01TM=00:30:00"], "0 to 16"),
            (["01S1=150", "0125=2"], "0125=2 0130=3 01TM=00:30:00"),
            (["0125=2"], "--select 0125=N"),
            (["01TM=00:30:00", "0130=3"], "no item after it"),
        ]:
            with self.subTest(items=items):
                (rc, out, err), trace = self.sim.trace_of(
                    lambda: draxo("write", "--port", self.sim.port, *items))
                self.assertEqual(rc, 2, out + err)
                self.assertIn(says, err)
                self.assertEqual([t for t in trace if t.startswith(">")], [])

    def test_reading_a_segment_gate_needs_the_command_to_set_it(self):
        rc, out, err = draxo("read", "--port", self.sim.port, "01TM", "0125")
        self.assertEqual(rc, 2, out + err)
        self.assertIn("selector of the driver, not a value of the controller", err)


class WriteAddresses(unittest.TestCase):
    """A write goes out under exactly the selectors the command names, to an
    identifier that takes one, or nothing is sent; every output shows the
    address with its selectors."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1", "--frozen")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_refused_before_anything_is_sent(self):
        cases = [  # (arguments, what the refusal says)
            (["0125=2", "01TM=00:30:00"], "does not set SN of station 01: give 0130=N before it"),
            (["01TM=00:30:00"], "give 0125=N 0130=N before it"),
            (["01M1=5"], "M1 is read-only (measured value)"),
            (["01S1=5", "01ET=00:01:00"], "ET is read-only"),
            (["--select", "0125=1", "--select", "0125=2", "01RR=1"],
             "--select 0125=2: the selector PN of station 01 is already set"),
            (["--select", "0125=1", "0125=2", "01RR=1"], "is already set in this command"),
            (["0125=1", "0125=2", "01RR=1"], "0125=2: the selector PN of station 01"),
            (["--select", "0125", "01RR=1"], "--select 0125: expected SEGMENT-GATE=VALUE"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                (rc, out, err), trace = self.sim.trace_of(
                    lambda: draxo("write", "-p", self.sim.port, *args))
                self.assertEqual(rc, 2, out + err)
                self.assertIn(says, err)
                self.assertTrue(err.startswith("draxo: "), err)
                self.assertEqual([t for t in trace if t.startswith(">")], [])

    def test_every_output_shows_the_address(self):
        commands = {
            "write": ["write", "0125=2", "0130=3", "01TM=00:30:00", "01S1=7"],
            "read": ["read", "--select", "0125=2", "--select", "0130=3", "01TM", "01S1"],
            "poll": ["poll", "--count", "1", "--select", "0125=2", "--select", "0130=3", "01TM",
                     "01S1"],
        }
        for command, args in commands.items():
            for fmt in ("table", "csv", "jsonl"):
                with self.subTest(command=command, format=fmt):
                    (rc, out, err), trace = self.sim.trace_of(
                        lambda: draxo(*args, "-p", self.sim.port, "-f", fmt))
                    self.assertEqual(rc, 0, out + err)
                    requests = [t for t in trace if t.startswith("> EOT 01")]
                    self.assertTrue(any("PN02SN03TM" in t for t in requests), requests)
                    if fmt == "jsonl":
                        got = {r["gate"]: r["address"] for r in jsonl(out)}
                        self.assertEqual(got["01TM"], "01:PN02SN03TM")
                        self.assertEqual(got["01S1"], "01:S1")
                    elif fmt == "csv":
                        lines = out.splitlines()
                        self.assertTrue(lines[0].endswith(",detail,address"), lines[0])
                        self.assertTrue(any(l.startswith(command.replace("poll", "read") +
                                                         ",01TM,") and
                                            l.endswith(",01:PN02SN03TM") for l in lines), out)
                    else:
                        self.assertRegex(out, r"(?m)^GATE +ADDRESS +NAME +VALUE")
                        self.assertRegex(out, r"(?m)^01TM +01:PN02SN03TM +- +3000 \(00:30:00\)")


class Messages(unittest.TestCase):
    """Every refusal speaks with draxo's voice and names what caused it."""

    def test_refusals_name_their_cause(self):
        cases = [  # (arguments, what standard error says)
            (["reed", "01M1"], "draxo: unknown command 'reed'; did you mean 'read'?"),
            (["scna"], "did you mean 'scan'?"),
            (["read", "--bauds", "9600", "01M1"],
             "draxo: unknown option --bauds for draxo read; did you mean --baud?"),
            (["backup", "--resum", "x.csv"], "did you mean --resume?"),
            (["read", "-p", "pts/0"], "draxo: no gates: give the gates"),
            (["write", "-p", "pts/0", "--select", "0125"], "draxo: nothing to write"),
            (["read", "-p", "pts/0", "--trace-file", "/nonexistent/t.txt", "01M1"],
             "draxo: --trace-file /nonexistent/t.txt: cannot write to it"),
            (["read", "-p", "pts/0", "--baud"], "draxo: "),
            ([], "draxo: "),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                rc, out, err = draxo(*args)
                self.assertEqual(rc, 2, out + err)
                self.assertIn(says, err)
                self.assertTrue(err.startswith("draxo: "), err)
                self.assertNotIn("Run with --help", err)

    def test_help_explains_the_result_numbers(self):
        rc, out, err = draxo("--help")
        self.assertEqual(rc, 0, err)
        self.assertIn("'failed 1' the driver's result 1", out)
        self.assertIn("'failed 2' the driver's result 2", out)


class Habits(unittest.TestCase):
    """What users of serial tools type: short options, 8N1, letters and any
    case, --once, hh.mm.ss, a list of identifiers, a scan that says who
    answered."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1,2", "--frozen", "--stop-bits", "2")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_accepted_forms(self):
        port = self.sim.port
        cases = [  # (arguments, rows expected, what goes out)
            (["read", "-p", port, "-b", "9600", "-s", "1,2", "-t", "100", "--frame", "8N2",
              "-f", "jsonl", "01S1", "02S1"], 2, None),
            (["read", "-p", port, "--parity", "N", "--stop-bits", "2", "-f", "JSONL", "01S1"], 1,
             None),
            (["read", "-p", port, "--frame", "8n2", "-f", "Jsonl",
              "01M1"], 1, None),
            (["poll", "-p", port, "--frame", "8N2", "--once", "-f", "jsonl", "01M1", "02M1"], 2,
             None),
            (["write", "-p", port, "--frame", "8N2", "-f", "jsonl", "0125=1", "0130=2",
              "01TM=01.30.00"], 3, "01 STX PN01SN02TM01.30.00"),
        ]
        for args, rows, sent in cases:
            with self.subTest(args=args):
                (rc, out, err), trace = self.sim.trace_of(lambda: draxo(*args))
                self.assertEqual(rc, 0, out + err)
                self.assertEqual(len(jsonl(out)), rows, out)
                if sent:
                    self.assertIn(sent, [t.split(" ETX")[0][len("> EOT "):] for t in trace
                                         if t.startswith("> EOT")])

    def test_refused_forms(self):
        cases = [
            (["read", "-p", "pts/0", "--frame", "8X1", "01M1"], "--frame 8X1: parity 'X'"),
            (["read", "-p", "pts/0", "--frame", "9N1", "01M1"], "--frame 9N1: give data bits"),
            (["read", "-p", "pts/0", "--frame", "8N1", "--parity", "odd", "01M1"], "--frame"),
            (["read", "-p", "pts/0", "--parity", "Q", "01M1"], "--parity Q"),
            (["read", "-p", "pts/0", "-f", "xml", "01M1"], "--format xml"),
            (["poll", "-p", "pts/0", "--once", "--count", "3", "01M1"], "--once"),
            (["write", "-p", "pts/0", "0125=1", "0130=1", "01TM=1.30"], "hh.mm.ss"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                rc, out, err = draxo(*args)
                self.assertEqual(rc, 2, out + err)
                self.assertIn(says, err)

    def test_ids(self):
        rc, out, err = draxo("ids", "-f", "jsonl")
        self.assertEqual(rc, 0, err)
        ids = {r["identifier"]: r for r in jsonl(out)}
        self.assertEqual(len(ids), 62)  # the table's 68 entries less 6 placeholders
        self.assertEqual((ids["M1"]["writable"], ids["M1"]["note"]),
                         (False, "read-only: measured value"))
        self.assertEqual((ids["TM"]["selectors"], ids["TM"]["time"], ids["TM"]["writable"]),
                         (["PN", "SN"], True, True))
        self.assertEqual(ids["P1"]["selectors"], ["PO"])
        rc, out, err = draxo("ids")
        self.assertRegex(out, r"(?m)^32 +TM +PN, SN +yes +yes$")

    def test_scan_lists_who_answered(self):
        rc, out, err = draxo("scan", "-p", self.sim.port, "--frame", "8N2", "-t", "20")
        self.assertEqual(rc, 0, err)
        rows = [l.split()[0] for l in out.splitlines()[1:]]
        self.assertEqual(rows, ["01M1", "02M1"])
        self.assertIn("answering: 1,2", err)
        # At the wrong frame nobody answers, and draxo says what to try.
        rc, out, err = draxo("scan", "-p", self.sim.port, "-t", "10")
        self.assertEqual(rc, 1, err)
        # Only what answered badly is listed, not sixteen silent addresses.
        self.assertTrue(all("something answered, but not well" in l
                            for l in out.splitlines()[1:]), out)
        self.assertIn("no station answered at 9600 baud 8N1", err)
        self.assertIn("--detect tries them all", err)


class DeadStation(unittest.TestCase):
    """A declared station that the simulator does not answer for."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_read_gives_no_answer_after_four_attempts(self):
        start = time.monotonic()
        (rc, out, err), trace = self.sim.trace_of(
            lambda: draxo("read", "--port", self.sim.port, "--stations", "1,5", "--timeout", "30",
                          "05M1", "01M1", "--format", "jsonl"))
        elapsed = time.monotonic() - start
        self.assertEqual(rc, 1, out + err)
        dead, alive = jsonl(out)
        self.assertEqual((dead["gate"], dead["result"], dead["status"], dead["cause"]),
                         ("05M1", 2, "failed 2", "no answer"))
        self.assertIn("retry 4 '05M1'", dead["detail"])
        self.assertIsNone(dead["value"])
        self.assertEqual(alive["result"], 0)
        self.assertEqual(len([t for t in trace if t.startswith("> EOT 05 M1 ENQ")]), 4)
        self.assertLess(elapsed, 10)

    def test_poll_demotes_the_dead_station_and_keeps_the_live_one(self):
        rc, out, err = draxo("poll", "--port", self.sim.port, "--stations", "1,5", "--timeout",
                             "20", "--interval", "20", "--count", "30", "01M1", "05M1",
                             "--format", "jsonl")
        self.assertEqual(rc, 1, err)
        samples = jsonl(out)
        live = [s for s in samples if s["gate"] == "01M1"]
        dead = [s for s in samples if s["gate"] == "05M1" and s["status"] != "not read"]
        skipped = [s for s in samples if s["gate"] == "05M1" and s["status"] == "not read"]
        self.assertEqual(len(live), 30)
        self.assertTrue(all(s["result"] == 0 for s in live))
        self.assertTrue(all(s["result"] == 2 and s["cause"] == "no answer" for s in dead))
        # Three silent rounds, then probes every 10th and 20th round; every
        # other round has its row, with its cause.
        self.assertLess(len(dead), 8)
        self.assertEqual(len(dead) + len(skipped), 30)
        self.assertTrue(all(s["result"] is None and s["cause"].startswith("station 05 offline")
                            for s in skipped))
        self.assertEqual(err.count("station 05 offline"), 1, err)


class FaultInjection(unittest.TestCase):
    """On a line with faults every value the tool reports as good is one
    the simulator sent for that gate."""

    def test_good_reads_carry_sent_values(self):
        # Late answers come within the reply time-out here. An answer later
        # than the time-out can land in the wait for the next request, and a
        # reply names no station: "S1 0080.0" from station 2 then reads as
        # station 1's S1. No host can tell; that case is left out on purpose.
        sim = Sim("--stations", "1,2", "--frozen", "--seed", "11", "--faults", "0.03",
                  "--late-ms", "40", journal=True)
        try:
            # Distinct values, so that a reply taken for the wrong gate shows.
            rc, out, err = draxo("write", "--port", sim.port, "01S1=150", "02S1=80", "0149=0",
                                 "01A1=300")
            self.assertEqual(rc, 0, out + err)
            gates = {"01M1": (1, "M1"), "01S1": (1, "S1"), "02S1": (2, "S1"),
                     "01TM": (1, "PN00SN00TM"), "01A1": (1, "AN00A1")}
            rc, out, err = draxo("poll", "--port", sim.port, "--timeout", "60", "--interval",
                                 "0", "--count", "60", *gates, "--format", "jsonl", timeout=240)
            samples = jsonl(out)
            journal = sim.journal()
        finally:
            sim.close()
        sent = {}
        for rec in journal:
            if rec.get("value") is not None:
                sent.setdefault((rec["addr"], rec["text"]), set()).add(hhmmss(rec["value"]))
        self.assertEqual(len(sent[(1, "S1")] & sent[(2, "S1")]), 0)
        good = [s for s in samples if s["result"] == 0]
        failed = [s for s in samples if s["result"] != 0]
        self.assertEqual(len(samples), 60 * len(gates))
        self.assertGreater(len(good), len(samples) // 2)
        for s in good:
            self.assertIn(s["value"], sent.get(gates[s["gate"]], set()), s)
        # Faults were drawn, and never reported as values.
        self.assertTrue(any(r.get("fault") for r in journal))
        self.assertEqual(rc, 1 if failed else 0)


class StrayCharacters(unittest.TestCase):
    """A character in front of an answer, as an RS-485 line makes when a
    controller turns its driver on, ends an attempt; the answer behind it,
    20 ms after the request and well inside the reply time-out, must not be
    taken by the next gate's request. Station 5 does not exist: nothing may
    confirm or read it."""

    def run_against(self, stray_byte, *args):
        sim = Sim("--stations", "1,2", "--frozen", "--delay", "20", "--stray", "1",
                  "--stray-byte", stray_byte, journal=True)
        try:
            (rc, out, err), trace = sim.trace_of(
                lambda: draxo(*args[:1], "--port", sim.port, "--stations", "1,2,5",
                              "--timeout", "100", *args[1:], "--format", "jsonl"))
            journal = sim.journal()
        finally:
            sim.close()
        return rc, {r["gate"]: r for r in jsonl(out)}, err, trace, journal

    def test_a_stray_byte_before_an_ack_confirms_no_other_write(self):
        rc, rows, err, trace, journal = self.run_against("0x00", "write", "01S1=150",
                                                         "05S1=222")
        self.assertEqual(rc, 1, err)
        self.assertTrue(any("[stray]" in t for t in trace), trace)
        self.assertNotEqual(rows["05S1"]["result"], 0, rows)
        # Station 1 stored the value, though every ACK came behind a stray
        # character.
        self.assertIn({"addr": 1, "text": "S1", "write": "000150"},
                      [{k: r[k] for k in ("addr", "text", "write")} for r in journal
                       if "write" in r])

    def test_a_stray_nak_before_a_reply_stores_nothing_for_another_gate(self):
        rc, rows, err, trace, journal = self.run_against("0x15", "read", "01S1", "05S1",
                                                         "01M1")
        self.assertEqual(rc, 1, err)
        self.assertEqual(rows["05S1"]["result"], 2, rows)
        self.assertIsNone(rows["05S1"]["value"])
        sent = {(r["addr"], r["text"]): hhmmss(r["value"]) for r in journal
                if r.get("value") is not None}
        for gate, text in (("01S1", "S1"), ("01M1", "M1")):
            # A retry may take an earlier attempt's reply: the same request's.
            if rows[gate]["result"] == 0:
                self.assertEqual(rows[gate]["value"], sent[(1, text)], rows)

    def test_good_values_on_a_line_with_strays(self):
        # Now and then a stray character: every value reported as good is
        # the gate's own, every write confirmed was stored.
        sim = Sim("--stations", "1,2", "--frozen", "--delay", "10", "--stray", "0.25",
                  "--stray-byte", "0x15", "--seed", "5", journal=True)
        try:
            results = []
            for value in range(150, 156):
                rc, out, err = draxo("write", "--port", sim.port, "--timeout", "100",
                                     "--stations", "1,2,5", f"01S1={value}",
                                     f"02S1={value - 100}", "05S1=1", "--format", "jsonl")
                results += jsonl(out)
                rc, out, err = draxo("read", "--port", sim.port, "--timeout", "100",
                                     "--stations", "1,2,5", "01S1", "02S1", "05S1",
                                     "--format", "jsonl")
                results += [dict(r, written=value) for r in jsonl(out)]
            journal = sim.journal()
        finally:
            sim.close()
        stored = {(r["addr"], r["write"]) for r in journal if "write" in r}
        sent = {}
        for r in journal:
            if r.get("value") is not None:
                sent.setdefault((r["addr"], r["text"]), set()).add(hhmmss(r["value"]))
        self.assertTrue(sent.get((1, "S1")), journal)
        self.assertFalse(sent[(1, "S1")] & sent.get((2, "S1"), set()))
        good = [r for r in results if r["result"] == 0]
        self.assertGreater(len(good), len(results) // 3)
        for r in results:
            if r["gate"] == "05S1":
                self.assertNotEqual(r["result"], 0, r)
        for r in good:
            station = int(r["gate"][:2])
            if "written" in r:
                self.assertIn(r["value"], sent[(station, "S1")], r)
            else:
                self.assertIn((station, "%06d" % int(r["value"])), stored, r)


class InitFileAndScan(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1,2", "--frozen")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_user_init_files_are_left_alone(self):
        with tempfile.TemporaryDirectory() as cwd:
            mine = os.path.join(cwd, "DRAXO01.INT")
            with open(mine, "w") as f:
                f.write("9 = P200\n")
            rc, out, err = draxo("read", "--port", self.sim.port, "--stations", "1", "01M1",
                                 cwd=cwd)
            self.assertEqual(rc, 0, out + err)
            self.assertEqual(os.listdir(cwd), ["DRAXO01.INT"])
            with open(mine) as f:
                self.assertEqual(f.read(), "9 = P200\n")

    def test_init_file_option(self):
        with tempfile.TemporaryDirectory() as d:
            init = os.path.join(d, "plant.int")
            with open(init, "w") as f:
                f.write("# line 1 of the plant\nIFG = 5\n\n2 = P200\n")
            (rc, out, err), trace = self.sim.trace_of(
                lambda: draxo("read", "--port", self.sim.port, "--init", init, "02M1", "01M1"))
            self.assertEqual(rc, 2, out + err)
            self.assertIn("gate 01M1: station 01 is not declared by the init file", err)
            self.assertEqual(trace, [])
            rc, out, err = draxo("read", "--port", self.sim.port, "--init", init, "02M1")
            self.assertEqual(rc, 0, out + err)

    def test_bad_init_file_lines_are_named(self):
        with tempfile.TemporaryDirectory() as d:
            init = os.path.join(d, "plant.int")
            with open(init, "w") as f:
                f.write("IFG = 5\n1 = p200\n; old style\n2 = P200\n")
            rc, out, err = draxo("read", "--port", self.sim.port, "--init", init, "02M1")
            self.assertEqual(rc, 2, out + err)
            self.assertIn(f"{init}:2: write P200 in upper case", err)
            self.assertIn(f"{init}:3: not an init-file line", err)

    def test_scan_finds_the_stations_and_writes_an_init_file(self):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "DRAXO.INT")
            rc, out, err = draxo("scan", "--port", self.sim.port, "--timeout", "20",
                                 "--write-init", target, "--format", "jsonl")
            self.assertEqual(rc, 0, err)
            answering = [s["gate"] for s in jsonl(out) if s["result"] == 0]
            self.assertEqual(answering, ["01M1", "02M1"])
            with open(target) as f:
                self.assertEqual(f.read(), "1 = P200\n2 = P200\n")

    def test_scan_keeps_an_existing_init_file(self):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "DRAXO.INT")
            with open(target, "w") as f:
                f.write("IFG = 40\n7 = P200\n")
            (rc, out, err), trace = self.sim.trace_of(
                lambda: draxo("scan", "--port", self.sim.port, "--timeout", "20",
                              "--write-init", target))
            self.assertEqual(rc, 2, err)
            self.assertIn("--force", err)
            self.assertEqual(trace, [])  # refused before anything was sent
            rc, out, err = draxo("scan", "--port", self.sim.port, "--timeout", "20",
                                 "--write-init", target, "--force")
            self.assertEqual(rc, 0, err)
            with open(target) as f:
                self.assertEqual(f.read(), "IFG = 40\n1 = P200\n2 = P200\n")

    def test_scan_writes_nothing_when_no_station_answers(self):
        sim = Sim("--stations", "9", "--frozen")
        try:
            with tempfile.TemporaryDirectory() as d:
                target = os.path.join(d, "DRAXO.INT")
                rc, out, err = draxo("scan", "--port", sim.port, "--timeout", "10",
                                     "--stations", "0-3", "--write-init", target)
                self.assertEqual(rc, 2, err)  # scan takes no station list
                rc, out, err = draxo("scan", "--port", sim.port, "--timeout", "10",
                                     "--write-init", target)
                self.assertEqual(rc, 0, err)  # 9 answers
                os.remove(target)
        finally:
            sim.close()
        # A line where nothing answers.
        master, slave = os.openpty()
        try:
            with tempfile.TemporaryDirectory() as d:
                target = os.path.join(d, "DRAXO.INT")
                rc, out, err = draxo("scan", "--port", os.ttyname(slave), "--timeout", "10",
                                     "--write-init", target)
                self.assertEqual(rc, 1, err)
                self.assertIn("not written", err)
                self.assertFalse(os.path.exists(target))
        finally:
            os.close(master)
            os.close(slave)


class UsageAndStartup(unittest.TestCase):
    """Mistakes end with status 2 and a message, before anything is sent."""

    CASES = [
        (["read", "--port", "/dev/serial/by-id/usb-none-of-these-if00", "01M1"],
         "does not exist"),
        (["read", "--port", "pts/987654", "01M1"], "no such device: /dev/pts/987654"),
        (["read", "01M1"], "--port"),
        (["read", "--port", "pts/0", "--parity", "weird", "01M1"], "parity"),
        (["read", "--port", "pts/0", "--baud", "115200", "01M1"], "65535"),
        (["read", "--port", "pts/0", "--timeout", "0", "01M1"], "time-out"),
        (["read", "--port", "pts/0", "--timeout", "60001", "01M1"], "1 to 60000 ms"),
        (["read", "--port", "pts/0", "--ifg", "60001", "01M1"], "0 to 60000 ms"),
        (["read", "--port", "pts/0", "--stations", "1,16", "01M1"], "0 to 15"),
        (["read", "--port", "pts/0", "--stations", "2-3", "01M1"], "not declared"),
        (["read", "--port", "pts/0", "--format", "xml", "01M1"], "--format xml"),
        (["read", "--port", "no/such/tty", "01M1"], "cannot open port"),
        (["read", "--port", "pts/0", "01S1=5"], "is a write item"),
        (["read", "--port", "pts/0", "01@@"], "placeholder"),
        (["read", "--port", "pts/0", "1M1"], "two digits"),
        (["read", "--port", "pts/0", "0125"], "selector of the driver"),
        (["write", "--port", "pts/0", "01S1"], "GATE=VALUE"),
        (["write", "--port", "pts/0", "01S1=150.7"], "--truncate"),
        (["write", "--port", "pts/0", "01TM=1:30"], "hh:mm:ss"),
        (["write", "--port", "pts/0", "01TM=1.5"], "hh:mm:ss"),
        (["write", "--port", "pts/0", "01S1=1000000"], "out of range"),
        (["read", "--port", "pts/0", "--driver", "/nonexistent/libdraxo.so", "01M1"],
         "cannot load"),
        (["frobnicate"], ""),
    ]

    def test_usage_errors(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                rc, out, err = draxo(*args)
                self.assertEqual(rc, 2, out + err)
                self.assertIn(message, err)

    def test_bad_values_stop_every_write(self):
        sim = Sim("--stations", "1", "--frozen")
        try:
            for value in ["abc", "nan", "inf", "1e", "01:61:00", "1:30", "1.5"]:
                with self.subTest(value=value):
                    (rc, out, err), trace = sim.trace_of(
                        lambda: draxo("write", "--port", sim.port, "01S1=100",
                                      f"01TR={value}"))
                    self.assertEqual(rc, 2, out + err)
                    # Not even the good first write went out.
                    self.assertEqual([t for t in trace if t.startswith(">")], [])
        finally:
            sim.close()


def port_name(path):
    """The short name the driver takes for a pty path."""
    return path if len(path) <= 11 else path[len("/dev/"):]


class PortDiagnosis(unittest.TestCase):
    """A port that does not open says why, and nothing is sent."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1", "--frozen")
        cls.path = "/dev/" + cls.sim.port if not cls.sim.port.startswith("/") else cls.sim.port

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_permission_denied_names_owner_group_and_the_change(self):
        # The tests run as root, whom permissions do not stop: draxo runs as
        # nobody against the simulator's device node, owned as each case says.
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv")
        dialout = grp.getgrnam("dialout").gr_gid
        cases = [  # (group id, mode, what it says, what it must not say)
            (dialout, 0o660, ["is owned by root and belongs to group dialout (crw-rw----)",
                              "usermod -aG dialout nobody"], []),
            (0, 0o600, ["is owned by root and belongs to group root (crw-------)",
                        "the group may not read and write it",
                        "sudo chgrp dialout " + self.path + " && sudo chmod 660"], ["usermod"]),
            (0, 0o660, ["do not join group root", "sudo chgrp dialout"], ["usermod"]),
        ]
        st = os.stat(self.path)
        for gid, mode, says, never in cases:
            with self.subTest(mode=oct(mode), gid=gid):
                try:
                    os.chown(self.path, 0, gid)
                    os.chmod(self.path, mode)
                    p = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                        "--clear-groups", os.path.join(BIN, "draxo"), "read",
                                        "--port", self.sim.port, "01M1"],
                                       capture_output=True, text=True, timeout=60)
                finally:
                    os.chown(self.path, st.st_uid, st.st_gid)
                    os.chmod(self.path, st.st_mode & 0o7777)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn("permission denied: " + self.path, p.stderr)
                for part in says:
                    self.assertIn(part, p.stderr)
                for part in never:
                    self.assertNotIn(part, p.stderr)

    def test_busy_port_names_its_holder(self):
        holder = subprocess.Popen([os.path.join(BIN, "draxo"), "poll", "--port", self.sim.port,
                                   "--interval", "100", "--seconds", "20", "--format", "csv",
                                   "01M1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        try:
            holder.stdout.readline()  # the csv header: the port is open
            holder.stdout.readline()
            rc, out, err = draxo("read", "--port", self.sim.port, "01M1")
        finally:
            holder.terminate()
            holder.wait(10)
            holder.stdout.close()
        self.assertEqual(rc, 2, out + err)
        self.assertIn(f"held by another program: {self.path}", err)
        self.assertIn(f"pid {holder.pid} (draxo)", err)

    def test_no_such_device_and_not_a_serial_device(self):
        rc, out, err = draxo("read", "--port", "ttyUSB97", "01M1")
        self.assertEqual(rc, 2, out + err)
        self.assertIn("no such device: /dev/ttyUSB97 (port ttyUSB97)", err)
        plain = f"/tmp/dx{os.getpid() % 1000}"  # a name the driver takes
        with open(plain, "w"):
            pass
        try:
            rc, out, err = draxo("read", "--port", plain, "01M1")
        finally:
            os.remove(plain)
        self.assertEqual(rc, 2, out + err)
        self.assertIn(f"{plain} is not a serial device", err)

    def test_a_long_link_is_resolved_for_the_driver(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "line-one-of-the-plant")
            os.symlink(self.path, link)
            rc, out, err = draxo("read", "--port", link, "01M1", "--format", "jsonl")
            self.assertEqual(rc, 0, out + err)
            self.assertIn(f"{link} is {self.path}: the driver opens it as {self.path[5:]}", err)
            self.assertEqual(jsonl(out)[0]["result"], 0)


class Trace(unittest.TestCase):
    """--trace shows what the simulator saw, both ways."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1", "--frozen")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_trace_to_stderr_and_to_a_file(self):
        (rc, out, err), sim_trace = self.sim.trace_of(
            lambda: draxo("write", "--port", self.sim.port, "--trace", "0125=3", "01RR=7"))
        self.assertEqual(rc, 0, out + err)
        lines = [l for l in err.splitlines() if l.startswith("trace ")]
        decoded = [re.sub(r"^trace \d\d:\d\d:\d\d\.\d\d\d ", "", l).split("  [")[0]
                   for l in lines]
        self.assertEqual(decoded, ["> EOT 01 STX PN03RR000007 ETX bcc=19 ok", "< ACK"])
        self.assertIn("[04 30 31 02 50 4e 30 33 52 52 30 30 30 30 30 37 03 19]", lines[0])
        self.assertTrue(any(t.startswith("> EOT 01 STX PN03RR000007 ETX bcc=19 ok")
                            for t in sim_trace), sim_trace)

        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "line.trace")
            rc, out, err = draxo("read", "--port", self.sim.port, "--trace-file", path, "01S1")
            self.assertEqual(rc, 0, out + err)
            self.assertNotIn("trace ", err)
            with open(path) as f:
                traced = f.read().splitlines()
        self.assertRegex(traced[0], r"^\d\d:\d\d:\d\d\.\d\d\d > EOT 01 S1 ENQ  \[04 30 31 53 31 05\]$")
        self.assertRegex(traced[1], r"^\d\d:\d\d:\d\d\.\d\d\d < STX S1 \S+ ETX bcc=[0-9a-f]{2} ok  \[")
        self.assertRegex(traced[2], r"> EOT  \[04\]$")


class Formats(unittest.TestCase):
    """info and demo honour --format; -q keeps standard error to errors."""

    def test_info_formats(self):
        rc, out, err = draxo("info", "--format", "jsonl")
        self.assertEqual(rc, 0, err)
        [info] = jsonl(out)
        self.assertEqual(info["defaultLine"], {"baud": 9600, "dataBits": 8, "parity": "none",
                                               "stopBits": 1})
        self.assertEqual(info["build"], "64-bit Linux build (libdraxo.so)")
        rc, out, err = draxo("info", "--format", "csv")
        self.assertEqual(rc, 0, err)
        header, row = out.splitlines()
        self.assertTrue(header.startswith("driver,build,vendor,product"))
        self.assertIn(",9600,8,none,1,", row)
        rc, out, err = draxo("info")
        self.assertIn("(32-bit driver)", out)  # the driver's own banner, kept
        self.assertIn("loaded: 64-bit Linux build (libdraxo.so)", out)

    def test_quiet(self):
        sim = Sim("--stations", "1", "--frozen")
        try:
            rc, out, err = draxo("read", "--port", sim.port, "01TM")
            self.assertIn("draxo: note: 01TM is addressed as PN00SN00TM", err)
            rc, out, err = draxo("read", "--port", sim.port, "-q", "01TM", "--format", "csv")
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(len(out.splitlines()), 2)
        finally:
            sim.close()


class LiveTable(unittest.TestCase):
    """The live poll table at 80 x 24 with nine gates neither wraps nor
    scrolls: one header, however many frames were drawn."""

    def test_nine_gates_at_80_by_24(self):
        if not shutil.which("tmux"):
            self.skipTest("needs tmux")
        sim = Sim("--stations", "1,2,3")
        session = f"draxo-e2e-{os.getpid()}"
        try:
            gates = ["oven1=01M1", "set1=01S1", "01TR", "02M1", "02S1", "03M1", "03S1", "05M1",
                     "zone5=05S1"]
            cmd = " ".join([os.path.join(BIN, "draxo"), "poll", "--port", sim.port,
                            "--stations", "1-3,5", "--interval", "200", "--timeout", "30",
                            *gates, "; sleep 60"])
            subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "80", "-y", "24",
                            cmd], check=True)
            # Until station 5 is shown offline and a dozen rounds were drawn.
            deadline = time.monotonic() + 60
            while True:
                screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session, "-S", "-"],
                                        capture_output=True, text=True, check=True).stdout
                drawn = re.search(r"round (\d+)", screen)
                if ("05 OFFLINE" in screen and drawn and int(drawn.group(1)) >= 12) or \
                        time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            history = subprocess.run(["tmux", "display", "-p", "-t", session,
                                      "#{history_size}"], capture_output=True, text=True,
                                     check=True).stdout.strip()
        finally:
            subprocess.run(["tmux", "kill-session", "-t", session], stderr=subprocess.DEVNULL)
            sim.close()
        lines = screen.splitlines()
        self.assertEqual(history, "0", screen)
        self.assertEqual(sum(1 for l in lines if l.startswith("GATE ")), 1, screen)
        self.assertTrue(all(len(l) < 80 for l in lines), screen)
        for gate in ["01M1", "01S1", "01TR", "02M1", "02S1", "03M1", "03S1", "05M1", "05S1"]:
            self.assertTrue(any(l.startswith(gate) for l in lines), gate + "\n" + screen)
        self.assertIn("05 OFFLINE", screen)


class PortDown(unittest.TestCase):
    """While the port is down poll neither spins nor uses up its rounds."""

    def test_a_dead_line_costs_no_cpu_and_rounds_wait_for_the_back_off(self):
        # Through a link of its own that rexsim removes when it ends: the
        # pty's own /dev/pts number may go to another program's pty at
        # once, and poll would then talk to that program.
        link = short_free_link()
        sim = Sim("--stations", "1", "--link", link)
        with tempfile.TemporaryFile() as out:
            p = subprocess.Popen([os.path.join(BIN, "draxo"), "poll", "--port", link,
                                  "--interval", "0", "--count", "200000", "--timeout", "20",
                                  "--format", "jsonl", "01M1"], stdout=out,
                                 stderr=subprocess.PIPE, text=True)
            wait_for(lambda: os.fstat(out.fileno()).st_size > 0, "poll's first row")
            sim.close()  # the line dies
            # Until its gate has been not read three times: at the loss,
            # then at the failed attempts to reopen the port 1 and 2 s on.
            start = time.monotonic()
            wait_for(lambda: os.pread(out.fileno(), 1 << 20, 0).count(b'"not read"') >= 3,
                     "three rows not read", 30)
            waited = time.monotonic() - start
            self.assertIsNone(p.poll(), "poll ended although its rounds cannot have run")
            p.send_signal(signal.SIGINT)
            _, status, usage = os.wait4(p.pid, 0)
            err = p.stderr.read()
            p.stderr.close()
            out.seek(0)
            rows = jsonl(out.read().decode())
        self.assertEqual(os.waitstatus_to_exitcode(status), 1, err)
        # Seconds of a dead line: a few reads, then reopening with back-off
        # (1, 2, 4 s), not a core's worth of waiting.
        self.assertGreater(waited, 2.5, rows[-5:])
        self.assertLess(usage.ru_utime + usage.ru_stime, 1.5, err)
        down = [r for r in rows if r["status"] == "not read"]
        self.assertGreaterEqual(len(down), 2, rows[-5:])
        self.assertLessEqual(len(down), 4, rows[-5:])
        self.assertTrue(all(r["cause"].startswith("port down") for r in down))
        self.assertIn("cannot be reopened", err)
        self.assertIn("not run (port down)", err)


class Housekeeping(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1,5")  # 7 stays silent

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_stale_init_folders_of_dead_processes_are_removed(self):
        with tempfile.TemporaryDirectory() as tmp:
            stale = os.path.join(tmp, "draxo-init-2147483646-12345")
            os.mkdir(stale)
            with open(os.path.join(stale, "DRAXO01.INT"), "w") as f:
                f.write("1 = P200\n")
            rc, out, err = draxo("read", "--port", self.sim.port, "01M1",
                                 env={**os.environ, "TMPDIR": tmp})
            self.assertEqual(rc, 0, out + err)
            self.assertEqual(os.listdir(tmp), [])

    def test_an_overrun_of_the_interval_is_said_once(self):
        rc, out, err = draxo("poll", "--port", self.sim.port, "--interval", "5", "--count", "4",
                             "--timeout", "20", "01M1", "07M1", "--format", "csv")
        self.assertEqual(rc, 1, err)
        self.assertEqual(err.count("longer than --interval 5 ms"), 1, err)
        self.assertRegex(err, r"a round took \d+ ms")

    def test_station_ranges(self):
        rc, out, err = draxo("read", "--port", self.sim.port, "--stations", "0-3,5", "01M1",
                             "05M1", "--format", "jsonl")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual([r["result"] for r in jsonl(out)], [0, 0])


class Demo(unittest.TestCase):

    def test_demo_runs_and_stops_its_simulator(self):
        with tempfile.TemporaryDirectory() as d:
            # The simulator behind a wrapper that notes its process id.
            pidfile = os.path.join(d, "pid")
            wrapper = os.path.join(d, "rexsim")
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\necho $$ > {pidfile}\nexec {os.path.join(BIN, 'rexsim')} \"$@\"\n")
            os.chmod(wrapper, 0o755)
            rc, out, err = draxo("demo", "--seconds", "1", "--rexsim", wrapper, timeout=60)
            self.assertEqual(rc, 0, out + err)
            self.assertIn("PN01SN02TM", out)
            self.assertIn("Done.", out)
            rc, out, err = draxo("demo", "--seconds", "1", "--rexsim", wrapper, "--format",
                                 "jsonl", timeout=60)
            self.assertEqual(rc, 0, out + err)
            rows = jsonl(out)  # nothing but jsonl on standard output
            self.assertIn({"gate": "01TM", "value": 3000.0, "hms": "00:30:00"},
                          [{k: r.get(k) for k in ("gate", "value", "hms")} for r in rows])
            with open(pidfile) as f:
                pid = int(f.read())
            self.assertFalse(os.path.exists(f"/proc/{pid}"), "the simulator is still running")


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bin":
        sys.exit("usage: draxo_e2e.py --bin BUILD/bin [TestClass ...]")
    BIN = args[1]
    unittest.main(argv=[sys.argv[0], "-v", *args[2:]])
