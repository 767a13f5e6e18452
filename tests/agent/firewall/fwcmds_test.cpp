/*
 * Tests the firewall command handlers end to end: capability queries, reading service, network and
 * rule lists, and adding, changing and deleting services and networks. Each test first puts file
 * contents into the fixture's FwEnv, then runs a handler against a ConsolePair, then checks both
 * the reply the console got and the files left behind. Requests are either already in the packet
 * (run) or still waiting on the connection (upload). The later tests fork processes, kill writers,
 * or run a handler on another thread, to check that writes keep every change, clear leftover
 * temporaries and release the files lock before answering.
 */
#include "firewall/fwcmds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "firewall/fwfile.h"
#include "firewall/fwkrn.h"
#include "firewall/fwlegacy_lists.h"
#include "firewall/fwrule.h"
#include "firewall/fwsrv.h"
#include "fw_env.h"
#include "firewall/fwxfer.h"
#include "kv/euckr.h"
#include "kv/pf.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::ConsolePair;
using test::FwEnv;
using test::serve;

// Each test gets a fresh env_, so the firewall files one test puts never reach another; run and
// upload build a new ConsolePair and SessionContext on every call.
class FwCommands : public ::testing::Test {
 protected:
  // Runs handler with a request whose payload is already read.
  template <typename Handler>
  std::pair<int, test::ConsoleReply> run(Handler handler, int cmd_id, const std::string& payload = "") {
    // A new pair per call keeps the reply of one handler call from mixing with the next.
    ConsolePair cp;
    CommandPacket packet;
    packet.cmd_id = cmd_id;
    packet.length = static_cast<int32_t>(payload.size());
    // The copy is not NUL-terminated; packet.length alone tells the handler how many of data's
    // bytes belong to the request.
    payload.copy(packet.data.data(), payload.size());
    SessionContext ctx;
    // serve returns the handler's result together with what the console received; the lambda's
    // references stay valid because serve finishes before the locals go out of scope.
    return serve(cp, [&]() { return handler(cp.agent, packet, ctx); });
  }
  // Runs an upload handler: the core has read the header, the payload (one
  // fragment) is still on the connection.
  template <typename Handler>
  std::pair<int, test::ConsoleReply> upload(Handler handler, int cmd_id, const std::string& payload) {
    ConsolePair cp;
    CommandPacket packet;
    packet.cmd_id = cmd_id;
    // Only the length goes in the packet, and data stays empty, so the handler must read exactly
    // that many bytes from the connection.
    packet.length = static_cast<int32_t>(payload.size());
    SessionContext ctx;
    // Sent before serve so the bytes already wait on the connection; EXPECT rather than ASSERT
    // because ASSERT returns void and this function returns a pair.
    EXPECT_TRUE(cp.console->send_raw(payload));
    return serve(cp, [&]() { return handler(cp.agent, packet, ctx); });
  }
  // Falling back to "<no text>" makes a missing text reply fail a comparison with a readable value
  // instead of reading an empty optional.
  std::string text(const test::ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }
  FwEnv env_;
};

