// moduleconf: shows, exports, applies and compares the module's operation
// options (the option array the module holds and ips.conf keeps).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "kv/errors.h"
#include "kv/ips.h"
#include "kv/kmod.h"
#include "kv/kmod_records.h"
#include "kv/label.h"
#include "kv/modctl.h"
#include "tool_frame.h"

namespace {

using kv::OptionArray;

constexpr kv::tool::ToolInfo kTool{
    .name = "moduleconf", .version = {3, 0, 3}, .access = kv::tool::Access::kOwn, .mls_paths = false};
constexpr int kUnset = 128;
constexpr int kModeEnable = 2;

void usage() {
  kv::tool::print_banner();
  std::puts("  Korvandel Environment management tool\n");
  std::printf("  Usage: %s -g|-e|-l|-c\n\n", kTool.name);
  for (const char* line : {"  -g", "     Query the current environment.\n", "  -e",
                           "     Export the current environment to environment file.\n", "  -l",
                           "     Apply new environment. Firstly, edit environment file.\n", "  -c",
                           "     Compare the current environment with environment file.\n"})
    std::puts(line);
}

const char* fail_text(int code) {
  switch (code) {
    case 0: return "You are not authorized to use this program.\n";
    case 1: return "Korvandel is not loaded. See modload(9E)\n";
    case 2: return "The assigned value is invalid for this type of variable\n";
    case 3: return "There is no such variable.\n";
    case 4: return "Ex/Importing from user - to kernelspace failed.\n";
    case 5: return "Configuration blocked. Volmgt running?\n";
    default: return "Unknown error. *sigh*\n";
  }
}

[[noreturn]] void moduleconf_fail(int code) {
  std::printf("Error: [%d] %s", code, fail_text(code));
  std::fflush(stdout);
  std::exit(code);
}

// Signal 31 ends the tool the way a failure does (async-signal-safe form).
extern "C" void on_sigsys(int) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "Error: [%d] %s", SIGSYS, fail_text(SIGSYS));
  if (n > 0) (void)!::write(STDOUT_FILENO, line, static_cast<size_t>(n));
  ::_exit(SIGSYS);
}

const char* mode_text(int v) {
  switch (v) {
    case 0: return "Off";
    case 1: return "Warning";
    case 2: return "Deny without logging";
    case 3: return "On";
    default: return "Not Supported";
  }
}

const char* onoff_text(int v) { return v == 0 ? "Off" : v == 3 ? "On" : "Not Supported"; }

void moduleconf_print_environment(const OptionArray& o) {
  std::printf("\nKorvandel v%s Operation Environment\n", "3.0");
  std::printf("\n  - Basic Mode Operation\n");
  std::printf("    MAC Operation Mode    :  %s\n", mode_text(o.opt[0]));
  std::printf("    ACL Operation Mode    :  %s\n", mode_text(o.opt[1]));
  std::printf("    User Transfer Allow   (Root to User) :  %s\n", onoff_text(o.opt[4]));
  std::printf("    Root Transfer Control (User to Root) :  %s\n", mode_text(o.opt[11]));
  std::printf("    MLS Information       :  %s\n", onoff_text(o.opt[8]));
  std::printf("\n  - Advanced Mode Operation\n");
  std::printf("    KILL Deny             :  %s\n", mode_text(o.opt[2]));
  std::printf("    Command Control       :  %s\n", mode_text(o.opt[6]));
  std::printf("    SETUID Control        :  %s\n", mode_text(o.opt[7]));
  std::fflush(stdout);
}

const char* compare_text(int v) { return v == 0 ? "off" : v == 1 ? "warn" : v == 3 ? "on" : "Invalid Value"; }

void moduleconf_compare(const OptionArray& module, const OptionArray& file) {
  std::printf(
      "\n======================================================\n"
      "              Module Configuration Check\n"
      "======================================================\n\n"
      " Parameter    Kernel         File           Result\n"
      "------------------------------------------------------\n");
  const auto keys = kv::ips_key_table();
  for (int i = 0; i < kv::kOptionCount; ++i) {
    const int m = module.opt[i];
    const int f = file.opt[i];
    const char* key = keys[static_cast<size_t>(i)].name;
    if (m == kUnset && f == kUnset) continue;
    if (m == kUnset) {
      std::printf("%10s    %-15s%-15sUnused\n", key, "--", compare_text(f));
    } else if (m == f) {
      std::printf("%10s    %-15s%-15s\n", key, compare_text(m), compare_text(f));
    } else {
      std::printf("%10s    %-15s%-15sDifferent\n", key, compare_text(m), compare_text(f));
    }
  }
  std::fflush(stdout);
}

OptionArray module_options() {
  OptionArray o{};
  if (kv::_sys_get_options(&o) != 0) moduleconf_fail(4);
  return o;
}

// What -l and -e did under ips.conf's lock; said once the lock is left, so
// a console that stops reading never holds the file's other writers up.
enum class Outcome { kStopped, kNoFile, kModuleUnread, kLoadRefused, kWritten, kNotWritten, kLockFailed };

