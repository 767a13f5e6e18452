#include "core/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "../agent_env.h"
#include "console_client.h"
#include "e2e_wait.h"
#include "core/agentstate.h"
#include "core/dispatch.h"
#include "fixture_root.h"
#include "login_fixture.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::ConsoleClient;
using test::WireMessage;

// A 16-byte header (big-endian) and text.
std::string updt(uint16_t code, uint32_t index = 0, uint32_t count = 0, const std::string& text = "") {
  UpdtHeader h{0xBEEF, code, index, count, 0x01020304};
  std::string bytes(kUpdtHeaderLen, '\0');
  updt_header_to_net(h, std::span<uint8_t, kUpdtHeaderLen>(reinterpret_cast<uint8_t*>(bytes.data()), kUpdtHeaderLen));
  return bytes + text;
}

UpdtHeader header_of(const WireMessage& m) {
  EXPECT_GE(m.payload.size(), kUpdtHeaderLen);
  if (m.payload.size() < kUpdtHeaderLen) return UpdtHeader{};
  return updt_header_to_host(
      std::span<const uint8_t, kUpdtHeaderLen>(reinterpret_cast<const uint8_t*>(m.payload.data()), kUpdtHeaderLen));
}

// A file request: request number, file name, five unused fields, target, mode.
std::string file_request(const std::string& number, const std::string& name, const std::string& target = "",
                         const std::string& mode = "") {
  return number + "|" + name + "||||||" + target + "|" + mode + "\n";
}

std::string opening(const std::string& sys_pw, const std::string& sec_pw) {
  return "0|so1|" + sys_pw + "|" + sec_pw + "\n1|a|console update|d|e|f|g|h\n";
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.add_account("so1", 1001, 1001, "Sys-pass1");
    test::write_mls_users(fx_, {test::security_user("so1", 1001, kMuRoleSO, 1)});
    test::write_kvpasswd(fx_, {test::token_record("so1", "Sec-pass1", 5)});
    ::rmdir(fx_.kv_path("update").c_str());
    reset_update_state();
    ctx_.peer = "192.0.2.9";
    agent_state().peer_address = ctx_.peer;
  }
  void TearDown() override {
    // A test that stopped early leaves the agent waiting for a command: the
    // console goes, so the agent's loop ends with it.
    pair_.console.reset();
    if (agent_.valid()) agent_.wait();
    reset_update_state();
  }

  // The pre-login loop of the agent's side, as a connection child runs it.
  void start_agent() {
    agent_ = std::async(std::launch::async, [this] { return run_prelogin_loop(pair_.agent, ctx_); });
  }
  int agent_result() { return agent_.get(); }
  ConsoleClient& console() { return *pair_.console; }
  WireMessage next() {
    auto m = console().recv();
    EXPECT_TRUE(m);
    return m ? *m : WireMessage{};
  }
  // Opens an authenticated session: the two reply lines.
  std::string open_ok() {
    EXPECT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtOpen, 0, 0, opening("Sys-pass1", "Sec-pass1"))));
    const WireMessage m = next();
    EXPECT_EQ(m.cmd_id, static_cast<uint32_t>(kCmdUpdtSession)) << m.payload;
    return m.payload.size() >= kUpdtHeaderLen ? m.payload.substr(kUpdtHeaderLen) : "";
  }
  // Uploads content under name in chunks of chunk bytes (last chunk flag 1
  // and an end message when complete).
  void upload(const std::string& name, const std::string& content, std::size_t chunk, bool complete = true,
              const std::string& target = "", const std::string& number = "1", const std::string& mode = "") {
    ASSERT_TRUE(
        console().send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, file_request(number, name, target, mode))));
    ASSERT_EQ(next().cmd_id, ConsoleClient::kFin);
    for (std::size_t at = 0; at < content.size(); at += chunk) {
      const bool last = at + chunk >= content.size();
      ASSERT_TRUE(console().send(kCmdFileTransfer, (last && !complete) ? 0 : 1,
                                 updt(kUploadFile, 0, 0, content.substr(at, chunk))));
      const WireMessage ack = next();
      ASSERT_EQ(ack.cmd_id, static_cast<uint32_t>(kCmdFileTransfer)) << ack.payload;
      EXPECT_EQ(ack.payload.size(), kUpdtHeaderLen);
      EXPECT_EQ(header_of(ack).count, 0u);
    }
    if (complete) {
      ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kUploadEnd)));
      EXPECT_EQ(next().payload.size(), kUpdtHeaderLen);
    }
  }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  SessionContext ctx_;
  std::future<int> agent_;
};

TEST(UpdtHeaderCodec, BigEndianFieldsBothWays) {
  const UpdtHeader h{0x0102, 0x0304, 0x05060708, 0x090a0b0c, 0x0d0e0f10};
  uint8_t raw[16];
  updt_header_to_net(h, raw);
  const uint8_t want[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(std::memcmp(raw, want, 16), 0);
  const UpdtHeader back = updt_header_to_host(raw);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

TEST_F(Update, AnswerOnceOpeningGivesTheVersionLines) {
  test::write_file(fx_.kv_path("etc", "patch_level"), "7\n");
  start_agent();
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtOpenOnce, 0, 0, "0|nobody|x|y\n")));
  const WireMessage m = next();
  EXPECT_EQ(m.cmd_id, static_cast<uint32_t>(kCmdUpdtSession));
  const UpdtHeader h = header_of(m);
  EXPECT_EQ(h.reserved, 0xBEEF);
  EXPECT_EQ(h.spare, 0x01020304u);
  const std::string lines = m.payload.substr(kUpdtHeaderLen);
  EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), "1|0|Korvandel||3.0.4|7||\n");
  EXPECT_EQ(lines.substr(lines.find('\n') + 1, 2), "2|");
  EXPECT_EQ(agent_result(), -3);
}

TEST_F(Update, AnswerOnceOpeningNeedsNoUserLine) {
  start_agent();
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtOpenOnce, 0, 0, "1|a|console update|d|e|f|g|h\n")));
  const WireMessage m = next();
  ASSERT_EQ(m.cmd_id, static_cast<uint32_t>(kCmdUpdtSession)) << m.payload;
  EXPECT_EQ(m.payload.substr(kUpdtHeaderLen, 18), "1|0|Korvandel||3.0");
  EXPECT_EQ(agent_result(), -3);
}

TEST_F(Update, OpeningWithoutUserLineIsRefused) {
  start_agent();
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtOpen, 0, 0, "1|a|console update|d|e|f|g|h\n")));
  EXPECT_EQ(pair_.text_reply(), "Cannot open Korvandel update session\n - Invalid inquiry request.");
  EXPECT_EQ(agent_result(), 0);  // the connection ends
  EXPECT_FALSE(update_state().authenticated);
}

