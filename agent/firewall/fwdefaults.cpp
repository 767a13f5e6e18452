#include "firewall/fwdefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "core/agentlog.h"
#include "core/config.h"
#include "core/messages.h"
#include "firewall/fwapply.h"
#include "firewall/fwctl.h"
#include "firewall/fwfile.h"
#include "firewall/fwkrn.h"
#include "firewall/fwlines.h"
#include "firewall/fwmark.h"
#include "firewall/fwnwk.h"
#include "firewall/fwrule.h"
#include "firewall/fwsrv.h"
#include "kv/fileutil.h"

namespace kv {
namespace {

constexpr const char* kTag = "KVFWMakeDef";
constexpr int kMsgStartFailed = 10001;
constexpr int kMsgOpenFailed = 10007;

// Any kind of file at path counts as present.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A new empty file, mode 0644 whatever the umask: true, or false (logged).
bool create_empty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0 && ::fchmod(fd, 0644) == 0 && ::close(fd) == 0) return true;
  if (fd >= 0) ::close(fd);
  agent_log(kTag, LogLevel::Error, "%s %s", message_text_en(kMsgOpenFailed), path.c_str());
  return false;
}

// The firewall directory, made 0755 when missing: true, or false (logged).
bool directory_ready(const std::string& dir) {
  if (dir.empty()) {
    agent_log(kTag, LogLevel::Error, "%s : IP Filter installed path is not set.", message_text_en(kMsgStartFailed));
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    agent_log(kTag, LogLevel::Error, "%s : %s is file", message_text_en(kMsgStartFailed), dir.c_str());
    return false;
  }
  if (make_dir(dir.c_str(), 0755) == 0) return true;
  agent_log("KVFWMakeDef()", LogLevel::Error, "%s : Fail to make %s", message_text_en(kMsgStartFailed), dir.c_str());
  return false;
}

// Whether the agent's rules from before its chains may still stand in
// INPUT and OUTPUT: a running firewall whose table holds neither chain (once
// either is made, an apply made it, and a later one moves what is left).
bool upgrade_pending() {
  std::string table;
  return FWGetStatus(1) == 1 && fw_snapshot_rules(table) == 1 && !fw_declares(table, kFwInChain) &&
         !fw_declares(table, kFwOutChain);
}

bool has_user_rule(KVFWList* rules) {
  for (KVFWNode* n = rules->head; n != nullptr; n = n->next)
    if (fw_elem<KVFWKrnRule>(n)->origin == 1) return true;
  return false;
}

}  // namespace

namespace {

// Whether the agent's own chains hold a rule, live or in the saved table a
// start loads (true when the live table cannot be read): an apply of its
// rule alone would replace them.
bool own_chains_hold_rules() {
  std::string live, saved;
  FwSavedStamp stamp;
  if (fw_snapshot_rules(live) != 1) return true;
  if (fw_saved_table(saved, stamp) != 1) saved.clear();
  std::string_view rest;
  for (const std::string* table : {&live, &saved})
    for (const std::string_view line : fw_filter_lines(*table))
      for (const char* chain : {kFwInChain, kFwOutChain})
        if (fw_chain_rule(line, chain, rest)) return true;
  return false;
}

// The agent's own rule alone, beside live rules it does not read: applied
// where that may be done (KVFWEnsureAgentRule), else (a stopped firewall,
// or its own chains holding rules it could not read, which the apply would
// replace) written to KVFW.Dat alone. True when one of them was done.
bool hold_agent_rule(FwReadFailure why) {
  KVFWList krns, files;
  KVFWKrnListInit(&krns);
  KVFWRuleListInit(&files);
  FwListGuard g1(krns), g2(files);
  const bool keep_chains = why == FwReadFailure::kUnreadable && own_chains_hold_rules();
  if (!keep_chains && KVFWEnsureAgentRule(&krns) == 1) return true;
  if (!keep_chains && FWGetStatus(1) == 1) return false;
  KVFWListClear(&krns);
  KVFWKrnRule* rule = fw_elem<KVFWKrnRule>(KVFWListAppend(&krns, nullptr, 0, 0));
  if (rule == nullptr) return false;
  KVFWMakeAgentRule(rule);
  if (KVFWKrnRuleToFileRule(&krns, &files) != 1 || KVFWInfoSetToFile(&files) < 0) {
    agent_log(kTag, LogLevel::Error, "The agent's own rule cannot be written to %s.", kKvfwRuleFile);
    return false;
  }
  if (keep_chains)
    agent_log(kTag, LogLevel::Notice,
              "The agent's chains hold rules it cannot read: they are kept as they are, and the agent's own rule is "
              "kept in %s and applied by the first change of the rules.",
              kKvfwRuleFile);
  else
    agent_log(kTag, LogLevel::Notice,
              "The firewall is not running beside another program's rules: the agent's own rule is kept in %s and "
              "applied by the first change of the rules once it runs.",
              kKvfwRuleFile);
  return true;
}

}  // namespace

