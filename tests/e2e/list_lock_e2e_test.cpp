// One writer at a time on the lists both kvad and the tools change, a read
// that never revives a deleted rule, and no write through a planted link:
// kvad -d with two officers in a tool root (module stand-in, console pty),
// the real tools started while the agent changes the same list.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_client.h"
#include "e2e_wait.h"
#include "fixture_root.h"
#include "kv/fileutil.h"
#include "kv/kvopt.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/pwtoken.h"
#include "kv/spw.h"
#include "kvad_launcher.h"
#include "login_fixture.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

constexpr uint32_t kGetCat = 171, kAddCat = 172, kDelCatAll = 175;
constexpr uint32_t kGetSpacl = 1041, kAddSpacl = 1042, kDelSpacl = 1044;
constexpr uint32_t kChangeSopw = 130, kSetPaclUser = 1164;
constexpr uint32_t kGetFaclEntry = 1021, kAddFacl = 1023, kDelFacl = 1025;

std::string text_of(const ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }

class ListLockE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureRoot& fx = env_.fx;
    fx.add_account("so1", 1001, 1001, "Sys-pass1");
    fx.add_account("so2", 1002, 1002, "Sys-pass2");
    write_mls_users(fx, {security_user("so1", 1001, kMuRoleSO, 1), security_user("so2", 1002, kMuRoleSO, 1)});
    write_kvpasswd(fx, {token_record("so1", "Sec-pass1", 3), token_record("so2", "Sec-pass2", 3)});
    const MlsCategoryEntry cats[] = {mcdb_root_entry(), mcdb_sysadmins_entry()};
    write_file(fx.kv_path("data", "mls_cat"), std::string(reinterpret_cast<const char*>(cats), sizeof cats), 0444);
    write_agent_conf(fx, free_tcp_port());
    kvad_ = std::make_unique<KvadLauncher>(fx, std::vector<std::string>{}, true);
    main_ = login("so1", "Sys-pass1", "Sec-pass1");
  }

  std::unique_ptr<ConsoleClient> login(const std::string& user, const std::string& sys, const std::string& sec) {
    auto c = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
    c->set_timeout(30);
    const ConsoleReply r = c->command(128, login_record({user, sys, sec}));
    EXPECT_TRUE(r.fin) << text_of(r);
    return c;
  }

  // The module's categories (GET_CAT) and the file's, by name.
  std::set<std::string> module_categories() {
    const ConsoleReply r = main_->command(kGetCat);
    EXPECT_TRUE(r.fin) << text_of(r);
    std::set<std::string> names;
    for (std::size_t off = 0; off + sizeof(MlsCategoryEntry) <= r.data.size(); off += sizeof(MlsCategoryEntry))
      names.insert(std::string(r.data.c_str() + off + 7));
    return names;
  }
  std::set<std::string> file_categories() const {
    const std::string bytes = read_file(env_.fx.kv_path("data", "mls_cat"));
    std::set<std::string> names;
    for (std::size_t off = 0; off + sizeof(MlsCategoryEntry) <= bytes.size(); off += sizeof(MlsCategoryEntry))
      names.insert(std::string(bytes.c_str() + off + 7));
    return names;
  }

  // The programs of the module's setuid list (GET_SPACL_ENTRY rows) and of
  // acl_setuid ("permit:program" lines).
  std::set<std::string> module_programs(ConsoleClient& c) {
    const ConsoleReply r = c.command(kGetSpacl);
    EXPECT_TRUE(r.fin) << text_of(r);
    std::set<std::string> out;
    std::size_t at = 0;
    while (at < r.data.size()) {
      const std::size_t nl = r.data.find('\n', at);
      const std::string row = r.data.substr(at, nl - at);
      at = nl == std::string::npos ? r.data.size() : nl + 1;
      if (row.size() > 2) out.insert(row.substr(2, row.find('|', 2) - 2));
    }
    return out;
  }
  std::set<std::string> file_programs() const {
    const std::string text = read_file(env_.fx.kv_path("data", "acl_setuid"));
    std::set<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      if (line.size() > 2) out.insert(line.substr(2));
    }
    return out;
  }

  // ADD_SPACL's reply is the record alone; a refusal is a text.
  ConsoleReply add_program(const std::string& path) {
    EXPECT_TRUE(main_->send(kAddSpacl, 0, "S|" + path + "|0\n"));
    return main_->read_reply(false);
  }

  std::string program(const std::string& name) const {
    const std::string path = env_.fx.base() + "/" + name;
    if (::access(path.c_str(), F_OK) != 0) write_file(path, "#!/bin/sh\n", 0755);
    return path;
  }

  ToolEnv env_;
  std::unique_ptr<KvadLauncher> kvad_;
  std::unique_ptr<ConsoleClient> main_;
};

