#include "firewall/fwstopped.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/agentlog.h"
#include "firewall/fwapply.h"
#include "firewall/fwctl.h"
#include "firewall/fwfield.h"

namespace kv {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t e = text.find('\n', p);
    if (e == std::string_view::npos) e = text.size();
    out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// The first line of a saved table that makes its restore load more than
// the filter table as it stands: another table's heading, or a filter
// section a restore would not load as its rules alone. Empty when none.
std::string other_section(std::string_view saved) {
  for (const std::string_view line : lines_of(saved))
    if (line.starts_with("*") && line != "*filter") return std::string(line);
  std::vector<std::string_view> rules;
  if (!fw_filter_section(saved, rules)) return "(a filter section a restore does not load as its rules)";
  return {};
}

constexpr std::pair<const char*, const char*> kJumps[] = {{"INPUT", kFwInChain}, {"OUTPUT", kFwOutChain}};

// The rules of chain in table, as "-A <chain> ..." lines.
std::vector<std::string> rules_of(const std::string& table, std::string_view chain) {
  std::vector<std::string> out;
  std::string_view rest;
  for (const std::string_view line : fw_filter_lines(table))
    if (fw_chain_rule(line, chain, rest)) out.emplace_back(line);
  return out;
}

// The target of a rule (what follows "-A <chain>"): what its -j or -g
// names, "" for none.
std::string_view target_of(std::string_view rest) {
  const std::vector<std::string_view> t = fw_tokens(rest);
  for (std::size_t i = 0; i + 1 < t.size(); ++i)
    if (t[i] == "-j" || t[i] == "-g") return t[i + 1];
  return {};
}

// The match of a rule (what follows "-A <chain>"): its options before its
// -j or -g, each with its values, "!" kept with the option it negates.
using Match = std::vector<std::vector<std::string_view>>;
Match match_of(std::string_view rest) {
  Match out;
  bool negated = false;
  for (const std::string_view t : fw_tokens(rest)) {
    if (t == "-j" || t == "-g") break;
    if (t == "!") {
      negated = true;
    } else if (t.starts_with("-") || out.empty()) {
      out.push_back(negated ? std::vector<std::string_view>{"!", t} : std::vector<std::string_view>{t});
      negated = false;
    } else {
      out.back().push_back(t);
    }
  }
  return out;
}

// The values of option in match, none when it is missing or negated.
std::vector<std::string_view> values_of(const Match& match, std::string_view option) {
  for (const auto& o : match)
    if (o.front() == option) return {o.begin() + 1, o.end()};
  return {};
}

// Whether a DROP or REJECT of match takes in some of what a rule of accepted
// accepted: it does unless the two are told apart for sure (another
// protocol or another single port), or it bans by source or drops only
// invalid packets, the host's own choice.
bool drops_some_of(const Match& match, const Match& accepted) {
  for (const char* source : {"-s", "--src-range", "--mac-source"})
    if (!values_of(match, source).empty()) return false;
  if (const auto set = values_of(match, "--match-set"); set.size() > 1 && set[1].starts_with("src")) return false;
  for (const char* state : {"--ctstate", "--state"})
    if (const auto v = values_of(match, state); v.size() == 1 && v[0] == "INVALID") return false;
  for (const char* option : {"-p", "--dport", "--sport"}) {
    const auto a = values_of(match, option), b = values_of(accepted, option);
    const bool single = a.size() == 1 && b.size() == 1 &&
                        (std::string_view(option) == "-p" ||
                         (a[0].find_first_not_of("0123456789") == std::string_view::npos &&
                          b[0].find_first_not_of("0123456789") == std::string_view::npos));
    if (single && a[0] != b[0]) return false;
  }
  return true;
}

// What follows "-A <chain>" in each rule of chain, in order.
std::vector<std::string_view> rests_of(std::string_view table, std::string_view chain) {
  std::vector<std::string_view> out;
  std::string_view rest;
  for (const std::string_view line : fw_filter_lines(table))
    if (fw_chain_rule(line, chain, rest)) out.push_back(rest);
  return out;
}

// Whether one of rules (each with the match of the jumps that led there
// before its own) drops some of what accepted accepted; a chain of the
// host's own is followed as its jump is.
bool rules_drop(std::string_view table, const std::vector<std::string_view>& rules, const Match& led,
                const Match& accepted, int depth) {
  for (const std::string_view rest : rules) {
    Match match = led;
    for (auto& o : match_of(rest)) match.push_back(std::move(o));
    const std::string_view target = target_of(rest);
    if (target == "DROP" || target == "REJECT") {
      if (drops_some_of(match, accepted)) return true;
    } else if (depth < 8 && !target.empty() && fw_declares(table, std::string(target)) &&
               rules_drop(table, rests_of(table, target), match, accepted, depth + 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string fw_stop_closes(std::string_view table) {
  std::string_view rest;
  for (const auto& [parent, chain] : kJumps) {
    std::vector<Match> accepts;
    for (const std::string_view line : fw_filter_lines(table))
      if (fw_chain_rule(line, chain, rest) && target_of(rest) == "ACCEPT") accepts.push_back(match_of(rest));
    if (accepts.empty()) continue;
    // What the emptied chain passes on meets the rules after its jump, then
    // the policy: a DROP or REJECT there (or in a chain they lead to) that
    // takes in some of what the chain accepted closes it as a policy does.
    // One that bans others or drops another port is the host's own choice.
    bool past_jump = false, closes = false;
    std::vector<std::string_view> after;
    for (const std::string_view rule : rests_of(table, parent)) {
      if (past_jump) after.push_back(rule);
      past_jump = past_jump || (target_of(rule) == chain && fw_tokens(rule).size() == 2);
    }
    if (!past_jump) continue;
    for (const Match& accepted : accepts)
      if (rules_drop(table, after, {}, accepted, 0)) closes = true;
    const std::string policy = std::string(":") + parent + " ";
    for (const std::string_view line : lines_of(table))
      if (line.starts_with(policy) && !line.substr(policy.size()).starts_with("ACCEPT")) closes = true;
    if (closes) return parent;
  }
  return {};
}

std::string fw_bare_table(std::string_view table) {
  std::string out;
  for (std::string_view line : lines_of(table)) {
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with(":")) line = line.substr(0, line.rfind(" ["));
    if (line.starts_with("[")) {
      const std::size_t close = line.find("] ");
      if (close != std::string_view::npos) line.remove_prefix(close + 2);
    }
    out.append(line).append("\n");
  }
  return out;
}

FwForeign fw_stopped_foreign(std::string_view live) {
  if (std::string line = fw_foreign_line(live); !line.empty()) return {std::move(line), false, false};
  // What the start loads: the saved table, through a link as the start
  // follows it. Its rules in INPUT and OUTPUT count as well: a stop may
  // leave them live, and a boot's start loads them into an empty table.
  const int kind = fw_saved_kind();
  if (kind == 0) return {};
  if (kind < 0) return {"(the saved table is not a regular file)", true, true};
  std::string saved;
  FwSavedStamp stamp;
  if (fw_saved_table(saved, stamp) != 1) return {"(the saved table cannot be read)", true, false};
  if (std::string line = other_section(saved); !line.empty()) return {std::move(line), true, false};
  if (std::string line = fw_foreign_line(saved); !line.empty()) return {std::move(line), true, false};
  return {};
}

void fw_log_foreign(const char* tag, const FwForeign& foreign, const char* outcome) {
  if (!foreign.saved) {
    fw_log_foreign(tag, foreign.line, outcome);
    return;
  }
  agent_log(tag, LogLevel::Warn,
            "The firewall is not running, yet the saved table its start loads holds another program's rules or "
            "chains ('%s'): %s.",
            fw_shown(foreign.line).c_str(), outcome);
}

int fw_may_start_stopped(std::string_view live, const char* tag, const char* outcome) {
  const FwForeign foreign = fw_stopped_foreign(live);
  if (foreign.line.empty()) return 1;
  fw_log_foreign(tag, foreign, outcome);
  fw_note_failure(foreign.not_file ? FwFailure::kSavedNotFile : FwFailure::kStopped);
  return 0;
}

bool fw_stop_started(const std::string& before, const char* tag) {
  // A stop that failed may have left it running: its chains stay as they are.
  if (FWStop() != 1) return false;
  return fw_make_stopped_table(before, tag, true);
}

bool fw_make_stopped_table(const std::string& before, const char* tag, bool note) {
  std::string now;
  if (fw_snapshot_rules(now) != 1) return false;
  const std::string want = fw_bare_table(before);
  if (fw_bare_table(now) == want) return true;
  // Only the agent's own lines are made what they were; a line of another
  // program the start loaded and the stop left is not the agent's to take.
  const std::vector<std::string> others_now = fw_foreign_lines(now), others_before = fw_foreign_lines(before);
  if (others_now != others_before) {
    // Another program's change since is the newer truth.
    if (!note) return false;
    for (const std::string& line : others_now) {
      if (std::find(others_before.begin(), others_before.end(), line) != others_before.end()) continue;
      agent_log(tag, LogLevel::Error,
                "The firewall stopped again holds a line its start loaded ('%s'): it stays live, and the table is "
                "not what it was before.",
                fw_shown(line).c_str());
      break;
    }
    fw_note_failure(FwFailure::kLeftChanged);
    return false;
  }
  // Appended piece by piece: no temporaries for the compiler to see overlap in.
  std::string input = "*filter\n";
  for (const char* chain : {kFwInChain, kFwOutChain})
    if (fw_declares(before, chain) || fw_declares(now, chain)) input.append(":").append(chain).append(" - [0:0]\n");
  for (const auto& [parent, chain] : kJumps) {
    const std::string jump = std::string("-A ") + parent + " -j " + chain;
    for (const std::string& rule : rules_of(now, parent))
      if (rule == jump) input.append("-D ").append(parent).append(" -j ").append(chain).append("\n");
  }
  for (const char* chain : {kFwInChain, kFwOutChain}) {
    if (!fw_declares(before, chain)) {
      if (fw_declares(now, chain)) input.append("-X ").append(chain).append("\n");
      continue;
    }
    for (const std::string& rule : rules_of(before, chain)) input.append(rule).append("\n");
  }
  // Before held no other rule in INPUT and OUTPUT: its jumps stand first.
  for (const std::string_view parent : {"INPUT", "OUTPUT"}) {
    long at = 0;
    for (const std::string& rule : rules_of(before, parent))
      input.append("-I ").append(parent).append(" ").append(std::to_string(++at))
          .append(std::string_view(rule).substr(3 + parent.size())).append("\n");
  }
  input += "COMMIT\n";
  std::string err;
  if (fw_run_restore(input, true, err) != 1 || fw_snapshot_rules(now) != 1 || fw_bare_table(now) != want) {
    agent_log(tag, LogLevel::Error,
              "The agent's chains of the firewall stopped again cannot be made what they were before: the table is "
              "not what it was before.");
    if (note) fw_note_failure(FwFailure::kLeftChanged);
    return false;
  }
  return true;
}

}  // namespace kv
