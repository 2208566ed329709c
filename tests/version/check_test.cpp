/*
 * Runs the board match on its own first, then the whole update decision from a package head, a
 * board list and identity files written to a temporary directory. The calls run inside Console,
 * which returns what they print, so that results and messages can both be compared. The decision
 * also leaves values in its checksum argument and in the UpdateLocal and UpdateImage globals,
 * which the tests read after the call.
 */
#include <gtest/gtest.h>

#include "../package/test_files.h"
#include "version/check.h"

namespace {

// Boards(1, 3) gives "NVR-1$NVR-2$NVR-3". No separator leads or ends the text, since an empty
// entry would count as well: Boards(1, 63) + "$NVR-X" must put NVR-X at exactly 64.
std::string Boards(int first, int count) {
    std::string list;
    for (int i = first; i < first + count; ++i) {
        if (!list.empty()) {
            list += "$";
        }
        list += "NVR-";
        list += std::to_string(i);
    }
    return list;
}

struct BoardCase {
    const char* name;
    std::string list;
    std::string board;
    int expected;
};

TEST(Compatible, BoardRules) {
    // The first 19 characters are "NVR-3536-ABCDEFGHIJ". The cases cut there expect a match, so
    // characters from the 20th on must not take part in the comparison.
    const std::string board25 = "NVR-3536-ABCDEFGHIJKLMNOP"; // 25 characters
    const BoardCase cases[] = {
        {"in the list", "NVR-A$NVR-B$NVR-C", "NVR-B", 0},
        {"last entry", "NVR-A$NVR-B", "NVR-B", 0},
        {"not in the list", "NVR-A$NVR-B", "NVR-X", -1},
        {"case counts", "NVR-A", "nvr-a", -1},
        {"a prefix is not a match", "NVR-A", "NVR", -1},
        {"an entry prefix is not a match", "NVR", "NVR-A", -1},
        {"64th entry is consulted", Boards(1, 63) + "$NVR-X", "NVR-X", 0},
        {"65th entry is not", Boards(1, 64) + "$NVR-X", "NVR-X", -1},
        {"25-character board, its first 19 as the entry", "NVR-A$" + board25.substr(0, 19), board25,
         0},
        {"25-character entry, its first 19 as the board", board25, board25.substr(0, 19), 0},
        {"20 characters on both sides, 19 equal", "NVR-3536-ABCDEFGHIJ1", "NVR-3536-ABCDEFGHIJ2",
         0},
        {"empty entries hold no board", "$$NVR-A$", "NVR-A", 0},
        {"empty list", "", "NVR-A", -1},
        {"empty entries count toward the 64", std::string(64, '$') + "NVR-X", "NVR-X", -1},
        {"64th entry after empty ones", std::string(63, '$') + "NVR-X", "NVR-X", 0},
        {"an empty board matches no empty entry", "NVR-A$$", "", -1},
    };
    for (const BoardCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is checked inside the lambda because Console hands back the printed text, not
        // the result.
        std::string out = Console(
            [&] { EXPECT_EQ(UPDATE_CheckBoardCompatible(c.list, c.board.c_str()), c.expected); });
        // A match must print nothing at all, and a refusal exactly this one line.
        EXPECT_EQ(out, c.expected == 0 ? "" : "Board type is not compatible.\n");
    }
}

// The field installed has three states: nullptr for no file, "" for a file without a PUB: line,
// and otherwise the version that line gives.
struct ValidCase {
    const char* name;
    int force;
    const char* installed; // PUB: of the version file, nullptr: no file
    const char* head;
    const char* boards;
    int expected;
    uint32_t crc; // expected checksum afterwards (preset 1234)
};

// Force lifts the -2 of a version that is not newer, but not the -3 of a board that is not listed.
// The checksum is expected even from a refused package, except where the version file is missing:
// there the preset 1234 stays.
TEST(UpdateValid, Decision) {
    const ValidCase cases[] = {
        {"newer package", 0, "B1020", "inn$x$B1021$77", "NVR-A$NVR-B", 0, 77},
        {"same version", 0, "B1021", "inn$x$B1021$77", "NVR-B", -2, 77},
        {"older package", 0, "B1022", "inn$x$B1021$77", "NVR-B", -2, 77},
        {"older package, forced", 1, "B1022", "inn$x$B1021$77", "NVR-B", 0, 77},
        {"incompatible board", 0, "B1020", "inn$x$B1021$77", "NVR-A", -3, 77},
        {"incompatible board, forced", 1, "B1020", "inn$x$B1021$77", "NVR-A", -3, 77},
        {"no crcSum field keeps the preset", 0, "B1020", "inn$x$B1021", "NVR-B", 0, 1234},
        {"crcSum -1", 0, "B1020", "inn$x$B1021$-1", "NVR-B", 0, 0xFFFFFFFFu},
        {"no version file", 0, nullptr, "inn$x$B1021$77", "NVR-B", -2, 1234},
        {"no PUB: line", 0, "", "inn$x$B1021$77", "NVR-B", -2, 77},
        {"no PUB: line, forced", 1, "", "inn$x$B1021$77", "NVR-B", 0, 77},
    };
    for (const ValidCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        IDENTITY_SOURCES_S src;
        // The INN: line is written in either kind of file, so the inner version has a known value
        // even when PUB: is left out.
        std::string version =
            c.installed == nullptr
                ? dir.file("none")
                : dir.write("version", (*c.installed ? std::string("PUB:") + c.installed + "\n"
                                                     : std::string()) +
                                           "INN:V9.local\n");
        std::string board = dir.write("board", "NVR-B\n");
        src.VersionFile = version.c_str();
        src.BoardTypeFile = board.c_str();
        uint32_t crc = 1234;
        int result = 0;
        std::string out = Console(
            [&] { result = UPDATE_CheckUpdateValid(c.force, c.head, c.boards, &crc, src); });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(crc, c.crc);
        // A missing file gives -2 too, but this message is expected only when a file was there to
        // compare with.
        if (c.expected == -2 && c.installed != nullptr) {
            EXPECT_NE(out.find("Local version bigger than or equal as update version, not need "
                               "update!\n"),
                      std::string::npos);
        }
        // The globals outlive a case. With no PUB: line the public version must therefore come out
        // empty, not as an earlier case left it.
        if (c.installed != nullptr) {
            EXPECT_STREQ(UpdateLocalInnerVersion.c_str(), "V9.local");
            EXPECT_STREQ(UpdateLocalPubVersion.c_str(), c.installed);
            EXPECT_STREQ(UpdateImagePubVersion.c_str(), "B1021");
        }
    }
}

TEST(UpdateValid, BuffersOfTheFileSizeWithoutTerminator) {
    // The head and the list as read from a package: full-size, no zero.
    std::string head = "inn$x$B1021$77";
    // The filler follows the 14 characters directly, so the last field reads "77hhh..." and the
    // number has to end at the first h.
    head.resize(256, 'h');
    std::string boards = "NVR-B$";
    // The filler forms a second entry of 1786 characters. The first entry must match although no
    // zero ends the list.
    boards.resize(1792, 'b');
    TempDir dir;
    IDENTITY_SOURCES_S src;
    std::string version = dir.write("version", "PUB:B1020\n");
    std::string board = dir.write("board", "NVR-B\n");
    src.VersionFile = version.c_str();
    src.BoardTypeFile = board.c_str();
    uint32_t crc = 0;
    Console([&] { EXPECT_EQ(UPDATE_CheckUpdateValid(0, head, boards, &crc, src), 0); });
    EXPECT_EQ(crc, 77u);
}

} // namespace
