#include "instance/init_file.h"

#include <cstring>

#include "comm/comm.h"
#include "host/log.h"
#include "instance/instance_block.h"
#include "text/scan.h"

namespace draxo {

namespace {

// scanf's "%u": white space skipped before the digits; but a sign, or a
// number beyond 32 bits, is no number.
const char* ReadUnsigned(const char* p, std::uint32_t* value) {
    return ScanDigits(SkipSpace(p), 0, value);
}

const char* Expect(const char* p, const char* word) {
    const std::size_t n = std::strlen(word);
    return std::strncmp(p, word, n) == 0 ? p + n : nullptr;
}

} // namespace

bool ParseIfgLine(const char* line, std::uint32_t* ms) {
    const char* p = Expect(SkipSpace(line), "IFG");
    if (p == nullptr) {
        return false;
    }
    p = Expect(SkipSpace(p), "=");
    return p != nullptr && ReadUnsigned(p, ms) != nullptr;
}

bool ParseStationLine(const char* line, std::uint32_t* station) {
    const char* p = ReadUnsigned(line, station);
    if (p == nullptr) {
        return false;
    }
    p = Expect(SkipSpace(p), "=");
    return p != nullptr && Expect(SkipSpace(p), "P200") != nullptr;
}

namespace {

// Opens `name` for reading as text, or gives null. A name that exists but
// is no regular file is reported and counts as missing: a FIFO would hold
// the open (and every read) until some writer came, a device such as
// /dev/zero would never end.
std::FILE* OpenReadable(const char* name) {
    bool notAFile = false;
    std::FILE* f = comm::OpenRegularFile(name, &notAFile);
    if (notAFile) {
        err(kLogError, "DRAXO> ReadInitFile() '%s' opens but cannot be read as a file", name);
    }
    return f;
}

} // namespace

std::FILE* OpenInitFile(const char* baseName, char* nameBuffer, std::uint32_t number) {
    std::snprintf(nameBuffer, kInitNameSize, "%s%02u.INT", baseName, static_cast<unsigned>(number));
    if (std::FILE* f = OpenReadable(nameBuffer)) {
        return f;
    }
    std::snprintf(nameBuffer, kInitNameSize, "%s%01u.INT", baseName, static_cast<unsigned>(number));
    if (std::FILE* f = OpenReadable(nameBuffer)) {
        return f;
    }
    std::snprintf(nameBuffer, kInitNameSize, "%s.INT", baseName);
    return OpenReadable(nameBuffer);
}

void ReadInitFile(VpiCallBlock* call) {
    InstanceBlock* b = call->instance;
    char name[kInitNameSize];
    std::FILE* f = OpenInitFile("DRAXO", name, call->instanceNumber);
    if (f == nullptr) {
        err(kLogError, "DRAXO> ColdStart() Error, no initfile found");
        return;
    }

    char line[kInitLineSize];
    std::uint16_t lineNumber = 0;
    std::uint32_t linesRead = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (++linesRead > kInitFileMaxLines) {
            err(kLogError,
                "DRAXO> ReadInitFile() '%s' has more than %u lines, the rest is not read", name,
                static_cast<unsigned>(kInitFileMaxLines));
            break;
        }
        ++lineNumber;
        // A carriage return before the line feed is not part of the line.
        const std::size_t len = std::strlen(line);
        if (len >= 2 && line[len - 2] == '\r' && line[len - 1] == '\n') {
            line[len - 2] = '\n';
            line[len - 1] = '\0';
        }

        std::uint32_t number = 0;
        // A longer pause before every request would only be a typing
        // mistake; such a line is refused like any other bad line.
        if (ParseIfgLine(line, &number) && number <= kMaxIfgMs) {
            b->ifg = number;
        } else if (ParseStationLine(line, &number)) {
            if (number >= kStationCount) {
                err(kLogError, "DRAXO> ReadInitFile() inv. stat. nr. %u, line %u in '%s'",
                    static_cast<unsigned>(number), static_cast<unsigned>(lineNumber), name);
            } else {
                b->stations[number] = StationEntry{kStationP200, 0, 0, 0, 0, 0};
                err(kLogError, "Station %d = P200", static_cast<int>(number));
            }
        } else if (line[0] == '\n') {
            // an empty line
        } else {
            err(kLogError, "DRAXO> ReadIntFile() ill. controller type or illegal line %u in '%s'",
                static_cast<unsigned>(lineNumber), name);
        }
    }
    std::fclose(f);
}

} // namespace draxo
