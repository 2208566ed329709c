#include "fetch/download.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fetch/bounds.h"
#include "fetch/ftp.h"
#include "fetch/progress.h"
#include "run/paths.h"
#include "testutil.h"

namespace {

// Reads the whole file under a shared lock, as an outside reader of the status
// file does.
std::string ReadLocked(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return "<missing>";
    }
    flock(fd, LOCK_SH);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    flock(fd, LOCK_UN);
    close(fd);
    return text;
}

TEST(DownloadStatRecord, ReplacesTheWholeContent) {
    testutil::TempDir dir;
    const std::string path = dir / "stat";
    const std::string longer = "Stat:0,DownladRate:100";
    const std::string shorter = "Stat:4,DownladRate:7";
    ASSERT_EQ(UPDATE_WriteStatRecord(path.c_str(), longer.data(), longer.size()), STAT_WRITTEN);
    ASSERT_EQ(UPDATE_WriteStatRecord(path.c_str(), shorter.data(), shorter.size()), STAT_WRITTEN);
    // No tail of the longer record, no line end.
    EXPECT_EQ(testutil::ReadFile(path), shorter);
    EXPECT_EQ(UPDATE_WriteStatRecord((dir / "no/such/dir").c_str(), "x", 1), STAT_OPEN_FAILED);
}

// A reader that takes the same lock sees only whole records while records of
// different lengths replace each other as fast as they can.
TEST(DownloadStatRecord, LockedReaderNeverSeesPartOfARecord) {
    // Synchronous writes are cheap on a memory file system.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : testing::TempDir();
    const std::string path = base + "/dlstat-test." + std::to_string(getpid());
    const std::string records[] = {"Stat:1,DownladRate:0", "Stat:0,DownladRate:100",
                                   "Stat:0,DownladRate:55", "Stat:2,DownladRate:100"};
    ASSERT_EQ(UPDATE_WriteStatRecord(path.c_str(), records[0].data(), records[0].size()),
              STAT_WRITTEN);
    const std::set<std::string> whole(std::begin(records), std::end(records));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            const std::string& r = records[i % 4];
            UPDATE_WriteStatRecord(path.c_str(), r.data(), r.size());
        }
    });
    std::set<std::string> seen;
    bool broken = false;
    std::string bad;
    for (int i = 0; i < 20000 && !broken; ++i) {
        std::string text = ReadLocked(path);
        if (whole.count(text) == 0) {
            broken = true;
            bad = text;
        }
        seen.insert(text);
    }
    stop = true;
    writer.join();
    unlink(path.c_str());
    EXPECT_FALSE(broken) << "a reader saw \"" << bad << "\"";
    EXPECT_GE(seen.size(), 2u) << "the reader never saw the writer at work";
}

