/*
 * Checks the agent's configuration loaders against files written into a per-test fixture root.
 * Each test either writes one file and loads it as the key table through reza_load, or writes
 * kvopt.conf, kv.conf and kvlogd.conf and lets load_agent_config read all three. It then compares
 * fields of agent_config() and agent_state() and the syslog text. TearDown frees the key table
 * after every test, so each load starts empty. The firewall tests place a shell script where the
 * control script is looked for and read back what that script recorded.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "../agent_env.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "fixture_root.h"
#include "kv/reza.h"

namespace kv {
namespace {

class Config : public ::testing::Test {
 protected:
  // Releases the key table that load() filled, so no keys carry over into the next test.
  void TearDown() override { reza_free(); }

  // Writes a file into conf and loads it as the key table.
  void load(const std::string& name, const std::string& content) {
    const std::string path = fx_.kv_path("conf", name);
    test::write_file(path, content, 0600);
    // Pointing conf_path at the file lets the log messages name it; AgentConfKeys checks for the
    // trailing "on <path>." text.
    agent_config().conf_path = path;
    ASSERT_EQ(reza_load(path.c_str()), 1);
  }

  // Writes the three files load_agent_config reads, each with the keys it needs; kv_extra is
  // appended to kv.conf. The chain tests call it again to restore a good set before they break one
  // file.
  void write_all_conf(const std::string& kv_extra = "") {
    test::write_file(fx_.kv_path("conf", "kvopt.conf"),
                     "SecureLogDir " + fx_.kv_path("logs") + "\nSecureLogSize 10\nSecureLogFileCount 5\nModulePending N\n",
                     0600);
    test::write_file(fx_.kv_path("conf", "kv.conf"),
                     "SERVER_PORT 6002\nDIR_IPF_BAK /bak\nIPF_CONF KVFW.Dat\n" + kv_extra, 0600);
    test::write_file(fx_.kv_path("conf", "kvlogd.conf"), "SyslogPath /var/log/messages\n", 0600);
  }

  bool logged(const std::string& text) const { return fx_.read_syslog().find(text) != std::string::npos; }

  // Declared before env_, which is built from it; members are initialised in declaration order.
  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
};

TEST_F(Config, SecureLogKeys) {
  struct Case {
    std::string content;
    int result;
    std::string path;
    int64_t size;
    int overwrite;
    std::string log;
  };
  // Every passing case expects a count of 7 from this tail.
  const std::string rest = "SecureLogFileCount 7\nModulePending N\n";
  // SecureLogSize is counted in units of 1000000 bytes: 20 gives 20000000, 1 gives 1000000 and 100
  // is still accepted, while 0 and 101 fall back to 10000000 and log why. kvlog.01 is appended to
  // the directory with or without its trailing slash. ModulePending yes gives overwrite 0, while N
  // and Now give 1.
  const Case cases[] = {
      {"SecureLogDir /var/log/kv/\nSecureLogSize 20\n" + rest, 1, "/var/log/kv/kvlog.01", 20000000, 1, ""},
      {"SecureLogDir /var/log/kv\nSecureLogSize 0\n" + rest, 1, "/var/log/kv/kvlog.01", 10000000, 1,
       "SecureLog file size is too small. Set max size to default value."},
      {"SecureLogDir /v\nSecureLogSize 101\n" + rest, 1, "/v/kvlog.01", 10000000, 1,
       "SecureLog file size is too big. Set max size to default value."},
      {"SecureLogDir /v\nSecureLogSize 100\nSecureLogFileCount 7\nModulePending yes\n", 1, "/v/kvlog.01", 100000000,
       0, ""},
      {"SecureLogDir /v\nSecureLogSize 1\nSecureLogFileCount 7\nModulePending Now\n", 1, "/v/kvlog.01", 1000000, 1,
       ""},
      {"SecureLogDir var/log\nSecureLogSize 10\n" + rest, 0, "", 0, 0, "SecureLog pathname must be absolute pathname."},
      {"SecureLogSize 10\n" + rest, 0, "", 0, 0, "Fail to get key SecureLogDir, error on reading "},
      {"SecureLogDir /v\nSecureLogSize ten\n" + rest, 0, "", 0, 0, "Invalid SecureLogSize ten on "},
      {"SecureLogDir /v\nSecureLogSize 10\nSecureLogFileCount x\nModulePending N\n", 0, "", 0, 0,
       "Invalid SecureLogFileCount x on "},
      {"SecureLogDir /v\nSecureLogSize 10\nSecureLogFileCount 3\n", 0, "", 0, 0,
       "Fail to get key ModulePending, error on reading "},
  };
  for (const Case& c : cases) {
    // Sentinel values that no case produces, so a failing case can be seen to leave them
    // unchanged.
    AgentState& st = agent_state();
    st.securelog_path = "/old/kvlog.01";
    st.securelog_size = 1;
    st.securelog_count = 1;
    st.securelog_overwrite = 9;
    load("kvopt.conf", c.content);
    EXPECT_EQ(load_securelog_keys(), c.result) << c.content;
    if (c.result == 1) {
      EXPECT_EQ(st.securelog_path, c.path) << c.content;
      EXPECT_EQ(st.securelog_size, c.size) << c.content;
      EXPECT_EQ(st.securelog_count, 7) << c.content;
      EXPECT_EQ(st.securelog_overwrite, c.overwrite) << c.content;
    } else {
      // A bad file leaves the settings in force alone (a SIGHUP must not
      // half-change them).
      EXPECT_EQ(st.securelog_path, "/old/kvlog.01") << c.content;
      EXPECT_EQ(st.securelog_overwrite, 9) << c.content;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
  }
}

TEST_F(Config, SecureLogFileCountFromOneToTen) {
  struct Case {
    const char* count;
    // Only 1 through 10 pass; 2147483648 and the 20-digit value do not fit an int and are refused
    // as well.
    int result;
  } cases[] = {{"1", 1}, {"10", 1}, {"0", 0}, {"11", 0}, {"-1", 0}, {"2147483648", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    agent_state().securelog_count = 5;
    load("kvopt.conf", std::string("SecureLogDir /v\nSecureLogSize 10\nSecureLogFileCount ") + c.count +
                           "\nModulePending N\n");
    EXPECT_EQ(load_securelog_keys(), c.result) << c.count;
    // On success the count is the number written; on failure the 5 set before the load remains.
    EXPECT_EQ(agent_state().securelog_count, c.result == 1 ? std::atoi(c.count) : 5) << c.count;
    if (c.result == 0) {
      EXPECT_TRUE(logged(std::string("Invalid SecureLogFileCount ") + c.count + " on ")) << c.count;
    }
  }
}

TEST_F(Config, AgentConfKeys) {
  struct Case {
    std::string content;
    int result;
    int err;
    int mode;
    std::string log;
  };
  // With no TRANS_MODE the mode is 0 and the no-encryption line is logged; Seeding gives 1, and
  // SSLv3 or ssl gives 2. Ports 80 and 65536 fail the range check and 60a fails as a number. A
  // mode of -1 marks cases where the mode is not checked. The failing ssl cases return -1, set the
  // listed errno and have already set mode 2.
  const Case cases[] = {
      {"SERVER_PORT 6002\n", 1, 0, 0, "Set LM Trans-Mode : NO Encryption Mode."},
      {"SERVER_PORT 6002\nTRANS_MODE none\n", 1, 0, 0, ""},
      {"SERVER_PORT 6002\nTRANS_MODE Seeding\n", 1, 0, 1, "Set LM Trans-Mode : SEED Encryption Mode."},
      {"SERVER_PORT 6002\nTRANS_MODE SSLv3\nADH_FILE dh.pem\n", 1, 0, 2,
       "Set LM Trans-Mode : OpenSSL Encryption Mode."},
      {"SERVER_PORT 80\n", 0, 0, -1, "Invalid Kvad PORT range 80 on "},
      {"SERVER_PORT 65536\n", 0, 0, -1, "Invalid Kvad PORT range 65536 on "},
      {"SERVER_PORT 60a\n", 0, 0, -1, "Invalid PORT number 60a on "},
      {"TRANS_MODE seed\n", 0, 0, -1, "Fail to get key SERVER_PORT, error on reading "},
      {"SERVER_PORT 6002\nTRANS_MODE ssl\n", -1, 10028, 2,
       "Fail to initialize key ADH_FILE : SSL-ADH file path is not defined."},
      {"SERVER_PORT 6002\nTRANS_MODE ssl\nADH_FILE dh.pem\nSSL_ENCRYPT_METHOD blowfish\n", -1, 10101, 2,
       "Fail to initialize key SSL_ENCRYPT_METHOD : Invalid SSL Encryption Algorithm."},
  };
  for (const Case& c : cases) {
    load("kv.conf", c.content);
    // Cleared so the check below sees only the errno that this load sets.
    errno = 0;
    EXPECT_EQ(load_agent_conf(), c.result) << c.content;
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err) << c.content;
    }
    if (c.mode >= 0) {
      EXPECT_EQ(agent_state().transport_mode, c.mode) << c.content;
    }
    if (c.result == 1) {
      EXPECT_EQ(agent_config().port, 6002);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
  }
  // The messages end with the path that load() set, so they name the file being read.
  EXPECT_TRUE(logged("on " + fx_.kv_path("conf", "kv.conf") + "."));
  EXPECT_FALSE(agent_state().agent_address.empty());
  EXPECT_FALSE(agent_config().host_name.empty());
}

TEST_F(Config, TlsSettings) {
  // SSL_ENCRYPT_METHOD aes selects the AES cipher list, and without the key the list starts with
  // ALL. ADH_FILE is a file name resolved under the root's etc directory.
  load("kv.conf", "SERVER_PORT 6002\nTRANS_MODE ssl\nADH_FILE dh1024.pem\nSSL_ENCRYPT_METHOD aes\n");
  ASSERT_EQ(load_agent_conf(), 1);
  EXPECT_EQ(agent_config().cipher_string, "AES:!LOW:!EXP:!MD5:@STRENGTH");
  EXPECT_EQ(agent_config().dh_path, fx_.kv_root() + "/etc/dh1024.pem");
  load("kv.conf", "SERVER_PORT 6002\nTRANS_MODE ssl\nADH_FILE dh1024.pem\n");
  ASSERT_EQ(load_agent_conf(), 1);
  EXPECT_EQ(agent_config().cipher_string, "ALL:!LOW:!EXP:!MD5:@STRENGTH");
}

TEST_F(Config, WholeChain) {
  write_all_conf();
  // Cleared so the test shows load_agent_config filling in the root again.
  agent_config().kv_root.clear();
  ASSERT_EQ(load_agent_config(), 1);
  EXPECT_EQ(agent_config().kv_root, fx_.kv_root());
  EXPECT_EQ(agent_config().port, 6002);
  EXPECT_EQ(agent_config().fw_backup_dir, "/bak");
  EXPECT_EQ(agent_config().fw_conf, "KVFW.Dat");
  // The firewall conf directory is the root's conf directory and is not taken from DIR_IPF_BAK.
  EXPECT_EQ(agent_config().fw_conf_dir, fx_.kv_root() + "/conf");
  EXPECT_EQ(agent_config().syslog_path, "/var/log/messages");
  EXPECT_EQ(agent_state().securelog_path, fx_.kv_path("logs", "kvlog.01"));
  EXPECT_EQ(agent_state().log_output, kLogSecureLogFile);
  // 2 is the flag the firewall test shows for a control script that fails or is absent; none is
  // written here.
  EXPECT_EQ(firewall_installed_flag(), 2);
}

TEST_F(Config, ChainFailures) {
  write_all_conf();
  // A key table with KV_MODE but no KV_ROOT makes the chain return -1 with the errno checked
  // below. The later loads return 0, one for each broken file.
  fx_.write_reza("KV_MODE WARNING\n");
  errno = 0;
  EXPECT_EQ(load_agent_config(), -1);
  EXPECT_EQ(errno, 10014);

  // The root is restored first, so the later failures come from the conf files alone.
  fx_.write_reza("KV_ROOT " + fx_.kv_root() + "\n");
  ::unlink(fx_.kv_path("conf", "kv.conf").c_str());
  EXPECT_EQ(load_agent_config(), 0);
  write_all_conf();
  // A kv.conf holding only SERVER_PORT and IPF_CONF fails too.
  test::write_file(fx_.kv_path("conf", "kv.conf"), "SERVER_PORT 6002\nIPF_CONF x\n", 0600);
  EXPECT_EQ(load_agent_config(), 0);
  write_all_conf();
  ::unlink(fx_.kv_path("conf", "kvlogd.conf").c_str());
  EXPECT_EQ(load_agent_config(), 0);
  write_all_conf();
  // A kvlogd.conf without SyslogPath fails just as a missing one does.
  test::write_file(fx_.kv_path("conf", "kvlogd.conf"), "CollectInterval 5\n", 0600);
  EXPECT_EQ(load_agent_config(), 0);
}

TEST_F(Config, ReloadDropsSyslogLinesAndKeepsTheOldSettingsOnFailure) {
  write_all_conf();
  ASSERT_EQ(load_agent_config(), 1);
  // Adds the syslog bit so the reload can be seen to drop it.
  agent_state().log_output |= kLogToSyslog;
  ::mkdir(fx_.kv_path("logs2").c_str(), 0755);
  test::write_file(fx_.kv_path("conf", "kvopt.conf"),
                   "SecureLogDir " + fx_.kv_path("logs2") + "\nSecureLogSize 5\nSecureLogFileCount 2\nModulePending Y\n",
                   0600);
  EXPECT_EQ(reload_securelog_options(), 1);
  EXPECT_EQ(agent_state().log_output, kLogSecureLogFile);
  EXPECT_EQ(agent_state().securelog_path, fx_.kv_path("logs2", "kvlog.01"));
  // SecureLogSize 5 gives 5000000 bytes, and ModulePending Y gives overwrite 0.
  EXPECT_EQ(agent_state().securelog_size, 5000000);
  EXPECT_EQ(agent_state().securelog_overwrite, 0);

  test::write_file(fx_.kv_path("conf", "kvopt.conf"), "SecureLogDir relative\n", 0600);
  // A relative directory is refused with 0, and the path from the first reload stays.
  EXPECT_EQ(reload_securelog_options(), 0);
  EXPECT_EQ(agent_state().securelog_path, fx_.kv_path("logs2", "kvlog.01"));
  ::unlink(fx_.kv_path("conf", "kvopt.conf").c_str());
  // A missing file returns -1, which tells it apart from the 0 of a file with bad content.
  EXPECT_EQ(reload_securelog_options(), -1);
}

TEST_F(Config, FirewallPresenceFromItsControlScript) {
  const std::string script = fx_.kv_path("sbin", "fwcontrol");
  const std::string marker = fx_.base() + "/fwcontrol.args";
  // The script records its arguments, then answers installed or not.
  for (int exit_code : {0, 1}) {
    // Exit code 0 means installed: FWCheckInstalled returns 1 and the flag becomes 1, while exit
    // code 1 gives 0 and flag 2. The marker shows that each call passes the single argument
    // pkgcheck.
    test::write_file(script, "#!/bin/sh\necho \"$@\" > " + marker + "\nexit " + std::to_string(exit_code) + "\n", 0755);
    EXPECT_EQ(FWCheckInstalled(), exit_code == 0 ? 1 : 0);
    EXPECT_EQ(firewall_installed_flag(), exit_code == 0 ? 1 : 2);
    EXPECT_EQ(test::read_file(marker), "pkgcheck\n");
  }
  // With the package reported absent, the run state is -1.
  EXPECT_EQ(FWGetRunState(), -1);

  test::write_file(script, "#!/bin/sh\nexit 0\n", 0755);
  ASSERT_EQ(FWCheckInstalled(), 1);
  EXPECT_EQ(FWGetRunState(), 0);
  // The run state is 0 until the lock file exists under the fixture's system root, then 1.
  test::write_file(fx_.sys_path("/var/lock/subsys/iptables"), "");
  EXPECT_EQ(FWGetRunState(), 1);

  ::unlink(script.c_str());
  // A missing script counts as not installed.
  EXPECT_EQ(FWCheckInstalled(), 0);
  EXPECT_EQ(firewall_installed_flag(), 2);
}

TEST_F(Config, FirewallRunStateAsksTheControlScriptEachTime) {
  const std::string script = fx_.kv_path("sbin", "fwcontrol");
  const std::string count = fx_.base() + "/fwcontrol.calls";
  // Each run appends its first argument to the count file, so the file holds one line per run of
  // the script.
  const auto answer = [&](int exit_code) {
    test::write_file(script, "#!/bin/sh\necho \"$1\" >> " + count + "\nexit " + std::to_string(exit_code) + "\n",
                     0755);
  };
  answer(0);
  ASSERT_EQ(FWCheckInstalled(), 1);
  test::write_file(fx_.sys_path("/var/lock/subsys/iptables"), "");
  EXPECT_EQ(FWGetRunState(), 1);
  // The package goes away after start-up: the state says so at once.
  answer(1);
  // The state follows the script's current answer, not the result FWCheckInstalled got earlier.
  EXPECT_EQ(FWGetRunState(), -1);
  answer(0);
  EXPECT_EQ(FWGetRunState(), 1);
  // Four runs: one from FWCheckInstalled and one from each FWGetRunState call.
  EXPECT_EQ(test::read_file(count), "pkgcheck\npkgcheck\npkgcheck\npkgcheck\n");
}

}  // namespace
}  // namespace kv
