#!/usr/bin/env python3
"""End-to-end tests of program backups and line settings: draxo backup,
restore, diff and scan --detect with libdraxo.so against rexsim on a pty.

Run by CTest as `programs_e2e.py --bin BUILD/bin [TestClass ...]`.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import draxo_e2e as base  # noqa: E402  (the shared helpers: Sim, draxo, jsonl)

from draxo_e2e import Sim, draxo, jsonl  # noqa: E402

HEADER = "station,identifier,selectors,value,time,result,cause"


def rows_of(path):
    """The data rows of a program file, header and comments left out."""
    with open(path) as f:
        lines = [l.rstrip("\n") for l in f]
    assert HEADER in lines, lines[:5]
    return [l for l in lines[lines.index(HEADER) + 1:] if l and not l.startswith("#")]


def comments_of(path):
    with open(path) as f:
        return [l.rstrip("\n") for l in f if l.startswith("#")]


def key(row):
    """station, identifier, selectors of a row (csv text or jsonl record)."""
    if isinstance(row, dict):
        return (str(row["station"]), row["identifier"], row["selectors"])
    return tuple(row.split(",")[:3])


class Controlled:
    """rexsim with a control socket, to change and dump its programs."""

    def __init__(self, *args):
        self.dir = tempfile.TemporaryDirectory(prefix="draxo-prog-")
        self.sock = os.path.join(self.dir.name, "ctl")
        self.sim = Sim("--control", self.sock, *args)
        self.port = self.sim.port
        deadline = time.monotonic() + 5
        while not os.path.exists(self.sock) and time.monotonic() < deadline:
            time.sleep(0.02)

    def command(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.sock)
            s.sendall((line + "\n").encode())
            reply = s.makefile().readline().strip()
        return reply

    def dump(self):
        """The simulator's programs as a set of csv rows."""
        path = os.path.join(self.dir.name, "dump.csv")
        reply = self.command("dump-csv " + path)
        assert reply.startswith("OK"), reply
        return set(rows_of(path))

    def close(self):
        self.sim.close()
        self.dir.cleanup()


def wait_for_rows(path, n, timeout=60):
    """Waits until the file a running backup writes holds n rows or more."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                lines = f.read().split("\n")[:-1]  # only whole lines
        except FileNotFoundError:
            lines = []
        if HEADER in lines:
            rows = [l for l in lines[lines.index(HEADER) + 1:] if l and not l.startswith("#")]
            if len(rows) >= n:
                return
        time.sleep(0.01)
    raise AssertionError(f"{path} held fewer than {n} rows after {timeout} s")


def writes_in(trace):
    """The write requests in a stretch of the simulator's trace."""
    return [t.split(" ETX")[0][len("> EOT "):] for t in trace
            if t.startswith("> EOT") and " STX " in t]


