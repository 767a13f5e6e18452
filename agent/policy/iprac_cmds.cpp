#include "policy/iprac_cmds.h"

#include <arpa/inet.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "kv/accounts.h"
#include "kv/acl.h"
#include "kv/alsvc.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/seams.h"
#include "kv/textutil.h"
#include "policy/frame.h"

namespace kv {
namespace {

constexpr int kRulesMax = 512;
constexpr std::size_t kLineCap = 1024;

// What differs between the user, group and default sets.
struct SetKind {
  int type;
  const char* get_tag;
  const char* set_tag;
  int get_refused, get_failed, set_refused, set_failed;
  AgentError unknown;   // the name is no account / group
  AgentError bad_name;  // the first line names nothing
  const char* what;     // "User", "Group"
  int (*add)(const ServiceRuleSet*, const ServiceRuleEntry*);
  int (*remove)(const ServiceRuleSet*);
  int (*entries)(const ServiceRuleSet*, ServiceRuleEntry*);
};

const SetKind kUser{kAlsvcUser, "GET_IPRAC_USER", "SET_IPRAC_USER", 10239, 10240, 10241, 10242,
                    AgentError::kSystemUserNotFound, AgentError::kUserNameInvalid, "User",
                    alsvc_add_user, alsvc_remove_user, alsvc_entries_user};
const SetKind kGroup{kAlsvcGroup, "GET_IPRAC_GROUP", "SET_IPRAC_GROUP", 10243, 10244, 10245, 10246,
                     AgentError::kSystemGroupNotFound, AgentError::kGroupNameInvalid, "Group",
                     alsvc_add_group, alsvc_remove_group, alsvc_entries_group};
const SetKind kDefault{kAlsvcDefault, "GET_IPRAC_DFLT", "SET_IPRAC_DFLT", 10349, 10349, 10350, 10351,
                       AgentError::kInvalidInquiry, AgentError::kBadRequestFormat, "Default",
                       alsvc_add_def, alsvc_remove_def, alsvc_entries_def};

// The set's id and name from the account or group database.
std::optional<ServiceRuleSet> set_header(const SetKind& k, std::string_view name) {
  ServiceRuleSet h{};
  if (k.type == kAlsvcDefault) {
    copy_field(h.name, "DFLT");
    return h;
  }
  if (k.type == kAlsvcUser) {
    auto a = account_by_name(name);
    if (!a) return std::nullopt;
    h.id = static_cast<int32_t>(a->uid);
    copy_field(h.name, a->name);
  } else {
    auto g = group_by_name(name);
    if (!g) return std::nullopt;
    h.id = static_cast<int32_t>(g->gid);
    copy_field(h.name, g->name);
  }
  return h;
}

// The number of rules the set holds (0 for none), from the list of set
// headers; -1 on failure.
int set_rule_count(const SetKind& k, int id) {
  if (k.type == kAlsvcUser) return alsvc_count_entries_user(id);
  if (k.type == kAlsvcGroup) return alsvc_count_entries_group(id);
  return alsvc_count_entries_def();
}

// The set's rules (none when it holds none) as one version of the type's
// sets: the count and the entries are two module calls, so they are read
// beside the sets' writers (pf_list_read, begun again when a change came).
// 0; -1 with errno.
int read_set_rules(const SetKind& k, ServiceRuleSet& h, std::vector<ServiceRuleEntry>& out) {
  PolicyFilePaths p;
  if (policy_file_paths(alsvc_file_name(k.type), &p) != 0 ||
      pf_list_read_prepare({p.file}, [&] { return alsvc_ensure_loaded(k.type); }) != 0)
    return -1;
  return pf_list_read({p.file}, [&](const std::function<bool()>&) {
    out.clear();
    const int n = set_rule_count(k, h.id);
    if (n <= 0) return n;
    seam_stop_point("policy_module_counted");
    h.count = n;
    out.resize(static_cast<std::size_t>(n));
    const int got = alsvc_get_entries(k.type, &h, out.data());
    if (got < 0) return -1;
    if (got < n) out.resize(static_cast<std::size_t>(got));
    return 0;
  }, [&] { return policy_read_mend(p.file, [&] { return alsvc_ensure_loaded(k.type); }); });
}

int title_only(Connection& c, const char* tag, int title, LogLevel level = LogLevel::Debug) {
  agent_log(tag, level, "%s.", message_text_en(title));
  send_message(c, "%s.", message_text_session(title));
  return -1;
}

std::string rule_line(const ServiceRuleSet& h, const ServiceRuleEntry& e) {
  in_addr a{};
  a.s_addr = e.addr;
  return format_line(kLineCap, "%d:%s:%s:%d:%d:%s\n", h.id, row_field(field_str(h.name)).c_str(),
                     row_field(field_str(e.name)).c_str(), e.value1, e.value2, ::inet_ntoa(a));
}

int get_set(Connection& c, CommandPacket& packet, const SetKind& k) {
  const char* tag = k.get_tag;
  ServiceRuleSet h{};
  std::string shown = "DFLT";
  if (k.type != kAlsvcDefault) {
    const std::string_view text = request_text(packet);
    if (text.empty()) return refuse_request(c, tag, k.get_refused, AgentError::kRequestEmpty, 0);
    const std::string_view name = first_line(text);
    auto found = set_header(k, name);
    if (!found) {
      const ReplyText t = message_reply(k.get_refused);
      const ReplyText r = agent_error_reply(static_cast<int>(k.unknown));
      agent_log(tag, LogLevel::Debug, k.type == kAlsvcUser ? "%s - %s [user=%s]." : "%s - %s [group=%s].", t.en,
                r.en, log_text(name).c_str());
      send_message(c, "%s\n - %s.", t.local, r.local);
      return 0;
    }
    h = *found;
    shown = log_text(field_str(h.name));
  } else {
    copy_field(h.name, "DFLT");
  }
  std::vector<ServiceRuleEntry> entries;
  if (read_set_rules(k, h, entries) != 0) return title_only(c, tag, k.get_failed);
  if (entries.empty()) return send_empty_reply(c, packet.cmd_id);
  ListReply reply(c, packet.cmd_id);
  int r = 1;
  for (std::size_t i = 0; r == 1 && i < entries.size(); ++i) r = reply.add(rule_line(h, entries[i]));
  if (r == 1) r = reply.finish();
  if (k.type == kAlsvcDefault) {
    agent_log(tag, r == 1 ? LogLevel::Debug : LogLevel::Error,
              r == 1 ? "Default IPR Access Rule is successfully sent." : "Fail to send Default IPR Access Rule.");
  } else if (r == 1) {
    agent_log(tag, LogLevel::Debug, "IPR Access Rule for %s [%s (%d)] is successfully sent.", k.what, shown.c_str(),
              h.id);
  } else {
    agent_log(tag, LogLevel::Error, "Fail to send IPR Access Rule for %s [%s (%d)].", k.what, shown.c_str(), h.id);
  }
  return r == 1 ? 1 : 0;
}

constexpr int kExportFailed = -2;

// Puts the new rules in place of the set's: the old set goes first, and
// comes back when the new one cannot take its place. One writer of the
// type's sets from the read of the old set to the rename, put-backs
// included, and the file is written once, when the module holds the new
// set: killed before, the file still holds the old set, and the list's mark
// has the next one to use the sets load the file again. The file follows
// the change before the console hears of it, so both hold the same sets
// whatever the outcome. 0; -1 with errno when the module refused;
// kExportFailed when the file could not be written (the module put back).
int replace_set(const SetKind& k, ServiceRuleSet h, const std::vector<ServiceRuleEntry>& rules) {
  const char* list = alsvc_file_name(k.type);
  const PolicyListLock lock(list);
  if (!lock.held()) return -1;
  if (alsvc_ensure_loaded(k.type) != 0) return -1;
  const int held = set_rule_count(k, h.id);
  if (held < 0) return -1;
  // While it lives the module's sets, emptied by the removal below, are not
  // loaded from the old file again.
  const PolicyFileReplace file(list);
  if (policy_list_mark(list) != 0) return -1;
  std::vector<ServiceRuleEntry> old;
  ServiceRuleSet old_h = h;
  // The module's sets as they were, put back in their order (straight in,
  // no load of the file first); the file was not written.
  ServiceRuleList before;
  if (alsvc_module_sets(k.type, &before) != 0) return -1;
  auto put_back = [&](bool, int result) {
    const int code = errno;
    if (alsvc_put_back(k.type, before) != 0) policy_list_mark_keep(list);
    errno = code;
    return result;
  };
  if (held > 0) {
    old_h.count = held;
    old.resize(static_cast<std::size_t>(held));
    if (k.entries(&old_h, old.data()) < 0 || k.remove(&old_h) != 0) return -1;
  }
  if (!rules.empty()) {
    h.count = static_cast<int32_t>(rules.size());
    if (k.add(&h, rules.data()) != 0) return old.empty() ? -1 : put_back(false, -1);
  }
  if (held == 0 && rules.empty()) return 0;
  if (alsvc_write(k.type, nullptr) != 0) return put_back(!rules.empty(), kExportFailed);
  return 0;
}

int set_set(Connection& c, CommandPacket& packet, const SetKind& k) {
  const char* tag = k.set_tag;
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, tag, k.set_refused, AgentError::kRequestEmpty, 0);
  const std::size_t nl = text.find('\n');
  const std::string_view head = first_line(text);
  const std::string_view rules_text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  const ReplyText t = message_reply(k.set_refused);
  ServiceRuleSet h{};
  std::string name = "DFLT";
  int32_t id = 0;
  if (k.type == kAlsvcDefault) {
    if (head.empty()) {
      const ReplyText r = agent_error_reply(static_cast<int>(k.bad_name));
      agent_log(tag, LogLevel::Error, "%s - %s [%s].", t.en, r.en, log_text(text).c_str());
      send_message(c, "%s\n - %s.", t.local, r.local);
      return 0;
    }
    copy_field(h.name, "DFLT");
  } else {
    const std::size_t colon = head.find(':');
    if (head.empty() || colon == std::string_view::npos || colon + 1 == head.size()) {
      const ReplyText r = agent_error_reply(static_cast<int>(k.bad_name));
      agent_log(tag, LogLevel::Error, "%s - %s [%s].", t.en, r.en, log_text(head).c_str());
      send_message(c, "%s\n - %s.", t.local, r.local);
      return 0;
    }
    if (!parse_number(head.substr(0, colon), id, false)) id = 0;
    name = std::string(head.substr(colon + 1));
    auto found = set_header(k, name);
    if (!found) {
      const ReplyText r = agent_error_reply(static_cast<int>(k.unknown));
      agent_log(tag, LogLevel::Debug, "%s - %s [%s (%d)].", t.en, r.en, log_text(name).c_str(), id);
      send_message(c, "%s\n - %s.", t.local, r.local);
      return 0;
    }
    h = *found;
  }
  std::vector<ServiceRuleEntry> rules;
  if (!rules_text.empty() && parse_iprac(rules_text, rules) != 1)
    return refuse_request(c, tag, k.set_refused, AgentError::kInvalidInquiry, 0);
  const std::string shown = log_text(name);
  if (const int r = replace_set(k, h, rules); r != 0) {
    const int code = errno;
    if (r == kExportFailed) {
      if (k.type == kAlsvcDefault)
        agent_log(tag, LogLevel::Info, "Fail to export Default IPR Access Rule.");
      else
        agent_log(tag, LogLevel::Info, "Fail to export IPR Access Rule for %s [%s (%d)].", k.what, shown.c_str(), id);
    }
    if (k.type == kAlsvcGroup)
      agent_log(tag, LogLevel::Error, "%s.", message_text_en(k.set_failed));
    else
      agent_log(tag, LogLevel::Error, "%s [errno=%d].", message_text_en(k.set_failed), code);
    send_message(c, "%s.", message_text_session(k.set_failed));
    return -1;
  }
  const char* done = rules.empty() ? "cleared" : "updated";
  if (k.type == kAlsvcDefault)
    agent_log(tag, LogLevel::Info, "Default IPR Access Rule is successfully %s.", done);
  else
    agent_log(tag, LogLevel::Info, "IPR Access Rule for %s [%s (%d)] is successfully %s.", k.what, shown.c_str(), id,
              done);
  send_fin(c);
  return 1;
}

}  // namespace