TEST_F(FwCommands, CapabilityQuery) {
  auto [all_result, all] = run(do_get_ipf_query, 1240, "0|0|0");
  EXPECT_EQ(all_result, 1);
  EXPECT_TRUE(all.fin);
  // Eighteen lines in all, one per class/subclass pair, all sent in one reply ending with FIN.
  EXPECT_EQ(all.data,
            "1|1|iptables|0|0|0|0\n1|2||0|0|0|0\n1|3||0|0|0|0\n1|4||0|0|0|0\n1|5||0|0|0|0\n1|6||0|0|0|0\n"
            "2|1||0|0|0|0\n3|1||0|0|0|0\n4|1||0|0|0|0\n5|1||1|0|0|0\n6|1||1|0|0|3\n7|1||1|0|0|33\n"
            "8|1||1|0|0|0\n8|2||0|0|0|0\n9|1||0|0|0|0\n10|1||0|0|0|0\n10|2||0|0|0|0\n11|1||0|0|0|0\n");

  // A trailing newline after the last field is accepted; the reply holds the five lines shown.
  EXPECT_EQ(run(do_get_ipf_query, 1240, "3|0|0\n").second.data,
            "1|1|iptables|0|0|0|0\n1|2||0|0|0|0\n1|3||0|0|0|0\n2|1||0|0|0|0\n3|1||0|0|0|0\n");
  // The lines returned are the two whose first column is 8.
  EXPECT_EQ(run(do_get_ipf_query, 1240, "0|8|0").second.data, "8|1||1|0|0|0\n8|2||0|0|0|0\n");
  // With nothing matched, the answer is a text quoting the request's fields instead of data lines.
  EXPECT_EQ(text(run(do_get_ipf_query, 1240, "0|12|0").second), "Not found query(class:0, subclass:12");
  EXPECT_EQ(text(run(do_get_ipf_query, 1240, "5|0|2").second), "Not found query(class:5, subclass:0");
  // A number past 32 bits finds nothing, never class 8; what strtol reads
  // at a field's head is the number.
  EXPECT_EQ(run(do_get_ipf_query, 1240, "0| +8x|0").second.data, "8|1||1|0|0|0\n8|2||0|0|0|0\n");
  // 4294967304 is 2^32 + 8 and 4294967296 is 2^32, so a parser that truncated to 32 bits would
  // read 8 and 0; both must be refused. rfind with position 0 only checks that the text starts
  // with the prefix.
  for (const char* hostile : {"0|4294967304|0", "0|8|4294967296"}) {
    SCOPED_TRACE(hostile);
    const auto [result, reply] = run(do_get_ipf_query, 1240, hostile);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reply.data, "");
    EXPECT_EQ(text(reply).rfind("Not found query(class:0, subclass:", 0), 0u) << text(reply);
  }
}

// The parse accepts any text after the third field and ignores lines after the first, as the cases
// below show.
TEST_F(FwCommands, CapabilityLookupAndParse) {
  int a = -1, b = -1, c = -1;
  // A field that holds no number reads as 0, and the third field, which is missing here, also
  // reads as 0.
  EXPECT_TRUE(KVFWCapParseRequest("7|x", a, b, c));
  EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{7, 0, 0}));
  // 4294967297 is 2^32 + 1, so it is refused rather than wrapped to 1.
  EXPECT_FALSE(KVFWCapParseRequest("7|4294967297", a, b, c));
  EXPECT_TRUE(KVFWCapParseRequest("1|2|3|4\n5|6|7", a, b, c));
  EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(KVFWCapParseRequest("7||", a, b, c));
  EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{7, 0, 0}));
  // KVFWCapFill returns -1 for a class outside 1..11, 0 for a subclass that its class lacks (class
  // 1 stops at 6, class 8 at 2), and 1 when the pair exists. This matches the full query reply
  // above.
  struct Case {
    int cls, sub, result;
  } cases[] = {{0, 1, -1}, {12, 1, -1}, {1, 7, 0}, {8, 3, 0}, {10, 2, 1}, {11, 1, 1}};
  for (const Case& k : cases) {
    // Zero-initialised so that only the two ids set below can affect the lookup.
    KVFWCapEntry e{};
    e.class_id = static_cast<int16_t>(k.cls);
    e.subclass_id = static_cast<int16_t>(k.sub);
    EXPECT_EQ(KVFWCapFill(&e), k.result) << k.cls << "|" << k.sub;
  }
}

