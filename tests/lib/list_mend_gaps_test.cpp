// Faults of the lists' mends and put-backs the wider loops let pass: the
// order a put-back leaves, what a mend clears beside a marked list, and
// the mends of the record files (categories, security users).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bounded_call.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "overtaken_read.h"
#include "kv/alsvc.h"
#include "kv/kacl.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/modctl.h"
#include "kv/mudb.h"
#include "kv/permitcmd.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/reza.h"
#include "kv/spacl.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// ---- the put-back's order, on a list that adds at its end -------------------

struct Rec {
  std::string key;
  int value;
};

// A module's list as the module keeps it: an add goes to the end.
struct FakeList {
  std::vector<Rec> recs;
  std::string keys() const {
    std::string s;
    for (const Rec& r : recs) s += r.key + (r.value != 0 ? "'" : "");
    return s;
  }
  EntryPutBackOps<Rec> ops() {
    EntryPutBackOps<Rec> o;
    o.same_key = [](const Rec& a, const Rec& b) { return a.key == b.key; };
    o.same = [](const Rec& a, const Rec& b) { return a.key == b.key && a.value == b.value; };
    o.del = [this](const Rec& e) {
      for (auto it = recs.begin(); it != recs.end(); ++it)
        if (it->key == e.key) {
          recs.erase(it);
          return 0;
        }
      errno = ENOENT;
      return -1;
    };
    o.mod = [this](const Rec& e) {
      for (Rec& r : recs)
        if (r.key == e.key) {
          r = e;
          return 0;
        }
      errno = ENOENT;
      return -1;
    };
    o.add = [this](const Rec& e) {
      recs.push_back(e);
      return 0;
    };
    return o;
  }
};

// "b'" is b with another value.
std::vector<Rec> parse(const std::string& text) {
  std::vector<Rec> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') continue;
    out.push_back({std::string(1, text[i]), i + 1 < text.size() && text[i + 1] == '\'' ? 1 : 0});
  }
  return out;
}

TEST(PutBackOrderTest, TheListComesBackInItsOwnOrder) {
  struct Case {
    const char* now;  // the module's list after the change that is put back
  } const cases[] = {
      {"ac"},    // a delete of b
      {"bc"},    // a delete of the first
      {"ab"},    // a delete of the last
      {"acb"},   // b taken out and added again at the end
      {"axbc"},  // x added in between
      {"ab'c"},  // b changed in place
      {"cb'"},   // a gone and b changed
      {""},      // everything gone
      {"abc"},   // nothing changed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("module held ") + c.now);
    FakeList m{parse(c.now)};
    const std::vector<Rec> before = parse("abc");
    std::vector<Rec> now = m.recs;
    EXPECT_EQ(policy_entries_put_back(before, now, m.ops()), 0);
    EXPECT_EQ(m.keys(), "abc");
  }
}

// ---- with the module: the kill list and the route sets ----------------------

class PutBackModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    ASSERT_EQ(reza_get_root(), 1);
  }
  void TearDown() override { kmod_.reset(); }
  std::string data(const std::string& name) const { return fx_.kv_path("data", name); }

  // The dump's section of a list.
  std::string section(const char* name) const {
    const std::string dump = kmod_->dump();
    const size_t at = dump.find(std::string("\n[") + name + "]");
    if (at == std::string::npos) return "<no section>";
    const size_t end = dump.find("\n[", at + 1);
    return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // The names of the dump's section, in the module's order.
  std::string section_order(const char* name, const std::vector<std::string>& names) const {
    const std::string s = section(name);
    std::vector<std::pair<size_t, std::string>> found;
    for (const std::string& n : names)
      if (const size_t p = s.find(n); p != std::string::npos) found.emplace_back(p, n);
    std::sort(found.begin(), found.end());
    std::string out;
    for (const auto& f : found) out += (out.empty() ? "" : " ") + f.second;
    return out;
  }

  test::FixtureRoot fx_;
  std::unique_ptr<test::KmodLauncher> kmod_;
};

