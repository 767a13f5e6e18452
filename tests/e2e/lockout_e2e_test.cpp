// The only security officer locked out by wrong security passwords at the
// console's login, and the way back the tools give: with the module not
// loaded, root runs basesetup again and sets the officer's first security
// password with secpwchange, as at the installation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_client.h"
#include "e2e_wait.h"
#include "kv/spw.h"
#include "kvad_launcher.h"
#include "login_fixture.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

void make_dir(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

class OfficerLockout : public ::testing::Test {
 protected:
  // An installation as the demo makes it: the fixed root under the sysroot,
  // the agent's configuration there, and one account for the officer.
  OfficerLockout() : root_(env_.fx.sys_path("/usr/share/korvandel")) {
    for (const auto& d : kv_root_subdirs()) make_dir(root_ + "/" + d);
    ::symlink(tool_path("intdbinit").c_str(), (root_ + "/sbin/intdbinit").c_str());
    env_.fx.write_reza("KV_ROOT\t\t" + root_ + "\nKV_MODE\t\tDISABLE\n");
    env_.fx.add_account("kvso", 1500, 1500, "Sys-pass1");
    write_file(root_ + "/conf/kvopt.conf",
               "SecureLogDir\t" + root_ + "/logs\nSecureLogSize\t10\nSecureLogFileCount\t5\nModulePending\tN\n", 0600);
    write_file(root_ + "/conf/kv.conf",
               "SERVER_PORT\t5002\nDIR_IPF_BAK\t" + root_ + "/conf/ipfbak\nIPF_CONF\tKVFW.Dat\n", 0600);
    write_file(root_ + "/conf/kvlogd.conf",
               "MaxLogSize\t1000000\nMaxLogFileCount\t3\nSyslogPath\t/var/log/messages\n", 0600);
    env_.unload();
  }

  // basesetup and the first security password, as root with the module
  // not loaded.
  void set_up_officer(const std::string& security_password) {
    const ToolResult setup = env_.run("basesetup", {"-u", "kvso", "-m", "warn"});
    ASSERT_EQ(setup.status, 0) << setup.out;
    const ToolResult first =
        env_.run("secpwchange", ToolCall{.args = {"kvso"}, .answers = {security_password, security_password}});
    ASSERT_EQ(first.status, 0) << first.err;
  }

  // The officer's record in kvpasswd (flags 0xff when there is none).
  uint8_t password_flags() const {
    const std::string bytes = read_file(root_ + "/etc/kvpasswd");
    SecPasswdEntry rec{};
    if (bytes.size() != sizeof rec) return 0xff;
    std::memcpy(&rec, bytes.data(), sizeof rec);
    return rec.flags;
  }

  ConsoleReply login(const std::string& security_password) {
    ConsoleClient c = ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port()));
    return c.command(128, login_record({.user = "kvso", .os_password = "Sys-pass1", .sec_password = security_password}));
  }

  ToolEnv env_;
  std::string root_;
  std::unique_ptr<KvadLauncher> kvad_;
};

TEST_F(OfficerLockout, BasesetupAndSecpwchangeLetTheOnlyOfficerInAgain) {
  set_up_officer("F1rst-pw!");
  kvad_ = std::make_unique<KvadLauncher>(env_.fx, std::vector<std::string>{}, true,
                                         std::vector<std::string>{"KV_LOGIN_DELAY_MS=20"});
  ASSERT_TRUE(login("F1rst-pw!").fin) << "the first login";

  // Five wrong security passwords lock the officer (the fifth ends the
  // connection); then the right one is refused too.
  {
    ConsoleClient c = ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port()));
    for (int i = 0; i < 5; ++i) {
      const ConsoleReply r =
          c.command(128, login_record({.user = "kvso", .os_password = "Sys-pass1", .sec_password = "Wrong-pw1"}));
      ASSERT_FALSE(r.fin) << "wrong password " << i + 1 << " let in";
    }
  }
  // The lock is written after the fifth refusal is sent.
  ASSERT_TRUE(eventually([&] { return (password_flags() & kSpwFlagLocked) != 0; }, 20s))
      << "not locked within 20 s: " << kvad_->err();
  EXPECT_FALSE(login("F1rst-pw!").fin) << "a locked officer let in";

  // The tools that ask for a password or reset one do not lead back: the
  // record is locked, and the reset needs an officer at the console.
  const ToolResult change = env_.run("secpwchange", ToolCall{.args = {"kvso"}});
  EXPECT_EQ(change.status, 1);
  EXPECT_EQ(change.err, "Error : Invalid security password flag.\n        Cannot change security password for user 'kvso'.\n");
  const ToolResult reset = env_.run("secpwreset", ToolCall{.args = {"-u", "kvso"}, .answers = {"Y"}});
  EXPECT_EQ(reset.status, 1);
  EXPECT_EQ(reset.out, "secpwreset: Permission denied\n");

  // The way back: the set-up again, then a first security password.
  set_up_officer("Back-in-1!");
  EXPECT_EQ(password_flags(), 0);
  const ConsoleReply back = login("Back-in-1!");
  EXPECT_TRUE(back.fin) << (back.text ? back.text->payload : "no reply");
  EXPECT_FALSE(login("F1rst-pw!").fin) << "the old password still lets in";
}

}  // namespace
}  // namespace kv::test