// About 400 lines of roughly 55 bytes each make about 22000 bytes, which cannot fit in two
// fragments of at most 8190 bytes; hence the ASSERT_GT below.
TEST_F(FwCommands, ServiceListGoesOutInWholeLineBlocks) {
  std::string file;
  for (int i = 0; i < 400; ++i)
    file += "SERVICE_WITH_A_LONG_NAME_" + std::to_string(i) + "|6|0|1024|65535|RANGE|" + std::to_string(i + 1) +
            "|0|EQ|0|\n";
  env_.put(kKvfwSrvFile, file);
  auto [result, reply] = run(do_get_fwsrv, 1232);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  ASSERT_GT(reply.fragments.size(), 2u);
  for (std::size_t i = 0; i < reply.fragments.size(); ++i) {
    const auto& f = reply.fragments[i];
    // Every fragment ends in a newline, so no line is split across fragments; flag is 1 on each
    // fragment except the last, which carries 0.
    EXPECT_LE(f.payload.size(), 8190u);
    EXPECT_EQ(f.payload.back(), '\n');
    EXPECT_EQ(f.flag, i + 1 < reply.fragments.size() ? 1u : 0u);
    EXPECT_EQ(f.cmd_id, 1232u);
  }
  EXPECT_EQ(std::count(reply.data.begin(), reply.data.end(), '\n'), 400);
  // The file stores port operators as words (RANGE, EQ), but the reply sends them as numbers (32,
  // 1).
  EXPECT_EQ(reply.data.substr(0, reply.data.find('\n') + 1), "SERVICE_WITH_A_LONG_NAME_0|6|0|1024|65535|32|1|0|1|0|\n");
}

// An empty network file is a success with one empty fragment. In this env no rule or service file
// was put, and those two reads fail with different results: 0 and -1.
TEST_F(FwCommands, ListReadsThatFindNothing) {
  env_.put(kKvfwNwkFile, "");
  auto [r_nwk, nwk] = run(do_get_ipfnwk, 1236);
  EXPECT_EQ(r_nwk, 1);
  ASSERT_EQ(nwk.fragments.size(), 1u);
  EXPECT_EQ(nwk.fragments[0].length, 0u);
  EXPECT_TRUE(nwk.fin);

  auto [r_rules, rules] = run(do_get_ipf, 1230);
  EXPECT_EQ(r_rules, 0);
  EXPECT_EQ(text(rules), "Fail to Get rules");

  auto [r_srv, srv] = run(do_get_fwsrv, 1232);
  EXPECT_EQ(r_srv, -1);
  EXPECT_EQ(text(srv), "Fail to get status of IP Filter module KVFWSrv.Dat.");
}

// Every refused case below must leave the service file byte for byte as before.
TEST_F(FwCommands, AddAndDeleteServices) {
  env_.put(kKvfwSrvFile, "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\n");
  env_.put(kKvfwRuleFile, "ACCEPT|IN|NOLOG|USER|TCP_ANY|ANY|ANY|NONE|NONE||0|0|\n");
  const std::string before = env_.get(kKvfwSrvFile);
  struct Case {
    int (*handler)(Connection&, CommandPacket&, SessionContext&);
    int id;
    const char* payload;
    const char* text;  // nullptr: FIN
  } cases[] = {
      {do_add_fwsrv, 1233, "BAD|6|0|90|80|32|0|0|0|0|\n", "Port Value Error : port1(90)\tport2(80)"},
      // EUC-KR of "같은 이름의 항목이 존재합니다."
      {do_add_fwsrv, 1233, "TCP_ANY|17|0|0|0|0|0|0|0|0|\n",
       "\xb0\xb0\xc0\xba \xc0\xcc\xb8\xa7\xc0\xc7 \xc7\xd7\xb8\xf1\xc0\xcc \xc1\xb8\xc0\xe7\xc7\xd5\xb4\xcf\xb4\xd9."},
      {do_del_fwsrv, 1235, "TCP_ANY", "Fail to delete : Using service in FW Rule."},
      {do_del_fwsrv, 1235, "WEB\n", "Fail to delete : Not exist. WEB\n"},
      {do_mod_fwsrv, 1234, "WEB|6|0|0|0|0|80|0|1|0|\n", "Not Exist Service(WEB)"},
  };
  for (const Case& c : cases) {
    // Each refusal is answered with a text and no FIN; the "Not exist" text echoes the payload,
    // newline included.
    EXPECT_EQ(text(upload(c.handler, c.id, c.payload).second), c.text) << c.payload;
    EXPECT_EQ(env_.get(kKvfwSrvFile), before);
  }
  auto [r_add, add] = upload(do_add_fwsrv, 1233, "WEB|6|0|0|0|0|80|0|1|0|\n");
  EXPECT_EQ(r_add, 1);
  EXPECT_TRUE(add.fin);
  // An add is appended at the end, with operator 0 stored as NONE and 1 as EQ.
  EXPECT_EQ(env_.get(kKvfwSrvFile), before + "WEB|6|0|0|0|NONE|80|0|EQ|0|\n");
  EXPECT_TRUE(upload(do_mod_fwsrv, 1234, "WEB|6|0|0|0|0|8080|0|1|0|\n").second.fin);
  EXPECT_EQ(env_.get(kKvfwSrvFile), before + "WEB|6|0|0|0|NONE|8080|0|EQ|0|\n");
  // A delete names the service without a trailing newline.
  EXPECT_TRUE(upload(do_del_fwsrv, 1235, "WEB").second.fin);
  EXPECT_EQ(env_.get(kKvfwSrvFile), before);
}