int KVFWEnsureAgentRule(KVFWList* live_rules) {
  if (live_rules == nullptr) return 0;
  if (has_user_rule(live_rules)) return 1;
  const FwFilesLock lock;
  if (!lock.held()) return 0;
  KVFWNode* n = KVFWListPrepend(live_rules, nullptr, 0, 0);
  if (n == nullptr) return 0;
  KVFWMakeAgentRule(fw_elem<KVFWKrnRule>(n));
  // Named before anything is applied, so the rule file can hold what the
  // chains get; records the files lack are named by value, as live ones.
  KVFWList files;
  KVFWRuleListInit(&files);
  FwListGuard guard(files);
  if (KVFWKrnRuleToFileRule(live_rules, &files) != 1) {
    // What they cannot name shows in the second try below.
    (void)KVFWSrvAddUsed(live_rules);
    (void)KVFWNwkAddUsed(live_rules);
    if (KVFWKrnRuleToFileRule(live_rules, &files) != 1) {
      agent_log(kTag, LogLevel::Error, "The agent's own rule cannot be named: it is not applied.");
      return 0;
    }
  }
  std::string before, after;
  if (!fw_content_before(kKvfwRuleFile, before)) {
    agent_log(kTag, LogLevel::Error, "The Firewall rule file cannot be read [errno = %d]: the agent's own rule is not "
              "applied.", errno);
    return 0;
  }
  if (fw_list_to_lines<KVFWFileRule>(&files, after, false, KVFWItemToFileStr) != 1) return 0;
  const FwChange change(kKvfwRuleFile, std::move(before), std::move(after));
  FwApplied applied;
  if (KVFWKrnInfoSet(live_rules, &applied) == -1) return 0;
  if (KVFWInfoSetToFile(&files) < 0) {
    // The apply undone, never over what another program changed meanwhile;
    // a stopped firewall's chains go back to the rules the file still holds.
    KVFWListRemove(live_rules, live_rules->head);
    if (applied.was_running) {
      // Not put back: logged there, and its mark stays for the next writer.
      (void)fw_undo_apply(applied, kTag);
    } else if (KVFWKrnInfoSet(live_rules) == -1)
      fw_change_unsettled();
    return 0;
  }
  return 1;
}

int KVFWApplyFileRules() {
  KVFWList files, krns;
  KVFWRuleListInit(&files);
  KVFWKrnListInit(&krns);
  FwListGuard g1(files), g2(krns);
  // The chains get the file as no change is half way through it.
  const FwFilesLock lock;
  if (!lock.held()) return -1;
  if (KVFWInfoGet(&files) <= 0) return 1;
  if (KVFWFileRuleToKrnRule(&files, &krns) != 1) return -1;
  std::string content;
  if (!fw_content_before(kKvfwRuleFile, content)) return -1;
  const FwChange change(kKvfwRuleFile, content, content);
  return KVFWKrnInfoSet(&krns) == -1 ? -1 : 1;
}

