// What the console's account, group and password commands share: BEL-
// separated request records cut at their first newline, the numeric-field
// convention (empty means -1), the empty marker (two double quotes), the
// input-check refusals, and the texts of the host programs' exit statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.h"
#include "core/wire.h"

namespace kv {

// A text field of exactly two double quotes: set to empty.
inline constexpr std::string_view kEmptyMarker = "\"\"";
[[nodiscard]] inline bool is_empty_marker(const std::optional<std::string>& v) { return v && *v == kEmptyMarker; }

// The payload cut at its first newline and split at BEL into at least n
// fields (text after the n-th is ignored). False when there are fewer.
[[nodiscard]] bool split_request(const CommandPacket& packet, std::size_t n, std::vector<std::string>& fields);

// A numeric field: "" is -1; otherwise a decimal integer with an optional
// leading '-' in the range of out. A lone '-' or anything else is refused.
[[nodiscard]] bool parse_request_int(const std::string& field, int32_t& out);
[[nodiscard]] bool parse_request_int(const std::string& field, int64_t& out);
// A text field: nullopt when empty.
[[nodiscard]] std::optional<std::string> request_text(const std::string& field);

// True when text holds a control character or ':', which would break a
// line of the host's account files.
[[nodiscard]] bool has_account_file_breakers(std::string_view text);

// A payload of length 0 or starting with NUL.
[[nodiscard]] bool request_empty(const CommandPacket& packet);

// An input check that failed: "%s - %s." logged at DEBUG with the English
// texts of title (agent message) and reason (agent error), "%s\n - %s."
// answered in the session language. 0.
[[nodiscard]] int refuse_request(Connection& c, const char* tag, int title, int reason);
// The same with a reason from the agent message table.
[[nodiscard]] int refuse_request_msg(Connection& c, const char* tag, int title, int reason_msg);

// The "id<BEL>name" key of an info or delete request. An empty request, a
// bad id or neither id nor name is refused (empty_reason for the last) and
// gives false with refused set to the handler's result.
[[nodiscard]] bool read_id_name_key(Connection& c, const CommandPacket& packet, const char* tag, int title, int empty_reason,
                      int32_t& id, std::string& name, int& refused);

// Which host program's exit-status table gives a code's text.
enum class AcctTool : int { kUseradd = 0, kUsermod = 1, kUserdel = 2, kGroupEdit = 3 };

// Codes above 10000 are agent error codes (language 1: English, else the
// session language); other codes are read from the kind's table ("Unknown
// Error" when absent; language 2 Korean, else English).
const char* acct_error_text(int code, int language, AcctTool kind);

// "Unknown" for an absent or empty name, else the name fit for a log line.
std::string name_or_unknown(std::string_view name);

}  // namespace kv
