#include "firewall/fwapply.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "core/agentlog.h"
#include "firewall/fwctl.h"
#include "firewall/fwfield.h"
#include "firewall/fwmark.h"
#include "kv/seams.h"

namespace kv {
namespace {

// A byte that would end the line, split the argument or start a quote in
// iptables-restore's reading of a line.
bool breaks_field(unsigned char c) { return c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\'; }

bool fits(const FwCommand& cmd) {
  if (cmd.argv.size() < 2) return false;
  for (std::size_t i = 1; i < cmd.argv.size(); ++i) {
    const std::string& a = cmd.argv[i];
    if (a.empty()) return false;
    for (const unsigned char c : a)
      if (breaks_field(c)) return false;
  }
  return true;
}

std::string shown(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  return out;
}

// The input line iptables-restore names in its error output ("Error
// occurred at line: N", or "line N failed" for a refused commit); 0 when it
// names none.
long failed_line(std::string_view err) {
  for (std::string_view mark : {"line: ", "line "}) {
    for (std::size_t p = err.find(mark); p != std::string_view::npos; p = err.find(mark, p + 1)) {
      const std::size_t d = p + mark.size();
      if (d < err.size() && err[d] >= '1' && err[d] <= '9')
        return std::strtol(std::string(err.substr(d, 10)).c_str(), nullptr, 10);
    }
  }
  return 0;
}

// iptables' first line of complaint.
std::string_view first_line(std::string_view err) {
  const std::size_t start = err.find_first_not_of("\n");
  if (start == std::string_view::npos) return {};
  err.remove_prefix(start);
  return err.substr(0, err.find('\n'));
}

}  // namespace

int fw_commands_fit(const std::vector<FwCommand>& commands, const char* tag) {
  for (const FwCommand& cmd : commands) {
    if (fits(cmd)) continue;
    agent_log(tag, LogLevel::Error, "Fail to create Firewall rule : %s.", shown(cmd.text).c_str());
    return 0;
  }
  return 1;
}

std::string fw_parent_chain(const std::string& chain) {
  if (chain == kFwInChain) return "INPUT";
  if (chain == kFwOutChain) return "OUTPUT";
  return {};
}

namespace {

void append_args(std::string& in, const FwCommand& cmd) {
  for (std::size_t i = 4; i < cmd.argv.size(); ++i) in.append(" ").append(cmd.argv[i]);
}

// The restore input up to its COMMIT.
std::string chains_body(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands) {
  std::string in = "*filter\n";
  // A chain declared in a --noflush restore is made, or emptied when there.
  for (const std::string& chain : chains) in += ":" + chain + " - [0:0]\n";
  for (const FwCommand& cmd : commands) {
    if (cmd.argv.size() < 4) continue;
    in += "-A " + cmd.argv[2];
    append_args(in, cmd);
    in += '\n';
  }
  return in;
}

}  // namespace

std::string fw_restore_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands) {
  return chains_body(chains, commands) + "COMMIT\n";
}

std::string fw_put_back_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                              const std::string& snapshot) {
  return fw_put_back_input(fw_take_rules(chains, snapshot), commands);
}

namespace {

// The form a rule (its text after "-A <chain>") shares with every spelling
// of it; its text where it has none.
std::string form_of(std::string_view rest) {
  std::string form;
  if (fw_rule_form(fw_tokens(rest), form)) return form;
  form = "=";  // appended, not "=" + string: GCC 12 -O3 misreads that as an overlapping copy
  return form.append(rest);
}

// The chain of chains line is a rule of (its index), with the rule's text.
long chain_of_line(const std::vector<std::string>& chains, std::string_view line, std::string_view& rest) {
  for (std::size_t c = 0; c < chains.size(); ++c)
    if (fw_chain_rule(line, chains[c], rest)) return static_cast<long>(c);
  return -1;
}

}  // namespace

bool fw_declares(std::string_view table, const std::string& chain) {
  const std::string head = ":" + chain + " ";
  return table.starts_with(head) || table.find("\n" + head) != std::string_view::npos;
}

FwTaken fw_take_rules(const std::vector<std::string>& chains, const std::string& table) {
  FwTaken t;
  t.chains = chains;
  t.rules.resize(chains.size());
  t.total.assign(chains.size(), 0);
  for (const std::string& chain : chains)
    if (!fw_parent_chain(chain).empty() && !fw_declares(table, chain)) t.made.push_back(chain);
  std::string_view rest;
  for (const std::string_view line : fw_filter_lines(table)) {
    const long c = chain_of_line(chains, line, rest);
    if (c < 0) continue;
    const std::size_t i = static_cast<std::size_t>(c);
    t.rules[i].emplace_back(++t.total[i], std::string(rest));
  }
  return t;
}

