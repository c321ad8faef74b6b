#!/usr/bin/env python3
"""Writes the seed corpus under fuzz/corpus/<target>/.

The seeds follow the input layouts described at the top of each target's
source; the gate and identifier orders below match the targets' tables.
Run it again after changing a layout; it replaces the corpus folders.
"""
import math
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"

STX, ETX, EOT, ENQ, ACK, NAK = b"\x02", b"\x03", b"\x04", b"\x05", b"\x06", b"\x15"


def bcc(data: bytes) -> int:
    x = 0
    for b in data:
        x ^= b
    return x


def frame(text: bytes, good_bcc: bool = True) -> bytes:
    body = text + ETX
    check = bcc(body) if good_bcc else bcc(body) ^ 0x5A
    return STX + body + bytes([check])


def write(target: str, seeds: dict) -> None:
    folder = ROOT / target
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def parser_seeds() -> dict:
    float_gate, analog_gate = b"\x03", b"\x00"
    cases = {
        "parameter": float_gate + b"01M1",
        "parameter-lower": float_gate + b"15cl",
        "parameter-long": float_gate + b"02TR-tail",
        "segment": analog_gate + b"0125",
        "segment-type2": b"\x02" + b"0930",
        "segment-spaced": analog_gate + b"01 49",
        "segment-as-float": float_gate + b"0141",
        "parameter-as-analog": analog_gate + b"01M1",
        "undeclared": float_gate + b"03M1",
        "station-16": float_gate + b"16M1",
        "plus-sign": float_gate + b"+1M1",
        "minus-sign": float_gate + b"-1M1",
        "leading-space": float_gate + b" 5 M1",
        "placeholder": float_gate + b"01@@",
        "unknown": float_gate + b"01ZZ",
        "short": float_gate + b"01",
        "overlong": float_gate + b"01M1" + b"x" * 60,
        "embedded-nul": float_gate + b"01\x00M1",
        "high-bytes": float_gate + b"01\xff\xfe",
    }
    return cases


def init_file_seeds() -> dict:
    return {
        "two-stations": b"1 = P200\n2 = P200\n",
        "crlf-ifg": b"IFG = 10\r\n3=P200\r\n\r\n15 = P200\r\n",
        "all-sixteen": b"".join(b"%d = P200\n" % n for n in range(16)),
        "station-16": b"16 = P200\n",
        "beyond-32-bits": b"4294967296 = P200\nIFG = 4294967296\n",
        "signed": b"-1 = P200\n+2 = P200\nIFG = -5\n",
        "other-type": b"5 = P100\n6 = p200\n",
        "no-final-newline": b"IFG=7\n7 = P200",
        "long-line": b"1 = P200 " + b"x" * 300 + b"\n8 = P200\n",
        "nul-inside": b"1 = P\x00200\n9 = P200\n",
        "blank-and-junk": b"\n\n   \n# comment\n4=\n=P200\n",
        "empty": b"",
    }


# (echo text, time-valued) per gate, in fuzz_receive's order.
RECEIVE_GATES = [
    (b"M1", False),
    (b"TR", True),
    (b"PN03RR", False),
    (b"PN03SN07LE", False),
    (b"PN03SN07TM", True),
    (b"PN03TN12RE", False),
    (b"PN03TN12TO", True),
    (b"PO01P1", False),
    (b"AN16A1", False),
    (b"ET", True),
    (b"@@", False),
]


def receive_seed(gate: int, reply: bytes, mode: int = 0, timeout: int = 10, delay: int = 2) -> bytes:
    return bytes([gate, mode, timeout, delay]) + reply