TEST_F(Update, RefusedFileRequestLeavesNothingToUploadTo) {
  start_agent();
  open_ok();
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, file_request("1", "good.tar"))));
  ASSERT_EQ(next().cmd_id, ConsoleClient::kFin);
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, file_request("1", "../x"))));
  EXPECT_EQ(pair_.text_reply(), "Cannot get Korvandel update file information\n - Invalid inquiry request.");
  for (uint32_t flag : {0u, 1u}) {
    ASSERT_TRUE(console().send(kCmdFileTransfer, flag, updt(kUploadFile, 0, 0, "payload")));
    EXPECT_EQ(pair_.text_reply(), "Cannot transfer file\n - Invalid inquiry request.");
  }
  EXPECT_NE(::access(fx_.kv_path("update", "good.tar").c_str(), F_OK), 0);
  EXPECT_NE(::access(fx_.kv_path("x").c_str(), F_OK), 0);
  DIR* d = ::opendir(fx_.kv_path("update").c_str());
  if (d != nullptr) {
    int entries = 0;
    while (const dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
    ::closedir(d);
    EXPECT_EQ(entries, 0) << "nothing written under any name";
  }
  // Nothing to apply either.
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  EXPECT_EQ(pair_.text_reply().rfind("Cannot update file\n - ", 0), 0u);
  EXPECT_EQ(agent_result(), -2);
}

// What follows a NUL is never silently dropped: cut there, each of these
// would read as a whole request.
TEST_F(Update, OpeningWithANulInsideIsRefused) {
  start_agent();
  const std::string text = opening("Sys-pass1", "Sec-pass1") + std::string(1, '\0') + "x\n";
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtOpen, 0, 0, text)));
  EXPECT_EQ(pair_.text_reply(), "Cannot open Korvandel update session\n - Invalid inquiry request.");
  // Ends a session the refusal did not end, so the check below never waits.
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtClose)));
  EXPECT_EQ(agent_result(), 0);
  EXPECT_FALSE(update_state().authenticated);
}

TEST_F(Update, FileRequestWithANulInsideIsRefused) {
  start_agent();
  open_ok();
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0,
                             updt(kNotifyFilename, 0, 0, file_request("1", "next.tar") + std::string(1, '\0') + "x")));
  EXPECT_EQ(pair_.text_reply(), "Cannot get Korvandel update file information\n - Invalid inquiry request.");
  // A C string's terminating NUL is no part of the request.
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0,
                             updt(kNotifyFilename, 0, 0, file_request("1", "next.tar") + std::string(1, '\0'))));
  EXPECT_EQ(next().cmd_id, ConsoleClient::kFin);
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtClose)));
  EXPECT_EQ(agent_result(), -3);
}

TEST_F(Update, AcceptedFileRequestAfterARefusalUploads) {
  start_agent();
  open_ok();
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, file_request("1", "a/b"))));
  EXPECT_EQ(pair_.text_reply(), "Cannot get Korvandel update file information\n - Invalid inquiry request.");
  upload("next.tar", "bytes", 100);
  EXPECT_EQ(test::read_file(fx_.kv_path("update", "next.tar")), "bytes");
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtClose)));
  EXPECT_EQ(agent_result(), -3);
}

TEST_F(Update, UpdateWithATargetNeverWritesThroughALink) {
  const std::string other = fx_.kv_path("etc", "other");
  test::write_file(other, "kept\n", 0644);
  ASSERT_EQ(::symlink(other.c_str(), fx_.kv_path("bin", "tool").c_str()), 0);
  start_agent();
  open_ok();
  upload("tool", "#!/bin/sh\n", 100, true, "bin/");
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  EXPECT_EQ(pair_.text_reply(),
            "Cannot update file\n - Target file '" + fx_.kv_root() + "/bin/tool' is not a regular file.");
  EXPECT_EQ(agent_result(), -2);
  EXPECT_EQ(test::read_file(other), "kept\n");
  struct stat st {};
  ASSERT_EQ(::lstat(fx_.kv_path("bin", "tool").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Update, WrongPasswordIsRefusedBeforeAnyFileIsTouched) {
  start_agent();
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtOpen, 0, 0, opening("Sys-pass1", "wrong"))));
  EXPECT_EQ(pair_.text_reply(), "Fail to login Korvandel Agent(kvad).");
  EXPECT_EQ(agent_result(), 0);  // the connection ends
  EXPECT_FALSE(update_state().authenticated);

  // Inside an update loop that was never authenticated nothing moves.
  test::ConsolePair pair;
  auto loop = std::async(std::launch::async, [&] { return run_updt_session_loop(pair.agent, ctx_); });
  ASSERT_TRUE(pair.console->send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, file_request("1", "x.tar"))));
  EXPECT_EQ(pair.text_reply(), "Cannot transfer file\n - Update session is not established.");
  ASSERT_TRUE(pair.console->send(kCmdFileTransfer, 1, updt(kUploadFile, 0, 0, "data")));
  EXPECT_EQ(pair.text_reply(), "Cannot transfer file\n - Update session is not established.");
  ASSERT_TRUE(pair.console->send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  EXPECT_EQ(pair.text_reply(), "Cannot transfer file\n - Update session is not established.");
  ASSERT_TRUE(pair.console->send(kCmdUpdtSession, 0, updt(kUpdtClose)));
  EXPECT_EQ(loop.get(), -3);
  struct stat st {};
  EXPECT_NE(::stat(fx_.kv_path("update").c_str(), &st), 0) << "the update directory was made";
}

TEST_F(Update, UploadDownloadsBackInChunks) {
  start_agent();
  EXPECT_EQ(open_ok().substr(0, 2), "1|");
  std::string content(7169, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  upload("x.bin", content, 4000);

  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kDownloadName, 0, 0, file_request("1", "x.bin"))));
  const WireMessage counted = next();
  EXPECT_EQ(header_of(counted).count, 2u);
  // The upload's end is answered before the file gets its mode; this answer
  // comes after the upload finished.
  const std::string stored = fx_.kv_path("update", "x.bin");
  EXPECT_EQ(test::read_file(stored), content);
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  struct stat dir {};
  ASSERT_EQ(::stat(fx_.kv_path("update").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);

  // Chunk 0 and a skipped chunk are refused; the state is then reset.
  for (uint32_t index : {0u, 2u}) {
    ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kRequestFile, index, 2)));
    EXPECT_EQ(pair_.text_reply(), "Request Index '" + std::to_string(index) + "' is invalid. Cannot Request File.");
    ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kDownloadName, 0, 0, file_request("1", "x.bin"))));
    EXPECT_EQ(header_of(next()).count, 2u);
  }

  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kRequestFile, 1, 2)));
  const WireMessage first = next();
  EXPECT_EQ(first.flag, 1u);
  ASSERT_EQ(first.payload.size(), kUpdtHeaderLen + 7168);
  EXPECT_EQ(first.payload.substr(kUpdtHeaderLen), content.substr(0, 7168));
  // Chunk 0 in the middle of a download is refused too.
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kRequestFile, 0, 2)));
  EXPECT_EQ(pair_.text_reply(), "Request Index '0' is invalid. Cannot send requested file.");

  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kDownloadName, 0, 0, file_request("1", "x.bin"))));
  next();
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kRequestFile, 1, 2)));
  EXPECT_EQ(next().payload.size(), kUpdtHeaderLen + 7168);
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kRequestFile, 2, 2)));
  const WireMessage second = next();
  EXPECT_EQ(second.flag, 0u);
  EXPECT_EQ(second.payload.substr(kUpdtHeaderLen), content.substr(7168));

  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtClose)));
  EXPECT_EQ(agent_result(), -3);
}