FwJumps fw_jumps(const std::vector<std::string>& chains, const std::string& table, const std::string& moved) {
  FwJumps j;
  std::string_view rest;
  for (const std::string& chain : chains) {
    const std::string parent = fw_parent_chain(chain);
    if (parent.empty()) continue;
    const std::string jump = "-j " + chain;
    std::vector<std::string> rules;
    bool there = false;
    for (const std::string_view line : fw_filter_lines(table)) {
      if (!fw_chain_rule(line, parent, rest)) continue;
      there = there || rest == jump;
      rules.emplace_back(rest);
    }
    if (there) continue;
    // The agent's rules from before its chains, where they stand as one run.
    long at = 1;
    std::vector<std::pair<long, std::string>> taken;
    if (!fw_declares(table, chain) && !moved.empty()) {
      std::vector<std::string> want, have;
      for (const std::string_view line : fw_filter_lines(moved))
        if (fw_chain_rule(line, chain, rest)) want.push_back(form_of(rest));
      for (const std::string& r : rules) have.push_back(form_of(r));
      // The agent's rules went in at the top of the chain: where the run
      // stands more than once, the one there is the agent's, and the others
      // are other programs' twins. With none at the top, none is taken.
      std::vector<std::vector<std::string>::iterator> runs;
      for (auto from = have.begin(); !want.empty();) {
        const auto found = std::search(from, have.end(), want.begin(), want.end());
        if (found == have.end()) break;
        runs.push_back(found);
        from = found + 1;
      }
      auto run = have.end();
      if (runs.size() == 1 || (runs.size() > 1 && runs.front() == have.begin())) run = runs.front();
      if (runs.size() > 1 && run == have.end()) j.unsure += (j.unsure.empty() ? "" : " and ") + parent;
      if (!want.empty() && run != have.end()) {
        at = static_cast<long>(run - have.begin()) + 1;
        for (std::size_t k = 0; k < want.size(); ++k) {
          const std::string& rule = rules[static_cast<std::size_t>(at - 1) + k];
          taken.emplace_back(at + static_cast<long>(k), rule);
          // By what it is where no rule above is the same (iptables-nft
          // resolves a number only at the commit, after what another
          // program changed meanwhile); by its number beside a twin above.
          const bool twin = std::find(have.begin(), run, want[k]) != run;
          j.input += "-D " + parent + " " + (twin || rule.empty() ? std::to_string(at) : rule) + "\n";
          j.moved += "-A " + chain + (rule.empty() ? "" : " ") + rule + "\n";
        }
      }
    }
    j.input += "-I " + parent + " " + std::to_string(at) + " " + jump + "\n";
    j.taken.chains.push_back(parent);
    j.taken.rules.push_back(std::move(taken));
    j.taken.total.push_back(static_cast<long>(rules.size()));
    FwCommand cmd;
    cmd.argv = {"iptables", "-I", parent, std::to_string(at), "-j", chain};
    cmd.text = "-I " + parent + " " + std::to_string(at) + " " + jump;
    j.commands.push_back(std::move(cmd));
  }
  return j;
}

std::string fw_foreign_line(std::string_view table) {
  const std::vector<std::string> lines = fw_foreign_lines(table, 1);
  return lines.empty() ? std::string() : lines.front();
}

std::vector<std::string> fw_foreign_lines(std::string_view table, std::size_t max) {
  std::vector<std::string> out;
  bool filter = true;
  for (std::size_t p = 0; p < table.size();) {
    std::size_t e = table.find('\n', p);
    if (e == std::string_view::npos) e = table.size();
    std::string_view line = table.substr(p, e - p);
    p = e + 1;
    if (line.starts_with("*")) {
      filter = line == "*filter";
      continue;
    }
    if (!filter) continue;
    if (line.starts_with("[")) {
      // A save with counters puts them before each rule.
      const std::size_t close = line.find("] ");
      line = close == std::string_view::npos ? std::string_view() : line.substr(close + 2);
    }
    if (line.starts_with(":")) {
      const std::string_view decl = line.substr(1);
      const std::size_t blank = decl.find(' ');
      const std::string_view name = decl.substr(0, blank);
      std::string_view policy = blank == std::string_view::npos ? std::string_view() : decl.substr(blank + 1);
      policy = policy.substr(0, policy.find(' '));
      if (name == kFwInChain || name == kFwOutChain) continue;
      if ((name == "INPUT" || name == "FORWARD" || name == "OUTPUT") && policy == "ACCEPT") continue;
      out.emplace_back(line.substr(0, line.rfind(" [")));
    } else if (line.starts_with("-")) {
      std::string_view rest;
      if (fw_chain_rule(line, kFwInChain, rest) || fw_chain_rule(line, kFwOutChain, rest)) continue;
      if (line == std::string("-A INPUT -j ") + kFwInChain || line == std::string("-A OUTPUT -j ") + kFwOutChain)
        continue;
      out.emplace_back(line);
    }
    if (out.size() >= max) break;
  }
  return out;
}

std::string fw_shown(std::string_view text) { return shown(text); }

