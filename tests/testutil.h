// Small helpers shared by the unit tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testutil {

// A private directory under the test temp dir, removed at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "updtest.XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Argument vector for the parsers: keeps the strings alive.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (auto& s : words) {
            ptrs.push_back(s.data());
        }
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

// The message parts of the log lines in a log file (the text after "]").
inline std::vector<std::string> LogMessages(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        auto pos = line.find(']');
        out.push_back(pos == std::string::npos ? line : line.substr(pos + 1));
    }
    return out;
}

} // namespace testutil

namespace testutil {

// Tests named InRecorder* touch the recorder's fixed paths ("/tmp/...") and
// run only inside the virtual recorder, which sets VREC_INSIDE for them.
inline bool InRecorder() {
    const char* inside = std::getenv("VREC_INSIDE");
    return inside != nullptr && std::string(inside) == "1";
}

} // namespace testutil

#define SKIP_UNLESS_IN_RECORDER()                                                                  \
    do {                                                                                           \
        if (!testutil::InRecorder()) {                                                             \
            GTEST_SKIP() << "runs inside the virtual recorder only";                               \
        }                                                                                          \
    } while (0)