// A log-view session reads the setuid list over and over while the main
// session adds and deletes one rule: each delete is on disk before its FIN,
// so no read brings the rule back and every re-add is taken.
TEST_F(ListLockE2e, AReadNeverRevivesADeletedRule) {
  auto viewer = login("so2", "Sys-pass2", "Sec-pass2");
  const std::string prog = program("rule");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      const ConsoleReply r = viewer->command(kGetSpacl);
      if (r.broken) return;
      ++reads;
    }
  });
  int refused = 0;
  std::string first_refusal;
  for (int i = 0; i < 300; ++i) {
    const ConsoleReply added = add_program(prog);
    if (added.text) {
      if (refused++ == 0) first_refusal = text_of(added);
      continue;
    }
    const ConsoleReply deleted = main_->command(kDelSpacl, "S|" + prog + "|0\n");
    ASSERT_TRUE(deleted.fin) << i << ": " << text_of(deleted);
  }
  done = true;
  reader.join();
  EXPECT_EQ(refused, 0) << first_refusal;
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(module_programs(*main_), std::set<std::string>{});
  EXPECT_EQ(file_programs(), std::set<std::string>{});
}

// secgroupadd started while the agent adds categories one after another
// (ADD_CAT): whatever either answers as done is in the module and in mls_cat,
// and the two agree after every round.
TEST_F(ListLockE2e, CategoriesAddedByAgentAndToolTogether) {
  int overlapped = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string by_tool = "t" + std::to_string(round);
    ToolResult tool;
    std::atomic<bool> tool_done{false};
    std::thread t([&] {
      tool = env_.run("secgroupadd", {"-p", "1", "-n", by_tool});
      tool_done = true;
    });
    std::vector<std::string> by_agent;
    std::string no_reply;  // asserted once the tool's thread is joined
    for (int k = 0; k < 60 && (k == 0 || !tool_done); ++k) {
      const std::string name = "a" + std::to_string(round) + "_" + std::to_string(k);
      const ConsoleReply r = main_->command(kAddCat, add_category_request(name));
      if (r.broken) {
        no_reply = "no reply to ADD_CAT of " + name + " within 30 s";
        break;
      }
      if (r.fin) by_agent.push_back(name);
    }
    t.join();
    ASSERT_EQ(no_reply, "");
    const std::set<std::string> module = module_categories();
    ASSERT_EQ(module, file_categories());
    for (const std::string& name : by_agent) ASSERT_EQ(module.count(name), 1u) << "agent's " << name << " lost";
    if (tool.status == 0) {
      ASSERT_EQ(module.count(by_tool), 1u) << "tool's category lost: " << tool.out;
      if (by_agent.size() > 1) ++overlapped;
    }
    ASSERT_TRUE(main_->command(kDelCatAll).fin);
  }
  EXPECT_GT(overlapped, 0);
}

