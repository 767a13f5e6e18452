// The console's security-user, category and module-control commands end to
// end: kvad -d in a fixture root with security officers and the module
// stand-in, logged in once per test over loopback by the console client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_client.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/kmod.h"
#include "kv/kmod_records.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/proc_signal.h"
#include "kv/spw.h"
#include "kvad_launcher.h"
#include "login_fixture.h"
#include "mls_wire.h"
#include "pid_file_holder.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// Path of the built log daemon; SetUp links it into the fixture's sbin so kvad finds a kvlogd
// there, and the link must not already exist because each test gets a fresh root.
const std::string kKvlogd = std::string(KV_BINARY_DIR) + "/logd/kvlogd";
constexpr int kOpStartModule = 0;

// Polls pred every 20 ms until it holds or the limit passes, then calls it once more, so a
// condition that turns true right at the deadline still counts; it returns false only when that
// last call also fails.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Reads four bytes at off as a big-endian value and returns it signed, so the bytes 00 00 03 EA
// give 1002; the caller must keep off + 4 within s.size().
int32_t be32_at(const std::string& s, std::size_t off) {
  // Copying into a local word lets off be any byte offset, not only an aligned one.
  uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return static_cast<int32_t>(ntohl(v));
}

// Reads the whole file as raw records in host layout; the integer division drops a partial tail,
// so a 170-byte file yields three 56-byte records and ignores the last two bytes.
std::vector<MlsCategoryEntry> file_categories(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<MlsCategoryEntry> out(bytes.size() / sizeof(MlsCategoryEntry));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(MlsCategoryEntry));
  return out;
}

// Same raw reading for the kvpasswd file, one SecPasswdEntry per whole record.
std::vector<SecPasswdEntry> file_passwords(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<SecPasswdEntry> out(bytes.size() / sizeof(SecPasswdEntry));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(SecPasswdEntry));
  return out;
}

// Linear search by name that returns the first match; the record's name must be NUL-terminated for
// the comparison, and nullopt is what the tests use to prove that a removal reached the file.
std::optional<SecPasswdEntry> password_of(const std::vector<SecPasswdEntry>& all, const std::string& name) {
  for (const auto& r : all)
    if (name == r.name) return r;
  return std::nullopt;
}

// Walks mls_user one whole record at a time; the loop condition stops before a partial tail, and
// each record is copied out before its name is compared.
bool file_has_user(const std::string& path, const std::string& name) {
  const std::string bytes = read_file(path);
  for (std::size_t off = 0; off + sizeof(MlsUserEntry) <= bytes.size(); off += sizeof(MlsUserEntry)) {
    MlsUserEntry e;
    std::memcpy(&e, bytes.data() + off, sizeof e);
    if (name == e.name) return true;
  }
  return false;
}