void fw_log_foreign(const char* tag, std::string_view line, const char* outcome) {
  agent_log(tag, LogLevel::Warn,
            "The firewall is not running, yet its filter table holds another program's rules or chains ('%s'): %s.",
            shown(line).c_str(), outcome);
}

std::string fw_chains_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                            const std::string& table) {
  return chains_body(chains, commands) + fw_jumps(chains, table).input + "COMMIT\n";
}

std::string fw_taken_lines(const FwTaken& taken) {
  std::string out;
  for (std::size_t c = 0; c < taken.chains.size(); ++c)
    for (const auto& [place, rest] : taken.rules[c])
      out.append("-A ").append(taken.chains[c]).append(rest.empty() ? "" : " ").append(rest).append("\n");
  return out;
}

std::string fw_command_lines(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands) {
  std::string out;
  for (const std::string& c : chains) {
    for (const FwCommand& cmd : commands) {
      if (cmd.argv.size() < 4 || cmd.argv[2] != c) continue;
      out += "-A " + c;
      append_args(out, cmd);
      out += "\n";
    }
  }
  return out;
}

std::vector<FwCommand> fw_line_commands(const std::vector<std::string>& chains, const std::string& lines) {
  std::vector<FwCommand> out;
  std::string_view rest;
  for (const std::string_view line : fw_filter_lines(lines)) {
    const long c = chain_of_line(chains, line, rest);
    if (c < 0) continue;
    FwCommand cmd;
    cmd.argv = {"iptables", "-I", chains[static_cast<std::size_t>(c)], "1"};
    for (const std::string_view a : fw_tokens(rest)) cmd.argv.emplace_back(a);
    cmd.text = std::string(line);
    out.push_back(std::move(cmd));
  }
  return out;
}

std::string fw_put_back_input(const FwTaken& taken, const std::vector<FwCommand>& commands) {
  std::string in = "*filter\n";
  // Each committed rule removed by what it is: one that is no longer there
  // refuses the whole transaction, so nothing else is ever removed.
  for (const FwCommand& cmd : commands) {
    if (cmd.argv.size() < 4) continue;
    in += "-D " + cmd.argv[2];
    append_args(in, cmd);
    in += '\n';
  }
  // The taken rules go back to the places they held, in front of whatever
  // another program appended since the chains were checked.
  for (std::size_t c = 0; c < taken.chains.size(); ++c) {
    for (const auto& [place, rest] : taken.rules[c]) {
      in += "-I " + taken.chains[c] + " " + std::to_string(place);
      if (!rest.empty()) in.append(" ").append(rest);
      in += '\n';
    }
  }
  // Left, an empty chain of the agent's would pass for one an apply made,
  // and the agent's rules from before it would never be moved.
  for (const std::string& chain : taken.made) in += "-X " + chain + "\n";
  return in + "COMMIT\n";
}

namespace {

// A whole decimal number within [0, max], or -1.
long number_of(std::string_view text, long max) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  const long v = std::strtol(std::string(text).c_str(), nullptr, 10);
  return v <= max ? v : -1;
}

// "a.b.c.d", "a.b.c.d/n" or "a.b.c.d/m.m.m.m" as "network/mask" in hex, ""
// for any address; false when it is none of these.
bool address_form(std::string_view text, std::string& form) {
  const std::size_t slash = text.find('/');
  in_addr a{}, m{};
  if (::inet_pton(AF_INET, std::string(text.substr(0, slash)).c_str(), &a) != 1) return false;
  uint32_t mask = 0xffffffffu;
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    if (const long prefix = number_of(bits, 32); prefix >= 0) {
      mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
    } else if (::inet_pton(AF_INET, std::string(bits).c_str(), &m) == 1) {
      mask = ntohl(m.s_addr);
    } else {
      return false;
    }
  }
  form.clear();
  if (mask == 0) return true;
  // "%08x/%08x", without printf's cost on every rule of a read-back.
  const auto hex8 = [&](uint32_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[8];
    for (int i = 0; i < 8; ++i) digits[i] = kDigits[(v >> (28 - 4 * i)) & 0xf];
    form.append(digits, sizeof digits);
  };
  hex8(ntohl(a.s_addr) & mask);
  form += '/';
  hex8(mask);
  return true;
}

