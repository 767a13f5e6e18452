#include "firewall/fwcmds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agentlog.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "firewall/fwfield.h"
#include "firewall/fwctl.h"
#include "firewall/fwfile.h"
#include "firewall/fwkrn.h"
#include "firewall/fwlines.h"
#include "firewall/fwmark.h"
#include "firewall/fwnwk.h"
#include "firewall/fwrule.h"
#include "firewall/fwsrv.h"
#include "firewall/fwxfer.h"
#include "kv/euckr.h"
#include "kv/textutil.h"

namespace kv {
namespace {

// Sent in Korean whatever the session language.
constexpr char kExists[] = "같은 이름의 항목이 존재합니다.";
constexpr char kRulesSaveFailed[] = "IPFilter 규칙 목록을 저장하는데 실패하였습니다";
// List replies go out in blocks of whole lines of at most this many bytes.
constexpr std::size_t kListBlockMax = 8190;
constexpr int kQueryLimitDefault = 100;

int korean_reply(Connection& c, const char* text) {
  send_message(c, "%s", euckr_text(text));
  return 0;
}

// The answer of a changing command, decided while it holds the files lock
// and sent once the lock is left, so no console keeps the lock while it
// takes its time to read: FIN, or one text reply.
struct Answer {
  bool done = false;
  std::string text;
};

Answer fin_answer() { return {true, {}}; }
Answer korean_answer(const char* text) { return {false, euckr_text(text)}; }
// The fixed text, and why a firewall step failed where one did.
Answer failed_answer(const char* text) {
  Answer a = korean_answer(text);
  if (const std::string why = fw_failure_text(); !why.empty()) a.text += " : " + why;
  return a;
}
template <typename... A>
Answer text_answer(const char* fmt, const A&... args) {
  char buf[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  std::snprintf(buf, sizeof buf, fmt, args...);
#pragma GCC diagnostic pop
  return {false, buf};
}

// FIN and 1, or the text reply and 0.
int send_answer(Connection& c, const Answer& a) {
  if (a.done) {
    send_fin(c);
    return 1;
  }
  send_message(c, "%s", a.text.c_str());
  return 0;
}

// The lines of text in blocks of whole lines, then FIN. 1; 0 when the
// console did not acknowledge; the connection's failure.
int send_lines(Connection& c, int cmd_id, const std::string& text) {
  ReplyStream::Options options;
  options.fragment_max = kListBlockMax;
  ReplyStream out(c, cmd_id, options);
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t e = text.find('\n', p);
    e = e == std::string::npos ? text.size() : e + 1;
    if (const int r = out.add(std::string_view(text).substr(p, e - p)); r != 1) return r;
    p = e;
  }
  return out.finish();
}

// What a read says when a change a killed writer left cannot be settled.
constexpr BilingualText kUnsettled{
    "what is in force differs from the firewall files: an unfinished change cannot be settled (see the log)",
    "적용 중인 규칙이 방화벽 파일과 다릅니다: 끝나지 않은 변경을 정리할 수 없습니다(로그를 보십시오)"};

// What the service and the network commands differ in.
struct SrvKind {
  using Rec = KVFWSrv;
  static constexpr const char* kFile = kKvfwSrvFile;
  static constexpr const char* kGetTag = "do_get_fwsrv";
  static constexpr const char* kInUse = "Fail to delete : Using service in FW Rule.";
  static KVFWList* init(KVFWList* l) { return KVFWSrvListInit(l); }
  static int read(KVFWList* l) { return KVFWSrvRead(l); }
  static int write(KVFWList* l) { return KVFWSrvWrite(l); }
  static int file_text(KVFWList* l, std::string& out) {
    return fw_list_to_lines<KVFWSrv>(l, out, false, KVFWSrvToFileStr);
  }
  static int to_wire(KVFWList* l, std::string& out) { return KVFWSrvListToWire(l, out, false); }
  static int from_wire(const char* line, Rec* r) { return KVFWSrvFromWire(line, r); }
  static int check(const Rec* r, std::string& msg) { return KVFWSrvCheckValue(r, msg); }
  static KVFWNode* find(KVFWList* l, const char* name) { return KVFWSrvFind(l, name); }
  static KVFWNode* used_by(KVFWList* rules, const char* name) { return KVFWRuleUsesSrv(rules, name); }
  static int resolve(KVFWList* rules, KVFWList* items, KVFWList* krns) {
    return fw_resolve_rules(rules, items, nullptr, krns);
  }
};

struct NwkKind {
  using Rec = KVFWNwk;
  static constexpr const char* kFile = kKvfwNwkFile;
  static constexpr const char* kGetTag = "do_get_ipfnwk";
  static constexpr const char* kInUse = "Fail to delete : Using network in FW Rule.";
  static KVFWList* init(KVFWList* l) { return KVFWNwkListInit(l); }
  static int read(KVFWList* l) { return KVFWNwkRead(l); }
  static int write(KVFWList* l) { return KVFWNwkWrite(l); }
  static int file_text(KVFWList* l, std::string& out) {
    return fw_list_to_lines<KVFWNwk>(l, out, false, KVFWNwkToFileStr);
  }
  static int to_wire(KVFWList* l, std::string& out) { return KVFWNwkListToWire(l, out, false); }
  static int from_wire(const char* line, Rec* r) { return KVFWNwkFromWire(line, r); }
  static int check(const Rec* r, std::string& msg) { return KVFWNwkCheckValue(r, msg); }
  static KVFWNode* find(KVFWList* l, const char* name) { return KVFWNwkFind(l, name); }
  static KVFWNode* used_by(KVFWList* rules, const char* name) { return KVFWRuleUsesNwk(rules, name); }
  static int resolve(KVFWList* rules, KVFWList* items, KVFWList* krns) {
    return fw_resolve_rules(rules, nullptr, items, krns);
  }
};

// A list that frees itself.
struct OwnedList {
  explicit OwnedList(KVFWList* (*init)(KVFWList*)) { init(&list); }
  ~OwnedList() { KVFWListClear(&list); }
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;
  KVFWList list;
};

// The request of a changing command: its first fragment's text (the rest
// of an upload is read and dropped). 1; else the read's result, answered.
int read_request(Connection& c, CommandPacket& packet, std::string& text) {
  bool first = true;
  return fw_read_upload(c, packet, euckr_text(kFwReadFailedText), [&](const char* data) {
    if (first) text = data;
    first = false;
  });
}

// After a file write failed behind an apply: the apply is undone (never
// over what another program changed meanwhile); a stopped firewall's chains
// go back to the rules of the files as they still are.
void undo_apply(const FwApplied& applied) {
  if (applied.was_running) {
    // Not put back: logged there, and its mark stays for the next writer;
    // the caller answers the failed write either way.
    (void)fw_undo_apply(applied, "KVFWKrnInfoSet_Lnx");
    return;
  }
  OwnedList rules(KVFWRuleListInit), krns(KVFWKrnListInit);
  if (KVFWInfoGet(&rules.list) < 0 || KVFWFileRuleToKrnRule(&rules.list, &krns.list) != 1 ||
      KVFWKrnInfoSet(&krns.list) == -1)
    fw_change_unsettled();
}

template <typename Kind>
int get_list(Connection& c, CommandPacket& packet) {
  const FwCommandBudget budget;
  if (!fw_settled_for_read(Kind::kGetTag)) {
    agent_log(Kind::kGetTag, LogLevel::Error, "%s %s : an unfinished change cannot be settled.",
              message_text_en(msg::kIpfStatusFailed), Kind::kFile);
    send_message(c, "%s %s : %s", message_text_session(msg::kIpfStatusFailed), Kind::kFile,
                 bilingual_text_session(kUnsettled));
    return 0;
  }
  OwnedList items(Kind::init);
  if (Kind::read(&items.list) < 0) {
    agent_log(Kind::kGetTag, LogLevel::Error, "%s %s.", message_text_en(msg::kIpfStatusFailed), Kind::kFile);
    send_message(c, "%s %s.", message_text_session(msg::kIpfStatusFailed), Kind::kFile);
    return -1;
  }
  std::string text;
  Kind::to_wire(&items.list, text);
  return send_lines(c, packet.cmd_id, text);
}

// The received item, parsed and checked: 1; 0 answered.
template <typename Kind>
int received_item(Connection& c, CommandPacket& packet, typename Kind::Rec& rec) {
  std::string text;
  if (const int r = read_request(c, packet, text); r != 1) return r;
  if (Kind::from_wire(text.c_str(), &rec) != 1) {
    // Only a network refuses a line: its address or mask is not one.
    send_message(c, "Invalid address or mask of network '%s' is refused.", fw_text(rec.name).c_str());
    return 0;
  }
  std::string msg;
  if (Kind::check(&rec, msg) != 1) {
    send_message(c, "%s", msg.c_str());
    return 0;
  }
  return 1;
}

template <typename Kind>
Answer saved(KVFWList* list) {
  return Kind::write(list) == 1 ? fin_answer() : korean_answer(kFwSaveFailedText);
}

template <typename Kind>
Answer add_locked(const typename Kind::Rec& rec) {
  const FwFilesLock lock;
  if (!lock.held() || fw_recover_change("KVFWKrnInfoSet_Lnx") != 1) return failed_answer(kFwSaveFailedText);
  OwnedList items(Kind::init);
  // A file that was not read whole is not rewritten.
  if (Kind::read(&items.list) < 0) return korean_answer(kFwSaveFailedText);
  if (Kind::find(&items.list, fw_text(rec.name).c_str()) != nullptr) return korean_answer(kExists);
  KVFWListAppend(&items.list, &rec, sizeof rec, 0);
  return saved<Kind>(&items.list);
}

template <typename Kind>
int add_item(Connection& c, CommandPacket& packet) {
  const FwCommandBudget budget;
  typename Kind::Rec rec{};
  if (const int r = received_item<Kind>(c, packet, rec); r != 1) return r;
  return send_answer(c, add_locked<Kind>(rec));
}

template <typename Kind>
Answer mod_locked(const typename Kind::Rec& rec) {
  const std::string name = fw_text(rec.name);
  // The item file, the rule file and the chains, changed by one writer.
  const FwFilesLock lock;
  if (!lock.held() || fw_recover_change("KVFWKrnInfoSet_Lnx") != 1) return failed_answer(kFwSaveFailedText);
  OwnedList items(Kind::init);
  if (Kind::read(&items.list) < 0) return korean_answer(kFwSaveFailedText);
  KVFWNode* n = Kind::find(&items.list, name.c_str());
  if (n == nullptr) return text_answer("Not Exist Service(%s)", name.c_str());
  KVFWListSetElement(n, &rec, sizeof rec);
  OwnedList rules(KVFWRuleListInit);
  const int got = KVFWInfoGet(&rules.list);
  // A rule file with a line it cannot read may use the item unseen.
  if (got == -2) return korean_answer(kFwSaveFailedText);
  if (got < 0 || Kind::used_by(&rules.list, name.c_str()) == nullptr) return saved<Kind>(&items.list);
  // The item is in use: the live rules take the change first, and the file
  // is written only when they did, so the two always agree. Rules that use
  // it make commands: none run means the firewall is not installed, and
  // the change is refused as a failed apply is.
  OwnedList krns(KVFWKrnListInit);
  std::string before, after;
  if (!fw_content_before(Kind::kFile, before) || Kind::file_text(&items.list, after) != 1)
    return korean_answer(kFwSaveFailedText);
  // Marked by the apply until the file is written or the apply undone.
  const FwChange change(Kind::kFile, std::move(before), std::move(after));
  FwApplied applied;
  if (Kind::resolve(&rules.list, &items.list, &krns.list) != 1 || KVFWKrnInfoSet(&krns.list, &applied) <= 0)
    return failed_answer(kFwSaveFailedText);
  if (Kind::write(&items.list) != 1) {
    undo_apply(applied);
    return korean_answer(kFwSaveFailedText);
  }
  return fin_answer();
}

template <typename Kind>
int mod_item(Connection& c, CommandPacket& packet) {
  const FwCommandBudget budget;
  typename Kind::Rec rec{};
  if (const int r = received_item<Kind>(c, packet, rec); r != 1) return r;
  return send_answer(c, mod_locked<Kind>(rec));
}

template <typename Kind>
Answer del_locked(const std::string& name) {
  const FwFilesLock lock;
  if (!lock.held() || fw_recover_change("KVFWKrnInfoSet_Lnx") != 1) return failed_answer(kFwSaveFailedText);
  OwnedList items(Kind::init);
  if (Kind::read(&items.list) < 0) return korean_answer(kFwSaveFailedText);
  KVFWNode* n = Kind::find(&items.list, name.c_str());
  if (n == nullptr) return text_answer("Fail to delete : Not exist. %s", name.c_str());
  OwnedList rules(KVFWRuleListInit);
  if (KVFWInfoGet(&rules.list) == -2) return korean_answer(kFwSaveFailedText);
  if (Kind::used_by(&rules.list, name.c_str()) != nullptr) return text_answer("%s", Kind::kInUse);
  KVFWListRemove(&items.list, n);
  return saved<Kind>(&items.list);
}

template <typename Kind>
int del_item(Connection& c, CommandPacket& packet) {
  const FwCommandBudget budget;
  std::string name;
  if (const int r = read_request(c, packet, name); r != 1) return r;
  return send_answer(c, del_locked<Kind>(name));
}

struct CapRow {
  int16_t class_id;
  int16_t first_sub;
  int16_t last_sub;
  const char* engine;
  uint8_t flag;
  int32_t value;
};

constexpr CapRow kCapTable[] = {
    {1, 1, 1, "iptables", 0, 0}, {1, 2, 6, "", 0, 0},  {2, 1, 1, "", 0, 0},  {3, 1, 1, "", 0, 0},
    {4, 1, 1, "", 0, 0},         {5, 1, 1, "", 1, 0},  {6, 1, 1, "", 1, 3},  {7, 1, 1, "", 1, 33},
    {8, 1, 1, "", 1, 0},         {8, 2, 2, "", 0, 0},  {9, 1, 1, "", 0, 0},  {10, 1, 2, "", 0, 0},
    {11, 1, 1, "", 0, 0},
};
constexpr int kCapClassLast = 11;

}  // namespace

int do_get_ipf(Connection& c, CommandPacket& packet, SessionContext&) {
  const FwCommandBudget budget;
  if (!fw_settled_for_read("do_get_ipf")) {
    agent_log("do_get_ipf", LogLevel::Warn, "Fail to Get rules : an unfinished change cannot be settled.");
    send_message(c, "Fail to Get rules : %s", bilingual_text_session(kUnsettled));
    return 0;
  }
  OwnedList rules(KVFWRuleListInit);
  if (KVFWInfoGet(&rules.list) < 0) {
    agent_log("do_get_ipf", LogLevel::Warn, "Fail to Get rules");
    send_message(c, "Fail to Get rules");
    return 0;
  }
  std::string text;
  KVFWInfoToWire(&rules.list, text, false);
  return send_lines(c, packet.cmd_id, text);
}

namespace {

// The rules applied and written together: FIN, or the failure text. A
// request that is refused changes neither the chains nor KVFW.Dat.
Answer set_rules_locked(KVFWList* rules) {
  const Answer failed = korean_answer(kRulesSaveFailed);
  const auto step_failed = [] { return failed_answer(kRulesSaveFailed); };
  // A rule whose names do not resolve would become an empty match: nothing
  // is applied or written.
  OwnedList krns(KVFWKrnListInit);
  // The chains and the rule file change together, with the service and
  // network names as the same writer sees them.
  const FwFilesLock lock;
  if (!lock.held() || fw_recover_change("KVFWKrnInfoSet_Lnx") != 1) return step_failed();
  if (KVFWFileRuleToKrnRule(rules, &krns.list) != 1) return failed;
  // The file must be able to take the rules before the chains change.
  if (stat_is_regular(fw_path(kKvfwRuleFile).c_str()) != 1) return failed;
  std::string before, after;
  if (!fw_content_before(kKvfwRuleFile, before)) return failed;
  if (fw_list_to_lines<KVFWFileRule>(rules, after, false, KVFWItemToFileStr) != 1) return failed;
  // Marked by the apply until the file is written or the apply undone.
  const FwChange change(kKvfwRuleFile, std::move(before), std::move(after));
  FwApplied done;
  const int applied = KVFWKrnInfoSet(&krns.list, &done);
  if (applied == -1) return step_failed();
  // No command run: a list of rules was not applied at all (the firewall
  // is not installed), and an empty one emptied the chains only when it is.
  const bool changed = applied > 0 || (krns.list.count == 0 && FWGetStatus(2) == 1);
  if (!changed) return failed;
  if (KVFWInfoSetToFile(rules) < 0) {
    undo_apply(done);
    return failed;
  }
  // The chains emptied and the file with them: still answered as a failure.
  if (applied == 0) return failed;
  return fin_answer();
}

}  // namespace

int do_set_ipf(Connection& c, CommandPacket& packet, SessionContext&) {
  // Its own budget where no dispatcher opened one: a failure noted comes from this command.
  const FwCommandBudget budget;
  OwnedList rules(KVFWRuleListInit);
  bool parsed = true;
  const int r = fw_read_upload(c, packet, euckr_text(kFwReadFailedText), [&](const char* text) {
    if (parsed && KVFWInfoFromWire(&rules.list, text, 1) != 1) parsed = false;
  });
  if (r != 1) return r;
  if (!parsed) return korean_reply(c, kRulesSaveFailed);
  return send_answer(c, set_rules_locked(&rules.list));
}

int do_get_fwsrv(Connection& c, CommandPacket& packet, SessionContext&) { return get_list<SrvKind>(c, packet); }
int do_add_fwsrv(Connection& c, CommandPacket& packet, SessionContext&) { return add_item<SrvKind>(c, packet); }
int do_mod_fwsrv(Connection& c, CommandPacket& packet, SessionContext&) { return mod_item<SrvKind>(c, packet); }
int do_del_fwsrv(Connection& c, CommandPacket& packet, SessionContext&) { return del_item<SrvKind>(c, packet); }
int do_get_ipfnwk(Connection& c, CommandPacket& packet, SessionContext&) { return get_list<NwkKind>(c, packet); }
int do_add_ipfnwk(Connection& c, CommandPacket& packet, SessionContext&) { return add_item<NwkKind>(c, packet); }
int do_mod_ipfnwk(Connection& c, CommandPacket& packet, SessionContext&) { return mod_item<NwkKind>(c, packet); }
int do_del_ipfnwk(Connection& c, CommandPacket& packet, SessionContext&) { return del_item<NwkKind>(c, packet); }

bool KVFWCapParseRequest(const char* text, int& first, int& second, int& third) {
  first = second = third = 0;
  if (text == nullptr) return true;
  std::string_view t(text);
  t = t.substr(0, t.find('\n'));
  int* slots[] = {&first, &second, &third};
  bool whole = true;
  for (int* slot : slots) {
    const std::size_t bar = t.find('|');
    const std::string field(t.substr(0, bar));
    const std::optional<int32_t> n = prefix_int32(field);
    *slot = n.value_or(0);
    whole = whole && n.has_value();
    if (bar == std::string_view::npos) break;
    t.remove_prefix(bar + 1);
  }
  return whole;
}

int KVFWCapLookup(KVFWCapEntry* entry) {
  if (entry == nullptr || entry->class_id < 1 || entry->class_id > kCapClassLast) return -1;
  for (const CapRow& row : kCapTable) {
    if (row.class_id != entry->class_id || entry->subclass_id < row.first_sub || entry->subclass_id > row.last_sub)
      continue;
    fw_set_text(entry->engine, row.engine);
    entry->flag = row.flag;
    entry->value = row.value;
    return 1;
  }
  return 0;
}

int KVFWCapFill(KVFWCapEntry* entry) {
  if (entry == nullptr) return -1;
  const KVFWCapEntry keep = *entry;
  *entry = KVFWCapEntry{};
  entry->class_id = keep.class_id;
  entry->subclass_id = keep.subclass_id;
  return KVFWCapLookup(entry);
}

int KVFWCapQuery(std::span<KVFWCapEntry> out, int limit, int class_id, int third) {
  std::size_t n = 0;
  // 1 taken, 0 not supported, -1 unknown class or no room.
  const auto take = [&](int cls, int sub) {
    if (n >= out.size()) return -1;
    KVFWCapEntry e{};
    e.class_id = static_cast<int16_t>(cls);
    e.subclass_id = static_cast<int16_t>(sub);
    const int r = KVFWCapFill(&e);
    if (r == 1) out[n++] = e;
    return r;
  };
  const auto subclasses = [&](int cls) {
    for (int sub = 1; sub <= limit; ++sub) {
      const int r = take(cls, sub);
      if (r != 1) return r;
    }
    return 1;
  };
  if (class_id == 0 && third == 0) {
    for (int cls = 1; cls <= limit; ++cls)
      if (subclasses(cls) < 0) break;
  } else if (class_id > 0 && third > 0) {
    take(class_id, third);
  } else if (class_id > 0) {
    subclasses(class_id);
  }
  return static_cast<int>(n);
}

int KVFWCapEntryToLine(const KVFWCapEntry* entry, std::string& line) {
  if (entry == nullptr) return 0;
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, "%d|%d|%s|%d|%d|%d|%d\n", entry->class_id, entry->subclass_id,
                              fw_text(entry->engine).c_str(), entry->flag, entry->extra1, entry->extra2, entry->value);
  line.assign(buf, static_cast<std::size_t>(std::max(0, n)));
  return static_cast<int>(line.size());
}

int do_get_ipf_query(Connection& c, CommandPacket& packet, SessionContext&) {
  int first = 0, second = 0, third = 0;
  // A number past 32 bits finds nothing, never what its cut names.
  if (!KVFWCapParseRequest(packet.data.data(), first, second, third)) {
    send_message(c, "Not found query(class:%d, subclass:%d", first, second);
    return 0;
  }
  const int limit = first == 0 ? kQueryLimitDefault : first;
  // Room for the whole table whatever the limit says.
  std::vector<KVFWCapEntry> entries(std::size(kCapTable) * 8);
  entries.resize(static_cast<std::size_t>(KVFWCapQuery(entries, limit, second, third)));
  if (entries.empty()) {
    send_message(c, "Not found query(class:%d, subclass:%d", first, second);
    return 0;
  }
  std::string text, line;
  for (const KVFWCapEntry& e : entries) {
    KVFWCapEntryToLine(&e, line);
    text += line;
  }
  return send_lines(c, packet.cmd_id, text);
}

}  // namespace kv
