/*
 * Drives the file-integrity admin handlers end to end against a fixture root. Each handler runs on
 * its own thread against the agent end of a console pair, while the test plays the console and
 * reads replies, acknowledgements, text messages and FIN markers. One packet, session context and
 * pair are shared by all calls in a test. So a handler must be joined before the next call refills
 * the packet, and its reply must be read before the join, since the handler may block on the
 * console. The checks cover the database record and its self digest, path lists refused before
 * anything is saved, schedule text stored in fileint.conf and read back, check flags in
 * fileint.lst, the list lock, and keeping the connection in step after a refused payload.
 */
#include "admin/integrity_cmds.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <utility>

#include "../agent_env.h"
#include "console_client.h"
#include "fixture_root.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::ConsoleClient;
using test::ConsoleReply;

// Splits a reply row on '|'. getline drops a final empty field, so one is added back when the line
// ends in '|': "a||" gives {"a", "", ""}, while an empty line gives no fields.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::string f;
  std::istringstream in(line);
  while (std::getline(in, f, '|')) out.push_back(f);
  if (!line.empty() && line.back() == '|') out.emplace_back();
  return out;
}

class IntegrityCmds : public ::testing::Test {
 protected:
  // Creates a file under the fixture base whose content includes its own name, so files created
  // this way differ from one another, and returns its path.
  std::string watched(const std::string& name) {
    const std::string path = fx_.base() + "/" + name;
    test::write_file(path, "content of " + name + "\n");
    return path;
  }
  std::string data(const std::string& name) const { return fx_.kv_path("data", name); }

