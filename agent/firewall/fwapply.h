// Replacing the agent's rules in one step. They live in chains of the
// agent's own (kFwInChain, kFwOutChain), each reached by one jump from
// INPUT or OUTPUT, so an apply replaces whole chains and never needs to
// tell its rules from other programs': one "iptables-restore --noflush"
// run declares each chain (made when missing, emptied when there), appends
// the new rules and, where the jump is missing, puts it in; the kernel sees
// either the old rules or all of the new ones, never a part.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "firewall/fwstopped.h"

namespace kv {

class FwApplyRun;

// The agent's chains for input and output.
inline constexpr char kFwInChain[] = "KVIN";
inline constexpr char kFwOutChain[] = "KVOUT";
// The built-in chain that jumps to chain (INPUT for kFwInChain, OUTPUT for
// kFwOutChain); "" for any other.
std::string fw_parent_chain(const std::string& chain);

// Whether table (as iptables-save prints it) declares chain.
[[nodiscard]] bool fw_declares(std::string_view table, const std::string& chain);

// One iptables command: its argument vector (the program first) and the
// text logged for it.
struct FwCommand {
  std::vector<std::string> argv;
  std::string text;
};

// 1 when every argument after the program stays one whole argument in a line
// of restore input: not empty, no blank, control character, quote or
// backslash. Otherwise 0, logged under tag with "Fail to create Firewall rule
// : %s." (the command's text, control characters shown as '?').
int fw_commands_fit(const std::vector<FwCommand>& commands, const char* tag);

// The restore input (for --noflush): the filter table, each chain
// declared (made when missing, emptied when there), the commands' rules
// appended to their chains in order (a command's position is not used:
// they are the chains' rules from the first), then COMMIT.
std::string fw_restore_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands);

// The rules of chains an apply replaces, as a table (iptables-save's text)
// holds them: every rule of each chain, with its place (from 1).
struct FwTaken {
  std::vector<std::string> chains;
  // Per chain: each rule's place among the chain's rules in the table, and
  // its text after "-A <chain>" (empty for none).
  std::vector<std::vector<std::pair<long, std::string>>> rules;
  std::vector<long> total;  // per chain: its rules in the table
  std::vector<std::string> made;  // the chains the table lacks: a replacement makes them
};
FwTaken fw_take_rules(const std::vector<std::string>& chains, const std::string& table);
// The taken rules as "-A <chain> ..." lines, chain by chain.
std::string fw_taken_lines(const FwTaken& taken);
// The commands' rules as "-A <chain> ..." lines, chain by chain.
std::string fw_command_lines(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands);
// "-A <chain> ..." lines of the chains as commands (their program
// "iptables", their position 1).
std::vector<FwCommand> fw_line_commands(const std::vector<std::string>& chains, const std::string& lines);

// What a replacement adds for the jumps, worked out from the table as it is
// before it: for each agent chain whose built-in chain lacks the jump to
// it, the jump, at the top; or, where the agent chain itself is missing
// and the rules moved names (as "-A <agent chain> ..." lines: the agent's
// rules from before its chains) stand in the built-in chain one after
// another, those rules are deleted and the jump put where the first of
// them stood. Only one such run is taken: the only one, or, where it stands
// more than once, the one at the top of the built-in chain, where the
// agent always inserted its rules (the others are other programs' twins;
// with none at the top nothing is taken, see unsure); and only when every
// rule of it is there, in order, matched exactly (fw_rule_form). Each is
// deleted by what it is, or by its number where a twin stands above it.
struct FwJumps {
  std::string input;               // restore lines (no heading, no COMMIT)
  FwTaken taken;                   // the built-in chains' rules the jumps replace
  std::vector<FwCommand> commands;  // the jumps, as insert commands
  std::string moved;               // the rules taken, as lines of the agent's chains
  // The built-in chains (" and " between) where the rules from before stand
  // as more than one run, none at its top: which is the agent's cannot be
  // told, nothing of it is taken and the jump goes to the top.
  std::string unsure;
};
FwJumps fw_jumps(const std::vector<std::string>& chains, const std::string& table, const std::string& moved = {});

