// The label handlers against the module stand-in, with the real file-label
// tools where they are built and stand-ins for the outside programs.
#include "admin/label_cmds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/agentstate.h"
#include "e2e_wait.h"
#include "proc_wait.h"
#include "kv/kmod.h"
#include "kv/kmod_proto.h"
#include "kv/label.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/seams.h"
#include "toolcmd_fixture.h"
#include "user_swap.h"

namespace kv {
namespace {

using test::HandlerRun;
using test::Standin;

// Encodes v as four bytes, most significant first: 0x01020304 becomes the bytes 01 02 03 04.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A kill request is the pid and then the signal, each as four big-endian bytes, so it is always 8
// bytes long; the refusal test adds one byte to get a bad size.
std::string kill_request(uint32_t pid, uint32_t sig) { return be32(pid) + be32(sig); }

// A FileLabelRequest: level, category, subdirectory flag, path.
std::string label_request(int level, int cid, char flag, const std::string& path) {
  // Level and category each take two bytes, high byte first, and the subdirectory flag follows as
  // one character. For example, level 3, category 5 and flag '1' give the bytes 00 03 00 05 '1'.
  std::string r = {static_cast<char>(level >> 8), static_cast<char>(level), static_cast<char>(cid >> 8),
                   static_cast<char>(cid), flag};
  // The path ends with one NUL. A path that already holds a NUL keeps it, so the handler sees a
  // NUL before the last byte; the refusal cases depend on this.
  return r + path + '\0';
}

// The chain runs from the root down to the category itself, and depth is its length minus one, so
// the root's chain {1} gives depth 0. The chain must hold at least the category itself. The name
// "catN" is what the log checks, as in "Category=cat5".
MlsCategoryEntry category(int cid, int type, std::vector<uint8_t> chain) {
  MlsCategoryEntry m{};
  m.cid = cid;
  m.depth = static_cast<int8_t>(chain.size() - 1);
  m.type = static_cast<uint8_t>(type);
  std::snprintf(m.name, sizeof m.name, "cat%d", cid);
  std::copy(chain.begin(), chain.end(), m.chain);
  return m;
}

// ROOT, System Admins, 5 under System Admins, 6 an ordinary category.
void load_categories() {
  // The entries have types 3, 2, 2 and 1. Category 5's chain passes through 2, and category 6
  // hangs directly under the root.
  const MlsCategoryEntry cats[] = {category(1, 3, {1}), category(2, 2, {1, 2}), category(5, 2, {1, 2, 5}),
                                   category(6, 1, {1, 6})};
  // The count 4 must match the array above.
  ASSERT_EQ(_sys_load_mc(cats, 4), 0);
  // The tools may read the category file rather than the module.
  ASSERT_GE(mcdb_write_file(cats, 4), 0);
}

// The fixture provides what the tests use: standin, call, fx, log, install_tool, and the pair_ and
// tools_ members.
class LabelCmds : public test::ToolCmdTest {};

// ---- GET_FILES ------------------------------------------------------------------

TEST_F(LabelCmds, OneFileRowDescribesTheFileAndItsLabel) {
  standin("sbin", "flabelget");
  const std::string labelled = fx().base() + "/secret";
  test::write_file(labelled, "12345", 0640);
  // The expected row shows type SO, level 2 and category 6. The second argument, 1, shows as the
  // 'e' mark after the mode string.
  ASSERT_EQ(_sys_flabelset(labelled.c_str(), flabel_pack(kFileTypeSO, 1, 2, 6)), 0);
  const std::string link = fx().base() + "/link";
  // The link's size field is the length of its text: "/etc/passwd" is 11 bytes.
  ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);

