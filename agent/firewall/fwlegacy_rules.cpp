#include "firewall/fwlegacy_rules.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "core/agentlog.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/toolrun.h"
#include "firewall/fwapply.h"
#include "firewall/fwctl.h"
#include "firewall/fwdefaults.h"
#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "firewall/fwkrn.h"
#include "firewall/fwlegacy_lists.h"
#include "firewall/fwmark.h"
#include "firewall/fwrule.h"
#include "kv/hostpath.h"
#include "kv/seams.h"

namespace kv {
namespace {

// A chain listing is a few hundred bytes per rule; more than this is not a
// listing of ours.
constexpr std::size_t kListingMax = 16u << 20;
constexpr const char* kParseTag = "RuleParse";

uint32_t swap32(int32_t v) { return __builtin_bswap32(static_cast<uint32_t>(v)); }

long leading_number(std::string_view text) {
  const std::string s(text.substr(0, 12));
  return std::strtol(s.c_str(), nullptr, 10);
}

// "a.b.c.d" or "a.b.c.d/n"; false (logged) for anything else, such as a
// negated address or a mask that is not a prefix.
bool address_of(std::string_view token, uint32_t& addr, int32_t& bits) {
  const auto refused = [&]() {
    const std::string t(token);
    agent_log(kParseTag, LogLevel::Notice, "Invalid address '%s' is found on Firewall Ruleset.", t.c_str());
    return false;
  };
  const std::size_t slash = token.find('/');
  const std::string a(token.substr(0, slash));
  in_addr in{};
  if (::inet_pton(AF_INET, a.c_str(), &in) != 1) return refused();
  addr = in.s_addr;
  if (slash == std::string_view::npos) {
    // A bare address is one host (any address is listed as 0.0.0.0/0); a
    // record's address 0 means any, so the host 0.0.0.0 has no record.
    bits = 32;
    return addr != 0 || refused();
  }
  const std::string_view b = token.substr(slash + 1);
  if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string_view::npos) return refused();
  bits = static_cast<int32_t>(leading_number(b));
  if (addr == 0 && bits != 0) return refused();
  return bits <= 32 || refused();
}

// A port of an item: a plain number (not negated, not a name).
bool port_number(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const long v = leading_number(text);
  port = static_cast<uint16_t>(v);
  return v <= 65535;
}

// "spt:N", "spts:N:M", "dpt:N", "dpts:N:M" into the record: 1; 0 the token
// is none of them; -1 the ':' is missing or a port is not a plain number
// (logged).
int port_item(std::string_view token, FWRule& r, bool& source_seen, bool& destination_seen) {
  const bool source = token.starts_with("spt");
  if (!source && !token.starts_with("dpt")) return 0;
  bool& seen = source ? source_seen : destination_seen;
  if (seen) return 0;
  seen = true;
  const bool range = token.starts_with(source ? "spts" : "dpts");
  const std::size_t c1 = token.find(':');
  if (c1 == std::string_view::npos) {
    agent_log(kParseTag, LogLevel::Notice, "Invalid %s port format is found on Firewall Ruleset - ':' is missing.",
              source ? "source" : "destination");
    return -1;
  }
  uint16_t& lo = source ? r.sport_lo : r.dport_lo;
  uint16_t& hi = source ? r.sport_hi : r.dport_hi;
  const std::string_view rest = token.substr(c1 + 1);
  const std::size_t c2 = range ? rest.find(':') : std::string_view::npos;
  bool ok = port_number(rest.substr(0, c2), lo);
  if (range) ok = ok && c2 != std::string_view::npos && port_number(rest.substr(c2 + 1), hi);
  if (ok) return 1;
  const std::string t(token);
  agent_log(kParseTag, LogLevel::Notice, "Invalid port '%s' is found on Firewall Ruleset.", t.c_str());
  return -1;
}

// The listing's protocol column: names, or the numbers newer iptables print
// (any protocol, as the writer writes those it has no name for).
int protocol_of(std::string_view token) {
  if (fw_word_is(token, "tcp")) return 6;
  if (fw_word_is(token, "udp")) return 17;
  if (fw_word_is(token, "icmp")) return 1;
  if (fw_word_is(token, "all")) return 0;
  if (token.empty() || token.size() > 3 || token.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  const long n = leading_number(token);
  return n <= 255 ? static_cast<int>(n) : -1;
}

// The match items after the destination column (t from index i): only
// what a record holds and the agent's own commands leave. A rule with any
// other match or option would be widened if read as the rest: false
// (logged).
bool match_items(const std::vector<std::string_view>& t, std::size_t i, FWRule& r, std::string_view target) {
  const char* match = r.protocol == 6 ? "tcp" : r.protocol == 17 ? "udp" : nullptr;
  if (match != nullptr) {
    if (i < t.size() && t[i] == match) ++i;
    bool sport = false, dport = false, syn = false;
    for (; i < t.size(); ++i) {
      const int p = port_item(t[i], r, sport, dport);
      if (p < 0) return false;
      if (p == 1) continue;
      // --syn, which every tcp rule of this rule set carries.
      if (r.protocol == 6 && !syn && t[i] == "flags:0x17/0x02") {
        syn = true;
        continue;
      }
      break;
    }
  }
  static constexpr std::string_view kLogTail[] = {"LOG", "flags", "0", "level", "4"};
  static constexpr std::string_view kRejectTail[] = {"reject-with", "icmp-port-unreachable"};
  const std::span<const std::string_view> tail(t.data() + i, t.size() - i);
  const auto tail_is = [&](std::span<const std::string_view> want) {
    return std::equal(tail.begin(), tail.end(), want.begin(), want.end());
  };
  if (target == "LOG" ? tail_is(kLogTail) : tail.empty() || (target == "REJECT" && tail_is(kRejectTail))) return true;
  const std::string text(tail.empty() ? target : tail.front());
  agent_log(kParseTag, LogLevel::Notice, "Invalid match '%s' is found on Firewall Ruleset.", text.c_str());
  return false;
}

// Columns of "iptables -L <input chain> -v -n --line-numbers".
enum Column : std::size_t { kNum = 0, kTarget = 3, kProt = 4, kOpt = 5, kIn = 6, kOut = 7, kSrc = 8, kDst = 9 };

// Parses the numbered lines of a listing into rules (at most expected).
// The number of records, or -1 (logged).
int parse_listing(const std::string& listing, int expected, std::vector<FWRule>& rules) {
  bool after_log = false;
  FWRule cur{}, log_line{};
  std::size_t p = 0;
  while (p < listing.size()) {
    std::size_t e = listing.find('\n', p);
    if (e == std::string::npos) e = listing.size();
    const std::string_view line = std::string_view(listing).substr(p, e - p);
    p = e + 1;
    const auto t = fw_tokens(line);
    if (t.empty() || leading_number(t[kNum]) == 0) continue;
    if (t.size() <= kDst) return -1;
    if (!after_log) {
      if (static_cast<int>(rules.size()) >= expected) {
        agent_log(kParseTag, LogLevel::Error,
                  "Ruleset parsing error, missed ruleset is found. (Total = %d / Parsed = %d)", expected,
                  static_cast<int>(rules.size()) + 1);
        return -1;
      }
      cur = FWRule{};
      cur.mark1 = cur.mark2 = 1;
      rules.push_back(cur);
    }
    const std::string_view target = t[kTarget];
    const bool is_log = target == "LOG";
    // The match of this line alone, to compare a LOG line with its rule.
    FWRule m = cur;
    m.src_addr = m.dst_addr = 0;
    m.src_bits = m.dst_bits = 0;
    m.sport_lo = m.sport_hi = m.dport_lo = m.dport_hi = 0;
    if (is_log) {
      m.log = 1;
    } else if (fw_word_is(target, "ACCEPT")) {
      m.policy = 1;
    } else if (fw_word_is(target, "REJECT")) {
      m.policy = 2;
    } else {
      const std::string text(target);
      agent_log(kParseTag, LogLevel::Notice, "Invalid policy '%s' is found on Firewall Ruleset.", text.c_str());
      return -1;
    }
    const int proto = protocol_of(t[kProt]);
    if (proto < 0) {
      const std::string text(t[kProt]);
      agent_log(kParseTag, LogLevel::Notice, "Invalid protocal type '%s' is found on Firewall Ruleset.", text.c_str());
      return -1;
    }
    m.protocol = proto;
    // No fragment mark and no interface: a record holds neither.
    for (std::size_t col : {kOpt, kIn, kOut}) {
      if (t[col] == (col == kOpt ? "--" : "*")) continue;
      const std::string text(t[col]);
      agent_log(kParseTag, LogLevel::Notice, "Invalid option '%s' is found on Firewall Ruleset.", text.c_str());
      return -1;
    }
    if (!address_of(t[kSrc], m.src_addr, m.src_bits) || !address_of(t[kDst], m.dst_addr, m.dst_bits)) return -1;
    if (!match_items(t, kDst + 1, m, is_log ? "LOG" : m.policy == 1 ? "ACCEPT" : "REJECT")) return -1;
    if (after_log) {
      // The rule after a LOG line is that LOG rule's own.
      FWRule logged = log_line;
      logged.policy = m.policy;
      if (is_log || std::memcmp(&logged, &m, sizeof m) != 0) {
        agent_log(kParseTag, LogLevel::Notice, "A LOG rule without its rule is found on Firewall Ruleset.");
        return -1;
      }
    }
    after_log = is_log;
    if (is_log) log_line = m;
    cur = m;
    rules.back() = cur;
  }
  if (after_log) {
    agent_log(kParseTag, LogLevel::Notice, "A LOG rule without its rule is found on Firewall Ruleset.");
    return -1;
  }
  return static_cast<int>(rules.size());
}

// Rules of a listing of the agent's input chain: its lines less the two
// headings and less the LOG rules (their number in logs).
int expected_count(std::string_view listing, int& logs) {
  int lines = 0;
  logs = 0;
  std::size_t p = 0;
  while (p < listing.size()) {
    std::size_t e = listing.find('\n', p);
    if (e == std::string_view::npos) e = listing.size();
    ++lines;
    if (listing.substr(p, e - p).find("LOG") != std::string_view::npos) ++logs;
    p = e + 1;
  }
  return lines - 2 - logs;
}

std::string address_arg(uint32_t addr, int32_t bits) {
  std::string text = fw_dotted(addr);
  if (bits != 0 && bits != 32) {
    text += '/';
    text += std::to_string(bits);
  }
  return text;
}

// The insert command of one rule at position of the input chain: false (logged) for
// a rule iptables cannot match exactly.
bool insert_command(int position, const FWRule& r, const char* target, std::vector<FwCommand>& commands) {
  std::vector<std::string> match = fw_rule_match_args(r);
  if (match.empty()) return false;
  FwCommand& cmd = commands.emplace_back();
  cmd.argv = {host_path("/sbin/iptables"), "-I", kFwInChain, std::to_string(position)};
  for (std::string& a : match) cmd.argv.push_back(std::move(a));
  cmd.argv.insert(cmd.argv.end(), {"-j", target});
  for (const std::string& a : cmd.argv) cmd.text += (cmd.text.empty() ? "" : " ") + a;
  return true;
}

int save_failure(Connection& c) {
  agent_log("SAVE_IPF", LogLevel::Error, "%s ", message_text_en(msg::kIpfSaveFailed));
  // Why a firewall step failed, where one did, in the session language.
  if (const std::string why = fw_failure_text(); !why.empty())
    send_message(c, "%s : %s", message_text_en(msg::kIpfSaveFailed), why.c_str());
  else
    send_message(c, "%s ", message_text_en(msg::kIpfSaveFailed));
  return 0;
}

// Reads one fragment's payload (SEED: deciphered) and appends it.
bool read_fragment(Connection& c, uint32_t length, std::string& data) {
  if (length > kUploadTotalMax || data.size() + length > kUploadTotalMax) return false;
  std::vector<char> buf(((static_cast<std::size_t>(length) + 15) & ~std::size_t{15}) + 1);
  if (conn_read_payload(c, buf, length) != 1) return false;
  data.append(buf.data(), length);
  return true;
}

// The SAVE_IPF upload: fragments announced by the request's header, each
// but the last answered with FIN, the go-ahead of this command.
bool read_save_upload(Connection& c, const CommandPacket& packet, std::string& data) {
  if (packet.length <= 0) return true;
  WireHeader h{static_cast<uint32_t>(packet.cmd_id), static_cast<uint32_t>(packet.flag),
               static_cast<uint32_t>(packet.length)};
  data.reserve(65535);
  for (;;) {
    if (!read_fragment(c, h.length, data)) return false;
    if (h.flag != 1) return true;
    if (send_fin(c) != 1 || read_header(c, h) != 1) return false;
    if (h.cmd_id != static_cast<uint32_t>(packet.cmd_id)) {
      agent_log("FW_SAVE", LogLevel::Error, "Receive Invalid Command %d/", static_cast<int>(h.cmd_id));
      std::string discard;
      read_fragment(c, h.length, discard);
      return false;
    }
    if (h.length == 0) return true;
  }
}

}  // namespace

void FWRuleSwap(FWRule& r) {
  for (int32_t* v : {&r.policy, &r.protocol, &r.mark1, &r.src_bits, &r.dst_bits, &r.log, &r.mark2})
    *v = static_cast<int32_t>(swap32(*v));
  for (uint16_t* v : {&r.sport_lo, &r.sport_hi, &r.dport_lo, &r.dport_hi}) *v = __builtin_bswap16(*v);
}

void FWRuleMakeAgentDefault(FWRule& r) {
  r = FWRule{};
  r.policy = 1;
  r.protocol = 6;
  r.dport_lo = static_cast<uint16_t>(agent_config().port);
  r.mark1 = r.mark2 = 1;
}

std::vector<std::string> fw_rule_match_args(const FWRule& r) {
  const auto refuse = [](const char* why) {
    agent_log("FWSetRule", LogLevel::Error, "A rule iptables cannot match exactly is refused: %s.", why);
    return std::vector<std::string>{};
  };
  if (r.protocol < 0 || r.protocol > 255) return refuse("protocol");
  if (r.src_bits < 0 || r.src_bits > 32 || r.dst_bits < 0 || r.dst_bits > 32) return refuse("prefix length");
  const bool ports = r.sport_lo != 0 || r.sport_hi != 0 || r.dport_lo != 0 || r.dport_hi != 0;
  if (ports && r.protocol != 6 && r.protocol != 17) return refuse("ports of a protocol other than tcp and udp");
  if ((r.sport_hi != 0 && r.sport_lo > r.sport_hi) || (r.dport_hi != 0 && r.dport_lo > r.dport_hi))
    return refuse("port range");
  std::vector<std::string> a;
  if (r.protocol == 6)
    a.insert(a.end(), {"-p", "tcp", "--syn"});
  else if (r.protocol == 17)
    a.insert(a.end(), {"-p", "udp"});
  else if (r.protocol == 0)
    a.insert(a.end(), {"-p", "all"});
  else
    a.insert(a.end(), {"-p", std::to_string(r.protocol)});
  if (r.src_addr != 0) a.insert(a.end(), {"-s", address_arg(r.src_addr, r.src_bits)});
  if (r.dst_addr != 0) a.insert(a.end(), {"-d", address_arg(r.dst_addr, r.dst_bits)});
  if (r.sport_hi != 0)
    a.insert(a.end(), {"--sport", std::to_string(r.sport_lo) + ":" + std::to_string(r.sport_hi)});
  else if (r.sport_lo != 0)
    a.insert(a.end(), {"--sport", std::to_string(r.sport_lo)});
  if (r.dport_hi != 0)
    a.insert(a.end(), {"--dport", std::to_string(r.dport_lo) + ":" + std::to_string(r.dport_hi)});
  else if (r.dport_lo != 0)
    a.insert(a.end(), {"--dport", std::to_string(r.dport_lo)});
  return a;
}

int RuleParse(std::vector<FWRule>& rules) {
  rules.clear();
  if (FWGetStatus(2) != 1) agent_log(kParseTag, LogLevel::Debug, "LINUX Firewall is not installed.");
  const int running = FWGetStatus(1);
  agent_log(kParseTag, LogLevel::Debug, "Filter Status is %d.", running);
  if (running != 1) {
    // Its rule set is what its start would load: a read never starts, stops
    // or flushes anything, and the chain as it stands is not that rule set.
    agent_log(kParseTag, LogLevel::Notice, "The firewall is not running: its rules are not read.");
    return -1;
  }
  const auto fail = [&]() {
    rules.clear();
    return -1;
  };
  // Before the agent's input chain is first made it holds no rule.
  std::string table;
  if (fw_snapshot_rules(table) != 1) return fail();
  if (!fw_declares(table, kFwInChain)) return 0;
  std::string cmd = fw_iptables_command();
  // -v shows the interfaces, which a record cannot hold. One listing is
  // counted and parsed: another writer between two would make them differ.
  append_tool_args(cmd, std::string("-L ") + kFwInChain + " -v -n --line-numbers");
  std::string listing;
  if (run_tool_output(cmd, listing, kListingMax, fw_deadline_ms()) != 1) return fail();
  // A test may change the chain here, after it was listed.
  seam_stop_point("fw_legacy_listed");
  int logs = 0;
  const int expected = expected_count(listing, logs);
  if (expected < 0) return fail();
  // LOG rules alone are rules all the same: the chain is not empty.
  if (expected == 0 && logs > 0) {
    agent_log(kParseTag, LogLevel::Notice, "A LOG rule without its rule is found on Firewall Ruleset.");
    return fail();
  }
  if (expected == 0) return 0;
  const int parsed = parse_listing(listing, expected, rules);
  if (parsed < 0) return fail();
  if (parsed != expected) {
    agent_log(kParseTag, LogLevel::Error, "Ruleset parsing error, missed ruleset is found. (Total = %d / Parsed = %d)",
              expected, parsed);
    return fail();
  }
  return parsed;
}

int FWGetRule(std::vector<FWRule>& rules) {
  const int n = RuleParse(rules);
  agent_log("FWGetRule", LogLevel::Debug, "Rule Count = %d", n);
  return n;
}

int FWSetRule(const std::vector<FWRule>& rules) {
  constexpr const char* kTag = "FWSetRule";
  // Each LOG rule goes directly before its rule.
  std::vector<FwCommand> commands;
  int position = 0;
  for (const FWRule& r : rules) {
    // Each is checked before anything changes.
    if ((fw_rule_logged(r.log) && !insert_command(++position, r, "LOG", commands)) ||
        !insert_command(++position, r, r.policy == 1 ? "ACCEPT" : "REJECT", commands)) {
      agent_log(kTag, LogLevel::Error, "Fail to create Firewall rule : %s %d.", kFwInChain, position);
      return 0;
    }
  }
  // One writer of the chains at a time, and none while a current change a
  // killed writer left is half way through them.
  const FwFilesLock lock;
  if (!lock.held() || fw_recover_change(kTag) != 1) return 0;
  // A stopped firewall is started for the write: marked before its start
  // as every change is, so a kill or a failed stop is settled by the next
  // writer as theirs are.
  std::optional<FwChange> change;
  if (FWGetStatus(1) != 1) {
    const std::string content = fw_rule_file_kept();
    change.emplace(kKvfwRuleFile, content, content);
  }
  // Only the chain this rule set is, flushed and filled in one step.
  // Where the chain is missing, the agent's rules from before it go too.
  switch (fw_replace_chains({kFwInChain}, commands, kTag, nullptr, fw_files_moved)) {
    case FwReplaced::kDone:
      return 1;
    case FwReplaced::kNotInstalled:
      agent_log(kTag, LogLevel::Debug, "Firewall is not installed.");
      return 0;
    case FwReplaced::kFailed:
      break;
  }
  return 0;
}

int FWCreateListFiles() {
  // Missing and then made under one hold: a list another check filled
  // meanwhile is never overwritten with the defaults.
  const FwFilesLock lock;
  if (!lock.held()) return -6;
  struct stat st {};
  if (::stat(fw_legacy_srv_path().c_str(), &st) != 0 && FWSrvMakeDefault() != 1) return -6;
  if (::stat(fw_legacy_nwk_path().c_str(), &st) != 0 && FWNwkMakeDefault() != 1) return -7;
  return 1;
}

int FWCheckAgentRule() {
  // The agent's rules from before its chains are the chain's rules: moved
  // there before it is judged empty.
  if (fw_finish_upgrade("FWGetRule") != 1) return -1;
  std::vector<FWRule> rules;
  const int n = FWGetRule(rules);
  if (n > 0) return 1;
  // A chain that could not be read is never replaced.
  if (n < 0) return -1;
  FWRule agent;
  FWRuleMakeAgentDefault(agent);
  if (FWSetRule({agent}) != 1) return -3;
  if (FWNwkCheck() != 1) return -4;
  if (FWSrvCheck() != 1) return -5;
  // The rule is live and saved, and read back: a reload of the running
  // firewall would only load the saved table over what other programs
  // added since.
  return 1;
}

int do_get_ipf_legacy(Connection& c, CommandPacket& packet, SessionContext&) {
  // Its own budget where no dispatcher opened one: a failure noted comes from this command.
  const FwCommandBudget budget;
  const auto failure = [&]() {
    agent_log("FW_STATUS", LogLevel::Error, "%s : %s.", message_text_en(msg::kIpfStatus),
              message_text_en(msg::kNotRunning));
    if (const std::string why = fw_failure_text(); !why.empty())
      send_message(c, "%s : %s", message_text_session(msg::kIpfNotRunning), why.c_str());
    else
      send_message(c, "%s.", message_text_session(msg::kIpfNotRunning));
    return 0;
  };
  if (FWGetStatus(2) != 1) {
    send_message(c, "Korvandel Firewall Package is NOT installed.");
    return 0;
  }
  // What is read is what is in force: a change a killed writer left (one
  // that started a stopped firewall among them) is settled first.
  if (!fw_settled_for_read("FWGetRule")) return failure();
  if (const int r = FWCheckAgentRule(); r != 1) {
    agent_log("FWGetRule", LogLevel::Error, "Check Ipf check Default Rule Fail error num is %d", r);
    return failure();
  }
  if (const int r = FWCreateListFiles(); r != 1) {
    agent_log("IPF_START", LogLevel::Error, "Check Ipf File Fail error num is %d", r);
    return failure();
  }
  std::vector<FWRule> rules;
  const int n = FWGetRule(rules);
  agent_log("FWGetRule", LogLevel::Debug, "Rule Count is %d", n);
  if (n <= 0) {
    agent_log("FWGetRule", LogLevel::Error, "Fail to Get rules pRule : %ld, iRule : %d", 0L, n);
    return failure();
  }
  for (FWRule& r : rules) FWRuleSwap(r);
  agent_log("FW_GET", LogLevel::Debug, "%s : %s.", message_text_en(msg::kIpfStatus), message_text_en(msg::kRunning));
  // The whole array in one packet, as the console reads it.
  const std::span<const char> bytes(reinterpret_cast<const char*>(rules.data()), rules.size() * sizeof(FWRule));
  if (const int r = send_rsp(c, packet.cmd_id, 0, bytes); r != 1) return r;
  const int ack = wait_ack(c);
  if (ack == 1) return send_fin(c);
  send_message(c, "ACK of Command [%d] is not received.", packet.cmd_id);
  return ack;
}

int do_save_ipf(Connection& c, CommandPacket& packet, SessionContext&) {
  // Its own budget where no dispatcher opened one: a failure noted comes from this command.
  const FwCommandBudget budget;
  std::string data;
  if (!read_save_upload(c, packet, data)) return save_failure(c);
  std::vector<FWRule> rules(data.size() / sizeof(FWRule));
  if (!rules.empty()) std::memcpy(rules.data(), data.data(), rules.size() * sizeof(FWRule));
  for (FWRule& r : rules) FWRuleSwap(r);
  if (FWSetRule(rules) != 1) return save_failure(c);
  agent_log("SAVE_IPF", LogLevel::Info, "IPF %d Rule(s) is(are) updated successfully.", static_cast<int>(rules.size()));
  send_fin(c);
  return 1;
}

}  // namespace kv
