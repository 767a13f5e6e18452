/*
 * Tests the network entries in two line forms: the file form names the IP version with a word and
 * the wire form with a digit. Any address or mask text that is not a plain address of its version
 * is refused. It also covers writing the network file with a backup of its old contents, the
 * default file, and the entries added for networks that kernel rules use. Finally it checks
 * lookups of rules by network or service name and the conversion between prefix lengths and masks.
 */
#include "firewall/fwnwk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "fw_env.h"

namespace kv {
namespace {

using test::FwEnv;

struct Want {
  const char* name;
  int version;
  const char* addr;
  const char* mask;
};

// Compares the four fields and tags each failure with the input line that produced it.
void expect_nwk(const KVFWNwk& n, const Want& w, const std::string& why) {
  EXPECT_EQ(fw_text(n.name), w.name) << why;
  EXPECT_EQ(n.ip_version, w.version) << why;
  EXPECT_EQ(fw_text(n.addr), w.addr) << why;
  EXPECT_EQ(fw_text(n.mask), w.mask) << why;
}

// Builds a zero-filled entry so that unused text bytes match whatever a parser leaves; the version
// is 4 unless given.
KVFWNwk nwk(const std::string& name, const std::string& addr, const std::string& mask, uint8_t v = 4) {
  KVFWNwk n{};
  fw_set_text(n.name, name);
  fw_set_text(n.addr, addr);
  fw_set_text(n.mask, mask);
  n.ip_version = v;
  return n;
}

TEST(FwNwk, FileLineParseTable) {
  struct Case {
    const char* line;
    Want want;
  } cases[] = {
      {"office|ipv6|fe80::|ffff:ffff::", {"office", 6, "fe80::", "ffff:ffff::"}},
      {"office|IPX|\n", {"office", 4, "", "0.0.0.0"}},
      {"office|IPV4\n", {"office", 4, "0.0.0.0", "0.0.0.0"}},
      {"lan|IPV6|", {"lan", 6, "", ""}},
      {"ANY|IPV4|0.0.0.0|0.0.0.0||\n", {"ANY", 4, "0.0.0.0", "0.0.0.0"}},
      {"", {"", 4, "0.0.0.0", "0.0.0.0"}},
  };
  for (const Case& c : cases) {
    KVFWNwk n;
    EXPECT_EQ(KVFWNwkFromFileStr(c.line, &n), 1) << c.line;
    expect_nwk(n, c.want, c.line);
  }
  KVFWNwk n;
  // A null line leaves the same defaults as the empty one.
  KVFWNwkFromFileStr(nullptr, &n);
  expect_nwk(n, {"", 4, "0.0.0.0", "0.0.0.0"}, "absent");
}

TEST(FwNwk, WireLineKeepsTheVersionForTheCheck) {
  KVFWNwk n;
  // The wire parse keeps a version it does not know, 5 here, so that the value check can refuse it
  // with its message. An empty version field becomes 4, and a passing check clears the message.
  EXPECT_EQ(KVFWNwkFromWire("x|5|1.2.3.4|255.255.255.255||\n", &n), 1);
  expect_nwk(n, {"x", 5, "1.2.3.4", "255.255.255.255"}, "wire");
  std::string msg;
  EXPECT_EQ(KVFWNwkCheckValue(&n, msg), 0);
  EXPECT_EQ(msg, "Fail to Check Network Value: IP Version : 5");
  KVFWNwkFromWire("y||10.0.0.0|255.0.0.0||\n", &n);
  EXPECT_EQ(n.ip_version, 4);
  EXPECT_EQ(KVFWNwkCheckValue(&n, msg), 1);
  EXPECT_EQ(msg, "");
}

TEST(FwNwk, AddressesThatAreNotAddressesAreRefused) {
  const char* bad[] = {
      "x|4|1.2.3.4;touch /tmp/x|255.255.255.255||\n",
      "x|4|1.2.3.4|255.0.0.0 -j ACCEPT||\n",
      "x|4|10.0.0.0/8|255.0.0.0||\n",
      "x|6|1.2.3.4|ffff::||\n",       // not an IPv6 address
      "x|4|fe80::1|255.0.0.0||\n",    // not an IPv4 address
      "x|4|$(reboot)|0.0.0.0||\n",
  };
  // Each refused line yields 0 and an empty address, and one refused line after a good one fails
  // the whole list parse.
  for (const char* line : bad) {
    KVFWNwk n;
    EXPECT_EQ(KVFWNwkFromWire(line, &n), 0) << line;
    EXPECT_EQ(fw_text(n.addr), "") << line;
    KVFWList l;
    KVFWNwkListInit(&l);
    FwListGuard g(l);
    const std::string text = std::string("ok|4|10.0.0.0|255.0.0.0||\n") + line;
    EXPECT_EQ(KVFWNwkListFromWire(&l, text.c_str(), 1), 0) << line;
  }
  FwEnv env;
  env.put(kKvfwNwkFile, "good|IPV4|10.0.0.0|255.0.0.0||\nbad|IPV4|1.2.3.4;touch /tmp/x|0.0.0.0||\n");
  KVFWList l;
  KVFWNwkListInit(&l);
  FwListGuard g(l);
  // A tampered line is not taken, and the read says so: a rewrite from
  // the list would drop that line.
  EXPECT_EQ(KVFWNwkRead(&l), -2);
  // The good line is still taken, and the log names the refused line by its number.
  EXPECT_EQ(l.count, 1);
  EXPECT_EQ(fw_text(fw_elem<KVFWNwk>(l.head)->name), "good");
  EXPECT_NE(env.fx().read_syslog().find("Line 2 of '"), std::string::npos);
}

TEST(FwNwk, LineForms) {
  const KVFWNwk six = nwk("v6", "fe80::", "ffff::", 6);
  const KVFWNwk four = nwk("ANY", "0.0.0.0", "0.0.0.0", 9);
  std::string out;
  // The file form spells the version as IPV6 or IPV4 and the wire form as 6 or 4. Version 9 is
  // written as IPv4 in both forms, and a null entry makes the writer return 0.
  KVFWNwkToFileStr(&six, out);
  EXPECT_EQ(out, "v6|IPV6|fe80::|ffff::||\n");
  KVFWNwkToWire(&six, out);
  EXPECT_EQ(out, "v6|6|fe80::|ffff::||\n");
  KVFWNwkToFileStr(&four, out);
  EXPECT_EQ(out, "ANY|IPV4|0.0.0.0|0.0.0.0||\n");
  KVFWNwkToWire(&four, out);
  EXPECT_EQ(out, "ANY|4|0.0.0.0|0.0.0.0||\n");
  EXPECT_EQ(KVFWNwkToWire(nullptr, out), 0);
}

TEST(FwNwk, WriteOfTwoHundredNetworksKeepsEveryLineInOrder) {
  FwEnv env;
  env.put(kKvfwNwkFile, "old|IPV4|||\n");
  KVFWList l;
  KVFWNwkListInit(&l);
  FwListGuard g(l);
  std::string want, line;
  // Two hundred long lines push the file past 8192 bytes, and the expected text is built by the
  // same line writer that the file write uses.
  for (int i = 0; i < 200; ++i) {
    const KVFWNwk n = nwk("network_of_branch_" + std::to_string(i), "10." + std::to_string(i) + ".0.0",
                          "255.255.0.0");
    KVFWListAppend(&l, &n, sizeof n, 0);
    KVFWNwkToFileStr(&n, line);
    want += line;
  }
  // The write keeps the old contents in the .BAK file, and reading the new file back yields an
  // equal list.
  ASSERT_EQ(KVFWNwkWrite(&l), 1);
  EXPECT_GT(want.size(), 8192u);
  EXPECT_EQ(env.get(kKvfwNwkFile), want);
  EXPECT_EQ(env.get(std::string(kKvfwNwkFile) + ".BAK"), "old|IPV4|||\n");
  KVFWList back;
  KVFWNwkListInit(&back);
  FwListGuard gb(back);
  EXPECT_EQ(KVFWNwkRead(&back), 200);
  EXPECT_EQ(KVFWListCompare(&l, &back), 0);
}

TEST(FwNwk, MakeDefAndAddUsed) {
  FwEnv env;
  // With no network file the default is not made and no file is created; an existing file gets the
  // single ANY entry.
  EXPECT_EQ(KVFWNwkMakeDef(), 0);
  EXPECT_FALSE(env.exists(kKvfwNwkFile));
  env.put(kKvfwNwkFile);
  EXPECT_EQ(KVFWNwkMakeDef(), 1);
  EXPECT_EQ(env.get(kKvfwNwkFile), "ANY|IPV4|0.0.0.0|0.0.0.0||\n");

  env.put(kKvfwNwkFile);
  KVFWList krn;
  KVFWKrnListInit(&krn);
  FwListGuard g(krn);
  KVFWKrnRule r{};
  r.source = nwk("", "10.0.0.0", "255.0.0.0");
  r.destination = nwk("", "0.0.0.0", "0.0.0.0");
  KVFWListAppend(&krn, &r, sizeof r, 0);
  KVFWListAppend(&krn, &r, sizeof r, 0);
  // The same rule added twice yields one entry per network. The source comes first, named
  // address/mask, followed by the all-zero destination, named ANY.
  EXPECT_EQ(KVFWNwkAddUsed(&krn), 1);
  EXPECT_EQ(env.get(kKvfwNwkFile), "10.0.0.0/255.0.0.0|IPV4|10.0.0.0|255.0.0.0||\nANY|IPV4|0.0.0.0|0.0.0.0||\n");
}

TEST(FwNwk, RulesUsingANameAreFound) {
  KVFWList rules;
  KVFWRuleListInit(&rules);
  FwListGuard g(rules);
  KVFWFileRule r{};
  fw_set_text(r.service, "web");
  fw_set_text(r.source, "lan");
  fw_set_text(r.destination, "dmz");
  KVFWNode* n = KVFWListAppend(&rules, &r, sizeof r, 0);
  // Network lookup matches source or destination but not service. Service lookup matches the whole
  // name only, so "we" finds nothing.
  EXPECT_EQ(KVFWRuleUsesNwk(&rules, "lan"), n);
  EXPECT_EQ(KVFWRuleUsesNwk(&rules, "dmz"), n);
  EXPECT_EQ(KVFWRuleUsesNwk(&rules, "web"), nullptr);
  EXPECT_EQ(KVFWRuleUsesSrv(&rules, "web"), n);
  EXPECT_EQ(KVFWRuleUsesSrv(&rules, "we"), nullptr);
}

TEST(FwNwk, PrefixAndMaskTable) {
  struct Case {
    int prefix;
    const char* mask;
  } cases[] = {{0, "0.0.0.0"}, {1, "128.0.0.0"}, {8, "255.0.0.0"}, {24, "255.255.255.0"}, {31, "255.255.255.254"},
               {32, "255.255.255.255"}};
  for (const Case& c : cases) {
    in_addr a{};
    // The mask comes back in network byte order, as in_addr holds it, and converting it back gives
    // the prefix; 24 gives 255.255.255.0.
    a.s_addr = KVFWPrefixToMask(c.prefix);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(::inet_ntop(AF_INET, &a, text, sizeof text), c.mask);
    EXPECT_EQ(KVFWMaskToPrefix(a.s_addr), c.prefix);
  }
}

}  // namespace
}  // namespace kv
