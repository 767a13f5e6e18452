#include "firewall/fwkrn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "firewall/fwfile.h"
#include "firewall/fwnwk.h"
#include "firewall/fwrule.h"
#include "firewall/fwsrv.h"
#include "fw_env.h"
#include "fw_standin.h"
#include "fwkrn_fixture.h"
#include "kv/hostpath.h"

namespace kv {
namespace {

using test::krn;
using test::krn_text;
using test::KrnFields;

// The command after the program's path.
std::string args_of(const KVFWKrnRule& r, int log_mode, int pos) {
  // Fills a fresh command from the rule and checks its shape: argv[0] and the start of the text
  // must both be the program path from host_path, and the text must be that path plus the rest of
  // argv joined by single spaces. The returned string is argv after the program, so the tables can
  // compare plain arguments.
  FwCommand cmd;
  // A result of 1 means the rule was translated. EXPECT is used rather than ASSERT, so a failed
  // translation is reported and the joined string, possibly empty, is still returned and compared.
  EXPECT_EQ(KVFWItemToKrnInfo_Lnx(cmd, &r, log_mode, pos), 1);
  const std::string program = host_path("/sbin/iptables");
  EXPECT_EQ(cmd.text.substr(0, program.size()), program);
  EXPECT_EQ(cmd.argv.front(), program);
  std::string joined;
  // The separator is added only from the second argument on, so no space leads. For argv {program,
  // "-I", "KVIN", "1"} the result is "-I KVIN 1".
  for (std::size_t i = 1; i < cmd.argv.size(); ++i) joined += (i > 1 ? " " : "") + cmd.argv[i];
  EXPECT_EQ(cmd.text, program + " " + joined);
  return joined;
}

// The position becomes the number after the chain, and direction 2 selects KVOUT. A set log field
// gives a LOG target only when log_mode is 1 and ACCEPT when it is 0. tcp_flags 0x1202 prints as
// "--tcp-flags SYN,ACK SYN", matching the listing form flags:0x12/0x02 in the listing tests. A
// "less than 1024" source port becomes the range 0:1023. An empty source with a mask prints as
// 0.0.0.0.
TEST(FwKrnCommand, InsertCommandTable) {
  test::FwEnv env;
  struct Case {
    KrnFields rule;
    int log_mode, pos;
    const char* args;
  } cases[] = {
      {{.proto = 6, .dport_op = kPortEq, .dport1 = 22, .src = "10.0.0.0", .src_mask = "255.0.0.0", .tcp_flags = 0x1202},
       0, 3,
       "-I KVIN 3 -p tcp --tcp-flags SYN,ACK SYN -s 10.0.0.0/255.0.0.0 --dport 22 -j ACCEPT"},
      {{.proto = 17, .action = 2, .direction = 2, .options = kOptFrag, .iface = "eth1"}, 0, 1,
       "-I KVOUT 1 -p udp -f -j REJECT -o eth1"},
      {{.proto = 17, .sport_op = kPortLt, .sport1 = 1024, .dport_op = kPortRange, .dport1 = 20, .dport2 = 21}, 0, 2,
       "-I KVIN 2 -p udp --sport 0:1023 --dport 20:21 -j ACCEPT"},
      {{.proto = 47, .src = "", .src_mask = "255.255.255.0", .dst = "10.1.2.3", .dst_mask = "255.255.255.255"}, 0, 1,
       "-I KVIN 1 -p 47 -s 0.0.0.0/255.255.255.0 -d 10.1.2.3/255.255.255.255 -j ACCEPT"},
      {{.proto = 1, .log = 1, .iface = "eth0"}, 1, 4, "-I KVIN 4 -p icmp -j LOG -i eth0"},
      {{.proto = 1, .log = 1, .iface = "eth0"}, 0, 5, "-I KVIN 5 -p icmp -j ACCEPT -i eth0"},
      {{.proto = 6, .sport_op = kPortRange, .sport1 = 1024, .sport2 = 65535, .tcp_flags = 0x3F02}, 0, 1,
       "-I KVIN 1 -p tcp --tcp-flags ALL SYN --sport 1024:65535 -j ACCEPT"},
      // Any log value but 0 is a logged rule, as the rule file says LOG for it.
      {{.proto = 6, .log = 2}, 1, 1, "-I KVIN 1 -p tcp -j LOG"},
      {{.proto = 6, .log = 2}, 0, 2, "-I KVIN 2 -p tcp -j ACCEPT"},
  };
  // Each case builds its rule through krn(), so fields the table leaves out keep krn()'s values.
  for (const Case& c : cases) EXPECT_EQ(args_of(krn(c.rule), c.log_mode, c.pos), c.args);
}

// Every port operator, protocol and address form: the exact arguments, and
// the listing line iptables (nft and legacy alike) prints for them, which
// reads back into a rule that builds the same arguments again.
TEST(FwKrnCommand, ExactTranslationAndItsListingRoundTrip) {
  // Open-ended port operators become explicit ranges. For example, kPortGt with 1024 gives
  // 1025:65535, and kPortLe with 1024 gives 0:1024. Where a range covers one port, the listing
  // prints it as a single dpt, so reading it back yields the shorter "--dport N" form held in
  // back.
  test::FwEnv env;
  struct Case {
    KrnFields rule;
    const char* args;
    const char* listing;
    const char* back = nullptr;  // the same match in other words, when the args differ
  } cases[] = {
      {{.proto = 6, .dport_op = kPortLt, .dport1 = 1024}, "-I KVIN 1 -p tcp --dport 0:1023 -j ACCEPT",
       "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpts:0:1023"},
      {{.proto = 6, .dport_op = kPortLe, .dport1 = 1024}, "-I KVIN 1 -p tcp --dport 0:1024 -j ACCEPT",
       "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpts:0:1024"},
      {{.proto = 6, .dport_op = kPortGt, .dport1 = 1024}, "-I KVIN 1 -p tcp --dport 1025:65535 -j ACCEPT",
       "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpts:1025:65535"},
      {{.proto = 6, .dport_op = kPortGe, .dport1 = 1024}, "-I KVIN 1 -p tcp --dport 1024:65535 -j ACCEPT",
       "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpts:1024:65535"},
      {{.proto = 6, .dport_op = kPortLt, .dport1 = 1}, "-I KVIN 1 -p tcp --dport 0:0 -j ACCEPT",
       "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:0", "-I KVIN 1 -p tcp --dport 0 -j ACCEPT"},
      {{.proto = 6, .dport_op = kPortGt, .dport1 = 65534}, "-I KVIN 1 -p tcp --dport 65535:65535 -j ACCEPT",
       "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:65535",
       "-I KVIN 1 -p tcp --dport 65535 -j ACCEPT"},
      {{.proto = 6, .dport_op = kPortNoRange, .dport1 = 20, .dport2 = 21},
       "-I KVIN 1 -p tcp ! --dport 20:21 -j ACCEPT", "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpts:!20:21"},
      {{.proto = 6, .dport_op = kPortNoRange, .dport1 = 22, .dport2 = 22},
       "-I KVIN 1 -p tcp ! --dport 22:22 -j ACCEPT", "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:!22"},
      {{.proto = 17, .sport_op = kPortGe, .sport1 = 1024, .dport_op = kPortNoRange, .dport1 = 53, .dport2 = 53},
       "-I KVIN 1 -p udp --sport 1024:65535 ! --dport 53:53 -j ACCEPT",
       "1 0 0 ACCEPT 17 -- * * 0.0.0.0/0 0.0.0.0/0 udp spts:1024:65535 dpt:!53"},
      {{.proto = 17, .sport_op = kPortNoRange, .sport1 = 0, .sport2 = 1023},
       "-I KVIN 1 -p udp ! --sport 0:1023 -j ACCEPT", "1 0 0 ACCEPT 17 -- * * 0.0.0.0/0 0.0.0.0/0 udp spts:!0:1023"},
      {{.proto = 47}, "-I KVIN 1 -p 47 -j ACCEPT", "1 0 0 ACCEPT 47 -- * * 0.0.0.0/0 0.0.0.0/0"},
      {{.proto = 132, .action = 2}, "-I KVIN 1 -p 132 -j REJECT",
       "1 0 0 REJECT 132 -- * * 0.0.0.0/0 0.0.0.0/0 reject-with icmp-port-unreachable"},
      {{.proto = 0}, "-I KVIN 1 -p all -j ACCEPT", "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 0.0.0.0/0"},
      {{.proto = 1}, "-I KVIN 1 -p icmp -j ACCEPT", "1 0 0 ACCEPT 1 -- * * 0.0.0.0/0 0.0.0.0/0"},
      // An address with an empty mask is that host; without an address, any.
      {{.proto = 0, .src = "10.9.9.9", .src_mask = ""}, "-I KVIN 1 -p all -s 10.9.9.9/32 -j ACCEPT",
       "1 0 0 ACCEPT 0 -- * * 10.9.9.9 0.0.0.0/0", "-I KVIN 1 -p all -s 10.9.9.9/255.255.255.255 -j ACCEPT"},
      {{.proto = 0, .dst = "10.9.9.9", .dst_mask = "", .direction = 2},
       "-I KVOUT 1 -p all -d 10.9.9.9/32 -j ACCEPT", "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 10.9.9.9",
       "-I KVOUT 1 -p all -d 10.9.9.9/255.255.255.255 -j ACCEPT"},
      {{.proto = 0, .src = "0.0.0.0", .src_mask = ""}, "-I KVIN 1 -p all -s 0.0.0.0/32 -j ACCEPT",
       "1 0 0 ACCEPT 0 -- * * 0.0.0.0 0.0.0.0/0", "-I KVIN 1 -p all -s 0.0.0.0/255.255.255.255 -j ACCEPT"},
      {{.proto = 0, .src = "", .src_mask = ""}, "-I KVIN 1 -p all -j ACCEPT",
       "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 0.0.0.0/0"},
      {{.proto = 0, .src = "10.9.9.9", .src_mask = "0.0.0.0"}, "-I KVIN 1 -p all -j ACCEPT",
       "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 0.0.0.0/0"},
  };
  // Each case runs a round trip: translate the rule, parse the listing line iptables would print
  // for it, then translate the parsed rule again.
  for (const Case& c : cases) {
    const KVFWKrnRule rule = krn(c.rule);
    EXPECT_EQ(args_of(rule, 0, 1), c.args);
    FwListingParser parser;
    KVFWKrnRule back{};
    ASSERT_EQ(parser.parse(c.listing, &back), 1) << c.listing;
    // The listing line carries no chain, so the direction is copied from the original rule.
    // Without it, the KVOUT case with a destination host would come back as KVIN.
    back.direction = rule.direction;
    // For example, "tcp dpt:0" reads back as an equality on port 0 and gives "--dport 0", not the
    // "--dport 0:0" first produced, so that case supplies back.
    EXPECT_EQ(args_of(back, 0, 1), c.back != nullptr ? c.back : c.args) << c.listing;
  }
}

// What iptables cannot match exactly is refused, never widened.
TEST(FwKrnCommand, RulesThatCannotBeTranslatedExactlyAreRefused) {
  // Each case must be refused outright rather than translated into a wider match. Examples are
  // ports on protocols without ports (47, 0, 1), inverted ranges such as 30:20, a NORANGE covering
  // all of 0:65535, unknown operator values, flag bits outside the named flags, host names, a mask
  // written as a prefix, and IPv6.
  test::FwEnv env;
  // The IP version is set on the built rule after krn(). The v6_any case shows that even an empty
  // address and mask are refused once the version is 6.
  KVFWKrnRule v6 = krn({.proto = 0, .src = "fe80::", .src_mask = "ffff:ffff::"});
  v6.source.ip_version = 6;
  KVFWKrnRule v6_any = krn({.proto = 0, .src = "", .src_mask = ""});
  v6_any.source.ip_version = 6;
  const KVFWKrnRule cases[] = {
      krn({.proto = 256}),
      krn({.proto = 47, .dport_op = kPortEq, .dport1 = 22}),
      krn({.proto = 0, .dport_op = kPortEq, .dport1 = 80}),
      krn({.proto = 1, .sport_op = kPortRange, .sport1 = 1, .sport2 = 2}),
      krn({.proto = 6, .dport_op = kPortLt, .dport1 = 0}),
      krn({.proto = 6, .dport_op = kPortGt, .dport1 = 65535}),
      krn({.proto = 6, .dport_op = kPortRange, .dport1 = 30, .dport2 = 20}),
      krn({.proto = 17, .sport_op = kPortNoRange, .sport1 = 30, .sport2 = 20}),
      // Not every port: no port at all (iptables-nft drops the test).
      krn({.proto = 6, .dport_op = kPortNoRange, .dport1 = 0, .dport2 = 65535}),
      krn({.proto = 17, .sport_op = kPortNoRange, .sport1 = 0, .sport2 = 65535}),
      krn({.proto = 6, .dport_op = 3, .dport1 = 22}),
      krn({.proto = 6, .sport_op = 128, .sport1 = 22}),
      // Flags that must be set with none examined: iptables drops the test.
      krn({.proto = 6, .tcp_flags = 0x02}),
      // A flag test only tcp carries: left out, the rule would take every
      // packet of its protocol.
      krn({.proto = 0, .tcp_flags = 0x1202}),
      krn({.proto = 17, .tcp_flags = 0x1202}),
      krn({.proto = 1, .tcp_flags = 0x0202}),
      krn({.proto = 47, .tcp_flags = 0x3F02}),
      // Bits of no flag the word names.
      krn({.proto = 6, .tcp_flags = 0x4000}),
      krn({.proto = 6, .tcp_flags = 0x1202 | 0x10000}),
      krn({.proto = 0, .src = "host.example", .src_mask = "255.255.255.255"}),
      krn({.proto = 0, .dst = "10.0.0.0", .dst_mask = "8"}),
      v6,
      v6_any,
  };
  // Refusal means a result of 0 and an argv left empty, so no partial command can be run.
  for (const KVFWKrnRule& r : cases) {
    FwCommand cmd;
    EXPECT_EQ(KVFWItemToKrnInfo_Lnx(cmd, &r, 0, 1), 0) << krn_text(r);
    EXPECT_TRUE(cmd.argv.empty()) << krn_text(r);
  }
  // At least one refusal must have been logged to syslog with this message.
  EXPECT_NE(env.fx().read_syslog().find("A rule iptables cannot match exactly is refused"), std::string::npos);
}

// A result of 1 means a rule was read, and 0 means a line that holds no rule, such as the chain
// and column headers. -1 means a rule line that cannot be read. The unreadable ones here include a
// DROP target, a protocol name other than tcp, udp, icmp or all, a port missing its colon, a /40
// prefix, a host name and a truncated line. Counters such as 1K and 2M, and a lowercase target,
// are accepted.
TEST(FwKrnListing, RuleLinesTable) {
  test::FwEnv env;
  struct Case {
    const char* line;
    int result;
    KrnFields want;
  } cases[] = {
      {"3 10 600 ACCEPT tcp -- eth0 * 10.1.0.0/16 0.0.0.0/0 tcp spt:1024 dpts:20:21", 1,
       {.proto = 6, .sport_op = kPortEq, .sport1 = 1024, .dport_op = kPortRange, .dport1 = 20, .dport2 = 21,
        .src = "10.1.0.0", .src_mask = "255.255.0.0", .iface = "eth0"}},
      // iptables 1.8 prints protocol numbers under -n.
      {"1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:22 flags:0x12/0x02", 1,
       {.proto = 6, .dport_op = kPortEq, .dport1 = 22, .tcp_flags = 0x1202}},
      {"2 0 0 REJECT 17 -f * eth1 0.0.0.0/0 192.168.1.0/24 udp dpt:53 reject-with icmp-port-unreachable", 1,
       {.proto = 17, .dport_op = kPortEq, .dport1 = 53, .dst = "192.168.1.0", .dst_mask = "255.255.255.0",
        .action = 2, .options = kOptFrag, .iface = "eth1"}},
      {"4 1K 2M ACCEPT 0 -- * * 1.2.3.4 0.0.0.0/0", 1, {.proto = 0, .src = "1.2.3.4", .src_mask = "255.255.255.255"}},
      {"5 0 0 accept 1 -- * * 10.0.0.0/8 10.9.0.0/255.0.255.0", 1,
       {.proto = 1, .src = "10.0.0.0", .src_mask = "255.0.0.0", .dst = "10.9.0.0", .dst_mask = "255.0.255.0"}},
      {"Chain INPUT (policy ACCEPT 0 packets, 0 bytes)", 0, {}},
      {"num   pkts bytes target     prot opt in     out     source               destination", 0, {}},
      {"1 0 0 DROP all -- * * 0.0.0.0/0 0.0.0.0/0", -1, {}},
      {"1 0 0 ACCEPT gre -- * * 0.0.0.0/0 0.0.0.0/0", -1, {}},
      {"1 0 0 ACCEPT tcp -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt22", -1, {}},
      {"1 0 0 ACCEPT tcp -- * * 0.0.0.0/0 0.0.0.0/0 tcp spt:1 dpts2021", -1, {}},
      {"1 0 0 ACCEPT tcp -- * * 0.0.0.0/40 0.0.0.0/0", -1, {}},
      {"1 0 0 ACCEPT tcp -- * * host.example 0.0.0.0/0", -1, {}},
      {"1 0 0 ACCEPT tcp -- * *", -1, {}},
  };
  for (const Case& c : cases) {
    FwListingParser parser;
    KVFWKrnRule got{};
    ASSERT_EQ(parser.parse(c.line, &got), c.result) << c.line;
    // Fields are compared only for lines that were read, by comparing the text form of both rules.
    if (c.result == 1) {
      got.direction = 1;  // the chain's reader sets it
      EXPECT_EQ(krn_text(got), krn_text(krn(c.want))) << c.line;
    }
  }
}

// A LOG line returns 0 and is held. The next rule line with the same match is returned with log
// set to 1 and origin 1.
TEST(FwKrnListing, LogLineBeginsTheRuleAfterIt) {
  test::FwEnv env;
  FwListingParser parser;
  KVFWKrnRule got{};
  EXPECT_EQ(parser.parse("1 0 0 LOG 17 -- * * 0.0.0.0/0 0.0.0.0/0 udp dpt:53 LOG flags 0 level 4", &got), 0);
  ASSERT_EQ(parser.parse("2 0 0 ACCEPT 17 -- * * 0.0.0.0/0 0.0.0.0/0 udp dpt:53", &got), 1);
  EXPECT_EQ(got.log, 1);
  EXPECT_EQ(got.origin, 1);
  // The next rule starts afresh.
  ASSERT_EQ(parser.parse("3 0 0 REJECT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:80", &got), 1);
  // log is back to 0, so the pending LOG was used up by rule 2 and does not carry over to rule 3.
  EXPECT_EQ(got.log, 0);
  EXPECT_EQ(got.service.dport1, 80);
}

// Lines as iptables (nft and legacy alike) lists rules that a kernel rule
// cannot hold. Read as the rest of the line, each would widen or change its
// rule, so none of them can be read.
TEST(FwKrnListing, MatchesItDoesNotModelAreUnreadable) {
  // A fresh parser is used for each line, so no pending LOG from one line can affect the next.
  test::FwEnv env;
  const char* lines[] = {
      "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 0.0.0.0/0 ctstate RELATED,ESTABLISHED",
      "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 0.0.0.0/0 state ESTABLISHED",
      "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 multiport dports 22,80",
      "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 0.0.0.0/0 /* hello world */",
      "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 0.0.0.0/0 limit: avg 3/hour burst 5",
      "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 0.0.0.0/0 mark match 0x1",
      "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:22 ctstate NEW",
      "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:22 tcp spt:5",
      "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp option=5",
      "1 0 0 ACCEPT 1 -- * * 0.0.0.0/0 0.0.0.0/0 icmptype 8",
      // Negations other than of a port range.
      "1 0 0 ACCEPT 0 -- * * !10.0.0.0/8 0.0.0.0/0",
      "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpts:!!1:2",
      "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpts:5:2",
      "1 0 0 ACCEPT 256 -- * * 0.0.0.0/0 0.0.0.0/0",
      "1 0 0 ACCEPT 0 -- !eth0 * 0.0.0.0/0 0.0.0.0/0",
      "1 0 0 ACCEPT 0 !f * * 0.0.0.0/0 0.0.0.0/0",
      // Target options other than the ones the agent's commands leave.
      "1 0 0 REJECT 6 -- * * 0.0.0.0/0 0.0.0.0/0 reject-with tcp-reset",
      "1 0 0 ACCEPT 0 -- * * 0.0.0.0/0 0.0.0.0/0 reject-with icmp-port-unreachable",
      "1 0 0 LOG 0 -- * * 0.0.0.0/0 0.0.0.0/0 LOG flags 0 level 4 prefix \"x y\"",
      "1 0 0 LOG 0 -- * * 0.0.0.0/0 0.0.0.0/0 LOG flags 0 level 7",
      "1 0 0 LOG 0 -- * * 0.0.0.0/0 0.0.0.0/0",
  };
  // Every listed line must give -1, never 0, so it cannot be skipped silently as a non-rule line.
  for (const char* line : lines) {
    FwListingParser parser;
    KVFWKrnRule got{};
    EXPECT_EQ(parser.parse(line, &got), -1) << line;
  }
  // What the agent's own commands leave is read.
  struct Case {
    const char* line;
    KrnFields want;
  } readable[] = {
      {"1 0 0 REJECT 0 -- * * 0.0.0.0/0 0.0.0.0/0 reject-with icmp-port-unreachable", {.proto = 0, .action = 2}},
      {"1 0 0 ACCEPT 17 -- * * 0.0.0.0/0 0.0.0.0/0 udp", {.proto = 17}},
      {"1 0 0 ACCEPT 6 -- lo * 0.0.0.0/0 0.0.0.0/0", {.proto = 6, .iface = "lo"}},
      {"1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:22 flags:0x17/0x02",
       {.proto = 6, .dport_op = kPortEq, .dport1 = 22, .tcp_flags = 0x1702}},
      // Negated ports are what NORANGE writes.
      {"1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:!22",
       {.proto = 6, .dport_op = kPortNoRange, .dport1 = 22, .dport2 = 22}},
      {"1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp spts:!1024:2000",
       {.proto = 6, .sport_op = kPortNoRange, .sport1 = 1024, .sport2 = 2000}},
      // Other protocols by number; a bare address is one host, 0.0.0.0 too.
      {"1 0 0 ACCEPT 47 -- * * 0.0.0.0 0.0.0.0/0", {.proto = 47, .src = "0.0.0.0", .src_mask = "255.255.255.255"}},
  };
  for (const Case& c : readable) {
    FwListingParser parser;
    KVFWKrnRule got{};
    ASSERT_EQ(parser.parse(c.line, &got), 1) << c.line;
    got.direction = 1;
    EXPECT_EQ(krn_text(got), krn_text(krn(c.want))) << c.line;
  }
}

// A LOG line binds only to a following rule with the same match. A rule that differs in port,
// protocol, interface or source is refused, and so is a second LOG line.
TEST(FwKrnListing, ALogLineNeedsItsOwnRuleAfterIt) {
  test::FwEnv env;
  const char* log53 = "1 0 0 LOG 17 -- * * 0.0.0.0/0 0.0.0.0/0 udp dpt:53 LOG flags 0 level 4";
  const char* after[] = {
      "2 0 0 ACCEPT 17 -- * * 0.0.0.0/0 0.0.0.0/0 udp dpt:54",       // another port
      "2 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:53",        // another protocol
      "2 0 0 ACCEPT 17 -- eth0 * 0.0.0.0/0 0.0.0.0/0 udp dpt:53",    // another interface
      "2 0 0 ACCEPT 17 -- * * 10.0.0.0/8 0.0.0.0/0 udp dpt:53",      // another source
      log53,                                                         // a second LOG line
  };
  for (const char* line : after) {
    FwListingParser parser;
    KVFWKrnRule got{};
    // Each case starts a new parser, so log53 is always the first line and is left pending.
    ASSERT_EQ(parser.parse(log53, &got), 0);
    EXPECT_TRUE(parser.pending_log());
    // The mismatched follower makes the pair unreadable (-1) instead of giving an unlogged rule.
    EXPECT_EQ(parser.parse(line, &got), -1) << line;
  }
}

// Fixture with default service and network files and empty file-rule and kernel-rule lists. The
// lists are cleared on teardown.
class FwKrnNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is set before the defaults are made. NamesResolveIntoRecordsAndBack expects the
    // Korvandel service to carry port 5002.
    agent_config().port = 5002;
    env_.put(kKvfwSrvFile);
    env_.put(kKvfwNwkFile);
    // Both default builders must succeed, otherwise the name tests have nothing to resolve
    // against.
    ASSERT_EQ(KVFWSrvMakeDef(), 1);
    ASSERT_EQ(KVFWNwkMakeDef(), 1);
    KVFWRuleListInit(&files_);
    KVFWKrnListInit(&krns_);
  }
  void TearDown() override {
    KVFWListClear(&files_);
    KVFWListClear(&krns_);
  }
  // Appends an inbound accept rule on eth0 with origin 1, naming only the service and the two
  // networks. The tests vary just those three names.
  void add_file_rule(const char* service, const char* src, const char* dst) {
    KVFWFileRule f{};
    f.action = 1;
    f.direction = 1;
    f.origin = 1;
    fw_set_text(f.service, service);
    fw_set_text(f.source, src);
    fw_set_text(f.destination, dst);
    fw_set_text(f.iface, "eth0");
    KVFWListAppend(&files_, &f, sizeof f, 0);
  }
  test::FwEnv env_;
  KVFWList files_, krns_;
};