// A NUL inside a request would cut it there and change another entry than
// the one sent: refused with the file as it was. A C string's terminating
// NUL is no part of it.
TEST_F(FwCommands, AChangeWithANulInsideIsRefusedAndTheFileKept) {
  using namespace std::string_literals;
  env_.put(kKvfwSrvFile, "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nWEB|6|0|0|0|NONE|80|0|EQ|0|\n");
  const std::string before = env_.get(kKvfwSrvFile);
  const struct {
    int (*handler)(Connection&, CommandPacket&, SessionContext&);
    int id;
    std::string payload;
  } cases[] = {
      {do_del_fwsrv, 1235, "WEB\0TCP_ANY"s},
      {do_mod_fwsrv, 1234, "WEB|6|0|0|0|0|8080|0|1|0|\n\0x"s},
      {do_add_fwsrv, 1233, "NEW|6|0|0|0|0|80|0|1|0|\n\0x"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto [r, reply] = upload(c.handler, c.id, c.payload);
    EXPECT_EQ(r, 0);
    // All three commands get the same read-failure text, converted with euckr_text, before any
    // file is touched.
    EXPECT_EQ(text(reply), euckr_text(kFwReadFailedText));
    EXPECT_EQ(env_.get(kKvfwSrvFile), before);
  }
  // Here the NUL is the last byte, so the request ends there and WEB is deleted.
  EXPECT_TRUE(upload(do_del_fwsrv, 1235, "WEB\0"s).second.fin);
  EXPECT_EQ(env_.get(kKvfwSrvFile), "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\n");
}

// The version field is given as a number and stored as IPV4. Version 5 is refused, and ANY cannot
// be deleted while the rule uses it.
TEST_F(FwCommands, NetworkChecksAndUse) {
  env_.put(kKvfwNwkFile, "ANY|IPV4|0.0.0.0|0.0.0.0||\n");
  env_.put(kKvfwRuleFile, "ACCEPT|IN|NOLOG|USER|TCP_ANY|ANY|ANY|NONE|NONE||0|0|\n");
  EXPECT_EQ(text(upload(do_add_ipfnwk, 1237, "LAN|5|10.0.0.0|255.0.0.0||\n").second),
            "Fail to Check Network Value: IP Version : 5");
  EXPECT_EQ(text(upload(do_del_ipfnwk, 1239, "ANY").second), "Fail to delete : Using network in FW Rule.");
  EXPECT_TRUE(upload(do_add_ipfnwk, 1237, "LAN|4|10.0.0.0|255.0.0.0||\n").second.fin);
  EXPECT_EQ(env_.get(kKvfwNwkFile), "ANY|IPV4|0.0.0.0|0.0.0.0||\nLAN|IPV4|10.0.0.0|255.0.0.0||\n");
  EXPECT_TRUE(upload(do_del_ipfnwk, 1239, "LAN").second.fin);
  EXPECT_EQ(env_.get(kKvfwNwkFile), "ANY|IPV4|0.0.0.0|0.0.0.0||\n");
}

TEST_F(FwCommands, ANetworkWithABadAddressIsAnsweredWithWhatIsWrong) {
  env_.put(kKvfwNwkFile, "ANY|IPV4|0.0.0.0|0.0.0.0||\nLAN|IPV4|10.0.0.0|255.0.0.0||\n");
  const std::string before = env_.get(kKvfwNwkFile);
  // Both add and change must refuse the same bad address, so one loop runs both handlers with
  // their ids.
  for (auto [handler, id] : {std::pair{&do_add_ipfnwk, 1237}, std::pair{&do_mod_ipfnwk, 1238}}) {
    // The "/8" suffix makes the address unreadable, so the command answers with an error naming
    // the network.
    auto [result, reply] = upload(handler, id, "LAN|4|10.0.0.0/8|255.0.0.0||\n");
    EXPECT_EQ(result, 0) << id;
    EXPECT_EQ(text(reply), "Invalid address or mask of network 'LAN' is refused.") << id;
    EXPECT_EQ(env_.get(kKvfwNwkFile), before);
  }
}

// A file line the reader refuses is never dropped by a rewrite made from
// what was read: the changing commands refuse instead.
TEST_F(FwCommands, AFileWithALineThatCannotBeReadIsNotRewritten) {
  // The OLD line has a host name where an address belongs, which the network reader refuses; the
  // rule file as a whole fails to read, as the final get_ipf shows.
  const std::string nwk = "ANY|IPV4|0.0.0.0|0.0.0.0||\nOLD|IPV4|host.example|255.0.0.0||\n";
  const std::string srv = "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nWEB|6|0|0|0|NONE|80|0|EQ|0|\n";
  const std::string rules = "ACCEPT|IN|NOLOG|USER|TCP_ANY|ANY|ANY|NONE|NONE||0|0|\n"
                            "ACCEPT|IN|NOLOG|USER|WEB|ANY|ANY|NONE|NONE|eth0;x|0|0|\n";
  env_.put(kKvfwNwkFile, nwk);
  env_.put(kKvfwSrvFile, srv);
  env_.put(kKvfwRuleFile, rules);
  // EUC-KR of "서비스 목록을 저장하는데 실패하였습니다"
  const std::string failed =
      "\xbc\xad\xba\xf1\xbd\xba \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9";
  struct Case {
    int (*handler)(Connection&, CommandPacket&, SessionContext&);
    int id;
    const char* payload;
  } cases[] = {
      {do_add_ipfnwk, 1237, "LAN|4|10.0.0.0|255.0.0.0||\n"},
      {do_mod_ipfnwk, 1238, "ANY|4|0.0.0.0|0.0.0.0||\n"},
      {do_del_ipfnwk, 1239, "ANY"},
      // The rule file's unread line may use the service.
      {do_del_fwsrv, 1235, "WEB"},
      {do_mod_fwsrv, 1234, "WEB|6|0|0|0|0|8080|0|1|0|\n"},
  };
  // Every change, network commands included, is answered with the service-save failure text, and
  // neither file changes.
  for (const Case& c : cases) {
    auto [result, reply] = upload(c.handler, c.id, c.payload);
    EXPECT_EQ(result, 0) << c.payload;
    EXPECT_EQ(text(reply), failed) << c.payload;
    EXPECT_EQ(env_.get(kKvfwNwkFile), nwk);
    EXPECT_EQ(env_.get(kKvfwSrvFile), srv);
  }
  EXPECT_EQ(text(run(do_get_ipf, 1230).second), "Fail to Get rules");
  // The rule file must also survive the whole loop unchanged.
  EXPECT_EQ(env_.get(kKvfwRuleFile), rules);
}

// Two processes change one firewall file at once, each its own items: no
// change of either is lost, whichever writer it goes through.
TEST_F(FwCommands, TwoProcessesChangingOneFileLoseNoChange) {
  // Ports are 2000 + 100·p + i, so each item's port is unique: for example, p=1, i=5 gives 2105.
  constexpr int kEach = 12;
  const auto item = [](int p, int i) { return "P" + std::to_string(p) + "N" + std::to_string(i); };
  const auto port = [](int p, int i) { return std::to_string(2000 + p * 100 + i); };
  // The items of both processes, as lines of a service file.
  const auto services = [&](const char* dport) {
    std::string text;
    for (int p = 0; p < 2; ++p)
      for (int i = 0; i < kEach; ++i) text += item(p, i) + "|6|0|0|0|NONE|" + dport + "|0|EQ|0|\n";
    return text;
  };
  // change runs one command in the child and reports success; present says whether line must be
  // found in the file afterwards (false for delete).
  struct Writer {
    const char* name;
    const char* file;
    std::string initial;
    std::function<bool(int, int)> change;
    // The line the change leaves in the file, or that it removes.
    std::function<std::string(int, int)> line;
    bool present;
  };
  const Writer writers[] = {
      {"add service", kKvfwSrvFile, "",
       [&](int p, int i) {
         return upload(do_add_fwsrv, 1233, item(p, i) + "|6|0|0|0|0|" + port(p, i) + "|0|1|0|\n").second.fin;
       },
       [&](int p, int i) { return item(p, i) + "|6|0|0|0|NONE|" + port(p, i) + "|0|EQ|0|\n"; }, true},
      {"change service", kKvfwSrvFile, services("1"),
       [&](int p, int i) {
         return upload(do_mod_fwsrv, 1234, item(p, i) + "|6|0|0|0|0|" + port(p, i) + "|0|1|0|\n").second.fin;
       },
       [&](int p, int i) { return item(p, i) + "|6|0|0|0|NONE|" + port(p, i) + "|0|EQ|0|\n"; }, true},
      {"delete service", kKvfwSrvFile, services("1"),
       [&](int p, int i) { return upload(do_del_fwsrv, 1235, item(p, i)).second.fin; },
       [&](int p, int i) { return item(p, i) + "|6|0|0|0|NONE|1|0|EQ|0|\n"; }, false},
      {"add network", kKvfwNwkFile, "",
       [&](int p, int i) {
         return upload(do_add_ipfnwk, 1237,
                       item(p, i) + "|4|10." + std::to_string(p) + "." + std::to_string(i) + ".0|255.255.255.0||\n")
             .second.fin;
       },
       [&](int p, int i) {
         return item(p, i) + "|IPV4|10." + std::to_string(p) + "." + std::to_string(i) + ".0|255.255.255.0||\n";
       },
       true},
      {"services of live rules", kKvfwSrvFile, "",
       [&](int p, int i) {
         // A one-rule kernel list whose TCP destination port equals the item's port;
         // KVFWSrvAddUsed must add a service for it.
         KVFWList rules;
         KVFWKrnListInit(&rules);
         FwListGuard guard(rules);
         KVFWKrnRule r{};
         r.service.proto = 6;
         r.service.dport_op = kPortEq;
         r.service.dport1 = static_cast<uint16_t>(std::stoi(port(p, i)));
         KVFWListAppend(&rules, &r, sizeof r, 0);
         return KVFWSrvAddUsed(&rules) == 1;
       },
       [&](int p, int i) { return "|6|0|0|0|NONE|" + port(p, i) + "|0|EQ|0|\n"; }, true},
  };
  // Each writer starts from its own initial file contents, and both children change that same file
  // at once.
  for (const Writer& w : writers) {
    env_.put(w.file, w.initial);
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
      children[p] = ::fork();
      if (children[p] == 0) {
        bool ok = true;
        // change runs before &&, so every change is tried even after a failure; _exit skips the
        // test framework's exit handling in the child.
        for (int i = 0; i < kEach; ++i) ok = w.change(p, i) && ok;
        ::_exit(ok ? 0 : 1);
      }
    }
    for (pid_t child : children) {
      int status = -1;
      // Bounded wait, so a hung child fails the test instead of blocking it.
      ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << w.name;
    }
    // Read only after both children ended, so every item of both processes must show its expected
    // presence.
    const std::string text = env_.get(w.file);
    for (int p = 0; p < 2; ++p)
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(text.find(w.line(p, i)) != std::string::npos, w.present) << w.name << ": " << w.line(p, i);
  }
}