// Anyone who can read the status file can lock it. A reader that keeps its
// lock (a stuck field tool, or another user on purpose) does not hold the
// download up: the record goes into a file made anew at the name, at once, and
// the reader keeps the file it locked, unchanged.
TEST(DownloadStatRecord, AReaderThatKeepsItsLockDoesNotHoldTheWriterUp) {
    testutil::TempDir dir;
    const std::string path = dir / "stat";
    const std::string old = "Stat:1,DownladRate:0";
    const std::string next = "Stat:0,DownladRate:42";
    ASSERT_EQ(UPDATE_WriteStatRecord(path.c_str(), old.data(), old.size()), STAT_WRITTEN);
    int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    // The lock goes after a while, so that a writer that waits for it cannot
    // hang the test (and at once once the writer is done).
    std::atomic<bool> written{false};
    std::thread release([reader, &written] {
        for (int i = 0; i < 500 && !written.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        flock(reader, LOCK_UN);
    });
    const auto start = std::chrono::steady_clock::now();
    STAT_WRITE_E r = UPDATE_WriteStatRecord(path.c_str(), next.data(), next.size());
    const auto waited = std::chrono::steady_clock::now() - start;
    written = true;
    release.join();
    EXPECT_EQ(r, STAT_WRITTEN);
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(testutil::ReadFile(path), next);
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    char held[64] = {};
    EXPECT_EQ(pread(reader, held, sizeof held, 0), static_cast<ssize_t>(old.size()));
    EXPECT_EQ(std::string(held), old);
    close(reader);
}

// Only an address that libcurl reads as plain HTTP may be redirected to
// plain HTTP; the scheme is read as the transfer reads it.
TEST(DownloadRedirects, FromHttpsOnlyToHttps) {
    const struct {
        const char* url;
        const char* allowed;
    } cases[] = {
        {"https://127.0.0.1/Program.bin", "https"},
        {"HTTPS://updates.example/Program.bin", "https"},
        {"hTtPs://[::1]:8443/a/Program.bin", "https"},
        {"http://127.0.0.1/Program.bin", "http,https"},
        {"HTTP://updates.example/Program.bin", "http,https"},
        {"http://user:secret@updates.example/Program.bin", "http,https"},
        {"127.0.0.1/Program.bin", "http,https"},  // no scheme: libcurl takes it as http
        {"ftp://127.0.0.1/Program.bin", "https"}, // not fetched here at all
        {"", "https"},
        {"https//127.0.0.1/Program.bin", "http,https"}, // a host named "https"
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(UPDATE_RedirectProtocols(c.url), c.allowed) << c.url;
    }
}

// A server on 127.0.0.1 that keeps every connection alive and never lets a
// transfer end: after an optional answer head it sends a few bytes every so
// often (none at all when piece is 0).
struct TricklingServer {
    int Listener = -1;
    int Port = 0;
    std::string Head;
    std::size_t Piece;
    std::chrono::milliseconds Every;
    std::atomic<bool> Stop{false};
    std::atomic<long> Sent{0};
    std::thread Server;

    TricklingServer(int port, std::string head, std::size_t piece, std::chrono::milliseconds every)
        : Head(std::move(head)), Piece(piece), Every(every) {
        Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(Listener, 8), 0);
        socklen_t len = sizeof addr;
        getsockname(Listener, reinterpret_cast<sockaddr*>(&addr), &len);
        Port = ntohs(addr.sin_port);
        Server = std::thread([this] { Serve(); });
    }
    ~TricklingServer() {
        Stop = true;
        Server.join();
        close(Listener);
    }
    void Serve() {
        int client = -1;
        while (!Stop.load()) {
            pollfd p = {Listener, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                if (client >= 0) {
                    close(client);
                }
                client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (!Head.empty()) {
                    char request[4096];
                    recv(client, request, sizeof request, 0); // one small request
                    send(client, Head.data(), Head.size(), MSG_NOSIGNAL);
                }
            }
            if (client >= 0 && Piece > 0) {
                std::string piece(Piece, 'd');
                if (send(client, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
                    Sent += static_cast<long>(Piece);
                }
                std::this_thread::sleep_for(Every);
            }
        }
        if (client >= 0) {
            close(client);
        }
    }
};

// A download that stays alive (2 bytes every 100 ms: the low-speed rule never
// ends it), or a server that never answers, is stopped at the deadline of the
// whole download with its own message and code; nothing of it stays.
TEST(InRecorderDownload, ADownloadThatNeverEndsIsStoppedAtItsDeadline) {
    SKIP_UNLESS_IN_RECORDER();
    for (bool ftp : {false, true}) {
        std::filesystem::remove(kPackagePath);
        std::filesystem::remove(kDownloadStatPath);
        UPDATE_ResetProgress();
        DownloadStat = {};
        // FTP: a server that accepts and never says a word; HTTP: a long
        // answer, dripping.
        TricklingServer server(ftp ? 21 : 0,
                               ftp ? "" : "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n",
                               ftp ? 0 : 2, std::chrono::milliseconds(100));
        testing::internal::CaptureStdout();
        int r;
        if (ftp) {
            r = UPDATE_FtpGet("127.0.0.1", "admin", "pw", "Program.bin", kPackagePath,
                              UPDATE_DownloadBounds(kPackagePath, 2));
        } else {
            std::string url = "http://127.0.0.1:" + std::to_string(server.Port) + "/Program.bin";
            r = UPDATE_HttpDownload(url.c_str(), 2);
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, kFailDeadline) << out;
        EXPECT_NE(out.find("The download did not end within 2 seconds: stopped.\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Fail to call curl_easy_perform"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(kPackagePath));
        EXPECT_FALSE(std::filesystem::exists(kDownloadStatPath));
        if (!ftp) {
            EXPECT_GT(server.Sent.load(), 10) << "the server never dripped";
        }
    }
    DownloadStat = {};
    UPDATE_ResetProgress();
}

// A server whose first answer is cut short and whose answer to the resumed
// request announces a rest so large that, added to the bytes already in the
// file, it passes every 64-bit size: the download is refused at once as too
// large for the board, not let through the announced check (it would then end
// at the deadline, or at the bound after filling "/tmp").
TEST(InRecorderDownload, AResumedAnswerAnnouncingMoreThanAnySizeIsRefusedAtOnce) {
    SKIP_UNLESS_IN_RECORDER();
    std::filesystem::remove(kPackagePath);
    std::filesystem::remove(kDownloadStatPath);
    UPDATE_ResetProgress();
    DownloadStat = {};
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread server([&] {
        const std::string heads[] = {
            "HTTP/1.1 200 OK\r\nContent-Length: 20480\r\n\r\n",
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 12000-9223372036854775806/"
            "9223372036854775807\r\nContent-Length: 9223372036854775807\r\n\r\n",
        };
        int held = -1;
        while (!stop.load()) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) {
                continue;
            }
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            char request[4096];
            recv(client, request, sizeof request, 0);
            const int n = answered.fetch_add(1);
            const std::string& head = heads[n == 0 ? 0 : 1];
            send(client, head.data(), head.size(), MSG_NOSIGNAL);
            std::string body(n == 0 ? 12000 : 100, 'd');
            send(client, body.data(), body.size(), MSG_NOSIGNAL);
            if (n == 0) {
                close(client); // cut short: the download resumes
            } else {
                if (held >= 0) {
                    close(held);
                }
                held = client; // kept open, nothing more sent
            }
        }
        if (held >= 0) {
            close(held);
        }
    });
    testing::internal::CaptureStdout();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Program.bin";
    int r = UPDATE_HttpDownload(url.c_str(), 5);
    std::string out = testing::internal::GetCapturedStdout();
    stop = true;
    server.join();
    close(listener);
    EXPECT_GE(answered.load(), 2) << out;
    EXPECT_EQ(r, kFailTooLarge) << out;
    EXPECT_NE(out.find("The package is larger than this board can take: 9223372036854775807 "
                       "bytes announced"),
              std::string::npos)
        << out;
    EXPECT_FALSE(std::filesystem::exists(kPackagePath));
    EXPECT_FALSE(std::filesystem::exists(kDownloadStatPath));
    DownloadStat = {};
    UPDATE_ResetProgress();
}

} // namespace