// Resolving must fill the service port, the network mask and the interface from the named records.
// Converting back must give a list equal to the original, for which KVFWListCompare returns 0.
TEST_F(FwKrnNames, NamesResolveIntoRecordsAndBack) {
  add_file_rule("Korvandel", "ANY", "ANY");
  add_file_rule("UDP_ANY", "ANY", "ANY");
  ASSERT_EQ(KVFWFileRuleToKrnRule(&files_, &krns_), 1);
  ASSERT_EQ(krns_.count, 2);
  const auto* k = fw_elem<KVFWKrnRule>(krns_.head);
  EXPECT_EQ(fw_text(k->service.name), "Korvandel");
  EXPECT_EQ(k->service.dport1, 5002);
  EXPECT_EQ(fw_text(k->source.mask), "0.0.0.0");
  EXPECT_EQ(fw_text(k->iface), "eth0");

  KVFWList back;
  KVFWRuleListInit(&back);
  FwListGuard guard(back);
  ASSERT_EQ(KVFWKrnRuleToFileRule(&krns_, &back), 1);
  EXPECT_EQ(KVFWListCompare(&back, &files_), 0);
}

TEST_F(FwKrnNames, AnUnknownNameStopsTheConversion) {
  add_file_rule("TCP_ANY", "ANY", "ANY");
  add_file_rule("NOPE", "ANY", "ANY");
  add_file_rule("UDP_ANY", "ANY", "ANY");
  // Conversion stops at NOPE, so UDP_ANY is never reached. The two records are TCP_ANY and the
  // rule that failed.
  EXPECT_EQ(KVFWFileRuleToKrnRule(&files_, &krns_), 0);
  EXPECT_EQ(krns_.count, 2);  // the rule that failed is last
  KVFWListClear(&files_);
  add_file_rule("TCP_ANY", "ANY", "LAN");
  EXPECT_EQ(KVFWFileRuleToKrnRule(&files_, &krns_), 0);
  // An unknown network name fails in the same way and is logged with its name.
  EXPECT_NE(env_.fx().read_syslog().find("Not Find : LAN Network"), std::string::npos);

  // A rule whose service has no name in the file cannot be named.
  KVFWKrnRule r = krn({.proto = 6, .dport_op = kPortEq, .dport1 = 4242});
  KVFWListClear(&krns_);
  KVFWListAppend(&krns_, &r, sizeof r, 0);
  // A rule made directly from fields has no service name, so the reverse conversion fails.
  EXPECT_EQ(KVFWKrnRuleToFileRule(&krns_, &files_), 0);
}

