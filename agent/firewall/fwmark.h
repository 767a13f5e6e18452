// A firewall change in steps that cannot be one: the live chains are
// replaced, fwcontrol saves them, and only then is the firewall file the
// change is about rewritten. Before its first live step the writer leaves a
// mark beside the files (".KVFW_change", written and synced under the files
// lock) naming that file and holding both of its versions, the other
// firewall files as they were, whether the firewall was running, and the
// chains' rules before and after; the writer
// removes it once it has finished the change or put it back. A writer killed
// in between leaves the mark, and the next one (a changing command, the
// agent's start) finishes or puts back what it proves was begun.
#pragma once

#include <string>
#include <vector>

#include "firewall/fwapply.h"
#include "firewall/fwfile.h"

namespace kv {

// The change this thread is making, held under the files lock from before
// the apply until the file is written or the apply undone: the file's name
// (in the firewall directory) and its content before and after. While it
// lives, the first replacement of the chains marks the change
// (fw_mark_change); it removes the mark when it ends.
class FwChange {
 public:
  FwChange(const char* file, std::string before, std::string after);
  ~FwChange();
  FwChange(const FwChange&) = delete;
  FwChange& operator=(const FwChange&) = delete;

 private:
  friend int fw_mark_change(const std::vector<std::string>&, const std::vector<FwCommand>&, const std::string&,
                            bool, const char*, const std::string&);
  std::string file_, before_, after_;
  bool marked_ = false;
  bool unsettled_ = false;
  bool env_ = false;
  FwChange* outer_;
  friend void fw_change_unsettled();
};

// The change this thread is making was neither finished nor put back
// whole (a step of its put-back failed, or whether a step committed is not
// known): its mark stays when it ends, and the next writer settles it.
void fw_change_unsettled();

// The content of the firewall file name: true, or false when it is missing
// (errno ENOENT), not a regular file or cannot be read (out empty).
[[nodiscard]] bool fw_file_content(const char* name, std::string& out);

// The content of the firewall file name before a change, for its mark: a
// missing file is empty; true, or false with errno when it is there but
// cannot be read (the change is refused: its mark would prove nothing).
[[nodiscard]] bool fw_content_before(const char* name, std::string& out);

// The rule file's content for the mark of a change that leaves it as it
// stands (a stopped firewall started to be read or written): one that
// cannot be read marks as empty, and its settle takes the files as they
// stand.
[[nodiscard]] std::string fw_rule_file_kept();

// Called by the replacement of the chains once it knows their rules before
// (taken, as "-A" lines) and before it changes anything live: marks the change this thread is
// making, if any (only its first replacement). 1; 0 (logged under tag) when
// the mark cannot be written: nothing may change then. stopped_table: a
// stopped firewall's filter table before the change (iptables-save's
// text), made so again by the settle of a killed change.
[[nodiscard]] int fw_mark_change(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                   const std::string& taken, bool was_running, const char* tag,
                   const std::string& stopped_table = {});

// Under the files lock, before a changing firewall command reads the files,
// at IPF_START, IPF_STOP and IPF_RELOAD and at the agent's start: a change a
// killed writer left marked is settled. First every program that writer
// started and that still runs is ended and waited for. Then the change is
// finished when its file holds the version after it, or put back when it
// holds the one before: the agent's chains made that version's (checked by
// reading them back), saved by fwcontrol, and the mark removed. When that cannot be
// proven (the mark cannot be read, its file holds neither version, another
// firewall file changed since, the chains hold neither version, the firewall
// is stopped) the files as they stand are the truth: their rules are
// applied as every change applies them, saved, and the mark removed. A
// link, FIFO or empty directory at the mark's name is no mark and is
// removed. 1 when no change is left marked; 0 (logged under tag, the mark
// kept) when a step fails.
int fw_recover_change(const char* tag);

// Before a read: a change a killed writer left is settled first, under the
// files lock, as a changing command settles it, so what is read is what is
// in force. False when one is left unsettled.
[[nodiscard]] bool fw_settled_for_read(const char* tag);

// Under the files lock, after a start the officer asked for (IPF_START,
// IPF_RELOAD) succeeded over a mark its settle left: a change marked on a
// stopped firewall now names a running one, so no later settle takes this
// start for the killed change's own and stops the firewall again; it
// applies the files to the running firewall instead.
void fw_mark_started_since(const char* tag);

}  // namespace kv
