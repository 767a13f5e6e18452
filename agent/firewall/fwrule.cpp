/*
 * Converts firewall rules that name their service and networks between KVFWFileRule records and
 * two line forms. The file form writes action, direction, log, origin, flags and options as words,
 * and the wire form writes them as numbers. Both parsers start from set_defaults and take fields
 * in order with FwFieldCursor, so a missing field keeps its default. Both end in finish, which
 * refuses a record whose interface fails fw_iface_ok. The list functions hand each form to the
 * fw_list_from_lines and fw_list_to_lines templates. The file reader and writer go through
 * fw_read_lines and fw_replace_file on kKvfwRuleFile.
 */
#include "firewall/fwrule.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/agentlog.h"
#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "firewall/fwlines.h"
#include "kv/textutil.h"

namespace kv {
namespace {

// Scratch size for word and number fields, well above any word the parsers compare against.
constexpr std::size_t kWordWidth = 128;
// The width given to take for the service, source and destination names, one below the 52-byte
// kFwNameSize fields.
constexpr std::size_t kNameWidth = 51;
// The width given to take for the interface, one below the 32-byte kFwIfaceSize field.
constexpr std::size_t kIfaceWidth = 31;
// The field's length: iptables refuses a name over 15 characters when the
// rule is applied, and the rule is kept until then.
constexpr std::size_t kIfaceMax = kIfaceWidth - 1;
// Option text is cut to this many characters before it is split, however long the field is.
constexpr std::size_t kOptTextMax = 1023;
// KVFWOptFromText matches only the words in slots 1 to kOptWordsMax of its split and skips empty
// slots.
constexpr int kOptWordsMax = 10;

struct OptWord {
  int bit;
  const char* word;
};
// KVFWOptFromText matches these words ignoring case. fw_opt_to_text writes the same words, but
// only one of the three return-* ones.
constexpr OptWord kOptWords[] = {{kOptFrag, "FRAG"},
                                 {kOptKeepState, "KEEPSTAT"},
                                 {kOptNoneQuick, "NONEQUICK"},
                                 {kOptReturnRst, "return-rst"},
                                 {kOptReturnIcmp, "return-icmp"},
                                 {kOptReturnIcmpAsDest, "return-icmp-as-dest"}};

// Sets ACCEPT, IN and USER with every other field zero. The parsers start here, so a field absent
// from a line keeps this value, and finish falls back to it on refusal.
void set_defaults(KVFWFileRule* rec) {
  *rec = KVFWFileRule{};
  rec->action = 1;
  rec->direction = 1;
  rec->origin = 1;
}

// Keeps the low 32 bits of fw_decimal's value, so an out-of-range number wraps instead of being
// refused.
int32_t to_i32(const char* text) { return static_cast<int32_t>(static_cast<uint64_t>(fw_decimal(text))); }

// The interface is the one field that reaches a command line as text.
int finish(KVFWFileRule* rec) {
  if (fw_iface_ok(rec->iface) == 1) return 1;
  agent_log("KVFWItem", LogLevel::Warn, "Invalid interface name is refused.");
  // The whole record is reset, not just the interface, so a caller that ignores the 0 holds no
  // parsed service, source or destination either.
  set_defaults(rec);
  return 0;
}

bool word_is(const char* text, const char* word) { return ::strcasecmp(text, word) == 0; }

}  // namespace

int fw_iface_ok(const char* name) {
  if (name == nullptr) return 0;
  const std::size_t n = std::strlen(name);
  // Length is checked before the characters: with kIfaceMax at 30, a 31-character name made only
  // of valid characters still returns 0.
  if (n > kIfaceMax) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return 0;
  }
  return 1;
}