// Each rule's names resolve to the first record of exactly that name, on
// every call with the lists as they are then: a name defined twice, one of
// another case, one used by several rules, one no list holds.
TEST_F(FwKrnNames, EachNameIsTheFirstRecordOfExactlyThatName) {
  env_.put(kKvfwSrvFile,
           "SSH|6|0|0|0|NONE|22|0|EQ|0|\nSSH|6|0|0|0|NONE|2222|0|EQ|0|\nssh|6|0|0|0|NONE|23|0|EQ|0|\n"
           "DNS|17|0|0|0|NONE|53|0|EQ|0|\n");
  env_.put(kKvfwNwkFile,
           "ANY|IPV4|0.0.0.0|0.0.0.0||\nLAN|IPV4|10.0.0.0|255.0.0.0||\nLAN|IPV4|172.16.0.0|255.255.0.0||\n"
           "lan|IPV4|192.168.0.0|255.255.0.0||\n");
  struct Rule {
    const char *service, *src, *dst;
  };
  struct Case {
    std::vector<Rule> rules;
    int result;
    // "dport src dst" of each rule resolved, and the log line of a name not found.
    std::vector<std::string> resolved;
    const char* missing;
  } const cases[] = {
      {{}, 1, {}, nullptr},
      {{{"SSH", "LAN", "ANY"}, {"ssh", "lan", "LAN"}, {"SSH", "ANY", "lan"}, {"DNS", "LAN", "LAN"}},
       1,
       {"22 10.0.0.0 0.0.0.0", "23 192.168.0.0 10.0.0.0", "22 0.0.0.0 192.168.0.0", "53 10.0.0.0 10.0.0.0"},
       nullptr},
      {{{"SSH", "ANY", "ANY"}, {"Ssh", "ANY", "ANY"}}, 0, {"22 0.0.0.0 0.0.0.0"}, "Not Find : Ssh Service"},
      {{{"SSH ", "ANY", "ANY"}}, 0, {}, "Not Find : SSH  Service"},
      {{{"DNS", "LAN", "Lan"}}, 0, {}, "Not Find : Lan Network"},
      {{{"", "ANY", "ANY"}}, 0, {}, "Not Find :  Service"},
  };
  for (const Case& c : cases) {
    KVFWListClear(&files_);
    for (const Rule& r : c.rules) add_file_rule(r.service, r.src, r.dst);
    // Labels each failure message with the case's expected results.
    const std::string what = ::testing::PrintToString(c.resolved) + (c.missing != nullptr ? c.missing : "");
    // The syslog length before the call lets the search look only at text this case logged.
    const std::size_t logged = env_.fx().read_syslog().size();
    EXPECT_EQ(KVFWFileRuleToKrnRule(&files_, &krns_), c.result) << what;
    std::vector<std::string> got;
    for (KVFWNode* n = krns_.head; n != nullptr; n = n->next) {
      const auto* k = fw_elem<KVFWKrnRule>(n);
      if (n->next == nullptr && c.result == 0) break;  // the rule that failed
      got.push_back(std::to_string(k->service.dport1) + " " + fw_text(k->source.addr) + " " +
                    fw_text(k->destination.addr));
    }
    EXPECT_EQ(got, c.resolved) << what;
    if (c.missing != nullptr) {
      EXPECT_NE(env_.fx().read_syslog().find(c.missing, logged), std::string::npos) << what;
    }
  }

  // The next call reads the lists as they are then.
  KVFWListClear(&files_);
  add_file_rule("SSH", "LAN", "ANY");
  env_.put(kKvfwSrvFile, "SSH|6|0|0|0|NONE|2200|0|EQ|0|\n");
  env_.put(kKvfwNwkFile, "ANY|IPV4|0.0.0.0|0.0.0.0||\nLAN|IPV4|10.1.0.0|255.255.0.0||\n");
  ASSERT_EQ(KVFWFileRuleToKrnRule(&files_, &krns_), 1);
  EXPECT_EQ(fw_elem<KVFWKrnRule>(krns_.head)->service.dport1, 2200);
  EXPECT_EQ(fw_text(fw_elem<KVFWKrnRule>(krns_.head)->source.addr), "10.1.0.0");
  // A list that cannot be read names nothing.
  ::unlink(env_.conf(kKvfwSrvFile).c_str());
  ASSERT_EQ(::mkdir(env_.conf(kKvfwSrvFile).c_str(), 0700), 0);
  EXPECT_EQ(KVFWFileRuleToKrnRule(&files_, &krns_), 0);
  ASSERT_EQ(::rmdir(env_.conf(kKvfwSrvFile).c_str()), 0);

  // A list given in place of a file's (a change checked before it is
  // written): its own first record of the name.
  KVFWList given;
  KVFWSrvListInit(&given);
  FwListGuard guard(given);
  for (const uint16_t port : {8022, 9022}) {
    KVFWSrv srv{};
    fw_set_text(srv.name, "SSH");
    srv.proto = 6;
    srv.dport_op = kPortEq;
    srv.dport1 = port;
    KVFWListAppend(&given, &srv, sizeof srv, 0);
  }
  ASSERT_EQ(fw_resolve_rules(&files_, &given, nullptr, &krns_), 1);
  EXPECT_EQ(fw_elem<KVFWKrnRule>(krns_.head)->service.dport1, 8022);
  EXPECT_EQ(fw_text(fw_elem<KVFWKrnRule>(krns_.head)->source.addr), "10.1.0.0");
}