int parse_iprac(std::string_view text, std::vector<ServiceRuleEntry>& out) {
  out.clear();
  std::size_t newlines = 0;
  for (char ch : text) newlines += ch == '\n' ? 1 : 0;
  if (newlines == 0) return 0;
  if (newlines > static_cast<std::size_t>(kRulesMax)) {
    agent_log("PARSE_IPRAC", LogLevel::Debug, "Input Data is too numerous.");
    return 0;
  }
  std::vector<ServiceRuleEntry> rules;
  for (std::size_t i = 0; i < newlines; ++i) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::string_view f[6];
    if (line.empty() || !split_fields(line, ':', f)) return 0;
    ServiceRuleEntry e{};
    if (!parse_number(f[3], e.value1, false) || !parse_number(f[4], e.value2, false) || f[2].empty() ||
        f[5].empty() || f[5].size() > 15)
      return 0;
    const std::string addr(f[5]);
    in_addr a{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return 0;
    e.addr = a.s_addr;
    copy_field(e.name, f[2]);
    // The name begins its line in the rule file: stored only when it reads
    // back as it stands there.
    if (policy_line_text_ok(e.name, sizeof e.name - 1) != 1) return 0;
    rules.push_back(e);
  }
  out = std::move(rules);
  return 1;
}

int do_get_iprac_user(Connection& c, CommandPacket& packet, SessionContext&) { return get_set(c, packet, kUser); }
int do_get_iprac_group(Connection& c, CommandPacket& packet, SessionContext&) { return get_set(c, packet, kGroup); }
int do_get_iprac_dflt(Connection& c, CommandPacket& packet, SessionContext&) { return get_set(c, packet, kDefault); }
int do_set_iprac_user(Connection& c, CommandPacket& packet, SessionContext&) { return set_set(c, packet, kUser); }
int do_set_iprac_group(Connection& c, CommandPacket& packet, SessionContext&) { return set_set(c, packet, kGroup); }
int do_set_iprac_dflt(Connection& c, CommandPacket& packet, SessionContext&) { return set_set(c, packet, kDefault); }

}  // namespace kv
