/*
 * These tests cover `IpfParse`, which turns one rule line into a record and returns a pointer to
 * it, or null when the line is not a rule. The fixture replaces host name lookup with a stub that
 * knows one name, so tests never depend on real name resolution. One table pairs accepted lines
 * with checks on the stored fields. Another lists lines that must be rejected. Further tests show
 * that each call starts from a cleared record and that long input is bounded. The last test covers
 * moving and removing nodes in an `IpfLine` list.
 */
#include "firewall/ipfparse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace kv {
namespace {

// Only the first four of the field's 16 bytes are read, formatted as dotted IPv4 text.
std::string ip(const uint8_t (&a)[16]) {
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, a, text, sizeof text);
}

int stub_lookup(const char* name, uint32_t* addr) {
  if (std::strcmp(name, "gateway") != 0) return 0;
  *addr = htonl(0x0A010101);
  return 1;
}

class IpfParseTest : public ::testing::Test {
 protected:
  // The stub is installed before each test and reset to null after it, so it never carries over
  // into other tests.
  void SetUp() override { ipf_set_host_lookup(stub_lookup); }
  void TearDown() override { ipf_set_host_lookup(nullptr); }
};

// Lines that are rules, each with what it must store.
TEST_F(IpfParseTest, RulesTable) {
  // "pass in all with ipopts" is 5 words, the 12 repeats of "and ipopts" add 24, and "frag bogus"
  // brings the total to 31. The 31st word, "bogus", must be ignored for the line to parse.
  std::string thirty_one = "pass in all with ipopts";
  for (int i = 0; i < 12; ++i) thirty_one += " and ipopts";
  thirty_one += " frag bogus";  // 30 words, then a 31st
  struct Case {
    const char* line;
    std::function<void(const IpfRule&)> check;
  } cases[] = {
      {"pass in on eth0",
       [](const IpfRule& r) {
         // These are the stored values when nothing else is given. A single interface pairs with
         // "*", the via names stay empty, and the level is 0xFFFF when no level is named. The same
         // values reappear in `EachCallClearsTheRecord`.
         EXPECT_EQ(r.flags, kIpfPass | kIpfIn);
         EXPECT_STREQ(r.on_if, "eth0");
         EXPECT_STREQ(r.on_if2, "*");
         EXPECT_STREQ(r.via_if, "");
         EXPECT_STREQ(r.via_if2, "");
         EXPECT_EQ(r.log_level, 0xFFFF);
         EXPECT_EQ(r.props, 4);
         EXPECT_EQ(r.props_mask, 0xF);
       }},
      {"block return-rst in proto tcp all",
       [](const IpfRule& r) {
         EXPECT_EQ(r.flags, kIpfBlock | kIpfReturnRst | kIpfIn);
         EXPECT_EQ(r.proto, 6);
         EXPECT_EQ(r.proto_mask, 0xFF);
       }},
      {"block return-icmp(port-unr) in proto udp from any to any port = 53",
       [](const IpfRule& r) {
         EXPECT_EQ(r.flags, kIpfBlock | kIpfReturnIcmp | kIpfIn);
         // "port-unr" is ICMP unreachable code 3, and "=" stores comparison 1, on the destination
         // port only.
         EXPECT_EQ(r.return_icmp_code, 3);
         EXPECT_EQ(r.dport_cmp, 1);
         EXPECT_EQ(r.dport1, 53);
         EXPECT_EQ(r.sport_cmp, 0);
       }},
      {"block return-icmp-as-dest (host-unr) in proto tcp/udp from any to any port 1000 <> 2000",
       [](const IpfRule& r) {
         EXPECT_EQ(r.flags & kIpfReturnIcmpAsDest, kIpfReturnIcmpAsDest);
         // "host-unr" is ICMP code 1, and "<>" stores comparison 7 with both bounds.
         EXPECT_EQ(r.return_icmp_code, 1);
         EXPECT_EQ(r.props & kIpfPropTcpUdp, kIpfPropTcpUdp);
         EXPECT_EQ(r.dport_cmp, 7);
         EXPECT_EQ(r.dport1, 1000);
         EXPECT_EQ(r.dport2, 2000);
       }},
      {"pass in from 10.0.0.0/8 to any",
       [](const IpfRule& r) {
         EXPECT_EQ(ip(r.src), "10.0.0.0");
         EXPECT_EQ(ip(r.src_mask), "255.0.0.0");
         EXPECT_EQ(ip(r.dst), "0.0.0.0");
         EXPECT_EQ(ip(r.dst_mask), "0.0.0.0");
       }},
      {"pass in from 10.1.2.3 to ! 192.168.7.9:255.255.255.0",
       [](const IpfRule& r) {
         EXPECT_EQ(ip(r.src_mask), "255.255.255.255");
         EXPECT_EQ(ip(r.dst), "192.168.7.0");
         EXPECT_EQ(ip(r.dst_mask), "255.255.255.0");
         EXPECT_EQ(r.flags & kIpfNotDst, kIpfNotDst);
       }},
      {"pass out from !gateway mask 255.255.0.0 to any",
       [](const IpfRule& r) {
         EXPECT_EQ(ip(r.src), "10.1.0.0");
         EXPECT_EQ(ip(r.src_mask), "255.255.0.0");
         EXPECT_EQ(r.flags, kIpfPass | kIpfOut | kIpfNotSrc);
       }},
      {"pass in from 10.0.0.1/0xffff0000 to any", [](const IpfRule& r) { EXPECT_EQ(ip(r.src_mask), "255.255.0.0"); }},
      {"pass in proto tcp all flags S",
       [](const IpfRule& r) {
         // S is the SYN bit, 0x02. With no mask written, 0x3F is stored.
         EXPECT_EQ(r.tcp_flags, 0x02);
         EXPECT_EQ(r.tcp_mask, 0x3F);
       }},
      {"pass in proto tcp all flags SA",
       [](const IpfRule& r) {
         // SA is SYN | ACK, 0x02 | 0x10 = 0x12.
         EXPECT_EQ(r.tcp_flags, 0x12);
         EXPECT_EQ(r.tcp_mask, 0xBF);
       }},
      {"pass in proto tcp all flags 0x12",
       [](const IpfRule& r) {
         // A hex value stores the same bits and mask as the letters SA.
         EXPECT_EQ(r.tcp_flags, 0x12);
         EXPECT_EQ(r.tcp_mask, 0xBF);
       }},
      {"pass in proto tcp all flags S/SAFR",
       [](const IpfRule& r) {
         // The mask SAFR is 0x02 | 0x10 | 0x01 | 0x04 = 0x17.
         EXPECT_EQ(r.tcp_flags, 0x02);
         EXPECT_EQ(r.tcp_mask, 0x17);
       }},
      {"pass in proto tcp all flags SX",  // an unknown letter: nothing tested
       [](const IpfRule& r) {
         // The rule is still accepted, but with an unknown letter both values stay zero.
         EXPECT_EQ(r.tcp_flags, 0);
         EXPECT_EQ(r.tcp_mask, 0);
       }},
      {"@4 log body first level local3.info in log all",
       [](const IpfRule& r) {
         // "@4" is stored as position 5. "local3.info" is syslog facility 19 shifted left 3 bits
         // (152), plus severity 6.
         EXPECT_EQ(r.position, 5);
         EXPECT_EQ(r.flags, kIpfLog | kIpfLogBody | kIpfLogFirst | kIpfIn);
         EXPECT_EQ(r.log_level, 152 | 6);
       }},
      {"pass in log or-block level err quick on eth0,eth1 dup-to eth2:10.9.9.9 to eth3 out-via ppp0 all",
       [](const IpfRule& r) {
         EXPECT_EQ(r.flags, kIpfPass | kIpfIn | kIpfLog | kIpfLogOrBlock | kIpfQuick);
         // "err" is syslog severity 3. The comma pair fills both `on_if` slots, and "dup-to"
         // splits interface from address at the colon.
         EXPECT_EQ(r.log_level, 3);
         EXPECT_STREQ(r.on_if2, "eth1");
         EXPECT_STREQ(r.dup_to.iface, "eth2");
         EXPECT_EQ(ip(r.dup_to.addr), "10.9.9.9");
         EXPECT_STREQ(r.to.iface, "eth3");
         EXPECT_STREQ(r.via_if, "ppp0");
         EXPECT_STREQ(r.via_if2, "*");
       }},
      {"pass in on eth0 fastroute proto udp all keep state",
       [](const IpfRule& r) {
         EXPECT_EQ(r.flags, kIpfPass | kIpfIn | kIpfFastRoute | kIpfKeepState);
         // "fastroute" fills both via slots with "*".
         EXPECT_STREQ(r.via_if, "*");
         EXPECT_STREQ(r.via_if2, "*");
       }},
      {"pass in proto icmp all icmp-type echo code 0 keep state keep frags keep state-age 30/60 head 7",
       [](const IpfRule& r) {
         // echo is type 8 with code 0. Both bytes are stored in network order, with a full mask
         // because a code was given.
         EXPECT_EQ(ntohs(r.icmp), 0x0800);
         // Without a code, as in the next case, only the type byte is masked (0xFF00).
         EXPECT_EQ(ntohs(r.icmp_mask), 0xFFFF);
         EXPECT_EQ(r.flags & (kIpfKeepState | kIpfKeepFrag), kIpfKeepState | kIpfKeepFrag);
         EXPECT_EQ(r.state_age1, 30);
         EXPECT_EQ(r.state_age2, 60);
         EXPECT_EQ(r.group, 7u);
       }},
      {"pass in proto icmp all icmp-type unreach", [](const IpfRule& r) { EXPECT_EQ(ntohs(r.icmp_mask), 0xFF00); }},
      {"pass in all with ipopts and not frag",
       [](const IpfRule& r) {
         // "not frag" sets the fragment bit in the mask but leaves it clear in the value.
         EXPECT_EQ(r.props & (kIpfPropOpts | kIpfPropFrag), kIpfPropOpts);
         EXPECT_EQ(r.props_mask & (kIpfPropOpts | kIpfPropFrag), kIpfPropOpts | kIpfPropFrag);
       }},
      {"pass in all with opt lsrr,sec-class secret,confid",
       [](const IpfRule& r) {
         EXPECT_EQ(r.ipopts, 0x300u);
         EXPECT_EQ(r.ipopts_mask, 0x300u);
         EXPECT_EQ(r.secclass, 0x14);
         EXPECT_EQ(r.props & kIpfPropOpts, kIpfPropOpts);
       }},
      {"pass in all with no opt rr",
       [](const IpfRule& r) {
         // "no opt rr" records the option in the mask only, with nothing set in the value.
         EXPECT_EQ(r.ipopts, 0u);
         EXPECT_EQ(r.ipopts_mask, 0x2u);
         EXPECT_EQ(r.props & kIpfPropOpts, 0);
       }},
      {"skip 3 in all", [](const IpfRule& r) { EXPECT_EQ(r.skip, 3u); }},
      {"pass in tos 0x10 proto 17 from any port gt 1023 to any",
       [](const IpfRule& r) {
         // A numeric protocol (17) is accepted like a name, "tos" gets a full mask, and "gt"
         // stores source comparison 4.
         EXPECT_EQ(r.tos, 0x10);
         EXPECT_EQ(r.tos_mask, 0xFF);
         EXPECT_EQ(r.proto, 17);
         EXPECT_EQ(r.sport_cmp, 4);
         EXPECT_EQ(r.sport1, 1023);
       }},
      // A 31st word is dropped without complaint.
      {thirty_one.c_str(),
       [](const IpfRule& r) { EXPECT_EQ(r.props & kIpfPropOpts, kIpfPropOpts); }},
  };
  for (const Case& c : cases) {
    // Each record is checked before the next call, because every call returns the same record
    // pointer afresh.
    const IpfRule* r = IpfParse(c.line, 1);
    ASSERT_NE(r, nullptr) << c.line;
    c.check(*r);
  }
}

