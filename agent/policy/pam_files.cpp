/*
 * Serves the PAM service access rule files: a service list, per-user and per-group files, and a
 * default file. It also provides the file helpers the other PAM commands share. The four kinds
 * differ only in a PaclFile row read by get_pacl and set_pacl. A get validates the request,
 * resolves a user or group name against the account database, checks the directory and streams the
 * file through send_pam_file. A set reads the whole request first, resolves the name from its
 * first line, then writes through install_pam_file. install_pam_file holds the file's PfListLock,
 * captures the current content, stages the new file and keeps the old one as "<path>.old", undoing
 * that backup if the write fails.
 */
#include "policy/pam_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/texthelp.h"
#include "kv/accounts.h"
#include "kv/hostpath.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "policy/frame.h"

namespace kv {
namespace {

// New rule files are written readable and writable by the owner alone.
constexpr mode_t kRuleFileMode = 0600;

// Turns an AgentError into its reply texts through its integer value.
ReplyText reason(AgentError e) { return agent_error_reply(static_cast<int>(e)); }

// What differs between the service list, user, group and default files.
struct PaclFile {
  const char* get_tag;
  const char* set_tag;
  // The titles are message numbers. get_title heads refusals and stat failures, get_failed an open
  // failure; set_title and set_failed are chosen by the step an install stopped at.
  int get_title, get_failed, set_title, set_failed;
  const char* subdir;  // "user", "group", or nullptr (the directory itself)
  const char* file;    // the fixed file name, nullptr for user and group
  const char* sent;      // DEBUG (%s: path or name)
  const char* not_sent;  // ERROR
  const char* updated;   // INFO
};

// get_pacl compares rows by address against kSvcList, so the service list must be served from this
// object itself; a copy would lose its exemption from the empty-request check.
const PaclFile kSvcList{"GET_PACL_SVCLIST", "SET_PACL_SVCLIST", 10223, 10224, 10225, 10226, nullptr, "service.conf",
                        "Service list for PAM Access is successfully sent. [path=%s].",
                        "Fail to send Service list for PAM Access [path=%s].",
                        "Service list for PAM Access is updated."};
const PaclFile kUserRule{"GET_PACL_USER", "SET_PACL_USER", 10227, 10228, 10229, 10230, "user", nullptr,
                         "PAM Access Rule for user [%s] is successfully sent.",
                         "Failed to send PAM Access Rule for user [%s].", "PAM Access Rule for user [%s] is updated."};
const PaclFile kGroupRule{"GET_PACL_GROUP", "SET_PACL_GROUP", 10231, 10232, 10233, 10234, "group", nullptr,
                          "PAM Access Rule for group [%s] is successfully sent.",
                          "Failed to send PAM Access Rule for group [%s].",
                          "PAM Access Rule for group [%s] is updated."};
const PaclFile kDefaultRule{"GET_PACL_DEFAULT", "SET_PACL_DEFAULT", 10235, 10236, 10237, 10238, nullptr, "default.conf",
                            "Default PAM Access Rule is successfully sent.", "Failed to send default PAM Access Rule.",
                            "Default PAM Access Rule is successfully updated."};

// A row with a subdir uses that subdirectory; the others use the directory itself.
std::string dir_of(const PaclFile& f) { return f.subdir ? pam_conf_path(f.subdir) : pam_conf_dir(); }

// The account or group name as its database holds it; nullopt when unknown
// (or when it could not name a file of its own).
std::optional<std::string> known_name(const PaclFile& f, std::string_view name) {
  // Refuses names that would leave the subdirectory or name it: "", anything with '/', "." and
  // "..". The returned database name, not the request text, goes into the path.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  // Precondition: subdir is non-null, since it is turned into a string_view. Any subdir other than
  // "user" is looked up as a group.
  if (f.subdir == std::string_view("user")) {
    auto a = account_by_name(name);
    if (a) return a->name;
  } else {
    auto g = group_by_name(name);
    if (g) return g->name;
  }
  return std::nullopt;
}

// log_fmt must take three %s arguments: title, reason and name. Returns 0 like the other refusals.
int refuse_unknown(Connection& c, const PaclFile& f, const char* tag, int title, std::string_view name,
                   const char* log_fmt) {
  const ReplyText t = message_reply(title);
  const ReplyText r =
      reason(f.subdir == std::string_view("user") ? AgentError::kSystemUserNotFound : AgentError::kSystemGroupNotFound);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  agent_log(tag, LogLevel::Debug, log_fmt, t.en, r.en, log_text(name).c_str());
#pragma GCC diagnostic pop
  send_message(c, "%s\n - %s.", t.local, r.local);
  return 0;
}

int get_pacl(Connection& c, CommandPacket& packet, const PaclFile& f) {
  const char* tag = f.get_tag;
  const std::string_view text = request_text(packet);
  std::string shown;
  std::string path;
  // Only the service list is served for an empty payload; the default file, like user and group,
  // needs some text.
  if (&f != &kSvcList && text.empty()) return refuse_request(c, tag, f.get_title, AgentError::kRequestEmpty, 0);
  // A payload with an embedded NUL is refused before its text can be used as a name.
  if (payload_holds_nul(packet)) return refuse_request(c, tag, f.get_title, AgentError::kBadRequestFormat, 0);
  if (f.subdir != nullptr) {
    auto name = known_name(f, text);
    if (!name)
      return refuse_unknown(c, f, tag, f.get_title, text,
                            f.subdir == std::string_view("user") ? "%s - %s [user=%s]." : "%s - %s [group=%s].");
    shown = log_text(*name);
    // For named kinds the entire payload text is the name, e.g. "alice" gives "<dir>/user/alice".
    path = dir_of(f) + "/" + *name;
  } else {
    path = pam_conf_path(f.file);
    shown = path;
  }
  // The name is checked before the directory, so an unknown name is reported even when the
  // directory is missing.
  if (stat_is_directory(dir_of(f).c_str()) != 1) return refuse_missing_dir(c, tag, f.get_title, dir_of(f));
  bool sent = false;
  const int r = send_pam_file(c, packet.cmd_id, {tag, f.get_title, f.get_failed}, path, sent);
  // When sent is false, send_pam_file has already answered (an empty reply for a missing file, a
  // message otherwise) and its result passes through. Otherwise the stream result picks only the
  // log line, and the command returns 1 either way.
  if (!sent) return r;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (r == 1)
    agent_log(tag, LogLevel::Debug, f.sent, shown.c_str());
  else
    agent_log(tag, LogLevel::Error, f.not_sent, shown.c_str());
#pragma GCC diagnostic pop
  return 1;
}

int set_pacl(Connection& c, CommandPacket& packet, const PaclFile& f) {
  const char* tag = f.set_tag;
  const bool named = f.subdir != nullptr;
  // A named kind needs text in the first packet before any continuation is read.
  if (named && request_text(packet).empty()) return refuse_request(c, tag, f.set_title, AgentError::kRequestEmpty, 0);
  // The whole request is read before anything else, so no fragment is left
  // on the connection whatever the answer.
  std::string content;
  const int got = read_continued_request(c, packet, named, content);
  // A read failure returns -2, with no reply attempted; a malformed read is refused as a bad
  // format.
  if (got < 0) return -2;
  if (got == 0) return refuse_request(c, tag, f.set_title, AgentError::kBadRequestFormat, 0);
  if (stat_is_directory(dir_of(f).c_str()) != 1) return refuse_missing_dir(c, tag, f.set_title, dir_of(f));
  // For named kinds this path is only a placeholder, replaced once the name is known.
  std::string path = pam_conf_path(f.file ? f.file : "");
  std::string shown;
  if (named) {
    // The first line is the name and the rest is the file content: "alice\nrule\n" gives name
    // "alice" and content "rule\n". Text with no '\n' gives an empty file.
    const std::size_t nl = content.find('\n');
    const std::string name = content.substr(0, nl);
    content = nl == std::string::npos ? std::string() : content.substr(nl + 1);
    // An empty first line is refused with kUserNameInvalid for group files as well as user files.
    if (name.empty()) {
      const ReplyText t = message_reply(f.set_title);
      const ReplyText r = reason(AgentError::kUserNameInvalid);
      agent_log(tag, LogLevel::Error, "%s - %s [user=%s].", t.en, r.en, "");
      send_message(c, "%s\n - %s", t.local, r.local);
      return 0;
    }
    auto known = known_name(f, name);
    if (!known) return refuse_unknown(c, f, tag, f.set_title, name, "%s - %s [%s].");
    path = dir_of(f) + "/" + *known;
    shown = log_text(*known);
  }
  WriteStep step = WriteStep::kNone;
  // keep_old is always set here, so a replaced rule file keeps its previous content as
  // "<path>.old".
  if (install_pam_file(path, content, kRuleFileMode, true, step) != 0)
    return answer_install_failure(c, tag, f.set_title, f.set_failed, step, path);
  // The FIN goes out before the INFO line is logged.
  send_fin(c);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  agent_log(tag, LogLevel::Info, f.updated, shown.c_str());
#pragma GCC diagnostic pop
  return 1;
}

}  // namespace

std::string pam_conf_dir() { return host_path("/etc/security/pam_acl_conf"); }

// The name is appended after '/' unchecked; callers must pass a single safe component.
std::string pam_conf_path(std::string_view name) { return pam_conf_dir() + "/" + std::string(name); }

int install_pam_file(const std::string& path, std::string_view content, mode_t mode, bool keep_old,
                     WriteStep& step) {
  // One writer at a time (a caller that reads the file first holds the lock
  // already): the backup is exactly what this write replaces.
  const PfListLock lock(path);
  // A lock not obtained in time is reported as kCreate, so callers answer "cannot create temporary
  // file".
  if (!lock.held()) {
    step = WriteStep::kCreate;
    return -1;
  }
  // The content being replaced is read first and kept once the new file is
  // staged whole, so a failed write leaves the backup as it was; a file
  // whose previous version cannot be kept is not replaced.
  std::optional<std::string> previous;
  if (keep_old) {
    PfFileCopy was = pf_file_copy(path);
    struct stat st {};
    if (was.present) {
      previous = std::move(was.bytes);
    } else if (!was.readable && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      step = WriteStep::kCreate;  // a file there that cannot be read cannot be kept
      return -1;
    }
  }
  BackupWrite kept(path + ".old");
  // The staged writer calls this once the new file is whole; it writes the backup read-only and
  // does nothing when there was no previous content. Its int argument is ignored.
  const auto keep_previous = [&](int) { return previous ? kept.write(*previous, 0444) : 0; };
  if (atomic_write_file_staged(path, content, mode, keep_previous, step) == 0) return 0;
  // Any failure undoes the backup, so the file and "<path>.old" stay as they were.
  kept.undo();
  return -1;
}

// For callers that need only success or failure, not the step.
int install_pam_file(const std::string& path, std::string_view content, mode_t mode, bool keep_old) {
  WriteStep step = WriteStep::kNone;
  return install_pam_file(path, content, mode, keep_old, step);
}

int answer_install_failure(Connection& c, const char* tag, int title, int failed, WriteStep step,
                           const std::string& path) {
  // Only a failed rename (kInstall) uses the failed title. The reason is kTempCreate for kCreate
  // and kTempWrite for every other step, kNone included.
  const ReplyText t = message_reply(step == WriteStep::kInstall ? failed : title);
  const ReplyText r = reason(step == WriteStep::kCreate ? AgentError::kTempCreate : AgentError::kTempWrite);
  agent_log(tag, LogLevel::Error, "%s - %s [path=%s].", t.en, r.en, log_text(path).c_str());
  send_message(c, "%s\n - %s.", t.local, r.local);
  return -1;
}

int refuse_missing_dir(Connection& c, const char* tag, int title, const std::string& dir) {
  const ReplyText t = message_reply(title);
  const ReplyText r = reason(AgentError::kConfDirMissing);
  agent_log(tag, LogLevel::Error, "%s - %s [path=%s].", t.en, r.en, log_text(dir).c_str());
  // Unlike the other refusals, the reply also carries the directory path.
  send_message(c, "%s\n - %s [path=%s].", t.local, r.local, log_text(dir).c_str());
  return 0;
}

int send_pam_file(Connection& c, int cmd_id, const PamFileRead& what, const std::string& path, bool& sent) {
  sent = false;
  // errno is cleared so the ENOENT test reflects this stat alone.
  errno = 0;
  const int kind = stat_is_regular(path.c_str());
  // A missing file is not an error: the answer is an empty reply, and sent stays false.
  if (kind == -1 && errno == ENOENT) return send_empty_reply(c, cmd_id);
  const std::string shown = log_text(path);
  const ReplyText r = reason(AgentError::kConfRead);
  // A stat error or a path that is not a regular file, such as a directory, is answered under
  // title; an open failure under failed. Both use the kConfRead reason.
  if (kind != 1) {
    const ReplyText t = message_reply(what.title);
    agent_log(what.tag, LogLevel::Error, "%s - %s [path=%s].", t.en, r.en, shown.c_str());
    send_message(c, "%s\n - %s [path=%s].", t.local, r.local, shown.c_str());
    return -1;
  }
  UniqueFile f(std::fopen(path.c_str(), "r"));
  if (!f) {
    const ReplyText t = message_reply(what.failed);
    agent_log(what.tag, LogLevel::Error, "%s - %s [path=%s].", t.en, r.en, shown.c_str());
    send_message(c, "%s\n - %s [path=%s].", t.local, r.local, shown.c_str());
    return -1;
  }
  // sent turns true only once streaming starts, so callers know its result is the stream's own.
  sent = true;
  return send_file_stream(c, cmd_id, f.get());
}

// Each command pairs the shared get or set routine with its PaclFile row.
int do_get_pacl_svclist(Connection& c, CommandPacket& p, SessionContext&) { return get_pacl(c, p, kSvcList); }
int do_set_pacl_svclist(Connection& c, CommandPacket& p, SessionContext&) { return set_pacl(c, p, kSvcList); }
int do_get_pacl_user(Connection& c, CommandPacket& p, SessionContext&) { return get_pacl(c, p, kUserRule); }
int do_set_pacl_user(Connection& c, CommandPacket& p, SessionContext&) { return set_pacl(c, p, kUserRule); }
int do_get_pacl_group(Connection& c, CommandPacket& p, SessionContext&) { return get_pacl(c, p, kGroupRule); }
int do_set_pacl_group(Connection& c, CommandPacket& p, SessionContext&) { return set_pacl(c, p, kGroupRule); }
int do_get_pacl_default(Connection& c, CommandPacket& p, SessionContext&) { return get_pacl(c, p, kDefaultRule); }
int do_set_pacl_default(Connection& c, CommandPacket& p, SessionContext&) { return set_pacl(c, p, kDefaultRule); }

}  // namespace kv
