/*
 * Serves the console's commands on the watched-file integrity list and its periodic check. These
 * cover listing entries with their records, rechecking or accepting them, adding and removing
 * paths, reading and writing the check's schedule, and reading and setting each entry's
 * periodic-check flag. Handlers that change the list take an IntegrityLock, load, apply and save,
 * and give the lock up before any reply goes out, success or failure. Uploaded path lists arrive
 * through read_path_list, and rows go out one per line as '|' fields through send_lines. Failures
 * are logged in English and answered in the console's local text.
 */
#include "admin/integrity_cmds.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/logopt_cmds.h"
#include "admin/reply.h"
#include "core/auth.h"
#include "core/logd.h"
#include "core/procutil.h"
#include "kv/policy_list.h"
#include "kv/reza.h"
#include "kv/textutil.h"

namespace kv {
namespace {

// Message numbers, each turned by message_reply into an English text for the log and a local text
// for the console.
constexpr int kMsgLogdTitle = 10182;
constexpr int kMsgLogdFailed = 10183;
constexpr int kMsgReadDb = 10190;
constexpr int kMsgGetTitle = 10191;
constexpr int kMsgCheckTitle = 10193;
constexpr int kMsgCheckFailed = 10194;
constexpr int kMsgUpdateTitle = 10195;
constexpr int kMsgUpdateFailed = 10196;
constexpr int kMsgWriteDb = 10197;
constexpr int kMsgAddTitle = 10198;
constexpr int kMsgAddFailed = 10199;
constexpr int kMsgDelTitle = 10200;
constexpr int kMsgDelFailed = 10201;
constexpr int kMsgGetSchedTitle = 10380;
constexpr int kMsgSetSchedTitle = 10381;
constexpr int kMsgSetSchedFailed = 10382;
constexpr int kMsgGetFlagsTitle = 10383;
constexpr int kMsgSetFlagsTitle = 10385;
constexpr int kMsgSetFlagsFailed = 10386;
// Agent error numbers, looked up with agent_error_reply rather than message_reply.
constexpr int kErrEmpty = 10032;
constexpr int kErrBadRequest = 10034;
constexpr int kErrDataRead = 10068;
constexpr int kErrBadFormat = 10071;
constexpr int kErrTooMany = 10072;
constexpr int kErrConfRead = 10083;
constexpr int kErrTempWrite = 10085;
// Most paths one upload may name; an upload with more newlines than this is refused whole.
constexpr std::size_t kMaxPaths = kIntegrityListMax;

// The whole payload: a NUL inside is refused where it matters, never cut at.
// A first byte 0 is an empty request.
std::string_view payload_of(const CommandPacket& p) { return p.data[0] == '\0' ? std::string_view{} : received_text(p); }

// "%s - %s." logged, "%s\n - %s." answered.
int refuse(Connection& c, const char* tag, LogLevel level, int result, int title, ReplyText reason) {
  // Each refuse helper returns the status it was given, so a handler can end with return
  // refuse(...) and still choose 0 or -1 for itself.
  const ReplyText t = message_reply(title);
  agent_log(tag, level, "%s - %s.", t.en, reason.en);
  send_message(c, "%s\n - %s.", t.local, reason.local);
  return result;
}

// The cause comes in as code, so the caller's errno is read at the call, before message_reply or
// logging run and might change it.
int refuse_errno(Connection& c, const char* tag, int result, int title, int reason, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = message_reply(reason);
  agent_log(tag, LogLevel::Error, "%s - %s [Errno = %d].", t.en, r.en, code);
  send_message(c, "%s\n - %s [Errno = %d].", t.local, r.local, code);
  return result;
}

// The save's failure: no final full stop.
int refuse_write(Connection& c, const char* tag, int title, int code) {
  // Always returns -1, and always gives kMsgWriteDb as the reason under the given title.
  const ReplyText t = message_reply(title);
  const ReplyText r = message_reply(kMsgWriteDb);
  agent_log(tag, LogLevel::Error, "%s - %s [Errno = %d]", t.en, r.en, code);
  send_message(c, "%s\n - %s [Errno = %d]", t.local, r.local, code);
  return -1;
}

// A listed path from before paths were checked (or a preset one) may hold
// what a row cannot carry: it stays in its field.
std::string path_field(const IntegrityListEntry& e) {
  // strnlen bounds the read by the array, so a path that fills every byte with no NUL is still
  // read only inside the entry.
  return row_field(std::string_view(e.path, ::strnlen(e.path, sizeof e.path)));
}

std::string entry_line(const IntegrityListEntry& e) {
  const IntegrityDbRecord& r = e.rec;
  // Eleven fields: type, path, status, last check, last good time, four 20-byte digests as 40 hex
  // digits each, the check flag and a closing 0; the digests alone take 160 of the buffer's 1400
  // bytes.
  char line[1400];
  std::snprintf(line, sizeof line, "%c|%s|%c|%d|%d|%s|%s|%s|%s|%c|%d\n", e.type, path_field(e).c_str(), r.status,
                r.last_check, r.last_good, digest_to_hex(r.path_hash, 20).c_str(),
                digest_to_hex(r.baseline, 20).c_str(), digest_to_hex(r.current, 20).c_str(),
                digest_to_hex(r.self_digest, 20).c_str(), e.check, 0);
  return line;
}

std::string flag_line(const IntegrityListEntry& e) {
  char line[1100];
  // Keeps entry_line's eleven-field layout, with the seven record fields between the path and the
  // check flag left empty.
  std::snprintf(line, sizeof line, "%c|%s||||||||%c|%d\n", e.type, path_field(e).c_str(), e.check, 0);
  return line;
}

// Streams one row per entry; when add does not return 1 the stream ends, with 0 if add gave 0 and
// -1 otherwise, and the result is 1 only when finish also reports 1.
int send_lines(Connection& c, int id, const IntegrityList& list, std::string (*line)(const IntegrityListEntry&)) {
  ReplyStream reply(c, id, {.stop_ends = false, .ack_text_period = false});
  for (const IntegrityListEntry& e : list.entries)
    if (const int r = reply.add(line(e)); r != 1) return r == 0 ? 0 : -1;
  return reply.finish() == 1 ? 1 : 0;
}

// The paths of an upload command (one per line); nullopt after the reply.
// The payload is always taken off the connection, so the next command is
// read in step; more than one command carries is refused.
std::optional<std::vector<std::string>> read_path_list(Connection& c, CommandPacket& packet, const char* tag,
                                                       int title) {
  // An empty vector, returned when the command carries no payload, stands for every listed entry
  // in recheck and do_del_integrity.
  std::vector<std::string> paths;
  if (packet.length == 0) return paths;
  std::string text;
  const auto length = static_cast<uint32_t>(packet.length);
  if (length > kPacketDataMax) {
    // One fragment longer than a command may carry: skipped whole, refused.
    if (conn_skip_payload(c, length) != 1) return std::nullopt;
    refuse(c, tag, LogLevel::Debug, 0, title, agent_error_reply(kErrDataRead));
    return std::nullopt;
  }
  // A flagged packet, or one longer than a fragment, has its payload gathered across fragments by
  // read_data_all; a short unflagged one is read straight into the packet's own buffer.
  if (packet.flag != 0 || length > kFragmentMax) {
    // read_data_all answers its own failures.
    int units = 0;
    if (read_data_all(c, packet, text, units) != 1) return std::nullopt;
  } else if (conn_read_payload(c, std::span<char>(packet.data.data(), packet.data.size()), length) == 1) {
    text.assign(received_text(packet.data.data(), length));
  } else {
    refuse(c, tag, LogLevel::Debug, 0, title, agent_error_reply(kErrDataRead));
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Each path must end with a newline: for text a NL b NL c the count is 2, the paths are a and b,
  // and the unended c is dropped; text holding no newline at all is refused.
  std::size_t newlines = 0;
  for (char ch : text) newlines += ch == '\n';
  // A path can hold no NUL: one inside would cut the path it names.
  if (newlines == 0 || holds_nul(text)) {
    refuse(c, tag, LogLevel::Debug, 0, title, agent_error_reply(kErrBadFormat));
    return std::nullopt;
  }
  if (newlines > kMaxPaths) {
    const ReplyText t = message_reply(title);
    const ReplyText r = agent_error_reply(kErrTooMany);
    agent_log(tag, LogLevel::Debug, "%s - %s.", t.en, r.en);
    // Only the console's answer names the limit; the log line leaves it out.
    send_message(c, "%s\n - %s [Max. = %d].", t.local, r.local, static_cast<int>(kMaxPaths));
    return std::nullopt;
  }
  std::size_t at = 0;
  for (std::size_t n = 0; n < newlines; ++n) {
    // find cannot miss here: the loop runs once per counted newline, each search starting just
    // past the previous one.
    const std::size_t nl = text.find('\n', at);
    paths.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return paths;
}

// Reports the current errno with kMsgReadDb under the given title, and ends the command with -1.
int load_failure(Connection& c, const char* tag, int title) {
  return refuse_errno(c, tag, -1, title, kMsgReadDb, errno);
}

// CHECK and UPDATE: one operation on the given entries or all, saved, then
// the whole list sent back.
struct Recheck {
  const char* tag;
  int title;
  int failed;
  // Returns the changed entry, or nullptr with the cause in errno, which recheck reports together
  // with the path.
  IntegrityListEntry* (*apply)(const char*, IntegrityList*);
  // fail_log and fail_reply are format strings taking the failure title, the path and the errno,
  // in that order.
  const char* fail_log;
  const char* fail_reply;
  LogLevel done_level;
  // done_some is logged when the console named paths, done_all when it named none and every listed
  // entry was processed.
  const char* done_some;
  const char* done_all;
};

constexpr Recheck kCheck{"CHECK_INTEGRITY",
                         kMsgCheckTitle,
                         kMsgCheckFailed,
                         fileint_check,
                         "%s - [Path = %s / Errno = %d].",
                         "%s - [Path = %s / Errno = %d]",
                         LogLevel::Debug,
                         "File Integrity DB is successfully checked and updated.",
                         "All File Integrity DB is successfully checked and updated."};
constexpr Recheck kUpdate{"UPDATE_INTEGRITY",
                          kMsgUpdateTitle,
                          kMsgUpdateFailed,
                          fileint_accept,
                          "%s [Path = %s / Errno = %d]",
                          "%s\n -[Path = %s / Errno = %d]",
                          LogLevel::Info,
                          "A File's Integrity value is successfully updated.",
                          "Integrity value of all Files are successfully updated."};

// Reads the named paths, then under the lock loads the list, applies op to each path (or to each
// listed path when none were named) and saves; after the lock's scope every entry is sent back
// with entry_line.
int recheck(Connection& c, CommandPacket& packet, const Recheck& op) {
  const auto paths = read_path_list(c, packet, op.tag, op.title);
  // read_path_list has already answered the console, so this only ends the command with 0.
  if (!paths) return 0;
  IntegrityList list;
  {
    // Held for the files only: the console may take its time with the list.
    IntegrityLock lock;
    // Either failure is answered with the lock already released, through load_failure and its
    // errno.
    if (!lock.held() || fileint_load(&list) != 0) {
      lock.release();
      return load_failure(c, op.tag, op.title);
    }
    // Copied, so that paths keeps the console's own list, which later decides the success message.
    std::vector<std::string> targets = *paths;
    if (targets.empty())
      for (const IntegrityListEntry& e : list.entries) targets.emplace_back(e.path);
    for (const std::string& path : targets) {
      // The first failing path ends the command: entries already changed in memory are dropped,
      // since the list is never saved on this path.
      if (op.apply(path.c_str(), &list) != nullptr) continue;
      // Taken before release and message_reply, which could overwrite errno.
      const int code = errno;
      lock.release();
      const ReplyText t = message_reply(op.failed);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      agent_log(op.tag, LogLevel::Error, op.fail_log, t.en, path.c_str(), code);
      send_message(c, op.fail_reply, t.local, path.c_str(), code);
#pragma GCC diagnostic pop
      return -1;
    }
    if (fileint_save(&list) != 0) {
      lock.release();
      return refuse_write(c, op.tag, op.failed, errno);
    }
  }
  agent_log(op.tag, op.done_level, "%s", paths->empty() ? op.done_all : op.done_some);
  // The rows sent are those of the list as just saved; the lock's scope has already ended.
  return send_lines(c, packet.cmd_id, list, entry_line);
}

pid_t get_pid_kvlogd() {
  // Logs where the pid is looked up before asking for it.
  agent_log("GET_PID_KVLOGD", LogLevel::Debug, "PID Path : %s.", logd_pid_path().c_str());
  return get_kvlogd_pid();
}

// A number of the schedule line: digits only, else -1 (which the writer refuses).
int32_t schedule_number(std::string_view v) {
  // At most nine digits, so the value stays below 1,000,000,000 and fits int32_t; an empty or
  // longer field, a sign or a blank gives -1, while 0120 gives 120.
  if (v.empty() || v.size() > 9) return -1;
  int32_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

}  // namespace

// Each byte gives its high nibble, then its low one: 0x3A becomes 3A, and a 20-byte digest becomes
// 40 characters.
std::string digest_to_hex(const uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

int compare_integrity_schedule(const IntegritySchedule& before, const IntegritySchedule& after) {
  // The text is compared only within its array; any difference here is reported as 3 even when the
  // on/off state changed too.
  if (std::strncmp(before.text, after.text, sizeof before.text) != 0 || before.interval != after.interval ||
      before.report_same != after.report_same || before.report_changed != after.report_changed)
    return 3;
  // Only Y or y counts as on; any other value is off. Before N and after y, with all else equal,
  // gives 1.
  const bool was_on = before.enabled == 'Y' || before.enabled == 'y';
  const bool is_on = after.enabled == 'Y' || after.enabled == 'y';
  if (was_on == is_on) return 0;
  return is_on ? 1 : 2;
}

int do_get_integrity(Connection& c, CommandPacket& packet, SessionContext&) {
  IntegrityList list;
  {
    // The lock covers the load only; the rows are sent after the scope ends, from this copy.
    IntegrityLock lock;
    if (!lock.held() || fileint_load(&list) != 0) {
      lock.release();
      return load_failure(c, "GET_INTEGRITY", kMsgGetTitle);
    }
  }
  return send_lines(c, packet.cmd_id, list, entry_line);
}

int do_check_integrity(Connection& c, CommandPacket& packet, SessionContext&) { return recheck(c, packet, kCheck); }

int do_update_integrity(Connection& c, CommandPacket& packet, SessionContext&) {
  return recheck(c, packet, kUpdate);
}

int do_add_integrity(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "ADD_INTEGRITY";
  // An empty view when the first byte is NUL, so a payload opening with NUL counts as empty.
  std::string_view text = payload_of(packet);
  if (packet.length <= 0 || text.empty())
    return refuse(c, kTag, LogLevel::Debug, 0, kMsgAddTitle, agent_error_reply(kErrEmpty));
  // Only the first line names the path; anything after the first newline is ignored.
  const std::string path(text.substr(0, text.find('\n')));
  // Reports a refused path with an errno, the path shown through peer_text, and ends the command
  // with -1.
  auto add_failed = [&](int code) {
    const std::string shown = peer_text(path);
    const ReplyText t = message_reply(kMsgAddFailed);
    agent_log(kTag, LogLevel::Error, "%s - [Path = %s / Errno = %d].", t.en, shown.c_str(), code);
    send_message(c, "%s - [Path = %s / Errno = %d]", t.local, shown.c_str(), code);
    return -1;
  };
  // The lists name a path in one '|' field of one line, and the console
  // names it back so: a path such a field cannot hold as it is never enters.
  if (row_field(path) != path) return add_failed(EINVAL);
  IntegrityList list;
  {
    IntegrityLock lock;
    if (!lock.held() || fileint_load(&list) != 0) {
      lock.release();
      return load_failure(c, kTag, kMsgAddTitle);
    }
    // A path fileint_add will not take is answered through add_failed, with errno as the cause.
    if (fileint_add(path.c_str(), 'A', 'N', &list) == nullptr) {
      lock.release();
      return add_failed(errno);
    }
    if (fileint_save(&list) != 0) {
      lock.release();
      return refuse_write(c, kTag, kMsgAddFailed, errno);
    }
  }
  agent_log(kTag, LogLevel::Info, "File [%s] is added to File Integrity DB.", peer_text(path).c_str());
  // The reply is the list's last row, taken as the entry just added, sent in a single response
  // rather than a stream.
  const std::string line = entry_line(list.entries.back());
  return send_rsp(c, packet.cmd_id, 0, std::span<const char>(line.data(), line.size()));
}

int do_del_integrity(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_INTEGRITY";
  const auto paths = read_path_list(c, packet, kTag, kMsgDelTitle);
  if (!paths) return 0;
  {
    IntegrityList list;
    IntegrityLock lock;
    if (!lock.held() || fileint_load(&list) != 0) {
      lock.release();
      return load_failure(c, kTag, kMsgDelTitle);
    }
    std::vector<std::string> targets = *paths;
    // With no paths named, every entry is removed, collected from last to first.
    if (targets.empty())
      for (auto it = list.entries.rbegin(); it != list.entries.rend(); ++it) targets.emplace_back(it->path);
    for (const std::string& path : targets) {
      // fileint_remove returns 0 for a removed path; any other result stops the command with
      // nothing saved.
      if (fileint_remove(path.c_str(), &list) == 0) continue;
      const int code = errno;
      lock.release();
      const ReplyText t = message_reply(kMsgDelFailed);
      agent_log(kTag, LogLevel::Error, "%s - [Path = %s / Errno = %d].", t.en, path.c_str(), code);
      send_message(c, "%s - [Path = %s / Errno = %d]", t.local, path.c_str(), code);
      return -1;
    }
    if (fileint_save(&list) != 0) {
      lock.release();
      return refuse_write(c, kTag, kMsgDelFailed, errno);
    }
  }
  // Success sends only the end marker, no rows, and the log lines follow it.
  send_fin(c);
  // Only named paths are logged, so removing every entry writes no per-file line.
  for (const std::string& path : *paths)
    agent_log(kTag, LogLevel::Info, "File [%s] is removed from File Integrity DB.", path.c_str());
  return 1;
}

int do_get_integrity_sched(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_INTEGRITY_SCHED";
  IntegritySchedule s{};
  if (fileint_read_schedule(&s) != 0)
    return refuse(c, kTag, LogLevel::Error, 0, kMsgGetSchedTitle, agent_error_reply(kErrConfRead));
  char line[300];
  // %.200s caps the text at 200 bytes, so the row (flag, text, interval and the two report values)
  // fits the 300-byte buffer whatever the schedule file held.
  const int n = std::snprintf(line, sizeof line, "%c|%.200s|%d|%d|%d\n", s.enabled, s.text, s.interval,
                              s.report_same, s.report_changed);
  if (send_rsp(c, packet.cmd_id, 0, std::span<const char>(line, static_cast<std::size_t>(n))) != 1) return 0;
  // The row must be acknowledged by the console before the end marker; a missing ack ends the
  // command with -1.
  if (wait_ack(c) != 1) return reply_failure(c, kTag, LogLevel::Error, -1, "%s", message_reply(msg::kAckMissing));
  send_fin(c);
  return 1;
}

int do_set_integrity_sched(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "SET_INTEGRITY_SCHED";
  const std::string_view text = payload_of(packet);
  if (packet.length <= 0 || text.empty())
    return refuse(c, kTag, LogLevel::Error, 0, kMsgSetSchedTitle, agent_error_reply(kErrEmpty));
  IntegritySchedule before{};
  // The current schedule is read first, so that after the write the reply can say whether the
  // check was switched on, off or only changed.
  if (fileint_read_schedule(&before) != 0)
    return refuse(c, "GET_INTEGRITY_SCHED", LogLevel::Error, 0, kMsgSetSchedTitle, agent_error_reply(kErrConfRead));
  // Only the first line is parsed, as five '|' fields.
  std::string_view line = text.substr(0, text.find('\n'));
  std::string_view f[5];
  // Four fields must end at a bar and the fifth must not: Y|a|1|2 fails at the fourth, Y|a|1|2|3|4
  // at the fifth, and Y|daily|60|1|0 passes.
  for (int i = 0; i < 5; ++i) {
    const std::size_t bar = line.find('|');
    // Exactly five fields: a sixth would be dropped unheard.
    if ((bar == std::string_view::npos) != (i == 4))
      return refuse(c, kTag, LogLevel::Error, 0, kMsgSetSchedTitle, agent_error_reply(kErrBadRequest));
    f[i] = line.substr(0, bar);
    line = bar == std::string_view::npos ? std::string_view{} : line.substr(bar + 1);
    // No field may be empty, so f[0] has a first character to test below.
    if (f[i].empty()) return refuse(c, kTag, LogLevel::Error, 0, kMsgSetSchedTitle, agent_error_reply(kErrBadRequest));
  }
  IntegritySchedule after{};
  // Only the first character counts: yes becomes Y, and anything not starting with Y or y becomes
  // N.
  after.enabled = f[0][0] == 'Y' || f[0][0] == 'y' ? 'Y' : 'N';
  // A text that would be cut (too long, a NUL) is refused like any value
  // the file's reader would not give back as it was sent.
  if (f[1].size() >= sizeof after.text || holds_nul(f[1]))
    return refuse(c, kTag, LogLevel::Error, 0, kMsgSetSchedFailed, agent_error_reply(kErrTempWrite));
  // after is zeroed and the text is shorter than its array, so a NUL always follows the copy.
  std::memcpy(after.text, f[1].data(), f[1].size());
  // A field with anything but digits becomes -1 here and reaches fileint_write_schedule as such.
  after.interval = schedule_number(f[2]);
  after.report_same = schedule_number(f[3]);
  after.report_changed = schedule_number(f[4]);
  if (fileint_write_schedule(&after) != 0)
    return refuse(c, kTag, LogLevel::Error, 0, kMsgSetSchedFailed, agent_error_reply(kErrTempWrite));
  // From here the new schedule is already written: a failure to reach kvlogd is answered with 0,
  // and the file keeps the new values.
  const pid_t logd = get_pid_kvlogd();
  if (logd <= 0) {
    const ReplyText t = message_reply(kMsgLogdTitle);
    agent_log(kTag, LogLevel::Error, "%s - Fail to get pid of Kvlogd.", t.en);
    send_message(c, "%s - Fail to get pid of Kvlogd.", t.local);
    return 0;
  }
  // SIGUSR1 goes to kvlogd after each successful write; signal_kvlogd returns 1 on success.
  if (signal_kvlogd(logd, SIGUSR1) != 1) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgLogdFailed);
    agent_log(kTag, LogLevel::Error, "%s [errno = %d/pid = %d].", t.en, code, static_cast<int>(logd));
    send_message(c, "%s [errno = %d].", t.local, code);
    return 0;
  }
  // 1 reports switched on and 2 switched off; 0 and 3 alike report an option update.
  const int change = compare_integrity_schedule(before, after);
  return reply_done(c, kTag, "%s",
                    change == 1   ? "Periodically Integrity check activate."
                    : change == 2 ? "Periodically Integrity check inactivate."
                                  : "Periodically Integrity check options are updated.");
}

namespace {

bool list_path(std::string& out) {
  // Joins the agent root, data and the list's file name; false when root_path_join reports
  // failure.
  char path[kKvRootSize + 64];
  if (root_path_join(path, sizeof path, "data", kFileintListName) != 0) return false;
  out = path;
  return true;
}

}  // namespace

// Reads the list file straight from its path, without the lock, and answers with flag_line rows.
int do_get_intlist_cflag(Connection& c, CommandPacket& packet, SessionContext&) {
  IntegrityList list;
  std::string path;
  if (!list_path(path) || fileint_read_list(path.c_str(), &list) != 0)
    return refuse_errno(c, "GET_INTLIST_CFLAG", -1, kMsgGetFlagsTitle, kMsgReadDb, errno);
  return send_lines(c, packet.cmd_id, list, flag_line);
}

int do_set_intlist_cflag(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "SET_INTLIST_CFLAG";
  // An empty command is refused before the list file is read.
  if (packet.length <= 0) return refuse(c, kTag, LogLevel::Error, 0, kMsgSetFlagsTitle, agent_error_reply(kErrEmpty));
  std::string path;
  // Read once, only to learn that the list can be read before any fragment is consumed; its
  // contents are dropped, and the list is read again under the lock.
  IntegrityList probe;
  if (!list_path(path) || fileint_read_list(path.c_str(), &probe) != 0)
    return refuse_errno(c, kTag, 0, kMsgSetFlagsTitle, kMsgReadDb, errno);
  // Every fragment is read and checked before the list is touched.
  std::vector<std::pair<std::string, char>> changes;
  for (;;) {
    std::string_view text = payload_of(packet);
    // Lines of this fragment, each an eleven-field row in flag_line's layout; an empty line ends
    // this fragment's parse.
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      if (line.empty()) break;
      std::string_view f[11];
      std::string_view rest = line;
      bool ok = true;
      // The first ten fields must each end at a bar, and the eleventh takes what is left; a line
      // with fewer bars sets ok to false and stops the split.
      for (int i = 0; i < 11 && ok; ++i) {
        const std::size_t bar = rest.find('|');
        if (bar == std::string_view::npos && i < 10) ok = false;
        f[i] = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
      }
      if (!ok || holds_nul(f[1])) {
        const ReplyText t = message_reply(kMsgSetFlagsTitle);
        const ReplyText r = agent_error_reply(kErrBadRequest);
        agent_log(kTag, LogLevel::Error, "%s - %s.", t.en, r.en);
        send_coded_message(c, 0, 4, "%s\n - %s.", t.local, r.local);
        return 0;
      }
      // Keeps the path, cut to 199 bytes, and the flag only when field ten is one character;
      // otherwise NUL is passed on as the flag.
      changes.emplace_back(std::string(f[1].substr(0, 199)), f[9].size() == 1 ? f[9][0] : '\0');
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    // A flag of 1 announces a further fragment: it is acknowledged, and the next packet is read
    // into the same buffer.
    if (packet.flag != 1) break;
    // -2 when the connection fails mid-list; nothing has been written.
    if (send_ack(c) != 1) return -2;
    const int first_id = packet.cmd_id;
    if (read_cmd(c, packet) != 1) return -2;
    if (packet.cmd_id != first_id) {
      // Not a fragment of this list: nothing is written.
      agent_log(kTag, LogLevel::Debug, "Different Command ID is received. [Expected = %d / Received = %d].",
                first_id, packet.cmd_id);
      // An upload's payload is skipped, so the connection stays in step for the next command.
      if (is_upload_command(packet.cmd_id) == 1 && conn_skip_payload(c, static_cast<uint32_t>(packet.length)) != 1)
        return -2;
      return refuse(c, kTag, LogLevel::Error, 0, kMsgSetFlagsTitle, agent_error_reply(kErrBadRequest));
    }
  }
  IntegrityList list;
  IntegrityLock lock;
  // The list is read again under the lock, so changes made to it since the probe are kept.
  if (!lock.held() || fileint_read_list(path.c_str(), &list) != 0) {
    lock.release();
    return refuse_errno(c, kTag, 0, kMsgSetFlagsTitle, kMsgReadDb, errno);
  }
  for (const auto& [p, flag] : changes) (void)fileint_set_flag(p.c_str(), flag, &list);  // unlisted or bad: skipped
  if (fileint_write_list(path.c_str(), &list) != 0) {
    const int code = errno;
    lock.release();
    const ReplyText t = message_reply(kMsgSetFlagsFailed);
    const ReplyText r = message_reply(kMsgWriteDb);
    agent_log(kTag, LogLevel::Error, "%s - %s [Errno = %d]", t.en, r.en, code);
    send_message(c, "%s\n - %s [Errno = %d]", t.local, r.local, code);
    return 0;
  }
  lock.release();  // no reply is written under the lock
  int checked = 0;
  // Counts every entry now flagged Y, not only those this command set.
  for (const IntegrityListEntry& e : list.entries) checked += e.check == 'Y';
  return reply_done(c, kTag, "%d files are updated in periodically integrity check list.", checked);
}

}  // namespace kv
