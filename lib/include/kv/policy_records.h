// Policy records exchanged with the module: command lists, setuid and kill
// lists, file ACLs and file groups, service-rule sets, policy groups.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Op 26, file cmd_file.
inline constexpr int kRstCmdMax = 50;
struct RestrictedCommandEntry {
  char name[63];  // at most 62 characters
  uint8_t flag;   // 1 applicable, 0 not
};
static_assert(sizeof(RestrictedCommandEntry) == 64);
static_assert(offsetof(RestrictedCommandEntry, name) == 0);
static_assert(offsetof(RestrictedCommandEntry, flag) == 63);

struct RestrictedCommandList {
  int32_t count;
  RestrictedCommandEntry entry[kRstCmdMax];
};
static_assert(sizeof(RestrictedCommandList) == 4 + 64 * kRstCmdMax);

// Ops 62 and 63.
inline constexpr int kPermitCmdMax = 50;
struct AllowedCommandEntry {
  char path[256];  // at most 254 characters
  int32_t exec_role;  // 1 UXR, 2 SA, 3 ALL
  int8_t new_role;    // 0 or 1 UXR, 6 SA, 7 SO
  uint8_t pad[3];
  int32_t new_level;
  int32_t new_cid;
};
static_assert(sizeof(AllowedCommandEntry) == 272);
static_assert(offsetof(AllowedCommandEntry, path) == 0);
static_assert(offsetof(AllowedCommandEntry, exec_role) == 256);
static_assert(offsetof(AllowedCommandEntry, new_role) == 260);
static_assert(offsetof(AllowedCommandEntry, pad) == 261);
static_assert(offsetof(AllowedCommandEntry, new_level) == 264);
static_assert(offsetof(AllowedCommandEntry, new_cid) == 268);

struct AllowedCommandList {
  int32_t count;  // 0..50
  AllowedCommandEntry entry[kPermitCmdMax];
};
static_assert(sizeof(AllowedCommandList) == 4 + 272 * kPermitCmdMax);
static_assert(offsetof(AllowedCommandList, entry) == 4);

// Capacity of the setuid and kill lists in the module.
inline constexpr int kAclListMax = 1024;

// Ops 50-54.
struct SetuidAclEntry {
  int32_t permit;  // root-process permit: 1 yes, 0 no
  char path[1024];
};
static_assert(sizeof(SetuidAclEntry) == 1028);
static_assert(offsetof(SetuidAclEntry, permit) == 0);
static_assert(offsetof(SetuidAclEntry, path) == 4);

// Ops 44-48.
inline constexpr uint32_t kKillAllSignals = 0x8000007F;
struct KillAclEntry {
  char path[1024];
  int32_t permit;    // security-administrator kill permit
  uint32_t signals;  // denied signals (SignalMaskEntry bits)
};
static_assert(sizeof(KillAclEntry) == 1032);
static_assert(offsetof(KillAclEntry, path) == 0);
static_assert(offsetof(KillAclEntry, permit) == 1024);
static_assert(offsetof(KillAclEntry, signals) == 1028);

// One subject rule of a file ACL or a file group (ops 29, 30, 35, 37, 42).
inline constexpr int kAclMaxRules = 32;
struct FileAclRule {
  int32_t type;  // subject class bits 0x01 user, 0x02 category, 0x04 role, 0x10 group
  int32_t id;
  char name[32];
  int32_t extra;
  char program[1024];
  int32_t perms;
  int32_t file_mark;
  uint32_t addr;  // IPv4, network byte order; 0 any
};
static_assert(sizeof(FileAclRule) == 1080);
static_assert(offsetof(FileAclRule, type) == 0);
static_assert(offsetof(FileAclRule, id) == 4);
static_assert(offsetof(FileAclRule, name) == 8);
static_assert(offsetof(FileAclRule, extra) == 40);
static_assert(offsetof(FileAclRule, program) == 44);
static_assert(offsetof(FileAclRule, perms) == 1068);
static_assert(offsetof(FileAclRule, file_mark) == 1072);
static_assert(offsetof(FileAclRule, addr) == 1076);