// Decimal, without a temporary string: a read-back forms every rule.
void append_number(std::string& out, long v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// "p" or "lo:hi" as "lo:hi" ("" for the full range, which is no test);
// negated ones with a '!' in front, unless they are a range too. False for
// anything else.
bool port_form(std::string_view text, bool negated, std::string& form) {
  const std::size_t colon = text.find(':');
  const long lo = colon == 0 ? 0 : number_of(text.substr(0, colon), 65535);
  const long hi = colon == std::string_view::npos ? lo
                  : colon + 1 == text.size()     ? 65535
                                                 : number_of(text.substr(colon + 1), 65535);
  if (lo < 0 || hi < 0) return false;
  long from = lo, to = hi;
  // A negated range from either end is the rest of the ports: iptables-nft
  // prints it so.
  if (negated && lo == 0 && hi < 65535) {
    from = hi + 1, to = 65535, negated = false;
  } else if (negated && lo > 0 && hi == 65535) {
    from = 0, to = lo - 1, negated = false;
  }
  form.clear();
  if (!negated && from == 0 && to == 65535) return true;  // every port: no match at all
  // Appended piece by piece: a literal joined to a temporary string makes
  // GCC's optimiser see an overlapping copy that is not there.
  if (negated) form += '!';
  append_number(form, from);
  form += ':';
  append_number(form, to);
  return true;
}

// A list of tcp flag names ("ALL", "NONE", or names joined by ','), as bits.
long flags_form(std::string_view text) {
  if (text == "ALL") return 0x3f;
  if (text == "NONE") return 0;
  static constexpr std::string_view kNames[] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG"};
  long bits = 0;
  while (!text.empty()) {
    const std::string_view name = text.substr(0, text.find(','));
    const auto* it = std::find(std::begin(kNames), std::end(kNames), name);
    if (it == std::end(kNames)) return -1;
    bits |= 1L << (it - std::begin(kNames));
    text.remove_prefix(std::min(text.size(), name.size() + 1));
  }
  return bits;
}

long protocol_form(std::string_view name) {
  if (name == "all") return 0;
  if (name == "tcp") return 6;
  if (name == "udp") return 17;
  if (name == "icmp") return 1;
  if (const long n = number_of(name, 255); n >= 0) return n;
  protoent entry{}, *found = nullptr;
  char buf[1024];
  if (::getprotobyname_r(std::string(name).c_str(), &entry, buf, sizeof buf, &found) == 0 && found != nullptr)
    return found->p_proto;
  return -1;
}

}  // namespace

bool fw_rule_form(const std::vector<std::string_view>& args, std::string& form) {
  long proto = 0, fmask = -1, fcomp = 0;
  std::string src, dst, in, out, sport, dport, target;
  bool frag = false, negated = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "!") {
      if (negated) return false;
      negated = true;
      continue;
    }
    const auto next = [&](std::string_view& v) {
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    std::string_view v;
    const bool is_port = a == "--sport" || a == "--dport" || a == "--source-port" || a == "--destination-port";
    if (negated && !is_port) return false;
    if (a == "-p" || a == "--protocol") {
      if (!next(v) || (proto = protocol_form(v)) < 0) return false;
    } else if (a == "-s" || a == "-d" || a == "--source" || a == "--destination") {
      if (!next(v) || !address_form(v, a[1] == 's' || a == "--source" ? src : dst)) return false;
    } else if (a == "-i" || a == "-o" || a == "--in-interface" || a == "--out-interface") {
      if (!next(v)) return false;
      // '+' alone is every interface: iptables prints it as no test at all.
      (a == "-i" || a == "--in-interface" ? in : out) = v == "+" ? std::string() : std::string(v);
    } else if (a == "-m" || a == "--match") {
      if (!next(v) || (v != "tcp" && v != "udp")) return false;
    } else if (is_port) {
      const bool source = a == "--sport" || a == "--source-port";
      if (!next(v) || !port_form(v, negated, source ? sport : dport)) return false;
      negated = false;
    } else if (a == "--tcp-flags") {
      std::string_view c;
      if (!next(v) || !next(c) || (fmask = flags_form(v)) < 0 || (fcomp = flags_form(c)) < 0) return false;
    } else if (a == "--syn") {
      fmask = 0x17, fcomp = 0x02;  // FIN,SYN,RST,ACK SYN
    } else if (a == "-f" || a == "--fragment") {
      frag = true;
    } else if (a == "-j" || a == "--jump") {
      if (!next(v) || !target.empty()) return false;
      target = std::string(v);
    } else if (a == "--reject-with" && target == "REJECT") {
      if (!next(v) || v != "icmp-port-unreachable") return false;
    } else {
      return false;
    }
  }
  if (negated || target.empty()) return false;
  form.clear();
  form.reserve(64 + src.size() + dst.size() + in.size() + out.size() + sport.size() + dport.size() + target.size());
  form.append("p=");
  append_number(form, proto);
  form.append(" s=").append(src).append(" d=").append(dst);
  form.append(" i=").append(in).append(" o=").append(out).append(" sp=").append(sport).append(" dp=").append(dport);
  form.append(" f=");
  append_number(form, fmask);
  form.append("/");
  append_number(form, fmask < 0 ? 0 : fcomp);
  form.append(frag ? " frag" : "").append(" j=").append(target);
  return true;
}

