/*
 * Serves the console's commands on the kill access-control list. It reads the list back as
 * "K|path|permit|mask" lines, adds, modifies and deletes one entry, clears them all, and runs the
 * distribution pair that reads or replaces the list whole. Single-entry edits parse the request's
 * first line through take_kacl_request and run the module call inside kacl_change. Each then
 * answers either with the entry echoed as one record or with a localized message plus a log line.
 * The distribution set hands a table of callbacks and texts to replace_acl_list, which does the
 * whole clear-and-add cycle. parse_kacl_line and format_kacl_line are the one line format used in
 * both directions.
 */
#include "policy/kill_cmds.h"

#include <cerrno>
#include <vector>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/kacl.h"
#include "kv/kmod.h"
#include "kv/textutil.h"
#include "policy/acl_list_frame.h"
#include "policy/frame.h"

namespace kv {
namespace {

constexpr int kMsgGetFailed = 10153;
constexpr int kMsgAddRefused = 10156;
constexpr int kMsgAddFailed = 10157;
constexpr int kMsgModRefused = 10158;
constexpr int kMsgModFailed = 10159;
constexpr int kMsgDelRefused = 10160;
constexpr int kMsgDelFailed = 10161;
constexpr int kMsgDelAllFailed = 10163;
constexpr int kMsgDpGetRefused = 10275;
constexpr int kMsgDpSetRefused = 10277;

// A formatted K line is capped at kKaclLineCap; a failure line, which is that line plus
// "|F|reason", at kKaclFailCap.
constexpr std::size_t kKaclLineCap = 2048;
constexpr std::size_t kKaclFailCap = 1024;

// The count kacl_get_list reports into n is dropped; only the vector is used. Callers read errno
// right after a nonzero result.
int module_list(std::vector<KillAclEntry>& list) {
  int n = 0;
  return kacl_get_list(&list, &n);
}

// Only permit 1 reads "allowed"; 0, 2 or any other value reads "not allowed".
const char* sa_word(const KillAclEntry& e) { return e.permit == 1 ? "allowed" : "not allowed"; }

// Takes the request's K line: 1 parsed, else the refusal's result.
int take_kacl_request(Connection& c, CommandPacket& packet, const char* tag, int title, KillAclEntry& entry) {
  // Only the first line of the payload is parsed, so any further lines are ignored. Callers treat
  // every result other than 1 as already answered and return 0.
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, tag, title, AgentError::kRequestEmpty, 0) - 1;
  if (parse_kacl_line(first_line(text), entry) != 1)
    return refuse_request(c, tag, title, AgentError::kInvalidInquiry, 0) - 1;
  return 1;
}

// Holds what differs between add and modify, so one routine does the refusal, the module call and
// the reply for both.
struct KaclEdit {
  const char* tag;
  int refused;
  int failed;
  const char* path_word;  // the refusal of the mask names the path so
  int (*apply)(const KillAclEntry*);
};

int edit_kacl(Connection& c, CommandPacket& packet, const KaclEdit& op) {
  KillAclEntry entry{};
  if (take_kacl_request(c, packet, op.tag, op.refused, entry) != 1) return 0;
  const std::string path = log_text(field_str(entry.path));
  // A mask with any bit outside kKillAllSignals is refused before the module is touched. A mask
  // parsed from "-1" is all ones and lands here.
  if ((entry.signals & ~kKillAllSignals) != 0) {
    const ReplyText t = message_reply(op.refused);
    agent_log(op.tag, LogLevel::Debug, "%s [%s = %s] - Invalid deny signal 0x%.X.", t.en, op.path_word, path.c_str(),
              entry.signals);
    send_message(c, "%s\n - Invalid deny signal.", t.local);
    return 0;
  }
  // errno is saved at once, before the message lookups and logging can overwrite it.
  if (kacl_change([&] { return op.apply(&entry); }) != 0) {
    const int code = errno;
    const ReplyText t = message_reply(op.failed);
    const ReplyText r = library_error_reply(code);
    agent_log(op.tag, LogLevel::Error, "%s [Process = %s] - %s [errno = %d].", t.en, path.c_str(), r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  // The success text is chosen by comparing the function pointer. Any apply other than kacl_add,
  // such as kacl_modify, logs as modified.
  if (op.apply == kacl_add)
    agent_log(op.tag, LogLevel::Info, "'%s' is successfully added in Kill ACL entry. [SA %s/0x%.X]", path.c_str(),
              sa_word(entry), entry.signals);
  else
    agent_log(op.tag, LogLevel::Info, "Kill ACL '%s' is successfully modified. [SA %s/0x%.X]", path.c_str(),
              sa_word(entry), entry.signals);
  // The echo is the entry as parsed and re-formatted, not the raw request text.
  send_single_record(c, packet.cmd_id, format_kacl_line(entry));
  return 1;
}

// The trailing '\n' of the K format is dropped so the marker lands on the same line:
// "K|/bin/x|1|9\n" with reason "busy" becomes "K|/bin/x|1|9|F|busy\n".
std::string kacl_fail_line(const KillAclEntry& e, const char* reason) {
  std::string line = format_kacl_line(e);
  line.pop_back();
  return format_line(kKaclFailCap, "%s|%c|%s\n", line.c_str(), 'F', reason);
}

// A K line of a distribution request: only masks of the signal table, which
// the file can hold.
int parse_dp_kacl_line(std::string_view line, KillAclEntry& out) {
  // The line is parsed into a local, so out is left untouched when the line is refused.
  KillAclEntry e{};
  if (parse_kacl_line(line, e) != 1 || (e.signals & ~kKillAllSignals) != 0) return 0;
  out = e;
  return 1;
}

}  // namespace

// The first field must be exactly "K". The entry is committed to out only after both numbers
// parse.
int parse_kacl_line(std::string_view line, KillAclEntry& out) {
  std::string_view f[4];
  if (!split_fields(line, '|', f) || f[0] != "K") return 0;
  KillAclEntry e{};
  copy_field(e.path, f[1]);
  // The mask is read as signed 32-bit and reinterpreted as unsigned, so "-2147483648" gives bit 31
  // alone.
  int32_t mask = 0;
  if (!parse_number(f[2], e.permit, false) || !parse_number(f[3], mask, false)) return 0;
  e.signals = static_cast<uint32_t>(mask);
  out = e;
  return 1;
}

// The mask is printed signed to mirror the parse, so any bit pattern reads back unchanged.
std::string format_kacl_line(const KillAclEntry& entry) {
  return format_line(kKaclLineCap, "%c|%s|%d|%d\n", 'K', row_field(field_str(entry.path)).c_str(), entry.permit,
                     static_cast<int32_t>(entry.signals));
}

int do_get_kacl_entry(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_KACL_ENTRY";
  std::vector<KillAclEntry> list;
  if (module_list(list) != 0) {
    const int code = errno;
    agent_log(kTag, LogLevel::Debug, "%s [errno = %d].", message_text_en(kMsgGetFailed), code);
    send_message(c, "%s [errno = %d].", message_text_session(kMsgGetFailed), code);
    return -1;
  }
  // The plain read and the distribution read differ only in this last flag and in how a failed
  // module read is answered.
  return send_acl_list(c, packet.cmd_id, list, format_kacl_line, false);
}

int do_dp_tget_kacl(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DP_TGET_KACL";
  std::vector<KillAclEntry> list;
  if (module_list(list) != 0) {
    // errno is evaluated as an argument before the call, while it still holds the module's
    // failure.
    return refuse_list_read(c, kTag, kMsgDpGetRefused, kMsgGetFailed, errno);
  }
  return send_acl_list(c, packet.cmd_id, list, format_kacl_line, true);
}

int do_add_kacl(Connection& c, CommandPacket& packet, SessionContext&) {
  return edit_kacl(c, packet, {"ADD_KACL", kMsgAddRefused, kMsgAddFailed, "Process", kacl_add});
}

int do_mod_kacl(Connection& c, CommandPacket& packet, SessionContext&) {
  return edit_kacl(c, packet, {"MOD_KACL", kMsgModRefused, kMsgModFailed, "Path", kacl_modify});
}

int do_del_kacl(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_KACL";
  KillAclEntry entry{};
  if (take_kacl_request(c, packet, kTag, kMsgDelRefused, entry) != 1) return 0;
  const std::string path = log_text(field_str(entry.path));
  // A delete has no mask check; the success answer is a message, not an echoed record.
  if (kacl_change([&] { return kacl_delete(&entry); }) != 0) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgDelFailed);
    const ReplyText r = library_error_reply(code);
    agent_log(kTag, LogLevel::Error, "%s [Process = %s] - %s [errno = %d].", t.en, path.c_str(), r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  reply_done(c, kTag, "'%s' is successfully removed from Kill ACL entry.", path.c_str());
  return 1;
}

int do_del_all_kacl(Connection& c, CommandPacket&, SessionContext&) {
  constexpr const char* kTag = "DEL_ALL_KACL";
  // The guard on the kill file lives until return, so it spans both the clear and its reply.
  const PolicyWholeChange whole(kKillFileName);
  if (kacl_change(_sys_clear_kacl) != 0) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgDelAllFailed);
    const ReplyText r = library_error_reply(code);
    agent_log(kTag, LogLevel::Error, "%s - %s [errno = %d].", t.en, r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  reply_done(c, kTag, "All Kill ACL entry is successfully cleared.");
  return 1;
}

int do_dp_tset_kacl(Connection& c, CommandPacket& packet, SessionContext&) {
  // The table is built once, on first use; replace_acl_list performs the count, clear, add and
  // save steps through these callbacks.
  static const AclListOps<KillAclEntry> kOps{
      .tag = "DP_TSET_KACL",
      .list = kKillFileName,
      .set_title = kMsgDpSetRefused,
      .add_failed = kMsgAddFailed,
      .clear_failed = kMsgDelAllFailed,
      .count = _sys_count_kacl,
      .clear = _sys_clear_kacl,
      .save = kacl_save,
      .add = kacl_add,
      .get_list = kacl_get_list,
      .put = _sys_add_kacl,
      .parse = parse_dp_kacl_line,
      .line = format_kacl_line,
      .fail_line = kacl_fail_line,
      .cleared_empty = "[Policy Distribution] All Kill ACLs are successfully cleared.",
      .cleared_zero = "All Kill ACL entry is successfully cleared.",
      .zero_debug = "Clear all Kill ACL..",
      .removed_debug = "All Kill ACL entry is successfully removed.",
      .add_error = "%s - %s [Process = %s] [errno = %d].",
      .added_debug = "[DP] '%s' is added in Kill ACL entry. [SA %s]",
      .permit_words = {"is allowed", "is not allowed"},
      .over_limit = "Requested Kill ACL entry is exceed maximum number of Kill ACL (%d).",
      .total = "[Policy Distribution] Total %d Kill ACLs are updated (%d Request).",
      .result_with_failures = 1,
  };
  return replace_acl_list(c, packet, kOps);
}

}  // namespace kv
