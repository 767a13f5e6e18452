// The feature tables the console asks before it uses an optional feature:
// what a policy distribution can carry, which access-control extension
// modules exist, which account options the account handlers understand.
// One responder answers every table, for the names the console lists (one
// per line) or, for an empty request, for the whole table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/conn.h"
#include "core/wire.h"

namespace kv {

struct FeatureRow {
  const char* name;  // nullptr ends a table
  int32_t value;     // 0 not supported; else a feature-specific value
  const char* en;    // descriptions; nullptr reads "Not Supported"
  const char* ko;    // UTF-8 here, EUC-KR on the wire
};

// Each table with its terminating row.
std::span<const FeatureRow> distribution_features();
std::span<const FeatureRow> extension_module_features();
std::span<const FeatureRow> account_features();

// "name|value|description\n" in language (2 Korean, else English), cut to
// 1023 characters: the text.
std::string format_feature_row(const FeatureRow& row, int language);

// Answers packet with rows of table (log tag "GET_QUERY_CMD"): names are
// matched without regard to case and answered in the table's spelling; an
// unknown name comes back as sent with 0 and "Not Supported". 1 after FIN;
// 0 a failed send or a missing acknowledgement (10069 replied); -1 no
// tokenizer slot (nothing sent: the caller answers).
[[nodiscard]] int do_get_query_cmd(Connection& c, CommandPacket& packet, std::span<const FeatureRow> table);

}  // namespace kv
