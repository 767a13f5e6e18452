// The account source: the host's users, groups and shadow entries. NSS
// normally; under a sysroot the sysroot's etc/passwd, etc/group and
// etc/shadow files, so tests never read the host's accounts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv {

struct Account {
  std::string name;
  std::string passwd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
};

struct GroupInfo {
  std::string name;
  std::string passwd;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// Numeric shadow fields that are empty read as -1.
struct ShadowInfo {
  std::string name;
  std::string hash;
  long last_change = -1;
  long min_days = -1;
  long max_days = -1;
  long warn_days = -1;
  long inactive_days = -1;
  long expire = -1;
  long flag = -1;
};

[[nodiscard]] std::optional<Account> account_by_name(std::string_view name);
[[nodiscard]] std::optional<Account> account_by_uid(uid_t uid);
std::vector<Account> account_list();
// 1 when the lookup worked and no account has the uid, 0 when one has it,
// -1 with errno when the lookup itself failed: only 1 proves an account gone.
[[nodiscard]] int account_uid_absent(uid_t uid);

[[nodiscard]] std::optional<GroupInfo> group_by_name(std::string_view name);
[[nodiscard]] std::optional<GroupInfo> group_by_gid(gid_t gid);
std::vector<GroupInfo> group_list();

[[nodiscard]] std::optional<ShadowInfo> shadow_by_name(std::string_view name);
std::vector<ShadowInfo> shadow_list();

// passwd, group and shadow read once each, for the listings that join all
// three: every lookup is a map, so a listing grows with the number of
// accounts, not with its square. Lookups answer as the single ones do: the
// first group with a GID, the first shadow entry of a name.
class AccountTables {
 public:
  // Reads the three files (the group and shadow ones only when asked).
  static AccountTables load(bool with_groups = true, bool with_shadow = true);

  const std::vector<Account>& accounts() const { return accounts_; }
  const std::vector<GroupInfo>& groups() const { return groups_; }
  const GroupInfo* group_by_gid(gid_t gid) const;
  const ShadowInfo* shadow_by_name(const std::string& name) const;
  // The groups that list login as a member, in /etc/group order, each once:
  // indices into groups().
  std::span<const std::size_t> groups_of_member(const std::string& login) const;

 private:
  std::vector<Account> accounts_;
  std::vector<GroupInfo> groups_;
  std::vector<ShadowInfo> shadows_;
  std::unordered_map<gid_t, std::size_t> gid_index_;
  std::unordered_map<std::string, std::size_t> shadow_index_;
  std::unordered_map<std::string, std::vector<std::size_t>> member_index_;
};

// Line parsers of the three files (exposed for tests and for the writers of
// those files). Malformed lines give nullopt.
[[nodiscard]] std::optional<Account> parse_passwd_line(std::string_view line);
[[nodiscard]] std::optional<GroupInfo> parse_group_line(std::string_view line);
[[nodiscard]] std::optional<ShadowInfo> parse_shadow_line(std::string_view line);

}  // namespace kv
