/*
 * Tests the legacy service and network lists: nodes built from FWRule records and turned back into
 * rules, mask and prefix conversion, service validation, the record files on disk, and the console
 * commands that fetch lists as raw records or store uploaded text. Console tests use a
 * ConsolePair, either queuing the console's packets before read_cmd takes the first or letting
 * test::serve gather the handler's fragments. The closing tests check that the firewall handler
 * table binds every command and marks those able to change state.
 */
#include "firewall/fwlegacy_lists.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "fw_env.h"

namespace kv {
namespace {

using test::ConsolePair;
using test::FwEnv;

// Unlike the fixture's rule(), ports come first, the policy is always 1 and log stays 0.
FWRule rule(int proto, uint16_t sp_lo, uint16_t sp_hi, uint16_t dp_lo, uint16_t dp_hi, const char* src = nullptr,
            int src_bits = 0, const char* dst = nullptr, int dst_bits = 0) {
  FWRule r{};
  r.policy = 1;
  r.protocol = proto;
  r.sport_lo = sp_lo;
  r.sport_hi = sp_hi;
  r.dport_lo = dp_lo;
  r.dport_hi = dp_hi;
  if (src != nullptr) ::inet_pton(AF_INET, src, &r.src_addr);
  r.src_bits = src_bits;
  if (dst != nullptr) ::inet_pton(AF_INET, dst, &r.dst_addr);
  r.dst_bits = dst_bits;
  r.mark1 = r.mark2 = 1;
  return r;
}

// A low port of 0 means any port (1:65535) and a high port of 0 means a single port; the name
// joins the source with S, the destination with D and the protocol. Trace: rule(6, 1024, 65535,
// 80, 0) gives 1024:65535S_80D_TCP with protocol 0, while a rule with protocol 0 gives -1 and no
// suffix.
TEST(FwLegacyLists, ServiceNodesMadeFromRules) {
  struct Case {
    FWRule r;
    const char *name, *sport, *dport;
    int32_t protocol;
  } cases[] = {
      {rule(6, 0, 0, 22, 0), "22D_TCP", "1:65535", "22", 0},
      {rule(6, 1024, 65535, 80, 0), "1024:65535S_80D_TCP", "1024:65535", "80", 0},
      {rule(17, 0, 0, 0, 0), "ANY_UDP", "1:65535", "1:65535", 1},
      {rule(17, 0, 0, 53, 0), "53D_UDP", "1:65535", "53", 1},
      {rule(0, 7, 0, 0, 0), "7S", "7", "1:65535", -1},
  };
  for (const Case& c : cases) {
    KVFWList l;
    FWSrvListInit(&l);
    FwListGuard g(l);
    const FWSrvNode& n = *fw_elem<FWSrvNode>(FWSrvAddFromRule(c.r, &l));
    EXPECT_STREQ(n.name, c.name);
    EXPECT_STREQ(n.sport, c.sport);
    EXPECT_STREQ(n.dport, c.dport);
    EXPECT_EQ(n.protocol, c.protocol);
    EXPECT_EQ(n.prev | n.next | n.reserved, 0u);
    // The node made from a rule matches that rule.
    FWRule scratch{};
    FWSrvNodeToRule(n, scratch);
    // The round trip through a scratch rule matches for tcp and udp nodes but not for the
    // protocol-0 node.
    EXPECT_EQ(CompRulesFWSrv(scratch, c.r), c.r.protocol == 0 ? 0 : 1) << c.name;  // "all" reads back as -1
  }
}

// A zeroed node has protocol 0, which the cases above show is TCP. Its 1:65535 texts match a TCP
// rule whose range is spelled out or left zero, but not a UDP rule or one with a single port.
TEST(FwLegacyLists, ServiceComparisonTreatsTheFullRangeAsAny) {
  FWSrvNode any_tcp{};
  fw_set_text(any_tcp.sport, "1:65535");
  fw_set_text(any_tcp.dport, "1:65535");
  FWRule scratch{};
  FWSrvNodeToRule(any_tcp, scratch);
  EXPECT_EQ(CompRulesFWSrv(scratch, rule(6, 0, 0, 1, 65535)), 1);
  EXPECT_EQ(CompRulesFWSrv(scratch, rule(6, 0, 0, 0, 0)), 1);
  EXPECT_EQ(CompRulesFWSrv(scratch, rule(17, 0, 0, 0, 0)), 0);
  EXPECT_EQ(CompRulesFWSrv(scratch, rule(6, 0, 0, 22, 0)), 0);
}

// The last argument picks the address: 0 the source, 1 the destination. A prefix becomes a dotted
// mask, and the name is address_mask, or ANY for an all-zero address with 0 bits.
TEST(FwLegacyLists, NetworkNodesMadeFromRules) {
  KVFWList l;
  FWNwkListInit(&l);
  FwListGuard g(l);
  const FWRule r = rule(6, 0, 0, 0, 0, "10.1.2.3", 32, "10.0.0.0", 8);
  const FWNwkNode& src = *fw_elem<FWNwkNode>(FWNwkAddFromRule(r, &l, 0));
  EXPECT_STREQ(src.name, "10.1.2.3_255.255.255.255");
  EXPECT_STREQ(src.mask, "255.255.255.255");
  const FWNwkNode& dst = *fw_elem<FWNwkNode>(FWNwkAddFromRule(r, &l, 1));
  EXPECT_STREQ(dst.name, "10.0.0.0_255.0.0.0");
  const FWNwkNode& any = *fw_elem<FWNwkNode>(FWNwkAddFromRule(rule(6, 0, 0, 0, 0), &l, 0));
  EXPECT_STREQ(any.name, "ANY");
  EXPECT_STREQ(any.ip, "0.0.0.0");
  EXPECT_EQ(fw_elem<FWNwkNode>(l.head), &any);  // new nodes go in front
  for (int side : {0, 1}) {
    FWRule scratch{};
    FWNwkNodeToRule(side == 0 ? src : dst, scratch, side);
    EXPECT_EQ(CompRulesFWNwk(scratch, r, side), 1);
  }
}

// Each pair must convert both ways, from /0 to /32.
TEST(FwLegacyLists, MaskPrefixTable) {
  struct Case {
    const char* mask;
    int prefix;
  } cases[] = {{"0.0.0.0", 0}, {"255.0.0.0", 8}, {"255.255.255.0", 24}, {"255.255.255.255", 32}};
  for (const Case& c : cases) {
    EXPECT_EQ(fw_mask_text_to_prefix(c.mask), c.prefix);
    EXPECT_EQ(fw_prefix_to_mask_text(c.prefix), c.mask);
  }
}

// Port texts that are empty, a single port, or lo:hi with either end open pass; 0, a reversed
// range such as 90:80, or a range starting at 0 fail. Protocols 0 and 1 pass and 2 fails.
TEST(FwLegacyLists, ServiceValidationTable) {
  struct Case {
    const char *name, *sport, *dport;
    int32_t protocol;
    int ok;
  } cases[] = {
      {"web", "1:65535", "80", 0, 1}, {"dns", "", "53", 1, 1},     {"x", "0", "80", 0, 0},
      {"x", "90:80", "", 0, 0},       {"x", ":80", "1:", 0, 1},    {"x", "80", "0:5", 1, 0},
      {"x", "80", "80", 2, 0},
  };
  FwEnv env;
  for (const Case& c : cases) {
    FWSrvNode n{};
    fw_set_text(n.name, c.name);
    fw_set_text(n.sport, c.sport);
    fw_set_text(n.dport, c.dport);
    n.protocol = c.protocol;
    EXPECT_EQ(FWSrvValChk(n), c.ok) << c.sport << " " << c.dport << " " << c.protocol;
  }
  // A name that fills its whole field with no terminator is refused.
  FWSrvNode long_name{};
  std::memset(long_name.name, 'n', sizeof long_name.name);
  EXPECT_EQ(FWSrvValChk(long_name), 0);
}

// The defaults are three service records, the last carrying the agent port as its destination, and
// one network record, written with mode 0644 and zeroed links.
TEST(FwLegacyLists, FilesAreWholeRecordsWithZeroLinks) {
  FwEnv env;
  agent_config().port = 6001;
  ASSERT_EQ(FWSrvMakeDefault(), 1);
  ASSERT_EQ(FWNwkMakeDefault(), 1);
  EXPECT_EQ(env.mode(kFwSrvListFile), 0644);
  const std::string bytes = env.get(kFwSrvListFile);
  ASSERT_EQ(bytes.size(), 3 * sizeof(FWSrvNode));
  std::vector<FWSrvNode> nodes(3);
  std::memcpy(nodes.data(), bytes.data(), bytes.size());
  EXPECT_STREQ(nodes[0].name, "ANY_TCP");
  EXPECT_STREQ(nodes[1].name, "ANY_UDP");
  EXPECT_EQ(nodes[1].protocol, 1);
  EXPECT_STREQ(nodes[2].name, "KORVANDEL");
  EXPECT_STREQ(nodes[2].dport, "6001");
  for (const auto& n : nodes) EXPECT_EQ(n.prev | n.next | n.reserved, 0u);
  EXPECT_EQ(env.get(kFwNwkListFile).size(), sizeof(FWNwkNode));

  // A trailing partial record is ignored; unterminated texts are cut.
  std::string tampered = bytes;
  // Fifty 'x' bytes overwrite the first name with no terminator, and 7 extra bytes form a partial
  // record; the read keeps 3 records and cuts the name to 49 characters.
  std::memset(tampered.data() + offsetof(FWSrvNode, name), 'x', 50);
  tampered += "partial";
  env.put(kFwSrvListFile, tampered);
  KVFWList l;
  FWSrvListInit(&l);
  FwListGuard g(l);
  ASSERT_EQ(ReadFWSrvList(&l), 1);
  EXPECT_EQ(l.count, 3);
  EXPECT_EQ(std::strlen(fw_elem<FWSrvNode>(l.head)->name), 49u);
  ::unlink(env.conf(kFwSrvListFile).c_str());
  // With the file gone the read returns 0.
  EXPECT_EQ(ReadFWSrvList(&l), 0);
}

// An empty fw_conf_dir puts the service list under /var and the network list under /etc in the
// fixture's root.
TEST(FwLegacyLists, WithoutFirewallDirectoryTheListsLieInVarAndEtc) {
  FwEnv env;
  agent_config().fw_conf_dir.clear();
  EXPECT_EQ(fw_legacy_srv_path(), env.fx().sys_path("/var/FWSrv.dat"));
  EXPECT_EQ(fw_legacy_nwk_path(), env.fx().sys_path("/etc/FWNwk.dat"));
}

// The records go out as they lie in the file, but the test reads each protocol back with ntohl: 0
// for ANY_TCP, 1 for ANY_UDP.
TEST(FwLegacyLists, GetServiceListSendsRecordsWithBigEndianProtocol) {
  FwEnv env;
  agent_config().port = 5002;
  ASSERT_EQ(FWSrvMakeDefault(), 1);
  ConsolePair cp;
  CommandPacket packet;
  packet.cmd_id = 340;
  SessionContext ctx;
  const auto [r, reply] = test::serve(cp, [&] { return do_get_fw_service_list(cp.agent, packet, ctx); });
  EXPECT_EQ(r, 1);
  ASSERT_TRUE(reply.fin);
  ASSERT_EQ(reply.data.size(), 3 * sizeof(FWSrvNode));
  ASSERT_EQ(reply.fragments.size(), 1u);
  EXPECT_EQ(reply.fragments[0].cmd_id, 340u);
  std::vector<FWSrvNode> nodes(3);
  std::memcpy(nodes.data(), reply.data.data(), reply.data.size());
  EXPECT_EQ(ntohl(static_cast<uint32_t>(nodes[0].protocol)), 0u);
  EXPECT_EQ(ntohl(static_cast<uint32_t>(nodes[1].protocol)), 1u);
  EXPECT_STREQ(nodes[2].dport, "5002");

  // 200 records: 75 to a fragment.
  KVFWList l;
  FWSrvListInit(&l);
  FwListGuard g(l);
  // 200 records at 75 a fragment split as 75, 75 and 50, so three fragments, with flag 1 on the
  // first and 0 on the last.
  for (int i = 0; i < 200; ++i) {
    FWSrvNode n{};
    fw_set_text(n.name, "s" + std::to_string(i));
    KVFWListAppend(&l, &n, sizeof n, 0);
  }
  // Replaces the default file, so the second request reads these 200 records.
  ASSERT_EQ(WriteFWSrvList(&l), 1);
  const auto [r2, many] = test::serve(cp, [&] { return do_get_fw_service_list(cp.agent, packet, ctx); });
  EXPECT_EQ(r2, 1);
  ASSERT_TRUE(many.fin);
  ASSERT_EQ(many.fragments.size(), 3u);
  EXPECT_EQ(many.fragments[0].payload.size(), 75 * sizeof(FWSrvNode));
  EXPECT_EQ(many.fragments[0].flag, 1u);
  EXPECT_EQ(many.fragments[2].flag, 0u);
  EXPECT_EQ(many.data.size(), 200 * sizeof(FWSrvNode));
}

// Three states of the network file: missing gives -1 and a text reply, empty gives one finishing
// fragment of length 0, and the default gives its one record byte for byte.
TEST(FwLegacyLists, GetListReplies) {
  FwEnv env;
  ConsolePair cp;
  CommandPacket packet;
  packet.cmd_id = 341;
  SessionContext ctx;
  EXPECT_EQ(do_get_fw_network_list(cp.agent, packet, ctx), -1);
  EXPECT_EQ(cp.text_reply(), "Fail to get status of IP Filter module : Please Check System or Module Status.");
  env.put(kFwNwkListFile);
  const auto [r, empty] = test::serve(cp, [&] { return do_get_fw_network_list(cp.agent, packet, ctx); });
  EXPECT_EQ(r, 1);
  ASSERT_TRUE(empty.fin);
  ASSERT_EQ(empty.fragments.size(), 1u);
  EXPECT_EQ(empty.fragments[0].length, 0u);
  ASSERT_EQ(FWNwkMakeDefault(), 1);
  const auto [r2, one] = test::serve(cp, [&] { return do_get_fw_network_list(cp.agent, packet, ctx); });
  EXPECT_EQ(r2, 1);
  ASSERT_EQ(one.data.size(), sizeof(FWNwkNode));
  EXPECT_EQ(one.data, env.get(kFwNwkListFile));
}

// The unterminated c|1| that ends the second fragment leaves no record, and d is saved as its own
// line. Missing fields are filled with 0, a sixth field of 0 becomes NONE and a ninth of 1 becomes
// EQ; the previous file is kept as .BAK.
TEST(FwLegacyLists, SetServiceListTakesEveryFragmentAndReplacesTheCurrentFile) {
  FwEnv env;
  env.put(kKvfwSrvFile, "old|6|\n");
  ConsolePair cp;
  // Fragments follow one another without acknowledgements.
  ASSERT_TRUE(cp.console->send(342, 1, "a|6|0|0|0|0|22|0|1|0|\n"));
  ASSERT_TRUE(cp.console->send(342, 1, "b|17|0|0|0|0|53|0|1|0|\nc|1|"));
  ASSERT_TRUE(cp.console->send(342, 0, "d|0|\n"));
  CommandPacket packet;
  ASSERT_EQ(read_cmd(cp.agent, packet), 1);
  SessionContext ctx;
  EXPECT_EQ(do_set_fw_service_list(cp.agent, packet, ctx), 1);
  EXPECT_TRUE(cp.fin());
  EXPECT_EQ(env.get(kKvfwSrvFile),
            "a|6|0|0|0|NONE|22|0|EQ|0|\nb|17|0|0|0|NONE|53|0|EQ|0|\nd|0|0|0|0|NONE|0|0|NONE|0|\n");
  EXPECT_EQ(env.get(std::string(kKvfwSrvFile) + ".BAK"), "old|6|\n");
}

// The first fragment's address field holds more than an address. The handler still reads on to the
// fragment with flag 0, replies once, returns 0 and leaves the file as it was.
TEST(FwLegacyLists, SetNetworkListRefusesALineThatIsNotANetworkAndReadsTheRest) {
  FwEnv env;
  env.put(kKvfwNwkFile, "ANY|IPV4|0.0.0.0|0.0.0.0||\n");
  ConsolePair cp;
  ASSERT_TRUE(cp.console->send(343, 1, "bad|4|1.2.3.4;touch /tmp/x|255.255.255.255||\n"));
  ASSERT_TRUE(cp.console->send(343, 1, "x|5|1.2.3.4|255.255.255.255||\n"));
  ASSERT_TRUE(cp.console->send(343, 0, "y|4|10.0.0.0|255.0.0.0||\n"));
  // Queued behind the upload, so the test can tell that the handler took all three fragments.
  ASSERT_TRUE(cp.console->send(131, 0, "next"));
  CommandPacket packet;
  ASSERT_EQ(read_cmd(cp.agent, packet), 1);
  SessionContext ctx;
  EXPECT_EQ(do_set_fw_network_list(cp.agent, packet, ctx), 0);
  // EUC-KR of "스트링을 데이터로 변환하는데 실패하였습니다."
  EXPECT_EQ(cp.text_reply(),
            "\xbd\xba\xc6\xae\xb8\xb5\xc0\xbb \xb5\xa5\xc0\xcc\xc5\xcd\xb7\xce \xba\xaf\xc8\xaf\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9.");
  EXPECT_TRUE(cp.console->quiet_for(100));  // answered once
  EXPECT_EQ(env.get(kKvfwNwkFile), "ANY|IPV4|0.0.0.0|0.0.0.0||\n");
  // The whole upload was read: the next command comes in step.
  ASSERT_EQ(read_cmd(cp.agent, packet), 1);
  EXPECT_EQ(packet.cmd_id, 131);
}

// Three ways a set fails: no current file to replace returns 0; a peer that stops sending after
// announcing 100 bytes returns 0 with a text reply; a header announcing 9000 bytes returns -2.
TEST(FwLegacyLists, SetListFailures) {
  FwEnv env;
  SessionContext ctx;
  CommandPacket packet;
  {
    ConsolePair cp;  // the current file does not exist: the save fails
    ASSERT_TRUE(cp.console->send(343, 0, "y|4|10.0.0.0|255.0.0.0||\n"));
    ASSERT_EQ(read_cmd(cp.agent, packet), 1);
    EXPECT_EQ(do_set_fw_network_list(cp.agent, packet, ctx), 0);
    // EUC-KR of "네트웍 목록을 저장하는데 실패하였습니다"
    EXPECT_EQ(cp.text_reply(),
              "\xb3\xd7\xc6\xae\xbf\xf7 \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9");
  }
  {
    ConsolePair cp;  // the connection ends in the middle of the upload
    // Only the header is sent; the 100 bytes it announces never follow.
    ASSERT_TRUE(cp.console->send_header(342, 1, 100));
    ASSERT_EQ(read_cmd(cp.agent, packet), 1);
    ::shutdown(cp.console->fd(), SHUT_WR);
    EXPECT_EQ(do_set_fw_service_list(cp.agent, packet, ctx), 0);
    // EUC-KR of "Client에서 정보를 가져오는데 실패하였습니다."
    EXPECT_EQ(cp.text_reply(),
              "Client\xbf\xa1\xbc\xad \xc1\xa4\xba\xb8\xb8\xa6 \xb0\xa1\xc1\xae\xbf\xc0\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9.");
  }
  {
    ConsolePair cp;  // a fragment longer than a packet ends the session
    ASSERT_TRUE(cp.console->send_header(342, 0, 9000));
    ASSERT_EQ(read_cmd(cp.agent, packet), 1);
    EXPECT_EQ(do_set_fw_service_list(cp.agent, packet, ctx), -2);
  }
}

}  // namespace
}  // namespace kv

