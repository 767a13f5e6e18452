// Dispatch of the core, the module's own state (start, stop, information,
// options, mode), the kernel-log and pending-path queues, and the control
// requests of kvkmodctl.
#include "kmod_core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "kmod_call.h"

namespace kv::kmod {

// Builds the table once, on first use. Each row gives the op number, the name used in the count
// text, the member handler, a param passed to that handler as its second argument, and
// errno_answer. When errno_answer is set, a failure replies with the errno as ret instead of -1.
// Only ops 26 and 28 set it.
const std::vector<KmodCore::OpRow>& KmodCore::op_table() {
  // One row per operation the module answers. Operations nothing in the
  // system calls have no row and answer ENOSYS.
  static const std::vector<OpRow> rows = {
      {0, "start_module", &KmodCore::op_start, 0, false},
      {1, "get_modinfo", &KmodCore::op_modinfo, 0, false},
      {2, "stop_module", &KmodCore::op_stop, 0, false},
      {4, "get_options", &KmodCore::op_get_options, 0, false},
      {7, "get_featflags", &KmodCore::op_get_features, 0, false},
      {8, "set_options", &KmodCore::op_set_options, 0, false},
      {12, "get_plabel", &KmodCore::op_get_plabel, 0, false},
      {13, "set_plabel", &KmodCore::op_set_plabel, 0, false},
      {14, "count_mu", &KmodCore::op_count_mu, 0, false},
      {15, "get_mu", &KmodCore::op_get_mu, 0, false},
      {16, "list_mu", &KmodCore::op_list_mu, 0, false},
      {17, "load_mu", &KmodCore::op_load_mu, 0, false},
      {18, "count_mc", &KmodCore::op_count_mc, 0, false},
      {19, "get_mc", &KmodCore::op_get_mc, 0, false},
      {20, "list_mc", &KmodCore::op_list_mc, 0, false},
      {21, "load_mc", &KmodCore::op_load_mc, 0, false},
      {22, "flabelget", &KmodCore::op_flabelget, 0, false},
      {23, "flabelset", &KmodCore::op_flabelset, 0, false},
      {24, "read_klog", &KmodCore::op_read_klog, 0, false},
      {26, "load_rstcmd", &KmodCore::op_load_rstcmd, 0, true},
      {28, "load_sulist", &KmodCore::op_load_sulist, 0, true},
      {29, "add_facl", &KmodCore::op_add_facl, 0, false},
      {30, "mod_facl", &KmodCore::op_mod_facl, 0, false},
      {31, "del_facl", &KmodCore::op_del_facl, 0, false},
      {32, "count_facl", &KmodCore::op_count_facl, 0, false},
      {33, "list_facl", &KmodCore::op_list_facl, 0, false},
      {34, "get_facl", &KmodCore::op_get_facl, 0, false},
      {35, "get_facl_rules", &KmodCore::op_get_facl_rules, 0, false},
      {36, "clear_facl", &KmodCore::op_clear_facl, 0, false},
      {37, "set_fgroup", &KmodCore::op_set_fgroup, 0, false},
      {38, "del_fgroup", &KmodCore::op_del_fgroup, 0, false},
      {39, "count_fgroup", &KmodCore::op_count_fgroup, 0, false},
      {40, "list_fgroup", &KmodCore::op_list_fgroup, 0, false},
      {41, "get_fgroup", &KmodCore::op_get_fgroup, 0, false},
      {42, "get_fgroup_members", &KmodCore::op_get_fgroup_members, 0, false},
      {43, "clear_fgroup", &KmodCore::op_clear_fgroup, 0, false},
      {44, "add_kacl", &KmodCore::op_add_kacl, 0, false},
      {45, "mod_kacl", &KmodCore::op_mod_kacl, 0, false},
      {46, "del_kacl", &KmodCore::op_del_kacl, 0, false},
      {47, "count_kacl", &KmodCore::op_count_kacl, 0, false},
      {48, "list_kacl", &KmodCore::op_list_kacl, 0, false},
      {49, "clear_kacl", &KmodCore::op_clear_kacl, 0, false},
      {50, "add_spacl", &KmodCore::op_add_spacl, 0, false},
      {51, "mod_spacl", &KmodCore::op_mod_spacl, 0, false},
      {52, "del_spacl", &KmodCore::op_del_spacl, 0, false},
      {53, "count_spacl", &KmodCore::op_count_spacl, 0, false},
      {54, "list_spacl", &KmodCore::op_list_spacl, 0, false},
      {55, "clear_spacl", &KmodCore::op_clear_spacl, 0, false},
      {56, "count_pathrec", &KmodCore::op_count_pathrec, 0, false},
      {57, "list_pathrec", &KmodCore::op_list_pathrec, 0, false},
      {58, "apply_pathrec", &KmodCore::op_apply_pathrec, 0, false},
      {59, "count_mls", &KmodCore::op_count_mls, 0, false},
      {60, "list_mls_files", &KmodCore::op_list_mls, kMlsKindFiles, false},
      {61, "list_mls_dirs", &KmodCore::op_list_mls, kMlsKindDirs, false},
      {62, "get_permitcmd", &KmodCore::op_get_permitcmd, 0, false},
      {63, "load_permitcmd", &KmodCore::op_load_permitcmd, 0, false},
      {65, "del_alsvc_user", &KmodCore::op_del_alsvc_by_id, kAlsvcUser, false},
      {66, "del_alsvc_group", &KmodCore::op_del_alsvc_by_id, kAlsvcGroup, false},
      {67, "get_alsvc_user", &KmodCore::op_get_alsvc_entries, kAlsvcUser, false},
      {68, "get_alsvc_group", &KmodCore::op_get_alsvc_entries, kAlsvcGroup, false},
      {69, "add_alsvc_user", &KmodCore::op_add_alsvc, kAlsvcUser, false},
      {70, "add_alsvc_group", &KmodCore::op_add_alsvc, kAlsvcGroup, false},
      {71, "remove_alsvc_user", &KmodCore::op_remove_alsvc, kAlsvcUser, false},
      {72, "remove_alsvc_group", &KmodCore::op_remove_alsvc, kAlsvcGroup, false},
      {73, "clear_alsvc_user", &KmodCore::op_clear_alsvc, kAlsvcUser, false},
      {74, "clear_alsvc_group", &KmodCore::op_clear_alsvc, kAlsvcGroup, false},
      {75, "count_alsvc_user", &KmodCore::op_count_alsvc, kAlsvcUser, false},
      {76, "count_alsvc_group", &KmodCore::op_count_alsvc, kAlsvcGroup, false},
      {77, "list_alsvc_user", &KmodCore::op_list_alsvc, kAlsvcUser, false},
      {78, "list_alsvc_group", &KmodCore::op_list_alsvc, kAlsvcGroup, false},
      {82, "del_alsvc_def", &KmodCore::op_del_alsvc_by_id, kAlsvcDefault, false},
      {83, "get_alsvc_def", &KmodCore::op_get_alsvc_entries, kAlsvcDefault, false},
      {84, "add_alsvc_def", &KmodCore::op_add_alsvc, kAlsvcDefault, false},
      {85, "remove_alsvc_def", &KmodCore::op_remove_alsvc, kAlsvcDefault, false},
      {86, "clear_alsvc_def", &KmodCore::op_clear_alsvc, kAlsvcDefault, false},
      {87, "count_alsvc_def", &KmodCore::op_count_alsvc, kAlsvcDefault, false},
      {88, "list_alsvc_def", &KmodCore::op_list_alsvc, kAlsvcDefault, false},
      {89, "count_role", &KmodCore::op_count_role, 0, false},
      {90, "list_role", &KmodCore::op_list_role, 0, false},
      {91, "add_role", &KmodCore::op_add_role, 0, false},
      {92, "del_role", &KmodCore::op_del_role, 0, false},
      {93, "mod_role", &KmodCore::op_mod_role, 0, false},
      {94, "set_opmode", &KmodCore::op_set_opmode, 0, false},
  };
  return rows;
}

// Builds the index once from op_table, so each lookup is a single array read. Slots without a row
// stay null, and handle answers them with ENOSYS. Every row's op must be below kOpCount, since it
// indexes the array unchecked.
const KmodCore::OpRow* KmodCore::find_op(int32_t op) {
  static const std::array<const OpRow*, kOpCount> index = [] {
    std::array<const OpRow*, kOpCount> a{};
    for (const auto& row : op_table()) a[row.op] = &row;
    return a;
  }();
  if (op < 0 || op >= kOpCount) return nullptr;
  return index[op];
}

// handle sends only negative ops here, using a linear search over a short list. The set-version
// and set-build rows share ctl_set_text and tell it apart by param 0 or 1.
const KmodCore::OpRow* KmodCore::find_control(int32_t op) {
  static const std::vector<OpRow> rows = {
      {kKmodCtlProbe, "probe", &KmodCore::ctl_probe, 0, false},
      {kKmodCtlStatus, "status", &KmodCore::ctl_status, 0, false},
      {kKmodCtlDump, "dump", &KmodCore::ctl_dump, 0, false},
      {kKmodCtlSetState, "set-state", &KmodCore::ctl_set_state, 0, false},
      {kKmodCtlSetMode, "set-mode", &KmodCore::ctl_set_mode, 0, false},
      {kKmodCtlSetVersion, "set-version", &KmodCore::ctl_set_text, 0, false},
      {kKmodCtlSetBuild, "set-build", &KmodCore::ctl_set_text, 1, false},
      {kKmodCtlSetFeatures, "set-features", &KmodCore::ctl_set_features, 0, false},
      {kKmodCtlFailNext, "fail-next", &KmodCore::ctl_fail_next, 0, false},
      {kKmodCtlQueueKlog, "queue-klog", &KmodCore::ctl_queue_klog, 0, false},
      {kKmodCtlQueuePath, "queue-path", &KmodCore::ctl_queue_path, 0, false},
      {kKmodCtlCount, "count", &KmodCore::ctl_count, 0, false},
      {kKmodCtlReset, "reset", &KmodCore::ctl_reset, 0, false},
      {kKmodCtlSlow, "slow", &KmodCore::ctl_slow, 0, false},
  };
  for (const auto& row : rows)
    if (row.op == op) return &row;
  return nullptr;
}

KmodCore::KmodCore() : KmodCore(Options{}) {}

KmodCore::KmodCore(Options opts, std::shared_ptr<const ProcessSource> procs)
    : opts_(std::move(opts)), procs_(std::move(procs)) {
  if (!procs_) procs_ = std::make_shared<ProcfsSource>();
  // Version and build are cut to 15 characters, the same limit ctl_set_text enforces.
  if (opts_.version.size() > 15) opts_.version.resize(15);
  if (opts_.build.size() > 15) opts_.build.resize(15);
  // Runs after the trimming, so the tables start from the trimmed text.
  reset_tables();
}

KmodCore::~KmodCore() = default;

// Assigning Tables{} also clears the call counts, the call sequence, the armed failures and the
// delays. Version and build then come back from the options, which drops any text set by
// ctl_set_text. Every option is marked unset and every feature is cleared.
void KmodCore::reset_tables() {
  t_ = Tables{};
  t_.version = opts_.version;
  t_.build = opts_.build;
  t_.options.fill(kOptUnset);
  t_.features.fill(0);
}

uint64_t KmodCore::call_count(int op) const {
  if (op < 0 || op >= kOpCount) return 0;
  return t_.counts[op];
}

Reply KmodCore::handle(pid_t pid, uid_t uid, const KmodRequest& rq, std::span<const std::byte> in,
                       uint32_t out_cap) {
  // Every non-negative op is counted and recorded before any check, so calls later refused for uid
  // or ENOSYS still show in counts and in the sequence.
  if (rq.op >= 0 && rq.op < kOpCount) ++t_.counts[rq.op];
  if (rq.op >= 0) {
    // Dropping the oldest op when the deque is full keeps it at most kCallSequenceCap long.
    if (t_.sequence.size() == kCallSequenceCap) t_.sequence.pop_front();
    t_.sequence.push_back(rq.op);
  }
  Call c(pid, uid, rq, in, out_cap);
  // Anybody may learn that the module is there, as with the real probe.
  if (rq.op == kKmodCtlProbe) return ok(0);
  // The uid check comes before the armed failures, so a call by a non-zero uid does not use one
  // up.
  if (uid != 0) return fail(EPERM);

  const OpRow* row = rq.op < 0 ? find_control(rq.op) : find_op(rq.op);
  // An armed failure is used once, even for an op with no row, which then answers with that errno
  // rather than ENOSYS. For an errno_answer row, ret and err both carry it: an armed EBUSY on op
  // 28 gives ret EBUSY.
  if (rq.op >= 0) {
    auto it = t_.fail_next.find(rq.op);
    if (it != t_.fail_next.end()) {
      int err = it->second;
      t_.fail_next.erase(it);
      if (row != nullptr && row->errno_answer) return Reply{err, err, {}};
      return fail(err);
    }
  }
  // An unknown control request answers EINVAL, and an unknown module op answers ENOSYS.
  if (row == nullptr) return fail(rq.op < 0 ? EINVAL : ENOSYS);
  if (rq.op >= 0) {
    // A module whose call takes long (the stand-in waits, whoever else calls).
    auto it = t_.slow.find(rq.op);
    if (it != t_.slow.end()) {
      // Milliseconds split into seconds and nanoseconds, so 2500 gives {2, 500000000}. After an
      // EINTR, nanosleep leaves the remaining time in ts, so the loop sleeps only what is left. An
      // armed failure has already returned above, so it answers without delay.
      timespec ts{it->second / 1000, static_cast<long>(it->second % 1000) * 1000000};
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    }
  }
  return dispatch(*row, c);
}

Reply KmodCore::dispatch(const OpRow& row, Call& c) {
  // If the handler fails, anything it put in the reply is discarded, and an errno_answer row turns
  // ret into the errno. On success, the reply carries the buffered output.
  Reply r = (this->*row.handler)(c, row.param);
  if (r.ret == -1) {
    r.out.clear();
    if (row.errno_answer) r.ret = r.err;
    return r;
  }
  r.out = c.take_out();
  return r;
}

// ---- module state ----------------------------------------------------------

static bool valid_mode(int32_t mode) { return mode >= kModeDisable && mode <= kModeEnable; }

// Of the ModuleInfo in the input, only mode is used. Input shorter than one ModuleInfo answers
// EFAULT, and the state becomes running only when the mode is valid.
Reply KmodCore::op_start(Call& c, int) {
  auto info = c.record<ModuleInfo>();
  if (!info) return fail(EFAULT);
  if (!valid_mode(info->mode)) return fail(EINVAL);
  t_.state = kModRunning;
  t_.mode = info->mode;
  return ok();
}

Reply KmodCore::op_modinfo(Call& c, int) {
  ModuleInfo m{};
  // m is zero-initialised and at most size-1 bytes are copied, so both text fields always end in a
  // NUL.
  std::memcpy(m.version, t_.version.data(), std::min(t_.version.size(), sizeof(m.version) - 1));
  std::memcpy(m.build, t_.build.data(), std::min(t_.build.size(), sizeof(m.build) - 1));
  m.state = t_.state;
  m.feature = t_.feature;
  m.mode = t_.mode;
  if (!c.put(m)) return fail(EFAULT);
  return ok();
}

Reply KmodCore::op_stop(Call&, int) {
  t_.state = kModStopped;
  return ok();
}

Reply KmodCore::op_set_opmode(Call& c, int) {
  auto info = c.record<ModuleInfo>();
  if (!info) return fail(EFAULT);
  // The mode changes only while running. A stopped or never-started module answers EINVAL.
  if (!valid_mode(info->mode) || t_.state != kModRunning) return fail(EINVAL);
  t_.mode = info->mode;
  return ok();
}

Reply KmodCore::op_get_options(Call& c, int) {
  OptionArray a{};
  std::memcpy(a.opt, t_.options.data(), sizeof(a.opt));
  if (!c.put(a)) return fail(EFAULT);
  return ok();
}

Reply KmodCore::op_get_features(Call& c, int) {
  FeatureFlags f{};
  std::memcpy(f.flag, t_.features.data(), sizeof(f.flag));
  if (!c.put(f)) return fail(EFAULT);
  return ok();
}

Reply KmodCore::op_set_options(Call& c, int) {
  auto a = c.record<OptionArray>();
  if (!a) return fail(EFAULT);
  // All options are overwritten at once, with no check of any single value.
  std::memcpy(t_.options.data(), a->opt, sizeof(a->opt));
  return ok();
}

// ---- kernel log and pending path entries -----------------------------------

Reply KmodCore::op_read_klog(Call& c, int) {
  int32_t n = c.arg(2);
  if (n < 0) return fail(EINVAL);
  // Reading removes records: up to n of the oldest, limited by the queue and by the reply room.
  // With n 10, 4 queued and room for 3, three are written and popped and one stays.
  size_t k = std::min({static_cast<size_t>(n), t_.klog.size(), c.fit(sizeof(KernelLogRecord))});
  for (size_t i = 0; i < k; ++i) {
    c.put(t_.klog.front());
    t_.klog.pop_front();
  }
  return ok(static_cast<int32_t>(k));
}

Reply KmodCore::op_count_pathrec(Call&, int) { return ok(static_cast<int32_t>(t_.pending.size())); }

Reply KmodCore::op_list_pathrec(Call& c, int) {
  if (c.arg(2) < 0) return fail(EINVAL);
  // Listing leaves the entries queued; only op_apply_pathrec removes one.
  return ok(put_list(c, t_.pending, c.arg(2)));
}

Reply KmodCore::op_apply_pathrec(Call& c, int) {
  auto rec = c.record<PathRecord>();
  if (!rec) return fail(EFAULT);
  if (!terminated(rec->path)) return fail(EINVAL);
  std::string path = field_text(rec->path);
  auto it = std::find_if(t_.pending.begin(), t_.pending.end(),
                         [&](const PathRecord& p) { return field_text(p.path) == path; });
  // The first pending entry with the same path is removed only when path_target_exists holds.
  // Otherwise the answer is ENOENT and the entry stays queued.
  if (it == t_.pending.end() || !path_target_exists(path)) return fail(ENOENT);
  t_.pending.erase(it);
  return ok();
}

// ---- control requests ------------------------------------------------------

Reply KmodCore::ctl_probe(Call&, int) { return ok(); }

Reply KmodCore::ctl_status(Call& c, int) {
  // put_text cuts the text at out_cap, and the call still succeeds.
  c.put_text(status_text());
  return ok();
}

Reply KmodCore::ctl_dump(Call& c, int) {
  c.put_text(dump_text());
  return ok();
}

Reply KmodCore::ctl_set_state(Call& c, int) {
  // Any int32 value is accepted, unlike the mode setters, which check the range.
  t_.state = c.arg(0);
  return ok();
}

Reply KmodCore::ctl_set_mode(Call& c, int) {
  if (!valid_mode(c.arg(0))) return fail(EINVAL);
  t_.mode = c.arg(0);
  return ok();
}

// The input is text up to its first NUL or its end, and more than 15 characters answers EINVAL.
// Empty input clears the field. which picks version (0) or build (1), and the value lasts until
// reset_tables.
Reply KmodCore::ctl_set_text(Call& c, int which) {
  auto in = c.in();
  std::string s(reinterpret_cast<const char*>(in.data()), in.size());
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  if (s.size() > 15) return fail(EINVAL);
  (which == 0 ? t_.version : t_.build) = s;
  return ok();
}

Reply KmodCore::ctl_set_features(Call& c, int) {
  // The input length must equal t_.features.size() exactly.
  if (c.in().size() != t_.features.size()) return fail(EINVAL);
  std::memcpy(t_.features.data(), c.in().data(), t_.features.size());
  return ok();
}

Reply KmodCore::ctl_fail_next(Call& c, int) {
  int32_t op = c.arg(0), err = c.arg(1);
  // Arms one failure for the next uid-0 call of op. Arming the same op again replaces the earlier
  // errno, which must be 1..4095.
  if (op < 0 || op >= kOpCount || err < 1 || err > 4095) return fail(EINVAL);
  t_.fail_next[op] = err;
  return ok();
}

Reply KmodCore::ctl_slow(Call& c, int) {
  int32_t op = c.arg(0), ms = c.arg(1);
  // Sets a per-op delay of 1..10000 ms that every later call of that op waits in handle. 0 removes
  // the delay, so ms 250 makes each call sleep a quarter second.
  if (op < 0 || op >= kOpCount || ms < 0 || ms > 10000) return fail(EINVAL);
  if (ms == 0)
    t_.slow.erase(op);
  else
    t_.slow[op] = ms;
  return ok();
}

Reply KmodCore::ctl_queue_klog(Call& c, int) {
  size_t size = c.in().size();
  // The input must be a non-empty whole number of records, so the records call below cannot fail.
  if (size == 0 || size % sizeof(KernelLogRecord) != 0) return fail(EINVAL);
  size_t n = size / sizeof(KernelLogRecord);
  // Comparing n with the room left, rather than adding, keeps the size check from overflowing.
  if (n > kKlogQueueCap - t_.klog.size()) return fail(EOVERFLOW);
  auto recs = c.records<KernelLogRecord>(0, n);
  t_.klog.insert(t_.klog.end(), recs->begin(), recs->end());
  // The reply gives the new queue length.
  return ok(static_cast<int32_t>(t_.klog.size()));
}

Reply KmodCore::ctl_queue_path(Call& c, int) {
  size_t size = c.in().size();
  if (size == 0 || size % sizeof(PathRecord) != 0) return fail(EINVAL);
  size_t n = size / sizeof(PathRecord);
  if (n > kPathQueueCap - t_.pending.size()) return fail(EOVERFLOW);
  auto recs = c.records<PathRecord>(0, n);
  // Every path must hold a NUL and start with '/'. All are checked before any insert, so a bad
  // record queues none of the batch.
  for (const auto& r : *recs)
    if (!terminated(r.path) || r.path[0] != '/') return fail(EINVAL);
  t_.pending.insert(t_.pending.end(), recs->begin(), recs->end());
  return ok(static_cast<int32_t>(t_.pending.size()));
}

// arg 0 picks the op whose count is returned, clamped to INT32_MAX. The text lists every op with a
// non-zero count as "op name count" lines, such as "15 get_mu 3", with "-" for an op without a
// row.
Reply KmodCore::ctl_count(Call& c, int) {
  int32_t op = c.arg(0);
  if (op < 0 || op >= kOpCount) return fail(EINVAL);
  std::string text;
  for (int i = 0; i < kOpCount; ++i) {
    if (t_.counts[i] == 0) continue;
    const OpRow* row = find_op(i);
    text += std::to_string(i) + " " + (row ? row->name : "-") + " " + std::to_string(t_.counts[i]) + "\n";
  }
  c.put_text(text);
  return ok(static_cast<int32_t>(std::min<uint64_t>(t_.counts[op], INT32_MAX)));
}

Reply KmodCore::ctl_reset(Call&, int) {
  // Also zeroes the call counts, the call sequence, the armed failures and the delays.
  reset_tables();
  return ok();
}

}  // namespace kv::kmod
