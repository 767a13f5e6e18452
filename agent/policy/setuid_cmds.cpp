#include "policy/setuid_cmds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/texthelp.h"
#include "kv/accounts.h"
#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/mudb.h"
#include "kv/seams.h"
#include "kv/spacl.h"
#include "kv/textutil.h"
#include "policy/acl_list_frame.h"
#include "policy/frame.h"

namespace kv {
namespace {

constexpr int kMsgGetFailed = 10164;
constexpr int kMsgAddRefused = 10167;
constexpr int kMsgAddFailed = 10168;
constexpr int kMsgModRefused = 10169;
constexpr int kMsgModFailed = 10170;
constexpr int kMsgDelRefused = 10171;
constexpr int kMsgDelFailed = 10172;
constexpr int kMsgDelAllFailed = 10174;
constexpr int kMsgFindRefused = 10175;
constexpr int kMsgFindFailed = 10176;
constexpr int kMsgNotFullPath = 10177;
constexpr int kMsgNotDirectory = 10051;
constexpr int kMsgDpGetRefused = 10279;
constexpr int kMsgDpSetRefused = 10281;

constexpr int kScanDepthMax = 100;
constexpr std::size_t kScanPathMax = 4095;
constexpr std::size_t kSpaclLineCap = 2048;
constexpr std::size_t kSpaclFailCap = 1024;

// A list reads the module's whole list of file labels in one call, rather
// than one call per program, when it holds at most this many labels per
// listed program.
constexpr std::size_t kLabelsPerProgram = 16;

// What the lines of one reply look up besides each program's own stat: the
// names of owners and groups, each asked of the account source once per reply
// (a list's programs share a few owners, and every lookup may read the whole
// account database), and the programs' labels.
class LineContext {
 public:
  const std::string& owner(uid_t uid) {
    auto it = owners_.find(uid);
    if (it == owners_.end()) {
      auto a = account_by_uid(uid);
      it = owners_.emplace(uid, a ? a->name.substr(0, 31) : std::to_string(uid)).first;
    }
    return it->second;
  }
  const std::string& group(gid_t gid) {
    auto it = groups_.find(gid);
    if (it == groups_.end()) {
      auto g = group_by_gid(gid);
      it = groups_.emplace(gid, g ? g->name.substr(0, 31) : std::to_string(gid)).first;
    }
    return it->second;
  }

  // Before the lines of a list of that many programs: the module's labels of
  // files in one call, unless there are too many of them or they change
  // while they are read (each program's label is then asked on its own).
  void read_labels(std::size_t programs) {
    const int n = _sys_count_mls_files();
    if (n < 0 || static_cast<std::size_t>(n) > programs * kLabelsPerProgram) return;
    std::vector<MlsLabelEntry> all(static_cast<std::size_t>(n) + 1);
    const int got = _sys_list_mls_files(all.data(), n + 1);
    if (got < 0 || got > n) return;
    labels_.emplace();
    for (int i = 0; i < got; ++i) {
      const MlsLabelEntry& e = all[static_cast<std::size_t>(i)];
      labels_->emplace(std::make_pair(e.dev, e.ino), static_cast<int>(e.label));
    }
  }

  // The packed label of path, whose stat is st (nullptr when it failed), as
  // the module gives it (0 for a file it holds no label of), or -1.
  int label(const std::string& path, const struct stat* st) {
    if (!labels_ || st == nullptr || !S_ISREG(st->st_mode)) return _sys_flabelget(path.c_str());
    // The module keys a label by the file's device (major << 20 | minor) and inode.
    const uint64_t dev = static_cast<uint64_t>(major(st->st_dev)) << 20 | static_cast<uint64_t>(minor(st->st_dev));
    const auto it = labels_->find(std::make_pair(dev, static_cast<uint64_t>(st->st_ino)));
    return it == labels_->end() ? 0 : it->second;
  }