// The chunks of a download are those of the file whose count the console
// was given: a file of another count by then (replaced, grown or cut) is
// refused rather than sent torn, its last chunk passing for its end.
TEST_F(Update, ADownloadOfAFileChangedSinceItsCountIsRefused) {
  start_agent();
  open_ok();
  upload("x.bin", std::string(7169, 'x'), 4000);
  for (const std::size_t now : {std::size_t{3 * 7168}, std::size_t{100}}) {
    SCOPED_TRACE(now);
    test::write_file(fx_.kv_path("update", "x.bin"), std::string(7169, 'x'));
    ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kDownloadName, 0, 0, file_request("1", "x.bin"))));
    ASSERT_EQ(header_of(next()).count, 2u);
    test::write_file(fx_.kv_path("update", "x.bin"), std::string(now, 'y'));
    ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kRequestFile, 1, 2)));
    EXPECT_EQ(pair_.text_reply(), "Fail to read requested file 'x.bin' [1/2].");
  }
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtClose)));
  EXPECT_EQ(agent_result(), -3);
}

TEST_F(Update, NamesAndTargetsOutsideTheRootAreRefused) {
  ASSERT_EQ(::mkdir(fx_.kv_path("update").c_str(), 0700), 0);
  const std::string outside = fx_.base() + "/outside";
  test::write_file(outside, "secret\n");
  ASSERT_EQ(::symlink(outside.c_str(), fx_.kv_path("update", "link").c_str()), 0);
  start_agent();
  open_ok();

  for (const std::string name : {"../x", "a/b", ".."}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, file_request("1", name))));
    EXPECT_EQ(pair_.text_reply(), "Cannot get Korvandel update file information\n - Invalid inquiry request.");
    ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kDownloadName, 0, 0, file_request("1", name))));
    EXPECT_EQ(pair_.text_reply(), "Cannot get request file information\n - Invalid inquiry request.");
  }

  // A download through a link, or from a directory outside the root.
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kDownloadName, 0, 0, file_request("1", "link"))));
  EXPECT_EQ(pair_.text_reply(), "Fail to get requested file information 'link'.");
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kDownloadName, 0, 0, file_request("1", "outside", fx_.base()))));
  EXPECT_EQ(pair_.text_reply(), "Requested directory '" + fx_.base() + "' is not available. Cannot send file.");

  // An upload into a target outside the root.
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0,
                             updt(kNotifyFilename, 0, 0, file_request("2000", "dropped", fx_.base()))));
  ASSERT_EQ(next().cmd_id, ConsoleClient::kFin);
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kUploadFile, 0, 0, "payload")));
  EXPECT_EQ(pair_.text_reply(), "Fail to create file '" + fx_.base() + "/dropped' for uploading.");
  EXPECT_NE(::access((fx_.base() + "/dropped").c_str(), F_OK), 0);
  // An upload through a link planted in the update directory.
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, file_request("1", "link"))));
  ASSERT_EQ(next().cmd_id, ConsoleClient::kFin);
  ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kUploadFile, 0, 0, "payload")));
  EXPECT_EQ(pair_.text_reply(), "Fail to create file '" + fx_.kv_path("update", "link") + "' for uploading.");
  EXPECT_EQ(test::read_file(outside), "secret\n");

  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtClose)));
  EXPECT_EQ(agent_result(), -3);
}

TEST_F(Update, UpdateRunsKvupdateWithTheFileAsOneArgument) {
  const std::string out = fx_.base() + "/kvupdate.args";
  test::write_file(fx_.kv_path("sbin", "kvupdate"),
                   "#!/bin/sh\nprintf '%s|' \"$#\" > " + out + "\ncat \"$1\" >> " + out + "\n", 0755);
  start_agent();
  open_ok();
  upload("my update.tar", "archive bytes", 100);
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  EXPECT_EQ(next().cmd_id, ConsoleClient::kFin);
  EXPECT_EQ(agent_result(), -3);
  EXPECT_EQ(test::read_file(out), "1|archive bytes");
}

TEST_F(Update, UpdateWithATargetCopiesIntoTheRoot) {
  start_agent();
  open_ok();
  upload("tool", "#!/bin/sh\n", 100, true, "bin/");
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  EXPECT_EQ(next().cmd_id, ConsoleClient::kFin);
  EXPECT_EQ(agent_result(), -3);
  const std::string dest = fx_.kv_path("bin", "tool");
  EXPECT_EQ(test::read_file(dest), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A request number or a mode past 32 bits is refused, never taken for what
// a 32-bit cut of it says.
TEST_F(Update, FileRequestNumbersPast32BitsAreRefused) {
  start_agent();
  open_ok();
  const std::string refused = "Cannot get Korvandel update file information\n - Invalid inquiry request.";
  const std::string requests[] = {
      file_request("4294969296", "dropped", "bin/"),  // 2000 through the cut
      file_request("4294967297", "a.tar"),
      file_request("1", "a.tar", "", "4294967716"),
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(console().send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, request)));
    EXPECT_EQ(pair_.text_reply(), refused);
  }
  EXPECT_NE(::access(fx_.kv_path("bin", "dropped").c_str(), F_OK), 0);
  upload("tool", "#!/bin/sh\n", 64, true, "bin/", "1", "420");
  // The update's own request number too.
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "4294967297|||||||||\n")));
  EXPECT_EQ(pair_.text_reply(), "Cannot update file\n - Invalid inquiry request.");
  EXPECT_EQ(agent_result(), -2);
  EXPECT_NE(::access(fx_.kv_path("bin", "tool").c_str(), F_OK), 0);
}

