#include "admin/acct_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/acct_request.h"
#include "admin/md5crypt.h"
#include "admin/group_cmds.h"
#include "admin/reply.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/features.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "kv/euckr.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/kmod.h"
#include "kv/mls_records.h"
#include "kv/seams.h"

namespace kv {
namespace {

constexpr int kMsgGetTitle = 10094;
constexpr int kMsgGetFailed = 10095;
constexpr int kMsgAddTitle = 10096;
constexpr int kMsgAddFailed = 10097;
constexpr int kMsgModTitle = 10098;
constexpr int kMsgModFailed = 10099;
constexpr int kMsgDelTitle = 10100;
constexpr int kMsgDelFailed = 10101;
constexpr int kMsgModuleNotLoaded = 10063;

constexpr int kAnswerQuery = 100;   // RSP, acknowledgement, FIN
constexpr int kAnswerChange = 101;  // RSP only

constexpr std::size_t kNameMax = 32;
constexpr std::size_t kGroupListMax = 0x210000;
constexpr int kGroupListCommasMax = 65535;
constexpr std::size_t kShellMax = 64;
constexpr std::size_t kCommentMax = 128;
constexpr std::size_t kHomeMax = 256;
constexpr std::size_t kPasswordMax = 32;
constexpr std::size_t kPasswordMin = 6;
constexpr std::size_t kListingRecordMax = 4095;  // a record of the full listing
constexpr std::size_t kOneRecordMax = 8191;      // the record of a one-account reply
constexpr std::size_t kGroupNamesMax = 1023;

int err(AgentError e) { return agent_err_set(e); }

// ---- records ----

std::string shadow_fields(const ShadowInfo* sp) {
  long long expire = -1, lastchg = -1;
  long min = -1, max = -1, warn = -1;
  int flags = 0, locked = 1;
  if (sp) {
    const int64_t today = shadow_today();
    if (sp->expire > 0) expire = static_cast<long long>(sp->expire) * 86400;
    if (sp->last_change > 0) lastchg = static_cast<long long>(sp->last_change) * 86400;
    min = sp->min_days < 0 ? -1 : sp->min_days;
    max = sp->max_days < 0 ? -1 : sp->max_days;
    warn = sp->warn_days < 0 ? -1 : sp->warn_days;
    if (sp->last_change == 0) flags |= kAcctFlagMustChange;
    if (sp->min_days <= 0 && sp->max_days <= 0 && sp->warn_days <= 0) flags |= kAcctFlagNoAgeing;
    locked = (sp->hash == "*" || sp->hash == "!!" || sp->hash == "NP" ||
              (today > 0 && sp->expire > 0 && sp->expire < today))
                 ? 1
                 : 0;
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s\a%lld\a%lld\a%d\a%s\a%d\a%d\a%d\a%d\a%d\a%d\a%ld\a%ld\a%ld\a%d\a%d\a%d\a%s\a%d\n",
                "", expire, lastchg, -1, "", -1, -1, flags, locked, -1, -1, min, max, warn, -1, -1, -1, "", -1);
  return buf;
}

// The program of a command-table row: its path, or "" with errno 10050.
std::string host_program(int cmd_id) {
  for (const ToolCommandRow& row : tool_command_table()) {
    if (row.id != cmd_id) continue;
    const std::string path = tool_program_path(row);
    if (stat_is_regular(path.c_str()) == 1) return path;
    break;
  }
  err(AgentError::kSystemCommandMissing);
  return {};
}

// A field as the host program gets it: one pair of enclosing double quotes
// dropped, so the empty marker is an empty argument.
std::string as_argument(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The supplementary list without the primary group P in front and without a
// trailing comma.
std::string trim_group_list(std::string list, const std::optional<std::string>& primary) {
  if (primary && !primary->empty() && list.starts_with(*primary)) {
    if (list.size() == primary->size())
      list.clear();
    else if (list[primary->size()] == ',')
      list.erase(0, primary->size() + 1);
  }
  if (!list.empty() && list.back() == ',') list.pop_back();
  return list;
}

std::optional<std::string> group_name_of(int32_t gid) {
  if (gid == 0 || gid == -1) return std::nullopt;
  if (auto g = group_by_gid(static_cast<gid_t>(gid))) return g->name;
  return std::nullopt;
}

// Runs argv. 1 exit status 0; -1 errno the exit status; signal_result when
// a signal ended it (errno 10000). Command lines longer than the runner's
// are refused whole, never cut. A home's removal or move grows with the
// home: bound says so. groups_settled: the caller has finished a pending
// group change itself (see below), so nothing is left to do between its own
// last step and the program's start.
int run_host_program(const std::vector<std::string>& argv, int signal_result, const char* tag,
                     ToolBound bound = ToolBound::kFixed, bool groups_settled = false) {
  std::size_t length = 0;
  for (const std::string& a : argv) length += a.size() + 1;
  if (length - 1 > kToolCommandLineMax) return err(AgentError::kInvalidInquiry);
  // The host's account programs rewrite /etc/group and /etc/gshadow too: a
  // group change left between its renames is finished first, over the
  // files it was made from. One that cannot be stays recorded and logged;
  // the program's own change goes on.
  if (!groups_settled) (void)finish_pending_group_change(tag);
  const int r = run_tool(argv, 0, bound);
  if (r == 1) return 1;
  if (r == 0) {
    err(AgentError::kUnknown);
    return signal_result;
  }
  return -1;
}

std::optional<Account> find_account(int32_t uid, const std::string& name) {
  if (uid != -1) return account_by_uid(static_cast<uid_t>(uid));
  if (name.empty()) return std::nullopt;
  return account_by_name(name);
}

// ---- requests ----

bool parse_record(const std::vector<std::string>& f, std::size_t at, AccountRequest& r) {
  if (!parse_request_int(f[at + 0], r.uid) || !parse_request_int(f[at + 2], r.gid) ||
      !parse_request_int(f[at + 9], r.expire) || !parse_request_int(f[at + 15], r.flags) ||
      !parse_request_int(f[at + 17], r.create_home) || !parse_request_int(f[at + 19], r.min) ||
      !parse_request_int(f[at + 20], r.max) || !parse_request_int(f[at + 21], r.warn))
    return false;
  r.name = request_text(f[at + 1]);
  r.group = request_text(f[at + 3]);
  r.groups = request_text(f[at + 4]);
  r.shell = request_text(f[at + 5]);
  r.comment = request_text(f[at + 6]);
  r.home = request_text(f[at + 7]);
  r.password = request_text(f[at + 8]);
  return true;
}

bool text_ok(const std::optional<std::string>& v) { return !v || !has_account_file_breakers(*v); }

// A full path; the empty marker (no shell, no home) only for a change of an
// existing account: a new one gets its paths or useradd's defaults.
bool path_field_ok(const std::optional<std::string>& v, bool add) {
  return !v || (!add && is_empty_marker(v)) || v->front() == '/';
}

// 1 valid; -1 with an agent code in errno; 0 refused and answered (the
// password's length).
int acct_check_user_fields(Connection& c, AccountRequest& r, bool add) {
  if (r.name) {
    if (r.name->size() > kNameMax) return err(AgentError::kUserNameTooLong);
    if (is_name_chars(r.name->c_str()) != 1 || r.name->front() == '-') return err(AgentError::kUserNameInvalid);
  } else if (add) {
    return err(AgentError::kUserNameEmpty);
  }
  if (r.group && r.group->size() > kNameMax) return err(AgentError::kGroupNameTooLong);
  if (r.groups) {
    if (r.groups->size() > kGroupListMax) return err(AgentError::kGroupListTooLong);
    if (std::count(r.groups->begin(), r.groups->end(), ',') > kGroupListCommasMax)
      return err(AgentError::kGroupListTooMany);
  }
  if (!path_field_ok(r.shell, add)) return err(AgentError::kShellNotFullPath);
  if (r.shell && r.shell->size() > kShellMax) return err(AgentError::kShellTooLong);
  if (r.comment && r.comment->size() > kCommentMax) return err(AgentError::kCommentTooLong);
  if (!path_field_ok(r.home, add)) return err(AgentError::kHomeNotFullPath);
  if (r.home && r.home->size() > kHomeMax) return err(AgentError::kHomeTooLong);
  // Text that would break a line of the account files.
  if (!text_ok(r.group) || !text_ok(r.groups) || !text_ok(r.shell) || !text_ok(r.comment) || !text_ok(r.home))
    return err(AgentError::kInvalidInquiry);
  if (r.password && (r.password->size() > kPasswordMax || r.password->size() < kPasswordMin)) {
    const bool too_long = r.password->size() > kPasswordMax;
    const ReplyText title = message_reply(add ? kMsgAddTitle : kMsgModTitle);
    const ReplyText reason =
        agent_error_reply(static_cast<int>(too_long ? AgentError::kPasswordTooLong : AgentError::kPasswordTooShort));
    send_message(c, too_long ? "%s [UserName = %s] - %s [Max. Passwd Length = %d]."
                             : "%s [UserName = %s] - %s [Min. Passwd Length = %d].",
                 title.local, name_or_unknown(r.name.value_or("")).c_str(), reason.local,
                 static_cast<int>(too_long ? kPasswordMax : kPasswordMin));
    return 0;
  }
  if (r.flags != -1 && (r.flags & kAcctFlagNoAgeing)) r.min = r.max = r.warn = 0;
  if (r.create_home < -1 || r.create_home > 1) return err(AgentError::kHomeCreateOption);
  return 1;
}

// ---- the host programs ----

// A name /etc/shadow still has an entry of (its passwd line removed by
// hand) is in use: the new account would take over its password and
// ageing, and the file would hold two entries of it. Exit status 9 of the
// host's programs for a name in use; nothing is run.
bool stale_shadow_entry(const std::string& name) {
  if (account_by_name(name) || !shadow_by_name(name)) return false;
  errno = 9;
  return true;
}

int run_useradd(const AccountRequest& r) {
  if (r.name && stale_shadow_entry(*r.name)) return -1;
  std::vector<std::string> argv;
  if (build_useradd_argv(r, argv) != 1) return -1;
  return run_host_program(argv, 0, "ADD_ACCOUNT");
}

// What a modification runs: usermod's line (run: there is something to
// run), and a home to make for the account first.
struct UsermodPlan {
  Account acct;
  std::vector<std::string> argv;
  bool run = false;
  // A home's move grows with its tree: it runs while it works.
  ToolBound bound = ToolBound::kFixed;
  std::optional<std::string> make_home;
};

// The modification's usermod line, built before anything is changed: 1; -1
// with errno (no such account, no program, a new name in use).
[[nodiscard]] int plan_usermod(const AccountKey& key, const AccountRequest& r, UsermodPlan& plan) {
  const std::optional<Account> acct = find_account(key.uid, key.name);
  if (!acct) return err(AgentError::kSystemUserNotFound);
  plan.acct = *acct;
  const std::string& login = acct->name;
  const std::string program = host_program(kCmdModSysAcct);
  if (program.empty()) return -1;
  std::vector<std::string>& argv = plan.argv;
  argv = {program};
  bool marked = false;
  auto add = [&](const char* option, const std::string& value) {
    argv.emplace_back(option);
    argv.push_back(value);
    marked = true;
  };
  if (r.name && *r.name != acct->name && stale_shadow_entry(*r.name)) return -1;
  if (r.uid != -1) add("-u", std::to_string(r.uid));
  if (r.name && *r.name != acct->name) add("-l", *r.name);
  if (r.group)
    add("-g", as_argument(*r.group));
  else if (r.gid != -1)
    add("-g", std::to_string(r.gid));
  if (r.shell) add("-s", as_argument(*r.shell));
  if (r.home) add("-d", as_argument(*r.home));
  if (r.comment) add("-c", as_argument(*r.comment));
  if (is_empty_marker(r.groups)) {
    add("-G", "");
  } else if (r.groups) {
    std::optional<std::string> primary = r.group;
    if (!primary) primary = group_name_of(static_cast<int32_t>(acct->gid));
    const std::string list = trim_group_list(*r.groups, primary);
    if (!list.empty()) add("-G", list);
  }
  if (r.create_home == 1) {
    if (!acct->home.empty() && stat_is_directory(host_path(acct->home).c_str()) == 1) {
      argv.emplace_back("-m");
      argv.push_back(login);
      plan.run = true;
      plan.bound = ToolBound::kWhileProgressing;
      return 1;
    }
    if (r.home && r.home->front() == '/') plan.make_home = *r.home;
  }
  argv.push_back(login);
  plan.run = marked;
  return 1;
}

// A home directory a modification made: where, and which one.
struct MadeHome {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The home a modification asked to be made, when it is not there: what
// was made, for a failed usermod to take back.
std::optional<MadeHome> make_missing_home(const UsermodPlan& plan) {
  if (!plan.make_home) return std::nullopt;
  const std::string dir = host_path(*plan.make_home);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (make_dir(dir.c_str(), 0755, plan.acct.uid, plan.acct.gid) != 0) {
      agent_log("MOD_SYS_ACCT", LogLevel::Error, "Fail to create home directory '%s'.",
                peer_text(*plan.make_home).c_str());
      return std::nullopt;
    }
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return MadeHome{dir, st.st_dev, st.st_ino};
  }
  return std::nullopt;
}

// A home made for a modification that failed goes again: only that
// directory, and only while nothing was put in it.
void take_back_home(const std::optional<MadeHome>& made) {
  if (!made) return;
  struct stat st {};
  if (::lstat(made->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == made->dev &&
      st.st_ino == made->ino)
    ::rmdir(made->path.c_str());
}

int run_userdel(const AccountKey& key, std::string& login) {
  const std::optional<Account> acct = find_account(key.uid, key.name);
  if (!acct) return err(AgentError::kSystemUserNotFound);
  login = acct->name;
  const std::string program = host_program(kCmdDelSysAcct);
  if (program.empty()) return -1;
  std::vector<std::string> argv{program};
  const bool home_too =
      key.option == 1 && !acct->home.empty() && stat_is_directory(host_path(acct->home).c_str()) == 1;
  if (home_too) argv.emplace_back("-r");
  argv.push_back(login);
  return run_host_program(argv, -1, "DEL_ACCOUNT", home_too ? ToolBound::kWhileProgressing : ToolBound::kFixed);
}

// The reply when the account was added or modified but a shadow field it
// asked for was not set, and the names of those fields.
constexpr BilingualText kPartlyAdded{"System account '%s' is added, but its %s could not be set - %s.",
                                     "시스템 계정 '%s'이(가) 추가되었으나 %s을(를) 설정하지 못했습니다 - %s."};
constexpr BilingualText kPartlyModified{"System account '%s' is modified, but its %s could not be set - %s.",
                                        "시스템 계정 '%s'이(가) 수정되었으나 %s을(를) 설정하지 못했습니다 - %s."};
constexpr BilingualText kExpiryField{"expiration date", "만료일"};
constexpr BilingualText kLifetimeField{"password lifetime", "암호 사용 기간"};
constexpr BilingualText kPasswordField{"password", "암호"};

const char* in_session_language(const BilingualText& t) {
  return session_language() == 2 ? euckr_text(t.ko) : t.en;
}

constexpr BilingualText kEntryChanged{"shadow entry was changed by another writer meanwhile",
                                      "섀도 항목이 그 사이에 다른 작업에 의해 변경되었습니다"};

ShadowFields shadow_fields_of(const AccountRequest& r, bool with_password) {
  ShadowFields f;
  f.expire = r.expire;
  f.warn = r.warn;
  f.flags = r.flags;
  f.min = r.min;
  f.max = r.max;
  if (with_password) f.password = r.password;
  return f;
}

// The shadow fields f asked for were not set (errno code; ESTALE: the line
// was changed meanwhile): each field's NOTICE is logged and one reply names
// them all (the account is there). result, errno code.
[[nodiscard]] int report_unset_fields(Connection& c, const char* tag, const std::string& login,
                                      const ShadowFields& f, int code, const BilingualText& partly, int result) {
  const std::string shown = peer_text(login);
  std::string missing;
  auto note = [&](const char* text, const BilingualText& what) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    agent_log(tag, LogLevel::Notice, text, shown.c_str(), code);
#pragma GCC diagnostic pop
    missing += (missing.empty() ? "" : ", ") + std::string(in_session_language(what));
  };
  if (f.expire != -1 || f.warn != -1 || f.flags != -1)
    note("Fail to set expiration date for '%s'. [Errno = %d]", kExpiryField);
  if (f.min != -1 || f.max != -1) note("Fail to set password lifetime for '%s'. [Errno = %d]", kLifetimeField);
  if (f.password) note("Fail to set password for '%s'. [Errno = %d]", kPasswordField);
  const std::string reason = code == ESTALE ? in_session_language(kEntryChanged) : error_text(AgentCode(code));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  send_message(c, in_session_language(partly), shown.c_str(), missing.c_str(), reason.c_str());
#pragma GCC diagnostic pop
  errno = code;
  return result;
}

// A modification refused because its shadow write could not be made
// (nothing changed): "%s [UID = %d / UserName = %s]\n - %s." with the
// system's reason, never read as a usermod exit status. result, errno kept.
int refuse_unwritten(Connection& c, const char* tag, const AccountKey& key, const std::string& login, int result) {
  const int code = errno;
  const ReplyText t = message_reply(kMsgModFailed);
  const std::string shown = name_or_unknown(login);
  agent_log(tag, LogLevel::Error, "%s [UID = %d / UserName = %s] - %s [errno = %d].", t.en, key.uid, shown.c_str(),
            error_text_en(AgentCode(code)), code);
  send_message(c, "%s [UID = %d / UserName = %s]\n - %s.", t.local, key.uid, shown.c_str(),
               error_text(AgentCode(code)));
  errno = code;
  return result;
}

// One account as one RSP (see the answer codes). 1; 0 not sent or not
// acknowledged; -1 no such account (answered).
int send_acct_info(Connection& c, int id, int32_t uid, const std::string& name, int code, bool by_uid) {
  const std::optional<Account> acct = by_uid ? account_by_uid(static_cast<uid_t>(uid)) : account_by_name(name);
  if (!acct || (by_uid && uid == -1)) {
    errno = static_cast<int>(AgentError::kSystemUserNotFound);
    send_message(c, "%s [UID = %d / UserName = %s] - %s.", message_text_session(kMsgGetFailed), uid,
                 name_or_unknown(name).c_str(), error_text(AgentError::kSystemUserNotFound));
    errno = static_cast<int>(AgentError::kSystemUserNotFound);
    return -1;
  }
  std::string record = format_account_record(*acct);
  if (send_rsp(c, id, 0, std::span<const char>(record.data(), record.size())) != 1) {
    agent_log("SEND_ACCT_INFO", LogLevel::Debug, "Fail to send information of unix account '%s'.",
              peer_text(acct->name).c_str());
    return 0;
  }
  if (code == kAnswerChange) return 1;
  if (wait_ack(c) != 1) {
    send_message(c, "%s", message_text_session(msg::kAckMissing));
    return 0;
  }
  send_fin(c);
  return 1;
}

int send_account_entries(Connection& c, int id) {
  ReplyStream reply(c, id, {.stop_ends = false, .ack_text_period = false});
  for (const std::string& record : account_entry_records()) {
    const int r = reply.add(record);
    if (r != 1) return r == 0 ? 0 : -1;
  }
  const int r = reply.finish();
  return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

// A failed field check: "%s [UserName = %s]\n - %s." (add) or with the
// key's UID (modify).
int refuse_fields(Connection& c, const char* tag, int title, const AccountKey* key, const std::string& name) {
  const int code = errno;
  const ReplyText t = message_reply(title);
  const ReplyText reason = agent_error_reply(code);
  const std::string shown = name_or_unknown(name);
  if (key == nullptr) {
    agent_log(tag, LogLevel::Debug, "%s [UserName = %s] - %s.", t.en, shown.c_str(), reason.en);
    send_message(c, "%s [UserName = %s]\n - %s.", t.local, shown.c_str(), reason.local);
  } else {
    agent_log(tag, LogLevel::Debug, "%s [UID = %d / UserName = %s] - %s.", t.en, key->uid, shown.c_str(), reason.en);
    send_message(c, "%s [UID = %d / UserName = %s]\n - %s.", t.local, key->uid, shown.c_str(), reason.local);
  }
  return -1;
}

}  // namespace

bool acct_parse_user_add(const CommandPacket& packet, AccountRequest& req) {
  std::vector<std::string> f;
  return split_request(packet, 22, f) && parse_record(f, 0, req);
}

bool acct_parse_user_mod(const CommandPacket& packet, AccountKey& key, AccountRequest& req) {
  std::vector<std::string> f;
  if (!split_request(packet, 24, f) || !parse_request_int(f[0], key.uid)) return false;
  key.name = f[1];
  return parse_record(f, 2, req);
}

namespace {

// The supplementary list from the groups that list the account (in file
// order, given by one_of(i) for i below count), the primary group left out,
// stopped before the name that would pass 1023 characters.
template <class OneOf>
std::string join_group_names(std::size_t count, OneOf one_of, const std::string& primary_name) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const GroupInfo& g = one_of(i);
    if (g.name == primary_name) continue;
    const std::size_t need = g.name.size() + (out.empty() ? 0 : 1);
    if (out.size() + need > kGroupNamesMax) break;
    if (!out.empty()) out += ',';
    out += g.name;
  }
  return out;
}

std::string account_record(const Account& a, const GroupInfo* primary, const std::string& others,
                           const ShadowInfo* sp, std::size_t max) {
  const std::string primary_name = primary != nullptr ? primary->name : "";
  std::string rec = std::to_string(static_cast<int32_t>(a.uid)) + '\a' + a.name + '\a' +
                    std::to_string(static_cast<int32_t>(a.gid)) + '\a' + primary_name + '\a' + others + '\a' +
                    a.shell + '\a' + a.gecos + '\a' + a.home + '\a' + shadow_fields(sp);
  if (rec.size() > max) {
    rec.resize(max - 1);
    rec += '\n';
  }
  return rec;
}

}  // namespace

std::string user_group_list(const std::string& login, const std::string& primary_name) {
  std::vector<GroupInfo> listing = group_list();
  std::erase_if(listing, [&](const GroupInfo& g) {
    return std::find(g.members.begin(), g.members.end(), login) == g.members.end();
  });
  return join_group_names(listing.size(), [&](std::size_t i) -> const GroupInfo& { return listing[i]; },
                          primary_name);
}

std::string format_account_record(const Account& a) {
  const std::optional<GroupInfo> g = group_by_gid(a.gid);
  const std::optional<ShadowInfo> sp = shadow_by_name(a.name);
  const std::string others = g ? user_group_list(a.name, g->name) : "";
  return account_record(a, g ? &*g : nullptr, others, sp ? &*sp : nullptr, kOneRecordMax);
}

std::vector<std::string> account_entry_records() {
  const AccountTables t = AccountTables::load();
  std::vector<std::string> out;
  out.reserve(t.accounts().size());
  for (const Account& a : t.accounts()) {
    const GroupInfo* g = t.group_by_gid(a.gid);
    std::string others;
    if (g != nullptr) {
      const std::span<const std::size_t> of = t.groups_of_member(a.name);
      others = join_group_names(of.size(), [&](std::size_t i) -> const GroupInfo& { return t.groups()[of[i]]; },
                                g->name);
    }
    out.push_back(account_record(a, g, others, t.shadow_by_name(a.name), kListingRecordMax));
  }
  return out;
}

int build_useradd_argv(const AccountRequest& r, std::vector<std::string>& argv) {
  const std::string program = host_program(kCmdAddSysAcct);
  if (program.empty()) return -1;
  argv = {program};
  if (r.uid != -1) argv.insert(argv.end(), {"-u", std::to_string(r.uid)});
  if (r.group)
    argv.insert(argv.end(), {"-g", as_argument(*r.group)});
  else if (r.gid != -1)
    argv.insert(argv.end(), {"-g", std::to_string(r.gid)});
  if (r.shell) argv.insert(argv.end(), {"-s", as_argument(*r.shell)});
  if (r.home) argv.insert(argv.end(), {"-d", as_argument(*r.home)});
  if (r.comment) argv.insert(argv.end(), {"-c", as_argument(*r.comment)});
  if (is_empty_marker(r.groups)) {
    argv.insert(argv.end(), {"-G", ""});
  } else if (r.groups) {
    std::optional<std::string> primary = group_name_of(r.gid);
    if (!primary) primary = r.group;
    const std::string list = trim_group_list(*r.groups, primary);
    if (!list.empty()) argv.insert(argv.end(), {"-G", list});
  }
  argv.emplace_back(r.create_home == 1 ? "-m" : "-M");
  if (!r.name) return err(AgentError::kUserNameEmpty);
  argv.push_back(*r.name);
  return 1;
}

void log_earlier_add_records() {
  constexpr const char* kTag = "ADD_ACCOUNT";
  constexpr const char* kRecord = ".acct_add_change";
  if (agent_config().kv_root.empty()) return;
  const std::string etc = agent_config().kv_root + "/etc";
  const UniqueFd dir(::open(etc.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return;
  // What a writer of it killed mid-write left goes too (its copies hold hashes).
  if (clear_left_temps(dir.get(), kRecord) != 0)
    agent_log(kTag, LogLevel::Error, "Fail to remove the record of cut account additions. [errno = %d]", errno);
  // Only a file an earlier writer left: anything else at the name is
  // no one's record, and no link is followed.
  const UniqueFd fd(keep_regular(::openat(dir.get(), kRecord, kOpenReadNoWait | O_NOFOLLOW)));
  if (fd.get() < 0) return;
  std::string text;
  if (read_fd_text(fd.get(), text) != 0) {
    agent_log(kTag, LogLevel::Error, "Fail to read the record of cut account additions. [errno = %d]", errno);
    return;
  }
  // Its lines: eight TAB-separated fields, then the account's name.
  for (const std::string_view line : account_file_lines(text)) {
    std::size_t at = 0;
    for (int i = 0; i < 8 && at != std::string_view::npos; ++i) {
      at = line.find('\t', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos || at >= line.size()) continue;
    agent_log(kTag, LogLevel::Notice,
              "System account '%s' was being added when the agent was cut short: nothing more is set on it.",
              peer_text(std::string(line.substr(at))).c_str());
  }
  // Nothing reads it any more, and it holds password hashes.
  if (::unlinkat(dir.get(), kRecord, 0) != 0)
    agent_log(kTag, LogLevel::Error, "Fail to remove the record of cut account additions. [errno = %d]", errno);
}

int do_get_acct_entry(Connection& c, CommandPacket& packet, SessionContext&) {
  const int r = send_account_entries(c, packet.cmd_id);
  if (r == 1)
    agent_log("GET_ACCT_ENTRY", LogLevel::Debug, "System Account Entry is successfully sent.");
  else
    agent_log("GET_ACCT_ENTRY", LogLevel::Debug, "Fail to send System Account Entry.");
  return r;
}

int do_get_acct_info(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_ACCT_INFO";
  AccountKey key;
  int refused = 0;
  if (!read_id_name_key(c, packet, kTag, kMsgGetTitle, static_cast<int>(AgentError::kEmptyUidAndName), key.uid, key.name,
                        refused))
    return refused;
  const int r = send_acct_info(c, packet.cmd_id, key.uid, key.name, kAnswerQuery, key.uid != -1);
  const std::string shown = name_or_unknown(key.name);
  if (r == 1)
    agent_log(kTag, LogLevel::Debug, "System users information is successfully sent [UID = %d / UserName = %s].",
              key.uid, shown.c_str());
  else if (r < 0)
    agent_log(kTag, LogLevel::Error, "%s [UID = %d / UserName = %s] - %s.", message_text_en(kMsgGetFailed), key.uid,
              shown.c_str(), error_text_en(AgentCode::from_errno()));
  else
    agent_log(kTag, LogLevel::Debug, "%s [UID = %d / UserName = %s].", message_text_en(kMsgGetFailed), key.uid,
              shown.c_str());
  return r;
}

int do_add_account(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "ADD_ACCOUNT";
  if (request_empty(packet)) return refuse_request(c, kTag, kMsgAddTitle, static_cast<int>(AgentError::kRequestEmpty));
  AccountRequest req;
  if (!acct_parse_user_add(packet, req))
    return refuse_request(c, kTag, kMsgAddTitle, static_cast<int>(AgentError::kInvalidInquiry));
  const int checked = acct_check_user_fields(c, req, true);
  if (checked == 0) return 0;
  const std::string name = req.name.value_or("");
  if (checked < 0) return refuse_fields(c, kTag, kMsgAddTitle, nullptr, name);

  // useradd leaves the account locked; its shadow line then takes every
  // field asked for in one write, only while it is still as useradd left
  // it. Cut in between, the account stays locked with useradd's defaults,
  // for the officer to see and change: nothing is applied to it later.
  const int r = run_useradd(req);
  if (r != 1) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgAddFailed);
    const std::string shown = name_or_unknown(name);
    agent_log(kTag, LogLevel::Error, "%s [UserName = %s] - %s [errno = %d].", t.en, shown.c_str(),
              acct_error_text(code, 1, AcctTool::kUseradd), code);
    send_message(c, "%s [UserName = %s]\n - %s.", t.local, shown.c_str(),
                 acct_error_text(code, session_language(), AcctTool::kUseradd));
    return r;
  }
  std::string made;
  const int seen = read_shadow_line(name, made);
  const int seen_errno = errno;
  seam_stop_point("add_account_added");
  agent_log(kTag, LogLevel::Info, "New system account '%s' is successfully added.", peer_text(name).c_str());
  const ShadowFields fields = shadow_fields_of(req, true);
  if (fields.any()) {
    // A line not known as useradd left it (unreadable) is not written.
    const int shadow = seen < 0 ? 0 : set_shadow_fields(name, fields, &made);
    if (shadow != 1)
      return report_unset_fields(c, kTag, name, fields, seen < 0 ? seen_errno : errno, kPartlyAdded, shadow);
  }
  send_acct_info(c, packet.cmd_id, -1, name, kAnswerChange, false);
  return 1;
}

int do_mod_account(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "MOD_ACCOUNT";
  if (request_empty(packet)) return refuse_request(c, kTag, kMsgModTitle, static_cast<int>(AgentError::kRequestEmpty));
  AccountKey key;
  AccountRequest req;
  if (!acct_parse_user_mod(packet, key, req))
    return refuse_request(c, kTag, kMsgModTitle, static_cast<int>(AgentError::kInvalidInquiry));
  if (key.uid == -1 && key.name.empty())
    return refuse_request(c, kTag, kMsgModTitle, static_cast<int>(AgentError::kEmptyUidAndName));
  const int checked = acct_check_user_fields(c, req, false);
  if (checked == 0) return 0;
  if (checked < 0) return refuse_fields(c, kTag, kMsgModTitle, &key, key.name);

  const auto refuse = [&](const std::string& login) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgModFailed);
    const std::string shown = name_or_unknown(login.empty() ? key.name : login);
    agent_log(kTag, LogLevel::Error, "%s [UID = %d / UserName = %s] - %s [errno = %d].", t.en, key.uid,
              shown.c_str(), acct_error_text(code, 1, AcctTool::kUsermod), code);
    send_message(c, "%s [UID = %d / UserName = %s]\n - %s.", t.local, key.uid, shown.c_str(),
                 acct_error_text(code, session_language(), AcctTool::kUsermod));
    return -1;
  };
  UsermodPlan plan;
  if (plan_usermod(key, req, plan) != 1) return refuse("");
  const std::string login = plan.acct.name;
  const ShadowFields fields = shadow_fields_of(req, false);
  const int32_t uid = req.uid != -1 ? req.uid : static_cast<int32_t>(plan.acct.uid);
  if (!plan.run && !fields.any()) {
    agent_log(kTag, LogLevel::Info, "No modification on system user '%s'.", peer_text(login).c_str());
    send_acct_info(c, packet.cmd_id, uid, "", kAnswerChange, true);
    return 0;
  }
  // The agent's own write first, under the current name, and usermod last:
  // a usermod that runs on after its session was killed leaves the change
  // whole. A write the file or its lock refused refuses the request before
  // anything changed; a usermod that fails takes the write back. An account
  // without a shadow entry has no fields to set: the rest goes on.
  // What usermod needs done first (a pending group change, with its lock
  // wait; the home to make) is done before that write, so a kill after it
  // finds nothing left but usermod's start.
  if (plan.run) (void)finish_pending_group_change(kTag);
  const std::optional<MadeHome> home = make_missing_home(plan);
  std::string before, written;
  const int shadow = fields.any() ? set_shadow_fields(login, fields, nullptr, &before, &written) : 1;
  const int shadow_errno = errno;
  if (shadow == 0) {
    take_back_home(home);
    return refuse_unwritten(c, kTag, key, login, shadow);
  }
  if (plan.run && run_host_program(plan.argv, -1, kTag, plan.bound, true) != 1) {
    const int code = errno;
    take_back_home(home);
    if (shadow == 1 && fields.any() && put_back_shadow_line(login, written, before) != 1)
      agent_log(kTag, LogLevel::Error,
                "The shadow fields set for '%s' cannot be put back after usermod failed. [errno = %d]",
                peer_text(login).c_str(), errno);
    errno = code;
    return refuse(login);
  }
  if (shadow != 1) return report_unset_fields(c, kTag, login, fields, shadow_errno, kPartlyModified, shadow);
  agent_log(kTag, LogLevel::Info, "System user '%s' is successfully modified.", peer_text(login).c_str());
  send_acct_info(c, packet.cmd_id, uid, "", kAnswerChange, true);
  return 1;
}