 private:
  std::unordered_map<uid_t, std::string> owners_;
  std::unordered_map<gid_t, std::string> groups_;
  std::optional<std::map<std::pair<uint64_t, uint64_t>, int>> labels_;
};

// The reply fields of an entry whose program's status is st (nullptr when
// it could not be read) and whose packed label is label (-1: none), with
// the reason of a failure line appended when reason is set.
std::string spacl_fields(const SetuidAclEntry& entry, const struct stat* st, int label, const char* reason,
                         std::size_t cap, LineContext& ctx) {
  const std::string path = field_str(entry.path);
  char mode[kModeTextLen + 1] = {};
  std::string owner, group;
  long size = 0, mtime = 0;
  if (st != nullptr) {
    mode_string(st->st_mode, std::span<char>(mode, kModeTextLen));
    owner = ctx.owner(st->st_uid);
    group = ctx.group(st->st_gid);
    size = static_cast<long>(st->st_size);
    mtime = static_cast<long>(st->st_mtime);
  }
  char cls[4] = "UX";
  int level = 0, cid = 0;
  if (label != -1) {
    mls_role_name(flabel_type(label), cls);
    level = flabel_level(label);
    cid = flabel_cid(label);
  }
  if (reason == nullptr)
    return format_line(cap, "%c|%s|%s|%s|%s|%s|%d|%d|%ld|%ld|%d\n", 'S', row_field(path).c_str(), mode,
                       row_field(owner).c_str(), row_field(group).c_str(), cls, level, cid, size, mtime, entry.permit);
  return format_line(cap, "%c|%s|%s|%s|%s|%s|%d|%d|%ld|%ld|%d|%c|%s\n", 'S', row_field(path).c_str(), mode,
                     row_field(owner).c_str(), row_field(group).c_str(), cls, level, cid, size, mtime, entry.permit,
                     'F', reason);
}

// The same for a listed entry: its program looked up by its path.
std::string spacl_line(const SetuidAclEntry& entry, const char* reason, std::size_t cap, LineContext& ctx) {
  const std::string path = field_str(entry.path);
  struct stat st {};
  const bool stated = ::stat(path.c_str(), &st) == 0;
  return spacl_fields(entry, stated ? &st : nullptr, ctx.label(path, stated ? &st : nullptr), reason, cap, ctx);
}

std::string spacl_line(const SetuidAclEntry& entry, const char* reason, std::size_t cap) {
  LineContext ctx;
  return spacl_line(entry, reason, cap, ctx);
}

// The module's list as a list reply (after its count line when count_line).
int send_spacl_list(Connection& c, int cmd_id, const std::vector<SetuidAclEntry>& list, bool count_line) {
  LineContext ctx;
  ctx.read_labels(list.size());
  ListReply reply(c, cmd_id);
  int r = count_line ? reply.add(std::to_string(list.size()) + "\n") : 1;
  for (std::size_t i = 0; r == 1 && i < list.size(); ++i)
    r = reply.add(spacl_line(list[i], nullptr, kSpaclLineCap, ctx));
  return r == 1 ? reply.finish() : r;
}

// The list of the module (ensure-loaded first): 0, or -1 with errno.
int module_list(std::vector<SetuidAclEntry>& list) {
  int n = 0;
  return spacl_get_list(&list, &n);
}

// What differs between ADD_SPACL and MOD_SPACL.
struct SpaclEdit {
  const char* tag;
  int refused;
  int failed;
  int (*apply)(const SetuidAclEntry*);
};

int edit_spacl(Connection& c, CommandPacket& packet, const SpaclEdit& op) {
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, op.tag, op.refused, AgentError::kRequestEmpty, 0);
  SetuidAclEntry entry{};
  if (parse_spacl_line(first_line(text), entry) != 1)
    return refuse_request(c, op.tag, op.refused, AgentError::kInvalidInquiry, 0);
  const std::string path = log_text(field_str(entry.path));
  if (spacl_change([&] { return op.apply(&entry); }) != 0) {
    const int code = errno;
    const ReplyText t = message_reply(op.failed);
    const ReplyText r = library_error_reply(code);
    agent_log(op.tag, LogLevel::Error, "%s [Path = %s]. - %s [Errno = %d]", t.en, path.c_str(), r.en, code);
    send_message(c, "%s [Path = %s]\n - %s.", t.local, path.c_str(), r.local);
    return 1;
  }
  if (op.apply == spacl_add)
    agent_log(op.tag, LogLevel::Info, "New Setuid Program '%s' is added in ACL entry.", path.c_str());
  else
    agent_log(op.tag, LogLevel::Info, "Setuid Program ACL exception handling option of '%s' is turned %s.",
              path.c_str(), entry.permit == 1 ? "on" : "off");
  send_single_record(c, packet.cmd_id, format_spacl_line(entry));
  return 1;
}

// DEL_ALL_SPACL's clear: 0, or the failure answered; -1.
int clear_for_delete_all(Connection& c, const char* tag) {
  const PolicyWholeChange whole(kSetuidFileName);
  if (spacl_change(_sys_clear_spacl) == 0) return 0;
  const int code = errno;
  const ReplyText t = message_reply(kMsgDelAllFailed);
  const ReplyText r = library_error_reply(code);
  agent_log(tag, LogLevel::Error, "%s. - %s [Errno = %d]", t.en, r.en, code);
  send_message(c, "%s\n - %s.", t.local, r.local);
  return -1;
}

std::string spacl_fail_line(const SetuidAclEntry& e, const char* reason) { return spacl_line(e, reason, kSpaclFailCap); }

// ---- the scan ---------------------------------------------------------------------

struct SuidScan {
  ListReply& reply;
  int depth;
  int sent = 1;  // the reply's last result; anything but 1 ends the scan
  LineContext lines{};
};

// Scans the directory open as dir (taken over and closed; -1: one that
// could not be opened, errno set), named path, at level: 1 done (also when
// the scan stopped on a failed fragment, see scan.sent); -1 when dir is not
// open. Each entry is opened from dir without following a link, and a row
// reports what that descriptor shows, so a directory or program a user
// swaps for a link meanwhile never leads the scan outside the tree.
int scan_directory(SuidScan& scan, int dir, std::string path, int level) {
  if (dir < 0) return -1;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dir), ::closedir);
  if (!d) {
    const int err = errno;
    ::close(dir);
    errno = err;
    return -1;
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string entry = path + "/" + e->d_name;
    if (entry.size() > kScanPathMax) entry.resize(kScanPathMax);
    UniqueFd fd(::openat(::dirfd(d.get()), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;
    seam_stop_point((std::string("suid_scan_examined:") + e->d_name).c_str());
    if (S_ISDIR(st.st_mode)) {
      if (level >= scan.depth) continue;
      const int sub = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fd.reset();
      // A subdirectory that cannot be read is left out; the scan goes on.
      if (scan_directory(scan, sub, entry, level + 1) < 0)
        agent_log("FIND_SUID_PROG", LogLevel::Debug, "Cannot open directory '%s'. [Errno = %d]",
                  log_text(entry).c_str(), errno);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      SetuidAclEntry found{};
      copy_field(found.path, log_text(entry));
      const int label = scan.lines.label(held_file_path(fd.get()), &st);
      scan.sent = scan.reply.add(spacl_fields(found, &st, label, nullptr, kSpaclLineCap, scan.lines));
    }
    if (scan.sent != 1) return 1;
  }
  return 1;
}

}  // namespace

