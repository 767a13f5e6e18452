/*
 * Turns the console's monitoring commands into single requests for the monitoring module and
 * carries the results over the connection. A read handler drains any upload payload, builds the
 * fixed request text, lets sysmon_do_command fill lines and streams them with sysmon_send_lines. A
 * write handler first gathers the upload with sysmon_read_upload, splits it into lines and hands
 * them to the module, then answers with whatever the module left in the request buffer. Both set
 * the module's root through ensure_root before their request.
 */
#include "admin/sysmon_cmds.h"

#include <array>
#include <cstring>
#include <memory>

#include "admin/reply.h"
#include "core/agentlog.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/wire.h"
#include "kv/errors.h"
#include "kv/euckr.h"

namespace kv {
namespace {

// One console command of the module: its log tag, its request and the
// message of its failure reply.
struct SysmonCommand {
  const char* tag;
  const char* request;
  // Message number given to message_reply for the title of the failure reply.
  int message;
};

constexpr SysmonCommand kRtInfo{"GET_SYSMON_RTINFO", "PEF:root:active\n", 10084};
constexpr SysmonCommand kGetPerfsys{"GET_SYSMON_PERFSYS", "SYS:root:active\n", 10085};
constexpr SysmonCommand kSetPerfsys{"SET_SYSMON_PERFSYS", "SSVE:root:active\n", 10086};
constexpr SysmonCommand kGetProc{"GET_SYSMON_PROC", "PRS:root:active\n", 10087};
constexpr SysmonCommand kSetProc{"SET_SYSMON_PROC", "PSVE:root:active\n", 10088};
constexpr SysmonCommand kGetLimitps{"SET_SYSMON_LIMITPS", "TPCU:root:active\n", 10089};
constexpr SysmonCommand kSetLimitps{"SET_SYSMON_LIMITPS", "SPCU:root:active\n", 10090};
constexpr SysmonCommand kGetFsmon{"SET_SYSMON_FSMON", "DSK:root:active\n", 10091};
constexpr SysmonCommand kSetFsmon{"SET_SYSMON_FSMON", "DSVE:root:active\n", 10092};

// The module learns the installation root from the agent's configuration
// the first time a console asks for it.
void ensure_root() {
  if (sysmon_root().empty()) (void)sysmon_set_root(1, agent_config().kv_root);  // mode 1 never fails
}

// The buffer is zeroed and strncpy copies at most 79 characters, so the last byte stays NUL;
// "SSVE:root:active\n" fills 17 bytes and zeros follow.
std::array<char, kSysmonRequestLen> request_of(const SysmonCommand& cmd) {
  std::array<char, kSysmonRequestLen> req{};
  std::strncpy(req.data(), cmd.request, req.size() - 1);
  return req;
}

// The failure reply "%s." in the session language; the log line carries
// the detail after the English message.
int sysmon_failed(Connection& c, const SysmonCommand& cmd, const char* detail) {
  const ReplyText title = message_reply(cmd.message);
  agent_log(cmd.tag, LogLevel::Debug, "%s : %s", title.en, detail);
  send_message(c, "%s.", title.local);
  return 0;
}

int module_failed(Connection& c, const SysmonCommand& cmd) {
  // The buffer starts zeroed, so the logged detail is an empty string whenever nothing is copied
  // into it.
  std::array<char, 1024> text{};
  SysmonErrorRecord rec;
  rec.text = text;
  sysmon_last_error(1, &rec);
  return sysmon_failed(c, cmd, text.data());
}

// Takes an announced payload off the connection: 1; kUploadRefused when
// it is longer than a command may carry; else the read's failure.
int discard_payload(Connection& c, uint32_t length) {
  if (length == 0) return 1;
  if (length > kPacketDataMax) return kUploadRefused;
  // The scratch packet lives on the heap and its bytes are dropped. A read result of 0 maps to -3
  // and any other failure to -2, the same codes sysmon_read_upload uses.
  auto scratch = std::make_unique<CommandPacket>();
  const int r = conn_read_payload(c, scratch->data, length);
  return r == 1 ? 1 : (r == 0 ? -3 : -2);
}

int sysmon_read(Connection& c, CommandPacket& packet, const SysmonCommand& cmd) {
  // An upload id: whatever the console sent with it is not used.
  if (is_upload_command(packet.cmd_id) == 1) {
    const int r = discard_payload(c, static_cast<uint32_t>(packet.length));
    // No payload byte is read for a refused length. The failure reply goes out and -2 is returned
    // without a module request.
    if (r == kUploadRefused) {
      sysmon_failed(c, cmd, "request too long");
      return -2;
    }
    if (r != 1) return r;
  }
  ensure_root();
  auto req = request_of(cmd);
  LineList lines;
  // A module result of 0 or less counts as failure, and module_failed returns 0 after its reply.
  if (sysmon_do_command(req, lines) <= 0) return module_failed(c, cmd);
  return sysmon_send_lines(c, packet.cmd_id, lines);
}

int sysmon_write(Connection& c, CommandPacket& packet, const SysmonCommand& cmd) {
  ensure_root();
  std::vector<std::string> fragments;
  const int got = sysmon_read_upload(c, packet, fragments);
  if (got == kUploadRefused) {
    sysmon_failed(c, cmd, "upload too long");
    return -2;
  }
  // Negative results other than the refusal are connection failures and pass up unchanged.
  if (got < 0) return got;
  // Only a complete upload replaces the list.
  if (got == 0) return sysmon_failed(c, cmd, "upload ended before the console's FIN");

  LineList lines;
  sysmon_split_lines(fragments, lines);
  // The fragments are released before the module runs, because lines now hold the whole text.
  fragments.clear();
  auto req = request_of(cmd);
  const int r = sysmon_do_command(req, lines);
  if (r <= 0) return module_failed(c, cmd);
  // After a write code the module has put "PEND <mtime>" in the buffer or emptied it. strnlen
  // stops at 80 bytes, and an empty buffer sends a zero-length reply.
  const std::size_t n = ::strnlen(req.data(), req.size());
  if (send_rsp(c, packet.cmd_id, 0, std::span<const char>(req.data(), n)) != 1) return -2;
  // Success passes on the module's positive result, not necessarily 1.
  return r;
}

}  // namespace

int sysmon_send_lines(Connection& c, int cmd_id, const LineList& lines) {
  // An empty list sends only a bare header. The console's answer is read and its payload drained
  // whatever its id, then FIN closes the exchange.
  if (lines.empty()) {
    // Whatever the console answers the empty list with, FIN follows.
    const int sent = send_header(c, cmd_id, 0, 0);
    if (sent != 1) return sent;
    WireHeader h{};
    const int r = read_header(c, h);
    if (r != 1) return r;
    const int d = discard_payload(c, h.length);
    // A refused answer length is reported as -2, like a connection failure.
    if (d != 1) return d == kUploadRefused ? -2 : d;
    return send_fin(c);
  }
  // Another answer than ACK or stop ends the reply without a word.
  ReplyStream reply(c, cmd_id, {.stop_ends = true, .ack_text_period = true, .ack_missing_reply = false});
  std::string text;
  for (const std::string& line : lines) {
    text = line;
    // Each line goes out with exactly one trailing newline, so "a" and "a\n" are both sent as
    // "a\n".
    if (text.empty() || text.back() != '\n') text += '\n';
    const int r = reply.add(text);
    // A console stop counts as success and skips finish.
    if (r == ReplyStream::kStopped) return 1;
    if (r != 1) return r;
  }
  return reply.finish();
}

int sysmon_read_upload(Connection& c, CommandPacket& packet, std::vector<std::string>& fragments) {
  fragments.clear();
  // A negative first length is refused before it is cast to unsigned.
  if (packet.length < 0) return kUploadRefused;
  uint32_t length = static_cast<uint32_t>(packet.length);
  uint32_t flag = static_cast<uint32_t>(packet.flag);
  std::size_t total = 0;
  for (;;) {
    // Bounded before anything is read or kept.
    if (length > kPacketDataMax || total + length > kSysmonUploadMax) {
      fragments.clear();
      return kUploadRefused;
    }
    if (length > 0) {
      const int r = conn_read_payload(c, packet.data, length);
      if (r != 1) return r == 0 ? -3 : -2;
      fragments.emplace_back(packet.data.data(), length);
      total += length;
    }
    // Each fragment, empty ones included, is acknowledged with FIN before the next header is read.
    // Flag 1 announces another fragment.
    if (send_fin(c) != 1) return -2;
    if (flag != 1) break;
    WireHeader h{};
    const int r = read_header(c, h);
    if (r != 1) return r;
    // A header with another id ends the upload. Its payload is drained so the stream stays in
    // step, and 0 marks the upload incomplete.
    if (h.cmd_id != static_cast<uint32_t>(packet.cmd_id)) {
      agent_log("SYSMON", LogLevel::Debug, "Different Command ID is received. [Expected = %d / Received = %d].",
                packet.cmd_id, static_cast<int>(h.cmd_id));
      const int d = discard_payload(c, h.length);
      return d == 1 ? 0 : d;
    }
    length = h.length;
    flag = h.flag;
  }
  WireHeader h{};
  const int r = read_header(c, h);
  if (r != 1) return r;
  // The last fragment must be followed by the console's FIN; anything else is drained and reported
  // as 0.
  if (h.cmd_id == kCmdFin) return 1;
  agent_log("SYSMON", LogLevel::Debug, "FIN is not received. Unexpected Cmd_Id %d is received.",
            static_cast<int>(h.cmd_id));
  const int d = discard_payload(c, h.length);
  return d == 1 ? 0 : d;
}

int do_get_sysmon_rtinfo(Connection& c, CommandPacket& p, SessionContext&) { return sysmon_read(c, p, kRtInfo); }
int do_get_sysmon_perfsys(Connection& c, CommandPacket& p, SessionContext&) { return sysmon_read(c, p, kGetPerfsys); }
int do_set_sysmon_perfsys(Connection& c, CommandPacket& p, SessionContext&) { return sysmon_write(c, p, kSetPerfsys); }
int do_get_sysmon_proc(Connection& c, CommandPacket& p, SessionContext&) { return sysmon_read(c, p, kGetProc); }
int do_set_sysmon_proc(Connection& c, CommandPacket& p, SessionContext&) { return sysmon_write(c, p, kSetProc); }
int do_get_sysmon_limitps(Connection& c, CommandPacket& p, SessionContext&) { return sysmon_read(c, p, kGetLimitps); }
int do_set_sysmon_limitps(Connection& c, CommandPacket& p, SessionContext&) { return sysmon_write(c, p, kSetLimitps); }
int do_get_sysmon_fsmon(Connection& c, CommandPacket& p, SessionContext&) { return sysmon_read(c, p, kGetFsmon); }
int do_set_sysmon_fsmon(Connection& c, CommandPacket& p, SessionContext&) { return sysmon_write(c, p, kSetFsmon); }

int do_sysmon_unsupported(Connection& c, CommandPacket&, SessionContext&) {
  // 1 is returned because the refusal itself was delivered, in English or in the other language's
  // text.
  send_message(c, "%s",
               session_language() == kLangEnglish ? "Do not support in this version."
                                                  : euckr_text("이 버전에서는 지원하지 않습니다."));
  return 1;
}

}  // namespace kv