// What kill -9 left of a writer's temporaries, under the names of this
// writer or of older ones, for any firewall file: the next write of any of
// them clears it all. Names that only look alike stay.
TEST_F(FwCommands, TheNextWriteClearsEveryTemporaryAKilledWriterLeft) {
  env_.put(kKvfwSrvFile, "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\n");
  env_.put(kKvfwNwkFile, "ANY|IPV4|0.0.0.0|0.0.0.0||\n");
  env_.put(kKvfwRuleFile, "");
  // The snapshot is taken before the leftover and look-alike names are added.
  const auto before = env_.entries();
  const char* left[] = {".KVFW.Dat.kvtmp.4242.7.1765700000", ".KVFW.Dat.kvtmp",
                        ".KVFWSrv.Dat.kvtmp",  ".KVFWNwk.Dat.BAK.kvtmp", ".KVFWSrv.Dat.BAK.kvtmp.4242.7.123456789",
                        ".FWSrv.dat.kvtmp"};
  // Only the exact names writers make go: a copy an administrator named
  // after a temporary stays, whatever numbers it carries. Six characters
  // after the mark are the password database writer's form alone.
  const char* kept[] = {"KVFW.Dat.tmpl",          "notes.tmp",           "KVFW.Dat.old", "KVFWSrv.Dat.BAK.tmp.1.x",
                        "KVFW.Dat.tmp.20240101", "KVFWNwk.Dat.tmp.save", "KVFW.Dat.tmp", "KVFW.Dat.tmp.1.2.3",
                        "KVFWSrv.Dat.BAK.tmp.4242.7.123456789", "FWNwk.dat.tmp.1765700000.Q1w2E3",
                        ".KVFW.Dat.kvtmp.save", ".KVFW.Dat.BAK.kvtmp.XyZ123", ".FWNwk.dat.kvtmp.Q1w2E3"};
  for (const char* name : left) env_.put(name, "partial");
  for (const char* name : kept) env_.put(name, "mine");
  // A single service add must clear leftovers that belong to the rule and network files as well.
  auto [result, reply] = upload(do_add_fwsrv, 1233, "WEB|6|0|0|0|0|80|0|1|0|\n");
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  // Expected names: the original files, every look-alike, the service backup the write makes, and
  // the two lock files.
  std::set<std::string> want = before;
  want.insert(std::begin(kept), std::end(kept));
  want.insert("KVFWSrv.Dat.BAK");
  want.insert(".KVFW_lock");
  want.insert(".KVFW_lock_read");  // the readers' turn file, which writers make
  EXPECT_EQ(env_.entries(), want);
}

