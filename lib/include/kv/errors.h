// Library error codes: errno values 10000-10101 beside the system's own.
// The library's text table is its own: the agent keeps a separate table for
// the same numbers, and a code is always looked up in the table that set it.
#pragma once

#include <cstdarg>
#include <span>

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
inline constexpr int kMudbAllocU = 10003;
inline constexpr int kMudbAllocK = 10004;
inline constexpr int kMudbAllocS = 10005;
inline constexpr int kMcdbAllocI = 10006;
inline constexpr int kMcdbAllocG = 10007;
inline constexpr int kMcdbAllocA = 10008;
inline constexpr int kMcdbAllocD = 10009;
inline constexpr int kMudbEmpty = 10010;       // tools: role out of range
inline constexpr int kMudbCountChanged = 10011;  // tools: level out of range
inline constexpr int kMudbRead = 10012;        // tools: category id out of range
inline constexpr int kMcdbEmpty = 10013;
inline constexpr int kMcdbCountChanged = 10014;
inline constexpr int kMcdbRead = 10015;
inline constexpr int kNullPointer = 10016;
inline constexpr int kTempCreate = 10017;
inline constexpr int kTempCopy = 10018;
inline constexpr int kMudbUpload = 10019;
inline constexpr int kMcdbUpload = 10020;
inline constexpr int kMuCountMismatch = 10021;
inline constexpr int kMcdbInvalid = 10022;
inline constexpr int kMuEntryLoad = 10023;
inline constexpr int kMcEntryLoad = 10024;
inline constexpr int kDbPathSet = 10025;
inline constexpr int kRezaOpen = 10026;
inline constexpr int kRezaRoot = 10027;
inline constexpr int kUserNameMismatch = 10028;
inline constexpr int kNotUnixUser = 10029;
inline constexpr int kNotMlsUser = 10030;
inline constexpr int kUidNotFound = 10031;
inline constexpr int kMudbMode = 10032;
inline constexpr int kNoSoUser = 10033;
inline constexpr int kCidNotFound = 10034;
inline constexpr int kRootNotMlsUser = 10035;
inline constexpr int kInvalidRole = 10036;
inline constexpr int kInvalidLevel = 10037;
inline constexpr int kInvalidCategory = 10038;
inline constexpr int kCidReserved = 10039;
inline constexpr int kCidCreate = 10040;
inline constexpr int kCategoryChainFull = 10041;
inline constexpr int kDbNotLoaded = 10042;
inline constexpr int kCmddbEmpty = 10043;
inline constexpr int kCmdArgEmpty = 10044;
inline constexpr int kCmddbCountChanged = 10045;
inline constexpr int kCmddbAlloc = 10046;
inline constexpr int kCmddbRead = 10047;
inline constexpr int kCmddbFull = 10048;
inline constexpr int kCmdExists = 10049;
inline constexpr int kCmdNotExists = 10050;
inline constexpr int kCmddbUpload = 10051;
inline constexpr int kSudbEmpty = 10052;
inline constexpr int kSuListEmpty = 10053;
inline constexpr int kSudbChanged = 10054;
inline constexpr int kSudbAlloc = 10055;
inline constexpr int kSudbRead = 10056;
inline constexpr int kSudbFull = 10057;
inline constexpr int kSuUserExists = 10058;
inline constexpr int kSuUserNotExists = 10059;
inline constexpr int kSudbUpload = 10060;
inline constexpr int kSuRootUser = 10061;
inline constexpr int kSuSoUser = 10062;
inline constexpr int kSuUxUser = 10063;
inline constexpr int kTmpFileCreate = 10066;
inline constexpr int kTmpFileCopy = 10067;
inline constexpr int kEncrypt = 10068;
inline constexpr int kPasswdWrite = 10069;
inline constexpr int kPasswdShort = 10070;
inline constexpr int kPasswdMismatch = 10071;
inline constexpr int kRuleFileMissing = 10072;
inline constexpr int kRuleFileInvalid = 10073;
inline constexpr int kAclHeaderInvalid = 10074;
inline constexpr int kRuleEntryInvalid = 10075;
inline constexpr int kRuleNotExists = 10076;
inline constexpr int kRuleExists = 10077;
inline constexpr int kFileNotExists = 10078;
inline constexpr int kFileGroupMember = 10079;
inline constexpr int kRuleFileWrite = 10080;
inline constexpr int kListFull = 10081;
inline constexpr int kEntryExists = 10082;
inline constexpr int kFileNotFound = 10083;
inline constexpr int kEntryNotFound = 10084;
inline constexpr int kIntegrityDbInvalid = 10085;
inline constexpr int kIntegrityDbWrite = 10086;
inline constexpr int kPathAddFail = 10087;
inline constexpr int kPathDuplicate = 10088;
inline constexpr int kFileNotFind = 10089;
inline constexpr int kMemAlloc = 10090;
inline constexpr int kAFolderSet = 10091;
inline constexpr int kPasswdRecord = 10092;
inline constexpr int kNoUserRole = 10095;
inline constexpr int kFileCreate = 10096;
inline constexpr int kRoleObjectType = 10098;
inline constexpr int kRoleNotExists = 10099;
inline constexpr int kRoleObjectExists = 10100;
inline constexpr int kLast = 10100;
inline constexpr int kModuleNotLoaded = 10101;  // no table row
}  // namespace lerr

// One row of the library's error-text table: English and Korean together.
// The Korean is UTF-8 here; lookups hand it out as EUC-KR.
struct ErrorTextEntry {
  const char* en;
  const char* ko;
};

// Rows for 10000..10100 in code order (index = code - 10000), then an empty
// row. Codes this system does not use have both texts null.
std::span<const ErrorTextEntry> error_text_table();

// Stores code in errno and returns -1, always.
int err_set(int code);

// The code of a failed write whose errno is err: no room (no free block or
// inode, a quota) is always ENOSPC, whatever step met it; anything else is
// code.
int write_fail_code(int err, int code);

// Text of a table row: Korean (EUC-KR) for language 2, else English. A row
// out of range, or one without text, gives row 0.
const char* errtab_entry(int row, int language);

// Text of a library or system code in the language (anything but 2 reads as
// English); remembers the code as the last error code. Codes 10000-10100 give
// their row, higher codes row 0, lower codes strerror's English text.
const char* errtab_text(int code, int language);

// The code of the most recent errtab_text lookup (also set directly by the
// console authentication), so a handler can look it up again after errno moved.
[[nodiscard]] int last_error_code();
void set_last_error_code(int code);

// The tools' own English text for a code, in a process-wide buffer that holds
// one text at a time.
const char* err_fixed_text(int code);

// Writes one line for errno and a printf-style context to standard output:
//   errno > 10000:      "KORVANDEL: " [context ": "] err_fixed_text(errno)
//   errno <= 0 / 10000: "KORVANDEL: " context
//   errno 1..9999:      context ": " strerror(errno)
// then a newline. An empty context (after formatting) gets no ": "; pass
// ("%s", "") for that form, since an empty format literal draws a warning.
// The line is cut to fit 4096 bytes.
void err_vreport(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void err_report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// err_report, then exit status 1.
[[noreturn]] void err_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kv
