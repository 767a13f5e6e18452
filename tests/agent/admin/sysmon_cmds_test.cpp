#include "admin/sysmon_cmds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>

#include "../agent_env.h"
#include "admin/handlers.h"
#include "core/rtsession.h"
#include "sysmon_fixture.h"

namespace kv {
namespace {

using test::ConsoleClient;
using test::ConsoleReply;

class SysmonCmds : public ::testing::Test {
 protected:
  CommandPacket& packet(int id, uint32_t flag, uint32_t length) {
    *packet_ = CommandPacket{};
    packet_->cmd_id = id;
    packet_->flag = static_cast<int32_t>(flag);
    packet_->length = static_cast<int32_t>(length);
    return *packet_;
  }
  // Runs handler on a command whose header the agent has read; its payload
  // is what the console sends next.
  std::future<int> start(CommandHandler handler, int id, uint32_t flag = 0, uint32_t length = 0) {
    CommandPacket& p = packet(id, flag, length);
    return std::async(std::launch::async, [this, handler, &p] { return handler(pair_.agent, p, ctx_); });
  }
  bool next_is_fin() { return pair_.fin(); }
  std::string conf(const std::string& name) const { return root_.conf(name); }

  test::SysmonRoot root_;
  test::AgentEnv env_{root_.fx};
  test::ConsolePair pair_;
  std::unique_ptr<ConsoleClient>& console_ = pair_.console;
  SessionContext ctx_;
  std::unique_ptr<CommandPacket> packet_ = std::make_unique<CommandPacket>();
};

TEST_F(SysmonCmds, ListReadGivesOneLinePerEntry) {
  test::write_file(conf("syscheck.conf"), "# thresholds\ncpu 90\n\n");
  auto agent = start(do_get_sysmon_perfsys, kCmdGetSysmonPerfsys);
  const ConsoleReply reply = console_->read_reply();
  EXPECT_EQ(agent.get(), 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "DSYS100 cpu 90\nDSYS100 \n");
  ASSERT_EQ(reply.fragments.size(), 1u);
  EXPECT_EQ(reply.fragments[0].cmd_id, static_cast<uint32_t>(kCmdGetSysmonPerfsys));
}

TEST_F(SysmonCmds, EmptyListIsAnEmptyReplyThenFin) {
  test::write_file(conf("syscheck.conf"), "");
  auto agent = start(do_get_sysmon_perfsys, kCmdGetSysmonPerfsys);
  auto m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, static_cast<uint32_t>(kCmdGetSysmonPerfsys));
  EXPECT_EQ(m->length, 0u);
  ASSERT_TRUE(console_->ack());
  EXPECT_TRUE(next_is_fin());
  EXPECT_EQ(agent.get(), 1);
}

// The empty list's header is followed by FIN whatever the console answers;
// a longer list answered with another id ends without a further word.
TEST_F(SysmonCmds, AnswersOtherThanAck) {
  for (uint32_t answer : {static_cast<uint32_t>(ConsoleClient::kFin), 102u, 777u}) {
    SCOPED_TRACE(answer);
    auto agent = std::async(std::launch::async, [&] { return sysmon_send_lines(pair_.agent, 911, LineList{}); });
    auto m = console_->recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmd_id, 911u);
    EXPECT_EQ(m->length, 0u);
    ASSERT_TRUE(console_->send(answer, 0));
    EXPECT_TRUE(next_is_fin());
    EXPECT_EQ(agent.get(), 1);
    EXPECT_TRUE(console_->quiet_for(100));
  }

  LineList lines;
  for (int i = 0; i < 200; ++i) lines.push_back(std::string(99, 'x') + "\n");
  for (uint32_t answer : {static_cast<uint32_t>(ConsoleClient::kFin), 777u}) {
    SCOPED_TRACE(answer);
    auto agent = std::async(std::launch::async, [&] { return sysmon_send_lines(pair_.agent, 913, lines); });
    auto m = console_->recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->flag, 1u);
    ASSERT_TRUE(console_->send(answer, 0));
    EXPECT_EQ(agent.get(), 0);
    EXPECT_TRUE(console_->quiet_for(200));
  }
}

TEST_F(SysmonCmds, ModuleFailureIsTheMessageAndTheDetailIsLogged) {
  // The process list was read, its list file is missing.
  auto agent = start(do_get_sysmon_proc, kCmdGetSysmonProc);
  EXPECT_EQ(pair_.text_reply(), "Fail to get sysmon process monitoring.");
  EXPECT_EQ(agent.get(), 0);
  const std::string log = root_.fx.read_syslog();
  EXPECT_NE(log.find("Fail to get sysmon process monitoring :  -"), std::string::npos) << log;
  EXPECT_NE(log.find("libkvs2o.a: file(" + conf("process.conf") + ") read error."), std::string::npos) << log;
}

