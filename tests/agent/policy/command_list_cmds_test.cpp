// The allowed-command and restricted-command list commands against the
// module stand-in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kv/kmod.h"
#include "kv/permitcmd.h"
#include "policy/permitcmd_cmds.h"
#include "policy_env.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

constexpr int kGetPermit = 1151, kAddPermit = 1152, kModPermit = 1153, kDelPermit = 1154;
constexpr int kDpGetPermit = 5071, kDpSetPermit = 5072;

class CommandListCmds : public test::PolicyTest {
 protected:
  // Creates an executable shell script prog<i> under the fixture's base directory and returns its
  // absolute path, so each entry names a real regular file; the same i rewrites the same file and
  // gives the same path.
  std::string program(int i) {
    const std::string p = fx_.base() + "/prog" + std::to_string(i);
    write_file(p, "#!/bin/sh\n", 0755);
    return p;
  }
};

// Add, modify, list, delete and distribution read-back run in one sequence, each step checking the
// list the step before it left.
TEST_F(CommandListCmds, AllowedCommandEditsAndList) {
  const std::string a = program(1), b = program(2);
  // Edit payloads are path:allow-role:new-role:new-level:new-category, as the refusal cases show
  // field by field; a trailing newline is accepted, and the next add shows it is not required.
  auto reply = run(do_add_permitcmd, kAddPermit, a + ":1:0:0:0\n");
  EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
  reply = run(do_add_permitcmd, kAddPermit, b + ":3:0:0:0");
  EXPECT_TRUE(reply.fin);
  reply = run(do_mod_permitcmd, kModPermit, a + ":2:0:0:0");
  EXPECT_TRUE(reply.fin);
  reply = run(do_get_permitcmd_list, kGetPermit);
  // Entries come back in insertion order, a with role 2 after the modify, each followed by two
  // empty colon fields.
  EXPECT_EQ(reply.data, a + ":2:0:0:0::\n" + b + ":3:0:0:0::\n");
  reply = run(do_del_permitcmd, kDelPermit, a + "\n");
  EXPECT_TRUE(reply.fin);
  reply = run(do_dp_tget_permitcmd, kDpGetPermit);
  // The distribution read-back starts with the entry count, 1 after a is deleted, and separates
  // fields with bars instead of colons, again ending in two empty fields.
  EXPECT_EQ(reply.data, "1\n" + b + "|3|0|0|0||\n");
}

TEST_F(CommandListCmds, AllowedCommandRefusals) {
  const std::string a = program(1);
  // Each case pairs a handler with a payload it must refuse and the exact reply text; modify and
  // delete of a fail because no earlier case added it.
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::string text;
  } cases[] = {
      {do_add_permitcmd, kAddPermit, "", "Cannot add a new command into allowed command list\n - Requested data is empty."},
      {do_add_permitcmd, kAddPermit, a + ":1:0:0", "Cannot add a new command into allowed command list\n - Invalid inquiry request."},
      {do_add_permitcmd, kAddPermit, a + ":1::0:0", "Cannot add a new command into allowed command list\n - Invalid New Role."},
      {do_add_permitcmd, kAddPermit, a + ":x:0:0:0", "Cannot add a new command into allowed command list\n - Invalid inquiry request."},
      {do_add_permitcmd, kAddPermit, a + "::0:0:0", "Cannot add a new command into allowed command list\n - Invalid Allow Role."},
      {do_add_permitcmd, kAddPermit, "/" + std::string(254, 'p') + ":1:0:0:0",
       "Cannot add a new command into allowed command list\n - Pathname is too long."},
      {do_add_permitcmd, kAddPermit, "rel:1:0:0:0",
       "Cannot add a new command into allowed command list\n - Command path is not absolute pathname."},
      {do_add_permitcmd, kAddPermit, a + ":1:0:9:0", "Cannot add a new command into allowed command list\n - Invalid New Level."},
      {do_add_permitcmd, kAddPermit, a + ":1:0:0:99",
       "Cannot add a new command into allowed command list\n - New Category is not Exist."},
      {do_mod_permitcmd, kModPermit, a + ":1:0:0:0",
       "Cannot modify a command in allowed command list\n -Command is not found in Allowed Command List"},
      {do_del_permitcmd, kDelPermit, a, "Cannot delete a command from allowed command list\n -Command is not found in Allowed Command List"},
  };
  // The 255-character path ("/" plus 254 'p') is refused as too long; four fields instead of five,
  // or a letter in a role field, give "Invalid inquiry request", while an empty field is named in
  // the reply.
  for (const auto& c : cases) {
    const auto reply = run(c.handler, c.id, c.payload);
    // ASSERT ends the loop at the first case that answers without text, so the comparison below
    // never reads an empty reply.
    ASSERT_TRUE(reply.text) << c.payload;
    EXPECT_EQ(reply.text->payload, c.text) << c.payload;
  }
}

