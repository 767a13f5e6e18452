#include "kv/kvopt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/reza.h"
#include "kv/textutil.h"

namespace kv {
namespace {

// ---- validation ----

bool is_flag(char c) { return c == 'Y' || c == 'N'; }

template <std::size_t N>
std::string_view text_of(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// A text value must end inside its array and be one token for the reader:
// white space, '=' and '#' would cut it, and a line break would add keys.
template <std::size_t N>
bool is_storable_text(const char (&field)[N]) {
  std::string_view v = text_of(field);
  return v.size() < N && v.find_first_of(" \t\n\v\f\r=#") == std::string_view::npos;
}

bool is_absolute(std::string_view v) { return !v.empty() && v[0] == '/'; }

// The readers drop one trailing '/' and then want an absolute path: "/"
// alone would be written, then refused by every reader.
bool reads_back_absolute(std::string_view v) { return is_absolute(v) && v != "/"; }

// ---- reading ----

// Releases the process's key table on every return once loaded.
struct KeyTableGuard {
  ~KeyTableGuard() { reza_free(); }
};

struct Value {
  bool present = false;
  char text[kKvRootSize] = {};
};

Value lookup(const char* key) {
  Value v;
  v.present = reza_get(key, v.text) == 1;
  return v;
}

bool equals_letter(const Value& v, char upper) {
  return v.text[0] != '\0' && v.text[1] == '\0' && (v.text[0] == upper || v.text[0] == upper - 'A' + 'a');
}

// 'N' only for the single letter N (either case); otherwise 'Y'.
char yes_unless_n(const char* key) { return equals_letter(lookup(key), 'N') ? 'N' : 'Y'; }

// 'Y' only for the single letter Y (either case); otherwise 'N'.
char no_unless_y(const char* key) { return equals_letter(lookup(key), 'Y') ? 'Y' : 'N'; }

// Digits only and within [lo, hi]; -1 otherwise. A refused value is a rule,
// not a failing call, so errno is left as it was.
int ranged_number(const Value& v, int lo, int hi) {
  if (!v.present || is_all_digits(v.text) != 1) return -1;
  const int saved = errno;
  int n = parse_decimal(v.text);  // -1 (errno 10001) beyond INT_MAX
  errno = saved;
  return n >= lo && n <= hi ? n : -1;
}

int number_or(const char* key, int lo, int hi, int fallback) {
  int n = ranged_number(lookup(key), lo, hi);
  return n < 0 ? fallback : n;
}

template <std::size_t N>
void copy_text(char (&dst)[N], const char* src) {
  std::size_t len = strnlen(src, N - 1);
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

void drop_one_trailing_slash(char* text) {
  std::size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == '/') text[len - 1] = '\0';
}

// ---- writing ----

void put_text(std::string& out, const char* key, const char* value) {
  out += key;
  out += '\t';
  out += value;
  out += '\n';
}

void put_number(std::string& out, const char* key, int32_t value) { put_text(out, key, std::to_string(value).c_str()); }

void put_flag(std::string& out, const char* key, char value, bool group_start = false) {
  if (group_start) out += '\n';
  const char v[2] = {value, '\0'};
  put_text(out, key, v);
}

// "a@x; b@y" names two recipients as "a@x;b@y" does: blanks and tabs next
// to a ';' go; any other blank stays and is refused.
template <std::size_t N>
void drop_blanks_around_semicolons(char (&field)[N]) {
  std::string_view v = text_of(field);
  if (v.size() >= N) return;  // unterminated: refused as it is
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == ';') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += ';';
      while (i + 1 < v.size() && (v[i + 1] == ' ' || v[i + 1] == '\t')) ++i;
    } else {
      out += v[i];
    }
  }
  std::memset(field, 0, N);
  std::memcpy(field, out.data(), std::min(out.size(), N - 1));
}

OptRecord normalized(const OptRecord& in) {
  OptRecord o = in;
  drop_blanks_around_semicolons(o.MailAddress);
  return o;
}

int validate(const OptRecord& o) {
  if (!is_storable_text(o.SecureLogDir) || !is_storable_text(o.SecureLogBakDir) ||
      !is_storable_text(o.MailServer) || !is_storable_text(o.MailAddress) || !is_storable_text(o.SmsServer) ||
      !is_storable_text(o.SmsTel))
    return -1;
  if (!reads_back_absolute(text_of(o.SecureLogDir))) return -1;
  if (o.SecureLogBakDir[0] != '\0' && !reads_back_absolute(text_of(o.SecureLogBakDir))) return -1;
  if (o.SecureLogSize < 1 || o.SecureLogSize > 100 || o.SecureLogFileCount < 1 || o.SecureLogFileCount > 10)
    return -1;
  if (!is_flag(o.AuditTrailAlert) || !(is_flag(o.ModulePending) || o.ModulePending == 'X') ||
      !is_flag(o.PV_Enable))
    return -1;
  if (o.PV_Time < 10 || o.PV_Count < 2 || o.PV_Count > 20 || !is_flag(o.PV_ProcessKill)) return -1;
  if (!(o.MailEnable == 'N' || (o.MailEnable == 'Y' && o.MailServer[0] != '\0' && o.MailAddress[0] != '\0')))
    return -1;
  if (!is_flag(o.ClearAllLog) || o.CurrentFileRate < 1 || o.CurrentFileRate > 100 || !is_flag(o.BackupAndClear))
    return -1;
  if (!(o.SmsEnable == 'N' || (o.SmsEnable == 'Y' && o.SmsServer[0] != '\0' && o.SmsTel[0] != '\0'))) return -1;
  return 0;
}

}  // namespace