// 300 lines of 100 bytes go out in four fragments; a stop ends the reply
// with FIN at once.
TEST_F(SysmonCmds, LongListInFragmentsAndStop) {
  LineList lines;
  for (int i = 0; i < 300; ++i) lines.push_back(std::string(99, static_cast<char>('a' + i % 26)) + "\n");
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    auto agent = std::async(std::launch::async, [&] { return sysmon_send_lines(pair_.agent, 913, lines); });
    std::vector<uint32_t> flags;
    std::string data;
    for (;;) {
      auto m = console_->recv();
      ASSERT_TRUE(m);
      if (m->cmd_id == ConsoleClient::kFin) break;
      ASSERT_EQ(m->cmd_id, 913u);
      flags.push_back(m->flag);
      data += m->payload;
      EXPECT_LE(m->payload.size(), 8192u);
      ASSERT_TRUE(stop && flags.size() == 2 ? console_->stop() : console_->ack());
    }
    EXPECT_EQ(agent.get(), 1);
    if (stop) {
      EXPECT_EQ(flags, (std::vector<uint32_t>{1, 1}));
      EXPECT_TRUE(console_->quiet_for(200));
    } else {
      EXPECT_EQ(flags, (std::vector<uint32_t>{1, 1, 1, 0}));
      std::string all;
      for (const std::string& l : lines) all += l;
      EXPECT_EQ(data, all);
    }
  }
}

// The console's side of an upload: each fragment answered with FIN, then
// its own FIN, then the agent's answer.
TEST_F(SysmonCmds, TwoFragmentUploadAnswersTheFileTimeAndSignalsTheDaemon) {
  test::StandinDaemon daemon(root_.fx, "kv_schd", true);
  ASSERT_TRUE(daemon.ready());
  const bool adopted = daemon.adopted_by_init();

  const std::string first = "sshd\ncron";
  auto agent = start(do_set_sysmon_proc, kCmdSetSysmonProc, 1, static_cast<uint32_t>(first.size()));
  ASSERT_TRUE(console_->send_raw(first));
  ASSERT_TRUE(next_is_fin());
  ASSERT_TRUE(console_->send(kCmdSetSysmonProc, 0, "\nsyslogd\n"));
  ASSERT_TRUE(next_is_fin());
  ASSERT_TRUE(console_->send(ConsoleClient::kFin, 0));
  auto answer = console_->recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(agent.get(), 1);
  EXPECT_EQ(answer->cmd_id, static_cast<uint32_t>(kCmdSetSysmonProc));
  EXPECT_EQ(answer->flag, 0u);

  // A fragment's end ends a line.
  EXPECT_EQ(test::read_file(conf("process.conf")), "sshd\ncron\n\nsyslogd\n");
  struct stat st {};
  ASSERT_EQ(::stat(conf("process.conf").c_str(), &st), 0);
  EXPECT_EQ(answer->payload, "PEND " + std::to_string(st.st_mtime));
  EXPECT_TRUE(console_->quiet_for(200));  // no ACK awaited, no FIN
  if (!adopted) GTEST_SKIP() << "orphans are not adopted by process 1 here";
  EXPECT_TRUE(daemon.got_hup());
}

// Each uploaded list is refused with the file as it was, or stored as it
// was sent and read back by the list read, which skips the list's comment
// lines ('#' or a blank first) by design.
TEST_F(SysmonCmds, UploadedLinesAreRefusedOrReadBackAsSent) {
  const struct {
    std::string fragment;
    std::string read_back;  // "" when refused
  } cases[] = {
      {std::string("/home 90\n/var") + '\0' + "80\n/tmp 70\n", ""},
      {"cpu " + std::string(1020, '9') + "\n", ""},
      {"cpu 90\n# off\n", "DSYS100 cpu 90\n"},
      {"cpu 90\n mem 80\n", "DSYS100 cpu 90\n"},
      {"#cpu 90\n\tmem 80\nswap 10\n", "DSYS100 swap 10\n"},
      {"cpu 90\r\nmem 80\n", "DSYS100 cpu 90\r\nDSYS100 mem 80\n"},
      {"cpu 90 # hot\n\nmem 80 \n", "DSYS100 cpu 90 # hot\nDSYS100 \nDSYS100 mem 80 \n"},
      {"cpu " + std::string(1010, '9') + "\n", "DSYS100 cpu " + std::string(1010, '9') + "\n"},
      {std::string("cpu 90\n\0", 8), "DSYS100 cpu 90\n"},  // a C string's terminator
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::PrintToString(t.fragment));
    test::write_file(conf("syscheck.conf"), "old 1\n");
    auto agent = start(do_set_sysmon_perfsys, kCmdSetSysmonPerfsys, 0, static_cast<uint32_t>(t.fragment.size()));
    ASSERT_TRUE(console_->send_raw(t.fragment));
    ASSERT_TRUE(next_is_fin());
    ASSERT_TRUE(console_->send(ConsoleClient::kFin, 0));
    if (t.read_back.empty()) {
      EXPECT_EQ(pair_.text_reply(), "Fail to set sysmon perf-system monitoring.");
      EXPECT_EQ(agent.get(), 0);
      EXPECT_EQ(test::read_file(conf("syscheck.conf")), "old 1\n");
      continue;
    }
    auto answer = console_->recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload.substr(0, 5), "PEND ");
    EXPECT_EQ(agent.get(), 1);
    EXPECT_EQ(test::read_file(conf("syscheck.conf")), t.fragment.substr(0, t.fragment.find('\0')));
    auto reader = start(do_get_sysmon_perfsys, kCmdGetSysmonPerfsys);
    const ConsoleReply reply = console_->read_reply();
    EXPECT_EQ(reader.get(), 1);
    EXPECT_EQ(reply.data, t.read_back);
  }
}

