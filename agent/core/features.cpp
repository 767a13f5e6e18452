/*
 * Answers the console's feature queries from three fixed tables, each ended by a row with a null
 * name. do_get_query_cmd streams a reply in one of two ways: for an empty request it sends every
 * row up to the terminator, and otherwise it splits the request at newlines through a tokenizer
 * slot and answers each name with its row or an unknown row. format_feature_row picks the
 * description by language, converts Korean text to EUC-KR, and builds the capped line. A held slot
 * is freed before the handler returns.
 */
#include "core/features.h"

#include <strings.h>

#include <cstdio>

#include "core/agentlog.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "kv/errors.h"
#include "kv/euckr.h"
#include "kv/textutil.h"

namespace kv {
namespace {

constexpr const char* kNotSupported = "Not Supported";
constexpr std::size_t kFeatureLineMax = 1023;

// clang-format off
constexpr FeatureRow kDistribution[] = {
    {"dp_AgentConfig", 1, "Security Module Configuration", "보안 모듈 설정"},
    {"dp_AuditLogConfig", 1, "Secure Log Option Configuration", "보안 로그 옵션 설정"},
    {"dp_MLSCat", 1, "Security Category List", "보안 그룹 목록"},
    {"dp_MLSUser", 1, "Security User List", "보안 사용자 목록"},
    {"dp_FileACL", 1, "File ACL", "File ACL"},
    {"dp_KillACL", 1, "Kill ACL", "Kill ACL"},
    {"dp_SuidACL", 1, "Setuid Program ACL", "Setuid 프로그램 통제"},
    {"dp_RegACL", 0, "Registry ACL", "레지스트리 통제"},
    {"dp_PermitCmd", 1, "Execution Allowed Command List", "명령어 실행 허용 목록"},
    {"dp_RstCmd", 1, "Execution Restricted Command List", "명령어 실행 제한 목록"},
    {nullptr, 0, nullptr, nullptr},
};

constexpr FeatureRow kExtensionModules[] = {
    {"extac_PAMAC", 4103, "Service Access Control (PAM)", "서비스 접속 통제"},
    {"extac_PAMSM", 4359, "Limit Max Login Session (PAM)", "최대 동시 접속 세션 수 제한"},
    {"extac_IPRAC", 6, "IP Route Access Control", "IP 경유 통제"},
    {nullptr, 0, nullptr, nullptr},
};

constexpr FeatureRow kAccount[] = {
    {"act_LockOut", 1, "Option for killing user login session when account is locked", "계정 잠금시 접속 강제 종료"},
    {"act_AcctExpOpt", 1, "Option for Account Expiration Date", "계정 만료일 관련 옵션"},
    {"act_PasswdExpOpt", 7, "Option for Password Expiration Date", "패스워드 만료일 관련 옵션"},
    {"act_PasswdChgOpt", 3, "Option for Changing Password", "패스워드 변경 관련 옵션"},
    {"act_EmptyString", 1, "String Data NO Set Mode", "문자열 데이터 변경 않음 옵션"},
    {"act_GrpUserLists", 1, "Edit User Lists in Groups", "그룹에 포함되는 사용자 목록 변경"},
    {nullptr, 0, nullptr, nullptr},
};
// clang-format on

const FeatureRow* find_feature(std::span<const FeatureRow> table, const char* name) {
  for (const FeatureRow& row : table) {
    // The null check skips the terminating row, which the span still contains, so strcasecmp never
    // sees a null pointer.
    if (row.name != nullptr && ::strcasecmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

}  // namespace

std::span<const FeatureRow> distribution_features() { return kDistribution; }
std::span<const FeatureRow> extension_module_features() { return kExtensionModules; }
std::span<const FeatureRow> account_features() { return kAccount; }

std::string format_feature_row(const FeatureRow& row, int language) {
  // Language 2 picks ko and any other value picks en; for a row with ko set, Korean output is
  // re-encoded below, while English passes through unchanged.
  const char* text = language == kLangKorean ? row.ko : row.en;
  // The unknown row built by the query has both descriptions null, so it always lands here and
  // reads "Not Supported".
  if (text == nullptr) {
    text = kNotSupported;
  } else if (language == kLangKorean) {
    text = euckr_text(text);
  }
  // An unknown name is echoed as the console sent it: it stays in its field,
  // and a cut row keeps its newline.
  const std::string row_text =
      row_field(row.name != nullptr ? row.name : "") + "|" + std::to_string(row.value) + "|" + text;
  return row_line(row_text, kFeatureLineMax);
}

int do_get_query_cmd(Connection& c, CommandPacket& packet, std::span<const FeatureRow> table) {
  ReplyStream reply(c, packet.cmd_id, {.stop_ends = false, .ack_text_period = false});
  const int language = session_language();
  // A reply result of 1 stays 1, and any other result (a failed send or a missing acknowledgement)
  // becomes 0.
  auto answer = [&](int r) { return r == 1 ? 1 : 0; };

  // Any read of data[0] happens only when length is positive; the loop stops at the terminator row
  // instead of formatting it.
  if (packet.length <= 0 || packet.data[0] == '\0') {
    for (const FeatureRow& row : table) {
      if (row.name == nullptr) break;
      const int r = reply.add(format_feature_row(row, language));
      if (r != 1) return answer(r);
    }
    return answer(reply.finish());
  }

  // The tokenizer keeps its position in this slot between calls, so the slot is held for the whole
  // loop; failing here returns before anything is sent.
  const int slot = alloc_token_slot();
  if (slot < 0) {
    agent_log("GET_QUERY_CMD", LogLevel::Debug, "Fail to get token slot. [Cmd=%d]", packet.cmd_id);
    return -1;
  }
  int r = 1;
  for (char* name = next_field(packet.data.data(), '\n', slot); name != nullptr && r == 1;
       name = next_field(nullptr, '\n', slot)) {
    // Empty lines, as between the two names in "a\n\nb", are skipped and not answered.
    if (*name == '\0') continue;
    const FeatureRow* row = find_feature(table, name);
    const FeatureRow unknown{name, 0, nullptr, nullptr};
    r = reply.add(format_feature_row(row != nullptr ? *row : unknown, language));
  }
  free_token_slot(slot);
  // The loop ends at the first failed add, and finish is sent only after every row went out.
  if (r != 1) return answer(r);
  return answer(reply.finish());
}

}  // namespace kv