def receive_seeds() -> dict:
    seeds = {}
    analog_values = [b"0001.0", b"-012.5", b"000100", b"1.2.3", b"-000.0", b"0." + b"0" * 60 + b"1"]
    time_values = [b"12.34.56", b"00.00.00", b"99.99.99"]
    for i, (echo, time) in enumerate(RECEIVE_GATES):
        values = time_values + analog_values[:1] if time else analog_values[:3]
        for j, value in enumerate(values):
            seeds[f"gate{i:02d}-value{j}"] = receive_seed(i, frame(echo + value))
    m1 = RECEIVE_GATES[0][0]
    pn = RECEIVE_GATES[3][0]
    good = frame(m1 + b"0001.0")
    seeds.update({
        "value-tiny": receive_seed(0, frame(m1 + analog_values[5])),
        "value-minus-zero": receive_seed(0, frame(m1 + b"-000.0")),
        "value-points": receive_seed(0, frame(m1 + b"1..2")),
        "value-lone-minus": receive_seed(0, frame(m1 + b"-")),
        "value-lone-point": receive_seed(0, frame(m1 + b".")),
        "value-empty": receive_seed(0, frame(m1)),
        "value-letter": receive_seed(0, frame(m1 + b"12a4")),
        "time-signed": receive_seed(1, frame(b"TR-1.-2.-3")),
        "time-short": receive_seed(1, frame(b"TR12.34.5")),
        "time-one-digit": receive_seed(1, frame(b"TR1.2.34.5")),
        "echo-other": receive_seed(3, frame(b"PN03SN08LE0001.0")),
        "echo-short": receive_seed(3, frame(pn[:4])),
        "bcc-error": receive_seed(0, frame(m1 + b"0001.0", good_bcc=False)),
        "bcc-error-every": receive_seed(0, frame(m1 + b"0001.0", good_bcc=False), mode=2),
        "no-etx": receive_seed(0, STX + m1 + b"0001.0"),
        "no-bcc": receive_seed(0, STX + m1 + b"0001.0" + ETX),
        "no-stx": receive_seed(0, m1 + b"0001.0" + ETX + b"\x00"),
        "overlong": receive_seed(0, frame(m1 + b"1" * 140)),
        # The text between STX and ETX fills at most 127 of the 130 bytes.
        "overlong-exact": receive_seed(0, frame(m1 + b"0" * 125 + b"1")),
        "fits-exact": receive_seed(0, frame(m1 + b"0" * 124 + b"1")),
        "babble-then-frame": receive_seed(0, b"x" * 250 + good),
        "babble-endless": receive_seed(0, b"\xaa" * 400 + good, mode=2),
        "eot-run": receive_seed(0, EOT * 10 + good),
        "eot-run-long": receive_seed(0, EOT * 320 + good),
        "eot-then-babble": receive_seed(0, EOT * 150 + b"y" * 149 + good),
        # Sixty nines: a value beyond what the slot holds, now refused.
        "regression-infinite-value": receive_seed(0, frame(m1 + b"9" * 60)),
        "nak": receive_seed(0, NAK),
        "ack": receive_seed(0, ACK),
        "nak-every": receive_seed(0, NAK, mode=2),
        "silence": receive_seed(0, b""),
        "silence-port-timeout": receive_seed(0, b"", timeout=0),
        "late": receive_seed(0, good, delay=200, timeout=10),
        "dribbled": receive_seed(3, frame(pn + b"0042.5"), mode=1 | (5 << 2)),
        "dribbled-slow": receive_seed(0, good, mode=1 | (63 << 2), timeout=5),
        "dribbled-every": receive_seed(2, frame(b"PN03RR0007.0"), mode=3 | (1 << 2)),
        "two-frames": receive_seed(0, frame(m1 + b"0002.0") + good, mode=2),
        "placeholder": receive_seed(10, good),
    })
    return seeds


# (identifier index position in fuzz_write_value's table) -> time-valued.
WRITE_CODES = 18
WRITE_TIME = {1, 4, 6, 7, 10}


def f32(value: float) -> bytes:
    return struct.pack("<f", value)


def write_seed(code: int, station: int, value: bytes, selectors=(0, 0, 0, 0, 0)) -> bytes:
    return bytes([code, station]) + value + bytes(selectors)


def write_value_seeds() -> dict:
    seeds = {}
    analog = [0.0, 1.5, -1.0, -99999.0, -99999.5, 999999.0, 999999.5, 1e6, -0.5, 123.9]
    times = [0.0, 123456.0, 995959.0, 995960.0, 7000.0, 60.0, 59.9, -0.5, -1.0, 1000000.0]
    specials = {"nan": struct.pack("<I", 0x7FC00001), "inf": f32(math.inf),
                "minus-inf": f32(-math.inf), "denormal": struct.pack("<I", 0x00000001),
                "max": struct.pack("<I", 0x7F7FFFFF)}
    for code in range(WRITE_CODES):
        values = times if code in WRITE_TIME else analog
        for j, v in enumerate(values):
            seeds[f"code{code:02d}-value{j}"] = write_seed(code, code % 3, f32(v), (3, 7, 12, 1, 16))
        if code in (0, 1, 13):
            for name, bits in specials.items():
                seeds[f"code{code:02d}-{name}"] = write_seed(code, 0, bits)
    seeds["selectors-high"] = write_seed(3, 1, f32(42.0), (16, 16, 16, 16, 16))
    seeds["selectors-missing"] = bytes([5, 2]) + f32(42.0)
    return seeds


