/*
 * Maps numbered library errors to English or Korean texts, sets errno through err_set, and prints
 * one-line reports on stdout. The table is indexed by code minus lerr::kBase. errtab_text records
 * the code it is asked for, sends codes below the base to strerror and reads the rest from the
 * table, where Korean rows pass through euckr_text and so reach the caller as EUC-KR bytes.
 * err_vreport builds a report from errno and a printf-style context; err_report and err_fatal wrap
 * it, and err_fatal then exits.
 */
#include "kv/errors.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kv/euckr.h"

namespace kv {

namespace {

// Index = code - 10000. Rows the system does not use stay empty.
constexpr std::array<ErrorTextEntry, 102> kErrorTexts = {{
    /* 10000 */ {"Unknown Error Occurred", "알 수 없는 오류가 발생했습니다"},
    /* 10001 */ {"No valid unix account found", "유효한 유닉스 계정이 없습니다"},
    /* 10002 */ {"Number of account is not matched (Internel Error)", "계정 수가 일치하지 않습니다 (내부 오류)"},
    /* 10003 */ {"Cannot allocate memory for MUDB_U", "MUDB_U 메모리를 할당할 수 없습니다"},
    /* 10004 */ {"Cannot allocate memory for MUDB_K", "MUDB_K 메모리를 할당할 수 없습니다"},
    /* 10005 */ {"Cannot allocate memory for MUDB_S", "MUDB_S 메모리를 할당할 수 없습니다"},
    /* 10006 */ {"Cannot allocate memory for MCDB_I", "MCDB_I 메모리를 할당할 수 없습니다"},
    /* 10007 */ {"Cannot allocate memory for MCDB_G", "MCDB_G 메모리를 할당할 수 없습니다"},
    /* 10008 */ {"Cannot allocate memory for MCDB_A", "MCDB_A 메모리를 할당할 수 없습니다"},
    /* 10009 */ {"Cannot allocate memory for MCDB_D", "MCDB_D 메모리를 할당할 수 없습니다"},
    /* 10010 */ {"Empty MUDB in kernel", "커널의 MUDB가 비어 있습니다"},
    /* 10011 */ {"MUDB count is changed during read MUDB (Internel Error)",
                 "MUDB를 읽는 중에 MUDB 개수가 바뀌었습니다 (내부 오류)"},
    /* 10012 */ {"Cannot read MUDB from kernel", "커널에서 MUDB를 읽을 수 없습니다"},
    /* 10013 */ {"Empty MCDB in kernel", "커널의 MCDB가 비어 있습니다"},
    /* 10014 */ {"MCDB count is changed during read MCDB (Internel Error)",
                 "MCDB를 읽는 중에 MCDB 개수가 바뀌었습니다 (내부 오류)"},
    /* 10015 */ {"Cannot read MCDB from kernel", "커널에서 MCDB를 읽을 수 없습니다"},
    /* 10016 */ {"Null porinter in parameter", "매개변수에 널 포인터가 있습니다"},
    /* 10017 */ {"Failed to creating temporary file", "임시 파일을 만들지 못했습니다"},
    /* 10018 */ {"Failed to copying temporary file to db file", "임시 파일을 DB 파일로 복사하지 못했습니다"},
    /* 10019 */ {"Failed to uploading MUDB in kernel", "커널에 MUDB를 올리지 못했습니다"},
    /* 10020 */ {"Failed to uploading MCDB in kernel", "커널에 MCDB를 올리지 못했습니다"},
    /* 10021 */ {"Number of MU account is not mached (Internel Error)", "MU 계정 수가 일치하지 않습니다 (내부 오류)"},
    /* 10022 */ {"Invalid MCDB", "MCDB가 올바르지 않습니다"},
    /* 10023 */ {"Failed to load MU entry to MUDB in kernel", "커널의 MUDB에 MU 항목을 적재하지 못했습니다"},
    /* 10024 */ {"Failed to load MC entry to MCDB in kernel", "커널의 MCDB에 MC 항목을 적재하지 못했습니다"},
    /* 10025 */ {"Faild to setting path of database files", "데이터베이스 파일의 경로를 설정하지 못했습니다"},
    /* 10026 */ {"Failed to open Korvandel environment file (/etc/.reza)",
                 "Korvandel 환경 파일(/etc/.reza)을 열지 못했습니다"},
    /* 10027 */ {"Failed to get Korvandel root directory (invalid key KV_ROOT in /etc/.reza)",
                 "Korvandel 루트 디렉터리를 얻지 못했습니다 (/etc/.reza의 KV_ROOT 키가 잘못되었습니다)"},
    /* 10028 */ {"User name is not matched", "사용자 이름이 일치하지 않습니다"},
    /* 10029 */ {"Not a normal unix user (Normal MLS User)", "일반 유닉스 사용자가 아닙니다 (일반 MLS 사용자)"},
    /* 10030 */ {"Not a MLS User (Normal Unix User)", "MLS 사용자가 아닙니다 (일반 유닉스 사용자)"},
    /* 10031 */ {"UID is not found in user lists", "사용자 목록에서 UID를 찾을 수 없습니다"},
    /* 10032 */ {"Unknown mode for MUDB control (Internel Error)", "알 수 없는 MUDB 제어 모드입니다 (내부 오류)"},
    /* 10033 */ {"No SO user in MUDB", "MUDB에 SO 사용자가 없습니다"},
    /* 10034 */ {"CID is not found in MCDB", "MCDB에서 CID를 찾을 수 없습니다"},
    /* 10035 */ {"Root cannot be MLS_USER", "root는 MLS_USER가 될 수 없습니다"},
    /* 10036 */ {"Invalid Role", "잘못된 역할입니다"},
    /* 10037 */ {"Invalid Security Level", "잘못된 보안 등급입니다"},
    /* 10038 */ {"Invalid Category ID", "잘못된 범주 ID입니다"},
    /* 10039 */ {"CID is ROOT or SADMIN", "CID가 ROOT 또는 SADMIN입니다"},
    /* 10040 */ {"Cannot create new Category ID", "새 범주 ID를 만들 수 없습니다"},
    /* 10041 */ {"Cannot create new Category chain (Category chain is full)",
                 "새 범주 체인을 만들 수 없습니다 (범주 체인이 가득 찼습니다)"},
    /* 10042 */ {"DB is not loaded into Kernel", "DB가 커널에 적재되지 않았습니다"},
    /* 10043 */ {"Empty CMDDB in FILE", "파일의 CMDDB가 비어 있습니다"},
    /* 10044 */ {"Empty CMD from Argument", "인자로 받은 명령이 비어 있습니다"},
    /* 10045 */ {"CMDDB count is changed during read CMDDB (Internel Error)",
                 "CMDDB를 읽는 중에 CMDDB 개수가 바뀌었습니다 (내부 오류)"},
    /* 10046 */ {"Cannot allocate memory for CMDDB_U", "CMDDB_U 메모리를 할당할 수 없습니다"},
    /* 10047 */ {"Cannot read CMDDB from File", "파일에서 CMDDB를 읽을 수 없습니다"},
    /* 10048 */ {"Cannot add RST CMD (CMDDB is full)", "제한 명령을 추가할 수 없습니다 (CMDDB가 가득 찼습니다)"},
    /* 10049 */ {"RST CMD is exists", "제한 명령이 이미 있습니다"},
    /* 10050 */ {"RST CMD is not exists", "제한 명령이 없습니다"},
    /* 10051 */ {"Failed to uploading CMDDB in kernel", "커널에 CMDDB를 올리지 못했습니다"},
    /* 10052 */ {"Empty SUDB in FILE", "파일의 SUDB가 비어 있습니다"},
    /* 10053 */ {"Empty SU LST", "SU 목록이 비어 있습니다"},
    /* 10054 */ {"SUDB is changed during read SUDB (Internel Error)", "SUDB를 읽는 중에 SUDB가 바뀌었습니다 (내부 오류)"},
    /* 10055 */ {"Cannot allocate memory for SUDB_U", "SUDB_U 메모리를 할당할 수 없습니다"},
    /* 10056 */ {"Cannot read SULST from File", "파일에서 SU 목록을 읽을 수 없습니다"},
    /* 10057 */ {"Cannot add SU LST (SUDB is full)", "SU 목록에 추가할 수 없습니다 (SUDB가 가득 찼습니다)"},
    /* 10058 */ {"SU User is exists", "SU 사용자가 이미 있습니다"},
    /* 10059 */ {"SU User is not exists", "SU 사용자가 없습니다"},
    /* 10060 */ {"Failed to uploading SUDB in kernel", "커널에 SUDB를 올리지 못했습니다"},
    /* 10061 */ {"Cannot add SU LST (Root User)", "SU 목록에 추가할 수 없습니다 (root 사용자)"},
    /* 10062 */ {"Cannot add SU LST (SO User)", "SU 목록에 추가할 수 없습니다 (SO 사용자)"},
    /* 10063 */ {"Cannot add SU LST (UX User)", "SU 목록에 추가할 수 없습니다 (UX 사용자)"},
    /* 10064 */ {nullptr, nullptr},
    /* 10065 */ {nullptr, nullptr},
    /* 10066 */ {"Cannot create temporary file", "임시 파일을 만들 수 없습니다"},
    /* 10067 */ {"Cannot copy temporary file to target file", "임시 파일을 대상 파일로 복사할 수 없습니다"},
    /* 10068 */ {"Failed to encrypting string", "문자열을 암호화하지 못했습니다"},
    /* 10069 */ {"Cannot write passwd into file", "비밀번호를 파일에 쓸 수 없습니다"},
    /* 10070 */ {"Password is too short", "비밀번호가 너무 짧습니다"},
    /* 10071 */ {"Password is not matched", "비밀번호가 일치하지 않습니다"},
    /* 10072 */ {"Rule file not exists", "규칙 파일이 없습니다"},
    /* 10073 */ {"Rule file is invalid", "규칙 파일이 올바르지 않습니다"},
    /* 10074 */ {"ACL header is invalid", "ACL 헤더가 올바르지 않습니다"},
    /* 10075 */ {"Rule entry is invalid", "규칙 항목이 올바르지 않습니다"},
    /* 10076 */ {"Rule not exists", "규칙이 없습니다"},
    /* 10077 */ {"Rule already exists", "규칙이 이미 있습니다"},
    /* 10078 */ {"File not exists", "파일이 없습니다"},
    /* 10079 */ {"FileGroup member is invalid", "파일 그룹 구성원이 올바르지 않습니다"},
    /* 10080 */ {"Failed to write rule file", "규칙 파일을 쓰지 못했습니다"},
    /* 10081 */ {"Cannot add new entry (list is full)", "새 항목을 추가할 수 없습니다 (목록이 가득 찼습니다)"},
    /* 10082 */ {"Entry already exists", "항목이 이미 있습니다"},
    /* 10083 */ {"File not found", "파일을 찾을 수 없습니다"},
    /* 10084 */ {"Entry not found", "항목을 찾을 수 없습니다"},
    /* 10085 */ {"Integrity DB is invalid", "무결성 DB가 올바르지 않습니다"},
    /* 10086 */ {"Failed to write integrity DB", "무결성 DB를 쓰지 못했습니다"},
    /* 10087 */ {"EPATHADDFAIL", "경로를 추가하지 못했습니다"},
    /* 10088 */ {"EPATHDUPLICATE", "경로가 중복되었습니다"},
    /* 10089 */ {"EFILENOTFIND", "파일을 찾지 못했습니다"},
    /* 10090 */ {"EFAILMEMALLOC", "메모리를 할당하지 못했습니다"},
    /* 10091 */ {"EAFOLDERSET", "암호화 폴더를 설정하지 못했습니다"},
    /* 10092 */ {"Invalid data record in Password DB", "비밀번호 DB에 잘못된 데이터 레코드가 있습니다"},
    /* 10093 */ {nullptr, nullptr},
    /* 10094 */ {nullptr, nullptr},
    /* 10095 */ {"Not exist user role", "사용자 역할이 없습니다"},
    /* 10096 */ {"Fail to create file", "파일을 만들지 못했습니다"},
    /* 10097 */ {nullptr, nullptr},
    /* 10098 */ {"Invalid role object type", "잘못된 역할 객체 유형입니다"},
    /* 10099 */ {"Role not exists", "역할이 없습니다"},
    /* 10100 */ {"Role object already exists", "역할 객체가 이미 있습니다"},
    /* end   */ {nullptr, nullptr},
}};

// Row of the highest code. With 102 rows, the assert below holds only when this is 100: one row
// per code from the base up, plus the empty end row. A code added to lerr without its row, or a
// row without its code, stops the build.
constexpr int kLastRow = lerr::kLast - lerr::kBase;
static_assert(kErrorTexts.size() == kLastRow + 2, "one row per code and the empty end row");

// Written by errtab_text and set_last_error_code, read back by last_error_code; one value for the
// whole process.
int g_last_error_code = 0;
// The text err_fixed_text returns. Each call overwrites it, so a pointer it returned is good only
// until the next call.
std::array<char, 128> g_fixed_text{};

// Size of the context buffer in err_vreport, and the bound on the line it prints, newline
// included.
constexpr std::size_t kLineMax = 4096;

}  // namespace

// The whole table, including the rows with null texts and the empty end row, so a reader must skip
// null entries.
std::span<const ErrorTextEntry> error_text_table() { return kErrorTexts; }

// Puts the code in errno and returns -1, so a failing path is one statement: return err_set(code).
int err_set(int code) {
  errno = code;
  return -1;
}

// Disk full and quota exceeded both come back as ENOSPC, and any other errno gives the caller's
// code. For example, EDQUOT gives ENOSPC, while EIO gives code.
int write_fail_code(int err, int code) { return err == ENOSPC || err == EDQUOT ? ENOSPC : code; }

// A row outside 0..kLastRow, or one whose English text is null, falls back to row 0. For example,
// row 64 reads as "Unknown Error Occurred". The range check keeps the empty end row out. Any
// language other than kLangKorean gives English.
const char* errtab_entry(int row, int language) {
  if (row < 0 || row > kLastRow || kErrorTexts[static_cast<std::size_t>(row)].en == nullptr) row = 0;
  const ErrorTextEntry& e = kErrorTexts[static_cast<std::size_t>(row)];
  return language == kLangKorean ? euckr_text(e.ko) : e.en;
}

// The code is recorded before anything else, system codes included. Codes below the base (negative
// ones too) go to strerror. A code above lerr::kLast reads row 0. For example, 10049 reads row 49,
// "RST CMD is exists".
const char* errtab_text(int code, int language) {
  g_last_error_code = code;
  if (language != kLangKorean) language = kLangEnglish;
  if (code < lerr::kBase) return std::strerror(code);
  return errtab_entry(code <= lerr::kLast ? code - lerr::kBase : 0, language);
}

int last_error_code() { return g_last_error_code; }
void set_last_error_code(int code) { g_last_error_code = code; }

// Only the codes named in the switch get a fixed message; any other code gives "Error:The
// undefined error code N.". The result lives in g_fixed_text, and snprintf cuts it at 127
// characters.
const char* err_fixed_text(int code) {
  const char* text = nullptr;
  switch (code) {
    case lerr::kNotNumeric: text = "Error:The value must be numeric."; break;
    case lerr::kBadNameChar: text = "Error:The name should be all alphanumeric,'-','_','.'."; break;
    case 10010: text = "Error:The Role Capability is out of range."; break;
    case 10011: text = "Error:The Security Level is out of range."; break;
    case 10012: text = "Error:The Category ID is out of range."; break;
    case lerr::kModuleNotLoaded: text = "Error:The Korvandel is not loaded or operate incorrectly."; break;
    default: break;
  }
  if (text != nullptr) {
    std::snprintf(g_fixed_text.data(), g_fixed_text.size(), "%s", text);
  } else {
    std::snprintf(g_fixed_text.data(), g_fixed_text.size(), "Error:The undefined error code %d.", code);
  }
  return g_fixed_text.data();
}

// errno is taken first, before vsnprintf or the string work can change it. A code above the base
// gives the prefix, the context and the fixed text. Zero, a negative code or the base itself gives
// the prefix and the context only. A code from 1 below the base gives the context, ": " and the
// strerror text, as in "open x: " followed by the ENOENT message.
void err_vreport(const char* fmt, va_list ap) {
  const int code = errno;
  std::array<char, kLineMax> ctx{};
  // With a null fmt the context stays empty; a longer context is cut at kLineMax - 1 characters.
  if (fmt != nullptr) std::vsnprintf(ctx.data(), ctx.size(), fmt, ap);

  std::string line;
  if (code > lerr::kBase) {
    line = "KORVANDEL: ";
    // An empty context drops its ": " separator, so the line runs straight from the prefix to the
    // fixed text.
    if (ctx[0] != '\0') {
      line += ctx.data();
      line += ": ";
    }
    line += err_fixed_text(code);
  } else if (code <= 0 || code == lerr::kBase) {
    line = "KORVANDEL: ";
    line += ctx.data();
  } else {
    line = ctx.data();
    line += ": ";
    line += std::strerror(code);
  }
  // Room for the newline and the terminator of the fixed-size line.
  if (line.size() > kLineMax - 2) line.resize(kLineMax - 2);
  line += '\n';

  // Pending stdout output goes out before the report, so the report follows it. The final
  // fflush(nullptr) flushes every stream, so the line is out at once.
  std::fflush(stdout);
  std::fputs(line.c_str(), stdout);
  std::fflush(nullptr);
}

// errno is read inside err_vreport, so the caller sets it (for example with err_set) before this
// call.
void err_report(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  err_vreport(fmt, ap);
  va_end(ap);
}

// Prints like err_report, then ends the process with status 1; it never returns.
void err_fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  err_vreport(fmt, ap);
  va_end(ap);
  std::exit(1);
}

}  // namespace kv