  // For an upload, the payload is not copied into the packet. It is written raw to the socket
  // after the handler starts, which is how the handler meets a payload the command core has not
  // read yet. The caller must read the reply and then call get() on the returned future.
  std::future<int> start(CommandHandler handler, int id, const std::string& payload = "", bool upload = false) {
    *packet_ = CommandPacket{};
    packet_->cmd_id = id;
    packet_->length = static_cast<int32_t>(payload.size());
    if (!upload) std::memcpy(packet_->data.data(), payload.data(), payload.size());
    auto f = std::async(std::launch::async, [this, handler] { return handler(pair_.agent, *packet_, ctx_); });
    if (upload && !payload.empty()) pair_.console->send_raw(payload);  // the payload the core left unread
    return f;
  }
  // The reply is read before the join because the handler may wait for the console to read or
  // acknowledge its fragments.
  ConsoleReply call(CommandHandler handler, int id, const std::string& payload = "", bool upload = false) {
    auto agent = start(handler, id, payload, upload);
    ConsoleReply r = pair_.console->read_reply();
    agent.get();
    return r;
  }
  // ADD answers one RSP and nothing more.
  std::string add(const std::string& path) {
    auto agent = start(do_add_integrity, kCmdAddIntegrity, path + "\n");
    auto m = pair_.console->recv();
    agent.get();
    if (!m) return "<none>";
    if (m->cmd_id != kCmdAddIntegrity) return "<text> " + m->payload;
    return m->payload;
  }
  static std::string text(const ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  SessionContext ctx_;
  std::unique_ptr<CommandPacket> packet_ = std::make_unique<CommandPacket>();
};

TEST_F(IntegrityCmds, AddAnswersOneRowWithUpperCaseDigestsAndSelfDigestsHold) {
  const std::string path = watched("hosts");
  const std::string row = add(path);
  EXPECT_TRUE(pair_.console->quiet_for(200)) << "no FIN after the row";
  ASSERT_FALSE(row.empty());
  ASSERT_EQ(row.back(), '\n');
  const auto f = fields_of(row.substr(0, row.size() - 1));
  ASSERT_EQ(f.size(), 11u) << row;
  EXPECT_EQ(f[0], "A");
  EXPECT_EQ(f[1], path);
  EXPECT_EQ(f[2], "2");
  EXPECT_EQ(f[9], "N");
  EXPECT_EQ(f[10], "0");
  for (int i = 5; i <= 8; ++i) {
    EXPECT_EQ(f[i].size(), 40u);
    EXPECT_EQ(f[i].find_first_not_of("0123456789ABCDEF"), std::string::npos) << f[i];
  }
  uint8_t path_sha[20];
  SHA1(reinterpret_cast<const unsigned char*>(path.data()), path.size(), path_sha);
  EXPECT_EQ(f[5], digest_to_hex(path_sha, 20));

  // The database's self digest: SHA-1 of the record with that field zeroed.
  const std::string idb = test::read_file(data("fileint.idb"));
  // After one add, the database is a 200-byte head followed by a 100-byte record. Bytes 60 to 79
  // of the record hold a SHA-1 taken over the record with those same bytes zeroed, so they are
  // cleared here before hashing.
  ASSERT_EQ(idb.size(), 200u + 100u);
  std::string rec = idb.substr(200);
  const std::string stored = rec.substr(60, 20);
  std::fill(rec.begin() + 60, rec.begin() + 80, '\0');
  uint8_t self[20];
  SHA1(reinterpret_cast<const unsigned char*>(rec.data()), rec.size(), self);
  EXPECT_EQ(std::memcmp(self, stored.data(), 20), 0);
  // Field 8 of the ADD row is that same self digest in hex.
  EXPECT_EQ(f[8], digest_to_hex(self, 20));

  // A second add of a path already in the database gives only a text message, with error 10082.
  EXPECT_EQ(add(path), "<text> Fail to add File Integrity DB - [Path = " + path + " / Errno = 10082]");
}

TEST_F(IntegrityCmds, DigestBytesAsTwoUpperCaseDigits) {
  const uint8_t bytes[] = {0x9a, 0x00, 0xff};
  // Each byte becomes exactly two digits, so 0x00 stays "00" and the three bytes give six
  // characters.
  EXPECT_EQ(digest_to_hex(bytes, 3), "9A00FF");
}

TEST_F(IntegrityCmds, PathListsAreCheckedBeforeAnythingChanges) {
  const std::string a = watched("a");
  ASSERT_NE(add(a)[0], '<');
  std::string many;
  // This makes 1025 lines, one more than the maximum the reply names.
  for (int i = 0; i < 1025; ++i) many += "/x\n";
  const struct {
    std::string payload, reply;
  } cases[] = {
      {"/etc/passwd", "Cannot check File Integrity DB\n - Invalid request data format."},
      {many, "Cannot check File Integrity DB\n - Requested data is too numerous [Max. = 1024]."},
      {a + "\n/nope\n", "Fail to check File Integrity DB - [Path = /nope / Errno = 10084]"},
  };
  // For every case below the database file must stay byte for byte as it was, including the third
  // case, where the first path is known: the whole list is checked before any entry is touched.
  const std::string before = test::read_file(data("fileint.idb"));
  for (const auto& t : cases) {
    const ConsoleReply r = call(do_check_integrity, kCmdCheckIntegrity, t.payload, true);
    EXPECT_FALSE(r.fin);
    EXPECT_EQ(text(r), t.reply);
    EXPECT_EQ(test::read_file(data("fileint.idb")), before) << "nothing saved";
  }
}

TEST_F(IntegrityCmds, CheckSeesAChangeAndUpdateAcceptsIt) {
  const std::string a = watched("a");
  const std::string b = watched("b");
  ASSERT_NE(add(a)[0], '<');
  ASSERT_NE(add(b)[0], '<');
  test::write_file(a, "a longer content than before\n");
  // File a now has a different size from its stored state, so the check marks its row 3 and leaves
  // b's row at 1. Rows come back in the order the paths were added.
  ConsoleReply r = call(do_check_integrity, kCmdCheckIntegrity);
  ASSERT_TRUE(r.fin) << text(r);
  std::istringstream rows(r.data);
  std::string row_a, row_b;
  std::getline(rows, row_a);
  std::getline(rows, row_b);
  EXPECT_EQ(fields_of(row_a)[2], "3");
  EXPECT_EQ(fields_of(row_b)[2], "1");
  // Updating only a stores its new state, so its status returns to 1 and get still lists both
  // entries.
  r = call(do_update_integrity, kCmdUpdateIntegrity, a + "\n", true);
  ASSERT_TRUE(r.fin) << text(r);
  EXPECT_EQ(fields_of(r.data.substr(0, r.data.find('\n')))[2], "1");
  r = call(do_get_integrity, kCmdGetIntegrity);
  EXPECT_EQ(std::count(r.data.begin(), r.data.end(), '\n'), 2);
}

TEST_F(IntegrityCmds, DeleteAllOfAddedEntriesEmptiesTheList) {
  ASSERT_NE(add(watched("a"))[0], '<');
  ASSERT_NE(add(watched("b"))[0], '<');
  // An empty uploaded list deletes every entry.
  ConsoleReply r = call(do_del_integrity, kCmdDelIntegrity, "", true);
  ASSERT_TRUE(r.fin) << text(r);
  r = call(do_get_integrity, kCmdGetIntegrity);
  ASSERT_TRUE(r.fin);
  // An empty list still ends with FIN, in a single fragment whose payload is empty rather than in
  // no fragment at all.
  EXPECT_EQ(r.data, "");
  ASSERT_EQ(r.fragments.size(), 1u);
  EXPECT_EQ(r.fragments[0].payload.size(), 0u);
}

TEST_F(IntegrityCmds, ScheduleIsWrittenAndTheLogDaemonTold) {
  // No log daemon: the file is written all the same.
  ConsoleReply r = call(do_set_integrity_sched, kCmdSetIntegritySched, "y|0000-2400 * * *|3600|0|0\n");
  // With no pid file, the reply reports that the log daemon could not be signalled, yet the file
  // is already written. The lower-case 'y' is stored as 'Y'.
  EXPECT_EQ(text(r), "Cannot restart Kvlogd. - Fail to get pid of Kvlogd.");
  EXPECT_EQ(test::read_file(fx_.kv_path("conf", "fileint.conf")),
            "[SCHEDULE]\nY\n0000-2400 * * *\n3600\n0\n0\n[/SCHEDULE]\n");

  // An interval of 90000, a 5 in the fourth field and a non-numeric interval are all refused with
  // the temporary-file message.
  for (const std::string bad : {"Y|0930 * * *|90000|0|0\n", "Y|0930 * * *|3600|5|0\n", "Y|0930 * * *|36x|0|0\n"}) {
    r = call(do_set_integrity_sched, kCmdSetIntegritySched, bad);
    EXPECT_EQ(text(r), "Fail to set Integrity Scheduling Option\n - Cannot write to temporary file.") << bad;
  }
  // An empty time text is refused as an invalid request rather than as a write failure.
  r = call(do_set_integrity_sched, kCmdSetIntegritySched, "Y||3600|0|0\n");
  EXPECT_EQ(text(r), "Cannot set Integrity Scheduling Option\n - Invalid inquiry request.");

  test::NamedProcess logd(fx_, "kvlogd", fx_.kv_path("etc", "kvlogd.pid"));
  test::write_file(fx_.kv_path("etc", "kvlogd.pid"), std::to_string(logd.pid()) + "\n");
  // Once kvlogd.pid names a live process, a successful set sends that process SIGUSR1. Nothing
  // here handles the signal, so its default action ends the process, and turning the schedule off
  // logs the inactivation line to syslog.
  r = call(do_set_integrity_sched, kCmdSetIntegritySched, "N|0000-2400 * * *|3600|0|0\n");
  EXPECT_TRUE(r.fin) << text(r);
  int status = 0;
  ASSERT_TRUE(test::wait_child(logd.pid(), &status, 0, 30000, "the log daemon's end by its signal"));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
  EXPECT_NE(fx_.read_syslog().find("Periodically Integrity check inactivate."), std::string::npos);

  r = call(do_get_integrity_sched, kCmdGetIntegritySched);
  ASSERT_TRUE(r.fin);
  // GET returns the stored fields joined back into one '|' row in the order they were set.
  EXPECT_EQ(r.data, "N|0000-2400 * * *|3600|0|0\n");
}

// Every text the console may send is either refused with fileint.conf as
// it was, or stored so that GET_INTEGRITY_SCHED gives it back unchanged.
TEST_F(IntegrityCmds, ScheduleTextsAreRefusedOrReadBackAsSent) {
  const std::string conf = fx_.kv_path("conf", "fileint.conf");
  ConsoleReply r = call(do_set_integrity_sched, kCmdSetIntegritySched, "Y|0000-2400 * * *|3600|0|0\n");
  // A known stored file gives each refused case an exact state to compare against.
  ASSERT_EQ(test::read_file(conf), "[SCHEDULE]\nY\n0000-2400 * * *\n3600\n0\n0\n[/SCHEDULE]\n");
  const std::string kRefused = "Fail to set Integrity Scheduling Option\n - Cannot write to temporary file.";
  const struct {
    std::string text;
    bool stored;
    const char* refusal = nullptr;  // nullptr: kRefused
  } cases[] = {
      {"# lead", false},
      {" 0930 * * *", false},
      {"0930 * * * ", false},
      {"\t0930 * * *", false},
      {"0930 * * *\r", false},
      {std::string("0930\0 * * *", 11), false},
      {std::string(200, '1'), false},
      {"0930 " + std::string(190, '1') + " * *", true},  // 199 characters the log daemon converts
      {"0930 #1 * *", true},
      {"0000-2400 * * 1", true},
      // A line feed ends the request line; the text may not be empty.
      {"0930\n* * *", false, "Cannot set Integrity Scheduling Option\n - Invalid inquiry request."},
      {"", false, "Cannot set Integrity Scheduling Option\n - Invalid inquiry request."},
  };
  for (const auto& t : cases) {
    const std::string before = test::read_file(conf);
    // A stored case answers with the daemon message because no pid file exists. That message
    // follows the write, so GET must then return the text unchanged.
    r = call(do_set_integrity_sched, kCmdSetIntegritySched, "Y|" + t.text + "|3600|0|0\n");
    if (!t.stored) {
      EXPECT_EQ(text(r), t.refusal != nullptr ? t.refusal : kRefused) << t.text;
      EXPECT_EQ(test::read_file(conf), before) << t.text;
      continue;
    }
    EXPECT_EQ(text(r), "Cannot restart Kvlogd. - Fail to get pid of Kvlogd.") << t.text;
    r = call(do_get_integrity_sched, kCmdGetIntegritySched);
    EXPECT_EQ(r.data, "Y|" + t.text + "|3600|0|0\n");
  }
}

// An enabled schedule is stored only when the log daemon converts it (else
// it would answer success and run no check); exactly five fields are taken.
TEST_F(IntegrityCmds, EnabledSchedulesAreOnesTheLogDaemonRuns) {
  // Starting from a disabled schedule, the file changes only when a case is stored.
  const std::string conf = fx_.kv_path("conf", "fileint.conf");
  ConsoleReply r = call(do_set_integrity_sched, kCmdSetIntegritySched, "N|0000-2400 * * *|3600|0|0\n");
  ASSERT_EQ(test::read_file(conf), "[SCHEDULE]\nN\n0000-2400 * * *\n3600\n0\n0\n[/SCHEDULE]\n");
  const std::string kFailed = "Fail to set Integrity Scheduling Option\n - Cannot write to temporary file.";
  const std::string kBadRequest = "Cannot set Integrity Scheduling Option\n - Invalid inquiry request.";
  const std::string kStored = "Cannot restart Kvlogd. - Fail to get pid of Kvlogd.";
  const struct {
    const char* request;
    // Each reply refers to one of the constants above, which outlive the loop.
    const std::string& reply;
    const char* read_back;  // nullptr: the file is as it was
  } cases[] = {
      {"Y|0930 * * *|59|0|0", kFailed, nullptr},  // under a minute
      {"Y|0000-2400 * * *|0|0|0", kFailed, nullptr},
      {"Y|every day|3600|0|0", kFailed, nullptr},
      {"Y|0000-2400 * * 9|3600|0|0", kFailed, nullptr},
      {"Y|0000-2400 * * 5-3|3600|0|0", kFailed, nullptr},
      {"Y|2400-0100 * * *|3600|0|0", kFailed, nullptr},
      {"Y|0000-2400 * * *|3600|0|0|junk", kBadRequest, nullptr},
      {"Y|0000-2400 * * *|3600|0|0|", kBadRequest, nullptr},
      {"N|every day|3600|0|0", kStored, "N|every day|3600|0|0\n"},  // off: nothing converts it
      {"Y|0930 * * *|60|0|0", kStored, "Y|0930 * * *|60|0|0\n"},
      {"y|2200-0200 15 abc 0,2-4|86400|4|4", kStored, "Y|2200-0200 15 abc 0,2-4|86400|4|4\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.request);
    const std::string before = test::read_file(conf);
    // Among these cases, 59 seconds is refused and 60 accepted, and a reversed range like 5-3 or a
    // start of 2400 is refused, while the wrapping 2200-0200 and a list 0,2-4 are kept. A sixth
    // field, even an empty one after a trailing '|', makes the request invalid. "every day" is
    // refused only when the schedule is enabled.
    r = call(do_set_integrity_sched, kCmdSetIntegritySched, std::string(t.request) + "\n");
    EXPECT_EQ(text(r), t.reply);
    if (t.read_back == nullptr) {
      EXPECT_EQ(test::read_file(conf), before);
      continue;
    }
    r = call(do_get_integrity_sched, kCmdGetIntegritySched);
    EXPECT_EQ(r.data, t.read_back);
  }
}

TEST_F(IntegrityCmds, PathListsWithANulAreRefusedWhole) {
  const std::string a = watched("a");
  ASSERT_NE(add(a)[0], '<');
  const std::string before = test::read_file(data("fileint.idb"));
  // The explicit length of 8 keeps the NUL inside the string, so the list holds a valid path, then
  // "/x", a NUL and "/tmp".
  const std::string payload = a + "\n" + std::string("/x\0/tmp\n", 8);
  const std::pair<CommandHandler, int> commands[] = {{do_check_integrity, kCmdCheckIntegrity},
                                                     {do_update_integrity, kCmdUpdateIntegrity},
                                                     {do_del_integrity, kCmdDelIntegrity}};
  for (const auto& [handler, id] : commands) {
    const ConsoleReply r = call(handler, id, payload, true);
    EXPECT_FALSE(r.fin);
    EXPECT_NE(text(r).find("Invalid request data format."), std::string::npos) << text(r);
    EXPECT_EQ(test::read_file(data("fileint.idb")), before);
  }
  // A C string's terminating NUL is no part of the list.
  const ConsoleReply r = call(do_check_integrity, kCmdCheckIntegrity, a + "\n" + std::string(1, '\0'), true);
  EXPECT_TRUE(r.fin) << text(r);
}

TEST_F(IntegrityCmds, ScheduleChangeKinds) {
  IntegritySchedule off{'N', "0000-2400 * * *", 3600, 0, 0};
  IntegritySchedule on = off;
  on.enabled = 'y';
  // The result is 1 when the schedule is switched on, 2 when it is switched off and 0 when nothing
  // differs. The lower-case 'y' counts as on.
  EXPECT_EQ(compare_integrity_schedule(off, on), 1);
  EXPECT_EQ(compare_integrity_schedule(on, off), 2);
  EXPECT_EQ(compare_integrity_schedule(off, off), 0);
  IntegritySchedule other = on;
  other.report_changed = 3;
  // When another field differs as well as the switch, the result is 3 rather than 1.
  EXPECT_EQ(compare_integrity_schedule(off, other), 3);
}

TEST_F(IntegrityCmds, CheckFlagsAreListedAndSet) {
  const std::string a = watched("a");
  const std::string b = watched("b");
  ASSERT_NE(add(a)[0], '<');
  ASSERT_NE(add(b)[0], '<');
  // Each row has eleven fields: the kind, the path, seven empty fields, the check flag and a last
  // 0. The row for /nope matches no entry and is passed over without failing the command.
  ConsoleReply r = call(do_set_intlist_cflag, kCmdSetIntlistCflag, "A|" + a + "||||||||Y|0\nA|/nope||||||||Y|0\n");
  EXPECT_TRUE(r.fin) << text(r);
  r = call(do_get_intlist_cflag, kCmdGetIntlistCflag);
  ASSERT_TRUE(r.fin);
  // b was not named in the set, so it keeps N.
  EXPECT_EQ(r.data, "A|" + a + "||||||||Y|0\nA|" + b + "||||||||N|0\n");

  const std::string before = test::read_file(data("fileint.lst"));
  // This row has six fields instead of eleven, so it is refused with a coded text and the list
  // file stays unchanged.
  r = call(do_set_intlist_cflag, kCmdSetIntlistCflag, "A|" + b + "|||Y|0\n");
  ASSERT_TRUE(r.text.has_value());
  EXPECT_EQ(r.text->cmd_id, ConsoleClient::kCodedText);
  EXPECT_NE(r.text->payload.find("Cannot set Integrity Schedule File List\n - Invalid inquiry request."),
            std::string::npos);
  EXPECT_EQ(test::read_file(data("fileint.lst")), before);
}

// A path a '|' field cannot hold never enters the list; one that is there
// already (a preset entry) stays in its field of every row.
TEST_F(IntegrityCmds, PathsStayInTheirFieldOfEveryRow) {
  const std::string odd = watched("a|b");
  const std::string tabbed = watched("t\tx");
  // Paths holding '|' or a tab are refused with error 22. The reply shows the offending character
  // as '?'.
  EXPECT_EQ(add(odd), "<text> Fail to add File Integrity DB - [Path = " + fx_.base() + "/a?b / Errno = 22]");
  EXPECT_EQ(add(tabbed), "<text> Fail to add File Integrity DB - [Path = " + fx_.base() + "/t?x / Errno = 22]");
  // Neither refused add creates the list file.
  EXPECT_NE(::access(data("fileint.lst").c_str(), F_OK), 0);

  // Entries are written straight into the list, three lines each: the path, a kind letter and a
  // check flag.
  test::write_file(data("fileint.lst"), odd + "\nP\nY\n" + tabbed + "\nP\nN\n");
  ConsoleReply r = call(do_get_integrity, kCmdGetIntegrity);
  ASSERT_TRUE(r.fin) << text(r);
  std::istringstream rows(r.data);
  int n = 0;
  for (std::string row; std::getline(rows, row); ++n) {
    const auto f = fields_of(row);
    ASSERT_EQ(f.size(), 11u) << row;
    // The '|' and the tab come out as '?', so each row still splits into exactly eleven fields.
    EXPECT_EQ(f[1], n == 0 ? fx_.base() + "/a?b" : fx_.base() + "/t?x");
  }
  EXPECT_EQ(n, 2);
  r = call(do_get_intlist_cflag, kCmdGetIntlistCflag);
  ASSERT_TRUE(r.fin) << text(r);
  EXPECT_EQ(r.data, "P|" + fx_.base() + "/a?b||||||||Y|0\nP|" + fx_.base() + "/t?x||||||||N|0\n");
}

TEST_F(IntegrityCmds, ChangesWaitForTheListLock) {
  const std::string a = watched("a");
  // While this object holds the integrity lock, any handler that changes the list must wait.
  auto held = std::make_unique<IntegrityLock>();
  ASSERT_TRUE(held->held());
  auto agent = start(do_add_integrity, kCmdAddIntegrity, a + "\n");
  // Silence for 300 ms shows ADD is blocked on the lock. Resetting the holder releases the lock
  // and lets the reply through.
  EXPECT_TRUE(pair_.console->quiet_for(300)) << "no answer while another writer holds the list";
  held.reset();
  auto m = pair_.console->recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd_id, static_cast<uint32_t>(kCmdAddIntegrity));
  agent.get();
}

// The console reads a long list at its own pace: the integrity lock is
// not held while the agent waits for its acknowledgement.
TEST_F(IntegrityCmds, CheckAndUpdateReleaseTheLockBeforeTheList) {
  ASSERT_NE(add(watched("a"))[0], '<');
  const std::pair<CommandHandler, int> commands[] = {{do_check_integrity, kCmdCheckIntegrity},
                                                      {do_update_integrity, kCmdUpdateIntegrity}};
  for (const auto& [handler, id] : commands) {
    SCOPED_TRACE(id);
    auto agent = start(handler, id, "", true);
    auto m = pair_.console->recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmd_id, static_cast<uint32_t>(id));
    // The first reply fragment has arrived and the agent now waits for the acknowledgement. A
    // second taker of the lock must succeed within 10 seconds, which can only happen if the
    // handler has already released it.
    auto other = std::async(std::launch::async, [] { return IntegrityLock().held(); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(pair_.console->ack());
    auto fin = pair_.console->recv();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->cmd_id, ConsoleClient::kFin);
    // After the ack, the handler sends FIN and returns 1.
    EXPECT_EQ(agent.get(), 1);
    EXPECT_TRUE(other.get());
  }
}

// After a refused path list the next header the agent reads is the
// console's next command: the refused payload never reads as one.
TEST_F(IntegrityCmds, OversizedPathListsKeepTheConnectionInStep) {
  const std::string a = watched("a");
  ASSERT_NE(add(a)[0], '<');
  const std::string before = test::read_file(data("fileint.idb"));
  // A header read right after a refusal must be the console's next command. That only holds if
  // none of the refused payload is left on the socket to be read as a header.
  auto next_command_in_step = [&] {
    auto next = std::make_unique<CommandPacket>();
    auto agent = std::async(std::launch::async, [&] { return read_cmd(pair_.agent, *next); });
    EXPECT_TRUE(pair_.console->send(kCmdGetIntegrity, 0));
    EXPECT_EQ(agent.get(), 1);
    EXPECT_EQ(next->cmd_id, kCmdGetIntegrity);
    EXPECT_EQ(next->length, 0);
  };

  // One fragment longer than a command may carry, for each path command.
  const std::string big = std::string(9000 - 2, 'x') + "\n\n";
  const struct {
    CommandHandler handler;
    int id;
    const char* reply;
  } singles[] = {
      {do_check_integrity, kCmdCheckIntegrity, "Cannot check File Integrity DB\n - Data reading error."},
      {do_update_integrity, kCmdUpdateIntegrity, "Cannot update File Integrity DB\n - Data reading error."},
      {do_del_integrity, kCmdDelIntegrity, "Cannot delete File Integrity DB\n - Data reading error."},
  };
  for (const auto& t : singles) {
    SCOPED_TRACE(t.id);
    const ConsoleReply r = call(t.handler, t.id, big, true);
    EXPECT_FALSE(r.fin);
    EXPECT_EQ(text(r), t.reply);
    EXPECT_TRUE(pair_.console->quiet_for(100)) << "one reply only";
    // Checks the connection is still in step after each refusal.
    next_command_in_step();
  }

  // Fragments: the second one too long, or of another command.
  const struct {
    uint32_t id;
    std::string payload;
    std::string reply;
  } seconds[] = {
      {static_cast<uint32_t>(kCmdDelIntegrity), std::string(9000, 'y'),
       "Fail to read consecutive data for Cmd ID '1145'."},
      {static_cast<uint32_t>(kCmdCheckIntegrity), a + "\n",
       "Different Command ID is received. [Expected = 1145 / Received = 1142]."},
  };
  for (const auto& t : seconds) {
    SCOPED_TRACE(t.reply);
    *packet_ = CommandPacket{};
    packet_->cmd_id = kCmdDelIntegrity;
    packet_->flag = 1;
    packet_->length = static_cast<int32_t>(a.size() + 1);
    auto agent = std::async(std::launch::async, [this] { return do_del_integrity(pair_.agent, *packet_, ctx_); });
    ASSERT_TRUE(pair_.console->send_raw(a + "\n"));
    // The handler acknowledges the first fragment before it reads the second.
    auto ack = pair_.console->recv();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->cmd_id, ConsoleClient::kAck);
    ASSERT_TRUE(pair_.console->send(t.id, 0, t.payload));
    EXPECT_EQ(pair_.text_reply(), t.reply);
    // Either second fragment, too long or carrying another command's id, ends the handler with 0
    // after one text reply.
    EXPECT_EQ(agent.get(), 0);
    EXPECT_TRUE(pair_.console->quiet_for(100)) << "one reply only";
    next_command_in_step();
  }
  // None of the refused deletions touched the database.
  EXPECT_EQ(test::read_file(data("fileint.idb")), before);
}