def crash_seeds() -> None:
    """Inputs that showed a fault in the driver, kept out of the corpus so
    that a bounded run stays meaningful until the fault is mended."""
    folder = ROOT.parent / "crashes-found"
    folder.mkdir(exist_ok=True)
    m1 = RECEIVE_GATES[0][0]
    (folder / "fuzz_receive-infinite-value").write_bytes(receive_seed(0, frame(m1 + b"9" * 60)))


# The host side. Seeds come from the README, docs/ and the tests' tables;
# files named regression-* are inputs that showed a fault, since mended.
REPO = ROOT.parent.parent
HEADER = b"station,identifier,selectors,value,time,result,cause"


def host_input_seeds() -> dict:
    gate, value, numbers, item, plan = 0, 1, 2, 3, 4
    seeds = {}
    for name, text in {"m1": b"01M1", "tm-lower": b"02tm", "segment": b"0125",
                       "station-16": b"16M1", "placeholder": b"01@@", "short": b"1M1",
                       "unknown": b"01ZZ"}.items():
        seeds["gate-" + name] = bytes([gate, 0]) + text
    # The gate of a value: an index into the identifier table (1 M1, 4 TR,
    # 32 TM), 68 and up the segment gates; bit 7 is --truncate.
    for name, (which, text) in {
        "whole": (1, b"150"), "negative": (1, b"-99999"), "top": (1, b"999999"),
        "beyond": (1, b"1000000"), "fraction": (1, b"1.5"), "truncated": (0x81, b"-1.5"),
        "exponent": (1, b"1e5"), "nan": (1, b"nan"), "hex": (1, b"0x10"),
        "time": (32, b"01:30:00"), "time-number": (32, b"13000"), "time-60": (4, b"00:09:60"),
        "time-top": (4, b"99:59:59"), "segment": (68, b"16"), "segment-17": (69, b"17"),
        "blank": (1, b"  25 "),
    }.items():
        seeds["value-" + name] = bytes([value, which]) + text
    for name, (top, text) in {"stations": (15, b"1,2"), "all": (15, b"0-15"),
                              "ranges": (15, b"0,3-5"), "selectors": (16, b"1-16"),
                              "reversed": (15, b"5-3"), "spaced": (15, b" 1 , 2 - 4 ")}.items():
        seeds["list-" + name] = bytes([numbers, top]) + text
    for name, (station, text) in {"tm": (1, b"TMPN01SN02"), "s1": (2, b"S1"),
                                  "p1": (1, b"P1PO03"), "a1": (15, b"A1AN16"),
                                  "re": (1, b"REPN02TN04"), "missing": (1, b"TMPN01"),
                                  "segment": (1, b"25")}.items():
        seeds["item-" + name] = bytes([item, station]) + text
    for name, text in {
        "write": b"0125=2\n0130=3\n01TM=00:30:00",
        "select": b"S 0125=2\nS 0130=3\n01M1\n01S1\n01TM",
        "named": b"oven=01S1=150\nkiln=02M1",
        "unused-segment": b"01S1=150\n0125=2",
    }.items():
        seeds["plan-" + name] = bytes([plan, 0]) + text
    return seeds


def program_file_seeds() -> dict:
    rows = (b"1,TM,PN01SN02,100,00:01:00,ok,\n1,LE,PN01SN03,,,failed,no answer\n"
            b"2,S1,,150,,ok,\n")
    return {
        "example": b"# draxo 0.1.0 backup; port ttyUSB0; line 9600 8N1; reply time-out 200 ms; "
                   b"ifg 0 ms; stations 1,2; started 2025-03-01T14:05:33Z\n"
                   b"# plan: PN 1-16; SN 1-16; TN 1-16; PO 1-16; AN 1-16; identifiers LE,TM; "
                   b"plain S1\n" + HEADER + b"\n" + rows + b"# closing comment\n",
        "writable": HEADER + b"\n1,S1,,150,,ok,\n1,TM,PN01SN01,995959,99:59:59,ok,\n"
                    b"1,LE,PN01SN01,-99999,,ok,\n1,P1,PO01,,,failed,x\n",
        "not-writable": HEADER + b"\n1,S1,,150,,ok,\n1,P1,PO02,30.5,,ok,\n1,PB,,1,,ok,\n"
                        b"1,TM,PN01SN01,960,00:09:60,ok,\n2,S1,,1000000,,ok,\n",
        "crlf-quoted": HEADER + b"\r\n1,LE,PN01SN03,,,failed,\"no answer, \"\"twice\"\"\"\r\n",
        "twice": HEADER + b"\n2,S1,,150,,ok,\n2,S1,,151,,ok,\n",
        "no-header": b"2,S1,,150,,ok,\n",
        "bad-rows": HEADER + b"\n16,S1,,1,,ok,\n1,TM,PN01,1,,ok,\n1,S1,,x,,ok,\n1,S1,,1,,maybe,\n"
                     b"1,\"S1,,1,,ok,\n",
        "plan-plain-none": b"# plan: PN 1; SN 2; TN 3; PO 4; AN 5; identifiers none; plain none\n"
                           + HEADER + b"\n",
    }


