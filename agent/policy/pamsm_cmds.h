// The PAM login-session limits: rules of one user, group, address or the
// default, kept one per line in the rule files the suite's PAM module reads,
// and the service list of the session management.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kv {

[[nodiscard]] int do_get_pamsm_svclist(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_pamsm_svclist(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_pamsm_rule(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_pamsm_rule(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_pamsm_ip(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_pamsm_ip(Connection& c, CommandPacket& packet, SessionContext& ctx);

struct PamSessionRule {
  char type = 0;     // 'u' user, 'g' group, 'i' address, '*' default
  std::string name;  // at most 256 characters; "*" for a default given without one
  int32_t count = -1;  // -1 no rule; -2 in a change: delete it
  int32_t flag1 = 0;
  int32_t flag2 = 0;
};

// Splits line at sep into n (2, 3 or 5) fields: 1 parsed, -1 invalid (also a
// name holding ':' or a control character, which the rule files cannot
// carry), 0 fewer fields.
[[nodiscard]] int parse_session_rule(std::string_view line, PamSessionRule& out, int n, char sep);
std::string format_session_rule_line(const PamSessionRule& r);  // "%c:%s:%d:%d:%d\n"
std::string format_session_rule_wire(const PamSessionRule& r);  // "%c|%s|%d|%d|%d\n"
// The rule file of a type.
std::string session_rule_path(char type);
// Fills r (type and name set) from its file: 1 found; 0 none (r reset); -1 a
// file error or a line that does not parse.
[[nodiscard]] int find_session_rule(PamSessionRule& r);
// Writes one rule into its type's file (user and group: replaced, appended
// or, with count -2, removed; the others: the file holds it alone). 1, -1.
[[nodiscard]] int update_pamsm_rule(const PamSessionRule& r);

}  // namespace kv
