/*
 * Turns the security module's event records into SecureLog records. collect_kernel_log reads a
 * batch from the module and hands each record to save_kernel_log_record. That function fills the
 * fixed fields, replaces ':' in the record's process and resource fields, builds the message
 * through format_kernel_log_message and writes it. A violation with result 2 then goes on to the
 * potential-violation analysis while PV_Enable is 'Y'. A violation's message joins a description,
 * chosen by event code in describe_kernel_event, with the record's fields and the resolved user
 * names, all separated by ':'.
 */
#include "klog.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kv/accounts.h"
#include "kv/kmod.h"
#include "logd_state.h"
#include "violation.h"

namespace kv {
namespace {

struct ViolationType {
  int32_t code;
  const char* name;
};

// The table is searched in order until the entry with code -1; a code that is not found gets the
// generic name.
constexpr ViolationType kViolationTypes[] = {
    {0x2000201, "Unauthorized process creation"},
    {0x2000202, "SU failed"},
    {0x2000203, "Denied setuid"},
    {0x2000401, "Read violation"},
    {0x2000402, "Write violation"},
    {0x2000403, "Execute violation"},
    {0x2000404, "Create violation"},
    {0x2000405, "Delete violation"},
    {0x2000406, "Rename violation"},
    {0x2000407, "Symbolic link open"},
    {0x2000408, "Hard link creation"},
    {0x2000409, "FIFO open"},
    {0x200040a, "Chmod violation"},
    {0x200040b, "Chown violation"},
    {0x2000801, "Unauthorized process kill"},
    {0x2001001, "Suspicious activity in Chroot environment"},
    {0x2002001, "Promiscuous mode set"},
    {0x200040c, "Restricted command violation"},
    {0x200040d, "Setuid program violation"},
    {0x2008001, "Connect violation"},
    {-1, nullptr},
};

// Codes from kNoticeFirst up to below kViolationFirst are notices, whose message is stored as the
// module wrote it. All other codes get the full ':'-separated form, and only kViolationFirst to
// kViolationLast reach the analysis.
constexpr int32_t kNoticeFirst = 0x1000000;
constexpr int32_t kViolationFirst = 0x2000000;
constexpr int32_t kViolationLast = 0x2FFFFFF;
// Messages are cut to this many characters before their line feeds are blanked.
constexpr std::size_t kMessageMax = 1023;

std::string user_name(int32_t uid) {
  const auto acct = account_by_uid(static_cast<uid_t>(uid));
  std::string name = acct ? acct->name : "unknown";
  if (name.size() > 31) name.resize(31);
  return name;
}

// A text of the record as it goes into the message: ':' would shift the
// fields the tools split, so none may stay in it.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
  std::string s = record_text(field);
  replace_colons(s);
  return s;
}

template <std::size_t N>
void colons_to_dots(char (&field)[N]) {
  for (std::size_t i = 0; i < N && field[i] != '\0'; ++i)
    if (field[i] == ':') field[i] = '.';
}

std::string type_name(int32_t code) {
  // Goes through violation_type_name, so a name longer than 63 characters is cut.
  char buf[64];
  violation_type_name(code, buf, sizeof buf);
  return buf;
}

}  // namespace

const char* violation_type_name(int32_t code, char* buf, std::size_t size) {
  if (buf == nullptr || size < 1) return nullptr;
  const char* name = "Access violation";
  for (const ViolationType* t = kViolationTypes; t->code != -1; ++t)
    if (t->code == code) {
      name = t->name;
      break;
    }
  // snprintf cuts the name to size - 1 characters and always terminates it.
  std::snprintf(buf, size, "%s", name);
  return buf;
}

void replace_colons(std::string& text) {
  for (char& c : text)
    if (c == ':') c = '.';
}

void replace_newlines(std::string& text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
}

KernelLogUsers resolve_kernel_log_users(const KernelLogRecord& rec) {
  KernelLogUsers u;
  u.ruid = user_name(rec.ruid);
  u.euid = user_name(rec.euid);
  // With target -1 both target names stay empty, and the message then shows empty names beside the
  // ids.
  if (rec.target != -1) {
    u.target_uid2 = user_name(rec.target_uid2);
    u.target_uid = user_name(rec.target_uid);
  }
  return u;
}

std::string describe_kernel_event(const KernelLogRecord& rec, const KernelLogUsers& users) {
  const std::string type = type_name(rec.event_code);
  const std::string process = field_text(rec.process);
  const std::string resource = field_text(rec.resource);
  char text[512];
  // Codes not listed here take the default form: type on resource by effective user. 0x200040e has
  // no table entry, and its form does not use the type name.
  switch (rec.event_code) {
    case 0x2000201:
      std::snprintf(text, sizeof text, "%s by %s.", type.c_str(), users.ruid.c_str());
      break;
    case 0x2000202:
      std::snprintf(text, sizeof text, "%s from %s to %s.", type.c_str(), users.ruid.c_str(),
                    users.target_uid2.c_str());
      break;
    case 0x2000203:
      std::snprintf(text, sizeof text, "%s to %s on %s.", type.c_str(), users.target_uid2.c_str(), process.c_str());
      break;
    case 0x200040e:
      std::snprintf(text, sizeof text, "%s executed with %s privilege.", resource.c_str(),
                    field_text(rec.text8).c_str());
      break;
    case 0x2008001:
      std::snprintf(text, sizeof text, "%s to %s port by %s. [%s]", type.c_str(), resource.c_str(),
                    users.ruid.c_str(), field_text(rec.message).c_str());
      break;
    default:
      std::snprintf(text, sizeof text, "%s on %s by %s.", type.c_str(), resource.c_str(), users.euid.c_str());
      break;
  }
  return text;
}

