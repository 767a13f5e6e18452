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

}  // namespace

std::string fw_stop_closes(std::string_view table) {
  std::string_view rest;
  for (const auto& [parent, chain] : kJumps) {
    bool accepts = false;
    for (const std::string_view line : fw_filter_lines(table))
      if (fw_chain_rule(line, chain, rest) && target_of(rest) == "ACCEPT") accepts = true;
    if (!accepts) continue;
    // What the emptied chain passes on meets the rules after its jump, then
    // the policy: a DROP or REJECT of every packet there closes as a policy
    // does. One that matches only some (a ban) is the host's own choice.
    bool past_jump = false, closes = false;
    for (const std::string_view line : fw_filter_lines(table)) {
      if (!fw_chain_rule(line, parent, rest)) continue;
      const std::string_view target = target_of(rest);
      if (!past_jump) {
        past_jump = target == chain && fw_tokens(rest).size() == 2;
        continue;
      }
      if (rest.starts_with("-j ") && (target == "DROP" || target == "REJECT")) closes = true;
    }
    if (!past_jump) continue;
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
