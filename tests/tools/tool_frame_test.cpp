// The tool frame: name check, access checks (console, labels, agent mode),
// installation root, SecureLog entry and exit status, seen through a small
// program built on it.
#include "tool_frame.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kv/errors.h"
#include "kv/kmod_records.h"
#include "kv/label.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

const int kSoLevel1 = plabel_pack(kRoleSO, 1, 1);

// Each test gets its own ToolEnv, so a module unloaded or stopped, a file removed or a label set
// in one test does not carry into the next.
class ToolFrame : public ::testing::Test {
 protected:
  ToolEnv env_;
};

// The program name must be exactly frameprobe. A leading directory is allowed, but a suffix, a
// trailing slash or a change of case is refused with status 1 and a message that repeats argv0 as
// given.
TEST_F(ToolFrame, NameMustBeTheProgramsOwn) {
  const std::string dir = env_.fx.base();
  struct Case {
    std::string argv0;
    bool runs;
  } cases[] = {
      {"frameprobe", true},
      {dir + "/any/where/frameprobe", true},
      {dir + "/frameprobe2", false},
      {"frameprobe/", false},
      {"FRAMEPROBE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    // Only argv0 changes; the binary that runs is still frameprobe, so the frame's check of its
    // own name is the only thing that differs between cases.
    auto r = env_.run("frameprobe", ToolCall{.argv0 = c.argv0});
    if (c.runs) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "ran with 0 arguments\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "KORVANDEL: " + c.argv0 + " is not an understood name.\n\n");
    }
  }
}