// setuidacledit -a started while the agent adds rules one after another
// (ADD_SPACL), the same way.
TEST_F(ListLockE2e, SetuidRulesAddedByAgentAndToolTogether) {
  int overlapped = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string by_tool = program("t" + std::to_string(round));
    ToolResult tool;
    std::atomic<bool> tool_done{false};
    std::thread t([&] {
      tool = env_.run("setuidacledit", {"-a", by_tool});
      tool_done = true;
    });
    std::vector<std::string> by_agent;
    std::string no_reply;  // asserted once the tool's thread is joined
    for (int k = 0; k < 60 && (k == 0 || !tool_done); ++k) {
      const std::string path = program("a" + std::to_string(round) + "_" + std::to_string(k));
      const ConsoleReply r = add_program(path);
      if (r.broken) {
        no_reply = "no reply to ADD_SPACL of " + path + " within 30 s";
        break;
      }
      if (!r.text) by_agent.push_back(path);
    }
    t.join();
    ASSERT_EQ(no_reply, "");
    const std::set<std::string> module = module_programs(*main_);
    ASSERT_EQ(module, file_programs());
    for (const std::string& path : by_agent) ASSERT_EQ(module.count(path), 1u) << "agent's " << path << " lost";
    if (tool.status == 0) {
      ASSERT_EQ(module.count(by_tool), 1u) << "tool's rule lost: " << tool.out;
      if (by_agent.size() > 1) ++overlapped;
    }
    ASSERT_TRUE(main_->command(kDelSpacl + 1).fin);  // DEL_ALL_SPACL
  }
  EXPECT_GT(overlapped, 0);
}

// The record of name in kvpasswd.
SecPasswdEntry kvpasswd_record(const FixtureRoot& fx, const std::string& name) {
  const std::string bytes = read_file(fx.kv_path("etc", "kvpasswd"));
  SecPasswdEntry rec{};
  for (std::size_t off = 0; off + sizeof rec <= bytes.size(); off += sizeof rec) {
    std::memcpy(&rec, bytes.data() + off, sizeof rec);
    if (name == rec.name) return rec;
  }
  ADD_FAILURE() << name << " not in kvpasswd";
  return SecPasswdEntry{};
}

// secpwreset -u so2 started while so1 changes its own security password
// (CH_SOPW) again and again: both wait for kvpasswd's write lock instead of
// failing, every change the agent answered as done is still in kvpasswd,
// and so2 must set a new password after every reset.
TEST_F(ListLockE2e, PasswordChangesAndResetsTogether) {
  std::string current = "Sec-pass1";
  int n = 0, changes = 0, overlapped = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    ToolResult tool;
    std::atomic<bool> tool_done{false};
    std::thread t([&] {
      tool = env_.run("secpwreset", ToolCall{.args = {"-u", "so2"}, .answers = {"Y"}});
      tool_done = true;
    });
    int in_round = 0;
    for (int k = 0; k < 40 && (k == 0 || !tool_done); ++k) {
      const std::string next = "Pw-" + std::to_string(++n) + "x";
      std::string change(32, '\0');
      change.replace(0, current.size(), current);
      change.replace(16, next.size(), next);
      const ConsoleReply r = main_->command(kChangeSopw, change);
      ASSERT_TRUE(r.fin) << "change " << n << ": " << text_of(r);
      current = next;
      ++in_round;
    }
    t.join();
    changes += in_round;
    ASSERT_EQ(tool.status, 0) << tool.out;
    const SecPasswdEntry so1 = kvpasswd_record(env_.fx, "so1");
    ASSERT_EQ(so1.flags, 0);
    ASSERT_EQ(pwtoken_verify("so1", current.c_str(), nullptr, 0, so1.token), 1) << "change to " << current << " lost";
    const SecPasswdEntry so2 = kvpasswd_record(env_.fx, "so2");
    ASSERT_EQ(so2.flags, kSpwFlagMustSet);
    if (in_round > 1) ++overlapped;
  }
  EXPECT_GT(changes, 100);
  EXPECT_GT(overlapped, 0);
}