FwChainForms fw_command_forms(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands) {
  FwChainForms meant(chains.size());
  std::vector<std::string_view> args;
  for (const FwCommand& cmd : commands) {
    if (cmd.argv.size() < 4) continue;
    const auto chain = std::find(chains.begin(), chains.end(), cmd.argv[2]);
    if (chain == chains.end()) continue;
    args.assign(cmd.argv.begin() + 4, cmd.argv.end());
    std::string form;
    fw_rule_form(args, form);
    meant[static_cast<std::size_t>(chain - chains.begin())].push_back(form.empty() ? cmd.text : std::move(form));
  }
  return meant;
}

int fw_chains_hold(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                   const std::string& table, const char* tag) {
  return fw_chains_hold(chains, fw_command_forms(chains, commands), table, tag);
}

FwKnownForms fw_taken_forms(const FwTaken& taken) {
  FwKnownForms known;
  std::string form;
  for (const auto& rules : taken.rules) {
    for (const auto& [place, rest] : rules) {
      if (known.contains(rest) || !fw_rule_form(fw_tokens(rest), form)) continue;
      known.emplace(rest, form);
    }
  }
  return known;
}

int fw_chains_hold(const std::vector<std::string>& chains, const FwChainForms& meant, const std::string& table,
                   const char* tag, const FwKnownForms* known) {
  // One walk over the table: each "-A <chain> " line to its chain's rules.
  FwChainForms live(chains.size());
  std::vector<std::string_view> lines;
  if (!fw_filter_section(table, lines)) {
    agent_log(tag, LogLevel::Error,
              "The filter table read back is not one a restore loads as it is (a section without COMMIT, or a "
              "command that is no rule).");
    return 0;
  }
  for (const std::string_view line : lines) {
    // "-A <chain>" alone is a rule too: one with neither a match nor a target.
    const std::string_view rest = line.substr(3);
    const std::size_t blank = std::min(rest.find(' '), rest.size());
    const auto chain = std::find(chains.begin(), chains.end(), rest.substr(0, blank));
    if (chain == chains.end()) continue;
    std::vector<std::string>& to = live[static_cast<std::size_t>(chain - chains.begin())];
    // A rule the chains held before, spelled the same, has the same form.
    if (known != nullptr && blank < rest.size()) {
      if (const auto it = known->find(rest.substr(blank + 1)); it != known->end()) {
        to.push_back(it->second);
        continue;
      }
    }
    std::string form;
    to.push_back(fw_rule_form(fw_tokens(rest.substr(blank)), form) ? std::move(form) : std::string(line));
  }
  for (std::size_t c = 0; c < chains.size(); ++c) {
    static const std::vector<std::string> kNone;
    const std::vector<std::string>& want_rules = c < meant.size() ? meant[c] : kNone;
    const std::vector<std::string>& got_rules = live[c];
    for (std::size_t i = 0; i < std::max(want_rules.size(), got_rules.size()); ++i) {
      if (i < want_rules.size() && i < got_rules.size() && want_rules[i] == got_rules[i]) continue;
      const std::string want = i < want_rules.size() ? want_rules[i] : "no rule";
      const std::string got = i < got_rules.size() ? got_rules[i] : "no rule";
      agent_log(tag, LogLevel::Error, "%s holds at %zu another rule than the one applied: %s, not %s.",
                chains[c].c_str(), i + 1, shown(got).c_str(), shown(want).c_str());
      return 0;
    }
  }
  return 1;
}

bool fw_chain_rule(std::string_view line, std::string_view chain, std::string_view& rest) {
  if (!line.starts_with("-A ") || line.substr(3, chain.size()) != chain) return false;
  rest = line.substr(3 + chain.size());
  if (rest.empty()) return true;
  if (rest[0] != ' ') return false;
  rest.remove_prefix(1);
  return true;
}

bool fw_filter_section(std::string_view table, std::vector<std::string_view>& out) {
  out.clear();
  // Rule lines before any table's heading are the filter table's alone.
  std::vector<std::string_view> open;  // of the filter section not yet committed
  bool in_table = false, in_filter = false, sound = true;
  std::size_t p = 0;
  while (p < table.size()) {
    std::size_t e = table.find('\n', p);
    if (e == std::string_view::npos) e = table.size();
    std::string_view line = table.substr(p, e - p);
    p = e + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("*")) {
      // A heading before the last section's COMMIT fails the load there.
      if (in_table) sound = false;
      in_table = true;
      in_filter = line == "*filter";
      open.clear();
    } else if (line == "COMMIT") {
      // A later filter section replaces what an earlier one loaded.
      if (in_filter) out = std::move(open);
      open.clear();
      in_table = in_filter = false;
    } else if (!in_table || in_filter) {
      std::vector<std::string_view>& to = in_table ? open : out;
      // "[packets:bytes] -A ...": the rule after the counters.
      if (line.starts_with("[")) {
        const std::size_t close = line.find("] ");
        if (close == std::string_view::npos || !line.substr(close + 2).starts_with("-A ")) {
          sound = sound && !in_table;
          continue;
        }
        line.remove_prefix(close + 2);
      }
      if (line.starts_with("-A ")) {
        to.push_back(line);
      } else if (in_table && !line.empty() && !line.starts_with("#") && !line.starts_with(":")) {
        // A command iptables-save never prints (an insert, a delete, a
        // flush): the load would change the chains otherwise.
        sound = false;
      }
    }
  }
  // A section without its COMMIT loads nothing.
  return sound && !in_table;
}

