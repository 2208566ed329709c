// Small helpers of the package and version tests: a temporary directory that
// removes itself, files written and read whole, packages built with the
// package tool's own builder, and the console output of a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkgdesc.h"

struct TempDir {
    std::filesystem::path path;

    TempDir() {
        std::string tmpl = (std::filesystem::path(testing::TempDir()) / "pkgtest.XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path = made ? made : tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }

    std::string write(const std::string& name, const std::string& content) const {
        std::string p = file(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
        return p;
    }
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds dir/name from a description whose relative inputs lie in dir.
inline std::string BuildPackage(const TempDir& dir, const std::string& description,
                                const std::string& name = "Program.bin") {
    PKG_DESC_S desc;
    std::string error;
    EXPECT_TRUE(PKG_ParseDescription(description, dir.path.string(), desc, error)) << error;
    std::string out = dir.file(name);
    EXPECT_TRUE(PKG_Build(desc, out, error)) << error;
    return out;
}

// What a call writes to standard output.
template <typename F> std::string Console(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}
