/*
 * Turns file groups and file ACLs on, off or to warning mode from a console upload of G and F
 * lines. switch_states reads the upload, takes the three policy list locks and a FilePolicyUndo
 * copy, then apply_acl_states parses each line and hands it to apply_fgroup_state or
 * apply_facl_state. Those re-read the entry from the module and write it back with only its mode
 * changed. The changed lists are saved once every line is applied. A refusal, a partial result or
 * a failed save restores the copy, and the answer is sent only after the locks are released.
 */
#include "policy/acl_state_cmds.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "kv/acl.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/pgroup.h"
#include "kv/policy_list.h"
#include "policy/file_policy_undo.h"
#include "policy/frame.h"
#include "policy/policy_lines.h"

namespace kv {
namespace {

// Tag for the per-entry log lines, used whichever command tag the request came in with.
constexpr const char* kCoreTag = "TURN_ACL";
constexpr int kMsgTurnRefused = 10151;
// Upper bound on the number of '\n' in one request; 513 line ends refuse the whole text before any
// line is applied.
constexpr int kLinesMax = 512;

// Any state other than 1 or 2 reads as disable, so 0 and 3 both log "disable".
const char* verb_of(int state) { return state == 1 ? "enable" : state == 2 ? "set warning mode" : "disable"; }
const char* done_of(int state) { return state == 1 ? "enabled" : state == 2 ? "set warning mode" : "disabled"; }

// 1 applied, 0 not (out.failed_code set).
int apply_fgroup_state(const FileGroupEntry& line, AclStateResult& out) {
  const std::string name = log_text(field_str(line.name));
  // Only the id is copied from the request; fgroup_get fills the rest from the module, so the
  // rules and members written back are the module's own.
  FileGroupEntry held{};
  held.id = line.id;
  std::vector<FileAclRule> rules;
  std::vector<FileGroupMember> members;
  if (fgroup_get(&held, &rules, &members) != 0) {
    out.failed_code = errno;
    agent_log(kCoreTag, LogLevel::Debug, "File Group '%s'[%d] is not exist.", name.c_str(), line.id);
    return 0;
  }
  // The mode is the only field taken from the request line.
  held.mode = line.mode;
  // Replace mode writes the whole group back with its fetched rules and members; a negative return
  // keeps errno as the failure code.
  if (fgroup_set(&held, rules.data(), members.data(), kFgroupReplace) < 0) {
    out.failed_code = errno;
    agent_log(kCoreTag, LogLevel::Warn, "Fail to %s File Group '%s' [errno = %d].", verb_of(line.mode), name.c_str(),
              out.failed_code);
    return 0;
  }
  // Marks the file-group list for saving in switch_states.
  out.fgroups_changed = true;
  agent_log(kCoreTag, LogLevel::Info, "File Group '%s' is %s.", name.c_str(), done_of(line.mode));
  return 1;
}

int apply_facl_state(const FileAclEntry& line, AclStateResult& out) {
  const std::string path = log_text(field_str(line.path));
  FileAclEntry held{};
  // The path is the lookup key for a file ACL, copied at the field's full fixed size.
  std::memcpy(held.path, line.path, sizeof held.path);
  std::vector<FileAclRule> rules;
  if (facl_get(&held, &rules) != 0) {
    out.failed_code = errno;
    agent_log(kCoreTag, LogLevel::Debug, "File ACL '%s' is not exist.", path.c_str());
    return 0;
  }
  held.mode = line.mode;
  if (facl_modify(&held, rules.data()) != 0) {
    out.failed_code = errno;
    agent_log(kCoreTag, LogLevel::Error, "Fail to %s File ACL '%s' [errno = %d].", verb_of(line.mode), path.c_str(),
              out.failed_code);
    return 0;
  }
  // Marks the file ACL list for saving in switch_states.
  out.facls_changed = true;
  agent_log(kCoreTag, LogLevel::Info, "File ACL '%s' is %s.", path.c_str(), done_of(line.mode));
  return 1;
}

// Returns 1 after a FIN, -1 after a failure message, or whatever refuse_request or
// read_text_upload returned.
int switch_states(Connection& c, CommandPacket& packet, const char* tag, const char* partial_log) {
  if (packet.length == 0) return refuse_request(c, tag, kMsgTurnRefused, AgentError::kRequestEmpty, 0);
  std::string text;
  // Any result other than 1 is passed back unchanged.
  const int got = read_text_upload(c, packet, tag, kMsgTurnRefused, text);
  if (got != 1) return got;
  AclStateResult r;
  int save_code = 0;
  bool locked = false;
  {
    // One writer at a time: the changes and the saves under one hold; the
    // answer goes out once it is left. The policy groups' lock too: the
    // files of the file policy change as one (PolicyJournal).
    const PolicyListLock fgroup_lock(kFileGroupFileName);
    // Taken in the same order as replace_file_policy takes them.
    const PolicyListLock facl_lock(kFileAclFileName);
    const PolicyListLock pgroup_lock(kPolicyGroupFileName);
    // All three must be held; with any one missing, the request is refused after the others are
    // released.
    locked = fgroup_lock.held() && facl_lock.held() && pgroup_lock.held();
    std::optional<FilePolicyUndo> undo;
    if (locked) undo.emplace(kUndoFgroups | kUndoFacls);
    // undo is only dereferenced when locked is already true, because it is only emplaced then.
    locked = locked && undo->copied();
    // Both files are checked before anything changes; a save that fails all
    // the same, and a request answered as failed or refused, put back both
    // lists (module, files, ids): an answered failure changes nothing.
    if (locked && undo->check_writable() != 0) save_code = undo->code();
    // Nothing is applied when a file is not writable; save_code then answers the request.
    if (locked && save_code == 0) {
      r = apply_acl_states(text);
      // The file ACL save is skipped once the file group save has failed, so only one errno is
      // reported.
      if (r.result == 1 && r.fgroups_changed && fgroup_save() != 0) save_code = errno;
      if (r.result == 1 && save_code == 0 && r.facls_changed && facl_save() != 0) save_code = errno;
      // Covers results 0 and -1 too, so lines applied before a parse failure, or beside a line
      // that was not applied, are rolled back along with the saves.
      if (r.result != 1 || save_code != 0) undo->undo();
    }
  }
  // Reached with the locks already released.
  if (!locked) return refuse_request(c, tag, kMsgTurnRefused, AgentError::kInvalidInquiry, 0);
  if (save_code != 0) {
    const ReplyText t = message_reply(kMsgTurnRefused);
    const ReplyText reason = library_error_reply(save_code);
    agent_log(tag, LogLevel::Error, "%s - %s [errno = %d].", t.en, reason.en, save_code);
    send_message(c, "%s\n - %s.", t.local, reason.local);
    return -1;
  }
  if (r.result == 1) {
    agent_log(tag, LogLevel::Debug, "ACL entry is successfully changed.");
    send_fin(c);
    return 1;
  }
  // Result 0 comes from text with no '\n', more than 512 lines, or a line that does not parse.
  if (r.result == 0) return refuse_request(c, tag, kMsgTurnRefused, AgentError::kInvalidInquiry, 0);
  agent_log(tag, LogLevel::Error, "%s", partial_log);
  const ReplyText t = message_reply(kMsgTurnRefused);
  // failed_code keeps the last value written; when it is 0, as after a line of no kind, the
  // generic invalid-inquiry reason is used.
  const ReplyText reason = r.failed_code != 0 ? library_error_reply(r.failed_code)
                                              : agent_error_reply(static_cast<int>(AgentError::kInvalidInquiry));
  send_message(c, "%s\n - %s.", t.local, reason.local);
  return -1;
}

}  // namespace

// Lines are counted first so the limits are checked before anything is applied; "G|…\nF|…\n" has
// two newlines and runs two passes, while text after the last '\n' is never read.
AclStateResult apply_acl_states(std::string_view text) {
  AclStateResult out;
  std::size_t newlines = 0;
  for (char ch : text) newlines += ch == '\n' ? 1 : 0;
  if (newlines == 0) {
    agent_log(kCoreTag, LogLevel::Debug, "Invalid request data format.");
    return out;
  }
  if (newlines > static_cast<std::size_t>(kLinesMax)) {
    agent_log(kCoreTag, LogLevel::Debug, "Input Data is too numerous.");
    return out;
  }
  bool partial = false;
  for (std::size_t i = 0; i < newlines; ++i) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // nl is always found, because the pass count equals the newline count; an empty line takes the
    // else branch.
    text.remove_prefix(nl + 1);
    if (!line.empty() && line[0] == 'G') {
      FileGroupEntry g{};
      if (parse_fgroup_line(line, g) != 1) {
        agent_log(kCoreTag, LogLevel::Debug, "Fail to parse File Group Data.");
        out.result = 0;
        return out;
      }
      if (apply_fgroup_state(g, out) != 1) partial = true;
    } else if (!line.empty() && line[0] == 'F') {
      FileAclEntry a{};
      if (parse_facl_line(line, a) != 1) {
        agent_log(kCoreTag, LogLevel::Debug, "Fail to parse File ACL Data.");
        out.result = 0;
        return out;
      }
      if (apply_facl_state(a, out) != 1) partial = true;
    } else {
      agent_log(kCoreTag, LogLevel::Debug, "Invalid request data format. [%s]", log_text(line).c_str());
      // Clears any earlier code so that, if this is the last failing line, the answer shows the
      // generic reason.
      out.failed_code = 0;
      partial = true;
    }
  }
  // -1 when any line failed to apply or was of no kind; the lines after it were still applied.
  out.result = partial ? -1 : 1;
  return out;
}

// Both commands share switch_states; only the tag and the partial-failure log text differ.
int do_turn_acl(Connection& c, CommandPacket& packet, SessionContext&) {
  return switch_states(c, packet, "TURN_ACL", "Enable or diable ACL entry, partially successfull.");
}

int do_update_inode(Connection& c, CommandPacket& packet, SessionContext&) {
  return switch_states(c, packet, "UPDATE_INODE", "Enable or diable ACL entry, partially successfull");
}

}  // namespace kv