// kill -9 of writers of the rule and service files the moment a temporary
// of theirs shows: after the next change no temporary is left in the
// firewall directory.
TEST_F(FwCommands, KillsDuringWritesLeaveNoTemporaryAfterTheNextChange) {
  env_.put(kKvfwSrvFile, "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\n");
  env_.put(kKvfwNwkFile, "ANY|IPV4|0.0.0.0|0.0.0.0||\n");
  env_.put(kKvfwRuleFile, "");
  KVFWList rules, services;
  KVFWRuleListInit(&rules);
  KVFWSrvListInit(&services);
  FwListGuard g1(rules), g2(services);
  // 2000 entries per list make each write long enough for a kill to land while a temporary exists.
  for (int i = 0; i < 2000; ++i) {
    KVFWFileRule r{};
    r.action = 1;
    r.direction = 1;
    std::snprintf(r.service, sizeof r.service, "TCP_ANY");
    std::snprintf(r.source, sizeof r.source, "ANY");
    std::snprintf(r.destination, sizeof r.destination, "ANY");
    KVFWListAppend(&rules, &r, sizeof r, 0);
    KVFWSrv srv{};
    std::snprintf(srv.name, sizeof srv.name, "S%d", i);
    srv.proto = 6;
    KVFWListAppend(&services, &srv, sizeof srv, 0);
  }
  // Any name except the two lock files and the KVFW*.Dat / KVFW*.BAK files counts as a temporary.
  const auto temporary = [](const std::string& name) {
    return name != ".KVFW_lock" && name != ".KVFW_lock_read" && !(name.starts_with("KVFW") && (name.ends_with(".Dat") || name.ends_with(".BAK")));
  };
  const auto any_temporary = [&] {
    const auto names = env_.entries();
    return std::any_of(names.begin(), names.end(), temporary);
  };
  for (int kill = 0; kill < 20; ++kill) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The child writes without end; only SIGKILL stops it, mid-write or between writes.
      for (;;) {
        KVFWInfoSetToFile(&rules);
        KVFWSrvWrite(&services);
      }
    }
    ASSERT_GT(child, 0);
    // Killed while a write is under way, as a kill during an apply may be.
    ::kv::test::true_within(std::chrono::seconds(10), any_temporary, std::chrono::milliseconds(0));
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping each child before the next fork keeps killed writers from running alongside later
    // ones.
    ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
  }
  // The kills did catch writers half way.
  EXPECT_TRUE(any_temporary());
  // A network add writes a third file, yet it must clear the temporaries left by rule and service
  // writers.
  auto [result, reply] = upload(do_add_ipfnwk, 1237, "LAN|4|10.0.0.0|255.0.0.0||\n");
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  for (const std::string& name : env_.entries()) EXPECT_FALSE(temporary(name)) << name;
}