// Each test gets a new root with officers so1 to so7 (uid and gid 1000 + i, system password
// Sys-passN, security password Sec-passN), two plain accounts that have no security records, the
// two seeded categories, a running kvad and a console session logged in as so1.
class SecAdminE2e : public ::testing::Test {
 protected:
  // Used both to create the officers and to count them in the listing; with root, seven officers
  // and two plain users the list holds 10 accounts, which is what fixes the 6 + 4 fragment split
  // checked below.
  static constexpr int kOfficers = 7;

  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<KmodLauncher>(fx_);
    std::vector<MlsUserEntry> users;
    std::vector<SecPasswdEntry> passwords;
    for (int i = 1; i <= kOfficers; ++i) {
      const std::string name = "so" + std::to_string(i);
      fx_.add_account(name, 1000 + i, 1000 + i, "Sys-pass" + std::to_string(i));
      users.push_back(security_user(name, 1000 + i, kMuRoleSO, 1));
      passwords.push_back(token_record(name, "Sec-pass" + std::to_string(i), 3));
    }
    // Index 2 is so3 because the loop stores officer i at i - 1; the listing test expects the
    // locked flag on so3 alone.
    passwords[2].flags = kSpwFlagLocked;  // so3: locked in kvpasswd only
    // These accounts exist only as system accounts; the user tests turn them into security users
    // and remove them again.
    fx_.add_account("user1", 2001, 2001, "User-pass1");
    fx_.add_account("user2", 2002, 2002, "User-pass2");
    write_mls_users(fx_, users);
    // The category file starts with the two library-built entries, written raw and read-only, so
    // the first category added later becomes the third record.
    const MlsCategoryEntry cats[] = {mcdb_root_entry(), mcdb_sysadmins_entry()};
    write_file(fx_.kv_path("data", "mls_cat"), std::string(reinterpret_cast<const char*>(cats), sizeof cats), 0444);
    write_kvpasswd(fx_, passwords);
    ASSERT_EQ(::symlink(kKvlogd.c_str(), fx_.kv_path("sbin", "kvlogd").c_str()), 0);
    // kvad listens on the free port written into its conf; the client connects to whatever port
    // the launcher reports.
    write_agent_conf(fx_, free_tcp_port());
    kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true);
    client_ = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
    client_->set_timeout(30);
    // All later commands run in this session as so1, which is why command 130 below changes so1's
    // own security password.
    const ConsoleReply r = client_->command(128, login_record({"so1", "Sys-pass1", "Sec-pass1"}));
    ASSERT_TRUE(r.fin) << text_of(r);
  }

  ConsoleClient& c() { return *client_; }
  // A missing text shows as "<no text>", so an expected message never matches an absent reply by
  // accident.
  static std::string text_of(const ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }
  // A failure answered the handlers' way: one text, no FIN.
  static void expect_failure(const ConsoleReply& r, const std::string& text) {
    // A handler that sent some data fragments before it failed would break the empty-fragments
    // check, even if its text were right.
    EXPECT_FALSE(r.fin);
    EXPECT_TRUE(r.fragments.empty());
    EXPECT_EQ(text_of(r), text);
  }

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
  std::unique_ptr<ConsoleClient> client_;
};

// Command 161 with no payload lists every account as fixed-size records, six to a fragment, with
// flag 1 on every fragment except the last: 10 records give fragments of 6 and 4.
TEST_F(SecAdminE2e, UserListSixToAFragmentWithPasswordFlags) {
  const ConsoleReply r = c().command(161);
  ASSERT_TRUE(r.fin) << text_of(r);
  // Every account: root, the seven officers and two plain users.
  ASSERT_EQ(r.fragments.size(), 2u);
  EXPECT_EQ(r.fragments[0].length, 6 * sizeof(MlsUserEntry));
  EXPECT_EQ(r.fragments[0].flag, 1u);
  EXPECT_EQ(r.fragments[1].length, 4 * sizeof(MlsUserEntry));
  EXPECT_EQ(r.fragments[1].flag, 0u);
  ASSERT_EQ(r.data.size(), 10 * sizeof(MlsUserEntry));
  int officers = 0;
  for (std::size_t off = 0; off < r.data.size(); off += sizeof(MlsUserEntry)) {
    // The name sits at offset 20 of each record; accounts without the "so" prefix are skipped, so
    // only officers are decoded.
    const std::string name(r.data.c_str() + off + 20);
    if (name.rfind("so", 0) != 0) continue;
    ++officers;
    // The digits after "so" give n, so "so3" expects 1003 at offsets 0 and 4, the two values SetUp
    // set to 1000 + n.
    const int n = std::stoi(name.substr(2));
    EXPECT_EQ(be32_at(r.data, off), 1000 + n) << name;
    EXPECT_EQ(be32_at(r.data, off + 4), 1000 + n) << name;
    EXPECT_EQ(be32_at(r.data, off + 8), 1) << name;
    EXPECT_EQ(be32_at(r.data, off + 12), 2) << name;
    // Byte 17 carries the kvpasswd flags, locked for so3 alone; byte 18 carries the role.
    EXPECT_EQ(static_cast<uint8_t>(r.data[off + 17]), n == 3 ? kSpwFlagLocked : 0) << name;
    EXPECT_EQ(static_cast<uint8_t>(r.data[off + 18]), kMuRoleSO) << name;
  }
  EXPECT_EQ(officers, kOfficers);

  // With a record as payload, 161 answers just that user's record, here found by uid 1002 and the
  // name so2.
  MlsUserEntry one{};
  one.uid = 1002;
  std::snprintf(one.name, sizeof one.name, "so2");
  const ConsoleReply single = c().command(161, bytes_of(wire_user(one)));
  ASSERT_TRUE(single.fin) << text_of(single);
  ASSERT_EQ(single.data.size(), sizeof(MlsUserEntry));
  EXPECT_EQ(be32_at(single.data, 0), 1002);
  EXPECT_EQ(std::string(single.data.c_str() + 20), "so2");

  // A one-byte payload fails the size check before any lookup is made.
  expect_failure(c().command(161, std::string(1, 'x')),
                 "Fail to get information of a security user  : Invalid size of data structure (Internel Error).");
  // A record of the right size with an empty name is refused by a separate check.
  one.name[0] = '\0';
  expect_failure(c().command(161, bytes_of(wire_user(one))), "Cannot get mls_user information - User name is empty.");
}