void format_kernel_log_message(const KernelLogRecord& rec, SecureLogRecord& out) {
  std::string message;
  if (rec.event_code >= kNoticeFirst && rec.event_code < kViolationFirst) {
    message = record_text(rec.message);
  } else {
    KernelLogUsers users = resolve_kernel_log_users(rec);
    // The user names are ':'-separated fields too, so their colons become dots like those of the
    // text fields.
    for (std::string* name : {&users.ruid, &users.euid, &users.target_uid2, &users.target_uid}) replace_colons(*name);
    const std::string description = describe_kernel_event(rec, users);
    char buf[4096];
    // Twenty fields, in this order: description, an empty field, text3, pid, ppid, effective and
    // real user as name(id), text8, num9, text10, process, resource, text13, num14, text15,
    // target, the two target users as name(id), level text, and the module's message. The message
    // comes last and keeps its colons, which cannot move any earlier field.
    std::snprintf(buf, sizeof buf,
                  "%s::%s:%" PRId64 ":%" PRId64 ":%s(%d):%s(%d):%s:%d:%s:%s:%s:%s:%d:%s:%" PRId64
                  ":%s(%d):%s(%d):%s:%s",
                  description.c_str(), field_text(rec.text3).c_str(), rec.pid, rec.ppid, users.euid.c_str(), rec.euid,
                  users.ruid.c_str(), rec.ruid, field_text(rec.text8).c_str(), rec.num9,
                  field_text(rec.text10).c_str(), field_text(rec.process).c_str(), field_text(rec.resource).c_str(),
                  field_text(rec.text13).c_str(), rec.num14, field_text(rec.text15).c_str(), rec.target,
                  users.target_uid.c_str(), rec.target_uid, users.target_uid2.c_str(), rec.target_uid2,
                  field_text(rec.level_text).c_str(), record_text(rec.message).c_str());
    message = buf;
  }
  // The message is cut first and its line feeds become blanks after, so it is at most 1023
  // characters on one line. The rest of out.message is zeroed first.
  if (message.size() > kMessageMax) message.resize(kMessageMax);
  replace_newlines(message);
  std::memset(out.message, 0, sizeof out.message);
  std::memcpy(out.message, message.data(), message.size());
}

void save_kernel_log_record(KernelLogRecord& rec) {
  SecureLogRecord out{};
  out.log_type = kSecureLogKernel;
  out.event_code = rec.event_code;
  out.level = rec.result;
  out.event_time = rec.event_time;
  std::snprintf(out.source, sizeof out.source, "kernel");
  logd_host_field(out.host);
  // The analysis and the mail see the process and resource as stored.
  colons_to_dots(rec.process);
  colons_to_dots(rec.resource);
  format_kernel_log_message(rec, out);
  securelog_write(kToFile, out);
  // Only violation codes with result 2 reach the analysis, and only while PV_Enable is 'Y'; the
  // record it gets already has its colons replaced.
  if (rec.event_code >= kViolationFirst && rec.event_code <= kViolationLast && rec.result == 2 &&
      logd().cfg.kvopt.PV_Enable == 'Y')
    check_potential_violation(rec);
}

int collect_kernel_log(KernelLogRecord* buffer, int limit) {
  LogdState& s = logd();
  // The pending mark is cleared up front and set again only by a full batch, so a failed read or a
  // short batch leaves it clear.
  s.collect_pending &= ~kPendingKlog;
  const int state = kmod_get_state();
  // Any other module state collects nothing and counts as success.
  if (state != kModStopped && state != kModRunning) return 0;
  if (buffer == nullptr || limit <= 0) return 0;
  int n = limit;
  if (_sys_read_klog(buffer, &n) == -1) {
    logd_log_event(kToFile, kEvKernelLog, kLevelError, "Fail to collect kernel log. [errno = %d]", errno);
    return -1;
  }
  // The count the read returns is kept within 0 to limit: -5 gives 0, and 150 with limit 100 gives
  // 100.
  const int got = n < 0 ? 0 : (n > limit ? limit : n);
  for (int i = 0; i < got; ++i) save_kernel_log_record(buffer[i]);
  // A full batch may mean more records are still waiting in the module.
  if (got == limit) s.collect_pending |= kPendingKlog;
  return 0;
}

}  // namespace kv
