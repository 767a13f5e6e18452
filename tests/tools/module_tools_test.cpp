// The module tools as programs against the stand-in: modulectl's actions and
// what they leave in the module and /etc/.reza; moduleconf's display,
// comparison and apply of ips.conf.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>

#include "kv/ips.h"
#include "kv/kmod.h"
#include "file_size_limit.h"
#include "kv/kmod_records.h"
#include "kv/label.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

class ModuleTools : public ::testing::Test {
 protected:
  // A start loads the security users and categories first: there are some.
  ModuleTools() {
    env_.fx.add_account("alice", 1001, 1001, "");
    EXPECT_EQ(env_.run("secuseradd", {"alice"}).status, 0);
  }
  std::string status() const { return env_.kmod->status(); }
  void write_ips(const std::string& text) const { write_file(env_.fx.kv_path("data", "ips.conf"), text, 0444); }

  ToolEnv env_;
};

TEST_F(ModuleTools, ModulectlStartStopAndInfo) {
  env_.fx.write_reza("KV_ROOT\t\t" + env_.fx.kv_root() + "\nKV_MODE\t\tENABLE\n");
  env_.kmod->set_state(kModStopped);
  auto r = env_.run("modulectl", {"start", "warning"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Korvandel Security Module is successfully started.\n\n");
  EXPECT_NE(status().find("state 1 "), std::string::npos) << status();
  EXPECT_NE(status().find("mode 1 "), std::string::npos) << status();
  const std::string reza = read_file(env_.fx.sys_path("/etc/.reza"));
  EXPECT_NE(reza.find("KV_MODE"), std::string::npos);
  EXPECT_NE(reza.find("WARNING"), std::string::npos) << reza;
  EXPECT_EQ(reza.find("ENABLE"), std::string::npos) << reza;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"start"}, 0, "Korvandel Security Module is already running.\n\n"},
      {{"restart", "enable"}, 0, "Restart Korvandel security functions.\n\n"},
      {{"stop"}, 0, "Korvandel Security Module is successfully stopped.\n\n"},
      {{"stop"}, 0, "Korvandel is already stopped.\n\n"},
      {{"sync"}, 0, "Synchronize MLS file informations to backup file.\n\n"},
      {{"start", "enable", "extra"}, 1, ""},
      {{"start", "fast"}, 1, ""},
      {{"bogus"}, 1, ""},
      {{"-v"}, 1, "\n  modulectl v3.0.3\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    r = env_.run("modulectl", c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out.empty()) {
      EXPECT_EQ(r.out.rfind("\n  modulectl v3.0.3\n\n  Korvandel Security Module management tool\n\n", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
  r = env_.run("modulectl", {"info", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("     Operation Mode  : Enable\n     Korvandel is stopped.\n\n"), std::string::npos) << r.out;
  r = env_.run("modulectl", {"restart"});
  EXPECT_EQ(r.status, 0) << "a stopped module is started";
  EXPECT_EQ(r.out, "Korvandel Security Module is successfully started.\n\n");
  EXPECT_NE(status().find("mode 2 "), std::string::npos) << status();

  env_.unload();
  // A stop that fails says so and ends with status 1, never as a success.
  r = env_.run("modulectl", {"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error on stopping Korvandel.\n\n");
  r = env_.run("modulectl", {"restart", "warning"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("KORVANDEL: Fail to restart Korvandel security functions.", 0), 0u) << r.out;
  r = env_.run("modulectl", {"info"});
  EXPECT_EQ(r.out, "\nKorvandel v3.0 for Asianux Server 3\n\n     Version (Build) :\n     Operation Mode  :\n     Korvandel is not loaded.\n\n");
}

// -v and the usage come after the tool's own permission check and before
// the installation root: without /etc/.reza they are still answered, and
// an action says plainly that the file is missing.
TEST_F(ModuleTools, ModulectlAnswersVersionAndUsageWithoutTheInstallationRoot) {
  const std::string usage =
      "\n  modulectl v3.0.3\n\n"
      "  Korvandel Security Module management tool\n\n"
      "  Usage: modulectl start|restart [enable|warning]\n"
      "         modulectl stop|info|sync\n\n"
      "  start|restart [enable|warning]\n"
      "     Start/Restart Korvandel security functions.\n"
      "     It can be set the operation mode and if not set the mode, start the previous operation mode.\n\n"
      "  stop\n"
      "     Stop Korvandel security functions.\n\n"
      "  info\n"
      "     Query Korvandel operation status.\n\n"
      "  sync\n"
      "     Synchronize file security attribute to file.\n\n";
  env_.kmod->set_state(kModStopped);
  ASSERT_EQ(::unlink(env_.fx.sys_path("/etc/.reza").c_str()), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-v"}, 1, "\n  modulectl v3.0.3\n\n"},
      {{"-h"}, 1, usage},
      {{}, 1, usage},
      {{"info"}, 1, "KORVANDEL: Cannot open /etc/.reza.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    const auto r = env_.run("modulectl", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // While the module runs only an officer's process passes (the tool's own
  // label, inherited from its parent): root is refused before any argument
  // is read.
  env_.kmod->set_state(kModRunning);
  env_.label_self(plabel_pack(kRoleSA, 1, 2));
  const auto r = env_.run("modulectl", {"-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "modulectl: Permission denied\n");
}

TEST_F(ModuleTools, ModulectlStartRefusesDisable) {
  env_.fx.write_reza("KV_ROOT\t\t" + env_.fx.kv_root() + "\nKV_MODE\t\tDISABLE\n");
  env_.kmod->set_state(kModStopped);
  auto r = env_.run("modulectl", {"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "KORVANDEL: Can't start Korvandel security functions. Operation mode is DISABLE.\n\n");
  EXPECT_NE(status().find("state 0 "), std::string::npos);
}

TEST_F(ModuleTools, ModuleconfCompareAndApply) {
  OptionArray preset{};
  ips_preset_warning(&preset);
  ASSERT_EQ(_sys_set_options(&preset), 0);
  write_ips("MACMODE=on\nACLMODE=warn\n");
  auto r = env_.run("moduleconf", {"-c"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" Parameter    Kernel         File           Result\n"), std::string::npos);
  const size_t kill = r.out.find("  KILLMODE    ");
  ASSERT_NE(kill, std::string::npos) << r.out << r.err;
  const std::string line = r.out.substr(kill, r.out.find('\n', kill) - kill);
  EXPECT_NE(line.find("Invalid Value  Different"), std::string::npos) << line;

  EXPECT_EQ(env_.run("moduleconf", {"-g", "-x"}).status, 1);
  EXPECT_EQ(env_.run("moduleconf", {"-x"}).status, 1);
  r = env_.run("moduleconf", {"-g"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\nKorvandel v3.0 Operation Environment\n\n  - Basic Mode Operation\n    MAC Operation Mode    :  ", 0), 0u) << r.out;

  // A module in WARNING: nothing is applied.
  env_.kmod->set_mode(1);
  r = env_.run("moduleconf", {"-l"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "In WARNING operation mode, can't change configurations.\n\n");
  EXPECT_EQ(read_file(env_.fx.kv_path("data", "ips.conf")), "MACMODE=on\nACLMODE=warn\n");

  env_.kmod->set_mode(2);  // the running module's mode counts
  env_.kmod->fail_next(8, EPERM);
  r = env_.run("moduleconf", {"-l"});
  EXPECT_EQ(r.status, 4) << "a refused load is not reported as loaded";
  EXPECT_EQ(r.out, "Error: [4] Ex/Importing from user - to kernelspace failed.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(env_.fx.kv_path("data", "ips.conf")), "MACMODE=on\nACLMODE=warn\n");

  r = env_.run("moduleconf", {"-l"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "\nLoad new Korvandel configurations.\n\n");
  EXPECT_NE(r.out.find("    MAC Operation Mode    :  On\n    ACL Operation Mode    :  Warning\n"), std::string::npos) << r.out;
  EXPECT_NE(read_file(env_.fx.kv_path("data", "ips.conf")).find("MACMODE"), std::string::npos);
  const auto log = env_.securelog_lines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("New configuration is applied to Korvandel Security Module with [3:1:"), std::string::npos) << log[1];

  r = env_.run("moduleconf", ToolCall{.args = {"-g"}, .in = ToolStdin::kOtherTty});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "moduleconf: Permission denied\n");
}

// ips.conf cannot be rewritten (the disk is full): -l still leaves the module
// with what the file says, and its status says the set was loaded; -e, which
// only writes the file, fails. The file stays as the officer wrote it.
TEST_F(ModuleTools, ModuleconfApplyAgreesWithTheFileWhenItCannotBeRewritten) {
  OptionArray preset{};
  ips_preset_enable(&preset);
  ASSERT_EQ(_sys_set_options(&preset), 0);
  env_.kmod->set_mode(2);
  const std::string path = env_.fx.kv_path("data", "ips.conf");
  // ACLMODE and KILLMODE differ from the module's (on).
  const std::string text =
      "MACMODE  = on\nACLMODE  = warn\nROOTSU   = on\nUSERSU   = warn\nMLSINFO  = off\n"
      "COMMAND  = on\nSETUID   = warn\nKILLMODE = off\n";
  write_ips(text);
  ToolResult r;
  {
    const FileSizeLimit full(16);
    r = env_.run("moduleconf", {"-l"});
  }
  EXPECT_EQ(r.status, 0) << "the module took the set: " << r.out << r.err;
  EXPECT_EQ(r.err.rfind("\nLoad new Korvandel configurations.\n\n", 0), 0u) << r.err;
  EXPECT_NE(r.out.find("Fail to write ips.conf"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(path), text);
  OptionArray module{};
  ASSERT_EQ(_sys_get_options(&module), 0);
  EXPECT_EQ(module.opt[1], 1) << "ACLMODE warn";
  EXPECT_EQ(module.opt[2], 0) << "KILLMODE off";
  // The file read over the module changes nothing: they agree on every key.
  OptionArray file = module;
  ASSERT_EQ(ips_read_conf(kIpsStartKernel, &file, path.c_str()), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.opt), sizeof file.opt),
            std::string(reinterpret_cast<const char*>(module.opt), sizeof module.opt));

  {
    const FileSizeLimit full(16);
    r = env_.run("moduleconf", {"-e"});
  }
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Fail to write ips.conf"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(path), text);
}

// After every path of -l the status says whether the module took the file's
// set: where it did, the module holds exactly that set and the file read
// over the module changes nothing (they agree, rewritten or not); where it
// did not, module and file are byte for byte as they were.
TEST_F(ModuleTools, ModuleconfApplyStatusSaysWhetherTheModuleTookTheFile) {
  const std::string path = env_.fx.kv_path("data", "ips.conf");
  // ACLMODE (warn) and KILLMODE (off) differ from the module's (on).
  const std::string text =
      "MACMODE  = on\nACLMODE  = warn\nROOTSU   = on\nUSERSU   = warn\nMLSINFO  = off\n"
      "COMMAND  = on\nSETUID   = warn\nKILLMODE = off\n";
  OptionArray before{};
  ips_preset_enable(&before);
  OptionArray loaded = before;
  loaded.opt[1] = 1;
  loaded.opt[2] = 0;
  const auto bytes = [](const OptionArray& o) { return std::string(reinterpret_cast<const char*>(o.opt), sizeof o.opt); };
  const std::string kLoadSaid = "\nLoad new Korvandel configurations.\n\n";
  const std::string kNoFileSaid = "Error: Saved configuration file is not exists or invalid format!\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int status;
    std::string err;  // what standard error begins with
    bool took;
    bool rewritten;
  } cases[] = {
      {"the file loaded and rewritten", [] {}, 0, kLoadSaid, true, true},
      {"its temporary name taken: loaded, not rewritten",
       [&] {
         ASSERT_EQ(::mkdir((env_.fx.kv_path("data", ".ips.conf.kvtmp")).c_str(), 0755), 0);
         write_file(env_.fx.kv_path("data", ".ips.conf.kvtmp/x"), "x");  // one that holds something stays
       },
       0, kLoadSaid, true, false},
      {"the load refused", [&] { env_.kmod->fail_next(8, EPERM); }, 4, "", false, false},
      {"the module's options unreadable", [&] { env_.kmod->fail_next(4, EIO); }, 0, kNoFileSaid, false, false},
      {"the feature bytes unreadable", [&] { env_.kmod->fail_next(7, EIO); }, 0, "", false, false},
      {"a value the key does not take", [&] { write_ips("MACMODE=on\nACLMODE=maybe\n"); }, 0, kNoFileSaid, false,
       false},
      {"the module in WARNING", [&] { env_.kmod->set_mode(1); }, 0,
       "In WARNING operation mode, can't change configurations.\n\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(_sys_set_options(&before), 0);
    env_.kmod->set_mode(2);
    ::rmdir((env_.fx.kv_path("data", ".ips.conf.kvtmp")).c_str());
    write_ips(text);
    c.arrange();
    const std::string file_before = read_file(path);
    const ToolResult r = env_.run("moduleconf", {"-l"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    OptionArray module{};
    ASSERT_EQ(_sys_get_options(&module), 0);
    EXPECT_EQ(bytes(module), bytes(c.took ? loaded : before));
    if (c.rewritten) {
      EXPECT_NE(read_file(path), file_before);
    } else {
      EXPECT_EQ(read_file(path), file_before);
    }
    if (c.took) {
      OptionArray file = module;
      ASSERT_GT(ips_read_conf(kIpsStartKernel, &file, path.c_str()), 0);
      EXPECT_EQ(bytes(file), bytes(module)) << "module and file part";
    }
  }
  ::rmdir((env_.fx.kv_path("data", ".ips.conf.kvtmp")).c_str());
}

}  // namespace
}  // namespace kv::test
