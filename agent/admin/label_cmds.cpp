/*
 * Serves console commands on file and process security labels: listing a directory or a single
 * file with its label, setting and clearing a file's label through an external tool, listing and
 * signalling processes, and setting or clearing a process's label. The directory listing and the
 * file-label commands take a base argv from tool_argv, append the request's arguments and check
 * the whole line with tool_line_fits. Only then is the tool run, streaming its output or waiting
 * for its result. Binary requests carry big-endian numbers read by be16_at and be32_at. Outside
 * text reaches logs through peer_text and rows through row_field.
 */
#include "admin/label_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "admin/reply.h"
#include "admin/toolcmd.h"
#include "core/agentstate.h"
#include "core/auth.h"
#include "core/procutil.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "kv/accounts.h"
#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/mudb.h"
#include "kv/seams.h"
#include "kv/textutil.h"

namespace kv {
namespace {

// Message numbers for the titles and reasons of these commands, resolved by message_reply.
constexpr int kMsgGetFilesFailed = 10022;
constexpr int kMsgSetFileFailed = 10023;
constexpr int kMsgClrFileFailed = 10024;
constexpr int kMsgGetPsFailed = 10025;
constexpr int kMsgKillFailed = 10026;
constexpr int kMsgBadSize = 10055;
constexpr int kMsgKillAgent = 10056;
constexpr int kMsgCheckLabelArgs = 10068;
constexpr int kMsgSetPsRefused = 10217;
constexpr int kMsgSetPsFailed = 10218;
constexpr int kMsgClearPsRefused = 10219;
constexpr int kMsgClearPsFailed = 10220;

// Most bytes of one listing row, of a single-file path, and of a label request's path.
constexpr std::size_t kFileInfoLineMax = 8191;
constexpr std::size_t kSinglePathMax = 4095;
constexpr std::size_t kLabelPathMax = 1000;
constexpr std::size_t kLabelRequestHead = 5;  // level, category, subdirectory flag

ReplyText agent_error(AgentError e) { return agent_error_reply(static_cast<int>(e)); }

// Most significant byte first: bytes 00 00 01 2C give 300.
uint32_t be32_at(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
// Bytes 01 02 give 258; the result is always below 65536.
uint16_t be16_at(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// The module's name of category cid, "Unknown" when it has none.
std::string category_name(int cid) {
  // The name is terminated in its last byte before use, so a full name is never read past its
  // array.
  MlsCategoryEntry m{};
  if (_sys_get_mc(&m, cid) != 0) return "Unknown";
  m.name[sizeof m.name - 1] = '\0';
  return peer_text(m.name);
}

// ---- one file ---------------------------------------------------------------

std::string owner_name(uid_t uid) {
  // An id with no account is shown as its number: uid 1001 gives 1001.
  if (auto a = account_by_uid(uid)) return a->name;
  return std::to_string(uid);
}
std::string group_name(gid_t gid) {
  if (auto g = group_by_gid(gid)) return g->name;
  return std::to_string(gid);
}

// A blank for no label; otherwise e or + by whether flabel_flag is set.
char label_mark(int label) {
  if (label == 0) return ' ';
  return flabel_flag(label) != 0 ? 'e' : '+';
}

std::string read_link_target(int fd) {
  std::array<char, 4096> buf{};
  // With an empty name and an O_PATH, O_NOFOLLOW descriptor, readlinkat reads the link itself; a
  // target past 4096 bytes is cut, and a failure gives an empty string.
  const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Lists one file, named after the request's leading dash, as a single row built by file_info_line;
// 1 when sent, 0 when the reply fails, -1 when refused.
int get_one_file(Connection& c, int id, std::string_view request) {
  constexpr const char* kTag = "GET_FILES";
  // The first character is the dash that marked a single-file request, not part of the path.
  const std::string path(request.substr(1));
  const std::string shown = peer_text(path);
  // Paths longer than kSinglePathMax (4095 bytes) are refused before any system call.
  if (path.size() > kSinglePathMax)
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgGetFilesFailed),
                         agent_error(AgentError::kPathTooLong));
  // The path itself, a final link not followed: the row is of what is
  // examined here, whatever is put at the name meanwhile.
  const UniqueFd fd(::open(without_trailing_slash(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // A missing file gets its own message; any other open or stat failure is reported with its
  // errno.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT)
      return reply_failure(c, kTag, LogLevel::Error, -1, "%s - '%s' is not exist.", message_reply(kMsgGetFilesFailed),
                           shown.c_str());
    return reply_failure(c, kTag, LogLevel::Error, -1, "%s - fail to get file information '%s' [errno=%d].",
                         message_reply(kMsgGetFilesFailed), shown.c_str(), err);
  }
  seam_stop_point("get_files_examined");
  const bool link = S_ISLNK(st.st_mode);
  // The target is read through the same descriptor, so it belongs to the link that was examined.
  const std::string target = link ? read_link_target(fd.get()) : std::string();
  // A link shows its target's label, as its name leads to it.
  const int label = _sys_flabelget(link ? path.c_str() : held_file_path(fd.get()).c_str());
  // A failed label read (negative) is shown as no label, 0.
  const std::string line = file_info_line(path, st, label < 0 ? 0 : label, target);
  if (reply_single(c, id, line) != 1) {
    agent_log(kTag, LogLevel::Debug, "%s at %s.", message_text_en(kMsgGetFilesFailed), shown.c_str());
    return 0;
  }
  agent_log(kTag, LogLevel::Debug, "File lists in '%s' are successfully sent.", shown.c_str());
  return 1;
}

// ---- file labels ------------------------------------------------------------

struct FileLabelRequest {
  // Read from the request's head: the level from bytes 0 and 1, the cid from bytes 2 and 3, the
  // flag from byte 4, and the path after them.
  int level;
  int cid;
  char flag;
  std::string path;
};

FileLabelRequest read_label_request(const CommandPacket& p) {
  FileLabelRequest r{};
  r.level = be16_at(p.data.data());
  r.cid = be16_at(p.data.data() + 2);
  r.flag = p.data[4];
  // The length is clamped to 0..kPacketDataMax, so a negative or oversized length reads nothing
  // past the buffer; a request of five bytes or fewer leaves the path empty.
  const std::size_t length = static_cast<std::size_t>(std::clamp<int32_t>(p.length, 0, static_cast<int32_t>(kPacketDataMax)));
  // A NUL inside stays in the path, which is then refused: cut there, it
  // would name another file.
  if (length > kLabelRequestHead) r.path.assign(received_text(p.data.data() + kLabelRequestHead, length - kLabelRequestHead));
  return r;
}

// A path sent in double quotes (so that the blanks in it were not taken
// apart) is the path inside them.
std::string unquoted(std::string path) {
  // Only a pair of quotes at both ends is removed: "/a b" gives /a b, while a lone quote character
  // stays as it is.
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') return path.substr(1, path.size() - 2);
  return path;
}

// A path the tool would take for its options.
bool reads_as_option(const std::string& path) { return !path.empty() && path.front() == '-'; }

// Any flag byte outside printable ASCII is logged as ?.
char shown_flag(char flag) { return flag >= 0x20 && flag < 0x7f ? flag : '?'; }

}  // namespace

// Builds path|mode+mark|links|owner|group|type|level|cid|size|mtime|path, the last path followed
// by " -> target" for a link, and cuts the row to kFileInfoLineMax.
std::string file_info_line(std::string_view path, const struct stat& st, int label, std::string_view link_target) {
  char mode[kModeTextLen + 2] = {};
  mode_string(st.st_mode, std::span<char>(mode, kModeTextLen));
  // The label mark takes the position just after the mode text, and the buffer's final zero ends
  // it.
  mode[kModeTextLen] = label_mark(label);
  char type[4] = {};
  mls_role_name(flabel_type(label), type);
  std::string size;
  // Device files show major,minor in the size field, such as 8,1; others show their byte size.
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
    size = std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
  else
    size = std::to_string(static_cast<unsigned long long>(st.st_size));
  // The path, the names and the link's text are outside text: each stays in
  // its field, and a cut takes the end of the row, never its newline.
  const std::string shown = row_field(path);
  std::string line(shown);
  line += '|';
  line += mode;
  line += '|' + std::to_string(static_cast<unsigned long>(st.st_nlink));
  line += '|' + row_field(owner_name(st.st_uid));
  line += '|' + row_field(group_name(st.st_gid));
  line += '|';
  line += type;
  line += '|' + std::to_string(flabel_level(label));
  line += '|' + std::to_string(flabel_cid(label));
  line += '|' + size;
  // The mtime is cut to 32 bits before printing.
  line += '|' + std::to_string(static_cast<unsigned long>(static_cast<uint32_t>(st.st_mtime)));
  line += '|';
  line += shown;
  if (S_ISLNK(st.st_mode)) {
    line += " -> ";
    line += row_field(link_target);
  }
  return row_line(line, kFileInfoLineMax);
}

int do_get_files(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_FILES";
  const std::string_view request = payload_text(packet);
  const std::string shown = peer_text(request);
  agent_log(kTag, LogLevel::Debug, "Request for getting file lists at '%s'.", shown.c_str());
  std::vector<std::string> argv;
  std::string missing;
  // No tool configured for this command: refused, naming what was missing.
  if (tool_argv(packet.cmd_id, argv, missing) <= 0)
    return refuse_missing_tool(c, kTag, LogLevel::Debug, kMsgGetFilesFailed, missing);
  // A payload holding a NUL is refused before the request is looked at further.
  if (payload_holds_nul(packet))
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgGetFilesFailed),
                         agent_error(AgentError::kBadRequestFormat));
  // An empty request and a lone dash both name no path.
  if (request.empty() || request == "-")
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s.", agent_error(AgentError::kDirPathEmpty));
  // A leading dash selects a single file whose path follows it, so a directory handed to the tool
  // can never start with a dash.
  if (request.front() == '-') return get_one_file(c, packet.cmd_id, request);

  // The directory is one argument whatever it holds.
  argv.emplace_back(request);
  // The full argv, directory included, must fit the tool's command line.
  if (!tool_line_fits(argv))
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgGetFilesFailed),
                         agent_error(AgentError::kPathTooLong));
  const int r = run_tool_stream(c, packet.cmd_id, argv);
  // errno is taken right after the run, before logging can change it; a -1 result is logged with
  // its text.
  const int err = errno;
  if (r == 1)
    agent_log(kTag, LogLevel::Debug, "File lists in '%s' are successfully sent.", shown.c_str());
  else if (r == -1)
    agent_log(kTag, LogLevel::Debug, "%s at %s : %s.", message_text_en(kMsgGetFilesFailed), shown.c_str(),
              error_text_en(AgentCode(err)));
  else
    agent_log(kTag, LogLevel::Debug, "%s at %s.", message_text_en(kMsgGetFilesFailed), shown.c_str());
  return r;
}

