/*
 * Reads and writes process and file labels through the kernel module and builds label edits and
 * caller checks on them. Public _sys_* wrappers check their arguments, then private helpers pack a
 * record (and for files the path) into kmod_call and accept a reply only if it is exactly one
 * record long. Label changes read the current label, replace only the chosen fields and write it
 * back. Caller checks ask kmod_get_state first: a running module is asked for labels, a stopped
 * one falls back to user ids, and each check restores errno before it returns.
 */
#include "kv/label.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "kv/errors.h"
#include "kv/hostpath.h"
#include "kv/kmod.h"
#include "kv/kmod_proto.h"

namespace kv {

namespace {

namespace op = kmod_op;

// Passed as the mode argument of kSetPlabel; the mode 2 request carries no record at all.
constexpr int kRequestMode0 = 0;
constexpr int kRequestMode1 = 1;
constexpr int kRequestMode2 = 2;

// Only the low byte is compared, so a value that matches kKeepRole in its low 8 bits also means
// keep.
bool keep_byte(int v) { return (v & 0xff) == kKeepRole; }

// The path with its NUL, then (for op 23) nothing else follows it.
std::span<const std::byte> path_bytes(const char* path) {
  return std::as_bytes(std::span<const char>(path, std::strlen(path) + 1));
}

// The record goes in with its pid and the reply lands in a separate buffer, so rec is changed only
// when the reply is exactly one record; a short or long reply gives EPROTO.
int get_plabel_record(ProcessLabelRecord* rec) {
  ProcessLabelRecord back{};
  uint32_t got = 0;
  const int r = kmod_call(op::kGetPlabel, 0, 0, sizeof(ProcessLabelRecord), 0,
                          std::as_bytes(std::span(rec, 1)), std::as_writable_bytes(std::span(&back, 1)), &got);
  if (r != 0) return r;
  if (got != sizeof(back)) return err_set(EPROTO);
  *rec = back;
  return 0;
}

int set_plabel_record(const ProcessLabelRecord& rec, int mode) {
  return kmod_call(op::kSetPlabel, 0, 0, sizeof(ProcessLabelRecord), mode, std::as_bytes(std::span(&rec, 1)));
}

// Same exact-size rule as the process read; the request is just the path with its NUL.
int flabel_read(const char* path, FileLabelRecord* rec) {
  FileLabelRecord back{};
  uint32_t got = 0;
  const int r = kmod_call(op::kFlabelGet, 0, 0, sizeof(FileLabelRecord), 0, path_bytes(path),
                          std::as_writable_bytes(std::span(&back, 1)), &got);
  if (r != 0) return r;
  if (got != sizeof(back)) return err_set(EPROTO);
  *rec = back;
  return 0;
}

// Request layout: the whole record first, then the path with its NUL.
int flabel_write(const char* path, const FileLabelRecord& rec) {
  std::vector<std::byte> in;
  const auto r = std::as_bytes(std::span(&rec, 1));
  const auto p = path_bytes(path);
  in.insert(in.end(), r.begin(), r.end());
  in.insert(in.end(), p.begin(), p.end());
  return kmod_call(op::kFlabelSet, 0, 0, sizeof(FileLabelRecord), 0, in);
}

// Role 7 and level 1 in the label of pid.
bool is_so_level1(int pid) {
  const int label = _sys_get_plabel(pid);
  return label != -1 && plabel_role(label) == kRoleSO && plabel_level(label) == 1;
}

}  // namespace

// --- label wrappers -----------------------------------------------------------

int _sys_get_plabel(int pid) {
  // A negative pid is refused before any module call, with ESRCH here but EINVAL in the setters.
  if (pid < 0) return err_set(ESRCH);
  ProcessLabelRecord rec{};
  rec.pid = pid;
  if (get_plabel_record(&rec) != 0) return -1;
  return plabel_from_record(rec);
}

int _sys_get_plabel_rec(ProcessLabelRecord* rec) {
  if (rec == nullptr || rec->pid < 0) return err_set(EINVAL);
  return get_plabel_record(rec);
}

int _sys_set_plabel(int pid, int label) {
  if (pid < 0) return err_set(EINVAL);
  return set_plabel_record(plabel_record(pid, label), kRequestMode0);
}

int _sys_set_plabel_rec(const ProcessLabelRecord* rec) {
  if (rec == nullptr || rec->pid < 0) return err_set(EINVAL);
  // The first four bytes of the record are read through memcpy as an int32; -1 there, or in level
  // or cid, is refused before the module sees it.
  int32_t first_word = 0;
  std::memcpy(&first_word, rec, sizeof(first_word));
  if (first_word == -1 || rec->level == -1 || rec->cid == -1) return err_set(EINVAL);
  return set_plabel_record(*rec, kRequestMode0);
}

int _sys_set_plabel_m1(int pid, int label) {
  if (pid < 0) return err_set(EINVAL);
  return set_plabel_record(plabel_record(pid, label), kRequestMode1);
}

int _sys_set_plabel_m2(int pid) {
  if (pid < 0) return err_set(EINVAL);
  // With no record, the pid travels in the third argument and the size is 0.
  return kmod_call(op::kSetPlabel, 0, pid, 0, kRequestMode2);
}

int _sys_flabelget(const char* path) {
  if (path == nullptr || path[0] == '\0') return err_set(EINVAL);
  FileLabelRecord rec{};
  if (flabel_read(path, &rec) != 0) return -1;
  return flabel_from_record(rec);
}

int _sys_flabelget2(const char* path, FileLabelRecord* rec) {
  if (rec == nullptr || path == nullptr || path[0] == '\0') return err_set(EINVAL);
  return flabel_read(path, rec);
}

int _sys_flabelset2(const char* path, const FileLabelRecord* rec) {
  // A null record and a null path give different errno values, EINVAL and EFAULT.
  if (rec == nullptr) return err_set(EINVAL);
  if (path == nullptr) return err_set(EFAULT);
  return flabel_write(path, *rec);
}

int _sys_flabelset(const char* path, int label) {
  if (path == nullptr || path[0] == '\0') return err_set(EINVAL);
  // The module's other bytes of the record are written back as it gave them.
  FileLabelRecord rec{};
  if (flabel_read(path, &rec) != 0) return -1;
  flabel_apply(rec, label);
  return flabel_write(path, rec);
}

// Names this process's own descriptor entry, e.g. fd 3 in pid 42 gives "/proc/42/fd/3".
std::string held_file_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

// --- label changes ------------------------------------------------------------

int set_process_label(int pid, int role, int level, int cid) {
  // If all three fields are keep there is nothing to change, so EINVAL is set before any read.
  if (keep_byte(role) && level == kKeep && cid == kKeep) return err_set(EINVAL);
  int label = _sys_get_plabel(pid);
  if (label == -1) return -1;
  // Label bits: role 13–15, level 7–9, cid 0–6. For example, role 7, level 1, cid 0 gives
  // (7<<13)|(1<<7) = 57472; bits outside these fields keep what the read returned.
  if (!keep_byte(role)) label = (label & ~(7 << 13)) | ((role & 7) << 13);
  if (level != kKeep) label = (label & ~(7 << 7)) | ((level & 7) << 7);
  if (cid != kKeep) label = (label & ~0x7f) | (cid & 0x7f);
  return _sys_set_plabel(pid, label) == 0 ? 0 : -1;
}

int set_file_label(const char* path, int type, int level, int cid) {
  if (keep_byte(type) && level == kKeep && cid == kKeep) return err_set(EINVAL);
  FileLabelRecord rec{};
  if (_sys_flabelget2(path, &rec) != 0) return -1;
  // Type is cut to 2 bits, level to 3 and cid to 7, and the rest of the record goes back as read.
  if (!keep_byte(type)) rec.type = static_cast<uint8_t>(type & 3);
  if (level != kKeep) rec.level = level & 7;
  if (cid != kKeep) rec.cid = cid & 0x7f;
  return _sys_flabelset2(path, &rec) == 0 ? 0 : -1;
}

int get_process_role(int pid) {
  const int label = _sys_get_plabel(pid);
  return label == -1 ? -1 : plabel_role(label);
}

int get_parent_role() {
  const pid_t ppid = ::getppid();
  // No parent pid to ask, so no role.
  if (ppid <= 0) return -1;
  return get_process_role(ppid);
}

int get_own_role() { return get_process_role(::getpid()); }

// --- caller checks --------------------------------------------------------------

int on_console_tty1() {
  // Device numbers, not names: the console is whatever the tty1 path is.
  const int saved = errno;
  struct stat in {};
  struct stat console {};
  // isatty is tested first, so the later stat calls run only for a terminal; matching st_rdev
  // means the same character device.
  const bool same = ::isatty(STDIN_FILENO) != 0 && ::fstat(STDIN_FILENO, &in) == 0 &&
                    ::stat(host_path("/dev/tty1").c_str(), &console) == 0 && S_ISCHR(in.st_mode) &&
                    S_ISCHR(console.st_mode) && in.st_rdev == console.st_rdev;
  errno = saved;
  return same ? 0 : -1;
}

int check_so_caller() {
  const int saved = errno;
  int result = -1;
  // Running: the parent must be role SO at level 1. Stopped: the real uid must be 0. Any other
  // state refuses.
  switch (kmod_get_state()) {
    case kModRunning:
      result = is_so_level1(::getppid()) ? 0 : -1;
      break;
    case kModStopped:
      result = ::getuid() == 0 ? 0 : -1;
      break;
    default:
      break;
  }
  errno = saved;
  return result;
}

int check_so_process(int pid) {
  const int saved = errno;
  int result;
  // Unlike check_so_caller, every state but running falls back to the effective uid being 0.
  if (kmod_get_state() == kModRunning) {
    result = is_so_level1(pid) ? 0 : -1;
  } else {
    result = ::geteuid() == 0 ? 0 : -1;
  }
  errno = saved;
  return result;
}

int check_so_level1(int pid) {
  const int saved = errno;
  // No fallback: a module that is not running always refuses.
  const int result = (kmod_get_state() == kModRunning && is_so_level1(pid)) ? 0 : -1;
  errno = saved;
  return result;
}

int check_mso_console() {
  const int saved = errno;
  int result = -1;
  // The tty check runs first, so the module is asked only from the console; the parent must have
  // role MSO.
  if (on_console_tty1() == 0 && kmod_get_state() == kModRunning && get_parent_role() == kRoleMSO) result = 0;
  errno = saved;
  return result;
}

int check_admin_access(int type) {
  switch (type) {
    case 1:
      // Types 1 and 2 both check the parent process, after the console check succeeds.
      return (on_console_tty1() == 0 && check_so_process(::getppid()) == 0) ? 0 : -1;
    case 2:
      return (on_console_tty1() == 0 && check_so_level1(::getppid()) == 0) ? 0 : -1;
    case 4:
      return check_mso_console();
    default:
      // An access type nobody defined grants nothing.
      return -1;
  }
}

}  // namespace kv
