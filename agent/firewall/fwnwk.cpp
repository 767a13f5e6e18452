/*
 * Reads, writes and checks the firewall's network records (name, IP version, address, mask) held
 * in a KVFWList. One parser and one formatter serve both the file form, where the version is the
 * word IPV4 or IPV6, and the wire form, where it is a number. Reading and writing go through
 * fw_read_lines and fw_replace_file on the network file. KVFWNwkMakeDef and KVFWNwkAddUsed take
 * the files lock, read the whole list, append records and write it back. AddUsed derives records
 * from kernel rules and matches existing ones by the bytes from addr through ip_version.
 */
#include "firewall/fwnwk.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/agentlog.h"
#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "firewall/fwlines.h"
#include "kv/textutil.h"

namespace kv {
namespace {

// kNameWidth is the buffer width given when a name is taken from a line; kNameMax caps names built
// from addresses in KVFWNwkAddFromKrnRule.
constexpr std::size_t kNameWidth = 51;
constexpr std::size_t kNameMax = 50;
constexpr char kAnyAddr[] = "0.0.0.0";

// Fields are name, version, address, mask and one more that is read and discarded. In file form
// only "IPV6" (any case) gives version 6, and any other word keeps 4. In wire form the field is a
// decimal number: "6" gives 6, and an empty field keeps 4.
int parse_network(const char* line, KVFWNwk* rec, bool file_form) {
  if (rec == nullptr) return 0;
  *rec = KVFWNwk{};
  rec->ip_version = 4;
  FwFieldCursor f(line);
  f.take(rec->name, kNameWidth);
  if (file_form) {
    char word[32];
    if (f.take(word, sizeof word) && ::strcasecmp(word, "IPV6") == 0) rec->ip_version = 6;
  } else {
    char num[4];
    if (f.take(num, sizeof num) && num[0] != '\0') rec->ip_version = static_cast<uint8_t>(fw_decimal(num));
  }
  const char* fallback = rec->ip_version == 4 ? kAnyAddr : "";
  if (!f.take(rec->addr, sizeof rec->addr)) fw_set_text(rec->addr, fallback);
  if (!f.take(rec->mask, sizeof rec->mask)) fw_set_text(rec->mask, fallback);
  char dropped[4];
  f.take(dropped, sizeof dropped);
  if (fw_addr_text_ok(rec->addr, rec->ip_version) != 1 || fw_addr_text_ok(rec->mask, rec->ip_version) != 1) {
    agent_log("KVFWNwk", LogLevel::Warn, "Invalid address or mask of network '%s' is refused.",
              fw_text(rec->name).c_str());
    // On refusal the record is cleared but keeps its name, so callers still know which network
    // failed; returns 0.
    const KVFWNwk named = *rec;
    *rec = KVFWNwk{};
    std::memcpy(rec->name, named.name, sizeof rec->name);
    return 0;
  }
  return 1;
}

// out is overwritten, not appended to; the trailing "||" writes the empty fifth field that
// parse_network reads and drops.
int format_network(const KVFWNwk* rec, std::string& out, bool file_form) {
  if (rec == nullptr) return 0;
  const char* version = rec->ip_version == 6 ? (file_form ? "IPV6" : "6") : (file_form ? "IPV4" : "4");
  out = row_field(fw_text(rec->name)) + "|" + version + "|" + row_field(fw_text(rec->addr)) + "|" +
        row_field(fw_text(rec->mask)) + "||\n";
  return 1;
}

constexpr FwReadTexts kNwkReadTexts = {"KVFWSrvRead", "File checking error '%s' [errno = %d]",
                                       "Fail to open file '%s' for reading [errno = %d]"};

// The value key is the bytes from addr up to and including ip_version, so the name takes no part
// in matching.
constexpr std::size_t kValueOffset = offsetof(KVFWNwk, addr);
constexpr std::size_t kValueLen = offsetof(KVFWNwk, ip_version) + 1 - kValueOffset;

// Side 1 selects the rule's source; any other value selects its destination.
const KVFWNwk& side_of(const KVFWKrnRule& rule, int side) { return side == 1 ? rule.source : rule.destination; }

}  // namespace

// Null or empty text is accepted. Version 4 or 6 requires that family; any other version accepts
// either family.
int fw_addr_text_ok(const char* text, int version) {
  if (text == nullptr || *text == '\0') return 1;
  unsigned char buf[sizeof(in6_addr)];
  const bool v4 = ::inet_pton(AF_INET, text, buf) == 1;
  const bool v6 = ::inet_pton(AF_INET6, text, buf) == 1;
  if (version == 4) return v4 ? 1 : 0;
  if (version == 6) return v6 ? 1 : 0;
  return (v4 || v6) ? 1 : 0;
}

int KVFWNwkFromFileStr(const char* line, KVFWNwk* rec) { return parse_network(line, rec, true); }
int KVFWNwkFromWire(const char* line, KVFWNwk* rec) { return parse_network(line, rec, false); }
int KVFWNwkToFileStr(const KVFWNwk* rec, std::string& out) { return format_network(rec, out, true); }
int KVFWNwkToWire(const KVFWNwk* rec, std::string& out) { return format_network(rec, out, false); }

int KVFWNwkListToWire(KVFWList* list, std::string& out, bool append) {
  return fw_list_to_lines<KVFWNwk>(list, out, append, KVFWNwkToWire);
}

int KVFWNwkListFromWire(KVFWList* list, const char* text, int mode) {
  return fw_list_from_lines<KVFWNwk>(list, text, mode, KVFWNwkFromWire);
}

int KVFWNwkCheckValue(const KVFWNwk* rec, std::string& msg) {
  msg.clear();
  if (rec == nullptr) return 0;
  if (rec->ip_version == 4 || rec->ip_version == 6) return 1;
  char text[96];
  std::snprintf(text, sizeof text, "Fail to Check Network Value: IP Version : %d", rec->ip_version);
  msg = text;
  return 0;
}

int KVFWNwkRead(KVFWList* list) {
  if (list == nullptr) return -1;
  return fw_read_lines(fw_path(kKvfwNwkFile), kNwkReadTexts, [&](const char* line) {
    KVFWNwk rec;
    if (KVFWNwkFromFileStr(line, &rec) != 1) return 0;
    return KVFWListAppend(list, &rec, sizeof rec, 0) != nullptr ? 1 : 0;
  });
}

int KVFWNwkWrite(KVFWList* list) {
  std::string content;
  if (fw_list_to_lines<KVFWNwk>(list, content, false, KVFWNwkToFileStr) != 1) return 0;
  return fw_replace_file(fw_path(kKvfwNwkFile), content, "KVFWNwkWrite");
}

KVFWNode* KVFWNwkFind(KVFWList* list, const char* name) {
  if (list == nullptr || name == nullptr) return nullptr;
  for (KVFWNode* n = list->head; n != nullptr; n = n->next)
    if (fw_text(fw_elem<KVFWNwk>(n)->name) == name) return n;
  return nullptr;
}

// Matches the chosen side's key bytes against the same span of each listed record.
KVFWNode* KVFWNwkFindByValue(KVFWList* list, const KVFWKrnRule* rule, int side) {
  if (list == nullptr || rule == nullptr) return nullptr;
  const auto* want = reinterpret_cast<const unsigned char*>(&side_of(*rule, side)) + kValueOffset;
  return KVFWListFindBytes(list, want, kValueLen, kValueOffset, nullptr);
}

KVFWNode* KVFWNwkAddFromKrnRule(KVFWList* list, const KVFWKrnRule* rule, int side) {
  if (list == nullptr || rule == nullptr) return nullptr;
  KVFWNwk n = side_of(*rule, side);
  const std::string addr = fw_text(n.addr);
  const std::string mask = fw_text(n.mask);
  fw_set_text(n.name, addr == kAnyAddr && mask == kAnyAddr ? std::string("ANY") : addr + "/" + mask, kNameMax);
  return KVFWListAppend(list, &n, sizeof n, 0);
}

int KVFWNwkMakeDef() {
  const FwFilesLock lock;
  if (!lock.held()) return 0;
  KVFWList list;
  KVFWNwkListInit(&list);
  FwListGuard guard(list);
  // The default is added only when the read returns 0.
  if (KVFWNwkRead(&list) != 0) return 0;
  KVFWNwk n{};
  fw_set_text(n.name, "ANY");
  fw_set_text(n.addr, kAnyAddr);
  fw_set_text(n.mask, kAnyAddr);
  n.ip_version = 4;
  KVFWListAppend(&list, &n, sizeof n, 0);
  return KVFWNwkWrite(&list);
}

// Each kernel rule adds its source and then its destination when no record has that value. The
// list grows in place, so a value used by many rules is added once. Returns 1 only when the write
// succeeds.
int KVFWNwkAddUsed(KVFWList* krn_rules) {
  const FwFilesLock lock;
  if (!lock.held()) return 0;
  KVFWList list;
  KVFWNwkListInit(&list);
  FwListGuard guard(list);
  if (KVFWNwkRead(&list) < 0) return 0;
  if (krn_rules != nullptr) {
    for (KVFWNode* n = krn_rules->head; n != nullptr; n = n->next) {
      const auto* rule = fw_elem<KVFWKrnRule>(n);
      for (int side : {1, 0})
        if (KVFWNwkFindByValue(&list, rule, side) == nullptr) KVFWNwkAddFromKrnRule(&list, rule, side);
    }
  }
  return KVFWNwkWrite(&list) == 1 ? 1 : 0;
}

// Returns the first file rule naming the network as source or destination, or null when none does.
KVFWNode* KVFWRuleUsesNwk(KVFWList* rules, const char* name) {
  if (rules == nullptr || name == nullptr) return nullptr;
  for (KVFWNode* n = rules->head; n != nullptr; n = n->next) {
    const auto* r = fw_elem<KVFWFileRule>(n);
    if (fw_text(r->source) == name || fw_text(r->destination) == name) return n;
  }
  return nullptr;
}

KVFWNode* KVFWRuleUsesSrv(KVFWList* rules, const char* name) {
  if (rules == nullptr || name == nullptr) return nullptr;
  for (KVFWNode* n = rules->head; n != nullptr; n = n->next)
    if (fw_text(fw_elem<KVFWFileRule>(n)->service) == name) return n;
  return nullptr;
}

// Example: prefix 24 gives 1u<<8 = 256, minus 1 = 255, inverted 0xFFFFFF00, and in network order
// that is 255.255.255.0. Prefixes of 32 and above are handled before the shift, which would
// otherwise be by 32 bits.
uint32_t KVFWPrefixToMask(int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return htonl(~((1u << (32 - prefix)) - 1u));
}

int KVFWMaskToPrefix(uint32_t mask) {
  uint32_t m = ntohl(mask);
  int n = 0;
  while (n < 32 && (m & 0x80000000u) != 0) {
    ++n;
    m <<= 1;
  }
  return n;
}

}  // namespace kv
