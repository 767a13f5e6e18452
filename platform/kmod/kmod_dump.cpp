// Readable text of the module's state (status) and of every table (dump),
// for kvkmodctl, tests and the demo.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>

#include "kmod_call.h"
#include "kmod_core.h"

namespace kv::kmod {

namespace {

// Record texts come from callers: keep control characters off the terminal.
template <size_t N>
std::string shown(const char (&field)[N]) {
  // Copies the field's text, then turns each byte below 0x20 and DEL (0x7f) into '?', so a name
  // that holds a newline or an escape sequence still prints as one harmless line of the dump.
  std::string s = field_text(field);
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return s;
}

template <class... A>
std::string fmt(const char* f, A... args) {
  // Measures first: with a null buffer and size 0, snprintf writes nothing and returns the length
  // the text needs, not counting the terminator.
  int n = std::snprintf(nullptr, 0, f, args...);
  // A negative return (a format error) and an empty result both give an empty string, so the
  // second snprintf never runs with a bad size.
  if (n <= 0) return {};
  // One byte more than the text, because snprintf always writes a terminator; resize then cuts it
  // off. For example, n = 5 allocates 6 bytes and ends with a string of length 5.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Any value outside the four known states prints as "?", so the status text can always be built,
// whatever number the state holds.
const char* state_name(int32_t s) {
  switch (s) {
    case kModStopped: return "stopped";
    case kModRunning: return "running";
    case kModNotLoaded: return "not loaded";
    case kModSuspended: return "suspended";
    default: return "?";
  }
}

// Like state_name: an unknown mode prints as "?" and does not stop the text.
const char* mode_name(int32_t m) {
  switch (m) {
    case kModeDisable: return "DISABLE";
    case kModeWarning: return "WARNING";
    case kModeEnable: return "ENABLE";
    default: return "?";
  }
}

// The address is taken as it is stored in s_addr, in network byte order, and written as dotted
// quad; buf starts empty, so a failed inet_ntop yields an empty string.
std::string addr_text(uint32_t net) {
  char buf[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = net;
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

// Four spaces of indent place each rule under the file ACL or file group line that owns it in the
// dump.
std::string rule_text(const FileAclRule& r) {
  return fmt("    rule type 0x%x id %d name '%s' extra %d program '%s' perms 0x%x mark %d addr %s\n", r.type, r.id,
             shown(r.name).c_str(), r.extra, shown(r.program).c_str(), r.perms, r.file_mark,
             addr_text(r.addr).c_str());
}

}  // namespace

// Only sizes and scalar settings, one line each; the fail_next lines at the end come out in
// ascending op order because the map is ordered by op.
std::string KmodCore::status_text() const {
  std::string s;
  s += fmt("state %d (%s)\n", t_.state, state_name(t_.state));
  s += fmt("mode %d (%s)\n", t_.mode, mode_name(t_.mode));
  s += "version " + t_.version + "\n";
  s += "build " + t_.build + "\n";
  s += fmt("feature word %d\n", t_.feature);
  s += "options";
  // Each option byte prints with %u as a number, so a zero or a control value never becomes a raw
  // character.
  for (uint8_t o : t_.options) s += fmt(" %u", o);
  s += "\nfeature bytes";
  for (uint8_t f : t_.features) s += fmt(" %u", f);
  s += "\n";
  s += fmt("process labels %zu\n", t_.plabels.size());
  s += fmt("file labels %zu\n", t_.flabels.size());
  s += fmt("security users %zu\n", t_.users.size());
  s += fmt("categories %zu\n", t_.categories.size());
  s += fmt("roles %zu\n", t_.roles.size());
  s += fmt("su list %zu\n", t_.su_list.size());
  s += fmt("restricted commands %zu\n", t_.rst_cmds.size());
  s += fmt("allowed commands %zu\n", t_.permit_cmds.size());
  s += fmt("setuid list %zu\n", t_.setuid_acl.size());
  s += fmt("kill list %zu\n", t_.kill_acl.size());
  s += fmt("file ACLs %zu\n", t_.file_acls.size());
  s += fmt("file groups %zu\n", t_.file_groups.size());
  // Indexes 0, 1 and 2 of services are shown as user, group and default, the same order the dump's
  // section names use.
  s += fmt("service sets user %zu group %zu default %zu\n", t_.services[0].size(), t_.services[1].size(),
           t_.services[2].size());
  s += fmt("kernel-log records queued %zu\n", t_.klog.size());
  s += fmt("pending path records %zu\n", t_.pending.size());
  for (const auto& [op, err] : t_.fail_next) s += fmt("fail next op %d with errno %d\n", op, err);
  return s;
}

// Repeats the status text, then one section per table, each headed by a bracketed name and its
// entry count, in the order the tables are declared.
std::string KmodCore::dump_text() const {
  std::string s = status_text();

  s += fmt("\n[process labels] %zu\n", t_.plabels.size());
  // The map orders process labels by pid; the packed hex form from plabel_pack is printed next to
  // the role, level and cid it was built from.
  for (const auto& [pid, l] : t_.plabels)
    s += fmt("  pid %d role %u level %d cid %d (0x%04x) mode %d\n", pid, l.role, l.level, l.cid,
             plabel_pack(l.role, l.level, l.cid), l.mode);
  // Mode-2 requests show only their pid; the start time stored with each is not printed.
  for (const auto& [pid, start] : t_.plabel_m2) s += fmt("  pid %d mode-2 request\n", pid);

  s += fmt("\n[file labels] %zu\n", t_.flabels.size());
  // File labels come out in (dev, ino) order, not path order; the device prints in hex in the same
  // packed form used as the key.
  for (const auto& [key, f] : t_.flabels)
    s += fmt("  %s %s dev 0x%llx ino %llu type %u flag %u level %d cid %d (0x%04x)\n", f.dir ? "dir " : "file",
             f.path.c_str(), static_cast<unsigned long long>(key.first), static_cast<unsigned long long>(key.second),
             f.rec.type, f.rec.flag, f.rec.level, f.rec.cid, flabel_from_record(f.rec));

  s += fmt("\n[security users] %zu\n", t_.users.size());
  for (const auto& u : t_.users)
    s += fmt("  uid %d gid %d name '%s' role %u level %d cid %d fail_limit %u flags 0x%x su_root %u group '%s'\n",
             u.uid, u.gid, shown(u.name).c_str(), u.role, u.level, u.cid, u.fail_limit, u.flags, u.su_root,
             shown(u.group).c_str());

  s += fmt("\n[categories] %zu\n", t_.categories.size());
  for (const auto& m : t_.categories) {
    s += fmt("  cid %d depth %d type %u name '%s' chain", m.cid, m.depth, m.type, shown(m.name).c_str());
    // The chain ends at the first zero id, or at the end of the array when it holds no zero.
    for (uint8_t id : m.chain) {
      if (id == 0) break;
      s += fmt(" %u", id);
    }
    s += "\n";
  }

  s += fmt("\n[roles] %zu\n", t_.roles.size());
  for (const auto& r : t_.roles) {
    s += fmt("  id %d name '%s' kinds 0x%x uids", r.id, shown(r.name).c_str(), r.kinds);
    // Both loops stop at kRoleMaxMembers as well as at the stored count, so a count larger than
    // the array never reads past it.
    for (int i = 0; i < r.uid_count && i < kRoleMaxMembers; ++i) s += fmt(" %d", r.uids[i]);
    s += " gids";
    for (int i = 0; i < r.gid_count && i < kRoleMaxMembers; ++i) s += fmt(" %d", r.gids[i]);
    s += fmt(" cid %d level %d\n", r.cid, r.level);
  }

  s += fmt("\n[su list] %zu\n", t_.su_list.size());
  for (const auto& e : t_.su_list) s += fmt("  uid %d mode %d\n", e.uid, e.mode);

  s += fmt("\n[restricted commands] %zu\n", t_.rst_cmds.size());
  for (const auto& e : t_.rst_cmds) s += fmt("  '%s' flag %u\n", shown(e.name).c_str(), e.flag);

  s += fmt("\n[allowed commands] %zu\n", t_.permit_cmds.size());
  for (const auto& e : t_.permit_cmds)
    s += fmt("  %s exec_role %d new_role %d level %d cid %d\n", shown(e.path).c_str(), e.exec_role, e.new_role,
             e.new_level, e.new_cid);

  s += fmt("\n[setuid list] %zu\n", t_.setuid_acl.size());
  for (const auto& e : t_.setuid_acl) s += fmt("  %d %s\n", e.permit, shown(e.path).c_str());

  s += fmt("\n[kill list] %zu\n", t_.kill_acl.size());
  for (const auto& e : t_.kill_acl)
    s += fmt("  %s permit %d signals 0x%x\n", shown(e.path).c_str(), e.permit, e.signals);

  s += fmt("\n[file ACLs] %zu\n", t_.file_acls.size());
  for (const auto& f : t_.file_acls) {
    s += fmt("  %s rules %d mode %d flag %u flag2 %u pgroup %d\n", shown(f.head.path).c_str(), f.head.rule_count,
             f.head.mode, f.head.flag, f.head.flag2, f.head.pgroup);
    for (const auto& r : f.rules) s += rule_text(r);
  }

  s += fmt("\n[file groups] %zu\n", t_.file_groups.size());
  for (const auto& [id, g] : t_.file_groups) {
    s += fmt("  id %d name '%s' rules %d members %d mode %d pgroup %d\n", id, shown(g.head.name).c_str(),
             g.head.rule_count, g.head.member_count, g.head.mode, g.head.pgroup);
    for (const auto& r : g.rules) s += rule_text(r);
    for (const auto& m : g.members)
      s += fmt("    member %s auto_trace %u\n", shown(m.path).c_str(), m.auto_trace);
  }

  static const char* kTypes[] = {"user", "group", "default"};
  for (int type = 0; type < 3; ++type) {
    s += fmt("\n[service sets %s] %zu\n", kTypes[type], t_.services[type].size());
    for (const auto& set : t_.services[type]) {
      s += fmt("  id %d name '%s' entries %d\n", set.head.id, shown(set.head.name).c_str(), set.head.count);
      for (const auto& e : set.entries)
        s += fmt("    %s %d %d %s\n", shown(e.name).c_str(), e.value1, e.value2, addr_text(e.addr).c_str());
    }
  }

  s += fmt("\n[kernel-log queue] %zu\n", t_.klog.size());
  for (const auto& k : t_.klog)
    s += fmt("  code 0x%x result %d time %d pid %lld resource %s\n", k.event_code, k.result, k.event_time,
             static_cast<long long>(k.pid), shown(k.resource).c_str());

  s += fmt("\n[pending path records] %zu\n", t_.pending.size());
  for (const auto& p : t_.pending) s += "  " + shown(p.path) + "\n";

  s += "\n[call counts]\n";
  // Only ops with a non-zero count print; a counted op that find_op does not know is shown with
  // the name "-".
  for (int op = 0; op < kOpCount; ++op) {
    if (t_.counts[op] == 0) continue;
    const OpRow* row = find_op(op);
    s += fmt("  %d %s %llu\n", op, row ? row->name : "-", static_cast<unsigned long long>(t_.counts[op]));
  }

  // Oldest first, one op number each, so a test can check the order of calls.
  s += fmt("\n[call sequence] %zu\n", t_.sequence.size());
  for (int32_t op : t_.sequence) s += fmt("  %d\n", op);
  return s;
}

}  // namespace kv::kmod