int do_set_files(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "SET_FILES";
  std::vector<std::string> argv;
  std::string missing;
  if (tool_argv(packet.cmd_id, argv, missing) <= 0)
    return refuse_missing_tool(c, kTag, LogLevel::Debug, kMsgSetFileFailed, missing);
  const FileLabelRequest req = read_label_request(packet);
  const std::string path = unquoted(req.path);
  const std::string shown = peer_text(path);
  const bool tree = req.flag == '1';
  // Level and category go to the tool as -l and -c options, -R is added for a tree, and the path
  // comes last.
  argv.insert(argv.end(), {"-l", std::to_string(req.level), "-c", std::to_string(req.cid)});
  if (tree) argv.emplace_back("-R");
  argv.push_back(path);
  // The length limit applies to the path as sent, quotes included.
  if (req.path.size() > kLabelPathMax || !tool_line_fits(argv))
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgSetFileFailed),
                         agent_error(AgentError::kPathTooLong));
  // After unquoting, a path starting with a dash or holding a NUL is refused, so the tool never
  // reads it as an option.
  if (reads_as_option(path) || holds_nul(path))
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgSetFileFailed),
                         agent_error(AgentError::kBadRequestFormat));
  agent_log(kTag, LogLevel::Debug, "Request for setting files  [PATH=%s / SL=%d / CID=%d / SUB=%c].", shown.c_str(),
            req.level, req.cid, shown_flag(req.flag));
  // Looked up before the run, to name the category in the success reply.
  const std::string category = category_name(req.cid);
  // A tree's labelling takes as long as the tree is large: it runs while it
  // makes progress.
  const int r = run_tool(argv, 0, tree ? ToolBound::kWhileProgressing : ToolBound::kFixed);
  if (r == 1)
    return reply_done(c, kTag, "Set Security Label of File [%s] with [Category=%s, Level=%d, SubDir=%s].",
                      shown.c_str(), category.c_str(), req.level, tree ? "Y" : "N");
  // Read right after the run: 0 with ETIMEDOUT is a deadline, 0 otherwise a refusal pointing at
  // the label arguments, and any other result a failure reported with errno.
  const int err = errno;
  agent_log(kTag, LogLevel::Error, "Fail to set the label of '%s'.", shown.c_str());
  // A program ended at its deadline says nothing of the path.
  if (r == 0 && err == ETIMEDOUT)
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s : %s.", message_reply(kMsgSetFileFailed),
                         agent_error_reply(err));
  if (r == 0)
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s : %s.", message_reply(kMsgSetFileFailed),
                         message_reply(kMsgCheckLabelArgs));
  return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s", message_reply(kMsgSetFileFailed),
                       agent_error_reply(err));
}