def tap(ms: int, handle: int, kind: str, payload: bytes = b"") -> bytes:
    text = kind if kind == "close" else kind + " " + (
        payload.decode() if kind in ("open", "dropped") else payload.hex())
    return b"T1 1700000000.%09d %d %s" % (ms * 1000000, handle, text.encode())


def wire_trace_seeds() -> dict:
    read_m1 = b"\x04" + b"01M1" + b"\x05"
    reply = frame(b"M10025.0")
    write_s1 = b"\x04" + b"01" + frame(b"S1000150")
    lines = {
        "read": [tap(0, 5, "open", b"/dev/pts/3"), tap(1, 5, "w", read_m1)]
        + [tap(2, 5, "r", bytes([c])) for c in reply] + [tap(3, 5, "w", b"\x04")],
        "write-ack": [tap(0, 5, "open", b"/dev/pts/3"), tap(1, 5, "w", write_s1),
                      tap(2, 5, "r", ACK), tap(3, 5, "close")],
        "timeout": [tap(0, 5, "open", b"/dev/pts/3"), tap(1, 5, "w", read_m1),
                    tap(2, 5, "r", reply[:4]), tap(3, 5, "r")],
        "two-ports": [tap(0, 5, "open", b"/dev/pts/3"), tap(0, 6, "open", b"/dev/pts/4"),
                      tap(1, 5, "w", read_m1), tap(1, 6, "w", b"\x04" + b"02S1" + b"\x05"),
                      tap(2, 6, "r", reply), tap(2, 5, "r", NAK)],
        # The tap's note that its reader fell behind, in the middle of a reply.
        "dropped": [tap(0, 5, "open", b"/dev/pts/3"), tap(1, 5, "w", read_m1),
                    tap(2, 5, "r", reply[:3]), tap(3, 5, "dropped", b"37"),
                    tap(4, 5, "r", reply[3:])],
        "bad-records": [b"T1", b"T1 x 5 r 04", b"T1 1.0 5 r 0", b"T1 1.0 5 r zz", b"T2 1.0 5 r 04",
                        b"T1 99999999999999999999.0 5 r 04"],
    }
    seeds = {"lines-" + k: b"\x00" + b"\n".join(v) + b"\n" for k, v in lines.items()}

    def rec(kind: int, handle: int, data: bytes = b"") -> bytes:
        return bytes([kind, handle, len(data)]) + data

    open_, read, write_, close, dropped = 0, 1, 2, 3, 4
    seeds["records-read"] = b"\x01" + rec(write_, 0, read_m1) + rec(read, 0, reply) + rec(
        write_, 0, b"\x04")
    seeds["records-junk"] = b"\x01" + rec(write_, 1, read_m1) + rec(read, 1, b"\x1b[2J\x02\xff") + rec(
        read, 1) + rec(close, 1)
    seeds["records-dropped"] = b"\x01" + rec(write_, 2, read_m1) + rec(read, 2, reply[:2]) + bytes(
        [dropped, 2, 5]) + rec(read, 2, reply[2:])
    # A time stamp whose nanoseconds overflowed the clock's count, and hex
    # digits that were none.
    seeds["regression-stamp-overflow"] = (
        b"\x00T1 9223372036854775807.0 5 r 04\nT1 17000000000.0 5 r 04\nT1 1.0 5 r -1\n")
    # A handle opened again before its reply was shown.
    seeds["regression-open-again"] = b"\x01" + rec(open_, 0) + rec(read, 0, b"\x01\x01\xd0,\x00") + rec(
        open_, 0, b"\x05\xff\xdf\x00\xff")
    return seeds


