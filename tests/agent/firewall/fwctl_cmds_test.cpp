#include "firewall/fwctl_cmds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/config.h"
#include "core/wire.h"
#include "fw_env.h"
#include "fw_standin.h"
#include "kv/hostpath.h"

namespace kv {
namespace {

using test::ConsolePair;
using test::FwEnv;
using test::serve;

// Suffix that each failure text compared below ends with.
constexpr char kCheck[] = " : Please Check System or Module Status.";

// A fwcontrol whose pkgcheck exits 0 unless <script>.missing exists and
// whose other actions run the shell text given for them; the iptables
// stand-in, which a stop reads the table with first.
class FwControlCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_fw_standins(env_.fx());
    script("exit 0");
  }
  std::string script_path() { return env_.fx().kv_path("sbin", "fwcontrol"); }
  void script(const std::string& action_text) {
    // pkgcheck fails only when "<script>.missing" exists beside the script ($0); any other verb
    // runs action_text as its branch, so "exit 3" makes status exit 3.
    test::write_file(script_path(),
                     "#!/bin/sh\ncase \"$1\" in\npkgcheck) [ -e \"$0.missing\" ] && exit 1; exit 0 ;;\n*) " +
                         action_text + " ;;\nesac\n",
                     0755);
  }
  void set_installed(bool installed) {
    // unlink's result is ignored, so marking installed when no marker exists does nothing.
    if (installed)
      ::unlink((script_path() + ".missing").c_str());
    else
      test::write_file(script_path() + ".missing", "");
  }
  template <typename Handler>
  std::pair<int, test::ConsoleReply> run(Handler handler, int cmd_id) {
    ConsolePair cp;
    CommandPacket packet;
    packet.cmd_id = cmd_id;
    SessionContext ctx;
    return serve(cp, [&]() { return handler(cp.agent, packet, ctx); });
  }
  std::string text(const test::ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }
  FwEnv env_;
};

TEST_F(FwControlCommands, StatusByteByWhatTheScriptSays) {
  // Running (exit 0) gives byte 1, death by signal gives byte 0, another exit code gives result 0
  // and a failure text, and a missing package gives byte 4 whatever the action does.
  struct Case {
    const char* action;
    bool installed;
    int result;
    const char* byte;  // nullptr: a text reply instead
    const char* text;
  } cases[] = {
      {"exit 0", true, 1, "\x01", nullptr},
      {"kill -TERM $$", true, 1, "\x00", nullptr},
      {"exit 3", true, 0, nullptr, "Fail to get status of IP Filter module"},
      {"exit 0", false, 1, "\x04", nullptr},
  };
  for (const Case& c : cases) {
    script(c.action);
    set_installed(c.installed);
    FWCheckInstalled();
    auto [result, reply] = run(do_ipf_status, 184);
    EXPECT_EQ(result, c.result) << c.action;
    if (c.byte != nullptr) {
      // A status answer is exactly one fragment carrying the request's command id, then FIN.
      ASSERT_EQ(reply.fragments.size(), 1u) << c.action;
      EXPECT_EQ(reply.fragments[0].cmd_id, 184u);
      EXPECT_EQ(reply.data, std::string(c.byte, 1)) << c.action;
      EXPECT_TRUE(reply.fin);
    } else {
      EXPECT_TRUE(reply.fragments.empty());
      EXPECT_EQ(text(reply), std::string(c.text) + kCheck);
    }
  }
}

TEST_F(FwControlCommands, StatusFindsAPackageInstalledAfterStartUp) {
  set_installed(false);
  // The package is absent at the check and installed before the status call; the flag reads 1
  // afterwards, so status checks again rather than trusting the cached 0.
  ASSERT_EQ(FWCheckInstalled(), 0);
  set_installed(true);
  auto [result, reply] = run(do_ipf_status, 184);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(reply.data, "\x01");
  EXPECT_EQ(firewall_installed_flag(), 1);
}