int do_clr_files(Connection& c, CommandPacket& packet, SessionContext&) {
  std::vector<std::string> argv;
  std::string missing;
  if (tool_argv(packet.cmd_id, argv, missing) <= 0)
    return refuse_missing_tool(c, "CLEAR_FILES", LogLevel::Debug, kMsgClrFileFailed, missing);
  constexpr const char* kTag = "CLR_FILES";
  const FileLabelRequest req = read_label_request(packet);
  const std::string path = unquoted(req.path);
  const std::string shown = peer_text(path);
  const bool tree = req.flag == '1';
  // Clearing takes no level or category: only -R for a tree, then the path.
  if (tree) argv.emplace_back("-R");
  argv.push_back(path);
  if (req.path.size() > kLabelPathMax || !tool_line_fits(argv))
    return reply_failure(c, kTag, LogLevel::Debug, -1, "Cannot clear security label on file %s : %s.", shown.c_str(),
                         agent_error(AgentError::kPathTooLong));
  if (reads_as_option(path) || holds_nul(path))
    return reply_failure(c, kTag, LogLevel::Debug, -1, "Cannot clear security label on file %s : %s.", shown.c_str(),
                         agent_error(AgentError::kBadRequestFormat));
  agent_log(kTag, LogLevel::Debug, "Request for clear files %s. [SUB=%c].", shown.c_str(), shown_flag(req.flag));
  // The same time bound as setting: a tree runs while it progresses, and a single path under a
  // fixed limit.
  const int r = run_tool(argv, 0, tree ? ToolBound::kWhileProgressing : ToolBound::kFixed);
  if (r == 1)
    return reply_done(c, kTag, "Cleared the security label of [%s] [SubDir=%s].", shown.c_str(),
                      tree ? "TRUE" : "FALSE");
  const int err = errno;
  agent_log("CLR_FILE", LogLevel::Error, "Fail to clear the label of '%s'.", shown.c_str());
  if (r == 0 && err == ETIMEDOUT)
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s : %s.", message_reply(kMsgClrFileFailed),
                         agent_error_reply(err));
  // 0 without a timeout points the console at msg::kCheckModule rather than at the arguments.
  if (r == 0)
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s : %s.", message_reply(kMsgClrFileFailed),
                         message_reply(msg::kCheckModule));
  return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgClrFileFailed),
                       agent_error_reply(err));
}

