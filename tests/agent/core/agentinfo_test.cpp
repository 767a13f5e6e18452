/*
 * Tests how the agent fills and byte-swaps its AgentInfo record and how do_kv_probe answers a
 * console. A probe answer goes out with no ACK wait and no FIN, while an information request waits
 * for an ACK and then ends with a FIN. fx_ and env_ are built before SetUp runs, so AgentEnv has
 * already pointed the agent at the fixture root when SetUp overrides log output, address, port and
 * host name. TearDown removes the session manager that SetUp installed, and AgentEnv's destructor
 * then restores the saved state. Records are compared as raw bytes at fixed offsets, so these
 * checks depend on the record's in-memory layout.
 */
#include "core/agentinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../agent_env.h"
#include "console_client.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "core/session.h"
#include "fixture_root.h"
#include "login_fixture.h"

namespace kv {
namespace {

class AgentInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zero selects no log output at all, overriding the syslog output AgentEnv chose, so these
    // tests write no log lines.
    agent_state().log_output = 0;
    agent_state().agent_address = "192.168.10.20";
    agent_config().port = 5002;
    agent_config().host_name = "agenthost";
    ASSERT_EQ(install_session_manager(), 1);
    // Empties whatever the table already holds, so register_main_session and do_kv_probe below
    // start from an empty table.
    clear_session_table();
    FWCheckInstalled();  // no control script: not installed
  }
  void TearDown() override { remove_session_manager(); }

  // The record's raw bytes, padding included, so single offsets can be checked and two records
  // compared whole.
  static std::string bytes_of(const AgentInfo& rec) {
    return std::string(reinterpret_cast<const char*>(&rec), sizeof rec);
  }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
};