int parse_spacl_line(std::string_view line, SetuidAclEntry& out) {
  std::string_view f[3];
  if (!split_fields(line, '|', f) || f[0] != "S") return 0;
  SetuidAclEntry e{};
  copy_field(e.path, f[1]);
  if (!parse_number(f[2], e.permit)) return 0;
  out = e;
  return 1;
}

std::string format_spacl_line(const SetuidAclEntry& entry) { return spacl_line(entry, nullptr, kSpaclLineCap); }

int do_get_spacl_entry(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_SPACL_ENTRY";
  std::vector<SetuidAclEntry> list;
  if (module_list(list) != 0) {
    const int code = errno;
    agent_log(kTag, LogLevel::Debug, "%s [errno = %d].", message_text_en(kMsgGetFailed), code);
    send_message(c, "%s [errno = %d].", message_text_session(kMsgGetFailed), code);
    return -1;
  }
  return send_spacl_list(c, packet.cmd_id, list, false);
}

int do_dp_tget_spacl(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DP_TGET_SPACL";
  std::vector<SetuidAclEntry> list;
  if (module_list(list) != 0) {
    return refuse_list_read(c, kTag, kMsgDpGetRefused, kMsgGetFailed, errno);
  }
  return send_spacl_list(c, packet.cmd_id, list, true);
}

int do_add_spacl(Connection& c, CommandPacket& packet, SessionContext&) {
  return edit_spacl(c, packet, {"ADD_SPACL", kMsgAddRefused, kMsgAddFailed, spacl_add});
}

int do_mod_spacl(Connection& c, CommandPacket& packet, SessionContext&) {
  return edit_spacl(c, packet, {"MOD_SPACL", kMsgModRefused, kMsgModFailed, spacl_modify});
}

