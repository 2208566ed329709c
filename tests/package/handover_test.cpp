/*
 * Exercises the steps around passing a package on: giving it a second name by hard link, judging
 * whether a path names the package, and refusing a launch command that is too long. Results are
 * checked through return values, the file system and the captured console text.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "package/handover.h"
#include "test_files.h"

namespace {

TEST(LinkPackage, SecondNameOfTheSameFile) {
    TempDir dir;
    PACKAGE_LINK_S link = {};
    link.PackagePath.set(dir.write("Program.bin", "package bytes"));
    link.LinkPath.set(dir.file("lnAll.bin"));
    ASSERT_EQ(UPDATE_LinkPackage(link), 0);
    struct stat a = {};
    struct stat b = {};
    ASSERT_EQ(::stat(link.PackagePath.c_str(), &a), 0);
    ASSERT_EQ(::stat(link.LinkPath.c_str(), &b), 0);
    // The same inode and a link count of 2 show a hard link; a copy would have its own inode and a
    // symbolic link would leave the count at 1.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);

    // Made twice, or for a package that is not there: refused, with the
    // reason, and nothing is replaced.
    int again = 0;
    std::string said = Console([&] { again = UPDATE_LinkPackage(link); });
    EXPECT_EQ(again, -1);
    EXPECT_EQ(said, "failed to create hard link " + dir.file("lnAll.bin") + " for " +
                        dir.file("Program.bin") + ", error File exists\n");
    link.PackagePath.set(dir.file("none.bin"));
    link.LinkPath.set(dir.file("lnOther.bin"));
    said = Console([&] { again = UPDATE_LinkPackage(link); });
    EXPECT_EQ(again, -1);
    EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
    EXPECT_NE(::access(dir.file("lnOther.bin").c_str(), F_OK), 0);
}

TEST(PackageNamedLast, TheDirectoryNamesThisPackage) {
    for (const char* path :
         {"/tmp/Program.bin", "Program.bin", "/tmp//Program.bin", "/a b/Program.bin"}) {
        EXPECT_TRUE(UPDATE_PackageNamedLast(path)) << path;
    }
    // The first path ends in the right name but is refused, because the name already occurs
    // earlier, in a directory. UPDATE_GetBinDir cuts at that first occurrence and would give
    // "/a/".
    for (const char* path : {"/a/Program.bin.old/Program.bin", "/a/xProgram.bin", "/a/Program.bin/",
                             "/a/fw.bin", ""}) {
        EXPECT_FALSE(UPDATE_PackageNamedLast(path)) << path;
    }
}

TEST(LaunchUpdate, CommandLineThatWouldNotFitIsRefusedUnrun) {
    // A directory that fills the line: refused before anything is started
    // (nothing runs, so nothing in "/tmp" is touched).
    std::string dir(480, 'd');
    int result = 0;
    std::string said = Console([&] { result = UPDATE_LaunchUpdate(dir.c_str(), "all  -w"); });
    EXPECT_EQ(result, -1);
    EXPECT_NE(said.find("Launch update cmd refused"), std::string::npos) << said;
    // The text with the opening parenthesis must be absent, so the refusal is told apart from a
    // launch.
    EXPECT_EQ(said.find("Launch update cmd ("), std::string::npos) << said;
}

} // namespace
