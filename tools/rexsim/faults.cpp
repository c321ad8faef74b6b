/*
 * Draws the simulated line's faults from seeded generators, so a seed replays the same faults.
 * Whenever any probability is set, draw takes exactly kFaultKinds values from rng_ per call. junk,
 * garble, babble and corrupt take further values from that same rng_, while stray uses strayRng_
 * alone.
 */
#include "faults.h"

namespace rexsim {

const char* faultName(Fault f) {
    switch (f) {
    case Fault::None:
        return "none";
    case Fault::Drop:
        return "drop";
    case Fault::Corrupt:
        return "corrupt";
    case Fault::Late:
        return "late";
    case Fault::Nak:
        return "nak";
    case Fault::Junk:
        return "junk";
    case Fault::Babble:
        return "babble";
    }
    return "?";
}

std::uint64_t Rng::next() {
    // Adds a fixed step to the state and scrambles the sum with shifts and multiplications;
    // unsigned arithmetic wraps modulo 2^64.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

bool FaultInjector::active() const {
    for (double p : cfg_.p) {
        if (p > 0) {
            return true;
        }
    }
    return false;
}

Fault FaultInjector::draw() {
    // With every probability zero nothing is drawn, and rng_ is left untouched.
    if (!active()) {
        return Fault::None;
    }
    for (int k = 0; k < kFaultKinds; ++k) {
        // One draw per kind whatever the outcome, so that the sequence for a
        // seed does not depend on which faults are enabled before it.
        double u = rng_.uniform();
        // Earlier kinds take precedence. With Drop at 0.5, Nak at 0.5 and the kinds between them
        // at zero, Drop comes up half the time and Nak a quarter.
        if (u < cfg_.p[k]) {
            for (int rest = k + 1; rest < kFaultKinds; ++rest) {
                rng_.next();
            }
            // Plus one because Fault::None takes the value zero.
            return static_cast<Fault>(k + 1);
        }
    }
    return Fault::None;
}

std::string FaultInjector::stray() {
    // With stray at zero, strayRng_ is not advanced.
    if (cfg_.stray <= 0.0 || strayRng_.uniform() >= cfg_.stray) {
        return {};
    }
    return std::string(1, static_cast<char>(cfg_.strayByte));
}

char FaultInjector::harmless() {
    for (;;) {
        // Redraws until the byte is none of STX, EOT, ACK or NAK (0x02, 0x04, 0x06, 0x15 in
        // ASCII).
        char c = static_cast<char>(rng_.below(256));
        if (c != 0x02 && c != 0x04 && c != 0x06 && c != 0x15) {
            return c;
        }
    }
}

std::string FaultInjector::junk() {
    std::string out;
    // One to eight bytes.
    int n = 1 + rng_.below(8);
    for (int i = 0; i < n; ++i) {
        out += harmless();
    }
    return out;
}

std::string FaultInjector::garble() {
    return rng_.below(4) == 0 ? junk() : std::string();
}

std::string FaultInjector::babble() {
    std::string out;
    int n = 200 + rng_.below(801);
    for (int i = 0; i < n; ++i) {
        // Mostly printable, as a confused instrument or a wrong baud rate
        // would produce, with some other bytes in between.
        out += rng_.below(4) == 0 ? harmless() : static_cast<char>(0x20 + rng_.below(0x5f));
    }
    return out;
}

void FaultInjector::corrupt(std::string& reply) {
    if (reply.empty()) {
        return;
    }
    size_t pos = static_cast<size_t>(rng_.below(static_cast<int>(reply.size())));
    // Only bits 0 to 6 are chosen, so a byte's top bit never changes.
    reply[pos] = static_cast<char>(reply[pos] ^ (1 << rng_.below(7)));
}

} // namespace rexsim
