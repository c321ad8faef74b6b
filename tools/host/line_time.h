// How long exchanges with the controllers take at best on a line: the wire
// time of every request and reply at the line's bits per character, the
// driver's pauses and the ifg. Programs tell their users beforehand how
// long a backup, a restore, a detection or a poll round will take; they
// all count the same way, here.
#pragma once

#include <string>

#include "gate.h"
#include "line_settings.h"

namespace draxo::host {

// What a line's timing depends on.
struct LineTiming {
    double charMs = 0;      // one character on the wire
    unsigned ifgMs = 0;     // the driver's pause before every request
    unsigned timeoutMs = 0; // the reply time-out per character, as the driver applies it
    unsigned answerMs = 0;  // the controller's wait before each reply (its interval time)
};

// Start bit, data bits, parity bit if any, stop bits.
unsigned bitsPerCharacter(const LineSettings& line);
// "8N1", "7E2".
std::string frameText(const LineSettings& line);
// Throws InputError when the settings make no line (as coldStartParams).
// `answerMs`: how long a controller waits before it answers (its interval
// time; REX controllers ship with 10 ms); 0 counts one that answers at once.
LineTiming lineTiming(const LineSettings& line, unsigned ifgMs, unsigned answerMs = 0);

// The characters of one exchange: what the host sends, what comes back.
struct Exchange {
    unsigned sent = 0;
    unsigned received = 0;
};
// A read: the request (EOT, address, selectors, identifier, ENQ) and the
// EOT after the reply; the reply (STX, the echo, the value, ETX, BCC).
// Controllers send a value of six characters, a time as hh.mm.ss.
Exchange readExchange(const GateAddress& gate);
// A write: the request with its value and BCC; the ACK.
Exchange writeExchange(const GateAddress& gate);

// At best: every character on the wire, the ifg, and the 1 ms pause the
// driver makes after each transmission (two per read: the request and
// the EOT; one per write), and the controller's wait before its reply. A
// segment gate costs nothing: it never reaches the line.
double bestReadMs(const GateAddress& gate, const LineTiming& t);
double bestWriteMs(const GateAddress& gate, const LineTiming& t);
// A read nobody answers: four attempts, each with its request, a reply
// time-out and the EOT, then one more reply time-out of listening for a
// late answer.
double silentReadMs(const GateAddress& gate, const LineTiming& t);

// "850 ms", "42 s", "3 min 09 s", "1 h 02 min".
std::string durationText(double ms);

} // namespace draxo::host