TEST_F(SysmonCmds, IncompleteUploadLeavesTheList) {
  struct Case {
    const char* name;
    uint32_t next_id;  // what comes where the console's next fragment or FIN belongs
    bool more;         // the first fragment announces another
  };
  const Case cases[] = {
      {"another command between the fragments", kCmdGetSysmonProc, true},
      {"no closing FIN", ConsoleClient::kAck, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(conf("process.conf"), "old\n");
    auto agent = start(do_set_sysmon_proc, kCmdSetSysmonProc, c.more ? 1 : 0, 4);
    ASSERT_TRUE(console_->send_raw("new\n"));
    ASSERT_TRUE(next_is_fin());
    ASSERT_TRUE(console_->send(c.next_id, 0, "xy"));
    EXPECT_EQ(pair_.text_reply(), "Fail to set sysmon processmonitoring.");
    EXPECT_EQ(agent.get(), 0);
    EXPECT_EQ(test::read_file(conf("process.conf")), "old\n");
    EXPECT_TRUE(console_->quiet_for(100));
  }
}

TEST_F(SysmonCmds, OversizedUploadIsRefused) {
  struct Case {
    const char* name;
    uint32_t first;   // the first header's length
    uint32_t second;  // the second fragment's, when the first is sent
  };
  const Case cases[] = {{"first header", 0x7FFFFFFFu, 0}, {"second fragment", 4, 8193}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(conf("disk.conf"), "old\n");
    auto agent = start(do_set_sysmon_fsmon, kCmdSetSysmonFsmon, 1, c.first);
    if (c.second != 0) {
      ASSERT_TRUE(console_->send_raw("/ 9\n"));
      ASSERT_TRUE(next_is_fin());
      ASSERT_TRUE(console_->send_header(kCmdSetSysmonFsmon, 0, c.second));
    }
    EXPECT_EQ(pair_.text_reply(), "Fail to set sysmon file system monitoring.");
    EXPECT_EQ(agent.get(), -2);  // the connection is out of step: it ends
    EXPECT_EQ(test::read_file(conf("disk.conf")), "old\n");
  }
}

TEST_F(SysmonCmds, UnsupportedCommandIsAnsweredInTheSessionLanguage) {
  auto agent = start(do_sysmon_unsupported, kCmdSysmonUnsupported);
  EXPECT_EQ(pair_.text_reply(), "Do not support in this version.");
  EXPECT_EQ(agent.get(), 1);

  set_session_language(kLangKorean);
  agent = start(do_sysmon_unsupported, kCmdSysmonUnsupported);
  const std::string korean = pair_.text_reply();
  EXPECT_EQ(agent.get(), 1);
  EXPECT_FALSE(korean.empty());
  EXPECT_NE(korean, "Do not support in this version.");
}

// The live figures are served in the real-time loop only; what the console
// sent with the request is taken off the connection.
TEST_F(SysmonCmds, LiveFiguresInTheRealTimeLoop) {
  ASSERT_EQ(bind_command_handlers(admin_command_handlers()), 0);
  agent_state().session_state = 2;
  auto loop = std::async(std::launch::async, [&] { return run_rt_session_loop(pair_.agent, ctx_); });
  const ConsoleReply reply = console_->command(kCmdGetSysmonRtInfo, "ignored");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data.rfind("RLAD100 ", 0), 0u) << reply.data;
  EXPECT_NE(reply.data.find("\nRCPU100 "), std::string::npos);
  EXPECT_NE(reply.data.find("\nRMEM100 "), std::string::npos);
  // A list command of the main session ends the real-time connection.
  ASSERT_TRUE(console_->send(kCmdGetSysmonPerfsys, 0));
  EXPECT_EQ(pair_.text_reply(), "Unknown Command ID is received.");
  EXPECT_EQ(loop.get(), -2);
  agent_state().session_state = 0;
}

}  // namespace
}  // namespace kv