int KVFWMakeDef() {
  if (!directory_ready(agent_config().fw_conf_dir)) return 0;
  {
    // A change a killed writer left marked is settled first: the live
    // rules are read, and the files filled from them, only once they agree.
    const FwFilesLock lock;
    if (!lock.held()) return 0;
    if (fw_recover_change(kTag) != 1) {
      // The agent still starts; every firewall change fails until then.
      agent_log(kTag, LogLevel::Error, "The Firewall files and rules are left as they are.");
      return 1;
    }
  }
  KVFWList live;
  KVFWKrnListInit(&live);
  FwListGuard guard(live);
  // Rules the agent cannot represent (read as the rest of them, they would
  // be widened) or rules of another program on a stopped firewall: the live
  // firewall stays exactly as it is and nothing of it is imported.
  // The live rules go only into files that are missing: with all three
  // there, a stopped firewall is not started for a reading nothing takes
  // (its start would load its saved table over other programs' rules).
  const bool missing = !present(fw_path(kKvfwSrvFile)) || !present(fw_path(kKvfwNwkFile)) ||
                       !present(fw_path(kKvfwRuleFile));
  FwReadFailure why = FwReadFailure::kFailed;
  const bool unreadable = KVFWKrnInfoGet(&live, &why, missing) == -1;
  if (unreadable) {
    if (why == FwReadFailure::kFailed) return 0;
    agent_log(kTag, LogLevel::Warn,
              why == FwReadFailure::kForeign
                  ? "The firewall is not running, yet it holds rules loaded by another program: nothing is imported "
                    "or applied but the agent's own rule."
                  : "The live firewall holds rules the agent cannot represent: nothing is imported or applied but "
                    "the agent's own rule.");
  }

  // Whether a file is there and what it is filled with, decided by one
  // writer at a time.
  const FwFilesLock lock;
  if (!lock.held()) return 0;
  int result = 1;
  // A missing file is made empty and filled; one that cannot be made
  // fails the start but not the other files.
  const auto make = [&](const char* name, auto fill) {
    const std::string path = fw_path(name);
    if (present(path)) return;
    if (create_empty(path))
      fill();
    else
      result = 0;
  };
  make(kKvfwSrvFile, [&]() {
    KVFWSrvMakeDef();
    if (KVFWSrvAddUsed(&live) != 1) result = 0;
  });
  make(kKvfwNwkFile, [&]() {
    KVFWNwkMakeDef();
    if (KVFWNwkAddUsed(&live) != 1) result = 0;
  });
  make(kKvfwRuleFile, [&]() {
    KVFWList files;
    KVFWRuleListInit(&files);
    FwListGuard files_guard(files);
    // Beside rules it does not read the agent's own rule still goes in:
    // applied now, or, on a stopped firewall it may not start, held in the
    // file for the first write once it runs. No empty file is left for good.
    if (unreadable) {
      if (hold_agent_rule(why)) return;
      result = 0;
      return;
    }
    if (live.count > 0 && KVFWKrnRuleToFileRule(&live, &files) == 1 && KVFWInfoSetToFile(&files) < 0)
      result = 0;
    (void)KVFWEnsureAgentRule(&live);  // logged by it; the start goes on
    if (KVFWApplyFileRules() == -1) result = 0;
  });
  // A file that cannot be applied fails no start: the rules stay where they are.
  if (!missing) fw_finish_upgrade(kTag);
  return result;
}

int fw_finish_upgrade(const char* tag) {
  if (!upgrade_pending()) return 1;
  const FwFilesLock lock;
  if (!lock.held() || fw_recover_change(tag) != 1) return 0;
  // Again under the lock: another writer may have moved them meanwhile.
  if (!upgrade_pending()) return 1;
  // Applied, the agent's rules move into its chains where they stood, so
  // none is in force twice or stays after the console removes it.
  if (KVFWApplyFileRules() != -1 && (!upgrade_pending() || fw_files_moved().empty())) return 1;
  agent_log(tag, LogLevel::Warn,
            "The rules of the Firewall files cannot be applied: INPUT and OUTPUT are kept as they are.");
  return 0;
}

}  // namespace kv
