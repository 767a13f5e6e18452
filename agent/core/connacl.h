// Connection rules: kvad.allow and kvad.deny in the etc directory of
// KV_ROOT, read again at every check (an edit counts at the next
// connection). Each file may name roles (a "ROLE:" line) and hold rules of
// the form "users : addresses". A console is let in when
//   (its role is named in the allow file, or not in the deny file) and
//   (an allow rule matches it, or no deny rule does).
// With neither file present every console is let in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

inline constexpr int kAclAllow = 1;
inline constexpr int kAclDeny = 2;
inline constexpr int kConnAclMaxRules = 50;
// A line (with its newline) must fit a 128-byte read buffer.
inline constexpr int kAclLineMax = 128;

// Role bits of a ROLE line.
inline constexpr uint32_t kAclRoleSO = 1;
inline constexpr uint32_t kAclRoleSA = 2;
inline constexpr uint32_t kAclRoleMU = 4;
inline constexpr uint32_t kAclRoleAll = 7;

// One file as read at the last check.
struct ConnAclTable {
  uint32_t role_bits = 0;
  std::vector<std::string> rules;  // at most 50, leading white space and newline removed
};

// The process's table of that file (1 allow, 2 deny; anything else reads as
// the deny table).
ConnAclTable& acl_table(int which);

// Reads the file into its table (emptied first). 1 read, or the file is
// absent; -1 with errno when it exists but cannot be opened or read (the
// table then stays empty). Logs under "READ_ACL_TABLE".
[[nodiscard]] int load_acl_file(int which);

// 1 when the table's ROLE lines name role (3 SO, 2 SA, 1 MU), else 0.
[[nodiscard]] int acl_role_listed(int which, int role);

// 1 when a rule of the table matches the user and the console's dotted
// address, else 0. Bad rules and addresses are logged under "ACL_MATCH" and
// skipped.
[[nodiscard]] int acl_file_matches(int which, const char* user, const char* address);

// The decision over both loaded tables: 1 allowed, 0 refused.
[[nodiscard]] int acl_decide(int role, const char* user, const char* address);

// Loads both files and decides: 1 allowed, 0 refused. A kvad.deny that
// exists but cannot be read refuses every console (logged).
[[nodiscard]] int check_connection_acl(int role, const char* user, const char* address);

// A dotted quad of exactly four parts, as inet_addr reads it: the address
// in network byte order, or -1 (also for 255.255.255.255).
[[nodiscard]] int64_t parse_ipv4(const char* text);
// a.b.c.d with exactly one part written x-y: 1 with both bounds in host
// byte order (low <= high), 0 invalid.
[[nodiscard]] int parse_ip_range(const char* text, uint32_t& low, uint32_t& high);
// a.b.c.d/nn with nn 1-32: 1 with the bounds of the hosts of that network
// in host byte order (/32 the address itself; the network and broadcast
// addresses never), 0 invalid.
[[nodiscard]] int parse_ip_cidr(const char* text, uint32_t& low, uint32_t& high);

}  // namespace kv
