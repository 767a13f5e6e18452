// The security-password tools run as programs, answering their prompts on
// the console pty. The stand-in module answers root only and a sysroot is
// honoured only without a uid change, so the user changing a password is
// uid 0; the fixture names that account alice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kv/kmod.h"
#include "kv/kmod_records.h"
#include "kv/label.h"
#include "kv/mls_records.h"
#include "kv/pwtoken.h"
#include "kv/spw.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

// Parent labels handed to the tools; kMU is the label the ordinary changes run under, and kMSO is
// used where repeated failures are expected not to lock the account.
const int kMU = plabel_pack(kRoleMU, 1, 0);
const int kMSO = plabel_pack(kRoleMSO, 1, 1);

// Copies the records' raw memory into one string, so a file holds them back to back with no
// header; records_of reverses this for trivially copyable Rec.
template <typename Rec>
std::string bytes_of(const std::vector<Rec>& recs) {
  return std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(Rec));
}

// The size / sizeof(Rec) division rounds down, so trailing bytes short of a whole record are
// dropped, and an empty string yields an empty vector without reaching memcpy.
template <typename Rec>
std::vector<Rec> records_of(const std::string& bytes) {
  std::vector<Rec> out(bytes.size() / sizeof(Rec));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Rec));
  return out;
}

// gid mirrors uid, uid 0 gets group root and any other user a group of its own name, and
// fail_limit is 5. Copying at most size - 1 bytes into the value-initialised entry keeps every
// text field NUL-terminated, even for an overlong name.
MlsUserEntry security_user(const std::string& name, int uid, uint8_t role, int cid) {
  MlsUserEntry u{};
  u.uid = uid;
  u.gid = uid;
  u.level = 1;
  u.cid = cid;
  u.role = role;
  u.fail_limit = 5;
  std::strncpy(u.name, name.c_str(), sizeof u.name - 1);
  std::strncpy(u.group, uid == 0 ? "root" : name.c_str(), sizeof u.group - 1);
  std::strncpy(u.home, ("/home/" + name).c_str(), sizeof u.home - 1);
  return u;
}

// An empty password stores no token and sets the must-set flag, which the tool treats as a first
// change. Otherwise the token is derived from name and password with no extra salt bytes. The
// fixed change_time keeps the file bytes repeatable.
SecPasswdEntry password_record(const std::string& name, const std::string& password, int limit) {
  SecPasswdEntry r{};
  std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
  r.fail_limit = static_cast<uint8_t>(limit);
  r.format_marker = kSpwFormatToken;
  if (password.empty()) {
    r.flags = kSpwFlagMustSet;
  } else {
    pwtoken_make(name.c_str(), password.c_str(), nullptr, 0, r.token, kPwTokenLen);
  }
  r.change_time = 1700000000;
  return r;
}

// Each test starts with system accounts alice (uid 0, system password Sys-pass1) and bob (uid
// 1002, none), both as security users on disk and in the module; every test then writes its own
// kvpasswd.
class SecPwTools : public ::testing::Test {
 protected:
  SecPwTools() {
    // passwd and shadow start empty before the two accounts are added; shadow keeps mode 0600.
    write_file(env_.fx.sys_path("/etc/passwd"), "");
    write_file(env_.fx.sys_path("/etc/shadow"), "", 0600);
    env_.fx.add_account("alice", 0, 0, "Sys-pass1");
    env_.fx.add_account("bob", 1002, 1002, "");
    users_ = {security_user("alice", 0, kMuRoleMU, 0), security_user("bob", 1002, kMuRoleSO, 1)};
    // The same entries go read-only into the mls_user data file and into the module; the load is
    // expected to return 0.
    write_file(env_.fx.kv_path("data", "mls_user"), bytes_of(users_), 0444);
    EXPECT_EQ(_sys_load_mu(users_.data(), static_cast<int>(users_.size())), 0);
  }
  // Replaces the whole kvpasswd with these records, mode 0400.
  void write_passwords(const std::vector<SecPasswdEntry>& recs) const {
    write_file(kvpasswd(), bytes_of(recs), 0400);
  }
  std::string kvpasswd() const { return env_.fx.kv_path("etc", "kvpasswd"); }
  std::vector<SecPasswdEntry> passwords() const { return records_of<SecPasswdEntry>(read_file(kvpasswd())); }
  // The first record with a matching name wins. A missing record fails the test but still returns
  // a zeroed record, so the checks that follow keep running.
  SecPasswdEntry password_of(const std::string& name) const {
    for (const auto& r : passwords())
      if (name == r.name) return r;
    ADD_FAILURE() << "no record of " << name;
    return {};
  }
  // Answers go to the prompts in order; eof_after closes input after the last one, and
  // parent_label is the label of the calling process.
  ToolResult change(int parent_label, std::vector<std::string> answers, bool eof_after = false) const {
    return env_.run("secpwchange",
                    ToolCall{.answers = std::move(answers), .eof_after = eof_after, .parent_label = parent_label});
  }
  // Holds only when pwtoken_verify returns exactly 1, using the same unsalted form that
  // password_record builds.
  static bool token_is(const SecPasswdEntry& r, const char* password) {
    return pwtoken_verify(r.name, password, nullptr, 0, r.token) == 1;
  }

