// The loop over the security users, their passwords, the categories, the
// roles and the su permit list.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/spw.h"
#include "login_fixture.h"
#include "mls_wire.h"
#include "write_failure_loop.h"

namespace kv::test {
namespace {

// A category request's payload.
std::string category(const std::string& name, int cid, int depth, std::vector<uint8_t> chain) {
  return bytes_of(wire_category(name, cid, depth, std::move(chain)));
}

// A security user as the console sends it (integers in network order).
std::string wire_user(const std::string& name, int uid, uint8_t role, int level, uint8_t fail_limit = 5,
                      uint8_t flags = 0) {
  MlsUserEntry e = security_user(name, uid, role, level);
  e.fail_limit = fail_limit;
  e.flags = flags;
  return bytes_of(kv::test::wire_user(e));
}

// CH_SOPW's two 16-byte passwords.
std::string password_change(const std::string& old_password, const std::string& new_password) {
  std::string out(32, '\0');
  out.replace(0, old_password.size(), old_password);
  out.replace(16, new_password.size(), new_password);
  return out;
}

// A second account (a security user where a family needs one), the two
// fixed categories, and the su permit list's tool.
void prepare_users(FixtureRoot& fx) {
  fx.add_account("user1", 2001, 2001, "User-pass1");
  const MlsCategoryEntry cats[] = {mcdb_root_entry(), mcdb_sysadmins_entry()};
  write_file(fx.kv_path("data", "mls_cat"), std::string(reinterpret_cast<const char*>(cats), sizeof cats), 0444);
  const std::string built = std::string(KV_BINARY_DIR) + "/tools/supermitedit";
  ASSERT_EQ(::symlink(built.c_str(), fx.kv_path("sbin", "supermitedit").c_str()), 0);
}

// A password record made for a new security user holds the second it was
// made: that field alone is left out of the comparison.
void without_change_times(std::map<std::string, std::string>& files) {
  for (auto& [path, bytes] : files) {
    if (!path.ends_with("/etc/kvpasswd") && !path.ends_with("/etc/kvpasswd.old")) continue;
    for (std::size_t at = 0; at + sizeof(SecPasswdEntry) <= bytes.size(); at += sizeof(SecPasswdEntry))
      std::memset(bytes.data() + at + offsetof(SecPasswdEntry, change_time), 0, sizeof(SecPasswdEntry::change_time));
  }
}

// Listing the categories first loads them into the module, as the console does.
const WriteStep kListCategories{171, ""};
const std::string kSo1 = "1001|so1|1001|so1|1|1|3|5|0|/home/so1||0\n";
const std::string kUser1 = "2001|user1|2001|user1|2|2|1|5|0|/home/user1||0\n";

std::vector<WriteFamily> user_families() {
  const auto mu = [](int level, uint8_t limit = 5, uint8_t flags = 0) {
    return wire_user("user1", 2001, kMuRoleMU, level, limit, flags);
  };
  return {
      {"add security user", {162, mu(2)}, {164, mu(2)}, {kListCategories}, prepare_users, without_change_times},
      {"delete security user", {164, mu(2)}, {162, mu(2)}, {kListCategories}, prepare_users, without_change_times},
      {"modify security user",
       {163, mu(5, 7, kSpwFlagLocked)},
       {163, mu(2)},
       {kListCategories, {162, mu(2)}},
       prepare_users,
       without_change_times},
      {"security user list", {5046, "2\n" + kSo1 + kUser1}, {5046, "1\n" + kSo1}, {kListCategories}, prepare_users,
       without_change_times},
      {"reset security password",
       {167, "so1"},
       {130, password_change("Sys-pass1", "Sec-pass1")},
       {},
       prepare_users,
       without_change_times},
      {"add category", {172, category("Research", 1, 0, {1})}, {174, category("Research", 3, 1, {1, 3})},
       {kListCategories}, prepare_users},
      {"delete category", {174, category("Research", 3, 1, {1, 3})}, {172, category("Research", 1, 0, {1})},
       {kListCategories}, prepare_users},
      {"modify category", {173, category("Labs", 3, 1, {1, 3})}, {173, category("Research", 3, 1, {1, 3})},
       {kListCategories, {172, category("Research", 1, 0, {1})}}, prepare_users},
      {"add role", {381, "web"}, {383, "web"}, {}, prepare_users},
      {"delete role", {383, "web"}, {381, "web"}, {}, prepare_users},
      {"modify role", {382, "1|web|13|1,3,500,501,502|2,0,|4,1,3|8,1,2\n"}, {382, "1|web|0|1,0,|2,0,|4,0,|8,0,\n"},
       {{381, "web"}}, prepare_users},
      {"add su permit", {372, "1user1"}, {373, "user1"}, {kListCategories, {162, mu(2)}}, prepare_users},
      {"delete su permit", {373, "user1"}, {372, "1user1"}, {kListCategories, {162, mu(2)}}, prepare_users},
      {"modify su permit", {375, "0user1"}, {375, "1user1"}, {kListCategories, {162, mu(2)}, {372, "1user1"}},
       prepare_users},
  };
}

INSTANTIATE_TEST_SUITE_P(Users, WriteFailureLoop, ::testing::ValuesIn(user_families()), write_family_name);

}  // namespace
}  // namespace kv::test
