// The firewall files at the agent's start: each missing one of KVFWSrv.Dat,
// KVFWNwk.Dat and KVFW.Dat made from the defaults and the live rules, the
// agent's own accept rule added when the live rules hold no user rule, and
// the rule file applied. Files that exist are left as they are.
#pragma once

#include "firewall/fwlist.h"

namespace kv {

// 1 when the firewall directory and the three files are in order; 0 (the
// agent does not start) otherwise. Live rules that cannot be represented
// are neither imported nor replaced: the missing files are made without
// them, KVFW.Dat empty, and nothing is applied.
[[nodiscard]] int KVFWMakeDef();
// With no USER rule among the live rules: the agent rule put in front,
// named, applied and written to KVFW.Dat. 1, or 0 when it cannot be named
// (nothing applied) or the apply or the write fails (the chains as before).
[[nodiscard]] int KVFWEnsureAgentRule(KVFWList* live_rules);
// Applies KVFW.Dat: 1 (also for an empty or unreadable file), or -1 when
// its names do not resolve (nothing applied).
[[nodiscard]] int KVFWApplyFileRules();
// The agent's rules from before its chains, still in INPUT and OUTPUT of a
// running firewall that holds neither chain (it was stopped at the agent's
// start, or that start's apply failed): the rule file applied, which moves
// them into the chains, under the files lock and once a killed change is
// settled. 1 when nothing is left to move; 0 (logged under tag) when they
// stay where they are.
int fw_finish_upgrade(const char* tag);

}  // namespace kv
