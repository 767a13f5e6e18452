#include "policy/acl_list_frame.h"

namespace kv {

int refuse_list_read(Connection& c, const char* tag, int title, int reason_msg, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = message_reply(reason_msg);
  agent_log(tag, LogLevel::Debug, "%s - %s [errno = %d].", t.en, r.en, code);
  send_message(c, "%s\n - %s.", t.local, r.local);
  return -1;
}

int answer_clear_failure(Connection& c, const char* tag, int title, int clear_failed, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = message_reply(clear_failed);
  agent_log(tag, LogLevel::Error, "%s - %s [errno = %d].", t.en, r.en, code);
  send_message(c, "%s\n - %s.", t.local, r.local);
  return -1;
}

int clear_acl_list(Connection& c, const char* tag, int title, int clear_failed, int (*clear)()) {
  if (clear() == 0) return 0;
  return answer_clear_failure(c, tag, title, clear_failed, errno);
}

int answer_save_failure(Connection& c, const char* tag, int title, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText r = library_error_reply(code);
  agent_log(tag, LogLevel::Error, "%s - %s [errno = %d].", t.en, r.en, code);
  send_message(c, "%s\n - %s.", t.local, r.local);
  return -1;
}

}  // namespace kv