int do_del_spacl(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_SPACL";
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, kTag, kMsgDelRefused, AgentError::kRequestEmpty, 0);
  SetuidAclEntry entry{};
  if (parse_spacl_line(first_line(text), entry) != 1)
    return refuse_request(c, kTag, kMsgDelRefused, AgentError::kInvalidInquiry, 0);
  entry.permit = 0;
  const std::string path = log_text(field_str(entry.path));
  if (spacl_change([&] { return spacl_delete(&entry); }) != 0) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgDelFailed);
    const ReplyText r = library_error_reply(code);
    agent_log(kTag, LogLevel::Error, "%s [Path = %s]. - %s [Errno = %d]", t.en, path.c_str(), r.en, code);
    send_message(c, "%s [Path = %s]\n - %s.", t.local, path.c_str(), r.local);
    return -1;
  }
  reply_done(c, kTag, "Setuid Program '%s' is removed from ACL entry.", path.c_str());
  return 1;
}

int do_del_all_spacl(Connection& c, CommandPacket&, SessionContext&) {
  constexpr const char* kTag = "DEL_ALL_SPACL";
  if (clear_for_delete_all(c, kTag) != 0) return -1;
  reply_done(c, kTag, "All Setuid Program ACL entry is removed.");
  return 1;
}

int do_find_suid_prog(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "FIND_SUID_PROG";
  const int length = packet.length <= 0 ? 0 : std::min<int>(packet.length, kPacketDataMax);
  const int depth = length == 0 ? 0 : static_cast<unsigned char>(packet.data[0]);
  if (depth == 0) return refuse_request(c, kTag, kMsgFindRefused, AgentError::kRequestEmpty, 0);
  if (depth > kScanDepthMax) {
    const ReplyText t = message_reply(kMsgFindRefused);
    agent_log(kTag, LogLevel::Debug, "%s - Invalid search depth '%d'.", t.en, depth);
    send_message(c, "%s\n - Invalid search depth '%d'.", t.local, depth);
    return 0;
  }
  // A path cut by a NUL inside is no full path.
  std::string_view rest;
  const std::string dir = packet_text(packet, 1, rest) ? std::string(rest) : std::string();
  if (dir.empty() || dir[0] != '/') return refuse_request_msg(c, kTag, kMsgFindRefused, kMsgNotFullPath, 0);
  // Examined as it is opened: the scan walks this directory, whatever is
  // put at its name meanwhile.
  UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return refuse_request_msg(c, kTag, kMsgFindRefused, kMsgNotDirectory, 0);

  seam_stop_point(("suid_scan_examined:" + dir).c_str());
  ListReply reply(c, packet.cmd_id);
  SuidScan scan{reply, depth};
  if (scan_directory(scan, top.release(), dir, 0) < 0) {
    const int code = errno;
    agent_log(kTag, LogLevel::Error, "%s. [Errno = %d]", message_text_en(kMsgFindFailed), code);
    send_message(c, "%s. [Errno = %d]", message_text_session(kMsgFindFailed), code);
    return -1;
  }
  if (scan.sent != 1) {
    agent_log(kTag, LogLevel::Error, "%s. [Errno = %d]", message_text_en(kMsgFindFailed), errno);
    return scan.sent;
  }
  const int r = reply.finish();
  if (r == 1) agent_log(kTag, LogLevel::Debug, "Setuid Program entry is successfully sent.");
  return r;
}

int do_dp_tset_spacl(Connection& c, CommandPacket& packet, SessionContext&) {
  static const AclListOps<SetuidAclEntry> kOps{
      .tag = "DP_TSET_SPACL",
      .list = kSetuidFileName,
      .set_title = kMsgDpSetRefused,
      .add_failed = kMsgAddFailed,
      .clear_failed = kMsgDelAllFailed,
      .count = _sys_count_spacl,
      .clear = _sys_clear_spacl,
      .save = spacl_save,
      .add = spacl_add,
      .get_list = spacl_get_list,
      .put = _sys_add_spacl,
      .parse = parse_spacl_line,
      .line = format_spacl_line,
      .fail_line = spacl_fail_line,
      .cleared_empty = "All Setuid Program ACL entry is successfully cleared.",
      .cleared_zero = "[Policy Distribution] All Setuid Program ACLs are successfully cleared.",
      .zero_debug = nullptr,
      .removed_debug = "All Setuid Program ACL entry is successfully cleared.",
      .add_error = "%s - %s [Path = %s] [errno = %d]",
      .added_debug = "[Policy Distribution] New Setuid Program '%s' is added in ACL entry.%.0s",
      .permit_words = {"", ""},
      .over_limit = nullptr,
      .total = "[Policy Distribution] Total %d Setuid Program ACLs are updated (%d Request).",
      .result_with_failures = 0,
  };
  return replace_acl_list(c, packet, kOps);
}

}  // namespace kv