// Each line must yield null: missing words, unknown words, a return type that does not fit the
// protocol, or an interface given without the addresses that must follow it. Out-of-range numbers,
// bad options and misplaced keywords are rejected too.
TEST_F(IpfParseTest, NotRulesTable) {
  const char* lines[] = {
      "",
      "   \t\r\n",
      "pass",
      "pass in",
      "bogus in all",
      "block return-rst in proto udp all",
      "block return-rst in all",
      "block return-rst in on eth0",
      "block return-icmp out all",
      "block return-icmp(bogus) in all",
      "block return-icmpx in all",
      "pass out on eth0 fastroute all",
      // Only the interface word may end a rule: what follows it needs the
      // addresses.
      "pass in on eth0 dup-to eth1",
      "pass in on eth0 dup-to eth1:10.0.0.1",
      "pass in on eth0 fastroute",
      "pass in on eth0 to eth1",
      "pass in on eth0 out-via ppp0",
      "pass out on eth0 in-via ppp0",
      "pass in on eth0 dup-to eth1 to eth2 out-via ppp0",
      "pass in on eth0123456789abcd all",
      "pass in from any",
      "pass in from any to",
      "pass in from nosuchhost to any",
      "pass in from 10.0.0.0/33 to any",
      "pass in from any port = 80 to any",
      "pass in proto tcp from any port = 70000 to any",
      "pass in proto tcp from any port 1 <=> 2 to any",
      "pass in proto bogus all",
      "pass in proto 256 all",
      "pass in proto tcp all flags",
      "pass in all with",
      "pass in all with opt bogus",
      "pass in all with opt sec-class nosuch",
      "pass in proto tcp all flags S with short",
      "pass in proto udp all icmp-type echo",
      "pass in proto icmp all icmp-type echo code nosuch-code",
      "pass in proto icmp all icmp-type 300",
      "pass in all keep state-age 5",
      "pass in proto tcp all keep state keep state-age 5",
      "pass in all keep bogus",
      "skip 1 in all head 3",
      "pass in all head",
      "pass in all head -1",
      "pass in all extra",
      "log or-block in all",
      "pass in log level kern all",
      "pass in log",
      "skip 1 in quick all",
      "skip -1 in all",
      "@x pass in all",
      "pass in tos 256 all",
  };
  for (const char* line : lines) EXPECT_EQ(IpfParse(line, 7), nullptr) << "'" << line << "'";
  // A null line is rejected like an empty one.
  EXPECT_EQ(IpfParse(nullptr, 1), nullptr);
}

