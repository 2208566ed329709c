// libcurl as the static build configures it: its TLS library, and the
// protocols it has (those the command fetches with, and no other).
#include <curl/curl.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ThirdPartyCurl, BuiltOnWolfSslWithTheFetchProtocolsOnly) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->ssl_version, nullptr);
    EXPECT_EQ(std::string(info->ssl_version).rfind("wolfSSL/", 0), 0u) << info->ssl_version;
    std::set<std::string> protocols;
    for (const char* const* p = info->protocols; *p != nullptr; ++p) {
        protocols.insert(*p);
    }
    // "file" stays so that a file:// redirect is refused as unsupported.
    EXPECT_EQ(protocols, (std::set<std::string>{"file", "ftp", "ftps", "http", "https"}));
    EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
    EXPECT_NE(info->features & CURL_VERSION_ASYNCHDNS, 0); // c-ares, not the C library
}

} // namespace