int KVFWItemFromFileStr(const char* line, KVFWFileRule* rec) {
  if (rec == nullptr) return 0;
  set_defaults(rec);
  FwFieldCursor f(line);
  char word[kWordWidth];
  // Any word other than REJECT, OUT, LOG or DEFINED, compared ignoring case, leaves the default.
  // So "reject" gives action 2, while a misspelt word gives ACCEPT.
  if (f.take(word, sizeof word) && word_is(word, "REJECT")) rec->action = 2;
  if (f.take(word, sizeof word) && word_is(word, "OUT")) rec->direction = 2;
  if (f.take(word, sizeof word) && word_is(word, "LOG")) rec->log = 1;
  if (f.take(word, sizeof word) && word_is(word, "DEFINED")) rec->origin = 0;
  f.take(rec->service, kNameWidth);
  f.take(rec->source, kNameWidth);
  f.take(rec->destination, kNameWidth);
  if (f.take(word, sizeof word) && word[0] != '\0') rec->tcp_flags = KVFWTCPFlagsFromText(word);
  // An empty field keeps 0. The word NONE, which the writer puts for 0, matches no entry of
  // kOptWords and so also yields 0.
  if (f.take(word, sizeof word) && word[0] != '\0') rec->options = KVFWOptFromText(word);
  f.take(rec->iface, kIfaceWidth);
  if (f.take(word, sizeof word)) rec->aux1 = to_i32(word);
  if (f.take(word, sizeof word)) rec->aux2 = to_i32(word);
  return finish(rec);
}

int KVFWItemFromWire(const char* line, KVFWFileRule* rec) {
  if (rec == nullptr) return 0;
  set_defaults(rec);
  FwFieldCursor f(line);
  char num[16];
  for (uint8_t* field : {&rec->action, &rec->direction, &rec->log, &rec->origin}) {
    // Each of the four bytes keeps only the low byte of its number, so 258 becomes 2. An empty
    // field keeps its default.
    if (f.take(num, 4) && num[0] != '\0') *field = static_cast<uint8_t>(static_cast<uint64_t>(fw_decimal(num)));
  }
  f.take(rec->service, kNameWidth);
  f.take(rec->source, kNameWidth);
  f.take(rec->destination, kNameWidth);
  if (f.take(num, 8)) rec->tcp_flags = to_i32(num);
  if (f.take(num, 16)) rec->options = to_i32(num);
  f.take(rec->iface, kIfaceWidth);
  if (f.take(num, 16)) rec->aux1 = to_i32(num);
  if (f.take(num, 16)) rec->aux2 = to_i32(num);
  return finish(rec);
}

int KVFWItemToFileStr(const KVFWFileRule* rec, std::string& out) {
  if (rec == nullptr) return 0;
  // Flags of 0 are written as NONE without calling KVFWTCPFlagsToText.
  char flags[16] = "NONE";
  if (rec->tcp_flags != 0) KVFWTCPFlagsToText(rec->tcp_flags, flags);
  char tail[64];
  std::snprintf(tail, sizeof tail, "|%d|%d|\n", rec->aux1, rec->aux2);
  // Only a value of 1 writes ACCEPT, IN or USER; any other value, 0 included, writes the other
  // word. Any nonzero log writes LOG.
  out = std::string(rec->action == 1 ? "ACCEPT" : "REJECT") + "|" + (rec->direction == 1 ? "IN" : "OUT") + "|" +
        (fw_rule_logged(rec->log) ? "LOG" : "NOLOG") + "|" + (rec->origin == 1 ? "USER" : "DEFINED") + "|" +
        fw_text(rec->service) + "|" + fw_text(rec->source) + "|" + fw_text(rec->destination) + "|" + flags + "|" +
        fw_opt_to_text(rec->options) + "|" + fw_text(rec->iface) + tail;
  return 1;
}

