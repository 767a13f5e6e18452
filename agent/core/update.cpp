#include "core/update.h"

#include <fcntl.h>
#include <dirent.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/connacl.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "core/wire.h"
#include "kv/fileutil.h"
#include "kv/pf.h"
#include "kv/seams.h"
#include "kv/textutil.h"

namespace kv {
namespace {

namespace m {
constexpr int kCannotOpen = 10312;
constexpr int kCannotMakeToken = 10313;
constexpr int kCannotVerifyToken = 10314;
constexpr int kTokenFailed = 10315;
constexpr int kNoFileInfo = 10316;
constexpr int kCannotTransfer = 10317;
constexpr int kCannotUpdate = 10319;
constexpr int kNoRequestInfo = 10321;
}  // namespace m

constexpr int kOpeningLinesMax = 64;
constexpr int kFileRequestFields = 9;
constexpr int kUpdateRequestFields = 10;
constexpr int kTargetedUpload = 2000;
constexpr int kRoleSO = 3;
constexpr mode_t kUploadedMode = 0555;
constexpr mode_t kUpdatedMode = 0444;
constexpr int kVersion[3] = {3, 0, 4};

UpdateState g_state;

void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// "%s\n - %s." with a message and an agent error, logged at level.
int refuse(Connection& c, const char* tag, LogLevel level, int title, AgentError why, int result) {
  agent_log(tag, level, "%s - %s.", message_text_en(title), error_text_en(why));
  send_message(c, "%s\n - %s.", message_text_session(title), error_text(why));
  return result;
}

// A fixed text to the console and the log.
int refuse_text(Connection& c, const char* tag, const std::string& text, int result) {
  agent_log(tag, LogLevel::Error, "%s", text.c_str());
  send_message(c, "%s", text.c_str());
  return result;
}

// The request's header, when the payload holds one.
bool header_of(const CommandPacket& packet, UpdtHeader& h) {
  if (packet.length < static_cast<int32_t>(kUpdtHeaderLen)) return false;
  h = updt_header_to_host(
      std::span<const uint8_t, kUpdtHeaderLen>(reinterpret_cast<const uint8_t*>(packet.data.data()), kUpdtHeaderLen));
  return true;
}

// The text after the header: its received bytes, or "" when a NUL inside
// would cut it (every request refuses an empty one).
std::string request_text(const CommandPacket& packet) {
  std::string_view text;
  packet_text(packet, kUpdtHeaderLen, text);
  return std::string(text);
}

// The text after the header, cut at its first newline.
std::string request_line(const CommandPacket& packet) {
  std::string line = request_text(packet);
  const std::size_t nl = line.find('\n');
  if (nl != std::string::npos) line.resize(nl);
  return line;
}

// One RSP of the header and data under id.
int send_updt_reply(Connection& c, int id, const UpdtHeader& h, std::string_view data = {}, int flag = 0) {
  std::string bytes(kUpdtHeaderLen, '\0');
  updt_header_to_net(h, std::span<uint8_t, kUpdtHeaderLen>(reinterpret_cast<uint8_t*>(bytes.data()), kUpdtHeaderLen));
  bytes.append(data);
  return send_rsp(c, id, flag, bytes);
}

// Splits line at '|' into exactly n fields (none more, none fewer).
bool split_fields(const std::string& line, int n, std::vector<std::string>& out) {
  out.clear();
  std::size_t at = 0;
  for (;;) {
    const std::size_t bar = line.find('|', at);
    out.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  return static_cast<int>(out.size()) == n;
}

std::string root_without_slash() {
  std::string root = agent_config().kv_root;
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The directory path, resolved, opened O_DIRECTORY|O_NOFOLLOW when it lies in
// KV_ROOT: every component below the resolved root is opened in turn without
// following a link, so the descriptor is the directory that was checked and
// files are then opened relative to it. -1 with errno (EACCES outside the
// root).
int open_dir_in_root(const std::string& dir) {
  char root[PATH_MAX];
  char real[PATH_MAX];
  if (::realpath(agent_config().kv_root.c_str(), root) == nullptr || ::realpath(dir.c_str(), real) == nullptr)
    return -1;
  const std::string r(root), p(real);
  const bool inside = p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (r == "/" || p[r.size()] == '/'));
  if (!inside) {
    errno = EACCES;
    return -1;
  }
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(r.c_str(), kDirFlags);
  std::size_t at = r.size();
  while (fd >= 0 && at < p.size()) {
    while (at < p.size() && p[at] == '/') ++at;
    const std::size_t end = p.find('/', at);
    const std::string part = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? p.size() : end;
    if (part.empty()) continue;
    // A writer's own temporary is no place to put or fetch a file.
    if (carries_writer_temp_mark(part)) {
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    const int next = ::openat(fd, part.c_str(), kDirFlags);
    UniqueFd done(fd);
    fd = next;
  }
  return fd;
}

// A regular file in the directory dirfd, never through a link and never
// blocking on a FIFO: the descriptor, or -1 with errno (EINVAL for another
// type of file).
int open_file_at(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  UniqueFd fd(keep_regular(::openat(dirfd, name.c_str(), flags | kOpenOwnFile, mode)));
  if (fd.get() < 0) return -1;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

int patch_level() {
  const std::string path = agent_config().kv_root + "/etc/patch_level";
  if (stat_is_regular(path.c_str()) != 1) return 0;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return got ? std::atoi(line) : 0;
}

// Parses the opening lines into the state: 1, or 0 (logged) for a bad
// request.
int parse_opening(const std::string& text) {
  constexpr const char* kTag = "OPEN_UPDT_SESSION";
  if (text.empty() || text.back() != '\n') {
    agent_log(kTag, LogLevel::Debug, "Fail to parse entire request for open update session - Invalid data format.");
    return 0;
  }
  int lines = 0;
  for (char ch : text) lines += ch == '\n' ? 1 : 0;
  if (lines > kOpeningLinesMax) {
    agent_log(kTag, LogLevel::Debug, "Input Data is too numerous.");
    return 0;
  }
  std::size_t at = 0;
  std::vector<std::string> f;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    if (line[0] == '0') {
      if (!split_fields(line, 4, f)) return 0;
      const char* missing = f[1].empty() ? "User Name is empty." : f[2].empty() ? "System Password is empty."
                                                             : f[3].empty() ? "Security Password is empty." : nullptr;
      if (missing != nullptr) {
        agent_log("PARSE_UPDT_UINFO", LogLevel::Error, "%s", missing);
        return 0;
      }
      g_state.user = f[1];
      g_state.sys_password = f[2];
      g_state.sec_password = f[3];
      for (std::string& s : f) wipe(s);
    } else if (line[0] == '1') {
      if (!split_fields(line, 8, f)) return 0;
      g_state.description = f[2].substr(0, 63);
    } else {
      agent_log("PARSE_UPDT_SESSION", LogLevel::Debug, "Unrecognized request data for opening update session.");
    }
  }
  // The answer-once opening only asks for the version: no user line needed.
  return g_state.user.empty() && g_state.state != 4 ? 0 : 1;
}

// The opening: parse, connection rules and authentication (not for an
// answer-once opening), then the version and system lines.
int do_open_updt_session(Connection& c, CommandPacket& packet, const UpdtHeader& h, SessionContext& ctx) {
  constexpr const char* kTag = "OPEN_UPDT_SESSION";
  const int kept = g_state.state;
  reset_update_state();
  g_state.state = kept;
  if (parse_opening(request_text(packet)) != 1)
    return refuse(c, kTag, LogLevel::Debug, m::kCannotOpen, AgentError::kInvalidInquiry, 0);
  g_state.client = ctx.peer;

  if (g_state.state == 1) {
    const std::string user = peer_text(g_state.user);
    if (check_connection_acl(kRoleSO, g_state.user.c_str(), ctx.peer.c_str()) != 1) {
      agent_log(kTag, LogLevel::Notice, "Update request [User=%s, IP=%s] has blocked by ZUV Blocking List.",
                user.c_str(), ctx.peer.c_str());
      send_message(c, "%s [%s/%s] : %s.", message_text_session(msg::kCannotLogin), user.c_str(), ctx.peer.c_str(),
                   error_text(AgentError::kAclDenied));
      return -2;
    }
    // The session writes under the root and runs kvupdate as root: its user
    // proves itself as a console login does.
    LoginRequest req;
    req.peer = ctx.peer;
    req.host = "update";
    req.user = g_state.user;
    req.user_text = user;
    req.os_password = g_state.sys_password;
    req.sec_password = g_state.sec_password;
    wipe(g_state.sys_password);
    wipe(g_state.sec_password);
    const int auth = authenticate_login(c, req);
    agent_state().session_state = 0;
    if (auth != 1) return auth;
    g_state.authenticated = true;
  }

  char line1[256];
  std::snprintf(line1, sizeof line1, "%d|%d|%s|%s|%d.%d.%d|%d|%s|%s\n", 1, agent_state().transport_mode, "Korvandel",
                "", kVersion[0], kVersion[1], kVersion[2], patch_level(), "", "");
  utsname u{};
  const bool named = ::uname(&u) == 0;
  if (!named) agent_log(kTag, LogLevel::Debug, "Fail to get system OS information.");
  char line2[1024];
  std::snprintf(line2, sizeof line2, "%d|%s|%s|%s|%s|%s|%s|%s|%s\n", 2, row_field(agent_config().host_name).c_str(), "",
                named ? u.sysname : "", "", named ? u.release : "", "", "", named ? u.machine : "");
  return send_updt_reply(c, packet.cmd_id, h, std::string(line1) + line2);
}

// The file of a download, opened read-only in its directory: 1 with the
// descriptor in fd, or the refusal's result.
int open_download(Connection& c, const char* tag, bool in_chunks, int& fd) {
  fd = -1;
  std::string dir = g_state.target.empty() ? root_without_slash() + "/update" : g_state.target;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  UniqueFd dirfd(stat_is_directory(dir.c_str()) == 1 ? open_dir_in_root(dir) : -1);
  if (dirfd.get() < 0) {
    return refuse_text(c, tag,
                       std::string(in_chunks ? "Request directory '" : "Requested directory '") + dir +
                           (in_chunks ? "' is not available. Cannot send requested file."
                                      : "' is not available. Cannot send file."),
                       -1);
  }
  if (g_state.file_name.empty()) {
    return refuse_text(c, tag,
                       in_chunks ? "Request file name is not available. Cannot send file."
                                 : "Requested file name is empty. Cannot Request File.",
                       -1);
  }
  errno = EINVAL;
  fd = updt_file_name_ok(g_state.file_name) ? open_file_at(dirfd.get(), g_state.file_name, O_RDONLY) : -1;
  if (fd < 0) {
    return refuse_text(c, tag,
                       errno == ENOENT ? "Requested file '" + g_state.file_name + "' is not exist."
                                       : "Fail to get requested file information '" + g_state.file_name + "'.",
                       -1);
  }
  return 1;
}

// The chunks of a download after its first request (code 18).
int do_request_file(Connection& c, CommandPacket& packet, const UpdtHeader& first) {
  constexpr const char* kTag = "REQUEST_FILE";
  if (g_state.state != 2)
    return refuse(c, kTag, LogLevel::Error, m::kNoRequestInfo, AgentError::kNoFileTransferSession, 0);
  int opened = -1;
  const int found = open_download(c, kTag, true, opened);
  if (found != 1) return found;
  UniqueFd fd(opened);
  if (first.count == 0) return send_updt_reply(c, packet.cmd_id, first);
  if (first.index != 1) {
    return refuse_text(c, kTag, "Request Index '" + std::to_string(first.index) + "' is invalid. Cannot Request File.",
                       -1);
  }
  g_state.transfer_state = 1;
  // The console counts on the chunks of the file whose count it was given:
  // a file that has another count now (replaced or grown since) would reach
  // it torn, its last chunk taken for its end.
  struct stat st {};
  const uint64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t total = (size + kUpdtChunk - 1) / kUpdtChunk;

  UpdtHeader h = first;
  uint64_t reached = 0;  // bytes sent so far from the start
  std::string chunk(kUpdtChunk, '\0');
  for (;;) {
    const uint64_t start = static_cast<uint64_t>(h.index - 1) * kUpdtChunk;
    const bool last = h.index == h.count;
    const std::size_t want = last && start < size ? static_cast<std::size_t>(size - start) : kUpdtChunk;
    const ssize_t n = h.count == total ? ::pread(fd.get(), chunk.data(), kUpdtChunk, static_cast<off_t>(start)) : -1;
    if (n < 0 || static_cast<std::size_t>(n) != want) {
      agent_log(kTag, LogLevel::Error, "Fail to read requested file '%s' [%u/%u].", g_state.file_name.c_str(),
                h.index, h.count);
      send_message(c, "Fail to read requested file '%s' [%u/%u].", g_state.file_name.c_str(), h.index, h.count);
      return -1;
    }
    if (send_updt_reply(c, packet.cmd_id, h, std::string_view(chunk.data(), static_cast<std::size_t>(n)),
                        last ? 0 : 1) != 1) {
      agent_log(kTag, LogLevel::Error, "Fail to send RSP data for file transfering. Stop download request file.");
      return 0;
    }
    reached = std::max<uint64_t>(reached, start + static_cast<uint64_t>(n));
    if (last) {
      g_state.transfer_state = 2;
      return 1;
    }

    const int r = read_cmd(c, packet);
    if (r != 1) {
      send_message(c, "Fail to read request file information header.");
      return r < 0 ? r : 0;
    }
    if (packet.cmd_id != kCmdFileTransfer) {
      agent_log(kTag, LogLevel::Debug, "Unexpected Command ID is received. [CID = %d].", packet.cmd_id);
      send_message(c, "Fail to read requested file information - Unexpected command is received.");
      return 0;
    }
    if (!header_of(packet, h) || (h.code != kRequestFile && h.code != kDownloadEnd)) {
      send_message(c, "Fail to read upload file for updating - Unexpected code is received.");
      return 0;
    }
    if (h.code == kDownloadEnd) {
      send_updt_reply(c, packet.cmd_id, h);
      return 0;
    }
    // Chunks count from 1; one may be asked for again, none skipped.
    if (h.index == 0 || static_cast<uint64_t>(h.index - 1) * kUpdtChunk > reached) {
      agent_log(kTag, LogLevel::Error, "Requested index '%u' is invalid. Cannot send requested file '%s'.", h.index,
                g_state.file_name.c_str());
      send_message(c, "Request Index '%u' is invalid. Cannot send requested file.", h.index);
      return -1;
    }
  }
}

// A refused file request leaves no name or place behind: what follows it
// is refused until a request is accepted.
void forget_file_request() {
  g_state.file_name.clear();
  g_state.target.clear();
  g_state.mode = 0;
  g_state.file_refused = true;
}

// All of data written to fd (a write cut short goes on where it stopped).
bool write_whole(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// The file now at name in dir when it is the one staged (content): held
// open, or -1 when another file took the name meanwhile. The staged file
// itself is renamed into place; where it was copied there instead, the
// file there must hold the same bytes.
int installed_as(int dir, const std::string& name, int content) {
  UniqueFd now(open_file_at(dir, name, O_RDONLY));
  struct stat a {}, b {};
  if (now.get() < 0 || ::fstat(now.get(), &a) != 0 || ::fstat(content, &b) != 0) return -1;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return now.release();
  std::vector<uint8_t> x, y;
  if (pf_read_all(now.get(), x) != 0 || pf_read_all(content, y) != 0 || x != y) return -1;
  return now.release();
}

// The name the agent makes for a nameless upload, "update_<seconds>.tar",
// claimed in one step (an empty file made O_EXCL), with "_<n>" before the
// ".tar" when another upload of that second has it: two uploads never
// share it. Until the upload is installed over it the empty file is only a
// claim, removed when the upload gives up (if it is still that file).
class ClaimedName {
 public:
  ClaimedName() = default;
  ClaimedName(const ClaimedName&) = delete;
  ClaimedName& operator=(const ClaimedName&) = delete;
  ~ClaimedName() {
    if (dir_ < 0 || kept_) return;
    struct stat now {};
    if (::fstatat(dir_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dev_ && now.st_ino == ino_)
      ::unlinkat(dir_, name_.c_str(), 0);
  }
  // The claimed name, or "" with errno.
  std::string take(int dir) {
    constexpr int kTries = 1000;
    const long now = static_cast<long>(std::time(nullptr));
    for (int n = 0; n < kTries; ++n) {
      char name[64];
      if (n == 0)
        std::snprintf(name, sizeof name, "%s_%ld.%s", "update", now, "tar");
      else
        std::snprintf(name, sizeof name, "%s_%ld_%d.%s", "update", now, n, "tar");
      UniqueFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0 && errno == EEXIST) continue;
      struct stat st {};
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return {};
      dir_ = dir;
      name_ = name;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      return name_;
    }
    errno = EEXIST;
    return {};
  }
  // The upload took the name: the claim is over.
  void keep() { kept_ = true; }

 private:
  int dir_ = -1;  // borrowed; outlived by its owner
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool kept_ = false;
};

// The upload that begins with packet (code 2).
int do_upload(Connection& c, CommandPacket& packet, UpdtHeader h) {
  constexpr const char* kTag = "UPLOAD_FILE";
  if (g_state.state != 2)
    return refuse(c, kTag, LogLevel::Error, m::kCannotTransfer, AgentError::kNoUpdateSession, 0);
  if (g_state.file_refused)
    return refuse(c, kTag, LogLevel::Error, m::kCannotTransfer, AgentError::kInvalidInquiry, 0);
  if (agent_config().kv_root.empty())
    return refuse(c, kTag, LogLevel::Error, m::kCannotTransfer, AgentError::kNoRootDir, -1);
  const std::string update_dir = root_without_slash() + "/update";
  struct stat st {};
  if (::lstat(update_dir.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(update_dir.c_str(), 0700) != 0)
      return refuse_text(c, kTag,
                         "Update directory '" + update_dir + "' is not exist and fail to create update directory.", -1);
  } else if (!S_ISDIR(st.st_mode)) {
    return refuse_text(c, kTag, "Update directory '" + update_dir + "' is not available. Cannot update Korvandel.",
                       -1);
  }
  // Every upload is staged beside the file it is for (a live file
  // elsewhere in the installation with request 2000 and a target, else the
  // update directory's file) and takes its place whole only on the end
  // code: another console's unfinished upload of the same name is never
  // there to be copied or applied, and a kill leaves the old file.
  const bool live = g_state.request_number == kTargetedUpload && !g_state.target.empty();
  const std::string dir = live ? g_state.target : update_dir;
  g_state.uploaded.reset();
  // Written in the directory that was checked, never through a link.
  const bool nameless = g_state.file_name.empty();
  UniqueFd dirfd(nameless || updt_file_name_ok(g_state.file_name) ? open_dir_in_root(dir) : -1);
  ClaimedName claim;
  if (nameless && dirfd.get() >= 0) {
    g_state.file_name = claim.take(dirfd.get());
    if (g_state.file_name.empty()) dirfd.reset();
  }
  const std::string path = dir + "/" + g_state.file_name;
  StagedFile staged;
  bool opened = false;
  if (dirfd.get() >= 0) {
    // Only a regular file (or none) is replaced.
    struct stat now {};
    const bool other = ::fstatat(dirfd.get(), g_state.file_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                       !S_ISREG(now.st_mode);
    opened = !other && staged.open(dirfd.get(), g_state.file_name) == 0;
  }
  if (!opened) return refuse_text(c, kTag, "Fail to create file '" + path + "' for uploading.", -1);
  g_state.transfer_state = 1;

  // A chunk that could not be written is not there: the content after it
  // would be torn, so the staged file is given up at once and no chunk
  // after it (and no end code) makes it whole again.
  bool failed = false;
  bool first = true;
  for (;;) {
    if (h.code == kUploadEnd) {
      if (failed) {
        agent_log(kTag, LogLevel::Error, "File '%s' is uploaded incompletely.", g_state.file_name.c_str());
        send_message(c, "Fail to write upload file for updating - File '%s' is uploaded incompletely.",
                     g_state.file_name.c_str());
        return 0;
      }
      // In place whole before the end is answered: a failure is never
      // answered as success.
      UniqueFd mine(::fcntl(staged.fd(), F_DUPFD_CLOEXEC, 0));  // the file installed, across its rename
      if (mine.get() < 0 || staged.commit(kUploadedMode) != 0)
        return refuse_text(c, kTag, "Upload File Permission Error.", -1);
      claim.keep();
      if (!live) g_state.uploaded = std::make_shared<const UniqueFd>(installed_as(dirfd.get(), g_state.file_name, mine.get()));
      g_state.transfer_state = 2;
      agent_log(kTag, LogLevel::Info, "File '%s' is successfully uploaded.", g_state.file_name.c_str());
      return send_updt_reply(c, packet.cmd_id, h) == 1 ? 1 : -2;
    }
    const std::size_t len = static_cast<std::size_t>(packet.length) - kUpdtHeaderLen;
    if (!failed && !write_whole(staged.fd(), packet.data.data() + kUpdtHeaderLen, len)) {
      failed = true;
      staged.abandon();
      agent_log(kTag, LogLevel::Error, "Fail to write upload file '%s': %s.", g_state.file_name.c_str(),
                std::strerror(errno));
    }
    if (failed) h.count = kUpdtWriteFailed;
    seam_kill_point();  // a test may stop the upload after any chunk
    if (send_updt_reply(c, packet.cmd_id, h) != 1) {
      agent_log(kTag, LogLevel::Error, "%s",
                first ? "Fail to send RSP(ACK) data for file transfering. Stop file uploading."
                      : "Fail to send RSP(ACK) data for file transfering. Stop upload update file.");
      return -2;
    }
    first = false;
    if (packet.flag != 1) break;

    const int r = read_cmd(c, packet);
    if (r != 1) {
      agent_log(kTag, LogLevel::Error, "Fail to read data from client - file uploading '%s' is cancelled.",
                g_state.file_name.c_str());
      send_message(c, "Fail to read upload file for updating.");
      return r < 0 ? r : 0;
    }
    if (packet.cmd_id != kCmdFileTransfer || !header_of(packet, h)) {
      send_message(c, "Fail to read upload file for updating - Unexpected command is received.");
      return 0;
    }
    if (h.code != kUploadFile && h.code != kUploadEnd) {
      agent_log(kTag, LogLevel::Debug, "Unexpected command is received. [Code = 0x%x (%d)]", h.code, h.code);
      send_message(c, "Fail to read upload file for updating - Unexpected code is received.");
      return 0;
    }
  }
  // The last chunk said no more comes, without the end code: the file
  // stays as it was.
  agent_log(kTag, LogLevel::Error, "File '%s' is uploaded incompletely.", g_state.file_name.c_str());
  return 1;
}

// Whether fd is the file this session's last complete upload installed in
// the update directory.
bool is_own_upload(int fd) {
  if (!g_state.uploaded || g_state.uploaded->get() < 0) return false;
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstat(g_state.uploaded->get(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// "%s - ..." in the log and "%s\n - ..." to the console, under message 10319.
int update_failed(Connection& c, const std::string& reason) {
  agent_log("UPDATE_FILE", LogLevel::Error, "%s - %s", message_text_en(m::kCannotUpdate), reason.c_str());
  send_message(c, "%s\n - %s", message_text_session(m::kCannotUpdate), reason.c_str());
  return -2;
}

}  // namespace

UpdtHeader updt_header_to_host(std::span<const uint8_t, kUpdtHeaderLen> in) {
  auto be16 = [&](std::size_t at) { return static_cast<uint16_t>(in[at] << 8 | in[at + 1]); };
  auto be32 = [&](std::size_t at) {
    return static_cast<uint32_t>(in[at]) << 24 | static_cast<uint32_t>(in[at + 1]) << 16 |
           static_cast<uint32_t>(in[at + 2]) << 8 | static_cast<uint32_t>(in[at + 3]);
  };
  return {be16(0), be16(2), be32(4), be32(8), be32(12)};
}

void updt_header_to_net(const UpdtHeader& h, std::span<uint8_t, kUpdtHeaderLen> out) {
  auto put16 = [&](std::size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
  };
  auto put32 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put16(0, h.reserved);
  put16(2, h.code);
  put32(4, h.index);
  put32(8, h.count);
  put32(12, h.spare);
}

UpdateState& update_state() { return g_state; }

void reset_update_state() {
  wipe(g_state.sys_password);
  wipe(g_state.sec_password);
  wipe(g_state.token);
  g_state = UpdateState{};
}

bool updt_file_name_ok(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

int parse_updt_file_request(const char* line, UpdateState& st, int fields) {
  std::vector<std::string> f;
  if (line == nullptr || !split_fields(line, fields, f)) return 0;
  if (f[0].empty()) return -1;
  // A number past 32 bits is refused, never taken for its cut.
  const std::optional<int32_t> number = prefix_int32(f[0]);
  if (!number) return 0;
  std::optional<int32_t> mode;
  if (fields == kFileRequestFields && !f[8].empty()) {
    mode = prefix_int32(f[8]);
    if (!mode) return 0;
  }
  st.request_number = *number;
  if (fields != kFileRequestFields) return 1;
  if (!f[1].empty() && !updt_file_name_ok(f[1])) return 0;
  if (!f[1].empty()) st.file_name = f[1];
  if (!f[7].empty()) st.target = f[7];
  if (mode) st.mode = *mode;
  return 1;
}

int do_ctrl_updt_session(Connection& c, CommandPacket& packet, SessionContext& ctx) {
  constexpr const char* kTag = "CTRL_UPDT_SESSION";
  UpdtHeader h{};
  if (!header_of(packet, h) || (h.code != kUpdtOpenOnce && h.code != kUpdtOpen && h.code != kUpdtClose))
    return refuse(c, kTag, LogLevel::Error, m::kCannotOpen, AgentError::kBadRequestFormat, -1);
  if (h.code == kUpdtClose) {
    reset_update_state();
    agent_log(kTag, LogLevel::Info, "Korvandel update session has closed.");
    return -3;
  }
  if (h.code == kUpdtOpenOnce) {
    g_state.state = 4;
    do_open_updt_session(c, packet, h, ctx);
    return -3;
  }
  g_state.state = 1;
  return do_open_updt_session(c, packet, h, ctx);
}

int do_ctrl_updt_auth(Connection& c, CommandPacket& packet, SessionContext& ctx) {
  UpdtHeader h{};
  if (!header_of(packet, h) || (h.code != kReqAuthToken && h.code != kVrfyAuthToken))
    return refuse(c, "CTRL_UPDT_AUTH", LogLevel::Error, m::kCannotOpen, AgentError::kBadRequestFormat, -1);
  std::vector<std::string> f;
  if (h.code == kReqAuthToken) {
    constexpr const char* kTag = "REQ_AUTH_TOKEN";
    if (g_state.state != 1)
      return refuse(c, kTag, LogLevel::Error, m::kCannotMakeToken, AgentError::kTokenRequestInvalid, 0);
    if (!split_fields(request_line(packet), 2, f))
      return refuse(c, kTag, LogLevel::Debug, m::kCannotMakeToken, AgentError::kInvalidInquiry, 0);
    char token[64];
    random_token(token);
    g_state.token = token;
    ::explicit_bzero(token, sizeof token);
    return send_updt_reply(c, packet.cmd_id, h, g_state.token + "||\n");
  }
  constexpr const char* kTag = "VRFY_AUTH_TOKEN";
  if (g_state.state != 1)
    return refuse(c, kTag, LogLevel::Error, m::kCannotVerifyToken, AgentError::kTokenRequestInvalid, 0);
  if (!split_fields(request_line(packet), 3, f))
    return refuse(c, kTag, LogLevel::Debug, m::kCannotVerifyToken, AgentError::kInvalidInquiry, 0);
  if (f[0].empty()) return refuse(c, kTag, LogLevel::Debug, m::kTokenFailed, AgentError::kInvalidToken, 0);
  if (g_state.token.empty() || f[0].size() != g_state.token.size() ||
      CRYPTO_memcmp(f[0].data(), g_state.token.data(), f[0].size()) != 0)
    return refuse(c, kTag, LogLevel::Debug, m::kCannotVerifyToken, AgentError::kInvalidInquiry, 0);
  g_state.state = 2;
  agent_log(kTag, LogLevel::Info, "Korvandel update session has established. [User=%s / IP=%s]",
            peer_text(g_state.user).c_str(), g_state.client.c_str());
  (void)ctx;
  send_fin(c);
  return 1;
}

int do_ctrl_file_transfer(Connection& c, CommandPacket& packet, SessionContext&) {
  UpdtHeader h{};
  if (!header_of(packet, h))
    return refuse(c, "CTRL_FILE_TRANSFER", LogLevel::Error, m::kCannotTransfer, AgentError::kBadRequestFormat, -1);
  switch (h.code) {
    case kNotifyFilename: {
      g_state.state = 2;
      if (parse_updt_file_request(request_line(packet).c_str(), g_state, kFileRequestFields) != 1) {
        forget_file_request();
        return refuse(c, "NOTIFY_FILENAME", LogLevel::Debug, m::kNoFileInfo, AgentError::kInvalidInquiry, 0);
      }
      g_state.file_refused = false;
      send_fin(c);
      return 1;
    }
    case kUploadFile:
      return do_upload(c, packet, h);
    case kDownloadName: {
      constexpr const char* kTag = "REQUEST_FILE";
      g_state.state = 2;
      if (parse_updt_file_request(request_line(packet).c_str(), g_state, kFileRequestFields) != 1) {
        forget_file_request();
        return refuse(c, kTag, LogLevel::Debug, m::kNoRequestInfo, AgentError::kInvalidInquiry, 0);
      }
      g_state.file_refused = false;
      if (agent_config().kv_root.empty())
        return refuse(c, kTag, LogLevel::Error, m::kNoRequestInfo, AgentError::kNoRootDir, -1);
      int opened = -1;
      const int found = open_download(c, kTag, false, opened);
      if (found != 1) return found;
      UniqueFd fd(opened);
      struct stat st {};
      ::fstat(fd.get(), &st);
      h.count = static_cast<uint32_t>((static_cast<uint64_t>(st.st_size) + kUpdtChunk - 1) / kUpdtChunk);
      if (send_updt_reply(c, packet.cmd_id, h) != 1) {
        agent_log(kTag, LogLevel::Error,
                  "Fail to send RSP(ACK) data for file transfering. Stop download request file.");
        return 0;
      }
      return 1;
    }
    case kRequestFile: {
      const int r = do_request_file(c, packet, h);
      // A further transfer needs a new file request; the session's user
      // stays proved.
      const bool authenticated = g_state.authenticated;
      const std::string client = g_state.client;
      reset_update_state();
      g_state.authenticated = authenticated;
      g_state.client = client;
      return r;
    }
    default:
      return refuse(c, "CTRL_FILE_TRANSFER", LogLevel::Error, m::kCannotTransfer, AgentError::kBadRequestFormat, -1);
  }
}

int do_ctrl_update_file(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "UPDATE_FILE";
  UpdtHeader h{};
  if (!header_of(packet, h) || h.code != kUpdateFileCode)
    return refuse(c, "CTRL_UPDATE_FILE", LogLevel::Error, m::kCannotUpdate, AgentError::kBadRequestFormat, -1);
  if (g_state.state != 2) return refuse(c, kTag, LogLevel::Error, m::kCannotUpdate, AgentError::kNoUpdateSession, -2);
  if (g_state.transfer_state != 2) {
    agent_log(kTag, LogLevel::Error, "%s - File '%s' is uploaded incompletely.", message_text_en(m::kCannotUpdate),
              g_state.file_name.c_str());
    send_message(c, "%s\n - File '%s' iss uploaded incompletely.", message_text_session(m::kCannotUpdate),
                 g_state.file_name.c_str());
    return -2;
  }
  UpdateState scratch;
  if (parse_updt_file_request(request_line(packet).c_str(), scratch, kUpdateRequestFields) != 1)
    return refuse(c, kTag, LogLevel::Debug, m::kCannotUpdate, AgentError::kInvalidInquiry, -2);
  if (agent_config().kv_root.empty())
    return refuse(c, kTag, LogLevel::Error, m::kCannotUpdate, AgentError::kNoRootDir, -2);

  const std::string root = root_without_slash();
  const std::string source = root + "/update/" + g_state.file_name;
  UniqueFd update_dir(open_dir_in_root(root + "/update"));
  errno = EINVAL;
  UniqueFd src(update_dir.get() >= 0 && updt_file_name_ok(g_state.file_name)
                   ? open_file_at(update_dir.get(), g_state.file_name, O_RDONLY)
                   : -1);
  if (src.get() < 0) {
    return update_failed(c, errno == ENOENT ? "File '" + source + "' is not exist."
                                            : "Cannot access to file '" + source + "'.");
  }
  // Only what this session itself uploaded, whole: another console may have
  // put its own upload under the name since.
  if (!is_own_upload(src.get()))
    return update_failed(c, "File '" + source + "' is not the one this session uploaded.");

  if (!g_state.target.empty()) {
    std::string dest = root + "/" + g_state.target;
    if (dest.back() == '/') dest += g_state.file_name;
    if (stat_is_directory(dest.c_str()) == 1) dest += "/" + g_state.file_name;
    const std::size_t slash = dest.rfind('/');
    const std::string dir = dest.substr(0, slash), name = dest.substr(slash + 1);
    UniqueFd dest_dir(updt_file_name_ok(name) ? open_dir_in_root(dir) : -1);
    if (dest_dir.get() < 0) return update_failed(c, "Target file '" + dest + "' is not a regular file.");
    // Only a regular file (or none) is replaced, never a link's target.
    struct stat now {};
    if (::fstatat(dest_dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(now.st_mode))
      return update_failed(c, "Target file '" + dest + "' is not a regular file.");
    // The source is never written in place (an upload takes its name by a
    // rename), and the target is replaced by a rename too, so a full disk
    // or a kill leaves it old or new whole.
    const mode_t mode = g_state.mode != 0 ? static_cast<mode_t>(g_state.mode) & 07777 : kUpdatedMode;
    std::vector<uint8_t> content;
    StagedFile staged;
    bool copied = pf_read_all(src.get(), content) == 0 && staged.open(dest_dir.get(), name) == 0;
    for (std::size_t at = 0; copied && at < content.size();) {
      const ssize_t n = ::write(staged.fd(), content.data() + at, content.size() - at);
      if (n < 0 && errno == EINTR) continue;
      copied = n > 0;
      if (copied) at += static_cast<std::size_t>(n);
    }
    copied = copied && staged.commit(mode) == 0;
    staged.abandon();
    if (!copied) return update_failed(c, "Fail to copy '" + g_state.file_name + "' to '" + dest + "'.");
    agent_log(kTag, LogLevel::Info, "File '%s' is successfully updated.", dest.c_str());
    send_fin(c);
    return -3;
  }

  const std::string program = root + "/sbin/kvupdate";
  if (stat_is_regular(program.c_str()) != 1) {
    return update_failed(c, errno == ENOENT ? "Update command '" + program + "' is not exist."
                                            : "Cannot access update command '" + program + "'.");
  }
  // It is given the upload's own path. It may stop and replace the agent
  // itself, or hand that to a job of its own: nothing of the agent ends it
  // or what it starts. The console is answered by its exit, or at the
  // standard deadline while it goes on.
  const int r = run_tool_unended(std::vector<std::string>{program, source});
  if (r == 1 || r == 2) {
    agent_log(kTag, LogLevel::Info, "Korvandel update command is successfully started [Update File = %s].",
              g_state.file_name.c_str());
    send_fin(c);
    return -3;
  }
  agent_log(kTag, LogLevel::Error, "Fail to start Korvandel update command.");
  send_message(c, "Fail to run update command.");
  return -2;
}

int run_updt_session_loop(Connection& c, SessionContext& ctx) {
  auto packet = std::make_unique<CommandPacket>();
  for (;;) {
    int r = read_cmd(c, *packet);
    if (r != 1) return r;
    switch (packet->cmd_id) {
      case kCmdUpdtSession:
        r = do_ctrl_updt_session(c, *packet, ctx);
        break;
      case kCmdUpdtAuth:
        r = do_ctrl_updt_auth(c, *packet, ctx);
        break;
      case kCmdFileTransfer:
      case kCmdUpdateFile:
        // Nothing moves before the opening's user has proved itself.
        if (!g_state.authenticated) {
          r = refuse(c, "CTRL_FILE_TRANSFER", LogLevel::Notice, m::kCannotTransfer, AgentError::kNoUpdateSession, 0);
          break;
        }
        r = packet->cmd_id == kCmdFileTransfer ? do_ctrl_file_transfer(c, *packet, ctx)
                                               : do_ctrl_update_file(c, *packet, ctx);
        break;
      default:
        answer_unknown_command(c, packet->cmd_id);
        r = 0;
    }
    if (r == -2 || r == -3) return r;
  }
}

}  // namespace kv