  ToolEnv env_;
  std::vector<MlsUserEntry> users_;
};

TEST_F(SecPwTools, FirstChangeProvesTheSystemPasswordWithoutEcho) {
  // alice has no token and a limit of 0, so her first change is proven with the system password.
  write_passwords({password_record("alice", "", 0), password_record("bob", "B0b-pass!", 5)});
  // Answers are the system password, then the new password twice.
  auto r = change(kMU, {"Sys-pass1", "N3w-pass!", "N3w-pass!"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nSecurity password of a User alice(0) is successfully changed.\n\n");
  EXPECT_TRUE(r.echo_off_at_prompts);
  // Neither secret may appear anywhere in the pty transcript.
  for (const char* secret : {"Sys-pass1", "N3w-pass!"}) EXPECT_EQ(r.tty.find(secret), std::string::npos) << r.tty;
  SecPasswdEntry rec = password_of("alice");
  EXPECT_EQ(rec.flags, 0);
  // After the change the marker byte holds a space rather than the token marker it was written
  // with.
  EXPECT_EQ(rec.format_marker, ' ');
  EXPECT_EQ(rec.fail_limit, 5) << "a limit of 0 reads as 5";
  EXPECT_TRUE(token_is(rec, "N3w-pass!"));
  // Every byte past the first kPwTokenLen of the token buffer must stay zero.
  EXPECT_TRUE(std::all_of(rec.token + kPwTokenLen, rec.token + sizeof rec.token, [](uint8_t b) { return b == 0; }));
  // bob's record passes through the rewrite with its token intact.
  EXPECT_TRUE(token_is(password_of("bob"), "B0b-pass!"));
  // The change writes exactly one securelog line.
  auto log = env_.securelog_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with("\tSecurity password of a User alice(0) is successfully changed.")) << log[0];

  // The next change proves the token.
  r = change(kMU, {"Sys-pass1", "N3w-pass!", "An0ther!pw", "An0ther!pw"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Sys-pass1 is refused once a token exists, but the second answer matches the token, so the run
  // still exits 0 with the error on stderr.
  EXPECT_NE(r.err.find("Error : Security Password is not matched."), std::string::npos);
  EXPECT_TRUE(token_is(password_of("alice"), "An0ther!pw"));
}

TEST_F(SecPwTools, NewPasswordsHaveTriesOfTheirOwn) {
  write_passwords({password_record("alice", "Old-pass1", 5)});
  // Old password right at the second try; then four refused new ones and a
  // good fifth.
  auto r = change(kMU, {"wrong", "Old-pass1", "short", "short", "Abcdefg1!", "Abcdefg1?", "abcdefgh", "abcdefgh",
                        "N0-good!x", "N0-good!y", "Fine-pw1!", "Fine-pw1!"});
  // The four refusals are too short, a mismatch, too simple, and a second mismatch; each costs one
  // of the new-password tries but not an old-password try.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARN : Password is too short.\n\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("WARN : Password is not matched.\n\n"), std::string::npos) << r.err;
  // The simplicity warning goes to stdout, while the short and mismatch warnings go to stderr.
  EXPECT_NE(r.out.find("WARN : Input password is very simple.\nSecurity password must be contained at least one of "
                       "alpha-numeric character,\nand special characters.\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(token_is(password_of("alice"), "Fine-pw1!"));

  // Five refused new passwords end the attempt, the old token stays.
  r = change(kMU, {"Fine-pw1!", "a", "a", "b", "b", "c", "c", "d", "d", "e", "e"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error : Too many failed.\n\n")) << r.err;
  EXPECT_TRUE(token_is(password_of("alice"), "Fine-pw1!"));
}

// The officer's change of the record while the user types the new password
// (here its failed-attempt limit) is never undone by the password's store.
TEST_F(SecPwTools, AChangeMadeWhileTypingIsKept) {
  // alice's record carries a limit of 5 before the officer sets it to 9.
  write_passwords({password_record("alice", "Old-pass1", 5)});
  bool changed = false;
  ToolCall call{.answers = {"Old-pass1", "N3w-pass!", "N3w-pass!"}, .parent_label = kMU};
  call.on_answer = [&](size_t answer) {
    // The old password was taken: the new one is being asked for.
    if (answer != 1) return;
    // Writes the limit straight into kvpasswd while the tool waits at the new-password prompt; the
    // call is expected to return 1.
    EXPECT_EQ(spw_set_fail_limit("alice", 9), 1);
    changed = true;
  };
  auto r = env_.run("secpwchange", call);
  ASSERT_TRUE(changed) << r.out << r.tty;
  EXPECT_EQ(password_of("alice").fail_limit, 9) << "the officer's limit was undone";
  // The change itself may fail, as long as the limit survives; if it succeeds, the new token must
  // be stored as well.
  EXPECT_TRUE(r.status != 0 || token_is(password_of("alice"), "N3w-pass!"));
}

TEST_F(SecPwTools, EndOfInputEndsThePrompts) {
  write_passwords({password_record("alice", "Old-pass1", 5)});
  const std::string before = read_file(kvpasswd());
  // Input closes after no answers, after the old password, and after the first new password,
  // cutting off the old-password prompt, the first new prompt and the confirmation in turn.
  for (const auto& answers : std::vector<std::vector<std::string>>{{}, {"Old-pass1"}, {"Old-pass1", "N3w-pass!"}}) {
    auto r = change(kMU, answers, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error : Cannot read password from input."), std::string::npos) << r.err;
    // kvpasswd must be byte-identical after every cut-off run.
    EXPECT_EQ(read_file(kvpasswd()), before);
  }
}

TEST_F(SecPwTools, TooManyWrongPasswordsLockTheAccount) {
  write_passwords({password_record("alice", "Old-pass1", 3), password_record("bob", "B0b-pass!", 5)});
  // Three wrong answers use up alice's limit of 3.
  auto r = change(kMU, {"x1", "x2", "x3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error : Too many failed to authenicate security password.\n\n"
                       "       Security User alice(0) is locked.\n\n"),
            std::string::npos)
      << r.err;
  size_t prompts = 0;
  // ++at moves the search one past each match, so the same prompt is never counted twice.
  for (size_t at = 0; (at = r.tty.find("Enter Security Passwd : ", at)) != std::string::npos; ++at) ++prompts;
  EXPECT_EQ(prompts, 3u) << r.tty;
  // The lock is recorded both in kvpasswd and in the module's entry for uid 0.
  EXPECT_EQ(password_of("alice").flags & kSpwFlagLocked, kSpwFlagLocked);
  MlsUserEntry in_module{};
  ASSERT_EQ(_sys_get_mu(&in_module, 0), 0);
  EXPECT_EQ(in_module.flags & kMuFlagLocked, kMuFlagLocked);
  auto log = env_.securelog_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with(
      "\tUser alice(0) attempt to change security password : authentication failed 3 times. (Locked)"))
      << log[0];

  // Even the right password now gets only the lock message and status 1.
  r = change(kMU, {"Old-pass1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error : Your security account is locked.\n");
}

TEST_F(SecPwTools, AnOfficerAtTheConsoleIsNotLockedOut) {
  write_passwords({password_record("alice", "Old-pass1", 150), password_record("bob", "B0b-pass!", 5)});
  auto r = change(kMSO, {"x1", "x2", "x3", "x4", "x5"});  // limit 150 reads as 5
  EXPECT_EQ(r.status, 1);
  // Five failures still end the run, but the officer label leaves every flag clear, and the log
  // line has no (Locked) suffix.
  EXPECT_EQ(r.err.find("is locked"), std::string::npos);
  EXPECT_EQ(password_of("alice").flags, 0);
  auto log = env_.securelog_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with("\tUser alice(0) attempt to change security password : authentication failed 5 times."))
      << log[0];
}

TEST_F(SecPwTools, WhoMayChange) {
  write_passwords({password_record("alice", "Old-pass1", 5)});
  // An SO label gets a notice and status 0, an SA label is refused, -h and -v exit 255, -version
  // under kMU exits 1, and an unknown argv0 is rejected.
  struct Case {
    const char* what;
    ToolCall call;
    int status;
    std::string out;
  } cases[] = {
      {"officer", {.parent_label = plabel_pack(kRoleSO, 1, 1)}, 0,
       "secpwchange : You are already logged in SO (root).\n      You must change your security password in user.\n\n"},
      {"SA", {.parent_label = plabel_pack(kRoleSA, 1, 2)}, 1, "secpwchange: Permission denied\n"},
      {"-h", {.args = {"-h"}}, 255, "\n  secpwchange v3.0.1\n\n  Change security password of security\n\n  Usage : secpwchange\n\n"},
      {"-v", {.args = {"-v"}}, 255, "\n  secpwchange v3.0.1\n\n"},
      {"-version as MU", {.args = {"-version"}, .parent_label = kMU}, 1,
       "\n  secpwchange v3.0.1\n\nChange Security Password for Korvandel. \n\n"},
      {"other name", {.argv0 = "pwchange"}, 1, "KORVANDEL: pwchange is not an understood name.\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = env_.run("secpwchange", c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // With the module stopped, the kMU run fails and prints the stopped message on stdout.
  env_.kmod->set_state(kModStopped);
  auto r = change(kMU, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "secpwchange : Cannot change security password. Security Module is stopped.\n\n");
}

TEST_F(SecPwTools, RootSetsTheFirstPasswordWithoutTheModule) {
  write_passwords({password_record("alice", "", 5), password_record("bob", "B0b-pass!", 5)});
  // Without the module, root may name the user on the command line and set a first password: only
  // the new password is asked for, here after one refused short pair.
  env_.unload();
  auto r = env_.run("secpwchange", ToolCall{.args = {"alice"}, .answers = {"short", "short", "F1rst-pw!", "F1rst-pw!"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.echo_off_at_prompts);
  SecPasswdEntry rec = password_of("alice");
  EXPECT_EQ(rec.flags, 0);
  // This path stores a limit of 0, not the 5 the record held.
  EXPECT_EQ(rec.fail_limit, 0);
  EXPECT_TRUE(token_is(rec, "F1rst-pw!"));

  // alice now has a token, so a second run without the module is refused; zed and root are not
  // system accounts in this fixture, because alice holds uid 0.
  struct Case {
    std::string user;
    std::string err;
  } cases[] = {
      {"alice", "Error : Invalid security password flag.\n        Cannot change security password for user 'alice'.\n"},
      {"zed", "Error : System user 'zed' is not found!\n        Exit change security password..\n"},
      {"root", "Error : System user 'root' is not found!\n        Exit change security password..\n"},
  };
  for (const auto& c : cases) {
    r = env_.run("secpwchange", ToolCall{.args = {c.user}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // alice goes back to must-set; closing input with no answers must leave the flag in place.
  write_passwords({password_record("alice", "", 5)});
  r = env_.run("secpwchange", ToolCall{.args = {"alice"}, .answers = {}, .eof_after = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error : Cannot read password from input.\n");
  EXPECT_EQ(password_of("alice").flags, kSpwFlagMustSet);
}

// ---- secpwreset --------------------------------------------------------------

TEST_F(SecPwTools, ResetEveryUser) {
  // ghost has a record but is not in mls_user.
  write_passwords({password_record("alice", "Old-pass1", 7), password_record("bob", "B0b-pass!", 5),
                   password_record("ghost", "Gh0st-pw!", 5)});
  const std::string before = read_file(kvpasswd());
  // The single answer confirms the prompt for a reset of every user.
  auto r = env_.run("secpwreset", ToolCall{.answers = {"yes"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Warn : This program initialize all security user's security password.\n"
            "Do you want to proceed to initializing? [Y/N] : \n"
            "==> Converting : alice ...\n==> Converting : bob ...\n"
            "\nAll security user's security password is successfully initialized..\n");
  auto recs = passwords();
  ASSERT_EQ(recs.size(), 2u) << "only security users keep a record";
  for (const auto& rec : recs) {
    EXPECT_EQ(rec.flags, kSpwFlagMustSet);
    EXPECT_EQ(rec.fail_limit, 0);
    // The whole token buffer is zeroed, not just its first kPwTokenLen bytes.
    EXPECT_TRUE(std::all_of(rec.token, rec.token + sizeof rec.token, [](uint8_t b) { return b == 0; }));
  }
  // The previous file is kept byte for byte as kvpasswd.old.
  EXPECT_EQ(read_file(env_.fx.kv_path("etc", "kvpasswd.old")), before);
}

TEST_F(SecPwTools, ResetOneUser) {
  write_passwords({password_record("alice", "Old-pass1", 7), password_record("bob", "B0b-pass!", 5)});
  const SecPasswdEntry alice = password_of("alice");
  // A capital Y confirms as well.
  auto r = env_.run("secpwreset", ToolCall{.args = {"-u", "bob"}, .answers = {"Y"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("Warn : This program initialize [bob] security password.\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("==> Converting : bob ...\n\n[bob] security password is successfully initialized..\n"));
  // alice stays first and byte-identical, so the single-user reset changes only bob's record and
  // keeps the order.
  EXPECT_EQ(std::memcmp(&alice, &passwords()[0], sizeof alice), 0);
  EXPECT_EQ(password_of("bob").flags, kSpwFlagMustSet);
}

TEST_F(SecPwTools, ResetRefusalsLeaveTheDatabase) {
  write_passwords({password_record("alice", "Old-pass1", 7), password_record("bob", "B0b-pass!", 5)});
  const std::string before = read_file(kvpasswd());
  struct Case {
    const char* what;
    ToolCall call;
    int status;
    std::string out_has;
    // The optional step runs before its case. Only the last case has one: it deletes mls_user,
    // which is why the file is written back after the loop.
    std::function<void()> prepare = nullptr;
  } cases[] = {
      {"answered no", {.answers = {"n"}}, 1, "Cancelled..\n"},
      {"answered nothing", {.answers = {""}}, 1, "Cancelled..\n"},
      {"end of input", {.eof_after = true}, 1, "Cancelled..\n"},
      {"not a security user", {.args = {"-u", "carol"}, .answers = {"y"}}, 1,
       "Fail to find [carol] security information. Check security user's entry\n"},
      {"usage", {.args = {"-x", "bob"}}, 255, "  Usage : secpwreset [-u <UserName>]\n\n"},
      {"help", {.args = {"-h"}}, 255, "  Usage : secpwreset [-u <UserName>]\n\n"},
      {"off the console", {.in = ToolStdin::kNull}, 1, "secpwreset: Permission denied\n"},
      {"no security users", {.answers = {"y"}}, 1, "Error : Fail to read security users.",
       [this] { ::unlink(env_.fx.kv_path("data", "mls_user").c_str()); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare();
    auto r = env_.run("secpwreset", c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    // Every case, including the usage and access ones, must leave kvpasswd byte-identical.
    EXPECT_EQ(read_file(kvpasswd()), before);
  }
  // A damaged kvpasswd is not replaced either.
  write_file(env_.fx.kv_path("data", "mls_user"), bytes_of(users_), 0444);
  // kvpasswd is cut to its first 70 bytes; the reset must refuse and leave that prefix untouched.
  write_file(kvpasswd(), before.substr(0, 70), 0400);
  auto r = env_.run("secpwreset", ToolCall{.answers = {"y"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(kvpasswd()), before.substr(0, 70));
}

}  // namespace
}  // namespace kv::test
