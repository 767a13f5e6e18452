/*
 * Parses one ipf-style filter rule line into an IpfRule. The line is first split into at most 30
 * blank-separated words. A Parser then walks them in a fixed order (optional @position, action,
 * direction, log, quick, on, tos, proto, all or from/to, flags, with, icmp-type, keep, head), each
 * clause consuming its words through take() and setting fields and flag bits of the rule. Any word
 * out of place fails the whole line. IpfParse returns one module-wide rule that each call resets,
 * and host names resolve through a lookup that ipf_set_host_lookup can replace.
 */
#include "firewall/ipfparse.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/agentlog.h"

namespace kv {
namespace {

// strnlen stops here, so any characters past this count are ignored.
constexpr std::size_t kLineMax = 511;
// Words past the 30th are never read. A longer line is judged on its first 30 words only, so the
// check for unknown trailing words does not see the rest.
constexpr int kWordsMax = 30;
// Interface fields are 16 bytes, so this limit always leaves a NUL terminator.
constexpr std::size_t kIfNameMax = 15;
constexpr const char* kTag = "IpfParse";

struct NameValue {
  const char* name;
  int value;
};

// Priority names are matched case-sensitively by the level option. The value is ORed with a
// facility's value to form log_level.
constexpr NameValue kPriorities[] = {{"emerg", 0}, {"alert", 1},  {"crit", 2}, {"err", 3},
                                     {"warn", 4},  {"notice", 5}, {"info", 6}, {"debug", 7}};
// Facility values are combined with a priority by OR. table_value returns the first entry whose
// name matches.
constexpr NameValue kFacilities[] = {
    {"kern", 0},     {"user", 8},     {"mail", 16},    {"daemon", 24},  {"auth", 32},    {"syslog", 40},
    {"lpr", 48},     {"news", 56},    {"uucp", 64},    {"cron", 72},    {"ftp", 88},     {"authpriv", 80},
    {"local0", 128}, {"local1", 136}, {"local2", 144}, {"local3", 152}, {"local4", 160}, {"local5", 168},
    {"local6", 176}, {"local7", 184}, {"cron", 120}};
// ICMP types by position; positions without a name are empty.
constexpr const char* kIcmpTypes[] = {"echorep", "",       "",         "unreach",   "squench", "redir",
                                      "",        "",       "echo",     "routerad",  "routersol", "timex",
                                      "paramprob", "timest", "timestrep", "inforeq", "inforep", "maskreq",
                                      "maskrep"};
// An ICMP code name stands for its index here. icmp_code compares only as many characters as the
// shorter of the word and the name has, so "net" gives 0.
constexpr const char* kIcmpCodes[] = {"net-unr",    "host-unr",    "proto-unr", "port-unr",     "needfrag",
                                      "srcfail",    "net-unk",     "host-unk",  "isolate",      "net-prohib",
                                      "host-prohib", "net-tos",    "host-tos",  "filter-prohib", "host-preced",
                                      "preced-cutoff"};
// Names accepted by "with opt", with their option bits; sec and sec-class share a bit.
constexpr NameValue kIpOptions[] = {
    {"nop", 0x1},      {"rr", 0x2},      {"zsu", 0x4},        {"mtup", 0x8},       {"mtur", 0x10},
    {"encode", 0x20},  {"ts", 0x40},     {"tr", 0x80},        {"sec", 0x100},      {"sec-class", 0x100},
    {"lsrr", 0x200},   {"e-sec", 0x400}, {"cipso", 0x800},    {"satid", 0x1000},   {"ssrr", 0x2000},
    {"addext", 0x4000}, {"visa", 0x8000}, {"imitd", 0x10000}, {"eip", 0x20000},    {"finn", 0x40000}};
// Class names read after sec-class, ORed into secclass.
constexpr NameValue kSecClasses[] = {{"reserv-4", 0x1}, {"topsecret", 0x2}, {"secret", 0x4},   {"reserv-3", 0x8},
                                     {"confid", 0x10},  {"unclass", 0x20},  {"reserv-2", 0x40}, {"reserv-1", 0x80}};
// A letter's position is its flag bit: F is bit 0 and S is bit 1, so "SA" gives 0x12.
constexpr char kTcpFlagLetters[] = "FSRPAUEC";

struct PortOp {
  const char* word;
  const char* symbol;
  int code;
};
// Each comparison may be written as a word or as a symbol. The code is stored in sport_cmp or
// dport_cmp; ranges use 7 and 8 instead (see ports).
constexpr PortOp kPortOps[] = {{"eq", "=", 1}, {"ne", "!=", 2}, {"lt", "<", 3},
                               {"gt", ">", 4}, {"le", "<=", 5}, {"ge", ">=", 6}};

// Takes the first IPv4 address getaddrinfo returns, stored in network byte order. Returns 1 on
// success, 0 on failure.
int default_host_lookup(const char* name, uint32_t* addr) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  *addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return 1;
}

// Every host name goes through this pointer, which ipf_set_host_lookup replaces.
IpfHostLookup g_host_lookup = default_host_lookup;

bool eq_nocase(std::string_view a, const char* b) {
  // Sizes are compared first, so a word that only begins with b does not match.
  return a.size() == std::strlen(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
}
bool starts_nocase(std::string_view a, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return a.size() >= n && ::strncasecmp(a.data(), prefix, n) == 0;
}

// A whole decimal number within [0, max].
std::optional<uint64_t> whole_number(std::string_view text, uint64_t max) {
  // More than 20 digits is refused up front. Checking v against max after each digit keeps v far
  // below the uint64_t limit; for example "256" with max 255 fails at its third digit.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// A number in any C base (0x.., 0.., decimal), whole text, within [0, max].
std::optional<uint64_t> c_number(std::string_view text, uint64_t max) {
  // A sign is refused because strtoull would accept a leading minus and negate the value. Base 0
  // reads 0x1F, 017 and 15 alike, and end must reach the string's end, so trailing letters fail.
  if (text.empty() || text.size() > 24 || text[0] == '-' || text[0] == '+') return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v > max) return std::nullopt;
  return v;
}

// Linear search that returns the first matching entry. exact_case is used for log levels; option
// and class names ignore case.
std::optional<int> table_value(std::string_view name, const NameValue* table, std::size_t n, bool exact_case) {
  for (std::size_t i = 0; i < n; ++i) {
    const bool match = exact_case ? name == table[i].name : eq_nocase(name, table[i].name);
    if (match) return table[i].value;
  }
  return std::nullopt;
}

std::optional<int> icmp_code(std::string_view word) {
  // A number from 0 to 255 is taken as it stands; otherwise the word is the index of the first
  // name that matches as a prefix.
  if (auto n = whole_number(word, 255)) return static_cast<int>(*n);
  for (std::size_t i = 0; i < std::size(kIcmpCodes); ++i) {
    const std::size_t len = std::min(word.size(), std::strlen(kIcmpCodes[i]));
    if (::strncasecmp(word.data(), kIcmpCodes[i], len) == 0) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::optional<int> icmp_type(std::string_view word) {
  // Names must match whole, ignoring case. Empty positions are skipped so they can never match;
  // "echo" gives 8.
  if (auto n = whole_number(word, 255)) return static_cast<int>(*n);
  for (std::size_t i = 0; i < std::size(kIcmpTypes); ++i)
    if (kIcmpTypes[i][0] != '\0' && eq_nocase(word, kIcmpTypes[i])) return static_cast<int>(i);
  return std::nullopt;
}

bool copy_ifname(std::string_view name, char (&dst)[16]) {
  // An empty name or one over 15 characters fails and leaves dst untouched. Otherwise the field is
  // zero-filled first, so it is always NUL-terminated.
  if (name.empty() || name.size() > kIfNameMax) return false;
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, name.data(), name.size());
  return true;
}

void set_star(char (&dst)[16]) {
  std::memset(dst, 0, sizeof dst);
  dst[0] = '*';
}

// IF or IF,IF2 into two fields; the second is "*" when not given.
bool two_ifnames(std::string_view word, char (&a)[16], char (&b)[16]) {
  // The word is split at the first comma, and an empty side fails: "eth0," is refused, while
  // "eth0" alone gives eth0 and "*".
  const std::size_t comma = word.find(',');
  if (comma == std::string_view::npos) {
    if (!copy_ifname(word, a)) return false;
    set_star(b);
    return true;
  }
  return copy_ifname(word.substr(0, comma), a) && copy_ifname(word.substr(comma + 1), b);
}

uint32_t prefix_mask(uint64_t bits) {
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined. 24 gives 0xFFFFFF00
  // before htonl, and 32 or more gives all ones.
  if (bits == 0) return 0;
  return htonl(bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1u));
}

// Parses one line. It holds the line's words as views into text_, a cursor i_, and clause state
// that later clauses check; a new instance is made per line.
class Parser {
 public:
  Parser(IpfRule& r, int line_no) : r_(r), line_no_(line_no) {}

  bool run(const char* line);

 private:
  bool more() const { return i_ < n_; }
  std::string_view word() const { return more() ? words_[i_] : std::string_view(); }
  // 0x180 is return-icmp-as-dest, which shares the return-rst bit.
  bool return_rst() const { return (r_.flags & kIpfReturnIcmpAsDest) == kIpfReturnRst; }
  bool at(const char* kw) const { return more() && eq_nocase(words_[i_], kw); }
  // Past the last word, take and word return an empty view. Clauses that do not check more() then
  // fail in their own validation of that empty word.
  std::string_view take() { return more() ? words_[i_++] : std::string_view(); }

  // The line number is always the first argument, so every format begins with %d.
  void warn(const char* fmt, auto... args) {
    agent_log(kTag, LogLevel::Warn, fmt, line_no_, args...);
  }

  bool action();
  bool return_icmp_code(std::string_view rest);
  bool log_options();
  bool on_clause();
  bool target(IpfTarget& t);
  bool host(std::string_view word, uint8_t (&addr)[16], uint8_t (&mask)[16]);
  bool side(bool source);
  bool ports(bool source);
  std::optional<uint16_t> port(std::string_view word);
  bool proto_clause();
  bool flags_clause();
  bool with_clause();
  bool opt_list(bool negate);
  bool icmp_clause();
  bool keep_clause();
  bool head_clause();

  IpfRule& r_;
  int line_no_;
  std::array<std::string_view, kWordsMax> words_{};
  int n_ = 0;
  int i_ = 0;
  std::string text_;
  // The protocol word as written, used by port() to look up service names.
  std::string proto_word_;
  // Set by the skip action; quick and head are then refused.
  bool is_skip_ = false;
  // Set once a flags clause is seen; "with short" is then refused.
  bool has_flags_ = false;
  // Set when the on clause's interface was the line's last word.
  bool on_ends_rule_ = false;
};

bool Parser::run(const char* line) {
  // The copy keeps the word views valid for the parser's whole life. \b counts as a blank along
  // with space, tab, CR and LF.
  text_.assign(line, ::strnlen(line, kLineMax));
  std::size_t p = 0;
  constexpr const char* kBlanks = " \b\t\r\n";
  while (n_ < kWordsMax) {
    p = text_.find_first_not_of(kBlanks, p);
    if (p == std::string::npos) break;
    std::size_t e = text_.find_first_of(kBlanks, p);
    if (e == std::string::npos) e = text_.size();
    words_[static_cast<std::size_t>(n_++)] = std::string_view(text_).substr(p, e - p);
    p = e;
  }
  // At least an action and a direction are needed.
  if (n_ < 2) return false;

  // log_level keeps 0xFFFF when no level option is given. proto and with only add bits to these
  // props defaults.
  r_.log_level = 0xFFFF;
  r_.props = 4;
  r_.props_mask = 0xF;

  if (word().starts_with('@')) {
    // "@N" stores N+1, so "@0" gives position 1. The bound 0x7FFFFFFE keeps N+1 within int32_t.
    auto n = whole_number(take().substr(1), 0x7FFFFFFE);
    if (!n) return false;
    r_.position = static_cast<int32_t>(*n + 1);
  }
  if (!action()) return false;

  // Direction: the next word, whatever it is.
  if (!more()) return false;
  const std::string_view dir = take();
  // A word other than "in" or "out" sets no direction bit but is still consumed.
  if (eq_nocase(dir, "in")) {
    r_.flags |= kIpfIn;
  } else if (eq_nocase(dir, "out")) {
    // An out rule may not carry the return-icmp or return-rst bits that action() set.
    if (r_.flags & (kIpfReturnIcmp | kIpfReturnRst)) return false;
    r_.flags |= kIpfOut;
  }

  if (at("log")) {
    take();
    // Only a pass or block rule gets kIpfLog here; for other actions the word is consumed with no
    // bit set. A word must follow.
    if (r_.flags & kIpfPass)
      r_.flags |= kIpfLog | kIpfPass;
    else if (r_.flags & kIpfBlock)
      r_.flags |= kIpfLog | kIpfBlock;
    if (!more()) return false;
    if (!log_options()) return false;
  }
  if (at("quick")) {
    take();
    if (is_skip_) return false;
    r_.flags |= kIpfQuick;
  }
  if (at("on")) {
    if (!on_clause()) return false;
    // Only the interface word itself may end a rule; a dup-to, to,
    // fastroute or via still needs its addresses.
    if (on_ends_rule_) return !return_rst();
  }
  if (at("tos")) {
    take();
    // tos takes a number in any C base up to 255, such as 0x10.
    auto v = c_number(take(), 255);
    if (!v) return false;
    r_.tos = static_cast<uint8_t>(*v);
    r_.tos_mask = 0xFF;
  }
  if (at("proto") && !proto_clause()) return false;
  // return-rst needs protocol 6, and proto must have given it before the address part.
  if (return_rst() && r_.proto != 6) return false;

  // Exactly one of "all" or "from ... to ..." is required.
  if (at("all")) {
    take();
  } else if (at("from")) {
    take();
    if (!side(true)) return false;
    if (!at("to")) return false;
    take();
    if (!side(false)) return false;
  } else {
    return false;
  }
  // A line with nothing after the address part is a complete rule.
  if (!more()) return true;

  // The trailing clauses are accepted only in this order. For example, flags after keep is left
  // over and reported as unknown words.
  if (at("flags") && !flags_clause()) return false;
  if ((at("with") || at("and")) && !with_clause()) return false;
  if (at("icmp-type") && !icmp_clause()) return false;
  // keep may repeat, as in "keep state keep frags".
  while (at("keep"))
    if (!keep_clause()) return false;
  if (at("head") && !head_clause()) return false;
  if (more()) {
    const std::string rest(word());
    warn("%d: unknown words at end: [%s]", rest.c_str());
    return false;
  }
  return true;
}

bool Parser::action() {
  const std::string_view a = take();
  if (eq_nocase(a, "block")) {
    r_.flags |= kIpfBlock;
    const std::string_view w = word();
    // The longer keyword is checked first because "return-icmp" is a prefix of
    // "return-icmp-as-dest". The rest of the word may hold the code.
    if (starts_nocase(w, "return-icmp-as-dest")) {
      take();
      r_.flags |= kIpfReturnIcmpAsDest;
      return return_icmp_code(w.substr(std::strlen("return-icmp-as-dest")));
    }
    if (starts_nocase(w, "return-icmp")) {
      take();
      r_.flags |= kIpfReturnIcmp;
      return return_icmp_code(w.substr(std::strlen("return-icmp")));
    }
    if (eq_nocase(w, "return-rst")) {
      take();
      r_.flags |= kIpfReturnRst;
    }
    return true;
  }
  constexpr std::pair<const char*, uint32_t> kPlain[] = {
      {"count", kIpfCount}, {"pass", kIpfPass}, {"nomatch", kIpfNoMatch}, {"preauth", kIpfPreAuth}};
  for (const auto& [name, bit] : kPlain) {
    if (eq_nocase(a, name)) {
      r_.flags |= bit;
      return true;
    }
  }
  if (eq_nocase(a, "auth")) {
    r_.flags |= kIpfAuth;
    // For auth, any word beginning with "return-rst" is accepted; block above needs the exact
    // word.
    if (starts_nocase(word(), "return-rst")) {
      take();
      r_.flags |= kIpfReturnRst;
    }
    return true;
  }
  if (eq_nocase(a, "skip")) {
    // skip needs a count that fits in 32 bits.
    auto n = whole_number(take(), 0xFFFFFFFFu);
    if (!n) return false;
    r_.skip = static_cast<uint32_t>(*n);
    is_skip_ = true;
    return true;
  }
  // A line may begin with log itself, with its options right after.
  if (eq_nocase(a, "log")) {
    r_.flags |= kIpfLog;
    return log_options();
  }
  return false;
}

// The code of return-icmp: "(code)" right after the keyword, or a next word
// beginning with '('.
bool Parser::return_icmp_code(std::string_view rest) {
  // "return-icmp(3)" comes as one word whose rest is "(3)". With no rest, the next word is taken
  // only when it starts with '('; otherwise the rule has no code.
  if (rest.empty()) {
    if (!word().starts_with('(')) return true;
    rest = take();
  }
  if (!rest.starts_with('(')) return false;
  rest.remove_prefix(1);
  // The closing parenthesis is optional; the code may be a number or a code name.
  if (rest.ends_with(')')) rest.remove_suffix(1);
  auto code = icmp_code(rest);
  if (!code) return false;
  r_.return_icmp_code = static_cast<uint8_t>(*code);
  return true;
}

// Options are only seen in the order body, first, or-block, level; any other order leaves words
// for later clauses.
bool Parser::log_options() {
  if (at("body")) {
    take();
    r_.flags |= kIpfLogBody;
  }
  if (at("first")) {
    take();
    r_.flags |= kIpfLogFirst;
  }
  if (at("or-block")) {
    take();
    // or-block is allowed only on pass rules.
    if (!(r_.flags & kIpfPass)) return false;
    r_.flags |= kIpfLogOrBlock;
  }
  if (at("level")) {
    take();
    if (!more()) return false;
    const std::string_view v = take();
    const std::size_t dot = v.find('.');
    std::optional<int> fac = 0, pri;
    if (dot == std::string_view::npos) {
      pri = table_value(v, kPriorities, std::size(kPriorities), true);
    } else {
      fac = table_value(v.substr(0, dot), kFacilities, std::size(kFacilities), true);
      pri = table_value(v.substr(dot + 1), kPriorities, std::size(kPriorities), true);
    }
    if (!fac || !pri) return false;
    // "level auth.warn" ORs 32 and 4 into 36. A bare priority uses facility 0, and a misspelt or
    // wrongly cased name fails the line.
    r_.log_level = *fac | *pri;
  }
  return true;
}

// Reads "on IF[,IF2]". After that may come dup-to, then to or fastroute, then out-via for in rules
// or in-via for out rules. via_if2 defaults to "*".
bool Parser::on_clause() {
  take();
  if (!more() || !two_ifnames(take(), r_.on_if, r_.on_if2)) return false;
  if (!more()) {
    on_ends_rule_ = true;
    return true;
  }
  set_star(r_.via_if2);
  if (at("dup-to")) {
    take();
    if (!target(r_.dup_to)) return false;
  }
  if (at("to")) {
    // "to" here names an interface; the address part's "to" follows "from".
    take();
    if (!target(r_.to)) return false;
  } else if (at("fastroute")) {
    take();
    // fastroute is only for in rules; the message goes to stderr, not the agent log.
    if (!(r_.flags & kIpfIn)) {
      std::fprintf(stderr, "can only use %s with 'in'\n", "fastroute");
      return false;
    }
    r_.flags |= kIpfFastRoute;
  }
  // The via keyword depends on the direction. A rule with neither direction bit accepts none, and
  // via_if becomes "*".
  const char* via = (r_.flags & kIpfIn) ? "out-via" : (r_.flags & kIpfOut) ? "in-via" : nullptr;
  if (via != nullptr && at(via)) {
    take();
    if (!more() || !two_ifnames(take(), r_.via_if, r_.via_if2)) return false;
  } else {
    set_star(r_.via_if);
  }
  return true;
}

// Reads IF or IF:host into t. host() parses a mask for the address, but it is dropped here and
// only t.addr is kept.
bool Parser::target(IpfTarget& t) {
  if (!more()) return false;
  const std::string_view w = take();
  const std::size_t colon = w.find(':');
  if (!copy_ifname(w.substr(0, colon), t.iface)) return false;
  if (colon == std::string_view::npos) return true;
  uint8_t mask[16] = {};
  return host(w.substr(colon + 1), t.addr, mask);
}

// A host with an optional mask after '/' or a single ':'.
bool Parser::host(std::string_view w, uint8_t (&addr)[16], uint8_t (&mask)[16]) {
  std::string_view name = w, mask_text;
  bool has_mask = false;
  // A slash wins. A colon separates a mask only when it is the word's sole colon.
  if (const std::size_t slash = w.find('/'); slash != std::string_view::npos) {
    name = w.substr(0, slash);
    mask_text = w.substr(slash + 1);
    has_mask = true;
  } else if (const std::size_t colon = w.find(':');
             colon != std::string_view::npos && w.find(':', colon + 1) == std::string_view::npos) {
    name = w.substr(0, colon);
    mask_text = w.substr(colon + 1);
    has_mask = true;
  }
  if (name.empty() || name.size() > 255) return false;
  uint32_t a = 0;
  const std::string n(name);
  // "any" gives address 0 and a dotted quad is taken directly. "<thishost>" resolves the machine's
  // own name, and anything else goes through g_host_lookup.
  if (eq_nocase(name, "any")) {
    a = 0;
  } else if (::inet_pton(AF_INET, n.c_str(), &a) == 1) {
  } else if (eq_nocase(name, "<thishost>")) {
    char self[256] = {};
    // Reading one byte less than the buffer keeps a terminating NUL.
    if (::gethostname(self, sizeof self - 1) != 0 || g_host_lookup(self, &a) != 1) return false;
  } else if (g_host_lookup(n.c_str(), &a) != 1) {
    return false;
  }
  if (!has_mask && at("mask")) {
    take();
    mask_text = take();
    const std::string m(mask_text);
    uint32_t mv = 0;
    if (::inet_pton(AF_INET, m.c_str(), &mv) != 1) return false;
    has_mask = true;
    std::memcpy(mask, &mv, 4);
  } else if (has_mask) {
    const std::string m(mask_text);
    uint32_t mv = 0;
    if (::inet_pton(AF_INET, m.c_str(), &mv) == 1) {
    } else if (starts_nocase(mask_text, "0x")) {
      auto v = c_number(mask_text, 0xFFFFFFFFu);
      if (!v) return false;
      mv = htonl(static_cast<uint32_t>(*v));
    } else if (auto bits = whole_number(mask_text, 32)) {
      mv = prefix_mask(*bits);
    } else {
      return false;
    }
    std::memcpy(mask, &mv, 4);
  }
  uint32_t mv = 0;
  if (has_mask) {
    std::memcpy(&mv, mask, 4);
    a &= mv;
  } else {
    mv = a != 0 ? 0xFFFFFFFFu : 0;
    std::memcpy(mask, &mv, 4);
  }
  std::memcpy(addr, &a, 4);
  return true;
}

// Negation may be a separate "!" word or a prefix, setting kIpfNotSrc or kIpfNotDst. A port clause
// may follow only here, right after the host.
bool Parser::side(bool source) {
  if (!more()) return false;
  std::string_view w = take();
  const uint32_t negate = source ? kIpfNotSrc : kIpfNotDst;
  if (w == "!") {
    r_.flags |= negate;
    if (!more()) return false;
    w = take();
  } else if (w.starts_with('!')) {
    r_.flags |= negate;
    w.remove_prefix(1);
  }
  if (!host(w, source ? r_.src : r_.dst, source ? r_.src_mask : r_.dst_mask)) return false;
  if (at("port")) return ports(source);
  return true;
}

std::optional<uint16_t> Parser::port(std::string_view w) {
  // Ports are returned in host order. A service name needs the protocol word; with none, or with
  // tcp/udp, the name must give the same port for both, so a name known only for tcp fails.
  if (auto n = whole_number(w, 65535)) return static_cast<uint16_t>(*n);
  if (w.empty() || w.size() > 64) return std::nullopt;
  const std::string name(w);
  const auto lookup = [&](const char* proto) -> std::optional<uint16_t> {
    const servent* s = ::getservbyname(name.c_str(), proto);
    if (s == nullptr) return std::nullopt;
    return ntohs(static_cast<uint16_t>(s->s_port));
  };
  if (proto_word_.empty() || eq_nocase(proto_word_, "tcp/udp")) {
    auto t = lookup("tcp");
    auto u = lookup("udp");
    if (!t || !u || *t != *u) return std::nullopt;
    return t;
  }
  return lookup(proto_word_.c_str());
}

bool Parser::ports(bool source) {
  take();  // "port"
  const bool tcp_udp = (r_.props & kIpfPropTcpUdp) != 0;
  // Ports need tcp/udp, proto 6 or proto 17 given earlier.
  if (!tcp_udp && r_.proto != 6 && r_.proto != 17) return false;
  int32_t& cmp = source ? r_.sport_cmp : r_.dport_cmp;
  uint16_t& p1 = source ? r_.sport1 : r_.dport1;
  uint16_t& p2 = source ? r_.sport2 : r_.dport2;
  if (!more()) return false;
  const std::string_view w = word();
  for (const PortOp& op : kPortOps) {
    if (eq_nocase(w, op.word) || w == op.symbol) {
      take();
      auto p = port(take());
      if (!p) return false;
      cmp = op.code;
      p1 = *p;
      return true;
    }
  }
  auto first = port(take());
  if (!first) return false;
  const std::string_view range = take();
  if (range != "<>" && range != "><") return false;
  auto second = port(take());
  if (!second) return false;
  // "port 1000 <> 2000" stores code 7, with 1000 and 2000 as p1 and p2; "><" stores 8.
  cmp = range == "<>" ? 7 : 8;
  p1 = *first;
  p2 = *second;
  return true;
}

bool Parser::proto_clause() {
  take();
  if (!more()) return false;
  const std::string_view w = take();
  if (w.size() > 64) return false;
  proto_word_ = std::string(w);
  // tcp/udp sets only the prop bit and leaves proto unset. Any other word is a number up to 255 or
  // a name from the protocol database.
  if (eq_nocase(w, "tcp/udp")) {
    r_.props |= kIpfPropTcpUdp;
    r_.props_mask |= kIpfPropTcpUdp;
    return true;
  }
  int number = -1;
  if (auto n = whole_number(w, 255)) {
    number = static_cast<int>(*n);
  } else if (const protoent* p = ::getprotobyname(proto_word_.c_str()); p != nullptr && p->p_proto >= 0 &&
                                                                          p->p_proto <= 255) {
    number = p->p_proto;
  }
  if (number < 0) return false;
  r_.proto = static_cast<uint8_t>(number);
  r_.proto_mask = 0xFF;
  return true;
}

bool Parser::flags_clause() {
  take();
  if (!more()) {
    warn("%d: no flags present\n");
    return false;
  }
  has_flags_ = true;
  const std::string_view w = take();
  const std::size_t slash = w.find('/');
  const std::string_view set = w.substr(0, slash);
  const std::string_view mask = slash == std::string_view::npos ? std::string_view() : w.substr(slash + 1);
  // "flags S/SA" is read as letters. A set starting with 0 is read as a number instead, of which
  // only the low 8 bits are kept.
  const auto letters = [](std::string_view s) -> std::optional<uint8_t> {
    uint8_t v = 0;
    for (char c : s) {
      const char* at = std::strchr(kTcpFlagLetters, c);
      // strchr also finds the terminating NUL, so a NUL character would otherwise pass as a
      // letter.
      if (at == nullptr || c == '\0') return std::nullopt;
      v |= static_cast<uint8_t>(1u << (at - kTcpFlagLetters));
    }
    return v;
  };
  std::optional<uint8_t> f, m = 0;
  if (set.starts_with('0')) {
    if (auto n = c_number(set, 0xFFFFFFFFu)) f = static_cast<uint8_t>(*n & 0xFF);
  } else {
    f = letters(set);
  }
  if (!mask.empty() && !mask.starts_with('0')) m = letters(mask);
  // A set or mask that cannot be read clears both fields, yet the clause still succeeds.
  if (!f || !m) {
    r_.tcp_flags = 0;
    r_.tcp_mask = 0;
    return true;
  }
  r_.tcp_flags = *f;
  // A missing mask, or one starting with 0, gives a default. "flags S" (0x02) gets 0x3F and other
  // sets get 0xBF; "flags SA/SAFR" gives 0x12 with mask 0x17.
  r_.tcp_mask = *m != 0 ? *m : (*f == 0x02 ? 0x3F : 0xBF);
  return true;
}

bool Parser::opt_list(bool negate) {
  if (!more()) return false;
  const std::string_view list = take();
  uint32_t bits = 0;
  bool sec_class = false;
  std::size_t p = 0;
  // Splits the list at commas. An empty item such as a trailing comma fails, and "lsrr,ssrr" gives
  // 0x2200.
  while (p <= list.size()) {
    std::size_t e = list.find(',', p);
    if (e == std::string_view::npos) e = list.size();
    auto v = table_value(list.substr(p, e - p), kIpOptions, std::size(kIpOptions), false);
    if (!v) return false;
    bits |= static_cast<uint32_t>(*v);
    if (eq_nocase(list.substr(p, e - p), "sec-class")) sec_class = true;
    p = e + 1;
  }
  uint16_t classes = 0;
  // sec-class must be followed by a word listing class names.
  if (sec_class) {
    if (!more()) return false;
    const std::string_view cl = take();
    std::size_t q = 0;
    while (q <= cl.size()) {
      std::size_t e = cl.find(',', q);
      if (e == std::string_view::npos) e = cl.size();
      auto v = table_value(cl.substr(q, e - q), kSecClasses, std::size(kSecClasses), false);
      if (!v) return false;
      classes |= static_cast<uint16_t>(*v);
      q = e + 1;
    }
  }
  r_.ipopts_mask |= bits;
  r_.secclass_mask |= classes;
  r_.props_mask |= kIpfPropOpts;
  // Negating still adds the bits to the masks but clears them in the values, so the options must
  // be absent.
  if (negate) {
    r_.ipopts &= ~bits;
    r_.secclass &= static_cast<uint16_t>(~classes);
    r_.props &= static_cast<uint8_t>(~kIpfPropOpts);
  } else {
    r_.ipopts |= bits;
    r_.secclass |= classes;
    r_.props |= kIpfPropOpts;
  }
  return true;
}

// Reads items like "with frag and not ipopt". not or no applies to the next item only, and with or
// and right after not fails. Parsing stops at the first other word; at least one item is needed
// and no not may be left hanging.
bool Parser::with_clause() {
  int items = 0;
  bool negate = false;
  while (more()) {
    const std::string_view w = word();
    if (eq_nocase(w, "with") || eq_nocase(w, "and")) {
      if (negate) return false;
      take();
      continue;
    }
    if (eq_nocase(w, "not") || eq_nocase(w, "no")) {
      take();
      negate = true;
      continue;
    }
    const auto prop = [&](uint8_t bit) {
      take();
      r_.props_mask |= bit;
      if (!negate) r_.props |= bit;
    };
    if (starts_nocase(w, "ipopt")) {
      prop(kIpfPropOpts);
    } else if (starts_nocase(w, "opt")) {
      take();
      if (!opt_list(negate)) return false;
    } else if (starts_nocase(w, "frag")) {
      prop(kIpfPropFrag);
    } else if (eq_nocase(w, "short")) {
      // short is refused once a flags clause was seen.
      if (has_flags_) return false;
      prop(kIpfPropShort);
    } else {
      break;
    }
    negate = false;
    ++items;
  }
  return items > 0 && !negate;
}

bool Parser::icmp_clause() {
  take();
  // proto 1 must have been given earlier.
  if (r_.proto != 1) {
    warn("%d: icmp with wrong protocol (%d)\n", r_.proto);
    return false;
  }
  if (!more()) return false;
  auto type = icmp_type(take());
  if (!type) return false;
  // The type goes in the high byte and the code in the low one, stored in network order.
  // "icmp-type echo" gives 0x0800 with mask 0xFF00; "code 0" then makes the mask 0xFFFF.
  uint16_t value = static_cast<uint16_t>(*type << 8);
  uint16_t mask = 0xFF00;
  if (at("code")) {
    take();
    if (!more()) return false;
    const std::string_view w = take();
    auto code = icmp_code(w);
    if (!code) {
      const std::string text(w);
      std::fprintf(stderr, "%d: Invalid icmp code (%s) specified\n", line_no_, text.c_str());
      return false;
    }
    value = static_cast<uint16_t>(value | *code);
    mask = 0xFFFF;
  }
  r_.icmp = htons(value);
  r_.icmp_mask = htons(mask);
  return true;
}

bool Parser::keep_clause() {
  take();
  if (!more()) return false;
  const std::string_view w = take();
  if (eq_nocase(w, "state")) {
    r_.flags |= kIpfKeepState;
  } else if (starts_nocase(w, "frag")) {
    r_.flags |= kIpfKeepFrag;
  } else if (eq_nocase(w, "state-age")) {
    // state-age is allowed only after keep state on a non-TCP rule. "A/B" sets both ages, and a
    // single value fills both.
    if (!(r_.flags & kIpfKeepState) || r_.proto == 6 || !more()) return false;
    const std::string_view ages = take();
    const std::size_t slash = ages.find('/');
    auto a1 = whole_number(ages.substr(0, slash), 0x7FFFFFFF);
    auto a2 = slash == std::string_view::npos ? a1 : whole_number(ages.substr(slash + 1), 0x7FFFFFFF);
    if (!a1 || !a2) return false;
    r_.state_age1 = static_cast<int32_t>(*a1);
    r_.state_age2 = static_cast<int32_t>(*a2);
  } else {
    return false;
  }
  if ((r_.flags & kIpfKeepState) && r_.on_if[0] != '\0' && r_.via_if2[0] == '\0') {
    set_star(r_.via_if);
    std::memcpy(r_.via_if2, r_.on_if, sizeof r_.via_if2);
  }
  return true;
}

bool Parser::head_clause() {
  take();
  // head cannot be used with skip.
  if (is_skip_) {
    warn("%d: cannot use skip with head\n");
    return false;
  }
  if (!more()) {
    warn("%d: head without group #\n");
    return false;
  }
  const std::string_view w = take();
  // The group number must fit in 32 bits.
  auto g = whole_number(w, 0xFFFFFFFFu);
  if (!g) {
    const std::string text(w);
    warn("%d: invalid group (%s)\n", text.c_str());
    return false;
  }
  r_.group = static_cast<uint32_t>(*g);
  return true;
}

// One rule shared by every IpfParse call; each call overwrites the rule a previous call returned.
IpfRule g_rule;

}  // namespace

const IpfRule* IpfParse(const char* line, int line_no) {
  // Cleared before parsing, so nothing from a previous line carries over. On failure the result is
  // null.
  g_rule = IpfRule{};
  if (line == nullptr) return nullptr;
  Parser p(g_rule, line_no);
  return p.run(line) ? &g_rule : nullptr;
}

// Null restores default_host_lookup.
void ipf_set_host_lookup(IpfHostLookup lookup) { g_host_lookup = lookup != nullptr ? lookup : default_host_lookup; }

KVFWList* IpfLineListInit(KVFWList* list) { return KVFWListInit(list, sizeof(KVFWNode), sizeof(IpfLine)); }
void IpfLineListFree(KVFWList* list) { KVFWListClear(list); }

}  // namespace kv
