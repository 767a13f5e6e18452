// What the setuid and kill list commands share: the list reply of the
// module's entries (with a count line for the distribution form), the clear
// of the module's list, and the replacement of the whole list from a
// distribution request (every record read first, then clear, save, add one
// by one, save, failure list). Only the texts, titles and the list's own
// operations differ.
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
int send_acl_list(Connection& c, int cmd_id, const std::vector<T>& list, std::string (*line)(const T&),
                  bool count_line) {
  ListReply reply(c, cmd_id);
  int r = count_line ? reply.add(std::to_string(list.size()) + "\n") : 1;
  for (std::size_t i = 0; r == 1 && i < list.size(); ++i) r = reply.add(line(list[i]));
  return r == 1 ? reply.finish() : r;
}

// The failure of a list read of a distribution request: "%s - %s [errno =
// %d]." and the reply "%s\n - %s." with both titles; -1.
int refuse_list_read(Connection& c, const char* tag, int title, int reason_msg, int code);

// A step of a replacement failed (the clear, the save of the emptied list,
// an add): the ERROR line "%s - %s [errno = %d]." and the reply "%s\n - %s." with
// title and clear_failed; -1.
int answer_clear_failure(Connection& c, const char* tag, int title, int clear_failed, int code);

// Clears the module's list through clear: 0; or answer_clear_failure.
int clear_acl_list(Connection& c, const char* tag, int title, int clear_failed, int (*clear)());

// The save after the adds failed: "%s - %s [errno = %d]." and the reply
// "%s\n - %s." with title and the library's text of code; -1.
int answer_save_failure(Connection& c, const char* tag, int title, int code);

// The module's list emptied and old put back entry by entry.
template <class T>
void put_back_acl_list(const AclListOps<T>& op, const std::vector<T>& old) {
  op.clear();
  for (const T& e : old) op.put(&e);
}

template <class T>
std::string path_of(const T& e) {
  return log_text(field_str(e.path));
}

template <class T>
int replace_acl_list(Connection& c, CommandPacket& packet, const AclListOps<T>& op) {
  std::string text;
  const int got = read_upload(c, packet, op.tag, op.set_title, text);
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

  // One writer at a time: the read, the clear, the adds and the saves under
  // one hold.
  const PolicyListLock lock(op.list);
  if (!lock.held()) return refuse_list_read(c, op.tag, op.set_title, op.clear_failed, errno);

  // The list as it stands, put back when the emptied list cannot be saved.
  // A list that cannot be read (a damaged file) is replaced all the same.
  std::vector<T> old;
  int held = 0;
  if (op.get_list(&old, &held) != 0) old.clear();

  if (clear_only && !text.empty() && op.zero_debug != nullptr)
    agent_log(op.tag, LogLevel::Debug, "%s", op.zero_debug);
  if (clear_acl_list(c, op.tag, op.set_title, op.clear_failed, op.clear) != 0) return -1;
  // The empty list goes to the file at once, so the first add does not load
  // the old file back into the empty module.
  if (op.save() != 0) {
    const int code = errno;
    put_back_acl_list(op, old);
    return answer_clear_failure(c, op.tag, op.set_title, op.clear_failed, code);
  }
  if (clear_only) {
    agent_log(op.tag, LogLevel::Info, "%s", text.empty() ? op.cleared_empty : op.cleared_zero);
    send_fin(c);
    return 1;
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
    // The file holds the emptied list: the old list goes back into the
    // module and, where it can, into the file.
    const int code = errno;
    put_back_acl_list(op, old);
    op.save();
    return answer_save_failure(c, op.tag, op.set_title, code);
  }
  agent_log(op.tag, LogLevel::Info, op.total, added, req.count);
#pragma GCC diagnostic pop
  if (failures.empty()) {
    send_fin(c);
    return 1;
  }
  send_failure_list(c, packet.cmd_id, failures);
  return op.result_with_failures;
}

}  // namespace kv
