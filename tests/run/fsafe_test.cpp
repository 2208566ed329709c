/*
 * Checks the file routines of run/fsafe.h against names in a shared folder where something else
 * may already lie. Tests build a new Stage, put an entry from a table at a name, call the routine
 * and then look at both the name and the victim file outside the folder. The first group covers
 * removing, creating, rewriting and renaming over such an entry, the later ones private folders
 * and the verdicts on who may have written a file. Several routines return objects that clean up
 * when they go out of scope, which is why inner blocks and lambdas surround their use.
 */
#include "run/fsafe.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

constexpr char kVictimText[] = "root's own file\n";

// A folder as "/tmp" is, with a victim file outside it that a planted entry
// points at: whatever the routines do at a name in the folder, the victim and
// the folder it lies in stay as they were.
struct Stage {
    // Declared first because the three paths below are initialised from it, and members are built
    // in the order of declaration.
    testutil::TempDir dir;
    std::string shared;  // the writable folder
    std::string outside; // a folder with the victim
    std::string victim;

    Stage() : shared(dir / "tmp"), outside(dir / "etc"), victim(dir / "etc/victim") {
        fs::create_directory(shared);
        fs::create_directory(outside);
        testutil::WriteFile(victim, kVictimText);
    }
    std::string At(const std::string& name) const { return shared + "/" + name; }
    // Compares the victim's text and requires exactly one entry in its folder. The count catches a
    // file created through the dangling link: "new" beside "victim" would make two.
    bool VictimUntouched() const {
        return testutil::ReadFile(victim) == kVictimText &&
               fs::directory_iterator(outside) != fs::directory_iterator() &&
               std::distance(fs::directory_iterator(outside), fs::directory_iterator()) == 1;
    }
};

// What can lie at a fixed name before the command gets there.
struct Plant {
    // The function receives the stage, for the victim's paths, and the full path at which to put
    // the entry. The name only labels failures, apart from "file", which one test looks for.
    const char* name;
    std::function<void(const Stage&, const std::string&)> make;
};

// The bind creates the entry in the file system, and closing the descriptor leaves it there, so a
// socket without a listener remains at the path.
void MakeSocket(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    close(s);
}