// ---- processes --------------------------------------------------------------

int do_get_ps(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_PS";
  std::vector<std::string> argv;
  std::string missing;
  if (tool_argv(packet.cmd_id, argv, missing) <= 0) return refuse_missing_tool(c, kTag, LogLevel::Debug, 0, missing);
  agent_log(kTag, LogLevel::Debug, "Request for getting process lists.");
  // Streams the tool's process listing straight to the console; errno is read just after, for the
  // log.
  const int r = run_tool_stream(c, packet.cmd_id, argv);
  const int err = errno;
  if (r == 1)
    agent_log(kTag, LogLevel::Debug, "Successfully sent process lists.");
  else if (r == -1)
    agent_log(kTag, LogLevel::Debug, "%s : %s.", message_text_en(kMsgGetPsFailed), error_text_en(AgentCode(err)));
  else
    agent_log(kTag, LogLevel::Debug, "%s.", message_text_en(kMsgGetPsFailed));
  return r;
}

namespace {

// A pid the console may not signal: none of the agent's own processes, and
// no value kill(2) reads as a group (0, negative) or as init.
bool protected_pid(uint32_t pid) {
  // A value above INT32_MAX is refused rather than cast, since as pid_t it would turn negative
  // (0xFFFFFFFF into -1), which kill(2) reads as every process it may signal.
  if (pid <= 1 || pid > static_cast<uint32_t>(INT32_MAX)) return true;
  const auto p = static_cast<pid_t>(pid);
  // The agent itself, its parent and the daemon pid held in agent_state are refused.
  return p == ::getpid() || p == ::getppid() || p == agent_state().daemon_pid;
}

}  // namespace