int KVFWItemToWire(const KVFWFileRule* rec, std::string& out) {
  if (rec == nullptr) return 0;
  char head[32], nums[64];
  // An action or direction of 0 goes out as 1, the value the parsers default to; log and origin go
  // out as stored.
  std::snprintf(head, sizeof head, "%d|%d|%d|%d|", rec->action == 0 ? 1 : rec->action,
                rec->direction == 0 ? 1 : rec->direction, rec->log, rec->origin);
  std::snprintf(nums, sizeof nums, "|%d|%d|", rec->tcp_flags, rec->options);
  char tail[64];
  std::snprintf(tail, sizeof tail, "|%d|%d|\n", rec->aux1, rec->aux2);
  // The text fields pass through row_field here, while the file form writes them as they are.
  out = std::string(head) + row_field(fw_text(rec->service)) + "|" + row_field(fw_text(rec->source)) + "|" +
        row_field(fw_text(rec->destination)) + nums + row_field(fw_text(rec->iface)) + tail;
  return 1;
}

int KVFWOptFromText(const char* text) {
  if (text == nullptr) return 0;
  std::string copy(text, ::strnlen(text, kOptTextMax));
  char* words[kOptWordsMax + 1];
  KVFWSplitFields(copy.data(), words, kOptWordsMax + 1, '\0', ',');
  int options = 0;
  // Slot 0 of the split is skipped. A word given twice sets its bit only once.
  for (int i = 1; i <= kOptWordsMax; ++i) {
    if (words[i] == nullptr) continue;
    for (const OptWord& w : kOptWords)
      if (word_is(words[i], w.word)) options |= w.bit;
  }
  return options;
}

std::string fw_opt_to_text(int options) {
  if (options == 0) return "NONE";
  std::string text;
  const auto add = [&](const char* word) {
    if (!text.empty()) text += ',';
    text += word;
  };
  if (options & kOptFrag) add("FRAG");
  if (options & kOptKeepState) add("KEEPSTAT");
  // Only the first return bit set is written, checked in the order rst, icmp, icmp-as-dest.
  // Options 0x30000 write just return-rst, so reading that text back gives no kOptReturnIcmp.
  if (options & kOptReturnRst)
    add("return-rst");
  else if (options & kOptReturnIcmp)
    add("return-icmp");
  else if (options & kOptReturnIcmpAsDest)
    add("return-icmp-as-dest");
  // NONEQUICK always comes last, whatever its place in kOptWords.
  if (options & kOptNoneQuick) add("NONEQUICK");
  return text;
}

int KVFWInfoFromWire(KVFWList* list, const char* text, int mode) {
  return fw_list_from_lines<KVFWFileRule>(list, text, mode, KVFWItemFromWire);
}

int KVFWInfoToWire(KVFWList* list, std::string& out, bool append) {
  return fw_list_to_lines<KVFWFileRule>(list, out, append, KVFWItemToWire);
}

int KVFWInfoGetFromFile(KVFWList* list) {
  if (list == nullptr) return -1;
  static constexpr FwReadTexts kTexts = {"KVFWInfoGetFromFile", "File '%s' is not exist.", "Can't open file '%s'."};
  return fw_read_lines(fw_path(kKvfwRuleFile), kTexts, [&](const char* line) {
    KVFWFileRule rec;
    // A line the parser refuses, or one that cannot be stored, returns 0 to fw_read_lines.
    if (KVFWItemFromFileStr(line, &rec) != 1) return 0;
    return KVFWListAppend(list, &rec, sizeof rec, 0) != nullptr ? 1 : 0;
  });
}

int KVFWInfoGet(KVFWList* list) { return KVFWInfoGetFromFile(list); }

int KVFWInfoSetToFile(KVFWList* list) {
  if (list == nullptr) return -1;
  std::string content;
  if (fw_list_to_lines<KVFWFileRule>(list, content, false, KVFWItemToFileStr) != 1) return -1;
  if (fw_replace_file(fw_path(kKvfwRuleFile), content, "KVFWInfoSetToFile", "File '%s' is not exist.") != 1)
    return -1;
  // The count is the whole list's, which was just written one line per rule.
  return list->count;
}

}  // namespace kv
