#include "policy/dp_facl_cmds.h"

#include <cerrno>
#include <set>
#include <string>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/kmod.h"
#include "kv/pgroup.h"
#include "kv/policy_list.h"
#include "policy/acl_list_frame.h"
#include "policy/file_policy_undo.h"
#include "policy/frame.h"
#include "policy/polgrp_cmds.h"
#include "policy/policy_lines.h"

namespace kv {
namespace {

constexpr int kMsgDpGetRefused = 10271;
constexpr int kMsgDpSetRefused = 10273;
constexpr int kMsgPgroupListFailed = 10116;
constexpr int kMsgFgroupListFailed = 10128;
constexpr int kMsgFgroupGetFailed = 10130;
constexpr int kMsgFaclListFailed = 10140;
constexpr int kMsgFaclGetFailed = 10142;
constexpr int kMsgPgroupRemoveFailed = 10126;
constexpr int kMsgFgroupAddFailed = 10132;
constexpr int kMsgFgroupClearFailed = 10138;
constexpr int kMsgFaclAddFailed = 10144;
constexpr int kMsgFaclClearFailed = 10150;
constexpr int kMsgPgroupSaveFailed = 10283;

// "%s -%s [errno = %d]." and the answer "%s\n -%s." (sep " - " for the
// policy group file's form); -1.
int refuse_two(Connection& c, const char* tag, int title, int reason, int code, const char* sep) {
  const ReplyText t = message_reply(title);
  const ReplyText r = message_reply(reason);
  agent_log(tag, LogLevel::Debug, "%s%s%s [errno = %d].", t.en, sep, r.en, code);
  send_message(c, "%s\n%s%s.", t.local, sep, r.local);
  return -1;
}

// The lines of one policy group: its P line, its G blocks, its F blocks.
int add_group_lines(ListReply& reply, const PolicyGroupEntry& g, int groups_in_file, const FilePolicySnapshot& snap) {
  int r = reply.add(format_polgrp_line(g, groups_in_file, count_fgroups_in_polgrp(g.id, snap.fgroup_list),
                                       count_facls_in_polgrp(g.id, snap.facl_list)));
  if (r == 1) r = add_fgroup_lines(reply, g.id, snap.fgroups);
  if (r == 1) r = add_facl_lines(reply, g.id, snap.facls);
  return r;
}

// The block's header line as far as it reads, for its failure line.
template <class T>
T header_of(std::string_view block, int (*parse)(std::string_view, T&)) {
  T h{};
  parse(first_line(block), h);
  return h;
}

// Checks every P line before anything changes: 1 with the groups to store
// (the Root Policy's line left out), 0 when a line does not parse or names
// an id outside 1..512 twice or without a name.
int collect_policy_groups(const std::vector<std::string_view>& blocks, std::vector<PolicyGroupEntry>& out) {
  std::set<int> ids;
  for (std::string_view b : blocks) {
    PolicyGroupEntry g{};
    if (parse_polgrp_line(first_line(b), g) != 1) return 0;
    if (g.id == 0) continue;
    if (g.id < 1 || g.id > kPolicyGroupMax || g.name[0] == '\0' || !ids.insert(g.id).second) return 0;
    out.push_back(g);
  }
  return 1;
}

// Adds the blocks of one kind; a failure line for each block that is not
// added goes to failures (sent once the lists' locks are left).
void add_fgroup_blocks(const std::vector<std::string_view>& blocks, int& added, std::vector<std::string>& failures) {
  constexpr const char* kTag = "DP_TSET_FACL";
  for (std::string_view text : blocks) {
    FgroupBlock b;
    if (parse_fgroup_block(text, b) != 1) {
      failures.push_back(
          format_fgroup_fail_line(header_of(text, parse_fgroup_line), error_text(AgentError::kInvalidInquiry)));
      continue;
    }
    b.header.id = 0;
    const int id = fgroup_set(&b.header, b.rules.data(), b.members.data(), kFgroupAdd);
    if (id > 0) {
      ++added;
      agent_log(kTag, LogLevel::Debug, "[DP] File Group '%s'[GID=%d] is added.",
                log_text(field_str(b.header.name)).c_str(), id);
      continue;
    }
    const int code = errno;
    agent_log(kTag, LogLevel::Error, "%s - %s [File Group = %s] [errno = %d].", message_text_en(kMsgDpSetRefused),
              message_text_en(kMsgFgroupAddFailed), log_text(field_str(b.header.name)).c_str(), code);
    failures.push_back(format_fgroup_fail_line(b.header, errtab_text(code, session_language())));
  }
}

void add_facl_blocks(const std::vector<std::string_view>& blocks, int& added, std::vector<std::string>& failures) {
  constexpr const char* kTag = "DP_TSET_FACL";
  for (std::string_view text : blocks) {
    FaclBlock b;
    if (parse_facl_block(text, b) != 1) {
      failures.push_back(format_facl_fail_line(header_of(text, parse_facl_line), error_text(AgentError::kInvalidInquiry)));
      continue;
    }
    if (facl_add(&b.header, b.rules.data()) == 0) {
      ++added;
      agent_log(kTag, LogLevel::Debug, "[DP] File ACL '%s' is added.", log_text(field_str(b.header.path)).c_str());
      continue;
    }
    const int code = errno;
    agent_log(kTag, LogLevel::Error, "%s - %s [File = %s] [errno = %d].", message_text_en(kMsgDpSetRefused),
              message_text_en(kMsgFaclAddFailed), log_text(field_str(b.header.path)).c_str(), code);
    failures.push_back(format_facl_fail_line(b.header, errtab_text(code, session_language())));
  }
}

// A step of the replacement failed: ERROR "%s - %s [errno = %d]." and the
// answer "%s\n - %s." with the step's message; -1.
ReplaceAnswer step_failed(const char* tag, int failed_msg, int code) {
  return replace_step_failure(tag, kMsgDpSetRefused, failed_msg, code);
}

// Empties the module's list: 0, or -1 with errno. Not saved: the files are
// written once each list is complete, so a replacement that stops leaves
// the old files whole.
int clear_list(const char* tag, int (*clear)(), const char* done) {
  if (clear() != 0) return -1;
  agent_log(tag, LogLevel::Debug, "%s", done);
  return 0;
}

// The replacement under the three lists' locks; every step is put back when
// one fails. The answer is sent by the caller once the locks are left.
ReplaceAnswer replace_file_policy(const PolicyBlocks& blocks, const std::vector<PolicyGroupEntry>& groups) {
  constexpr const char* kTag = "DP_TSET_FACL";
  // One writer at a time: the lists stay locked until every file is saved.
  const PolicyListLock fgroup_lock(kFileGroupFileName);
  if (!fgroup_lock.held()) return replace_read_failure(kTag, kMsgDpSetRefused, kMsgFgroupClearFailed, errno);
  const PolicyListLock facl_lock(kFileAclFileName);
  if (!facl_lock.held()) return replace_read_failure(kTag, kMsgDpSetRefused, kMsgFaclClearFailed, errno);
  const PolicyListLock pgroup_lock(kPolicyGroupFileName);
  if (!pgroup_lock.held()) return replace_read_failure(kTag, kMsgDpSetRefused, kMsgPgroupSaveFailed, errno);
  // The module's lists first (loaded where the module held none), then the
  // files, whose backups stay the files as they were before.
  // The whole new content of both lists: a file that cannot be loaded, or a
  // mend that cannot finish, does not refuse it.
  const PolicyWholeChange whole_fgroups(kFileGroupFileName), whole_facls(kFileAclFileName);
  FilePolicyUndo files(kUndoFilePolicy);
  if (!files.copied())
    return replace_read_failure(kTag, kMsgDpSetRefused,
                                files.failed_part() == kUndoFacls ? kMsgFaclListFailed : kMsgFgroupListFailed,
                                files.code());

  if (pgroup_write(groups.data(), static_cast<int>(groups.size())) != 0) {
    files.undo();
    const ReplyText t = message_reply(kMsgDpSetRefused);
    const ReplyText r = message_reply(kMsgPgroupSaveFailed);
    agent_log(kTag, LogLevel::Debug, "%s - %s.", t.en, r.en);
    return ReplaceAnswer::message(two_line_text(t.local, r.local), 0);
  }
  agent_log(kTag, LogLevel::Info, "[Policy Distribution] Total %d Policy Groups are updated.",
            static_cast<int>(groups.size()));

  // While files lives the emptied lists are not loaded from the old files.
  auto failed = [&](int msg) {
    const int code = errno;
    files.undo();
    return step_failed(kTag, msg, code);
  };
  if (clear_list(kTag, _sys_clear_fgroup, "All File Group entry is successfully removed.") != 0)
    return failed(kMsgFgroupClearFailed);
  if (clear_list(kTag, _sys_clear_facl, "All File ACL entry is successfully removed.") != 0)
    return failed(kMsgFaclClearFailed);

  std::vector<std::string> failures;
  int added = 0;
  add_fgroup_blocks(blocks.g, added, failures);
  if (fgroup_save() != 0) return failed(kMsgFgroupAddFailed);
  if (blocks.g.empty())
    agent_log(kTag, LogLevel::Info, "[Policy Distribution] All File Groups are cleared.");
  else
    agent_log(kTag, LogLevel::Info, "[Policy Distribution] Total %d File Groups are updated (%d Request).", added,
              static_cast<int>(blocks.g.size()));
  added = 0;
  add_facl_blocks(blocks.f, added, failures);
  if (facl_save() != 0) return failed(kMsgFaclAddFailed);
  if (blocks.f.empty())
    agent_log(kTag, LogLevel::Info, "[Policy Distribution] All File ACLs are cleared.");
  else
    agent_log(kTag, LogLevel::Info, "[Policy Distribution] Total %d File ACLs are updated (%d Request).", added,
              static_cast<int>(blocks.f.size()));
  if (failures.empty()) return ReplaceAnswer::fin();
  return ReplaceAnswer::list(std::move(failures), 0, false);
}

// The empty request: every policy group removed with its members as one
// change (remove_all_polgrp): the backups stay the files as they were
// before, and a removal that fails puts everything back. 1; -1.
int clear_file_policy() { return remove_all_polgrp(kRemoveMembers) >= 0 ? 1 : -1; }

}  // namespace

PolicyBlocks find_policy_blocks(std::string_view text) {
  PolicyBlocks out;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (i != 0 && text[i - 1] != '\n') continue;
    if ((text[i] == 'P' || text[i] == 'G' || text[i] == 'F') && text[i + 1] == '|') starts.push_back(i);
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    const std::string_view block = text.substr(starts[k], end - starts[k]);
    (block[0] == 'P' ? out.p : block[0] == 'G' ? out.g : out.f).push_back(block);
  }
  return out;
}

