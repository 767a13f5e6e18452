// The list editors the agent runs with -x (cmdlistedit, supermitedit) as
// programs: rows, result texts, exit statuses (the agent reads only those
// for a change), the list file and what the module stand-in holds.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kv/mls_records.h"
#include "kv/policy_records.h"
#include "locked_writer.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

// Reads a list file as an array of fixed-size records: the byte count is divided by sizeof(Rec),
// so a trailing part record is dropped. For example, two records plus 3 stray bytes give two
// entries. An empty file gives an empty vector, and memcpy is skipped for it.
template <typename Rec>
std::vector<Rec> records_of(const std::string& path) {
  std::string bytes = read_file(path);
  std::vector<Rec> out(bytes.size() / sizeof(Rec));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Rec));
  return out;
}

class AgentListTools : public ::testing::Test {
 protected:
  // Runs a tool the way the agent does: -x goes first, stdin is null and the parent is named
  // "kvad". The last test shows that -x without that parent is refused.
  ToolResult agent(const std::string& tool, std::vector<std::string> args) const {
    args.insert(args.begin(), "-x");
    return env_.run(tool, ToolCall{.args = std::move(args), .in = ToolStdin::kNull, .parent_name = "kvad"});
  }
  std::vector<RestrictedCommandEntry> commands() const {
    return records_of<RestrictedCommandEntry>(env_.fx.kv_path("data", "cmd_file"));
  }
  // The module's restricted commands as the stand-in's dump shows them.
  std::string module_commands() const {
    const std::string d = env_.kmod->dump();
    // The section runs from its header up to the first blank line, which is left out; if no blank
    // line follows, the substr takes the rest of the dump.
    const size_t at = d.find("[restricted commands]");
    if (at == std::string::npos) return "";
    const size_t end = d.find("\n\n", at);
    return d.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string su_dump() const {
    const std::string d = env_.kmod->dump();
    const size_t at = d.find("[su list]");
    // When no blank line follows, find returns npos, so the length is huge and substr takes the
    // rest of the dump; a missing section gives "".
    return at == std::string::npos ? "" : d.substr(at, d.find("\n\n", at) - at);
  }

  ToolEnv env_;
};

TEST_F(AgentListTools, CmdListAgentAddsAndTheModuleMatchesTheFile) {
  // -f Y is stored as flag 1, and an add with no -f stores flag 0, as the checks below show.
  auto r = agent("cmdlistedit", {"-a", "ls", "-f", "Y"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Command [ls] is added to Command Control List.\n\n");
  r = agent("cmdlistedit", {"-a", "vi"});
  EXPECT_EQ(r.status, 0);
  const auto file = commands();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_STREQ(file[0].name, "ls");
  EXPECT_EQ(file[0].flag, 1);
  EXPECT_EQ(file[1].flag, 0);
  EXPECT_EQ(module_commands(), "[restricted commands] 2\n  'ls' flag 1\n  'vi' flag 0");

  // The exit status carries only the low 8 bits: 10049 & 0xff is 65. In agent mode the refused add
  // still prints the current rows on stdout, with the error on stderr.
  r = agent("cmdlistedit", {"-a", "ls", "-f", "N"});
  EXPECT_EQ(r.status, 65) << "10049, a name listed already";
  EXPECT_EQ(r.out, "ls|1\nvi|0\n");
  EXPECT_EQ(r.err, "Error: RST CMD is exists\n");
  EXPECT_EQ(commands().size(), 2u);

  // -x alone lists the rows as name|flag, one per line.
  r = agent("cmdlistedit", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ls|1\nvi|0\n");
  EXPECT_TRUE(env_.securelog_lines().empty()) << "the agent logs its commands; the tool adds no entry of its own";
}

TEST_F(AgentListTools, CmdListOptionsAndStatuses) {
  const std::string n63(63, 'c');
  struct Case {
    std::vector<std::string> args;
    int status;
    // Each case builds on the list the earlier cases left, so their order matters.
    std::string out;  // empty: not compared
  } cases[] = {
      {{"-g"}, 255, "\nCommand Control List is empty.\n\n"},
      {{"-a", "ls", "-f", "X"}, 1, ""},  // usage, nothing added
      {{"-a", std::string(64, 'c')}, 7, "Error : Command Name is too long.\n"},
      {{"-a", ""}, 22, "Error : Command Name does not specified.\n"},
      {{"-a", n63}, 0, "Command [" + n63 + "] is added to Command Control List.\n\n"},
      {{"-f", "Y", "-a", "vi"}, 0, "Command [vi] is added to Command Control List.\n\n"},
      {{"-m", n63 + "xyz", "-f", "Y"}, 0, "Applicable mode of command [" + n63 + "] is modified to [Y].\n\n"},
      {{"-a", "A", "-d", "vi"}, 0, "Command [vi] is removed from Command Control List.\n\n"},
      {{"-d", "nosuch"}, 10050 & 0xff, ""},
      {{"-g", "-a", "x"}, 2, ""},
      {{"-v"}, 1, "\n  cmdlistedit v3.0.2\n\n"},
      {{}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = env_.run("cmdlistedit", c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // After the cases only the 63-character name remains, and the earlier -m ... -f Y has set its
  // flag to 1.
  const auto file = commands();
  ASSERT_EQ(file.size(), 1u);
  // The name is read as exactly 63 bytes, so the check does not depend on a terminator inside the
  // record.
  EXPECT_EQ(std::string(file[0].name, 63), n63);
  EXPECT_EQ(file[0].flag, 1);

  auto r = env_.run("cmdlistedit", {"-g"});
  EXPECT_EQ(r.status, 1);
  // The name column is 68 wide: "Command" plus 61 spaces, and the 63-character name plus 5 spaces.
  // "  Applicable Mode" and "  Yes" follow.
  EXPECT_EQ(r.out, std::string("Command") + std::string(68 - 7, ' ') + "  Applicable Mode\n" + n63 + std::string(5, ' ') + "  Yes\n");
  r = env_.run("cmdlistedit", {"-i"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Delete all of Command Control List.\n\n");
  // On an empty list an agent listing ends with 10044 & 0xff (60) and prints no rows, unlike an
  // empty su list, which gives 0.
  r = agent("cmdlistedit", {});
  EXPECT_EQ(r.status, 10044 & 0xff);
  EXPECT_EQ(r.out, "");

  // An unknown program name, taken from argv0, is refused with status 2 before any option is acted
  // on.
  r = env_.run("cmdlistedit", ToolCall{.args = {"-g"}, .argv0 = "/x/cmdlist"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "/x/cmdlist is not an understood name.\n");
  r = env_.run("cmdlistedit", ToolCall{.args = {"-x"}, .in = ToolStdin::kNull});
  EXPECT_EQ(r.status, 1) << "the agent mode needs the agent as the parent";
  EXPECT_EQ(r.out, "Error: Permission denied\n");
}

// An administrator's dated copies beside cmd_file are no writer's
// leftovers: an add leaves them, with their content.
TEST_F(AgentListTools, CmdListAddLeavesTheAdministratorsDatedCopies) {
  ASSERT_EQ(env_.run("cmdlistedit", {"-a", "firstcmd"}).status, 0);
  const std::string file = env_.fx.kv_path("data", "cmd_file");
  const std::string copies[] = {file + ".20240101", file + ".202401011200"};
  // The copies are made read-only, so they must survive exactly as written, both the name and the
  // bytes.
  for (const std::string& c : copies) write_file(c, "copy of " + c, 0444);
  const auto r = env_.run("cmdlistedit", {"-a", "secondcmd"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(commands().size(), 2u);
  for (const std::string& c : copies) {
    SCOPED_TRACE(c);
    ASSERT_EQ(::access(c.c_str(), F_OK), 0) << "removed";
    EXPECT_EQ(read_file(c), "copy of " + c);
  }
}

class SuPermit : public AgentListTools {
 protected:
  // alice gets the default role, bob SA and carol SO; plain is a system account only, which makes
  // it the "UX User" case below.
  SuPermit() {
    env_.fx.add_account("alice", 1001, 1001, "");
    env_.fx.add_account("bob", 1002, 1002, "");
    env_.fx.add_account("carol", 1003, 1003, "");
    env_.fx.add_account("plain", 1004, 1004, "");
    EXPECT_EQ(env_.run("secuseradd", {"alice"}).status, 0);
    EXPECT_EQ(env_.run("secuseradd", {"-r", "SA", "bob"}).status, 0);
    EXPECT_EQ(env_.run("secuseradd", {"-r", "SO", "carol"}).status, 0);
  }
  std::vector<SuListEntry> listed() const { return records_of<SuListEntry>(env_.fx.kv_path("data", "su_file")); }
};

// The cases run in order and share the list, so only alice and bob remain. Each refusal leaves the
// list unchanged.
TEST_F(SuPermit, AddRefusalsInOrder) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-a", "alice"}, 0, "Security User [alice] is added to SU Permit User List.\n\n", ""},
      {{"-a", "alice"}, 10058 & 0xff, "", "Error: SU User is exists\n"},
      {{"-a", "root"}, 10061 & 0xff, "", "Error: Cannot add SU LST (Root User)\n"},
      {{"-a", "plain"}, 10063 & 0xff, "", "Error: Cannot add SU LST (UX User)\n"},
      {{"-a", "carol"}, 10062 & 0xff, "", "Error: Cannot add SU LST (SO User)\n"},
      {{"-a", "nobody"}, 10031 & 0xff, "", "Error: UID is not found in user lists\n"},
      {{"-a", "bob"}, 0, "Security User [bob] is added to SU Permit User List.\n\n", ""},
      {{"-d", "plain"}, 10059 & 0xff, "", "Error: SU User is not exists\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = env_.run("supermitedit", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  auto r = agent("supermitedit", {"-a", "root"});
  EXPECT_EQ(r.status, 10061 & 0xff);
  // Unlike cmdlistedit's refused add, supermitedit prints no rows when -x comes with other
  // options.
  EXPECT_EQ(r.out, "") << "no rows unless -x stands alone";
  EXPECT_EQ(listed().size(), 2u);
  // Both entries are stored with mode 1, the mode an add gives.
  EXPECT_EQ(su_dump(), "[su list] 2\n  uid 1001 mode 1\n  uid 1002 mode 1");
}

TEST_F(SuPermit, ListingModeChangeAndPurge) {
  // A listing of the empty su list ends with 0 and prints nothing in agent mode.
  auto r = agent("supermitedit", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = env_.run("supermitedit", {"-g"});
  EXPECT_EQ(r.out, "\nSU List is empty.\n\n");
  ASSERT_EQ(agent("supermitedit", {"-a", "alice"}).status, 0);
  ASSERT_EQ(agent("supermitedit", {"-a", "bob"}).status, 0);

  r = agent("supermitedit", {"-m", "bob", "-f", "N"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Applicable mode of user [bob] is modified to [N].\n\n");
  // A mode change with a flag other than Y/N, or with no -f, is a usage error with status 1.
  EXPECT_EQ(agent("supermitedit", {"-m", "bob", "-f", "X"}).status, 1);
  EXPECT_EQ(agent("supermitedit", {"-m", "bob"}).status, 1);
  EXPECT_EQ(agent("supermitedit", {"-m", "plain", "-f", "Y"}).status, 10059 & 0xff);

  r = agent("supermitedit", {});
  // Rows are name|uid|mode, followed by a blank line; bob shows mode 0 after the change to N.
  EXPECT_EQ(r.out, "alice|1001|1\nbob|1002|0\n\n");
  // With -g the table is printed and carol is not added, which the later listings confirm.
  r = env_.run("supermitedit", {"-g", "-a", "carol"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Name                         UID \nalice                       1001 \nbob                         1002 \n\n");

  // bob's system account goes: the next listing drops him and logs it.
  std::string passwd = read_file(env_.fx.sys_path("/etc/passwd"));
  const size_t at = passwd.find("bob:");
  // Erases bob's whole passwd line, its newline included, so the next line keeps its start.
  passwd.erase(at, passwd.find('\n', at) + 1 - at);
  write_file(env_.fx.sys_path("/etc/passwd"), passwd, 0644);
  r = agent("supermitedit", {});
  EXPECT_EQ(r.out, "alice|1001|1\n\n");
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].uid, 1001);
  // Any line holding the tool name as a tab-separated field would be an entry written by the tool
  // itself.
  for (const auto& l : env_.securelog_lines())
    EXPECT_EQ(l.find("\tsupermitedit\t"), std::string::npos) << "no entry of the tool's own in agent mode: " << l;

  // An account file that can not be read proves nothing: the entry stays.
  ::rename(env_.fx.sys_path("/etc/passwd").c_str(), (env_.fx.sys_path("/etc/passwd") + ".gone").c_str());
  r = agent("supermitedit", {});
  // With the account file gone, the name field is empty but the uid and mode stay, and so does the
  // entry.
  EXPECT_EQ(r.out, "|1001|1\n\n");
  EXPECT_EQ(listed().size(), 1u);
  ::rename((env_.fx.sys_path("/etc/passwd") + ".gone").c_str(), env_.fx.sys_path("/etc/passwd").c_str());

  r = env_.run("supermitedit", {"-i"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Delete all of SU Permit List.\n\n");
  EXPECT_TRUE(listed().empty());
  r = env_.run("supermitedit", ToolCall{.args = {"-g"}, .argv0 = "su2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(env_.run("supermitedit", {"-v"}).out, "\n  supermitedit v3.0.4\n\n");
  // An unknown option gives the usage status 1.
  EXPECT_EQ(env_.run("supermitedit", {"-q"}).status, 1);
}

// bob's account is gone when a listing begins; another writer, holding the
// list, gives bob his account back and lists him again. The listing looks
// at the accounts and removes under one hold of the lock: bob stays.
TEST_F(SuPermit, AListingNeverRemovesAnEntryMadeAgainMeanwhile) {
  ASSERT_EQ(agent("supermitedit", {"-a", "alice"}).status, 0);
  ASSERT_EQ(agent("supermitedit", {"-a", "bob"}).status, 0);
  const std::string passwd_path = env_.fx.sys_path("/etc/passwd");
  const std::string with_bob = read_file(passwd_path);
  std::string without = with_bob;
  const size_t at = without.find("bob:");
  without.erase(at, without.find('\n', at) + 1 - at);
  write_file(passwd_path, without, 0644);
  const std::string su = env_.fx.kv_path("data", "su_file");
  // These are the list's bytes with bob still in them, and the writer puts them back.
  const std::string listed_bytes = read_file(su);
  // The writer takes the su list's lock and, inside it, restores bob's account and the list's
  // bytes. The listing must therefore read the accounts and remove entries under a single hold of
  // that lock.
  LockedWriter writer(
      list_lock(su),
      [&] {
        write_file(passwd_path, with_bob, 0644);
        write_file(su, listed_bytes, 0444);
        return true;
      },
      2000);
  const auto r = agent("supermitedit", {});
  // The writer's own run must have succeeded, or the check below would prove nothing.
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(listed().size(), 2u) << r.out;
  // bob, listed second, is still there after the listing.
  EXPECT_EQ(listed()[1].uid, 1002);
}

// A killed editor's mark, then the list's file damaged by hand (a part
// record): the clear of the whole list needs nothing of the file and goes
// through, with the mark; module and file then hold the empty list.
TEST_F(SuPermit, AClearGoesThroughADamagedFileAndAKilledEditorsMark) {
  const struct {
    const char* tool;
    std::vector<std::string> add;
    const char* file;
    const char* section;
  } cases[] = {{"supermitedit", {"-a", "alice"}, "su_file", "[su list]"},
               {"cmdlistedit", {"-a", "ls", "-f", "Y"}, "cmd_file", "[restricted commands]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ASSERT_EQ(agent(c.tool, c.add).status, 0);
    const std::string file = env_.fx.kv_path("data", c.file);
    // The mark's name is the list file's name with a leading '.' and a "_replace" suffix. Writing
    // it beforehand copies what an editor killed mid-write would leave.
    const std::string mark = env_.fx.kv_path("data", std::string(".") + c.file + "_replace");
    write_file(mark, "", 0600);
    // Three stray bytes make the file's size no multiple of the record size.
    write_file(file, read_file(file) + "xyz", 0644);
    const auto r = env_.run(c.tool, {"-i"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(file), "");
    EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the mark stayed";
    const std::string d = env_.kmod->dump();
    const size_t at = d.find(c.section);
    ASSERT_NE(at, std::string::npos) << d;
    // Only the section's header line is compared: the count must be 0.
    EXPECT_EQ(d.substr(at, d.find('\n', at) - at), std::string(c.section) + " 0");
  }
}

}  // namespace
}  // namespace kv::test
