/*
 * Decides whether a console may connect by reading the allow and deny files afresh into two
 * process-wide tables and matching the console's role, user name and dotted IPv4 address against
 * them. load_acl_file fills one table line by line: ROLE lines become role bits, other lines are
 * kept as raw rule text. Rules are parsed only while matching, so a bad rule is found and logged
 * at match time, not at load. check_connection_acl loads both tables before acl_decide reads them,
 * and each load empties its table first, so the tables always hold the files as last read.
 */
#include "core/connacl.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "core/agentlog.h"
#include "core/config.h"
#include "core/messages.h"
#include "kv/fileutil.h"
#include "kv/textutil.h"

namespace kv {
namespace {

// File names under the etc directory of kv_root; the same names appear in every log line about
// these files.
constexpr char kAllowName[] = "kvad.allow";
constexpr char kDenyName[] = "kvad.deny";
// Stripped only from the start of a line; the end of a rule keeps everything before its newline.
constexpr char kLineSpace[] = " \t\r\n";
// Commas and blanks both split, so "alice, bob" and "alice bob" give the same two user tokens.
constexpr char kFieldSeparators[] = ", \t";

// Written only by load_acl_file and read by the matching functions through acl_table.
ConnAclTable g_allow;
ConnAclTable g_deny;

// Any value other than kAclAllow names the deny file, the same choice acl_table makes.
const char* file_name(int which) { return which == kAclAllow ? kAllowName : kDenyName; }

// With an empty kv_root no path is built; load_acl_file turns the empty result into kNoRootDir.
std::string file_path(int which) {
  const std::string& root = agent_config().kv_root;
  if (root.empty()) return {};
  return root + "/etc/" + file_name(which);
}

// A substring search, so "ROLE: SO, MU" gives kAclRoleSO | kAclRoleMU = 5. Only all-upper or
// all-lower spellings are found, and ALL or all anywhere in the text gives all three bits at once.
uint32_t role_bits_of(const char* text) {
  if (std::strstr(text, "ALL") != nullptr || std::strstr(text, "all") != nullptr) return kAclRoleAll;
  uint32_t bits = 0;
  if (std::strstr(text, "SO") != nullptr || std::strstr(text, "so") != nullptr) bits |= kAclRoleSO;
  if (std::strstr(text, "SA") != nullptr || std::strstr(text, "sa") != nullptr) bits |= kAclRoleSA;
  if (std::strstr(text, "MU") != nullptr || std::strstr(text, "mu") != nullptr) bits |= kAclRoleMU;
  return bits;
}

// One piece of a line, as fgets would read it (at most size - 1 bytes, the
// newline included), with its length counted from the bytes read: a NUL
// inside the line must not hide how long it is. 0 at the end of the file.
std::size_t read_piece(std::FILE* f, char* buf, std::size_t size) {
  std::size_t n = 0;
  // Stops one byte short of size to leave room for the NUL: a 128-byte buffer takes at most 127
  // bytes.
  while (n + 1 < size) {
    const int c = std::getc(f);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n;
}

// Reads what is left of a line the buffer could not hold, so that its tail
// is never taken for a line of its own. false on a read error.
bool skip_rest_of_line(std::FILE* f) {
  int c;
  while ((c = std::getc(f)) != EOF)
    if (c == '\n') return true;
  // Reaching the end of the file without a newline is not an error; only a read error gives false.
  return std::ferror(f) == 0;
}

// Splits s in place at any of the separators; empty pieces are skipped.
std::vector<char*> split_tokens(char* s) {
  // strtok_r writes NULs into s, so the returned pointers stay valid only as long as s. The
  // position lives in save, not in hidden static state.
  std::vector<char*> out;
  char* save = nullptr;
  for (char* t = ::strtok_r(s, kFieldSeparators, &save); t != nullptr; t = ::strtok_r(nullptr, kFieldSeparators, &save))
    out.push_back(t);
  return out;
}

// Matches one address token against the console. "ALL" in any case matches even when the console's
// address is unknown. A dotted quad must equal console_net exactly, both in network byte order.
// Tokens with '/' or '-' are turned into bounds in host byte order. Any other token sets invalid,
// logs the whole rule and does not match.
bool address_matches(const char* token, int64_t console_net, const char* fname, const char* rule, bool& invalid) {
  invalid = false;
  if (::strcasecmp(token, "ALL") == 0) return true;
  int64_t a = parse_ipv4(token);
  // A parsed address is never -1, so an unknown console address never equals one.
  if (a != -1) return a == console_net;
  uint32_t low = 0, high = 0;
  int ok = 0;
  // A token that holds both '/' and '-' is read as a CIDR block.
  if (std::strchr(token, '/') != nullptr)
    ok = parse_ip_cidr(token, low, high);
  else if (std::strchr(token, '-') != nullptr)
    ok = parse_ip_range(token, low, high);
  if (ok != 1) {
    invalid = true;
    agent_log("ACL_MATCH", LogLevel::Error, "Invalid IP address is found in %s : %s. [ignored]", fname, rule);
    return false;
  }
  // This test comes after the validity check, so bad range tokens are still logged when the
  // console's address is unknown.
  if (console_net == -1) return false;
  uint32_t host = ntohl(static_cast<uint32_t>(console_net));
  return host >= low && host <= high;
}

}  // namespace

ConnAclTable& acl_table(int which) { return which == kAclAllow ? g_allow : g_deny; }

int load_acl_file(int which) {
  ConnAclTable& t = acl_table(which);
  // Emptied before the path is built, so a missing root, a missing file or an open failure each
  // leave the table empty.
  t = ConnAclTable{};
  const std::string path = file_path(which);
  if (path.empty()) return agent_err_set(AgentError::kNoRootDir);
  // fclose runs on every return path, including the read-error branch.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(fopen_regular(path.c_str()), std::fclose);
  // An absent file is not an error and reads as an empty table. Any other open failure gives -1
  // with errno.
  if (!f) return errno == ENOENT ? 1 : -1;

  char buf[kAclLineMax];
  while (true) {
    const std::size_t len = read_piece(f.get(), buf, sizeof buf);
    // A length of 0 comes only at the end of the file or on a read error; ferror after the loop
    // tells them apart.
    if (len == 0) break;
    const bool has_newline = len > 0 && buf[len - 1] == '\n';
    // A piece that filled the buffer without its newline: the rest of that
    // line is dropped here, whatever kind of line it was.
    const bool cut = !has_newline && len == sizeof buf - 1;
    // When the rest of a cut line cannot be read, reading stops and the ferror branch discards the
    // table.
    if (cut && !skip_rest_of_line(f.get())) break;

    // Checked before the line is looked at. Once 50 rules are held, the next line of any kind,
    // even a comment, ends reading with this log. ROLE lines do not count towards the 50.
    if (static_cast<int>(t.rules.size()) >= kConnAclMaxRules) {
      agent_log("READ_ACL_TABLE", LogLevel::Error, "ACL rules are too numerous (MAX. 50).");
      break;
    }
    const char* line = buf + std::strspn(buf, kLineSpace);
    // Blank lines, lines of white space only, and lines whose first visible character is '#' are
    // skipped.
    if (*line == '\0' || *line == '#') continue;
    // The prefix match ignores case. Bits from several ROLE lines add up, and a cut ROLE line
    // still counts with what was read of it.
    if (::strncasecmp(line, "ROLE:", 5) == 0) {
      t.role_bits |= role_bits_of(line + 5);
      continue;
    }
    // Reached by a cut line or by a last line without a newline; both are logged and dropped.
    if (!has_newline) {
      agent_log("READ_ACL_TABLE", LogLevel::Error, "Missing newline or line is too long (MAX. 128). - ignored");
      agent_log("READ_ACL_TABLE", LogLevel::Error, "%s : %s", file_name(which), line);
      continue;
    }
    // The text up to the newline, or up to a NUL before it.
    const char* newline = buf + len - 1;
    // For "  alice : ALL\n" the rule kept is "alice : ALL"; a NUL inside the line ends the rule
    // there.
    std::string rule(line, strnlen(line, static_cast<std::size_t>(newline - line)));
    t.rules.push_back(std::move(rule));
  }
  if (std::ferror(f.get()) != 0) {
    // Whatever was read of a file that fails midway counts for nothing.
    const int e = errno != 0 ? errno : EIO;
    t = ConnAclTable{};
    errno = e;
    return -1;
  }
  return 1;
}

// Any role value other than 1, 2 or 3 gives 0.
int acl_role_listed(int which, int role) {
  const uint32_t bits = acl_table(which).role_bits;
  switch (role) {
    case 3: return (bits & kAclRoleSO) != 0 ? 1 : 0;
    case 2: return (bits & kAclRoleSA) != 0 ? 1 : 0;
    case 1: return (bits & kAclRoleMU) != 0 ? 1 : 0;
    default: return 0;
  }
}

int acl_file_matches(int which, const char* user, const char* address) {
  const ConnAclTable& t = acl_table(which);
  // An empty table never matches, so an absent file never matches.
  if (t.rules.empty()) return 0;
  const char* fname = file_name(which);
  // A null or malformed address gives -1, so only "ALL" address tokens can match it.
  const int64_t console_net = parse_ipv4(address != nullptr ? address : "");
  const char* who = user != nullptr ? user : "";
  for (const std::string& rule : t.rules) {
    // Tokenizing writes NULs into the text, so it works on a copy and keeps the rule intact for
    // log lines.
    std::string copy = rule;
    const std::size_t colon = copy.find(':');
    // A rule with no colon, or nothing after its first colon such as "alice:", is logged and
    // skipped.
    if (colon == std::string::npos || colon + 1 == copy.size()) {
      agent_log("ACL_MATCH", LogLevel::Error, "Invalid role is found in %s : %s. [ignored]", fname, rule.c_str());
      continue;
    }
    copy[colon] = '\0';
    bool user_match = false;
    // A null user becomes "", which no non-empty token equals, so only an "ALL" user token matches
    // it.
    for (char* u : split_tokens(copy.data()))
      if (::strcasecmp(u, "ALL") == 0 || ::strcasecmp(u, who) == 0) {
        user_match = true;
        break;
      }
    if (!user_match) continue;
    // The address tokens start after the first colon. The first matching token returns at once, so
    // later tokens and rules are not checked or logged.
    for (char* a : split_tokens(copy.data() + colon + 1)) {
      bool invalid = false;
      if (address_matches(a, console_net, fname, rule.c_str(), invalid)) return 1;
    }
  }
  return 0;
}

// With neither file present, both tables are empty, so A, D, a and d are all false and (false ||
// true) && (false || true) gives 1.
int acl_decide(int role, const char* user, const char* address) {
  const bool A = acl_role_listed(kAclAllow, role) == 1;
  const bool D = acl_role_listed(kAclDeny, role) == 1;
  const bool a = acl_file_matches(kAclAllow, user, address) == 1;
  const bool d = acl_file_matches(kAclDeny, user, address) == 1;
  return (A || !D) && (a || !d) ? 1 : 0;
}

int check_connection_acl(int role, const char* user, const char* address) {
  // An unreadable allow file is only logged. Its table is left empty, so it counts as an absent
  // file.
  if (load_acl_file(kAclAllow) == -1)
    agent_log("Kvad", LogLevel::Error, "Error on reading %s : %s.", kAllowName, error_text_en(AgentCode::from_errno()));
  bool deny_unreadable = false;
  if (load_acl_file(kAclDeny) == -1) {
    agent_log("Kvad", LogLevel::Error, "Error on reading %s : %s.", kDenyName, error_text_en(AgentCode::from_errno()));
    deny_unreadable = true;
  }
  // The decision is still computed when the deny file is unreadable, so matching logs its bad
  // rules before the refusal.
  const int decision = acl_decide(role, user, address);
  if (deny_unreadable) {
    // The deny rules are unknown, so nobody can be shown not to be denied.
    agent_log("Kvad", LogLevel::Error, "Connection is refused : %s cannot be read.", kDenyName);
    return 0;
  }
  return decision;
}

int64_t parse_ipv4(const char* text) {
  // Null and empty text give -1.
  if (text == nullptr || *text == '\0') return -1;
  int parts = 0;
  bool in_part = false;
  // Counts the parts between dots. "1..2.3" fails at the second dot and "1.2.3." fails the test
  // after the loop. inet_addr then checks each part's digits by its own rules, which also take
  // octal and hex forms.
  for (const char* p = text; *p; ++p) {
    if (*p == '.') {
      if (!in_part) return -1;
      in_part = false;
    } else if (!in_part) {
      in_part = true;
      ++parts;
    }
  }
  if (!in_part || parts != 4) return -1;
  const in_addr_t a = ::inet_addr(text);
  if (a == INADDR_NONE) return -1;
  return static_cast<int64_t>(a);
}

int parse_ip_range(const char* text, uint32_t& low, uint32_t& high) {
  if (text == nullptr) return 0;
  std::string_view rest(text);
  std::string_view parts[4];
  // Takes the first three dot-separated parts. Any further dots stay in the last part and make
  // parse_ipv4 refuse the bound later.
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return 0;
    parts[i] = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
    // A trailing dot such as "1.2.3." is refused here.
    if (rest.empty()) return 0;
  }
  parts[3] = rest;
  std::string lo_text, hi_text;
  bool ranged = false;
  for (int i = 0; i < 4; ++i) {
    std::string_view lo = parts[i], hi = parts[i];
    const std::size_t dash = parts[i].find('-');
    if (dash != std::string_view::npos) {
      // Only one part may hold a dash; "1.2-3.4-5.6" is refused.
      if (ranged) return 0;
      ranged = true;
      lo = parts[i].substr(0, dash);
      hi = parts[i].substr(dash + 1);
      // An empty upper bound is refused here; an empty lower bound yields text with an empty part,
      // which parse_ipv4 refuses.
      if (hi.empty()) return 0;
    }
    if (i > 0) {
      lo_text += '.';
      hi_text += '.';
    }
    lo_text += lo;
    hi_text += hi;
  }
  if (lo_text.size() > 31 || hi_text.size() > 31) return 0;
  const int64_t l = parse_ipv4(lo_text.c_str());
  const int64_t h = parse_ipv4(hi_text.c_str());
  if (l == -1 || h == -1) return 0;
  low = ntohl(static_cast<uint32_t>(l));
  high = ntohl(static_cast<uint32_t>(h));
  if (high < low) std::swap(low, high);
  return 1;
}

int parse_ip_cidr(const char* text, uint32_t& low, uint32_t& high) {
  if (text == nullptr) return 0;
  const char* slash = std::strchr(text, '/');
  // "a.b.c.d/" with nothing after the slash is refused.
  if (slash == nullptr || slash[1] == '\0') return 0;
  const std::string addr_text(text, static_cast<std::size_t>(slash - text));
  const int64_t a = parse_ipv4(addr_text.c_str());
  if (a == -1) return 0;
  // Only 1-32: a prefix of 0 (or a sign, or junk) would otherwise stand for
  // every address without saying so; "ALL" says it.
  if (is_all_digits(slash + 1) != 1) return 0;
  const int prefix = parse_decimal(slash + 1);
  if (prefix < 1 || prefix > 32) return 0;
  const uint32_t host = ntohl(static_cast<uint32_t>(a));
  // /32 stands for the address itself; the network-plus-one to broadcast-minus-one rule would give
  // no hosts.
  if (prefix == 32) {
    low = high = host;
    return 1;
  }
  // Because the prefix is at least 1, the shift stays below 32; a shift by 32 on a 32-bit value is
  // undefined in C++.
  const uint32_t mask = ~0u << (32 - prefix);
  const uint32_t network = host & mask;
  const uint32_t broadcast = network | ~mask;
  low = network + 1;
  high = broadcast - 1;
  return 1;
}

}  // namespace kv