TEST_F(CommandListCmds, AllowedCommandDistributionHoldsFifty) {
  // The first line is the entry count; each following line is
  // path|allow-role|new-role|level|category.
  std::string payload = "51\n";
  for (int i = 0; i < 51; ++i) payload += program(i) + "|1|0|0|0\n";
  const auto reply = run(do_dp_tset_permitcmd, kDpSetPermit, payload);
  EXPECT_EQ(result_, 0);
  // The request as a whole still succeeds, result_ 0; only prog50, the 51st line, comes back with
  // empty fields, an F marker and "Unknown Error", and the first 50 load.
  EXPECT_EQ(reply.data, "1\n" + fx_.base() + "/prog50|1|0|0|0|||F|Unknown Error\n");
  AllowedCommandList list{};
  ASSERT_EQ(permitcmd_read(&list), 0);
  EXPECT_EQ(list.count, 50);
  struct stat st {};
  ASSERT_EQ(::stat(data("permitcmd_file").c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so the check sees the saved file as read-only for
  // everyone, 0444.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // What was read out loads the same list again.
  const auto got = run(do_dp_tget_permitcmd, kDpGetPermit);
  // 51 lines are the count line plus the 50 held entries.
  ASSERT_EQ(test::lines_of(got.data).size(), 51u);
  // Setting the read-back text and reading again must give the same text, so the two formats
  // round-trip.
  const auto again = run(do_dp_tset_permitcmd, kDpSetPermit, got.data);
  EXPECT_TRUE(again.fin);
  EXPECT_EQ(run(do_dp_tget_permitcmd, kDpGetPermit).data, got.data);
  // A count that is no number changes nothing; 0 clears.
  auto r = run(do_dp_tset_permitcmd, kDpSetPermit, "x\n" + program(1) + "|1|0|0|0\n");
  ASSERT_TRUE(r.text);
  ASSERT_EQ(permitcmd_read(&list), 0);
  EXPECT_EQ(list.count, 50);
  // A count of 0 with no entries succeeds and empties the list.
  r = run(do_dp_tset_permitcmd, kDpSetPermit, "0\n");
  EXPECT_TRUE(r.fin);
  ASSERT_EQ(permitcmd_read(&list), 0);
  EXPECT_EQ(list.count, 0);
}

// Lines the list's own rules refuse (a level or a category that does not fit
// the new role) are listed, and never reach the module: module and file
// hold the same list afterwards.
TEST_F(CommandListCmds, AllowedCommandDistributionTakesWhatTheFileCanHold) {
  // a is added first so the test can show the distribution replaces the list rather than merging
  // into it: afterwards only b is held.
  const std::string a = program(1), b = program(2), c = program(3);
  ASSERT_TRUE(run(do_add_permitcmd, kAddPermit, a + ":1:0:0:0\n").fin);
  // Three lines for c carry a level or category that does not fit the new role; the line for b is
  // valid.
  const auto reply = run(do_dp_tset_permitcmd, kDpSetPermit,
                         "4\n" + c + "|1|1|3|0\n" + c + "|2|7|3|0\n" + c + "|2|6|0|0\n" + b + "|2|0|0|0\n");
  EXPECT_EQ(result_, 0);
  // result_ stays 0 though three lines come back as refused, each with its reason.
  EXPECT_EQ(reply.data, "3\n" + c + "|1|1|3|0|||F|Invalid New Level\n" + c + "|2|7|3|0|||F|Invalid New Category\n" +
                            c + "|2|6|0|0|||F|Invalid New Level\n");
  AllowedCommandList held{};
  ASSERT_EQ(_sys_get_permitcmd(held.entry, kPermitCmdMax), 1);
  EXPECT_EQ(std::string(held.entry[0].path), b);
  // The saved file has a three-line comment header and a blank line, then each entry as its path
  // on one line and its remaining fields colon-separated on the next.
  EXPECT_EQ(read_file(data("permitcmd_file")), "#\n# Allowed Commands List\n#\n\n" + b + "\n2:0:0:0\n");

  // All refused: both empty.
  const auto none = run(do_dp_tset_permitcmd, kDpSetPermit, "1\n" + c + "|1|1|3|0\n");
  // When every line is refused, module and file both end empty, the file keeping only its header.
  EXPECT_EQ(none.data, "1\n" + c + "|1|1|3|0|||F|Invalid New Level\n");
  EXPECT_EQ(_sys_get_permitcmd(held.entry, kPermitCmdMax), 0);
  EXPECT_EQ(read_file(data("permitcmd_file")), "#\n# Allowed Commands List\n#\n\n");
}

// The file cannot be written (a directory took its name): the failure is
// answered and the module keeps its old list.
TEST_F(CommandListCmds, AllowedCommandDistributionThatCannotBeSaved) {
  const std::string a = program(1), b = program(2);
  ASSERT_TRUE(run(do_add_permitcmd, kAddPermit, a + ":1:0:0:0\n").fin);
  ASSERT_EQ(::unlink(data("permitcmd_file").c_str()), 0);
  // Replacing the file with a directory of the same name makes the save fail while the path still
  // exists.
  ASSERT_EQ(::mkdir(data("permitcmd_file").c_str(), 0755), 0);
  const auto reply = run(do_dp_tset_permitcmd, kDpSetPermit, "1\n" + b + "|1|0|0|0\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Fail to set allowed command list from policy distribution.");
  // The reply carries the failure text and fin stays false.
  EXPECT_FALSE(reply.fin);
  AllowedCommandList held{};
  ASSERT_EQ(_sys_get_permitcmd(held.entry, kPermitCmdMax), 1);
  EXPECT_EQ(std::string(held.entry[0].path), a);

  // The module's list cannot be read first either: it could not be put
  // back, so the request changes nothing.
  constexpr int kGetPermitcmdOp = 62;
  kmod_->fail_next(kGetPermitcmdOp, EIO);
  const auto again = run(do_dp_tset_permitcmd, kDpSetPermit, "1\n" + b + "|1|0|0|0\n");
  ASSERT_TRUE(again.text);
  EXPECT_EQ(again.text->payload, "Fail to set allowed command list from policy distribution.");
  ASSERT_EQ(_sys_get_permitcmd(held.entry, kPermitCmdMax), 1);
  EXPECT_EQ(std::string(held.entry[0].path), a);
}

// An edit whose file cannot be written (a directory took its name) is
// answered with the edit's failure, and the module keeps its old list.
TEST_F(CommandListCmds, AllowedCommandEditsThatCannotBeSaved) {
  const std::string a = program(1), b = program(2);
  ASSERT_TRUE(run(do_add_permitcmd, kAddPermit, a + ":1:0:0:0\n").fin);
  ASSERT_EQ(::unlink(data("permitcmd_file").c_str()), 0);
  ASSERT_EQ(::mkdir(data("permitcmd_file").c_str(), 0755), 0);
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    const char* text;
  } cases[] = {
      {do_add_permitcmd, kAddPermit, b + ":1:0:0:0\n", "Fail to add a new command into allowed command list"},
      {do_mod_permitcmd, kModPermit, a + ":2:0:0:0\n", "Fail to modify a command in allowed command list"},
      {do_del_permitcmd, kDelPermit, a + "\n", "Fail to delete a command from allowed command list"},
  };
  // The directory stays in place through all three cases, so each edit fails at the save and must
  // leave a with role 1 in the module.
  for (const auto& k : cases) {
    const auto reply = run(k.handler, k.id, k.payload);
    ASSERT_TRUE(reply.text) << k.payload;
    EXPECT_EQ(reply.text->payload, k.text);
    EXPECT_FALSE(reply.fin);
    AllowedCommandList held{};
    ASSERT_EQ(_sys_get_permitcmd(held.entry, kPermitCmdMax), 1) << k.payload;
    EXPECT_EQ(std::string(held.entry[0].path), a);
    // exec_role still 1 shows the failed modify to role 2 never reached the module.
    EXPECT_EQ(held.entry[0].exec_role, 1);
  }
}

// permitcmd_error_text maps a code to its text; 0 and an unknown 1234 both fall back to "Unknown
// Error".
TEST_F(CommandListCmds, ErrorTexts) {
  EXPECT_STREQ(permitcmd_error_text(kPcmdNotRegular, 1), "Command is not regular file or not exist");
  EXPECT_STREQ(permitcmd_error_text(0, 1), "Unknown Error");
  EXPECT_STREQ(permitcmd_error_text(1234, 1), "Unknown Error");
  EXPECT_STREQ(permitcmd_error_text(10021, 1), "Pathname is too long");
}

}  // namespace
}  // namespace kv