TEST_F(Update, TargetGetsTheWholeModeSent) {
  start_agent();
  open_ok();
  // 420 is 0644.
  upload("tool", "#!/bin/sh\n", 64, true, "bin/", "1", "420");
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  EXPECT_EQ(next().cmd_id, ConsoleClient::kFin);
  EXPECT_EQ(agent_result(), -3);
  struct stat st {};
  ASSERT_EQ(::stat(fx_.kv_path("bin", "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// An update program is never ended by the agent: one that still waits past
// the program deadline (lowered here by the test seam; it waits on a FIFO,
// doing nothing a look at its work could see) is left to run, with the
// child it left, and reaches its end. The console is answered at the bound.
TEST_F(Update, AnUpdateProgramThatWaitsPastTheDeadlineReachesItsEnd) {
  const std::string child_file = fx_.base() + "/kvupdate.child", fifo = fx_.base() + "/kvupdate.go",
                    end_file = fx_.base() + "/kvupdate.end";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::write_file(fx_.kv_path("sbin", "kvupdate"),
                   "#!/bin/sh\nexec >/dev/null 2>&1\nsleep 600 &\necho $! > " + child_file + ".tmp\nmv " + child_file + ".tmp " +
                       child_file + "\nread line < " + fifo + "\necho \"$line\" > " + end_file + "\n",
                   0755);
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", "300", 1);
  start_agent();
  open_ok();
  upload("u.tar", "bytes", 100);
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  const WireMessage m = next();
  EXPECT_EQ(m.cmd_id, ConsoleClient::kFin) << m.payload;
  EXPECT_EQ(agent_result(), -3);
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
  // Released once the console has its answer: never opened for reading by
  // an ended program, the line waits in the FIFO for nobody.
  const std::string child = test::read_file(child_file);
  EXPECT_TRUE(!child.empty() && test::running(std::stoi(child))) << "the child kvupdate left was ended";
  const int go = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(go, 0);
  EXPECT_EQ(::write(go, "done\n", 5), 5);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(end_file) == "done\n"; }))
      << "the update program never reached its end";
  ::close(go);
  if (!child.empty()) ::kill(std::stoi(child), SIGKILL);
}

// ---- Kills and failures in the middle of the session's writes -------------

// How a run of the session is disturbed: the agent kills itself at its
// kill_at-th seam step, the console goes away after cut_after messages, or
// the target's directory is a small file system of its own (a private
// mount namespace, 256 KB unless fs_size says), too small for the new file
// beside the old one. A script, when given, is the console's side instead
// of the kind's messages: it gets the prefix of every path as the
// session's process sees them.
struct Disturb {
  int kill_at = 0;
  int cut_after = 0;
  bool small_fs = false;
  const char* fs_size = "256k";
  std::function<bool(ConsoleClient&, const std::string&)> script = nullptr;
};

// What a run gave: skipped (no mount namespace here), the agent killed,
// the console's script played to its end, the last text reply.
struct RunOutcome {
  bool skipped = false;
  bool killed = false;
  bool played = false;
  std::string text;
};

// The console's side of a run: every message sent counts, and past its
// budget the console goes away instead.
class BudgetConsole {
 public:
  BudgetConsole(ConsoleClient& c, int budget) : c_(c), budget_(budget) {}
  bool send(uint32_t id, uint32_t flag, const std::string& payload) {
    if (budget_ > 0 && sent_ == budget_) return false;
    ++sent_;
    return c_.send(id, flag, payload);
  }
  std::optional<WireMessage> recv() { return c_.recv(); }
  std::string last_text;

 private:
  ConsoleClient& c_;
  int budget_;
  int sent_ = 0;
};

enum class WriteKind { kStagingUpload, kTargetUpload, kCopy, kDownload };

// Plays kind's messages to their end: false when the console stopped (its
// budget, a chunk the agent could not write, an unexpected answer).
// A live target's upload names its directory whole (live_dir).
bool play(BudgetConsole& c, WriteKind kind, const std::string& content, const std::string& live_dir) {
  auto fin = [&] {
    const auto m = c.recv();
    if (m && m->cmd_id == ConsoleClient::kText) c.last_text = m->payload;
    return m && m->cmd_id == ConsoleClient::kFin;
  };
  auto header_only = [&] {
    const auto m = c.recv();
    return m && m->cmd_id == static_cast<uint32_t>(kCmdFileTransfer) && m->payload.size() == kUpdtHeaderLen &&
           header_of(*m).count != kUpdtWriteFailed;
  };
  constexpr std::size_t kChunk = 7168;
  if (kind == WriteKind::kDownload) {
    if (!c.send(kCmdFileTransfer, 0, updt(kDownloadName, 0, 0, file_request("1", "x.bin")))) return false;
    const auto counted = c.recv();
    if (!counted || counted->cmd_id != static_cast<uint32_t>(kCmdFileTransfer)) return false;
    const uint32_t count = header_of(*counted).count;
    for (uint32_t i = 1; i <= count; ++i) {
      if (!c.send(kCmdFileTransfer, 0, updt(kRequestFile, i, count))) return false;
      const auto m = c.recv();
      if (!m || m->cmd_id != static_cast<uint32_t>(kCmdFileTransfer)) return false;
    }
  } else {
    const std::string request = kind == WriteKind::kStagingUpload ? file_request("1", "x.tar")
                                : kind == WriteKind::kTargetUpload ? file_request("2000", "tool", live_dir)
                                                                   : file_request("1", "tool", "bin/");
    if (!c.send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, request)) || !fin()) return false;
    for (std::size_t at = 0; at < content.size(); at += kChunk) {
      if (!c.send(kCmdFileTransfer, 1, updt(kUploadFile, 0, 0, content.substr(at, kChunk))) || !header_only())
        return false;
    }
    if (!c.send(kCmdFileTransfer, 0, updt(kUploadEnd)) || !header_only()) return false;
    if (kind == WriteKind::kCopy) return c.send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")) && fin();
  }
  return c.send(kCmdUpdtSession, 0, updt(kUpdtClose));
}

// The names in dir.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
  ::closedir(d);
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One run of the session, in a process of its own, with the console's side
// here: prepare makes the files (after the mount, inside the namespace),
// check looks at them through the holder's view of the file system (its
// argument is the prefix of every path) before the namespace goes.
RunOutcome run_disturbed(const Disturb& how, const std::string& fs_dir, WriteKind kind, const std::string& content,
                         const std::function<void()>& prepare,
                         const std::function<void(const std::string&, const RunOutcome&)>& check) {
  RunOutcome out;
  test::ConsolePair pair;
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) {
    ADD_FAILURE() << "pipe";
    return out;
  }
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    ::close(pair.console->fd());
    char verdict = 'R';
    if (how.small_fs && (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         ::mount("kvtest", fs_dir.c_str(), "tmpfs", 0, (std::string("size=") + how.fs_size).c_str()) != 0))
      verdict = 'S';
    pid_t agent = -1;
    if (verdict == 'R') {
      prepare();
      agent = ::fork();
      if (agent == 0) {
        ::signal(SIGPIPE, SIG_IGN);  // as in a connection child
        if (how.kill_at > 0) ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(how.kill_at).c_str(), 1);
        reset_update_state();
        update_state().authenticated = true;
        update_state().state = 1;
        SessionContext ctx;
        ctx.peer = "192.0.2.9";
        run_updt_session_loop(pair.agent, ctx);
        ::_exit(0);
      }
    }
    ::close(pair.agent.fd);
    (void)!::write(ready[1], &verdict, 1);
    int status = 0;
    char ended = 'F';
    if (agent > 0 && ::kv::test::child_within(agent, "the agent's end", &status))
      ended = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 'K' : WIFEXITED(status) ? 'E' : 'F';
    (void)!::write(ready[1], &ended, 1);
    char x;
    (void)!::read(done[0], &x, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  ::close(pair.agent.fd);
  pair.agent.fd = -1;
  char verdict = 0;
  if (holder < 0 || ::kv::test::byte_within(ready[0], &verdict) != 1) {
    ADD_FAILURE() << "the session's process did not start";
  } else if (verdict == 'S') {
    out.skipped = true;
  } else {
    if (how.script) {
      out.played = how.script(*pair.console, "/proc/" + std::to_string(holder) + "/root");
      pair.console.reset();
    } else {
      BudgetConsole console(*pair.console, how.cut_after);
      out.played = play(console, kind, content, fs_dir);
      out.text = console.last_text;
      pair.console.reset();  // the console goes away
    }
    char ended = 0;
    EXPECT_EQ(::kv::test::byte_within(ready[0], &ended, std::chrono::seconds(120)), 1)
        << "the session's process did not end within 120 s";
    EXPECT_NE(ended, 'F') << "the session ended abnormally";
    out.killed = ended == 'K';
    check("/proc/" + std::to_string(holder) + "/root", out);
  }
  ::close(done[1]);
  ::close(ready[0]);
  if (holder > 0) ::waitpid(holder, nullptr, 0);
  return out;
}

