/*
 * Serves the role commands: the module's roles are sent as one text line each, and a role is
 * created by name, replaced from a line in the same shape, or deleted by name. format_rbac_line
 * writes each member kind with member_field, and parse_rbac_entry reads it back with
 * parse_member_list, so the two must agree on the "kind,count,values" field. Each failure is
 * logged in English and answered with the localized message on the connection; library_failure
 * does this when the role library set the cause.
 */
#include "policy/rbac_cmds.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "kv/errors.h"
#include "kv/rbac.h"
#include "policy/frame.h"

namespace kv {
namespace {

constexpr int kMsgGetFailed = 10372;
constexpr int kMsgAddFailed = 10373;
constexpr int kMsgModFailed = 10374;
constexpr int kMsgDelFailed = 10375;

// Each kind is one bit of UserRoleEntry::kinds, and member_field and parse_rbac_entry read a
// kind's values only when its bit is set.
constexpr uint8_t kKindUids = kRoleKindUid, kKindGids = kRoleKindGid, kKindCategory = kRoleKindCid,
                  kKindLevel = kRoleKindLevel;
// A member field is cut to this many bytes, so a long uid or gid list shortens its field instead
// of growing the line without bound.
constexpr std::size_t kMemberFieldMax = 511;
constexpr std::size_t kRoleLineCap = 2048;

// Gives "kind,count,v1,v2..." for one kind. A kind whose bit is clear, or a category or level of
// 0, gives "kind,0," with no values. Example: uid_count 2 with uids 5 and 7 gives the uid kind's
// number, then ",2,5,7". Counts above kRoleMaxMembers are read only up to that many slots.
std::string member_field(const UserRoleEntry& r, uint8_t kind) {
  std::string values;
  int count = 0;
  auto add = [&](int32_t v) {
    if (count++ > 0) values += ',';
    values += std::to_string(v);
  };
  if ((r.kinds & kind) != 0) {
    if (kind == kKindUids)
      for (int i = 0; i < std::min<int>(r.uid_count, kRoleMaxMembers); ++i) add(r.uids[i]);
    if (kind == kKindGids)
      for (int i = 0; i < std::min<int>(r.gid_count, kRoleMaxMembers); ++i) add(r.gids[i]);
    if (kind == kKindCategory && r.cid != 0) add(r.cid);
    if (kind == kKindLevel && r.level != 0) add(r.level);
  }
  std::string out = std::to_string(kind);
  out += ',';
  out += std::to_string(count);
  out += ',';
  out += values;
  if (out.size() > kMemberFieldMax) out.resize(kMemberFieldMax);
  return out;
}

// A role name the profile and the reply lines can carry.
bool role_name_ok(std::string_view name) {
  if (name.empty() || name.size() > static_cast<std::size_t>(kRoleNameMax)) return false;
  for (unsigned char ch : name)
    if (ch == '|' || ch < 0x20 || ch == 0x7f) return false;
  return true;
}

// Logs the title, the role name and the library's text for code, then sends the localized pair to
// the console. It always gives -1, the handlers' failure result.
int library_failure(Connection& c, const char* tag, int title, const std::string& name, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = library_error_reply(code);
  agent_log(tag, LogLevel::Debug, "%s [%s] : %s.", t.en, log_text(name).c_str(), r.en);
  send_message(c, "%s : %s.", t.local, r.local);
  return -1;
}

}  // namespace

std::string format_rbac_line(const UserRoleEntry& role) {
  // One byte longer than the fixed name field and zeroed, so a name that fills the field still
  // ends in a NUL before it reaches %s.
  char name[sizeof role.name + 1] = {};
  std::memcpy(name, role.name, sizeof role.name);
  return format_line(kRoleLineCap, "%d|%s|%d|%s|%s|%s|%s\n", role.id, name, role.kinds,
                     member_field(role, kKindUids).c_str(), member_field(role, kKindGids).c_str(),
                     member_field(role, kKindCategory).c_str(), member_field(role, kKindLevel).c_str());
}

// Skips the first two tokens (the kind and the count) and stores the rest in order, dropping
// values beyond out.size(); the count token is not compared with what is stored. Only the first
// 255 bytes are read, and runs of separators give empty tokens that are skipped. Any token that is
// not a number, the first two included, gives -1. Example: "4,2,10,20" into a span of one stores
// 10 and gives 1.
int parse_member_list(std::string_view field, std::span<int32_t> out) {
  field = field.substr(0, 255);
  int token = 0, stored = 0;
  while (!field.empty()) {
    const std::size_t end = field.find_first_of(",\n\t ");
    const std::string_view t = field.substr(0, end);
    field.remove_prefix(end == std::string_view::npos ? field.size() : end + 1);
    if (t.empty()) continue;
    int32_t v = 0;
    if (!parse_number(t, v, false)) return -1;
    if (token++ < 2) continue;
    if (static_cast<std::size_t>(stored) < out.size()) out[static_cast<std::size_t>(stored++)] = v;
  }
  return stored;
}

int parse_rbac_entry(std::string_view line, UserRoleEntry& out) {
  std::string_view f[7];
  if (!split_fields(line, '|', f)) return 0;
  UserRoleEntry r{};
  for (auto& u : r.uids) u = -1;
  for (auto& g : r.gids) g = -1;
  if (!parse_number(f[0], r.id, false) || !role_name_ok(f[1])) return 0;
  std::memcpy(r.name, f[1].data(), f[1].size());
  // An empty kinds field keeps a role with only its id and name: no kinds, and every uid and gid
  // slot -1.
  if (f[2].empty()) {
    out = r;
    return 1;
  }
  int32_t kinds = 0;
  if (!parse_number(f[2], kinds, false)) return 0;
  r.kinds = static_cast<uint8_t>(kinds);
  // A member list with a token that is no number leaves that list empty.
  if ((r.kinds & kKindUids) != 0) r.uid_count = static_cast<uint8_t>(std::max(0, parse_member_list(f[3], r.uids)));
  if ((r.kinds & kKindGids) != 0) r.gid_count = static_cast<uint8_t>(std::max(0, parse_member_list(f[4], r.gids)));
  for (int i = r.uid_count; i < kRoleMaxMembers; ++i) r.uids[i] = -1;
  for (int i = r.gid_count; i < kRoleMaxMembers; ++i) r.gids[i] = -1;
  int32_t one[1] = {0};
  // A category or a level is taken only when its field holds at least one value; the one-slot span
  // keeps the first and drops the rest, and an empty or malformed field leaves 0.
  if ((r.kinds & kKindCategory) != 0 && parse_member_list(f[5], one) == 1) r.cid = one[0];
  one[0] = 0;
  if ((r.kinds & kKindLevel) != 0 && parse_member_list(f[6], one) == 1) r.level = one[0];
  out = r;
  return 1;
}

int do_get_rbac(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_RBAC";
  agent_log(kTag, LogLevel::Debug, "Request for getting rbac list.");
  std::vector<UserRoleEntry> roles;
  // A failed read is answered as an empty list, not as an error.
  if (rbac_get_roles(&roles) < 0) roles.clear();
  ListReply reply(c, packet.cmd_id);
  int r = 1;
  for (std::size_t i = 0; r == 1 && i < roles.size(); ++i) r = reply.add(format_rbac_line(roles[i]));
  if (r == 1) r = reply.finish();
  if (!roles.empty()) rbac_free_roles(&roles);  // its clear touches the data of an empty list
  if (r == 1)
    agent_log(kTag, LogLevel::Debug, "Successfully sent rbac entry list.");
  else
    agent_log(kTag, LogLevel::Debug, "%s.", message_text_en(kMsgGetFailed));
  // Keeps 1 and 0, and turns any other list reply failure, such as a broken connection, into -1.
  return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

int do_add_rbac(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "ADD_RBAC";
  const std::string name(request_text(packet));
  if (payload_holds_nul(packet)) return library_failure(c, kTag, kMsgAddFailed, name, EINVAL);
  agent_log(kTag, LogLevel::Debug, "Request for adding entry to rbac list. [%s]", log_text(name).c_str());
  // '|' or a control character would break the role's reply line.
  if (!name.empty() && name.size() <= static_cast<std::size_t>(kRoleNameMax) && !role_name_ok(name))
    return library_failure(c, kTag, kMsgAddFailed, name, EINVAL);
  // An empty name, or one longer than kRoleNameMax, is not checked above; rbac_create_role judges
  // it, and its errno is reported.
  const int id = rbac_create_role(name.c_str());
  if (id < 0) return library_failure(c, kTag, kMsgAddFailed, name, errno);
  agent_log(kTag, LogLevel::Info, "role [%s] is added to rbacList. ", log_text(name).c_str());
  return reply_single(c, packet.cmd_id, std::to_string(id));
}

int do_mod_rbac(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "MOD_RBAC";
  const std::string_view text = request_text(packet);
  UserRoleEntry role{};
  // Only the request's first line is read; anything after it is ignored.
  if (parse_rbac_entry(first_line(text), role) != 1) {
    const ReplyText t = message_reply(kMsgModFailed);
    const ReplyText r = agent_error_reply(static_cast<int>(AgentError::kInvalidInquiry));
    agent_log(kTag, LogLevel::Debug, "%s : %s.", t.en, r.en);
    send_message(c, "%s : %s.", t.local, r.local);
    return -1;
  }
  const std::string name(role.name, ::strnlen(role.name, sizeof role.name));
  // The log shows the request's first field, its id, as the console sent it.
  agent_log(kTag, LogLevel::Debug, "Request for modifying role(%s) in list",
            log_text(first_line(text).substr(0, first_line(text).find('|'))).c_str());
  if (rbac_set_role(&role) != 0) return library_failure(c, kTag, kMsgModFailed, name, errno);
  return reply_done(c, kTag, "Option for role [%s] is modified", log_text(name).c_str());
}

int do_del_rbac(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_RBAC";
  const std::string name(request_text(packet));
  agent_log(kTag, LogLevel::Debug, "Request for deleting entry from rbac list. [%s]", log_text(name).c_str());
  if (payload_holds_nul(packet)) return library_failure(c, kTag, kMsgDelFailed, name, EINVAL);
  // A result of 0 counts as a failure, as a negative one does.
  if (rbac_delete_role(name.c_str()) <= 0) return library_failure(c, kTag, kMsgDelFailed, name, errno);
  return reply_done(c, kTag, "role [%s] is removed from List.", log_text(name).c_str());
}

}  // namespace kv