class RoundTrip(unittest.TestCase):
    """Two stations backed up whole with the default ranges, the programs
    changed behind draxo's back, restored, and found equal again."""

    CHANGES = [  # (station, request, value set through the control socket)
        ("1", "PN03SN07TM", "01.30.00"),
        ("1", "PN16TN16TF", "00.00.10"),
        ("2", "PO04P1", "55.5"),
        ("2", "AN02A1", "250"),
        ("2", "PN01RR", "5"),
    ]

    def test_backup_change_restore_diff(self):
        # Five passes over 5056 values: controllers that answer at once, as
        # the time they take to answer is not what this is about.
        sim = Controlled("--stations", "1,2", "--frozen", "--delay", "0")
        work = tempfile.TemporaryDirectory()
        try:
            path = os.path.join(work.name, "oven.csv")
            rc, out, err = draxo("backup", "--port", sim.port, "--stations", "1,2", "-o", path,
                                 timeout=240)
            self.assertEqual(rc, 0, err)
            self.assertEqual(out, "")
            # Off a terminal: the estimate before the start, and no progress.
            self.assertIn("5056 reads, at best 3 min 09 s at 9600 baud 8N1", err)
            self.assertNotIn("\r", err)
            comments = comments_of(path)
            self.assertRegex(comments[0], r"^# draxo \S+ backup; port \S+; line 9600 8N1; "
                                          r"reply time-out 200 ms; ifg 0 ms; stations 1,2; "
                                          r"started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertTrue(comments[1].startswith("# plan: PN 1-16; SN 1-16; TN 1-16;"))
            self.assertEqual(comments[-1], "# complete: 5056 values")
            rows = rows_of(path)
            self.assertEqual(len(rows), 5056)
            self.assertIn("1,TM,PN01SN01,100,00:01:00,ok,", rows)
            # Every row is what the simulator holds.
            self.assertEqual(set(rows) - sim.dump(), set())

            for station, request, value in self.CHANGES:
                self.assertEqual(sim.command(f"set {station} {request} {value}"), "OK")
            changed = {(s, r[-2:], r[:-2]) for s, r, _ in self.CHANGES}

            rc, out, err = draxo("diff", "--port", sim.port, path, "--format", "jsonl",
                                 timeout=240)
            self.assertEqual(rc, 1, err)
            self.assertEqual({key(r) for r in jsonl(out) if r["result"] != "equal"}, changed)
            self.assertEqual(len(jsonl(out)), 5056)

            (rc, out, err), trace = sim.sim.trace_of(
                lambda: draxo("restore", "--dry-run", "--port", sim.port, path, timeout=240))
            self.assertEqual(rc, 0, err)
            self.assertIn("dry run, nothing written: 5051 unchanged, 5 would be written", out)
            self.assertRegex(out, r"\n01 +TM +PN03SN07 +100 \(00:01:00\) +13000 \(01:30:00\) +"
                                  r"would write\n")
            self.assertEqual(writes_in(trace), [])

            (rc, out, err), trace = sim.sim.trace_of(
                lambda: draxo("restore", "--port", sim.port, path, "--format", "jsonl",
                              timeout=240))
            self.assertEqual(rc, 0, err)
            done = [r for r in jsonl(out) if r["result"] != "unchanged"]
            self.assertEqual({key(r) for r in done}, changed)
            self.assertTrue(all(r["result"] == "written and verified" for r in done), done)
            # Only the values that differ were written, each with its
            # selectors in front, as the file has it.
            self.assertEqual(sorted(writes_in(trace)),
                             sorted(["01 STX PN03SN07TM00.01.00", "01 STX PN16TN16TF00.00.00",
                                     "02 STX PO04P1000030", "02 STX AN02A1001000",
                                     "02 STX PN01RR000000"]))

            rc, out, err = draxo("diff", "--port", sim.port, path, timeout=240)
            self.assertEqual(rc, 0, out + err)
            self.assertEqual(out, "diff: 5056 equal, 0 different, 0 not read\n")
            self.assertEqual(set(rows) - sim.dump(), set())
            # The simulator takes the file as it is: the same format both ways.
            self.assertEqual(sim.command("load-csv " + path), "OK 5056")
        finally:
            sim.close()
            work.cleanup()


class FaultyRoundTrip(unittest.TestCase):
    """On a line with every fault kind a value is read right, or its row says
    it failed; a restore ends verified or names the rows that failed."""

    NARROW = ["--pn", "1-2", "--sn", "1-8", "--tn", "1-4", "--po", "1-8", "--an", "1-8"]

    def test_nothing_wrong_is_stored_or_reported(self):
        sim = Controlled("--stations", "1,2", "--frozen", "--faults", "0.03", "--seed", "7")
        work = tempfile.TemporaryDirectory()
        try:
            path = os.path.join(work.name, "b.csv")
            line = ["--port", sim.port, "--timeout", "30"]
            rc, out, err = draxo("backup", *line, "--stations", "1,2", *self.NARROW, "-o", path,
                                 timeout=240)
            self.assertIn(rc, (0, 1), err)
            rows = rows_of(path)
            self.assertEqual(len(rows), 2 * (4 * 2 + 4 * 16 + 5 * 8 + 7 * 8 + 3 * 8))
            good = [r for r in rows if ",ok," in r]
            failed = [r for r in rows if ",failed," in r]
            self.assertEqual(len(good) + len(failed), len(rows))
            self.assertEqual(set(good) - sim.dump(), set())  # no value wrong
            self.assertTrue(all(not r.endswith(",failed,") for r in failed), failed)
            self.assertEqual(comments_of(path)[-1].startswith("# complete"), rc == 0)
            # --resume reads what failed until the file is complete.
            for _ in range(5):
                if rc == 0:
                    break
                rc, out, err = draxo("backup", "--resume", path, "--timeout", "30", timeout=240)
            self.assertEqual(rc, 0, err)
            rows = rows_of(path)
            self.assertTrue(all(",ok," in r for r in rows))
            self.assertEqual(set(rows) - sim.dump(), set())

            changes = [("1", "PN02SN05LE", "512.0"), ("1", "PN01TN04TO", "00.10.00"),
                       ("2", "PO03D1", "99"), ("2", "AN08A2", "-50.0"), ("2", "PN02PE", "9"),
                       ("1", "PO01OH", "77.0")]
            for station, request, value in changes:
                self.assertEqual(sim.command(f"set {station} {request} {value}"), "OK")
            rc, out, err = draxo("restore", *line, path, "--format", "jsonl", timeout=240)
            reports = jsonl(out)
            self.assertEqual(len(reports), len(rows))
            held = sim.dump()
            by_key = {key(r): r for r in rows}
            bad = [r for r in reports if r["result"] == "failed"]
            for r in reports:
                self.assertIn(r["result"], ("unchanged", "written and verified", "failed"), r)
                if r["result"] != "failed":
                    # What draxo calls done, the simulator holds.
                    self.assertIn(by_key[key(r)], held, r)
                else:
                    self.assertTrue(r["cause"], r)
            self.assertEqual(rc, 1 if bad else 0, err)
            # Every row that does not hold the file's value is named.
            self.assertLessEqual({key(r) for r in rows if r not in held},
                                 {key(r) for r in bad})

            rc, out, err = draxo("diff", *line, path, "--format", "jsonl", timeout=240)
            held = sim.dump()
            for r in jsonl(out):
                if r["result"] == "equal":
                    self.assertIn(by_key[key(r)], held, r)
                elif r["result"] == "different":
                    self.assertNotIn(by_key[key(r)], held, r)
                else:
                    self.assertEqual(r["result"], "not read", r)
                    self.assertTrue(r["cause"], r)
        finally:
            sim.close()
            work.cleanup()


class InterruptAndResume(unittest.TestCase):
    """Ctrl-C leaves a valid file that says it is partial, and --resume
    completes it; a backup killed outright leaves its part file."""

    def test_ctrl_c_then_resume(self):
        # A paced line, so that a backup is still running when it is
        # stopped: each stop comes once the backup has written 20 rows.
        sim = Controlled("--stations", "1", "--frozen", "--pace", "--baud", "38400")
        work = tempfile.TemporaryDirectory()
        try:
            path = os.path.join(work.name, "p.csv")
            p = subprocess.Popen([os.path.join(base.BIN, "draxo"), "backup", "--port",
                                  sim.port, "--baud", "38400", "--stations", "1", "--pn", "1",
                                  "-o", path],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            wait_for_rows(path + ".draxo-part", 20)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 1, err)
            self.assertFalse(os.path.exists(path + ".draxo-part"))
            comments = comments_of(path)
            m = re.match(r"# partial: interrupted after (\d+) of 308 reads; draxo backup "
                         r"--resume (\S+) reads the rest$", comments[-1])
            self.assertTrue(m, comments[-1])
            self.assertEqual(m.group(2), path)
            first = rows_of(path)
            self.assertEqual(len(first), int(m.group(1)))
            self.assertGreater(len(first), 10)
            self.assertLess(len(first), 300)
            self.assertTrue(all(",ok," in r for r in first))

            rc, out, err = draxo("backup", "--resume", path, timeout=120)
            self.assertEqual(rc, 0, err)
            comments2 = comments_of(path)
            self.assertEqual(comments2[:3], comments[:3])  # the backup's own first lines
            self.assertTrue(comments2[3].startswith("# resumed "), comments2)
            self.assertIn(f": {308 - len(first)} reads, at best", comments2[3])
            self.assertEqual(comments2[-1], "# complete: 308 values")
            rows = rows_of(path)
            self.assertEqual(rows[:len(first)], first)
            self.assertEqual(len(rows), 308)
            self.assertEqual(set(rows) - sim.dump(), set())
            rc, out, err = draxo("backup", "--resume", path)
            self.assertEqual(rc, 0, err)  # nothing left to read: the port is not even opened
            self.assertEqual(rows_of(path), rows)

            # Killed outright: the part file stays, a new backup will not
            # overwrite it, and --resume takes it.
            cut = os.path.join(work.name, "k.csv")
            p = subprocess.Popen([os.path.join(base.BIN, "draxo"), "backup", "--port",
                                  sim.port, "--baud", "38400", "--stations", "1", "--pn", "1",
                                  "-o", cut],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for_rows(cut + ".draxo-part", 20)
            p.kill()
            p.wait()
            self.assertFalse(os.path.exists(cut))
            rc, out, err = draxo("backup", "--port", sim.port, "--baud", "38400", "--stations",
                                 "1", "-o", cut)
            self.assertEqual(rc, 2, err)
            self.assertIn(f"--resume {cut}.draxo-part", err)
            rc, out, err = draxo("backup", "--resume", cut + ".draxo-part", timeout=120)
            self.assertEqual(rc, 0, err)
            self.assertEqual(rows_of(cut + ".draxo-part"), rows)
        finally:
            sim.close()
            work.cleanup()


class DeadStation(unittest.TestCase):

    def test_a_silent_station_is_given_up_after_five_requests(self):
        sim = Controlled("--stations", "1", "--frozen")
        try:
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "b.csv")
                start = time.monotonic()
                rc, out, err = draxo("backup", "--port", sim.port, "--stations", "1,5",
                                     "--timeout", "20", "--ids", "RR", "-o", path)
                elapsed = time.monotonic() - start
                self.assertEqual(rc, 1, err)
                rows = rows_of(path)
                self.assertEqual(len(rows), 32)
                dead = [r for r in rows if r.startswith("5,")]
                self.assertEqual(dead[:5], [f"5,RR,PN{n:02},,,failed,no answer" for n in
                                            range(1, 6)])
                self.assertTrue(all(r.endswith("not tried: station 05 answered none of its "
                                               "last 5 requests") for r in dead[5:]), dead)
                self.assertTrue(all(",ok," in r for r in rows if r.startswith("1,")))
                self.assertEqual(comments_of(path)[-1],
                                 f"# partial: 16 of 32 values failed; draxo backup --resume "
                                 f"{path} reads them again")
                self.assertLess(elapsed, 15)
        finally:
            sim.close()


class RefusedInput(unittest.TestCase):
    """Bad files and options end with status 2 before anything is sent."""

    GOOD = "1,S1,,150,,ok,\n1,TM,PN01SN02,3000,00:30:00,ok,\n"
    BAD_FILES = [  # (rows after the header, what the refusal says, diff refuses it too)
        ("1,P1,PO02,30.5,,ok,\n", ":4: PO02 value '30.5' for 01P1: the controller takes whole",
         False),
        ("1,TM,PN01SN03,960,00:09:60,ok,\n", ":4: PN01SN03 value '960' for 01TM: minutes", False),
        ("1,LE,PN01SN03,100,,ok,\n1,LE,PN01SN03,100,,ok,\n", ":5: station 1 PN01SN03LE again",
         True),
        ("1,LE,PN01,100,,ok,\n", ":4: selectors 'PN01' for LE: want PNnnSNnn", True),
        ("1,QQ,,1,,ok,\n", ":4: identifier 'QQ'", True),
        ("1,S2,,1,00:00:01,ok,\n", ":4: time '00:00:01' given for S2", True),
        ("1,S2,,1,,fine,\n", ":4: result 'fine'", True),
        ("1,S2,,1,,ok\n", ":4: 6 fields", True),
    ]

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--stations", "1", "--frozen")
        cls.dir = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()
        cls.dir.cleanup()

    def file(self, text):
        path = os.path.join(self.dir.name, "f.csv")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_restore_refuses_a_bad_file_whole(self):
        for rows, says, diff_too in self.BAD_FILES:
            for command in ["restore", "diff"] if diff_too else ["restore"]:
                with self.subTest(command=command, rows=rows):
                    path = self.file(HEADER + "\n" + self.GOOD + rows)
                    (rc, out, err), trace = self.sim.trace_of(
                        lambda: draxo(command, "--port", self.sim.port, path))
                    self.assertEqual(rc, 2, out + err)
                    self.assertIn(path + says, err)
                    self.assertEqual([t for t in trace if t.startswith(">")], [])
        # diff reads what restore cannot write.
        path = self.file(HEADER + "\n1,S1,,25.5,,ok,\n")
        rc, out, err = draxo("diff", "--port", self.sim.port, path)
        self.assertIn(rc, (0, 1), err)
        rc, out, err = draxo("restore", "--port", "pts/0", "/nonexistent/x.csv")
        self.assertEqual(rc, 2, out + err)
        self.assertIn("cannot read the file '/nonexistent/x.csv'", err)

    def test_a_port_that_does_not_open_leaves_no_file(self):
        target = os.path.join(self.dir.name, "nothing.csv")
        rc, out, err = draxo("backup", "--port", "pts/987654", "--stations", "1", "-o", target)
        self.assertEqual(rc, 2, out + err)
        self.assertIn("cannot open port pts/987654", err)
        self.assertEqual([f for f in os.listdir(self.dir.name) if f.startswith("nothing")], [])

    def test_usage_errors(self):
        exists = self.file(HEADER + "\n")
        stray = self.file("# draxo 0.1 backup; port pts/0\n" + HEADER + "\n")
        cases = [
            (["backup", "--port", "pts/0"], "give the stations to back up"),
            (["backup", "--port", "pts/0", "--stations", "1", "--pn", "0-17"], "--pn '0-17'"),
            (["backup", "--port", "pts/0", "--stations", "1", "--ids", "S1"], "--plain"),
            (["backup", "--port", "pts/0", "--stations", "1", "--plain", "TM"], "--ids"),
            (["backup", "--port", "pts/0", "--stations", "1", "-o", exists], "--force"),
            (["backup", "--port", "pts/0", "--stations", "1", "--resume", exists],
             "leave out -o, --force, --stations"),
            (["backup", "--resume", stray], "lacks the first lines a backup writes"),
            (["backup", "--port", "pts/0", "--stations", "1", "--baud", "0"], "--baud 0"),
            (["backup", "--port", "pts/0", "--stations", "1", "-o", "/nonexistent/b.csv"],
             "-o /nonexistent/b.csv: cannot write"),
            (["scan", "--port", "pts/0", "--detect", "--write-init", exists], "--write-init"),
            (["scan", "--port", "pts/0", "--all"], "--all goes with --detect"),
            (["scan", "--port", "pts/0", "--stations", "1"], "leave out --init/--stations"),
            (["diff", "--port", "pts/0"], "file"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                (rc, out, err), trace = self.sim.trace_of(lambda: draxo(*args))
                self.assertEqual(rc, 2, out + err)
                self.assertIn(says, err)
                self.assertEqual([t for t in trace if t.startswith(">")], [])


class RestoreFiles(unittest.TestCase):
    """restore and diff take only what the backup holds: its stations, a
    file that says it is complete (or --partial), its line settings, the
    file's own text; read-only values are kept but never written."""

    PLAN = ["--stations", "1,2", "--ids", "TM", "--pn", "1", "--sn", "1-2", "--plain", "S1,M1"]

    @classmethod
    def setUpClass(cls):
        cls.sim = Controlled("--stations", "1,2,5", "--frozen", "--baud", "19200",
                             "--stop-bits", "2")
        cls.dir = tempfile.TemporaryDirectory()
        cls.backup = os.path.join(cls.dir.name, "b.csv")
        rc, out, err = draxo("backup", "-p", cls.sim.port, "--baud", "19200", "--stop-bits", "2",
                             *cls.PLAN, "-o", cls.backup)
        assert rc == 0, err
        with open(cls.backup) as f:
            cls.text = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()
        cls.dir.cleanup()

    def variant(self, change, name="v.csv", bom=False):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8-sig" if bom else "utf-8") as f:
            f.write(change(self.text))
        return path

    def run_traced(self, *args):
        (rc, out, err), trace = self.sim.sim.trace_of(lambda: draxo(*args, "--port", self.sim.port))
        return rc, out, err, [t for t in trace if t.startswith(">")], writes_in(trace)

    def test_backup_marks_read_only_values(self):
        rows = rows_of(self.backup)
        self.assertEqual(len(rows), 8)
        self.assertEqual([r.split(",")[1] for r in rows[:4]], ["M1", "S1", "TM", "TM"])
        self.assertTrue(rows[0].endswith(",ok,read-only: measured value"), rows[0])
        self.assertTrue(rows[1].endswith(",ok,"), rows[1])
        self.assertEqual(comments_of(self.backup)[-1], "# complete: 8 values")

    def test_what_restore_takes_and_refuses(self):
        def drop_closing(t):
            return "".join(l for l in t.splitlines(True) if not l.startswith("# complete"))

        def cut_station_2(t):
            return "".join(l for l in drop_closing(t).splitlines(True)
                           if not l.startswith("2,"))

        def to_station_5(t):
            return re.sub(r"^2,S1,", "5,S1,", t, flags=re.M)

        def partial(t):
            t = re.sub(r"^2,S1,,[^,]*,,ok,$", "2,S1,,,,failed,no answer", t, flags=re.M)
            return t.replace("# complete: 8 values", "# partial: 1 of 8 values failed; again")

        def s1_fraction(t):
            return re.sub(r"^1,S1,,[^,]*,", "1,S1,,30.1,", t, flags=re.M)

        def changed_s1(t):
            t = re.sub(r"^1,S1,,[^,]*,", "1,S1,,77,", t, flags=re.M)
            return re.sub(r"^2,S1,,[^,]*,", "2,S1,,78,", t, flags=re.M)

        same = lambda t: t  # noqa: E731
        cases = [  # (name, change, bom, extra args, status, says, writes)
            ("a station the backup never came from", to_station_5, False, [], 2,
             ":10: station 5: not among the stations the backup came from (1,2)", None),
            ("cut short, no closing line", cut_station_2, False, [], 2,
             "is not a complete backup: it has no closing line", None),
            ("cut short, taken with --partial", cut_station_2, False, ["--partial"], 0,
             "is partial: it has no closing line", []),
            ("a partial file", partial, False, [], 2,
             "is not a complete backup: 1 of 8 values failed in the backup", None),
            ("a partial file, --partial", partial, False, ["--partial"], 0, "1 skipped", []),
            ("the file's own text quoted", s1_fraction, False, [], 2,
             "value '30.1' for 01S1: the controller takes whole numbers only (the driver "
             "would send 30); give a whole number\n", None),
            ("a byte-order mark", same, True, [], 0, "2 read-only (not written)", []),
            ("one station of two", changed_s1, False, ["--stations", "1"], 0,
             "1 written and verified", ["01 STX S1000077"]),
            ("a station the file does not hold", same, False, ["-s", "5"], 2,
             "holds no values of station 5 (it holds stations 1,2)", None),
        ]
        for name, change, bom, extra, status, says, writes in cases:
            with self.subTest(name):
                path = self.variant(change, bom=bom)
                rc, out, err, sent, written = self.run_traced("restore", path, *extra)
                self.assertEqual(rc, status, out + err)
                self.assertIn(says, out + err)
                self.assertNotIn("30.100000381469727", out + err)
                self.assertNotIn("--truncate", err)
                if writes is None:
                    self.assertEqual(sent, [])  # refused before anything was sent
                else:
                    self.assertEqual(written, writes)
                    self.assertIn("line 19200 8N2, reply time-out 200 ms, as the backup in", err)
        # Put station 1 back as the backup has it.
        rc, out, err, _, _ = self.run_traced("restore", self.backup)
        self.assertEqual(rc, 0, err)

    def test_diff_says_what_it_could_not_compare(self):
        def partial(t):
            t = re.sub(r"^2,TM,PN01SN02,[^\n]*$", "2,TM,PN01SN02,,,failed,no answer", t,
                       flags=re.M)
            return t.replace("# complete: 8 values", "# partial: 1 of 8 values failed; again")

        cases = [  # (name, change, status, says)
            ("complete and equal", lambda t: t, 0,
             "diff: 6 equal, 0 different, 0 not read, 2 read-only (not compared)\n"),
            ("a row failed in the backup", partial, 1, "1 skipped (no value in the file)"),
            ("no closing line", lambda t: t.replace("# complete: 8 values\n", ""), 1,
             "the file is partial: it has no closing line"),
        ]
        for name, change, status, says in cases:
            with self.subTest(name):
                rc, out, err, sent, written = self.run_traced("diff", self.variant(change))
                self.assertEqual(rc, status, out + err)
                self.assertIn(says, out)
                self.assertEqual(written, [])

    def test_resume_of_a_complete_file(self):
        before = os.stat(self.backup).st_mtime_ns
        rc, out, err, sent, _ = self.run_traced("backup", "--resume", self.backup)
        self.assertEqual(rc, 0, err)
        self.assertIn("the backup is complete (8 values): nothing to read", err)
        self.assertEqual(sent, [])
        self.assertEqual(os.stat(self.backup).st_mtime_ns, before)


class Detect(unittest.TestCase):
    """scan --detect finds the settings rexsim was started with."""

    def test_19200_baud_two_stop_bits(self):
        sim = Sim("--stations", "1,2", "--baud", "19200", "--stop-bits", "2")
        try:
            rc, out, err = draxo("scan", "--port", sim.port, "--detect", "--timeout", "20",
                                 "--format", "jsonl", timeout=240)
        finally:
            sim.close()
        self.assertEqual(rc, 0, err)
        self.assertIn("84 settings x 16 addresses, a read of M1 at each; at worst 4 min 00 s",
                      err)
        tried = jsonl(out)
        *before, last = tried
        self.assertEqual((last["baud"], last["dataBits"], last["parity"], last["stopBits"]),
                         (19200, 8, "none", 2))
        self.assertEqual(last["answered"], [1, 2])
        self.assertTrue(last["confirmed"])
        self.assertTrue(all(t["answered"] == [] for t in before), before)
        # 8N1 at every rate, 7E1 at every rate, then 8N2 at 9600 and 19200.
        self.assertEqual(len(tried), 16)
        self.assertIn("stations 1,2 answer at 19200 baud 8N2: --baud 19200 --data-bits 8 "
                      "--parity none --stop-bits 2", err)

    def test_4800_baud_and_what_the_table_says(self):
        sim = Sim("--stations", "3", "--baud", "4800")
        try:
            rc, out, err = draxo("scan", "--port", sim.port, "--detect", "--timeout", "20",
                                 "--stations", "0-3", timeout=120)
        finally:
            sim.close()
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["BAUD", "FRAME", "ANSWERED", "OTHER", "NOTE"])
        self.assertEqual(lines[3].split()[:3] + lines[3].split()[-1:],
                         ["4800", "8N1", "3", "confirmed"])
        self.assertEqual(lines[-1], "stations 3 answer at 4800 baud 8N1: --baud 4800 "
                                    "--data-bits 8 --parity none --stop-bits 1")

    def test_the_pty_note_also_through_a_link(self):
        # A link name of at most 11 characters goes to the driver as it is.
        link = f"/tmp/rx{os.getpid() % 10000}"
        if os.path.lexists(link):
            self.skipTest(link + " is taken")
        sim = Sim("--stations", "1", "--link", link)
        try:
            for port in (sim.port, link):
                with self.subTest(port=port):
                    rc, out, err = draxo("scan", "-p", port, "--detect", "-t", "20", "-s", "1")
                    self.assertEqual(rc, 0, err)
                    self.assertIn("note: a pseudo-terminal keeps only the baud rate", err)
        finally:
            sim.close()
            if os.path.islink(link):
                os.unlink(link)

    def test_nothing_answers(self):
        master, slave = os.openpty()
        try:
            rc, out, err = draxo("scan", "--port", os.ttyname(slave), "--detect", "--timeout",
                                 "10", "--baud", "9600", "--stop-bits", "1", "--data-bits", "8",
                                 "--parity", "none", "--stations", "1-2")
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(rc, 1, err)
        self.assertIn("1 setting x 2 addresses", err)
        self.assertIn("no station answered at any of the 1 settings tried", out)


class OnATerminal(unittest.TestCase):
    """A backup on a terminal shows its progress in place."""

    def test_progress_line(self):
        if not shutil.which("tmux"):
            self.skipTest("needs tmux")
        sim = Sim("--stations", "1", "--frozen", "--pace", "--baud", "9600")
        session = f"draxo-prog-{os.getpid()}"
        work = tempfile.TemporaryDirectory()
        try:
            path = os.path.join(work.name, "b.csv")
            cmd = " ".join([os.path.join(base.BIN, "draxo"), "backup", "--port", sim.port,
                            "--stations", "1", "--pn", "1", "-o", path, "; sleep 60"])
            subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "100", "-y", "10",
                            cmd], check=True)
            time.sleep(4)
            screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session],
                                    capture_output=True, text=True, check=True).stdout
        finally:
            subprocess.run(["tmux", "kill-session", "-t", session], stderr=subprocess.DEVNULL)
            sim.close()
            work.cleanup()
        self.assertIn("draxo: backup of stations 1: 308 reads, at best", screen)
        self.assertRegex(screen, r"\[#*-*\] \d+/308 reads  \d+%  ETA \d+ s  failed 0  station 01")
        # One progress line, redrawn in place.
        self.assertEqual(len(re.findall(r"/308 reads", screen)), 1, screen)