TEST_F(FwControlCommands, StartStopAndReloadAnswers) {
  // Each success script exits 0 only when given its own verb, so a FIN shows the handler passed
  // start, stop or reload.
  struct Case {
    int (*handler)(Connection&, CommandPacket&, SessionContext&);
    int id;
    const char* action;
    bool installed;
    const char* text;  // nullptr: FIN
  } cases[] = {
      {do_ipf_start, 181, "[ \"$1\" = start ]", true, nullptr},
      {do_ipf_start, 181, "exit 1", true, "Fail to start IP Filter module"},
      {do_ipf_start, 181, "exit 0", false, "Fail to start IP Filter module"},
      {do_ipf_stop, 182, "[ \"$1\" = stop ]", true, nullptr},
      {do_ipf_stop, 182, "exit 0", false, "Fail to stop IP Filter module"},
      {do_ipf_reload, 183, "[ \"$1\" = reload ]", true, nullptr},
      {do_ipf_reload, 183, "exit 2", true, "Fail to reload IP Filter configuration"},
  };
  for (const Case& c : cases) {
    script(c.action);
    set_installed(c.installed);
    FWCheckInstalled();
    auto [result, reply] = run(c.handler, c.id);
    if (c.text == nullptr) {
      EXPECT_EQ(result, 1) << c.action;
      EXPECT_TRUE(reply.fin) << c.action << " " << text(reply);
    } else {
      EXPECT_NE(result, 1) << c.action;
      EXPECT_EQ(text(reply), std::string(c.text) + kCheck);
    }
  }
  set_installed(false);
  FWCheckInstalled();
  // Reloading without the package answers with this text, not the reload failure text.
  EXPECT_EQ(text(run(do_ipf_reload, 183).second), "Korvandel Firewall Package is NOT installed.");
  // The successful start case must have written its line to syslog.
  EXPECT_NE(env_.fx().read_syslog().find("Korvandel Firewall module is successfully started."), std::string::npos);
}

TEST_F(FwControlCommands, BackupListing) {
  ::mkdir(env_.fx().sys_path("/bin").c_str(), 0755);
  ::symlink("/bin/ls", env_.fx().sys_path("/bin/ls").c_str());
  const std::string dir = env_.fx().kv_path("conf", "ipf bak");
  agent_config().fw_backup_dir = dir;
  FWCheckInstalled();

  EXPECT_EQ(text(run(do_get_ipfbaklist, 188).second), "IP Filter backup directory is not exist.");

  // A plain file at the directory path gives result 0 and a failure text rather than a listing.
  test::write_file(dir, "");
  auto [r_file, file_reply] = run(do_get_ipfbaklist, 188);
  EXPECT_EQ(r_file, 0);
  EXPECT_EQ(text(file_reply),
            "Fail to check IP Filter configuration backup directory " + dir + " : Not a regular direcotry.");

  ::unlink(dir.c_str());
  ::mkdir(dir.c_str(), 0755);
  auto [r_empty, empty] = run(do_get_ipfbaklist, 188);
  EXPECT_EQ(r_empty, 1);
  ASSERT_EQ(empty.fragments.size(), 1u);
  // An empty directory still answers with one zero-length fragment and FIN.
  EXPECT_EQ(empty.fragments[0].length, 0u);
  EXPECT_TRUE(empty.fin);

  test::write_file(dir + "/KVFW.Dat.1", "");
  test::write_file(dir + "/KVFW.Dat.2", "");
  auto [r_full, full] = run(do_get_ipfbaklist, 188);
  EXPECT_EQ(r_full, 1);
  // Names come back one per line, each ending in a newline.
  EXPECT_EQ(full.data, "KVFW.Dat.1\nKVFW.Dat.2\n");
}

TEST(FwSocketFlush, PendingInputIsDiscarded) {
  FwEnv env;
  ConsolePair cp;
  // 5000 bytes that form no header; after SocketFlush, read_header must find the next packet's
  // header at its start.
  ASSERT_TRUE(cp.console->send_raw(std::string(5000, 'x')));
  EXPECT_EQ(SocketFlush(cp.agent), 1);
  // What comes next is read from its start.
  ASSERT_TRUE(cp.console->send(184, 0));
  WireHeader h{};
  ASSERT_EQ(read_header(cp.agent, h), 1);
  EXPECT_EQ(h.cmd_id, 184u);
}

}  // namespace
}  // namespace kv