// Eight log-view sessions read the file ACL list over and over while the
// main session adds and deletes one file ACL twenty times: every read is one
// snapshot of the list, so none fails because an entry went between the
// list and its rules, and none holds a change up (the readers wait while the
// writer works). Each reader has read once before the changes begin and
// reads once more after they end. A reader whose console never acknowledges
// its first fragment holds no lock meanwhile: the main session's changes
// still go through.
TEST_F(ListLockE2e, FileAclReadsStayWholeWhileTheListChanges) {
  constexpr int kReaders = 8, kChanges = 20;
  // Entries with long paths, so the list is more than one fragment.
  std::string deep = env_.fx.base();
  for (int i = 0; i < 4; ++i) {
    deep += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  const std::string block_tail = "|1|0|0|1\nR|0|||0||4|0||\n";
  for (int i = 0; i < 12; ++i) {
    const std::string path = deep + "/held" + std::to_string(i);
    write_file(path, "x", 0644);
    ASSERT_TRUE(main_->send(kAddFacl, 0, "F|0|" + path + block_tail));
    const ConsoleReply r = main_->read_reply(false);
    ASSERT_FALSE(r.text) << text_of(r);
  }
  const std::string churn = program("churn");

  std::vector<std::unique_ptr<ConsoleClient>> viewers;
  for (int i = 0; i < kReaders; ++i) viewers.push_back(login("so2", "Sys-pass2", "Sec-pass2"));
  auto stalled = login("so2", "Sys-pass2", "Sec-pass2");
  ASSERT_TRUE(stalled->send(kGetFaclEntry, 0));
  const auto first = stalled->recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->flag, 1u) << "the list fits one fragment";

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, failed{0}, started{0};
  std::string first_failure;
  std::mutex failure_mutex;
  std::vector<std::thread> readers;
  for (auto& v : viewers)
    readers.emplace_back([&, c = v.get()] {
      bool read_once = false;
      for (bool last = false; !last;) {
        last = done;
        const ConsoleReply r = c->command(kGetFaclEntry);
        if (!r.fin) {
          std::lock_guard<std::mutex> hold(failure_mutex);
          if (failed++ == 0) first_failure = r.broken ? "no whole reply" : text_of(r);
          if (r.broken) return;
          continue;
        }
        ++reads;
        if (!std::exchange(read_once, true)) ++started;
      }
    });
  EXPECT_TRUE(eventually([&] { return started.load() == kReaders || failed.load() > 0; }, std::chrono::seconds(60)))
      << "the readers never read";
  std::string refusal;
  for (int i = 0; i < kChanges && refusal.empty(); ++i) {
    if (!main_->send(kAddFacl, 0, "F|0|" + churn + block_tail)) {
      refusal = "add " + std::to_string(i) + ": not sent";
      break;
    }
    const ConsoleReply added = main_->read_reply(false);
    if (added.text) refusal = "add " + std::to_string(i) + ": " + text_of(added);
    const ConsoleReply deleted = main_->command(kDelFacl, "F|0|" + churn + "|0|0|0|0\n");
    if (!deleted.fin && refusal.empty()) refusal = "delete " + std::to_string(i) + ": " + text_of(deleted);
  }
  // The readers wait while the writer works; once it stops they go on.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_GE(reads.load(), 2 * kReaders);
}