int kvopt_validate(const OptRecord* opt) {
  if (opt == nullptr) return -1;
  return validate(normalized(*opt));
}

int kvopt_write(const char* path, const OptRecord* opt) {
  if (path == nullptr || *path == '\0' || opt == nullptr) return -1;
  const OptRecord o = normalized(*opt);
  if (validate(o) != 0) return -1;
  std::string out;
  put_text(out, "SecureLogDir", o.SecureLogDir);
  put_text(out, "SecureLogBakDir", o.SecureLogBakDir);
  put_number(out, "SecureLogSize", o.SecureLogSize);
  put_number(out, "SecureLogFileCount", o.SecureLogFileCount);
  put_flag(out, "AuditTrailAlert", o.AuditTrailAlert, true);
  put_flag(out, "ModulePending", o.ModulePending);
  put_flag(out, "PV_Enable", o.PV_Enable, true);
  put_number(out, "PV_Time", o.PV_Time);
  put_number(out, "PV_Count", o.PV_Count);
  put_flag(out, "PV_ProcessKill", o.PV_ProcessKill);
  put_flag(out, "MailEnable", o.MailEnable, true);
  put_text(out, "MailServer", o.MailServer);
  put_text(out, "MailAddress", o.MailAddress);
  put_flag(out, "ClearAllLog", o.ClearAllLog, true);
  put_number(out, "CurrentFileRate", o.CurrentFileRate);
  put_flag(out, "BackupAndClear", o.BackupAndClear);
  put_flag(out, "SmsEnable", o.SmsEnable, true);
  put_text(out, "SmsServer", o.SmsServer);
  put_text(out, "SmsTel", o.SmsTel);
  // One writer at a time, so the fixed temporary name is never shared and
  // one that a writer left when it died is cleared.
  const PfListLock lock(path);
  if (!lock.held()) return -1;
  // Root-only: it names where the audit trail lives and where alerts go.
  return atomic_write_file_via(path, out, 0600, writer_temp_path(path), "") == 0 ? 0 : -1;
}

int kvopt_read(const char* path, OptRecord* opt) { return kvopt_read(path, opt, nullptr); }

int kvopt_read(const char* path, OptRecord* opt, ConfFault* fault) {
  if (path == nullptr || opt == nullptr) return -1;
  ConfFault ignored;
  ConfFault& why = fault != nullptr ? *fault : ignored;
  if (reza_load(path) != 1) {
    const int saved = errno;
    why = conf_load_fault(path);
    errno = saved;
    return -1;
  }
  KeyTableGuard release;
  // A refused value: its key and what it must be.
  auto refuse = [&why](const char* key, const char* wanted) {
    why = conf_value_fault(key, wanted);
    return -1;
  };
  OptRecord& o = *opt;
  o = OptRecord{};

  Value v = lookup("SecureLogDir");
  if (!v.present) return refuse("SecureLogDir", "an absolute path other than /");
  drop_one_trailing_slash(v.text);
  if (v.text[0] != '/') return refuse("SecureLogDir", "an absolute path other than /");
  copy_text(o.SecureLogDir, v.text);

  v = lookup("SecureLogBakDir");
  if (v.present && v.text[0] != '\0') {
    drop_one_trailing_slash(v.text);
    if (v.text[0] != '/') return refuse("SecureLogBakDir", "empty or an absolute path other than /");
    copy_text(o.SecureLogBakDir, v.text);
  }

  o.SecureLogSize = ranged_number(lookup("SecureLogSize"), 1, 100);
  if (o.SecureLogSize < 0) return refuse("SecureLogSize", "a number from 1 to 100");
  o.SecureLogFileCount = ranged_number(lookup("SecureLogFileCount"), 1, 10);
  if (o.SecureLogFileCount < 0) return refuse("SecureLogFileCount", "a number from 1 to 10");

  o.AuditTrailAlert = yes_unless_n("AuditTrailAlert");
  v = lookup("ModulePending");
  o.ModulePending = equals_letter(v, 'Y') ? 'Y' : equals_letter(v, 'N') ? 'N' : 'X';
  // Only a module that answers with a supported version can honour the
  // setting; anything else reads as 'X'.
  if (kmod_version_unsupported() != 0) o.ModulePending = 'X';

  o.PV_Enable = yes_unless_n("PV_Enable");
  o.PV_Time = number_or("PV_Time", 10, INT32_MAX, 60);
  o.PV_Count = number_or("PV_Count", 2, 20, 5);
  o.PV_ProcessKill = yes_unless_n("PV_ProcessKill");

  o.MailEnable = yes_unless_n("MailEnable");
  copy_text(o.MailServer, lookup("MailServer").text);
  copy_text(o.MailAddress, lookup("MailAddress").text);

  o.ClearAllLog = no_unless_y("ClearAllLog");
  o.CurrentFileRate = number_or("CurrentFileRate", 1, 100, 100);
  o.BackupAndClear = yes_unless_n("BackupAndClear");

  o.SmsEnable = no_unless_y("SmsEnable");
  copy_text(o.SmsServer, lookup("SmsServer").text);
  copy_text(o.SmsTel, lookup("SmsTel").text);
  return 0;
}

}  // namespace kv
