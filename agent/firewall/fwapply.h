// Replacing the agent's rules in chains of the filter table in one step:
// its rules there are deleted (or whole chains flushed) and the new ones
// inserted by one "iptables-restore --noflush" run, so the kernel sees
// either the old rules or all of the new ones, never a part; other
// programs' rules stay.
// The rules are the same iptables insert commands that were once run one by
// one; the restore reads them, without the program, from its standard input.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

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

// The restore input: the filter table, each chain flushed, the commands
// without their program, in order, then COMMIT. An insert into a flushed
// chain right after its last rule goes in as the append it is
// ("-A <chain>" and the rest), one line per command all the same.
std::string fw_restore_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands);

// The restore input (for --noflush) that puts the chains back from the
// rules commands committed to them to those snapshot, a filter table as
// iptables-save prints it, holds for them: each committed rule deleted by
// what it is (a rule no longer there refuses the whole transaction), then
// the chains' rules of the snapshot inserted again at the places they held
// (so a rule appended meanwhile stays behind them); nothing else of the
// table (other chains, policies) is named.
std::string fw_put_back_input(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                              const std::string& snapshot);

// The rules of the chains an apply takes out of a table (as iptables-save
// prints it), and where the new rules go. In whole chains every rule is
// taken. Otherwise only the agent's own: a rule of the table counts as the
// agent's while a version of the agent's rules holds a rule of its form
// (fw_rule_form) that is not yet matched, taken from the top, as often as
// the version that holds it most; every other rule is another program's
// and stays. The new rules go where the first rule taken was, at the top
// when none was.
struct FwTaken {
  std::vector<std::string> chains;
  // Per chain: each taken rule's place (from 1) among the chain's rules in
  // the table, and its text after "-A <chain>" (empty for none).
  std::vector<std::vector<std::pair<long, std::string>>> rules;
  std::vector<long> total;  // per chain: its rules in the table
  std::vector<long> at;     // per chain: the new rules' first place
};
// own: the versions of the agent's rules as "-A <chain> ..." lines;
// nullptr for whole chains.
FwTaken fw_take_rules(const std::vector<std::string>& chains, const std::string& table,
                      const std::vector<std::string>* own);
// The taken rules as "-A <chain> ..." lines, chain by chain.
std::string fw_taken_lines(const FwTaken& taken);
// The commands' rules as "-A <chain> ..." lines, chain by chain.
std::string fw_command_lines(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands);
// "-A <chain> ..." lines of the chains as insert commands (their program
// "iptables", their position 1).
std::vector<FwCommand> fw_line_commands(const std::vector<std::string>& chains, const std::string& lines);

// The restore input (for --noflush) that replaces the taken rules by the
// commands' rules: each taken rule deleted by what it is, from the top (one
// no longer there refuses the whole transaction), then each chain's new
// rules inserted at its place, in their order; another program's rules are
// never named. line_cmd, when given, takes for each input line (from 1)
// the index of the command it holds, or -1.
std::string fw_own_input(const FwTaken& taken, const std::vector<FwCommand>& commands,
                         std::vector<long>* line_cmd = nullptr);

// The put-back of fw_own_input's change: each committed rule deleted by
// what it is, then the taken rules inserted again at their places.
std::string fw_put_back_input(const FwTaken& taken, const std::vector<FwCommand>& commands);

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
int fw_chains_hold(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                   const std::string& table, const char* tag);
// The rules the commands put in each of the chains (in the chains' order),
// in fw_rule_form's form (a command's text where it has none): made once,
// while the programs of an apply run, for the comparison after them.
using FwChainForms = std::vector<std::vector<std::string>>;
FwChainForms fw_command_forms(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands);
// Not whole: each chain holds its meant rules, in their order, one after
// another, anywhere among other programs' rules.
int fw_chains_hold(const std::vector<std::string>& chains, const FwChainForms& meant, const std::string& table,
                   const char* tag, bool whole = true);

// Whether line is a rule of chain as iptables-save prints it: "-A <chain>
// <rest>", or "-A <chain>" alone for a rule with neither a match nor a
// target (rest empty).
bool fw_chain_rule(std::string_view line, std::string_view chain, std::string_view& rest);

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
long fw_chain_rules(const std::string& table, const std::string& chain);

// Replaces the chains by the commands' rules in one transaction. Each
// command's text is logged at DEBUG under tag first. 1; 0 when a command does
// not fit or iptables refuses the transaction (the chains then keep their old
// rules), logged under tag: "Fail to create Firewall rule : %s." with the
// refused rule where iptables says which, and iptables' reason.
int fw_apply_chains(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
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
  FwTaken taken;
};

// The versions of the agent's rules that may be live, as "-A" lines: made
// while the apply's programs run.
using FwOwnVersions = std::function<std::vector<std::string>()>;

// The whole replacement of the live chains by the commands' rules, as every
// apply makes it: installed (fwcontrol pkgcheck; kNotInstalled with nothing
// changed or logged otherwise), the commands fit, the running state (a
// stopped firewall is started for the work and stopped again), the filter
// table kept (iptables-save), the chains replaced as fw_apply_chains does,
// the chains read back and compared with the commands (fw_chains_hold),
// then "fwcontrol save" (on a running firewall beside the read-back, and
// again after the put-back when the read-back differs). On a failure (kFailed, logged under tag; a failed
// save as "Fail to save Firewall Rule : %s.") the chains replaced here are
// put back from the kept table where they may have changed, and only while
// they hold exactly the rules committed here (fw_put_back_input): what
// other programs did meanwhile, to these chains or others, stays, and a
// chain another program changed is left as it is (logged). A refused
// transaction changed nothing. Every program runs within the runner's
// standard deadline; one past it fails its step the same way.
// The programs that do not wait for one another (pkgcheck, iptables-save,
// iptables-restore) run at once, and a running firewall's restore reads and
// checks its rules meanwhile; it gets the COMMIT only once pkgcheck and the
// snapshot are done.
// With own, only the agent's rules of the chains are replaced (fw_take_rules
// with own's versions and those of a change's mark, fw_own_input), from the
// table as it is at the replacement: other programs' rules stay where they
// are, and the read-back compares the agent's rules alone. Without it the
// chains are replaced whole.
FwReplaced fw_replace_chains(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                             const char* tag, FwApplied* applied = nullptr, const FwOwnVersions& own = {});

// Undoes a replacement that was done (kDone, with applied filled) when a
// later step of the same change failed, as a failed save is undone: the
// chains put back from the kept table only while they hold exactly what was
// committed, then saved again. 1; 0 (logged) when the replacement was made
// on a stopped firewall (its kept table is not the saved one: the caller
// applies what it keeps instead), when the chains changed meanwhile (left
// as they are) or a step failed; the change's mark (fwmark.h) then stays
// for the next writer.
int fw_undo_apply(const FwApplied& applied, const char* tag);

}  // namespace kv