std::vector<std::string_view> fw_filter_lines(std::string_view table) {
  std::vector<std::string_view> out;
  fw_filter_section(table, out);
  return out;
}

long fw_chain_rules(const std::string& table, const std::string& chain) {
  long n = 0;
  std::string_view rest;
  for (const std::string_view line : fw_filter_lines(table))
    if (fw_chain_rule(line, chain, rest)) ++n;
  return n;
}

namespace {

// Puts the taken rules back where they were, but only while the chains
// hold exactly the rules the apply committed beside those it left (their
// number, and each committed rule, which the transaction removes by what it
// is): a change another program made meanwhile is never undone, the chains
// are left as they are and the log says why. Nothing else of the table is
// touched. 1; -1 (logged under tag) when the chains were changed so and are
// left; 0 (logged) when a step failed.
int put_back(const FwTaken& taken, const std::vector<FwCommand>& commands, const char* tag) {
  const std::vector<std::string>& chains = taken.chains;
  const auto changed = [&](const std::string& chain) {
    agent_log(tag, LogLevel::Error,
              "%s does not hold exactly the rules just applied (another program changed it, or they were not "
              "committed): it is left as it is.",
              chain.c_str());
    return -1;
  };
  std::string now;
  if (fw_snapshot_rules(now) != 1) {
    agent_log(tag, LogLevel::Error, "Fail to restore Firewall Rulesets : %s.", fw_restore_command(true).c_str());
    return 0;
  }
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const long committed = std::count_if(commands.begin(), commands.end(), [&](const FwCommand& cmd) {
      return cmd.argv.size() > 2 && cmd.argv[2] == chains[c];
    });
    const long left = taken.total[c] - static_cast<long>(taken.rules[c].size());
    if (fw_chain_rules(now, chains[c]) != committed + left) return changed(chains[c]);
  }
  seam_stop_point("fw_put_back");
  std::string err;
  const int r = fw_run_restore(fw_put_back_input(taken, commands), true, err);
  if (r == 1) return 1;
  const std::string_view reason = first_line(err);
  // Input lines: the table, then one delete per committed rule.
  const long line = failed_line(err);
  if (r == -1 && line >= 2 && line < 2 + static_cast<long>(commands.size())) {
    // A committed rule is gone: the chains were changed meanwhile.
    std::string names;
    for (const std::string& chain : chains) names += (names.empty() ? "" : " or ") + chain;
    changed(names);
    if (!reason.empty()) agent_log(tag, LogLevel::Error, "%s", shown(reason).c_str());
    return -1;
  }
  agent_log(tag, LogLevel::Error, "Fail to restore Firewall Rulesets : %s.", fw_restore_command(true).c_str());
  if (!reason.empty()) agent_log(tag, LogLevel::Error, "%s", shown(reason).c_str());
  return 0;
}

// The refusal of a restore of chains and commands, as iptables told it in
// err. Input lines: the table, one declaration per chain, the commands.
void log_refusal(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                 const std::string& err, const char* tag) {
  const long index = failed_line(err) - 2 - static_cast<long>(chains.size());
  const std::string what = index >= 0 && index < static_cast<long>(commands.size())
                               ? commands[static_cast<std::size_t>(index)].text
                               : fw_restore_command(true);
  agent_log(tag, LogLevel::Error, "Fail to create Firewall rule : %s.", what.c_str());
  if (const std::string_view reason = first_line(err); !reason.empty())
    agent_log(tag, LogLevel::Error, "%s", shown(reason).c_str());
}

void log_commands(const std::vector<FwCommand>& commands, const char* tag) {
  for (const FwCommand& cmd : commands) agent_log(tag, LogLevel::Debug, "%s", cmd.text.c_str());
}

}  // namespace

int fw_apply_chains(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                    const char* tag) {
  if (fw_commands_fit(commands, tag) != 1) return 0;
  log_commands(commands, tag);
  std::string err;
  if (fw_run_restore(fw_restore_input(chains, commands), true, err) == 1) return 1;
  log_refusal(chains, commands, err, tag);
  return 0;
}

