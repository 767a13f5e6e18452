/*
 * Shared request handling for the console's account and group commands: split_request cuts a
 * payload at its first newline and splits it at BEL, parse_request_int and request_text turn
 * fields into numbers (empty is -1) or optional text, and the refusal helpers log English text
 * while answering in the session language. read_id_name_key chains request_empty, split_request
 * and parse_request_int into the key check the info and delete handlers share. acct_error_text
 * resolves an exit status through per-tool tables, each ending in a code-0 row.
 */
#include "admin/acct_request.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "admin/reply.h"
#include "core/auth.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "kv/euckr.h"

namespace kv {
namespace {

// A table row; the code-0 row stops the scan in acct_error_text, and its texts are what any code
// absent from the table gets.
struct ExitText {
  int code;  // 0 ends a table
  const char* en;
  const char* ko;
};

constexpr const char* kUnknownEn = "Unknown Error";
constexpr const char* kUnknownKo = "알 수 없는 오류";

// clang-format off
constexpr ExitText kUseradd[] = {
    {1, "No Permission", "권한이 없습니다"},
    {2, "Invalid command syntax", "명령 구문이 잘못되었습니다"},
    {3, "Invalid argument supplied to an option", "옵션에 잘못된 인자가 주어졌습니다"},
    {4, "UID is not unique", "UID가 고유하지 않습니다"},
    {6, "Group is not exist", "그룹이 존재하지 않습니다"},
    {9, "User name is not unique", "사용자 이름이 고유하지 않습니다"},
    {10, "Cannot modify the /etc/group file", "/etc/group 파일을 수정할 수 없습니다"},
    {12, "Unable to create the home directory", "홈 디렉터리를 만들 수 없습니다"},
    {13, "Unable to open /etc/ptmp or /etc/passwd file is non-existent", "/etc/ptmp를 열 수 없거나 /etc/passwd 파일이 없습니다"},
    {14, "/etc/passwd file is busy(locked)", "/etc/passwd 파일이 사용 중입니다(잠김)"},
    {16, "Cannot add the entry into the /etc/passwd file with unknown error", "알 수 없는 오류로 /etc/passwd 파일에 항목을 추가할 수 없습니다"},
    {0, kUnknownEn, kUnknownKo},
};
// Codes not listed here, such as 7, reach the final row and read as unknown.
constexpr ExitText kUsermod[] = {
    {2, "Invalid command syntax", "명령 구문이 잘못되었습니다"},
    {3, "Invalid argument supplied to an option", "옵션에 잘못된 인자가 주어졌습니다"},
    {4, "UID is is already in use", "UID가 이미 사용 중입니다"},
    {5, "The password files contain an error", "암호 파일에 오류가 있습니다"},
    {6, "The user to be modified does not exist, group or login shell does not exist", "수정할 사용자, 그룹 또는 로그인 셸이 존재하지 않습니다"},
    {8, "User name to be modified is in use", "수정할 사용자 이름이 사용 중입니다"},
    {9, "New user name is already in use", "새 사용자 이름이 이미 사용 중입니다"},
    {10, "Cannot update the /etc/group file", "/etc/group 파일을 갱신할 수 없습니다"},
    {11, "Insufficient space to move the home directory", "홈 디렉터리를 옮길 공간이 부족합니다"},
    {12, "Unable to complete the move of the home directory to the new home directory", "홈 디렉터리를 새 홈 디렉터리로 옮기지 못했습니다"},
    {0, kUnknownEn, kUnknownKo},
};
constexpr ExitText kUserdel[] = {
    {2, "Invalid command syntax", "명령 구문이 잘못되었습니다"},
    {6, "The account to be removed does not exist", "삭제할 계정이 존재하지 않습니다"},
    {8, "The account to be removed is in use", "삭제할 계정이 사용 중입니다"},
    {10, "Cannot update the /etc/group file", "/etc/group 파일을 갱신할 수 없습니다"},
    {12, "Cannot remove or modify the home directory", "홈 디렉터리를 삭제하거나 수정할 수 없습니다"},
    {0, kUnknownEn, kUnknownKo},
};
constexpr ExitText kGroupEdit[] = {
    {2, "Invalid command syntax", "명령 구문이 잘못되었습니다"},
    {3, "Invalid argument supplied to an option", "옵션에 잘못된 인자가 주어졌습니다"},
    {4, "The gid is not unique", "GID가 고유하지 않습니다"},
    {6, "Group does not exist", "그룹이 존재하지 않습니다"},
    {8, "Cannot remove user's primary group", "사용자의 기본 그룹은 삭제할 수 없습니다"},
    {9, "The group name is not unique", "그룹 이름이 고유하지 않습니다"},
    {10, "The /etc/group file cannot be updated", "/etc/group 파일을 갱신할 수 없습니다"},
    {30, "User is not found in group member", "그룹 구성원 중에 없는 사용자가 있습니다"},
    {0, kUnknownEn, kUnknownKo},
};
// clang-format on

const ExitText* table_of(AcctTool kind) {
  // kGroupEdit breaks out to the shared return, so any value outside the four cases also gets the
  // group-edit table.
  switch (kind) {
    case AcctTool::kUseradd: return kUseradd;
    case AcctTool::kUsermod: return kUsermod;
    case AcctTool::kUserdel: return kUserdel;
    case AcctTool::kGroupEdit: break;
  }
  return kGroupEdit;
}

// An empty field gives -1 and succeeds; "-5" gives -5; "12a" fails because parsing stops before
// the end; a value out of T's range fails with out left as it was.
template <class T>
bool parse_int(const std::string& field, T& out) {
  if (field.empty()) {
    out = -1;
    return true;
  }
  if (field == "-") return false;
  const char* end = field.data() + field.size();
  auto [p, ec] = std::from_chars(field.data(), end, out);
  return ec == std::errc() && p == end;
}

// Only the English texts go to the log at DEBUG; the peer gets the local ones.
void log_and_answer(Connection& c, const char* tag, const ReplyText& title, const ReplyText& reason) {
  agent_log(tag, LogLevel::Debug, "%s - %s.", title.en, reason.en);
  send_message(c, "%s\n - %s.", title.local, reason.local);
}

}  // namespace

// With n = 2, "5\aroot\ax\nmore" gives "5" and "root", and "x" is ignored; with n = 3, "5\aroot"
// gives two fields and false.
bool split_request(const CommandPacket& packet, std::size_t n, std::vector<std::string>& fields) {
  // A request cut by a NUL reads empty, which gives too few fields.
  std::string_view text = payload_text(packet);
  // With no newline, find returns npos and the whole text is kept.
  text = text.substr(0, text.find('\n'));
  fields.clear();
  while (fields.size() < n) {
    const std::size_t bel = text.find('\a');
    fields.emplace_back(text.substr(0, bel));
    // The last field is whatever follows the final BEL; there is no BEL after it.
    if (bel == std::string_view::npos) break;
    text.remove_prefix(bel + 1);
  }
  return fields.size() == n;
}

bool parse_request_int(const std::string& field, int32_t& out) { return parse_int(field, out); }
bool parse_request_int(const std::string& field, int64_t& out) { return parse_int(field, out); }

std::optional<std::string> request_text(const std::string& field) {
  if (field.empty()) return std::nullopt;
  return field;
}

// The byte test is unsigned, so bytes 0x80 and above pass and multibyte text is accepted.
bool has_account_file_breakers(std::string_view text) {
  for (char ch : text)
    if (ch == ':' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return true;
  return false;
}

bool request_empty(const CommandPacket& packet) { return packet.length <= 0 || packet.data[0] == '\0'; }

// Returns 0 so that a handler can return this value as its own result.
int refuse_request(Connection& c, const char* tag, int title, int reason) {
  log_and_answer(c, tag, message_reply(title), agent_error_reply(reason));
  return 0;
}

int refuse_request_msg(Connection& c, const char* tag, int title, int reason_msg) {
  log_and_answer(c, tag, message_reply(title), message_reply(reason_msg));
  return 0;
}

// The checks run in order: empty payload, then field count and id, then both keys absent.
// "\aalice" passes with id -1, while "\a" gets empty_reason.
bool read_id_name_key(Connection& c, const CommandPacket& packet, const char* tag, int title, int empty_reason,
                      int32_t& id, std::string& name, int& refused) {
  std::vector<std::string> f;
  int reason = 0;
  if (request_empty(packet))
    reason = static_cast<int>(AgentError::kRequestEmpty);
  else if (!split_request(packet, 2, f) || !parse_request_int(f[0], id))
    reason = static_cast<int>(AgentError::kInvalidInquiry);
  else if (name = f[1]; id == -1 && name.empty())
    reason = empty_reason;
  // A reason of 0 means every check passed, so no refusal code may be 0.
  if (reason == 0) return true;
  refused = refuse_request(c, tag, title, reason);
  return false;
}

// Above kAgentErrorFirst, language 1 selects the English agent text and any other language the
// session's. Table codes give Korean only for language 2, converted by euckr_text, and English
// otherwise.
const char* acct_error_text(int code, int language, AcctTool kind) {
  if (code > kAgentErrorFirst) return language == 1 ? error_text_en(AgentCode(code)) : error_text(AgentCode(code));
  const ExitText* row = table_of(kind);
  while (row->code != 0 && row->code != code) ++row;
  return language == 2 ? euckr_text(row->ko) : row->en;
}

// peer_text prepares a non-empty name for the log line.
std::string name_or_unknown(std::string_view name) { return name.empty() ? "Unknown" : peer_text(name); }

}  // namespace kv
