// The account source: the host's users, groups and shadow entries. NSS
// normally; under a sysroot the sysroot's etc/passwd, etc/group and
// etc/shadow files, so tests never read the host's accounts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

std::optional<Account> account_by_name(std::string_view name);
std::optional<Account> account_by_uid(uid_t uid);
std::vector<Account> account_list();
// 1 when the lookup worked and no account has the uid, 0 when one has it,
// -1 with errno when the lookup itself failed: only 1 proves an account gone.
int account_uid_absent(uid_t uid);

std::optional<GroupInfo> group_by_name(std::string_view name);
std::optional<GroupInfo> group_by_gid(gid_t gid);
std::vector<GroupInfo> group_list();

std::optional<ShadowInfo> shadow_by_name(std::string_view name);
std::vector<ShadowInfo> shadow_list();

// Line parsers of the three files (exposed for tests and for the writers of
// those files). Malformed lines give nullopt.
std::optional<Account> parse_passwd_line(std::string_view line);
std::optional<GroupInfo> parse_group_line(std::string_view line);
std::optional<ShadowInfo> parse_shadow_line(std::string_view line);

}  // namespace kv