TEST_F(IntegrityCmds, FlagFragmentsOfAnotherCommandChangeNothing) {
  const std::string a = watched("a");
  ASSERT_NE(add(a)[0], '<');
  const std::string before = test::read_file(data("fileint.lst"));
  for (uint32_t other : {static_cast<uint32_t>(kCmdCheckIntegrity), static_cast<uint32_t>(kCmdGetIntegrity)}) {
    SCOPED_TRACE(other);
    // This first fragment would set a's flag to Y. The second fragment, sent under another
    // command's id, would set it to N.
    const std::string first = "A|" + a + "||||||||Y|0\n";
    *packet_ = CommandPacket{};
    packet_->cmd_id = kCmdSetIntlistCflag;
    packet_->flag = 1;
    packet_->length = static_cast<int32_t>(first.size());
    std::memcpy(packet_->data.data(), first.data(), first.size());
    auto agent = std::async(std::launch::async, [this] { return do_set_intlist_cflag(pair_.agent, *packet_, ctx_); });
    auto ack = pair_.console->recv();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->cmd_id, ConsoleClient::kAck);
    ASSERT_TRUE(pair_.console->send(other, 0, "A|" + a + "||||||||N|0\n"));
    // A second fragment from another command is refused as an invalid request, and neither
    // fragment is applied to the list.
    EXPECT_EQ(pair_.text_reply(), "Cannot set Integrity Schedule File List\n - Invalid inquiry request.");
    EXPECT_EQ(agent.get(), 0);
    EXPECT_EQ(test::read_file(data("fileint.lst")), before);
    // In step: the next header is the console's next command.
    auto next = std::make_unique<CommandPacket>();
    // As with the path commands, the next header must be the console's next command, with nothing
    // of the refused fragment left to read.
    auto reader = std::async(std::launch::async, [&] { return read_cmd(pair_.agent, *next); });
    ASSERT_TRUE(pair_.console->send(kCmdGetIntlistCflag, 0));
    EXPECT_EQ(reader.get(), 1);
    EXPECT_EQ(next->cmd_id, kCmdGetIntlistCflag);
  }
}

}  // namespace
}  // namespace kv