// Ops 29-35: the header of a file ACL.
inline constexpr int kFaclMax = 4096;
struct FileAclEntry {
  char path[1024];
  int32_t rule_count;  // 1..32
  int32_t mode;        // 0 off, 1 on, 2 warn
  uint16_t flag;
  uint16_t flag2;  // not stored in acl_file
  int32_t pgroup;  // policy group id, 0..512
};
static_assert(sizeof(FileAclEntry) == 1040);
static_assert(offsetof(FileAclEntry, path) == 0);
static_assert(offsetof(FileAclEntry, rule_count) == 1024);
static_assert(offsetof(FileAclEntry, mode) == 1028);
static_assert(offsetof(FileAclEntry, flag) == 1032);
static_assert(offsetof(FileAclEntry, flag2) == 1034);
static_assert(offsetof(FileAclEntry, pgroup) == 1036);

// Ops 37-42: the header of a file group.
inline constexpr int kFgroupMaxId = 512;
inline constexpr int kFgroupMaxMembers = 1024;
struct FileGroupEntry {
  int32_t id;  // 1..512; 0 asks the module for a new id
  char name[32];
  int32_t rule_count;    // 0..32
  int32_t member_count;  // 0..1024
  int32_t mode;
  int32_t pgroup;
};
static_assert(sizeof(FileGroupEntry) == 52);
static_assert(offsetof(FileGroupEntry, id) == 0);
static_assert(offsetof(FileGroupEntry, name) == 4);
static_assert(offsetof(FileGroupEntry, rule_count) == 36);
static_assert(offsetof(FileGroupEntry, member_count) == 40);
static_assert(offsetof(FileGroupEntry, mode) == 44);
static_assert(offsetof(FileGroupEntry, pgroup) == 48);

struct FileGroupMember {
  char path[1024];
  uint16_t auto_trace;
  uint16_t flag2;  // not stored in acl_fgroup
};
static_assert(sizeof(FileGroupMember) == 1028);
static_assert(offsetof(FileGroupMember, path) == 0);
static_assert(offsetof(FileGroupMember, auto_trace) == 1024);
static_assert(offsetof(FileGroupMember, flag2) == 1026);

// Service-rule set types (the argument of the service-rule wrappers).
inline constexpr int kAlsvcUser = 0;
inline constexpr int kAlsvcGroup = 1;
inline constexpr int kAlsvcDefault = 2;

// Ops 65-88: a set's header.
struct ServiceRuleSet {
  int32_t count;  // entries, above 0 in the module
  int32_t id;     // uid, gid, or 0 for the default set
  char name[32];
};
static_assert(sizeof(ServiceRuleSet) == 40);
static_assert(offsetof(ServiceRuleSet, count) == 0);
static_assert(offsetof(ServiceRuleSet, id) == 4);
static_assert(offsetof(ServiceRuleSet, name) == 8);

struct ServiceRuleEntry {
  int32_t value1;
  int32_t value2;
  uint32_t addr;  // IPv4, network byte order
  char name[16];
};
static_assert(sizeof(ServiceRuleEntry) == 28);
static_assert(offsetof(ServiceRuleEntry, value1) == 0);
static_assert(offsetof(ServiceRuleEntry, value2) == 4);
static_assert(offsetof(ServiceRuleEntry, addr) == 8);
static_assert(offsetof(ServiceRuleEntry, name) == 12);

// Kept only in the policy_group file; the module does not hold them.
inline constexpr int kPolicyGroupMax = 512;
struct PolicyGroupEntry {
  int32_t id;  // 1..512
  char name[32];
};
static_assert(sizeof(PolicyGroupEntry) == 36);
static_assert(offsetof(PolicyGroupEntry, id) == 0);
static_assert(offsetof(PolicyGroupEntry, name) == 4);

}  // namespace kv