// The first line of the filter table (as iptables-save prints it, counters
// dropped) that is not the agent's: a chain other than its two and the
// built-in ones, a built-in chain whose policy is not ACCEPT, a rule outside
// its chains other than the jump to each. Empty when every line is the
// agent's. A stopped firewall holding such a line, live or in its saved
// table, is never started or stopped for a write (fwstopped.h).
std::string fw_foreign_line(std::string_view table);
// Every such line, in the table's order (at most max).
std::vector<std::string> fw_foreign_lines(std::string_view table, std::size_t max = SIZE_MAX);
// text for a log line, its control characters shown as '?'.
std::string fw_shown(std::string_view text);
// Logs at WARN under tag that a stopped firewall holds that line, and the
// outcome (kFwForeignWrite for a write).
inline constexpr char kFwForeignWrite[] = "nothing is changed; start the firewall first";
void fw_log_foreign(const char* tag, std::string_view line, const char* outcome);

// The restore input (for --noflush) that makes the chains hold exactly the
// commands' rules, with their jumps (fw_jumps of table) where missing.
std::string fw_chains_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                            const std::string& table);

// The put-back of a replacement: each committed rule (the jumps too)
// deleted by what it is (one no longer there refuses the whole
// transaction), then the taken rules inserted again at their places, and
// the chains the replacement made removed again.
std::string fw_put_back_input(const FwTaken& taken, const std::vector<FwCommand>& commands);
// The same from the snapshot the chains were taken from.
std::string fw_put_back_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                              const std::string& snapshot);

// The match and target of one rule given as iptables arguments (those of an
// insert command after its position, or of an iptables-save line after
// "-A <chain>"), in one form that every spelling of the same rule shares: a
// protocol by name or number, an address with a prefix or a dotted mask
// (its host bits dropped), a single port or its one-port range, a full
// range or none, "ALL" or the six flags, a REJECT with or without its
// default reply, the interface '+' (every one) or none; other interface
// names as they stand ("eth+" is every name that begins with "eth"). False for anything else: such a rule is not one of ours.
bool fw_rule_form(const std::vector<std::string_view>& args, std::string& form);

// 1 when each chain of table (as iptables-save prints it) holds exactly the
// commands' rules in their order, by fw_rule_form; else 0, the first rule
// that differs logged under tag.
[[nodiscard]] int fw_chains_hold(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                   const std::string& table, const char* tag);
// The rules the commands put in each of the chains (in the chains' order),
// in fw_rule_form's form (a command's text where it has none): made once,
// while the programs of an apply run, for the comparison after them.
using FwChainForms = std::vector<std::vector<std::string>>;
FwChainForms fw_command_forms(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands);
// known: forms already made of rule texts (what follows "-A <chain> "),
// looked up before a live rule is formed again.
struct FwTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using FwKnownForms = std::unordered_map<std::string, std::string, FwTextHash, std::equal_to<>>;
[[nodiscard]] int fw_chains_hold(const std::vector<std::string>& chains, const FwChainForms& meant, const std::string& table,
                   const char* tag, const FwKnownForms* known = nullptr);
// The forms of the rules taken from the chains (those fw_rule_form reads).
FwKnownForms fw_taken_forms(const FwTaken& taken);

// Whether line is a rule of chain as iptables-save prints it: "-A <chain>
// <rest>", or "-A <chain>" alone for a rule with neither a match nor a
// target (rest empty).
[[nodiscard]] bool fw_chain_rule(std::string_view line, std::string_view chain, std::string_view& rest);