// The cases run in order against one module, and each sets the module's state first, so the order
// matters: a not-loaded case leaves the module unloaded for the case after it.
TEST_F(ToolFrame, AccessByConsoleLabelAndAgentMode) {
  const int so_level2 = plabel_pack(kRoleSO, 2, 1);
  const int sa = plabel_pack(kRoleSA, 1, 1);
  struct Case {
    const char* what;
    int module_state;  // kModNotLoaded: the stand-in stopped
    ToolCall call;
    bool runs;
  } cases[] = {
      {"console, officer shell", kModRunning, {}, true},
      {"console, level 2", kModRunning, {.parent_label = so_level2}, false},
      {"console, SA", kModRunning, {.parent_label = sa}, false},
      {"another terminal", kModRunning, {.in = ToolStdin::kOtherTty}, false},
      {"no terminal", kModRunning, {.in = ToolStdin::kNull}, false},
      {"console, module stopped, root", kModStopped, {.parent_label = sa}, true},
      {"console, module not loaded, root", kModNotLoaded, {}, true},
      {"agent", kModRunning, {.args = {"-x"}, .in = ToolStdin::kNull, .parent_name = "kvad"}, true},
      {"agent, stopped module", kModStopped, {.args = {"-x"}, .in = ToolStdin::kNull, .parent_name = "kvad"}, true},
      {"agent not loaded", kModNotLoaded, {.args = {"-x"}, .in = ToolStdin::kNull, .parent_name = "kvad"}, false},
      {"agent mode from another program", kModRunning, {.args = {"-x"}, .in = ToolStdin::kNull, .parent_name = "bash"},
       false},
      {"agent at level 2", kModRunning,
       {.args = {"-x"}, .in = ToolStdin::kNull, .parent_name = "kvad", .parent_label = so_level2}, false},
      {"-xa is no agent mode", kModRunning, {.args = {"-xa"}, .in = ToolStdin::kNull, .parent_name = "kvad"}, false},
      {"-x later is no agent mode", kModRunning, {.args = {"a", "-x"}, .in = ToolStdin::kNull, .parent_name = "kvad"},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // After a not-loaded case env_.kmod is empty, so the next case loads the module again and puts
    // kSoLevel1 back on the test process before it sets the state. For example, "agent" after
    // "console, module not loaded, root" starts from the same label as the first case.
    if (c.module_state == kModNotLoaded) {
      env_.unload();
    } else {
      if (!env_.kmod) {
        env_.kmod.emplace(env_.fx);
        env_.label_self(kSoLevel1);
      }
      env_.kmod->set_state(c.module_state);
    }
    auto r = env_.run("frameprobe", c.call);
    if (c.runs) {
      // rfind with position 0 only matches at the start, so this checks that the output begins
      // with the probe's own line, not just that the line appears somewhere.
      EXPECT_EQ(r.out.rfind("ran with", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "frameprobe: Permission denied\n");
    }
  }
}

// Root at the console while the module is stopped: the read-only report
// tools let it in, every other framed tool, the listing tools included,
// refuses it; with the module running the officer's shell gets into each.
TEST_F(ToolFrame, RootAtTheConsoleWhileTheModuleIsStopped) {
  // An empty refusal means the tool must be let in; that is checked by its output starting with
  // the banner, since -v asks each tool for its version.
  struct Case {
    const char* tool;
    std::string refusal;  // empty: let in
  } cases[] = {
      {"auditlog", ""},
      {"loginnow", ""},
      {"secuserget", "secuserget: Permission denied\n"},
      {"rolelist", "rolelist: Permission denied\n"},
      {"killaclget", "killaclget: Permission denied\n"},
      {"flabelget", "Error: Permission denied\n"},
      {"secgroupget", "secgroupget: Permission denied\n"},
      {"aclpolicyget", "aclpolicyget: Permission denied\n"},
      {"cmdlistedit", "Error: Permission denied\n"},
      {"setuidaclget", "setuidaclget: Permission denied\n"},
      {"logintrail", "Error: Permission denied\n"},
  };
  const int sa = plabel_pack(kRoleSA, 1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The module is stopped before each tool and set running again after it, so every tool is
    // tried in both states with the same module.
    env_.kmod->set_state(kModStopped);
    auto r = env_.run(c.tool, ToolCall{.args = {"-v"}, .parent_label = sa});
    // This is the same banner layout that BannerAndExitStatus expects in full as "\n  frameprobe
    // v1.2.3\n\n", here matched only up to the version.
    const std::string banner = "\n  " + std::string(c.tool) + " v";
    if (c.refusal.empty()) {
      EXPECT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.refusal);
    }
    env_.kmod->set_state(kModRunning);
    r = env_.run(c.tool, ToolCall{.args = {"-v"}});
    EXPECT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
  }
}

// The agent logs the console's command itself: a tool it runs (-x) writes
// no entry of its own, so the change is logged once.
TEST_F(ToolFrame, ChangesAreLoggedAtTheConsoleOnlyNotInAgentMode) {
  // The first run is at the console and the second is in agent mode (-x, parent kvad). Exactly one
  // SecureLog line is expected, so the agent run must have written none.
  ASSERT_EQ(env_.run("frameprobe").status, 0);
  ASSERT_EQ(env_.run("frameprobe", ToolCall{.args = {"-x"}, .in = ToolStdin::kNull, .parent_name = "kvad"}).status,
            0);
  auto lines = env_.securelog_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The entry's leading fields are compared as fixed text, the program name must appear as a
  // tab-bounded field, and the last field must be the text the probe passed to result.
  EXPECT_EQ(lines[0].rfind("4\t0\t1\t", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\tframeprobe\t"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].rfind('\t') + 1), "ran with 0 arguments");
}

TEST_F(ToolFrame, WithoutSecureLogOptionsTheToolRunsUnlogged) {
  ::unlink(env_.fx.kv_path("conf", "kvopt.conf").c_str());
  auto r = env_.run("frameprobe");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ran with 0 arguments\n");
  EXPECT_TRUE(env_.securelog_lines().empty());
}

// Both cases share one environment in order: the first removes the file and the second writes it
// back without the needed line. Either way the run ends with status 1 before probe_options is
// reached, so "ran" never appears.
TEST_F(ToolFrame, NoInstallationRootEndsBeforeTheOptions) {
  struct Case {
    std::string reza;
    std::string out;
  } cases[] = {
      {"", "KORVANDEL: Cannot open /etc/.reza.\n"},
      {"KV_MODE WARNING\n", "KORVANDEL: Cannot get $KV_ROOT on /etc/.reza.\n"},
  };
  for (const auto& c : cases) {
    if (c.reza.empty()) {
      ::unlink(env_.fx.sys_path("/etc/.reza").c_str());
    } else {
      env_.fx.write_reza(c.reza);
    }
    auto r = env_.run("frameprobe");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("ran"), std::string::npos);
  }
}

TEST_F(ToolFrame, BannerAndExitStatus) {
  // An argument starting with 'v' makes probe_options call exit_with_banner(7), so the status
  // comes from that call and the version printed is kTool's 1.2.3.
  auto r = env_.run("frameprobe", {"v"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "\n  frameprobe v1.2.3\n\n");
  // A routine's -1 is status 255.
  EXPECT_EQ(env_.run("frameprobe", {"a", "b"}).status, 255);
}

// parse_number gives -1 for anything outside [lo, hi], for empty text, a sign, trailing
// characters, or a value too large for an int. Leading zeros are accepted, so "007" is 7.
TEST(ToolOptionValues, NumbersInRange) {
  struct Case {
    const char* text;
    int lo, hi, want;
  } cases[] = {
      {"1", 1, 10000, 1},         {"10000", 1, 10000, 10000}, {"10001", 1, 10000, -1}, {"0", 1, 10000, -1},
      {"", 1, 10000, -1},         {"-5", 1, 10000, -1},       {"5x", 1, 10000, -1},    {"99999999999", 1, 10000, -1},
      {"007", 0, 7, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::parse_number(c.text, c.lo, c.hi), c.want) << c.text;
  // errno is cleared first, so the check sees only what this call set on non-numeric text.
  errno = 0;
  tool::parse_number("abc", 0, 9);
  EXPECT_EQ(errno, lerr::kNotNumeric);
}

TEST(ToolOptionValues, PagesStartWhereTheyShould) {
  EXPECT_EQ(tool::page_first_row(3, 20), 40);  // rows 41 to 60
  EXPECT_EQ(tool::page_first_row(1, 50), 0);
  // The result is (page - 1) * size computed in 64 bits: 2147483646 * 10000 would overflow an int.
  EXPECT_EQ(tool::page_first_row(2147483647, 10000), int64_t{2147483646} * 10000);
}

// A field of outside text can neither split a row nor start the line the
// agent reads as the tool's error line.
TEST(ToolRows, OutsideTextIsMadeSafeForAField) {
  // Tab, newline, CR, DEL and '|' become '?'. An "error:" of any case has its colon replaced only
  // at the field's start, or right after a "korvandel: " prefix of any case. Bytes above 0x7f pass
  // through unchanged.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plain name", "plain name"},
      {"Error: boom", "Error? boom"},
      {"eRRoR:x", "eRRoR?x"},
      {"error:", "error?"},
      {"KORVANDEL: Error: x", "KORVANDEL: Error? x"},
      {"korvandel: ERROR:", "korvandel: ERROR?"},
      {"KORVANDEL: x", "KORVANDEL: x"},
      {"error", "error"},
      {" Error: x", " Error: x"},
      {"my Error: x", "my Error: x"},
      {"a|b|", "a?b?"},
      {"t\tn\nr\rd\x7f", "t?n?r?d?"},
      {"x\nError: y", "x?Error: y"},
      {"\xc7\xd1\xb1\xdb", "\xc7\xd1\xb1\xdb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::row_field(c.text), c.want) << c.text;
}

TEST(ToolRows, ARowIsOneLineTheAgentReadsWhole) {
  struct Case {
    std::string row, want;
  } cases[] = {
      {"a|1", "a|1\n"},
      {"error: x|1", "error? x|1\n"},
      {std::string(1022, 'r'), std::string(1022, 'r') + "\n"},
      // The agent reads 1023 characters at a time: a longer row would give
      // it a second line that starts wherever the first was cut.
      {std::string(1022, 'r') + "Error: x|1", std::string(1022, 'r') + "\n"},
  };
  // A row longer than 1022 characters is cut to 1022 plus a newline. In the last case the cut
  // drops the whole "Error: x|1" tail, so no second line can start with it.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    tool::print_row(c.row);
    // stdout is flushed before the capture ends, so text still in the buffer is counted.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want) << c.row.substr(0, 40);
  }
  ::testing::internal::CaptureStdout();
  // Formatted rows are held to the same limit: 2000 'h' plus "|7" comes out as 1022 characters and
  // a newline, 1023 in all.
  tool::print_rowf("%s|%d", std::string(2000, 'h').c_str(), 7);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.size(), 1023u);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace kv::test
