/*
 * Checks that a large legacy rule set survives a fragmented upload through the save handler and
 * comes back byte for byte from the get handler. The save runs on its own thread because it waits
 * for each fragment and answers every one but the last with a go-ahead, which the test must read
 * before it can send the next. The get then runs through test::serve, which gathers its reply.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "firewall/fwlegacy_rules.h"
#include "fwlegacy_fixture.h"

namespace kv {
namespace {

using test::ConsolePair;
using test::FwLegacyRules;
using test::rule;

// A thousand rules in 36 fragments, written and read back whole: a test of
// its own, with a longer deadline.
TEST_F(FwLegacyRules, SaveOfAThousandRulesInFragmentsThenGetReturnsTheSameBytes) {
  set_running();  // only a running firewall's rules are read
  std::vector<FWRule> rules;
  const int protos[] = {6, 17, 0};
  for (int i = 0; i < 1000; ++i) {
    const int proto = protos[i % 3];
    const std::string src = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0";
    const std::string dst = "192.168." + std::to_string(i % 200) + "." + std::to_string(1 + i % 250);
    const bool ports = proto != 0;
    rules.push_back(rule(1 + i % 2, proto, src.c_str(), 24, i % 5 == 0 ? nullptr : dst.c_str(), i % 5 == 0 ? 0 : 32,
                         ports && i % 4 == 0 ? 1024 : 0, ports && i % 4 == 0 ? 65535 : 0,
                         ports ? static_cast<uint16_t>(1 + i) : 0, 0, i % 7 == 0 ? 1 : 0));
  }
  std::string wire;
  // Each copy goes through FWRuleSwap before its raw bytes are appended; 1000 records make 300000
  // bytes, so a record is 300 bytes.
  for (FWRule r : rules) {
    FWRuleSwap(r);
    wire.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  ASSERT_EQ(wire.size(), 300000u);

  ConsolePair cp;
  cp.console->set_timeout(120);
  CommandPacket packet;
  SessionContext ctx;
  // 300000 bytes at 8190 a fragment make 36 full fragments and one of 5160, 37 in all; the first
  // is sent before the handler starts.
  const std::size_t frag = 8190;
  std::size_t sent = 0;
  ASSERT_TRUE(cp.console->send(187, 1, std::string_view(wire).substr(0, frag)));
  sent = frag;
  ASSERT_EQ(read_cmd(cp.agent, packet), 1);
  auto save = std::async(std::launch::async, [&] { return do_save_ipf(cp.agent, packet, ctx); });
  int fins = 0;
  while (sent < wire.size()) {
    auto m = cp.console->recv();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->cmd_id, test::ConsoleClient::kFin);  // the go-ahead of every fragment but the last
    ++fins;
    const std::size_t n = std::min(frag, wire.size() - sent);
    // Flag 1 while more follows; the last, 5160-byte fragment carries 0.
    ASSERT_TRUE(cp.console->send(187, sent + n < wire.size() ? 1 : 0, std::string_view(wire).substr(sent, n)));
    sent += n;
  }
  EXPECT_EQ(save.get(), 1);
  EXPECT_TRUE(cp.fin());
  // One go-ahead came for each of the 36 fragments after the first.
  EXPECT_EQ(fins, 36);

  packet.cmd_id = 186;
  const auto [r, reply] = test::serve(cp, [&] { return do_get_ipf_legacy(cp.agent, packet, ctx); });
  EXPECT_EQ(r, 1);
  ASSERT_TRUE(reply.fin);
  ASSERT_EQ(reply.fragments.size(), 1u);  // one packet, however large
  EXPECT_EQ(reply.data.size(), wire.size());
  EXPECT_TRUE(reply.data == wire);
}

}  // namespace
}  // namespace kv