int do_del_account(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_ACCOUNT";
  if (request_empty(packet)) return refuse_request(c, kTag, kMsgDelTitle, static_cast<int>(AgentError::kRequestEmpty));
  std::vector<std::string> f;
  AccountKey key;
  if (!split_request(packet, 6, f) || !parse_request_int(f[0], key.uid) || !parse_request_int(f[2], key.option))
    return refuse_request(c, kTag, kMsgDelTitle, static_cast<int>(AgentError::kInvalidInquiry));
  key.name = f[1];
  if (key.uid == -1 && key.name.empty())
    return refuse_request(c, kTag, kMsgDelTitle, static_cast<int>(AgentError::kEmptyUidAndName));
  ModuleInfo info{};
  if (!module_loaded(module_gate_state(info))) return refuse_request_msg(c, kTag, kMsgDelTitle, kMsgModuleNotLoaded);
  // A security user's account is protected whether it is named by UID or
  // by name.
  if (const std::optional<Account> acct = find_account(key.uid, key.name)) {
    MlsUserEntry mu{};
    if (_sys_get_mu(&mu, static_cast<int>(acct->uid)) == 0)
      return refuse_request(c, kTag, kMsgDelTitle, static_cast<int>(AgentError::kAccountIsSecUser));
  }
  std::string login;
  const int r = run_userdel(key, login);
  if (r == 1)
    return reply_done(c, kTag, "System account '%s' is successfully removed.", peer_text(login).c_str());
  const int code = errno;
  const ReplyText t = message_reply(kMsgDelFailed);
  const std::string shown = name_or_unknown(login.empty() ? key.name : login);
  agent_log(kTag, LogLevel::Error, "%s [UID = %d / UserName = %s] - %s [errno %d].", t.en, key.uid, shown.c_str(),
            acct_error_text(code, 1, AcctTool::kUserdel), code);
  send_message(c, "%s [UID = %d / UserName = %s]\n - %s.", t.local, key.uid, shown.c_str(),
               acct_error_text(code, session_language(), AcctTool::kUserdel));
  return r;
}

int do_get_acct_feat(Connection& c, CommandPacket& packet, SessionContext&) {
  const int r = do_get_query_cmd(c, packet, account_features());
  if (r == 1)
    agent_log("GET_ACCT_FEAT", LogLevel::Debug, "Supported features of Account Management is successfully sent.");
  else if (r == 0)
    agent_log("GET_ACCT_FEAT", LogLevel::Debug,
              "Fail to send supported feature of Account Management (Data transmission error).");
  else
    send_message(c, "%s", "Fail to get supported features of Account Management. (parse error)");
  return r;
}

}  // namespace kv
