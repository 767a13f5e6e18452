/*
 * Handles the file ACL commands: listing one policy group's or every ACL, one ACL's detail, add,
 * modify, removing one ACL, and removing all ACLs or one policy group's. Listing and bulk removal
 * run through the shared file list frame, driven by kKind. Add and modify share set_facl, which
 * takes one uploaded block, applies it inside facl_change and echoes the header back as a single
 * record. Each handler sends its own answer or failure message and returns 1 once the answer went
 * out, otherwise -1 or 0 as each return shows.
 */
#include "policy/facl_cmds.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kv/acl.h"
#include "kv/facl.h"
#include "kv/kmod.h"
#include "policy/file_list_frame.h"

namespace kv {
namespace {

// Titles looked up through message_reply, a refused one and a failed one per command.
// kMsgListFailed is the title the frame reports when reading the module's list fails.
constexpr int kMsgEntryRefused = 10139;
constexpr int kMsgListFailed = 10140;
constexpr int kMsgInfoRefused = 10141;
constexpr int kMsgInfoFailed = 10142;
constexpr int kMsgAddRefused = 10143;
constexpr int kMsgAddFailed = 10144;
constexpr int kMsgModRefused = 10145;
constexpr int kMsgModFailed = 10146;
constexpr int kMsgDelRefused = 10147;
constexpr int kMsgDelFailed = 10148;
constexpr int kMsgDelAllRefused = 10149;
constexpr int kMsgDelAllFailed = 10150;

int remove_one(const FileAclEntry& a) { return facl_delete(&a); }
std::string path_text(const FileAclEntry& a) { return log_text(field_str(a.path)); }

// A pgroup of -1 selects every ACL in the snapshot, because send_entry_list leaves the group id at
// -1 when the request is empty.
int add_lines(ListReply& reply, int pgroup, const FilePolicySnapshot& snap) {
  return add_facl_lines(reply, pgroup, snap.facls);
}

// Unlike the file group kind, this kind has a left-out removal, so removing a policy group's ACLs
// also deletes the ones the module left out at its load.
const FileListKind<FileAclEntry> kKind{module_facls, kSnapFacls,           add_lines, facl_clear,     facl_change,
                                       remove_one,   facl_delete_left_out, path_text, kMsgListFailed, kFileAclFileName};

// Logs at Error level with the path and code, sends the session texts, and always returns -1 so
// callers can return it directly.
int failed_reply(Connection& c, const char* tag, int title, const FileAclEntry& a, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = library_error_reply(code);
  agent_log(tag, LogLevel::Error, "%s [File = %s] - %s [errno = %d].", t.en, path_text(a).c_str(), r.en, code);
  send_message(c, "%s\n - %s.", t.local, r.local);
  return -1;
}

// ADD_FACL and MOD_FACL.
int set_facl(Connection& c, CommandPacket& packet, bool add) {
  const char* tag = add ? "ADD_FACL" : "MOD_FACL";
  FaclBlock b;
  // take_block answers an empty, unreadable or unparsable upload itself. Its -1 is returned as 0,
  // and any other result but 1 is returned as it stands.
  const int got = take_block(c, packet, tag, add ? kMsgAddRefused : kMsgModRefused, parse_facl_block, b);
  if (got != 1) return got == -1 ? 0 : got;
  // The add or modify runs inside facl_change, the change-and-save step under the list file's
  // lock; a nonzero result leaves its cause in errno.
  if (facl_change([&] { return add ? facl_add(&b.header, b.rules.data()) : facl_modify(&b.header, b.rules.data()); }) !=
      0)
    return failed_reply(c, tag, add ? kMsgAddFailed : kMsgModFailed, b.header, errno);
  agent_log(tag, LogLevel::Info, add ? "'%s' is successfully added in File ACL." : "File ACL '%s' is successfully modified.",
            path_text(b.header).c_str());
  send_single_record(c, packet.cmd_id, format_facl_line(b.header));
  return 1;
}

}  // namespace

int do_get_facl_entry(Connection& c, CommandPacket& packet, SessionContext&) {
  return send_entry_list(c, packet, kKind,
                         {"GET_FACL_ENTRY", kMsgEntryRefused, "File ACL Entry is successfully sent.",
                          "Fail to send File ACL Entry - Data transfer error."});
}

int do_get_facl_info(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_FACL_INFO";
  const std::string_view text = request_text(packet);
  if (packet.length == 0) return refuse_request(c, kTag, kMsgInfoRefused, AgentError::kRequestEmpty, 0);
  FileAclEntry req{};
  // The whole request text is parsed here, not only its first line as DEL_FACL does.
  if (parse_facl_line(text, req) != 1) return refuse_request(c, kTag, kMsgInfoRefused, AgentError::kInvalidInquiry, 0);
  // The list and the entry under the list's lock; sent once it is left.
  FaclRecord found;
  bool entry_failed = false;
  const int got = read_facl_whole(req.path, found, entry_failed);
  // entry_failed separates a failure reading the ACL itself, which gets the failed title, from
  // other errors, which get the refused title below.
  if (got < 0 && entry_failed) {
    // errno is taken before the debug log call, so that call cannot change the code reported.
    const int err = errno;
    agent_log("SEND_FACL_INFO", LogLevel::Debug, "Fail to get detailed File ACL Information. [%s]",
              path_text(req).c_str());
    return failed_reply(c, kTag, kMsgInfoFailed, req, err);
  }
  if (got != 1) {
    // A result of 0 is answered as not found and has no errno, so 0 is logged.
    const int code = got < 0 ? errno : 0;
    const ReplyText t = message_reply(kMsgInfoRefused);
    const ReplyText r =
        got == 0 ? agent_error_reply(static_cast<int>(AgentError::kPolicyGroupNotFound)) : library_error_reply(code);
    agent_log(kTag, LogLevel::Debug, "%s [File = %s] - %s [errno = %d].", t.en, path_text(req).c_str(), r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  const std::string block = facl_block_text(found);
  ListReply reply(c, packet.cmd_id);
  // Lines are queued, then finish closes the list. A 0 from either step returns 0, and any other
  // failure returns -1.
  int r = add_block_lines(reply, block);
  if (r == 1) r = reply.finish();
  if (r == 1) {
    agent_log(kTag, LogLevel::Debug, "File ACL information is successfully sent.");
    return 1;
  }
  agent_log(kTag, LogLevel::Debug, "Fail to send File ACL information - Data transfer error.");
  return r == 0 ? 0 : -1;
}

int do_add_facl(Connection& c, CommandPacket& packet, SessionContext&) { return set_facl(c, packet, true); }

int do_mod_facl(Connection& c, CommandPacket& packet, SessionContext&) { return set_facl(c, packet, false); }

int do_del_facl(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_FACL";
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, kTag, kMsgDelRefused, AgentError::kRequestEmpty, 0);
  FileAclEntry a{};
  // Only the first line names the ACL to remove.
  if (parse_facl_line(first_line(text), a) != 1)
    return refuse_request(c, kTag, kMsgDelRefused, AgentError::kInvalidInquiry, 0);
  if (facl_change([&] { return facl_delete(&a); }) != 0) return failed_reply(c, kTag, kMsgDelFailed, a, errno);
  reply_done(c, kTag, "'%s' is successfully removed from ACL entry.", path_text(a).c_str());
  return 1;
}

int do_del_all_facl(Connection& c, CommandPacket& packet, SessionContext&) {
  // An empty request clears every ACL; a P line removes that policy group's ACLs.
  return remove_entries(c, packet, kKind,
                        {"DEL_ALL_FACL", kMsgDelAllRefused, kMsgDelAllFailed, "All File ACL entry is successfully removed.",
                         "File ACL '%s' of Policy Group '%s'[%d] is successfully removed.",
                         "Fail to remove File ACL '%s' from Policy Group '%s'[%d] [errno = %d].",
                         "All File ACL Entry in Policy Group '%s'[%d] is successfully removed."});
}

}  // namespace kv
