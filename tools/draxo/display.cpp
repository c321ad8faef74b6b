/*
 * Writes draxo's notes, the driver's messages and the wire trace, each line under one mutex so
 * writers cannot interleave. -q silences notes and info, the verbosity level filters driver
 * messages, and while a live view draws, driver messages and stderr trace lines are held back.
 */
#include "display.h"

#include <iostream>

#include "errors.h"

namespace draxo::tool {

std::optional<std::string> MessageFolder::fold(const host::Message& m) {
    // Only the first RTS failure becomes the note; the flag keeps later ones from printing.
    if (m.text.find("EscapeCommFunction() failed") != std::string::npos) {
        if (rtsNoted_) {
            return std::nullopt;
        }
        rtsNoted_ = true;
        return std::string(kNoRtsNote);
    }
    return m.text;
}

void Display::note(const std::string& text) {
    if (quiet_) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::cerr << "draxo: note: " << text << '\n';
}

void Display::info(const std::string& text) {
    if (quiet_) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::cerr << "draxo: " << text << '\n';
}

void Display::driverMessage(const host::Message& m) {
    // Class 8 needs -vv (a verbosity of 2); any other class needs -v.
    if (live_ || verbose_ < (m.messageClass == 8 ? 2 : 1)) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (const auto text = folder_.fold(m)) {
        std::cerr << "driver [" << m.messageClass << "] " << *text << '\n';
    }
}

void Display::startTrace(const std::string& file) {
    if (!file.empty()) {
        // Opened for append; a file that cannot be opened is the user's input error.
        traceFile_.open(file, std::ios::app);
        if (!traceFile_) {
            throw host::InputError("--trace-file " + file + ": cannot write to it");
        }
        traceToFile_ = true;
    }
    // Every line from the tap goes through traceLine.
    host::WireTap::start([this](const host::TraceLine& l) { traceLine(l); });
}

void Display::traceLine(const host::TraceLine& line) {
    std::lock_guard lock(mutex_);
    const std::string text = host::formatTraceLine(line, false);
    if (traceToFile_) {
        // Flushed per line, so the file stays current during a long run.
        traceFile_ << text << '\n' << std::flush;
    } else if (!live_) {
        std::cerr << "trace " << text << '\n';
    }
}

} // namespace draxo::tool
