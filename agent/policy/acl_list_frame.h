// What the setuid and kill list commands share: the list reply of the
// module's entries (with a count line for the distribution form), the clear
// of the module's list, and the replacement of the whole list from a
// distribution request (every record read first, then under the list's lock
// clear, add one by one, save; the answer sent after the lock is left).
// Only the texts, titles and the list's own operations differ.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/policy_list.h"
#include "kv/policy_records.h"
#include "policy/frame.h"

namespace kv {

template <class T>
struct AclListOps {
  const char* tag;
  const char* list;  // the list's file: its write lock is held for the whole replacement
  int set_title;   // "Cannot set entire ... from policy distribution"
  int add_failed;  // "Fail to add a new ..."
  int clear_failed;  // "Fail to remove all ... Entry"
  int (*count)();  // the module's count, -1 when it cannot be read
  int (*clear)();
  int (*save)();
  int (*add)(const T*);
  int (*get_list)(std::vector<T>*, int*);  // the list as it stands (ensure-loaded)
  int (*put)(const T*);  // one entry straight into the module, putting an old list back
  int (*parse)(std::string_view, T&);  // 1 for a record the list may take
  std::string (*line)(const T&);
  std::string (*fail_line)(const T&, const char* reason);
  const char* cleared_empty;  // INFO after an empty request cleared the list
  const char* cleared_zero;   // INFO after a count of 0 cleared it
  const char* zero_debug;     // DEBUG before that clear, or nullptr
  const char* removed_debug;  // DEBUG after the clear of a replacement
  const char* add_error;      // ERROR: titles, path, errno
  const char* added_debug;    // DEBUG: path, then the permit word
  const char* permit_words[2];  // permit 1, other
  const char* over_limit;     // ERROR when lines beyond the limit follow, or nullptr
  const char* total;          // INFO: added, requested
  int result_with_failures;
};

// The entries' lines as a list reply, after "%d\n" with their number when
// count_line is set.
template <class T>
[[nodiscard]] int send_acl_list(Connection& c, int cmd_id, const std::vector<T>& list, std::string (*line)(const T&),
                  bool count_line) {
  ListReply reply(c, cmd_id);
  int r = count_line ? reply.add(std::to_string(list.size()) + "\n") : 1;
  for (std::size_t i = 0; r == 1 && i < list.size(); ++i) r = reply.add(line(list[i]));
  return r == 1 ? reply.finish() : r;
}

// The failure of a list read of a distribution request: "%s - %s [errno =
// %d]." and the reply "%s\n - %s." with both titles; -1.
[[nodiscard]] int refuse_list_read(Connection& c, const char* tag, int title, int reason_msg, int code);

// A step of a replacement failed (the clear, the save of the emptied list):
// the ERROR line "%s - %s [errno = %d]." and the answer "%s\n - %s." with
// title and reason_msg; -1.
ReplaceAnswer replace_step_failure(const char* tag, int title, int reason_msg, int code);

// The save after the adds failed: "%s - %s [errno = %d]." and the answer
// "%s\n - %s." with title and the library's text of code; -1.
ReplaceAnswer replace_save_failure(const char* tag, int title, int code);

// The list could not be locked or read: "%s - %s [errno = %d]." at DEBUG and
// the answer "%s\n - %s." with both titles; -1.
ReplaceAnswer replace_read_failure(const char* tag, int title, int reason_msg, int code);

// Undoes a replacement that changed the module or the file: the module's
// list emptied and old put back entry by entry, the file (and its backup) as
// they were before; where the file cannot be put back, the old list is saved.
// A module's list that cannot be put back whole keeps the list's mark, so
// the next one to prepare the list loads it from the file again.
template <class T>
void undo_acl_replacement(const AclListOps<T>& op, const std::vector<T>& old, const PolicyFileReplace& file) {
  bool back = op.clear() == 0;
  for (const T& e : old) back = op.put(&e) == 0 && back;
  // A list no mend could make the file's is never saved over it.
  const bool unmended = policy_whole_change_unmended(op.list);
  if (file.restore() != 0) back = !unmended && op.save() == 0 && back;
  if (!back || unmended) pf_list_mark_keep(file.path());
}

template <class T>
std::string path_of(const T& e) {
  return log_text(field_str(e.path));
}

// The replacement itself, under the list's lock: the old list read, the
// module cleared, the entries added, the new list saved once; every step put
// back when the save fails.
// The answer is sent by the caller, after the lock is left.
template <class T>
ReplaceAnswer replace_acl_entries(const AclListOps<T>& op, bool empty_request, const CountedRequest& req,
                                  const std::vector<T>& entries) {
  const bool clear_only = empty_request || req.count == 0;
  // One writer at a time: the read, the clear, the adds and the saves under
  // one hold.
  const PolicyListLock lock(op.list);
  if (!lock.held()) return replace_read_failure(op.tag, op.set_title, op.clear_failed, errno);
  // The whole new content: a file that cannot be loaded, or a mend that
  // cannot finish, does not refuse it.
  const PolicyWholeChange whole(op.list);
  // The list as it stands, put back when the save fails. A file that cannot
  // be loaded (a damaged one) left the module's list empty, and is replaced
  // all the same; a module that cannot be read leaves nothing sure to put
  // back.
  std::vector<T> old;
  int held = 0;
  if (op.get_list(&old, &held) != 0) {
    const int code = errno;
    if (op.count() != 0) return replace_read_failure(op.tag, op.set_title, op.clear_failed, code);
    old.clear();
  }
  // The file as it stands: the backup of the save below, and what goes back
  // in place when the replacement is undone. While it lives the emptied
  // module is not loaded from the file again.
  const PolicyFileReplace file(op.list);
  // Killed before the new list is saved, the module holds part of it: the
  // mark has the next one to prepare the list load the file (the old list,
  // whole) again, and it goes once the list is saved or put back.
  if (policy_list_mark(op.list) != 0) return replace_read_failure(op.tag, op.set_title, op.clear_failed, errno);

  if (clear_only && !empty_request && op.zero_debug != nullptr)
    agent_log(op.tag, LogLevel::Debug, "%s", op.zero_debug);
  if (op.clear() != 0) return replace_step_failure(op.tag, op.set_title, op.clear_failed, errno);
  // Saved once, when the new list is complete: a replacement that stops
  // before leaves the old file, and its backup, as they were.
  if (clear_only) {
    if (op.save() != 0) {
      const int code = errno;
      undo_acl_replacement(op, old, file);
      return replace_step_failure(op.tag, op.set_title, op.clear_failed, code);
    }
    agent_log(op.tag, LogLevel::Info, "%s", empty_request ? op.cleared_empty : op.cleared_zero);
    return ReplaceAnswer::fin();
  }
  agent_log(op.tag, LogLevel::Debug, "%s", op.removed_debug);

  std::vector<std::string> failures;
  int added = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  for (const T& entry : entries) {
    const std::string path = path_of(entry);
    if (op.add(&entry) != 0) {
      const int code = errno;
      agent_log(op.tag, LogLevel::Error, op.add_error, message_text_en(op.set_title), message_text_en(op.add_failed),
                path.c_str(), code);
      failures.push_back(op.fail_line(entry, errtab_text(code, session_language())));
      continue;
    }
    ++added;
    agent_log(op.tag, LogLevel::Debug, op.added_debug, path.c_str(), op.permit_words[entry.permit == 1 ? 0 : 1]);
  }
  if (op.save() != 0) {
    const int code = errno;
    undo_acl_replacement(op, old, file);
    return replace_save_failure(op.tag, op.set_title, code);
  }
  agent_log(op.tag, LogLevel::Info, op.total, added, req.count);
#pragma GCC diagnostic pop
  if (failures.empty()) return ReplaceAnswer::fin();
  return ReplaceAnswer::list(std::move(failures), op.result_with_failures);
}

template <class T>
[[nodiscard]] int replace_acl_list(Connection& c, CommandPacket& packet, const AclListOps<T>& op) {
  std::string text;
  const int got = read_text_upload(c, packet, op.tag, op.set_title, text);
  if (got != 1) return got;

  CountedRequest req;
  if (!text.empty() && !split_counted_request(text, kAclListMax, req))
    return refuse_request(c, op.tag, op.set_title, AgentError::kInvalidInquiry, 0);
  if (req.over_limit && op.over_limit != nullptr) agent_log(op.tag, LogLevel::Error, op.over_limit, kAclListMax);
  const bool clear_only = text.empty() || req.count == 0;

  // Every record is read before the list is touched, so a request with a bad
  // one changes nothing.
  std::vector<T> entries;
  const std::size_t n = clear_only ? 0 : std::min<std::size_t>(static_cast<std::size_t>(req.count), req.lines.size());
  for (std::size_t i = 0; i < n; ++i) {
    T entry{};
    if (op.parse(req.lines[i], entry) != 1)
      return refuse_request(c, op.tag, op.set_title, AgentError::kInvalidInquiry, 0);
    entries.push_back(entry);
  }

  // Gathered under the lock, sent after it: a console that does not
  // acknowledge the failure list holds no list lock.
  const ReplaceAnswer answer = replace_acl_entries(op, text.empty(), req, entries);
  send_replace_answer(c, packet.cmd_id, answer);
  return answer.result;
}

}  // namespace kv