FwReplaced fw_replace_chains(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                             const char* tag, FwApplied* applied, const FwMoved& moved, FwApplyRun* started) {
  if (applied != nullptr) *applied = FwApplied{};
  const bool fit = std::all_of(commands.begin(), commands.end(), fits);
  const bool was_running = FWGetStatus(1) == 1;
  constexpr std::string_view kCommit = "COMMIT\n";
  // A running firewall's restore reads and checks the new rules while
  // pkgcheck and the snapshot run; nothing changes before the COMMIT that
  // restore() sends after the jumps.
  const std::string body = fit ? chains_body(chains, commands) : std::string();
  const std::string_view early = fit && was_running ? std::string_view(body) : std::string_view();
  std::optional<FwApplyRun> own;
  FwApplyRun& run = started != nullptr ? *started : own.emplace(early);
  if (started != nullptr) run.feed(early);
  if (run.installed() != 1) return FwReplaced::kNotInstalled;
  // Logged only now: a program that is not installed is said first.
  if (!fit) {
    fw_commands_fit(commands, tag);
    return FwReplaced::kFailed;
  }
  // The table as it was before anything here changed it, taken before a
  // stopped firewall is started. Without it a failure could not be undone.
  std::string snapshot;
  if (run.snapshot(snapshot) != 1) return FwReplaced::kFailed;
  // The agent's rules from before its chains, asked for only while one is
  // missing from the table the apply works on: a stopped firewall's is the
  // one its start loads, whatever chains its stop left.
  const auto moved_for = [&](const std::string& table) {
    const auto missing = [&](const std::string& c) { return !fw_declares(table, c); };
    return moved && std::any_of(chains.begin(), chains.end(), missing) ? moved() : std::string();
  };
  // A stopped firewall is started for the work only when all of its table
  // is the agent's: the installation's start may load, and its stop empty,
  // whole chains of other programs.
  if (!was_running && fw_may_start_stopped(snapshot, tag, kFwForeignWrite) != 1) return FwReplaced::kFailed;
  // A stopped firewall's table as it was: what it is made again after the stop.
  const std::string stopped_table = was_running ? std::string() : snapshot;
  std::string before_chains = was_running ? moved_for(snapshot) : std::string();
  FwTaken taken = fw_take_rules(chains, snapshot);
  FwJumps jumps = fw_jumps(chains, snapshot, before_chains);
  // Twins that cannot be told apart stay where they are, as another
  // program's; the agent's chains are built all the same, so no later
  // apply meets them again. Said once per apply.
  bool told = false;
  const auto unsure = [&] {
    if (jumps.unsure.empty() || told) return;
    told = true;
    agent_log(tag, LogLevel::Warn,
              "The agent's rules from before its chains stand in %s more than once, none at its top: which are the "
              "agent's cannot be told, so none is moved and they stay as another program's.",
              jumps.unsure.c_str());
  };
  unsure();
  // A change is marked before anything live changes, so a kill from here
  // on is finished or put back by the next writer.
  if (fw_mark_change(chains, commands, fw_taken_lines(taken) + jumps.moved, was_running, tag, stopped_table) != 1)
    return FwReplaced::kFailed;
  // What a put-back deletes: the commands and the jumps, copied only where
  // a put-back or the caller needs them (a copy weighs on a long list).
  const auto committed = [&] {
    std::vector<FwCommand> all;
    all.reserve(commands.size() + jumps.commands.size());
    all.insert(all.end(), commands.begin(), commands.end());
    all.insert(all.end(), jumps.commands.begin(), jumps.commands.end());
    return all;
  };
  // The put-back: the chains' rules and the built-in chains' rules the
  // jumps replaced, back in place of the commands and the jumps.
  const auto join = [&] {
    for (std::size_t c = 0; c < jumps.taken.chains.size(); ++c) {
      taken.chains.push_back(jumps.taken.chains[c]);
      taken.rules.push_back(jumps.taken.rules[c]);
      taken.total.push_back(jumps.taken.total[c]);
    }
  };
  // A running firewall is not started again: its start would load the saved
  // rules over live ones.
  const auto fail = [&](bool put_back) {
    // The put-back gets its own time even when the step before spent the
    // command's budget.
    fw_budget_put_back();
    // Chains another program changed meanwhile are left to it as they are,
    // and what is live of this change to the next writer by its mark.
    const int back = put_back ? kv::put_back(taken, committed(), tag) : 1;
    bool settled = back == 1;
    // A stopped firewall is stopped, and its table made what it was.
    if (!was_running) settled = fw_stop_started(stopped_table, tag);
    // Live rules the put-back failed to take back are left to the next
    // writer by the change's mark.
    if (!settled) fw_change_unsettled();
    return FwReplaced::kFailed;
  };
  if (!was_running) {
    // A start that failed may have loaded part of the saved table.
    if (FWStart() != 1) return fail(false);
    // The chains and jumps the start loaded are taken from the table it made.
    if (fw_snapshot_rules(snapshot) != 1) return fail(false);
    taken = fw_take_rules(chains, snapshot);
    before_chains = moved_for(snapshot);
    jumps = fw_jumps(chains, snapshot, before_chains);
    unsure();
  }
  join();
  log_commands(commands, tag);
  std::string err;
  // A test may change the chains here, between the snapshot and the commit.
  seam_stop_point("fw_commit_due");
  const std::string rest = jumps.input + std::string(kCommit);
  // What the chains must hold afterwards, and the forms of the rules they
  // held (most are there again, and the read-back finds them made): made
  // while the restore commits, off the way to the COMMIT.
  FwChainForms meant;
  FwKnownForms known;
  bool formed = false;
  const auto form_rules = [&] {
    if (formed) return;
    formed = true;
    meant = fw_command_forms(chains, commands);
    known = fw_taken_forms(taken);
  };
  const int r = run.restore(was_running ? std::string_view(rest) : std::string_view(body + rest), err, form_rules);
  form_rules();  // a restore that ended before its input was sent
  if (r == 1) seam_kill_point();  // a test may stop the change at each of its live steps
  if (r != 1) {
    log_refusal(chains, commands, err, tag);
    // Refused or not run: nothing changed. Ended by a signal: whether it
    // committed is not known.
    return fail(r == 0);
  }
  // What is live is read back and compared: a backend that took a rule
  // otherwise than it was given (dropped a test, or would print it so that
  // the saved table loads another rule) fails the apply. A stopped
  // firewall's kept table is not its saved one, so there the live chains
  // are read back before the save. A running one is saved first and the
  // saved table this save wrote is read back: iptables-save's text of the
  // live chains after the commit, and what the next start loads. When it
  // differs, the chains put back are saved again, so it never keeps what
  // was refused. A save that wrote no saved table there (its stamp is
  // unchanged) is compared through the live chains instead.
  std::string live;
  // The chains whole, and each reached by its jump.
  const auto holds = [&] {
    if (fw_chains_hold(chains, meant, live, tag, &known) != 1) return false;
    const FwJumps missing = fw_jumps(chains, live);
    if (missing.commands.empty()) return true;
    agent_log(tag, LogLevel::Error, "%s does not jump to %s.", missing.commands[0].argv[2].c_str(),
              missing.commands[0].argv[5].c_str());
    return false;
  };
  if (!was_running && (fw_snapshot_rules(live) != 1 || !holds())) return fail(true);
  if (!was_running) seam_kill_point();
  const FwSavedStamp before = was_running ? fw_saved_stamp() : FwSavedStamp{};
  if (FWSave() != 1) {
    agent_log(tag, LogLevel::Error, "Fail to save Firewall Rule : %s.", fw_control_command("save").c_str());
    // A save that failed may have written the saved table all the same: a
    // running firewall's is saved again once its chains are put back, a
    // stopped one's is left to the change's mark.
    if (!was_running) {
      fail(true);
      fw_change_unsettled();
      return FwReplaced::kFailed;
    }
    fw_budget_put_back();
    const int back = kv::put_back(taken, committed(), tag);
    // What is no regular file no save wrote: with the chains put back,
    // nothing of the change is left to settle.
    if (back != 1 || (FWSave() != 1 && fw_saved_kind() >= 0)) fw_change_unsettled();
    return FwReplaced::kFailed;
  }
  seam_kill_point();
  FwSavedStamp saved;
  const auto read_back = [&] {
    if (fw_saved_table(live, saved) == 1 && !(saved == before)) return 1;
    return fw_snapshot_rules(live);
  };
  if (was_running && (read_back() != 1 || !holds())) {
    fw_budget_put_back();
    const int back = kv::put_back(taken, committed(), tag);
    if (back != 1) {
      fw_change_unsettled();
    } else if (FWSave() != 1) {
      agent_log(tag, LogLevel::Error, "Fail to save Firewall Rule : %s.", fw_control_command("save").c_str());
      fw_change_unsettled();
    }
    return FwReplaced::kFailed;
  }
  // Saved, but the table not what it was: the reply says the change failed,
  // so the saved table goes back to what it was (the chains put back and
  // saved again); the change's mark stays, and the next writer stops it.
  if (!was_running && !fw_stop_started(stopped_table, tag)) {
    fw_budget_put_back();
    if (kv::put_back(taken, committed(), tag) == 1 && FWSave() != 1)
      agent_log(tag, LogLevel::Error, "Fail to save Firewall Rule : %s.", fw_control_command("save").c_str());
    fw_change_unsettled();
    return FwReplaced::kFailed;
  }
  if (applied != nullptr) {
    *applied = FwApplied{true, was_running, chains, commands, std::move(snapshot), std::move(taken),
                         committed()};
  }
  return FwReplaced::kDone;
}

int fw_undo_apply(const FwApplied& applied, const char* tag) {
  if (!applied.done || !applied.was_running) return 0;
  fw_budget_put_back();
  const int back = put_back(applied.taken, applied.put_back, tag);
  if (back == 1) {
    if (FWSave() == 1) return 1;
    agent_log(tag, LogLevel::Error, "Fail to save Firewall Rule : %s.", fw_control_command("save").c_str());
  }
  // The chains or the saved table may still hold the change (left as they
  // are when another program changed them too): its mark stays, and the
  // next writer settles it.
  fw_change_unsettled();
  return 0;
}

}  // namespace kv
