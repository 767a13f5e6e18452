// The file policy as text lines: P (policy group), G (file group), f (file
// group member), F (file ACL) and R (rule subject) lines, their parsers and
// writers, the G and F blocks, and the pieces of list replies that the
// policy group, file group, file ACL and distribution commands share.
//
// Parsers give 1 parsed, 0 refused, -1 when the line has fewer fields than
// its kind. Writers give the whole line with its '\n'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/policy_records.h"
#include "policy/frame.h"

namespace kv {

// Lines a G block may hold: its G line, 1024 members and 32 rules.
inline constexpr int kFgroupBlockLinesMax = 1 + kFgroupMaxMembers + kAclMaxRules;
inline constexpr int kFaclBlockLinesMax = 128;

[[nodiscard]] int parse_polgrp_line(std::string_view line, PolicyGroupEntry& out);
[[nodiscard]] int parse_fgroup_line(std::string_view line, FileGroupEntry& out);
[[nodiscard]] int parse_member_line(std::string_view line, FileGroupMember& out);
[[nodiscard]] int parse_facl_line(std::string_view line, FileAclEntry& out);
// Also refuses a rule the policy files could not hold as it is: a ':' or a
// control character in its name or program, a name or an id on a rule for
// any subject, a name too long, a relative program.
[[nodiscard]] int parse_rule_line(std::string_view line, FileAclRule& out);

// A G block: its G line, then f and R lines in any order (others ignored),
// exactly as many as the G line announces.
struct FgroupBlock {
  FileGroupEntry header{};
  std::vector<FileGroupMember> members;
  std::vector<FileAclRule> rules;
};
[[nodiscard]] int parse_fgroup_block(std::string_view text, FgroupBlock& out);
// An F block: its F line, then R lines (others ignored).
struct FaclBlock {
  FileAclEntry header{};
  std::vector<FileAclRule> rules;
};
[[nodiscard]] int parse_facl_block(std::string_view text, FaclBlock& out);

std::string format_polgrp_line(const PolicyGroupEntry& g, int groups_in_file, int fgroups, int facls);
std::string format_fgroup_line(const FileGroupEntry& g);
std::string format_member_line(int group_id, const FileGroupMember& m);
std::string format_facl_line(const FileAclEntry& a);
std::string format_rule_line(const FileAclRule& r);
// A G or F line without its '\n', then "|F|" and the reason.
std::string format_fgroup_fail_line(const FileGroupEntry& g, const char* reason);
std::string format_facl_fail_line(const FileAclEntry& a, const char* reason);

// The module's lists; 0, or -1 with errno.
[[nodiscard]] int module_fgroups(std::vector<FileGroupEntry>& out);
[[nodiscard]] int module_facls(std::vector<FileAclEntry>& out);
[[nodiscard]] int count_fgroups_in_polgrp(int pgroup, const std::vector<FileGroupEntry>& list);
[[nodiscard]] int count_facls_in_polgrp(int pgroup, const std::vector<FileAclEntry>& list);

// One file group or file ACL whole, as the module held it.
struct FgroupRecord {
  FileGroupEntry header{};
  std::vector<FileGroupMember> members;
  std::vector<FileAclRule> rules;
};
struct FaclRecord {
  FileAclEntry header{};
  std::vector<FileAclRule> rules;
};

// The lists a snapshot reads (the policy groups from their file).
inline constexpr int kSnapFgroups = 1;
inline constexpr int kSnapFacls = 2;
inline constexpr int kSnapPgroups = 4;
// Whose entries a snapshot reads whole: a policy group's id, or these.
inline constexpr int kAllPolicyGroups = -1;
inline constexpr int kNoEntries = -2;

// The file policy as one read: the lists' headers (for counts) and the
// entries of one policy group (or all) with their members and rules.
struct FilePolicySnapshot {
  std::vector<PolicyGroupEntry> pgroups;
  std::vector<FileGroupEntry> fgroup_list;
  std::vector<FileAclEntry> facl_list;
  std::vector<FgroupRecord> fgroups;
  std::vector<FaclRecord> facls;
  // After a failure: the list it was (kSnapPgroups, kSnapFgroups or kSnapFacls), and
  // whether its list or one of its entries could not be read.
  int failed_part = 0;
  bool failed_entry = false;
};

// Reads the lists of parts and the whole entries of policy group pgroup as
// one snapshot beside the lists' writers (pf_list_read): the read is begun
// again until no writer of any of the lists came during it, so no change
// comes between a list and its entries or between two lists, and no pass
// counts while a killed writer's change is left unmended; an
// entry gone by the time it is read (a writer that takes no lock) is left
// out of the list too. The reply is sent after. 0; -1 with errno and the
// failure noted in out.
[[nodiscard]] int take_file_policy_snapshot(int parts, int pgroup, FilePolicySnapshot& out);

// One file group by id (file ACL by path) whole, looked up in the module's
// list as one version of it (pf_list_read): 1 found; 0 not in the list; -1 with
// errno, entry_failed set when the list was read but the entry was not.
[[nodiscard]] int read_fgroup_whole(int id, FgroupRecord& out, bool& entry_failed);
[[nodiscard]] int read_facl_whole(const char* path, FaclRecord& out, bool& entry_failed);

// The G, f and R lines of every file group of policy group pgroup (-1: all)
// of a snapshot; the F and R lines of its file ACLs. 1, or the list reply's
// failure (0 after the 10069 reply, -2/-3 a broken connection).
[[nodiscard]] int add_fgroup_lines(ListReply& reply, int pgroup, const std::vector<FgroupRecord>& records);
[[nodiscard]] int add_facl_lines(ListReply& reply, int pgroup, const std::vector<FaclRecord>& records);

// Adds the lines of a block one by one, so each joins a fragment whole: 1,
// or the list reply's failure.
[[nodiscard]] int add_block_lines(ListReply& reply, std::string_view block);

// The whole lines of one file group or file ACL.
std::string fgroup_block_text(const FgroupRecord& g);
std::string facl_block_text(const FaclRecord& a);

// A policy group's P line (its counts from the module's lists), alone as a
// single record, or with its file groups and file ACLs as a list reply, all
// from one snapshot sent after the lists' locks are left. 1 sent; 0 the
// transfer failed; -1 the lists could not be read (errno set; nothing sent).
[[nodiscard]] int send_polgrp_info(Connection& c, int cmd_id, const PolicyGroupEntry& g, bool with_contents);

}  // namespace kv
