/*
 * Serves the console commands that read and change the SecureLog options in kvopt.conf, report the
 * total SecureLog size, and back up or clear the SecureLog files. The kRows table gives each
 * option's key, type, size and offset in OptRecord, so OptionSet can read or write any field by
 * row index and keep a defaulted flag for it. Every read goes through load_kvopt_conf, which
 * starts from default_options and lays over it what the key reader returns. The set command holds
 * a list lock from the read to the write, writes through kvopt_write, reloads the options in this
 * process, then sends SIGHUP to the listener, the log-viewing session children and the log daemon.
 */
#include "admin/logopt_cmds.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/reply.h"
#include "admin/session_cmds.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "core/logd.h"
#include "core/procutil.h"
#include "core/session.h"
#include "core/texthelp.h"
#include "kv/hostpath.h"
#include "kv/kvopt.h"
#include "kv/pf.h"
#include "kv/proc_signal.h"
#include "kv/procstat.h"
#include "kv/reza.h"
#include "kv/securelog.h"
#include "kv/textutil.h"

namespace kv {
namespace {

constexpr int kMsgFullPath = 10177;
constexpr int kMsgGetTitle = 10178;
constexpr int kMsgGetFailed = 10179;
constexpr int kMsgSetTitle = 10180;
constexpr int kMsgLogdTitle = 10182;
constexpr int kMsgLogdFailed = 10183;
constexpr int kMsgBackupTitle = 10184;
constexpr int kMsgBackupFailed = 10185;
constexpr int kMsgInitTitle = 10186;
constexpr int kMsgInitFailed = 10187;
constexpr int kMsgSizeTitle = 10188;
constexpr int kErrEmpty = 10032;
constexpr int kErrBadRequest = 10034;
// The number of rows in kRows and the most lines a request may carry; rows 0 and 1 are the two
// directory rows that load_kvopt_conf and do_backup_securelog pick out by index.
constexpr int kMaxLines = 19;

// How a row's bytes are read: kNumber as an int32_t, kLetter as its first char, kText as a
// NUL-ended string of at most size - 1 chars.
enum class OptType { kNumber, kLetter, kText };

// key is both the kvopt.conf key and the request key, matched without regard to case by row_of;
// size and offset locate the field inside OptRecord.
struct OptRow {
  const char* key;
  OptType type;
  std::size_t size;
  std::size_t offset;
};

// Stringizes the member name into the key, so KV_OPT_ROW(PV_Time, OptType::kNumber) gives
// {"PV_Time", kNumber, sizeof(OptRecord::PV_Time), offsetof(OptRecord, PV_Time)}.
#define KV_OPT_ROW(field, type) \
  OptRow { #field, type, sizeof(OptRecord::field), offsetof(OptRecord, field) }

// This order is the order of the reply lines when every row is sent.
constexpr OptRow kRows[kMaxLines] = {
    KV_OPT_ROW(SecureLogDir, OptType::kText),      KV_OPT_ROW(SecureLogBakDir, OptType::kText),
    KV_OPT_ROW(SecureLogSize, OptType::kNumber),   KV_OPT_ROW(SecureLogFileCount, OptType::kNumber),
    KV_OPT_ROW(AuditTrailAlert, OptType::kLetter), KV_OPT_ROW(ModulePending, OptType::kLetter),
    KV_OPT_ROW(PV_Enable, OptType::kLetter),       KV_OPT_ROW(PV_Time, OptType::kNumber),
    KV_OPT_ROW(PV_Count, OptType::kNumber),        KV_OPT_ROW(PV_ProcessKill, OptType::kLetter),
    KV_OPT_ROW(MailEnable, OptType::kLetter),      KV_OPT_ROW(MailServer, OptType::kText),
    KV_OPT_ROW(MailAddress, OptType::kText),       KV_OPT_ROW(ClearAllLog, OptType::kLetter),
    KV_OPT_ROW(CurrentFileRate, OptType::kNumber), KV_OPT_ROW(BackupAndClear, OptType::kLetter),
    KV_OPT_ROW(SmsEnable, OptType::kLetter),       KV_OPT_ROW(SmsServer, OptType::kText),
    KV_OPT_ROW(SmsTel, OptType::kText),
};

#undef KV_OPT_ROW

// An option record with the defaulted flag of each row.
struct OptionSet {
  OptRecord rec{};
  // defaulted[i] is 1 when row i holds its default value rather than one read from the file.
  int defaulted[kMaxLines] = {};

  char* text(int row) { return reinterpret_cast<char*>(&rec) + kRows[row].offset; }
  const char* text(int row) const { return reinterpret_cast<const char*>(&rec) + kRows[row].offset; }
  char& letter(int row) { return *text(row); }
  // Only meant for kNumber rows, whose field is read and written as an int32_t.
  int32_t& number(int row) { return *reinterpret_cast<int32_t*>(text(row)); }
  int32_t number(int row) const { return *reinterpret_cast<const int32_t*>(text(row)); }
};

// Needs equal length as well as strncasecmp, so "pv_time" finds PV_Time but "PV_" and "PV_Time2"
// do not; -1 when no row matches.
int row_of(std::string_view key) {
  for (int i = 0; i < kMaxLines; ++i)
    if (key.size() == std::strlen(kRows[i].key) && ::strncasecmp(key.data(), kRows[i].key, key.size()) == 0) return i;
  return -1;
}

// Zero-fills the whole field before copying, so the text always ends in NUL and no old bytes
// remain; with size 8, "abcdefghij" is stored as "abcdefg".
void set_text(OptionSet& s, int row, std::string_view value) {
  char* field = s.text(row);
  const std::size_t n = std::min(value.size(), kRows[row].size - 1);
  std::memset(field, 0, kRows[row].size);
  std::memcpy(field, value.data(), n);
}

// Each row starts flagged as defaulted; fields not set below stay zero from rec{}, so
// SecureLogBakDir and the mail and SMS texts default to empty.
OptionSet default_options() {
  OptionSet d;
  for (int& f : d.defaulted) f = 1;
  OptRecord& o = d.rec;
  set_text(d, 0, agent_config().kv_root + "/logs");
  o.SecureLogSize = 10;
  o.SecureLogFileCount = 5;
  o.AuditTrailAlert = 'Y';
  o.ModulePending = 'N';
  o.PV_Enable = 'N';
  o.PV_Time = 60;
  o.PV_Count = 5;
  o.PV_ProcessKill = 'Y';
  o.MailEnable = 'Y';
  o.ClearAllLog = 'N';
  o.CurrentFileRate = 100;
  o.BackupAndClear = 'Y';
  o.SmsEnable = 'N';
  return d;
}

// Digits with an optional leading '-'.
bool is_signed_number(std::string_view v) {
  // At most 10 digits after the sign, so atoll cannot overflow; "-12" passes, while "", "-", "12a"
  // and "12345678901" fail.
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  if (v.empty() || v.size() > 10) return false;
  for (char ch : v)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Every kNumber row not named above falls to the last bound, and in kRows that is only
// CurrentFileRate; a PV_Count of 1 fails, so that row keeps its default of 5.
bool in_range(int row, long long v) {
  const std::string_view key = kRows[row].key;
  if (key == "SecureLogSize") return v >= 1 && v <= 100;
  if (key == "SecureLogFileCount") return v >= 1 && v <= 10;
  if (key == "PV_Time") return v >= 10 && v <= INT32_MAX;
  if (key == "PV_Count") return v >= 2 && v <= 20;
  return v >= 1 && v <= 100;  // CurrentFileRate
}

// True only for a one-character value equal to upper or its lower case: "y" and "Y" match 'Y',
// "yes" does not.
bool letter_is(const char* v, char upper) {
  return v[0] != '\0' && v[1] == '\0' && (v[0] == upper || v[0] == upper - 'A' + 'a');
}

// The letter a present value gives; what the library's reader makes of it,
// with the agent's own rules for ModulePending and SmsEnable.
char letter_of(int row, const char* v) {
  // ModulePending gives X or Y, else N; ClearAllLog gives Y, else N; every other letter row gives
  // N only for a lone n or N, so "no" becomes 'Y'.
  const std::string_view key = kRows[row].key;
  if (key == "ModulePending") return letter_is(v, 'X') ? 'X' : letter_is(v, 'Y') ? 'Y' : 'N';
  if (key == "ClearAllLog") return letter_is(v, 'Y') ? 'Y' : 'N';
  return letter_is(v, 'N') ? 'N' : 'Y';
}

// Frees the key reader's table on every return out of load_kvopt_conf once reza_load has
// succeeded.
struct KeyTable {
  ~KeyTable() { reza_free(); }
};

std::string kvopt_path() { return conf_file_path(kKvoptFileName); }

// The agent's reader of kvopt.conf: no key is required; what is missing or
// invalid takes its default and counts as defaulted.
std::optional<OptionSet> load_kvopt_conf() {
  // nullopt only when the file cannot be loaded; any single bad or missing key just keeps its
  // default.
  OptionSet s = default_options();
  const std::string path = kvopt_path();
  if (reza_load(path.c_str()) != 1) return std::nullopt;
  KeyTable release;
  for (int row = 0; row < kMaxLines; ++row) {
    char value[kKvRootSize] = {};
    const bool present = reza_get(kRows[row].key, value) == 1;
    switch (kRows[row].type) {
      case OptType::kText:
        // Strips only one trailing slash: "/a/" becomes "/a", "/a//" becomes "/a/" and "/" becomes
        // empty.
        if (row <= 1) {  // the two directories: empty when missing, never defaulted
          const std::size_t len = std::strlen(value);
          if (len > 0 && value[len - 1] == '/') value[len - 1] = '\0';
          set_text(s, row, present ? value : "");
          s.defaulted[row] = 0;
        } else if (present) {
          set_text(s, row, value);
          s.defaulted[row] = 0;
        }
        break;
      case OptType::kNumber:
        // A value with other characters or outside in_range keeps the default and the flag of 1; a
        // SecureLogSize of "0" leaves 10.
        if (present && is_signed_number(value) && in_range(row, std::atoll(value))) {
          s.number(row) = static_cast<int32_t>(std::atoll(value));
          s.defaulted[row] = 0;
        }
        break;
      case OptType::kLetter:
        // Any present letter value is taken through letter_of, so a letter row never falls back to
        // its default once the key exists.
        if (present) {
          s.letter(row) = letter_of(row, value);
          s.defaulted[row] = 0;
        }
        break;
    }
  }
  return s;
}

// Builds "key|value|defaulted\n", e.g. "PV_Time|60|1\n" from the defaults; output longer than the
// buffer is cut by snprintf.
std::string option_line(const OptionSet& s, int row) {
  char line[1400];
  const OptRow& r = kRows[row];
  if (r.type == OptType::kText)
    std::snprintf(line, sizeof line, "%s|%s|%d\n", r.key, row_field(s.text(row)).c_str(), s.defaulted[row]);
  else if (r.type == OptType::kLetter)
    std::snprintf(line, sizeof line, "%s|%c|%d\n", r.key, *s.text(row), s.defaulted[row]);
  else
    std::snprintf(line, sizeof line, "%s|%d|%d\n", r.key, s.number(row), s.defaulted[row]);
  return line;
}

// flag other than 0 asks for the row's default value instead of the value on the line.
struct OptLine {
  std::string key;
  std::string value;
  long long flag = 0;
};

// Request lines "key|value|flag\n", 1 to 19 of them; nullopt when malformed.
std::optional<std::vector<OptLine>> parse_securelog_opt_lines(std::string_view payload) {
  std::vector<OptLine> lines;
  std::size_t newlines = 0;
  for (char ch : payload) newlines += ch == '\n';
  // The newline count sets the number of lines taken, so text after the last newline is ignored.
  if (newlines < 1 || newlines > kMaxLines) return std::nullopt;
  std::size_t at = 0;
  for (std::size_t n = 0; n < newlines; ++n) {
    const std::size_t end = payload.find('\n', at);
    const std::string_view line = payload.substr(at, end - at);
    at = end + 1;
    const std::size_t bar1 = line.find('|');
    // A line needs at least two bars; without a first bar bar2 is npos as well and the line is
    // refused.
    const std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : line.find('|', bar1 + 1);
    if (bar2 == std::string_view::npos) return std::nullopt;
    const std::size_t bar3 = line.find('|', bar2 + 1);
    OptLine l;
    l.key = line.substr(0, bar1);
    l.value = line.substr(bar1 + 1, bar2 - bar1 - 1);
    // The flag runs from the second bar to a third bar or the line end; anything after a third bar
    // is ignored, so "PV_Time|30|0|x" gives flag 0.
    const std::string_view flag = line.substr(bar2 + 1, bar3 == std::string_view::npos ? bar3 : bar3 - bar2 - 1);
    // An empty key or a NUL anywhere in the line refuses the whole request; "PV_Time|30\n" is
    // refused as it has one bar.
    if (l.key.empty() || holds_nul(line)) return std::nullopt;
    if (!flag.empty()) {
      if (!is_signed_number(flag)) return std::nullopt;
      l.flag = std::atoll(std::string(flag).c_str());
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

// The whole payload: a NUL inside makes a request line malformed instead
// of silently ending the request there.
// A first byte 0 is an empty request.
std::string_view payload_of(const CommandPacket& p) { return p.data[0] == '\0' ? std::string_view{} : received_text(p); }

bool is_all_request(const std::vector<OptLine>& lines) {
  // Exactly one line whose key is ALL in any case; "ALL||1\n" parses with an empty value and flag
  // 1.
  return lines.size() == 1 && ::strcasecmp(lines[0].key.c_str(), "ALL") == 0;
}

// The option rows as lines in fragments, then FIN.
int send_option_rows(Connection& c, int id, const std::vector<std::string>& lines) {
  // Returns 0 at the first line that cannot be added, and 1 only when the closing FIN is sent.
  ReplyStream reply(c, id, {.stop_ends = false, .ack_text_period = false});
  for (const std::string& line : lines) {
    if (reply.add(line) != 1) return 0;
  }
  return reply.finish() == 1 ? 1 : 0;
}

// Returns result unchanged so callers can return this call directly.
int reply_reason(Connection& c, const char* tag, LogLevel level, int result, int title, ReplyText reason) {
  const ReplyText t = message_reply(title);
  agent_log(tag, level, "%s - %s.", t.en, reason.en);
  send_message(c, "%s\n - %s.", t.local, reason.local);
  return result;
}

// SIGHUP to the listener and the session children that hold SecureLog
// options: only processes the agent started are signalled, whatever the
// shared table says.
void signal_option_reload() {
  // The start ticks are taken with the slots so each pid is checked against the process that held
  // the slot.
  std::array<SlotStarts, kSessionSlots> starts;
  const auto slots = session_snapshot(&starts);
  // Checked as it is signalled: the table's pid may be another's by now.
  const auto hup_child = [](int32_t pid, uint64_t start_ticks) {
    // Pids of 3 and below are never signalled.
    if (pid <= 3) return;
    ProcessProof proof;
    proof.start_ticks = start_ticks;
    proof.holds = [](pid_t p) { return is_agent_session_child(p) == 1; };
    (void)signal_proven(pid, SIGHUP, proof);  // a reload request: one gone needs none
  };
  // This session's own rt_pid is signalled first, outside the loop below.
  const int own = own_session_slot();
  if (own >= 0 && static_cast<std::size_t>(own) < slots.size())
    hup_child(slots[static_cast<std::size_t>(own)].rt_pid, starts[static_cast<std::size_t>(own)].rt);
  const pid_t listener = ::getppid();
  // The parent is signalled only when no daemon pid is recorded or it is that pid.
  if (listener > 3 && (agent_state().daemon_pid <= 1 || listener == agent_state().daemon_pid))
    (void)kill_process(listener, SIGHUP);  // a reload request: one gone needs none
  // Only slots 1 to 9 flagged kSlotLogView are signalled, both their session and rt processes;
  // slot 0 is never in this loop.
  for (std::size_t i = 1; i <= 9 && i < slots.size(); ++i) {
    if ((slots[i].flags & kSlotLogView) == 0) continue;
    hup_child(slots[i].session_pid, starts[i].session);
    hup_child(slots[i].rt_pid, starts[i].rt);
  }
}

// Looks at the first char only; an empty path gives false.
bool is_absolute(const char* path) { return path[0] == '/'; }

}  // namespace

// 0 when the pid file is not a regular file, holds no pid above 0, or names a process that does
// not hold it, so a stale pid is never returned.
pid_t get_kvlogd_pid() {
  const std::string path = logd_pid_path();
  if (stat_is_regular(path.c_str()) != 1) return 0;
  const pid_t pid = read_pid_file(path);
  if (pid <= 0) return 0;
  return logd_holds_pid_file(pid) == 1 ? pid : 0;
}

// Three request forms: an empty payload sends every current row; a lone ALL line with flag other
// than -1 sends every row; any other request sends one row per known key. Read failure returns -1,
// a malformed request 0.
int do_get_kvopt_conf(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_KVOPT_CONF";
  const std::string_view payload = payload_of(packet);
  const auto read_failure = [&] {
    return reply_failure(c, kTag, LogLevel::Error, -1, "%s.", message_reply(kMsgGetFailed));
  };
  std::vector<std::string> out;
  if (payload.empty()) {
    const auto cur = load_kvopt_conf();
    if (!cur) return read_failure();
    for (int row = 0; row < kMaxLines; ++row) out.push_back(option_line(*cur, row));
    return send_option_rows(c, packet.cmd_id, out);
  }
  const auto lines = parse_securelog_opt_lines(payload);
  if (!lines) return reply_reason(c, kTag, LogLevel::Debug, 0, kMsgGetTitle, agent_error_reply(kErrBadRequest));
  if (is_all_request(*lines) && (*lines)[0].flag != -1) {
    // "ALL||1\n" sends all defaults with flag 1 on every line; "ALL||0\n" sends the file's values.
    std::optional<OptionSet> set = (*lines)[0].flag != 0 ? std::optional(default_options()) : load_kvopt_conf();
    if (!set) return read_failure();
    for (int row = 0; row < kMaxLines; ++row) out.push_back(option_line(*set, row));
    return send_option_rows(c, packet.cmd_id, out);
  }
  const auto cur = load_kvopt_conf();
  if (!cur) return read_failure();
  const OptionSet def = default_options();
  // "PV_Time||1\nfoo||0\n" sends only the default PV_Time row; unknown keys, and "ALL||-1", add no
  // line, so only FIN is sent for them.
  for (const OptLine& l : *lines) {
    const int row = row_of(l.key);
    if (row >= 0) out.push_back(option_line(l.flag != 0 ? def : *cur, row));
  }
  return send_option_rows(c, packet.cmd_id, out);
}

// Lines are applied in order onto the current options and every one is checked before the single
// write; any refusal returns 0 with the file untouched.
int do_set_kvopt_conf(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "SET_KVOPT_CONF";
  constexpr const char* kApplyTag = "SET_KVOPT_CFG";
  const std::string_view payload = payload_of(packet);
  if (packet.length <= 0 || payload.empty())
    return reply_reason(c, kTag, LogLevel::Debug, 0, kMsgSetTitle, agent_error_reply(kErrEmpty));
  const auto lines = parse_securelog_opt_lines(payload);
  if (!lines) return reply_reason(c, kTag, LogLevel::Debug, 0, kMsgSetTitle, agent_error_reply(kErrBadRequest));
  // One writer at a time from the read to the rename: a change made by
  // another session or tool meanwhile is never written over.
  std::optional<PfListLock> lock;
  lock.emplace(kvopt_path());
  // A lock that is not held is answered like a failed read, with -1.
  auto cur = lock->held() ? load_kvopt_conf() : std::nullopt;
  if (!cur) return reply_reason(c, kTag, LogLevel::Debug, -1, kMsgSetTitle, message_reply(kMsgGetFailed));
  const OptionSet def = default_options();
  const ReplyText title = message_reply(kMsgSetTitle);
  // A value kvopt.conf cannot hold as sent is refused like one the library's
  // check refuses: nothing is written.
  const auto refuse_save = [&] {
    agent_log(kApplyTag, LogLevel::Debug, "%s - Fail to save Configuration file.", title.en);
    send_message(c, "%s\n - Fail to save Configuration file.", title.local);
    return 0;
  };

  // The request's own switch of a text pair that must not be empty.
  const auto switched_on = [&](const char* key) {
    // Looks at the request's own MailEnable or SmsEnable line, not the file's, and the first such
    // line wins; only "Y" or "y" counts.
    for (const OptLine& l : *lines)
      if (::strcasecmp(l.key.c_str(), key) == 0) return l.value == "Y" || l.value == "y";
    return false;
  };
  for (const OptLine& l : *lines) {
    const int row = row_of(l.key);
    if (row < 0) {
      agent_log(kApplyTag, LogLevel::Debug, "%s - SecureLog Configuration Key '%s' is not found.", title.en,
                l.key.c_str());
      send_message(c, "%s - SecureLog Configuration Key '%s' is not found.", title.local, l.key.c_str());
      return 0;
    }
    const OptRow& r = kRows[row];
    // A non-zero flag copies the whole default field and ignores the line's value.
    if (l.flag != 0) {
      std::memcpy(cur->text(row), def.text(row), r.size);
      continue;
    }
    const std::string_view key = r.key;
    const bool required = ((key == "MailServer" || key == "MailAddress") && switched_on("MailEnable")) ||
                          ((key == "SmsServer" || key == "SmsTel") && switched_on("SmsEnable"));
    // A letter or number without a value cannot be taken either.
    if (l.value.empty() && (required || r.type != OptType::kText)) {
      agent_log(kApplyTag, LogLevel::Debug, "%s - SecureLog Configuration Key '%s' is empty.", title.en, r.key);
      send_message(c, "%s\n - SecureLog Configuration Key '%s' is empty.", title.local, r.key);
      return 0;
    }
    switch (r.type) {
      case OptType::kText:
        // A text that does not fit with its NUL is refused, not cut.
        if (l.value.size() >= r.size) {
          agent_log(kApplyTag, LogLevel::Debug, "%s - SecureLog Configuration value is too long. [%s = %s]",
                    title.en, r.key, l.value.c_str());
          send_message(c, "%s\n - SecureLog Configuration value is too long. [%s = %s]", title.local, r.key,
                       l.value.c_str());
          return 0;
        }
        set_text(*cur, row, l.value);
        break;
      case OptType::kLetter:
        // One letter: "Nonsense" is not taken as 'N'.
        if (l.value.size() != 1) return refuse_save();
        // Stored as sent, so a lone 'n' stays lower case here; the letter check is left to
        // kvopt_write.
        cur->letter(row) = l.value[0];
        break;
      case OptType::kNumber: {
        // The number is stored if whole_int32 parses it; its range is left to kvopt_write.
        const std::optional<int32_t> n = whole_int32(l.value);
        if (!n) return refuse_save();
        cur->number(row) = *n;
        break;
      }
    }
  }
  // The library checks ranges and letters before it writes anything.
  const std::string path = kvopt_path();
  if (kvopt_write(path.c_str(), &cur->rec) != 0) return refuse_save();
  // Released once the file is written, so the reload and signals below run without the lock.
  lock.reset();
  // Each reload outcome is only logged; the reply does not depend on it.
  const int reloaded = reload_securelog_options();
  if (reloaded == 1)
    agent_log("PROCESS_RTSVR", LogLevel::Debug, "SecureLog option is successfully initialized.");
  else if (reloaded == 0)
    agent_log("PROCESS_RTSVR", LogLevel::Debug, "Fail to initialize SecureLog option.");
  else
    agent_log("PROCESS_RTSVR", LogLevel::Error,
              "Fail to initialize SecureLog option. Fail to read secrelog option configuration file. [Errno = %d].",
              errno);
  agent_log(kApplyTag, LogLevel::Info, "SecureLog Option Configuration is successfully changed.");
  signal_option_reload();

  const pid_t logd = get_kvlogd_pid();
  // The file is already written at this point; a missing or unsignalled log daemon only turns the
  // reply into a failure message.
  if (logd <= 0) {
    const ReplyText t = message_reply(kMsgLogdTitle);
    agent_log(kApplyTag, LogLevel::Error, "%s - Fail to get pid of Kvlogd.", t.en);
    send_message(c, "%s - Fail to get pid of Kvlogd.", t.local);
    return 0;
  }
  if (signal_kvlogd(logd, SIGHUP) != 1) {
    const int e = errno;
    return reply_failure(c, kApplyTag, LogLevel::Error, 0, "%s [errno = %d].", message_reply(kMsgLogdFailed), e);
  }
  send_fin(c);
  return 1;
}

int do_get_securelog_size(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_AUDITLOG_SIZE";
  const auto cur = load_kvopt_conf();
  if (!cur) return reply_reason(c, kTag, LogLevel::Debug, -1, kMsgSizeTitle, message_reply(kMsgGetFailed));
  // The total is sent as decimal text; a negative total means it could not be measured and gives
  // 0.
  const int64_t total = securelog_total_size(cur->rec.SecureLogDir, cur->rec.SecureLogFileCount);
  if (total < 0) {
    const ReplyText t = message_reply(kMsgSizeTitle);
    agent_log(kTag, LogLevel::Debug, "%s - Fail to get current SecureLog size.", t.en);
    send_message(c, "%s\n - Fail to get current SecureLog size.", t.local);
    return 0;
  }
  const std::string text = std::to_string(total);
  const int sent = reply_single(c, packet.cmd_id, text);
  return sent == 1 ? 1 : 0;
}

// Takes the directories and file count from the defaults for "ALL||1", else from the file, with
// SecureLogDir and SecureLogBakDir lines able to replace the two directories; the file count is
// never taken from the request.
int do_backup_securelog(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "BACKUP_AUDITLOG";
  const std::string_view payload = payload_of(packet);
  std::string dir, bakdir;
  int count = 0;
  std::optional<std::vector<OptLine>> lines;
  if (!payload.empty()) {
    lines = parse_securelog_opt_lines(payload);
    if (!lines) return reply_reason(c, kTag, LogLevel::Debug, 0, kMsgBackupTitle, agent_error_reply(kErrBadRequest));
  }
  const OptionSet def = default_options();
  // The default backup directory is empty, so "ALL||1" always stops below with the SecureLog
  // Backup full-path message and -1.
  if (lines && is_all_request(*lines) && (*lines)[0].flag == 1) {
    dir = def.rec.SecureLogDir;
    bakdir = def.rec.SecureLogBakDir;
    count = def.rec.SecureLogFileCount;
  } else {
    const auto cur = load_kvopt_conf();
    if (!cur) return reply_reason(c, kTag, LogLevel::Debug, 0, kMsgBackupTitle, message_reply(kMsgGetFailed));
    dir = cur->rec.SecureLogDir;
    bakdir = cur->rec.SecureLogBakDir;
    count = cur->rec.SecureLogFileCount;
    if (lines && !(is_all_request(*lines) && (*lines)[0].flag == 0)) {
      for (const OptLine& l : *lines) {
        // Keys are matched with == here, so only the exact case is taken; other keys are ignored.
        std::string* target = l.key == "SecureLogDir" ? &dir : l.key == "SecureLogBakDir" ? &bakdir : nullptr;
        if (target == nullptr) continue;
        const int row = l.key == "SecureLogDir" ? 0 : 1;
        *target = !l.value.empty() ? l.value : l.flag != 0 ? def.text(row) : cur->text(row);
      }
    }
  }
  const ReplyText title = message_reply(kMsgBackupTitle);
  const ReplyText full = message_reply(kMsgFullPath);
  // Both directories must begin with '/', else the reply names the one that does not and -1 is
  // returned.
  if (!is_absolute(dir.c_str())) {
    agent_log(kTag, LogLevel::Debug, "%s - SecureLog %s.", title.en, full.en);
    send_message(c, "%s\n - SecureLog %s.", title.local, full.local);
    return -1;
  }
  if (!is_absolute(bakdir.c_str())) {
    agent_log(kTag, LogLevel::Debug, "%s - SecureLog Backup %s.", title.en, full.en);
    send_message(c, "%s\n - SecureLog Backup %s.", title.local, full.local);
    return -1;
  }
  if (securelog_backup(dir.c_str(), bakdir.c_str(), count) != 0) {
    const int e = errno;
    return reply_failure(c, kTag, LogLevel::Error, -1, "%s [errno = %d].", message_reply(kMsgBackupFailed), e);
  }
  return reply_done(c, kTag, "Backup of all Secure Logs is successfully done to [%s].", bakdir.c_str());
}

int do_init_securelog(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "INIT_AUDITLOG";
  const std::string_view payload = payload_of(packet);
  int ratio = 0;
  if (!payload.empty()) {
    // The ratio must be 0 to 100; "-5" and "abc" both give v below 0 and are refused, and an empty
    // payload means 0.
    const long long v = is_signed_number(payload) ? std::atoll(std::string(payload).c_str()) : -1;
    if (v < 0 || v > 100) {
      const ReplyText t = message_reply(kMsgInitTitle);
      agent_log(kTag, LogLevel::Debug, "%s - Invalid Initializing Ratio.", t.en);
      send_message(c, "%s\n - Invalid Initializing Ratio.", t.local);
      return 0;
    }
    ratio = static_cast<int>(v);
  }
  const auto cur = load_kvopt_conf();
  if (!cur) return reply_reason(c, kTag, LogLevel::Debug, 0, kMsgInitTitle, message_reply(kMsgGetFailed));
  const OptRecord& o = cur->rec;
  // Nothing is cleared without a backup in a directory the options name.
  const ReplyText title = message_reply(kMsgInitTitle);
  const ReplyText full = message_reply(kMsgFullPath);
  if (!is_absolute(o.SecureLogDir)) {
    agent_log(kTag, LogLevel::Debug, "%s - SecureLog %s.", title.en, full.en);
    send_message(c, "%s\n - SecureLog %s.", title.local, full.local);
    return -1;
  }
  // No backup directory (the default) puts the dated backup under "/".
  const bool bak_default = o.SecureLogBakDir[0] == '\0';
  if (!bak_default && !is_absolute(o.SecureLogBakDir)) {
    agent_log(kTag, LogLevel::Debug, "%s - SecureLog Backup %s.", title.en, full.en);
    send_message(c, "%s\n - SecureLog Backup %s.", title.local, full.local);
    return -1;
  }
  const std::string bakdir = bak_default ? host_path("/") : std::string(o.SecureLogBakDir);
  // Backup and clear in one hold of the SecureLog lock: every file the
  // clear removes is in the backup, and nothing is written in between.
  // A backup of the same second exists: the next second gives a fresh one.
  const auto backup_and_clear = [&](bool* backed_up) {
    // SecureLogSize is multiplied as int64_t, so the default 10 passes 1000000.
    return securelog_backup_and_clear(o.SecureLogDir, bakdir.c_str(), o.SecureLogFileCount,
                                      static_cast<int64_t>(o.SecureLogSize) * 100000, ratio, backed_up);
  };
  bool backed_up = false;
  int done = backup_and_clear(&backed_up);
  // Retries only while nothing was backed up and errno is EEXIST, at most 5 more calls 250 ms
  // apart, so the last try is about 1.25 s after the first.
  for (int tries = 0; done != 0 && !backed_up && errno == EEXIST && tries < 5; ++tries) {
    const timespec pause{0, 250 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    done = backup_and_clear(&backed_up);
  }
  // No backup means nothing was cleared, so the backup failure message is sent.
  if (!backed_up) {
    const int e = errno;
    return reply_failure(c, kTag, LogLevel::Error, -1, "%s [errno = %d].", message_reply(kMsgBackupFailed), e);
  }
  // Kept before agent_log, which could change errno, for the clear-failure reply below.
  const int e = errno;
  agent_log(kTag, LogLevel::Debug, "SecureLog backup is successfully done. [Backup Dir = %s]",
            bak_default ? "/" : o.SecureLogBakDir);
  // The backup exists but the clear failed: the init failure message carries the kept errno.
  if (done != 0)
    return reply_failure(c, kTag, LogLevel::Error, -1, "%s [errno = %d].", message_reply(kMsgInitFailed), e);
  return reply_done(c, kTag, "Secure Log Files are backup-ed and cleared with ratio [%d%%].", ratio);
}

}  // namespace kv
