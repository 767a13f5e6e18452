#include "firewall/fwkrn.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "core/agentlog.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "firewall/fwctl.h"
#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "firewall/fwmark.h"
#include "firewall/fwnwk.h"
#include "firewall/fwrule.h"
#include "firewall/fwsrv.h"
#include "kv/hostpath.h"
#include "kv/seams.h"

namespace kv {
namespace {

constexpr const char* kSetTag = "KVFWKrnInfoSet_Lnx";
constexpr const char* kGetTag = "KVFWKrnInfoGet_Lnx";
constexpr const char* kParseTag = "KVFWKrnInfoToItem_Lnx";
constexpr char kAnyAddr[] = "0.0.0.0";
// A listing is a few hundred bytes per rule.
constexpr std::size_t kListingMax = 16u << 20;

// A whole decimal number within [0, max]; -1 otherwise.
long decimal_of(std::string_view text, long max) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  const long v = std::strtol(std::string(text).c_str(), nullptr, 10);
  return v <= max ? v : -1;
}

bool ipv4_ok(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// "a.b.c.d", "a.b.c.d/n" or "a.b.c.d/m.m.m.m" into the network's address and
// mask. False for anything else.
bool network_of(std::string_view token, KVFWNwk& net) {
  const std::size_t slash = token.find('/');
  const std::string addr(token.substr(0, slash));
  if (!ipv4_ok(addr)) return false;
  std::string mask;
  if (slash == std::string_view::npos) {
    // iptables lists any address as 0.0.0.0/0: a bare address, 0.0.0.0
    // too, is one host.
    mask = "255.255.255.255";
  } else {
    const std::string_view bits = token.substr(slash + 1);
    if (const long prefix = decimal_of(bits, 32); prefix >= 0) {
      mask = prefix == 0 ? kAnyAddr : fw_dotted(KVFWPrefixToMask(static_cast<int>(prefix)));
    } else {
      mask = std::string(bits);
      if (!ipv4_ok(mask)) return false;
    }
  }
  fw_set_text(net.addr, addr);
  fw_set_text(net.mask, mask);
  net.ip_version = 4;
  return true;
}

// "spt:N" / "spts:N:M" (or the d forms) into the ports and operator; a
// negated one ("spt:!N", "spts:!N:M") is the range NORANGE excludes. 0 the
// token is not this kind of item; 1 read; -1 the ':' is missing or a port
// is not a plain number (logged).
int port_item(std::string_view token, const char* single, const char* range, uint16_t& p1, uint16_t& p2,
              int32_t& op, const char* side, LogLevel level_single) {
  const bool is_range = token.starts_with(range);
  if (!is_range && !token.starts_with(single)) return 0;
  const std::size_t c1 = token.find(':');
  if (c1 == std::string_view::npos) {
    agent_log(kParseTag, is_range ? LogLevel::Error : level_single,
              "Invalid %s port format is found on Firewall Ruleset - ':' is missing.", side);
    return -1;
  }
  std::string_view rest = token.substr(c1 + 1);
  const bool negated = rest.starts_with('!');
  if (negated) rest.remove_prefix(1);
  const std::size_t c2 = is_range ? rest.find(':') : std::string_view::npos;
  const long a = decimal_of(rest.substr(0, c2), 65535);
  const long b = is_range ? (c2 == std::string_view::npos ? -1 : decimal_of(rest.substr(c2 + 1), 65535)) : a;
  if (a < 0 || b < 0 || a > b) {
    const std::string text(token);
    agent_log(kParseTag, LogLevel::Error, "Invalid %s port '%s' is found on Firewall Ruleset.", side, text.c_str());
    return -1;
  }
  p1 = static_cast<uint16_t>(a);
  p2 = static_cast<uint16_t>(is_range || negated ? b : 0);
  op = negated ? kPortNoRange : is_range ? kPortRange : kPortEq;
  return 1;
}

int source_item(std::string_view token, KVFWSrv& s) {
  return port_item(token, "spt", "spts", s.sport1, s.sport2, s.sport_op, "source", LogLevel::Notice);
}
int destination_item(std::string_view token, KVFWSrv& s) {
  return port_item(token, "dpt", "dpts", s.dport1, s.dport2, s.dport_op, "destination", LogLevel::Notice);
}

// "0xMM/0xCC" of a flags: item with a mask the flag word can hold; -1
// otherwise.
int flag_pair(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return -1;
  const auto hex = [](std::string_view h) {
    if (!h.starts_with("0x") || h.size() < 3 || h.size() > 4 ||
        h.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string_view::npos)
      return -1L;
    return std::strtol(std::string(h.substr(2)).c_str(), nullptr, 16);
  };
  const long mask = hex(text.substr(0, slash));
  const long comp = hex(text.substr(slash + 1));
  if (mask <= 0 || mask > 0x3f || comp < 0 || comp > 0x3f) return -1;
  return KVFWHexFlagPair(std::string(text).c_str());
}

// Two rules with the same match: everything but the target.
bool same_match(const KVFWKrnRule& a, const KVFWKrnRule& b) {
  return std::memcmp(&a.service, &b.service, sizeof a.service) == 0 &&
         std::memcmp(&a.source, &b.source, sizeof a.source) == 0 &&
         std::memcmp(&a.destination, &b.destination, sizeof a.destination) == 0 &&
         std::memcmp(a.iface, b.iface, sizeof a.iface) == 0 && a.tcp_flags == b.tcp_flags && a.options == b.options;
}

std::string join(const std::vector<std::string>& argv) {
  std::size_t size = 0;
  for (const std::string& a : argv) size += a.size() + 1;
  std::string out;
  out.reserve(size);
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The address argument of a network, exactly: empty for any address (no
// clause). An address with an empty mask is that one host. False for what
// iptables cannot take as one IPv4 network: another IP version, or a text
// that is not a dotted address (iptables would look a name up, and a name
// may stand for several hosts).
bool network_clause(const KVFWNwk& net, std::string& clause) {
  clause.clear();
  if (net.ip_version == 6) return false;
  const std::string addr = fw_text(net.addr);
  const std::string mask = fw_text(net.mask);
  if ((!addr.empty() && !ipv4_ok(addr)) || (!mask.empty() && !ipv4_ok(mask))) return false;
  if (mask.empty()) {
    if (!addr.empty()) clause = addr + "/32";
    return true;
  }
  if (mask == kAnyAddr) return true;
  clause = (addr.empty() ? std::string(kAnyAddr) : addr) + "/" + mask;
  return true;
}

// The port range of an operator ("lo:hi", or the single port of EQ), with
// negated set for NORANGE; empty when the operator matches no port or is
// not one.
std::string port_clause(int op, unsigned p1, unsigned p2, bool& negated) {
  negated = false;
  const auto range = [](unsigned lo, unsigned hi) { return std::to_string(lo) + ":" + std::to_string(hi); };
  switch (op) {
    case kPortEq: return std::to_string(p1);
    case kPortLt: return p1 == 0 ? std::string() : range(0, p1 - 1);
    case kPortLe: return range(0, p1);
    case kPortGt: return p1 >= 65535 ? std::string() : range(p1 + 1, 65535);
    case kPortGe: return range(p1, 65535);
    case kPortRange: return p1 <= p2 ? range(p1, p2) : std::string();
    case kPortNoRange:
      // Outside 0 to 65535 is no port: iptables-nft drops that negated test
      // (the rule would match every port), and iptables-legacy's save
      // prints it without the negation.
      negated = true;
      return p1 <= p2 && (p1 > 0 || p2 < 65535) ? range(p1, p2) : std::string();
    default: return {};
  }
}

const char* chain_of(const KVFWKrnRule& r) { return r.direction == 1 ? kFwInChain : kFwOutChain; }

// The listing of one chain: true, or false (logged).
bool list_chain(const char* chain, std::string& listing) {
  std::string cmd = fw_iptables_command();
  append_tool_args(cmd, std::string("-L ") + chain + " -v -n --line-numbers");
  if (run_tool_output(cmd, listing, kListingMax, fw_deadline_ms()) == 1) return true;
  agent_log(kGetTag, LogLevel::Error, "Fail to list Firewall Ruleset : %s.", cmd.c_str());
  return false;
}

// The rules of one chain's listing appended to list with direction; their
// number, -1 when the chain cannot be listed, or -2 when it holds a rule
// that cannot be read (both logged).
int read_chain(const char* chain, int direction, KVFWList* list) {
  std::string listing;
  if (!list_chain(chain, listing)) return -1;
  // The rules the chain holds: its lines less the two headings and the LOG
  // lines, each of which goes with the rule after it.
  int lines = 0, logs = 0, parsed = 0;
  FwListingParser parser;
  std::size_t p = 0;
  while (p < listing.size()) {
    std::size_t e = listing.find('\n', p);
    if (e == std::string::npos) e = listing.size();
    const std::string line = listing.substr(p, e - p);
    p = e + 1;
    const auto t = fw_tokens(line);
    if (t.empty()) continue;
    ++lines;
    if (t.size() > 3 && t[3] == "LOG") ++logs;
    KVFWKrnRule rule{};
    const int r = parser.parse(line, &rule);
    if (r < 0) return -2;
    if (r == 0) continue;
    rule.direction = static_cast<uint8_t>(direction);
    if (KVFWListAppend(list, &rule, sizeof rule, 0) == nullptr) return -1;
    ++parsed;
  }
  if (parser.pending_log()) {
    agent_log(kGetTag, LogLevel::Error, "A LOG rule without its rule is found at the end of %s.", chain);
    return -2;
  }
  const int total = lines > 2 ? lines - 2 - logs : 0;
  if (parsed != total) {
    agent_log(kGetTag, LogLevel::Error, "Ruleset parsing error, missed ruleset is found. (Total = %d / Parsed = %d)",
              total, parsed);
    return -2;
  }
  return parsed;
}

// The service and network files, read for one conversion (a file that
// cannot be read is an empty list).
struct FwNamedRecords {
  FwNamedRecords() {
    KVFWSrvListInit(&srvs);
    KVFWNwkListInit(&nwks);
    // Names only: a file not read shows rules by their values.
    (void)KVFWSrvRead(&srvs);
    (void)KVFWNwkRead(&nwks);
  }
  ~FwNamedRecords() {
    KVFWListClear(&srvs);
    KVFWListClear(&nwks);
  }
  FwNamedRecords(const FwNamedRecords&) = delete;
  FwNamedRecords& operator=(const FwNamedRecords&) = delete;
  KVFWList srvs, nwks;
};

}  // namespace

int KVFWFileRuleToKrnRule(KVFWList* file_rules, KVFWList* krn_rules) {
  return fw_resolve_rules(file_rules, nullptr, nullptr, krn_rules);
}

int fw_resolve_rules(KVFWList* file_rules, KVFWList* srvs, KVFWList* nwks, KVFWList* krn_rules) {
  constexpr const char* kTag = "KVFWFileRuleToKrnRule";
  if (file_rules == nullptr || krn_rules == nullptr) return 0;
  KVFWListClear(krn_rules);
  FwNamedRecords files;
  KVFWList* const srv_list = srvs != nullptr ? srvs : &files.srvs;
  KVFWList* const nwk_list = nwks != nullptr ? nwks : &files.nwks;
  // Each name looked up once per list, not once per rule: a rule set of
  // hundreds of rules and services is read on every apply. The first record
  // of a name is the one found, as KVFWSrvFind and KVFWNwkFind find it.
  std::unordered_map<std::string, KVFWNode*> srv_named, nwk_named;
  for (KVFWNode* n = srv_list->head; n != nullptr; n = n->next) srv_named.try_emplace(fw_text(fw_elem<KVFWSrv>(n)->name), n);
  for (KVFWNode* n = nwk_list->head; n != nullptr; n = n->next) nwk_named.try_emplace(fw_text(fw_elem<KVFWNwk>(n)->name), n);
  const auto named = [](const std::unordered_map<std::string, KVFWNode*>& m, const std::string& name) -> KVFWNode* {
    const auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
  };
  for (KVFWNode* n = file_rules->head; n != nullptr; n = n->next) {
    const auto* f = fw_elem<KVFWFileRule>(n);
    KVFWNode* kn = KVFWListAppend(krn_rules, nullptr, 0, 0);
    if (kn == nullptr) return 0;
    auto* k = fw_elem<KVFWKrnRule>(kn);
    k->action = f->action;
    k->direction = f->direction;
    k->log = f->log;
    k->origin = f->origin;
    k->tcp_flags = f->tcp_flags;
    k->options = f->options;
    if (f->iface[0] != '\0') std::memcpy(k->iface, f->iface, sizeof k->iface);
    k->aux1 = f->aux1;
    k->aux2 = f->aux2;
    const std::string service = fw_text(f->service);
    KVFWNode* s = named(srv_named, service);
    if (s == nullptr) {
      agent_log(kTag, LogLevel::Error, "Not Find : %s Service", service.c_str());
      return 0;
    }
    k->service = *fw_elem<KVFWSrv>(s);
    for (auto [name, rec] : {std::pair{fw_text(f->source), &k->source}, std::pair{fw_text(f->destination), &k->destination}}) {
      KVFWNode* w = named(nwk_named, name);
      if (w == nullptr) {
        agent_log(kTag, LogLevel::Error, "Not Find : %s Network", name.c_str());
        return 0;
      }
      *rec = *fw_elem<KVFWNwk>(w);
    }
  }
  return 1;
}

int KVFWKrnRuleToFileRule(KVFWList* krn_rules, KVFWList* file_rules) {
  constexpr const char* kTag = "KVFWKrnRuleToFileRule";
  if (krn_rules == nullptr || file_rules == nullptr) return 0;
  KVFWListClear(file_rules);
  FwNamedRecords named;
  int count = 0;
  for (KVFWNode* n = krn_rules->head; n != nullptr; n = n->next) {
    ++count;
    auto* k = fw_elem<KVFWKrnRule>(n);
    KVFWNode* fn = KVFWListAppend(file_rules, nullptr, 0, 0);
    if (fn == nullptr) return 0;
    auto* f = fw_elem<KVFWFileRule>(fn);
    f->action = k->action;
    f->direction = k->direction;
    f->log = k->log;
    f->origin = k->origin;
    f->tcp_flags = k->tcp_flags;
    std::memcpy(f->iface, k->iface, sizeof f->iface);
    f->options = k->options;
    f->aux1 = k->aux1;
    f->aux2 = k->aux2;
    KVFWNode* s = KVFWSrvFindByValue(&named.srvs, k);
    if (s == nullptr) {
      agent_log(kTag, LogLevel::Error, "Not Find : Service in %d Kernel Rule", count);
      return 0;
    }
    std::memcpy(f->service, fw_elem<KVFWSrv>(s)->name, sizeof f->service);
    std::memcpy(k->service.name, f->service, sizeof k->service.name);
    for (int side : {1, 0}) {
      KVFWNode* w = KVFWNwkFindByValue(&named.nwks, k, side);
      if (w == nullptr) {
        agent_log(kTag, LogLevel::Error, "Not Find : Network in %d Kernel Rule", count);
        return 0;
      }
      char* file_name = side == 1 ? f->source : f->destination;
      KVFWNwk& rec = side == 1 ? k->source : k->destination;
      std::memcpy(file_name, fw_elem<KVFWNwk>(w)->name, kFwNameSize);
      std::memcpy(rec.name, file_name, kFwNameSize);
    }
  }
  return 1;
}

void KVFWMakeAgentRule(KVFWKrnRule* rule) {
  if (rule == nullptr) return;
  rule->direction = 1;
  rule->log = 0;
  rule->action = 1;
  rule->origin = 1;
  std::memset(rule->iface, 0, sizeof rule->iface);
  rule->options = rule->aux1 = rule->aux2 = rule->tcp_flags = 0;
  FwNamedRecords named;
  // Without the files' records the rule is still the agent's port alone:
  // an empty service would accept everything.
  KVFWNode* s = KVFWSrvFind(&named.srvs, "Korvandel");
  rule->service = s != nullptr ? *fw_elem<KVFWSrv>(s) : fw_agent_service();
  KVFWNwk any{};
  fw_set_text(any.name, "ANY");
  fw_set_text(any.addr, kAnyAddr);
  fw_set_text(any.mask, kAnyAddr);
  any.ip_version = 4;
  KVFWNode* w = KVFWNwkFind(&named.nwks, "ANY");
  rule->source = rule->destination = w != nullptr ? *fw_elem<KVFWNwk>(w) : any;
}

int KVFWItemToKrnInfo_Lnx(FwCommand& cmd, const KVFWKrnRule* rule, int log_mode, int position) {
  std::vector<std::string>& a = cmd.argv;
  a.clear();
  a.reserve(24);  // the longest command: every clause, negated ports, flags
  a.emplace_back(host_path("/sbin/iptables"));
  a.emplace_back("-I");
  a.emplace_back(chain_of(*rule));
  a.emplace_back(std::to_string(position));
  cmd.text.clear();
  const auto refuse = [&](const std::string& why) {
    agent_log("KVFWItemToKrnInfo_Lnx", LogLevel::Error, "A rule iptables cannot match exactly is refused: %s.",
              why.c_str());
    a.clear();
    return 0;
  };
  const KVFWSrv& s = rule->service;
  if (s.proto > 255) return refuse("protocol " + std::to_string(s.proto));
  const std::string proto = s.proto == 6    ? "tcp"
                            : s.proto == 17 ? "udp"
                            : s.proto == 1  ? "icmp"
                            : s.proto == 0  ? "all"
                                            : std::to_string(s.proto);
  a.emplace_back("-p");
  a.emplace_back(proto);
  // A flag test only tcp can carry, and only of the six flags the word
  // names: left out, the rule would match every packet of the protocol.
  if (rule->tcp_flags != 0 && s.proto != 6) return refuse("tcp flags of protocol " + proto);
  if ((rule->tcp_flags & ~0x3F3F) != 0) return refuse("tcp flags other than FIN, SYN, RST, PSH, ACK and URG");
  if (rule->tcp_flags != 0) {
    char text[64];
    if (KVFWTCPOptToStr(rule->tcp_flags, text) == 1) {
      agent_log("KVFWItemToKrnInfo_Lnx", LogLevel::Debug, "PF string is %s", text);
      const std::string_view t(text);
      const std::size_t blank = t.find(' ');
      a.emplace_back("--tcp-flags");
      a.emplace_back(t.substr(0, blank));
      if (blank != std::string_view::npos) a.emplace_back(t.substr(blank + 1));
    } else if ((rule->tcp_flags & 0x3F) != 0) {
      // Flags that must be set while none is examined: iptables drops
      // such a test, and the rule would match every segment.
      return refuse("tcp flags without a mask");
    }
  }
  for (auto [flag, net] : {std::pair{"-s", &rule->source}, std::pair{"-d", &rule->destination}}) {
    std::string clause;
    if (!network_clause(*net, clause))
      return refuse(std::string(flag) + " " + fw_text(net->addr) + "/" + fw_text(net->mask));
    if (clause.empty()) continue;
    a.emplace_back(flag);
    a.emplace_back(clause);
  }
  // iptables-nft tests two single ports as one pair: for both negated that
  // is "the pair is not (p, q)", which matches when either port differs,
  // not when both do.
  if (s.sport_op == kPortNoRange && s.dport_op == kPortNoRange && s.sport1 == s.sport2 && s.dport1 == s.dport2)
    return refuse("--sport and --dport each not one port (" + std::to_string(s.sport1) + ", " +
                  std::to_string(s.dport1) + ")");
  for (auto [flag, op, p1, p2] : {std::tuple{"--sport", s.sport_op, s.sport1, s.sport2},
                                  std::tuple{"--dport", s.dport_op, s.dport1, s.dport2}}) {
    if (op == kPortNone) continue;
    if (s.proto != 6 && s.proto != 17) return refuse(std::string(flag) + " of protocol " + proto);
    bool negated = false;
    const std::string range = port_clause(op, p1, p2, negated);
    if (range.empty()) return refuse(std::string(flag) + " operator " + std::to_string(op) + " " +
                                     std::to_string(p1) + " " + std::to_string(p2));
    if (negated) a.emplace_back("!");
    a.emplace_back(flag);
    a.emplace_back(range);
  }
  if (rule->options & kOptFrag) a.emplace_back("-f");
  const char* target = fw_rule_logged(rule->log) && log_mode == 1 ? "LOG" : rule->action == 1 ? "ACCEPT" : "REJECT";
  a.emplace_back("-j");
  a.emplace_back(target);
  if (rule->iface[0] != '\0') {
    a.emplace_back(rule->direction == 1 ? "-i" : "-o");
    a.emplace_back(fw_text(rule->iface));
  }
  cmd.text = join(a);
  return 1;
}

int fw_krn_commands(KVFWList* krn_rules, std::vector<FwCommand>& commands) {
  commands.clear();
  int in = 0, out = 0;
  for (KVFWNode* n = krn_rules != nullptr ? krn_rules->head : nullptr; n != nullptr; n = n->next) {
    const auto* rule = fw_elem<KVFWKrnRule>(n);
    int& pos = rule->direction == 1 ? in : out;
    ++pos;
    const bool built =
        (!fw_rule_logged(rule->log) || KVFWItemToKrnInfo_Lnx(commands.emplace_back(), rule, 1, pos++) == 1) &&
        KVFWItemToKrnInfo_Lnx(commands.emplace_back(), rule, 0, pos) == 1;
    if (!built) {
      agent_log(kSetTag, LogLevel::Error, "Fail to create Firewall rule : %s %d.", chain_of(*rule), pos);
      commands.clear();
      return 0;
    }
  }
  return 1;
}

std::string fw_files_moved() {
  // Each writer applies before it rewrites its file: the files as they
  // still stand make the rules it left.
  KVFWList files, krns;
  KVFWRuleListInit(&files);
  KVFWKrnListInit(&krns);
  FwListGuard g1(files), g2(krns);
  std::vector<FwCommand> before;
  if (stat_is_regular(fw_path(kKvfwRuleFile).c_str()) != 1 || KVFWInfoGet(&files) < 0 ||
      KVFWFileRuleToKrnRule(&files, &krns) != 1 || fw_krn_commands(&krns, before) != 1)
    return std::string();
  return fw_command_lines({kFwInChain, kFwOutChain}, before);
}

int KVFWKrnInfoSet_Lnx(KVFWList* krn_rules, FwApplied* applied) {
  // The programs start first and the commands are built while they load
  // (a long list takes about as long): nothing changes before the restore
  // is given its COMMIT, and a list refused here ends them unused.
  FwApplyRun run;
  // Every command is built before anything changes; a rule iptables cannot
  // match exactly refuses the whole list.
  std::vector<FwCommand> commands;
  if (fw_krn_commands(krn_rules, commands) != 1) return -1;
  const int in_out = static_cast<int>(commands.size());
  switch (fw_replace_chains({kFwInChain, kFwOutChain}, commands, kSetTag, applied, fw_files_moved, &run)) {
    case FwReplaced::kDone:
      return in_out;
    case FwReplaced::kNotInstalled:
      agent_log(kSetTag, LogLevel::Error, "Firewall is not installed.");
      return 0;
    case FwReplaced::kFailed:
      break;
  }
  return -1;
}

int KVFWKrnInfoSet(KVFWList* krn_rules, FwApplied* applied) { return KVFWKrnInfoSet_Lnx(krn_rules, applied); }

int FwListingParser::parse(const std::string& line, KVFWKrnRule* rule) {
  const auto t = fw_tokens(line);
  if (t.empty() || decimal_of(t[0], 0x7fffffff) <= 0) return 0;
  const auto unreadable = [&](const char* what, std::string_view token) {
    const std::string text(token);
    agent_log(kParseTag, LogLevel::Error, "Invalid %s '%s' is found on Firewall Ruleset.", what, text.c_str());
    after_log_ = false;
    return -1;
  };
  // number, packets, bytes, target, protocol, option, in, out, source,
  // destination, then the match items.
  if (t.size() < 10) return unreadable("rule line", line);
  KVFWKrnRule cur{};
  cur.origin = 1;
  const std::string_view target = t[3];
  const bool is_log = target == "LOG";
  if (fw_word_is(target, "ACCEPT")) {
    cur.action = 1;
  } else if (fw_word_is(target, "REJECT")) {
    cur.action = 2;
  } else if (!is_log) {
    return unreadable("policy", target);
  }
  // Names, or the numbers iptables 1.8 prints with -n (any protocol).
  const std::string_view proto = t[4];
  KVFWSrv& s = cur.service;
  if (fw_word_is(proto, "tcp")) {
    s.proto = 6;
  } else if (fw_word_is(proto, "udp")) {
    s.proto = 17;
  } else if (fw_word_is(proto, "icmp")) {
    s.proto = 1;
  } else if (fw_word_is(proto, "all")) {
    s.proto = 0;
  } else if (const long number = decimal_of(proto, 255); number >= 0) {
    s.proto = static_cast<uint16_t>(number);
  } else {
    return unreadable("protocal type", proto);
  }
  // The fragment mark is kept, so a rule read back builds the same command
  // again; its negation ("!f") is not a rule of ours.
  if (t[5] == "-f") {
    cur.options = kOptFrag;
  } else if (t[5] != "--") {
    return unreadable("option", t[5]);
  }
  for (std::string_view iface : {t[6], t[7]}) {
    // Any interface: iptables-legacy lists '+' as given, nft as '*'.
    if (iface == "*" || iface == "+") continue;
    const std::string name(iface);
    if (fw_iface_ok(name.c_str()) != 1) return unreadable("interface", iface);
    fw_set_text(cur.iface, name);
  }
  if (!network_of(t[8], cur.source)) return unreadable("source", t[8]);
  if (!network_of(t[9], cur.destination)) return unreadable("destination", t[9]);
  // The protocol's own match with its ports and, for tcp, the flag test.
  std::size_t i = 10;
  const char* match = s.proto == 6 ? "tcp" : s.proto == 17 ? "udp" : nullptr;
  if (match != nullptr) {
    if (i < t.size() && t[i] == match) ++i;
    bool sport = false, dport = false, flags = false;
    for (; i < t.size(); ++i) {
      int r = 0;
      if (!sport && (r = source_item(t[i], s)) != 0) {
        sport = true;
      } else if (!dport && (r = destination_item(t[i], s)) != 0) {
        dport = true;
      } else if (s.proto == 6 && !flags && t[i].starts_with("flags:")) {
        flags = true;
        cur.tcp_flags = flag_pair(t[i].substr(6));
        if (cur.tcp_flags < 0) return unreadable("tcp flags", t[i]);
      } else {
        break;
      }
      if (r < 0) {
        after_log_ = false;
        return -1;
      }
    }
  }
  // Then only the target's options as the agent's own commands leave them.
  static constexpr std::string_view kLogTail[] = {"LOG", "flags", "0", "level", "4"};
  static constexpr std::string_view kRejectTail[] = {"reject-with", "icmp-port-unreachable"};
  const std::span<const std::string_view> tail(t.data() + i, t.size() - i);
  const auto tail_is = [&](std::span<const std::string_view> want) {
    return std::equal(tail.begin(), tail.end(), want.begin(), want.end());
  };
  const bool tail_ok = is_log ? tail_is(kLogTail) : tail.empty() || (cur.action == 2 && tail_is(kRejectTail));
  if (!tail_ok) return unreadable("match", tail.empty() ? target : tail.front());
  if (is_log) {
    // Two LOG lines in a row: the first has no rule of its own.
    if (after_log_) return unreadable("LOG rule without its rule", target);
    cur.log = 1;
    log_line_ = cur;
    after_log_ = true;
    return 0;
  }
  if (after_log_) {
    if (!same_match(log_line_, cur)) return unreadable("LOG rule without its rule", t[0]);
    after_log_ = false;
    cur.log = 1;
  }
  *rule = cur;
  return 1;
}

int KVFWKrnInfoToItem_Lnx(const char* line, KVFWKrnRule* rule) {
  static FwListingParser parser;
  if (line == nullptr || rule == nullptr) return -1;
  return parser.parse(line, rule);
}

int KVFWKrnInfoGet_Lnx(KVFWList* krn_rules, FwReadFailure* why, bool start_stopped) {
  if (why != nullptr) *why = FwReadFailure::kFailed;
  if (krn_rules == nullptr) return -1;
  KVFWListClear(krn_rules);
  if (FWGetStatus(2) != 1) agent_log(kGetTag, LogLevel::Debug, "Firewall is not installed.");
  const bool started = FWGetStatus(1) != 1;
  // A stopped firewall's table as it was: made so again after the reading.
  std::string stopped_table;
  // A stopped firewall is started for the reading under the files lock and
  // the mark every change writes before its start: a kill, or a stop that
  // fails, is settled by the next writer as theirs are.
  std::optional<FwFilesLock> lock;
  std::optional<FwChange> change;
  if (started) {
    lock.emplace();
    if (!lock->held()) return -1;
    // A stopped firewall holds nothing but the agent's chains and their
    // jumps: anything else was loaded by another program. It is not the
    // agent's, and a start and stop for the reading may drop it.
    if (fw_snapshot_rules(stopped_table) != 1) return -1;
    if (const std::string line = fw_foreign_line(stopped_table); !line.empty()) {
      bool in_out = false;
      for (const char* chain : {"INPUT", "OUTPUT"}) {
        if (!line.starts_with(std::string("-A ") + chain + " ")) continue;
        in_out = true;
        agent_log(kGetTag, LogLevel::Warn,
                  "The firewall is not running, yet %s holds rules loaded by another program: they are not read.",
                  chain);
      }
      if (!in_out) fw_log_foreign(kGetTag, line, "they are not read");
      if (why != nullptr) *why = FwReadFailure::kForeign;
      return -1;
    }
    if (!start_stopped) return 0;
    if (fw_may_start_stopped(stopped_table, kGetTag, "they are not read") != 1) {
      if (why != nullptr) *why = FwReadFailure::kForeign;
      return -1;
    }
    const std::string content = fw_rule_file_kept();
    change.emplace(kKvfwRuleFile, content, content);
    if (fw_mark_change({kFwInChain, kFwOutChain}, {}, std::string(), false, kGetTag, stopped_table) != 1) return -1;
    if (FWStart() != 1) {
      agent_log(kGetTag, LogLevel::Error, "Fail to Firewall Start.");
      // What a failed start loaded goes again (a failure there is logged).
      if (!fw_stop_started(stopped_table, kGetTag)) fw_change_unsettled();
      return -1;
    }
    seam_kill_point();  // a test may end the reading once the firewall runs
  }
  // Stopped again and its table made what it was; a failure leaves the
  // mark for the next writer.
  const auto stop_again = [&] {
    if (fw_stop_started(stopped_table, kGetTag)) return true;
    fw_change_unsettled();
    return false;
  };
  const auto fail = [&](int r) {
    if (r == -2 && why != nullptr) *why = FwReadFailure::kUnreadable;
    KVFWListClear(krn_rules);
    if (started) (void)stop_again();
    return -1;
  };
  // The agent's chains; before they are made, the rules of INPUT and
  // OUTPUT, which the first apply moves into them.
  std::string table;
  if (fw_snapshot_rules(table) != 1) return fail(-1);
  const bool own = fw_declares(table, kFwInChain) || fw_declares(table, kFwOutChain);
  for (const auto& [chain, direction] : {std::pair{kFwInChain, 1}, std::pair{kFwOutChain, 2}}) {
    if (own && !fw_declares(table, chain)) continue;
    const char* listed = own ? chain : fw_parent_chain(chain) == "INPUT" ? "INPUT" : "OUTPUT";
    if (const int r = read_chain(listed, direction, krn_rules); r < 0) return fail(r);
  }
  if (started && !stop_again()) {
    agent_log(kGetTag, LogLevel::Error, "Fail to Filter stop");
    KVFWListClear(krn_rules);
    return -1;
  }
  return krn_rules->count;
}

int KVFWKrnInfoGet(KVFWList* krn_rules, FwReadFailure* why, bool start_stopped) {
  return KVFWKrnInfoGet_Lnx(krn_rules, why, start_stopped);
}

}  // namespace kv
