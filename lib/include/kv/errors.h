// Library error codes: errno values 10000-10101 beside the system's own.
#pragma once

#include <cstdarg>

namespace kv {

// Session / output language.
inline constexpr int kLangEnglish = 1;
inline constexpr int kLangKorean = 2;

// Library codes (a code is looked up only in the library table).
namespace lerr {
inline constexpr int kBase = 10000;
inline constexpr int kUnknown = 10000;
inline constexpr int kNotNumeric = 10001;      // parse_decimal (tools' meaning)
inline constexpr int kBadNameChar = 10002;     // check_name_chars (tools' meaning)
inline constexpr int kNullPointer = 10016;
inline constexpr int kTempCreate = 10017;
inline constexpr int kRezaOpen = 10026;
inline constexpr int kRezaRoot = 10027;
inline constexpr int kLast = 10100;
inline constexpr int kModuleNotLoaded = 10101;  // no table row
}  // namespace lerr

// Stores code in errno and returns -1, always.
int err_set(int code);

}  // namespace kv