// The main console sends SET_KVOPT_CONF requests whose refusals echo a long
// value and never reads: its socket buffers fill and the agent stops in a
// write. A writer of kvopt.conf (the library's, as a tool writes it) still
// gets the file's lock at once each time: no reply is written under it.
TEST_F(ListLockE2e, AConsoleThatStopsReadingHoldsNoOptionsLock) {
  constexpr uint32_t kSetKvopt = 1132;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(main_->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string request = "MailServer|" + std::string(8000, 'm') + "|0\n";
  std::atomic<bool> stop{false};
  std::atomic<int64_t> last_sent{0};
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  last_sent = now_ms();
  std::thread sender([&] {
    while (!stop && main_->send(kSetKvopt, 0, request)) last_sent = now_ms();
  });
  // The console is stalled once nothing more could be sent for a second.
  const int64_t give_up = now_ms() + 60000;
  while (now_ms() - last_sent < 1000 && now_ms() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_LT(now_ms(), give_up) << "the console never stalled";

  const std::string path = env_.fx.kv_path("conf", "kvopt.conf");
  OptRecord rec{};
  ASSERT_EQ(kvopt_read(path.c_str(), &rec), 0);
  rec.ModulePending = 'N';
  rec.MailEnable = 'N';
  rec.SmsEnable = 'N';
  ASSERT_EQ(kvopt_validate(&rec), 0);
  // A writer waits a few seconds for the lock and then gives up: one held
  // by the stalled agent fails the write.
  for (int i = 0; i < 2; ++i) {
    rec.PV_Count = 3 + i;
    EXPECT_EQ(kvopt_write(path.c_str(), &rec), 0) << "errno " << errno;
  }
  stop = true;
  ::shutdown(main_->fd(), SHUT_RDWR);
  sender.join();
  OptRecord back{};
  ASSERT_EQ(kvopt_read(path.c_str(), &back), 0);
  EXPECT_EQ(back.PV_Count, 4);
}

// 250 file ACLs; four log-view sessions read the file ACLs, the file
// groups and the root policy's information over and over while the main
// session adds file ACLs (or, in the second test, deletes them again):
// every change goes through, every read answers a whole list of one
// version, those between the changes too. A reader begins again when a
// change comes and gives up only after a long wait, so each change waits
// for a whole read of the file ACLs after the one before: however slow the
// machine, the changes never keep the readers out that long. (That a reader
// holds no lock a writer waits for is shown step by step by the library's
// list-read tests and, through the agent's reads, by PolicyReads.) The adds
// and the deletes are two tests, each with its own agent, so ctest runs
// them side by side. The list is short enough that four passes at once
// through the module stand-in end within a writer's wait on a machine
// loaded far past its cores; bench/list_read_bench measures edits beside
// eight readers at 1,000 entries.
enum class Churn { kAdds, kDeletes };
void PrintTo(Churn c, std::ostream* os) { *os << (c == Churn::kAdds ? "adds" : "deletes"); }

class ListLockChurn : public ListLockE2e, public ::testing::WithParamInterface<Churn> {};

TEST_P(ListLockChurn, ReadersNeverShutTheWriterOut) {
  constexpr uint32_t kGetFgrpEntry = 1011, kGetPolgrpInfo = 1002;
  constexpr int kEntries = 250, kChanges = 4, kReaders = 4;
  const bool adds = GetParam() == Churn::kAdds;
  // Every wait for the readers shares one bound, well inside ctest's.
  const auto waits_end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      waits_end - std::chrono::steady_clock::now()));
  };
  const std::string dir = env_.fx.base() + "/acls";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string block_tail = "|1|0|0|1\nR|0|||0||4|0||\n";
  // One entry through the agent shows how the list file holds it; the
  // others are written beside it and loaded by the module at the next read
  // (the deletes' test has the entries it deletes there from the start).
  const auto path_of = [&](int i) { return dir + "/f" + std::to_string(i); };
  for (int i = 0; i < kEntries + kChanges; ++i) write_file(path_of(i), "x", 0644);
  ASSERT_TRUE(main_->send(kAddFacl, 0, "F|0|" + path_of(0) + block_tail));
  ASSERT_FALSE(main_->read_reply(false).text);
  const std::string acl_file = env_.fx.kv_path("data", "acl_file");
  const std::string one = read_file(acl_file);
  ASSERT_NE(one.find(path_of(0) + "\n"), std::string::npos) << one;
  ASSERT_TRUE(main_->command(kDelFacl, "F|0|" + path_of(0) + "|0|0|0|0\n").fin);
  const int at_start = adds ? kEntries : kEntries + kChanges;
  std::string all;
  for (int i = 0; i < at_start; ++i) {
    std::string e = one;
    e.replace(e.find(path_of(0) + "\n"), path_of(0).size(), path_of(i));
    all += e;
  }
  write_file(acl_file, all, 0644);
  const auto facl_rows = [](const std::string& data) {
    int n = 0;
    for (std::size_t at = 0; (at = data.find("F|", at)) != std::string::npos; at += 2)
      n += at == 0 || data[at - 1] == '\n';
    return n;
  };
  ASSERT_EQ(facl_rows(main_->command(kGetFaclEntry).data), at_start);

  // The viewers log in side by side (each connection's child waits a
  // second before it serves).
  std::vector<std::unique_ptr<ConsoleClient>> viewers(kReaders);
  {
    std::vector<std::thread> logins;
    for (auto& v : viewers) logins.emplace_back([&] { v = login("so2", "Sys-pass2", "Sec-pass2"); });
    for (auto& t : logins) t.join();
  }
  for (auto& v : viewers) v->set_timeout(120);  // a read waits while the writer works
  struct Read {
    uint32_t id;
    std::string payload;
  };
  const Read reads_of[] = {{kGetFaclEntry, ""}, {kGetFgrpEntry, ""}, {kGetPolgrpInfo, "0"}};
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, facl_reads{0}, failed{0};
  std::string first_failure;
  std::mutex failure_mutex;
  std::vector<std::thread> readers;
  for (std::size_t v = 0; v < viewers.size(); ++v)
    readers.emplace_back([&, c = viewers[v].get(), v] {
      for (std::size_t k = v; !done; ++k) {
        const Read& rd = reads_of[k % 3];
        const ConsoleReply r = c->command(rd.id, rd.payload);
        if (r.broken && done) return;  // cut off once the changes are done
        const int rows = facl_rows(r.data);
        if (!r.fin || (rd.id != kGetFgrpEntry && (rows < kEntries || rows > kEntries + kChanges))) {
          std::lock_guard<std::mutex> hold(failure_mutex);
          if (failed++ == 0) first_failure = std::to_string(rd.id) + ": " + text_of(r) + " rows " + std::to_string(rows);
          if (r.broken) return;
          continue;
        }
        ++reads;
        if (rd.id == kGetFaclEntry) ++facl_reads;
      }
    });
  // The readers are under way before the changes begin.
  EXPECT_TRUE(eventually([&] { return reads.load() > 0 || failed.load() > 0; }, left()))
      << "no read was answered within the test's 180 s for its waits";
  std::vector<std::string> refusals;
  const auto read_whole_list = [&](const std::string& after) {
    const int before = facl_reads.load();
    EXPECT_TRUE(eventually([&] { return facl_reads.load() > before || failed.load() > 0; }, left()))
        << "no whole read of the file ACLs after " << after << " within the test's 180 s for its waits";
  };
  for (int i = 0; i < kChanges; ++i) {
    if (adds) {
      if (!main_->send(kAddFacl, 0, "F|0|" + path_of(kEntries + i) + block_tail)) {
        refusals.push_back("add " + std::to_string(i) + ": not sent");
        break;
      }
      const ConsoleReply added = main_->read_reply(false);
      if (added.text) refusals.push_back("add " + std::to_string(i) + ": " + text_of(added));
      read_whole_list("add " + std::to_string(i));
    } else {
      const ConsoleReply deleted = main_->command(kDelFacl, "F|0|" + path_of(kEntries + i) + "|0|0|0|0\n");
      if (!deleted.fin) refusals.push_back("del " + std::to_string(i) + ": " + text_of(deleted));
      if (i + 1 < kChanges) read_whole_list("delete " + std::to_string(i));
    }
  }
  // The reads still under way are not waited for.
  done = true;
  for (auto& v : viewers) ::shutdown(v->fd(), SHUT_RDWR);
  for (auto& t : readers) t.join();
  EXPECT_EQ(refusals, std::vector<std::string>{});
  EXPECT_EQ(failed.load(), 0) << first_failure;
  const int at_end = adds ? kEntries + kChanges : kEntries;
  EXPECT_EQ(facl_rows(main_->command(kGetFaclEntry).data), at_end);
  const std::string saved = read_file(acl_file);
  int blocks = 0;
  for (std::size_t at = 0; (at = saved.find("[ACL]\n", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(blocks, at_end);
}

INSTANTIATE_TEST_SUITE_P(EachChange, ListLockChurn, ::testing::Values(Churn::kAdds, Churn::kDeletes),
                         [](const ::testing::TestParamInfo<Churn>& info) {
                           return info.param == Churn::kAdds ? "Adds" : "Deletes";
                         });

// Links planted inside the root to a directory outside it: the security
// password change and the PAM user rule fail, and nothing outside changes.
TEST_F(ListLockE2e, NoWriteThroughALink) {
  const std::string outside = env_.fx.base() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  write_file(outside + "/secret", "keep\n", 0600);

  const std::string kvpasswd = env_.fx.kv_path("etc", "kvpasswd");
  const std::string before = read_file(kvpasswd);
  const std::string old = env_.fx.kv_path("etc", "kvpasswd.old");
  ::unlink(old.c_str());
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), old.c_str()), 0);
  std::string change(32, '\0');
  change.replace(0, 9, "Sec-pass1");
  change.replace(16, 9, "New-pass1");
  const ConsoleReply sopw = main_->command(kChangeSopw, change);
  EXPECT_FALSE(sopw.fin);
  EXPECT_EQ(text_of(sopw), "Fail to change Security Password.");
  EXPECT_EQ(read_file(kvpasswd), before);

  const std::string pam = env_.fx.sys_path("/etc/security/pam_acl_conf");
  ASSERT_TRUE(make_dirs(pam.c_str(), 0755) == 0 || errno == EEXIST);
  ::rmdir((pam + "/user").c_str());
  ASSERT_EQ(::symlink(outside.c_str(), (pam + "/user").c_str()), 0);
  const ConsoleReply pacl = main_->command(kSetPaclUser, "so1\nsshd:ALL\n");
  EXPECT_FALSE(pacl.fin);
  EXPECT_TRUE(pacl.text) << "no failure answered";

  EXPECT_EQ(read_file(outside + "/secret"), "keep\n");
  struct stat st {};
  ASSERT_EQ(::stat((outside + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(outside.c_str()), ::closedir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get()))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  EXPECT_EQ(names, std::vector<std::string>{"secret"});
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

// A kill list distribution whose 60 lines all fail answers with a failure
// list of more than one fragment. While the console leaves the first
// fragment unacknowledged, the agent holds no lock of the list: killacledit
// adds another entry meanwhile, and the rest of the reply follows the ACK.
TEST_F(ListLockE2e, AnUnacknowledgedFailureListHoldsNoLock) {
  constexpr uint32_t kDpSetKacl = 5057, kGetKacl = 1031;
  std::string payload = "60\n";
  for (int i = 0; i < 60; ++i)
    payload += "K|/opt/" + std::string(190, 'p') + std::to_string(i) + "|2|1\n";  // permit 2: refused
  ASSERT_TRUE(main_->upload(kDpSetKacl, payload, 8191));
  const auto first = main_->recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->cmd_id, kDpSetKacl) << first->payload;
  ASSERT_EQ(first->flag, 1u);  // more to come, after the ACK the agent waits for

  const ToolResult tool = env_.run("killacledit", {"-a", "/bin/other", "-s", "HUP", "-f", "N"});
  EXPECT_EQ(tool.status, 0) << tool.out << tool.err;

  ASSERT_TRUE(main_->ack());
  ConsoleReply rest = main_->read_reply();
  ASSERT_TRUE(rest.fin) << text_of(rest);
  const std::string all = first->payload + rest.data;
  EXPECT_EQ(all.substr(0, 3), "60\n");
  std::size_t lines = 0;
  for (char ch : all) lines += ch == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 61u);
  EXPECT_EQ(main_->command(kGetKacl).data, "K|/bin/other|0|1\n");
}

}  // namespace
}  // namespace kv::test
