// The firewall's state and control through the outside script fwcontrol
// (in the sbin directory of KV_ROOT) and iptables, run without a shell and
// each within its command's budget (fw_deadline_ms): a program that hangs
// is ended with its process group and its step fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/toolrun.h"

namespace kv {

// Kind 1: 1 when /var/lock/subsys/iptables is a regular file (running), else
// 0. Kind 2: 1 when "fwcontrol pkgcheck" exits 0 (installed), else 0. Any
// other kind: 0.
[[nodiscard]] int FWGetStatus(int kind);
// "fwcontrol start" / "fwcontrol stop" / "fwcontrol save": 1 when it exits
// 0, else 0 (logged, and noted as the command's failure, fw_note_failure).
// lock_fd (when not -1): the firewall files lock's descriptor, which the
// program holds while it runs (FwFilesLock::fd).
[[nodiscard]] int FWStart(int lock_fd = -1);
[[nodiscard]] int FWStop(int lock_fd = -1);
[[nodiscard]] int FWSave();

// Why a firewall write of the running console command failed, for its
// reply: the first one noted since the command began (FwCommandBudget).
enum class FwFailure {
  kNone,
  kStopped,        // stopped, and what its start loads is not all the agent's
  kSavedNotFile,   // the saved table's name is no regular file (no save replaces it)
  kStart,          // a step of the control program failed
  kStop,
  kSave,
  kLeftChanged,    // stopped, and its table is not what it was before
};
void fw_note_failure(FwFailure why);
[[nodiscard]] FwFailure fw_failure();
// The reply's text of the noted failure in the session language (the
// control program's command line named for a failed step); "" for none.
[[nodiscard]] std::string fw_failure_text();

// One console command's programs share one deadline: the first program run
// inside the command's FwCommandBudget starts the clock, and each program
// after it may run only for what is left of the standard deadline
// (tool_deadline_ms). After a failure the put-back of the chains gets a
// quarter of the deadline more (fw_budget_put_back), once. So a command
// waits on its programs for at most 1.25 deadlines in all. Outside a
// command (start-up) each program has the whole standard deadline.
class FwCommandBudget {
 public:
  FwCommandBudget();
  ~FwCommandBudget();
  FwCommandBudget(const FwCommandBudget&) = delete;
  FwCommandBudget& operator=(const FwCommandBudget&) = delete;

 private:
  bool outer_;  // the command's own budget, not one inside it
};
// The deadline of the next program: what is left of the command's budget
// (at least 1 ms, so a spent budget ends the program at once), or the
// standard deadline outside a command.
[[nodiscard]] int fw_deadline_ms();
// Gives the put-back after a failure its quarter deadline more.
void fw_budget_put_back();

// The command line of fwcontrol with an action, and of iptables.
std::string fw_control_command(const char* action);
std::string fw_iptables_command();

// The command line of iptables-restore (with --noflush when noflush).
std::string fw_restore_command(bool noflush);
// Runs iptables-restore (found as iptables is) with input on its standard
// input: run_tool_input's results (1; -1 refused, nothing changed; 0 ended
// by a signal or its deadline), the start of its error output in err.
[[nodiscard]] int fw_run_restore(const std::string& input, bool noflush, std::string& err);

// The programs of one apply that do not depend on each other, started at
// once: iptables-save of the filter table, iptables-restore --noflush, which
// changes nothing before the COMMIT line of its input, and fwcontrol
// pkgcheck. Each result is waited for when it is asked for; whatever is not
// asked for is ended unused (a restore before its COMMIT).
class FwApplyRun {
 public:
  // early: the start of the restore's input, given before the others start
  // (without its COMMIT), or empty.
  explicit FwApplyRun(std::string_view early = {});
  ~FwApplyRun();
  FwApplyRun(const FwApplyRun&) = delete;
  FwApplyRun& operator=(const FwApplyRun&) = delete;
  // FWGetStatus(2): 1 installed, else 0 (logged the same way).
  [[nodiscard]] int installed();
  // fw_snapshot_rules: 1 with the table, or 0 (logged).
  [[nodiscard]] int snapshot(std::string& out);
  // The restore given the rest of its input (what follows early, its
  // COMMIT last): run_tool's results (1; -1 refused or not run, nothing
  // changed; 0 ended by a signal), the start of its error output in err.
  // meanwhile runs once the input is sent, while the restore commits.
  [[nodiscard]] int restore(std::string_view rest, std::string& err, const std::function<void()>& meanwhile = {});
  // Gives the restore more of its input (without its COMMIT): it reads and
  // checks the rules meanwhile, and changes nothing before the COMMIT.
  void feed(std::string_view part);

 private:
  // Sends what the restore's socket takes without waiting: the bytes sent.
  std::size_t send_now(std::string_view part);

  ToolProcess pkgcheck_, save_, restore_;
  int save_out_ = -1, restore_in_ = -1;
  bool feed_failed_ = false;
};

// The filter table as iptables-save prints it: 1, or 0 (logged).
[[nodiscard]] int fw_snapshot_rules(std::string& snapshot);

// The saved filter table the next start loads: the file "fwcontrol save"
// writes with iptables-save's text (/etc/sysconfig/iptables). Its stamp
// (device, inode, size, change and modification times; all 0 when it is not
// a regular file) tells whether a save wrote it.
struct FwSavedStamp {
  unsigned long long dev = 0, ino = 0, size = 0;
  long long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FwSavedStamp&) const = default;
};
FwSavedStamp fw_saved_stamp();
// The saved table read whole, through a link as the start follows it: 1
// with its text and the stamp of what was read, or 0 (not logged) when it is
// not a regular file that can be read.
int fw_saved_table(std::string& table, FwSavedStamp& stamp);
// What is at the saved table's name (a link followed): 0 nothing, 1 a
// regular file, -1 anything else or a path that cannot be examined.
[[nodiscard]] int fw_saved_kind();

}  // namespace kv
