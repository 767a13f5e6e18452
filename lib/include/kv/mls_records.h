// Security account records: security users, categories, user roles and su
// permits. The same bytes in the module's interface and in the record files
// (little-endian, no header).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Security-user roles (MlsUserEntry::role); process roles are another scale.
inline constexpr uint8_t kMuRolePlain = 0;
inline constexpr uint8_t kMuRoleMU = 1;
inline constexpr uint8_t kMuRoleSA = 2;
inline constexpr uint8_t kMuRoleSO = 3;

inline constexpr uint8_t kMuFlagMustSet = 0x01;
inline constexpr uint8_t kMuFlagLocked = 0x02;

// Ops 14-17, file mls_user.
struct MlsUserEntry {
  int32_t uid;
  int32_t gid;
  int32_t level;  // 0..7
  int32_t cid;    // 0..127
  uint8_t fail_limit;
  uint8_t flags;
  uint8_t role;
  uint8_t su_root;
  char name[24];
  char group[256];
  char home[1023];
  uint8_t disabled;
};
static_assert(sizeof(MlsUserEntry) == 1324);
static_assert(offsetof(MlsUserEntry, uid) == 0);
static_assert(offsetof(MlsUserEntry, gid) == 4);
static_assert(offsetof(MlsUserEntry, level) == 8);
static_assert(offsetof(MlsUserEntry, cid) == 12);
static_assert(offsetof(MlsUserEntry, fail_limit) == 16);
static_assert(offsetof(MlsUserEntry, flags) == 17);
static_assert(offsetof(MlsUserEntry, role) == 18);
static_assert(offsetof(MlsUserEntry, su_root) == 19);
static_assert(offsetof(MlsUserEntry, name) == 20);
static_assert(offsetof(MlsUserEntry, group) == 44);
static_assert(offsetof(MlsUserEntry, home) == 300);
static_assert(offsetof(MlsUserEntry, disabled) == 1323);

// Category types.
inline constexpr uint8_t kCatTypeOrdinary = 1;
inline constexpr uint8_t kCatTypeSysAdmins = 2;
inline constexpr uint8_t kCatTypeRoot = 3;

// Ops 18-21, file mls_cat.
struct MlsCategoryEntry {
  int32_t cid;  // 1 ROOT, 2 System Admins, 3..127
  int8_t depth;  // index of cid in chain
  uint8_t type;
  uint8_t reserved;
  char name[33];
  uint8_t chain[16];  // ids from ROOT down; 0 after chain[depth]
};
static_assert(sizeof(MlsCategoryEntry) == 56);
static_assert(offsetof(MlsCategoryEntry, cid) == 0);
static_assert(offsetof(MlsCategoryEntry, depth) == 4);
static_assert(offsetof(MlsCategoryEntry, type) == 5);
static_assert(offsetof(MlsCategoryEntry, reserved) == 6);
static_assert(offsetof(MlsCategoryEntry, name) == 7);
static_assert(offsetof(MlsCategoryEntry, chain) == 40);

// Role member kinds (UserRoleEntry::kinds).
inline constexpr uint8_t kRoleKindUid = 1;
inline constexpr uint8_t kRoleKindGid = 2;
inline constexpr uint8_t kRoleKindCid = 4;
inline constexpr uint8_t kRoleKindLevel = 8;
inline constexpr int kRoleMaxMembers = 8;

// Ops 89-93, file rb_user_role.profile.
struct UserRoleEntry {
  char name[24];
  int32_t id;
  uint8_t kinds;
  uint8_t reserved1;
  uint8_t uid_count;
  uint8_t gid_count;
  int32_t uids[kRoleMaxMembers];  // unused slots -1
  int32_t gids[kRoleMaxMembers];
  int32_t cid;
  int32_t level;
  int32_t reserved2;
};
static_assert(sizeof(UserRoleEntry) == 108);
static_assert(offsetof(UserRoleEntry, name) == 0);
static_assert(offsetof(UserRoleEntry, id) == 24);
static_assert(offsetof(UserRoleEntry, kinds) == 28);
static_assert(offsetof(UserRoleEntry, reserved1) == 29);
static_assert(offsetof(UserRoleEntry, uid_count) == 30);
static_assert(offsetof(UserRoleEntry, gid_count) == 31);
static_assert(offsetof(UserRoleEntry, uids) == 32);
static_assert(offsetof(UserRoleEntry, gids) == 64);
static_assert(offsetof(UserRoleEntry, cid) == 96);
static_assert(offsetof(UserRoleEntry, level) == 100);
static_assert(offsetof(UserRoleEntry, reserved2) == 104);

// Op 28, file su_file (at most 20 records).
inline constexpr int kSuListMax = 20;
struct SuListEntry {
  int32_t uid;
  int32_t mode;  // 0 off, non-zero on
};
static_assert(sizeof(SuListEntry) == 8);
static_assert(offsetof(SuListEntry, uid) == 0);
static_assert(offsetof(SuListEntry, mode) == 4);

}  // namespace kv
