/*
 * Tests for kv::resolve_host_ip and kv::local_host_ip, using only names that /etc/hosts or the
 * number itself can answer. A successful call returns the IPv4 address in network byte order,
 * widened to int64_t, and writes its dotted text into dst, cut to fit the buffer. Bad arguments
 * return -1 and leave dst as it was.
 */
#include "kv/hostaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

// Only names the hosts file or the number itself answers: no DNS traffic.
TEST(ResolveHostIp, NumericAndLocalhost) {
  char dst[32];
  EXPECT_EQ(kv::resolve_host_ip("127.0.0.1", dst, sizeof dst), static_cast<int64_t>(htonl(0x7f000001)));
  EXPECT_STREQ(dst, "127.0.0.1");
  EXPECT_EQ(kv::resolve_host_ip("10.1.2.3", dst, sizeof dst), static_cast<int64_t>(htonl(0x0a010203)));
  EXPECT_STREQ(dst, "10.1.2.3");
  EXPECT_EQ(kv::resolve_host_ip("localhost", dst, sizeof dst), static_cast<int64_t>(htonl(0x7f000001)));
  EXPECT_STREQ(dst, "127.0.0.1");

  char small[5];
  EXPECT_NE(kv::resolve_host_ip("127.0.0.1", small, sizeof small), -1);
  EXPECT_STREQ(small, "127.");
}

TEST(ResolveHostIp, BadArguments) {
  char dst[32] = "untouched";
  EXPECT_EQ(kv::resolve_host_ip(nullptr, dst, sizeof dst), -1);
  EXPECT_EQ(kv::resolve_host_ip("127.0.0.1", nullptr, 32), -1);
  EXPECT_EQ(kv::resolve_host_ip("127.0.0.1", dst, 0), -1);
  EXPECT_STREQ(dst, "untouched");
}

TEST(LocalHostIp, MatchesItsOwnName) {
  char name[300] = {};
  // The array is zeroed and its last byte is never written, so name stays terminated even if
  // gethostname truncates.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::ifstream hosts("/etc/hosts");
  std::string content((std::istreambuf_iterator<char>(hosts)), std::istreambuf_iterator<char>());
  // This is a plain substring search of the whole file, so any mention of the name counts.
  if (content.find(name) == std::string::npos) GTEST_SKIP() << "host name not in /etc/hosts; would need DNS";
  char a[32], b[32];
  int64_t local = kv::local_host_ip(a, sizeof a);
  ASSERT_NE(local, -1);
  EXPECT_EQ(local, kv::resolve_host_ip(name, b, sizeof b));
  EXPECT_STREQ(a, b);
}
