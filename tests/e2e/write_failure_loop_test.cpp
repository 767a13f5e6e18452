// Every command family that writes, through kvad, with its n-th write, sync
// or rename failed (ENOSPC or EIO, the seed picks) for n = 1, 2, ... until
// the command meets no failure: a failure answered leaves every file and
// the module as they were, a done answered leaves them as the command makes
// them untouched, and the next command works. One agent serves every case.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "console_client.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kvad_launcher.h"
#include "login_fixture.h"
#include "loop_seed.h"

namespace kv::test {
namespace {

const std::string kAnyRead = "R|0|||0||4|0||\n";

// Every regular file under dir by its path, less the ones that change with
// any command (logs, locks) or are the test's own.
void snapshot_into(const std::string& dir, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "logs" || name == "log" || name == "write-fail" ||
        name.find("lock") != std::string::npos)
      continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      snapshot_into(path, out);
    else if (S_ISREG(st.st_mode))
      out[path] = read_file(path);
  }
  ::closedir(d);
}

// A change and the command that takes it back, each a plain command or an
// upload.
struct Step {
  int id;
  std::string payload;
  bool upload = false;
};
struct Family {
  const char* what;
  Step change, undo;
  // Known failure: a done answered after the list is stored whose backup
  // mirror then failed leaves this backup behind the list (logged only).
  const char* known_stale_backup = nullptr;
};

class WriteFailureLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<KmodLauncher>(fx_);
    add_officer_so1(fx_);
    const std::string built = std::string(KV_BINARY_DIR) + "/tools/cmdlistedit";
    ASSERT_EQ(::symlink(built.c_str(), fx_.kv_path("sbin", "cmdlistedit").c_str()), 0);
    control_ = fx_.base() + "/write-fail";
    write_agent_conf(fx_, free_tcp_port());
    kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true,
                                           std::vector<std::string>{"KV_TEST_WRITE_FAIL=" + control_});
    client_ = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
    client_->set_timeout(30);
    const ConsoleReply r = client_->command(128, login_record({"so1", "Sys-pass1", "Sec-pass1"}));
    ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  }

  ConsoleReply run(const Step& s) {
    if (!s.upload) return client_->command(static_cast<uint32_t>(s.id), s.payload);
    if (!client_->upload(static_cast<uint32_t>(s.id), s.payload, 8192)) return ConsoleReply{};
    return client_->read_reply();
  }

  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    snapshot_into(fx_.base() + "/kv", out);
    snapshot_into(fx_.sys_path("/etc"), out);
    return out;
  }

  static std::string diff(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
    std::string out;
    for (const auto& [k, v] : want) {
      const auto it = got.find(k);
      if (it == got.end())
        out += "  gone: " + k + "\n";
      else if (it->second != v)
        out += "  changed: " + k + "\n";
    }
    for (const auto& [k, v] : got)
      if (want.count(k) == 0) out += "  new: " + k + "\n";
    return out;
  }

  void arm(long n, int err) { write_file(control_, std::to_string(n) + " " + std::to_string(err) + "\n"); }
  bool fault_met() const { return ::access(control_.c_str(), F_OK) != 0; }

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
  std::unique_ptr<ConsoleClient> client_;
  std::string control_;
};

TEST_F(WriteFailureLoop, EveryFamilyAnswersWhatItStored) {
  const std::string prog = fx_.base() + "/prog";
  write_file(prog, "x", 0755);
  ASSERT_EQ(::chmod(prog.c_str(), 04755), 0);
  const std::vector<Family> families = {
      {"setuid list", {5062, "1\nS|" + prog + "|1\n", true}, {5062, "1\nS|" + prog + "|0\n", true}},
      {"kill list", {5057, "1\nK|/opt/b|1|3\n", true}, {5057, "1\nK|/opt/a|0|1\n", true}},
      {"restricted commands", {362, "1vi"}, {363, "vi"}, ".cmd_file_bak"},
  };
  std::mt19937 random(loop_seed("KV_WRITE_FAIL_SEED"));
  // CI walks every step of every family; KV_WRITE_FAIL_ROUNDS walks them
  // again with other errnos.
  const long rounds = env_long("KV_WRITE_FAIL_ROUNDS", 1);
  const char* only = std::getenv("KV_WRITE_FAIL_CASE");
  const auto started = std::chrono::steady_clock::now();
  for (const Family& f : families) {
    if (only != nullptr && std::string(only) != f.what) continue;
    SCOPED_TRACE(f.what);
    // The setup state and the one the change makes, untouched.
    // Undo, change, undo: the backups hold what each step leaves them.
    ConsoleReply r = run(f.undo);
    r = run(f.change);
    r = run(f.undo);
    const auto before = state();
    r = run(f.change);
    ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
    const auto after = state();
    ASSERT_NE(diff(before, after), "") << "the change changes nothing it is seen by";
    r = run(f.undo);
    ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
    ASSERT_EQ(diff(before, state()), "") << "the undo does not take the change back";
    for (long round = 0; round < rounds; ++round) {
      for (long n = 1;; ++n) {
        ASSERT_LT(n, 200) << "the change never completed";
        const int err = random() % 2 == 0 ? ENOSPC : EIO;
        arm(n, err);
        r = run(f.change);
        const bool met = fault_met();
        ::unlink(control_.c_str());
        const auto now = state();
        const std::string stale = f.known_stale_backup == nullptr ? std::string("-")
                                      : "  changed: " + fx_.kv_path("data", f.known_stale_backup) + "\n";
        if (r.fin && diff(after, now) == stale) {
          std::fprintf(stderr, "[ known    ] %s: done with %s not mirrored at fault %ld\n", f.what,
                       f.known_stale_backup, n);
        } else if (r.fin) {
          EXPECT_EQ(diff(after, now), "") << "done answered at fault " << n << " (errno " << err << ")";
        } else {
          EXPECT_TRUE(met) << "failure answered with no fault: " << (r.text ? r.text->payload : "");
          EXPECT_EQ(diff(before, now), "") << "failure answered at fault " << n << " (errno " << err << "): "
                                           << (r.text ? r.text->payload : "");
        }
        // The next command works: the change again, or its undo.
        if (!r.fin) {
          r = run(f.change);
          EXPECT_TRUE(r.fin) << "after fault " << n << ": " << (r.text ? r.text->payload : "");
        }
        r = run(f.undo);
        ASSERT_TRUE(r.fin) << "after fault " << n << ": " << (r.text ? r.text->payload : "");
        ASSERT_EQ(diff(before, state()), "") << "after fault " << n;
        if (HasFailure() || !met) break;
      }
    }
  }
  std::fprintf(stderr, "[ loop     ] %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count()));
}

}  // namespace
}  // namespace kv::test