KillAclEntry kill_entry(const char* name) {
  KillAclEntry e{};
  std::snprintf(e.path, sizeof e.path, "/usr/bin/%s", name);
  e.signals = 1;
  return e;
}

// A delete whose save is refused puts the entry back where it was: the next
// change saves the list in its committed order.
TEST_F(PutBackModuleTest, ARefusedDeleteKeepsTheKillListsOrder) {
  const std::vector<std::string> names = {"zqalfa", "zqbrav", "zqchar"};
  for (const std::string& n : names) {
    const KillAclEntry e = kill_entry(n.c_str());
    ASSERT_EQ(kacl_change([&] { return kacl_add(&e); }), 0) << n;
  }
  ASSERT_EQ(section_order("kill list", names), "zqalfa zqbrav zqchar");
  for (const char* gone : {"zqalfa", "zqbrav"}) {
    SCOPED_TRACE(gone);
    const std::string tmp = data(".acl_kill.kvtmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    write_file(tmp + "/x", "x", 0600);  // one that holds something stays
    const KillAclEntry e = kill_entry(gone);
    EXPECT_NE(kacl_change([&] { return kacl_delete(&e); }), 0);
    test::remove_tree(tmp);
    EXPECT_EQ(section_order("kill list", names), "zqalfa zqbrav zqchar");
  }
}

// Beside a damaged file a mend never asks the module anything: its list is
// not emptied even for a moment (a refusal armed for the clear stays unused).
TEST_F(PutBackModuleTest, AMendBesideADamagedFileNeverTouchesTheModule) {
  const std::string bin = fx_.kv_path("bin", "zqalfa");
  write_file(bin, "#!/bin/sh\n", 0755);
  struct Case {
    const char* file;
    const char* section;
    int clear_op;
    std::function<int()> add;
    std::function<int()> read;
  } const cases[] = {
      {"acl_kill", "kill list", 49,
       [] {
         const KillAclEntry e = kill_entry("zqalfa");
         return kacl_change([&] { return kacl_add(&e); });
       },
       [] {
         std::vector<KillAclEntry> v;
         int n = 0;
         return kacl_get_list(&v, &n);
       }},
      {"acl_setuid", "setuid list", 55,
       [&] {
         SetuidAclEntry e{};
         e.permit = 1;
         std::snprintf(e.path, sizeof e.path, "%s", bin.c_str());
         return spacl_change([&] { return spacl_add(&e); });
       },
       [] {
         std::vector<SetuidAclEntry> v;
         int n = 0;
         return spacl_get_list(&v, &n);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    kmod_->reset();
    ASSERT_EQ(c.add(), 0);
    const std::string file = data(c.file);
    write_file(file, read_file(file) + "[garbage\n", 0444);
    write_file(pf_list_mark_path(file), "", 0600);
    const std::string before = section(c.section);
    ASSERT_NE(before.find("zqalfa"), std::string::npos);
    kmod_->fail_next(c.clear_op, EIO);
    EXPECT_NE(c.read(), 0);
    EXPECT_NE(kmod_->status().find("fail next op"), std::string::npos) << "the mend called the module";
    EXPECT_EQ(section(c.section), before);
    EXPECT_TRUE(exists(pf_list_mark_path(file)));
  }
}

// A tool's change that comes between the module start's look at a list
// and its load of the list's file (the kill list empty in the module, the
// allowed commands read): the module ends holding the entry the file holds,
// or the start says it failed.
TEST_F(PutBackModuleTest, AChangeBetweenTheStartsLookAndItsLoadIsKept) {
  fx_.add_account("so1", 1001, 1001, "");
  MlsUserEntry so{};
  so.uid = so.gid = 1001;
  so.level = 1;
  so.cid = 1;
  so.fail_limit = 5;
  so.role = 3;
  std::strcpy(so.name, "so1");
  std::strcpy(so.group, "so1");
  write_file(data("mls_user"), std::string(reinterpret_cast<const char*>(&so), sizeof so), 0444);
  auto permit_entry = [](const char* name) {
    AllowedCommandEntry e{};
    std::snprintf(e.path, sizeof e.path, "/usr/bin/%s", name);
    e.exec_role = 1;
    return e;
  };
  struct Case {
    const char* file;
    const char* section;
    const char* stop;
    std::function<int()> before;  // the list before the start
    std::function<int()> change;  // the tool's change
  } const cases[] = {
      {"acl_kill", "kill list", "module_start_counted_acl_kill",
       [this] { return ::unlink(data("acl_kill").c_str()) == 0 || errno == ENOENT ? 0 : -1; },
       [] {
         const KillAclEntry e = kill_entry("zqxray");
         return kacl_change([&] { return kacl_add(&e); });
       }},
      {"permitcmd_file", "allowed commands", "module_start_read_permitcmd_file",
       [&] {
         const AllowedCommandEntry e = permit_entry("zqalfa");
         return permitcmd_add(&e);
       },
       [&] {
         const AllowedCommandEntry e = permit_entry("zqxray");
         return permitcmd_add(&e);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    kmod_->reset();
    ASSERT_EQ(c.before(), 0);
    if (kmod_get_state() == kModRunning) {
      ASSERT_EQ(_sys_stop_module(), 0);
    }
    const pid_t start = ::fork();
    ASSERT_GE(start, 0);
    if (start == 0) {
      ::setenv("KV_TEST_STOP_AT", c.stop, 1);
      if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(2);
      ModuleInfo info{};
      info.feature = 1;
      info.mode = kModeWarning;
      ::_exit(kmod_start(&info) == 0 ? 0 : 1);
    }
    ASSERT_TRUE(test::wait_stopped(start, 60000)) << "the start did not stop between its look and its load";
    // The tool comes now when it can have the list; when the start holds
    // it, the tool's change follows the start.
    bool start_holds = false;
    {
      const PfListLock probe(data(c.file), 0);
      start_holds = !probe.held();
    }
    if (!start_holds) {
      EXPECT_EQ(c.change(), 0);
    }
    ::kill(start, SIGCONT);
    int st = 0;
    ASSERT_TRUE(::kv::test::child_within(start, "the start's end", &st));
    ASSERT_TRUE(WIFEXITED(st)) << st;
    if (start_holds) {
      EXPECT_EQ(c.change(), 0);
    }
    EXPECT_NE(read_file(data(c.file)).find("zqxray"), std::string::npos);
    if (WEXITSTATUS(st) == 0) {
      EXPECT_NE(section(c.section).find("zqxray"), std::string::npos) << fx_.read_syslog();
    }
  }
}

ServiceRuleNode set_of(int32_t id, const char* name, int value) {
  ServiceRuleNode n{};
  n.head.id = id;
  n.head.count = 1;
  std::snprintf(n.head.name, sizeof n.head.name, "%s", name);
  ServiceRuleEntry e{};
  std::snprintf(e.name, sizeof e.name, "ssh");
  e.value1 = value;
  n.entries.push_back(e);
  return n;
}

void remove_set(int32_t id) {
  const ServiceRuleNode n = set_of(id, "", 1);
  alsvc_remove_set(kAlsvcUser, &n.head);
}

std::string ids_of(const ServiceRuleList& l) {
  std::string s;
  for (const auto& n : l) s += (s.empty() ? "" : " ") + std::to_string(n.head.id) + ":" +
                               std::to_string(n.entries.empty() ? -1 : n.entries[0].value1);
  return s;
}

// The route sets' put-back gives every set its old place and content.
TEST_F(PutBackModuleTest, RouteSetsComeBackInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"first removed", [] { remove_set(7000); }},
      {"middle removed", [] { remove_set(7001); }},
      {"middle changed",
       [] {
         ServiceRuleNode n = set_of(7001, "zqb", 2);
         alsvc_remove_set(kAlsvcUser, &n.head);
         alsvc_add_set(kAlsvcUser, &n.head, n.entries.data());
       }},
      {"one added, first removed",
       [] {
         ServiceRuleNode n = set_of(7009, "zqz", 1);
         alsvc_add_set(kAlsvcUser, &n.head, n.entries.data());
         remove_set(7000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kmod_->reset();
    for (const auto& n : {set_of(7000, "zqa", 1), set_of(7001, "zqb", 1), set_of(7002, "zqc", 1)})
      ASSERT_EQ(alsvc_add_set(kAlsvcUser, &n.head, n.entries.data()), 0);
    ServiceRuleList before;
    ASSERT_EQ(alsvc_module_sets(kAlsvcUser, &before), 0);
    ASSERT_EQ(ids_of(before), "7000:1 7001:1 7002:1");
    c.change();
    EXPECT_EQ(alsvc_put_back(kAlsvcUser, before), 0);
    ServiceRuleList after;
    ASSERT_EQ(alsvc_module_sets(kAlsvcUser, &after), 0);
    EXPECT_EQ(ids_of(after), "7000:1 7001:1 7002:1");
  }
}

// ---- the record files' mends: categories and security users ----------------

template <class Rec>
std::string module_records(int (*count)(), int (*list)(Rec*, int*)) {
  int n = count();
  if (n <= 0) return {};
  std::vector<Rec> buf(static_cast<size_t>(n));
  if (list(buf.data(), &n) != 0) return {};
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n) * sizeof(Rec));
}

template <class Rec>
std::string record_bytes(const std::vector<Rec>& recs) {
  return std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(Rec));
}

MlsUserEntry user(int uid, const char* name, int role) {
  MlsUserEntry u{};
  u.uid = u.gid = uid;
  u.level = 1;
  u.role = static_cast<uint8_t>(role);
  std::strcpy(u.name, name);
  std::strcpy(u.group, name);
  return u;
}

class RecordFileMendTest : public PutBackModuleTest {
 protected:
  struct Kind {
    const char* what;
    std::string file, committed;
    std::function<void()> killed_leftover;  // the killed writer's list into the module
    std::function<std::string()> held;
    std::function<int()> read;  // 1 when it answered
  };
  std::vector<Kind> kinds() {
    MlsCategoryEntry room = mcdb_root_entry();
    room.cid = room.chain[1] = 3;
    room.depth = 1;
    room.type = kCatTypeOrdinary;
    std::strcpy(room.name, "room");
    cats_ = {mcdb_root_entry(), mcdb_sysadmins_entry()};
    cats_killed_ = {mcdb_root_entry(), mcdb_sysadmins_entry(), room};
    users_ = {user(1001, "so1", kMuRoleSO)};
    users_killed_ = {user(1001, "so1", kMuRoleSO), user(1002, "mu1", kMuRoleMU)};
    return {
        {"categories", data("mls_cat"), record_bytes(cats_),
         [this] { ASSERT_EQ(_sys_load_mc(cats_killed_.data(), 3), 0); },
         [] { return module_records<MlsCategoryEntry>(_sys_count_mc, _sys_list_mc); },
         [] {
           std::vector<MlsCategoryEntry> l;
           return mcdb_get_all(l, 0);
         }},
        {"security users", data("mls_user"), record_bytes(users_),
         [this] { ASSERT_EQ(_sys_load_mu(users_killed_.data(), 2), 0); },
         [] { return module_records<MlsUserEntry>(_sys_count_mu, _sys_list_mu); },
         [] {
           std::vector<MlsUserEntry> l;
           return mudb_get_kernel(l, 0);
         }},
    };
  }
  // The list as a writer killed after the module's load leaves it.
  void killed_writer(const Kind& k) {
    ::unlink(k.file.c_str());
    write_file(k.file, k.committed, 0444);
    k.killed_leftover();
    write_file(pf_list_mark_path(k.file), "", 0600);
    ASSERT_NE(k.held(), k.committed);
  }
  std::vector<MlsCategoryEntry> cats_, cats_killed_;
  std::vector<MlsUserEntry> users_, users_killed_;
};

// The killed writer's half-copied backup goes with the mend.
TEST_F(RecordFileMendTest, TheMendClearsTheKilledWritersBackupTemporary) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.what);
    killed_writer(k);
    if (HasFatalFailure()) return;
    const std::string dir = k.file.substr(0, k.file.rfind('/') + 1);
    const std::string bak_tmp = dir + ".." + k.file.substr(dir.size()) + "_bak.kvtmp";
    write_file(bak_tmp, "half a backup", 0600);
    EXPECT_EQ(k.read(), 1);
    EXPECT_EQ(k.held(), k.committed);
    EXPECT_FALSE(exists(pf_list_mark_path(k.file)));
    EXPECT_FALSE(exists(bak_tmp));
  }
}