#include "policy/rstcmd_cmds.h"

namespace kv {
namespace {

class RstCmds : public test::PolicyTest {
 protected:
  // A stand-in for the list tool that records its arguments, one per line,
  // and exits with status.
  void tool(int status, const std::string& output = "") {
    // The script writes each argument on its own line into args_, passes output through printf's
    // format string and exits with status, so a newline in output must be written as "\\n" for
    // printf to expand.
    write_file(fx_.kv_path("sbin", "cmdlistedit"),
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args_ + "\nprintf '" + output + "'\nexit " +
                   std::to_string(status) + "\n",
               0755);
  }
  // fx_ belongs to the base class, which is constructed before this member, so its base path is
  // ready here.
  std::string args_ = fx_.base() + "/tool-args";
};

TEST_F(RstCmds, DistributionWritesTheRecordFile) {
  auto reply = run(do_dp_tset_rstcmd, 5077, "2\nvi|1\nls|0\n");
  EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
  const std::string file = read_file(data("cmd_file"));
  // Two entries make 128 bytes, so each record is 64 bytes: the NUL-terminated name from offset 0
  // and the flag in the record's last byte, 63 for vi's 1 and 127 for ls's 0.
  ASSERT_EQ(file.size(), 128u);
  EXPECT_EQ(file.substr(0, 3), std::string("vi\0", 3));
  EXPECT_EQ(file[63], 1);
  EXPECT_EQ(file[127], 0);
  reply = run(do_dp_tget_rstcmd, 5076);
  EXPECT_EQ(reply.data, "2\nvi|1\nls|0\n");
  // Flags other than 1 store 0; a name too long and a line without its bar
  // are listed; the rest loads.
  reply = run(do_dp_tset_rstcmd, 5077, "5\nsh|2\nvim|\n" + std::string(64, 'n') + "|1\nbad\n");
  EXPECT_EQ(result_, 0);
  // A 64-character name is refused as too long and "bad" has no bar; both are listed, "bad" with
  // flag 0, while sh's flag 2 and vim's empty flag are stored as 0.
  EXPECT_EQ(reply.data, "2\n" + std::string(64, 'n') + "|1|F|Pathname is too long\nbad|0|F|Invalid inquiry request\n");
  EXPECT_EQ(run(do_dp_tget_rstcmd, 5076).data, "2\nsh|0\nvim|0\n");
}

// cmd_file can neither be read nor replaced (a directory took its name):
// the failure is answered, and the module keeps exactly the list it held.
TEST_F(RstCmds, DistributionThatCannotBeSaved) {
  RestrictedCommandEntry keep{};
  std::snprintf(keep.name, sizeof keep.name, "keepcmd");
  keep.flag = 1;
  ASSERT_EQ(_sys_load_rstcmd(&keep, 1), 0);
  // cmd_file becomes a directory, so it can be neither read nor replaced.
  ASSERT_EQ(::mkdir(data("cmd_file").c_str(), 0755), 0);
  for (const char* req : {"1\nnewcmd|1\n", "0\n"}) {
    const auto reply = run(do_dp_tset_rstcmd, 5077, req);
    ASSERT_TRUE(reply.text) << req;
    // Only the first line of the reply is compared; the clearing request's text lacks the trailing
    // period the other has.
    EXPECT_EQ(reply.text->payload.substr(0, reply.text->payload.find('\n')),
              "Fail to set restricted command list from policy distribution" + std::string(req[0] == '0' ? "" : "."))
        << req;
    const std::string dump = kmod_->dump();
    EXPECT_EQ(dump.find("newcmd"), std::string::npos) << req;
    // After either request, the clearing one included, the dump still shows keepcmd with flag 1
    // and no newcmd.
    EXPECT_NE(dump.find("'keepcmd' flag 1"), std::string::npos) << req << dump;
  }
}

TEST_F(RstCmds, DistributionNeedsTheModule) {
  kmod_.reset();
  auto reply = run(do_dp_tget_rstcmd, 5076);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload,
            "Cannot get restricted command list for policy distribution\n - Korvandel Security Module is not loaded.");
}

TEST_F(RstCmds, ToolCommandsPassTheNameAsOneArgument) {
  tool(0);
  // The first character is the flag, 1 becoming -f Y and 0 becoming -f N; the rest, spaces
  // included, reaches the tool as one argument after -a, -m or -d.
  auto reply = run(do_add_rstcmd, 362, "1foo -i");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(read_file(args_), "-x\n-a\nfoo -i\n-f\nY\n");
  reply = run(do_mod_rstcmd_en, 365, "0vi");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(read_file(args_), "-x\n-m\nvi\n-f\nN\n");
  reply = run(do_del_rstcmd, 363, "two words");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(read_file(args_), "-x\n-d\ntwo words\n");
  // 10049 & 0xff is 65, so the tool exits 65, which the add reports as the "exists" failure.
  tool(10049 & 0xff);
  reply = run(do_add_rstcmd, 362, "1vi");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Fail to add a restricted command into lists : RST CMD is exists.");
  // The tool's output is returned as the list reply unchanged.
  tool(0, "vi|1\\nls|0\\n");
  reply = run(do_get_rstcmd, 361);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "vi|1\nls|0\n");
  ::unlink(fx_.kv_path("sbin", "cmdlistedit").c_str());
  // With the tool removed, delete-all answers that the tool's path does not exist.
  reply = run(do_del_rstcmd_all, 364);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Command " + fx_.kv_path("sbin", "cmdlistedit") + " is not exist.");
  // tool_status_code turns exit status 59 into 10043 and 67 into 10051, each 9984 more, while 13
  // stays 13.
  EXPECT_EQ(tool_status_code(59), 10043);
  EXPECT_EQ(tool_status_code(67), 10051);
  EXPECT_EQ(tool_status_code(13), 13);
}

