// The update session: a console opens it (8001) with a user, a system
// password and a security password instead of a login, may exchange a token
// (8002), uploads files into the update directory of KV_ROOT or downloads
// files in chunks (8003), and has an uploaded file copied into place or
// applied by the installation's kvupdate (8004). 8003 is also served in a
// main session.
//
// An upload is staged beside the file it is for and takes the file's place
// whole only on its end code; a chunk that could not be written gives the
// upload up. 8004 puts into place or applies only the file this session's
// own upload installed.
//
// The opening is authenticated as a console login is (connection rules,
// system password, security-officer role, security password); nothing is
// transferred or updated before that. File names never hold '/' or "..",
// and no upload, download or target reaches outside KV_ROOT (links
// resolved).
//
// Every message of these commands begins with a 16-byte UpdtHeader, all
// fields big-endian; the agent answers with the request's header, changed
// where said, and its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/dispatch.h"
#include "kv/fileutil.h"

namespace kv {

inline constexpr int kCmdUpdtSession = 8001;
inline constexpr int kCmdUpdtAuth = 8002;
inline constexpr int kCmdFileTransfer = 8003;
inline constexpr int kCmdUpdateFile = 8004;

inline constexpr std::size_t kUpdtHeaderLen = 16;
inline constexpr std::size_t kUpdtChunk = 7168;       // bytes of a download chunk
inline constexpr uint32_t kUpdtWriteFailed = 0xFFFFFFFFu;  // upload reply count: chunk not written

struct UpdtHeader {
  uint16_t reserved;  // returned as received
  uint16_t code;      // the operation within the command
  uint32_t index;     // download: chunk asked for, from 1
  uint32_t count;     // download: chunks of the file; upload reply: kUpdtWriteFailed
  uint32_t spare;     // returned as received
};
static_assert(sizeof(UpdtHeader) == kUpdtHeaderLen);
static_assert(offsetof(UpdtHeader, reserved) == 0);
static_assert(offsetof(UpdtHeader, code) == 2);
static_assert(offsetof(UpdtHeader, index) == 4);
static_assert(offsetof(UpdtHeader, count) == 8);
static_assert(offsetof(UpdtHeader, spare) == 12);

// The codec: wire bytes to host order and back.
UpdtHeader updt_header_to_host(std::span<const uint8_t, kUpdtHeaderLen> in);
void updt_header_to_net(const UpdtHeader& h, std::span<uint8_t, kUpdtHeaderLen> out);

// Codes within the commands.
inline constexpr uint16_t kUpdtOpenOnce = 0;
inline constexpr uint16_t kUpdtOpen = 1;
inline constexpr uint16_t kUpdtClose = 4;
inline constexpr uint16_t kReqAuthToken = 1;
inline constexpr uint16_t kVrfyAuthToken = 2;
inline constexpr uint16_t kNotifyFilename = 1;
inline constexpr uint16_t kUploadFile = 2;
inline constexpr uint16_t kUploadEnd = 4;
inline constexpr uint16_t kDownloadName = 17;
inline constexpr uint16_t kRequestFile = 18;
inline constexpr uint16_t kDownloadEnd = 20;
inline constexpr uint16_t kUpdateFileCode = 1;

// One per update-session process.
struct UpdateState {
  int state = 0;  // 0 none, 1 opened, 2 token verified or transfer under way, 3 closed, 4 answer once
  bool authenticated = false;  // the opening's user and passwords were verified
  int request_number = 0;
  std::string description;
  std::string file_name;  // of the transfer, within its directory
  std::string target;     // where an upload goes, or the directory of a download
  int mode = 0;           // permission bits for the target; 0 not given
  int transfer_state = 0;  // 1 in progress, 2 complete
  bool file_refused = false;  // the last file request was refused: no upload follows it
  // The file this session's last complete upload put in the update
  // directory, held open (so its inode is no other file's while held):
  // only that file is copied into place or applied.
  std::shared_ptr<const UniqueFd> uploaded;
  std::string user;
  std::string sys_password;
  std::string sec_password;
  std::string client;
  std::string token;
};
UpdateState& update_state();
// Zeroes the whole state (passwords wiped).
void reset_update_state();

// One file request line of fields '|'-separated fields into st: 1; 0 wrong
// field count; -1 empty request number. Empty name, target or mode fields
// leave the stored value. Refused file names (a '/', "..") count as a wrong
// request (0).
[[nodiscard]] int parse_updt_file_request(const char* line, UpdateState& st, int fields);

// 1 when name can be a file name of a transfer: not empty, no '/', no "..".
[[nodiscard]] bool updt_file_name_ok(const std::string& name);

// Handlers (the result convention of the dispatch loops).
[[nodiscard]] int do_ctrl_updt_session(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ctrl_updt_auth(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ctrl_file_transfer(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ctrl_update_file(Connection& c, CommandPacket& packet, SessionContext& ctx);

// The update loop after an opening.
[[nodiscard]] int run_updt_session_loop(Connection& c, SessionContext& ctx);

}  // namespace kv
