// The one place where readable UTF-8 Korean texts become the EUC-KR bytes
// that replies, tool output and mail carry.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Converts UTF-8 text to EUC-KR. Characters EUC-KR cannot hold become '?'.
std::string utf8_to_euckr(std::string_view utf8);

// EUC-KR form of a constant table text (a string literal that lives for the
// whole program). Converted once and kept, so the pointer stays valid.
const char* euckr_text(const char* utf8_literal);

}  // namespace kv