  // lstat describes the link itself rather than its target, matching the link's expected row.
  auto stat_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  };
  const struct stat pw = stat_of("/etc/passwd");
  const struct stat sec = stat_of(labelled);
  const struct stat ln = stat_of(link);
  const std::string mtime_pw = std::to_string(pw.st_mtime);
  struct Case {
    std::string path;
    std::string row;
  };
  // Each row has eleven fields: name, mode with mark, links, owner, group, type, level, category,
  // size, mtime, and the name as shown. Unlabelled files read UX|0|0. For a device, the size field
  // holds major,minor, so /dev/null gives 1,3.
  const Case cases[] = {
      {"/etc/passwd", "/etc/passwd|-rw-r--r-- |1|root|root|UX|0|0|" + std::to_string(pw.st_size) + "|" + mtime_pw +
                          "|/etc/passwd\n"},
      {"/dev/null", "/dev/null|crw-rw-rw- |1|root|root|UX|0|0|1,3|" + std::to_string(stat_of("/dev/null").st_mtime) +
                        "|/dev/null\n"},
      {labelled, labelled + "|-rw-r-----e|1|root|root|SO|2|6|5|" + std::to_string(sec.st_mtime) + "|" + labelled + "\n"},
      {link, link + "|lrwxrwxrwx |1|root|root|UX|0|0|11|" + std::to_string(ln.st_mtime) + "|" + link + " -> /etc/passwd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A leading '-' in the payload asks for one file's row rather than a directory listing.
    const HandlerRun run = call(do_get_files, kCmdGetFiles, "-" + c.path);
    EXPECT_EQ(run.result, 1);
    EXPECT_TRUE(run.reply.fin);
    ASSERT_EQ(run.reply.fragments.size(), 1u) << run.text();
    EXPECT_EQ(run.reply.fragments[0].cmd_id, static_cast<uint32_t>(kCmdGetFiles));
    EXPECT_EQ(run.reply.data, c.row);
  }
}

// A user swaps its file for a link to a labelled file outside once the
// handler has examined it: the row describes the file examined, and shows
// no label of the file outside.
TEST_F(LabelCmds, OneFileRowIsOfTheFileExamined) {
  // The stop point requested below only takes effect when the test seams are compiled in.
  ASSERT_TRUE(test_seams_built());
  standin("sbin", "flabelget");
  // The walk user owns home and mine, so that user may rename and replace mine while the handler
  // is stopped. The outside file stays root's and carries an SO label.
  const std::string home = fx().base() + "/home", mine = home + "/mine", outside = fx().base() + "/secret";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  test::write_file(mine, "12345", 0644);
  test::write_file(outside, "x", 0600);
  ASSERT_EQ(_sys_flabelset(outside.c_str(), flabel_pack(kFileTypeSO, 0, 2, 6)), 0);
  for (const std::string& p : {home, mine}) ASSERT_EQ(::lchown(p.c_str(), test::kWalkUser, test::kWalkUser), 0);
  struct stat st {};
  // The status is taken before the swap, so the expected mtime is that of the file the handler
  // examines.
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);