// A file the mend cannot open or read is nothing to mend from: the module
// keeps its list, the mark stays and the read fails; once the file is
// whole again the next read mends.
TEST_F(RecordFileMendTest, AFileTheMendCannotReadChangesNothingAndKeepsTheMark) {
  struct Hostile {
    const char* what;
    std::function<void(const std::string&)> make;
  } const hostile[] = {
      {"a link in its place",
       [](const std::string& f) {
         ::rename(f.c_str(), (f + ".kept").c_str());
         ASSERT_EQ(::symlink((f + ".kept").c_str(), f.c_str()), 0);
       }},
      {"a directory in its place",
       [](const std::string& f) {
         ::rename(f.c_str(), (f + ".kept").c_str());
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
       }},
      // Opened, it would wait for a writer that never comes.
      {"a FIFO in its place",
       [](const std::string& f) {
         ::rename(f.c_str(), (f + ".kept").c_str());
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       }},
  };
  for (const Kind& k : kinds()) {
    for (const Hostile& h : hostile) {
      SCOPED_TRACE(std::string(k.what) + ", " + h.what);
      killed_writer(k);
      if (HasFatalFailure()) return;
      const std::string before = k.held();
      h.make(k.file);
      if (HasFatalFailure()) return;
      // In a child with a bound, so a read that never ends fails the test.
      EXPECT_EQ(test::call_within(30000, [&] { return k.read() == -1 ? 0 : 1; }), std::optional<int>(0));
      EXPECT_EQ(k.held(), before);
      EXPECT_TRUE(exists(pf_list_mark_path(k.file)));
      // Whole again: mended.
      struct stat st {};
      if (::lstat(k.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        ::rmdir(k.file.c_str());
      else
        ::unlink(k.file.c_str());
      ASSERT_EQ(::rename((k.file + ".kept").c_str(), k.file.c_str()), 0);
      EXPECT_EQ(k.read(), 1);
      EXPECT_EQ(k.held(), k.committed);
      EXPECT_FALSE(exists(pf_list_mark_path(k.file)));
    }
  }
}


// Neither file nor backup, or a file of no whole record: nothing the module
// could be given, and it may hold the killed writer's record. The read
// fails, the module keeps its list and the mark stays, so no store keeps
// the record; once the file is back the next read mends.
TEST_F(RecordFileMendTest, NothingToMendFromChangesNothingAndKeepsTheMark) {
  const char* const states[] = {"file and backup missing", "file empty"};
  for (const Kind& k : kinds()) {
    for (const std::string state : states) {
      SCOPED_TRACE(std::string(k.what) + ", " + state);
      killed_writer(k);
      if (HasFatalFailure()) return;
      const std::string dir = k.file.substr(0, k.file.rfind('/') + 1);
      const std::string bak = dir + "." + k.file.substr(dir.size()) + "_bak";
      ::unlink(bak.c_str());
      ::unlink(k.file.c_str());
      if (state == "file empty") write_file(k.file, "", 0444);
      const std::string before = k.held();
      EXPECT_EQ(k.read(), -1);
      EXPECT_EQ(k.held(), before);
      EXPECT_TRUE(exists(pf_list_mark_path(k.file)));
      ::unlink(k.file.c_str());
      write_file(k.file, k.committed, 0444);
      EXPECT_EQ(k.read(), 1);
      EXPECT_EQ(k.held(), k.committed);
      EXPECT_FALSE(exists(pf_list_mark_path(k.file)));
    }
  }
}

}  // namespace
}  // namespace kv
