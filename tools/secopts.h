// Option helpers of the security-user and category tools: their option
// record, the role/level/category options of the user tools, and the check
// of a security user's role against its level and category.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kv/mls_records.h"

namespace kv::tool {

// ToolOptions::flags bits.
inline constexpr uint32_t kOptRole = 0x01;
inline constexpr uint32_t kOptLevel = 0x02;
inline constexpr uint32_t kOptCid = 0x04;
inline constexpr uint32_t kOptDirectory = 0x08;
inline constexpr uint32_t kOptUser = 0x10;
inline constexpr uint32_t kOptSu = 0x20;
inline constexpr uint32_t kOptParent = 0x0F;  // category tools
inline constexpr uint32_t kOptName = 0xF0;

inline constexpr uint8_t kRoleNotGiven = 255;

struct ToolOptions {
  uint32_t flags;
  uint8_t role;   // 1 MU, 2 SA, 3 SO; 255 not given
  int32_t level;  // -1 not given
  int32_t cid;    // -1 not given
  int32_t parent;  // -1 not given
  int32_t su;      // 1 may switch to root
  char user[24];
  char name[33];
  char directory[1024];
};

// Sets the initial values (nothing for a null pointer); returns opts.
ToolOptions* tool_options_init(ToolOptions* opts);

// The user tools' options; prog is the context of their fatal lines
// ("secuseradd", "secusermod").
// -r SO|SA|MU; anything else ends the tool.
void parse_role_option(ToolOptions& opts, char letter, const char* text);
// -l LEVEL and -c CID: all digits, else the tool ends with "<prog> -<letter> <text>";
// a level of 0 means 7.
void parse_level_option(ToolOptions& opts, const char* prog, const char* text);
void parse_cid_option(ToolOptions& opts, const char* prog, const char* text);
// -s Y|N: 1 for a text beginning with Y or y.
void parse_su_option(ToolOptions& opts, const char* text);
// The USER operand: check_name_chars, else the tool ends with "<prog>: <name>";
// kept to 23 characters.
void parse_user_operand(ToolOptions& opts, const char* prog, const char* text);
// A category name (-n): check_name_chars, else "<prog> -n <text>"; kept to
// 32 characters.
void parse_name_option(ToolOptions& opts, const char* prog, const char* text);
// A category id operand read as all digits; the tool ends with
// "<prog> <text>" on a text that is not a number.
int parse_cid_text(const char* prog, const char* text);

// A fixed-size text field of a record as a string (without terminator it
// ends at the field's end).
template <std::size_t N>
std::string fixed_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Stores text in a fixed-size field: at most N - 1 characters, the rest of
// the field zero.
template <std::size_t N>
void set_fixed_text(char (&field)[N], std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// The whole mls_cat / mls_user in file order (empty when unreadable).
std::vector<MlsCategoryEntry> all_categories();
std::vector<MlsUserEntry> all_security_users();
// A category's parent (chain[depth - 1]); 0 for ROOT or a broken record.
int category_parent(const MlsCategoryEntry& cat);

// The option loop of the user tools (getopt with optstring, a subset of
// "r:l:c:d:s:vh"), then exactly one USER operand; -v prints the banner and
// -h, an unknown option, a missing value or another operand count call
// usage(); each ends the tool with status 1.
void parse_user_options(ToolOptions& opts, int argc, char** argv, const char* optstring, const char* prog,
                        void (*usage)());

// The option loop of the category tools ("p:n:vh"): -p PARENT into
// opts.parent (all digits, else "<prog> -p <text>"), -n NAME as
// parse_name_option; -v prints the banner and -h calls usage(), each
// ending the tool with status 1. Unknown options are skipped.
void parse_group_options(ToolOptions& opts, int argc, char** argv, const char* prog, void (*usage)());

// Validates role, level and category of a security user; may set the
// category (SO: 1; SA without one: 2). 1 valid; 0 invalid with a library
// code in errno (the caller reports it); -1 invalid and already reported.
int check_role_category(int role, int32_t* level, int32_t* cid);

// The root-switch flag a security user gets: su_given tells whether -s was
// given and su_yes its value; current is the stored flag (for SA without
// -s). For an SO with -s N the NOTE line is printed and the flag stays 1.
int root_switch_flag(int role, bool su_given, bool su_yes, int current);

}  // namespace kv::tool