struct Done {
  Outcome outcome = Outcome::kStopped;
  OptionArray set{};
  int err = 0;  // the failed step's errno
};

Done failed(Outcome o) { return {.outcome = o, .err = errno}; }

Done written(const OptionArray& set) {
  if (kv::ips_write_conf(&set, nullptr) == 0) return {.outcome = Outcome::kWritten, .set = set};
  return {.outcome = Outcome::kNotWritten, .set = set, .err = errno};
}

// ips.conf over the module's set, into the module, and the file rewritten
// from the set the module took. A rewrite that fails leaves the file as it
// was read, and that is what the module now holds: the load stands, so
// module and file still agree (putting the old set back would part them).
Done apply_locked() {
  const kv::IpsConfLock lock;
  if (!lock.held()) return failed(Outcome::kLockFailed);
  OptionArray set{};
  if (kv::ips_read_conf(kv::kIpsStartKernel, &set, nullptr) < 1) return failed(Outcome::kNoFile);
  if (kv::ips_get_kernel_flags(&set) == 0) return failed(Outcome::kStopped);
  if (kv::_sys_set_options(&set) != 0) return failed(Outcome::kLoadRefused);
  return written(set);
}

// The module's set written to ips.conf, both under the file's lock, so an
// older set is never renamed over a newer one.
Done export_locked() {
  const kv::IpsConfLock lock;
  if (!lock.held()) return failed(Outcome::kLockFailed);
  OptionArray set{};
  if (kv::_sys_get_options(&set) != 0) return failed(Outcome::kModuleUnread);
  return written(set);
}

void say_not_written(const Done& d) {
  errno = d.err;
  kv::err_report("Fail to write %s", kv::kIpsFileName);
}

// The exit status of -l says whether the module took the file's set.
int moduleconf_apply() {
  if (kv::reza_get_mode() != kModeEnable) {
    std::fprintf(stderr, "In WARNING operation mode, can't change configurations.\n\n");
    return 0;
  }
  const Done d = apply_locked();
  switch (d.outcome) {
    case Outcome::kLockFailed: say_not_written(d); return 1;
    case Outcome::kNoFile:
      std::fprintf(stderr, "Error: Saved configuration file is not exists or invalid format!\n");
      return 0;
    case Outcome::kLoadRefused: moduleconf_fail(4);  // nothing is said loaded unless the module took it
    case Outcome::kWritten:
    case Outcome::kNotWritten: break;
    default: return 0;
  }
  std::fprintf(stderr, "\nLoad new Korvandel configurations.\n\n");
  moduleconf_print_environment(d.set);
  // The file still holds what was loaded; only its rewrite is missing.
  if (d.outcome == Outcome::kNotWritten) say_not_written(d);
  const uint8_t* b = d.set.opt;
  kv::tool::log_event(
      "New configuration is applied to Korvandel Security Module with "
      "[%d:%d:%d][%d][%d:%d:%d:%d][%d:%d:%d:%d:%d:%d:%d].",
      b[0], b[1], b[2], b[4], b[6], b[7], b[8], b[9], b[12], b[13], b[14], b[15], b[16], b[17], b[18]);
  return 0;
}

int moduleconf_export() {
  const Done d = export_locked();
  if (d.outcome == Outcome::kLockFailed) {
    say_not_written(d);
    return 1;
  }
  if (d.outcome == Outcome::kModuleUnread) moduleconf_fail(4);
  std::fprintf(stderr, "\nExport current Korvandel configurations to backup file.\n\n");
  moduleconf_print_environment(d.set);
  if (d.outcome == Outcome::kWritten) return 0;
  say_not_written(d);
  return 1;
}

int moduleconf_run(int argc, char** argv) {
  if (kv::on_console_tty1() != 0 || ::getppid() <= 1 || kv::check_so_process(::getppid()) != 0)
    kv::tool::refuse_access();
  const char* a = argc > 1 ? argv[1] : "";
  if (std::strcmp(a, "-v") == 0) kv::tool::exit_with_banner(0);
  const bool known = std::strcmp(a, "-g") == 0 || std::strcmp(a, "-e") == 0 || std::strcmp(a, "-l") == 0 ||
                     std::strcmp(a, "-c") == 0;
  if (!known || (a[1] == 'g' && argc > 2)) {
    usage();
    return 1;
  }
  std::signal(SIGSYS, on_sigsys);
  switch (a[1]) {
    case 'g': moduleconf_print_environment(module_options()); return 0;
    case 'e': return moduleconf_export();
    case 'l': return moduleconf_apply();
    default: {
      OptionArray file{};
      if (kv::ips_read_conf(kv::kIpsStartUnset, &file, nullptr) < 1) {
        std::fprintf(stderr, "Configuration file is not exists or invalid format!\n");
        return 0;
      }
      moduleconf_compare(module_options(), file);
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, moduleconf_run); }
