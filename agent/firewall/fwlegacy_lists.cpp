/*
 * Keeps the legacy service and network list files as arrays of fixed-size records, moving whole
 * records between a file and a KVFWList with the link words zeroed and the text fields terminated.
 * FWNwkCheck and FWSrvCheck first read the agent's input chain through FWGetRule. Then, under one
 * FwFilesLock hold, they read the list, writing the defaults first when the file is missing or
 * holds no record. They prepend a node for each rule that no node matches and write the list back.
 * Matching turns each node into a scratch FWRule, so nodes and chain rules are compared in one
 * form. The get handlers send the stored records to the console, and the set handlers convert
 * uploaded lines into the current firewall's list and write it once fw_recover_change succeeds.
 */
#include "firewall/fwlegacy_lists.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/agentlog.h"
#include "core/config.h"
#include "core/messages.h"
#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "firewall/fwmark.h"
#include "firewall/fwnwk.h"
#include "firewall/fwsrv.h"
#include "firewall/fwxfer.h"
#include "kv/euckr.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"

namespace kv {
namespace {

// The any-port text: ports_of reads it as 0/0, ports_text gives it back for 0/0, and
// FWSrvAddFromRule leaves it out of the names it builds.
constexpr char kAnyPorts[] = "1:65535";
// As both ip and mask it means any network; FWNwkNodeToRule treats this mask as prefix 0.
constexpr char kAnyAddr[] = "0.0.0.0";
constexpr char kConvertFailed[] = "스트링을 데이터로 변환하는데 실패하였습니다.";
constexpr char kNwkSaveFailed[] = "네트웍 목록을 저장하는데 실패하였습니다";

// Deleter for the unique_ptr in read_records, so the file is closed on every return path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Joins the configured firewall directory, or host_path of unset_dir while that is empty, with the
// file name.
std::string legacy_path(const char* name, const char* unset_dir) {
  const std::string& dir = agent_config().fw_conf_dir;
  return (dir.empty() ? host_path(unset_dir) : dir) + "/" + name;
}

// Whole records of T appended; the texts are cut inside their fields and
// the link words cleared, whatever the file holds.
template <typename T, typename Fix>
int read_records(const std::string& path, KVFWList* list, Fix fix) {
  // A null list counts as a failure (0), the same as a file that cannot be opened.
  if (list == nullptr) return 0;
  // The "e" mode flag is glibc's close-on-exec, so the descriptor is not inherited across exec.
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rbe"));
  if (!f) return 0;
  T rec;
  // fread of one whole record fails on a short tail, which ends the loop quietly; for example, a
  // 250-byte service file yields two 108-byte records and drops the last 34 bytes.
  while (std::fread(&rec, sizeof rec, 1, f.get()) == 1) {
    rec.prev = rec.next = 0;
    fix(rec);
    KVFWListAppend(list, &rec, sizeof rec, 0);
  }
  // A file that opened but held no whole record still returns 1 with nothing appended;
  // read_or_default checks list->count for that case.
  return 1;
}

template <typename T>
int write_records(const std::string& path, KVFWList* list) {
  if (list == nullptr) return 0;
  std::string bytes;
  // Records are written in list order, each a copy of the node's element with its link words
  // zeroed.
  for (KVFWNode* n = list->head; n != nullptr; n = n->next) {
    T rec = *fw_elem<T>(n);
    rec.prev = rec.next = 0;
    bytes.append(reinterpret_cast<const char*>(&rec), sizeof rec);
  }
  // fw_install_file's 0 maps to 1, and any other result maps to 0.
  return fw_install_file(path, bytes, "") == 0 ? 1 : 0;
}

// Forces the last byte of a fixed field to NUL, so a field without a terminator is cut to N-1
// characters; a full 50-byte name keeps 49.
template <std::size_t N>
void terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

void fix_srv(FWSrvNode& n) {
  terminate(n.name);
  terminate(n.sport);
  terminate(n.dport);
}

void fix_nwk(FWNwkNode& n) {
  terminate(n.name);
  terminate(n.ip);
  terminate(n.mask);
}

// Value-initialised, so padding, reserved and link words start at zero before fw_set_text fills
// the text fields.
FWSrvNode srv_node(const char* name, int32_t protocol, const std::string& sport, const std::string& dport) {
  FWSrvNode n{};
  fw_set_text(n.name, name);
  n.protocol = protocol;
  fw_set_text(n.sport, sport);
  fw_set_text(n.dport, dport);
  return n;
}

// FWNwkAddFromRule starts from this node, so a rule side with no address becomes ANY.
FWNwkNode any_network() {
  FWNwkNode n{};
  fw_set_text(n.name, "ANY");
  fw_set_text(n.ip, kAnyAddr);
  fw_set_text(n.mask, kAnyAddr);
  return n;
}

// Low 16 bits of the number in the first 10 characters of text.
uint16_t port_number(const char* text, std::size_t len) {
  // At most 10 characters are parsed and strtol gives 0 when no digits lead; the casts keep the
  // low 16 bits, so "70000" becomes 4464.
  const std::string part(text, std::min<std::size_t>(len, 10));
  return static_cast<uint16_t>(static_cast<uint64_t>(std::strtol(part.c_str(), nullptr, 10)));
}

// Any-port text and text with no leading digits give 0/0; "N" sets only lo, and "20:21" sets lo 20
// and hi 21.
void ports_of(const char* text, uint16_t& lo, uint16_t& hi) {
  lo = hi = 0;
  if (std::strcmp(text, kAnyPorts) == 0) return;
  if (const char* colon = std::strchr(text, ':')) {
    lo = port_number(text, static_cast<std::size_t>(colon - text));
    hi = port_number(colon + 1, std::strlen(colon + 1));
  } else {
    lo = port_number(text, std::strlen(text));
  }
}

std::string ports_text(uint16_t lo, uint16_t hi) {
  // 24 bytes hold the longest output, "65535:65535" plus its NUL.
  char text[24];
  // A non-zero hi always prints a range, so lo 0 with hi 5 gives "0:5".
  if (hi != 0)
    std::snprintf(text, sizeof text, "%u:%u", lo, hi);
  else if (lo != 0)
    std::snprintf(text, sizeof text, "%u", lo);
  else
    return kAnyPorts;
  return text;
}

// Reads a list file, giving an empty or missing one its defaults first (a
// check of a chain that only the agent's rule was just written into must
// not fail for want of a file the same request creates). 1, or 0.
int read_or_default(KVFWList* list, const std::string& path, int (*read)(KVFWList*), int (*make_default)(),
                    const char* tag, const char* fail_text) {
  // Held across the existence check, the default write and the read, so no other holder of the
  // lock changes the file between them.
  const FwFilesLock lock;
  if (!lock.held()) {
    agent_log(tag, LogLevel::Error, "%s", fail_text);
    return 0;
  }
  struct stat st {};
  // Only a missing file gets its defaults here, and make_default's result is ignored; other stat
  // errors fall through to the read, which then decides.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) make_default();
  if (read(list) != 1) {
    agent_log(tag, LogLevel::Error, "%s", fail_text);
    return 0;
  }
  // A file that exists but holds no whole record is overwritten with the defaults and read again
  // into the still-empty list.
  if (list->count == 0) {
    make_default();
    if (read(list) != 1) {
      agent_log(tag, LogLevel::Error, "%s", fail_text);
      return 0;
    }
  }
  return 1;
}

int save_failed_reply(Connection& c, const char* text) {
  send_message(c, "%s", euckr_text(text));
  return 0;
}

// 342 and 343: the current firewall's list from the console's lines.
template <typename FromWire, typename Write>
int set_list_from_upload(Connection& c, CommandPacket& packet, KVFWList& list, FromWire from_wire, Write write,
                         const char* save_failed) {
  FwListGuard guard(list);
  bool failed = false;
  // Each uploaded line goes to from_wire; after the first failed conversion one message is sent,
  // and the remaining lines are still consumed but ignored.
  const int r = fw_read_upload(c, packet, euckr_text(kFwReadFailedText), [&](const char* text) {
    if (failed) return;
    if (from_wire(&list, text, 1) != 1) {
      send_message(c, "%s", euckr_text(kConvertFailed));
      failed = true;
    }
  });
  // A failed upload read returns fw_read_upload's own result unchanged, without any further reply.
  if (r != 1) return r;
  if (failed) return 0;
  bool written = false;
  {
    // Left before the answer goes out.
    // A change a killed writer left marked is settled before its file is
    // rewritten here, or it could never be proven again.
    const FwFilesLock lock;
    written = lock.held() && fw_recover_change("KVFWKrnInfoSet_Lnx") == 1 && write(&list) == 1;
  }
  // No lock, a failed recovery or a failed write all give the same save-failed reply.
  if (!written) return save_failed_reply(c, save_failed);
  send_fin(c);
  return 1;
}

// Logs fmt with the firewall directory as its one argument, tells the session that the status read
// failed, and returns -1.
int list_read_failure(Connection& c, const char* tag, const char* fmt) {
  agent_log(tag, LogLevel::Error, fmt, fw_dir().c_str());
  send_message(c, "%s : %s.", message_text_session(msg::kIpfStatusFailed), message_text_session(msg::kCheckModule));
  return -1;
}

}  // namespace

std::string fw_legacy_srv_path() { return legacy_path(kFwSrvListFile, "/var"); }
std::string fw_legacy_nwk_path() { return legacy_path(kFwNwkListFile, "/etc"); }

// The element size fixes what each node holds: 108-byte service records, 104-byte network records.
KVFWList* FWSrvListInit(KVFWList* list) { return KVFWListInit(list, sizeof(KVFWNode), sizeof(FWSrvNode)); }
KVFWList* FWNwkListInit(KVFWList* list) { return KVFWListInit(list, sizeof(KVFWNode), sizeof(FWNwkNode)); }

int ReadFWSrvList(KVFWList* list) {
  // Each record is logged by name at debug level once its fields are terminated.
  return read_records<FWSrvNode>(fw_legacy_srv_path(), list, [](FWSrvNode& n) {
    fix_srv(n);
    agent_log("ReadFWSrvList", LogLevel::Debug, "FWSrvNode name(%s)", n.name);
  });
}
int ReadFWNwkList(KVFWList* list) { return read_records<FWNwkNode>(fw_legacy_nwk_path(), list, fix_nwk); }
int WriteFWSrvList(KVFWList* list) { return write_records<FWSrvNode>(fw_legacy_srv_path(), list); }
int WriteFWNwkList(KVFWList* list) { return write_records<FWNwkNode>(fw_legacy_nwk_path(), list); }

// Writes three services: any TCP, any UDP, and TCP from any source port to the agent's configured
// port, whose dport text is that port number.
int FWSrvMakeDefault() {
  // The lock is taken here too, even when read_or_default or FWCreateListFiles already hold it.
  const FwFilesLock lock;
  if (!lock.held()) return 0;
  KVFWList list;
  FWSrvListInit(&list);
  FwListGuard guard(list);
  const FWSrvNode nodes[] = {srv_node("ANY_TCP", 0, kAnyPorts, kAnyPorts), srv_node("ANY_UDP", 1, kAnyPorts, kAnyPorts),
                             srv_node("KORVANDEL", 0, kAnyPorts, std::to_string(agent_config().port))};
  for (const FWSrvNode& n : nodes) KVFWListAppend(&list, &n, sizeof n, 0);
  return WriteFWSrvList(&list);
}

int FWNwkMakeDefault() {
  const FwFilesLock lock;
  if (!lock.held()) return 0;
  KVFWList list;
  FWNwkListInit(&list);
  FwListGuard guard(list);
  const FWNwkNode any = any_network();
  KVFWListAppend(&list, &any, sizeof any, 0);
  return WriteFWNwkList(&list);
}

int fw_mask_text_to_prefix(const char* mask) {
  in_addr a{};
  // Null or unparsable text gives prefix 0, the same as 0.0.0.0.
  if (mask == nullptr || ::inet_pton(AF_INET, mask, &a) != 1) return 0;
  uint32_t inverted = ~ntohl(a.s_addr);
  int significant = 0;
  while (inverted != 0) {
    ++significant;
    inverted >>= 1;
  }
  return 32 - significant;
}

std::string fw_prefix_to_mask_text(int prefix) { return fw_dotted(KVFWPrefixToMask(prefix)); }

void FWNwkNodeToRule(const FWNwkNode& node, FWRule& r, int side) {
  uint32_t addr = 0;
  int bits = 0;
  if (node.ip[0] != '\0') {
    in_addr a{};
    if (::inet_pton(AF_INET, node.ip, &a) == 1) addr = a.s_addr;
    if (node.mask[0] != '\0' && std::strcmp(node.mask, kAnyAddr) != 0) bits = fw_mask_text_to_prefix(node.mask);
  }
  if (side == 0) {
    r.src_addr = addr;
    r.src_bits = bits;
  } else {
    r.dst_addr = addr;
    r.dst_bits = bits;
  }
}

// Equal only when both address and prefix of the chosen side match; side 0 is source, any other
// value is destination.
int CompRulesFWNwk(const FWRule& a, const FWRule& b, int side) {
  if (side == 0) {
    if (a.src_addr == b.src_addr && a.src_bits == b.src_bits) return 1;
    agent_log("CompRulesFWNwk", LogLevel::Debug, "From Compare ==> Srv %u : Dst %u \t SrcMask %d : DstMask %d",
              a.src_addr, b.src_addr, a.src_bits, b.src_bits);
    return 0;
  }
  if (a.dst_addr == b.dst_addr && a.dst_bits == b.dst_bits) return 1;
  agent_log("CompRulesFWNwk", LogLevel::Debug, "TO Compare ==> Src %u : Dst %u \t Mask %d : Mask %d", a.dst_addr,
            b.dst_addr, a.dst_bits, b.dst_bits);
  return 0;
}

KVFWNode* FWNwkAddFromRule(const FWRule& r, KVFWList* list, int side) {
  const uint32_t addr = side == 0 ? r.src_addr : r.dst_addr;
  const int bits = side == 0 ? r.src_bits : r.dst_bits;
  FWNwkNode n = any_network();
  if (addr != 0 || bits != 0) {
    const std::string ip = fw_dotted(addr);
    const std::string mask = bits == 0 ? std::string(kAnyAddr) : fw_prefix_to_mask_text(bits);
    fw_set_text(n.ip, ip);
    fw_set_text(n.mask, mask);
    fw_set_text(n.name, ip + "_" + mask, 49);
  }
  return KVFWListPrepend(list, &n, sizeof n, 0);
}

void FWSrvNodeToRule(const FWSrvNode& node, FWRule& r) {
  ports_of(node.sport, r.sport_lo, r.sport_hi);
  ports_of(node.dport, r.dport_lo, r.dport_hi);
  // Stored 0 and 1 map to the IP protocol numbers 6 (TCP) and 17 (UDP); anything else maps to -1.
  r.protocol = node.protocol == 0 ? 6 : node.protocol == 1 ? 17 : -1;
}

int CompRulesFWSrv(const FWRule& a, const FWRule& b) {
  // A 1:65535 range becomes 0/0 on both sides, so a node's any-port text matches a chain rule with
  // no port. Addresses, policy and log are not compared.
  const auto norm = [](const FWRule& r) {
    FWRule n = r;
    if (n.sport_lo == 1 && n.sport_hi == 65535) n.sport_lo = n.sport_hi = 0;
    if (n.dport_lo == 1 && n.dport_hi == 65535) n.dport_lo = n.dport_hi = 0;
    return n;
  };
  const FWRule x = norm(a), y = norm(b);
  return (x.dport_lo == y.dport_lo && x.sport_lo == y.sport_lo && x.dport_hi == y.dport_hi &&
          x.sport_hi == y.sport_hi && x.protocol == y.protocol)
             ? 1
             : 0;
}

KVFWNode* FWSrvAddFromRule(const FWRule& r, KVFWList* list) {
  // For example, TCP with any source and dport 80 is named "80D_TCP", UDP with sport 1024:2000 and
  // dport 53 is "1024:2000S_53D_UDP", and no ports with protocol 0 is "ANY".
  const std::string sport = ports_text(r.sport_lo, r.sport_hi);
  const std::string dport = ports_text(r.dport_lo, r.dport_hi);
  std::string name;
  if (sport != kAnyPorts) name = sport + "S";
  if (dport != kAnyPorts) name += (name.empty() ? "" : "_") + dport + "D";
  if (name.empty()) name = "ANY";
  if (r.protocol == 6) name += "_TCP";
  if (r.protocol == 17) name += "_UDP";
  // Only 6 and 17 map back to stored 0 and 1; any other protocol gets -1, which FWSrvValChk
  // refuses.
  const int32_t protocol = r.protocol == 6 ? 0 : r.protocol == 17 ? 1 : -1;
  FWSrvNode n = srv_node("", protocol, sport, dport);
  fw_set_text(n.name, name, 49);
  return KVFWListPrepend(list, &n, sizeof n, 0);
}

int FWSrvValChk(const FWSrvNode& node) {
  constexpr const char* kTag = "FWSrvValChk";
  const std::size_t len = ::strnlen(node.name, sizeof node.name);
  // strnlen stops at the field size of 50, so this holds only for a name with no NUL inside its
  // field.
  if (len >= 50) {
    agent_log(kTag, LogLevel::Error, "Name Size(%zu) is Greater than FWSRV_NAME_SIZE-1(%d)", len, 49);
    return 0;
  }
  if (node.protocol != 0 && node.protocol != 1) {
    agent_log(kTag, LogLevel::Error, "Invalid Protocol(%d)", node.protocol);
    return 0;
  }
  // Empty text passes. "N" must parse to non-zero, and in "N:M" each non-empty side must be
  // non-zero with N<=M, so "80:20" fails and ":80" passes.
  for (const auto* field : {&node.sport, &node.dport}) {
    const std::string text(*field, ::strnlen(*field, sizeof *field));
    if (text.empty()) continue;
    const std::size_t colon = text.find(':');
    bool ok = true;
    if (colon == std::string::npos) {
      ok = std::strtol(text.c_str(), nullptr, 10) != 0;
    } else {
      const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
      const long x = std::strtol(a.c_str(), nullptr, 10), y = std::strtol(b.c_str(), nullptr, 10);
      if (!a.empty() && x == 0) ok = false;
      if (!b.empty() && y == 0) ok = false;
      if (!a.empty() && !b.empty() && x > y) ok = false;
    }
    if (!ok) {
      agent_log(kTag, LogLevel::Error, "Invalid Port Number(%s)", text.c_str());
      return 0;
    }
  }
  return 1;
}

// The chain is listed first, with no lock held while iptables runs; then
// one hold of the files lock from the read of the list to the rename of the
// new one, so two checks at once each add to what the other wrote.
int FWNwkCheck() {
  std::vector<FWRule> rules;
  // The chain is read before the lock, but a failure is reported only after the list read, so a
  // missing or empty file still gets its defaults.
  const bool got = FWGetRule(rules) >= 0;
  KVFWList list;
  FWNwkListInit(&list);
  FwListGuard guard(list);
  const FwFilesLock lock;
  // Without the lock the read and the write would be two holds apart.
  if (!lock.held()) return 0;
  if (read_or_default(&list, fw_legacy_nwk_path(), ReadFWNwkList, FWNwkMakeDefault, "FWNwkCheck",
                      "Fail to ReadFWNwkList") != 1)
    return 0;
  if (!got) {
    agent_log("CHECK_FWNWK", LogLevel::Error, "Fail to get rule");
    return 0;
  }
  // All sources are checked before any destination. Nodes prepended for one rule are searched for
  // later rules, so two rules with one source add one node.
  for (int side : {0, 1}) {
    for (const FWRule& rule : rules) {
      bool found = false;
      for (KVFWNode* n = list.head; n != nullptr && !found; n = n->next) {
        // A fresh scratch for each node, since FWNwkNodeToRule fills only one side and the other
        // must stay zero.
        FWRule scratch{};
        FWNwkNodeToRule(*fw_elem<FWNwkNode>(n), scratch, side);
        found = CompRulesFWNwk(scratch, rule, side) == 1;
      }
      if (!found) FWNwkAddFromRule(rule, &list, side);
    }
  }
  if (WriteFWNwkList(&list) == 1) return 1;
  agent_log("CHECK_FWNWK", LogLevel::Error, "Fail to WriteFWNwkList");
  return 0;
}

int FWSrvCheck() {
  std::vector<FWRule> rules;
  const bool got = FWGetRule(rules) >= 0;
  KVFWList list;
  FWSrvListInit(&list);
  FwListGuard guard(list);
  const FwFilesLock lock;
  // Without the lock the read and the write would be two holds apart.
  if (!lock.held()) return 0;
  if (read_or_default(&list, fw_legacy_srv_path(), ReadFWSrvList, FWSrvMakeDefault, "CHK_SRV",
                      "Fail to Read Service List") != 1)
    return 0;
  if (!got) {
    agent_log("CHK_SRV", LogLevel::Error, "Fail to get firewall rule");
    return 0;
  }
  // As in FWNwkCheck, a node added for one rule is found for the next, so equal services are added
  // once, newest first.
  for (const FWRule& rule : rules) {
    bool found = false;
    for (KVFWNode* n = list.head; n != nullptr && !found; n = n->next) {
      FWRule scratch{};
      FWSrvNodeToRule(*fw_elem<FWSrvNode>(n), scratch);
      found = CompRulesFWSrv(scratch, rule) == 1;
    }
    if (!found) FWSrvAddFromRule(rule, &list);
  }
  if (WriteFWSrvList(&list) == 1) return 1;
  agent_log("CHK_SRV", LogLevel::Error, "Fail to Write Service List");
  return 0;
}

int do_get_fw_service_list(Connection& c, CommandPacket& packet, SessionContext&) {
  KVFWList list;
  FWSrvListInit(&list);
  FwListGuard guard(list);
  if (ReadFWSrvList(&list) != 1) return list_read_failure(c, "FW_SRV", "Read Service List Fail. %s");
  std::string records;
  for (KVFWNode* n = list.head; n != nullptr; n = n->next) {
    FWSrvNode rec = *fw_elem<FWSrvNode>(n);
    // Only protocol is converted to network byte order; the text fields need none, and reserved
    // and the link words go as stored.
    rec.protocol = static_cast<int32_t>(htonl(static_cast<uint32_t>(rec.protocol)));
    records.append(reinterpret_cast<const char*>(&rec), sizeof rec);
  }
  return FWSendRecords(c, packet.cmd_id, sizeof(FWSrvNode), records);
}

int do_get_fw_network_list(Connection& c, CommandPacket& packet, SessionContext&) {
  KVFWList list;
  FWNwkListInit(&list);
  FwListGuard guard(list);
  if (ReadFWNwkList(&list) != 1) return list_read_failure(c, "FW_NWK", "Fail to Read Network List .");
  std::string records;
  // Network records hold no converted field and go byte for byte as read.
  for (KVFWNode* n = list.head; n != nullptr; n = n->next)
    records.append(static_cast<const char*>(KVFWListElement(n)), sizeof(FWNwkNode));
  return FWSendRecords(c, packet.cmd_id, sizeof(FWNwkNode), records);
}

int do_set_fw_service_list(Connection& c, CommandPacket& packet, SessionContext&) {
  KVFWList list;
  // Unlike the get handlers, this list is initialised, filled and written by the KVFWSrv
  // functions, not the legacy FWSrv.dat ones.
  KVFWSrvListInit(&list);
  return set_list_from_upload(c, packet, list, KVFWSrvListFromWire, KVFWSrvWrite, kFwSaveFailedText);
}

int do_set_fw_network_list(Connection& c, CommandPacket& packet, SessionContext&) {
  KVFWList list;
  KVFWNwkListInit(&list);
  return set_list_from_upload(c, packet, list, KVFWNwkListFromWire, KVFWNwkWrite, kNwkSaveFailed);
}

}  // namespace kv