// The rule lines ("-A ...") of the filter table in an iptables-save text, in
// their order: only those of its "*filter" section, each without the
// "[packets:bytes] " a save with counters puts in front; no other table's
// rule is among them. A text of rule lines without a heading is the filter
// table's. Views into table.
std::vector<std::string_view> fw_filter_lines(std::string_view table);
// The same as a restore of table loads them: a later filter section
// replaces an earlier one, a section without its COMMIT loads nothing. False
// when table is not one a restore loads as these rules alone: a section
// without its COMMIT, or a line of the filter section that is neither a
// rule, a chain's line, a comment nor blank (an insert, a delete, a flush).
bool fw_filter_section(std::string_view table, std::vector<std::string_view>& lines);

// The number of rules of chain in table (as iptables-save prints it).
[[nodiscard]] long fw_chain_rules(const std::string& table, const std::string& chain);

// Replaces the chains by the commands' rules in one transaction. Each
// command's text is logged at DEBUG under tag first. 1; 0 when a command does
// not fit or iptables refuses the transaction (the chains then keep their old
// rules), logged under tag: "Fail to create Firewall rule : %s." with the
// refused rule where iptables says which, and iptables' reason.
[[nodiscard]] int fw_apply_chains(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                    const char* tag);

enum class FwReplaced { kDone, kNotInstalled, kFailed };

// What a done replacement changed: the chains, the commands committed, the
// table before, and whether the firewall was running.
struct FwApplied {
  bool done = false;
  bool was_running = false;
  std::vector<std::string> chains;
  std::vector<FwCommand> commands;
  std::string snapshot;
  FwTaken taken;                   // the chains' rules before (the jumps' built-in chains' too)
  std::vector<FwCommand> put_back;  // what the put-back deletes: the commands and the jumps
};

// The agent's rules from before its chains, as "-A <agent chain> ..."
// lines: made while the apply's programs run, asked for only when its
// chains are missing.
using FwMoved = std::function<std::string()>;

// The whole replacement of the agent's chains by the commands' rules, as
// every apply makes it: installed (fwcontrol pkgcheck; kNotInstalled with
// nothing changed or logged otherwise), the commands fit, the running
// state (a stopped firewall is started for the work only as fwstopped.h
// allows, the start's and the stop's results checked, and its table made
// again what it was after the stop),
// the filter table kept (iptables-save), the chains replaced in one
// transaction (fw_restore_input, with fw_jumps of the kept table, the
// agent's rules from before its chains taken from moved), the chains read
// back whole and compared with the commands (fw_chains_hold), then
// "fwcontrol save" (on a running firewall beside the read-back, and again
// after the put-back when the read-back differs). On a failure (kFailed,
// logged under tag; a failed save as "Fail to save Firewall Rule : %s.")
// the chains are put back from the kept table, only while they hold
// exactly the rules committed here (a chain changed meanwhile is left as
// it is, logged). A refused transaction changed nothing. Every program
// runs within the runner's standard deadline; one past it fails its step
// the same way. pkgcheck, iptables-save and a running firewall's
// iptables-restore run at once: the restore reads and checks the new
// rules meanwhile and gets the jumps and the COMMIT once the snapshot is
// done. started: the apply's programs, started by the caller while it
// built the commands (their restore given nothing yet), or null.
FwReplaced fw_replace_chains(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                             const char* tag, FwApplied* applied = nullptr, const FwMoved& moved = {},
                             FwApplyRun* started = nullptr);

// Undoes a replacement that was done (kDone, with applied filled) when a
// later step of the same change failed, as a failed save is undone: the
// chains put back from the kept table only while they hold exactly what was
// committed, then saved again. 1; 0 (logged) when the replacement was made
// on a stopped firewall (its kept table is not the saved one: the caller
// applies what it keeps instead), when the chains changed meanwhile (left
// as they are) or a step failed; the change's mark (fwmark.h) then stays
// for the next writer.
[[nodiscard]] int fw_undo_apply(const FwApplied& applied, const char* tag);

}  // namespace kv
