// What the file group and file ACL commands share: the list of one policy
// group's (or every) entries, the removal of all entries or of those of one
// policy group, and the add or modify of one entry from an uploaded block.
// Only the kind's operations, titles and texts differ.
#pragma once

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "kv/policy_journal.h"
#include "kv/policy_list.h"
#include "kv/seams.h"
#include "policy/frame.h"
#include "policy/polgrp_cmds.h"
#include "policy/policy_lines.h"

namespace kv {

template <class T>
struct FileListKind {
  int (*get_list)(std::vector<T>&);
  int snapshot_part;  // kSnapFgroups or kSnapFacls
  // The lines of the snapshot's entries of a policy group (-1: all).
  int (*add_lines)(ListReply&, int, const FilePolicySnapshot&);
  int (*clear)();
  // The list's change-and-save step (policy_list_change).
  int (*change)(const std::function<int()>&);
  int (*remove)(const T&);
  // Deletes the entries of a policy group the module left out at its load
  // (their paths gone): how many; -1 with errno. None for a kind without.
  int (*remove_left_out)(int32_t);
  std::string (*name)(const T&);  // for log lines
  int list_title;                 // "Fail to get ... Entry"
  const char* file_name;          // the list's file, whose lock change takes
};

struct EntryListTexts {
  const char* tag;
  int title;  // refusals and read failures
  const char* sent;
  const char* not_sent;
};

// GET_FGRP_ENTRY / GET_FACL_ENTRY: an empty request lists every entry,
// otherwise the P line (taken as it stands) names the policy group.
template <class T>
[[nodiscard]] int send_entry_list(Connection& c, CommandPacket& packet, const FileListKind<T>& kind, const EntryListTexts& tx) {
  const std::string_view text = request_text(packet);
  PolicyGroupEntry g{};
  g.id = -1;
  std::string requested;
  if (packet.length != 0) {
    if (parse_polgrp_line(text, g) != 1) return refuse_request(c, tx.tag, tx.title, AgentError::kInvalidInquiry, 0);
    requested = log_text(field_str(g.name));
  }
  // The policy group is looked up in the snapshot its entries come from:
  // a group deleted meanwhile is not answered with an empty list. One
  // snapshot under the list's lock, sent once the lock is left.
  const bool named = packet.length != 0 && g.id != 0;  // 0: the Root Policy
  FilePolicySnapshot snap;
  if (take_file_policy_snapshot(kind.snapshot_part | (named ? kSnapPgroups : 0), g.id, snap) != 0) {
    const int code = errno;
    if (snap.failed_part == kSnapPgroups) {
      const ReplyText t = message_reply(tx.title);
      const ReplyText r = library_error_reply(code);
      agent_log(tx.tag, LogLevel::Error, "%s in Policy Group '%s' [%d] - %s [errno = %d].", t.en, requested.c_str(),
                g.id, r.en, code);
      send_message(c, "%s - %s.", t.local, r.local);
      return -1;
    }
    if (snap.failed_entry) {
      const ReplyText t = message_reply(kind.list_title);
      const ReplyText reason = library_error_reply(code);
      agent_log(tx.tag, LogLevel::Error, "%s - %s [errno = %d].", t.en, reason.en, code);
      send_message(c, "%s\n - %s.", t.local, reason.local);
      return -1;
    }
    const ReplyText t = message_reply(tx.title);
    const ReplyText r = library_error_reply(code);
    agent_log(tx.tag, LogLevel::Error, "%s - %s [errno = %d].", t.en, r.en, code);
    send_message(c, "%s - %s.", t.local, r.local);
    return -1;
  }
  if (named && std::none_of(snap.pgroups.begin(), snap.pgroups.end(),
                            [&](const PolicyGroupEntry& e) { return e.id == g.id; })) {
    const ReplyText t = message_reply(tx.title);
    const ReplyText r = agent_error_reply(static_cast<int>(AgentError::kPolicyGroupNotFound));
    agent_log(tx.tag, LogLevel::Error, "%s - %s [PID = %d / Policy Group = %s].", t.en, r.en, g.id,
              requested.c_str());
    send_message(c, "%s - %s.", t.local, r.local);
    return 0;
  }
  ListReply reply(c, packet.cmd_id);
  int r = kind.add_lines(reply, g.id, snap);
  if (r == 1) r = reply.finish();
  agent_log(tx.tag, LogLevel::Debug, "%s", r == 1 ? tx.sent : tx.not_sent);
  return r == 1 ? 1 : 0;
}

struct RemoveAllTexts {
  const char* tag;
  int refused;
  int failed;
  const char* all_removed;
  const char* one_removed;   // name, policy group name, id
  const char* one_failed;    // name, policy group name, id, errno
  const char* group_removed; // policy group name, id
};

// DEL_ALL_FGROUP / DEL_ALL_FACL: an empty request clears the module's list;
// otherwise the P line names the policy group whose entries go. The file is
// saved, before the reply, whenever the module changed; a removal that failed,
// or a save that failed, is answered as a failure, not with FIN, and the
// module's list is put back as it was (ids kept).
template <class T>
[[nodiscard]] int remove_entries(Connection& c, CommandPacket& packet, const FileListKind<T>& kind, const RemoveAllTexts& tx) {
  if (packet.length == 0) {
    const PolicyWholeChange whole(kind.file_name);
    if (kind.change(kind.clear) != 0) {
      const int code = errno;
      agent_log(tx.tag, LogLevel::Error, "%s [errno = %d].", message_text_en(tx.failed), code);
      send_message(c, "%s [errno = %d].", message_text_session(tx.failed), code);
      return -1;
    }
    reply_done(c, tx.tag, "%s", tx.all_removed);
    return 1;
  }
  PolicyGroupEntry g{};
  if (parse_polgrp_line(first_line(request_text(packet)), g) != 1)
    return refuse_request(c, tx.tag, tx.refused, AgentError::kInvalidInquiry, 0);
  std::vector<T> list;
  int found = 1, found_code = 0;
  int list_code = 0;
  bool changed = false;
  int failed_code = 0;
  std::string pname;
  {
    // A killed change of the file policy is settled before this list's
    // lock is held: its lists' locks are taken in their one order.
    (void)policy_file_settle();  // what is left, the next commands settle
    // The group is looked up under the list's lock the removal holds (every
    // delete of a policy group holds it too), so the entries removed are
    // those of the group found. Answered once it is left.
    const PolicyListLock hold(kind.file_name);
    if (!hold.held()) {
      failed_code = errno;
    } else {
      found = get_polgrp_by_id(g);
      found_code = errno;
    }
    if (hold.held() && found == 1) {
      seam_stop_point("polgrp_found");
      pname = log_text(field_str(g.name));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // The list is read, its entries removed and the file saved under one hold.
      const int done = kind.change([&] {
        if (kind.get_list(list) != 0) {
          list_code = errno;
          return -1;
        }
        for (const T& e : list) {
          if (e.pgroup != g.id) continue;
          const std::string name = kind.name(e);
          if (kind.remove(e) != 0) {
            // Answered as failed: the removals before it are put back (change).
            failed_code = errno;
            agent_log(tx.tag, LogLevel::Error, tx.one_failed, name.c_str(), pname.c_str(), g.id, failed_code);
            return -1;
          }
          changed = true;
          agent_log(tx.tag, LogLevel::Info, tx.one_removed, name.c_str(), pname.c_str(), g.id);
        }
        if (kind.remove_left_out != nullptr) {
          const int left_out = kind.remove_left_out(g.id);
          if (left_out < 0) {
            failed_code = errno;
            return -1;
          }
          changed = changed || left_out > 0;
        }
        return changed ? 0 : 1;
      });
#pragma GCC diagnostic pop
      if (done != 0 && list_code == 0 && failed_code == 0) failed_code = errno;  // the save
    }
  }
  const ReplyText t = message_reply(tx.refused);
  if (found < 0) {
    const int code = found_code;
    const ReplyText r = library_error_reply(code);
    agent_log(tx.tag, LogLevel::Debug, "%s - %s [errno = %d].", t.en, r.en, code);
    send_message(c, "%s\n - %s.", t.local, r.local);
    return -1;
  }
  if (found == 0) {
    agent_log(tx.tag, LogLevel::Debug, "%s - Policy Group ID '%d' is not exist!", t.en, g.id);
    send_message(c, "%s\n - Policy Group ID '%d' is not exist!", t.local, g.id);
    return 0;
  }
  if (list_code != 0) {
    const int code = list_code;
    const ReplyText f = message_reply(tx.failed);
    const ReplyText l = message_reply(kind.list_title);
    agent_log(tx.tag, LogLevel::Error, "%s - %s [errno = %d].", f.en, l.en, code);
    send_message(c, "%s\n - %s [errno = %d].", f.local, l.local, code);
    return -1;
  }
  if (failed_code != 0) {
    const ReplyText f = message_reply(tx.failed);
    const ReplyText r = library_error_reply(failed_code);
    send_message(c, "%s\n - %s.", f.local, r.local);
    return -1;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  agent_log(tx.tag, LogLevel::Info, tx.group_removed, pname.c_str(), g.id);
#pragma GCC diagnostic pop
  send_fin(c);
  return 1;
}

// The refusals of an upload that carries one block: an empty request, a read
// failure, a block that does not parse. 1 with the block; else the result.
template <class Block>
[[nodiscard]] int take_block(Connection& c, CommandPacket& packet, const char* tag, int title, int (*parse)(std::string_view, Block&),
               Block& block) {
  if (packet.length == 0) return refuse_request(c, tag, title, AgentError::kRequestEmpty, 0) - 1;
  std::string text;
  const int got = read_text_upload(c, packet, tag, title, text);
  if (got != 1) return got;
  if (parse(text, block) != 1) return refuse_request(c, tag, title, AgentError::kInvalidInquiry, 0) - 1;
  return 1;
}

}  // namespace kv