TEST_F(AgentInfoTest, SwapMakesTheNumericFieldsBigEndianAndIsItsOwnInverse) {
  AgentInfo rec{};
  // Each field holds distinct bytes so their order after the swap is visible: port 0x1389 must
  // read 13 89 at offset 24 whatever the host's byte order.
  rec.agent_ip = 0x01020304u;
  rec.port = 0x1389;
  rec.cmd_port = 0x0102;
  rec.platform = 0xE8060C00u;
  rec.main_session = 8;
  const AgentInfo before = rec;
  agent_info_swap(rec);
  const std::string b = bytes_of(rec);
  EXPECT_EQ(b.substr(20, 4), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(b.substr(24, 2), std::string("\x13\x89", 2));
  EXPECT_EQ(b.substr(26, 2), std::string("\x01\x02", 2));
  EXPECT_EQ(b.substr(324, 4), std::string("\xE8\x06\x0C\x00", 4));
  EXPECT_EQ(b.substr(356, 4), std::string("\x00\x00\x00\x08", 4));
  // Swapping a second time must give back the original bytes exactly.
  agent_info_swap(rec);
  EXPECT_EQ(bytes_of(rec), bytes_of(before));
}

TEST_F(AgentInfoTest, ProbeRecord) {
  AgentInfo rec{};
  fill_probe_info(rec);
  EXPECT_EQ(rec.agent_code, 52);
  EXPECT_STREQ(rec.agent_address, "192.168.10.20");
  EXPECT_EQ(rec.agent_ip, inet_addr("192.168.10.20"));
  EXPECT_EQ(rec.major, 3);
  EXPECT_EQ(rec.minor, 0);
  EXPECT_EQ(rec.patch, 4);
  EXPECT_EQ(rec.port, 5002);
  EXPECT_EQ(rec.cmd_port, 0);
  EXPECT_STREQ(rec.host, "agenthost");
  EXPECT_EQ(std::string(rec.os).rfind("Linux ", 0), 0u);
  EXPECT_EQ(rec.module_state, 2) << "no stand-in: not loaded";
  EXPECT_STREQ(rec.module_version, "");
  EXPECT_EQ(rec.firewall, 4);
  EXPECT_EQ(rec.logd, 0);
  EXPECT_EQ(rec.role, 255);
  EXPECT_EQ(rec.main_session, kMainSessionFree);
  EXPECT_EQ(rec.op_mode, 1) << "KV_MODE WARNING of the fixture's .reza";
  // The expected top byte of platform depends on whether the build uses 64-bit or 32-bit pointers.
  EXPECT_EQ(rec.platform >> 24, sizeof(void*) == 8 ? 0xE8u : 0xC8u);
  const std::string b = bytes_of(rec);
  // Bytes 411 through 539 must all be zero, and byte 540 must be the first non-zero byte after
  // them.
  EXPECT_EQ(b.find_first_not_of('\0', 411), 540u);

  // Once a main session is registered, the probe reports it as held, with that session's address
  // and user.
  register_main_session(Connection{}, 77, "officer", "10.9.8.7", "console");
  AgentInfo held{};
  fill_probe_info(held);
  EXPECT_EQ(held.main_session, kMainSessionHeld);
  EXPECT_STREQ(held.main_address, "10.9.8.7");
  EXPECT_STREQ(held.main_user, "officer");
  EXPECT_STREQ(held.user, "") << "a probe names no user";
  EXPECT_STREQ(held.token, "") << "nor a token";
}

TEST_F(AgentInfoTest, SessionRecordKindTokenAndSecretsCleared) {
  register_main_session(Connection{}, 77, "officer", "10.9.8.7", "console");
  register_lv_session(3, Connection{}, 78, "viewer", "10.9.8.8", "console2");
  struct Case {
    int state;
    int slot;
    int kind;
  };
  // Each case is {session_state, own slot, expected kind}: states 3, 5 and 2 with slot 0 give 3,
  // states 1, 4 and 2 with slot 3 give 1, states 6 and 7 give 6, and state 0 with no slot gives 6;
  // state 2 shows that the slot alone can decide the kind.
  const Case cases[] = {{3, 0, 3}, {5, 0, 3}, {1, 3, 1}, {4, 3, 1}, {2, 0, 3}, {2, 3, 1}, {6, 3, 6}, {7, 3, 6}, {0, -1, 6}};
  for (const Case& c : cases) {
    agent_state().session_state = c.state;
    set_own_session_slot(c.slot);
    AgentInfo rec{};
    // Passwords planted in the record before the call must come back empty.
    std::strcpy(rec.sec_password, "secret1");
    std::strcpy(rec.sys_password, "secret2");
    fill_session_info(rec);
    EXPECT_EQ(rec.session_kind, c.kind) << c.state << "/" << c.slot;
    EXPECT_STREQ(rec.sec_password, "");
    EXPECT_STREQ(rec.sys_password, "");
    EXPECT_STREQ(rec.user, "officer") << "no user asked: the main session's";
    if (c.slot >= 0) {
      // The token is copied from the caller's own slot in the session table.
      EXPECT_STREQ(rec.token, session_slots()[static_cast<std::size_t>(c.slot)].token);
    } else {
      EXPECT_STREQ(rec.token, "");
    }
  }
  AgentInfo named{};
  std::strcpy(named.user, "viewer");
  fill_session_info(named);
  EXPECT_STREQ(named.user, "viewer");
  EXPECT_EQ(named.spw_flag, 0) << "no security-password record";
}

TEST_F(AgentInfoTest, SessionRecordRoleFromTheSecurityUsers) {
  test::write_mls_users(fx_, {test::security_user("officer", 1001, kMuRoleSO, 1),
                              test::security_user("admin", 1002, kMuRoleSA, 2)});
  struct Case {
    const char* user;
    int role;
  };
  // An SO entry gives role 3 and an SA entry role 2; a name with no security-user entry gets 255.
  for (const Case& c : {Case{"officer", 3}, Case{"admin", 2}, Case{"nobody", 255}}) {
    AgentInfo rec{};
    std::strcpy(rec.user, c.user);
    fill_session_info(rec);
    EXPECT_EQ(rec.role, c.role) << c.user;
  }
  AgentInfo probe{};
  std::strcpy(probe.user, "officer");
  fill_probe_info(probe);
  EXPECT_EQ(probe.role, 255) << "a probe claims no role";
}

TEST_F(AgentInfoTest, LogDaemonByteFromItsPidFile) {
  const std::string pid_file = fx_.kv_path("etc", "kvlogd.pid");
  struct Case {
    std::string content;
    int byte;
  };
  const Case cases[] = {
      {"", 0},                                   // no pid file: stopped
      {std::to_string(::getpid()) + "\n", 0},    // the pid is another program
      {"abc\n", 0},                              // no pid, and no daemon holds it
  };
  for (const Case& c : cases) {
    // An empty content stands for removing the pid file rather than writing an empty one.
    if (c.content.empty()) {
      ::unlink(pid_file.c_str());
    } else {
      test::write_file(pid_file, c.content);
    }
    AgentInfo rec{};
    fill_module_status(rec);
    EXPECT_EQ(rec.logd, c.byte) << c.content;
  }

  {
    // Called kvlogd but holding no lock on the pid file: a process that took
    // a gone daemon's pid.
    test::NamedProcess stranger(fx_, "kvlogd");
    // The inner scope ends and reaps this process before the real one is started.
    test::write_file(pid_file, std::to_string(stranger.pid()) + "\n");
    AgentInfo rec{};
    fill_module_status(rec);
    EXPECT_EQ(rec.logd, 0) << "a process at a stale pid taken for kvlogd";
  }
  // Among these cases, only a process that is named kvlogd and also holds the write lock on the
  // pid file gives logd 1.
  test::NamedProcess logd(fx_, "kvlogd", pid_file);
  test::write_file(pid_file, std::to_string(logd.pid()) + "\n");
  AgentInfo rec{};
  fill_module_status(rec);
  EXPECT_EQ(rec.logd, 1) << "kvlogd runs";
}

TEST_F(AgentInfoTest, ProbeHandlerRegistersAndAnswersWithoutAckOrFin) {
  test::ConsolePair pair;
  Connection& agent = pair.agent;
  test::ConsoleClient& console = *pair.console;
  CommandPacket packet;
  packet.cmd_id = kCmdProbe;
  // The probe returns 1 and claims the probe slot for this process, with the peer's address.
  EXPECT_EQ(do_kv_probe(agent, packet, "10.1.1.1"), 1);
  EXPECT_EQ(session_slots()[kProbeSlot].flags, kSlotProbe);
  EXPECT_EQ(session_slots()[kProbeSlot].session_pid, ::getpid());
  EXPECT_STREQ(session_slots()[kProbeSlot].address, "10.1.1.1");
  auto m = console.recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd_id, 250u);
  ASSERT_EQ(m->payload.size(), 604u);
  // The port field at offset 24 is the 5002 that SetUp configured, in big-endian order: 0x138A,
  // bytes 13 8A.
  EXPECT_EQ(m->payload.substr(24, 2), std::string("\x13\x8a", 2));
  // Nothing further arrives within 100 ms, so no FIN follows the probe answer.
  EXPECT_TRUE(console.quiet_for(100));
}

