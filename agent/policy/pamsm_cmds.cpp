/*
 * Serves the PAM session management commands: a service list file, plus one rule file per type
 * (user, group, address, default) of "type:name:count:flag1:flag2" lines. parse_session_rule reads
 * both the file form, split on ':', and the console form, split on '|', with 2, 3 or 5 fields. The
 * two format functions write them back. Reads go through find_session_rule for one rule by name,
 * or through read_rules for a whole file. A single-rule write goes through update_pamsm_rule,
 * which holds the file's lock from the read to the rename. The address set instead replaces its
 * file whole from the request fragments, and every write ends in install_pam_file.
 */
#include "policy/pamsm_cmds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/texthelp.h"
#include "kv/accounts.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/textutil.h"
#include "policy/frame.h"
#include "policy/pam_files.h"

namespace kv {
namespace {

// A name longer than this is refused by parse_session_rule.
constexpr std::size_t kNameMax = 256;
// Existing rule files are rewritten read-only; a file created because it was missing gets
// kNewRuleFileMode instead.
constexpr mode_t kRuleFileMode = 0444;
constexpr mode_t kNewRuleFileMode = 0600;
// fgets reads at most kLineCap - 1 characters, so a longer line is read in pieces and each piece
// is parsed as its own line.
constexpr std::size_t kLineCap = 1024;

// Both separators, control characters and DEL are refused, so a name written in one form reads
// back intact in the other.
bool name_ok(std::string_view s) {
  for (unsigned char ch : s)
    if (ch == ':' || ch == '|' || ch < 0x20 || ch == 0x7f) return false;
  return true;
}

// An empty field gives 0, "1" gives 1, and any other number gives 0: "7" reads as 0. Only
// non-numeric text fails.
bool flag_field(std::string_view f, int32_t& out) {
  if (f.empty()) {
    out = 0;
    return true;
  }
  int32_t v = 0;
  if (!parse_number(f, v, false)) return false;
  out = v == 1 ? 1 : 0;
  return true;
}

// The file's rules line by line; lines that do not parse are left out (and
// counted in bad with their numbers when asked for).
std::vector<PamSessionRule> read_rules(std::FILE* f, std::vector<int>* bad) {
  std::vector<PamSessionRule> rules;
  char line[kLineCap];
  int number = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    ++number;
    // strcspn finds the '\n', or the end when there is none, so the newline is cut either way.
    line[std::strcspn(line, "\n")] = '\0';
    PamSessionRule r;
    if (parse_session_rule(line, r, 5, ':') == 1)
      rules.push_back(r);
    else if (bad != nullptr)
      bad->push_back(number);
  }
  return rules;
}

struct RuleKind {
  const char* tag_get;
  const char* tag_set;
  // refused heads request refusals and failed heads file errors, for get and set alike.
  int get_refused, get_failed, set_refused, set_failed;
  const char* sent;     // DEBUG
  const char* not_sent;
  const char* changed;  // INFO
};

const RuleKind kUserRule{"GET_PAMSM_USER", "SET_PAMSM_USER", 10296, 10297, 10298, 10299,
                         "PAM Session Management Rule for user [%s] is successfully sent.",
                         "Failed to send PAM Session Management Rule for user [%s].",
                         "PAM Session Management Rule for User %s has successfully changed. (Session Count = %d)"};
const RuleKind kGroupRule{"GET_PAMSM_GROUP", "SET_PAMSM_GROUP", 10300, 10301, 10302, 10303,
                          "PAM Session Management Rule for group [%s] is successfully sent.",
                          "Failed to send PAM Session Management Rule for group [%s].",
                          "PAM Session Management Rule for Group %s has successfully changed. (Session Count = %d)"};
// The trailing "%.0s" swallows the name argument that the shared calls pass, so the default texts
// print no name. In changed, the count comes first.
const RuleKind kDefaultRule{"GET_PAMSM_DFLT", "SET_PAMSM_DFLT", 10304, 10305, 10306, 10307,
                            "Default PAM Session Management Rule is successfully sent.%.0s",
                            "Failed to send default PAM Session Management Rule.%.0s",
                            "Default PAM Session Management Rule has successfully changed. (Session Count = %d)%.0s"};

// Every type other than 'u' or 'g', '*' included, maps to the default texts; callers check the
// type with console_type first.
const RuleKind& kind_of(char type) { return type == 'u' ? kUserRule : type == 'g' ? kGroupRule : kDefaultRule; }

// 'u', 'g' or '*' may be asked for or changed here.
bool console_type(char t) { return t == 'u' || t == 'g' || t == '*'; }

int send_service_list(Connection& c, CommandPacket& packet, bool set) {
  const char* tag = set ? "SET_PAMSM_SVCLIST" : "GET_PAMSM_SVCLIST";
  const std::string path = pam_conf_path("service_session.conf");
  if (set) {
    std::string content;
    // Any result but 1, a malformed request included, returns -2 with no reply.
    if (read_continued_request(c, packet, false, content) != 1) return -2;
    if (stat_is_directory(pam_conf_dir().c_str()) != 1) return refuse_missing_dir(c, tag, 10294, pam_conf_dir());
    WriteStep step = WriteStep::kNone;
    if (install_pam_file(path, content, 0600, true, step) != 0)
      return answer_install_failure(c, tag, 10294, 10295, step, path);
    return reply_done(c, tag, "Service list for PAM Session Management is updated.");
  }
  if (stat_is_directory(pam_conf_dir().c_str()) != 1) return refuse_missing_dir(c, tag, 10292, pam_conf_dir());
  bool sent = false;
  // The message numbers are the get titles, as in get_pacl, and the call follows the same
  // sent/result rules.
  const int r = send_pam_file(c, packet.cmd_id, {tag, 10292, 10293}, path, sent);
  if (!sent) return r;
  if (r == 1)
    agent_log(tag, LogLevel::Debug, "Service list for PAM Session Management is successfully sent. [path=%s].",
              log_text(path).c_str());
  else
    agent_log(tag, LogLevel::Error, "Fail to send Service list for PAM Session Management [path=%s].",
              log_text(path).c_str());
  return 1;
}

}  // namespace

