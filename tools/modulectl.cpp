// modulectl: starts, restarts and stops the module's enforcement, describes
// the module, and writes its file and directory label dumps.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/kmod_records.h"
#include "kv/label.h"
#include "kv/modctl.h"
#include "tool_frame.h"

namespace {

using kv::ModuleInfo;

// Identity handed to kv::tool::begin. Unlike the other tools, modulectl is not run through
// kv::tool::run, so main makes its own checks in its own order.
constexpr kv::tool::ToolInfo kTool{
    .name = "modulectl", .version = {3, 0, 3}, .access = kv::tool::Access::kOwn, .mls_paths = false};
// Operation mode values here are 0 Disable, 1 Warning and 2 Enable, as modulectl_info prints them.
// start_mode refuses to carry on in mode 0.
constexpr int kModeDisable = 0;
// Role number given to set_process_label so that this process may write the start record to
// SecureLog.
constexpr int kRoleSO = 7;

// Chosen by modulectl_parse_args. Request defaults to kInfo, but every path through the parser
// either sets an action or exits.
enum class Action { kStart, kRestart, kStop, kInfo, kSync };

void usage() {
  const char* p = kTool.name;
  kv::tool::print_banner();
  std::puts("  Korvandel Security Module management tool\n");
  std::printf("  Usage: %s start|restart [enable|warning]\n", p);
  std::printf("         %s stop|info|sync\n\n", p);
  for (const char* line :
       {"  start|restart [enable|warning]", "     Start/Restart Korvandel security functions.",
        "     It can be set the operation mode and if not set the mode, start the previous operation mode.\n",
        "  stop", "     Stop Korvandel security functions.\n", "  info", "     Query Korvandel operation status.\n",
        "  sync", "     Synchronize file security attribute to file.\n"})
    std::puts(line);
}

// Every malformed command line ends here with exit status 1.
[[noreturn]] void usage_exit() {
  usage();
  std::fflush(stdout);
  std::exit(1);
}

// The operation mode to run in: the one asked for, else the current one
// (DISABLE refused).
int start_mode(int requested) {
  // 0 means no mode word was given. The parser only ever sets 1 (warning) or 2 (enable).
  if (requested != 0) return requested;
  const int mode = kv::reza_get_mode();
  if (mode == kModeDisable) {
    // Cleared so that err_fatal is not handed an errno left over from earlier calls.
    errno = 0;
    kv::err_fatal("Can't start Korvandel security functions. Operation mode is DISABLE.\n");
  }
  return mode;
}

int modulectl_start(int requested) {
  ModuleInfo info{};
  info.feature = 1;
  info.mode = start_mode(requested);
  // kmod_start returns 1 for "already running" (exit 0), 0 for started, and anything else is a
  // failure.
  const int r = kv::kmod_start(&info);
  if (r == 1) {
    std::printf("Korvandel Security Module is already running.\n\n");
    return 0;
  }
  if (r != 0) {
    kv::err_report("Fail to start Korvandel.");
    return 1;
  }
  std::printf("Korvandel Security Module is successfully started.\n\n");
  std::fflush(stdout);
  // A running module only takes SecureLog records from an officer's process.
  if (kv::kmod_get_state() != kv::kModRunning || kv::set_process_label(::getpid(), kRoleSO, 1, 1) == 0)
    kv::tool::log_event("Korvandel Security Module is successfully started.");
  return 0;
}

int modulectl_restart(int requested) {
  ModuleInfo info{};
  info.feature = 1;
  info.mode = start_mode(requested);
  // Unlike start, a result of 1 from kmod_change_mode is reported the same way as 0.
  const int r = kv::kmod_change_mode(&info);
  if (r != 0 && r != 1) {
    kv::err_report("Fail to restart Korvandel security functions.");
    return 1;
  }
  kv::tool::result_block("Restart Korvandel security functions.");
  return 0;
}

int modulectl_stop() {
  (void)kv::mls_dump_labels();  // the labels kept before the stop, when it can
  const int r = kv::kmod_stop();
  if (r == 1) {
    std::printf("Korvandel is already stopped.\n\n");
    return 0;
  }
  if (r != 0) {
    std::printf("Error on stopping Korvandel.\n\n");
    return 1;
  }
  kv::tool::result_block("Korvandel Security Module is successfully stopped.");
  return 0;
}

int modulectl_info() {
  ModuleInfo info{};
  // A failed query only counts as an error when the module is loaded. A module that is not loaded
  // gets empty fields and exit 0.
  if (kv::kmod_get_info(&info) != 0 && info.state != kv::kModNotLoaded) {
    std::printf("Error on reading Information of Korvandel.\n");
    return 1;
  }
  std::printf("\nKorvandel v3.0 for Asianux Server 3\n\n");
  if (info.state == kv::kModNotLoaded) {
    std::printf("     Version (Build) :\n     Operation Mode  :\n     Korvandel is not loaded.\n\n");
    return 0;
  }
  // %.16s caps each read at 16 bytes, so version and build need no terminator within that width.
  std::printf("     Version (Build) : %.16s (%.16s)\n", info.version, info.build);
  switch (info.mode) {
    case 2: std::printf("     Operation Mode  : Enable\n"); break;
    case 1: std::printf("     Operation Mode  : Warning\n"); break;
    case 0: std::printf("     Operation Mode  : Disable\n"); break;
    default: break;
  }
  std::printf(info.state == kv::kModRunning ? "     Korvandel is running.\n\n" : "     Korvandel is stopped.\n\n");
  return 0;
}

int modulectl_sync() {
  if (kv::mls_dump_labels() != 0) {
    std::printf("Fail to synchronize MLS file informations to backup file.\n\n");
    return 1;
  }
  std::printf("Synchronize MLS file informations to backup file.\n\n");
  return 0;
}

struct Request {
  Action action = Action::kInfo;
  int mode = 0;
};

// The arguments: -v and the usage end the tool here, before the
// installation root is looked up.
Request modulectl_parse_args(int argc, char** argv) {
  if (argc < 2) usage_exit();
  const char* a = argv[1];
  if (std::strcmp(a, "-v") == 0) kv::tool::exit_with_banner(1);
  Request req;
  if (std::strcmp(a, "start") == 0 || std::strcmp(a, "restart") == 0) {
    if (argc > 3) usage_exit();
    if (argc == 3) {
      if (std::strcmp(argv[2], "enable") == 0) {
        req.mode = 2;
      } else if (std::strcmp(argv[2], "warning") == 0) {
        req.mode = 1;
      } else {
        usage_exit();
      }
    }
    // "start" always starts. "restart" becomes a start when the module is stopped, e.g. "restart
    // warning" on a stopped module gives kStart with mode 1.
    req.action = a[0] == 's' || kv::kmod_get_state() == kv::kModStopped ? Action::kStart : Action::kRestart;
  } else if (argc > 3) {
    usage_exit();
  } else if (std::strcmp(a, "info") == 0) {
    req.action = Action::kInfo;
  } else if (std::strcmp(a, "stop") == 0) {
    req.action = Action::kStop;
  } else if (std::strcmp(a, "sync") == 0) {
    req.action = Action::kSync;
  } else {
    usage_exit();
  }
  return req;
}

}  // namespace

// Name check, the tool's own permission, the arguments, then the
// installation root and the SecureLog writer, then the action.
int main(int argc, char** argv) {
  kv::tool::begin(kTool);
  kv::tool::require_program_name(argc, argv);
  // Checked before parsing, so a caller that is not an officer's process is refused even for -v or
  // usage.
  if (kv::check_so_process(::getpid()) != 0) kv::tool::refuse_access();
  const Request req = modulectl_parse_args(argc, argv);
  // Root is only required once the arguments are valid. -v and usage have already exited without
  // it.
  kv::tool::require_root();
  kv::tool::init_paths();
  kv::tool::init_securelog();
  switch (req.action) {
    case Action::kStart: return modulectl_start(req.mode);
    case Action::kRestart: return modulectl_restart(req.mode);
    case Action::kStop: return modulectl_stop();
    case Action::kInfo: return modulectl_info();
    default: return modulectl_sync();
  }
}