TEST_F(SecAdminE2e, UserChangesReachModuleFilesAndPasswords) {
  const std::string mls_user = fx_.kv_path("data", "mls_user");
  const std::string kvpasswd = fx_.kv_path("etc", "kvpasswd");
  // The console lists the categories first, which loads them into the module.
  ASSERT_TRUE(c().command(171).fin);
  MlsUserEntry u = security_user("user1", 2001, kMuRoleMU, 2);
  const ConsoleReply added = c().command(162, bytes_of(wire_user(u)));
  ASSERT_TRUE(added.fin) << text_of(added);
  EXPECT_TRUE(added.fragments.empty());
  // Eight is the seven officers plus user1.
  EXPECT_NE(kmod_->status().find("security users 8\n"), std::string::npos) << kmod_->status();
  EXPECT_TRUE(file_has_user(mls_user, "user1"));
  const auto pw = password_of(file_passwords(kvpasswd), "user1");
  ASSERT_TRUE(pw.has_value());
  // A newly added security user must set a password, so its kvpasswd record carries the must-set
  // flag.
  EXPECT_EQ(pw->flags & kSpwFlagMustSet, kSpwFlagMustSet);

  // Only the level changes; reading user1 back shows 5 at offset 8 while the role byte stays MU.
  u.level = 5;
  ASSERT_TRUE(c().command(163, bytes_of(wire_user(u))).fin);
  MlsUserEntry ask{};
  ask.uid = 2001;
  std::snprintf(ask.name, sizeof ask.name, "user1");
  ConsoleReply got = c().command(161, bytes_of(wire_user(ask)));
  ASSERT_TRUE(got.fin) << text_of(got);
  EXPECT_EQ(be32_at(got.data, 8), 5);
  EXPECT_EQ(static_cast<uint8_t>(got.data[18]), kMuRoleMU);

  // Removal lowers the module's count back to 7 and takes the user out of both mls_user and
  // kvpasswd.
  ASSERT_TRUE(c().command(164, bytes_of(wire_user(u))).fin);
  EXPECT_NE(kmod_->status().find("security users 7\n"), std::string::npos) << kmod_->status();
  EXPECT_FALSE(file_has_user(mls_user, "user1"));
  EXPECT_FALSE(password_of(file_passwords(kvpasswd), "user1").has_value());

  // A plain account cannot be removed as a security user; nothing changes.
  const ConsoleReply refused = c().command(164, bytes_of(wire_user(u)));
  EXPECT_FALSE(refused.fin);
  // Only the prefix is compared, because the reason that follows it comes from the library.
  EXPECT_EQ(text_of(refused).rfind("Fail to remove a security user from MUDB user1 : ", 0), 0u) << text_of(refused);
  expect_failure(c().command(162, "short"),
                 "Fail to add a security user into MUDB. Invalid size of data structure (Internel Error).");

  // Removing all keeps the officers only.
  MlsUserEntry u2 = security_user("user2", 2002, kMuRoleMU, 1);
  ASSERT_TRUE(c().command(162, bytes_of(wire_user(u2))).fin);
  // Command 165 removes every security user except the officers: user2 is gone from both files and
  // so7 stays in both.
  ASSERT_TRUE(c().command(165).fin);
  EXPECT_NE(kmod_->status().find("security users 7\n"), std::string::npos) << kmod_->status();
  EXPECT_FALSE(file_has_user(mls_user, "user2"));
  EXPECT_TRUE(file_has_user(mls_user, "so7"));
  EXPECT_FALSE(password_of(file_passwords(kvpasswd), "user2").has_value());
  EXPECT_TRUE(password_of(file_passwords(kvpasswd), "so7").has_value());
}

