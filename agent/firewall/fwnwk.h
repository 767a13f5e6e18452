// Networks of the current firewall: the file KVFWNwk.Dat, the console's
// wire lines, lookups, the version check, automatic names, the default
// network and the prefix conversions. Addresses and masks reach iptables
// command lines, so the parsers refuse any text that is not an address.
#pragma once

#include <cstdint>
#include <string>

#include "firewall/fwlist.h"
#include "firewall/fwrecords.h"

namespace kv {

// Parse one line into rec (zero-filled first): 1, or 0 (rec zeroed but its
// name) when the address or the mask is neither empty nor an address of
// its version.
[[nodiscard]] int KVFWNwkFromFileStr(const char* line, KVFWNwk* rec);
[[nodiscard]] int KVFWNwkFromWire(const char* line, KVFWNwk* rec);
[[nodiscard]] int KVFWNwkToFileStr(const KVFWNwk* rec, std::string& out);
[[nodiscard]] int KVFWNwkToWire(const KVFWNwk* rec, std::string& out);

[[nodiscard]] int KVFWNwkListToWire(KVFWList* list, std::string& out, bool append);
// As KVFWSrvListFromWire; 0 at the first line that does not parse.
[[nodiscard]] int KVFWNwkListFromWire(KVFWList* list, const char* text, int mode);

// 1 when ip_version is 4 or 6; else 0 with
// "Fail to Check Network Value: IP Version : %d" in msg.
[[nodiscard]] int KVFWNwkCheckValue(const KVFWNwk* rec, std::string& msg);

// 1 when text is empty or an address of the version (4: dotted IPv4, 6:
// IPv6, others either); else 0.
[[nodiscard]] int fw_addr_text_ok(const char* text, int version);

// Appends the networks of the file: their number; -1 when it cannot be
// read; -2 when a line of it cannot be read (not to be rewritten).
[[nodiscard]] int KVFWNwkRead(KVFWList* list);
[[nodiscard]] int KVFWNwkWrite(KVFWList* list);

KVFWNode* KVFWNwkFind(KVFWList* list, const char* name);
// side 1 the rule's source, else its destination; the name does not count.
KVFWNode* KVFWNwkFindByValue(KVFWList* list, const KVFWKrnRule* rule, int side);
KVFWNode* KVFWNwkAddFromKrnRule(KVFWList* list, const KVFWKrnRule* rule, int side);
int KVFWNwkMakeDef();
[[nodiscard]] int KVFWNwkAddUsed(KVFWList* krn_rules);

// First file rule naming the network as source or destination / the service.
KVFWNode* KVFWRuleUsesNwk(KVFWList* rules, const char* name);
KVFWNode* KVFWRuleUsesSrv(KVFWList* rules, const char* name);

// Netmask of a prefix length (network byte order) and back.
uint32_t KVFWPrefixToMask(int prefix);
[[nodiscard]] int KVFWMaskToPrefix(uint32_t mask);

}  // namespace kv