int do_kill_ps(Connection& c, CommandPacket& packet, SessionContext& ctx) {
  constexpr const char* kTag = "KILL_PS";
  agent_log(kTag, LogLevel::Debug, "Request for kill process.");
  // The payload is exactly eight bytes: the pid, then the signal, each a big-endian 32-bit number.
  if (packet.length != 8) return reply_failure(c, kTag, LogLevel::Debug, 0, "%s", message_reply(kMsgBadSize));
  const uint32_t pid = be32_at(packet.data.data());
  const int sig = static_cast<int>(be32_at(packet.data.data() + 4));
  const long shown_pid = static_cast<long>(pid);
  // The signal is checked first; a disallowed one ends the command with -1, while a protected pid
  // below ends it with 0.
  if (is_allowed_signal(sig) != 1) {
    const ReplyText title = message_reply(kMsgKillFailed);
    const ReplyText reason = agent_error(AgentError::kInvalidSignal);
    agent_log(kTag, LogLevel::Debug, "%s [PID=%ld / SIG=%d] : %s.", title.en, shown_pid, sig, reason.en);
    send_message(c, "%s [PID=%ld] : %s.", title.local, shown_pid, reason.local);
    return -1;
  }
  if (protected_pid(pid)) {
    agent_log(kTag, LogLevel::Debug, "Attempt to send signal %d to KorManager [PID = %ld].", sig, shown_pid);
    const ReplyText title = message_reply(kMsgKillFailed);
    const ReplyText reason = message_reply(kMsgKillAgent);
    // The console gets the local refusal only; the log keeps its own line above.
    send_message(c, "%s [PID=%ld] : %s.", title.local, shown_pid, reason.local);
    return 0;
  }
  // kill_process reports 1 on success; otherwise errno names the cause in the reply.
  if (kill_process(static_cast<pid_t>(pid), sig) != 1) {
    const int err = errno;
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s [PID=%ld / SIG=%d] : %s.", message_reply(kMsgKillFailed),
                         shown_pid, sig, agent_error_reply(err));
  }
  return reply_done(c, kTag, "ZUV [%s] sends a KILL Signal %d to process %ld.", ctx.peer.c_str(), sig, shown_pid);
}

// Without a category the level decides: a nonzero level gives kRoleMU, else root's processes get
// kRoleUXR and others kRoleUX. With a category, its type picks the pair by whether the owner is
// root: 3 gives kRoleSO or kRoleMSO, 2 kRoleSA or kRoleMSA, 0 kRoleUXR or kRoleUX, and anything
// else kRoleMU. Root, cid 5, type 2 gives kRoleSA.
int process_role_for(uid_t owner, int cid, int level, int cat_type) {
  const bool root = owner == 0;
  if (cid == 0) {
    if (level != 0) return kRoleMU;
    return root ? kRoleUXR : kRoleUX;
  }
  switch (cat_type) {
    case 3:
      return root ? kRoleSO : kRoleMSO;
    case 2:
      return root ? kRoleSA : kRoleMSA;
    case 0:
      return root ? kRoleUXR : kRoleUX;
    default:
      return kRoleMU;
  }
}

namespace {

// Held as long, so the parsed values can be range-checked before they are narrowed to int.
struct ProcessLabelRequest {
  long pid = 0;
  long cid = 0;
  long level = 0;
};

// "pid|cid|level" before the first newline, each a decimal integer.
bool parse_pid_cid_level(std::string_view payload, ProcessLabelRequest& out) {
  std::string text(payload);
  cut_at_char(text.data(), '\n');
  std::array<char*, 3> f{};
  // The text is cut at its first newline and must split into exactly three '|' fields, each an
  // integer string: 123|4|2 followed by anything gives pid 123, cid 4, level 2.
  if (split_exact_fields(text.data(), '|', f) != 1) return false;
  for (char* s : f)
    if (is_integer_string(s) != 1) return false;
  out.pid = std::strtol(f[0], nullptr, 10);
  out.cid = std::strtol(f[1], nullptr, 10);
  out.level = std::strtol(f[2], nullptr, 10);
  return true;
}

// The owner of a process that exists: 1; -1 (no such process).
int owner_of(long pid, uid_t& uid) {
  // Range-checked before the narrowing, so a value past 32 bits never becomes another pid.
  if (pid < 0 || pid > INT32_MAX) return -1;
  return proc_owner_uid(static_cast<pid_t>(pid), uid);
}

// The role the request gives its process: 1 with role, or -1 with the
// agent error code in errno.
int compute_process_role(const ProcessLabelRequest& req, int& role) {
  uid_t owner = 0;
  if (owner_of(req.pid, owner) != 1) return agent_err_set(AgentError::kNoSuchProcess);
  // Cast to unsigned, a negative level becomes huge, so one test keeps the level in 0..7.
  if (static_cast<unsigned long>(req.level) > 7) return agent_err_set(AgentError::kLevelOutOfRange);
  int type = 0;
  if (req.cid != 0) {
    MlsCategoryEntry m{};
    // A category outside 0..INT32_MAX, or one unknown to the module, is refused as missing.
    if (req.cid < 0 || req.cid > INT32_MAX || _sys_get_mc(&m, static_cast<int>(req.cid)) != 0)
      return agent_err_set(AgentError::kCategoryMissing);
    type = m.type;
  }
  role = process_role_for(owner, static_cast<int>(req.cid), static_cast<int>(req.level), type);
  return 1;
}

// Empty when the length is not positive or the first byte is NUL.
bool payload_empty(const CommandPacket& p) { return p.length <= 0 || p.data[0] == '\0'; }

// Asks the module gate for its state and reads from it whether the module runs.
bool module_is_running() {
  ModuleInfo info{};
  return module_running(module_gate_state(info));
}

}  // namespace