TEST_F(SecAdminE2e, SecurityPasswordResetAndOwnChange) {
  const std::string kvpasswd = fx_.kv_path("etc", "kvpasswd");
  // An empty payload is refused before any name is read.
  expect_failure(c().command(167, ""), "Cannot initialize security password\n - Requested data is empty.");
  // Cut at the NUL, the name would be another user's: nothing is reset.
  const std::string before = read_file(kvpasswd);
  expect_failure(c().command(167, std::string("so2\0x", 5)),
                 "Cannot initialize security password\n - Invalid request data format.");
  EXPECT_EQ(read_file(kvpasswd), before);
  // A reset gives so2 the must-set flag and zeroes the first 44 bytes of its token.
  ASSERT_TRUE(c().command(167, "so2").fin);
  const auto so2 = password_of(file_passwords(kvpasswd), "so2");
  ASSERT_TRUE(so2.has_value());
  EXPECT_EQ(so2->flags & kSpwFlagMustSet, kSpwFlagMustSet);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(so2->token), 44), std::string(44, '\0'));

  // The request is 32 bytes: the old password in the first 16 and the new one in the last 16,
  // NUL-padded, so the 16-character new password is stored as the token of its first 15,
  // "New-pass1XXXXXX".
  std::string change(32, '\0');
  change.replace(0, 9, "Sec-pass1");
  change.replace(16, 16, "New-pass1XXXXXXX");  // 16 characters: the first 15 count
  ASSERT_TRUE(c().command(130, change).fin);
  const auto so1 = password_of(file_passwords(kvpasswd), "so1");
  ASSERT_TRUE(so1.has_value());
  const SecPasswdEntry expected = token_record("so1", "New-pass1XXXXXX");
  EXPECT_EQ(std::memcmp(so1->token, expected.token, sizeof expected.token), 0);
  // The caller's own record only: so2's stays as reset.
  EXPECT_EQ(password_of(file_passwords(kvpasswd), "so2")->flags & kSpwFlagMustSet, kSpwFlagMustSet);

  // The same request now fails because so1's stored token was made from the new password, no
  // longer from "Sec-pass1".
  expect_failure(c().command(130, change), "Fail to change Security Password.");
}

