// Process and file security labels: the packed 16-bit forms, the records the
// module takes (ops 12, 13, 22, 23), the wrappers that convert between them,
// and the checks that decide whether the caller may act as an officer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

// Process roles (ProcessLabel bits 13-15).
inline constexpr int kRoleUXR = 1;
inline constexpr int kRoleUX = 2;
inline constexpr int kRoleMU = 3;
inline constexpr int kRoleMSA = 4;
inline constexpr int kRoleMSO = 5;
inline constexpr int kRoleSA = 6;
inline constexpr int kRoleSO = 7;

// File label types (FileLabel bits 14-15).
inline constexpr int kFileTypeUX = 0;
inline constexpr int kFileTypeMU = 1;
inline constexpr int kFileTypeSA = 2;
inline constexpr int kFileTypeSO = 3;

// "Leave unchanged" markers of set_process_label / set_file_label.
inline constexpr int kKeepRole = 255;
inline constexpr int kKeep = -1;

// ProcessLabel: role bits 13-15, level bits 7-9, category id bits 0-6.
[[nodiscard]] constexpr int plabel_pack(int role, int level, int cid) {
  return ((role & 7) << 13) | ((level & 7) << 7) | (cid & 0x7f);
}
[[nodiscard]] constexpr int plabel_role(int label) { return (label >> 13) & 7; }
[[nodiscard]] constexpr int plabel_level(int label) { return (label >> 7) & 7; }
[[nodiscard]] constexpr int plabel_cid(int label) { return label & 0x7f; }

// FileLabel: type bits 14-15, encryption-folder flag bit 11, level bits
// 8-10, category id bits 0-6.
[[nodiscard]] constexpr int flabel_pack(int type, int flag, int level, int cid) {
  return ((type & 3) << 14) | ((flag & 1) << 11) | ((level & 7) << 8) | (cid & 0x7f);
}
[[nodiscard]] constexpr int flabel_type(int label) { return (label >> 14) & 3; }
[[nodiscard]] constexpr int flabel_flag(int label) { return (label >> 11) & 1; }
[[nodiscard]] constexpr int flabel_level(int label) { return (label >> 8) & 7; }
[[nodiscard]] constexpr int flabel_cid(int label) { return label & 0x7f; }

// Ops 12 and 13.
struct ProcessLabelRecord {
  uint8_t role;
  uint8_t zero1;
  uint16_t zero2;
  int32_t level;
  int32_t cid;
  int32_t pid;  // the process whose label is read or set
};
static_assert(sizeof(ProcessLabelRecord) == 16);
static_assert(offsetof(ProcessLabelRecord, role) == 0);
static_assert(offsetof(ProcessLabelRecord, zero1) == 1);
static_assert(offsetof(ProcessLabelRecord, zero2) == 2);
static_assert(offsetof(ProcessLabelRecord, level) == 4);
static_assert(offsetof(ProcessLabelRecord, cid) == 8);
static_assert(offsetof(ProcessLabelRecord, pid) == 12);

// Ops 22 and 23 (the path travels as the second argument).
struct FileLabelRecord {
  uint8_t type;
  uint8_t flag;  // encryption folder, 0 or 1
  uint8_t opaque1[2];
  int32_t level;
  int32_t cid;
  uint8_t opaque2[16];  // the module's; written back as read
};
static_assert(sizeof(FileLabelRecord) == 28);
static_assert(offsetof(FileLabelRecord, type) == 0);
static_assert(offsetof(FileLabelRecord, flag) == 1);
static_assert(offsetof(FileLabelRecord, opaque1) == 2);
static_assert(offsetof(FileLabelRecord, level) == 4);
static_assert(offsetof(FileLabelRecord, cid) == 8);
static_assert(offsetof(FileLabelRecord, opaque2) == 12);

// Record <-> packed form.
inline ProcessLabelRecord plabel_record(int pid, int label) {
  ProcessLabelRecord r{};
  r.role = static_cast<uint8_t>(plabel_role(label));
  r.level = plabel_level(label);
  r.cid = plabel_cid(label);
  r.pid = pid;
  return r;
}
[[nodiscard]] inline int plabel_from_record(const ProcessLabelRecord& r) { return plabel_pack(r.role, r.level, r.cid); }
[[nodiscard]] inline int flabel_from_record(const FileLabelRecord& r) { return flabel_pack(r.type, r.flag, r.level, r.cid); }
// Puts the packed label's parts into r; the module's other bytes stay.
inline void flabel_apply(FileLabelRecord& r, int label) {
  r.type = static_cast<uint8_t>(flabel_type(label));
  r.flag = static_cast<uint8_t>(flabel_flag(label));
  r.level = flabel_level(label);
  r.cid = flabel_cid(label);
}

// Label wrappers. Argument faults fail with errno 22 (3 for a negative pid
// in _sys_get_plabel) without calling the module.
[[nodiscard]] int _sys_get_plabel(int pid);  // packed ProcessLabel or -1
[[nodiscard]] int _sys_get_plabel_rec(ProcessLabelRecord* rec);
[[nodiscard]] int _sys_set_plabel(int pid, int label);
[[nodiscard]] int _sys_set_plabel_rec(const ProcessLabelRecord* rec);
[[nodiscard]] int _sys_set_plabel_m1(int pid, int label);
[[nodiscard]] int _sys_set_plabel_m2(int pid);
[[nodiscard]] int _sys_flabelget(const char* path);  // packed FileLabel or -1
[[nodiscard]] int _sys_flabelget2(const char* path, FileLabelRecord* rec);
[[nodiscard]] int _sys_flabelset2(const char* path, const FileLabelRecord* rec);
[[nodiscard]] int _sys_flabelset(const char* path, int label);

// The path a label call names the file held open as fd by (an O_PATH
// descriptor will do): "/proc/<pid>/fd/<fd>", which the module follows to
// that very file, whatever has been put at the file's name since.
std::string held_file_path(int fd);

// Change one part of a label, keep the rest (255 / -1 = keep).
[[nodiscard]] int set_process_label(int pid, int role, int level, int cid);
[[nodiscard]] int set_file_label(const char* path, int type, int level, int cid);

// Role (bits 13-15) of a process label; -1 when it cannot be read.
[[nodiscard]] int get_process_role(int pid);
[[nodiscard]] int get_parent_role();
[[nodiscard]] int get_own_role();

// Caller checks: 0 allowed, -1 refused; they never set errno.
[[nodiscard]] int on_console_tty1();
[[nodiscard]] int check_so_caller();
[[nodiscard]] int check_so_process(int pid);
[[nodiscard]] int check_so_level1(int pid);
[[nodiscard]] int check_mso_console();
[[nodiscard]] int check_admin_access(int type);

}  // namespace kv
