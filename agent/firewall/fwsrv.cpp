/*
 * Converts firewall services between KVFWSrv records and two line forms that differ only in the
 * port operators: words in the file KVFWSrv.Dat and numbers on the wire. It also reads and writes
 * that file. parse_service and format_service carry both forms, chosen by their words flag.
 * Lookups find a service by name or by its value bytes, and fw_srv_auto_name names a service taken
 * from a kernel rule. KVFWSrvMakeDef and KVFWSrvAddUsed each take FwFilesLock, read the file into
 * a local list, append to it and rewrite the whole file, so the read and the rewrite happen under
 * one lock.
 */
#include "firewall/fwsrv.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/agentlog.h"
#include "core/config.h"
#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "firewall/fwlines.h"
#include "kv/textutil.h"

namespace kv {
namespace {

// The width given to take for names, one below the 52-byte name field. kNameMax (50) caps names
// set by set_name and automatic names.
constexpr std::size_t kNameWidth = 51;
// Port fields are read into 8 bytes; numbers and operator words are read into 16.
constexpr std::size_t kPortWidth = 8;
constexpr std::size_t kWordWidth = 16;
constexpr std::size_t kNameMax = 50;

// Keeps the low 16 bits of the number, so a port field of 65537 stores 1.
uint16_t u16_field(FwFieldCursor& f) {
  char buf[kPortWidth];
  f.take(buf, sizeof buf);
  return static_cast<uint16_t>(static_cast<uint64_t>(fw_decimal(buf)));
}

int32_t i32_field(FwFieldCursor& f) {
  char buf[kWordWidth];
  f.take(buf, sizeof buf);
  return static_cast<int32_t>(static_cast<uint64_t>(fw_decimal(buf)));
}

// In the file form the operator is a word, converted by KVFWOpFromWord.
int32_t op_word_field(FwFieldCursor& f) {
  char buf[kWordWidth];
  f.take(buf, sizeof buf);
  return KVFWOpFromWord(buf);
}

// The two forms differ only in how the operators are written.
int parse_service(const char* line, KVFWSrv* rec, bool words) {
  if (rec == nullptr) return 0;
  *rec = KVFWSrv{};
  FwFieldCursor f(line);
  f.take(rec->name, kNameWidth);
  rec->proto = u16_field(f);
  rec->aux = u16_field(f);
  rec->sport1 = u16_field(f);
  rec->sport2 = u16_field(f);
  rec->sport_op = words ? op_word_field(f) : i32_field(f);
  rec->dport1 = u16_field(f);
  rec->dport2 = u16_field(f);
  rec->dport_op = words ? op_word_field(f) : i32_field(f);
  rec->tcp_flags = i32_field(f);
  // Returns 1 whatever the fields held; no field is refused.
  return 1;
}

std::string name_of(const KVFWSrv& s) { return fw_text(s.name); }
void set_name(KVFWSrv& s, const std::string& name) { fw_set_text(s.name, name, kNameMax); }

int format_service(const KVFWSrv* rec, std::string& out, bool words) {
  if (rec == nullptr) return 0;
  char sop[16], dop[16];
  // The file form writes operators as words and the wire form as decimal numbers; every other
  // field is written the same way in both.
  if (words) {
    KVFWOpToWord(rec->sport_op, sop);
    KVFWOpToWord(rec->dport_op, dop);
  } else {
    std::snprintf(sop, sizeof sop, "%d", rec->sport_op);
    std::snprintf(dop, sizeof dop, "%d", rec->dport_op);
  }
  char line[256];
  std::snprintf(line, sizeof line, "%s|%u|%u|%u|%u|%s|%u|%u|%s|%d|\n", row_field(name_of(*rec)).c_str(), rec->proto,
                rec->aux, rec->sport1, rec->sport2, sop, rec->dport1, rec->dport2, dop, rec->tcp_flags);
  out = line;
  return 1;
}

constexpr FwReadTexts kSrvReadTexts = {"KVFWSrvRead", "File checking error '%s' [errno = %d]",
                                       "Fail to open file '%s' for reading [errno = %d]"};

// The offset is 52, where the values after the name start. A value comparison covers the 24 bytes
// from here to the end of the record.
constexpr std::size_t kValueOffset = offsetof(KVFWSrv, proto);

}  // namespace

int KVFWSrvFromFileStr(const char* line, KVFWSrv* rec) { return parse_service(line, rec, true); }
int KVFWSrvFromWire(const char* line, KVFWSrv* rec) { return parse_service(line, rec, false); }
int KVFWSrvToFileStr(const KVFWSrv* rec, std::string& out) { return format_service(rec, out, true); }
int KVFWSrvToWire(const KVFWSrv* rec, std::string& out) { return format_service(rec, out, false); }

int KVFWSrvListToWire(KVFWList* list, std::string& out, bool append) {
  return fw_list_to_lines<KVFWSrv>(list, out, append, KVFWSrvToWire);
}

int KVFWSrvListFromWire(KVFWList* list, const char* text, int mode) {
  return fw_list_from_lines<KVFWSrv>(list, text, mode, KVFWSrvFromWire);
}

int KVFWSrvCheckValue(const KVFWSrv* rec, std::string& msg) {
  msg.clear();
  if (rec == nullptr) return 0;
  int ok = 1;
  const auto check = [&](int op, int p1, int p2) {
    // Only RANGE is checked; NORANGE and the single-port operators pass whatever ports they hold.
    // For example, RANGE with ports 100 and 50 fails, while 50 and 50 passes.
    if (op != kPortRange || p1 <= p2) return;
    char text[128];
    std::snprintf(text, sizeof text, "Port Value Error : port1(%d)\tport2(%d)", p1, p2);
    agent_log("KVFWSrvCheckValue", LogLevel::Error, "%s", text);
    // A destination failure overwrites the source's message; ok stays 0 after a failure on either
    // side.
    msg = text;
    ok = 0;
  };
  check(rec->sport_op, rec->sport1, rec->sport2);
  check(rec->dport_op, rec->dport1, rec->dport2);
  return ok;
}

int KVFWSrvRead(KVFWList* list) {
  if (list == nullptr) return -1;
  return fw_read_lines(fw_path(kKvfwSrvFile), kSrvReadTexts, [&](const char* line) {
    KVFWSrv rec;
    // The result is not checked, since the parser returns 1 for any line.
    KVFWSrvFromFileStr(line, &rec);
    // A 0 from here, meaning a service that was not stored, stops the read.
    return KVFWListAppend(list, &rec, sizeof rec, 0) != nullptr ? 1 : 0;
  });
}

int KVFWSrvWrite(KVFWList* list) {
  std::string content;
  // A 0 here returns before the file is touched.
  if (fw_list_to_lines<KVFWSrv>(list, content, false, KVFWSrvToFileStr) != 1) return 0;
  return fw_replace_file(fw_path(kKvfwSrvFile), content, "KVFWSrvWrite");
}

KVFWNode* KVFWSrvFind(KVFWList* list, const char* name) {
  if (list == nullptr || name == nullptr) return nullptr;
  for (KVFWNode* n = list->head; n != nullptr; n = n->next)
    if (name_of(*fw_elem<KVFWSrv>(n)) == name) return n;
  return nullptr;
}

KVFWNode* KVFWSrvFindByValue(KVFWList* list, const KVFWKrnRule* rule) {
  if (list == nullptr || rule == nullptr) return nullptr;
  // Compares from proto to the end of KVFWSrv, so services with different names but the same
  // values match.
  const auto* want = reinterpret_cast<const unsigned char*>(&rule->service) + kValueOffset;
  return KVFWListFindBytes(list, want, sizeof(KVFWSrv) - kValueOffset, kValueOffset, nullptr);
}

std::string fw_srv_auto_name(const KVFWSrv& s) {
  std::string name;
  char part[64];
  // For example, sport_op NONE, dport_op EQ with dport1 22, and proto 6 give SANY, then _D22, then
  // _TCP: SANY_D22_TCP.
  switch (s.sport_op) {
    case kPortNone: name = "SANY"; break;
    case kPortEq: std::snprintf(part, sizeof part, "S%u", s.sport1); name = part; break;
    case kPortLt: std::snprintf(part, sizeof part, "S<%u", s.sport1); name = part; break;
    case kPortGt: std::snprintf(part, sizeof part, "S>%u", s.sport1); name = part; break;
    case kPortRange: std::snprintf(part, sizeof part, "S%u:%u", s.sport1, s.sport2); name = part; break;
    // A negated range read from a live rule carries no name: without a
    // part of its own two of them would share one.
    case kPortNoRange: std::snprintf(part, sizeof part, "S!%u:%u", s.sport1, s.sport2); name = part; break;
    default: name = name_of(s); break;  // LE, GE: the name it carried
  }
  switch (s.dport_op) {
    case kPortNone: name += "_DANY"; break;
    case kPortEq: std::snprintf(part, sizeof part, "_D%u", s.dport1); name += part; break;
    case kPortLt: std::snprintf(part, sizeof part, "_D<%u", s.dport1); name += part; break;
    case kPortGt: std::snprintf(part, sizeof part, "_D>%u", s.dport1); name += part; break;
    case kPortRange: std::snprintf(part, sizeof part, "_D%u:%u", s.dport1, s.dport2); name += part; break;
    case kPortNoRange: std::snprintf(part, sizeof part, "_D!%u:%u", s.dport1, s.dport2); name += part; break;
    // LE and GE on the destination side add nothing to the name.
    default: break;
  }
  switch (s.proto) {
    case 6: name += "_TCP"; break;
    case 17: name += "_UDP"; break;
    case 1: name += "_ICMP"; break;
    // Any other protocol is written as its number, so proto 0 gives _P0.
    default: std::snprintf(part, sizeof part, "_P%u", s.proto); name += part; break;
  }
  // The name is cut to 50 characters, the most a name field stores, so two names that differ only
  // past that point become the same.
  if (name.size() > kNameMax) name.resize(kNameMax);
  return name;
}

KVFWNode* KVFWSrvAddFromKrnRule(KVFWList* list, const KVFWKrnRule* rule) {
  if (list == nullptr || rule == nullptr) return nullptr;
  // A copy of the rule's service keeps all its values and only the name is replaced, so
  // KVFWSrvFindByValue finds it afterwards.
  KVFWSrv s = rule->service;
  set_name(s, fw_srv_auto_name(rule->service));
  return KVFWListAppend(list, &s, sizeof s, 0);
}

int KVFWSrvMakeDef() {
  const FwFilesLock lock;
  if (!lock.held()) return 0;
  KVFWList list;
  KVFWSrvListInit(&list);
  FwListGuard guard(list);
  // Goes on only when the file reads with no services. A missing or unreadable file (negative
  // result) or one that holds services (positive result) returns 0 and is left as it is.
  if (KVFWSrvRead(&list) != 0) return 0;
  KVFWSrv s{};
  set_name(s, "TCP_ANY");
  s.proto = 6;
  KVFWListAppend(&list, &s, sizeof s, 0);
  // Zero-filled again so that UDP_ANY carries none of TCP_ANY's bytes.
  s = KVFWSrv{};
  set_name(s, "UDP_ANY");
  s.proto = 17;
  KVFWListAppend(&list, &s, sizeof s, 0);
  s = fw_agent_service();
  // The append results are not checked, so the write may hold fewer than three services.
  KVFWListAppend(&list, &s, sizeof s, 0);
  return KVFWSrvWrite(&list);
}

KVFWSrv fw_agent_service() {
  KVFWSrv s{};
  set_name(s, "Korvandel");
  s.proto = 6;
  // The configured port is cut to 16 bits.
  s.dport1 = static_cast<uint16_t>(agent_config().port);
  s.dport_op = kPortEq;
  return s;
}

int KVFWSrvAddUsed(KVFWList* krn_rules) {
  const FwFilesLock lock;
  if (!lock.held()) return 0;
  KVFWList list;
  KVFWSrvListInit(&list);
  FwListGuard guard(list);
  // Any negative read, including one where a line could not be stored, returns before the rewrite.
  // So a partly read file is never replaced by a shorter list.
  if (KVFWSrvRead(&list) < 0) return 0;
  if (krn_rules != nullptr) {
    for (KVFWNode* n = krn_rules->head; n != nullptr; n = n->next) {
      const auto* rule = fw_elem<KVFWKrnRule>(n);
      // Services are added to the same list being searched, so a later kernel rule with the same
      // service values finds the one just added and no duplicate is written.
      if (KVFWSrvFindByValue(&list, rule) == nullptr) KVFWSrvAddFromKrnRule(&list, rule);
    }
  }
  // With no kernel rules the file is still rewritten, holding the services as they were read.
  return KVFWSrvWrite(&list) == 1 ? 1 : 0;
}

}  // namespace kv