// Returns 0 when n is outside 2..5 or the line does not split into n fields, -1 when a field is
// bad, and 1 on success. For example, "u|alice|3|1|0" with n=5 and '|' gives type 'u', name
// "alice", count 3 and flags 1 and 0. "*||2" with n=3 gives name "*" and count 2.
int parse_session_rule(std::string_view line, PamSessionRule& out, int n, char sep) {
  std::string_view f[5];
  if (n < 2 || n > 5 || !split_fields(line, sep, std::span<std::string_view>(f, static_cast<std::size_t>(n)))) return 0;
  PamSessionRule r;
  if (f[0].empty()) return -1;
  r.type = f[0][0];
  if (r.type != 'u' && r.type != 'g' && r.type != 'i' && r.type != '*') return -1;
  if (f[1].size() > kNameMax || !name_ok(f[1])) return -1;
  // Only '*' may have an empty name; it is stored as "*", so the default rule always matches by
  // that name.
  if (f[1].empty() && r.type != '*') return -1;
  r.name = f[1].empty() ? "*" : std::string(f[1]);
  if (n >= 3 && !parse_number(f[2], r.count)) return -1;
  if (n == 5 && (!flag_field(f[3], r.flag1) || !flag_field(f[4], r.flag2))) return -1;
  out = r;
  return 1;
}

std::string format_session_rule_line(const PamSessionRule& r) {
  return format_line(kLineCap, "%c:%s:%d:%d:%d\n", r.type, r.name.c_str(), r.count, r.flag1, r.flag2);
}

// The file form writes the name raw, since name_ok already keeps ':' out of it; the wire form
// passes it through row_field.
std::string format_session_rule_wire(const PamSessionRule& r) {
  return format_line(kLineCap, "%c|%s|%d|%d|%d\n", r.type, row_field(r.name).c_str(), r.count, r.flag1, r.flag2);
}

// Any type but 'u', 'g' or 'i' uses the default file.
std::string session_rule_path(char type) {
  const char* name = type == 'u'   ? "user_session.conf"
                     : type == 'g' ? "group_session.conf"
                     : type == 'i' ? "ip_session.conf"
                                   : "default_session.conf";
  return pam_conf_path(name);
}

