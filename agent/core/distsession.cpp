#include "core/distsession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agentinfo.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/auth.h"
#include "core/connacl.h"
#include "core/features.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "core/toolrun.h"
#include "core/wire.h"
#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/euckr.h"
#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/seams.h"
#include "kv/spw.h"
#include "kv/textutil.h"

namespace kv {

namespace {

constexpr int kMsgModuleNotLoaded = 10063;
constexpr int kMsgGetCatFailed = 10035;
constexpr int kMsgSaveCatTitle = 10253;
constexpr int kMsgSaveCatFailed = 10254;
constexpr int kMsgInitCatFailed = 10256;
constexpr int kMsgGetMuFailed = 10027;
constexpr int kMsgSaveMuTitle = 10257;
constexpr int kMsgSaveMuFailed = 10258;

// Who distributes, for the session's log lines.
struct DistDescriptor {
  std::string console_user, console_address, console_host, security_user, base_address, base_host;
};
DistDescriptor g_dist;

template <std::size_t N>
std::string field(const char (&f)[N]) {
  return std::string(f, ::strnlen(f, N - 1));
}

// Empty for a payload a NUL would cut: refused like an empty one.
std::string_view payload_of(const CommandPacket& p) {
  std::string_view text;
  packet_text(p, text);
  return text;
}

bool same_token(std::string_view got, const char* token, std::size_t len) {
  if (got.size() != len) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < len; ++i) diff |= static_cast<unsigned char>(got[i] ^ token[i]);
  return diff == 0;
}

// A decimal integer field (optional '-'), nothing else, within 32 bits: a
// record's fields hold it as sent, never cut.
bool int_field(std::string_view v, long& out) {
  const std::optional<int32_t> n = whole_int32(v);
  if (n) out = *n;
  return n.has_value();
}

std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = line.find(sep);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

// "%s\n - %s." with a message and an agent error; logged "%s - %s.".
int refuse(Connection& c, const char* tag, LogLevel level, int title, int error, bool period = true) {
  agent_log(tag, level, "%s - %s.", message_text_en(title), error_text_en(AgentCode(error)));
  if (period)
    send_message(c, "%s\n - %s.", message_text_session(title), error_text(AgentCode(error)));
  else
    send_message(c, "%s\n - %s", message_text_session(title), error_text(AgentCode(error)));
  return 0;
}

std::string chain_text(const MlsCategoryEntry& m) {
  std::string s;
  const int depth = std::min<int>(std::max<int>(m.depth, 0), kCategoryMaxDepth);
  for (int i = 0; i <= depth; ++i) {
    if (i > 0) s += '-';
    s += std::to_string(m.chain[i]);
  }
  return s;
}

// One category line into rec; false when a check fails.
bool parse_category_line(std::string_view line, MlsCategoryEntry& rec) {
  const auto f = split(line, '|');
  if (f.size() != 6) return false;
  long id = 0, type = 0, depth = 0;
  if (!int_field(f[0], id) || id < 0 || id > kCategoryLast) return false;
  if (f[1].empty() || f[1].size() > 32) return false;
  if (!int_field(f[2], type) || type < 0 || type > 3) return false;
  if (!int_field(f[3], depth) || depth < 0 || depth > kCategoryMaxDepth) return false;
  rec = MlsCategoryEntry{};
  rec.cid = static_cast<int32_t>(id);
  rec.type = static_cast<uint8_t>(type);
  rec.depth = static_cast<int8_t>(depth);
  std::memcpy(rec.name, f[1].data(), f[1].size());
  if (depth == 0) {
    rec.chain[0] = static_cast<uint8_t>(id);
    return true;
  }
  const auto chain = split(f[4], '-');
  if (chain.size() != static_cast<std::size_t>(depth) + 1) {
    agent_log("PARSE_MLS_CAT", LogLevel::Debug, "Fail to parse Category Chain for [%s (%ld)].",
              peer_text(f[1]).c_str(), id);
    return false;
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    long v = 0;
    if (!int_field(chain[i], v) || v < 0 || v > kCategoryLast) return false;
    rec.chain[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// The module state for a whole-list read: 0 or 1, else -1 after the
// "%s. %s." refusal of title and message 10063.
int list_gate(Connection& c, const char* tag, int title) {
  ModuleInfo info{};
  const int state = kmod_get_info(&info) == 0 ? info.state : 2;
  if (state == 0 || state == 1) return state;
  agent_log(tag, LogLevel::Debug, "%s. %s.", message_text_en(title), message_text_en(kMsgModuleNotLoaded));
  send_message(c, "%s. %s.", message_text_session(title), message_text_session(kMsgModuleNotLoaded));
  return -1;
}

int list_read_failure(Connection& c, const char* tag, int title) {
  const int code = errno;
  agent_log(tag, LogLevel::Debug, "%s : %s.", message_text_en(title), errtab_text(code, 1));
  send_message(c, "%s : %s.", message_text_session(title), errtab_text(code, session_language()));
  return -1;
}

// Lines of a whole-list read, then FIN; the done line after a full send.
int send_list_lines(Connection& c, int id, const char* tag, int title, const std::vector<std::string>& lines,
                    const char* done) {
  ReplyStream reply(c, id, {.stop_ends = false, .ack_text_period = false});
  int r = 1;
  for (const std::string& line : lines)
    if ((r = reply.add(line)) != 1) break;
  if (r == 1) r = reply.finish();
  if (r == 1) agent_log(tag, LogLevel::Debug, "%s", done);
  if (r == 0) agent_log(tag, LogLevel::Debug, "%s.", message_text_en(title));
  return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

// Status texts of a refused security-user entry.
const char* mls_user_error_text(int code, int language) {
  if (code > 10000) return language == 1 ? error_text_en(AgentCode(code)) : error_text(AgentCode(code));
  struct Row {
    int code;
    const char* en;
    const char* ko;
  };
  static constexpr Row kRows[] = {
      {2, "User is not exist", "사용자 계정이 없음"},
      {3, "Category is not exist", "보안 그룹이 없음"},
      {4, "Invalid security level", "보안 등급 오류"},
      {5, "User name or uid is empty", "보안 사용자 명 또는 UID 가 없음"},
      {0, "Unknown Error", "알 수 없는 에러"},
  };
  const Row* r = kRows;
  while (r->code != 0 && r->code != code) ++r;
  return language == 2 ? euckr_text(r->ko) : r->en;
}

// "<kvpasswd's directory>/.kvpasswd_rebuild": a user list change is under
// way from before it stores the users until kvpasswd is rebuilt from them.
// The change holds the users' write lock while it runs: a mark found with
// that lock free is a killed change's.
constexpr const char* kRebuildMark = ".kvpasswd_rebuild";

// kvpasswd's directory, opened without following a link; -1 with errno.
int password_db_dir() {
  if (spw_init_paths() != 1) return -1;
  const std::string path = spw_db_path();
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool rebuild_pending() {
  const UniqueFd dir(password_db_dir());
  struct stat st {};
  return dir.get() >= 0 && ::fstatat(dir.get(), kRebuildMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The mark made, or a killed change's found (made says which): true.
bool mark_rebuild_pending(bool* made) {
  *made = false;
  const UniqueFd dir(password_db_dir());
  if (dir.get() < 0 || clear_non_regular(dir.get(), kRebuildMark) != 0) return false;
  const UniqueFd fd(keep_regular(
      ::openat(dir.get(), kRebuildMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)));
  if (fd.get() < 0) return errno == EEXIST && rebuild_pending();
  if (::fsync(dir.get()) != 0) {
    ErrnoGuard keep;
    ::unlinkat(dir.get(), kRebuildMark, 0);
    return false;
  }
  *made = true;
  return true;
}

void clear_rebuild_mark() {
  const UniqueFd dir(password_db_dir());
  if (dir.get() >= 0) ::unlinkat(dir.get(), kRebuildMark, 0);
}

// The security users of mls_user, read whole; false when it cannot be read.
bool read_stored_users(std::vector<MlsUserEntry>& users) {
  users.clear();
  bool ok = mudb_iter_begin() == 1;
  if (!ok) {
    // No file, or one shorter than a record: no users stored.
    struct stat st {};
    ok = ::stat(mls_user_path(), &st) != 0 ? errno == ENOENT : st.st_size < static_cast<off_t>(sizeof(MlsUserEntry));
  }
  while (ok)
    if (MlsUserEntry* u = mudb_iter_next())
      users.push_back(*u);
    else
      break;
  mudb_iter_end();
  return ok;
}

// A record under the name of a user a change stores anew is a removed
// user's (a purge keeps them): it goes before the users are stored, so a
// rebuild by name after a kill gives the new user a fresh one. taken holds
// what went, for a refused change to put back; false when a record cannot
// be read or removed.
bool take_left_records(const std::vector<MlsUserEntry>& recs, const std::vector<MlsUserEntry>& before,
                       std::vector<SecPasswdEntry>& taken) {
  const PfListLock lock(spw_db_path());
  if (!lock.held()) return false;
  for (const MlsUserEntry& u : recs) {
    if (u.role < kMuRoleMU || u.role > kMuRoleSO ||
        std::any_of(before.begin(), before.end(), [&](const MlsUserEntry& p) {
          return p.uid == u.uid && ::strncmp(p.name, u.name, sizeof p.name) == 0;
        }))
      continue;
    errno = 0;
    const SecPasswdEntry* r = spw_find(u.name);
    if (r == nullptr) {
      if (errno == 0 || errno == ENOENT) continue;
      return false;
    }
    const SecPasswdEntry left = *r;
    if (spw_delete(left.name) != 1) return false;
    taken.push_back(left);
  }
  return true;
}

// The records take_left_records took, back while no record has the name.
void put_back_records(const std::vector<SecPasswdEntry>& taken) {
  if (taken.empty()) return;
  ErrnoGuard keep;
  const PfListLock lock(spw_db_path());
  for (const SecPasswdEntry& r : taken) {
    errno = 0;
    const bool none = lock.held() && spw_find(r.name) == nullptr && (errno == 0 || errno == ENOENT);
    if (!none || spw_append(&r) != 1)
      agent_log("SYNC_KVPWD", LogLevel::Error, "The security password record of %s is not put back.",
                peer_text(std::string_view(r.name, ::strnlen(r.name, sizeof r.name))).c_str());
  }
}

// The security-password database again from mls_user: each security user
// keeps the record under its name (of those stored before the change, when
// previous names them), any other gets a fresh one that must set its
// password, and the records of everyone else go. True once the new
// database is installed. The caller holds the users' write lock.
bool sync_security_passwords(const std::vector<MlsUserEntry>* previous) {
  if (spw_init_paths() != 1 || mls_init_paths() != 1) return false;
  const PfListLock lock(spw_db_path());
  if (!lock.held()) {
    agent_log("SYNC_KVPWD", LogLevel::Error, "Korvandel Security Password DB is not updated: it is in use. [errno = %d]",
              errno);
    return false;
  }
  // The records kept, read once and whole. A database that cannot be read
  // (but is there, not empty) is left as it is: rebuilt from nothing, every
  // user would lose the password stored in it.
  std::vector<SecPasswdEntry> have;
  if (spw_load() == 1) {
    while (const SecPasswdEntry* r = spw_next_record()) have.push_back(*r);
    spw_close();
  } else {
    const int e = errno;
    spw_close();
    struct stat st {};
    if (e != ENOENT && !(::stat(spw_db_path(), &st) == 0 && st.st_size == 0)) {
      agent_log("SYNC_KVPWD", LogLevel::Error,
                "Korvandel Security Password DB is not updated: it cannot be read. [errno = %d]", e);
      return false;
    }
  }
  std::vector<MlsUserEntry> users;
  if (!read_stored_users(users)) return false;
  std::string temp;
  const int fd = spw_open_temp(temp);
  if (fd < 0) return false;
  bool ok = true;
  for (MlsUserEntry& u : users) {
    if (!ok) break;
    u.name[sizeof u.name - 1] = '\0';
    const std::string_view name(u.name);
    const bool was_stored =
        previous == nullptr || std::any_of(previous->begin(), previous->end(), [&](const MlsUserEntry& p) {
          return p.uid == u.uid && std::string_view(p.name, ::strnlen(p.name, sizeof p.name)) == name;
        });
    SecPasswdEntry rec{};
    const auto found = std::find_if(have.begin(), have.end(), [&](const SecPasswdEntry& r) {
      return std::string_view(r.name, ::strnlen(r.name, sizeof r.name)) == name;
    });
    if (was_stored && found != have.end()) {
      rec = *found;
    } else {
      // A user stored anew never gets a record left under its name.
      std::memcpy(rec.name, u.name, name.size());
      rec.flags = kSpwFlagMustSet;
      rec.fail_limit = kSpwDefaultFailLimit;
      rec.format_marker = kSpwFormatToken;
      rec.change_time = static_cast<int32_t>(std::time(nullptr));
    }
    ok = spw_write_record(&rec, fd) == static_cast<ssize_t>(sizeof rec);
  }
  // Closed (and so unlocked) only once installed or given up.
  const bool installed = ok && ::fsync(fd) == 0 && spw_install_temp(temp.c_str()) == 1;
  if (installed) agent_log("SYNC_KVPWD", LogLevel::Info, "Korvandel Security Password DB is successfully updated.");
  ErrnoGuard keep;
  ::unlink(temp.c_str());
  ::close(fd);
  return installed;
}

struct DistAlias {
  int id;
  int served_by;
};

// The commands of the loop and the rows whose handlers serve them.
constexpr DistAlias kDistCommands[] = {
    {161, 161},   {162, 162},   {163, 163},   {164, 164},   {165, 165},   {171, 171},   {172, 172},
    {173, 173},   {174, 174},   {175, 175},   {5042, 162},  {5043, 163},  {5044, 164},  {5045, 165},
    {5032, 172},  {5033, 173},  {5034, 174},  {5035, 175},  {5005, 5005}, {5011, 144},  {5012, 145},
    {5021, 1131}, {5022, 1132}, {5031, 5031}, {5036, 5036}, {5041, 5041}, {5046, 5046}, {5051, 5051},
    {5052, 5052}, {5056, 5056}, {5057, 5057}, {5061, 5061}, {5062, 5062}, {5071, 5071}, {5072, 5072},
    {5076, 5076}, {5077, 5077},
};

}  // namespace

namespace {

const CommandRow* dist_command_row(int id) {
  for (const DistAlias& a : kDistCommands)
    if (a.id == id) return find_command(a.served_by);
  return nullptr;
}

}  // namespace

CommandHandler dist_command_handler(int id) {
  const CommandRow* row = dist_command_row(id);
  return row != nullptr ? row->handler : nullptr;
}

int do_open_tlogin_session(Connection& c, CommandPacket& packet, SessionContext& ctx) {
  constexpr const char* kTag = "OPEN_TLOGIN_SESSION";
  g_dist = DistDescriptor{};
  AgentInfo rec{};
  const std::size_t n = std::min<std::size_t>(std::max<int32_t>(packet.length, 0), sizeof rec);
  std::memcpy(&rec, packet.data.data(), std::min(n, packet.data.size()));
  ctx.login_record = rec;
  g_dist.console_host = peer_text(field(rec.host));
  g_dist.base_host = peer_text(field(rec.os));
  g_dist.base_address = peer_text(field(rec.main_address));
  g_dist.console_user = peer_text(field(rec.main_user));
  g_dist.security_user = peer_text(field(rec.user));
  g_dist.console_address = ctx.peer;
  set_session_language(rec.language == 2 ? 2 : 1);

  const std::string user = field(rec.user);
  if (check_connection_acl(kMuRoleSO, user.c_str(), ctx.peer.c_str()) != 1) {
    agent_log(kTag, LogLevel::Notice,
              "Policy distribution request [Security User=%s, ZUV User=%s, IP=%s] has blocked by ZUV Blocking List.",
              g_dist.security_user.c_str(), g_dist.console_user.c_str(), ctx.peer.c_str());
    send_message(c, "%s [%s/%s] : %s.", message_text_session(msg::kCannotLogin), g_dist.console_user.c_str(),
                 ctx.peer.c_str(), error_text(AgentCode(10031)));
    return -2;
  }
  // Lists of users, categories and ACLs are replaced in this session: the
  // security officer proves itself with both passwords, as at a login.
  LoginRequest req;
  login_request_of(rec, ctx.peer, req);
  const int auth = authenticate_login(c, req);
  std::memset(&rec.sec_password, 0, sizeof rec.sec_password);
  std::memset(&rec.sys_password, 0, sizeof rec.sys_password);
  std::memset(&ctx.login_record.sec_password, 0, sizeof rec.sec_password);
  std::memset(&ctx.login_record.sys_password, 0, sizeof rec.sys_password);
  if (auth != 1) return auth == -2 ? -2 : -1;

  AgentInfo reply{};
  fill_probe_info(reply);
  std::memset(reply.token, 1, 4);
  if (send_probe_info(c, kCmdOpenTloginSession, reply) != 1) return -1;

  auto next = std::make_unique<CommandPacket>();
  if (read_cmd(c, *next) != 1 || next->cmd_id != kCmdTauthToken) {
    send_message(c, "CMD_TAUTH_TOKEN is not received.");
    return -1;
  }
  char token[65] = {};
  random_token(token);
  if (send_rsp(c, kCmdTauthToken, 0, std::span<const char>(token, 64)) != 1) return -1;
  if (read_cmd(c, *next) != 1 || next->cmd_id != kCmdTauthVrfy) {
    send_message(c, "CMD_TAUTH_VRFY is not received.");
    return -1;
  }
  if (!same_token(payload_of(*next), token, 64)) {
    send_message(c, "CMD_TAUTH_VRFY is failed.");
    return -1;
  }
  agent_log("OPEN_DIST_POLICY", LogLevel::Info,
            "Global policy distribution session has opened [Security User=%s, Base Host=%s(%s) / ZUV User=%s, ZUV IP=%s "
            "(%s)].",
            g_dist.security_user.c_str(), g_dist.base_address.c_str(), g_dist.base_host.c_str(),
            g_dist.console_user.c_str(), g_dist.console_address.c_str(), g_dist.console_host.c_str());
  send_fin(c);
  return 1;
}

int run_dist_session_loop(Connection& c, SessionContext& ctx) {
  auto packet = std::make_unique<CommandPacket>();
  for (;;) {
    if (terminate_requested()) return -3;
    int r = read_cmd(c, *packet);
    if (r != 1) return r;
    settle_security_passwords();  // a user list change killed in any session
    if (packet->cmd_id == kCmdCloseDistPolicy) return do_close_dist_policy(c, *packet, ctx);
    const CommandHandler handler = dist_command_handler(packet->cmd_id);
    if (handler == nullptr) {
      if (is_upload_command(packet->cmd_id) == 1) {
        std::string rest;
        int units = 0;
        if (read_data_all(c, *packet, rest, units) != 1) return -2;
      }
      answer_unknown_command(c, packet->cmd_id);
      continue;
    }
    set_programs_change_state((dist_command_row(packet->cmd_id)->allowed & kChangesState) != 0);
    r = handler(c, *packet, ctx);
    set_programs_change_state(false);
    if (r == -2 || r == -3) return r;
  }
}

int do_close_dist_policy(Connection& c, CommandPacket&, SessionContext&) {
  agent_log("CLOSE_DIST_POLICY", LogLevel::Info, "Global policy distribution session has closed.");
  send_fin(c);
  return 1;
}

int do_get_distpol_cmd(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_DISTPOL_CMD";
  const int r = do_get_query_cmd(c, packet, distribution_features());
  if (r == 1)
    agent_log(kTag, LogLevel::Debug, "Supported Policy Distribution List is successfully sent.");
  else if (r == 0)
    agent_log(kTag, LogLevel::Debug, "Fail to send supported Policy Distribution List (Data transmission error).");
  else
    send_message(c, "Fail to get supported policy distribution list. (parse error)");
  return r;
}

int do_tget_mcdb(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "TGET_MCDB";
  ModuleInfo info{};
  const int state = kmod_get_info(&info) == 0 ? info.state : 2;
  if (state != 0 && state != 1) {
    agent_log(kTag, LogLevel::Debug, "%s. %s.", message_text_en(kMsgGetCatFailed), message_text_en(kMsgModuleNotLoaded));
    send_message(c, "%s. %s.", message_text_session(kMsgGetCatFailed), message_text_session(kMsgModuleNotLoaded));
    return 0;
  }
  std::vector<MlsCategoryEntry> list;
  if (mcdb_get_all(list, state) < 0) {
    const int code = errno;
    agent_log(kTag, LogLevel::Debug, "%s : %s.", message_text_en(kMsgGetCatFailed), errtab_text(code, 1));
    send_message(c, "%s : %s.", message_text_session(kMsgGetCatFailed), errtab_text(code, session_language()));
    return -1;
  }
  agent_log(kTag, LogLevel::Debug, "Successfully get mls_category lists from kernel. [nCount = %d]",
            static_cast<int>(list.size()));
  ReplyStream reply(c, packet.cmd_id, {.stop_ends = false, .ack_text_period = false});
  for (MlsCategoryEntry& m : list) {
    m.name[sizeof m.name - 1] = '\0';
    char line[256];
    std::snprintf(line, sizeof line, "%d|%s|%d|%d|%s|%d\n", m.cid, row_field(m.name).c_str(), m.type, m.depth,
                  chain_text(m).c_str(), 0);
    const int r = reply.add(line);
    if (r == 0) agent_log(kTag, LogLevel::Debug, "%s.", message_text_en(kMsgGetCatFailed));
    if (r != 1) return r == 0 ? 0 : -1;
  }
  const int r = reply.finish();
  if (r == 1) agent_log(kTag, LogLevel::Debug, "MLS Category lists is successfully sent.");
  if (r == 0) agent_log(kTag, LogLevel::Debug, "%s.", message_text_en(kMsgGetCatFailed));
  return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

int do_tset_cat_list(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "TSET_CAT_LIST";
  const std::string_view payload = payload_of(packet);
  if (packet.length <= 0 || payload.empty()) return refuse(c, kTag, LogLevel::Debug, kMsgSaveCatTitle, 10032);
  std::vector<std::string_view> lines;
  std::string_view rest = payload;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  long n = 0;
  if (lines.empty() || lines[0].empty()) return refuse(c, kTag, LogLevel::Error, kMsgSaveCatTitle, 10071, false);
  // A count from the console is believed only as far as the lines it sent.
  if (!int_field(lines[0], n) || n < 0) return refuse(c, kTag, LogLevel::Error, kMsgSaveCatTitle, 10071, false);
  if (static_cast<std::size_t>(n) > lines.size() - 1) {
    if (packet.flag == 1) {
      send_ack(c);
      return refuse(c, kTag, LogLevel::Debug, kMsgSaveCatTitle, 10068);
    }
    return refuse(c, kTag, LogLevel::Error, kMsgSaveCatTitle, 10071, false);
  }
  const auto who = [] {
    return std::string(" by [") + g_dist.console_user + "] from [" + g_dist.console_address + " (" +
           g_dist.console_host + ")].";
  };
  if (n == 0) {
    if (mcdb_create_default() == 1) {
      agent_log(kTag, LogLevel::Info, "Security Category list is initialized%s", who().c_str());
      send_fin(c);
      return 1;
    }
    agent_log(kTag, LogLevel::Error, "%s. [%s] from [%s (%s)].", message_text_en(kMsgInitCatFailed),
              g_dist.console_user.c_str(), g_dist.console_address.c_str(), g_dist.console_host.c_str());
    send_message(c, "%s.", message_text_session(kMsgInitCatFailed));
    return 0;
  }
  std::vector<MlsCategoryEntry> records(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i)
    if (!parse_category_line(lines[static_cast<std::size_t>(i) + 1], records[static_cast<std::size_t>(i)]))
      return refuse(c, kTag, LogLevel::Debug, kMsgSaveCatTitle, 10034);
  if (mcdb_store(records.data(), static_cast<int>(n)) != 1) {
    agent_log(kTag, LogLevel::Error, "%s. [%s] from [%s (%s)].", message_text_en(kMsgSaveCatFailed),
              g_dist.console_user.c_str(), g_dist.console_address.c_str(), g_dist.console_host.c_str());
    send_message(c, "%s.", message_text_session(kMsgSaveCatFailed));
    return 0;
  }
  agent_log(kTag, LogLevel::Info, "Security Category list [%ld entry] is updated%s", n, who().c_str());
  send_fin(c);
  return 1;
}

int do_tget_mudb(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "TGET_MUDB";
  const int state = list_gate(c, kTag, kMsgGetMuFailed);
  if (state < 0) return 0;
  std::vector<MlsUserEntry> list;
  if (mudb_get_kernel(list, state) < 0) return list_read_failure(c, kTag, kMsgGetMuFailed);
  agent_log(kTag, LogLevel::Debug, "Successfully get mls_user lists from kernel. [nCount = %d]",
            static_cast<int>(list.size()));
  std::vector<std::string> lines;
  for (MlsUserEntry& u : list) {
    u.name[sizeof u.name - 1] = '\0';
    u.group[sizeof u.group - 1] = '\0';
    u.home[sizeof u.home - 1] = '\0';
    const SecPasswdEntry* pw = spw_find(u.name);
    const long limit = pw != nullptr ? pw->fail_limit : 5;
    const int flags = pw != nullptr ? pw->flags : 2;
    char line[1500];
    std::snprintf(line, sizeof line, "%ld|%s|%ld|%s|%d|%d|%d|%ld|%d|%s|%s|%d\n", static_cast<long>(u.uid),
                  row_field(u.name).c_str(), static_cast<long>(u.gid), row_field(u.group).c_str(), u.cid, u.level,
                  u.role, limit, flags, row_field(u.home).c_str(), "", u.su_root);
    lines.emplace_back(line);
  }
  return send_list_lines(c, packet.cmd_id, kTag, kMsgGetMuFailed, lines, "MLS User lists is successfully sent.");
}

int do_tset_user_list(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "TSET_USER_LIST";
  const std::string_view payload = payload_of(packet);
  if (packet.length <= 0 || payload.empty()) return refuse(c, kTag, LogLevel::Debug, kMsgSaveMuTitle, 10032);
  std::vector<std::string_view> lines;
  for (std::string_view rest = payload; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  long n = 0;
  if (lines.empty() || lines[0].empty() || !int_field(lines[0], n) || n < 0)
    return refuse(c, kTag, LogLevel::Error, kMsgSaveMuTitle, 10071, false);
  // A count from the console is believed only as far as the lines it sent.
  if (static_cast<std::size_t>(n) > lines.size() - 1) {
    if (packet.flag == 1) {
      send_ack(c);
      return refuse(c, kTag, LogLevel::Debug, kMsgSaveMuTitle, 10068);
    }
    return refuse(c, kTag, LogLevel::Error, kMsgSaveMuTitle, 10071, false);
  }
  std::vector<MlsUserEntry> recs(static_cast<std::size_t>(n));
  std::vector<int> status(static_cast<std::size_t>(n), 0);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto f = split(lines[i + 1], '|');
    if (f.size() < 12) return refuse(c, kTag, LogLevel::Debug, kMsgSaveMuTitle, 10034);
    MlsUserEntry& u = recs[i];
    if (f[1].empty() || f[1].size() > 23 || f[9].size() >= sizeof u.home)
      return refuse(c, kTag, LogLevel::Debug, kMsgSaveMuTitle, 10034);
    std::memcpy(u.name, f[1].data(), f[1].size());
    const auto acct = account_by_name(f[1]);
    long cid = 0, level = 0, v = 0;
    if (!acct) {
      agent_log("PARSE_MLS_USER", LogLevel::Debug, "User [%s] is not exist.", peer_text(f[1]).c_str());
      status[i] = 2;
    } else {
      u.uid = static_cast<int32_t>(acct->uid);
      u.gid = static_cast<int32_t>(acct->gid);
      if (const auto g = group_by_gid(acct->gid))
        std::memcpy(u.group, g->name.data(), std::min(g->name.size(), sizeof u.group - 1));
      if (!int_field(f[4], cid)) status[i] = 3;
      else if (!int_field(f[5], level)) status[i] = 4;
    }
    if (status[i] == 0) {
      u.cid = static_cast<int32_t>(cid);
      u.level = static_cast<int32_t>(level);
      if (cid != 0) {
        MlsCategoryEntry m{};
        if (cid < 0 || cid > kCategoryLast || _sys_get_mc(&m, static_cast<int>(cid)) != 0) {
          agent_log("PARSE_MLS_USER", LogLevel::Debug, "Category ID [%ld] is not exist.", cid);
          status[i] = 3;
        } else {
          u.role = cid == 1 ? kMuRoleSO : m.type;
        }
      } else {
        u.role = level != 0 ? kMuRoleMU : kMuRolePlain;
      }
    }
    u.fail_limit = static_cast<uint8_t>(int_field(f[7], v) && v >= 0 && v <= 255 ? v : 5);
    u.flags = static_cast<uint8_t>(int_field(f[8], v) && v >= 0 && v <= 2 ? v : 1);
    std::memcpy(u.home, f[9].data(), f[9].size());
    u.su_root = !f[11].empty() && f[11][0] == '1' ? 1 : 0;
    if (status[i] != 0) u.role = 255;
  }
  const int count = mudb_count_mls(recs);
  // One change of the users and kvpasswd at a time, under the users' write
  // lock from the read of the users stored now until kvpasswd is rebuilt,
  // all before the reply: a session cut while it answers has nothing left
  // to do. A kill in between leaves the mark, which the next command of any
  // session settles.
  std::optional<PfListLock> users_lock;
  std::vector<MlsUserEntry> before;
  bool marked = false, made = false;
  if (count > 0 && spw_init_paths() == 1 && mls_init_paths() == 1) {
    users_lock.emplace(mls_user_path());
    marked = users_lock->held() && read_stored_users(before) && mark_rebuild_pending(&made);
  }
  if (count > 0 && !marked)
    agent_log(kTag, LogLevel::Error, "Cannot mark the change of the Security User list. [errno = %d]", errno);
  std::vector<SecPasswdEntry> taken;
  int stored = marked && take_left_records(recs, before, taken) ? mudb_store(recs, count) : -1;
  if (stored != 1) put_back_records(taken);
  // Only this change's own mark goes with it; an earlier cut change's stays.
  if (made && stored != 1) clear_rebuild_mark();
  if (stored == 1) {
    seam_kill_point();  // a test may stop the change between its store and the rebuild
    if (sync_security_passwords(&before)) {
      clear_rebuild_mark();
    } else {
      // kvpasswd was not rebuilt: the users stored before go back, so the
      // two agree again; when they cannot, the mark stays for the next command.
      stored = -1;
      if (!before.empty() && mudb_store_raw(before.data(), static_cast<int>(before.size())) == 1) {
        put_back_records(taken);
        if (made) clear_rebuild_mark();
      }
    }
  }
  users_lock.reset();
  if (stored != 1) {
    agent_log(kTag, LogLevel::Error, "%s. [%s] from [%s (%s)].", message_text_en(kMsgSaveMuFailed),
              g_dist.console_user.c_str(), g_dist.console_address.c_str(), g_dist.console_host.c_str());
    send_message(c, "%s.", message_text_session(kMsgSaveMuFailed));
    return stored;
  }
  if (count == n)
    agent_log(kTag, LogLevel::Info, "Security User list [%ld entry] is updated by [%s] from [%s (%s)].", n,
              g_dist.console_user.c_str(), g_dist.console_address.c_str(), g_dist.console_host.c_str());
  else
    agent_log(kTag, LogLevel::Info, "Security User list [%d entry] of [%ld request] is updated by [%s] from [%s (%s)].",
              count, n, g_dist.console_user.c_str(), g_dist.console_address.c_str(), g_dist.console_host.c_str());
  std::vector<std::string> report;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (status[i] == 0) continue;
    const MlsUserEntry& u = recs[i];
    char line[700];
    std::snprintf(line, sizeof line, "%ld|%s|%ld|%s|%d|%d|%d|%d|%d|%s|%s|%d|%c|%s\n", static_cast<long>(u.uid),
                  row_field(u.name).c_str(), static_cast<long>(u.gid), row_field(u.group).c_str(), u.cid, u.level, -1,
                  5, 2, "", "", 0, 'F', mls_user_error_text(status[i], session_language()));
    report.emplace_back(line);
  }
  if (report.empty()) {
    send_fin(c);
  } else {
    report.insert(report.begin(), std::to_string(report.size()) + "\n");
    send_list_lines(c, packet.cmd_id, kTag, kMsgSaveMuFailed, report, "Refused security users are reported.");
  }
  return 1;
}

void settle_security_passwords() {
  if (!rebuild_pending() || mls_init_paths() != 1) return;
  // A change that still runs holds the users' lock and finishes itself.
  const PfListLock users_lock(mls_user_path(), 0);
  if (!users_lock.held() || !rebuild_pending()) return;
  agent_log("SYNC_KVPWD", LogLevel::Notice,
            "A change of the Security User list was cut before Korvandel Security Password DB was rebuilt: it is "
            "rebuilt now.");
  // By name: what a user's change wrote since the kill is kept.
  if (sync_security_passwords(nullptr))
    clear_rebuild_mark();
  else
    agent_log("SYNC_KVPWD", LogLevel::Error, "Korvandel Security Password DB is not rebuilt: it stays marked.");
}

}  // namespace kv