// The agent rule accepts tcp to the configured port (5002 here) from the ANY network, with origin
// 1.
TEST_F(FwKrnNames, AgentRuleAcceptsTheAgentsPortFromAnywhere) {
  KVFWKrnRule r{};
  KVFWMakeAgentRule(&r);
  EXPECT_EQ(args_of(r, 0, 1), "-I KVIN 1 -p tcp --dport 5002 -j ACCEPT");
  EXPECT_EQ(fw_text(r.source.name), "ANY");
  EXPECT_EQ(r.origin, 1);

  // Files without the agent's service or the ANY network: still the
  // agent's port alone, never every protocol and port.
  agent_config().port = 6123;
  // Even when the service file lacks the agent's service or is empty, and the network file has no
  // ANY, the rule stays "tcp --dport" on the new port 6123.
  for (const char* services : {"TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\n", ""}) {
    env_.put(kKvfwSrvFile, services);
    env_.put(kKvfwNwkFile, "LAN|IPV4|10.0.0.0|255.0.0.0||\n");
    KVFWKrnRule bare{};
    KVFWMakeAgentRule(&bare);
    EXPECT_EQ(args_of(bare, 0, 1), "-I KVIN 1 -p tcp --dport 6123 -j ACCEPT") << services;
  }
}

// A stopped firewall is started for a read of its rules and stopped again,
// also when a chain then holds a rule the reader cannot represent: the
// firewall is left stopped with its chains empty, as it was found.
TEST(FwKrnStandin, AReadOfAStoppedFirewallStopsItAgainWhateverTheReadFound) {
  test::FwEnv env;
  test::install_fw_standins(env.fx());
  const std::string readable = "ACCEPT     tcp  -- 0.0.0.0/0            0.0.0.0/0            tcp dpt:22";
  const std::string unreadable = "ACCEPT     tcp  -- 0.0.0.0/0            0.0.0.0/0            multiport dports 22,80";
  struct Case {
    const char* name;
    std::string saved_input, saved_output;
    int count;  // what the read returns
  } cases[] = {
      {"both chains readable", readable + "\n", readable + "\n", 2},
      {"INPUT unreadable", unreadable + "\n", "", -1},
      {"OUTPUT unreadable after INPUT was read", readable + "\n", unreadable + "\n", -1},
  };
  const auto state = [&](const char* name) { return test::fw_state_path(env.fx(), name); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(state("saved"), c.saved_input);
    test::write_file(state("saved.OUTPUT"), c.saved_output);
    test::write_file(state("control.log"), "");
    KVFWList list;
    KVFWKrnListInit(&list);
    FwListGuard guard(list);
    // why starts as kFailed, so a failing case proves the read set it to kUnreadable itself.
    FwReadFailure why = FwReadFailure::kFailed;
    EXPECT_EQ(KVFWKrnInfoGet(&list, &why), c.count);
    if (c.count < 0) {
      EXPECT_EQ(why, FwReadFailure::kUnreadable);
      // An unreadable OUTPUT chain also leaves the list empty, even though INPUT was read first.
      EXPECT_EQ(list.count, 0);
    }
    // The control calls must be exactly pkgcheck, start and stop, in that order, whether or not
    // the read succeeded.
    EXPECT_EQ(test::read_file(state("control.log")), "pkgcheck\nstart\nstop\n");
    struct stat st {};
    EXPECT_NE(::stat(env.fx().sys_path("/var/lock/subsys/iptables").c_str(), &st), 0) << "left running";
    EXPECT_EQ(test::read_file(state("INPUT")), "");
    EXPECT_NE(::stat(state("OUTPUT").c_str(), &st), 0) << "OUTPUT left loaded";
  }
}

}  // namespace
}  // namespace kv
