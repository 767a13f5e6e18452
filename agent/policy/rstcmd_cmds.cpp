/*
 * Serves the restricted-command list. The console's get, add, modify, delete and delete-all
 * requests look up the tool command line for the request's command id and run it with the
 * request's arguments; judge_run turns the result into the FIN reply or a failure message. The
 * distribution requests first pass dp_prepare, which checks that the module is loaded, checks root
 * and sets cmd_file's paths. They then either read the whole list through the cmddb iterator or
 * build a new list from the upload and load it with cmddb_replace. tool_status_code maps the
 * tool's exit statuses back to library codes.
 */
#include "policy/rstcmd_cmds.h"

#include <cerrno>
#include <cstring>

#include "core/toolrun.h"
#include "kv/acl.h"
#include "kv/cmddb.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/reza.h"
#include "kv/textutil.h"
#include "policy/frame.h"

namespace kv {
namespace {

constexpr int kMsgGetFailed = 10071;
constexpr int kMsgAddFailed = 10072;
constexpr int kMsgDelFailed = 10073;
constexpr int kMsgDelAllFailed = 10074;
constexpr int kMsgModFailed = 10075;
constexpr int kMsgDpGetRefused = 10288;
constexpr int kMsgDpGetFailed = 10289;
constexpr int kMsgDpSetRefused = 10290;
constexpr int kMsgDpSetFailed = 10291;
// Longest name a list entry holds; a longer uploaded name is refused with kPathTooLong.
constexpr std::size_t kNameMax = sizeof(RestrictedCommandEntry::name);
constexpr std::size_t kLineCap = 1024;

// The tool's command line for cmd_id, or the refusal of a missing tool.
bool tool_line(Connection& c, const char* tag, int cmd_id, std::string& cmdline) {
  // A tool that is found gives true. Otherwise the command table is searched only to name the
  // missing program in the refusal; the last row with that id wins, and the name is empty when no
  // row matches.
  if (find_tool_command(cmd_id, cmdline) > 0) return true;
  std::string program;
  for (const ToolCommandRow& row : tool_command_table())
    if (row.id == cmd_id) program = tool_program_path(row);
  agent_log(tag, LogLevel::Debug, "Command %s is not exst.", program.c_str());
  send_message(c, "Command %s is not exist.", program.c_str());
  return false;
}

// Runs the tool's line with args, each one argument as it stands.
int run_with_args(const std::string& cmdline, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  // A command line that cannot be split gives 0, which judge_run answers as a failure with no
  // reason.
  if (split_tool_command(cmdline, argv) != 1) return 0;
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

// Judges a tool run: FIN after the INFO line, or the failure reply.
int judge_run(Connection& c, const char* tag, int title, int r, const std::string& detail, const std::string& done) {
  if (r == 1) return reply_done(c, tag, "%s", done.c_str());
  const ReplyText t = message_reply(title);
  // A negative result takes its reason from errno at once. kInvalidCommandFile is the agent's own
  // code; any other value is a tool exit status mapped by tool_status_code. This path gives -1.
  if (r < 0) {
    const int err = errno;
    const ReplyText why = err == static_cast<int>(AgentError::kInvalidCommandFile) ? agent_error_reply(err)
                                                                                   : library_error_reply(tool_status_code(err));
    agent_log(tag, LogLevel::Debug, "%s%s : %s.", t.en, detail.c_str(), why.en);
    send_message(c, "%s : %s.", t.local, why.local);
    return -1;
  }
  // Any other result that is not 1 is answered with the title alone and gives 0.
  agent_log(tag, LogLevel::Debug, "%s%s.", t.en, detail.c_str());
  send_message(c, "%s.", t.local);
  return 0;
}

// Loads list into the module and writes it as cmd_file (the previous file
// kept as the backup) under the list's lock. 0 when both took it; -1 with
// errno (refused set when the module refused it).
int replace_rstcmd(const RestrictedCommandList& list, bool& refused) {
  refused = false;
  // cmd_file's paths are set first only when reza_get_root gives 1; cmddb_replace runs either way.
  if (reza_get_root() == 1) cmddb_init_paths();
  return cmddb_replace(&list, &refused);
}

// ADD_RSTCMD and MOD_RSTCMD_EN: byte 0 the option, then the name.
int set_rstcmd(Connection& c, CommandPacket& packet, bool add) {
  const char* tag = add ? "ADD_RSTCMD" : "MOD_RSTCMD";
  if (payload_holds_nul(packet))
    return refuse_request(c, tag, add ? kMsgAddFailed : kMsgModFailed, AgentError::kBadRequestFormat, 0);
  const std::string_view text = request_text(packet);
  // Only '1' in byte 0 enables. Any other byte, or an empty request, disables, and an empty
  // request also gives an empty name.
  const bool enable = !text.empty() && text[0] == '1';
  const std::string name(text.empty() ? std::string_view{} : text.substr(1));
  const std::string shown = log_text(name);
  agent_log(tag, LogLevel::Debug,
            add ? "Request for adding a command into list. [%s / %s]" : "Request for modifying a command in list. [%s / %s]",
            shown.c_str(), enable ? "Enable" : "Disable");
  std::string cmdline;
  if (!tool_line(c, tag, packet.cmd_id, cmdline)) return -1;
  // The name is one argument whatever it holds, so it can never become an
  // option of the tool.
  const int r = run_with_args(cmdline, {name, "-f", enable ? "Y" : "N"});
  const std::string detail = " [" + shown + " / " + (enable ? "Enable" : "Disable") + "]";
  const std::string done =
      add ? "A [" + shown + "] is added to the Restricted Command List. Option is [" + (enable ? "enabled" : "disabled") + "]."
          : "Option for Restricted Command [" + shown + "] is modified to [" + (enable ? "Enabled" : "Disabled") + "].";
  return judge_run(c, tag, add ? kMsgAddFailed : kMsgModFailed, r, detail, done);
}

// The distribution commands' gate: the module loaded and cmd_file's paths
// set. 1, or the refusal's result.
int dp_prepare(Connection& c, const char* tag, int title) {
  ModuleInfo info{};
  // A module whose info cannot be read, or whose state is 2 or more, is answered as not loaded.
  if (kmod_get_info(&info) != 0 || info.state >= 2) return refuse_request_msg(c, tag, title, kMsgModuleNotLoadedText, 0);
  // When the root check fails, errno names the reason in the refusal and the result is 0.
  if (reza_get_root() != 1) {
    const int code = errno;
    const ReplyText t = message_reply(title);
    const ReplyText why = agent_error_reply(code);
    agent_log(tag, LogLevel::Debug, "%s - %s.", t.en, why.en);
    send_message(c, "%s\n - %s.", t.local, why.local);
    return 0;
  }
  cmddb_init_paths();
  return 1;
}

// A distribution request that empties the list: as a replacement by the
// empty list, so the previous file stays the backup.
int clear_list(Connection& c, const char* tag, int title, const char* sep) {
  // sep ends the localized message: "." for an empty upload, nothing for a zero count.
  bool refused = false;
  if (replace_rstcmd(RestrictedCommandList{}, refused) != 0) {
    const int code = errno;
    const ReplyText t = message_reply(title);
    const ReplyText r = message_reply(kMsgDelAllFailed);
    agent_log(tag, LogLevel::Error, "%s - %s [errno = %d]", t.en, r.en, code);
    send_message(c, "%s\n - %s%s", t.local, r.local, sep);
    return 0;
  }
  return reply_done(c, tag, "[Policy Distribution] All Restricted Command Entry is cleared.");
}

}  // namespace

int tool_status_code(int status) {
  // Example: status 61 lies between 59 and 67 and gives 61 - 59 + 10043 = 10045; status 2 is
  // outside that range and stays 2.
  if (status >= (lerr::kCmddbEmpty & 0xff) && status <= (lerr::kCmddbUpload & 0xff)) return status - (lerr::kCmddbEmpty & 0xff) + lerr::kCmddbEmpty;
  return status;
}

int do_get_rstcmd(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_RSTCMD";
  agent_log(kTag, LogLevel::Debug, "Request for getting restricted command list.");
  std::string cmdline;
  if (!tool_line(c, kTag, packet.cmd_id, cmdline)) return -1;
  // The tool's output is streamed to the console as it runs. -1 is logged with the agent's last
  // error, and any other failure with the title alone.
  const int r = run_tool_stream(c, packet.cmd_id, cmdline);
  if (r == 1)
    agent_log(kTag, LogLevel::Debug, "Successfully sent restricted command list.");
  else if (r == -1)
    agent_log(kTag, LogLevel::Debug, "%s : %s.", message_text_en(kMsgGetFailed),
              error_text_en(AgentCode(agent_last_error())));
  else
    agent_log(kTag, LogLevel::Debug, "%s.", message_text_en(kMsgGetFailed));
  return r;
}

int do_add_rstcmd(Connection& c, CommandPacket& packet, SessionContext&) { return set_rstcmd(c, packet, true); }

int do_mod_rstcmd_en(Connection& c, CommandPacket& packet, SessionContext&) { return set_rstcmd(c, packet, false); }

int do_del_rstcmd(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_RSTCMD";
  if (payload_holds_nul(packet)) return refuse_request(c, kTag, kMsgDelFailed, AgentError::kBadRequestFormat, 0);
  const std::string name(request_text(packet));
  const std::string shown = log_text(name);
  agent_log(kTag, LogLevel::Debug, "Request for deleting %s command from list.", shown.c_str());
  std::string cmdline;
  if (!tool_line(c, kTag, packet.cmd_id, cmdline)) return -1;
  return judge_run(c, kTag, kMsgDelFailed, run_with_args(cmdline, {name}), "",
                   "A Restricted Command [" + shown + "] is removed from List.");
}

int do_del_rstcmd_all(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_RSTCMD_ALL";
  agent_log(kTag, LogLevel::Debug, "Request for deleting all command from list.");
  std::string cmdline;
  if (!tool_line(c, kTag, packet.cmd_id, cmdline)) return -1;
  return judge_run(c, kTag, kMsgDelAllFailed, run_tool(cmdline), "", "The Restricted Command List makes empty.");
}

int do_dp_tget_rstcmd(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DP_TGET_RSTCMD";
  agent_log(kTag, LogLevel::Debug, "Request for getting restricted command lists.");
  const int ready = dp_prepare(c, kTag, kMsgDpGetRefused);
  if (ready != 1) return ready;
  RestrictedCommandList list{};
  bool have = false;
  if (cmddb_iter_begin() == 0) {
    if (const RestrictedCommandList* l = cmddb_read_all()) {
      list = *l;
      have = true;
    }
  }
  // errno is taken before cmddb_iter_end can change it, and kCmddbEmpty is used when a failed read
  // left it 0.
  const int code = have ? 0 : (errno != 0 ? errno : lerr::kCmddbEmpty);
  // The iterator is ended whether or not it began.
  cmddb_iter_end();
  if (!have) {
    const ReplyText t = message_reply(kMsgDpGetFailed);
    const ReplyText why = library_error_reply(code);
    agent_log(kTag, LogLevel::Debug, "%s - %s.", t.en, why.en);
    send_message(c, "%s\n - %s.", t.local, why.local);
    return 0;
  }
  ListReply reply(c, packet.cmd_id);
  // The first line is the list's count. The loop also stops at kRstCmdMax, so a count past the
  // array is never followed.
  int r = reply.add(std::to_string(list.count) + "\n");
  for (int i = 0; r == 1 && i < list.count && i < kRstCmdMax; ++i)
    r = reply.add(
        format_line(kLineCap, "%s|%d\n", row_field(field_str(list.entry[i].name)).c_str(), list.entry[i].flag));
  return r == 1 ? reply.finish() : r;
}

int do_dp_tset_rstcmd(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DP_TSET_RSTCMD";
  const int ready = dp_prepare(c, kTag, kMsgDpSetRefused);
  if (ready != 1) {
    // The payload is still on the connection: it must not be taken for the
    // next command.
    std::string ignored;
    // Gives -2 when draining the payload fails; otherwise the refusal's own result.
    return read_upload(c, packet, kTag, kMsgDpSetRefused, ignored) == 1 ? ready : -2;
  }
  std::string text;
  const int got = read_text_upload(c, packet, kTag, kMsgDpSetRefused, text);
  if (got != 1) return got;
  // An empty upload clears the list under the refused title; a zero count below clears it under
  // the failed title.
  if (text.empty()) return clear_list(c, kTag, kMsgDpSetRefused, ".");
  CountedRequest req;
  if (!split_counted_request(text, SIZE_MAX, req))
    return refuse_request(c, kTag, kMsgDpSetRefused, AgentError::kInvalidInquiry, 0);
  if (req.count == 0) return clear_list(c, kTag, kMsgDpSetFailed, "");

  RestrictedCommandList list{};
  struct Failure {
    std::string name;
    int flag;
    AgentError code;
  };
  std::vector<Failure> failures;
  // Each line is "name|flag". The checks run in order: a malformed line or flag, then a name over
  // kNameMax, then a full list. Once the list holds kRstCmdMax entries, every later well-formed
  // line goes to the failure list.
  for (std::string_view line : req.lines) {
    std::string_view f[2];
    int32_t flag = 0;
    AgentError why = AgentError::kUnknown;
    if (!split_fields(line, '|', f)) {
      // The whole line is reported as the failure's name.
      f[0] = line;
      why = AgentError::kInvalidInquiry;
    } else if (!parse_number(f[1], flag)) {
      why = AgentError::kInvalidInquiry;
    }
    if (why == AgentError::kUnknown && f[0].size() > kNameMax)
      why = AgentError::kPathTooLong;
    else if (why == AgentError::kUnknown && list.count == kRstCmdMax)
      why = AgentError::kRequestTooMany;
    // Only a low byte of 1 enables: flag 257 gives 1, and flag 2 gives 0.
    const int stored_flag = (flag & 0xff) == 1 ? 1 : 0;
    if (why != AgentError::kUnknown) {
      agent_log(kTag, LogLevel::Debug, "%s - %s.", message_text_en(kMsgDpSetRefused), error_text_en(why));
      // Failures beyond kRstCmdMax are logged but not reported back.
      if (failures.size() < static_cast<std::size_t>(kRstCmdMax))
        failures.push_back({std::string(f[0]), stored_flag, why});
      continue;
    }
    RestrictedCommandEntry& e = list.entry[list.count++];
    // The name is at most kNameMax bytes here, and the list starts zeroed.
    std::memcpy(e.name, f[0].data(), f[0].size());
    e.flag = static_cast<uint8_t>(stored_flag);
  }
  bool refused = false;
  if (replace_rstcmd(list, refused) != 0) {
    const int code = errno;
    // A refusal by the module is logged under the DP_TEST_RSTCMD tag. Both cases send the same
    // message and give 0.
    agent_log(refused ? "DP_TEST_RSTCMD" : kTag, LogLevel::Error, "%s [errno = %d].", message_text_en(kMsgDpSetFailed),
              code);
    send_message(c, "%s.", message_text_session(kMsgDpSetFailed));
    return 0;
  }
  agent_log(kTag, LogLevel::Info, "[Policy Distribution] Total %d Restricted Command Entry is updated (%d Request).",
            list.count, req.count);
  // The lock is left: the failure list may wait on the console.
  if (failures.empty()) {
    send_fin(c);
    return 1;
  }
  std::vector<std::string> lines;
  for (const Failure& f : failures)
    lines.push_back(format_line(kLineCap, "%s|%d|%c|%s\n", log_text(f.name).c_str(), f.flag, 'F', error_text(f.code)));
  // Lines are "name|flag|F|reason". The result is 0 even though the accepted entries were loaded.
  send_failure_list(c, packet.cmd_id, lines);
  return 0;
}

}  // namespace kv
