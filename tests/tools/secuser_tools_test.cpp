// The security-user tools run as programs: what they print, what they leave
// in mls_user, kvpasswd, the module and the SecureLog.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kv/kmod.h"
#include "kv/kmod_records.h"
#include "kv/label.h"
#include "kv/mls_records.h"
#include "kv/spw.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

// Reinterprets a binary file as an array of fixed-size records. The count is the file size divided
// by sizeof(Rec), so trailing bytes of a partial record are dropped: 2.5 records' worth of bytes
// gives 2. An empty or missing-content file gives an empty vector and skips the memcpy.
template <typename Rec>
std::vector<Rec> records_of(const std::string& path) {
  std::string bytes = read_file(path);
  std::vector<Rec> out(bytes.size() / sizeof(Rec));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Rec));
  return out;
}

class SecUserTools : public ::testing::Test {
 protected:
  // Every test starts with a staff group (gid 100) and three named accounts. "carol" has primary
  // gid 100, so her group shows as "staff" in the listings, while the others show a group named
  // after themselves.
  SecUserTools() {
    env_.fx.add_group("staff", 100);
    env_.fx.add_account("alice", 1001, 1001, "alicepw");
    env_.fx.add_account("bob", 1002, 1002, "bobpw");
    env_.fx.add_account("carol", 1003, 100, "carolpw");
    // Six spare accounts u1..u6 with uid and gid 2001..2006 and an empty password. The table tests
    // use them as fresh names, one per case, so earlier cases never collide with later ones.
    for (int i = 1; i <= 6; ++i) env_.fx.add_account("u" + std::to_string(i), 2000 + i, 2000 + i, "");
  }
  // Reads the security-user database straight from disk, so it reflects what the tools wrote and
  // not what the module holds.
  std::vector<MlsUserEntry> users() const { return records_of<MlsUserEntry>(env_.fx.kv_path("data", "mls_user")); }
  std::vector<SecPasswdEntry> passwords() const {
    return records_of<SecPasswdEntry>(env_.fx.kv_path("etc", "kvpasswd"));
  }
  // Returns a pointer into a function-local static copy of the database. The pointer stays valid
  // only until the next call to user(), which reloads the copy. Returns nullptr when no record
  // carries that name.
  const MlsUserEntry* user(const std::string& name) const {
    static std::vector<MlsUserEntry> keep;
    keep = users();
    for (const auto& u : keep)
      if (name == u.name) return &u;
    return nullptr;
  }
  // Runs secuseradd from the fixture environment with the given arguments.
  ToolResult add(std::vector<std::string> args) const { return env_.run("secuseradd", std::move(args)); }

  ToolEnv env_;
};

// ---- the frame as every tool shows it ----------------------------------------