int do_dp_tget_facl(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DP_TGET_FACL";
  // The policy groups, both lists and every entry as one snapshot, sent
  // once it is taken.
  FilePolicySnapshot snap;
  if (take_file_policy_snapshot(kSnapPgroups | kSnapFgroups | kSnapFacls, kAllPolicyGroups, snap) != 0) {
    if (snap.failed_part == kSnapPgroups)
      return refuse_two(c, kTag, kMsgDpGetRefused, kMsgPgroupListFailed, errno, " - ");
    const bool fgroups = snap.failed_part == kSnapFgroups;
    const int reason = snap.failed_entry ? (fgroups ? kMsgFgroupGetFailed : kMsgFaclGetFailed)
                                         : (fgroups ? kMsgFgroupListFailed : kMsgFaclListFailed);
    return refuse_two(c, kTag, kMsgDpGetRefused, reason, errno, " -");
  }

  ListReply reply(c, packet.cmd_id);
  PolicyGroupEntry root{};
  copy_field(root.name, kRootPolicyName);
  const std::vector<PolicyGroupEntry>& groups = snap.pgroups;
  int r = add_group_lines(reply, root, static_cast<int>(groups.size()), snap);
  for (std::size_t i = 0; r == 1 && i < groups.size(); ++i) r = add_group_lines(reply, groups[i], 0, snap);
  if (r == 1) r = reply.finish();
  return r == 1 ? 1 : 0;
}