// A changing command answers once it has left the files lock: a console
// that takes its time to read never holds the lock for another writer.
TEST_F(FwCommands, TheAnswerGoesOutAfterTheFilesLockIsLeft) {
  env_.put(kKvfwSrvFile, "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nWEB|6|0|0|0|NONE|80|0|EQ|0|\n");
  env_.put(kKvfwNwkFile, "ANY|IPV4|0.0.0.0|0.0.0.0||\n");
  env_.put(kKvfwRuleFile, "ACCEPT|IN|NOLOG|USER|WEB|ANY|ANY|NONE|NONE||0|0|\n");
  const std::string lock_path = env_.conf(".KVFW_lock");
  struct Case {
    int (*handler)(Connection&, CommandPacket&, SessionContext&);
    int id;
    const char* payload;
    bool fin;
  } cases[] = {
      {do_add_fwsrv, 1233, "DNS|17|0|0|0|0|53|0|1|0|\n", true},
      {do_add_fwsrv, 1233, "DNS|17|0|0|0|0|53|0|1|0|\n", false},  // exists
      {do_mod_fwsrv, 1234, "NOPE|6|0|0|0|0|1|0|1|0|\n", false},
      {do_del_fwsrv, 1235, "WEB", false},  // in use
      {do_del_fwsrv, 1235, "DNS", true},
      {do_add_ipfnwk, 1237, "LAN|4|10.0.0.0|255.0.0.0||\n", true},
      {do_set_fw_service_list, 342, "TCP_ANY|6|0|0|0|0|0|0|0|0|\nWEB|6|0|0|0|0|80|0|1|0|\n", true},
  };
  for (const Case& c : cases) {
    ConsolePair cp;
    CommandPacket packet;
    packet.cmd_id = c.id;
    packet.length = static_cast<int32_t>(std::strlen(c.payload));
    SessionContext ctx;
    // The request waits on the connection before the handler starts, as in upload.
    ASSERT_TRUE(cp.console->send_raw(c.payload));
    cp.console->set_timeout(120);
    // The handler runs on another thread so this thread can take the reply while the handler may
    // still be running.
    auto agent = std::async(std::launch::async, [&] { return c.handler(cp.agent, packet, ctx); });
    const test::ConsoleReply reply = cp.console->read_reply();
    // Probed the moment the answer is there, through a description of our
    // own (such locks conflict inside one process too).
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    // held is the lock type the probe reports, or -2 when the file cannot be opened; only F_UNLCK
    // passes.
    const int held = fd >= 0 ? fd_test_lock(fd, F_WRLCK, 0, SEEK_SET, 0) : -2;
    if (fd >= 0) ::close(fd);
    // Joined before the checks and before cp and ctx leave scope, since the lambda refers to them.
    agent.get();
    EXPECT_EQ(reply.fin, c.fin) << c.payload;
    EXPECT_EQ(held, F_UNLCK) << c.payload;
  }
}

}  // namespace
}  // namespace kv