// Returns 1 with r replaced by the first rule of that name. It returns 0 with count -1 and both
// flags 0 when the file or the rule is absent, and -1 on a stat or open failure.
int find_session_rule(PamSessionRule& r) {
  const std::string path = session_rule_path(r.type);
  auto reset = [&] {
    r.count = -1;
    r.flag1 = r.flag2 = 0;
  };
  errno = 0;
  const int kind = stat_is_regular(path.c_str());
  if (kind == -1 && errno == ENOENT) {
    reset();
    return 0;
  }
  if (kind != 1) return -1;
  UniqueFile f(std::fopen(path.c_str(), "r"));
  if (!f) {
    agent_log("GET_PAMSM_RULE", LogLevel::Debug, "Fail to open PAM Session Management Rule File [path=%s].",
              log_text(path).c_str());
    return -1;
  }
  char line[kLineCap];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    PamSessionRule held;
    // Unlike read_rules, one unparsable line before the match fails the whole lookup.
    if (parse_session_rule(line, held, 5, ':') != 1) return -1;
    if (held.name != r.name) continue;
    r = held;
    return 1;
  }
  reset();
  return 0;
}

int update_pamsm_rule(const PamSessionRule& r) {
  const std::string path = session_rule_path(r.type);
  // One writer at a time from the read to the rename: a rule another
  // session changes meanwhile is never written over.
  const PfListLock lock(path);
  if (!lock.held()) return -1;
  errno = 0;
  const int kind = stat_is_regular(path.c_str());
  // missing is decided under the lock and picks both the mode and whether a backup is kept.
  const bool missing = kind == -1 && errno == ENOENT;
  if (!missing && kind != 1) return -1;
  std::string content;
  if (r.type == 'u' || r.type == 'g') {
    std::vector<PamSessionRule> rules;
    if (!missing) {
      UniqueFile f(std::fopen(path.c_str(), "r"));
      if (!f) {
        agent_log("UPDATE_PAMSM_RULE", LogLevel::Debug, "Fail to open PAM Session Management Rule File [path=%s].",
                  log_text(path).c_str());
        return -1;
      }
      std::vector<int> bad;
      rules = read_rules(f.get(), &bad);
      for (int n : bad)
        agent_log("UPDATE_PAMSM_RULE", LogLevel::Error,
                  "Invalid Session Management Rule is found at %s (line %d) - ignored.", log_text(path).c_str(), n);
    }
    bool found = false;
    // Every rule with the same name is overwritten, duplicates included; a new name is appended at
    // the end.
    for (PamSessionRule& held : rules) {
      if (held.name != r.name) continue;
      held = r;
      found = true;
    }
    if (!found) rules.push_back(r);
    // A count of -2 deletes: if the file holds "u:alice:3:0:0" and the request is alice with count
    // -2, alice is left out of the rewrite.
    for (const PamSessionRule& held : rules)
      if (held.count != -2) content += format_session_rule_line(held);
  } else {
    // The address and default files hold the one rule sent, whatever its
    // count.
    content = format_session_rule_line(r);
  }
  // A file made because it was missing stays readable by root alone.
  return install_pam_file(path, content, missing ? kNewRuleFileMode : kRuleFileMode, !missing) == 0 ? 1 : -1;
}

int do_get_pamsm_svclist(Connection& c, CommandPacket& p, SessionContext&) { return send_service_list(c, p, false); }
int do_set_pamsm_svclist(Connection& c, CommandPacket& p, SessionContext&) { return send_service_list(c, p, true); }

