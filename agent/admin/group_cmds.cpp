#include "admin/group_cmds.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "admin/acct_request.h"
#include "admin/reply.h"
#include "admin/shadow.h"
#include "core/auth.h"
#include "core/texthelp.h"
#include "kv/accounts.h"
#include "kv/hostpath.h"

namespace kv {
namespace {

constexpr const char* kGroup = "/etc/group";
constexpr const char* kGroupTmp = "/etc/gtmp";
constexpr const char* kGroupOld = "/etc/group.old";
constexpr const char* kGshadow = "/etc/gshadow";
constexpr const char* kGshadowTmp = "/etc/gstmp";
constexpr const char* kGshadowOld = "/etc/gshadow.old";

constexpr int kMsgGetTitle = 10106;
constexpr int kMsgGetFailed = 10107;
constexpr int kMsgAddTitle = 10108;
constexpr int kMsgAddFailed = 10109;
constexpr int kMsgModTitle = 10110;
constexpr int kMsgModFailed = 10111;
constexpr int kMsgDelTitle = 10112;
constexpr int kMsgDelFailed = 10113;

constexpr int kAnswerQuery = 100;
constexpr int kAnswerChange = 101;

constexpr std::size_t kNameMax = 32;
constexpr std::size_t kMembersMax = 4064;
constexpr std::size_t kMembersBuffer = 4096;
constexpr int32_t kFirstGid = 501;
constexpr int64_t kGidCeiling = 60000;  // ids from here up are the system's own (nogroup)

int fail(int code) {
  errno = code;
  return -1;
}

bool gid_valid(int32_t gid) { return gid > 0; }

// 0 acceptable, 2 invalid, 9 in use.
int check_new_group_name(const std::optional<std::string>& name) {
  if (!name || name->empty() || name->front() == '-') return kGrpSyntax;
  for (char ch : *name)
    if (!std::isprint(static_cast<unsigned char>(ch)) || ch == ':') return kGrpSyntax;
  return group_by_name(*name) ? kGrpNameInUse : 0;
}

// The request's member list as it is written: every name an account.
bool checked_members(const std::optional<std::string>& list, std::string& out) {
  out.clear();
  if (!list || is_empty_marker(list)) return true;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string name(rest.substr(0, comma));
    if (!name.empty()) {
      if (!account_by_name(name)) return false;
      if (!out.empty()) out += ',';
      out += name;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

std::string join(const std::vector<std::string>& members) {
  std::string out;
  for (const std::string& m : members) out += (out.empty() ? "" : ",") + m;
  return out;
}

std::string group_line(const std::string& name, int32_t gid, const std::string& members) {
  return name + "::" + std::to_string(gid) + ":" + members;
}

bool line_is(std::string_view line, const std::string& name) {
  return line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':';
}

// Rewrites one account file line by line: edit returns the replacement of a
// line (nullopt: the line stays). insert, when set, goes before the first
// '+' or '-' line or at the end. found tells whether edit matched a line.
struct FileEdit {
  const char* path;
  const char* tmp;
  const char* backup;
};
constexpr FileEdit kGroupFile{kGroup, kGroupTmp, kGroupOld};
constexpr FileEdit kGshadowFile{kGshadow, kGshadowTmp, kGshadowOld};

template <class Edit>
int rewrite(const FileEdit& file, const std::string& name, Edit edit, const std::string* insert, bool& found) {
  std::string text;
  mode_t mode = 0;
  if (read_account_file(file.path, text, mode) != 0) return -1;
  std::string out;
  out.reserve(text.size() + 128);
  found = false;
  bool inserted = insert == nullptr;
  for (const std::string_view line : account_file_lines(text)) {
    if (!inserted && !line.empty() && (line[0] == '+' || line[0] == '-')) {
      out += *insert + '\n';
      inserted = true;
    }
    if (!found && !name.empty() && line_is(line, name)) {
      found = true;
      const std::optional<std::string> repl = edit(line);
      if (repl) {
        if (!repl->empty()) out += *repl + '\n';
        continue;
      }
    }
    out.append(line);
    out += '\n';
  }
  if (!inserted) out += *insert + '\n';
  return replace_account_file(file.path, out, mode, file.tmp, file.backup);
}

bool gshadow_exists() {
  struct stat st {};
  return ::stat(host_path(kGshadow).c_str(), &st) == 0;
}

// The same change mirrored into /etc/gshadow (name:password:admins:members).
int mirror_gshadow(const std::string& name, const std::optional<std::string>& new_name,
                   const std::optional<std::string>& members, const std::string* insert, bool remove) {
  if (!gshadow_exists()) return 0;
  bool found = false;
  auto edit = [&](std::string_view line) -> std::optional<std::string> {
    if (remove) return std::string();
    std::vector<std::string> f;
    std::string_view rest = line;
    for (int i = 0; i < 3; ++i) {
      const std::size_t colon = rest.find(':');
      f.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    f.emplace_back(rest);
    if (new_name) f[0] = *new_name;
    if (members) f[3] = *members;
    return f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3];
  };
  return rewrite(kGshadowFile, insert != nullptr ? std::string() : name, edit, insert, found);
}

std::optional<GroupInfo> find_group(const GroupKey& key) {
  if (key.gid != -1) return group_by_gid(static_cast<gid_t>(key.gid));
  if (key.name.empty()) return std::nullopt;
  return group_by_name(key.name);
}

// ---- replies ----

// The members of a record: joined, stopped before one that would not fit
// the record's buffer, then cut to 4064 characters.
std::string record_members(const GroupInfo& g) {
  std::string out;
  for (const std::string& m : g.members) {
    if (out.size() + m.size() + (out.empty() ? 0 : 1) + 1 > kMembersBuffer) break;
    if (!out.empty()) out += ',';
    out += m;
  }
  if (out.size() > kMembersMax) out.resize(kMembersMax);
  return out;
}

std::size_t members_length(const GroupInfo& g) {
  std::size_t n = 0;
  for (const std::string& m : g.members) n += m.size() + 1;
  return n;
}

std::string group_record(const GroupInfo& g) {
  return std::to_string(static_cast<int32_t>(g.gid)) + '\a' + g.name + "\a-1\a\a" + record_members(g) + '\n';
}

int send_group_entry(Connection& c, int id) {
  ReplyStream reply(c, id, {.stop_ends = false, .ack_text_period = false});
  for (const GroupInfo& g : group_list()) {
    const std::size_t len = members_length(g);
    if (len > kMembersMax)
      agent_log("SEND_GROUP_ENTRY", LogLevel::Debug, "User Entry of Group '%s' is too long [Len=%d / nUser=%d].",
                peer_text(g.name).c_str(), static_cast<int>(len), static_cast<int>(g.members.size()));
    const int r = reply.add(group_record(g));
    if (r != 1) return r == 0 ? 0 : -1;
  }
  const int r = reply.finish();
  return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

int send_group_info(Connection& c, int id, const GroupKey& key, int code, bool by_name) {
  const std::optional<GroupInfo> g = by_name ? group_by_name(key.name) : group_by_gid(static_cast<gid_t>(key.gid));
  if (!g) {
    if (by_name)
      send_message(c, "Group '%s' is not found.", peer_text(key.name).c_str());
    else
      send_message(c, "Group ID '%d' is not found.", key.gid);
    errno = static_cast<int>(AgentError::kSystemGroupNotFound);
    return -1;
  }
  if (members_length(*g) > kMembersMax) {
    send_message(c, "User entry of Group '%s' is too long.", peer_text(g->name).c_str());
    errno = static_cast<int>(AgentError::kUserListTooLong);
    return -1;
  }
  const std::string record = group_record(*g);
  if (send_rsp(c, id, 0, std::span<const char>(record.data(), record.size())) != 1) return -1;
  if (code == kAnswerChange) return 1;
  if (wait_ack(c) != 1) {
    send_message(c, "%s", message_text_session(msg::kAckMissing));
    return 0;
  }
  send_fin(c);
  return 1;
}

// ---- requests ----

bool parse_group_record(const std::vector<std::string>& f, std::size_t at, GroupRequest& r) {
  if (!parse_request_int(f[at], r.gid)) return false;
  r.name = request_text(f[at + 1]);
  r.members = request_text(f[at + 4]);
  return true;
}

// 1 valid; -1 with an agent code in errno.
int acct_check_group_name(const std::optional<std::string>& name, bool add) {
  if (!name) return add ? agent_err_set(AgentError::kGroupNameEmpty) : 1;
  if (name->size() > kNameMax) return agent_err_set(AgentError::kGroupNameTooLong);
  if (is_name_chars(name->c_str()) != 1 || name->front() == '-') return agent_err_set(AgentError::kGroupNameInvalid);
  return 1;
}

std::string shown(const std::string& name) { return name_or_unknown(name); }

}  // namespace

int32_t choose_new_gid() {
  int64_t highest = -1;
  for (const GroupInfo& g : group_list()) {
    const int64_t gid = g.gid;
    if (gid > 0 && gid < kGidCeiling && gid > highest) highest = gid;
  }
  if (highest < kFirstGid) return kFirstGid;
  return highest + 1 < kGidCeiling ? static_cast<int32_t>(highest + 1) : -1;
}

int add_group_entry(GroupRequest& req) {
  PasswdLock lock;
  if (!lock.locked()) return fail(kGrpFile);
  if (req.gid != -1) {
    if (!gid_valid(req.gid)) return fail(kGrpSyntax);
    if (group_by_gid(static_cast<gid_t>(req.gid))) return fail(kGrpGidInUse);
  } else {
    req.gid = choose_new_gid();
    if (req.gid < 0) return fail(kGrpGidInUse);
  }
  if (const int bad = check_new_group_name(req.name)) return fail(bad);
  std::string members;
  if (!checked_members(req.members, members)) return fail(kGrpMember);
  const std::string line = group_line(*req.name, req.gid, members);
  bool found = false;
  if (rewrite(kGroupFile, "", [](std::string_view) { return std::optional<std::string>(); }, &line, found) != 0)
    return fail(kGrpFile);
  const std::string gshadow_line = *req.name + ":!::" + members;
  if (mirror_gshadow(*req.name, std::nullopt, std::nullopt, &gshadow_line, false) != 0) return fail(kGrpFile);
  return 1;
}

int mod_group_entry(GroupKey& key, const GroupRequest& req) {
  PasswdLock lock;
  if (!lock.locked()) return fail(kGrpFile);
  const std::optional<GroupInfo> g = find_group(key);
  if (!g) return fail(kGrpNotFound);
  key.name = g->name;
  int32_t gid = static_cast<int32_t>(g->gid);
  if (req.gid != -1) {
    if (!gid_valid(req.gid)) return fail(kGrpSyntax);
    if (group_by_gid(static_cast<gid_t>(req.gid))) return fail(kGrpGidInUse);
    gid = req.gid;
  }
  std::string name = g->name;
  if (req.name) {
    if (const int bad = check_new_group_name(req.name)) return fail(bad);
    name = *req.name;
  }
  std::string members = join(g->members);
  if (req.members && !checked_members(req.members, members)) return fail(kGrpMember);
  const std::string line = group_line(name, gid, members);
  bool found = false;
  auto edit = [&](std::string_view) { return std::optional<std::string>(line); };
  {
    // The line must be there before anything is written.
    std::string text;
    mode_t mode = 0;
    if (read_account_file(kGroup, text, mode) != 0) return fail(kGrpFile);
    bool present = false;
    for (const std::string_view l : account_file_lines(text)) present = present || line_is(l, g->name);
    if (!present) return fail(kGrpNotFound);
  }
  if (rewrite(kGroupFile, g->name, edit, nullptr, found) != 0) return fail(kGrpFile);
  if (mirror_gshadow(g->name, name, members, nullptr, false) != 0) return fail(kGrpFile);
  return 1;
}

int del_group_entry(GroupKey& key) {
  PasswdLock lock;
  if (!lock.locked()) return fail(kGrpFile);
  const std::optional<GroupInfo> g = find_group(key);
  if (!g) return fail(kGrpNotFound);
  key.name = g->name;
  {
    std::string text;
    mode_t mode = 0;
    if (read_account_file(kGroup, text, mode) != 0) return fail(kGrpFile);
    bool present = false;
    for (const std::string_view l : account_file_lines(text)) present = present || line_is(l, g->name);
    if (!present) return fail(kGrpNotFound);
  }
  bool found = false;
  auto edit = [](std::string_view) { return std::optional<std::string>(std::string()); };
  if (rewrite(kGroupFile, g->name, edit, nullptr, found) != 0) return fail(kGrpFile);
  if (mirror_gshadow(g->name, std::nullopt, std::nullopt, nullptr, true) != 0) return fail(kGrpFile);
  return 1;
}

int do_get_grp_entry(Connection& c, CommandPacket& packet, SessionContext&) {
  const int r = send_group_entry(c, packet.cmd_id);
  agent_log("GET_GRP_ENTRY", LogLevel::Debug, "%s",
            r == 1 ? "System Group Entry is successfully sent." : "Fail to send System Group Entry.");
  return r;
}

int do_get_grp_info(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_GRP_INFO";
  GroupKey key;
  int refused = 0;
  if (!read_id_name_key(c, packet, kTag, kMsgGetTitle, static_cast<int>(AgentError::kEmptyGidAndName), key.gid, key.name,
                        refused))
    return refused;
  const int r = send_group_info(c, packet.cmd_id, key, kAnswerQuery, key.gid == -1);
  if (r == 1)
    agent_log(kTag, LogLevel::Debug, "System group's information is successfully sent [GID = %d / GroupName = %s].",
              key.gid, shown(key.name).c_str());
  else if (r < 0)
    agent_log(kTag, LogLevel::Error, "%s [UID = %d / UserName = %s] - %s [errno = %d].",
              message_text_en(kMsgGetFailed), key.gid, shown(key.name).c_str(), error_text_en(AgentCode::from_errno()),
              errno);
  else
    agent_log(kTag, LogLevel::Debug, "%s [UID = %d / UserName = %s].", message_text_en(kMsgGetFailed), key.gid,
              shown(key.name).c_str());
  return r;
}

int do_add_group(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "ADD_GROUP";
  if (request_empty(packet)) return refuse_request(c, kTag, kMsgAddTitle, static_cast<int>(AgentError::kRequestEmpty));
  std::vector<std::string> f;
  GroupRequest req;
  if (!split_request(packet, 5, f) || !parse_group_record(f, 0, req))
    return refuse_request(c, kTag, kMsgAddTitle, static_cast<int>(AgentError::kInvalidInquiry));
  const std::string name = req.name.value_or("");
  if (acct_check_group_name(req.name, true) < 0) {
    const ReplyText t = message_reply(kMsgAddTitle);
    const ReplyText reason = agent_error_reply(errno);
    agent_log(kTag, LogLevel::Debug, "%s [UserName = %s] - %s.", t.en, shown(name).c_str(), reason.en);
    send_message(c, "%s [UserName = %s]\n - %s.", t.local, shown(name).c_str(), reason.local);
    return -1;
  }
  if (add_group_entry(req) == 1) {
    agent_log(kTag, LogLevel::Info, "New system group '%s' is successfully added.", peer_text(name).c_str());
    send_group_info(c, packet.cmd_id, GroupKey{-1, name}, kAnswerChange, true);
    return 1;
  }
  const int code = errno;
  const ReplyText t = message_reply(kMsgAddFailed);
  agent_log(kTag, LogLevel::Error, "%s [GroupName = %s] - %s [errno = %d].", t.en, shown(name).c_str(),
            acct_error_text(code, 1, AcctTool::kGroupEdit), code);
  send_message(c, "%s [GroupName = %s]\n - %s.", t.local, shown(name).c_str(),
               acct_error_text(code, session_language(), AcctTool::kGroupEdit));
  return -1;
}

int do_mod_group(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "MOD_GROUP";
  if (request_empty(packet)) return refuse_request(c, kTag, kMsgModTitle, static_cast<int>(AgentError::kRequestEmpty));
  std::vector<std::string> f;
  GroupKey key;
  GroupRequest req;
  if (!split_request(packet, 7, f) || !parse_request_int(f[0], key.gid) || !parse_group_record(f, 2, req))
    return refuse_request(c, kTag, kMsgModTitle, static_cast<int>(AgentError::kInvalidInquiry));
  key.name = f[1];
  if (key.gid == -1 && key.name.empty())
    return refuse_request(c, kTag, kMsgModTitle, static_cast<int>(AgentError::kEmptyGidAndName));
  if (acct_check_group_name(req.name, false) < 0) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgModTitle);
    const ReplyText reason = agent_error_reply(code);
    agent_log(kTag, LogLevel::Debug, "%s [GID = %d / GroupName = %s] - %s [errnor = %d].", t.en, key.gid,
              shown(key.name).c_str(), reason.en, code);
    send_message(c, "%s [GID = %d / UserName = %s]\n - %s.", t.local, key.gid, shown(key.name).c_str(), reason.local);
    return -1;
  }
  const int32_t key_gid = key.gid;
  if (mod_group_entry(key, req) == 1) {
    agent_log(kTag, LogLevel::Info, "System group '%s' is successfully modified.", peer_text(key.name).c_str());
    GroupKey now{req.gid, ""};
    if (now.gid == -1) {
      if (auto g = group_by_name(req.name.value_or(key.name))) now.gid = static_cast<int32_t>(g->gid);
    }
    send_group_info(c, packet.cmd_id, now, kAnswerChange, false);
    return 1;
  }
  const int code = errno;
  const ReplyText t = message_reply(kMsgModFailed);
  agent_log(kTag, LogLevel::Error, "%s [GID = %d / GrpName = %s] - %s [errnor = %d].", t.en, key_gid,
            shown(key.name).c_str(), acct_error_text(code, 1, AcctTool::kGroupEdit), code);
  send_message(c, "%s [GID = %d / GroupName = %s]\n - %s.", t.local, key_gid, shown(key.name).c_str(),
               acct_error_text(code, session_language(), AcctTool::kGroupEdit));
  return -1;
}

int do_del_group(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_GROUP";
  GroupKey key;
  int refused = 0;
  if (!read_id_name_key(c, packet, kTag, kMsgDelTitle, static_cast<int>(AgentError::kEmptyGidAndName), key.gid, key.name,
                        refused))
    return refused;
  const int32_t key_gid = key.gid;
  if (del_group_entry(key) == 1)
    return reply_done(c, kTag, "System group '%s' is successfully removed.", peer_text(key.name).c_str());
  const int code = errno;
  const ReplyText t = message_reply(kMsgDelFailed);
  agent_log(kTag, LogLevel::Error, "%s [GID = %d / GroupName = %s] - %s [errno = %d].", t.en, key_gid,
            shown(key.name).c_str(), acct_error_text(code, 1, AcctTool::kGroupEdit), code);
  send_message(c, "%s [GID = %d / GroupName = %s]\n - %s.", t.local, key_gid, shown(key.name).c_str(),
               acct_error_text(code, session_language(), AcctTool::kGroupEdit));
  return -1;
}

}  // namespace kv
