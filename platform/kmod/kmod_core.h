// The table core of the security-module stand-in: the module's state and
// every table the library talks to, answering one call at a time. kvkmodd
// serves it over its socket; unit tests use it in-process.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kv/kmod_proto.h"
#include "kv/kmod_records.h"
#include "kv/label.h"
#include "kv/mls_records.h"
#include "kv/policy_records.h"

namespace kv::kmod {

// Capacities the callers rely on, and bounds of the stand-in's own.
inline constexpr size_t kKillMax = kAclListMax;      // 1024
inline constexpr size_t kSetuidMax = kAclListMax;    // 1024
inline constexpr size_t kFileAclMax = kFaclMax;      // 4096
inline constexpr int kFileGroupIds = kFgroupMaxId;   // ids 1..512
inline constexpr size_t kRstCmdCap = kRstCmdMax;     // 50
inline constexpr size_t kPermitCmdCap = kPermitCmdMax;  // 50
inline constexpr size_t kSuListCap = kSuListMax;     // 20
inline constexpr size_t kCategoryCap = 127;          // ids 1..127
inline constexpr size_t kUserCap = 8192;
inline constexpr size_t kRoleCap = 1024;
inline constexpr size_t kServiceSetCap = 1024;       // per set type
inline constexpr size_t kServiceEntryCap = 1024;     // per set
inline constexpr size_t kKlogQueueCap = 4096;
inline constexpr size_t kPathQueueCap = 32768;  // more than one list request can carry
inline constexpr size_t kProcessLabelCap = 65536;
inline constexpr size_t kFileLabelCap = 65536;
inline constexpr int kOpCount = 128;  // ops 0..127 are counted
inline constexpr size_t kCallSequenceCap = 4096;  // the most recent module calls kept in order

inline constexpr const char* kDefaultVersion = "3.0.6";
inline constexpr const char* kDefaultBuild = "kvkmodd";

struct Reply {
  int32_t ret = 0;
  int32_t err = 0;
  std::vector<std::byte> out;
};

// What the core needs to know of a live process.
struct ProcInfo {
  pid_t ppid = 0;
  uint64_t start = 0;  // start time in clock ticks since boot: tells reused pids apart
  uid_t uid = 0;       // real uid
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  virtual std::optional<ProcInfo> info(pid_t pid) const = 0;
};

// Reads /proc/<pid>/stat (parent, start time) and /proc/<pid>/status (uid).
class ProcfsSource : public ProcessSource {
 public:
  std::optional<ProcInfo> info(pid_t pid) const override;
};

// Parses the parent pid and the start time out of one /proc/<pid>/stat line.
std::optional<std::pair<pid_t, uint64_t>> parse_proc_stat(const std::string& line);

class Call;

class KmodCore {
 public:
  struct Options {
    std::string version = kDefaultVersion;
    std::string build = kDefaultBuild;
  };

  KmodCore();
  explicit KmodCore(Options opts, std::shared_ptr<const ProcessSource> procs = nullptr);
  ~KmodCore();
  KmodCore(const KmodCore&) = delete;
  KmodCore& operator=(const KmodCore&) = delete;

  // One call of a process (pid, uid from the socket's peer credentials).
  // The reply never carries more than out_cap bytes.
  Reply handle(pid_t pid, uid_t uid, const KmodRequest& rq, std::span<const std::byte> in, uint32_t out_cap);

  uint64_t call_count(int op) const;
  std::string status_text() const;
  std::string dump_text() const;

 private:
  struct ProcessLabel {
    uint64_t start = 0;
    uint8_t role = 0;
    int32_t level = 0;
    int32_t cid = 0;
    int32_t mode = 0;
  };
  struct FileLabel {
    FileLabelRecord rec{};
    std::string path;
    bool dir = false;
  };
  struct FileAcl {
    FileAclEntry head{};
    std::vector<FileAclRule> rules;
  };
  struct FileGroup {
    FileGroupEntry head{};
    std::vector<FileAclRule> rules;
    std::vector<FileGroupMember> members;
  };
  struct ServiceSet {
    ServiceRuleSet head{};
    std::vector<ServiceRuleEntry> entries;
  };
  // Everything the module holds; a reset puts back a fresh one.
  struct Tables {
    int32_t state = kModStopped;
    int32_t mode = kModeWarning;
    int32_t feature = 1;
    std::string version;
    std::string build;
    std::array<uint8_t, kOptionCount> options{};
    std::array<uint8_t, kFeatureCount> features{};
    std::map<pid_t, ProcessLabel> plabels;
    std::map<pid_t, uint64_t> plabel_m2;  // pid -> start time of a mode-2 request
    std::map<std::pair<uint64_t, uint64_t>, FileLabel> flabels;  // (dev, ino)
    std::vector<MlsUserEntry> users;
    std::vector<MlsCategoryEntry> categories;
    std::vector<UserRoleEntry> roles;
    std::vector<SuListEntry> su_list;
    std::vector<RestrictedCommandEntry> rst_cmds;
    std::vector<AllowedCommandEntry> permit_cmds;
    std::vector<SetuidAclEntry> setuid_acl;
    std::vector<KillAclEntry> kill_acl;
    std::vector<FileAcl> file_acls;
    std::map<int32_t, FileGroup> file_groups;
    std::array<std::vector<ServiceSet>, 3> services;
    std::deque<KernelLogRecord> klog;
    std::deque<PathRecord> pending;  // entries applied in list order leave from its front
    std::map<int32_t, int32_t> fail_next;  // op -> errno
    std::map<int32_t, int32_t> slow;       // op -> ms each call takes
    std::array<uint64_t, kOpCount> counts{};
    std::deque<int32_t> sequence;  // module calls (op >= 0) in the order they came
  };

