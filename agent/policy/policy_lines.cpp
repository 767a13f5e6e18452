#include "policy/policy_lines.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/kmod.h"
#include "kv/pgroup.h"
#include "kv/policy_list.h"
#include "kv/seams.h"
#include "kv/textutil.h"

namespace kv {
namespace {

constexpr std::size_t kLineCap = 2048;

// A 16-bit field: empty is -1; -32768..65535 kept as its low 16 bits.
bool parse_short(std::string_view f, uint16_t& out) {
  int32_t v = 0;
  if (!parse_number(f, v) || v < INT16_MIN || v > UINT16_MAX) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

int short_of(uint16_t v) { return static_cast<int16_t>(v); }

// An address field: empty is any (0); otherwise a dotted quad of exactly four
// parts.
bool parse_address(std::string_view f, uint32_t& out) {
  if (f.empty()) {
    out = 0;
    return true;
  }
  if (f.size() > 15) return false;
  const std::string text(f);
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = a.s_addr;
  return true;
}

bool has_control_or_colon(std::string_view s) {
  for (unsigned char ch : s)
    if (ch == ':' || ch < 0x20 || ch == 0x7f) return true;
  return false;
}

// Splits into n fields: 1, or -1 when fewer.
template <std::size_t N>
int fields_of(std::string_view line, std::string_view (&f)[N]) {
  return split_fields(line, '|', f) ? 1 : -1;
}

// Counts the lines of a block text and splits it: false when it holds no
// '\n' or more lines than max.
bool block_lines(std::string_view text, int max, std::vector<std::string_view>& out) {
  std::size_t newlines = 0;
  for (char ch : text)
    if (ch == '\n') ++newlines;
  if (newlines == 0) return false;
  const std::size_t total = newlines + (text.back() == '\n' ? 0 : 1);
  if (total > static_cast<std::size_t>(max)) return false;
  out.clear();
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(nl == std::string_view::npos ? text : text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace

int parse_polgrp_line(std::string_view line, PolicyGroupEntry& out) {
  std::string_view f[8];
  if (fields_of(line, f) < 0) return -1;
  PolicyGroupEntry g{};
  if (f[0] != "P" || !parse_number(f[2], g.id)) return 0;
  copy_field(g.name, f[3]);
  out = g;
  return 1;
}

int parse_fgroup_line(std::string_view line, FileGroupEntry& out) {
  std::string_view f[7];
  if (fields_of(line, f) < 0) return -1;
  FileGroupEntry g{};
  if (f[0] != "G" || !parse_number(f[1], g.pgroup) || !parse_number(f[2], g.id) ||
      !parse_number(f[4], g.member_count) || !parse_number(f[5], g.rule_count) || !parse_number(f[6], g.mode))
    return 0;
  copy_field(g.name, f[3]);
  out = g;
  return 1;
}

int parse_member_line(std::string_view line, FileGroupMember& out) {
  std::string_view f[5];
  if (fields_of(line, f) < 0) return -1;
  FileGroupMember m{};
  if (f[0] != "f" || !parse_short(f[3], m.auto_trace) || !parse_short(f[4], m.flag2)) return 0;
  copy_field(m.path, f[2]);
  out = m;
  return 1;
}

int parse_facl_line(std::string_view line, FileAclEntry& out) {
  std::string_view f[7];
  if (fields_of(line, f) < 0) return -1;
  FileAclEntry a{};
  if (f[0] != "F" || !parse_number(f[1], a.pgroup) || !parse_number(f[3], a.rule_count) ||
      !parse_short(f[4], a.flag) || !parse_short(f[5], a.flag2) || !parse_number(f[6], a.mode))
    return 0;
  copy_field(a.path, f[2]);
  out = a;
  return 1;
}

int parse_rule_line(std::string_view line, FileAclRule& out) {
  std::string_view f[9];
  if (fields_of(line, f) < 0) return -1;
  FileAclRule r{};
  if (f[0] != "R" || !parse_number(f[1], r.type) || !parse_number(f[2], r.id) || !parse_number(f[4], r.extra) ||
      !parse_number(f[6], r.perms) || !parse_number(f[7], r.file_mark) || !parse_address(f[8], r.addr))
    return 0;
  // What the policy files could not hold as it is would make the next load
  // of the whole list fail.
  if (has_control_or_colon(f[3]) || has_control_or_colon(f[5])) return 0;
  copy_field(r.name, f[3]);
  copy_field(r.program, f[5]);
  if ((r.type & kAclClassMask) == kAclAny && (r.id != 0 && r.id != -1)) return 0;
  FileAclRule probe = r;
  probe.addr = 0;
  std::string text;
  if (acl_format_rule(probe, &text) != 0) return 0;
  out = r;
  return 1;
}

int parse_fgroup_block(std::string_view text, FgroupBlock& out) {
  std::vector<std::string_view> lines;
  if (!block_lines(text, kFgroupBlockLinesMax, lines)) return 0;
  FgroupBlock b;
  const int head = parse_fgroup_line(lines[0], b.header);
  if (head != 1) return head;
  const int nm = b.header.member_count, nr = b.header.rule_count;
  if (nm < 0 || nm > kFgroupMaxMembers || nr < 0 || nr > kAclMaxRules) return 0;
  b.members.reserve(static_cast<std::size_t>(nm));
  b.rules.reserve(static_cast<std::size_t>(nr));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    if (l.empty()) continue;
    if (l[0] == 'f') {
      FileGroupMember m{};
      if (static_cast<int>(b.members.size()) == nm || parse_member_line(l, m) != 1) return 0;
      b.members.push_back(m);
    } else if (l[0] == 'R') {
      FileAclRule r{};
      if (static_cast<int>(b.rules.size()) == nr || parse_rule_line(l, r) != 1) return 0;
      b.rules.push_back(r);
    }
  }
  if (static_cast<int>(b.members.size()) != nm || static_cast<int>(b.rules.size()) != nr) return 0;
  out = std::move(b);
  return 1;
}

int parse_facl_block(std::string_view text, FaclBlock& out) {
  std::vector<std::string_view> lines;
  if (!block_lines(text, kFaclBlockLinesMax, lines)) return 0;
  FaclBlock b;
  const int head = parse_facl_line(lines[0], b.header);
  if (head != 1) return head;
  const int nr = b.header.rule_count;
  if (nr < 0 || nr > kAclMaxRules) return 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    if (l.empty() || l[0] != 'R') continue;
    FileAclRule r{};
    if (static_cast<int>(b.rules.size()) == nr || parse_rule_line(l, r) != 1) return 0;
    b.rules.push_back(r);
  }
  if (static_cast<int>(b.rules.size()) != nr) return 0;
  out = std::move(b);
  return 1;
}

std::string format_polgrp_line(const PolicyGroupEntry& g, int groups_in_file, int fgroups, int facls) {
  return format_line(kLineCap, "P|0|%d|%s|%d|%d|%d|0\n", g.id, row_field(field_str(g.name)).c_str(), groups_in_file,
                     fgroups, facls);
}

std::string format_fgroup_line(const FileGroupEntry& g) {
  return format_line(kLineCap, "G|%d|%d|%s|%d|%d|%d\n", g.pgroup, g.id, row_field(field_str(g.name)).c_str(),
                     g.member_count, g.rule_count, g.mode);
}

std::string format_member_line(int group_id, const FileGroupMember& m) {
  return format_line(kLineCap, "f|%d|%s|%d|%d\n", group_id, row_field(field_str(m.path)).c_str(),
                     short_of(m.auto_trace), short_of(m.flag2));
}

std::string format_facl_line(const FileAclEntry& a) {
  return format_line(kLineCap, "F|%d|%s|%d|%d|%d|%d\n", a.pgroup, row_field(field_str(a.path)).c_str(), a.rule_count,
                     short_of(a.flag), short_of(a.flag2), a.mode);
}

std::string format_rule_line(const FileAclRule& r) {
  char ip[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr a{};
  a.s_addr = r.addr;
  ::inet_ntop(AF_INET, &a, ip, sizeof ip);
  return format_line(kLineCap, "R|%d|%d|%s|0|%s|%d|%d|%s|\n", r.type, r.id, row_field(field_str(r.name)).c_str(),
                     row_field(field_str(r.program)).c_str(), r.perms, r.file_mark, ip);
}

std::string format_fgroup_fail_line(const FileGroupEntry& g, const char* reason) {
  std::string line = format_fgroup_line(g);
  line.pop_back();
  return format_line(kLineCap, "%s|%c|%s\n", line.c_str(), 'F', reason);
}

std::string format_facl_fail_line(const FileAclEntry& a, const char* reason) {
  std::string line = format_facl_line(a);
  line.pop_back();
  return format_line(kLineCap, "%s|%c|%s\n", line.c_str(), 'F', reason);
}

int module_fgroups(std::vector<FileGroupEntry>& out) {
  int n = 0;
  return fgroup_get_list(&out, &n);
}

int module_facls(std::vector<FileAclEntry>& out) {
  int n = 0;
  return facl_get_list(&out, &n);
}

int count_fgroups_in_polgrp(int pgroup, const std::vector<FileGroupEntry>& list) {
  int n = 0;
  for (const auto& g : list) n += g.pgroup == pgroup ? 1 : 0;
  return n;
}

int count_facls_in_polgrp(int pgroup, const std::vector<FileAclEntry>& list) {
  int n = 0;
  for (const auto& a : list) n += a.pgroup == pgroup ? 1 : 0;
  return n;
}

namespace {

// An entry a lock-less writer removed between the list and its read.
bool vanished(int code) { return code == ENOENT || code == lerr::kRuleNotExists; }

bool wanted(int pgroup, int32_t entry_pgroup) {
  return pgroup == kAllPolicyGroups || (pgroup != kNoEntries && entry_pgroup == pgroup);
}

int snapshot_failed(FilePolicySnapshot& out, int part, bool entry) {
  out.failed_part = part;
  out.failed_entry = entry;
  return -1;
}

// Reads the file group of header.id whole, its list just read under the
// list's lock: 1, 0 gone, -1 with errno.
int fetch_fgroup(FgroupRecord& rec) {
  if (fgroup_get_listed(&rec.header, &rec.rules, &rec.members) == 0) return 1;
  return vanished(errno) ? 0 : -1;
}

int fetch_facl(FaclRecord& rec) {
  if (facl_get_listed(&rec.header, &rec.rules) == 0) return 1;
  return vanished(errno) ? 0 : -1;
}

}  // namespace

namespace {

// The files of the lists of parts, whose locks their writers take.
constexpr std::pair<int, const char*> kSnapLists[] = {
    {kSnapPgroups, kPolicyGroupFileName}, {kSnapFgroups, kFileGroupFileName}, {kSnapFacls, kFileAclFileName}};

int snapshot_paths(int parts, std::vector<std::string>& out) {
  for (const auto& [part, name] : kSnapLists) {
    if ((parts & part) == 0) continue;
    PolicyFilePaths p;
    if (policy_file_paths(name, &p) != 0) return -1;
    out.push_back(p.file);
  }
  return 0;
}

// The gate and ensure-loaded of the lists of parts, once before a read: a
// list the module holds empty is looked for in its file under its lock, a
// change the read must not count as a writer's.
int prepare_lists(int parts) {
  if ((parts & kSnapFgroups) != 0 &&
      policy_list_prepare(kFileGroupFileName, _sys_count_fgroup, fgroup_load, fgroup_reload) != 0)
    return -1;
  if ((parts & kSnapFacls) != 0 &&
      policy_list_prepare(kFileAclFileName, _sys_count_facl, facl_load, facl_reload) != 0)
    return -1;
  return 0;
}

// Before a pass counts: what killed writers left on the lists of parts is
// mended (policy_read_mend), the policy groups' file put back first.
int mend_lists(int parts) {
  int found = 0;
  for (const auto& [part, name] : kSnapLists) {
    if ((parts & part) == 0) continue;
    PolicyFilePaths p;
    if (policy_file_paths(name, &p) != 0) return -1;
    int (*reload)() = part == kSnapFgroups ? fgroup_reload : part == kSnapFacls ? facl_reload : nullptr;
    // The policy groups' file is written whole under its lock: no change
    // marks it, and only a killed change of several files is put back.
    std::function<int()> mend;
    if (reload != nullptr) mend = [&] { return policy_list_recover(p.file, reload); };
    const int r = policy_read_mend(p.file, mend);
    if (r < 0) return -1;
    found |= r;
  }
  return found;
}

// The module's lists as they stand (prepared before); a put-back's
// placeholders are nobody's groups and are not shown.
int listed_fgroups(std::vector<FileGroupEntry>& out) {
  if (policy_module_list(_sys_count_fgroup, _sys_list_fgroup, out) != 0) return -1;
  fgroup_hide_placeholders(out);
  return 0;
}
int listed_facls(std::vector<FileAclEntry>& out) { return policy_module_list(_sys_count_facl, _sys_list_facl, out); }

// Thrown-away work of a read a writer came into: begun again.
int interrupted() {
  errno = EAGAIN;
  return -1;
}

// One pass of a snapshot (see take_file_policy_snapshot).
int read_snapshot(int parts, int pgroup, FilePolicySnapshot& out, const std::function<bool()>& writer_came) {
  out = FilePolicySnapshot{};
  if ((parts & kSnapPgroups) != 0) {
    int n = 0;
    if (pgroup_read(&out.pgroups, &n) != 0) return snapshot_failed(out, kSnapPgroups, false);
  }
  if ((parts & kSnapFgroups) != 0) {
    if (listed_fgroups(out.fgroup_list) != 0) return snapshot_failed(out, kSnapFgroups, false);
    // Where a test stops the read to bring a whole-list change in.
    seam_stop_point("file_policy_listed");
    std::vector<FileGroupEntry> kept;
    for (const FileGroupEntry& g : out.fgroup_list) {
      if (writer_came()) return interrupted();
      FgroupRecord rec;
      rec.header.id = g.id;
      const int got = wanted(pgroup, g.pgroup) ? fetch_fgroup(rec) : 1;
      if (got < 0) return snapshot_failed(out, kSnapFgroups, true);
      if (got == 0) continue;
      kept.push_back(g);
      if (wanted(pgroup, g.pgroup)) out.fgroups.push_back(std::move(rec));
    }
    out.fgroup_list = std::move(kept);
  }
  if ((parts & kSnapFacls) != 0) {
    if (listed_facls(out.facl_list) != 0) return snapshot_failed(out, kSnapFacls, false);
    std::vector<FileAclEntry> kept;
    for (const FileAclEntry& a : out.facl_list) {
      if (writer_came()) return interrupted();
      FaclRecord rec;
      std::memcpy(rec.header.path, a.path, sizeof rec.header.path);
      const int got = wanted(pgroup, a.pgroup) ? fetch_facl(rec) : 1;
      if (got < 0) return snapshot_failed(out, kSnapFacls, true);
      if (got == 0) continue;
      kept.push_back(a);
      if (wanted(pgroup, a.pgroup)) out.facls.push_back(std::move(rec));
    }
    out.facl_list = std::move(kept);
  }
  return 0;
}

// One entry of a list whole, found in the list by match.
template <class Header, class Record, class Match>
int read_whole(int part, int (*get_list)(std::vector<Header>&), int (*fetch)(Record&), Match match, Record& out,
               bool& entry_failed) {
  entry_failed = false;
  PolicyFilePaths p;
  if (policy_file_paths(part == kSnapFgroups ? kFileGroupFileName : kFileAclFileName, &p) != 0 ||
      pf_list_read_prepare({p.file}, [&] { return prepare_lists(part); }) != 0)
    return -1;
  int found = 0;
  const int r = pf_list_read({p.file}, [&](const std::function<bool()>& writer_came) {
    entry_failed = false;
    found = 0;
    std::vector<Header> list;
    if (get_list(list) != 0) return -1;
    for (const Header& h : list) {
      if (!match(h)) continue;
      if (writer_came()) return interrupted();
      // The list's header until the module's whole entry replaces it.
      out = Record{};
      out.header = h;
      found = fetch(out);
      entry_failed = found < 0;
      return found < 0 ? -1 : 0;
    }
    return 0;
  }, [&] { return mend_lists(part); });
  return r != 0 ? -1 : found;
}

}  // namespace

namespace {

// The list a failure is put on when no step said which.
int first_part(int parts) {
  for (const auto& [part, name] : kSnapLists)
    if ((parts & part) != 0) return part;
  return kSnapFacls;
}

}  // namespace

int take_file_policy_snapshot(int parts, int pgroup, FilePolicySnapshot& out) {
  // No list lock a writer waits for (but one pass under the locks when
  // writers keep overtaking it). The read is begun again until no change
  // came during it (the policy groups, the file groups' list, then the file
  // ACLs', as one version of all).
  std::vector<std::string> paths;
  if (snapshot_paths(parts, paths) != 0 || pf_list_read_prepare(paths, [&] { return prepare_lists(parts); }) != 0)
    return snapshot_failed(out, first_part(parts), false);
  const int r = pf_list_read(
      paths, [&](const std::function<bool()>& writer_came) { return read_snapshot(parts, pgroup, out, writer_came); },
      [&] { return mend_lists(parts); });
  if (r != 0 && out.failed_part == 0) out.failed_part = first_part(parts);
  return r;
}

int read_fgroup_whole(int id, FgroupRecord& out, bool& entry_failed) {
  return read_whole<FileGroupEntry>(kSnapFgroups, listed_fgroups, fetch_fgroup,
                                    [&](const FileGroupEntry& g) { return g.id == id; }, out, entry_failed);
}

int read_facl_whole(const char* path, FaclRecord& out, bool& entry_failed) {
  return read_whole<FileAclEntry>(
      kSnapFacls, listed_facls, fetch_facl,
      [&](const FileAclEntry& a) { return std::strncmp(a.path, path, sizeof a.path) == 0; }, out, entry_failed);
}

std::string fgroup_block_text(const FgroupRecord& g) {
  std::string out = format_fgroup_line(g.header);
  for (const auto& m : g.members) out += format_member_line(g.header.id, m);
  for (const auto& r : g.rules) out += format_rule_line(r);
  return out;
}

std::string facl_block_text(const FaclRecord& a) {
  std::string out = format_facl_line(a.header);
  for (const auto& r : a.rules) out += format_rule_line(r);
  return out;
}

int add_block_lines(ListReply& reply, std::string_view block) {
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    const std::size_t len = nl == std::string_view::npos ? block.size() : nl + 1;
    const int r = reply.add(block.substr(0, len));
    if (r != 1) return r;
    block.remove_prefix(len);
  }
  return 1;
}

int add_fgroup_lines(ListReply& reply, int pgroup, const std::vector<FgroupRecord>& records) {
  for (const auto& g : records) {
    if (pgroup != kAllPolicyGroups && g.header.pgroup != pgroup) continue;
    const int r = add_block_lines(reply, fgroup_block_text(g));
    if (r != 1) return r;
  }
  return 1;
}

int add_facl_lines(ListReply& reply, int pgroup, const std::vector<FaclRecord>& records) {
  for (const auto& a : records) {
    if (pgroup != kAllPolicyGroups && a.header.pgroup != pgroup) continue;
    const int r = add_block_lines(reply, facl_block_text(a));
    if (r != 1) return r;
  }
  return 1;
}

int send_polgrp_info(Connection& c, int cmd_id, const PolicyGroupEntry& g, bool with_contents) {
  FilePolicySnapshot snap;
  if (take_file_policy_snapshot(kSnapPgroups | kSnapFgroups | kSnapFacls, with_contents ? g.id : kNoEntries, snap) !=
      0)
    return -1;
  // The group's line as the same version holds it: renamed or gone since
  // it was looked up, it is that.
  PolicyGroupEntry now = g;
  if (g.id != 0) {
    const auto it = std::find_if(snap.pgroups.begin(), snap.pgroups.end(),
                                 [&](const PolicyGroupEntry& e) { return e.id == g.id; });
    if (it == snap.pgroups.end()) return err_set(lerr::kEntryNotFound);
    now = *it;
  }
  const std::string pline = format_polgrp_line(now, 0, count_fgroups_in_polgrp(g.id, snap.fgroup_list),
                                               count_facls_in_polgrp(g.id, snap.facl_list));
  if (!with_contents) return send_single_record(c, cmd_id, pline) == 1 ? 1 : 0;
  ListReply reply(c, cmd_id);
  int r = reply.add(pline);
  if (r == 1) r = add_fgroup_lines(reply, g.id, snap.fgroups);
  if (r == 1) r = add_facl_lines(reply, g.id, snap.facls);
  if (r == 1) r = reply.finish();
  return r == 1 ? 1 : 0;
}

}  // namespace kv
