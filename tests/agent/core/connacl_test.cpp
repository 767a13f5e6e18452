/*
 * Tests the connection access check, which decides whether a role number, user name and peer
 * address may connect by reading kvad.allow and kvad.deny from the root's etc directory. The
 * fixture writes either file. Table tests load a file with load_acl_file and inspect acl_table,
 * acl_role_listed or acl_file_matches, while behaviour tests call check_connection_acl and read
 * the syslog. Rules are user:address lines and ROLE: lines list roles. The plain, CIDR and
 * dash-range address parsers are tested on their own at the end.
 */
#include "core/connacl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../agent_env.h"
#include "bounded_call.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "fixture_root.h"

namespace kv {
namespace {

class ConnAcl : public ::testing::Test {
 protected:
  void allow(const std::string& text) { test::write_file(fx_.kv_path("etc", "kvad.allow"), text); }
  void deny(const std::string& text) { test::write_file(fx_.kv_path("etc", "kvad.deny"), text); }
  int check(int role, const char* user, const char* addr) { return check_connection_acl(role, user, addr); }
  std::string log() const { return fx_.read_syslog(); }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
};

// With neither file present, every request passes and nothing is logged.
TEST_F(ConnAcl, NoFilesAllowEveryoneSilently) {
  EXPECT_EQ(check(3, "so1", "10.1.2.3"), 1);
  EXPECT_EQ(check(-1, "nobody", "192.168.7.7"), 1);
  EXPECT_EQ(log(), "");
}

TEST_F(ConnAcl, DenyRoleRefusesUnlessAllowRoleNamesIt) {
  // Role 2 is the one ROLE: SA names. A denied role passes only when the allow file lists it in
  // its own ROLE: line, where lower-case sa also counts.
  deny("ROLE: SA\n");
  allow("admin:ALL\n");
  EXPECT_EQ(check(2, "admin", "10.0.0.1"), 0);  // an allow rule does not save a denied role
  EXPECT_EQ(check(3, "admin", "10.0.0.1"), 1);
  allow("ROLE: sa\nadmin:ALL\n");
  EXPECT_EQ(check(2, "admin", "10.0.0.1"), 1);
}

TEST_F(ConnAcl, DenyAllWithAllowException) {
  deny("ALL:ALL\n");
  allow("admin:10.0.0.0/8\n");
  EXPECT_EQ(check(3, "admin", "10.1.2.3"), 1);
  EXPECT_EQ(check(3, "admin", "192.168.0.1"), 0);
  EXPECT_EQ(check(3, "other", "10.1.2.3"), 0);
  EXPECT_EQ(check(3, "ADMIN", "10.1.2.3"), 1);  // names compare without case
}

// Role words must be all upper or all lower case, separated by commas or spaces; leading blanks
// are skipped, and a ROLE: line adds no rule.
TEST_F(ConnAcl, RoleLines) {
  struct Case {
    const char* text;
    uint32_t bits;
  } cases[] = {
      {"ROLE: SO\n", kAclRoleSO},
      {"role: so, mu\n", kAclRoleSO | kAclRoleMU},
      {"Role:sa\nROLE: MU\n", kAclRoleSA | kAclRoleMU},
      {"ROLE: all\n", kAclRoleAll},
      {"ROLE: So Sa\n", 0},  // mixed case is not a role word
      {"  \tROLE: SA\n", kAclRoleSA},
  };
  for (const auto& c : cases) {
    deny(c.text);
    ASSERT_EQ(load_acl_file(kAclDeny), 1);
    EXPECT_EQ(acl_table(kAclDeny).role_bits, c.bits) << c.text;
    EXPECT_TRUE(acl_table(kAclDeny).rules.empty()) << c.text;
  }
  deny("ROLE: MU\n");
  ASSERT_EQ(load_acl_file(kAclDeny), 1);
  // Role number 1 is the one ROLE: MU names; 3 and -1 are not listed.
  EXPECT_EQ(acl_role_listed(kAclDeny, 1), 1);
  EXPECT_EQ(acl_role_listed(kAclDeny, 3), 0);
  EXPECT_EQ(acl_role_listed(kAclDeny, -1), 0);
}

TEST_F(ConnAcl, AddressForms) {
  struct Case {
    const char* rule;
    const char* addr;
    int match;
  } cases[] = {
      {"ALL:192.168.1.0/24", "192.168.1.1", 1},
      {"ALL:192.168.1.0/24", "192.168.1.254", 1},
      {"ALL:192.168.1.0/24", "192.168.1.0", 0},
      {"ALL:192.168.1.0/24", "192.168.1.255", 0},
      {"ALL:192.168.1.0/24", "192.168.2.1", 0},
      {"ALL:10.1.1.7/32", "10.1.1.7", 1},
      {"ALL:10.1.1.7/32", "10.1.1.8", 0},
      {"ALL:10.1.1.6/31", "10.1.1.6", 0},
      {"ALL:10.1.1.6/31", "10.1.1.7", 0},
      {"ALL:10.1.1.40-20", "10.1.1.20", 1},
      {"ALL:10.1.1.40-20", "10.1.1.40", 1},
      {"ALL:10.1.1.40-20", "10.1.1.41", 0},
      {"ALL:10.1.2-3.5", "10.1.2.200", 1},
      {"ALL:10.1.2-3.5", "10.1.3.5", 1},
      {"ALL:10.1.2-3.5", "10.1.3.6", 0},
      {"ALL:10.1-2.1-2.5", "10.1.1.5", 0},
      {"ALL:300.1.1.1, 10.9.9.9", "10.9.9.9", 1},  // a bad address is skipped, the next still tried
      {"ALL:10.1.1 10.9.9.9", "10.9.9.9", 1},
      {"ALL:10.9.9.9", "10.9.9.9", 1},
      {"ALL:all", "1.2.3.4", 1},
      {"ALL:10.0.0.0/0", "10.0.0.1", 0},
      {"ALL:10.0.0.0/33", "10.0.0.1", 0},
      {"ALL:10.0.0.0/-8", "10.0.0.1", 0},
      {"ALL:10.0.0.0/x", "10.0.0.1", 0},
      {"ALL:10.0.0.0/", "10.0.0.1", 0},
      {"bob,\tAdmin carol:10.0.0.1", "10.0.0.1", 1},
  };
  for (const auto& c : cases) {
    allow(std::string(c.rule) + "\n");
    ASSERT_EQ(load_acl_file(kAclAllow), 1);
    EXPECT_EQ(acl_file_matches(kAclAllow, "admin", c.addr), c.match) << c.rule << " / " << c.addr;
  }
}

TEST_F(ConnAcl, BadRulesAndAddressesAreLogged) {
  // Each bad line or address is logged with the file name and skipped, so none of these rules
  // matches.
  allow("no colon here\nuser:\nALL:300.1.1.1\nALL:10.0.0.0/0\nALL:10.1-2.1-2.5\n");
  ASSERT_EQ(load_acl_file(kAclAllow), 1);
  EXPECT_EQ(acl_file_matches(kAclAllow, "user", "10.0.0.1"), 0);
  const std::string l = log();
  EXPECT_NE(l.find("[ACL_MATCH.ERROR] Invalid role is found in kvad.allow : no colon here. [ignored]"), std::string::npos);
  EXPECT_NE(l.find("Invalid role is found in kvad.allow : user:. [ignored]"), std::string::npos);
  EXPECT_NE(l.find("Invalid IP address is found in kvad.allow : ALL:300.1.1.1. [ignored]"), std::string::npos);
  EXPECT_NE(l.find("Invalid IP address is found in kvad.allow : ALL:10.0.0.0/0. [ignored]"), std::string::npos);
  EXPECT_NE(l.find("Invalid IP address is found in kvad.allow : ALL:10.1-2.1-2.5. [ignored]"), std::string::npos);
}

TEST_F(ConnAcl, CommentsBlanksAndIndentation) {
  // Comment lines, blank or whitespace-only lines and a lone carriage return are dropped; leading
  // blanks are stripped from the rule that remains.
  allow("# ALL:ALL\n\n   \t \n" + std::string(60, ' ') + "admin:10.0.0.1\n\r\n");
  ASSERT_EQ(load_acl_file(kAclAllow), 1);
  ASSERT_EQ(acl_table(kAclAllow).rules.size(), 1u);
  EXPECT_EQ(acl_table(kAclAllow).rules[0], "admin:10.0.0.1");
}

TEST_F(ConnAcl, OverlongLineTailIsNotARule) {
  // Without the newline in the first 127 characters the line is refused; its
  // tail must not become a deny-everything rule of its own.
  deny(std::string(130, 'x') + " ALL:ALL\nbob:10.0.0.9\n");
  ASSERT_EQ(load_acl_file(kAclDeny), 1);
  ASSERT_EQ(acl_table(kAclDeny).rules.size(), 1u);
  EXPECT_EQ(acl_table(kAclDeny).rules[0], "bob:10.0.0.9");
  EXPECT_EQ(check(3, "admin", "10.0.0.1"), 1);
  EXPECT_EQ(check(3, "bob", "10.0.0.9"), 0);
  const std::string l = log();
  EXPECT_NE(l.find("[READ_ACL_TABLE.ERROR] Missing newline or line is too long (MAX. 128). - ignored"),
            std::string::npos);
  // The log quotes the first 127 characters of the refused line.
  EXPECT_NE(l.find("kvad.deny : " + std::string(127, 'x')), std::string::npos);
}

TEST_F(ConnAcl, LineLengthIsCountedFromTheBytesReadNotUpToANul) {
  using namespace std::string_literals;
  // A NUL early in an over-long line: its tail is still not a rule.
  deny("nobody:10.9.9.9\0"s + std::string(130, 'x') + " ALL:ALL\nbob:10.0.0.9\n");
  ASSERT_EQ(load_acl_file(kAclDeny), 1);
  ASSERT_EQ(acl_table(kAclDeny).rules.size(), 1u);
  EXPECT_EQ(acl_table(kAclDeny).rules[0], "bob:10.0.0.9");
  // The whole over-long line is dropped, including the rule before the NUL, so admin still passes.
  EXPECT_EQ(check(3, "admin", "10.0.0.1"), 1);
  // A NUL in a short line ends the rule's text; the newline is not taken
  // from what stands before the NUL.
  deny("bob:10.0.0.9\0junk\n"s);
  ASSERT_EQ(load_acl_file(kAclDeny), 1);
  ASSERT_EQ(acl_table(kAclDeny).rules.size(), 1u);
  EXPECT_EQ(acl_table(kAclDeny).rules[0], "bob:10.0.0.9");
  EXPECT_EQ(check(3, "bob", "10.0.0.9"), 0);
}

TEST_F(ConnAcl, DenyFileThatIsNoRegularFileRefusesAtOnce) {
  const std::string path = fx_.kv_path("etc", "kvad.deny");
  // call_within bounds the check and returns no value if the check does not finish; each special
  // file replaces kvad.deny in turn.
  for (const test::SpecialFile& c : test::kSpecialFiles) {
    ASSERT_TRUE(test::make_special_file(path, c)) << c.what;
    // In a child: a read of either would never end.
    auto r = test::call_within(10000, [&] { return check(3, "admin", "10.0.0.1"); });
    ASSERT_TRUE(r.has_value()) << c.what << ": the check did not end";
    EXPECT_EQ(*r, 0) << c.what;
  }
  // These files are reported with the errno text Invalid argument, while a directory reports Is a
  // directory.
  EXPECT_NE(log().find("Error on reading kvad.deny : Invalid argument."), std::string::npos) << log();
}

TEST_F(ConnAcl, LineLengthLimit) {
  // 13 rule characters and 113 blanks make 126, or 127 bytes with the newline, which is accepted.
  // One more blank reaches 128 and the line is refused, leaving no rules.
  const std::string fits = "ALL:10.0.0.1," + std::string(126 - 13, ' ');  // 126 characters and the newline
  allow(fits + "\n");
  ASSERT_EQ(load_acl_file(kAclAllow), 1);
  EXPECT_EQ(acl_table(kAclAllow).rules.size(), 1u);
  allow(fits + " \n");  // 128 with the newline
  ASSERT_EQ(load_acl_file(kAclAllow), 1);
  EXPECT_TRUE(acl_table(kAclAllow).rules.empty());
}

TEST_F(ConnAcl, LastLineWithoutNewlineIsIgnored) {
  // ann's line lacks a newline, so it is refused and quoted in the log.
  allow("bob:10.0.0.1\nann:10.0.0.2");
  ASSERT_EQ(load_acl_file(kAclAllow), 1);
  ASSERT_EQ(acl_table(kAclAllow).rules.size(), 1u);
  EXPECT_NE(log().find("kvad.allow : ann:10.0.0.2"), std::string::npos);
}

TEST_F(ConnAcl, FiftyRulesAtMost) {
  std::string text;
  for (int i = 1; i <= 50; ++i) text += "u" + std::to_string(i) + ":10.0.0.1\n";
  // Rules past the fiftieth are dropped and logged. The comment line does not count, so u51 is the
  // 51st rule and gets through.
  text += "# a comment after the fiftieth rule\nu51:10.0.0.1\n";
  deny(text);
  ASSERT_EQ(load_acl_file(kAclDeny), 1);
  EXPECT_EQ(acl_table(kAclDeny).rules.size(), 50u);
  EXPECT_EQ(check(3, "u50", "10.0.0.1"), 0);
  EXPECT_EQ(check(3, "u51", "10.0.0.1"), 1);
  EXPECT_NE(log().find("[READ_ACL_TABLE.ERROR] ACL rules are too numerous (MAX. 50)."), std::string::npos);
}

TEST_F(ConnAcl, UnreadableDenyFileRefusesEveryone) {
  // A directory opens but cannot be read.
  ASSERT_EQ(::mkdir(fx_.kv_path("etc", "kvad.deny").c_str(), 0755), 0);
  // Even with an allow-all rule, an unreadable deny file refuses everyone.
  allow("ALL:ALL\n");
  EXPECT_EQ(check(3, "admin", "10.0.0.1"), 0);
  const std::string l = log();
  EXPECT_NE(l.find("[Kvad.ERROR] Error on reading kvad.deny : Is a directory."), std::string::npos);
}

TEST_F(ConnAcl, UnreadableAllowFileCountsAsEmpty) {
  // An unreadable allow file counts as empty, so the deny file alone decides.
  ASSERT_EQ(::mkdir(fx_.kv_path("etc", "kvad.allow").c_str(), 0755), 0);
  deny("bob:ALL\n");
  EXPECT_EQ(check(3, "admin", "10.0.0.1"), 1);
  EXPECT_EQ(check(3, "bob", "10.0.0.1"), 0);
  EXPECT_NE(log().find("Error on reading kvad.allow : Is a directory."), std::string::npos);
}

TEST_F(ConnAcl, FilesAreReadAtEveryCheck) {
  // A changed deny file takes effect on the next check.
  deny("ALL:ALL\n");
  EXPECT_EQ(check(3, "admin", "10.0.0.1"), 0);
  deny("# nothing\n");
  EXPECT_EQ(check(3, "admin", "10.0.0.1"), 1);
}

TEST(ParseIpv4, Forms) {
  struct Case {
    const char* text;
    const char* net;  // nullptr: invalid
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},   {"0.0.0.0", "0.0.0.0"},   {"255.255.255.255", nullptr},
      {"10.1.1", nullptr},        {"10.1.1.1.1", nullptr},  {"10..1.1", nullptr},
      {".10.1.1", nullptr},       {"10.1.1.", nullptr},     {"", nullptr},
      {"300.1.1.1", nullptr},     {"a.b.c.d", nullptr},
  };
  for (const auto& c : cases) {
    const int64_t v = parse_ipv4(c.text);
    if (c.net == nullptr) {
      EXPECT_EQ(v, -1) << c.text;
    } else {
      EXPECT_EQ(v, static_cast<int64_t>(inet_addr(c.net))) << c.text;
    }
  }
  EXPECT_EQ(parse_ipv4(nullptr), -1);
}

TEST(ParseIpCidr, BoundsAndPrefixes) {
  uint32_t lo = 0, hi = 0;
  ASSERT_EQ(parse_ip_cidr("192.168.1.77/24", lo, hi), 1);
  EXPECT_EQ(lo, 0xC0A80101u);
  EXPECT_EQ(hi, 0xC0A801FEu);
  ASSERT_EQ(parse_ip_cidr("10.0.0.0/1", lo, hi), 1);
  EXPECT_EQ(lo, 0x00000001u);
  EXPECT_EQ(hi, 0x7FFFFFFEu);
  for (const char* bad : {"10.0.0.0/0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8x", "10.0.0/8",
                          "10.0.0.0/", "10.0.0.0/99999999999"})
    EXPECT_EQ(parse_ip_cidr(bad, lo, hi), 0) << bad;
}

TEST(ParseIpRange, Forms) {
  uint32_t lo = 0, hi = 0;
  ASSERT_EQ(parse_ip_range("10.1.1.40-20", lo, hi), 1);
  EXPECT_EQ(lo, 0x0A010114u);
  EXPECT_EQ(hi, 0x0A010128u);
  for (const char* bad : {"10.1-2.1-2.5", "10.1.1.20-", "10.1.1", "10..1.1-2", "10.1.1.1-300", "10.1.1.-5"})
    EXPECT_EQ(parse_ip_range(bad, lo, hi), 0) << bad;
}

}  // namespace
}  // namespace kv