TEST_F(AgentInfoTest, InformationRequestIsAcknowledgedThenFinished) {
  test::ConsolePair pair;
  Connection& agent = pair.agent;
  test::ConsoleClient& console = *pair.console;
  CommandPacket packet;
  packet.cmd_id = kCmdSvrInfo;
  ASSERT_TRUE(console.ack());  // waits in the socket for the agent's wait_ack
  // Both ends run on this one thread, so the ACK has to be queued before the call that waits for
  // it.
  EXPECT_EQ(do_kv_probe(agent, packet, "10.1.1.1"), 1);
  auto info = console.recv();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->cmd_id, 251u);
  EXPECT_EQ(info->payload.size(), 604u);
  auto fin = console.recv();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->cmd_id, 101u);
  EXPECT_EQ(session_slots()[kProbeSlot].flags, 0u) << "an information request is no probe";

  // Something else than an ACK: the 10069 text instead of the FIN.
  ASSERT_TRUE(console.send(500, 0));
  EXPECT_EQ(do_kv_probe(agent, packet, "10.1.1.1"), 1);
  // The information record is still sent first; only after it does the refusal text take the FIN's
  // place.
  ASSERT_TRUE(console.recv().has_value());
  auto text = console.recv();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->cmd_id, 255u);
  EXPECT_EQ(text->payload, "ACK is not received. Abort sending data.");
}

}  // namespace
}  // namespace kv
