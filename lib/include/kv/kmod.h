// The security-module call interface: one call function that carries an
// operation to the module, one thin wrapper per operation, the presence
// probe, the module state and information record, and the version rule.
//
// The module is reached over the stand-in's Unix socket (KV_KMOD_SOCK, else
// /run/korvandel/kmod.sock; framing in kv/kmod_proto.h). No daemon, or a
// broken exchange, means "module not loaded": the call fails with 10101.
//
// Wrapper results: the module's answer (-1 with its errno on failure, 0 for
// a change, a count for count and list operations). An argument check that
// fails sets errno 22 and makes no call, unless noted. A pointer the module
// would have to read or fill that is missing gives EFAULT, also without a
// call. A list answer whose count exceeds the capacity the wrapper passed is
// refused with EOVERFLOW.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kv/kmod_records.h"
#include "kv/label.h"
#include "kv/mls_records.h"
#include "kv/policy_records.h"

namespace kv {

// --- transport --------------------------------------------------------------

// The socket path in force (KV_KMOD_SOCK only in a seams build, see kv/seams.h).
std::string kmod_socket_path();

// One request/reply exchange. Sends in, receives at most out.size() bytes
// into out (*out_len gets their number). Returns the module's answer with
// its errno in *err (0 when the answer is not -1). No daemon, or a broken
// exchange: -1 with *err = 10101. Payloads above kKmodMaxPayload: -1 with
// *err = EINVAL, nothing sent. out_len and err may be null.
[[nodiscard]] int kmod_raw_call(int op, const int32_t arg[4], std::span<const std::byte> in, std::span<std::byte> out,
                  uint32_t* out_len, int* err);

// kmod_raw_call with errno set from the answer (when it is -1).
[[nodiscard]] int kmod_call(int op, int32_t a1, int32_t a2, int32_t a3, int32_t a4, std::span<const std::byte> in = {},
              std::span<std::byte> out = {}, uint32_t* out_len = nullptr);

// --- presence, state, information -----------------------------------------

// Flag non-zero: 1 present, 0 absent. Flag 0: 1 present; absent ends the
// program (errno 10101, "KORVANDEL: " and the tools' text, status 1).
[[nodiscard]] int KV_Checkmodule(int flag);
// 0 stopped, 1 running, 2 not loaded, -1 the information cannot be read.
[[nodiscard]] int kmod_get_state();
// Clears info; absent: state 2 and 0; present: state 3, then op 1 (0 / -1).
[[nodiscard]] int kmod_get_info(ModuleInfo* info);
// 1 unsupported, 0 supported, -1 absent / op 1 failed / no '.' in the text.
[[nodiscard]] int kmod_version_unsupported();
// The rule itself, on a version text: the number after the last '.' must be
// even and at least 6. -1 without a '.'.
[[nodiscard]] int kmod_version_judge(const char* version);

// --- wrappers, one per operation -------------------------------------------

[[nodiscard]] int _sys_start_module(const ModuleInfo* info);  // op 0
[[nodiscard]] int _sys_get_modinfo(ModuleInfo* info);         // op 1
[[nodiscard]] int _sys_stop_module();                          // op 2
[[nodiscard]] int _sys_get_options(OptionArray* opts);         // op 4
[[nodiscard]] int _sys_get_featflags(FeatureFlags* flags);     // op 7
[[nodiscard]] int _sys_set_options(const OptionArray* opts);   // op 8

[[nodiscard]] int _sys_count_mu();                                  // op 14
[[nodiscard]] int _sys_get_mu(MlsUserEntry* rec, int uid);          // op 15
[[nodiscard]] int _sys_list_mu(MlsUserEntry* buf, int* n);          // op 16: *n in/out, 0
[[nodiscard]] int _sys_load_mu(const MlsUserEntry* recs, int n);    // op 17
[[nodiscard]] int _sys_count_mc();                                  // op 18
[[nodiscard]] int _sys_get_mc(MlsCategoryEntry* rec, int cid);      // op 19
[[nodiscard]] int _sys_list_mc(MlsCategoryEntry* buf, int* n);      // op 20: *n in/out, 0
[[nodiscard]] int _sys_load_mc(const MlsCategoryEntry* recs, int n);  // op 21

[[nodiscard]] int _sys_read_klog(KernelLogRecord* buf, int* n);  // op 24: *n in/out, 0

// Ops 26, 28: a missing array gives -1 with errno unchanged; a refusal is
// -1 with the module's answer in errno.
[[nodiscard]] int _sys_load_rstcmd(const RestrictedCommandEntry* recs, int n);
[[nodiscard]] int _sys_load_sulist(const SuListEntry* recs, int n);

// File ACLs. The rule arrays hold entry->rule_count rules.
[[nodiscard]] int _sys_add_facl(const FileAclEntry* entry, const FileAclRule* rules);  // op 29
[[nodiscard]] int _sys_mod_facl(const FileAclEntry* entry, const FileAclRule* rules);  // op 30
[[nodiscard]] int _sys_del_facl(const FileAclEntry* entry);                            // op 31
[[nodiscard]] int _sys_count_facl();                                                   // op 32
[[nodiscard]] int _sys_list_facl(FileAclEntry* buf, int n);                            // op 33
[[nodiscard]] int _sys_get_facl(FileAclEntry* entry);                                  // op 34
// Op 35: entry->rule_count is the capacity of rules on the way in and the
// number of rules delivered on the way out. An ACL holding more rules than
// that fails with EOVERFLOW and leaves entry and rules alone.
[[nodiscard]] int _sys_get_facl_rules(FileAclEntry* entry, FileAclRule* rules);
[[nodiscard]] int _sys_clear_facl();  // op 36

// File groups.
[[nodiscard]] int _sys_set_fgroup(const FileGroupEntry* hdr, const FileAclRule* rules,
                    const FileGroupMember* members);  // op 37: the group's id
[[nodiscard]] int _sys_del_fgroup(int id);                          // op 38
[[nodiscard]] int _sys_count_fgroup();                              // op 39
[[nodiscard]] int _sys_list_fgroup(FileGroupEntry* buf, int n);     // op 40
[[nodiscard]] int _sys_get_fgroup(FileGroupEntry* hdr);             // op 41
// Op 42: hdr->rule_count and hdr->member_count are the capacities of the
// arrays on the way in and the numbers delivered on the way out; a group
// holding more fails with EOVERFLOW.
[[nodiscard]] int _sys_get_fgroup_members(FileGroupEntry* hdr, FileAclRule* rules, FileGroupMember* members);
[[nodiscard]] int _sys_clear_fgroup();  // op 43

// Kill and setuid lists.
[[nodiscard]] int _sys_add_kacl(const KillAclEntry* entry);       // op 44
[[nodiscard]] int _sys_mod_kacl(const KillAclEntry* entry);       // op 45
[[nodiscard]] int _sys_del_kacl(const KillAclEntry* entry);       // op 46
[[nodiscard]] int _sys_count_kacl();                              // op 47
[[nodiscard]] int _sys_list_kacl(KillAclEntry* buf, int n);       // op 48
[[nodiscard]] int _sys_clear_kacl();                              // op 49
[[nodiscard]] int _sys_add_spacl(const SetuidAclEntry* entry);    // op 50
[[nodiscard]] int _sys_mod_spacl(const SetuidAclEntry* entry);    // op 51
[[nodiscard]] int _sys_del_spacl(const SetuidAclEntry* entry);    // op 52
[[nodiscard]] int _sys_count_spacl();                             // op 53
[[nodiscard]] int _sys_list_spacl(SetuidAclEntry* buf, int n);    // op 54
[[nodiscard]] int _sys_clear_spacl();                             // op 55

// Pending path records.
[[nodiscard]] int _sys_count_pathrec();                          // op 56
[[nodiscard]] int _sys_list_pathrec(PathRecord* buf, int n);     // op 57
[[nodiscard]] int _sys_apply_pathrec(const PathRecord* rec);     // op 58

// Label dumps: op 60 lists files, op 61 directories.
[[nodiscard]] int _sys_count_mls_files();                          // op 59, kind 1
[[nodiscard]] int _sys_count_mls_dirs();                           // op 59, kind 2
[[nodiscard]] int _sys_list_mls_files(MlsLabelEntry* buf, int n);  // op 60
[[nodiscard]] int _sys_list_mls_dirs(MlsLabelEntry* buf, int n);   // op 61

// Allowed commands. Op 62 writes at most capacity records (the caller's
// room) and answers their number.
[[nodiscard]] int _sys_get_permitcmd(AllowedCommandEntry* recs, int capacity);  // op 62
[[nodiscard]] int _sys_load_permitcmd(const AllowedCommandEntry* recs, int n);  // op 63

// Service-rule sets; type 0 user, 1 group, 2 default (another type: 22).
[[nodiscard]] int _sys_del_alsvc_by_id(int type, int id);                                   // 65/66/82
[[nodiscard]] int _sys_get_alsvc_entries(int type, int id, int n, ServiceRuleEntry* buf);   // 67/68/83
[[nodiscard]] int _sys_add_alsvc(int type, const ServiceRuleSet* set, const ServiceRuleEntry* entries);  // 69/70/84
[[nodiscard]] int _sys_remove_alsvc(int type, const ServiceRuleSet* set);                   // 71/72/85
[[nodiscard]] int _sys_clear_alsvc(int type);                                               // 73/74/86
[[nodiscard]] int _sys_count_alsvc(int type);                                               // 75/76/87
[[nodiscard]] int _sys_list_alsvc(int type, int n, ServiceRuleSet* buf);                    // 77/78/88

// The number of rules in the set of a uid / gid / the default set, read
// from the type's header list; 0 when there is no such set. Never deletes.
[[nodiscard]] int alsvc_count_entries_user(int uid);
[[nodiscard]] int alsvc_count_entries_group(int gid);
[[nodiscard]] int alsvc_count_entries_def();

// Roles.
[[nodiscard]] int _sys_count_role();                                 // op 89
[[nodiscard]] int _sys_list_role(UserRoleEntry* buf, int n);         // op 90
[[nodiscard]] int _sys_add_role(const UserRoleEntry* recs, int n);   // op 91
[[nodiscard]] int _sys_del_role(const UserRoleEntry* rec, int n);    // op 92
[[nodiscard]] int _sys_mod_role(const UserRoleEntry* rec, int n);    // op 93

// Op 94: the module's answer is not returned (0 once the call is made).
int _sys_set_opmode(const ModuleInfo* info);

}  // namespace kv