TEST_F(SecAdminE2e, CategoriesAndTheirBounds) {
  // Research is added with depth 0 and the chain {1}; with two seeded records it becomes cid 3.
  const ConsoleReply added = c().command(172, bytes_of(wire_category("Research", 1, 0, {1})));
  ASSERT_TRUE(added.fin) << text_of(added);
  EXPECT_NE(kmod_->status().find("categories 3\n"), std::string::npos) << kmod_->status();
  const auto cats = file_categories(fx_.kv_path("data", "mls_cat"));
  ASSERT_EQ(cats.size(), 3u);
  // Three records of 56 bytes show that the file holds fixed raw records only.
  ASSERT_EQ(read_file(fx_.kv_path("data", "mls_cat")).size(), 3 * 56u);
  EXPECT_EQ(cats[2].cid, 3);  // little-endian in the file
  EXPECT_STREQ(cats[2].name, "Research");
  struct stat st{};
  // A change leaves the previous file as the .mls_cat_bak backup.
  EXPECT_EQ(::stat(fx_.kv_path("data", ".mls_cat_bak").c_str(), &st), 0);

  ConsoleReply list = c().command(171);
  ASSERT_TRUE(list.fin) << text_of(list);
  ASSERT_EQ(list.data.size(), 3 * 56u);
  // In the reply the cid is big-endian at the start of a record, and the name starts 7 bytes in.
  EXPECT_EQ(be32_at(list.data, 2 * 56), 3);
  EXPECT_EQ(std::string(list.data.c_str() + 2 * 56 + 7), "Research");

  // Modification goes by cid 3 and renames Research to Labs, with depth 1 and the chain {1, 3}.
  ASSERT_TRUE(c().command(173, bytes_of(wire_category("Labs", 3, 1, {1, 3}))).fin);
  EXPECT_STREQ(file_categories(fx_.kv_path("data", "mls_cat"))[2].name, "Labs");

  // Depths outside the chain are refused before anything reads it.
  for (int depth : {-128, -1, 16, 127}) {
    const ConsoleReply r = c().command(174, bytes_of(wire_category("Labs", 3, depth, {1, 3})));
    expect_failure(r, "Fail to remove a security category Labs : Invalid inquiry request.");
    const ConsoleReply a = c().command(172, bytes_of(wire_category("X", 1, depth, {1})));
    expect_failure(a, "Fail to add a new security category X : Invalid inquiry request.");
  }
  // A replaced record is refused whole when any part of it is no category:
  // the module and mls_cat keep the record as it was.
  const std::string before = read_file(fx_.kv_path("data", "mls_cat"));
  struct BadRecord {
    const char* what;
    int depth;
    uint8_t type;
    std::vector<uint8_t> chain;
  } bad[] = {
      {"depth -7", -7, kCatTypeOrdinary, {1, 3}},
      {"depth 16", 16, kCatTypeOrdinary, {1, 3}},
      {"type 9", 1, 9, {1, 3}},
      {"type 0", 1, 0, {1, 3}},
      {"chain id 200", 1, kCatTypeOrdinary, {1, 200}},
      {"chain id 128 above", 1, kCatTypeOrdinary, {128, 3}},
  };
  for (const auto& b : bad) {
    // The type is set after wire_category builds the record, so each case controls the type
    // itself.
    MlsCategoryEntry rec = wire_category("Labs", 3, b.depth, b.chain);
    rec.type = b.type;
    expect_failure(c().command(173, bytes_of(rec)), "Fail to modify a security category Labs : Invalid inquiry request.");
    EXPECT_EQ(read_file(fx_.kv_path("data", "mls_cat")), before) << b.what;
    MlsCategoryEntry held{};
    held.cid = 3;
    ASSERT_EQ(_sys_get_mc(&held, 3), 0) << b.what;
    EXPECT_EQ(std::memcmp(&held, before.data() + 2 * 56, 56), 0) << b.what;
  }

  // ROOT has no parent; the library refuses it.
  const ConsoleReply root = c().command(174, bytes_of(wire_category("ROOT", 1, 0, {1})));
  EXPECT_FALSE(root.fin);
  EXPECT_EQ(text_of(root).rfind("Fail to remove a security category ROOT : ", 0), 0u) << text_of(root);
  EXPECT_NE(kmod_->status().find("categories 3\n"), std::string::npos);

  ASSERT_TRUE(c().command(174, bytes_of(wire_category("Labs", 3, 1, {1, 3}))).fin);
  EXPECT_NE(kmod_->status().find("categories 2\n"), std::string::npos) << kmod_->status();

  // Temp is added only so that 175 has a non-seeded category to clear; afterwards only the two
  // seeded records remain.
  ASSERT_TRUE(c().command(172, bytes_of(wire_category("Temp", 1, 0, {1}))).fin);
  ASSERT_TRUE(c().command(175).fin);
  EXPECT_EQ(file_categories(fx_.kv_path("data", "mls_cat")).size(), 2u);

  // Not loaded: one text, nothing changed.
  kmod_->set_state(2);
  expect_failure(c().command(172, bytes_of(wire_category("Later", 1, 0, {1}))),
                 "Fail to add a new security category. Korvandel Security Module is not loaded.");
  expect_failure(c().command(161), "Fail to get security user DB. Korvandel Security Module is not loaded.");
  kmod_->set_state(0);
  EXPECT_EQ(file_categories(fx_.kv_path("data", "mls_cat")).size(), 2u);
}