int do_get_pamsm_rule(Connection& c, CommandPacket& packet, SessionContext&) {
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, "GET_PAMSM_RULE", 10308, AgentError::kRequestEmpty, 0);
  // The first character is the type: '*' skips name parsing and lookup and uses the name "*".
  if (!console_type(text[0])) return refuse_request(c, "GET_PAMSM_RULE", 10308, AgentError::kBadRequestFormat, 0);
  const RuleKind& k = kind_of(text[0]);
  PamSessionRule r;
  r.type = text[0];
  r.name = "*";
  if (r.type != '*') {
    // u and g take two '|' fields such as "u|alice". A refused user line is logged under the
    // generic tag, a group line under its own.
    if (parse_session_rule(first_line(text), r, 2, '|') != 1)
      return refuse_request(c, r.type == 'u' ? "GET_PAMSM_RULE" : k.tag_get, k.get_refused,
                            AgentError::kInvalidInquiry, 0);
    // A rule is served only for a name the account or group database knows.
    const bool known = r.type == 'u' ? account_by_name(r.name).has_value() : group_by_name(r.name).has_value();
    if (!known) {
      const ReplyText t = message_reply(k.get_refused);
      const ReplyText why = agent_error_reply(
          static_cast<int>(r.type == 'u' ? AgentError::kSystemUserNotFound : AgentError::kSystemGroupNotFound));
      agent_log(k.tag_get, LogLevel::Debug, r.type == 'u' ? "%s - %s [User=%s]." : "%s - %s [Group=%s].", t.en,
                why.en, log_text(r.name).c_str());
      send_message(c, "%s\n - %s.", t.local, why.local);
      return 0;
    }
  }
  const int found = find_session_rule(r);
  // A missing file or rule gives an empty reply, not a refusal.
  if (found == 0) return send_empty_reply(c, packet.cmd_id);
  if (found < 0) {
    const int code = errno;
    const ReplyText t = message_reply(k.get_failed);
    const ReplyText why = agent_error_reply(code);
    if (r.type == '*')
      agent_log(k.tag_get, LogLevel::Error, "%s - %s.", t.en, why.en);
    else
      agent_log(k.tag_get, LogLevel::Error, r.type == 'u' ? "%s - %s [User=%s]." : "%s - %s [Group=%s].", t.en,
                why.en, log_text(r.name).c_str());
    send_message(c, "%s\n - %s.", t.local, why.local);
    return -1;
  }
  const std::string name = log_text(r.name);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // A failed send is answered with the not_sent text and still returns 1.
  if (send_single_record(c, packet.cmd_id, format_session_rule_wire(r)) != 1) {
    agent_log(k.tag_get, LogLevel::Error, k.not_sent, name.c_str());
    send_message(c, k.not_sent, name.c_str());
    return 1;
  }
  agent_log(k.tag_get, LogLevel::Debug, k.sent, name.c_str());
#pragma GCC diagnostic pop
  // The FIN follows only once the console acknowledges the record.
  if (wait_ack(c) != 1) {
    send_message(c, "%s", message_text_session(msg::kAckMissing));
    return 0;
  }
  send_fin(c);
  return 1;
}

int do_set_pamsm_rule(Connection& c, CommandPacket& packet, SessionContext&) {
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, "SET_PAMSM_RULE", 10309, AgentError::kRequestEmpty, 0);
  if (!console_type(text[0])) return refuse_request(c, "SET_PAMSM_RULE", 10309, AgentError::kBadRequestFormat, 0);
  const RuleKind& k = kind_of(text[0]);
  PamSessionRule r;
  // Takes the five '|' fields, e.g. "g|staff|10|1|0".
  if (parse_session_rule(first_line(text), r, 5, '|') != 1)
    return refuse_request(c, k.tag_set, k.set_refused, AgentError::kRequestEmpty, 0);
  // errno is saved at once, before the message lookups and logging.
  if (update_pamsm_rule(r) != 1) {
    const int code = errno;
    const ReplyText t = message_reply(k.set_failed);
    const ReplyText why = agent_error_reply(code);
    agent_log(k.tag_set, LogLevel::Error, "%s - %s.", t.en, why.en);
    send_message(c, "%s\n - %s.", t.local, why.local);
    return -1;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // For '*' the count fills the first %d, and "" is swallowed by the trailing "%.0s".
  if (r.type == '*')
    agent_log(k.tag_set, LogLevel::Info, k.changed, r.count, "");
  else
    agent_log(k.tag_set, LogLevel::Info, k.changed, log_text(r.name).c_str(), r.count);
#pragma GCC diagnostic pop
  send_fin(c);
  return 1;
}

