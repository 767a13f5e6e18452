#include "core/rtsession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agentinfo.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "core/session.h"
#include "core/texthelp.h"
#include "core/wire.h"
#include "kv/errors.h"
#include "kv/euckr.h"
#include "kv/fileutil.h"
#include "kv/securelog.h"

namespace kv {
namespace {

constexpr int kCmdLogout = 129;
constexpr std::size_t kAuditLineMax = 2047;
constexpr std::size_t kSyslogLineMax = 1023;
constexpr std::size_t kSyslogStampLen = 15;
constexpr int kSyslogMissingAllowed = 3;
// Polls a renamed syslog is read on while it still changes: a writer that
// never moves on to the new file must not hold it back for good.
constexpr int kLeftPollsMax = 5;

int g_syslog_missing = 0;

// The next line of the file into line (at most max characters), ending in
// a newline: 1; a longer line is cut to max characters and the rest of it
// passed over, so no part of it is taken for a line of its own. 0 at the
// end of the file, or for a line still being written, which stays unread
// so the next poll reads it whole.
int next_line(RtTailFile& tail, std::string& line, std::size_t max) {
  switch (tail.lines.next(line, max)) {
    case LineFollower::Got::kLine:
    case LineFollower::Got::kCut:
      line += '\n';
      return 1;
    default:
      line.clear();
      return 0;
  }
}

// The last line of a file that will not grow again (rotated away), taken
// as it stands: 1, or 0 when there is none.
int last_line(RtTailFile& tail, std::string& line, std::size_t max) {
  switch (tail.lines.finish(line, max)) {
    case LineFollower::Got::kLine:
    case LineFollower::Got::kCut:
      line += '\n';
      return 1;
    default:
      line.clear();
      return 0;
  }
}

// The end of a poll: the last fragment (an empty reply when nothing is
// collected), then FIN after ACK or stop.
int finish_poll(ReplyStream& reply, const char* tag, const char* sent_text) {
  const int r = reply.finish();
  if (r == 1) {
    agent_log(tag, LogLevel::Debug2, "%s", sent_text);
  } else if (r < 0) {
    agent_log(tag, LogLevel::Error, "Failed to send Real-Time Secure Log.");
  }
  return r;
}

// A file failure of a poll: "%s : %s." (or "%s (%s) : %s." with the path).
int poll_failed(Connection& c, const char* tag, int title, const std::string* path, int err) {
  const AgentCode code(err);
  if (path != nullptr) {
    agent_log(tag, LogLevel::Error, "%s (%s) : %s.", message_text_en(title), path->c_str(), error_text_en(code));
    send_message(c, "%s (%s) : %s.", message_text_session(title), path->c_str(), error_text(code));
  } else {
    agent_log(tag, LogLevel::Error, "%s : %s.", message_text_en(title), error_text_en(code));
    send_message(c, "%s : %s.", message_text_session(title), error_text(code));
  }
  return -1;
}

// The message of a syslog line of the SecureLog writer, or false for any
// other line.
bool securelog_syslog_message(const std::string& line, std::string& message) {
  if (line.size() <= kSyslogStampLen) return false;
  char host[256];
  char tag[256];
  char text[kSyslogLineMax + 1];
  const std::span<char> buffers[] = {host, tag, text};
  if (split_trimmed(line.c_str() + kSyslogStampLen, buffers, ' ') != 3) return false;
  if (std::strncmp(tag, kSecureLogIdent, std::strlen(kSecureLogIdent)) != 0) return false;
  std::string_view m(text);
  if (m.starts_with("[ID")) {
    const std::size_t close = m.find(']');
    if (close == std::string_view::npos) return false;
    m.remove_prefix(std::min(close + 2, m.size()));
  }
  message.assign(m);
  message += '\n';
  return true;
}

// The notice of a stopped real-time connection (its session was taken over
// or closed).
void answer_rt_stop(Connection& c) {
  const bool korean = session_language() == kLangKorean;
  const auto slots = session_snapshot();
  if (slots.size() > static_cast<std::size_t>(kProbeSlot) && (slots[kProbeSlot].flags & kSlotTakeover) != 0) {
    const SessionSlot& s = slots[kProbeSlot];
    const std::string user(s.user, ::strnlen(s.user, sizeof s.user));
    const std::string address(s.address, ::strnlen(s.address, sizeof s.address));
    const std::string host(s.host, ::strnlen(s.host, sizeof s.host));
    const char* fmt = korean ? euckr_text("보안 사용자 '%s' 가 '%s(%s)' 로부터 로그인 하였습니다.\n현재 접속을 종료합니다.")
                             : "User '%s' from '%s(%s)' has login. Close this connection.";
    send_message(c, fmt, user.c_str(), address.c_str(), host.c_str());
    return;
  }
  send_message(c, "%s",
               korean ? euckr_text("접속 종료 신호를 수신하였습니다.\n현재 접속을 종료합니다.")
                      : "Disconnection signal has received. Close this connection.");
}

void reload_options(RtTailFile& audit) {
  if (!take_reload_request()) return;
  if (reload_securelog_options() == 1) {
    agent_log("PROCESS_RTSVR", LogLevel::Debug, "SecureLog option is successfully initialized.");
    audit.close();
    audit.path = agent_state().securelog_path;
  } else {
    agent_log("PROCESS_RTSVR", LogLevel::Error,
              "Fail to initialize SecureLog option. Fail to read secrelog option configuration file. [Errno = %d].",
              errno);
  }
}

// The highest number a rotated SecureLog file is looked for under.
constexpr int kRotatedMax = 99;

bool not_older(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// The files rotated away between the one tail reads (renamed from
// kvlog.01 to a higher number since) and fresh (the new kvlog.01): oldest
// first, each opened at its start. The names are looked at upwards, the way
// a rotation moves files, so one moved on meanwhile is met again (once is
// kept) rather than passed. The file read is known by its device, inode
// and first bytes (it is held open, so its inode is no other file's); where
// it is gone (rotated past the count, or cleared), the files written to
// since it last changed are the ones rotated after it.
std::vector<std::unique_ptr<RtTailFile>> rotated_between(const RtTailFile& tail, const RtTailFile& fresh) {
  std::vector<std::unique_ptr<RtTailFile>> found;
  struct stat own {};
  FileId id;
  if (tail.path.size() < 3 || tail.path.compare(tail.path.size() - 3, 3, ".01") != 0 ||
      ::fstat(tail.lines.fd(), &own) != 0 || !file_id_of(tail.lines.fd(), own.st_size, id))
    return found;
  const std::string base = tail.path.substr(0, tail.path.size() - 2);
  bool reached = false;
  for (int n = 2; n <= kRotatedMax && !reached; ++n) {
    char num[16];
    std::snprintf(num, sizeof num, "%02d", n);
    auto f = std::make_unique<RtTailFile>(base + num);
    // Only a file of the writer's own under the name, never a link's target.
    struct stat st {};
    const int fd = open_regular(f->path.c_str(), O_NOFOLLOW, &st);
    if (fd < 0) continue;
    f->lines.attach(fd, 0);
    f->device = st.st_dev;
    f->inode = st.st_ino;
    f->size = st.st_size;
    if (is_same_file(f->lines.fd(), id)) {
      reached = true;
      continue;
    }
    bool seen = f->device == fresh.device && f->inode == fresh.inode;
    for (const auto& g : found) seen = seen || (g->device == f->device && g->inode == f->inode);
    if (!seen) found.push_back(std::move(f));
  }
  if (!reached) {
    // Gone: only what was written after it.
    std::erase_if(found, [&](const std::unique_ptr<RtTailFile>& f) {
      struct stat st {};
      return ::fstat(f->lines.fd(), &st) != 0 || !not_older(st.st_mtim, own.st_mtim);
    });
  }
  std::reverse(found.begin(), found.end());
  return found;
}

}  // namespace

void RtTailFile::close() {
  lines.close();
  device = 0;
  inode = 0;
  size = 0;
  next.reset();
  left_size = -1;
  left_polls = 0;
}

int rt_file_open(RtTailFile& tail, int mode) {
  struct stat st {};
  // A FIFO or a device under the name would hold the poll up for good.
  const int fd = open_regular(tail.path.c_str(), 0, &st);
  if (fd < 0) return -1;
  tail.close();
  tail.lines.attach(fd, mode == 2 ? static_cast<int64_t>(st.st_size) : 0);
  tail.device = st.st_dev;
  tail.inode = st.st_ino;
  tail.size = st.st_size;
  return 1;
}

void rt_file_take(RtTailFile& tail, RtTailFile& from) {
  // from may be tail's own next: kept alive until it is taken.
  std::unique_ptr<RtTailFile> held = std::move(tail.next);
  // What came after from (a file that replaced it in turn) comes after tail now.
  std::unique_ptr<RtTailFile> after = std::move(from.next);
  tail.close();
  tail.next = std::move(after);
  tail.lines = std::move(from.lines);
  tail.device = std::exchange(from.device, 0);
  tail.inode = std::exchange(from.inode, 0);
  tail.size = std::exchange(from.size, 0);
}

int rt_file_check(RtTailFile& tail) {
  // The followed file itself first, whether or not its name still leads to
  // it (it may have been cut and then rotated away before this poll). Cut
  // below what was read, or cut and written again past it (the bytes just
  // before the position are no longer those read): whatever it holds now
  // was written after the cut, so it is read from its start. Reading on
  // from the old position would drop those lines, or start inside one.
  if (tail.lines.is_open() && !tail.lines.continues()) tail.lines.seek(0);
  struct stat st {};
  if (::stat(tail.path.c_str(), &st) != 0) return -1;
  // A file is its device and inode: another device may number its files alike.
  if (st.st_dev != tail.device || st.st_ino != tail.inode) return 0;
  return 1;
}

int rt_close_files(RtTailFile& audit, RtTailFile& syslog) {
  audit.close();
  syslog.close();
  return -3;
}

int rt_syslog_missing_count() { return g_syslog_missing; }
void reset_rt_syslog_missing_count() { g_syslog_missing = 0; }

int do_conn_rtsvr(Connection& c, CommandPacket& packet, SessionContext& ctx) {
  // Checked and recorded in one step: the session cannot end in between
  // and leave this child unrecorded.
  const int slot = attach_rt_by_token(ctx.peer.c_str(), packet.length, packet.data.data(), c, ::getpid());
  if (slot < 0) {
    agent_log("CONN_RTSVR", LogLevel::Error, "%s.", message_text_en(msg::kRtConnectFailed));
    send_message(c, "%s.", message_text_session(msg::kRtConnectFailed));
    return -2;
  }
  set_own_session_slot(slot);
  send_fin(c);
  return 1;
}

int do_get_rtauditlog(Connection& c, int cmd_id, RtTailFile& tail) {
  constexpr const char* kTag = "GET_RTAUDITLOG";
  // Replaced (rotated): the rest of the old file (the writer rotates right
  // after the line that filled it, so it ends with lines not sent yet),
  // then every file rotated away since, oldest first, each whole, then the
  // new file from its beginning.
  RtTailFile fresh(tail.path);
  std::vector<std::unique_ptr<RtTailFile>> between;
  std::size_t taken = 0;  // of between
  bool rotated = false;
  if (!tail.lines.is_open()) {
    if (rt_file_open(tail, 2) != 1) return poll_failed(c, kTag, msg::kRtKvlogFailed, nullptr, errno);
  } else {
    const int checked = rt_file_check(tail);
    if (checked < 0) return poll_failed(c, kTag, msg::kRtKvlogFailed, nullptr, errno);
    if (checked == 0) {
      if (rt_file_open(fresh, 0) != 1) {
        const int e = errno;
        tail.close();
        return poll_failed(c, kTag, msg::kRtKvlogFailed, &tail.path, e);
      }
      between = rotated_between(tail, fresh);
      rotated = true;
    }
  }

  ReplyStream reply(c, cmd_id, {.stop_ends = true, .ack_text_period = true});
  std::string line;
  // A poll reads no further than the file reached when it began.
  tail.lines.bound_to_size();
  for (;;) {
    int more;
    while ((more = next_line(tail, line, kAuditLineMax)) == 1 ||
           (rotated && (more = last_line(tail, line, kAuditLineMax)) == 1)) {
      const int r = reply.add(line);
      if (r == ReplyStream::kStopped) {
        if (rotated) rt_file_take(tail, fresh);
        tail.lines.seek_end();
        return 1;
      }
      if (r != 1) {
        // What was not sent stays where it is: a rotated file is found
        // again by the next poll.
        if (r < 0) agent_log("SEND_RTAUDITLOG", LogLevel::Error, "Failed to send Real-Time Secure Log.");
        return r;
      }
    }
    // Stopped on its share of reading (a long line, a hole): the old file
    // is read on next poll, which finds the rotation again.
    if (!rotated || tail.lines.more()) break;
    if (taken < between.size()) {
      rt_file_take(tail, *between[taken++]);
    } else {
      rt_file_take(tail, fresh);
      rotated = false;
    }
    tail.lines.bound_to_size();
  }
  return finish_poll(reply, "SEND_RTAUDITLOG", "Successfully sent RT Secure Log.");
}

// The file under the syslog's name, where it no longer is the one
// followed: 1 when tail.next follows it (opened at its end by the first
// poll that found it), 0 when the name has moved on once more before the
// renamed file was let go (it is let go at this poll), -1 (errno) when
// the name cannot be examined or the file opened.
int follow_renamed(RtTailFile& tail) {
  if (!tail.next) {
    auto next = std::make_unique<RtTailFile>(tail.path);
    if (rt_file_open(*next, 2) != 1) return -1;
    tail.next = std::move(next);
    return 1;
  }
  const int checked = rt_file_check(*tail.next);
  if (checked != 0) return checked;
  // Renamed again since the last poll: the newest file was made after that
  // poll, so it is taken at once and read from its start once the ones
  // before it are done.
  RtTailFile* last = tail.next.get();
  while (last->next) last = last->next.get();
  if (last == tail.next.get() || rt_file_check(*last) == 0) {
    auto newest = std::make_unique<RtTailFile>(tail.path);
    if (rt_file_open(*newest, 0) == 1) last->next = std::move(newest);
  }
  return 0;
}

int do_get_rtsyslog(Connection& c, int cmd_id, RtTailFile& tail) {
  constexpr const char* kTag = "GET_RTSYSLOG";
  // Replaced (rotated): the new file is followed from its end as well, once
  // the old one is done: it is read on until a poll finds it as the poll
  // before did, then its unfinished last line is taken as it stands. A name
  // missing (between the rename and the create of a rotation) is looked at
  // again next poll, the old file kept.
  int opened;
  bool moved_again = false;
  if (!tail.lines.is_open()) {
    opened = rt_file_open(tail, 2);
  } else {
    opened = rt_file_check(tail);
    if (opened == 0) {
      opened = follow_renamed(tail);
      if (opened == 0) {
        moved_again = true;
        opened = 1;
      }
    } else if (opened == 1) {
      tail.next.reset();  // back under its name
      tail.left_size = -1;
      tail.left_polls = 0;
    }
  }
  if (opened != 1) {
    const int e = errno;
    if (e != ENOENT) tail.close();
    if (e != ENOENT) return poll_failed(c, kTag, msg::kRtSyslogFailed, nullptr, e);
    // Missing for a moment, as in the middle of a rotation.
    if (++g_syslog_missing <= kSyslogMissingAllowed) return send_empty_reply(c, cmd_id);
    return poll_failed(c, kTag, msg::kRtSyslogFailed, &tail.path, e);
  }
  g_syslog_missing = 0;
  // Whether the renamed file is done with: unchanged since the last poll,
  // read on long enough, or its successor moved on too.
  bool let_go = false;
  bool overdue = false;  // let go even where its rest was not read
  if (tail.next) {
    struct stat st {};
    const int64_t size = ::fstat(tail.lines.fd(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    const bool steady = size == tail.left_size;
    overdue = size < 0 || (!steady && ++tail.left_polls > kLeftPollsMax) || moved_again;
    let_go = overdue || steady;
    tail.left_size = size;
  }
  tail.lines.bound_to_size();

  ReplyStream reply(c, cmd_id, {.stop_ends = true, .ack_text_period = true});
  std::string line;
  std::string message;
  for (;;) {
    for (int64_t at = tail.lines.offset();
         next_line(tail, line, kSyslogLineMax) == 1 || (let_go && last_line(tail, line, kSyslogLineMax) == 1);
         at = tail.lines.offset()) {
      if (!securelog_syslog_message(line, message)) continue;
      const int r = reply.add(message);
      if (r == ReplyStream::kStopped) {
        // The line that did not fit beside the stopped fragment was not sent:
        // the next poll begins with it.
        tail.lines.seek(at);
        return 1;
      }
      if (r != 1) {
        if (r < 0) agent_log("SEND_RTSYSLOG", LogLevel::Error, "Failed to send RT Secure Log.");
        return r;
      }
    }
    // Stopped on its share of reading (a long line, a hole): the renamed
    // file is read on next poll before the new one is taken, unless it was
    // read on for long enough.
    if (!let_go || (tail.lines.more() && !overdue)) break;
    rt_file_take(tail, *tail.next);
    let_go = false;
    tail.lines.bound_to_size();
  }
  return finish_poll(reply, "SEND_RTSYSLOG", "Successfully sent RT Syslog.");
}

int run_rt_session_loop(Connection& c, SessionContext& ctx) {
  if (agent_state().session_state != 2) return -2;
  RtTailFile audit(agent_state().securelog_path);
  RtTailFile syslog(agent_config().syslog_path);
  ::setenv("LANG", "C", 1);
  arm_sigusr2();

  auto packet = std::make_unique<CommandPacket>();
  for (;;) {
    int r = read_cmd(c, *packet);
    if (r != 1) return r;
    if (rt_stop_requested()) {
      answer_rt_stop(c);
      return -2;
    }
    reload_options(audit);

    switch (packet->cmd_id) {
      case kCmdLogout:
        return rt_close_files(audit, syslog);
      case kCmdChSsl2Text:
        r = do_ch_ssl2text(c);
        break;
      case kCmdGetRtAuditlog:
        r = do_get_rtauditlog(c, packet->cmd_id, audit);
        break;
      case kCmdGetRtSyslog:
        r = do_get_rtsyslog(c, packet->cmd_id, syslog);
        break;
      case kCmdSvrInfo:
        r = do_kv_probe(c, *packet, ctx.peer.c_str());
        break;
      default: {
        // The monitoring module's real-time figures are served by the part
        // of the agent that binds a handler into their row.
        const CommandRow* row = find_command(packet->cmd_id);
        if (packet->cmd_id == kCmdSysmonRtInfo && row != nullptr && row->handler != nullptr) {
          r = row->handler(c, *packet, ctx);
          break;
        }
        answer_unknown_command(c, packet->cmd_id);
        return -2;
      }
    }
    if (r == -2 || r == -3) return r;
  }
}

}  // namespace kv
