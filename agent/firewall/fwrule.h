// Rules of the current firewall by name: the file KVFW.Dat (words), the
// console's wire lines (numbers), the option words, and the file reader and
// writer. An interface name reaches iptables command lines, so the parsers
// refuse one that is not [A-Za-z0-9._+-]{0,30}; a name iptables cannot take
// (over 15 characters) is refused by iptables when the rule is applied.
#pragma once

#include <string>

#include "firewall/fwlist.h"
#include "firewall/fwrecords.h"

namespace kv {

// Parse one line into rec: 1, or 0 (rec left at its defaults) when the
// interface name is not a valid one.
[[nodiscard]] int KVFWItemFromFileStr(const char* line, KVFWFileRule* rec);
[[nodiscard]] int KVFWItemFromWire(const char* line, KVFWFileRule* rec);
[[nodiscard]] int KVFWItemToFileStr(const KVFWFileRule* rec, std::string& out);
[[nodiscard]] int KVFWItemToWire(const KVFWFileRule* rec, std::string& out);

// The option bits of words joined by ',' (a word given twice counts once).
[[nodiscard]] int KVFWOptFromText(const char* text);
// The option words of bits ("NONE" for 0).
std::string fw_opt_to_text(int options);

// Whether a rule is logged: any log value but 0. The rule file says LOG for
// it and the apply puts a LOG rule before it, so the two never disagree.
[[nodiscard]] inline bool fw_rule_logged(int log) { return log != 0; }

// 1 for "" or a valid interface name.
[[nodiscard]] int fw_iface_ok(const char* name);

// Wire lines of text into list (mode 1 append, else in front): 1, or 0 at
// the first line that does not parse.
[[nodiscard]] int KVFWInfoFromWire(KVFWList* list, const char* text, int mode);
int KVFWInfoToWire(KVFWList* list, std::string& out, bool append);

// Appends the rules of KVFW.Dat: their number; -1 when it cannot be read;
// -2 when a line of it cannot be read (the file must not be rewritten from
// the list).
[[nodiscard]] int KVFWInfoGetFromFile(KVFWList* list);
[[nodiscard]] int KVFWInfoGet(KVFWList* list);
// Replaces the existing KVFW.Dat by the list: the number written, or -1.
[[nodiscard]] int KVFWInfoSetToFile(KVFWList* list);

}  // namespace kv