  const std::string payload = "-" + mine;
  // The handler runs in a child process, so this process can see it stop, change the file under
  // it, and let it go on.
  const pid_t agent = ::fork();
  if (agent == 0) {
    ::setenv("KV_TEST_STOP_AT", "get_files_examined", 1);
    CommandPacket packet;
    packet.cmd_id = kCmdGetFiles;
    packet.length = static_cast<int32_t>(payload.size());
    // The packet carries the payload without a terminating NUL; the length field says where it
    // ends.
    std::copy(payload.begin(), payload.end(), packet.data.begin());
    ::_exit(do_get_files(pair_.agent, packet, ctx_) == 1 ? 0 : 1);
  }
  int status = 0;
  // This waits until the child has stopped, not exited.
  ASSERT_TRUE(test::child_within(agent, "the handler's stop", &status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  // As the walk user, the file is renamed to mine.moved, and a link to the labelled outside file
  // takes its place.
  EXPECT_TRUE(test::user_swaps_for_link(test::kWalkUser, mine, mine + ".moved", outside));
  ::kill(agent, SIGCONT);
  // The reply is read before the child is reaped. The child exits 0 only if the handler returned
  // 1.
  const test::ConsoleReply reply = pair_.console->read_reply();
  ASSERT_TRUE(test::child_within(agent, "the handler's end", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The row still describes a plain 5-byte file with mode 0644, owner 4321 shown as a number, and
  // UX|0|0. It is neither the link nor the outside file's SO label.
  EXPECT_EQ(reply.data, mine + "|-rw-r--r-- |1|4321|4321|UX|0|0|5|" + std::to_string(st.st_mtime) + "|" + mine + "\n");
}

TEST_F(LabelCmds, FileLabelMarkTellsAPlainLabelFromAnEncryptionFolder) {
  struct stat st {};
  // The sticky bit shows as 't', and a labelled entry whose second label argument is 0 gets the
  // '+' mark.
  st.st_mode = S_IFDIR | 01777;
  st.st_nlink = 3;
  st.st_uid = 4321;  // no account
  st.st_gid = 0;
  // Owner 4321 has no account, so it shows as a number; group 0 shows as root. Size and mtime are
  // 0 because the stat was zero-filled.
  EXPECT_EQ(file_info_line("/d", st, flabel_pack(kFileTypeMU, 0, 3, 9), ""),
            "/d|drwxrwxrwt+|3|4321|root|MU|3|9|0|0|/d\n");
  // Mode 04750 shows as rwsr-x---. Label 0 gives UX|0|0 and a blank mark.
  st.st_mode = S_IFREG | 04750;
  EXPECT_EQ(file_info_line("/f", st, 0, ""), "/f|-rwsr-x--- |3|4321|root|UX|0|0|0|0|/f\n");
  // A cut row keeps its newline: the next row never runs onto it.
  const std::string longest = file_info_line(std::string(9000, 'a'), st, 0, "");
  EXPECT_EQ(longest, std::string(8190, 'a') + "\n");
}

// A link's text, its name and the owner's name are outside text: each stays
// in its field, and no line of the reply can pass for the agent's own.
TEST_F(LabelCmds, OneFileRowKeepsOutsideTextInItsFields) {
  standin("sbin", "flabelget");
  // The '|' in the directory name, the tab in the link name, and the link text's '|', newline and
  // CR must not split fields or lines.
  const std::string dir = fx().base() + "/odd|dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string link = dir + "/l\tk";
  ASSERT_EQ(::symlink("a|b\nError: forged|1|2\r", link.c_str()), 0);
  struct stat ln {};
  ASSERT_EQ(::lstat(link.c_str(), &ln), 0);
  const HandlerRun run = call(do_get_files, kCmdGetFiles, "-" + link);
  EXPECT_EQ(run.result, 1);
  ASSERT_EQ(run.reply.fragments.size(), 1u) << run.text();
  // Each such byte is shown as '?', in the name and in the link text alike.
  const std::string shown = fx().base() + "/odd?dir/l?k";
  EXPECT_EQ(run.reply.data, shown + "|lrwxrwxrwx |1|root|root|UX|0|0|" + std::to_string(ln.st_size) + "|" +
                                std::to_string(ln.st_mtime) + "|" + shown + " -> a?b?Error: forged?1?2?\n");
  // Exactly ten separators means every '|' in the row is one the handler put there, and the single
  // newline is the row's own.
  EXPECT_EQ(std::count(run.reply.data.begin(), run.reply.data.end(), '|'), 10);
  EXPECT_EQ(std::count(run.reply.data.begin(), run.reply.data.end(), '\n'), 1);
}

TEST_F(LabelCmds, GetFilesRefusals) {
  struct Case {
    std::string payload;
    std::string text;
    int result;
  };
  // No file by this name is created.
  const std::string missing = fx().base() + "/nothing";
  // An empty payload and a lone "-" are both refused as empty. A 4096-byte single-file path is
  // refused as too long.
  const Case cases[] = {
      {"", "Directory path is empty.", -1},
      {"-", "Directory path is empty.", -1},
      {"-" + missing, "Fail to get file lists - '" + missing + "' is not exist.", -1},
      {"-" + std::string(4096, 'a'), "Fail to get file lists : Pathname is too long.", -1},
      // A NUL inside would cut the path there and list another directory.
      {std::string("/etc\0/x", 7), "Fail to get file lists : Invalid request data format.", -1},
      {std::string("-/etc\0/x", 8), "Fail to get file lists : Invalid request data format.", -1},
  };
  {
    const HandlerRun run = call(do_get_files, kCmdGetFiles, "/etc");
    EXPECT_EQ(run.text(), "Fail to get file lists - Command " + fx().kv_path("sbin", "flabelget") + " -x is not exist.");
    EXPECT_EQ(run.result, -1);
    EXPECT_NE(log().find("Command " + fx().kv_path("sbin", "flabelget") + " -x is not exst."), std::string::npos);
  }
  // From here on, the program exists, so each case's refusal comes from checking the payload.
  standin("sbin", "flabelget");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    const HandlerRun run = call(do_get_files, kCmdGetFiles, c.payload);
    EXPECT_EQ(run.text(), c.text);
    EXPECT_EQ(run.result, c.result);
  }
}

// The directory is one argument, whatever it holds, and the listing goes
// to the console as the tool printed it.
TEST_F(LabelCmds, DirectoryListingPassesTheNameWhole) {
  const Standin tool = standin("sbin", "flabelget");
  tool.prints("-rw-r--r--|1|root|root|UX|0|0|3|1700000000|a\n");
  // Shell metacharacters in the directory name must reach the tool as one argument after -x, not
  // be run.
  const HandlerRun run = call(do_get_files, kCmdGetFiles, "/tmp/x; rm -rf y $(z)");
  EXPECT_EQ(run.result, 1);
  EXPECT_TRUE(run.reply.fin);
  EXPECT_EQ(run.reply.data, "-rw-r--r--|1|root|root|UX|0|0|3|1700000000|a\n");
  EXPECT_EQ(tool.args(), (std::vector<std::string>{"-x", "/tmp/x; rm -rf y $(z)"}));

  // forget clears the record of earlier runs, so ran() below reflects only the next call.
  tool.forget();
  // A 1101-byte directory path is refused before the tool is started.
  const HandlerRun too_long = call(do_get_files, kCmdGetFiles, "/" + std::string(1100, 'd'));
  EXPECT_EQ(too_long.text(), "Fail to get file lists : Pathname is too long.");
  EXPECT_FALSE(tool.ran());
}

TEST_F(LabelCmds, DirectoryListingByTheRealTool) {
  // The test needs the real tool and is skipped where it is not built.
  if (!install_tool("flabelget")) GTEST_SKIP() << "flabelget is not built here";
  const std::string dir = fx().base() + "/dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  test::write_file(dir + "/f", "abc");
  // The file holds 3 bytes, so its row carries |SA|4|2|3|: type, level, category, size.
  ASSERT_EQ(_sys_flabelset((dir + "/f").c_str(), flabel_pack(kFileTypeSA, 0, 4, 2)), 0);
  const HandlerRun run = call(do_get_files, kCmdGetFiles, dir);
  EXPECT_EQ(run.result, 1) << run.text();
  EXPECT_TRUE(run.reply.fin);
  EXPECT_NE(run.reply.data.find("|SA|4|2|3|"), std::string::npos) << run.reply.data;
}

// ---- SET_FILES / CLR_FILES ------------------------------------------------------

TEST_F(LabelCmds, SetAndClearBuildTheToolsArguments) {
  const Standin tool = standin("sbin", "flabelset");
  // The blank in the path checks that the path stays one argument.
  const std::string path = fx().base() + "/a b";
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::vector<std::string> args;
    std::string logged;
  };
  // Quotes around the path are removed, flag '1' adds -R, and any other flag ('0', 'x') leaves it
  // out. Clearing ignores level and category and passes only -x -r. Category 5 is not loaded here,
  // so the set log reads Category=Unknown.
  const Case cases[] = {
      {do_set_files, kCmdSetFiles, label_request(3, 5, '1', "\"" + path + "\""),
       {"-x", "-l", "3", "-c", "5", "-R", path},
       "Set Security Label of File [" + path + "] with [Category=Unknown, Level=3, SubDir=Y]."},
      {do_set_files, kCmdSetFiles, label_request(0, 1, '0', path), {"-x", "-l", "0", "-c", "1", path},
       "SubDir=N]."},
      {do_clr_files, kCmdClrFiles, label_request(7, 99, '1', path), {"-x", "-r", "-R", path},
       "Cleared the security label of [" + path + "] [SubDir=TRUE]."},
      {do_clr_files, kCmdClrFiles, label_request(7, 99, 'x', "\"" + path + "\""), {"-x", "-r", path},
       "[SubDir=FALSE]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    tool.forget();
    const HandlerRun run = call(c.handler, c.id, c.payload);
    EXPECT_EQ(run.result, 1) << run.text();
    EXPECT_TRUE(run.reply.fin);
    EXPECT_EQ(tool.args(), c.args);
    // Some cases check only the tail of the log line.
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
}

TEST_F(LabelCmds, SetAndClearFailures) {
  const Standin tool = standin("sbin", "flabelset");
  struct Case {
    CommandHandler handler;
    int id;
    // An empty exit also means the tool must not run, because the handler refuses first.
    std::string exit;  // "" runs nothing
    std::string path;
    std::string text;
    int result;
  };
  // 1001 bytes is too long for both handlers.
  const std::string too_long(1001, 'p');
  const Case cases[] = {
      {do_set_files, kCmdSetFiles, "1", "/x", "Fail to set the label of file : Operation not permitted", -1},
      {do_set_files, kCmdSetFiles, "kill", "/x",
       "Fail to set the label of file : Check Filepath, Security Level or Category Range.", 0},
      {do_set_files, kCmdSetFiles, "", too_long, "Fail to set the label of file : Pathname is too long.", -1},
      // The tool would read it as its options.
      {do_set_files, kCmdSetFiles, "", "-r", "Fail to set the label of file : Invalid request data format.", -1},
      {do_set_files, kCmdSetFiles, "", "\"-R --help\"", "Fail to set the label of file : Invalid request data format.", -1},
      {do_clr_files, kCmdClrFiles, "", "-l", "Cannot clear security label on file -l : Invalid request data format.", -1},
      {do_clr_files, kCmdClrFiles, "2", "/x", "Fail to clear the label of file : No such file or directory.", -1},
      {do_clr_files, kCmdClrFiles, "kill", "/x",
       "Fail to clear the label of file : Please Check System or Module Status.", 0},
      {do_clr_files, kCmdClrFiles, "", too_long,
       "Cannot clear security label on file " + too_long + " : Pathname is too long.", -1},
      // Cut at the NUL, the path would name another file.
      {do_set_files, kCmdSetFiles, "", std::string("/x\0/y", 5), "Fail to set the label of file : Invalid request data format.", -1},
      {do_clr_files, kCmdClrFiles, "", std::string("/x\0/y", 5),
       "Cannot clear security label on file /x?/y : Invalid request data format.", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tool.forget();
    if (!c.exit.empty()) tool.exits(c.exit);
    // Every case uses level 1, category 1 and flag '0', so only the path and the tool's exit
    // differ.
    const HandlerRun run = call(c.handler, c.id, label_request(1, 1, '0', c.path));
    EXPECT_EQ(run.text(), c.text);
    EXPECT_EQ(run.result, c.result);
    // The tool must run only in the cases that give it an exit.
    EXPECT_EQ(tool.ran(), !c.exit.empty());
  }
  ::unlink(fx().kv_path("sbin", "flabelset").c_str());
  const HandlerRun run = call(do_clr_files, kCmdClrFiles, label_request(1, 1, '0', "/x"));
  EXPECT_EQ(run.text(),
            "Fail to clear the label of file - Command " + fx().kv_path("sbin", "flabelset") + " -x -r is not exist.");
  EXPECT_NE(log().find("[CLEAR_FILES"), std::string::npos);
}

// A tree's label change works as long as the tree is large: one still
// making progress at the program deadline (lowered here) runs to its end;
// one hung in a wait still ends, and the console is told it was the
// deadline, not the path.
TEST_F(LabelCmds, ATreesLabelChangeRunsWhileItMakesProgress) {
  constexpr int kDeadlineMs = 1000;  // a window a loaded machine still sees work in
  const std::string done = fx().base() + "/labelled";
  const std::string tool = fx().kv_path("sbin", "flabelset");
  // 30 entries, one every 150 ms: four deadlines' work, always progressing.
  const std::string steady = "#!/bin/sh\ni=0\nwhile [ $i -lt 30 ]; do echo $i >> " + done +
                             "; sleep 0.15; i=$((i+1)); done\nexit 0\n";
  // The same work done by a child while the program itself only waits.
  const std::string in_child = "#!/bin/sh\n(i=0\nwhile [ $i -lt 30 ]; do echo $i >> " + done +
                               "; sleep 0.15; i=$((i+1)); done)\nexit 0\n";
  // exec replaces the shell with a long sleep, so nothing is ever appended.
  const std::string hung = "#!/bin/sh\nexec sleep 600\n";
  const std::string timed_out = std::string(" : ") + std::strerror(ETIMEDOUT) + ".";
  struct Case {
    const char* name;
    CommandHandler handler;
    int id;
    const std::string& script;
    // Each case holds a reference to one of the scripts above, which outlive the array.
    std::string text;  // "" : FIN
    int result;
  };
  const Case cases[] = {
      {"set, steady", do_set_files, kCmdSetFiles, steady, "", 1},
      {"clear, steady", do_clr_files, kCmdClrFiles, steady, "", 1},
      {"set, steady in a child", do_set_files, kCmdSetFiles, in_child, "", 1},
      {"set, hung", do_set_files, kCmdSetFiles, hung, "Fail to set the label of file" + timed_out, 0},
      {"clear, hung", do_clr_files, kCmdClrFiles, hung, "Fail to clear the label of file" + timed_out, 0},
  };
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", std::to_string(kDeadlineMs).c_str(), 1);
  // The console's read timeout is raised because the steady cases answer only after all 30
  // appends.
  pair_.console->set_timeout(120);  // the reply comes once the tree is labelled
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(done.c_str());
    test::write_file(tool, c.script, 0755);
    // Flag '1' asks for the whole tree under the base directory.
    const HandlerRun run = call(c.handler, c.id, label_request(1, 1, '1', fx().base()));
    if (c.text.empty()) {
      EXPECT_TRUE(run.reply.fin) << run.text();
      std::string all;
      // The expected file is "0\n1\n...29\n", every append in order.
      for (int i = 0; i < 30; ++i) all += std::to_string(i) + "\n";
      EXPECT_EQ(test::read_file(done), all) << "the tree was labelled whole";
    } else {
      // A hung tool ends with result 0 and the timeout text, not a path error.
      EXPECT_EQ(run.text(), c.text);
    }
    EXPECT_EQ(run.result, c.result);
  }
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
}

// The real tool labels a tree through directory walks, status looks and
// label calls to the module, none of which reads or writes a file: with the
// module slow (each label call 150 ms) the tree takes several deadlines
// (lowered here), and the change runs while it labels, to every entry,
// answered done; so does the clear.
TEST_F(LabelCmds, ATreeWhoseLabellingTakesSeveralDeadlinesIsLabelledWhole) {
  if (!install_tool("flabelset")) GTEST_SKIP() << "flabelset is not built here";
  // Loading categories makes category 5 exist for the real tool.
  load_categories();
  constexpr int kDeadlineMs = 1000;  // a window a loaded machine still sees work in
  constexpr int kCallMs = 150;
  const std::string tree = fx().base() + "/tree";
  // The tree itself, 4 directories and 24 files make 29 entries.
  std::vector<std::string> entries = {tree};
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  for (int d = 0; d < 4; ++d) {
    const std::string dir = tree + "/d" + std::to_string(d);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    entries.push_back(dir);
    for (int f = 0; f < 6; ++f) {
      entries.push_back(dir + "/f" + std::to_string(f));
      test::write_file(entries.back(), "x");
    }
  }
  // 29 entries of 150 ms each: more than four deadlines of label calls.
  static_assert(29 * kCallMs > 4 * kDeadlineMs);
  struct Case {
    const char* name;
    CommandHandler handler;
    int id;
    int level, cid;  // what every entry is to hold after it
  };
  const Case cases[] = {
      {"set", do_set_files, kCmdSetFiles, 3, 5},
      {"clear", do_clr_files, kCmdClrFiles, 0, 0},
  };
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", std::to_string(kDeadlineMs).c_str(), 1);
  pair_.console->set_timeout(120);  // the reply comes once the tree is labelled
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slowdown applies to both cases and is reset right after each call, so the label reads
    // below are not slowed.
    tools_.kmod->slow(kmod_op::kFlabelSet, kCallMs);
    // Clearing gets the same request; it ignores level 3 and category 5 and leaves both at 0.
    const HandlerRun run = call(c.handler, c.id, label_request(3, 5, '1', tree));
    tools_.kmod->slow(kmod_op::kFlabelSet, 0);
    EXPECT_TRUE(run.reply.fin) << run.text();
    EXPECT_EQ(run.result, 1);
    for (const std::string& e : entries) {
      const int label = _sys_flabelget(e.c_str());
      // Here the level is taken from bits 8–10 and the category from bits 0–6 of the module's
      // label.
      EXPECT_EQ((label >> 8) & 7, c.level) << e;
      EXPECT_EQ(label & 0x7f, c.cid) << e;
    }
  }
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
}

TEST_F(LabelCmds, SetFilesLabelsAPathWithABlankThroughTheRealTool) {
  if (!install_tool("flabelset")) GTEST_SKIP() << "flabelset is not built here";
  load_categories();
  const std::string path = fx().base() + "/a b";
  test::write_file(path, "x");
  // The quoted path with a blank is labelled through the real tool. With the categories loaded,
  // the log names cat5.
  HandlerRun run = call(do_set_files, kCmdSetFiles, label_request(3, 5, '0', "\"" + path + "\""));
  ASSERT_EQ(run.result, 1) << run.text();
  EXPECT_TRUE(run.reply.fin);
  const int label = _sys_flabelget(path.c_str());
  EXPECT_EQ(flabel_level(label), 3);
  EXPECT_EQ(flabel_cid(label), 5);
  EXPECT_NE(log().find("with [Category=cat5, Level=3, SubDir=N]."), std::string::npos);

  run = call(do_clr_files, kCmdClrFiles, label_request(0, 0, '0', path));
  ASSERT_EQ(run.result, 1) << run.text();
  // After clearing, the level and category bits (mask 0x7ff) are all zero.
  EXPECT_EQ(_sys_flabelget(path.c_str()) & 0x7ff, 0);
}

// ---- GET_PS ----------------------------------------------------------------------

TEST_F(LabelCmds, ProcessListComesFromTheInstallationsProgram) {
  // Without the program, the reply names it with its -x -e -f arguments, and the result is -1.
  HandlerRun run = call(do_get_ps, kCmdGetPs);
  EXPECT_EQ(run.text(), "Command " + fx().kv_path("bin", "proclist") + " -x -e -f is not exist.");
  EXPECT_EQ(run.result, -1);

  const Standin proclist = standin("bin", "proclist");
  // The handler passes the program's output to the console unchanged.
  proclist.prints("root|1|0|init\nroot|2|0|kthreadd\n");
  run = call(do_get_ps, kCmdGetPs);
  EXPECT_EQ(run.result, 1);
  EXPECT_TRUE(run.reply.fin);
  EXPECT_EQ(run.reply.data, "root|1|0|init\nroot|2|0|kthreadd\n");
  EXPECT_EQ(proclist.args(), (std::vector<std::string>{"-x", "-e", "-f"}));
  EXPECT_NE(log().find("Successfully sent process lists."), std::string::npos);
}

// ---- KILL_PS -----------------------------------------------------------------------

TEST_F(LabelCmds, KillSendsAnAllowedSignal) {
  test::NamedProcess child(fx(), "sleeper");
  // Signal 15 is one the handler lets through.
  const HandlerRun run = call(do_kill_ps, kCmdKillPs, kill_request(static_cast<uint32_t>(child.pid()), 15));
  EXPECT_EQ(run.result, 1) << run.text();
  EXPECT_TRUE(run.reply.fin);
  int status = 0;
  // The child must end from SIGTERM itself, proving the handler delivered the signal.
  ASSERT_TRUE(test::wait_child(child.pid(), &status, 0, 30000, "the process's end by the signal"));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The log line names the sender, the signal and the pid.
  EXPECT_NE(log().find("ZUV [10.0.0.9] sends a KILL Signal 15 to process " + std::to_string(child.pid()) + "."),
            std::string::npos);
}

TEST_F(LabelCmds, KillRefusesTheAgentsOwnProcessesAndGroupValues) {
  test::NamedProcess listener(fx(), "kvad");
  test::NamedProcess bystander(fx(), "sleeper");
  // Marking the listener as the daemon makes its pid one of the agent's own.
  agent_state().daemon_pid = listener.pid();
  struct Case {
    uint32_t pid;
    uint32_t sig;
    std::string text;
    int result;
  };
  // Every refusal of a protected target has this one text.
  auto refused = [](uint32_t pid) {
    return "Fail to send signal to process [PID=" + std::to_string(pid) + "] : Cannot send signal to KorManager.";
  };
  const auto l = static_cast<uint32_t>(listener.pid());
  // The refused targets are the listener, this test process, its parent, pid 1, and 0, 0xFFFFFFFF
  // and 0x80000000. As a pid_t, the last three are the caller's group, every process, and a
  // negative group value. These refusals give result 0. Signal 2 to an ordinary process is refused
  // as not allowed, with result -1.
  const Case cases[] = {
      {l, 15, refused(l), 0},
      {static_cast<uint32_t>(::getpid()), 9, refused(static_cast<uint32_t>(::getpid())), 0},
      {static_cast<uint32_t>(::getppid()), 1, refused(static_cast<uint32_t>(::getppid())), 0},
      {0, 15, refused(0), 0},
      {1, 15, refused(1), 0},
      {0xFFFFFFFFu, 9, refused(0xFFFFFFFFu), 0},
      {0x80000000u, 9, refused(0x80000000u), 0},
      {static_cast<uint32_t>(bystander.pid()), 2,
       "Fail to send signal to process [PID=" + std::to_string(bystander.pid()) + "] : Invalid signal (Unallowed).",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const HandlerRun run = call(do_kill_ps, kCmdKillPs, kill_request(c.pid, c.sig));
    EXPECT_EQ(run.text(), c.text);
    EXPECT_EQ(run.result, c.result);
  }
  // The attempt on the listener is logged even though it was refused.
  EXPECT_NE(log().find("Attempt to send signal 15 to KorManager [PID = " + std::to_string(l) + "]."),
            std::string::npos);
  // Ended now: a signal sent before would have ended them first.
  EXPECT_EQ(listener.end(), SIGKILL) << "the listener was signalled";
  EXPECT_EQ(bystander.end(), SIGKILL) << "the bystander was signalled";

  // Nine bytes is not the request's size, so it is refused with result 0.
  const HandlerRun bad = call(do_kill_ps, kCmdKillPs, kill_request(l, 15) + "x");
  EXPECT_EQ(bad.text(), "Invalid size of data structure (Internel Error)");
  EXPECT_EQ(bad.result, 0);
}

// ---- SET_PS / CLEAR_PS ---------------------------------------------------------------

TEST_F(LabelCmds, RoleFollowsCategoryTypeAndOwner) {
  struct Case {
    uid_t owner;
    int cid;
    int level;
    int type;
    int role;
  };
  // Each case is owner, category, level, category type and role. Type 3 gives SO for root and MSO
  // otherwise, and type 2 gives SA or MSA. Type 1, or a level above 0, gives MU. Otherwise the
  // role is UXR for root and UX for others.
  const Case cases[] = {
      {0, 0, 0, 0, kRoleUXR}, {100, 0, 0, 0, kRoleUX}, {0, 0, 3, 0, kRoleMU},  {100, 0, 3, 0, kRoleMU},
      {0, 1, 0, 3, kRoleSO},  {100, 1, 1, 3, kRoleMSO}, {0, 5, 0, 2, kRoleSA}, {100, 5, 2, 2, kRoleMSA},
      {0, 6, 0, 0, kRoleUXR}, {100, 6, 0, 0, kRoleUX},  {0, 6, 0, 1, kRoleMU}, {100, 6, 4, 1, kRoleMU},
  };
  for (const Case& c : cases)
    EXPECT_EQ(process_role_for(c.owner, c.cid, c.level, c.type), c.role) << c.owner << " " << c.cid << " " << c.type;
}

TEST_F(LabelCmds, SetAndClearAProcessLabel) {
  load_categories();
  test::NamedProcess child(fx(), "worker");
  const std::string pid = std::to_string(child.pid());
  // The child runs as this test's user, so the expected role depends on whether that user is root.
  const int uxr_or_ux = ::getuid() == 0 ? kRoleUXR : kRoleUX;
  const int sa_or_msa = ::getuid() == 0 ? kRoleSA : kRoleMSA;
  struct Case {
    std::string payload;
    int label;
  };
  // The payload is pid|category|level, and anything after the level, such as a newline or an extra
  // field, is ignored. plabel_pack takes role, level and category.
  const Case cases[] = {
      {pid + "|0|0", plabel_pack(uxr_or_ux, 0, 0)},
      {pid + "|0|3\ntrailing", plabel_pack(kRoleMU, 3, 0)},
      {pid + "|5|2", plabel_pack(sa_or_msa, 2, 5)},
      {pid + "|6|4|extra", plabel_pack(kRoleMU, 4, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const HandlerRun run = call(do_set_ps, kCmdSetPs, c.payload);
    EXPECT_EQ(run.result, 1) << run.text();
    EXPECT_TRUE(run.reply.fin);
    EXPECT_EQ(_sys_get_plabel(child.pid()), c.label);
  }
  // The last case's log line names the category and the role it got.
  EXPECT_NE(log().find("Set Security Lable of Process [" + pid + "] with [Category=cat6(6), Level=4, Role State=MU]."),
            std::string::npos);

  // Clearing takes just the pid and resets the label to the owner's plain role with level and
  // category 0.
  const HandlerRun run = call(do_clear_ps, kCmdClearPs, pid);
  EXPECT_EQ(run.result, 1) << run.text();
  EXPECT_TRUE(run.reply.fin);
  EXPECT_EQ(_sys_get_plabel(child.pid()), plabel_pack(uxr_or_ux, 0, 0));
  EXPECT_NE(log().find("Security lable is successfully removed from process [" + pid + "]."), std::string::npos);
}

TEST_F(LabelCmds, ProcessLabelRefusals) {
  load_categories();
  test::NamedProcess child(fx(), "worker");
  // Once ended, its pid names no process.
  test::NamedProcess gone(fx(), "gone");
  gone.end();
  const std::string pid = std::to_string(child.pid());
  const std::string set = "Cannot set security label on process\n - ";
  const std::string clear = "Cannot clear security label from process";
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::string text;
  };
  // Setting needs three non-empty numeric fields, a level from 0 to 7, and a loaded category.
  // Clearing a non-number or a gone pid reports no such process.
  const Case cases[] = {
      {do_set_ps, kCmdSetPs, "", set + "Requested data is empty."},
      {do_set_ps, kCmdSetPs, pid + "|0", set + "Invalid inquiry request."},
      {do_set_ps, kCmdSetPs, pid + "||0", set + "Invalid inquiry request."},
      {do_set_ps, kCmdSetPs, pid + "|0|x", set + "Invalid inquiry request."},
      {do_set_ps, kCmdSetPs, pid + "|0|8", set + "Security level is out of range."},
      {do_set_ps, kCmdSetPs, pid + "|0|-1", set + "Security level is out of range."},
      {do_set_ps, kCmdSetPs, pid + "|77|1", set + "Category is not exist."},
      {do_set_ps, kCmdSetPs, std::to_string(gone.pid()) + "|0|0", set + "No such process."},
      {do_clear_ps, kCmdClearPs, "", clear + "\n - Requested data is empty."},
      {do_clear_ps, kCmdClearPs, "abc", clear + ". No such process."},
      {do_clear_ps, kCmdClearPs, std::to_string(gone.pid()), clear + ". No such process."},
      // Past 32 bits: never the process its cut names.
      {do_clear_ps, kCmdClearPs, std::to_string(4294967296LL + child.pid()), clear + ". No such process."},
  };
  // A label a wrongly named clear would remove.
  ASSERT_EQ(call(do_set_ps, kCmdSetPs, pid + "|0|3").result, 1);
  // The label set just above must survive every refused call.
  const int before = _sys_get_plabel(child.pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const HandlerRun run = call(c.handler, c.id, c.payload);
    EXPECT_EQ(run.text(), c.text);
    // Every refusal here gives result 0.
    EXPECT_EQ(run.result, 0);
  }
  EXPECT_EQ(_sys_get_plabel(child.pid()), before);

  // With the module stopped, both handlers refuse before touching the process.
  tools_.kmod->set_state(kModStopped);
  EXPECT_EQ(call(do_set_ps, kCmdSetPs, pid + "|0|0").text(), "Cannot set security label on process. Not Running.");
  EXPECT_EQ(call(do_clear_ps, kCmdClearPs, pid).text(), clear + ". Not Running.");
}

}  // namespace
}  // namespace kv