TEST_F(SecAdminE2e, ModuleStartRetriesAndControl) {
  // The module answers ESRCH to three starts in a row.
  std::atomic<bool> done{false};
  std::thread rearm([&] {
    kmod_->fail_next(kOpStartModule, ESRCH);
    for (uint64_t seen = 1; seen <= 3 && !done; ++seen) {
      if (!eventually([&] { return done || kmod_->count(kOpStartModule) >= seen; }, 60s)) break;
      if (seen < 3) kmod_->fail_next(kOpStartModule, ESRCH);
    }
  });
  // This call blocks until kvad has finished all of its retries.
  const ConsoleReply started = c().command(141, "1");
  // done is set before the join so a thread still waiting inside eventually stops on its next
  // poll.
  done = true;
  rearm.join();
  ASSERT_TRUE(started.fin) << text_of(started);
  EXPECT_EQ(kmod_->count(kOpStartModule), 4u);
  EXPECT_NE(kmod_->status().find("state 1 "), std::string::npos) << kmod_->status();
  struct stat st{};
  // A successful start also leaves kvlogd's pid file in the fixture's etc.
  EXPECT_EQ(::stat(fx_.kv_path("etc", "kvlogd.pid").c_str(), &st), 0);
  EXPECT_TRUE(c().command(141, "2").fin);  // already running

  ConsoleReply status = c().command(143);
  ASSERT_TRUE(status.fin) << text_of(status);
  // The status reply is 56 bytes, and byte 44 is 1 while the module runs; the absent-module test
  // expects 2 there.
  ASSERT_EQ(status.data.size(), 56u);
  EXPECT_EQ(status.data[44], 1);

  // Options: a byte the module does not take is refused and ips.conf stays.
  ConsoleReply opts = c().command(144);
  ASSERT_TRUE(opts.fin) << text_of(opts);
  ASSERT_EQ(opts.data.size(), 22u);
  const std::string ips_conf = fx_.kv_path("data", "ips.conf");
  write_file(ips_conf, "MACMODE\tON\n", 0444);
  std::string bad = opts.data;
  // A first option byte of 2 is refused before ips.conf is touched; the unchanged options are then
  // accepted and rewrite the file.
  bad[0] = 2;
  expect_failure(c().command(145, bad),
                 "Fail to set Korvandel Security Module Configuration [Invalid IPS Parameter].");
  EXPECT_EQ(read_file(ips_conf), "MACMODE\tON\n");
  const ConsoleReply set = c().command(145, opts.data);
  ASSERT_TRUE(set.fin) << text_of(set);
  EXPECT_NE(read_file(ips_conf), "MACMODE\tON\n");

  // ips.conf cannot be replaced (a directory holds its name): the failure is
  // answered and the module keeps the set it had.
  const std::string ips_text = read_file(ips_conf);
  ASSERT_EQ(::unlink(ips_conf.c_str()), 0);
  ASSERT_EQ(::mkdir(ips_conf.c_str(), 0755), 0);
  std::string other = opts.data;
  // Switching the first byte between kOptOn and kOptWarn makes sure the request really differs
  // from the current set.
  other[0] = opts.data[0] == kOptOn ? kOptWarn : kOptOn;
  const ConsoleReply unwritten = c().command(145, other);
  EXPECT_FALSE(unwritten.fin);
  EXPECT_EQ(text_of(unwritten).rfind("Fail to set Korvandel Security Module Configuration : ", 0), 0u)
      << text_of(unwritten);
  // The options read back equal those before the failed set, so the module was not changed.
  EXPECT_EQ(c().command(144).data, opts.data);
  ASSERT_EQ(::rmdir(ips_conf.c_str()), 0);
  write_file(ips_conf, ips_text, 0444);

  // The module refuses the option set of a new mode: mode, options,
  // /etc/.reza and ips.conf stay as they were.
  const std::string reza_text = read_file(fx_.sys_path("/etc/.reza"));
  ASSERT_NE(kmod_->status().find("mode 1 "), std::string::npos) << kmod_->status();
  kmod_->fail_next(8, EIO);
  expect_failure(c().command(1321, "2"), "Fail to set operation mode.");
  EXPECT_NE(kmod_->status().find("mode 1 "), std::string::npos) << kmod_->status();
  EXPECT_EQ(c().command(144).data, opts.data);
  EXPECT_EQ(read_file(fx_.sys_path("/etc/.reza")), reza_text);
  EXPECT_EQ(read_file(ips_conf), ips_text);

  // The operation mode follows into the module and /etc/.reza.
  expect_failure(c().command(1321, "7"), "Invalid option : 7");
  ASSERT_TRUE(c().command(1321, "2").fin);
  EXPECT_NE(kmod_->status().find("mode 2 "), std::string::npos) << kmod_->status();
  EXPECT_NE(read_file(fx_.sys_path("/etc/.reza")).find("ENABLE"), std::string::npos);
  EXPECT_EQ(c().command(1320).data, "2");

  const uint64_t starts = kmod_->count(kOpStartModule);
  // Command 160 runs the module start again, so the start count rises by exactly one.
  ASSERT_TRUE(c().command(160).fin);
  EXPECT_EQ(kmod_->count(kOpStartModule), starts + 1);

  ASSERT_TRUE(c().command(142).fin);
  EXPECT_NE(kmod_->status().find("state 0 "), std::string::npos);
  expect_failure(c().command(160),
                 "Cannot initialize security label of all processes\n - Security module is not running.");
  // With the module stopped, 1320 still reports mode 2.
  EXPECT_EQ(c().command(1320).data, "2");

  // A bad /etc/.reza is answered and the session goes on.
  fx_.write_reza("KV_ROOT\t\t" + fx_.kv_root() + "\nKV_MODE\t\tSOMETIMES\n");
  expect_failure(c().command(1320), "Cannot get Module Operation Mode.");
  EXPECT_EQ(c().command(1250).data, fx_.kv_root());
}