// After a rich rule, a plain one must hold nothing but its own flags and the defaults, byte for
// byte.
TEST_F(IpfParseTest, EachCallClearsTheRecord) {
  const IpfRule* r = IpfParse("pass in proto tcp from 10.0.0.0/8 to any port = 22 keep state", 1);
  ASSERT_NE(r, nullptr);
  r = IpfParse("block out all", 2);
  ASSERT_NE(r, nullptr);
  IpfRule want{};
  want.flags = kIpfBlock | kIpfOut;
  want.log_level = 0xFFFF;
  want.props = 4;
  want.props_mask = 0xF;
  EXPECT_EQ(std::memcmp(r, &want, sizeof want), 0);
}

TEST_F(IpfParseTest, LongLinesAndNamesAreBounded) {
  // A 600-character interface name is rejected.
  std::string line = "pass in on " + std::string(600, 'e');
  EXPECT_EQ(IpfParse(line.c_str(), 1), nullptr);
  // Bytes past 511 are never read, so the trailing "bogus" does not stop the line from parsing.
  line = "pass in all" + std::string(600, ' ') + "bogus";  // beyond 511 bytes: never seen
  EXPECT_NE(IpfParse(line.c_str(), 1), nullptr);
  // A 300-digit address is rejected.
  line = "pass in from " + std::string(300, '1') + " to any";
  EXPECT_EQ(IpfParse(line.c_str(), 1), nullptr);
}

TEST(IpfLineList, NodesMoveAndRemove) {
  KVFWList l;
  IpfLineListInit(&l);
  IpfLine a{1, "first"}, b{2, "second"}, c{3, "third"};
  // After the prepend, the order is third, first, second.
  KVFWNode* na = KVFWListAppend(&l, &a, sizeof a, 0);
  KVFWListAppend(&l, &b, sizeof b, 0);
  KVFWNode* nc = KVFWListPrepend(&l, &c, sizeof c, 0);
  // "third" moves to just after "first", giving first, third, second.
  KVFWListMoveAfter(&l, na, nc);
  std::string order;
  for (KVFWNode* n = l.head; n != nullptr; n = n->next) order += fw_elem<IpfLine>(n)->text + std::string(",");
  EXPECT_EQ(order, "first,third,second,");
  KVFWListRemove(&l, na);
  EXPECT_EQ(l.count, 2);
  // Freeing the list leaves its head null.
  IpfLineListFree(&l);
  EXPECT_EQ(l.head, nullptr);
}

}  // namespace
}  // namespace kv
