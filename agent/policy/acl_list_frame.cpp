/*
 * Builds the failure replies of the ACL list commands. Each helper looks up two message texts,
 * logs their English forms with the errno, and gives -1 with the local forms joined as "title\n -
 * reason". Only the save failure takes its reason from the library's text of the code, not from a
 * message id.
 */
#include "policy/acl_list_frame.h"

namespace kv {

// Sends the reply itself. The replace_* helpers instead return an answer that the caller sends
// after the list lock is left.
int refuse_list_read(Connection& c, const char* tag, int title, int reason_msg, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = message_reply(reason_msg);
  agent_log(tag, LogLevel::Debug, "%s - %s [errno = %d].", t.en, r.en, code);
  send_message(c, "%s\n - %s.", t.local, r.local);
  return -1;
}

ReplaceAnswer replace_step_failure(const char* tag, int title, int reason_msg, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = message_reply(reason_msg);
  agent_log(tag, LogLevel::Error, "%s - %s [errno = %d].", t.en, r.en, code);
  return ReplaceAnswer::message(two_line_text(t.local, r.local), -1);
}

ReplaceAnswer replace_save_failure(const char* tag, int title, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = library_error_reply(code);
  agent_log(tag, LogLevel::Error, "%s - %s [errno = %d].", t.en, r.en, code);
  return ReplaceAnswer::message(two_line_text(t.local, r.local), -1);
}

ReplaceAnswer replace_read_failure(const char* tag, int title, int reason_msg, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = message_reply(reason_msg);
  agent_log(tag, LogLevel::Debug, "%s - %s [errno = %d].", t.en, r.en, code);
  return ReplaceAnswer::message(two_line_text(t.local, r.local), -1);
}

}  // namespace kv