class PollEstimate(unittest.TestCase):

    def test_poll_says_what_a_round_takes(self):
        sim = Sim("--stations", "1,2", "--frozen")
        try:
            rc, out, err = draxo("poll", "--port", sim.port, "--interval", "5", "--count", "2",
                                 "01M1", "02M1", "--format", "csv")
            self.assertEqual(rc, 0, err)
            self.assertIn("one round of 2 reads takes at best 42 ms at 9600 baud 8N1", err)
            self.assertIn("--interval 5 ms is shorter than that", err)
            rc, out, err = draxo("poll", "--port", sim.port, "--interval", "100", "--count", "1",
                                 "01M1", "--baud", "19200", "--ifg", "5", "--format", "csv",
                                 "--timeout", "20")
            self.assertIn("one round of 1 read takes at best 16 ms at 19200 baud 8N1", err)
            self.assertNotIn("shorter", err)
            # The controllers' interval time, when given, is counted and named.
            for given, says in [([], "42 ms at 9600 baud 8N1 (wire time, the driver's pauses, "
                                     "ifg 0 ms, controllers answering at once; give "
                                     "--interval-time MS"),
                                (["--interval-time", "10"], "62 ms at 9600 baud 8N1 (wire time, "
                                 "the driver's pauses, ifg 0 ms, controller interval time 10 ms)")]:
                rc, out, err = draxo("poll", "-p", sim.port, "--once", "01M1", "02M1", "-f", "csv",
                                     *given)
                self.assertEqual(rc, 0, err)
                self.assertIn("one round of 2 reads takes at best " + says, err)
            with tempfile.TemporaryDirectory() as d:
                rc, out, err = draxo("backup", "-p", sim.port, "-s", "1", "--ids", "RR",
                                     "--interval-time", "10", "-o", os.path.join(d, "b.csv"))
                self.assertEqual(rc, 0, err)
                self.assertIn("16 reads, at best 625 ms at 9600 baud 8N1 (wire time, the driver's "
                              "pauses, ifg 0 ms, controller interval time 10 ms)", err)
        finally:
            sim.close()


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bin":
        sys.exit("usage: programs_e2e.py --bin BUILD/bin [TestClass ...]")
    base.BIN = args[1]
    unittest.main(argv=[sys.argv[0], "-v", *args[2:]])