int do_get_pamsm_ip(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_PAMSM_RULE";
  constexpr int kTitle = 10337;
  const std::string path = session_rule_path('i');
  errno = 0;
  const int kind = stat_is_regular(path.c_str());
  // A missing file gives an empty reply; the send result becomes 1 or 0.
  if (kind == -1 && errno == ENOENT) return send_empty_reply(c, packet.cmd_id) == 1 ? 1 : 0;
  // Only a regular file is opened; a stat error or another kind of path gets the title message
  // alone, with no log line.
  UniqueFile f(kind == 1 ? std::fopen(path.c_str(), "r") : nullptr);
  if (!f) {
    if (kind == 1)
      agent_log(kTag, LogLevel::Debug, "Fail to open PAM Session Management Rule File [path=%s].",
                log_text(path).c_str());
    send_message(c, "%s.", message_text_session(kTitle));
    return -1;
  }
  std::vector<int> bad;
  const std::vector<PamSessionRule> rules = read_rules(f.get(), &bad);
  // Bad lines are logged with their numbers and left out; the good rules are still sent.
  for (int n : bad) agent_log(kTag, LogLevel::Error, "Invalid PAM Session Management Rule is found at line %d.", n);
  if (rules.empty()) return send_empty_reply(c, packet.cmd_id) == 1 ? 1 : 0;
  ListReply reply(c, packet.cmd_id);
  int r = 1;
  // Adding stops at the first result other than 1, and finish runs only if every add succeeded.
  for (std::size_t i = 0; r == 1 && i < rules.size(); ++i) r = reply.add(format_session_rule_wire(rules[i]));
  if (r == 1) r = reply.finish();
  if (r == 1) {
    agent_log("GET_PAMSM_IP", LogLevel::Debug, "IP based PAM Session Management Rule entry is successfully sent.");
    return 1;
  }
  agent_log("GET_PAMSM_IP", LogLevel::Error, "Failed to send IP based PAM Session Management Rule entry.");
  // A result of 0 passes through as 0; any other failure gives -1.
  return r == 0 ? 0 : -1;
}

int do_set_pamsm_ip(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "SET_PAMSM_IP";
  std::vector<std::string> fragments;
  const int got = read_request_fragments(c, packet, true, fragments);
  // A read failure returns -2 with no reply.
  if (got < 0) return -2;
  if (got == 0) {
    // A NUL inside a fragment is a rule set that cannot be parsed whole.
    agent_log(kTag, LogLevel::Error, "%s - Session Management ruleset parsing error (invalid ruleset is found).",
              message_text_en(10338));
    send_message(c, "%s.", message_text_session(10338));
    return 0;
  }
  std::string content;
  bool invalid = false;
  // Each fragment is read up to its first empty line.
  for (const std::string& fragment : fragments) {
    for (std::string_view rest = fragment; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (line.empty()) break;
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      PamSessionRule r;
      // Each rule takes three '|' fields. Every bad line is logged before the set is refused, and
      // nothing is written.
      if (parse_session_rule(line, r, 3, '|') != 1) {
        agent_log(kTag, LogLevel::Error, "Fail to parse Session Management ruleset [%s].", log_text(line).c_str());
        invalid = true;
        continue;
      }
      // Rules are stored in the file form, with the flags parse_session_rule left untouched.
      content += format_session_rule_line(r);
    }
  }
  if (invalid) {
    agent_log(kTag, LogLevel::Error, "%s - Session Management ruleset parsing error (invalid ruleset is found).",
              message_text_en(10338));
    send_message(c, "%s.", message_text_session(10338));
    return 0;
  }
  const std::string path = session_rule_path('i');
  errno = 0;
  // A backup is kept only when a regular file already exists.
  const bool keep_old = stat_is_regular(path.c_str()) == 1;
  WriteStep step = WriteStep::kNone;
  // The file is written read-only whether it is new or replaced.
  if (install_pam_file(path, content, kRuleFileMode, keep_old, step) != 0) {
    // A temporary file that was not created (or a lock not obtained) is reported under 10338;
    // every later step under 10339. Both return 0.
    if (step == WriteStep::kCreate) {
      agent_log(kTag, LogLevel::Error, "%s - Fail to create temporary file for writing.", message_text_en(10338));
      send_message(c, "%s.", message_text_session(10338));
    } else {
      agent_log(kTag, LogLevel::Error, "%s - Session Management ruleset file save error.", message_text_en(10339));
      send_message(c, "%s.", message_text_session(10339));
    }
    return 0;
  }
  return reply_done(c, kTag, "IP based Session Management ruleset has changed.");
}

}  // namespace kv
