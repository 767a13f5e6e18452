// Kernel rules: file rules with their service and network names resolved
// into the records, the iptables insert command of one kernel rule, the
// replacement of the agent's live chains (kFwInChain, kFwOutChain) by a
// kernel-rule list, and the reading of those chains back from iptables'
// listing.
//
// iptables runs without a shell, with an argument vector; the command text
// that is logged is the same vector joined by blanks. The replacement is one
// iptables-restore transaction of those commands (fwapply.h): a refused rule
// makes the whole replacement fail with the chains as they were, and any
// later failure puts them back (iptables-save before, iptables-restore after).
#pragma once

#include <string>
#include <vector>

#include "firewall/fwapply.h"
#include "firewall/fwlist.h"
#include "firewall/fwrecords.h"

namespace kv {

// Resolves names into records, appending to the emptied kernel-rule list. 1
// when every name resolves; 0 (logged) at the first that does not, the list
// then ending with that partly filled rule.
[[nodiscard]] int KVFWFileRuleToKrnRule(KVFWList* file_rules, KVFWList* krn_rules);
// The same with the services and networks of the lists given (nullptr: of
// the file), so a change can be resolved before it is written.
[[nodiscard]] int fw_resolve_rules(KVFWList* file_rules, KVFWList* srvs, KVFWList* nwks, KVFWList* krn_rules);
// Names the records by value (the names also go into the kernel rules). 1,
// or 0 (logged) at the first record without a name.
[[nodiscard]] int KVFWKrnRuleToFileRule(KVFWList* krn_rules, KVFWList* file_rules);
// The agent's own rule: IN, ACCEPT, USER, service "Korvandel", source and
// destination "ANY"; when the files lack them, TCP to the agent's port and
// any address.
void KVFWMakeAgentRule(KVFWKrnRule* rule);

// The insert command of rule at position of its chain; log_mode 1 makes a
// logged rule's LOG command. 1; or 0 (logged, cmd empty) for a rule
// iptables cannot match exactly, which is refused rather than widened: a
// protocol over 255, ports of a protocol other than tcp and udp, tcp flags
// on a protocol other than tcp or with bits other than the six flags', a
// port operator that matches no port or is not one (NORANGE over every
// port too), a negated single source port with a negated single
// destination port (iptables-nft tests them as one pair), tcp flags that must be
// set without a mask, a network of another IP version or whose address or mask
// is not a dotted IPv4 address. LT, LE, GT and GE are written as port
// ranges, NORANGE as a negated range, other protocols by number, and an
// address with an empty mask as that one host.
[[nodiscard]] int KVFWItemToKrnInfo_Lnx(FwCommand& cmd, const KVFWKrnRule* rule, int log_mode, int position);

// The commands that put the list into the agent's chains (a logged rule's LOG
// command first): 1, or 0 (logged, none) for a rule that cannot be
// translated exactly.
[[nodiscard]] int fw_krn_commands(KVFWList* krn_rules, std::vector<FwCommand>& commands);

// The rules the firewall files make as they stand, as "-A <agent chain> ..."
// lines ("" when they make none or cannot be read): where an agent chain is
// missing, the agent's rules from before its chains, which a replacement
// moves into it out of INPUT or OUTPUT (FwMoved).
std::string fw_files_moved();

// Replaces the agent's live chains whole by the list in one transaction
// (fw_replace_chains; where a chain is missing, the rules the firewall files
// make as they stand are moved into it out of INPUT and OUTPUT): the number
// of rules inserted (LOG rules included); 0 when the firewall is
// not installed; -1 on a failure (logged; the chains as they were), a rule
// that cannot be translated exactly refused before anything runs. A rule
// whose log is not 0 gets its LOG rule first. applied, when given, takes
// what a done replacement changed, for fw_undo_apply.
[[nodiscard]] int KVFWKrnInfoSet_Lnx(KVFWList* krn_rules, FwApplied* applied = nullptr);
[[nodiscard]] int KVFWKrnInfoSet(KVFWList* krn_rules, FwApplied* applied = nullptr);

// Reads the lines of "iptables -L <chain> -v -n --line-numbers" one by one.
// A LOG line begins the rule of the line after it, which must have the same
// match. Only what a kernel rule holds is read, so what the writer writes
// reads back as the same match (port ranges as RANGE, a negated one as
// NORANGE, a host with the mask 255.255.255.255): a line with anything else
// (another match module or option, a negated address, interface or
// fragment mark, another target or target option) cannot be read, since
// reading it as the rest would widen it.
class FwListingParser {
 public:
  // 1 a rule was read into rule; 0 not a rule line (a heading, or a LOG
  // line); -1 a line it cannot read (logged).
  [[nodiscard]] int parse(const std::string& line, KVFWKrnRule* rule);
  // A LOG line still waits for its rule (at the end of a chain: unreadable).
  [[nodiscard]] bool pending_log() const { return after_log_; }

 private:
  bool after_log_ = false;
  KVFWKrnRule log_line_{};
};

// The parser of one process-wide FwListingParser.
[[nodiscard]] int KVFWKrnInfoToItem_Lnx(const char* line, KVFWKrnRule* rule);

// Why a reading of the live rules gave -1.
enum class FwReadFailure {
  kFailed,      // a listing, the start or the stop failed
  kUnreadable,  // a rule the agent cannot represent
  kForeign,     // a stopped firewall whose INPUT or OUTPUT holds rules
};

// The live rules of the agent's input then output chain (of INPUT then
// OUTPUT before those chains are made: the import) into the emptied list:
// their number,
// or -1 (logged, the reason in why when given). A stopped firewall with
// empty chains is started for the reading and stopped again (unless not
// start_stopped: then it holds no rule); one whose chains hold rules
// (loaded by another program, as its stop empties them) is neither started
// nor stopped, nothing changes and the rules are not read.
[[nodiscard]] int KVFWKrnInfoGet_Lnx(KVFWList* krn_rules, FwReadFailure* why = nullptr, bool start_stopped = true);
[[nodiscard]] int KVFWKrnInfoGet(KVFWList* krn_rules, FwReadFailure* why = nullptr, bool start_stopped = true);

}  // namespace kv