// Every write of the update session, killed at each of its steps, cut off
// after each message of the console, or failing on a full file system:
// afterwards the target is the old file or the new one whole, each with
// its own mode, and no temporary is left (a killed writer's fixed one
// only until the next writer). The staging directory's file too: an
// interrupted upload leaves the one that was there.
TEST_F(Update, EveryWriteLeavesTheTargetOldOrNewWhole) {
  struct Case {
    const char* name;
    WriteKind kind;
    const char* dir;
    const char* file;
    bool live;  // replaced whole, or the staging file a part may stay in
    mode_t new_mode;
  };
  const Case cases[] = {
      {"upload to the staging directory", WriteKind::kStagingUpload, "update", "x.tar", true, 0555},
      {"upload to a target", WriteKind::kTargetUpload, "bin", "tool", true, 0555},
      {"copy onto a target", WriteKind::kCopy, "bin", "tool", true, 0444},
      {"download", WriteKind::kDownload, "update", "x.bin", true, 0},
  };
  ASSERT_EQ(::mkdir(fx_.kv_path("update").c_str(), 0700), 0);
  // The runs in a namespace of their own last: where there is none, the
  // test is skipped after every other run was checked.
  for (const bool big : {false, true}) {
    for (const Case& c : cases) {
      // A 120,000-byte file that a 256 KB file system
      // cannot hold beside a new one larger than itself.
      const std::string old_content = big ? std::string(120000, 'o') : "#!/bin/sh\necho old tool\n" + std::string(1826, 'o');
      std::string new_content(big ? 300000 : 20000, '\0');
      for (std::size_t i = 0; i < new_content.size(); ++i) new_content[i] = static_cast<char>('a' + i % 23);
      const std::string dir = fx_.kv_path(c.dir);
      const std::string target = dir + "/" + c.file;
      // What the directory holds besides the target before any run.
      std::set<std::string> before = names_in(dir);
      before.erase(c.file);
      before.erase("." + std::string(c.file) + ".kvtmp");
      const auto prepare = [&] {
        test::write_file(target, old_content, 0750);
        ::chmod(target.c_str(), 0750);
      };
      bool killed_before = false;
      const auto check = [&](const std::string& view, const RunOutcome& run, const std::string& how) {
        SCOPED_TRACE(std::string(c.name) + ", " + how + (big ? ", big" : ""));
        const std::string now = test::read_file(view + target);
        const mode_t mode = mode_of(view + target);
        const bool old_whole = now == old_content && mode == 0750;
        const bool new_whole = c.kind != WriteKind::kDownload && now == new_content && mode == c.new_mode;
        const bool part = !c.live && now.size() <= new_content.size() && new_content.compare(0, now.size(), now) == 0;
        EXPECT_TRUE(old_whole || new_whole || part)
            << now.size() << " bytes, mode " << std::oct << mode << std::dec << (now == old_content ? " (old)" : "")
            << (now == new_content ? " (new)" : "");
        std::set<std::string> allowed{c.file};
        // A killed writer's fixed temporary stays until the next writer.
        if (run.killed || killed_before) allowed.insert("." + std::string(c.file) + ".kvtmp");
        for (const std::string& n : names_in(view + dir))
          EXPECT_TRUE(allowed.count(n) == 1 || before.count(n) == 1) << "left behind: " << n;
        if (c.kind == WriteKind::kCopy && !big) {
          const std::string staged = test::read_file(view + fx_.kv_path("update", "tool"));
          EXPECT_TRUE(new_content.compare(0, staged.size(), staged) == 0) << "the staged source";
        }
      };
      if (big) {
        // A file system too small for the new file beside the old one.
        const RunOutcome run =
            run_disturbed({.small_fs = true}, dir, c.kind, new_content, prepare,
                          [&](const std::string& view, const RunOutcome& r) { check(view, r, "full file system"); });
        if (run.skipped) GTEST_SKIP() << c.name << " on a full file system: no private mount namespace here";
        if (c.kind == WriteKind::kCopy) {
          EXPECT_EQ(run.text, "Cannot update file\n - Fail to copy 'tool' to '" + target + "'.");
        }
        if (c.kind != WriteKind::kDownload) {
          EXPECT_FALSE(run.played) << c.name << " went through on a full disk";
        }
        continue;
      }
      // The console goes away after each of its messages.
      bool played = false;
      for (int n = 1; !played && n < 100; ++n) {
        const RunOutcome run = run_disturbed(
            {.cut_after = n}, dir, c.kind, new_content, prepare,
            [&](const std::string& view, const RunOutcome& r) { check(view, r, "cut after " + std::to_string(n)); });
        played = run.played;
      }
      EXPECT_TRUE(played);
      // The agent killed at each of its steps, until a run goes through.
      bool killed = true;
      int step = 1;
      for (; killed && step < 200; ++step) {
        const RunOutcome run = run_disturbed(
            {.kill_at = step}, dir, c.kind, new_content, prepare,
            [&](const std::string& view, const RunOutcome& r) { check(view, r, "killed at " + std::to_string(step)); });
        killed = run.killed;
        killed_before = killed_before || killed;
        if (!killed) {
          EXPECT_TRUE(run.played);
          // What a killed writer left is gone with the next write.
          for (const std::string& n : names_in(dir))
            EXPECT_TRUE(n == c.file || before.count(n) == 1) << "left behind: " << n;
        }
      }
      EXPECT_FALSE(killed);
      if (c.kind != WriteKind::kDownload) {
        EXPECT_GT(step, 2) << "the write had no step to be killed at";
        EXPECT_TRUE(test::read_file(target) == new_content) << "the last run's file is not the new one";
      }
    }
  }
}