#include "firewall/handlers.h"

namespace kv {
namespace {

// bind_command_handlers must return 0, and each binding's id must find a row holding the bound
// handler. Command 340 is bound through the fw_budgeted wrapper, and 187, the rule save, carries
// kChangesState.
TEST(FwHandlers, EveryFirewallCommandHasItsRow) {
  ASSERT_EQ(bind_command_handlers(firewall_command_handlers()), 0);
  for (const HandlerBinding& b : firewall_command_handlers()) {
    const CommandRow* row = find_command(b.id);
    ASSERT_NE(row, nullptr) << b.id;
    EXPECT_EQ(row->handler, b.handler) << b.id;
  }
  EXPECT_EQ(find_command(340)->handler, &fw_budgeted<do_get_fw_service_list>);
  EXPECT_NE(find_command(187)->allowed & kChangesState, 0);
}

// A log-view session may only read: every command that can change the
// firewall or its files is marked. GET_IPF writes the agent rule into an
// empty chain and reads a stopped firewall by starting it.
TEST(FwHandlers, CommandsThatCanChangeTheFirewallAreMarked) {
  // Each id in changes must have kChangesState set and each id in reads must not; ids in neither
  // list are not checked.
  const int changes[] = {181, 182, 183, 186, 187, 342, 343, 1231, 1233, 1234, 1235, 1237, 1238, 1239};
  const int reads[] = {184, 188, 189, 340, 341, 1230, 1232, 1236, 1240, 1241};
  for (int id : changes) EXPECT_NE(find_command(id)->allowed & kChangesState, 0) << id;
  for (int id : reads) EXPECT_EQ(find_command(id)->allowed & kChangesState, 0) << id;
}

}  // namespace
}  // namespace kv