// Shared by the tests of removing, creating, rewriting, committing and renaming, so a new row is
// tried against all of them. The links and the hard link lead to the victim or its folder, where a
// routine that followed or reused them would leave a trace that VictimUntouched sees.
const Plant kPlants[] = {
    {"nothing", [](const Stage&, const std::string&) {}},
    {"file", [](const Stage&, const std::string& at) { testutil::WriteFile(at, "old"); }},
    {"link to a file",
     [](const Stage& s, const std::string& at) { fs::create_symlink(s.victim, at); }},
    {"dangling link",
     [](const Stage& s, const std::string& at) { fs::create_symlink(s.outside + "/new", at); }},
    {"link to a folder",
     [](const Stage& s, const std::string& at) { fs::create_directory_symlink(s.outside, at); }},
    {"hard link",
     [](const Stage& s, const std::string& at) { fs::create_hard_link(s.victim, at); }},
    {"fifo", [](const Stage&, const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
    {"socket", [](const Stage&, const std::string& at) { MakeSocket(at); }},
    {"folder with a link out",
     [](const Stage& s, const std::string& at) {
         // Links lie at two depths inside a real folder, so a recursive removal meets them on its
         // way down and has to drop the links without entering or changing what they point at.
         fs::create_directories(at + "/a/b");
         fs::create_directory_symlink(s.outside, at + "/a/b/out");
         fs::create_symlink(s.victim, at + "/a/victim");
         testutil::WriteFile(at + "/a/file", "x");
     }},
};

// Rewinds first, so repeated calls on one descriptor return the whole content. It reads the file
// that was opened, even after another file has taken over the name.
std::string ReadFd(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The entry at path is a regular file of ours with one link and that mode.
void ExpectOwnFile(const std::string& path, mode_t mode) {
    struct stat st = {};
    // lstat looks at the entry itself; stat would follow a link left at the path and judge its
    // target.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, geteuid());
    // A second link would mean that the planted hard link to the victim was kept instead of a new
    // file being made.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
}

// Runs fn and fails the test if it takes a second or more (a FIFO must never
// hang an open).
template <class F> void WithinASecond(const char* what, F&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << what;
}

TEST(RemoveEntry, TakesAwayWhatIsThereWithoutFollowingIt) {
    for (const auto& plant : kPlants) {
        Stage s;
        std::string at = s.At("name");
        plant.make(s, at);
        EXPECT_EQ(FUNC_RemoveEntry(at.c_str()), 0) << plant.name;
        // symlink_status does not follow links. A plain exists on the path would call a dangling
        // link absent although the entry is still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << plant.name;
        EXPECT_TRUE(s.VictimUntouched()) << plant.name;
    }
}

TEST(RemoveEntry, RefusesATreeDeeperThanItsLimit) {
    Stage s;
    std::string deep = s.At("deep");
    // The loop counts from 0 through kRemoveDepth and so adds one level more than the limit below
    // "deep". With a limit of 3 it would append "/d" four times.
    for (int i = 0; i <= kRemoveDepth; ++i) {
        deep += "/d";
    }
    fs::create_directories(deep);
    EXPECT_EQ(FUNC_RemoveEntry(s.At("deep").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST(CreateNew, MakesAFileOfItsOwnWhateverWasThere) {
    for (const auto& plant : kPlants) {
        Stage s;
        std::string at = s.At("name");
        plant.make(s, at);
        // A failed ASSERT inside the lambda leaves only the lambda, so the checks after it still
        // run for this plant. The descriptor is closed when the lambda ends, before the file is
        // read back by name.
        WithinASecond(plant.name, [&] {
            UniqueFd fd = FUNC_CreateNew(at.c_str(), 0640);
            ASSERT_TRUE(fd.ok()) << plant.name << ": " << std::strerror(errno);
            ASSERT_EQ(write(fd.get(), "new", 3), 3);
            // Close-on-exec keeps the descriptor from passing to programs that the process starts
            // later.
            EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        });
        ExpectOwnFile(at, 0640 & ~static_cast<mode_t>(umask(umask(0))));
        EXPECT_EQ(testutil::ReadFile(at), "new") << plant.name;
        EXPECT_TRUE(s.VictimUntouched()) << plant.name;
    }
}

TEST(OpenForRewrite, KeepsOnlyItsOwnFileAndReplacesAnythingElse) {
    for (const auto& plant : kPlants) {
        Stage s;
        std::string at = s.At("name");
        plant.make(s, at);
        WithinASecond(plant.name, [&] {
            UniqueFd fd = FUNC_OpenForRewrite(at.c_str(), 0644);
            ASSERT_TRUE(fd.ok()) << plant.name << ": " << std::strerror(errno);
            // The caller empties the file itself, since a file that was kept may still hold its
            // old text.
            ASSERT_EQ(ftruncate(fd.get(), 0), 0);
            ASSERT_EQ(write(fd.get(), "new", 3), 3);
            // The descriptor has to come back in blocking mode, whatever flags were used to open
            // it without waiting on a FIFO.
            EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
        });
        EXPECT_EQ(testutil::ReadFile(at), "new") << plant.name;
        EXPECT_TRUE(s.VictimUntouched()) << plant.name;
    }
}

TEST(OpenForRewrite, RewritesItsOwnFileInPlace) {
    Stage s;
    std::string at = s.At("rate");
    testutil::WriteFile(at, "60");
    chmod(at.c_str(), 0644);
    struct stat before = {};
    ASSERT_EQ(stat(at.c_str(), &before), 0);
    // A reader that holds the file open sees the rewrite.
    UniqueFd reader(open(at.c_str(), O_RDONLY));
    {
        UniqueFd fd = FUNC_OpenForRewrite(at.c_str(), 0644);
        ASSERT_TRUE(fd.ok());
        ASSERT_EQ(ftruncate(fd.get(), 0), 0);
        ASSERT_EQ(write(fd.get(), "65", 2), 2);
    }
    struct stat after = {};
    ASSERT_EQ(stat(at.c_str(), &after), 0);
    // The same inode number proves that the file was rewritten and not replaced, which is what
    // lets the reader opened earlier see "65".
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFd(reader.get()), "65");

    // Writable by its group: another file takes its place; the reader keeps
    // the old one.
    chmod(at.c_str(), 0664);
    {
        UniqueFd fd = FUNC_OpenForRewrite(at.c_str(), 0644);
        ASSERT_TRUE(fd.ok());
        ASSERT_EQ(write(fd.get(), "70", 2), 2);
    }
    ASSERT_EQ(stat(at.c_str(), &after), 0);
    // Mode 0664 carries the group write bit, so the file no longer counts as one to keep. The name
    // now leads to a new inode with "70", while the open reader still holds the old one with "65".
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFd(reader.get()), "65");
    EXPECT_EQ(testutil::ReadFile(at), "70");
}

TEST(FreshFile, IsPutInPlaceWholeOverWhateverWasThere) {
    for (const auto& plant : kPlants) {
        Stage s;
        std::string at = s.At("name");
        plant.make(s, at);
        FRESH_FILE_S file;
        ASSERT_EQ(FUNC_BeginFresh(file, at.c_str(), 0755), 0) << plant.name;
        // rfind with position 0 tests for a prefix: the temporary name is the final path plus a
        // dot and more. It therefore lies in the same folder, where a rename need not cross file
        // systems.
        EXPECT_EQ(std::string(file.Temp.c_str()).rfind(at + ".", 0), 0u);
        ASSERT_EQ(write(file.Fd.get(), "whole", 5), 5);
        // Until the commit the name shows what was there before.
        if (std::string(plant.name) == "file") {
            EXPECT_EQ(testutil::ReadFile(at), "old");
        }
        ASSERT_EQ(FUNC_CommitFresh(file), 0) << plant.name << ": " << std::strerror(errno);
        // The mode must be exactly 0755 and the link count 1, even where the plant was a hard link
        // to the victim.
        ExpectOwnFile(at, 0755);
        EXPECT_EQ(testutil::ReadFile(at), "whole") << plant.name;
        EXPECT_FALSE(fs::exists(file.Temp.c_str()));
        EXPECT_TRUE(s.VictimUntouched()) << plant.name;
    }
}

TEST(FreshFile, LeavesNothingBehindWhenNotCommitted) {
    Stage s;
    std::string at = s.At("Program.bin");
    testutil::WriteFile(at, "old");
    std::string temp;
    {
        // The inner block ends without a commit, so the destructor has to remove the temporary
        // file. The name is copied out first because the object is gone when the checks run.
        FRESH_FILE_S file;
        ASSERT_EQ(FUNC_BeginFresh(file, at.c_str(), 0644), 0);
        temp = file.Temp.c_str();
        ASSERT_EQ(write(file.Fd.get(), "half", 4), 4);
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(testutil::ReadFile(at), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(s.shared), fs::directory_iterator()), 1);

    // A fresh name that would not fit is refused, never cut.
    FRESH_FILE_S tooLong;
    // The last component alone has kCapacity characters, so with the folder in front the path is
    // certain to exceed the capacity.
    std::string longPath = s.At(std::string(SafePath::kCapacity, 'x'));
    EXPECT_EQ(FUNC_BeginFresh(tooLong, longPath.c_str(), 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(WriteFresh, WritesTheWholeContent) {
    Stage s;
    std::string at = s.At("cfginfo.txt");
    fs::create_symlink(s.victim, at);
    // The length is passed separately: two letters and two CR LF pairs make 6 bytes. The planted
    // link must give way to a regular file holding them.
    ASSERT_EQ(FUNC_WriteFresh(at.c_str(), "a\r\nb\r\n", 6, 0644), 0);
    EXPECT_EQ(testutil::ReadFile(at), "a\r\nb\r\n");
    ExpectOwnFile(at, 0644);
    EXPECT_TRUE(s.VictimUntouched());
}

TEST(RenameOver, MovesAFolderOverALinkOrAFullFolder) {
    for (const auto& plant : kPlants) {
        Stage s;
        std::string at = s.At("oem");
        plant.make(s, at);
        std::string from = s.At("unpacked");
        fs::create_directory(from);
        testutil::WriteFile(from + "/manuinfo.txt", "M");
        // A plain rename cannot put a folder over a file, a link or a folder with content, so the
        // old entry has to be out of the way first.
        ASSERT_EQ(FUNC_RenameOver(from.c_str(), at.c_str()), 0) << plant.name;
        EXPECT_EQ(testutil::ReadFile(at + "/manuinfo.txt"), "M") << plant.name;
        // Needed besides the content check, because a link at the name leading to the right folder
        // would read the same.
        EXPECT_FALSE(fs::is_symlink(at));
        EXPECT_TRUE(s.VictimUntouched()) << plant.name;
    }
}

TEST(PrivateDir, OnlyItsOwnerEntersAndItGoesWithItsContent) {
    Stage s;
    std::string made;
    {
        // The folder lives as long as this object. The block fills it with a file, a link out and
        // nested folders, and its end must remove them without following the link.
        PRIVATE_DIR_S dir;
        ASSERT_EQ(FUNC_MakePrivateDir(dir, (s.shared + "/update.").c_str()), 0);
        made = dir.Path.c_str();
        EXPECT_EQ(made.rfind(s.shared + "/update.", 0), 0u);
        // Six generated characters follow the prefix, so the path is 14 characters longer than the
        // shared folder's: "/update." has 8.
        EXPECT_EQ(made.size(), s.shared.size() + std::string("/update.XXXXXX").size());
        struct stat st = {};
        ASSERT_EQ(lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        SafePath inside;
        ASSERT_EQ(FUNC_PrivatePath(dir, "Program.bin", inside), 0);
        EXPECT_EQ(std::string(inside.c_str()), made + "/Program.bin");
        testutil::WriteFile(inside.c_str(), "package");
        fs::create_directory_symlink(s.outside, made + "/out");
        fs::create_directories(made + "/oem/deep");
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(s.VictimUntouched());
}

// The trust verdicts. A foreign file needs root to make (chown).
struct TrustCase {
    const char* name;
    std::function<void(const Stage&, const std::string&)> make;
    FILE_TRUST_E file;
    // Set for cases that have to change a file's owner. The test skips them without a failure when
    // it does not run as root.
    bool needsRoot;
};

// The rows set modes with chmod, so that the umask cannot change a case. 0775 has the write bit of
// the group and 0757 that of others, and either one is enough for TRUST_WRITABLE.
const TrustCase kTrustCases[] = {
    {"own file 0644",
     [](const Stage&, const std::string& at) {
         testutil::WriteFile(at, "x");
         chmod(at.c_str(), 0644);
     },
     TRUST_OK, false},
    {"own program 0755",
     [](const Stage&, const std::string& at) {
         testutil::WriteFile(at, "x");
         chmod(at.c_str(), 0755);
     },
     TRUST_OK, false},
    {"missing", [](const Stage&, const std::string&) {}, TRUST_ABSENT, false},
    {"link to an own file",
     [](const Stage& s, const std::string& at) { fs::create_symlink(s.victim, at); }, TRUST_LINK,
     false},
    {"fifo", [](const Stage&, const std::string& at) { mkfifo(at.c_str(), 0600); },
     TRUST_NOT_REGULAR, false},
    {"socket", [](const Stage&, const std::string& at) { MakeSocket(at); }, TRUST_NOT_REGULAR,
     false},
    {"folder", [](const Stage&, const std::string& at) { fs::create_directory(at); },
     TRUST_NOT_REGULAR, false},
    {"group-writable",
     [](const Stage&, const std::string& at) {
         testutil::WriteFile(at, "x");
         chmod(at.c_str(), 0775);
     },
     TRUST_WRITABLE, false},
    {"world-writable",
     [](const Stage&, const std::string& at) {
         testutil::WriteFile(at, "x");
         chmod(at.c_str(), 0757);
     },
     TRUST_WRITABLE, false},
    {"another user's",
     [](const Stage&, const std::string& at) {
         testutil::WriteFile(at, "x");
         chmod(at.c_str(), 0755);
         // The mode stays 0755, so the owner alone decides this verdict.
         ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
     },
     TRUST_FOREIGN, true},
};

TEST(Trust, OnlyARegularFileOfOursThatNobodyElseWrites) {
    for (const auto& c : kTrustCases) {
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        Stage s;
        std::string at = s.At("busybox");
        c.make(s, at);
        WithinASecond(c.name, [&] {
            UniqueFd fd;
            EXPECT_EQ(FUNC_OpenTrusted(at.c_str(), O_RDONLY, fd), c.file) << c.name;
            // A descriptor is handed out only together with TRUST_OK; on other verdicts fd must
            // stay empty.
            EXPECT_EQ(fd.ok(), c.file == TRUST_OK) << c.name;
            if (fd.ok()) {
                EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
            }
            EXPECT_EQ(FUNC_CheckTrusted(at.c_str()), c.file) << c.name;
        });
        EXPECT_NE(std::string(FUNC_TrustText(c.file)), "");
        EXPECT_TRUE(s.VictimUntouched()) << c.name;
    }
}

// A second name of a program: in a folder that others can write (as "/tmp")
// anyone may have made it, since a hard link needs no right to the file
// (without the kernel's link protection): "/tmp/busybox" made another name of
// root's "/tmp/reboot" would reboot the recorder at the first flash write.
TEST(Trust, AProgramAlsoNeedsAFolderNobodyElseControls) {
    // The program is an own file of mode 0755 throughout, so the folder and the second name
    // decide. In a sticky folder others cannot rename or delete the entry, hence 01777 passes
    // where 0777 does not. A second name matters only where others could have made it.
    struct {
        const char* name;
        mode_t folderMode;
        bool folderIsLink;
        bool secondName; // the program also has another name in its folder
        FILE_TRUST_E expected;
    } cases[] = {
        {"private folder", 0755, false, false, TRUST_OK},
        {"sticky world-writable folder", 01777, false, false, TRUST_OK},
        {"world-writable folder", 0777, false, false, TRUST_UNSAFE_DIR},
        {"group-writable folder", 0775, false, false, TRUST_UNSAFE_DIR},
        {"folder reached through a link", 0755, true, false, TRUST_UNSAFE_DIR},
        {"second name in a sticky world-writable folder", 01777, false, true, TRUST_HARD_LINK},
        {"second name in a private folder", 0755, false, true, TRUST_OK},
    };
    for (const auto& c : cases) {
        Stage s;
        std::string folder = s.shared + "/bin";
        fs::create_directory(folder);
        testutil::WriteFile(folder + "/busybox", "x");
        chmod((folder + "/busybox").c_str(), 0755);
        if (c.secondName) {
            fs::create_hard_link(folder + "/busybox", folder + "/reboot");
        }
        // The mode is set last, after the entries exist, and by chmod so that the umask has no
        // part in it.
        chmod(folder.c_str(), c.folderMode);
        std::string reached = folder;
        if (c.folderIsLink) {
            reached = s.shared + "/linked";
            fs::create_directory_symlink(folder, reached);
        }
        EXPECT_EQ(FUNC_CheckTrustedProgram((reached + "/busybox").c_str()), c.expected) << c.name;
    }
    // The program itself is judged as any file.
    Stage s;
    fs::create_symlink(s.victim, s.At("busybox"));
    // With the folder at 0755 the folder gives no reason to refuse, so the verdict must come from
    // the link itself.
    chmod(s.shared.c_str(), 0755);
    EXPECT_EQ(FUNC_CheckTrustedProgram(s.At("busybox").c_str()), TRUST_LINK);
}

TEST(PrivateDir, LeftoversOfKilledRunsAreRemovedAndNothingElse) {
    Stage s;
    const std::string prefix = s.shared + "/update.run.";
    // Gives the folders the same content, so only the name, the mode or the owner can decide which
    // one is removed.
    auto folder = [&](const std::string& name, mode_t mode) {
        std::string path = s.shared + "/" + name;
        fs::create_directories(path + "/oem");
        testutil::WriteFile(path + "/Program.bin", "partial");
        chmod(path.c_str(), mode);
        return path;
    };
    // The one folder that meets every condition: the prefix, six characters after it as mkdtemp
    // makes them, mode 0700 and the caller as owner. The others below miss one condition each, for
    // example seven characters in "AbC1234".
    std::string left = folder("update.run.AbC123", 0700);
    std::string open = folder("update.run.Open12", 0755);    // not private: not one of ours
    std::string longer = folder("update.run.AbC1234", 0700); // not a mkdtemp name
    std::string other = folder("other.run.AbC123", 0700);    // another prefix
    fs::create_directory_symlink(s.outside, s.shared + "/update.run.Link12");
    std::string foreign;
    if (geteuid() == 0) {
        foreign = folder("update.run.Other1", 0700);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    // The result is the number of folders removed, here only the first one.
    EXPECT_EQ(FUNC_RemoveLeftoverPrivateDirs(prefix.c_str()), 1);
    EXPECT_FALSE(fs::exists(left));
    for (const std::string& kept : {open, longer, other, foreign}) {
        // The foreign path stays empty unless the test runs as root, and is then passed over.
        if (!kept.empty()) {
            EXPECT_TRUE(fs::exists(kept + "/Program.bin")) << kept;
        }
    }
    // The link bears a matching name but is no folder itself, so it stays, and so does the folder
    // it points at.
    EXPECT_TRUE(fs::is_symlink(s.shared + "/update.run.Link12"));
    EXPECT_TRUE(s.VictimUntouched());
}

} // namespace
