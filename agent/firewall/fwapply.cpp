#include "firewall/fwapply.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/agentlog.h"
#include "firewall/fwctl.h"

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

std::string fw_restore_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands) {
  std::string in = "*filter\n";
  // The rules each flushed chain holds so far in the transaction.
  std::vector<std::pair<std::string, long>> counts;
  for (const std::string& chain : chains) {
    in += "-F " + chain + "\n";
    counts.emplace_back(chain, 0);
  }
  for (const FwCommand& cmd : commands) {
    std::size_t first = 1;
    if (cmd.argv.size() > 3 && cmd.argv[1] == "-I") {
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == cmd.argv[2]; });
      if (it != counts.end()) {
        // An insert after the last rule is an append, which iptables-nft
        // makes without listing the chain's old rules first.
        if (cmd.argv[3] == std::to_string(it->second + 1)) {
          in += "-A " + cmd.argv[2];
          first = 4;
        }
        ++it->second;
      }
    }
    for (std::size_t i = first; i < cmd.argv.size(); ++i) {
      if (i > 1) in += ' ';
      in += cmd.argv[i];
    }
    in += '\n';
  }
  return in + "COMMIT\n";
}

std::string fw_put_back_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                              const std::string& snapshot) {
  std::string in = "*filter\n";
  // Each committed rule removed by what it is: one that is no longer there
  // refuses the whole transaction, so nothing else is ever removed.
  for (const FwCommand& cmd : commands) {
    if (cmd.argv.size() < 4) continue;
    in += "-D " + cmd.argv[2];
    for (std::size_t i = 4; i < cmd.argv.size(); ++i) in += " " + cmd.argv[i];
    in += '\n';
  }
  std::size_t p = 0;
  while (p < snapshot.size()) {
    std::size_t e = snapshot.find('\n', p);
    if (e == std::string::npos) e = snapshot.size();
    const std::string_view line = std::string_view(snapshot).substr(p, e - p);
    for (const std::string& chain : chains) {
      if (line.starts_with("-A " + chain + " ")) {
        in.append(line);
        in += '\n';
        break;
      }
    }
    p = e + 1;
  }
  return in + "COMMIT\n";
}

long fw_chain_rules(const std::string& table, const std::string& chain) {
  long n = 0;
  const std::string head = "-A " + chain + " ";
  std::size_t p = 0;
  while (p < table.size()) {
    std::size_t e = table.find('\n', p);
    if (e == std::string::npos) e = table.size();
    if (std::string_view(table).substr(p, e - p).starts_with(head)) ++n;
    p = e + 1;
  }
  return n;
}

namespace {

// Puts the chains back as the snapshot holds them, but only while they hold
// exactly the rules the apply committed (their number, and each of them,
// which the transaction removes by what it is): a change another program
// made meanwhile is never undone, the chains are left as they are and the
// log says why. Nothing else of the table is touched. 1, or 0 (logged under
// tag).
int put_back(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
             const std::string& snapshot, const char* tag) {
  const auto changed = [&](const std::string& chain) {
    agent_log(tag, LogLevel::Error,
              "%s does not hold exactly the rules just applied (another program changed it, or they were not "
              "committed): it is left as it is.",
              chain.c_str());
    return 0;
  };
  std::string now;
  if (fw_snapshot_rules(now) != 1) {
    agent_log(tag, LogLevel::Error, "Fail to restore Firewall Rulesets : %s.", fw_restore_command(true).c_str());
    return 0;
  }
  for (const std::string& chain : chains) {
    const long committed = std::count_if(commands.begin(), commands.end(), [&](const FwCommand& c) {
      return c.argv.size() > 2 && c.argv[2] == chain;
    });
    if (fw_chain_rules(now, chain) != committed) return changed(chain);
  }
  std::string err;
  const int r = fw_run_restore(fw_put_back_input(chains, commands, snapshot), true, err);
  if (r == 1) return 1;
  const std::string_view reason = first_line(err);
  // Input lines: the table, then one delete per committed rule.
  const long line = failed_line(err);
  if (r == -1 && line >= 2 && line < 2 + static_cast<long>(commands.size())) {
    // A committed rule is gone: the chains were changed meanwhile.
    std::string names;
    for (const std::string& chain : chains) names += (names.empty() ? "" : " or ") + chain;
    changed(names);
  } else {
    agent_log(tag, LogLevel::Error, "Fail to restore Firewall Rulesets : %s.", fw_restore_command(true).c_str());
  }
  if (!reason.empty()) agent_log(tag, LogLevel::Error, "%s", shown(reason).c_str());
  return 0;
}

// The refusal of a restore of chains and commands, as iptables told it in err.
void log_refusal(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                 const std::string& err, const char* tag) {
  // Input lines: the table, one flush per chain, then the commands.
  const long line = failed_line(err);
  const long first = 2 + static_cast<long>(chains.size());
  const long index = line - first;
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
                             const char* tag, FwApplied* applied) {
  if (applied != nullptr) *applied = FwApplied{};
  const bool fit = std::all_of(commands.begin(), commands.end(), fits);
  const bool was_running = FWGetStatus(1) == 1;
  const std::string input = fit ? fw_restore_input(chains, commands) : std::string();
  // A running firewall's rules go to the restore at once: it reads and
  // checks them while pkgcheck and the snapshot run, and changes nothing
  // before the COMMIT that restore() sends.
  FwApplyRun run(fit && was_running ? std::string_view(input) : std::string_view());
  if (run.installed() != 1) return FwReplaced::kNotInstalled;
  if (fw_commands_fit(commands, tag) != 1) return FwReplaced::kFailed;
  // The table as it was before anything here changed it, taken before a
  // stopped firewall is started. Without it a failure could not be undone.
  std::string snapshot;
  if (run.snapshot(snapshot) != 1) return FwReplaced::kFailed;
  if (!was_running) {
    FWStart();
    run.feed(input);
  }
  // A running firewall is not started again: its start would load the saved
  // rules over live ones.
  const auto fail = [&](bool put_back) {
    // The put-back gets its own time even when the step before spent the
    // command's budget.
    fw_budget_put_back();
    if (put_back) kv::put_back(chains, commands, snapshot, tag);
    if (!was_running) FWStop();
    return FwReplaced::kFailed;
  };
  log_commands(commands, tag);
  std::string err;
  const int r = run.restore(fw_restore_input(chains, commands), err);
  if (r != 1) {
    log_refusal(chains, commands, err, tag);
    // Refused or not run: nothing changed. Ended by a signal: whether it
    // committed is not known.
    return fail(r == 0);
  }
  if (FWSave() != 1) {
    agent_log(tag, LogLevel::Error, "Fail to save Firewall Rule : %s.", fw_control_command("save").c_str());
    return fail(true);
  }
  if (!was_running) FWStop();
  if (applied != nullptr) *applied = FwApplied{true, was_running, chains, commands, std::move(snapshot)};
  return FwReplaced::kDone;
}

int fw_undo_apply(const FwApplied& applied, const char* tag) {
  if (!applied.done || !applied.was_running) return 0;
  fw_budget_put_back();
  if (put_back(applied.chains, applied.commands, applied.snapshot, tag) != 1) return 0;
  if (FWSave() == 1) return 1;
  agent_log(tag, LogLevel::Error, "Fail to save Firewall Rule : %s.", fw_control_command("save").c_str());
  return 0;
}

}  // namespace kv
