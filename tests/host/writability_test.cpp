/*
 * Checks identifierWritable both by text and by table index. By text, only some two-character
 * upper-case identifiers are writable, and readOnlyReason gives a reason for a read-only one and
 * an empty text for a writable one. By index, the answer must match the text, except that
 * placeholder entries and indexes past the table are never writable.
 */
#include "writability.h"

#include <gtest/gtest.h>

#include <string>

#include "draxo/identifier_table.h"

namespace draxo::host {
namespace {

struct Case {
    const char* identifier;
    bool writable;
};

TEST(Writability, IdentifiersAsAControllerTakesThem) {
    const Case cases[] = {
        {"S1", true},  {"TM", true},  {"A1", true},  {"CL", true},  {"PS", true},
        {"M1", false}, {"ER", false}, {"ET", false}, {"SN", false}, {"T4", false},
        {"@@", false}, {"ZZ", false}, {"", false},   {"s1", false}, {"S1X", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(identifierWritable(std::string_view(c.identifier)), c.writable) << c.identifier;
    }
    EXPECT_EQ(readOnlyReason("M1"), "measured value");
    EXPECT_EQ(readOnlyReason("S1"), "");
}

TEST(Writability, ByIndexAgreesWithByText) {
    // The loop includes index kIdentifierCount itself; an entry marked Refused or spelled @@
    // counts as a placeholder.
    for (std::uint32_t i = 0; i <= kIdentifierCount; ++i) {
        const bool placeholder =
            kIdentifiers[i].prefix == Prefix::Refused || std::string(kIdentifiers[i].text) == "@@";
        EXPECT_EQ(identifierWritable(i),
                  !placeholder && identifierWritable(std::string_view(kIdentifiers[i].text)))
            << i;
    }
    EXPECT_FALSE(identifierWritable(kIdentifierCount + 5));
}

} // namespace
} // namespace draxo::host