int do_dp_tset_facl(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DP_TSET_FACL";
  if (packet.length == 0) {
    agent_log(kTag, LogLevel::Debug, "Request for clearing all File ACL (Empty data..)");
    if (clear_file_policy() < 0) {
      const ReplyText t = message_reply(kMsgDpSetRefused);
      const ReplyText r = message_reply(kMsgPgroupRemoveFailed);
      agent_log(kTag, LogLevel::Error, "%s - %s.", t.en, r.en);
      send_message(c, "%s\n - %s.", t.local, r.local);
      return -1;
    }
    return reply_done(c, kTag, "[Policy Distribution] All Policy Groups, File Groups and File ACLs are successfully cleared.");
  }
  std::string text;
  const int got = read_text_upload(c, packet, kTag, kMsgDpSetRefused, text);
  if (got != 1) return got;
  const PolicyBlocks blocks = find_policy_blocks(text);
  std::vector<PolicyGroupEntry> groups;
  if (collect_policy_groups(blocks.p, groups) != 1)
    return refuse_request(c, kTag, kMsgDpSetRefused, AgentError::kInvalidInquiry, 0);
  const ReplaceAnswer answer = replace_file_policy(blocks, groups);
  const int sent = send_replace_answer(c, packet.cmd_id, answer);
  if (answer.kind == ReplaceAnswer::Kind::kList && sent != 1)
    agent_log(kTag, LogLevel::Error, "Fail to send File ACL Policy Distrbution error message (Remained data..)");
  return answer.result;
}

}  // namespace kv