// ---- A console that goes on after a failed chunk ----------------------------

// What such a console saw.
struct GoingOn {
  uint32_t first_failed = 0;  // the chunk (from 1) first answered 0xFFFFFFFF; 0 none
  bool end_taken = false;     // the end code answered with the header alone, count not 0xFFFFFFFF
  std::string end_text;       // or the text it was answered with
  bool update_fin = false;    // a copy's 8004 answered FIN
  std::string update_text;    // or the text it was answered with
};

// Sends every chunk of content and the end code whatever the answers
// (on_failed runs at the first chunk answered 0xFFFFFFFF), then, for a
// copy, 8004: false when the connection failed.
bool go_on(ConsoleClient& c, WriteKind kind, const std::string& content, const std::string& live_dir,
           const std::function<void()>& on_failed, GoingOn& out) {
  constexpr std::size_t kChunk = 7168;
  const std::string request = kind == WriteKind::kStagingUpload ? file_request("1", "x.tar")
                              : kind == WriteKind::kTargetUpload ? file_request("2000", "tool", live_dir)
                                                                 : file_request("1", "tool", "bin/");
  if (!c.send(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, request))) return false;
  const auto named = c.recv();
  if (!named || named->cmd_id != ConsoleClient::kFin) return false;
  uint32_t chunk = 0;
  for (std::size_t at = 0; at < content.size(); at += kChunk) {
    ++chunk;
    if (!c.send(kCmdFileTransfer, 1, updt(kUploadFile, 0, 0, content.substr(at, kChunk)))) return false;
    const auto ack = c.recv();
    if (!ack || ack->cmd_id != static_cast<uint32_t>(kCmdFileTransfer)) return false;
    if (header_of(*ack).count == kUpdtWriteFailed && out.first_failed == 0) {
      out.first_failed = chunk;
      if (on_failed) on_failed();
    }
  }
  if (!c.send(kCmdFileTransfer, 0, updt(kUploadEnd))) return false;
  const auto end = c.recv();
  if (!end) return false;
  if (end->cmd_id == ConsoleClient::kText) out.end_text = end->payload;
  out.end_taken = end->cmd_id == static_cast<uint32_t>(kCmdFileTransfer) && end->payload.size() == kUpdtHeaderLen &&
                  header_of(*end).count != kUpdtWriteFailed;
  if (kind == WriteKind::kCopy) {
    if (!c.send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n"))) return false;
    const auto done = c.recv();
    if (!done) return false;
    out.update_fin = done->cmd_id == ConsoleClient::kFin;
    if (done->cmd_id == ConsoleClient::kText) out.update_text = done->payload;
    return true;
  }
  return c.send(kCmdUpdtSession, 0, updt(kUpdtClose));
}

std::string patterned(std::size_t n, char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// A request-2000 upload of 120,010 bytes onto a 64 KB file system: the
// chunks past its room are answered 0xFFFFFFFF, and the console sends the
// rest and the end code all the same. The end is answered as a failure
// and the target is byte for byte the old file, with its mode.
TEST_F(Update, AnUploadThatFilledItsFileSystemIsNeverInstalled) {
  const std::string dir = fx_.kv_path("bin");
  const std::string target = dir + "/tool";
  const std::string old_content = "#!/bin/sh\necho old tool\n" + std::string(20000, 'o');
  const std::string new_content = patterned(120010, 'a');
  std::set<std::string> before = names_in(dir);
  before.insert("tool");
  GoingOn seen;
  Disturb how{.small_fs = true, .fs_size = "64k"};
  how.script = [&](ConsoleClient& c, const std::string&) {
    return go_on(c, WriteKind::kTargetUpload, new_content, dir, nullptr, seen);
  };
  const RunOutcome run = run_disturbed(
      how, dir, WriteKind::kTargetUpload, new_content,
      [&] {
        test::write_file(target, old_content, 0750);
        ::chmod(target.c_str(), 0750);
      },
      [&](const std::string& view, const RunOutcome&) {
        EXPECT_TRUE(test::read_file(view + target) == old_content) << test::read_file(view + target).size() << " bytes";
        EXPECT_EQ(mode_of(view + target), 0750u);
        for (const std::string& n : names_in(view + dir)) EXPECT_EQ(before.count(n), 1u) << "left behind: " << n;
      });
  if (run.skipped) GTEST_SKIP() << "a 64 KB file system needs a private mount namespace";
  EXPECT_TRUE(run.played);
  EXPECT_GT(seen.first_failed, 1u) << "the file system filled at once or never";
  EXPECT_FALSE(seen.end_taken);
  EXPECT_EQ(seen.end_text, "Fail to write upload file for updating - File 'tool' is uploaded incompletely.");
}

// One write of an upload fails (its file system is full for that chunk
// only: the console frees room once it sees the failure) and the console
// goes on with the rest and the end code. Whichever chunk failed, the file
// the upload was for stays as it was, with its mode, and the end (and a
// copy after it) is answered as a failure.
TEST_F(Update, AFailedChunkIsNeverFollowedByACommit) {
  struct Case {
    const char* name;
    WriteKind kind;
    const char* fs;    // where the chunk fails
    std::string target;  // what the upload is for, under the root
    const char* file;
  };
  const Case cases[] = {
      {"upload to the staging directory", WriteKind::kStagingUpload, "update", "update/x.tar", "x.tar"},
      {"upload to a target", WriteKind::kTargetUpload, "bin", "bin/tool", "tool"},
      {"copy onto a target", WriteKind::kCopy, "update", "bin/tool", "tool"},
  };
  constexpr std::size_t kChunk = 7168;
  const std::string old_content = "#!/bin/sh\necho old tool\n" + std::string(20000, 'o');
  const std::string new_content = patterned(10 * kChunk - 1000, 'a');
  ASSERT_EQ(::mkdir(fx_.kv_path("update").c_str(), 0700), 0);
  for (const Case& c : cases) {
    for (const uint32_t failing : {1u, 2u, 5u, 10u}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(failing) + " failed");
      const std::string fs = fx_.kv_path(c.fs);
      const std::string target = fx_.kv_root() + "/" + c.target;
      std::set<std::string> before = names_in(fs);
      before.insert({c.file, "filler"});
      const auto prepare = [&] {
        test::write_file(target, old_content, 0750);
        ::chmod(target.c_str(), 0750);
        // Room for the chunks before the failing one and a part of it.
        struct statvfs v {};
        if (::statvfs(fs.c_str(), &v) != 0) return;
        const uint64_t room = ((failing - 1) * kChunk + 2048 + 4095) / 4096 * 4096;
        test::write_file(fs + "/filler", std::string(v.f_bavail * v.f_bsize - room, 'f'));
      };
      GoingOn seen;
      Disturb how{.small_fs = true};
      how.script = [&](ConsoleClient& console, const std::string& view) {
        return go_on(console, c.kind, new_content, fs, [&] { ::unlink((view + fs + "/filler").c_str()); }, seen);
      };
      const RunOutcome run =
          run_disturbed(how, fs, c.kind, new_content, prepare, [&](const std::string& view, const RunOutcome&) {
            const std::string now = test::read_file(view + target);
            EXPECT_TRUE(now == old_content) << now.size() << " bytes";
            EXPECT_EQ(mode_of(view + target), 0750u);
            for (const std::string& n : names_in(view + fs)) EXPECT_EQ(before.count(n), 1u) << "left behind: " << n;
          });
      if (run.skipped) GTEST_SKIP() << "a small file system needs a private mount namespace";
      EXPECT_TRUE(run.played);
      EXPECT_EQ(seen.first_failed, failing) << "the fixture failed another chunk";
      EXPECT_FALSE(seen.end_taken);
      EXPECT_EQ(seen.end_text,
                std::string("Fail to write upload file for updating - File '") + c.file + "' is uploaded incompletely.");
      if (c.kind == WriteKind::kCopy) {
        EXPECT_FALSE(seen.update_fin);
        EXPECT_EQ(seen.update_text, "Cannot update file\n - File 'tool' iss uploaded incompletely.");
      }
    }
  }
}