def gateway_config_seeds() -> dict:
    example = (REPO / "docs" / "gateway-example.toml").read_bytes()
    test = (REPO / "tests" / "gateway" / "config_test.cpp").read_text()
    base = test.split('kBase = R"(', 1)[1].split(')";', 1)[0].encode()
    return {
        "example": example,
        "test-base": base,
        "password-and-tls": base.replace(
            b'client_id = "gw1"',
            b'client_id = "gw1"\nusername = "u"\npassword_file = "password"\nprotocol = "3.1.1"\n'
            b'[broker.tls]\nca_file = "ca.pem"'),
        "everything": base.replace(
            b'port = "ttyUSB0"',
            b'port = "ttyUSB0"\nbaud = 19200\ndata_bits = 7\nparity = "even"\nstop_bits = 2\n'
            b'timeout_ms = 150\nifg_ms = 20\nskip_after = 2\nretry_after = 0.5\ninterval = 0')
        .replace(b'address = "01M1"',
                 b'address = "01M1"\npublish = "on-change"\ndeadband = 0.5\ninterval = 2'),
        "errors": base.replace(b'"plant/hall1"', b'"/plant/+"').replace(b"[1, 2]", b"[1, 1, 16]")
        .replace(b'"01M1"', b'"0125"').replace(b"PN = 3", b"PN = 30"),
        "not-toml": b"prefix = \"p\"\n[broker\n",
        # A password file that never ends was read until memory ran out.
        "regression-password-dev-zero": b'prefix = "p"\n[broker]\nclient_id = "gw1"\n'
        b'username = "u"\npassword_file = "/dev/zero"\n[[line]]\nname = "oven"\n'
        b'port = "ttyUSB0"\n[[line.gate]]\nname = "pv"\naddress = "01M1"\n',
    }


def set_seed(flags: int, gate: int, payload: bytes, correlation: bytes = b"",
             response: bytes = b"", topic: bytes = b"", user=()) -> bytes:
    """Flags: 1 retained, 2 correlation data, 4 response topic, 8 user
    properties, 16 * (0 the gate's set topic, 1 no such gate, 2 no such
    line, 3 the topic given). Gates: 0 pv, 1 sp, 2 step-time, 3 alarm,
    4 run-time, 5 kiln's sp."""
    out = bytes([flags, gate])
    for field in (correlation, response, topic):
        out += bytes([len(field)]) + field
    if flags & 8:
        out += bytes([len(user)])
        for name, value in user:
            out += bytes([len(name)]) + name + bytes([len(value)]) + value
    return out + payload


def gateway_set_seeds() -> dict:
    return {
        "bare": set_seed(0, 1, b"150"),
        "json-id": set_seed(0, 1, b'{"value": 80, "id": "r-9"}'),
        "json-text": set_seed(0, 2, b'{"value": "00:30:00", "id": 17}'),
        "time": set_seed(0, 4, b"01:30:00"),
        "seconds": set_seed(0, 4, b"13000"),
        "fraction": set_seed(0, 1, b"1.5"),
        "not-writable": set_seed(0, 0, b"25"),
        "retained": set_seed(1, 1, b"150"),
        "empty": set_seed(0, 1, b""),
        "bad-json": set_seed(0, 3, b'{"value": 1'),
        "no-value": set_seed(0, 3, b'{"id": "x"}'),
        "properties": set_seed(2 | 4 | 8, 1, b"150", b"\x00\x01corr", b"client/7/reply",
                               user=((b"origin", b"scada"), (b"k", b""))),
        "wildcard-response": set_seed(4, 1, b"150", response=b"client/+/reply"),
        "response-is-result": set_seed(4, 1, b"150", response=b"plant/hall1/oven/sp/result"),
        "no-such-gate": set_seed(16 | 2, 1, b"150", b"c"),
        "no-such-line": set_seed(32, 5, b"150"),
        "raw-topic": set_seed(48, 5, b"150", topic=b"plant/hall1/kiln/sp/set"),
        "raw-empty-gate": set_seed(48, 5, b"150", topic=b"plant/hall1/kiln//set"),
        # A topic that only begins like the prefix was taken as a request.
        "regression-prefix-without-slash": set_seed(48, 1, b"150",
                                                    topic=b"plant/hall1Xoven/sp/set"),
    }


def main() -> None:
    write("fuzz_parser", parser_seeds())
    write("fuzz_init_file", init_file_seeds())
    write("fuzz_receive", receive_seeds())
    write("fuzz_write_value", write_value_seeds())
    write("fuzz_host_input", host_input_seeds())
    write("fuzz_program_file", program_file_seeds())
    write("fuzz_wire_trace", wire_trace_seeds())
    write("fuzz_gateway_config", gateway_config_seeds())
    write("fuzz_gateway_set", gateway_set_seeds())
    crash_seeds()


if __name__ == "__main__":
    main()