TEST_F(SecUserTools, VersionNameAndConsole) {
  // -v prints only the banner and still ends with status 1.
  auto r = env_.run("secuserget", {"-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n  secuserget v3.0.1\n\n");

  // A symlink to the tool under another name is refused: the program checks the name it was
  // started as, not the file it runs from.
  const std::string copy = env_.fx.base() + "/secuserlist";
  ASSERT_EQ(::symlink(tool_path("secuserget").c_str(), copy.c_str()), 0);
  r = env_.run("secuserget", ToolCall{.argv0 = copy});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "KORVANDEL: " + copy + " is not an understood name.\n\n");

  // Standard input from another terminal or from /dev/null gives the same refusal, with status 1
  // and no database change.
  for (auto in : {ToolStdin::kOtherTty, ToolStdin::kNull}) {
    r = env_.run("secuserget", ToolCall{.in = in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "secuserget: Permission denied\n");
  }
  // Type 2: the module must run, whoever asks.
  env_.kmod->set_state(kModStopped);
  // With the module stopped, even a normal add is refused with the same message as off the
  // console.
  r = env_.run("secuseradd", {"alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "secuseradd: Permission denied\n");
}

// ---- secuseradd ------------------------------------------------------------------

TEST_F(SecUserTools, AddWithDefaults) {
  auto r = add({"alice"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The bracketed label reads role/level/category/SU. The table tests below show that role 1 is
  // MU, 2 is SA and 3 is SO, so the default add is an MU at level 7 in category 0 with su
  // disabled.
  EXPECT_EQ(r.out, "New Security User [alice] is successfully added with [1/7/0/SU(root) disabled].\n");

  EXPECT_EQ(read_file(env_.fx.kv_path("data", "mls_user")).size(), 1324u);
  const MlsUserEntry* u = user("alice");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->uid, 1001);
  EXPECT_EQ(u->gid, 1001);
  EXPECT_EQ(u->role, kMuRoleMU);
  EXPECT_EQ(u->level, 7);
  EXPECT_EQ(u->cid, 0);
  EXPECT_EQ(u->su_root, 0);
  EXPECT_STREQ(u->group, "alice");
  EXPECT_STREQ(u->home, "/home/alice");
  EXPECT_EQ(u->fail_limit, 5);

  // The add also writes exactly one password record for the new user.
  auto pw = passwords();
  ASSERT_EQ(pw.size(), 1u);
  EXPECT_STREQ(pw[0].name, "alice");
  EXPECT_EQ(pw[0].flags, 1);
  EXPECT_EQ(pw[0].format_marker, ' ');

  MlsUserEntry in_module{};
  // _sys_get_mu fetches the record by uid from the loaded module. It returns 0 when found;
  // DeleteUsers shows -1 once the user is removed. This proves the add reached the module as well
  // as the file.
  EXPECT_EQ(_sys_get_mu(&in_module, 1001), 0);
  EXPECT_EQ(in_module.level, 7);

  // Each successful add leaves one SecureLog line, with tab-separated fields that include the tool
  // name and the printed message.
  auto log = env_.securelog_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\tsecuseradd\t"), std::string::npos);
  EXPECT_NE(log[0].find("\tNew Security User [alice] is successfully added"), std::string::npos);
}

TEST_F(SecUserTools, AddOptionsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    // -1 marks fields that are not checked, because a refused case stores no record.
    int role = -1, level = -1, cid = -1, su = -1;  // the stored record when status 0
  } cases[] = {
      {{"-r", "SA", "u1"}, 0, "New Security User [u1] is successfully added with [2/7/2/SU(root) disabled].\n", 2, 7, 2, 0},
      {{"-r", "SA", "-s", "Y", "u2"}, 0, "New Security User [u2] is successfully added with [2/7/2/SU(root) enabled].\n",
       2, 7, 2, 1},
      {{"-r", "SO", "-c", "5", "u3"}, 0, "New Security User [u3] is successfully added with [3/7/1/SU(root) enabled].\n",
       3, 7, 1, 1},
      {{"-r", "SO", "-s", "N", "u4"}, 0,
       "NOTE : SO user can always become root by default.\n"
       "New Security User [u4] is successfully added with [3/7/1/SU(root) enabled].\n",
       3, 7, 1, 1},
      {{"-l", "0", "-s", "y", "u5"}, 0, "New Security User [u5] is successfully added with [1/7/0/SU(root) disabled].\n",
       1, 7, 0, 0},
      {{"-l", "3", "-r", "SA", "-c", "2", "u6"}, 0,
       "New Security User [u6] is successfully added with [2/3/2/SU(root) disabled].\n", 2, 3, 2, 0},
      {{"-r", "MU", "-c", "1", "bob"}, 1, "KORVANDEL: Only SO users should have category '1'.\n"},
      {{"-r", "MU", "-c", "2", "bob"}, 1, "KORVANDEL: Only SA or SO users should have category '2'.\n"},
      {{"-r", "XX", "bob"}, 1, "KORVANDEL: invalid value : -r XX , must be one of SO, SA and MU\n"},
      {{"-l", "8", "bob"}, 1, "KORVANDEL: secuseradd: Error:The Security Level is out of range.\n"},
      {{"-l", "x", "bob"}, 1, "KORVANDEL: secuseradd -l x: Error:The value must be numeric.\n"},
      {{"-c", "200", "bob"}, 1, "KORVANDEL: secuseradd: Error:The Category ID is out of range.\n"},
      {{"-c", "9", "bob"}, 1, "KORVANDEL: Category ID '9' does not exist.\n"},
      {{"nobody"}, 1, "KORVANDEL: User 'nobody' does not exist.\n"},
      {{"root"}, 1, "KORVANDEL: Root cannot be a Security user.\n"},
      {{"a/b"}, 1, "KORVANDEL: secuseradd: a/b: Error:The name should be all alphanumeric,'-','_','.'.\n"},
  };
  // The cases run in order on one fixture, each on its own account, so a success in one row cannot
  // affect another. Every refusal uses "bob", who is never added.
  for (const auto& c : cases) {
    // The trace names the user operand, which is always the last argument.
    SCOPED_TRACE(c.args.back());
    auto r = add(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // A refusal must leave no record for that name in the on-disk database.
    const MlsUserEntry* u = user(c.args.back());
    if (c.status != 0) {
      EXPECT_EQ(u, nullptr);
      continue;
    }
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->role, c.role);
    EXPECT_EQ(u->level, c.level);
    EXPECT_EQ(u->cid, c.cid);
    EXPECT_EQ(u->su_root, c.su);
  }
  // Six rows succeed, and each writes one SecureLog line. The refusals write none.
  EXPECT_EQ(env_.securelog_lines().size(), 6u);  // the six added, nothing for refusals
}

TEST_F(SecUserTools, AddUsageAndDuplicates) {
  const std::string usage_head = "\n  secuseradd v3.0.2\n\n  Add new security on Security User List\n\n"
                                 "  Usage : secuseradd [-r SO|SA|MU [-c CID]] [-l LEVEL] [-s Y|N] USER\n\n";
  // Usage is shown, with status 1, for: no operand, -h, two operands, an unknown option, and -r
  // without its value. rfind(head, 0) == 0 checks that the output starts with the usage head.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"a", "b"}, {"-q", "alice"}, {"-r"}}) {
    auto r = add(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(usage_head, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  USER\n     User name.\n\n"), std::string::npos);
  }
  // secuseradd reports its own version, which is not the same as secuserget's.
  auto r = add({"-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n  secuseradd v3.0.2\n\n");

  // A second add of an existing security user is refused whatever the options. The file still
  // holds one record, and only the first add is logged.
  ASSERT_EQ(add({"alice"}).status, 0);
  r = add({"-r", "SA", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "KORVANDEL: MLS user 'alice' already in use. Choose another.\n");
  EXPECT_EQ(users().size(), 1u);
  EXPECT_TRUE(env_.securelog_lines().size() == 1u);
}

TEST_F(SecUserTools, FirstSetUpWithoutTheModule) {
  // Unloads the module so that the tools run with no module present.
  env_.unload();
  // Root may create the first security user without the module, even off
  // the console, and only while there is no database at all.
  auto r = env_.run("secuseradd", ToolCall{.args = {"-r", "SO", "alice"}, .in = ToolStdin::kNull});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(users().size(), 1u);
  // Once a database exists, an add without the module is refused again, now from the console too.
  r = env_.run("secuseradd", ToolCall{.args = {"bob"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "secuseradd: Permission denied\n");
  ::rename(env_.fx.kv_path("data", "mls_user").c_str(), env_.fx.kv_path("data", "kept").c_str());
  r = env_.run("secuseradd", ToolCall{.args = {"bob"}});
  EXPECT_EQ(r.status, 1) << "the backup still counts";
  EXPECT_EQ(users().size(), 0u);
}

// ---- secuserget ------------------------------------------------------------------

TEST_F(SecUserTools, ListsAndRows) {
  ASSERT_EQ(add({"alice"}).status, 0);
  ASSERT_EQ(add({"-r", "SO", "bob"}).status, 0);
  // Plain listing uses fixed-width columns. The SU column shows Y or N, and ROLE shows the role's
  // name.
  const std::string header = "Name                         UID     Group  ROLE SL CID  SU Security_Directory\n";
  const std::string alice = "alice                       1001     alice   MU   7   0   N /home/alice\n";
  const std::string bob = "bob                         1002       bob   SO   7   1   Y /home/bob\n";
  const std::string carol = "carol                       1003     staff   UX   0   0   N /home/carol\n";

  // With no operand, only security users are listed: a header, one row each, then a blank line.
  auto r = env_.run("secuserget");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, header + alice + bob + "\n");
  r = env_.run("secuserget", {"bob"});
  EXPECT_EQ(r.out, header + bob + "\n");
  // An ordinary account that is not a security user is reported as not existing in plain mode.
  r = env_.run("secuserget", {"carol"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "KORVANDEL: User 'carol' does not exist.\n");

  // -a lists every account without a header. Non-security accounts appear as role UX at level 0,
  // and root comes first.
  r = env_.run("secuserget", {"-a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("root ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(alice + bob + carol), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Name"), std::string::npos);

  // -x lists every account, root included, as pipe-separated
  // uid|name|gid|group|role|level|cid|home. The role is numeric and 0 for non-security accounts.
  // The last row is u6, followed by a blank line.
  r = env_.run("secuserget", {"-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("0|root|0|root|0|0|0|/root\n1001|alice|1001|alice|1|7|0|/home/alice\n"
                        "1002|bob|1002|bob|3|7|1|/home/bob\n1003|carol|100|staff|0|0|0|/home/carol\n",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("|/home/u6\n\n")) << r.out;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-x", "bob"}, 0, "1002|bob|1002|bob|3|7|1|/home/bob\n\n"},
      {{"-x", "carol"}, 0, "1003|carol|100|staff|0|0|0|/home/carol\n\n"},
      {{"-x", "nobody"}, 1, "KORVANDEL: User 'nobody' does not exist.\n"},
      {{"-a", "-x", "bob"}, 0, ""},  // -x wins; three words but no name operand: every row
  };
  for (const auto& c : cases) {
    r = env_.run("secuserget", c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // Only the two adds above wrote SecureLog lines.
  EXPECT_TRUE(env_.securelog_lines().size() == 2u) << "listing writes no SecureLog entry";
}

TEST_F(SecUserTools, LongFieldsStayOnTheirRow) {
  // A long home directory with a TAB in it: the row is whole and ends
  // with its own newline.
  std::string home = "/home/" + std::string(300, 'h') + "\tx";
  append_file(env_.fx.sys_path("/etc/passwd"), "dave:x:1010:1010::" + home + ":/bin/sh\n");
  env_.fx.add_group("dave", 1010);
  ASSERT_EQ(add({"dave"}).status, 0);
  auto r = env_.run("secuserget", {"-x", "dave"});
  EXPECT_EQ(r.status, 0);
  // In -x output the TAB is printed as '?', so the row stays one line with one trailing newline.
  EXPECT_EQ(r.out, "1010|dave|1010|dave|1|7|0|/home/" + std::string(300, 'h') + "?x\n\n");
}

// The agent reads a line 1023 characters at a time: a longer row would give
// it a second line starting with whatever the home directory holds there.
TEST_F(SecUserTools, RowsFitOneLineOfTheAgent) {
  // A group name containing '|' would split a -x row into extra fields. The expected row shows it
  // as "g?rp".
  env_.fx.add_group("g|rp", 1600);
  env_.fx.add_account("wide", 1600, 1600, "");
  ASSERT_EQ(add({"wide"}).status, 0);
  // The requested home is 1001 characters before "Error: x", far longer than one row may be.
  const std::string dir = "/" + std::string(1000, 'h') + "Error: x";
  ASSERT_EQ(env_.run("secusermod", {"-d", dir, "wide"}).status, 0);
  auto r = env_.run("secuserget", {"-x"});
  EXPECT_EQ(r.status, 0);
  // The row is cut to fit the agent's read exactly. The prefix "1600|wide|1600|g?rp|1|7|0|/" is 27
  // characters, plus 995 'h' gives 1022, plus the newline gives 1023. The tail, including "Error",
  // is dropped.
  const std::string wide = "1600|wide|1600|g?rp|1|7|0|/" + std::string(995, 'h') + "\n";
  EXPECT_NE(r.out.find("\n" + wide), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Error"), std::string::npos);
  r = env_.run("secuserget", {"-x", "wide"});
  EXPECT_EQ(r.out, wide + "\n");
}

TEST_F(SecUserTools, GetUsageForUnknownOptions) {
  // An unknown option alone prints the usage with status 1.
  auto r = env_.run("secuserget", {"-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "\n  secuserget v3.0.1\n\n  Search Security User List\n\n  Usage : secuserget [USER]\n\n"
            "  USER\n     User name that will be searhed.\n\n");
  // An unknown option before -x does not stop the listing, which ends with status 0 and its blank
  // line.
  r = env_.run("secuserget", {"-q", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("\n\n"));
}

// ---- secusermod ------------------------------------------------------------------

TEST_F(SecUserTools, ModifyLabels) {
  ASSERT_EQ(add({"alice"}).status, 0);
  ASSERT_EQ(add({"-r", "SO", "bob"}).status, 0);
  const std::string done = "The label of security user [alice] is modified to ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-l", "3", "alice"}, 0, done + "[1/3/0/SU(root) disabled].\n"},
      {{"-r", "SA", "alice"}, 0, done + "[2/3/2/SU(root) disabled].\n"},
      {{"-s", "Y", "alice"}, 0, done + "[2/3/2/SU(root) enabled].\n"},
      {{"alice"}, 0, done + "[2/3/2/SU(root) enabled].\n"},  // an SA keeps its flag
      {{"-r", "MU", "alice"}, 1, "KORVANDEL: Only SA or SO users should have category '2'.\n"},
      {{"-r", "MU", "-c", "0", "alice"}, 0, done + "[1/3/0/SU(root) disabled].\n"},
      {{"-d", "/srv/alice", "-l", "0", "alice"}, 0, done + "[1/7/0/SU(root) disabled].\n"},
      {{"-r", "SA", "bob"}, 1, "KORVANDEL: There must be at least one Security Officer(SO)\n"},
      {{"-l", "9", "alice"}, 1, "KORVANDEL: secusermod: Error:The Security Level is out of range.\n"},
      {{"-c", "128", "alice"}, 1, "KORVANDEL: secusermod: Error:The Category ID is out of range.\n"},
      {{"-c", "77", "alice"}, 1, "KORVANDEL: Category ID '77' does not exist.\n"},
      {{"-l", "x", "alice"}, 1, "KORVANDEL: secusermod -l x: Error:The value must be numeric.\n"},
      {{"-l", "3", "carol"}, 1, "KORVANDEL: MLS User 'carol' does not exist.\n"},
      {{"-l", "3", "zed"}, 1, "KORVANDEL: User 'zed' does not exist.\n"},
      {{"-r", "SO", "-s", "N", "u1"}, 1, "KORVANDEL: MLS User 'u1' does not exist.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    auto r = env_.run("secusermod", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // The final record on disk and in the module carries the last successful changes: the new home
  // and level 7.
  const MlsUserEntry* u = user("alice");
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->home, "/srv/alice");
  EXPECT_EQ(u->level, 7);
  MlsUserEntry in_module{};
  ASSERT_EQ(_sys_get_mu(&in_module, 1001), 0);
  EXPECT_EQ(in_module.level, 7);
  // Two adds plus the six successful modifications above. The refused ones log nothing.
  EXPECT_EQ(env_.securelog_lines().size(), 2u + 6u);

  // A second officer may step down; the NOTE comes with an officer's -s N.
  ASSERT_EQ(add({"-r", "SO", "u1"}).status, 0);
  auto r = env_.run("secusermod", {"-s", "N", "u1"});
  EXPECT_EQ(r.out, "NOTE : SO user can always become root by default.\n"
                   "The label of security user [u1] is modified to [3/7/1/SU(root) enabled].\n");
  // An officer keeps category 1 when only the role changes, so demoting to SA is refused. Passing
  // -c 0 picks SA's default category 2 instead.
  r = env_.run("secusermod", {"-r", "SA", "bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "KORVANDEL: Only SO users should have category '1'.\n");
  r = env_.run("secusermod", {"-r", "SA", "-c", "0", "bob"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(user("bob")->cid, 2);

  // Usage is shown, with status 1, for: no arguments, options without a user, -h, and an unknown
  // option.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-l", "3"}, {"-h"}, {"-q", "x", "alice"}}) {
    r = env_.run("secusermod", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("\n  secusermod v3.0.2\n\n  Modify security attribute of security user\n\n", 0), 0u)
        << r.out;
  }
}

TEST_F(SecUserTools, UsersOnTheSuListStay) {
  ASSERT_EQ(add({"alice"}).status, 0);
  ASSERT_EQ(add({"-r", "SO", "bob"}).status, 0);
  // A read-only su_file holding one entry for uid 1001, the first named account.
  SuListEntry su[] = {{1001, 1}};
  write_file(env_.fx.kv_path("data", "su_file"), std::string(reinterpret_cast<const char*>(su), sizeof su), 0444);
  // Both modify and delete refuse a user who is on the su list, with the same message.
  for (const char* tool : {"secusermod", "secuserdel"}) {
    std::vector<std::string> args = {"alice"};
    if (std::string(tool) == "secusermod") args = {"-l", "2", "alice"};
    auto r = env_.run(tool, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "KORVANDEL: User 'alice' exist in su list(Can you check su list).\n");
  }
  // The refused modify left the level unchanged.
  EXPECT_EQ(user("alice")->level, 7);
}

// ---- secuserdel ------------------------------------------------------------------

TEST_F(SecUserTools, DeleteUsers) {
  ASSERT_EQ(add({"alice"}).status, 0);
  ASSERT_EQ(add({"-r", "SO", "bob"}).status, 0);
  ASSERT_EQ(add({"-r", "SA", "u1"}).status, 0);
  ASSERT_EQ(add({"u2"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"carol"}, 1, "KORVANDEL: MLS User 'carol' does not exist.\n"},
      {{"zed"}, 1, "KORVANDEL: User 'zed' does not exist.\n"},
      {{"bob"}, 1, "KORVANDEL: There must be at least one Security Officer(SO)\n"},
      {{"a:b"}, 1, "KORVANDEL: secuserdel: a:b: Error:The name should be all alphanumeric,'-','_','.'.\n"},
      {{"-q", "alice"}, 255, ""},
      {{"alice", "ignored"}, 0, "Security User [alice] is removed from MLS User DB.\n"},
      {{"-v"}, 1, "\n  secuserdel v3.0.1\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = env_.run("secuserdel", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(user("alice"), nullptr);
  // Deletion also removes the password record and the module's copy, where the lookup now returns
  // -1.
  for (const auto& p : passwords()) EXPECT_STRNE(p.name, "alice");
  MlsUserEntry gone{};
  EXPECT_EQ(_sys_get_mu(&gone, 1001), -1);

  // -a removes every security user who is not an SO. Here that is the SA and the MU, and the one
  // officer stays.
  auto r = env_.run("secuserdel", {"-a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "All Security Users except SO users are removed from MLS User DB.\n");
  auto left = users();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_STREQ(left[0].name, "bob");
  auto log = env_.securelog_lines();
  // Four adds, the single delete, and the -a run.
  ASSERT_EQ(log.size(), 4u + 2u);
  EXPECT_TRUE(log.back().ends_with("\tAll Security Users except SO users are removed from MLS User DB.")) << log.back();

  // Without arguments the tool prints its usage with status 1.
  r = env_.run("secuserdel");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("\n  secuserdel v3.0.1\n\n  Delete security user from Security User List\n\n", 0), 0u);
}

}  // namespace
}  // namespace kv::test