// ---- Two consoles, one name ---------------------------------------------------

// An update session in a process of its own (the session's state is its
// process's), its user proved; the console's side is here.
class SessionProcess {
 public:
  SessionProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair_.console->fd());
      ::signal(SIGPIPE, SIG_IGN);  // as in a connection child
      reset_update_state();
      update_state().authenticated = true;
      update_state().state = 1;
      SessionContext ctx;
      ctx.peer = "192.0.2.9";
      run_updt_session_loop(pair_.agent, ctx);
      ::_exit(0);
    }
    ::close(pair_.agent.fd);
    pair_.agent.fd = -1;
  }
  ~SessionProcess() {
    pair_.console.reset();
    if (pid_ > 0) test::wait_child(pid_, nullptr, 0, 15000, "the session's end once its console closed");
  }
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;
  ConsoleClient& console() { return *pair_.console; }
  // The answer to one message: true for FIN or an upload's header.
  bool ask(uint32_t id, uint32_t flag, const std::string& payload) {
    if (!console().send(id, flag, payload)) return false;
    const auto m = console().recv();
    last_text = m && m->cmd_id == ConsoleClient::kText ? m->payload : "";
    return m && (m->cmd_id == ConsoleClient::kFin || m->cmd_id == id);
  }
  std::string last_text;

 private:
  test::ConsolePair pair_;
  pid_t pid_ = -1;
};

// Session A has uploaded a file and asks for it to be put into place (8004,
// copied onto a target or applied by kvupdate) while session B uploads the
// same name: however far B has come, what is installed is the old file or
// A's upload whole, never B's bytes, and A's answer says which.
TEST_F(Update, ACopyInstallsOnlyItsOwnSessionsWholeUpload) {
  constexpr std::size_t kChunk = 7168;
  const std::string mine = patterned(3 * kChunk - 100, 'a');
  const std::string theirs = patterned(4 * kChunk + 7, 'A');
  const std::string applied = fx_.base() + "/applied";
  test::write_file(fx_.kv_path("sbin", "kvupdate"), "#!/bin/sh\ncat \"$1\" > " + applied + "\n", 0755);
  ASSERT_EQ(::mkdir(fx_.kv_path("update").c_str(), 0700), 0);
  const std::string target = fx_.kv_path("bin", "tool");
  struct Progress {
    const char* name;
    int chunks;  // of B's, before A's 8004
    bool ended;
  };
  const Progress progress[] = {
      {"named", 0, false}, {"one chunk", 1, false}, {"every chunk", 5, false}, {"ended", 5, true}};
  for (const bool copy : {true, false}) {
    for (const Progress& p : progress) {
      SCOPED_TRACE(std::string(copy ? "copy, " : "kvupdate, ") + "B " + p.name);
      test::write_file(target, "old tool\n", 0750);
      ::chmod(target.c_str(), 0750);
      ::unlink(applied.c_str());
      // Chunks from up to to (from 0), then the end code when end says.
      auto upload = [&](SessionProcess& s, const std::string& content, int from, int to, bool end) {
        for (int i = from; i < to && static_cast<std::size_t>(i) * kChunk < content.size(); ++i) {
          ASSERT_TRUE(s.ask(kCmdFileTransfer, 1, updt(kUploadFile, 0, 0, content.substr(i * kChunk, kChunk))));
        }
        if (end) {
          ASSERT_TRUE(s.ask(kCmdFileTransfer, 0, updt(kUploadEnd)));
        }
      };
      const std::string request = file_request("1", "tool", copy ? "bin/" : "");
      SessionProcess a, b;
      ASSERT_TRUE(a.ask(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, request)));
      upload(a, mine, 0, 3, true);
      ASSERT_TRUE(b.ask(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, request)));
      upload(b, theirs, 0, p.chunks, p.ended);
      const bool done = a.ask(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n"));
      upload(b, theirs, p.chunks, p.ended ? p.chunks : 5, !p.ended);
      if (copy) {
        const std::string now = test::read_file(target);
        EXPECT_TRUE((now == "old tool\n" && mode_of(target) == 0750u) || (now == mine && mode_of(target) == 0444u))
            << now.size() << " bytes, mode " << std::oct << mode_of(target);
        EXPECT_EQ(done, now == mine) << a.last_text;
      } else {
        const std::string got = test::read_file(applied);
        EXPECT_TRUE(got.empty() || got == mine) << got.size() << " bytes";
        EXPECT_EQ(done, got == mine) << a.last_text;
      }
      EXPECT_TRUE(test::read_file(fx_.kv_path("update", "tool")) == theirs) << "B's upload, once it ended";
    }
  }
}

// kvupdate's one argument is the uploaded file's own path in the update
// directory. What it leaves to run in the background (as one that
// replaces the agent must), holding no descriptor of it, reads the file
// whole by that path after kvupdate has exited and the session answered.
TEST_F(Update, KvupdateIsGivenTheUploadsOwnPathWhichOutlivesIt) {
  const std::string args = fx_.base() + "/kvupdate.args", closed = fx_.base() + "/bg-closed",
                    go = fx_.base() + "/go", applied = fx_.base() + "/applied", done = fx_.base() + "/bg-done";
  test::write_file(fx_.kv_path("sbin", "kvupdate"),
                   "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > " + args +
                       "\n(\n  for fd in 0 1 2 3 4 5 6 7 8 9; do eval \"exec $fd<&-\"; done\n  : > " + closed +
                       "\n  while [ ! -e " + go + " ]; do sleep 0.02; done\n  cat \"$1\" > " + applied + "\n  : > " +
                       done + "\n) &\nwhile [ ! -e " + closed + " ]; do sleep 0.02; done\nexit 0\n",
                   0755);
  start_agent();
  open_ok();
  upload("my update.tar", "archive bytes", 100);
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  const WireMessage m = next();
  EXPECT_EQ(m.cmd_id, ConsoleClient::kFin) << m.payload;
  EXPECT_EQ(agent_result(), -3);
  EXPECT_EQ(test::read_file(args), "1\n" + fx_.kv_path("update", "my update.tar") + "\n");
  test::write_file(go, "");
  ASSERT_TRUE(test::eventually([&] { return ::access(done.c_str(), F_OK) == 0; })) << "the background never ended";
  EXPECT_EQ(test::read_file(applied), "archive bytes");
  EXPECT_EQ(names_in(fx_.kv_path("update")), (std::set<std::string>{"my update.tar"}));
}