// A NUL inside a request would cut the name: the request is refused and the
// tool never runs. A C string's terminating NULs are no part of it.
TEST_F(RstCmds, ANulInsideTheRequestIsRefusedNeverCut) {
  tool(0);
  // Each payload holds a NUL; an empty args means the handler must refuse with the format message
  // and the tool must not run, otherwise the tool must run with exactly these args.
  const struct {
    CommandHandler handler;
    int id;
    std::string payload;
    std::string reply;  // "" when the tool runs with args
    std::string args;
  } cases[] = {
      {do_add_rstcmd, 362, std::string("1vi\0rm", 6), "Fail to add a restricted command into lists\n - Invalid request data format.", ""},
      {do_mod_rstcmd_en, 365, std::string("0vi\0rm", 6), "", ""},
      {do_del_rstcmd, 363, std::string("vi\0rm", 5), "", ""},
      {do_del_rstcmd, 363, std::string("vi\0\0", 4), "", "-x\n-d\nvi\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.payload);
    ::unlink(args_.c_str());
    // args_ is removed before each run, so its absence afterwards shows the tool did not run.
    auto reply = run(t.handler, t.id, t.payload);
    if (t.args.empty()) {
      ASSERT_TRUE(reply.text);
      EXPECT_NE(reply.text->payload.find("Invalid request data format."), std::string::npos) << reply.text->payload;
      // Only the add case checks the full text; modify and delete need only contain the format
      // message.
      if (!t.reply.empty()) {
        EXPECT_EQ(reply.text->payload, t.reply);
      }
      EXPECT_FALSE(std::filesystem::exists(args_));
      continue;
    }
    // "vi\0\0" loses its two trailing NULs and deletes vi.
    EXPECT_TRUE(reply.fin);
    EXPECT_EQ(read_file(args_), t.args);
  }
}

}  // namespace
}  // namespace kv