TEST_F(SecAdminE2e, StartGoesOnPastDamagedListsAndDisableIsServed) {
  const std::string permitcmd = fx_.kv_path("data", "permitcmd_file");
  const std::string acl_kill = fx_.kv_path("data", "acl_kill");
  // The allowed-command list holds a malformed line; the start still succeeds with 0 allowed
  // commands and logs the read failure.
  write_file(permitcmd, "#\n/bin/su\n9:9:9:9\n");
  const ConsoleReply started = c().command(141, "1");
  ASSERT_TRUE(started.fin) << text_of(started);
  EXPECT_NE(kmod_->status().find("state 1 "), std::string::npos) << kmod_->status();
  EXPECT_NE(kmod_->status().find("allowed commands 0\n"), std::string::npos) << kmod_->status();
  EXPECT_NE(fx_.read_syslog().find("Fail to read the allowed command list."), std::string::npos);
  EXPECT_NE(fx_.read_syslog().find("Korvandel Security Module is successfully started."), std::string::npos);

  // INIT_PS restarts through the same start: done, and nothing critical.
  ASSERT_TRUE(c().command(160).fin);
  EXPECT_NE(fx_.read_syslog().find("Security label of all process are successfully reset."), std::string::npos);
  // No syslog entry at CRIT level may appear through both starts.
  EXPECT_EQ(fx_.read_syslog().find(".CRIT]"), std::string::npos) << fx_.read_syslog();

  ASSERT_TRUE(c().command(142).fin);
  ::unlink(permitcmd.c_str());
  // A malformed kill list after stopping: the second start also succeeds, with an empty kill list
  // and a logged load error.
  write_file(acl_kill, "[KACL]\n/usr/sbin/sshd\n");
  const ConsoleReply again = c().command(141, "2");
  ASSERT_TRUE(again.fin) << text_of(again);
  EXPECT_NE(kmod_->status().find("state 1 "), std::string::npos) << kmod_->status();
  EXPECT_NE(kmod_->status().find("kill list 0\n"), std::string::npos) << kmod_->status();
  EXPECT_NE(fx_.read_syslog().find("Fail to load kill ACL. [errno="), std::string::npos);

  // DISABLE: the running module takes it; /etc/.reza keeps the last kept mode.
  const std::string reza = read_file(fx_.sys_path("/etc/.reza"));
  ASSERT_NE(reza.find("KV_MODE\t\tENABLE\n"), std::string::npos) << reza;
  const ConsoleReply disabled = c().command(1321, "0");
  ASSERT_TRUE(disabled.fin) << text_of(disabled);
  EXPECT_NE(kmod_->status().find("mode 0 "), std::string::npos) << kmod_->status();
  EXPECT_NE(kmod_->status().find("state 1 "), std::string::npos) << kmod_->status();
  // After DISABLE the module shows mode 0 and stays running, while /etc/.reza still reads ENABLE;
  // 1320 nevertheless reports 0.
  EXPECT_EQ(read_file(fx_.sys_path("/etc/.reza")), reza);
  EXPECT_EQ(c().command(1320).data, "0");
}

TEST_F(SecAdminE2e, StatusOfAnAbsentModule) {
  kmod_->stop();
  const ConsoleReply status = c().command(143);
  ASSERT_TRUE(status.fin) << text_of(status);
  ASSERT_EQ(status.data.size(), 56u);
  EXPECT_EQ(status.data[44], 2);
  EXPECT_EQ(status.data.substr(0, 44), std::string(44, '\0'));
  expect_failure(c().command(141, "1"), "Fail to start Korvandel Security Module : Korvandel Security Module is not loaded.");
}

