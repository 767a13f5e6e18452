#include "kv/modctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/alsvc.h"
#include "kv/cmddb.h"
#include "kv/ips.h"
#include "kv/kacl.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/permitcmd.h"
#include "kv/pf.h"
#include "kv/rbac.h"
#include "kv/policy_journal.h"
#include "kv/policy_list.h"
#include "kv/reza.h"
#include "kv/seams.h"
#include "kv/spacl.h"
#include "kv/sudb.h"
#include "kv/syslog_sink.h"

namespace kv {

namespace {

constexpr const char* kRezaPath = "/etc/.reza";

const char* mode_word(int mode) {
  switch (mode) {
    case kModeEnable: return "ENABLE";
    case kModeWarning: return "WARNING";
    case kModeDisable: return "DISABLE";
    default: return nullptr;
  }
}

// KV_MODE of /etc/.reza: the mode, or -1 with 10026 (file) or 22 (key).
int mode_from_reza() {
  if (reza_load(host_path(kRezaPath).c_str()) != 1) return err_set(lerr::kRezaOpen);
  char value[kKvRootSize];
  const int found = reza_get("KV_MODE", value);
  reza_free();
  if (found != 1) return err_set(EINVAL);
  for (int mode : {kModeEnable, kModeWarning, kModeDisable})
    if (std::strcmp(value, mode_word(mode)) == 0) return mode;
  return err_set(EINVAL);
}

// The first failure of a sequence whose later steps are still made.
struct FirstFailure {
  int err = 0;
  // The errno of the step that just failed (kept when it is the first).
  int note() {
    const int e = errno != 0 ? errno : EIO;
    if (err == 0) err = e;
    return e;
  }
  int result(int ok) const {
    if (err == 0) return ok;
    errno = err;
    return -1;
  }
};

// The option set of a mode into the module; in ENABLE mode ips.conf follows
// the set in force, unless the file that is there could not be used: then it
// is kept for the officer to mend.
int apply_mode_options(int mode) {
  FirstFailure f;
  // From the read of ips.conf to its rename, so a set another writer put
  // in the module and the file meanwhile is never overwritten with an older one.
  const IpsConfLock lock;
  if (!lock.held()) {
    syslog_sink_write(LOG_ERR, "Fail to set operation options. [errno=%d]", f.note());
    return f.result(0);
  }
  OptionArray opts{};
  const int origin = ips_build_options(&opts, mode);
  if (_sys_set_options(&opts) != 0) {
    syslog_sink_write(LOG_ERR, "Fail to set operation options. [errno=%d]", f.note());
  }
  if (mode == kModeEnable) {
    if (origin == kIpsPresetKept) {
      syslog_sink_write(LOG_ERR, "ips.conf cannot be used: the ENABLE preset is in force and the file is kept.");
    } else if (ips_write_conf(&opts, nullptr) != 0) {
      syslog_sink_write(LOG_ERR, "Fail to write ips.conf. [errno=%d]", f.note());
    }
  }
  return f.result(0);
}

// Writes the records of a label list into data/<name>.
int dump_labels(const char* name, int (*count)(), int (*list)(MlsLabelEntry*, int)) {
  char target[kKvRootSize + 64];
  if (root_path_join(target, sizeof target, "data", name) != 0) return -1;
  // The label tools each dump after their change: a dump that read the
  // module earlier never renames over one that read it later.
  const PfListLock lock(target);
  if (!lock.held()) return -1;
  const int state = kmod_get_state();
  if (state == kModNotLoaded || state == -1) return err_set(lerr::kModuleNotLoaded);
  const int n = count();
  if (n < 0) return -1;
  std::vector<MlsLabelEntry> recs(static_cast<size_t>(n));
  if (n > 0) {
    const int got = list(recs.data(), n);
    if (got < 0) return -1;
    recs.resize(static_cast<size_t>(got));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(MlsLabelEntry));
  if (atomic_write_file(target, bytes, 0600) != 0) return err_set(lerr::kTempCreate);
  return 0;
}

// A policy list the start loads when the module holds none of its kind.
struct ListLoad {
  const char* name;  // the file in the data directory
  int (*count)();
  int (*load)();
  const char* failure;  // syslog line, with the errno
};

// Under the list's lock, so no change of a tool comes between the count
// and the load: the module's count looked at, and the file loaded when it
// holds none. 0 (loaded, nothing to load, or no file); -1 with errno.
int load_if_empty(const char* name, int (*count)(), int (*load)()) {
  const PolicyListLock lock(name);
  if (!lock.held()) return -1;
  const int held = count();
  if (held != 0) return held < 0 ? -1 : 0;
  // A test comes between the count and the load here.
  seam_stop_point((std::string("module_start_counted_") + name).c_str());
  if (load() == 0 || errno == lerr::kRuleFileMissing) return 0;
  return -1;
}

// The start's list loads after users and categories, in their order. Every
// list is read and loaded under its lock; one that could not load is
// logged and the start goes on.
void load_lists() {
  // A list a killed change left half-way is no list the start may keep.
  if (kmod_mend_lists() != 0) syslog_sink_write(LOG_ERR, "Fail to mend a policy list. [errno=%d]", errno);

  // Restricted commands and su permits: the files are the masters and are
  // loaded whenever they hold entries; a missing or empty file loads nothing.
  cmddb_init_paths();
  {
    const PfListLock lock(cmddb_path());
    const RestrictedCommandList* rst = lock.held() ? cmddb_read_all() : nullptr;
    if (!lock.held() || (rst == nullptr && errno != ENOENT && errno != lerr::kCmddbEmpty)) {
      syslog_sink_write(LOG_ERR, "Load restricted Cmd Entry Error\n");
    } else if (rst != nullptr && rst->count > 0 && cmddb_load() != 0) {
      syslog_sink_write(LOG_ERR, "Load restricted Cmd Entry Error\n");
    }
    cmddb_iter_end();
  }
  sudb_init_paths();
  if (sudb_load_file() != 0 && errno != ENOENT && errno != lerr::kSudbEmpty) {
    syslog_sink_write(LOG_ERR, "Load Su List Error\n");
  }

  static const ListLoad kLoads[] = {
      {kSetuidFileName, _sys_count_spacl, spacl_load, "Fail to load setuid ACL. [errno=%d]"},
      {kFileAclFileName, _sys_count_facl, facl_load, "Fail to load file ACL. [errno=%d]"},
      {kFileGroupFileName, _sys_count_fgroup, fgroup_load, "Fail to load FileGroup. [errno=%d]"},
      {kKillFileName, _sys_count_kacl, kacl_load, "Fail to load kill ACL. [errno=%d]"},
  };
  for (const auto& l : kLoads)
    if (load_if_empty(l.name, l.count, l.load) != 0) syslog_sink_write(LOG_ERR, l.failure, errno);

  {
    // The allowed commands are read and loaded under one hold of their lock.
    AllowedCommandList permit{};
    PolicyFilePaths paths;
    const bool named = policy_file_paths(kPermitCmdFileName, &paths) == 0;
    const std::unique_ptr<PfListLock> lock = named ? std::make_unique<PfListLock>(paths.file) : nullptr;
    if (!lock || !lock->held() || permitcmd_read(&permit) != 0) {
      syslog_sink_write(LOG_ERR, "Fail to read the allowed command list. [errno=%d]", errno);
    } else {
      seam_stop_point("module_start_read_permitcmd_file");
      if (permit.count > 0 && _sys_load_permitcmd(permit.entry, permit.count) != 0)
        syslog_sink_write(LOG_ERR, "Fail to load the allowed command list. [errno=%d]", errno);
    }
  }

  // Service rules of users and groups; the default set is loaded on first use.
  for (int type : {kAlsvcUser, kAlsvcGroup}) {
    const char* name = alsvc_file_name(type);
    const PolicyListLock lock(name);
    const int held = lock.held() ? _sys_count_alsvc(type) : -1;
    if (held > 0 || (held == 0 && alsvc_load(type) == 0)) continue;
    syslog_sink_write(LOG_ERR, "Fail to load %s. [errno=%d]", name, errno);
  }

  // Roles the module holds already would be added twice.
  {
    const PolicyListLock lock(kRoleProfileName);
    const int roles = lock.held() ? _sys_count_role() : -1;
    if (roles < 0 || (roles == 0 && rbac_load_profile() != 0 && errno != lerr::kNoUserRole)) {
      syslog_sink_write(LOG_ERR, "Fail to load the role profile. [errno=%d]", errno);
    }
  }
}

// The backup of a list beside its file: ".<name>_bak", but the role
// profile's ".rb_user_role.profile.bak".
std::string backup_of(const char* name, const PolicyFilePaths& paths) {
  if (std::string_view(name) != kRoleProfileName) return paths.backup;
  return paths.file.substr(0, paths.file.rfind('/') + 1) + kRoleProfileBackupName;
}

}  // namespace

int kmod_mend_lists() {
  if (policy_module_ready() != 0) return -1;
  // The files of a change of the file policy killed half-way first: the
  // lists' marks then give the module what they hold.
  int r = 0;
  int code = 0;
  if (policy_file_settle() != 0 && policy_journal_recover_all() != 0) {
    r = -1;
    code = errno;
  }
  static const struct {
    const char* name;
    int (*reload)();
  } kLists[] = {
      {kMlsCatFileName, mcdb_reload},
      {kMlsUserFileName, mudb_reload},
      {kSetuidFileName, spacl_reload},
      {kFileAclFileName, facl_reload},
      {kFileGroupFileName, fgroup_reload},
      {kKillFileName, kacl_reload},
      {kPermitCmdFileName, permitcmd_reload},
      {kRstCmdFileName, cmddb_reload},
      {kSuFileName, sudb_reload},
      {kRoleProfileName, rbac_reload},
      {"alsvc_user", +[] { return alsvc_reload(kAlsvcUser); }},
      {"alsvc_group", +[] { return alsvc_reload(kAlsvcGroup); }},
      {"alsvc_def", +[] { return alsvc_reload(kAlsvcDefault); }},
  };
  for (const auto& l : kLists) {
    PolicyFilePaths paths;
    if (policy_file_paths(l.name, &paths) == 0 &&
        policy_list_recover(paths.file, l.reload, backup_of(l.name, paths)) == 0)
      continue;
    r = -1;
    code = errno;
  }
  if (r != 0) errno = code;
  return r;
}

int kmod_start(ModuleInfo* info) {
  if (info == nullptr) return err_set(EINVAL);
  reza_get_root_or_exit();
  mls_init_paths();

  const int state = kmod_get_state();
  if (state == -1) {
    syslog_sink_write(LOG_ERR, "Get Module Info Syscall Error\n");
    return -1;
  }
  if (state == kModNotLoaded) {
    syslog_sink_write(LOG_ERR, "KV_Checkmodule Error\n");
    info->state = kModNotLoaded;
    return err_set(lerr::kModuleNotLoaded);
  }
  info->state = kModPreset;
  if (state == kModRunning) return 1;

  // A failed option set is logged; the module starts with what it holds.
  apply_mode_options(info->mode);

  // Without its users and categories the module cannot start.
  if (_sys_count_mu() == 0 && mudb_file_sync_passwd() != 0) {
    syslog_sink_write(LOG_ERR, "Load mu Entry Error\n");
    return -1;
  }
  if (_sys_count_mc() == 0) {
    // Opening through the reader restores the file or writes the default one
    // (which loads it as well).
    if (mcdb_iter_begin() == 1) mcdb_iter_end();
    if (_sys_count_mc() == 0 && mcdb_load_file() != 0) {
      syslog_sink_write(LOG_ERR, "Load Cat Entry Error\n");
      return -1;
    }
  }

  // Every later list is logged when it fails and the start goes on: the
  // module then enforces what it holds.
  load_lists();

  // DISABLE is not kept in /etc/.reza.
  if (info->mode != kModeDisable && reza_write(info->mode) != 0)
    syslog_sink_write(LOG_ERR, "Fail to write %s. [errno=%d]", kRezaPath, errno);
  return _sys_start_module(info) == 0 ? 0 : -1;
}

int kmod_stop() {
  const int state = kmod_get_state();
  if (state == kModStopped) return 1;
  if (state == kModNotLoaded || state == -1) return err_set(lerr::kModuleNotLoaded);
  if (_sys_count_spacl() > 0 && spacl_save() != 0)
    syslog_sink_write(LOG_ERR, "Fail to save setuid ACL. [errno=%d]", errno);
  // The mode the module ran in survives the stop in /etc/.reza: read and
  // kept under the file's lock, so a mode change that came in between is
  // not undone.
  const PfListLock lock(reza_file_path());
  if (!lock.held()) return -1;
  const int mode = reza_read_mode();
  if (_sys_stop_module() != 0) return -1;
  // The module is stopped already: a mode that cannot be written is told to the log.
  if ((mode == kModeWarning || mode == kModeEnable) && reza_write(mode) != 0)
    syslog_sink_write(LOG_WARNING, "The module's mode is not written to %s [errno=%d].", kRezaPath, errno);
  return 0;
}

int reza_read_mode() {
  ModuleInfo info{};
  if (KV_Checkmodule(1) == 1 && _sys_get_modinfo(&info) == 0 && info.state == kModRunning) return info.mode;
  return mode_from_reza();
}

int reza_get_mode() {
  const int mode = reza_read_mode();
  if (mode >= 0) return mode;
  const int code = errno;
  errno = 0;
  if (code == lerr::kRezaOpen) err_fatal("File open failure : %s.\n", kRezaPath);
  // Tell a missing key from a value that is there but not a mode word.
  (void)reza_load(host_path(kRezaPath).c_str());  // a file not read has no key: told below
  char value[kKvRootSize];
  const int found = reza_get("KV_MODE", value);
  reza_free();
  if (found != 1) err_fatal("Fail to get operation mode from %s.\n", kRezaPath);
  err_fatal("Invalid operation mode from %s.\n", kRezaPath);
}

std::string reza_file_path() { return host_path(kRezaPath); }

int reza_write(int mode) {
  if (mode != kModeWarning && mode != kModeEnable) return err_set(EINVAL);
  const PfListLock lock(reza_file_path());
  if (!lock.held()) return -1;
  // The file is rewritten, never created; it keeps the root it names.
  if (reza_get_root() != 1) return -1;
  std::string content = "KV_ROOT\t\t";
  content += kv_root_buffer();
  content += "\nKV_MODE\t\t";
  content += mode_word(mode);
  content += "\n";
  return atomic_write_file(reza_file_path(), content, 0444) == 0 ? 0 : -1;
}

namespace {

// What a mode change may alter, read before its first step.
struct ModeBefore {
  ModuleInfo info{};
  OptionArray options{};
  PfFileCopy reza;
  PfFileCopy ips;
  std::string ips_path;
};

// A later step failed: the module's mode and options, /etc/.reza and
// ips.conf go back to what they were. Each failure to do so is logged.
void put_mode_back(ModeBefore& b) {
  ErrnoGuard keep;
  if (!b.ips_path.empty() && pf_put_file_back(b.ips_path, b.ips) != 0)
    syslog_sink_write(LOG_ERR, "Fail to put back %s. [errno=%d]", kIpsFileName, errno);
  if (_sys_set_options(&b.options) != 0)
    syslog_sink_write(LOG_ERR, "Fail to put back the operation options. [errno=%d]", errno);
  if (pf_put_file_back(reza_file_path(), b.reza) != 0)
    syslog_sink_write(LOG_ERR, "Fail to put back %s. [errno=%d]", kRezaPath, errno);
  b.info.feature = 1;
  _sys_set_opmode(&b.info);
  ModuleInfo now{};
  if (_sys_get_modinfo(&now) != 0 || now.mode != b.info.mode)
    syslog_sink_write(LOG_ERR, "Fail to put back operation mode %d.", b.info.mode);
}

}  // namespace

int kmod_change_mode(ModuleInfo* info) {
  if (info == nullptr || mode_word(info->mode) == nullptr) return err_set(EINVAL);
  const int state = kmod_get_state();
  if (state != kModRunning) return err_set(state == kModStopped ? EINVAL : lerr::kModuleNotLoaded);
  // The options, ips.conf and /etc/.reza stay ours from their read to the
  // last put-back (ips.conf's lock first, as every holder of both takes them).
  const IpsConfLock lock;
  if (!lock.held()) return -1;
  const PfListLock reza_lock(reza_file_path());
  if (!reza_lock.held()) return -1;
  ModeBefore before;
  if (_sys_get_modinfo(&before.info) != 0 || _sys_get_options(&before.options) != 0) return -1;
  before.reza = pf_file_copy(reza_file_path());
  if (info->mode == kModeEnable) {
    char path[kKvRootSize + 64];
    if (root_path_join(path, sizeof path, "data", kIpsFileName) != 0) return -1;
    before.ips_path = path;
    before.ips = pf_file_copy(before.ips_path);
  }
  // Op 94 does not answer; the module's record tells whether it took the mode.
  _sys_set_opmode(info);
  ModuleInfo now{};
  if (_sys_get_modinfo(&now) != 0) {
    put_mode_back(before);
    return -1;
  }
  if (now.mode != info->mode) {
    // Nothing else has changed yet.
    syslog_sink_write(LOG_ERR, "The module refused operation mode %d.", info->mode);
    return err_set(EINVAL);
  }
  // DISABLE is not kept: a stop leaves the mode the file names.
  if (info->mode != kModeDisable && reza_write(info->mode) != 0) {
    syslog_sink_write(LOG_ERR, "Fail to write %s. [errno=%d]", kRezaPath, errno);
    put_mode_back(before);
    return -1;
  }
  if (apply_mode_options(info->mode) != 0) {
    put_mode_back(before);
    return -1;
  }
  return 0;
}

int mls_dump_files() { return dump_labels(kMlsFileDumpName, _sys_count_mls_files, _sys_list_mls_files); }

int mls_dump_dirs() { return dump_labels(kMlsDirDumpName, _sys_count_mls_dirs, _sys_list_mls_dirs); }

int mls_dump_labels() {
  if (KV_Checkmodule(1) == 0) return 0;
  const int files = mls_dump_files();
  const int dirs = mls_dump_dirs();
  return files == 0 && dirs == 0 ? 0 : -1;
}

}  // namespace kv
