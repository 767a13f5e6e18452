/*
 * Serves the console's allowed-command list commands: reading the list as colon-separated rows or
 * as a counted pipe-separated distribution, adding, modifying and deleting one entry, clearing the
 * list, and replacing it whole from a distribution upload. Each one-entry request goes through
 * parse_permit_record, then check_permitcmd_entry, then permit_entry before the kv/permitcmd call,
 * and a modify or delete first needs its path in the current list. Refusals are answered through
 * refuse_entry, which picks agent-error text for codes above 10000 and the kPermitErrors table
 * otherwise. The distribution builds a fresh list in memory, collects the lines that fail, and
 * hands the list to permitcmd_replace once.
 */
#include "policy/permitcmd_cmds.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/texthelp.h"
#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/euckr.h"
#include "kv/kmod.h"
#include "kv/mls_records.h"
#include "kv/permitcmd.h"
#include "kv/policy_list.h"
#include "kv/textutil.h"
#include "policy/frame.h"

namespace kv {
namespace {

// Message ids for message_reply and message_text_*. A refused title is used when the request
// itself is rejected, and a failed title when the list call returns an error.
constexpr int kMsgAddRefused = 10205;
constexpr int kMsgAddFailed = 10206;
constexpr int kMsgModRefused = 10207;
constexpr int kMsgModFailed = 10208;
constexpr int kMsgDelRefused = 10209;
constexpr int kMsgDelFailed = 10210;
constexpr int kMsgDelAllFailed = 10212;
constexpr int kMsgDpSetRefused = 10286;
constexpr int kMsgDpSetFailed = 10287;

// Capacity handed to format_line for one reply row, either a list row or a row of the
// distribution's failure list.
constexpr std::size_t kLineCap = 1024;

struct PermitErrorRow {
  int code;
  const char* en;
  const char* ko;
};

// Check codes with their English and Korean texts. The last row, with code 0, is the fallback that
// permitcmd_error_text returns for any code not found here.
constexpr PermitErrorRow kPermitErrors[] = {
    {kPcmdPathEmpty, "Command path is empty", "명령어 경로가 비어 있습니다"},
    {kPcmdPathRelative, "Command path is not absolute pathname", "명령어 경로가 절대 경로가 아닙니다"},
    {kPcmdNotRegular, "Command is not regular file or not exist", "명령어가 일반 파일이 아니거나 존재하지 않습니다"},
    {kPcmdBadExecRole, "Invalid Allow Role", "허용 역할이 잘못되었습니다"},
    {kPcmdBadNewRole, "Invalid New Role", "새 역할이 잘못되었습니다"},
    {kPcmdBadLevel, "Invalid New Level", "새 등급이 잘못되었습니다"},
    {kPcmdBadCategory, "Invalid New Category", "새 범주가 잘못되었습니다"},
    {kPcmdNoCategory, "New Category is not Exist", "새 범주가 존재하지 않습니다"},
    {kPcmdNotListed, "Command is not found in Allowed Command List", "허용 명령어 목록에 명령어가 없습니다"},
    {0, "Unknown Error", "알 수 없는 오류"},
};

// One list row has seven fields: the path, the four numbers, then two empty fields. sep is ':' for
// GET_PERMITCMD_LIST and '|' for the distribution. For example, /bin/ls with roles 2 and 6, level
// 1 and category 0 gives "/bin/ls:2:6:1:0::" and a newline.
std::string list_line(const AllowedCommandEntry& e, char sep) {
  return format_line(kLineCap, "%s%c%d%c%d%c%d%c%d%c%s%c%s\n", row_field(field_str(e.path)).c_str(), sep, e.exec_role,
                     sep, e.new_role, sep, e.new_level, sep, e.new_cid, sep, "", sep, "");
}

// The current list: 0, or -1 with errno.
int current_list(AllowedCommandList& list) {
  // The list is reset first, so a failed read leaves no entries from an earlier use.
  list = AllowedCommandList{};
  return permitcmd_read(&list);
}

// Tests whether path matches an entry exactly. A failed read counts as not listed, so modify and
// delete are then refused as not listed.
bool listed(const std::string& path) {
  AllowedCommandList list;
  if (current_list(list) != 0) return false;
  for (int i = 0; i < list.count; ++i)
    if (path == field_str(list.entry[i].path)) return true;
  return false;
}

// Sends the whole list through ListReply, and the distribution form starts with a line holding the
// entry count. Returns 1 when every row and the finish went out, and 0 or -1 as the reply
// reported. When the list cannot be read, it sends an error message with errno and returns -1.
int send_permit_list(Connection& c, CommandPacket& packet, bool distribution) {
  constexpr const char* kNotSent = "Fail to send allowed commands list.";
  const char* tag = distribution ? "DP_TGET_PERMITCMD" : "GET_PERMITCMD_LIST";
  AllowedCommandList list;
  if (current_list(list) != 0) {
    send_message(c, "Fail to get allowed commands list. [errno = %d]", errno);
    if (!distribution) agent_log(tag, LogLevel::Debug, "%s", kNotSent);
    return -1;
  }
  ListReply reply(c, packet.cmd_id);
  // r starts at 1 in the plain form so the loop runs. Any add that does not return 1 stops the
  // rows and skips finish.
  int r = distribution ? reply.add(std::to_string(list.count) + "\n") : 1;
  for (int i = 0; r == 1 && i < list.count; ++i) r = reply.add(list_line(list.entry[i], distribution ? '|' : ':'));
  if (r == 1) r = reply.finish();
  agent_log(tag, LogLevel::Debug, "%s", r == 1 ? "Allowed commands list is succesfully sent." : kNotSent);
  // Any result other than 1 or 0 is folded to -1.
  return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

ReplyText check_reason(int code) {
  return {permitcmd_error_text(code, kLangEnglish), permitcmd_error_text(code, session_language())};
}

// Codes above 10000 are agent errors, and lower ones are the check codes of kPermitErrors. The
// title and reason are logged in English and sent in the session's language. Always returns 0.
int refuse_entry(Connection& c, const char* tag, int title, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = code > 10000 ? agent_error_reply(code) : check_reason(code);
  agent_log(tag, LogLevel::Debug, "%s - %s.", t.en, r.en);
  send_message(c, "%s\n - %s.", t.local, r.local);
  return 0;
}

// "%s - %s" with the not-listed text, answered "%s\n -%s".
int refuse_not_listed(Connection& c, const char* tag, int title) {
  const ReplyText t = message_reply(title);
  const ReplyText r = check_reason(kPcmdNotListed);
  agent_log(tag, LogLevel::Error, "%s - %s", t.en, r.en);
  send_message(c, "%s\n -%s", t.local, r.local);
  return 0;
}

// ADD_PERMITCMD and MOD_PERMITCMD.
int edit_permitcmd(Connection& c, CommandPacket& packet, bool add) {
  const char* tag = add ? "ADD_PERMITCMD" : "MOD_PERMITCMD";
  const int refused = add ? kMsgAddRefused : kMsgModRefused;
  // The checks run in order: empty data, the record parse of the first line only, the entry check,
  // then, for a modify, presence in the current list. Each stops at its own refusal.
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_entry(c, tag, refused, static_cast<int>(AgentError::kRequestEmpty));
  PermitRequest req;
  if (const int e = parse_permit_record(first_line(text), ':', req); e != 0) return refuse_entry(c, tag, refused, e);
  if (const int e = check_permitcmd_entry(req); e != 0) return refuse_entry(c, tag, refused, e);
  if (!add && !listed(req.path)) return refuse_not_listed(c, tag, refused);
  const AllowedCommandEntry entry = permit_entry(req);
  // The logged form of the path is taken once and used by both the failure log and the done reply.
  const std::string path = log_text(req.path);
  if ((add ? permitcmd_add(&entry) : permitcmd_modify(&entry)) != 0) {
    // errno is saved at once, before the logging calls can change it.
    const int code = errno;
    const int title = add ? kMsgAddFailed : kMsgModFailed;
    agent_log(tag, LogLevel::Error, "%s. [Path=%s, AR=%d, RLC=%d:%d:%d] [errno=%d]", message_text_en(title),
              path.c_str(), req.exec_role, req.new_role, req.new_level, req.new_cid, code);
    send_message(c, "%s", message_text_session(title));
    return 0;
  }
  return reply_done(c, tag,
                    add ? "Command '%s' is added into Allowed Command List."
                        : "Command '%s' in Allowed Command List is successfully modified.",
                    path.c_str());
}

// The check code of an entry that passed the handler's checks but that the
// list's own rules refuse: its level or its category does not fit its new
// role; 0 (no code of its own) for anything else.
int list_refusal(const AllowedCommandEntry& e) {
  // The entry is retried with a level and category fitted to its role: role 0 or 1 gets level 0
  // and category 0, role 7 gets level 1 and category 1, and other roles get level 1 and category
  // 2. If even that fails, neither field is the cause and 0 is returned. Otherwise the real level
  // is put back with the fitted category. Role 6, level 3, category 9: (1, 2) passes, and if (3,
  // 2) fails the result is kPcmdBadLevel.
  const bool uxr = e.new_role == 0 || e.new_role == 1;
  AllowedCommandEntry fit = e;
  fit.new_level = uxr ? 0 : 1;
  fit.new_cid = uxr ? 0 : e.new_role == 7 ? 1 : 2;
  if (permitcmd_entry_valid(kPermitAdd, &fit) != 0) return 0;
  fit.new_level = e.new_level;
  return permitcmd_entry_valid(kPermitAdd, &fit) != 0 ? kPcmdBadLevel : kPcmdBadCategory;
}

// Clears the list during the distribution. sep ends the failure message: "." for an empty upload
// and "" for a zero entry count.
int clear_list(Connection& c, const char* tag, int title, const char* done, const char* sep) {
  if (permitcmd_clear() != 0) {
    const int code = errno;
    const ReplyText t = message_reply(title);
    const ReplyText r = message_reply(kMsgDelAllFailed);
    agent_log(tag, LogLevel::Error, "%s - %s [errno = %d]", t.en, r.en, code);
    send_message(c, "%s\n - %s%s", t.local, r.local, sep);
    return 0;
  }
  return reply_done(c, tag, "%s", done);
}

}  // namespace

const char* permitcmd_error_text(int code, int language) {
  // Records code as the last error before choosing a text. Codes above 10000 go to the agent's
  // error texts, English or local. Other codes search the table, where code 0 never matches and so
  // keeps the Unknown Error row. Only the Korean language selects the table's Korean text,
  // converted by euckr_text; every other language gets English.
  set_last_error_code(code);
  if (code > 10000)
    return language == kLangEnglish ? error_text_en(AgentCode(code)) : error_text(AgentCode(code));
  const PermitErrorRow* row = &kPermitErrors[std::size(kPermitErrors) - 1];
  for (const auto& r : kPermitErrors)
    if (r.code == code && code != 0) row = &r;
  return language == kLangKorean ? euckr_text(row->ko) : row->en;
}

int parse_permit_record(std::string_view line, char sep, PermitRequest& out) {
  std::string_view f[5];
  if (!split_fields(line, sep, f)) return static_cast<int>(AgentError::kInvalidInquiry);
  // A path the list's file cannot hold would stop the whole list loading.
  if (f[0].size() > static_cast<std::size_t>(kPermitCmdPathMax)) return static_cast<int>(AgentError::kPathTooLong);
  PermitRequest r;
  r.path = std::string(f[0]);
  // An empty number field becomes its placeholder, which check_permitcmd_entry then refuses. Exec
  // role 65535 is above 3, new role 255 is not 0, 1, 6 or 7, and level and category 65535 are out
  // of range. A non-empty field that does not parse is an invalid inquiry at once.
  const int32_t placeholder[4] = {65535, 255, 65535, 65535};
  int32_t* dst[4] = {&r.exec_role, &r.new_role, &r.new_level, &r.new_cid};
  for (int i = 0; i < 4; ++i) {
    if (!parse_number(f[i + 1], *dst[i], false)) {
      if (!f[i + 1].empty()) return static_cast<int>(AgentError::kInvalidInquiry);
      *dst[i] = placeholder[i];
    }
  }
  // out is written only when every field has parsed.
  out = r;
  return 0;
}

int check_permitcmd_entry(const PermitRequest& r) {
  // Checks run in this order and the first failure's code is returned, so a relative path is
  // reported before a bad role.
  if (r.path.empty()) return kPcmdPathEmpty;
  if (r.path[0] != '/') return kPcmdPathRelative;
  if (stat_is_regular(r.path.c_str()) != 1) return kPcmdNotRegular;
  if (r.exec_role < 1 || r.exec_role > 3) return kPcmdBadExecRole;
  // Only the low byte of the new role is tested, which is the part permit_entry keeps when it
  // narrows the role to int8_t.
  const int role = r.new_role & 0xff;
  if (role != 0 && role != 1 && role != 6 && role != 7) return kPcmdBadNewRole;
  // The unsigned casts turn negative values into large ones, so the level must be 0 to 7 and the
  // category 0 to 127.
  if (static_cast<uint32_t>(r.new_level) > 7) return kPcmdBadLevel;
  if (static_cast<uint32_t>(r.new_cid) > 127) return kPcmdBadCategory;
  // Category 0 needs no lookup.
  if (r.new_cid == 0) return 0;
  ModuleInfo info{};
  // The category's existence is checked only when the module info can be read and its state is 0
  // or 1. Otherwise any category up to 127 passes.
  if (kmod_get_info(&info) == 0 && (info.state == 0 || info.state == 1)) {
    MlsCategoryEntry cat{};
    if (_sys_get_mc(&cat, r.new_cid) != 0) return kPcmdNoCategory;
  }
  return 0;
}

AllowedCommandEntry permit_entry(const PermitRequest& r) {
  AllowedCommandEntry e{};
  copy_field(e.path, r.path);
  e.exec_role = r.exec_role;
  e.new_role = static_cast<int8_t>(r.new_role);
  e.new_level = r.new_level;
  e.new_cid = r.new_cid;
  return e;
}

int do_get_permitcmd_list(Connection& c, CommandPacket& packet, SessionContext&) {
  return send_permit_list(c, packet, false);
}

int do_dp_tget_permitcmd(Connection& c, CommandPacket& packet, SessionContext&) {
  return send_permit_list(c, packet, true);
}

int do_add_permitcmd(Connection& c, CommandPacket& packet, SessionContext&) { return edit_permitcmd(c, packet, true); }

int do_mod_permitcmd(Connection& c, CommandPacket& packet, SessionContext&) {
  return edit_permitcmd(c, packet, false);
}

int do_del_permitcmd(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_PERMITCMD";
  std::string_view text = request_text(packet);
  if (text.empty()) return refuse_entry(c, kTag, kMsgDelRefused, static_cast<int>(AgentError::kRequestEmpty));
  // One trailing newline is dropped only when the data is at most 255 bytes. The path is then cut
  // to 255 bytes, so longer data keeps its first 255 bytes unchanged.
  if (text.size() <= 255 && text.back() == '\n') text.remove_suffix(1);
  const std::string path(text.substr(0, 255));
  if (!listed(path)) return refuse_not_listed(c, kTag, kMsgDelRefused);
  // The delete matches on the path alone, so only the path is filled in.
  AllowedCommandEntry entry{};
  copy_field(entry.path, path);
  if (permitcmd_delete(&entry) != 0) {
    const int code = errno;
    agent_log(kTag, LogLevel::Error, "%s. [Path=%s] [errno=%d]", message_text_en(kMsgDelFailed),
              log_text(path).c_str(), code);
    send_message(c, "%s", message_text_session(kMsgDelFailed));
    return 0;
  }
  return reply_done(c, kTag, "Command '%s' is revmoed from Allowed Command List.", log_text(path).c_str());
}

int do_del_permitcmd_all(Connection& c, CommandPacket&, SessionContext&) {
  constexpr const char* kTag = "DEL_PERMITCMD_ALL";
  if (permitcmd_clear() != 0) {
    const int code = errno;
    agent_log(kTag, LogLevel::Error, "%s. [errno = %d]", message_text_en(kMsgDelAllFailed), code);
    send_message(c, "%s", message_text_session(kMsgDelAllFailed));
    return 0;
  }
  return reply_done(c, kTag, "All command in allowed list is removed.");
}

int do_dp_tset_permitcmd(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DP_TSET_PERMITCMD";
  constexpr const char* kCleared = "[Policy Distribution] All Allowed Command Entry is cleared.";
  std::string text;
  const int got = read_text_upload(c, packet, kTag, kMsgDpSetRefused, text);
  // Any result other than 1 means read_text_upload has already dealt with the upload, and that
  // result is passed back.
  if (got != 1) return got;
  // An empty upload and a request counting zero entries both clear the list; they differ only in
  // their failure title and ending.
  if (text.empty()) return clear_list(c, kTag, kMsgDpSetRefused, kCleared, ".");
  CountedRequest req;
  if (!split_counted_request(text, SIZE_MAX, req))
    return refuse_request(c, kTag, kMsgDpSetRefused, AgentError::kInvalidInquiry, 0);
  if (req.count == 0) return clear_list(c, kTag, kMsgDpSetFailed, kCleared, "");

  // This list is built in memory from the lines that pass every check. The module's list is
  // untouched until permitcmd_replace.
  AllowedCommandList list{};
  struct Failure {
    PermitRequest req;
    int code;
  };
  std::vector<Failure> failures;
  // At most kPermitCmdMax failures are kept for the reply. Later ones are left out of it, though
  // each is still logged where it fails.
  auto record = [&](const PermitRequest& r, int code) {
    if (failures.size() < static_cast<std::size_t>(kPermitCmdMax)) failures.push_back({r, code});
  };
  for (std::string_view line : req.lines) {
    PermitRequest r;
    if (const int e = parse_permit_record(line, '|', r); e != 0) {
      // Each unparsable line also gets its own refusal message on the connection, sent before the
      // final answer.
      refuse_entry(c, kTag, kMsgDpSetRefused, e);
      PermitRequest shown;
      // The shown path is the first line's text up to the first '|', or the whole first line when
      // there is none. Its numbers stay 0.
      shown.path = std::string(first_line(line).substr(0, line.find('|')));
      record(shown, e);
      continue;
    }
    if (const int e = check_permitcmd_entry(r); e != 0) {
      agent_log(kTag, LogLevel::Debug, "[VERIFY] %s. [Path=%s, AR=%d, RLC=%d:%d:%d] [errno=%d]",
                message_text_en(kMsgDpSetRefused), log_text(r.path).c_str(), r.exec_role, r.new_role, r.new_level,
                r.new_cid, e);
      record(r, e);
      continue;
    }
    const AllowedCommandEntry entry = permit_entry(r);
    // Only what the list's file can hold goes to the module, so the two
    // never differ.
    if (permitcmd_entry_valid(kPermitAdd, &entry) != 0) {
      // list_refusal names the level or the category when one of them is the cause, else 0.
      const int e = list_refusal(entry);
      agent_log(kTag, LogLevel::Debug, "[VERIFY] %s. [Path=%s, AR=%d, RLC=%d:%d:%d] [errno=%d]",
                message_text_en(kMsgDpSetRefused), log_text(r.path).c_str(), r.exec_role, r.new_role, r.new_level,
                r.new_cid, e);
      record(r, e);
      continue;
    }
    if (permitcmd_list_add(&entry, &list) != 0) {
      agent_log(kTag, LogLevel::Debug, "%s. [Path=%s, AR=%d, RLC=%d:%d:%d] [errno=%d]",
                message_text_en(kMsgDpSetRefused), log_text(r.path).c_str(), r.exec_role, r.new_role, r.new_level,
                r.new_cid, errno);
      // Code 0 appears as Unknown Error in the failure list.
      record(r, 0);
      continue;
    }
    agent_log(kTag, LogLevel::Debug, "Command '%s' is added into Allowed Command List.", log_text(r.path).c_str());
  }
  // One writer at a time: the module's list read, replaced and written to
  // permitcmd_file under the list's lock; the answer goes out after it.
  bool refused = false;
  if (permitcmd_replace(&list, &refused) != 0) {
    const int code = errno;
    // When refused is set, the log tag changes to DP_TEST_PERMITCMD.
    agent_log(refused ? "DP_TEST_PERMITCMD" : kTag, LogLevel::Error, "%s [errno = %d].",
              message_text_en(kMsgDpSetFailed), code);
    send_message(c, "%s.", message_text_session(kMsgDpSetFailed));
    return 0;
  }
  agent_log(kTag, LogLevel::Info, "[Policy Distribution] Total %d Allowed Command Entry is updated (%d Request).",
            list.count, req.count);
  // The list has already been replaced at this point. With no failures, the answer is a FIN and 1.
  // Otherwise the answer is the failure list, one row per recorded line marked 'F' with its error
  // text, and the result is 0.
  if (failures.empty()) {
    send_fin(c);
    return 1;
  }
  std::vector<std::string> lines;
  for (const Failure& f : failures)
    lines.push_back(format_line(kLineCap, "%s|%d|%d|%d|%d|%s|%s|%c|%s\n", row_field(f.req.path).c_str(),
                                f.req.exec_role, f.req.new_role, f.req.new_level, f.req.new_cid, "", "", 'F',
                                permitcmd_error_text(f.code, session_language())));
  send_failure_list(c, packet.cmd_id, lines);
  return 0;
}

}  // namespace kv