// What an ordinary user, or root's other process, can leave at a gone
// kvlogd's pid file: a read lock on it (the user only while it can open the
// file), or a process called kvlogd under the pid it names. None of them is
// the daemon: LOGD_STATUS says it is not running, and LOGD_START and
// IPS_START start it. Each case from a daemon killed with SIGKILL.
TEST_F(SecAdminE2e, AReadLockOrAProcessAtAGoneDaemonsPidKeepsNoLogDaemonOut) {
  const std::string pid_file = fx_.kv_path("etc", "kvlogd.pid");
  // atoi gives 0 for an empty or unreadable file, which the ASSERT_GT on the pid below rejects.
  const auto file_pid = [&] { return static_cast<pid_t>(std::atoi(read_file(pid_file).c_str())); };
  // The daemon runs: the pid its file names holds the file's write lock.
  const auto daemon_runs = [&] {
    // A pid file that cannot be opened counts as no daemon running.
    const int fd = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = holds_file_lock(fd, file_pid()) == 1;
    ::close(fd);
    return held;
  };
  const auto status_byte = [&] {
    // Command 203 answers one byte: 1 while a daemon runs and 0 otherwise.
    const ConsoleReply r = c().command(203);
    EXPECT_TRUE(r.fin) << text_of(r);
    return r.data;
  };
  constexpr uid_t kUser = 65534;
  const struct {
    const char* what;
    PidFileHolder::Kind kind;
    uid_t uid;
    uint32_t command;  // LOGD_START or IPS_START
  } cases[] = {
      {"another user's read lock, LOGD_START", PidFileHolder::kReadLock, kUser, 201},
      {"root's other process's read lock, LOGD_START", PidFileHolder::kReadLock, 0, 201},
      {"a user's process called kvlogd at the pid, LOGD_START", PidFileHolder::kNamedProcess, kUser, 201},
      {"another user's read lock, IPS_START", PidFileHolder::kReadLock, kUser, 141},
      {"root's other process's read lock, IPS_START", PidFileHolder::kReadLock, 0, 141},
      {"a user's process called kvlogd at the pid, IPS_START", PidFileHolder::kNamedProcess, kUser, 141},
  };
  const ConsoleReply first = c().command(201);
  ASSERT_TRUE(first.fin) << text_of(first);
  ASSERT_TRUE(eventually(daemon_runs)) << "the first daemon";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // For the 141 cases the module is stopped first, so the following 141 really runs a start.
    if (k.command == 141) {
      const ConsoleReply stopped = c().command(142);
      ASSERT_TRUE(stopped.fin) << text_of(stopped);
    }
    // Gone without its stop: its pid file stays.
    const pid_t gone = file_pid();
    ASSERT_GT(gone, 0);
    // SIGKILL gives the daemon no chance to remove its pid file; the wait lasts until its lock is
    // gone.
    ASSERT_EQ(::kill(gone, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !daemon_runs(); })) << "the killed daemon still holds its pid file";
    struct stat st{};
    ASSERT_EQ(::stat(pid_file.c_str(), &st), 0);
    // The pid file must give no permissions to group or others.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the pid file is open to other users";
    PidFileHolder hostile(k.kind, k.uid, pid_file);
    ASSERT_GT(hostile.pid(), 0);
    if (k.kind == PidFileHolder::kNamedProcess) {
      // The named process must report 'r', and the pid file is rewritten to name it.
      ASSERT_EQ(hostile.said(), 'r');
      write_file(pid_file, std::to_string(hostile.pid()) + "\n", 0600);
    } else if (k.uid != 0) {
      // For another user's read lock the holder must report 'n'; any other answer means that user
      // opened the pid file.
      EXPECT_EQ(hostile.said(), 'n') << "another user opened the pid file";
    } else {
      ASSERT_EQ(hostile.said(), 'l');
    }
    // Neither the lock nor the named process may make the daemon look as if it were running.
    EXPECT_EQ(status_byte(), std::string("\x00", 1)) << "LOGD_STATUS";
    const ConsoleReply started = c().command(k.command, k.command == 141 ? "1" : "");
    EXPECT_TRUE(started.fin) << text_of(started);
    EXPECT_TRUE(eventually(daemon_runs)) << "no daemon holds the pid file";
    // The daemon that starts writes its own pid, not the holder's.
    EXPECT_NE(file_pid(), hostile.pid());
    EXPECT_EQ(status_byte(), std::string("\x01", 1)) << "LOGD_STATUS";
    if (k.command == 141) {
      EXPECT_NE(kmod_->status().find("state 1 "), std::string::npos) << kmod_->status();
    }
  }
}

}  // namespace
}  // namespace kv::test