  using Handler = Reply (KmodCore::*)(Call&, int);
  struct OpRow {
    int32_t op;
    const char* name;
    Handler handler;
    int param;           // service-rule set type, label kind, ...
    bool errno_answer;   // a refusal answers the errno itself (ops 26, 28)
  };
  static const std::vector<OpRow>& op_table();
  static const OpRow* find_op(int32_t op);
  static const OpRow* find_control(int32_t op);

  void reset_tables();
  Reply dispatch(const OpRow& row, Call& c);

  // Module state, options, kernel log, pending paths (kmod_core.cpp).
  Reply op_start(Call& c, int);
  Reply op_modinfo(Call& c, int);
  Reply op_stop(Call& c, int);
  Reply op_get_options(Call& c, int);
  Reply op_get_features(Call& c, int);
  Reply op_set_options(Call& c, int);
  Reply op_read_klog(Call& c, int);
  Reply op_count_pathrec(Call& c, int);
  Reply op_list_pathrec(Call& c, int);
  Reply op_apply_pathrec(Call& c, int);
  Reply op_set_opmode(Call& c, int);
  // Control requests.
  Reply ctl_probe(Call& c, int);
  Reply ctl_status(Call& c, int);
  Reply ctl_dump(Call& c, int);
  Reply ctl_set_state(Call& c, int);
  Reply ctl_set_mode(Call& c, int);
  Reply ctl_set_text(Call& c, int which);
  Reply ctl_set_features(Call& c, int);
  Reply ctl_fail_next(Call& c, int);
  Reply ctl_queue_klog(Call& c, int);
  Reply ctl_queue_path(Call& c, int);
  Reply ctl_count(Call& c, int);
  Reply ctl_reset(Call& c, int);
  Reply ctl_slow(Call& c, int);

  // Process and file labels (kmod_labels.cpp).
  Reply op_get_plabel(Call& c, int);
  Reply op_set_plabel(Call& c, int);
  Reply op_flabelget(Call& c, int);
  Reply op_flabelset(Call& c, int);
  Reply op_count_mls(Call& c, int);
  Reply op_list_mls(Call& c, int kind);
  std::optional<ProcessLabel> effective_label(pid_t pid, const ProcInfo& info) const;
  void prune_process_labels();

  // Security users, categories, roles, su list (kmod_accounts.cpp).
  Reply op_count_mu(Call& c, int);
  Reply op_get_mu(Call& c, int);
  Reply op_list_mu(Call& c, int);
  Reply op_load_mu(Call& c, int);
  Reply op_count_mc(Call& c, int);
  Reply op_get_mc(Call& c, int);
  Reply op_list_mc(Call& c, int);
  Reply op_load_mc(Call& c, int);
  Reply op_load_sulist(Call& c, int);
  Reply op_count_role(Call& c, int);
  Reply op_list_role(Call& c, int);
  Reply op_add_role(Call& c, int);
  Reply op_del_role(Call& c, int);
  Reply op_mod_role(Call& c, int);

  // Command lists, setuid and kill lists, file ACLs and groups, service
  // rules (kmod_policy.cpp).
  Reply op_load_rstcmd(Call& c, int);
  Reply op_get_permitcmd(Call& c, int);
  Reply op_load_permitcmd(Call& c, int);
  Reply op_add_kacl(Call& c, int);
  Reply op_mod_kacl(Call& c, int);
  Reply op_del_kacl(Call& c, int);
  Reply op_count_kacl(Call& c, int);
  Reply op_list_kacl(Call& c, int);
  Reply op_clear_kacl(Call& c, int);
  Reply op_add_spacl(Call& c, int);
  Reply op_mod_spacl(Call& c, int);
  Reply op_del_spacl(Call& c, int);
  Reply op_count_spacl(Call& c, int);
  Reply op_list_spacl(Call& c, int);
  Reply op_clear_spacl(Call& c, int);
  Reply op_add_facl(Call& c, int);
  Reply op_mod_facl(Call& c, int);
  Reply op_del_facl(Call& c, int);
  Reply op_count_facl(Call& c, int);
  Reply op_list_facl(Call& c, int);
  Reply op_get_facl(Call& c, int);
  Reply op_get_facl_rules(Call& c, int);
  Reply op_clear_facl(Call& c, int);
  Reply op_set_fgroup(Call& c, int);
  Reply op_del_fgroup(Call& c, int);
  Reply op_count_fgroup(Call& c, int);
  Reply op_list_fgroup(Call& c, int);
  Reply op_get_fgroup(Call& c, int);
  Reply op_get_fgroup_members(Call& c, int);
  Reply op_clear_fgroup(Call& c, int);
  Reply op_del_alsvc_by_id(Call& c, int type);
  Reply op_get_alsvc_entries(Call& c, int type);
  Reply op_add_alsvc(Call& c, int type);
  Reply op_remove_alsvc(Call& c, int type);
  Reply op_clear_alsvc(Call& c, int type);
  Reply op_count_alsvc(Call& c, int type);
  Reply op_list_alsvc(Call& c, int type);

  Options opts_;
  std::shared_ptr<const ProcessSource> procs_;
  Tables t_;
};

}  // namespace kv::kmod
