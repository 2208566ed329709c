#include <gtest/gtest.h>

#include <string>

#include "bootenv/pending.h"

namespace {

// The record's value: what is read as a record and what is not.
TEST(Pending, ParsesTheRecordAndNothingElse) {
    struct Case {
        const char* value;
        bool present;
        uint32_t components;
        const char* version;
    };
    const Case cases[] = {
        {"0x0a3 V1.0.2.1021", true, 0x0a3, "V1.0.2.1021"},
        {"0x8a7 WJDHA714K604C19-R3120P01", true, 0x8a7, "WJDHA714K604C19-R3120P01"},
        {"0x004 a version with blanks", true, 0x004, "a version with blanks"},
        {"", false, 0, ""},                  // cleared
        {"0x000 V1.0.2.1021", false, 0, ""}, // nothing to write
        {"0x0a3", false, 0, ""},             // no version
        {"0x0a3 ", false, 0, ""},
        {"0a3 V1.0.2.1021", false, 0, ""},
        {"0x V1.0.2.1021", false, 0, ""},
        {"0xg3 V1.0.2.1021", false, 0, ""},
        {"0x123456789 V1.0.2.1021", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        UPDATE_PENDING_S r;
        EXPECT_EQ(UPDATE_ParsePending(c.value, r), c.present);
        EXPECT_EQ(r.Present, c.present);
        if (c.present) {
            EXPECT_EQ(r.Components, c.components);
            EXPECT_EQ(r.Version.view(), c.version);
        }
    }
    std::string longest(128, 'v');
    UPDATE_PENDING_S r;
    EXPECT_TRUE(UPDATE_ParsePending(UPDATE_FormatPending(0x0a3, longest).view(), r));
    EXPECT_EQ(r.Version.view(), longest);
    // A version longer than the head keeps is no record of a package.
    EXPECT_FALSE(UPDATE_ParsePending(UPDATE_FormatPending(0x0a3, longest + "v").view(), r));
    EXPECT_EQ(UPDATE_FormatPending(0x0a3, "V1.0.2.1021").view(), "0x0a3 V1.0.2.1021");
}

} // namespace