// Checks run in order: empty payload, the three-field syntax, the module running, then the role,
// which needs the process to exist and the category to be known.
int do_set_ps(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "SET_PS";
  if (payload_empty(packet)) return reply_dash(c, kTag, 0, kMsgSetPsRefused, AgentError::kRequestEmpty);
  ProcessLabelRequest req;
  if (!parse_pid_cid_level(payload_text(packet), req))
    return reply_dash(c, kTag, 0, kMsgSetPsRefused, AgentError::kInvalidInquiry);
  if (!module_is_running())
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s. %s.", message_reply(kMsgSetPsRefused),
                         message_reply(msg::kNotRunning));
  int role = 0;
  // compute_process_role has left the agent error in errno.
  if (compute_process_role(req, role) != 1) return reply_dash(c, kTag, 0, kMsgSetPsRefused, AgentError(errno));
  // Category 0 is shown as NULL, without a lookup.
  const std::string category = req.cid == 0 ? "NULL" : category_name(static_cast<int>(req.cid));
  char role_name[8] = {};
  role_code_name(role, role_name);
  const int pid = static_cast<int>(req.pid);
  const int cid = static_cast<int>(req.cid);
  const int level = static_cast<int>(req.level);
  // set_process_label returns 0 on success.
  if (set_process_label(pid, role, level, cid) == 0)
    return reply_done(c, kTag, "Set Security Lable of Process [%d] with [Category=%s(%d), Level=%d, Role State=%s].",
                      pid, category.c_str(), cid, level, role_name);
  agent_log(kTag, LogLevel::Error,
            "Fail to set security lable of process [%d] with [Category=%s(%d), Level=%d, Role State=%s].", pid,
            category.c_str(), cid, level, role_name);
  send_message(c, "%s.", message_text_session(kMsgSetPsFailed));
  return 0;
}

int do_clear_ps(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "CLEAR_PS";
  if (payload_empty(packet)) return reply_dash(c, kTag, 0, kMsgClearPsRefused, AgentError::kRequestEmpty);
  // A number past 32 bits names no process, never the one its cut names.
  const long pid = prefix_int32(payload_text(packet)).value_or(-1);
  if (!module_is_running())
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s. %s.", message_reply(kMsgClearPsRefused),
                         message_reply(msg::kNotRunning));
  uid_t owner = 0;
  // The -1 given when prefix_int32 yields no value falls under pid <= 0, together with 0 and
  // negatives.
  if (pid <= 0 || owner_of(pid, owner) != 1)
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s. %s.", message_reply(kMsgClearPsRefused),
                         agent_error(AgentError::kNoSuchProcess));
  const int p = static_cast<int>(pid);
  // Clearing sets level 0 and category 0 with the role process_role_for gives such a request:
  // kRoleUXR for a root-owned process, kRoleUX otherwise.
  if (set_process_label(p, owner == 0 ? kRoleUXR : kRoleUX, 0, 0) == 0)
    return reply_done(c, kTag, "Security lable is successfully removed from process [%d].", p);
  agent_log(kTag, LogLevel::Error, "Fail to remove security lable from process [%d].", p);
  send_message(c, "%s", message_text_session(kMsgClearPsFailed));
  return 0;
}

}  // namespace kv
