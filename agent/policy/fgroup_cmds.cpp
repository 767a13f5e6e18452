/*
 * Handles the file group commands: listing one policy group's or every group, one group's detail,
 * add, modify, removing one group, and removing all groups or one policy group's. Listing and bulk
 * removal go through the shared file list frame, driven by kKind. Add and modify share set_fgroup,
 * which passes a mode to fgroup_set inside fgroup_change and echoes the header with the id
 * fgroup_set returned. Each handler sends its own answer or failure message and returns 1 once the
 * answer went out, otherwise -1 or 0 as each return shows.
 */
#include "policy/fgroup_cmds.h"

#include <cerrno>
#include <string>
#include <vector>

#include "kv/acl.h"
#include "kv/fgroup.h"
#include "kv/kmod.h"
#include "policy/file_list_frame.h"

namespace kv {
namespace {

// Titles looked up through message_reply, a refused one and a failed one per command.
// kMsgListFailed is used by the frame when reading the module's list fails.
constexpr int kMsgEntryRefused = 10127;
constexpr int kMsgListFailed = 10128;
constexpr int kMsgInfoRefused = 10129;
constexpr int kMsgInfoFailed = 10130;
constexpr int kMsgAddRefused = 10131;
constexpr int kMsgAddFailed = 10132;
constexpr int kMsgModRefused = 10133;
constexpr int kMsgModFailed = 10134;
constexpr int kMsgDelRefused = 10135;
constexpr int kMsgDelFailed = 10136;
constexpr int kMsgDelAllRefused = 10137;
constexpr int kMsgDelAllFailed = 10138;

// Groups are removed by id alone, both here and in DEL_FGROUP.
int remove_one(const FileGroupEntry& g) { return fgroup_delete(g.id); }
std::string name_of(const FileGroupEntry& g) { return log_text(field_str(g.name)); }

int add_lines(ListReply& reply, int pgroup, const FilePolicySnapshot& snap) {
  return add_fgroup_lines(reply, pgroup, snap.fgroups);
}

// The left-out removal is nullptr here, so removing a policy group's file groups deletes only the
// list entries whose pgroup matches. Clearing the whole list uses _sys_clear_fgroup.
const FileListKind<FileGroupEntry> kKind{module_fgroups, kSnapFgroups, add_lines, _sys_clear_fgroup, fgroup_change,
                                         remove_one,     nullptr,      name_of,   kMsgListFailed, kFileGroupFileName};

// ADD_FGROUP and MOD_FGROUP.
int set_fgroup(Connection& c, CommandPacket& packet, int mode) {
  // Only kFgroupAdd counts as an add. Any other mode is titled and logged as a modify but still
  // reaches fgroup_set as given.
  const bool add = mode == kFgroupAdd;
  const char* tag = add ? "ADD_FGROUP" : "MOD_FGROUP";
  FgroupBlock b;
  // take_block's -1, a refusal it already answered, is returned as 0; any other result but 1 is
  // returned as it stands.
  const int got = take_block(c, packet, tag, add ? kMsgAddRefused : kMsgModRefused, parse_fgroup_block, b);
  if (got != 1) return got == -1 ? 0 : got;
  int id = 0;
  // fgroup_set yields the group's id when positive. The lambda turns that into the 0 or -1
  // fgroup_change expects and keeps the id for the reply. For example, a returned 7 gives id = 7
  // and a lambda result of 0, while 0 or less gives -1.
  if (fgroup_change([&] {
        id = fgroup_set(&b.header, b.rules.data(), b.members.data(), mode);
        return id > 0 ? 0 : -1;
      }) != 0) {
    // errno is saved before the title lookups and the log call can touch it.
    const int code = errno;
    const ReplyText t = message_reply(add ? kMsgAddFailed : kMsgModFailed);
    const ReplyText r = library_error_reply(code);
    // An add logs the group's name; a modify logs the GID carried in the uploaded block.
    if (add)
      agent_log(tag, LogLevel::Error, "%s [New File Group = %s] - %s [errno = %d].", t.en, name_of(b.header).c_str(),
                r.en, code);
    else
      agent_log(tag, LogLevel::Error, "%s [GID = %d] - %s [errno = %d].", t.en, b.header.id, r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  if (add)
    agent_log(tag, LogLevel::Info, "New File Group '%s' is successfully added.", name_of(b.header).c_str());
  else
    agent_log(tag, LogLevel::Info, "File Policy ID '%d' is successfully modified.", b.header.id);
  // Set after the log lines, so a modify logs the uploaded id while the reply carries the one
  // fgroup_set returned.
  b.header.id = id;
  send_single_record(c, packet.cmd_id, format_fgroup_line(b.header));
  return 1;
}

}  // namespace

int do_get_fgrp_entry(Connection& c, CommandPacket& packet, SessionContext&) {
  return send_entry_list(c, packet, kKind,
                         {"GET_FGRP_ENTRY", kMsgEntryRefused, "ACL File Group Entry is successfully sent.",
                          "Fail to send ACL File Group Entry - Data transfer error."});
}

int do_get_fgrp_info(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_FGRP_INFO";
  const std::string_view text = request_text(packet);
  if (packet.length == 0) return refuse_request(c, kTag, kMsgInfoRefused, AgentError::kRequestEmpty, 0);
  FileGroupEntry req{};
  // The whole request text is parsed here, not only its first line as DEL_FGROUP does.
  if (parse_fgroup_line(text, req) != 1) return refuse_request(c, kTag, kMsgInfoRefused, AgentError::kInvalidInquiry, 0);
  // The list and the group under the list's lock; sent once it is left.
  FgroupRecord found;
  bool entry_failed = false;
  const int got = read_fgroup_whole(req.id, found, entry_failed);
  if (got < 0 && entry_failed) {
    const int err = errno;
    const ReplyText t = message_reply(kMsgInfoFailed);
    const ReplyText r = library_error_reply(err);
    // This branch logs found.header as the failed read left it, while the branch below logs the
    // request's id and name.
    agent_log(kTag, LogLevel::Error, "%s [GID = %d / File Group = %s] - %s [errno = %d].", t.en, found.header.id,
              name_of(found.header).c_str(), r.en, err);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  if (got != 1) {
    const int code = got < 0 ? errno : 0;
    const ReplyText t = message_reply(kMsgInfoRefused);
    // A result of 0 is answered as a policy group not found, with 0 logged as the code.
    const ReplyText r =
        got == 0 ? agent_error_reply(static_cast<int>(AgentError::kPolicyGroupNotFound)) : library_error_reply(code);
    agent_log(kTag, LogLevel::Debug, "%s [GID = %d / File Group = %s] - %s [errno = %d].", t.en, req.id,
              name_of(req).c_str(), r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  const std::string block = fgroup_block_text(found);
  ListReply reply(c, packet.cmd_id);
  int r = add_block_lines(reply, block);
  if (r == 1) r = reply.finish();
  // Any send failure returns 0 here, whatever r was.
  agent_log(kTag, LogLevel::Debug,
            r == 1 ? "ACL File Group information is successfully sent."
                   : "Fail to send ACL File Group information - Data transfer error.");
  return r == 1 ? 1 : 0;
}

int do_add_fgroup(Connection& c, CommandPacket& packet, SessionContext&) { return set_fgroup(c, packet, kFgroupAdd); }

int do_mod_fgroup(Connection& c, CommandPacket& packet, SessionContext&) {
  return set_fgroup(c, packet, kFgroupReplace);
}

int do_del_fgroup(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_FGROUP";
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, kTag, kMsgDelRefused, AgentError::kRequestEmpty, 0);
  FileGroupEntry g{};
  // Only the first line names the group to remove.
  if (parse_fgroup_line(first_line(text), g) != 1)
    return refuse_request(c, kTag, kMsgDelRefused, AgentError::kInvalidInquiry, 0);
  // The deletion uses the id alone, and the name logged afterwards is the one in the request line.
  if (fgroup_change([&] { return fgroup_delete(g.id); }) != 0) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgDelFailed);
    const ReplyText r = library_error_reply(code);
    agent_log(kTag, LogLevel::Error, "%s [GID = %d / File Group = %s] - %s [errno = %d].", t.en, g.id,
              name_of(g).c_str(), r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  reply_done(c, kTag, "ACL File Group '%s' is successfully removed.", name_of(g).c_str());
  return 1;
}

int do_del_all_fgroup(Connection& c, CommandPacket& packet, SessionContext&) {
  // An empty request clears every file group; a P line removes the entries of that policy group.
  return remove_entries(c, packet, kKind,
                        {"DEL_ALL_FGROUP", kMsgDelAllRefused, kMsgDelAllFailed, "All File Group entry is successfully removed.",
                         "File Group '%s' in Policy Group '%s'[%d] is successfully removed.",
                         "Fail to remove File Group '%s' from Policy Group '%s'[%d] [errno = %d].",
                         "All File Group Entry in Policy Group '%s'[%d] is successfully removed."});
}

}  // namespace kv
