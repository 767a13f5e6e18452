/*
 * Serves console commands that stream log queries, reports and system information from external
 * tools, change the su permit list through a list tool, and list open files by process, port or
 * address. Each handler logs the request and looks up the tool for its command id with
 * tool_command or tool_argv. It replies with a refusal when the tool is missing or the request is
 * malformed. Otherwise it appends the request's words as arguments and runs the tool, either
 * streaming its output to the connection (run_tool_stream) or to completion (run_tool). A run
 * result of 1 is success, -1 is a failure whose reason is in errno, and any other value is a
 * failure with no reason. The log column table is also served as text that describes each log's
 * columns in English or Korean.
 */
#include "admin/logquery_cmds.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "admin/reply.h"
#include "admin/toolcmd.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/connacl.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "kv/errors.h"
#include "kv/euckr.h"

namespace kv {
namespace {

// Message numbers that give the titles of failure texts, passed to message_text_en,
// message_text_session and reply_dash.
constexpr int kMsgRtulistGetFailed = 10077;
constexpr int kMsgRtulistAddFailed = 10078;
constexpr int kMsgRtulistDelFailed = 10079;
constexpr int kMsgRtulistDelAllFailed = 10080;
constexpr int kMsgRtulistModFailed = 10081;
constexpr int kMsgLsofProcRefused = 10247;
constexpr int kMsgLsofProcFailed = 10248;
constexpr int kMsgLsofPortRefused = 10249;
constexpr int kMsgLsofPortFailed = 10250;
constexpr int kMsgLsofAddrRefused = 10251;
constexpr int kMsgLsofAddrFailed = 10252;


// ---- the log column table ---------------------------------------------------

struct LogCommandInfo {
  // The same id as the matching entry of kLogQueries, so the console can tie a column layout to a
  // query command.
  int32_t id;
  int32_t width;
  // How many of the five name and width slots are used; log_command_list_text reads only the first
  // `columns` of them.
  int32_t columns;
  // Zero in every row, and sent as it is.
  int32_t reserved;
  const char* title;
  std::array<const char*, 5> names_en;
  std::array<const char*, 5> names_ko;
  std::array<int, 5> widths_en;
  std::array<int, 5> widths_ko;
};

// A row with fewer than five names leaves the unused array slots null or zero, so `columns` must
// match the number of names given. Only row 208 has different widths for the two languages (Host
// 20 in English, 32 in Korean). Queries 210, 212 and 213 have no row here.
constexpr LogCommandInfo kLogCommands[] = {
    {206, 84, 4, 0, "Current Login User", {"User Name", "Terminal", "Date", "Host"},
     {"사용자", "터미널", "날짜", "호스트"}, {16, 16, 24, 32}, {16, 16, 24, 32}},
    {207, 64, 3, 0, "Login Failed Log", {"Date", "Login Name", "Terminal"}, {"날짜", "사용자", "터미널"},
     {24, 32, 20}, {24, 32, 20}},
    {208, 108, 5, 0, "Login History", {"User Name", "Terminal", "Login Time", "Logout Time", "Host"},
     {"사용자", "터미널", "로그인시간", "로그아웃시간", "호스트"}, {16, 16, 24, 24, 20}, {16, 16, 24, 24, 32}},
    {209, 84, 4, 0, "Last Login Log", {"User Name", "Terminal", "Date", "Host"}, {"사용자", "터미널", "날짜", "호스트"},
     {16, 16, 24, 32}, {16, 16, 24, 32}},
    {211, 596, 4, 0, "System Log", {"Date", "Host", "Application", "Messages"}, {"날짜", "호스트", "데몬", "메시지"},
     {24, 12, 20, 512}, {24, 12, 20, 512}},
};

// Each row, including its newline, is cut to at most this many bytes.
constexpr std::size_t kLogCommandRowMax = 511;

}  // namespace

// Returns the row count and a newline, then one line per row. Each line has six numbers, each
// followed by '\b' (id, width, columns, reserved, 0, 0), then the title, a tab, and the columns
// separated by '\r' as "name;width". For example, the English form of row 207 is
// "207\b64\b3\b0\b0\b0\bLogin Failed Log\tDate;24\rLogin Name;32\rTerminal;20\n", after the first
// line "5\n".
std::string log_command_list_text(int language) {
  const bool korean = language == kLangKorean;
  std::string text = std::to_string(std::size(kLogCommands)) + "\n";
  for (const LogCommandInfo& row : kLogCommands) {
    std::string line;
    for (int v : {row.id, row.width, row.columns, row.reserved, 0, 0}) line += std::to_string(v) + '\b';
    line += row.title;
    line += '\t';
    for (int i = 0; i < row.columns; ++i) {
      if (i > 0) line += '\r';
      // Korean names are passed through euckr_text, and English names are used as they stand.
      line += korean ? euckr_text(row.names_ko[i]) : row.names_en[i];
      line += ';' + std::to_string(korean ? row.widths_ko[i] : row.widths_en[i]);
    }
    line += '\n';
    if (line.size() > kLogCommandRowMax) line.resize(kLogCommandRowMax);
    text += line;
  }
  return text;
}

int do_get_logcmd(Connection& c, CommandPacket& packet, SessionContext&) {
  // The whole table goes in one reply, in the session's language. A negative send result is only
  // logged and is returned to the caller.
  const int r = reply_single(c, packet.cmd_id, log_command_list_text(session_language()));
  if (r < 0) agent_log("GET_LOGCMD", LogLevel::Debug, "Fail to send Log Command Information.");
  return r;
}

// ---- log queries and reports ------------------------------------------------

namespace {

// One streamed command: `id` is matched against the packet's cmd_id, `tag` is the log tag, and
// `what` is put into the log lines.
struct StreamQuery {
  int id;
  const char* tag;
  const char* what;
};

// Command ids 206 to 213; an id not listed here is answered as an unknown command.
constexpr StreamQuery kLogQueries[] = {
    {206, "GET_LOGINNOW", "current Login User Lists"},
    {207, "GET_FAILEDLOGINS", "Login Failure Logs"},
    {208, "GET_LOGINTRAIL", "logs of User's Login History"},
    {209, "GET_LASTLOG", "Last Login Time of each user"},
    {210, "GET_SULOG", "Sulog"},
    {211, "GET_SYSLOG", "Syslog"},
    {212, "GET_LASTCMD", "User typed Command Logs"},
    {213, "GET_SECURELOG", "Secure Logs"},
};

// There is no 325 among the report ids, so that command is answered as unknown.
constexpr StreamQuery kReports[] = {
    {321, "REP_LOGIN_LSU", "Report for Login Success Statistics of Each User"},
    {322, "REP_LOGIN_LSH", "Report for Login Success Statistics of Each Host"},
    {323, "REP_LOGIN_LF", "Report for Login Fail Statistics"},
    {324, "REP_LOGIN_SU", "Report for SU Command Use Statistics "},
    {326, "REP_SEC_VIOLATION", "Report for Security Violation Statistics"},
};

// What differs between the log queries and the reports: their log lines.
struct StreamWording {
  // Reports use "GET_REPORT" as the tag of the missing-tool refusal, while log queries use their
  // own tag.
  const char* missing_tag;  // nullptr: the command's own tag
  const char* request;      // "... %s : %s." / "... %s."
  const char* request_bare;
  const char* failed;
  const char* failed_bare;
};

constexpr StreamWording kLogWording{nullptr, "Request for getting %s : %s.", "Request for getting %s.",
                                    "Fail to get %s : %s.", "Fail to get %s."};
constexpr StreamWording kReportWording{"GET_REPORT", "Request %s : %s.", "Request %s.", "Failed to get %s : %s.",
                                       "Failed to get %s."};

// A linear search that returns the first entry with that id, or nullptr when none matches.
template <std::size_t N>
const StreamQuery* find_query(const StreamQuery (&table)[N], int id) {
  for (const StreamQuery& q : table)
    if (q.id == id) return &q;
  return nullptr;
}

// A request whose words a NUL would cut: the runner's failure reply, and
// the tool never runs (an empty request would ask for everything).
int refuse_cut_words(Connection& c, const char* tag) {
  // The reply joins the exec-failed message text and the bad-request-format error text.
  return reply_failure(c, tag, LogLevel::Debug, -1, "%s : %s", message_reply(msg::kExecFailed),
                       agent_error_reply(static_cast<int>(AgentError::kBadRequestFormat)));
}

// The tool's words, then the console's, streamed back.
int stream_query(Connection& c, const CommandPacket& packet, const StreamQuery& q, const StreamWording& w) {
  // The raw payload goes to the tool, and `shown`, its form from peer_text, goes only into log
  // lines.
  const std::string_view payload = payload_text(packet);
  const std::string shown = peer_text(payload);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The wording formats come from the tables and are not literals, hence the suppressed warning. A
  // request with payload uses the two-%s form, and an empty one uses the one-%s form.
  if (packet.length != 0)
    agent_log(q.tag, LogLevel::Debug, w.request, q.what, shown.c_str());
  else
    agent_log(q.tag, LogLevel::Debug, w.request_bare, q.what);
  // The NUL check comes before the tool lookup, so a request that would be cut never reaches the
  // tool, even when the tool exists.
  if (payload_holds_nul(packet)) return refuse_cut_words(c, q.tag);
  std::string cmdline;
  std::string missing;
  // A result of zero or less means no tool is set for this command, and `missing` then holds what
  // was not found.
  if (tool_command(packet.cmd_id, cmdline, missing) <= 0)
    return refuse_missing_tool(c, w.missing_tag != nullptr ? w.missing_tag : q.tag, LogLevel::Debug, 0, missing);
  // The runner splits the words into arguments; no shell sees them.
  append_tool_args(cmdline, payload);
  // A pattern from the console over whole log files may take long, never for ever.
  const int r = run_tool_stream(c, packet.cmd_id, cmdline, log_tool_deadline_ms());
  // errno is saved right after the run so the logging below cannot change the reason reported for
  // r == -1.
  const int err = errno;
  if (r == 1)
    agent_log(q.tag, LogLevel::Debug1, "Successfully sent %s.", q.what);
  else if (r == -1)
    agent_log(q.tag, LogLevel::Debug, w.failed, q.what, error_text_en(AgentCode(err)));
  else
    agent_log(q.tag, LogLevel::Debug, w.failed_bare, q.what);
#pragma GCC diagnostic pop
  return r;
}

// The runner's log lines after a stream: done, not started, or answered.
void log_stream_end(const char* tag, int r, int message, const std::string& done) {
  // errno is read on entry, so the run's errno must still be intact when this is called.
  const int err = errno;
  if (r == 1)
    agent_log(tag, LogLevel::Debug, "%s", done.c_str());
  else if (r == -1)
    agent_log(tag, LogLevel::Debug, "%s : %s.", message_text_en(message), error_text_en(AgentCode(err)));
  else
    agent_log(tag, LogLevel::Debug, "%s.", message_text_en(message));
}

}  // namespace

// An id missing from kLogQueries gets the unknown-command answer and returns 0 without running
// anything.
int do_get_logs(Connection& c, CommandPacket& packet, SessionContext&) {
  const StreamQuery* q = find_query(kLogQueries, packet.cmd_id);
  if (q == nullptr) {
    answer_unknown_command(c, packet.cmd_id);
    return 0;
  }
  return stream_query(c, packet, *q, kLogWording);
}

int do_get_report(Connection& c, CommandPacket& packet, SessionContext&) {
  const StreamQuery* q = find_query(kReports, packet.cmd_id);
  if (q == nullptr) {
    answer_unknown_command(c, packet.cmd_id);
    return 0;
  }
  return stream_query(c, packet, *q, kReportWording);
}

// The payload is the information class. After it come "-cfdir" and the conf/sysinfo path under
// kv_root, as given by tool_command_of. Unlike the log queries, this run is given no deadline.
int do_get_sysinfo(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_SYSINFO";
  const std::string_view payload = payload_text(packet);
  const std::string shown = peer_text(payload);
  agent_log(kTag, LogLevel::Debug, "Request for getting system information [class = %s].", shown.c_str());
  if (payload_holds_nul(packet)) return refuse_cut_words(c, kTag);
  std::string cmdline;
  std::string missing;
  if (tool_command(packet.cmd_id, cmdline, missing) <= 0)
    return refuse_missing_tool(c, kTag, LogLevel::Debug, 0, missing);
  append_tool_args(cmdline, payload);
  append_tool_args(cmdline, "-cfdir");
  append_tool_args(cmdline, tool_command_of(agent_config().kv_root + "/conf/sysinfo"));
  const int r = run_tool_stream(c, packet.cmd_id, cmdline);
  const int err = errno;
  if (r == 1)
    agent_log(kTag, LogLevel::Debug, "Successfully sent system information [class = %s].", shown.c_str());
  else if (r == -1)
    agent_log(kTag, LogLevel::Debug, "Failed to get system information [class = %s] : %s.", shown.c_str(),
              error_text_en(AgentCode(err)));
  else
    agent_log(kTag, LogLevel::Debug, "Failed to get system information [class = %s].", shown.c_str());
  return r;
}

// ---- the su permit list -----------------------------------------------------

namespace {

// The user name from byte `from` on: the received bytes, or "" (no valid
// name) when a NUL inside would cut it.
std::string su_name_of(const CommandPacket& packet, std::size_t from) {
  // A name that packet_text rejects becomes "", which valid_su_name refuses, so such a request
  // never reaches the tool.
  std::string_view s;
  return packet_text(packet, from, s) ? std::string(s) : std::string();
}

// A user name the list tool takes as one: letters, digits, '-', '.', '_',
// not empty and not starting with '-' (which the tool would read as an
// option).
bool valid_su_name(const char* name) { return name[0] != '\0' && name[0] != '-' && is_name_chars2(name) == 1; }

// The reply shows the name in its peer_text form.
int refuse_su_name(Connection& c, const char* tag, const std::string& shown) {
  return reply_failure(c, tag, LogLevel::Debug, 0, "Invalid User Name : %s.", shown.c_str());
}

// Any flag other than '1' counts as Disable.
const char* enable_word(char flag) { return flag == '1' ? "Enable" : "Disable"; }

// The failure reply of a list change the tool refused: the library text of
// its exit status, or the title alone when it did not exit.
int list_change_failed(Connection& c, int run, int status, int title) {
  // When the run result is 0, the reply is the title alone and the return is 0. Otherwise the
  // reply adds the reason from tool_failure_reason for the saved status, and the return is -1.
  if (run == 0) {
    send_message(c, "%s.", message_text_session(title));
    return 0;
  }
  const ReplyText reason = tool_failure_reason(status);
  send_message(c, "%s : %s.", message_text_session(title), reason.local);
  return -1;
}

// One su permit list change: the tool with its words after the table's.
struct SuChange {
  // The tool's own words from the table, followed by the words of the change.
  std::vector<std::string> argv;
  std::string missing;
  // tool_argv's result: greater than zero when the tool was found.
  int found = 0;
};

// The words are appended even when the tool is not found, so callers must check `found` before
// using argv.
SuChange su_change(int id, std::initializer_list<std::string_view> words) {
  SuChange ch;
  ch.found = tool_argv(id, ch.argv, ch.missing);
  for (std::string_view w : words) ch.argv.emplace_back(w);
  return ch;
}

}  // namespace

int do_get_rtulist(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_RTULIST";
  agent_log(kTag, LogLevel::Debug, "Request for getting restricted command list.");
  std::vector<std::string> argv;
  std::string missing;
  // The list is read with no words from the request.
  if (tool_argv(packet.cmd_id, argv, missing) <= 0) return refuse_missing_tool(c, kTag, LogLevel::Debug, 0, missing);
  const int r = run_tool_stream(c, packet.cmd_id, argv);
  log_stream_end(kTag, r, kMsgRtulistGetFailed, "Successfully sent restricted SU user list.");
  return r;
}

int do_add_rtulist(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "ADD_RTULIST";
  // Byte 0 is the enable flag and the name starts at byte 1. The flag appears only in the log line
  // and is not passed to the tool.
  const char flag = packet.data[0];
  const std::string named = su_name_of(packet, 1);
  const char* name = named.c_str();
  const std::string shown = peer_text(name);
  agent_log(kTag, LogLevel::Debug, "Request for adding a user into SU user list. [%s / %s]", shown.c_str(),
            enable_word(flag));
  // The tool lookup is checked before the name, so a missing tool is reported even when the name
  // is bad. tool_line_fits checks the whole argv, with the name included.
  SuChange ch = su_change(packet.cmd_id, {name});
  if (ch.found <= 0) return refuse_missing_tool(c, kTag, LogLevel::Debug, 0, ch.missing);
  if (!valid_su_name(name) || !tool_line_fits(ch.argv)) return refuse_su_name(c, kTag, shown);
  const int r = run_tool(ch.argv);
  if (r == 1) return reply_done(c, kTag, "User [%s] is added to SU-Enabled User List.", shown.c_str());
  // errno is taken as the tool's status before the log call. When r is 0, list_change_failed does
  // not use it.
  const int status = errno;
  agent_log(kTag, LogLevel::Error, "Fail to add a user '%s' to SU-Enabled List.", shown.c_str());
  return list_change_failed(c, r, status, kMsgRtulistAddFailed);
}

int do_del_rtulist(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_RTULIST";
  // Unlike add and modify, the request here is only the name, starting at byte 0.
  const std::string named = su_name_of(packet, 0);
  const char* name = named.c_str();
  const std::string shown = peer_text(name);
  agent_log(kTag, LogLevel::Debug, "Request for deleting user %s from SU user list.", shown.c_str());
  SuChange ch = su_change(packet.cmd_id, {name});
  // Here the missing-tool refusal is logged at Error level, where the other list commands use
  // Debug.
  if (ch.found <= 0) return refuse_missing_tool(c, kTag, LogLevel::Error, 0, ch.missing);
  if (!valid_su_name(name) || !tool_line_fits(ch.argv)) return refuse_su_name(c, kTag, shown);
  const int r = run_tool(ch.argv);
  if (r == 1) return reply_done(c, kTag, "A SU-Enable User [%s] is removed from List.", shown.c_str());
  const int status = errno;
  agent_log(kTag, LogLevel::Error, "Fail to remove a user '%s' from SU-Enabled List.", shown.c_str());
  return list_change_failed(c, r, status, kMsgRtulistDelFailed);
}

int do_del_rtulist_all(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_RTULIST_ALL";
  agent_log(kTag, LogLevel::Debug, "Request for deleting all user from SU user list.");
  SuChange ch = su_change(packet.cmd_id, {});
  // The missing-tool refusal uses the tag "DEL_RTULIST", not this command's own tag.
  if (ch.found <= 0) return refuse_missing_tool(c, "DEL_RTULIST", LogLevel::Debug, 0, ch.missing);
  const int r = run_tool(ch.argv);
  if (r == 1) return reply_done(c, kTag, "The SU-Enable User List makes empty.");
  // A status of 0 when r is 0 keeps the reason out of both the log line and the reply.
  const int status = r == 0 ? 0 : errno;
  if (r == 0)
    agent_log(kTag, LogLevel::Error, "%s", message_text_en(kMsgRtulistDelAllFailed));
  else
    agent_log(kTag, LogLevel::Error, "%s : [%d] %s", message_text_en(kMsgRtulistDelAllFailed),
              library_code_of_exit(status), tool_failure_reason(status).en);
  return list_change_failed(c, r, status, kMsgRtulistDelAllFailed);
}

int do_mod_rtulist(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "MOD_RTULIST";
  const char flag = packet.data[0];
  const std::string named = su_name_of(packet, 1);
  const char* name = named.c_str();
  const std::string shown = peer_text(name);
  const char* word = enable_word(flag);
  agent_log(kTag, LogLevel::Debug, "Request for modifying a user in SU user list. [%s / %s]", shown.c_str(), word);
  // The flag becomes the tool's "-f" value. For example, flag '1' for user "ops" adds the words
  // "ops", "-f", "Y".
  SuChange ch = su_change(packet.cmd_id, {name, "-f", flag == '1' ? "Y" : "N"});
  if (ch.found <= 0) return refuse_missing_tool(c, kTag, LogLevel::Debug, 0, ch.missing);
  if (!valid_su_name(name) || !tool_line_fits(ch.argv)) return refuse_su_name(c, kTag, shown);
  const int r = run_tool(ch.argv);
  if (r == 1) return reply_done(c, kTag, "Option for SU-Enable User [%s] is modified to [%s].", shown.c_str(), word);
  const int status = r == 0 ? 0 : errno;
  if (r == 0)
    agent_log(kTag, LogLevel::Debug, "%s [%s / %s].", message_text_en(kMsgRtulistModFailed), shown.c_str(), word);
  else
    agent_log(kTag, LogLevel::Debug, "%s [%s / %s] : %s.", message_text_en(kMsgRtulistModFailed), shown.c_str(), word,
              tool_failure_reason(status).en);
  return list_change_failed(c, r, status, kMsgRtulistModFailed);
}

// ---- open files -------------------------------------------------------------

namespace {

// The start every open-file query shares: its program found (argv), a
// request that is not empty, and the request's first line. False after
// the refusal.
bool lsof_request(Connection& c, const CommandPacket& packet, const char* tag, int title,
                  std::vector<std::string>& argv, std::string& line) {
  std::string missing;
  // When this fails, callers read an empty argv as the missing-tool case and return -1; they
  // return 0 for the other refusals.
  if (tool_argv(packet.cmd_id, argv, missing) <= 0) {
    refuse_missing_tool(c, tag, LogLevel::Debug, 0, missing);
    return false;
  }
  const std::string_view text = payload_text(packet);
  if (text.empty()) {
    reply_dash(c, tag, 0, title, AgentError::kRequestEmpty);
    return false;
  }
  // Only the first line of the request counts; with no newline, the whole payload is used.
  line.assign(text.substr(0, text.find('\n')));
  return true;
}

}  // namespace

int do_lsof_proc(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "LSOF_PROC";
  std::vector<std::string> argv;
  std::string text;
  if (!lsof_request(c, packet, kTag, kMsgLsofProcRefused, argv, text)) return argv.empty() ? -1 : 0;
  // The request is "<pid>:<name>". For example, with "1234:sshd", `name` becomes "sshd" and `text`
  // is cut to "1234".
  const char* name = cut_at_char(text.data(), ':');
  if (name == nullptr || name[0] == '\0')
    return reply_dash(c, kTag, 0, kMsgLsofProcRefused, AgentError::kInvalidInquiry);
  if (text[0] == '\0') return reply_dash(c, kTag, 0, kMsgLsofProcRefused, AgentError::kRequestEmpty);
  // strtol reads only leading digits, so "12ab" gives pid 12. The tool gets the number in its
  // canonical form.
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  argv.push_back(std::to_string(pid));
  const int r = run_tool_stream(c, packet.cmd_id, argv);
  char done[512];
  std::snprintf(done, sizeof done, "Opened files list of process [%s (%ld)] is successfully sent.",
                peer_text(name).c_str(), pid);
  log_stream_end(kTag, r, kMsgLsofProcFailed, done);
  return r;
}

int do_lsof_port(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "LSOF_PORT";
  std::vector<std::string> argv;
  std::string text;
  if (!lsof_request(c, packet, kTag, kMsgLsofPortRefused, argv, text)) return argv.empty() ? -1 : 0;
  const char* port_text = cut_at_char(text.data(), ':');
  // The protocol is compared without regard to case and is passed on as given. For example,
  // "TCP:080" becomes the word "TCP:80".
  const bool proto_ok = ::strcasecmp(text.c_str(), "tcp") == 0 || ::strcasecmp(text.c_str(), "udp") == 0;
  if (port_text == nullptr || port_text[0] == '\0' || !proto_ok)
    return reply_dash(c, kTag, 0, kMsgLsofPortRefused, AgentError::kBadRequestFormat);
  // A number past 32 bits is refused, never cut to another port.
  errno = 0;
  // On a 64-bit long, the INT_MIN and INT_MAX bounds catch values that strtol accepts but an int
  // cannot hold.
  const long wide = std::strtol(port_text, nullptr, 10);
  if (errno == ERANGE || wide < INT_MIN || wide > INT_MAX)
    return reply_dash(c, kTag, 0, kMsgLsofPortRefused, AgentError::kBadRequestFormat);
  const int port = static_cast<int>(wide);
  argv.push_back(std::string(text.c_str()) + ":" + std::to_string(port));
  const int r = run_tool_stream(c, packet.cmd_id, argv);
  char done[128];
  std::snprintf(done, sizeof done, "Opened file list for port  [%d (%s)] is successfully sent.", port, text.c_str());
  log_stream_end(kTag, r, kMsgLsofPortFailed, done);
  return r;
}

int do_lsof_addr(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "LSOF_ADDR";
  std::vector<std::string> argv;
  std::string addr;
  if (!lsof_request(c, packet, kTag, kMsgLsofAddrRefused, argv, addr)) return argv.empty() ? -1 : 0;
  // The first line can be empty even though the payload is not, for example when the payload
  // starts with '\n'.
  if (addr.empty()) return reply_dash(c, kTag, 0, kMsgLsofAddrRefused, AgentError::kBadRequestFormat);
  // The address reader stops at a blank; what follows it is no address.
  const bool one_word = addr.find_first_of(" \t\r\v\f") == std::string::npos;
  if (!one_word || (parse_ipv4(addr.c_str()) < 0 && addr != "255.255.255.255"))
    return reply_dash(c, kTag, 0, kMsgLsofAddrRefused, AgentError::kBadRequestFormat);
  argv.push_back("@" + addr);
  const int r = run_tool_stream(c, packet.cmd_id, argv);
  const std::string shown = peer_text(addr);
  // The success line shows the address in its peer_text form.
  log_stream_end(kTag, r, kMsgLsofAddrFailed,
                 "Opened file list for IP address [" + shown + "] is successfully sent.");
  return r;
}

}  // namespace kv
