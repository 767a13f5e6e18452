/*
 * Serves the policy-group commands: the group list with member counts, one group's information,
 * adding, renaming and removing groups. A removal parses a P line, then looks the group up and
 * removes it under one FilePolicyLocks hold. remove_polgrps wraps the change in a FilePolicyUndo,
 * so a failing step restores every earlier one. Removing a group walks the module's file groups
 * and file ACLs that carry its id, and either deletes each one or rewrites it with pgroup 0,
 * depending on the mode. The changed lists are saved before the group itself is deleted, and the
 * reply goes out after the locks are released.
 */
#include "policy/polgrp_cmds.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/texthelp.h"
#include "kv/acl.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/pgroup.h"
#include "kv/policy_list.h"
#include "kv/errors.h"
#include "policy/file_policy_undo.h"
#include "policy/frame.h"
#include "policy/policy_lines.h"

namespace kv {
namespace {

constexpr int kMsgGetEntryFailed = 10116;
constexpr int kMsgGetInfoRefused = 10117;
constexpr int kMsgSendInfoFailed = 10118;
constexpr int kMsgAddRefused = 10119;
constexpr int kMsgAddFailed = 10120;
constexpr int kMsgModRefused = 10121;
constexpr int kMsgModFailed = 10122;
constexpr int kMsgDelRefused = 10123;
constexpr int kMsgDelFailed = 10124;
constexpr int kMsgDelAllRefused = 10125;
constexpr int kMsgDelAllFailed = 10126;
constexpr int kMsgFgroupListFailed = 10128;
constexpr int kMsgFaclListFailed = 10140;

constexpr const char* kTagRemove = "DELETE_POLGRP";
constexpr const char* kTagReset = "RESET_FGRP";

// Handles one file group of a removed policy group: 1, or 0 when it failed.
int remove_fgroup_member(const FileGroupEntry& fg, const PolicyGroupEntry& g, int mode) {
  const std::string fname = log_text(field_str(fg.name));
  const std::string pname = log_text(field_str(g.name));
  // kRemoveMembers deletes the file group. Any other mode keeps the file group and moves it to
  // group 0.
  if (mode == kRemoveMembers) {
    if (fgroup_delete(fg.id) == 0) {
      agent_log(kTagRemove, LogLevel::Debug, "File Group '%s'[%d] in Policy Group '%s'[%d] is successfully removed.",
                fname.c_str(), fg.id, pname.c_str(), g.id);
      return 1;
    }
    agent_log(kTagRemove, LogLevel::Notice, "Fail to remove File Group '%s'[%d] from Policy Group '%s'[%d]. [Errno = %d]",
              fname.c_str(), fg.id, pname.c_str(), g.id, errno);
    return 0;
  }
  // The reset reads the file group by id, with its rules and members, and writes it back whole
  // with pgroup 0. A failed read or write is logged under RESET_FGRP and reported as 0.
  FileGroupEntry header{};
  header.id = fg.id;
  std::vector<FileAclRule> rules;
  std::vector<FileGroupMember> members;
  if (fgroup_get(&header, &rules, &members) != 0) {
    agent_log(kTagReset, LogLevel::Debug, "Fail to get File Group's information. [Errno = %d]", errno);
  } else {
    header.pgroup = 0;
    // Any result from 0 up counts as done.
    if (fgroup_set(&header, rules.data(), members.data(), kFgroupReplace) >= 0) return 1;
    agent_log(kTagReset, LogLevel::Debug, "Fail to set File Group's information. [Errno = %d]", errno);
  }
  agent_log(kTagRemove, LogLevel::Notice, "Fail to reset File Group '%s'[%d] in Policy Group '%s'[%d]. [Errno = %d]",
            fname.c_str(), fg.id, pname.c_str(), g.id, errno);
  return 0;
}

// Applies the same two modes as remove_fgroup_member to one file ACL, which is found by its path.
// Its rules are read and written back with pgroup 0 through facl_modify. Returns 1, or 0 on
// failure.
int remove_facl_member(const FileAclEntry& fa, const PolicyGroupEntry& g, int mode) {
  const std::string path = log_text(field_str(fa.path));
  const std::string pname = log_text(field_str(g.name));
  if (mode == kRemoveMembers) {
    if (facl_delete(&fa) == 0) {
      agent_log(kTagRemove, LogLevel::Debug, "File ACL '%s' in Policy Group '%s'[%d] is successfully removed.",
                path.c_str(), pname.c_str(), g.id);
      return 1;
    }
    agent_log(kTagRemove, LogLevel::Notice, "Fail to remove File ACL '%s' from Policy Group '%s'[%d]. [Errno = %d]",
              path.c_str(), pname.c_str(), g.id, errno);
    return 0;
  }
  FileAclEntry header{};
  // The ACL is looked up by path, so the whole path buffer is copied.
  std::memcpy(header.path, fa.path, sizeof header.path);
  std::vector<FileAclRule> rules;
  if (facl_get(&header, &rules) != 0) {
    agent_log(kTagReset, LogLevel::Debug, "Fail to get File ACL's information. [Errno = %d]", errno);
  } else {
    header.pgroup = 0;
    if (facl_modify(&header, rules.data()) == 0) return 1;
    agent_log(kTagReset, LogLevel::Debug, "Fail to modify File ACL's information. [Errno = %d]", errno);
  }
  agent_log(kTagRemove, LogLevel::Notice, "Fail to reset File ACL '%s' in Policy Group '%s'[%d]. [Errno = %d]",
            path.c_str(), pname.c_str(), g.id, errno);
  return 0;
}

// The policy group id of a one-line request: empty data 10032, not a number
// 10063 (the whole data, no trailing newline).
bool parse_group_id(std::string_view text, int32_t& id) {
  // Both tests must pass: is_integer_string on the whole data, then parse_number into id.
  const std::string s(text);
  return is_integer_string(s.c_str()) == 1 && parse_number(text, id, false);
}

// The ERROR line and the reply of a failed send of a group's lines.
int send_info_failed(Connection& c, const char* tag, const char* log_fmt, const PolicyGroupEntry& g, int code) {
  const ReplyText t = message_reply(kMsgSendInfoFailed);
  const ReplyText r = library_error_reply(code);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // log_fmt must take, in order, the title, the group id, the name, the reason and the code.
  agent_log(tag, LogLevel::Error, log_fmt, t.en, g.id, log_text(field_str(g.name)).c_str(), r.en, code);
#pragma GCC diagnostic pop
  send_message(c, "%s\n - %s.", t.local, r.local);
  // Always returns -1.
  return -1;
}

// ADD_POLGRP and MOD_POLGRP: the request's P line with a name; 1, else the
// refusal was answered.
int take_named_polgrp(Connection& c, CommandPacket& packet, const char* tag, int title, PolicyGroupEntry& g) {
  const std::string_view text = request_text(packet);
  // A refusal returns refuse_request's result less one, which callers treat as not taken.
  if (text.empty()) return refuse_request(c, tag, title, AgentError::kRequestEmpty, 0) - 1;
  // No empty name may reach policy_group: the file would not read back.
  if (parse_polgrp_line(first_line(text), g) != 1 || g.name[0] == '\0')
    return refuse_request(c, tag, title, AgentError::kInvalidInquiry, 0) - 1;
  return 1;
}

// Holds what differs between DEL_POLGRP and DEL_ALL_POLGRP: the log tag, the member mode and the
// message ids. done and partial take the name and the id, and error_fmt takes the same fields as
// send_info_failed's formats.
struct PolgrpRemoval {
  const char* tag;
  int mode;
  int refused;
  int failed;
  const char* done;
  const char* partial;
  const char* error_fmt;
};

int delete_polgrp(Connection& c, CommandPacket& packet, const PolgrpRemoval& op) {
  PolicyGroupEntry g{};
  // Only the first line of the data is parsed. An id below -1 is refused, -1 removes every group,
  // and only a positive id is looked up first.
  if (parse_polgrp_line(first_line(request_text(packet)), g) != 1)
    return refuse_request(c, op.tag, op.refused, AgentError::kInvalidInquiry, 0);
  std::string name = log_text(field_str(g.name));
  if (g.id < -1) {
    const ReplyText t = message_reply(op.refused);
    const ReplyText r = agent_error_reply(static_cast<int>(AgentError::kInvalidPolicyGroupId));
    agent_log(op.tag, LogLevel::Debug, "%s [PID = %d / Policy Group = %s] - %s.", t.en, g.id, name.c_str(), r.en);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  // The group is looked up and removed under one hold of the three lists,
  // so what is removed is the group found; the answer goes once it is left.
  int found = 1, r = -1, code = 0;
  {
    const FilePolicyLocks locks;
    if (!locks.held()) {
      code = errno;
    } else {
      // found stays 1 for ids 0 and -1, which skip the lookup.
      if (g.id > 0) found = get_polgrp_by_id(g);
      // errno is read after each step, so the code reported is that of the step that stopped.
      code = errno;
      if (found == 1) {
        seam_stop_point("polgrp_found");
        r = g.id == -1 ? remove_all_polgrp(op.mode) : remove_polgrp(g, op.mode);
        code = errno;
      }
    }
  }
  // The lookup result is answered only here, after the locks are released. A read error gives -1
  // and a missing group gives 0.
  if (g.id > 0) {
    if (found < 0) {
      const ReplyText t = message_reply(op.refused);
      const ReplyText r = library_error_reply(code);
      agent_log(op.tag, LogLevel::Error, "%s [PID = %d / Policy Group = %s] - %s [errno = %d].", t.en, g.id,
                name.c_str(), r.en, code);
      send_message(c, "%s\n - %s.", t.local, r.local);
      return -1;
    }
    if (found == 0) {
      const ReplyText t = message_reply(op.refused);
      const ReplyText r = agent_error_reply(static_cast<int>(AgentError::kPolicyGroupNotFound));
      agent_log(op.tag, LogLevel::Debug, "%s [PID = %d /Policy Group = %s] - %s.", t.en, g.id, name.c_str(), r.en);
      send_message(c, "%s\n - %s.", t.local, r.local);
      return 0;
    }
    // The logged name is taken again from the entry found, in place of the name in the request.
    name = log_text(field_str(g.name));
  }
  if (r < 0) {
    const ReplyText t = message_reply(op.failed);
    const ReplyText reason = library_error_reply(code);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    agent_log(op.tag, LogLevel::Error, op.error_fmt, t.en, g.id, name.c_str(), reason.en, code);
#pragma GCC diagnostic pop
    send_message(c, "%s\n - %s.", t.local, reason.local);
    return -1;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // r is 1 when every member went and 0 when some member could not be removed or reset; 0 picks
  // the partial text.
  return reply_done(c, op.tag, r == 1 ? op.done : op.partial, name.c_str(), g.id);
#pragma GCC diagnostic pop
}

}  // namespace

// Group 0 is the root and is answered with kRootPolicyName without reading the list. Otherwise the
// list is read and the matching entry is copied into g. Returns 1 when found, 0 for no such id,
// and -1 when the read fails.
int get_polgrp_by_id(PolicyGroupEntry& g) {
  if (g.id == 0) {
    copy_field(g.name, kRootPolicyName);
    return 1;
  }
  std::vector<PolicyGroupEntry> list;
  int n = 0;
  if (pgroup_read(&list, &n) != 0) return -1;
  for (const auto& e : list) {
    if (e.id != g.id) continue;
    g = e;
    return 1;
  }
  return 0;
}

namespace {

// The removal of one policy group, nothing put back: 1, 0 partial, -1 with
// errno at the first step that fails.
int remove_one_polgrp(const PolicyGroupEntry& g, int mode) {
  std::vector<FileGroupEntry> groups;
  std::vector<FileAclEntry> acls;
  // Both module lists are read before any change, so a read failure changes nothing.
  if (module_fgroups(groups) != 0 || module_facls(acls) != 0) return -1;
  bool partial = false;
  bool fgroups_touched = false, facls_touched = false;
  for (const auto& fg : groups) {
    if (fg.pgroup != g.id) continue;
    fgroups_touched = true;
    // A member that cannot be handled only marks the removal as partial, and the loop goes on.
    if (remove_fgroup_member(fg, g, mode) != 1) partial = true;
  }
  // Saved whenever a member was handled, also when the module's list became
  // empty, so the file never brings removed members back at the next load.
  if (fgroups_touched && fgroup_save() != 0) return -1;
  for (const auto& fa : acls) {
    if (fa.pgroup != g.id) continue;
    facls_touched = true;
    if (remove_facl_member(fa, g, mode) != 1) partial = true;
  }
  // The group's ACLs the module left out (their paths gone) go or move
  // with its live ones: none keeps the id the next group takes.
  const int left_out = mode == kRemoveMembers ? facl_delete_left_out(g.id) : facl_move_left_out(g.id, 0);
  // A negative count fails the removal. A positive count counts as touching the ACLs, so their
  // file is saved.
  if (left_out < 0) return -1;
  facls_touched = facls_touched || left_out > 0;
  if (facls_touched && facl_save() != 0) return -1;
  // The group itself goes last, after its members and both saves.
  if (pgroup_delete(g.id) != 0) return -1;
  return partial ? 0 : 1;
}

// One writer at a time: the three lists are read, changed and saved under
// one hold. Every file is checked first; a step that fails all the same
// puts back every earlier one (module, files, backups, ids), so a removal
// answered as failed changes nothing.
int remove_polgrps(const std::function<int()>& remove) {
  const FilePolicyLocks locks;
  if (!locks.held()) return -1;
  FilePolicyUndo undo(kUndoFilePolicy);
  // The undo's copy and the writability check both run before any change. A failure in either
  // returns the undo's code with nothing altered.
  if (!undo.copied()) return err_set(undo.code());
  if (undo.check_writable() != 0) return err_set(undo.code());
  const int r = remove();
  // Only a negative result is undone; a partial 0 keeps its changes.
  if (r < 0) undo.undo();
  return r;
}

}  // namespace

int remove_polgrp(const PolicyGroupEntry& g, int mode) {
  return remove_polgrps([&] { return remove_one_polgrp(g, mode); });
}

int remove_all_polgrp(int mode) {
  // Removes every group in the list inside one undo, and any negative step undoes them all. A
  // partial group does not change the result, which is 1 once the loop ends: three groups with the
  // second partial still give 1.
  return remove_polgrps([&] {
    std::vector<PolicyGroupEntry> list;
    int n = 0;
    if (pgroup_read(&list, &n) != 0) return -1;
    for (const auto& g : list)
      if (remove_one_polgrp(g, mode) < 0) return -1;
    return 1;
  });
}

int do_get_polgrp_entry(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_POLGRP_ENTRY";
  // The policy groups and both lists as one snapshot, sent once it is taken.
  FilePolicySnapshot snap;
  if (take_file_policy_snapshot(kSnapPgroups | kSnapFgroups | kSnapFacls, kNoEntries, snap) != 0) {
    const int code = errno;
    // The failed part decides the reply. A failed group list gets the library's error text; a
    // failed file group or file ACL list gets its own message.
    if (snap.failed_part == kSnapPgroups) {
      const ReplyText t = message_reply(kMsgGetEntryFailed);
      const ReplyText r = library_error_reply(code);
      agent_log(kTag, LogLevel::Debug, "%s - %s [errno = %d].", t.en, r.en, code);
      send_message(c, "%s\n - %s.", t.local, r.local);
      return -1;
    }
    const ReplyText t = message_reply(kMsgGetEntryFailed);
    const ReplyText r = message_reply(snap.failed_part == kSnapFacls ? kMsgFaclListFailed : kMsgFgroupListFailed);
    agent_log(kTag, LogLevel::Debug, "%s -%s [errno = %d].", t.en, r.en, code);
    send_message(c, "%s\n -%s.", t.local, r.local);
    return -1;
  }
  const std::vector<PolicyGroupEntry>& list = snap.pgroups;
  ListReply reply(c, packet.cmd_id);
  // The root line comes first, with the number of groups as its second value and its members
  // counted under id 0. Each group's line carries 0 in that place. With two groups, the reply has
  // three lines.
  PolicyGroupEntry root{};
  copy_field(root.name, kRootPolicyName);
  int r = reply.add(format_polgrp_line(root, static_cast<int>(list.size()),
                                       count_fgroups_in_polgrp(0, snap.fgroup_list),
                                       count_facls_in_polgrp(0, snap.facl_list)));
  // A row that does not return 1 stops the remaining rows and the finish.
  for (std::size_t i = 0; r == 1 && i < list.size(); ++i)
    r = reply.add(format_polgrp_line(list[i], 0, count_fgroups_in_polgrp(list[i].id, snap.fgroup_list),
                                     count_facls_in_polgrp(list[i].id, snap.facl_list)));
  if (r == 1) r = reply.finish();
  agent_log(kTag, LogLevel::Debug,
            r == 1 ? "ACL Policy Group Entry is successfully sent." : "Fail to send ACL Policy Group Entry.");
  return r;
}

int do_get_polgrp_info(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_POLGRP_INFO";
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, kTag, kMsgGetInfoRefused, AgentError::kRequestEmpty, 0);
  PolicyGroupEntry g{};
  // Data that is not one integer is refused as an invalid id. Id 0 is the root and is always found
  // without a read.
  if (!parse_group_id(text, g.id))
    return refuse_request(c, kTag, kMsgGetInfoRefused, AgentError::kInvalidPolicyGroupId, 0);
  const auto not_found = [&] {
    const ReplyText t = message_reply(kMsgGetInfoRefused);
    agent_log(kTag, LogLevel::Debug, "%s - Policy Group ID '%d' is not exist!", t.en, g.id);
    send_message(c, "%s\n - Policy Group ID '%d' is not exist!", t.local, g.id);
    return 0;
  };
  const int found = get_polgrp_by_id(g);
  if (found < 0) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgGetInfoRefused);
    const ReplyText r = library_error_reply(code);
    agent_log(kTag, LogLevel::Debug, "%s - %s.", t.en, r.en);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  if (found == 0) return not_found();
  const int r = send_polgrp_info(c, packet.cmd_id, g, true);
  // Deleted before the version its contents come from: that version has no such group.
  if (r < 0 && errno == lerr::kEntryNotFound) return not_found();
  if (r == 1) {
    agent_log(kTag, LogLevel::Debug, "ACL Policy Group information is successfully sent.");
    return 1;
  }
  if (r == 0) {
    agent_log(kTag, LogLevel::Debug, "Fail to send ACL Policy Group information - Data transfer error.");
    return 0;
  }
  // Any other negative result reports errno through send_info_failed and returns -1.
  return send_info_failed(c, kTag, "%s [PID = %d / Policy Group = %s] - %s [errno = %d].", g, errno);
}

int do_add_polgrp(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "ADD_POLGRP";
  PolicyGroupEntry g{};
  if (take_named_polgrp(c, packet, kTag, kMsgAddRefused, g) != 1) return 0;
  const std::string name = log_text(field_str(g.name));
  // pgroup_add gives the new id, or a negative value on failure. On success the id is set in g for
  // the info reply.
  const int id = pgroup_add(field_str(g.name).c_str());
  if (id < 0) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgAddFailed);
    const ReplyText r = library_error_reply(code);
    agent_log(kTag, LogLevel::Error, "%s [Policy Group = %s] - %s [errno = %d].", t.en, name.c_str(), r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  g.id = id;
  agent_log(kTag, LogLevel::Info, "New Policy Group '%s' is successfully added. [PID = %d]", name.c_str(), id);
  const int r = send_polgrp_info(c, packet.cmd_id, g, false);
  // A reply result of 0 or 1 is returned as it is. Only a failed send is answered with an error.
  if (r >= 0) return r;
  return send_info_failed(c, kTag, "%s [PID = %d / Policy Group = %s] - %s [errno = %d].", g, errno);
}

int do_mod_polgrp(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "MOD_POLGRP";
  PolicyGroupEntry g{};
  if (take_named_polgrp(c, packet, kTag, kMsgModRefused, g) != 1) return 0;
  const std::string name = log_text(field_str(g.name));
  // The id and the new name both come from the request's P line.
  if (pgroup_rename(g.id, field_str(g.name).c_str()) != 0) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgModFailed);
    const ReplyText r = library_error_reply(code);
    agent_log(kTag, LogLevel::Error, "%s [PID = %d / New Policy Group = %s] - %s [errno = %d].", t.en, g.id,
              name.c_str(), r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  agent_log(kTag, LogLevel::Info, "Policy Group ID '%d' is successfully renamed to '%s'.", g.id, name.c_str());
  const int r = send_polgrp_info(c, packet.cmd_id, g, false);
  if (r >= 0) return r;
  return send_info_failed(c, kTag, "%s  [PID = %d / Policy Group = %s] - %s [errno = %d].", g, errno);
}

int do_del_polgrp(Connection& c, CommandPacket& packet, SessionContext&) {
  // The group's file groups and file ACLs are moved to the root group, not removed.
  return delete_polgrp(c, packet,
                       {"DEL_POLGRP", kMoveMembersToRoot, kMsgDelRefused, kMsgDelFailed,
                        "Policy Group '%s'[%d] is successfully removed.",
                        "Policy Group '%s'[%d] is successfully removed. But some members are not reset.",
                        "%s [PID = %d / PolGrp Name = %s] - %s [errno = %d]."});
}

int do_del_all_polgrp(Connection& c, CommandPacket& packet, SessionContext&) {
  // Takes the same request as DEL_POLGRP, but the group's file groups and file ACLs are deleted
  // with it.
  return delete_polgrp(c, packet,
                       {"DEL_ALL_POLGRP", kRemoveMembers, kMsgDelAllRefused, kMsgDelAllFailed,
                        "Policy Group '%s'[%d] and members are successfully removed.",
                        "Policy Group '%s'[%d] is successfully removed. But some members are not removed.",
                        "%s [PID = %d / Policy Group = %s] - %s [errno = %d]."});
}

}  // namespace kv
