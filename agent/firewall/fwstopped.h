// A firewall that is not running, and what the agent may do to it.
//
// What the agent counts on from the installation's control program
// (fwcontrol in the sbin directory of KV_ROOT); the stand-in built from
// platform/fwcontrol does exactly this, and its comment points here:
//
//   start   into a filter table that holds nothing at all (as at boot): the
//           whole saved table (/etc/sysconfig/iptables, a link followed, any
//           table it names) restored as it stands. Otherwise only the agent's
//           chains (KVIN, KVOUT) of the saved table, with --noflush, and
//           their jumps put at the top of INPUT and OUTPUT where missing.
//           Running once the lock file /var/lock/subsys/iptables is made.
//   reload  the same as start.
//   stop    the agent's chains emptied; the chains and their jumps stay;
//           the lock file removed.
//   save    the filter table written whole to the saved table.
//
// Other installations' scripts start and stop otherwise (the usual service
// scripts restore the whole saved table and flush INPUT and OUTPUT at the
// stop), so the agent never relies on a stop to take away what a start
// loaded. A stopped firewall is started for the agent's work (a write, the
// reading of the first start) only while everything any such start could
// load and any such stop could leave is the agent's own: its live filter
// table and the saved table hold nothing but the agent's two chains, their
// rules, the jumps to them and ACCEPT policies of the built-in chains (the
// saved table nothing but a filter section a restore loads as it stands).
// After its stop the agent makes its own chains and jumps what they were
// before (fw_stop_started), so the live table is exactly what it was. Each
// such start, the reading's too, comes after the change's mark (fwmark.h):
// killed once it started, or with its stop failing, the firewall is stopped
// again by the next writer's settle. Over anything else nothing is started:
// the work is refused with nothing changed, and the reply says to start the
// firewall first.
//
// A stop only opens while what passes the emptied chains is accepted after
// them. Under a policy other than ACCEPT (a hardened host's INPUT DROP), or
// a DROP or REJECT after the jump (or in a chain it leads to) that takes in
// some of what the agent's chain accepted, it would close what the
// agent's chains accept: the console's port, and the lines the first start
// took from INPUT into the agent's chain (root's accepts for the loopback or
// port 22 among them). IPF_STOP is then refused with the reason and the way
// out, nothing changed (fw_stop_closes); the firewall stays running.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// What keeps a stopped firewall from a start and stop for the work: the
// first line of its live table (live, as iptables-save prints it) that is
// not the agent's, else the first of the saved table that is not (any
// table but the filter table counts, and a line a restore would not load
// as it stands). Empty line when there is none. not_file: the saved
// table's name is there but is no regular file (the start loads nothing
// and no save can replace it).
struct FwForeign {
  std::string line;
  bool saved = false;
  bool not_file = false;
};
[[nodiscard]] FwForeign fw_stopped_foreign(std::string_view live);
void fw_log_foreign(const char* tag, const FwForeign& foreign, const char* outcome);

// The check before a stopped firewall is started for the work: 1 when it
// may be (fw_stopped_foreign finds nothing); else 0, logged under tag with
// outcome and noted as the command's failure (fw_note_failure).
[[nodiscard]] int fw_may_start_stopped(std::string_view live, const char* tag, const char* outcome);

// Stops a firewall the agent started for its work and makes its own chains
// and jumps what they were in before (the filter table as iptables-save
// printed it before the start): the live table is then exactly before.
// True; false (logged under tag, noted) when the stop failed or the table
// still differs (a line of another program loaded meanwhile stays).
[[nodiscard]] bool fw_stop_started(const std::string& before, const char* tag);
// The same without the stop, on a stopped firewall: its own chains and
// jumps made what they were in before. With note, a failure is noted as
// the command's (a settle's is not); a line of another program that differs
// from before is left (false), logged only with note.
bool fw_make_stopped_table(const std::string& before, const char* tag, bool note);

// What a stop would close (table: the live filter table as iptables-save
// prints it): the first built-in chain (INPUT, OUTPUT) whose agent chain
// holds an ACCEPT rule while what follows the jump to it drops some of what
// that rule accepted: a policy other than ACCEPT, or a DROP or REJECT after
// the jump, or in a chain it leads to, not told apart from the accept for
// sure (another protocol or single port, a ban by source, invalid packets
// only). "" when none: the stop empties the agent's chains and closes
// nothing but what the host itself bans.
[[nodiscard]] std::string fw_stop_closes(std::string_view table);

// A filter table as iptables-save prints it, its comments and counters
// dropped: two of them are the same table when these are equal.
[[nodiscard]] std::string fw_bare_table(std::string_view table);

}  // namespace kv