// An upload without a name gets update_<seconds>.tar, claimed in one step:
// a name taken already (an earlier upload, one of the same second) is
// never written over, and two nameless uploads both stay.
TEST_F(Update, NamelessUploadsNeverTakeEachOthersName) {
  const std::string dir = fx_.kv_path("update");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Every second the uploads below may fall in already has its upload.
  const long now = static_cast<long>(std::time(nullptr));
  std::set<std::string> earlier;
  for (long t = now - 1; t <= now + 20; ++t) {
    const std::string name = "update_" + std::to_string(t) + ".tar";
    test::write_file(dir + "/" + name, "earlier " + name, 0555);
    earlier.insert(name);
  }
  const std::string contents[] = {"first upload", "second upload"};
  SessionProcess a, b;
  for (SessionProcess* s : {&a, &b}) {
    const std::string& content = contents[s == &a ? 0 : 1];
    ASSERT_TRUE(s->ask(kCmdFileTransfer, 0, updt(kNotifyFilename, 0, 0, file_request("1", ""))));
    ASSERT_TRUE(s->ask(kCmdFileTransfer, 1, updt(kUploadFile, 0, 0, content))) << s->last_text;
    ASSERT_TRUE(s->ask(kCmdFileTransfer, 0, updt(kUploadEnd))) << s->last_text;
  }
  std::multiset<std::string> found;
  for (const std::string& name : names_in(dir)) {
    const std::string content = test::read_file(dir + "/" + name);
    if (earlier.count(name) != 0)
      EXPECT_EQ(content, "earlier " + name) << "an earlier upload was written over";
    else
      found.insert(content);
  }
  EXPECT_EQ(found, (std::multiset<std::string>{"first upload", "second upload"}));
}

// kvupdate that still works when the program deadline (lowered here) comes
// runs to its end; the session is answered at the bound meanwhile.
TEST_F(Update, KvupdateStillWorkingAtItsDeadlineEndsWhole) {
  const std::string applied = fx_.base() + "/applied";
  test::write_file(fx_.kv_path("sbin", "kvupdate"),
                   "#!/bin/sh\ni=0\nwhile [ $i -lt 30 ]; do echo $i >> " + applied +
                       "; sleep 0.04; i=$((i+1)); done\nexit 0\n",
                   0755);
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", "300", 1);
  start_agent();
  open_ok();
  upload("u.tar", "bytes", 100);
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  const WireMessage m = next();
  EXPECT_EQ(m.cmd_id, ConsoleClient::kFin) << m.payload;
  EXPECT_EQ(agent_result(), -3);
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
  std::string all;
  for (int i = 0; i < 30; ++i) all += std::to_string(i) + "\n";
  EXPECT_TRUE(test::eventually([&] { return test::read_file(applied) == all; })) << test::read_file(applied);
}

// kvupdate's exit within the bound answers: a failed one is never answered
// as done.
TEST_F(Update, KvupdateThatFailsIsAnsweredAsAFailure) {
  test::write_file(fx_.kv_path("sbin", "kvupdate"), "#!/bin/sh\nexit 3\n", 0755);
  start_agent();
  open_ok();
  upload("u.tar", "bytes", 100);
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  EXPECT_EQ(pair_.text_reply(), "Fail to run update command.");
  EXPECT_EQ(agent_result(), -2);
}

TEST_F(Update, IncompleteUploadIsNotApplied) {
  start_agent();
  open_ok();
  upload("part.tar", "only part", 100, false);
  ASSERT_TRUE(console().send(kCmdUpdateFile, 0, updt(kUpdateFileCode, 0, 0, "1|||||||||\n")));
  EXPECT_EQ(pair_.text_reply(), "Cannot update file\n - File 'part.tar' iss uploaded incompletely.");
  EXPECT_EQ(agent_result(), -2);
}

// A live file's upload that stops without its end message (the last chunk
// says no more comes) leaves the file as it was, and no temporary.
TEST_F(Update, AnIncompleteUploadToALiveFileLeavesItAsItWas) {
  const std::string dir = fx_.kv_path("bin");
  test::write_file(dir + "/tool", "old tool\n", 0755);
  const std::set<std::string> before = names_in(dir);
  start_agent();
  open_ok();
  upload("tool", "new tool\n", 100, false, dir, "2000");
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtClose)));
  agent_result();
  EXPECT_EQ(test::read_file(dir + "/tool"), "old tool\n");
  EXPECT_EQ(mode_of(dir + "/tool"), 0755u);
  EXPECT_EQ(names_in(dir), before);
}

TEST_F(Update, TokenExchangeVerifiesTheSessionsOwnToken) {
  start_agent();
  open_ok();
  ASSERT_TRUE(console().send(kCmdUpdtAuth, 0, updt(kVrfyAuthToken, 0, 0, "|b|c\n")));
  EXPECT_EQ(pair_.text_reply(),
            "Fail to verify auth. token for Korvandel update session\n - Invalid authenticate token.");
  ASSERT_TRUE(console().send(kCmdUpdtAuth, 0, updt(kReqAuthToken, 0, 0, "a|b\n")));
  const WireMessage m = next();
  const std::string token = m.payload.substr(kUpdtHeaderLen, 63);
  EXPECT_EQ(m.payload.substr(kUpdtHeaderLen + 63), "||\n");
  ASSERT_TRUE(console().send(kCmdUpdtAuth, 0, updt(kVrfyAuthToken, 0, 0, (token[0] == 'X' ? "Y" : "X") + token.substr(1) + "|b|c\n")));
  EXPECT_EQ(pair_.text_reply(),
            "Cannot verfiy auth. token for Korvandel update session\n - Invalid inquiry request.");
  ASSERT_TRUE(console().send(kCmdUpdtAuth, 0, updt(kVrfyAuthToken, 0, 0, token + "|b|c\n")));
  EXPECT_EQ(next().cmd_id, ConsoleClient::kFin);
  EXPECT_EQ(update_state().state, 2);
  ASSERT_TRUE(console().send(kCmdUpdtSession, 0, updt(kUpdtClose)));
  EXPECT_EQ(agent_result(), -3);
}

}  // namespace
}  // namespace kv
