// Process labels (keyed by pid and start time, inherited from the nearest
// labelled ancestor) and file labels (keyed by device and inode, as the
// module labels inodes), with the label dumps of ops 59-61.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kmod_call.h"
#include "kmod_core.h"

namespace kv::kmod {

namespace {

constexpr int kMaxAncestry = 4096;  // bounds the walk should /proc ever loop

// Reads at most 8192 bytes; gcount trims the string to what was read, so a longer file is cut off
// and only its first 8192 bytes can be parsed.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(8192, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// Major above bit 20, minor below it. For example, major 8 and minor 1 give (8 << 20) | 1 =
// 0x800001.
uint64_t encode_dev(dev_t dev) {
  return (static_cast<uint64_t>(major(dev)) << 20) | static_cast<uint64_t>(minor(dev));
}

}  // namespace

std::optional<std::pair<pid_t, uint64_t>> parse_proc_stat(const std::string& line) {
  // The command name may hold blanks and parentheses: fields are counted
  // from the last ')'. After it come state (3), ppid (4) ... starttime (22).
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The first token after ')' is field 3 (the state). The loop must read through field 22, so a
  // line with fewer fields yields nullopt.
  std::istringstream ss(line.substr(close + 1));
  std::string tok;
  long long ppid = -1;
  unsigned long long start = 0;
  for (int field = 3; field <= 22; ++field) {
    if (!(ss >> tok)) return std::nullopt;
    try {
      // stoll and stoull throw on text that is not a number; the catch turns that into nullopt
      // rather than letting it escape the call.
      if (field == 4) ppid = std::stoll(tok);
      if (field == 22) start = std::stoull(tok);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // A negative parent pid is refused; pid 1 reports parent 0, which passes.
  if (ppid < 0) return std::nullopt;
  return std::make_pair(static_cast<pid_t>(ppid), static_cast<uint64_t>(start));
}

std::optional<ProcInfo> ProcfsSource::info(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  std::string dir = "/proc/" + std::to_string(pid);
  auto stat = read_small_file(dir + "/stat");
  if (!stat) return std::nullopt;
  auto parsed = parse_proc_stat(*stat);
  if (!parsed) return std::nullopt;
  auto status = read_small_file(dir + "/status");
  if (!status) return std::nullopt;
  // The search includes the newline, so the Uid line is only found after some earlier line; of the
  // numbers on it, strtoul takes the first, which is the real uid.
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  ProcInfo pi;
  pi.ppid = parsed->first;
  pi.start = parsed->second;
  pi.uid = static_cast<uid_t>(std::strtoul(status->c_str() + at + 5, nullptr, 10));
  return pi;
}

// ---- process labels --------------------------------------------------------

std::optional<KmodCore::ProcessLabel> KmodCore::effective_label(pid_t pid, const ProcInfo& info) const {
  // Climbs from the process through its parents, checking each pid for a label with a matching
  // start time. For example, if 300's parent is 200 and 200 has a label set while its current
  // process runs, 300 gets that label. The walk stops at a parent pid of 0 or less, at a parent
  // procs_ cannot describe, or after kMaxAncestry steps.
  pid_t cur = pid;
  ProcInfo cur_info = info;
  for (int depth = 0; depth < kMaxAncestry; ++depth) {
    auto it = t_.plabels.find(cur);
    // A label left by a process that has gone does not pass to a new
    // process that got its pid.
    if (it != t_.plabels.end() && it->second.start == cur_info.start) return it->second;
    if (cur_info.ppid <= 0) break;
    cur = cur_info.ppid;
    // The parent's own info is fetched, so its start time is what the next pass compares with the
    // stored label.
    auto next = procs_->info(cur);
    if (!next) break;
    cur_info = *next;
  }
  return std::nullopt;
}

// Drops every process label and mode-2 request whose pid has no live process, or whose process
// started at another time, meaning the pid was reused.
void KmodCore::prune_process_labels() {
  std::erase_if(t_.plabels, [&](const auto& kv) {
    auto pi = procs_->info(kv.first);
    return !pi || pi->start != kv.second.start;
  });
  std::erase_if(t_.plabel_m2, [&](const auto& kv) {
    auto pi = procs_->info(kv.first);
    return !pi || pi->start != kv.second;
  });
}

Reply KmodCore::op_get_plabel(Call& c, int) {
  // Only the pid of the caller's record is used; the role, level and cid sent in are ignored and
  // written fresh.
  auto rec = c.record<ProcessLabelRecord>();
  if (!rec) return fail(EFAULT);
  auto info = procs_->info(rec->pid);
  if (!info) return fail(ESRCH);
  ProcessLabelRecord out{};
  out.pid = rec->pid;
  if (auto label = effective_label(rec->pid, *info)) {
    out.role = label->role;
    out.level = label->level;
    out.cid = label->cid;
  } else {
    // Never labelled: a plain user process (UXR for root).
    out.role = static_cast<uint8_t>(info->uid == 0 ? kRoleUXR : kRoleUX);
  }
  if (!c.put(out)) return fail(EFAULT);
  return ok();
}

Reply KmodCore::op_set_plabel(Call& c, int) {
  // Mode comes from argument 3. Mode 2 reads no record: it only stores the start time of the
  // process named in argument 1.
  int32_t mode = c.arg(3);
  if (mode == 2) {
    auto info = procs_->info(c.arg(1));
    if (!info) return fail(ESRCH);
    t_.plabel_m2[c.arg(1)] = info->start;
    return ok();
  }
  if (mode != 0 && mode != 1) return fail(EINVAL);
  auto rec = c.record<ProcessLabelRecord>();
  if (!rec) return fail(EFAULT);
  // Role must lie in kRoleUXR..kRoleSO, level in 0..7 and cid in 0..127; these checks come before
  // the process lookup, so a bad record answers EINVAL even for a pid with no process.
  if (rec->role < kRoleUXR || rec->role > kRoleSO || rec->level < 0 || rec->level > 7 || rec->cid < 0 ||
      rec->cid > 127)
    return fail(EINVAL);
  auto info = procs_->info(rec->pid);
  if (!info) return fail(ESRCH);
  // Replacing the label of a pid already held never needs room. A new pid on a full table first
  // prunes labels of processes that are gone, and only answers ENOSPC if the table is still full.
  if (!t_.plabels.contains(rec->pid) && t_.plabels.size() >= kProcessLabelCap) {
    prune_process_labels();
    if (t_.plabels.size() >= kProcessLabelCap) return fail(ENOSPC);
  }
  // The process's current start time is stored, so effective_label and pruning ignore this label
  // once the pid belongs to another process.
  t_.plabels[rec->pid] = ProcessLabel{info->start, rec->role, rec->level, rec->cid, mode};
  return ok();
}

// ---- file labels -----------------------------------------------------------

namespace {

struct FileKey {
  std::pair<uint64_t, uint64_t> key;
  bool dir;
  std::string path;
};

// Resolves the path as the calling process would (a relative one from its
// working directory) and finds the inode it names; errno on failure.
std::optional<FileKey> lookup_file(const Call& c, const std::string& given, int& err) {
  std::string path = given;
  if (path.empty()) {
    err = ENOENT;
    return std::nullopt;
  }
  // A relative path is joined to the caller's working directory, read through /proc/<pid>/cwd.
  // readlink does not terminate the buffer, so only its returned length n is used.
  if (path[0] != '/') {
    char cwd[4096];
    std::string link = "/proc/" + std::to_string(c.pid()) + "/cwd";
    ssize_t n = ::readlink(link.c_str(), cwd, sizeof(cwd) - 1);
    if (n <= 0) {
      err = ENOENT;
      return std::nullopt;
    }
    path = std::string(cwd, static_cast<size_t>(n)) + "/" + path;
  }
  struct stat st {};
  // stat follows symbolic links, so a label lands on the target's inode; the errno from a failed
  // stat becomes the reply's error.
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  // A file named through a caller's descriptor is shown by its own name.
  if (path.starts_with("/proc/") && path.find("/fd/") != std::string::npos) {
    char name[4096];
    const ssize_t n = ::readlink(path.c_str(), name, sizeof(name) - 1);
    if (n > 0) path.assign(name, static_cast<size_t>(n));
  }
  // The key is the packed device and inode number; the directory flag selects between the two
  // label dumps, and the path is kept only for the text dump.
  return FileKey{{encode_dev(st.st_dev), static_cast<uint64_t>(st.st_ino)}, S_ISDIR(st.st_mode), path};
}

constexpr size_t kPathMax = 4095;

// A record whose bytes all equal a value-initialised record counts as unlabelled; op_flabelset
// erases the file's entry for such a record instead of storing it.
bool is_unlabelled(const FileLabelRecord& r) {
  static const FileLabelRecord zero{};
  return std::memcmp(&r, &zero, sizeof(r)) == 0;
}

}  // namespace

Reply KmodCore::op_flabelget(Call& c, int) {
  // The record is only filled: the path alone comes in.
  auto path = c.text(0, kPathMax);
  if (!path) return fail(EFAULT);
  int err = 0;
  auto file = lookup_file(c, *path, err);
  if (!file) return fail(err);
  FileLabelRecord out{};
  // A file without an entry gets back a zeroed record, not an error.
  if (auto it = t_.flabels.find(file->key); it != t_.flabels.end()) out = it->second.rec;
  if (!c.put(out)) return fail(EFAULT);
  return ok();
}

Reply KmodCore::op_flabelset(Call& c, int) {
  auto rec = c.record<FileLabelRecord>();
  // In a set request the path follows the record, at offset sizeof(FileLabelRecord).
  auto path = c.text(sizeof(FileLabelRecord), kPathMax);
  if (!rec || !path) return fail(EFAULT);
  // Type must be 0..3, flag 0..1, level 0..7 and cid 0..127; the range check comes before the
  // lookup, so a bad record answers EINVAL even for a missing file.
  if (rec->type > 3 || rec->flag > 1 || rec->level < 0 || rec->level > 7 || rec->cid < 0 || rec->cid > 127)
    return fail(EINVAL);
  int err = 0;
  auto file = lookup_file(c, *path, err);
  if (!file) return fail(err);
  if (is_unlabelled(*rec)) {
    t_.flabels.erase(file->key);
    return ok();
  }
  // Replacing an existing file's label never needs room; unlike process labels, nothing is pruned,
  // so a full table answers ENOSPC at once.
  if (!t_.flabels.contains(file->key) && t_.flabels.size() >= kFileLabelCap) return fail(ENOSPC);
  t_.flabels[file->key] = FileLabel{*rec, file->path, file->dir};
  return ok();
}

Reply KmodCore::op_count_mls(Call& c, int) {
  // Argument 2 picks files or directories; any other value is EINVAL.
  int32_t kind = c.arg(2);
  if (kind != kMlsKindFiles && kind != kMlsKindDirs) return fail(EINVAL);
  bool dirs = kind == kMlsKindDirs;
  int32_t n = 0;
  for (const auto& [key, fl] : t_.flabels)
    if (fl.dir == dirs) ++n;
  return ok(n);
}

// The kind comes from the op row's param, and argument 2 is the most entries the caller wants.
Reply KmodCore::op_list_mls(Call& c, int kind) {
  int32_t n = c.arg(2);
  if (n < 0) return fail(EINVAL);
  bool dirs = kind == kMlsKindDirs;
  // At most the requested count and at most as many entries as c.fit reports for the output.
  size_t limit = std::min(static_cast<size_t>(n), c.fit(sizeof(MlsLabelEntry)));
  size_t written = 0;
  for (const auto& [key, fl] : t_.flabels) {
    if (written == limit) break;
    // Entries of the other kind are skipped without counting toward the limit; output follows
    // (dev, ino) order.
    if (fl.dir != dirs) continue;
    MlsLabelEntry e{};
    e.dev = key.first;
    e.ino = key.second;
    e.label = static_cast<uint32_t>(flabel_from_record(fl.rec));
    c.put(e);
    ++written;
  }
  return ok(static_cast<int32_t>(written));
}

}  // namespace kv::kmod
