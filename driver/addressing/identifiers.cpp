/*
 * Linear searches over two tables that end with an empty entry, comparing only the first two
 * characters and answering the first matching index or -1.
 */
#include "addressing/identifiers.h"

namespace draxo {

namespace {

bool SameTwo(const char* entry, const char* text) {
    return entry[0] == text[0] && entry[1] == text[1];
}

bool TooShort(const char* text) {
    return text == nullptr || text[0] == '\0' || text[1] == '\0';
}

} // namespace

int FindIdentifier(const char* text) {
    if (TooShort(text)) {
        return -1;
    }
    // The scan ends at the first entry whose text is empty.
    for (int i = 0; kIdentifiers[i].text[0] != '\0'; ++i) {
        if (SameTwo(kIdentifiers[i].text, text)) {
            return i;
        }
    }
    return -1;
}

int FindSegmentCode(const char* text) {
    if (TooShort(text)) {
        return -1;
    }
    for (int i = 0; kSegmentCodeTable[i][0] != '\0'; ++i) {
        if (SameTwo(kSegmentCodeTable[i], text)) {
            return i;
        }
    }
    return -1;
}

} // namespace draxo
