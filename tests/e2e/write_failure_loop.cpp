/*
 * Walks every write a list command makes and fails each in turn. SetUp starts kvad with
 * KV_TEST_WRITE_FAIL naming a control file and logs so1 in; arm writes "n errno" into that file,
 * and fault_met counts the fault as met once the file is gone. run_loop takes a before and an
 * after snapshot through state() (the kv tree, /etc and the module's policy tables). It then arms
 * faults 1, 2, … in turn, checking that a done reply leaves the after state, a failure leaves the
 * before state, and each undo restores before.
 */
#include "write_failure_loop.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "login_fixture.h"
#include "loop_seed.h"

namespace kv::test {
namespace {

// Every file and directory under dir by its path, with its mode and owner, less
// the ones that change with any command (logs, locks) or are the test's
// own. kvpasswd's in-place marker is a record a failure must not leave,
// not a lock.
void snapshot_into(const std::string& dir, std::map<std::string, std::string>& out) {
  // A missing or unreadable directory adds no keys, so it compares equal to itself.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Every name holding "lock" is skipped but .kvpwd.lock, which stays in so that a marker a
    // failure leaves shows up as new.
    if (name == "." || name == ".." || name == "logs" || name == "log" || name == "write-fail" ||
        (name.find("lock") != std::string::npos && name != ".kvpwd.lock"))
      continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symlink such as sbin/cmdlistedit falls to the "(not a
    // file)" branch.
    if (::lstat(path.c_str(), &st) != 0) continue;
    char meta[64];
    // For example, a file of mode 04755 owned by 0:0 is recorded as "4755 0:0".
    std::snprintf(meta, sizeof meta, "%04o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
    if (S_ISDIR(st.st_mode)) {
      // The "/ (mode, owner)" suffix keeps a directory's key apart from any file key before the
      // walk goes into it.
      out[path + "/ (mode, owner)"] = meta;
      snapshot_into(path, out);
    } else if (S_ISREG(st.st_mode)) {
      out[path] = read_file(path);
      out[path + " (mode, owner)"] = meta;
    } else {
      out[path] = "(not a file)";
    }
  }
  ::closedir(d);
}

// The module's policy tables: the dump from the file labels up to the
// kernel-log queue (sessions' process labels, queues and call counts change
// with any command).
std::string module_tables(const KmodLauncher& kmod) {
  const std::string dump = kmod.dump();
  const std::size_t from = dump.find("\n[file labels]");
  const std::size_t to = dump.find("\n[kernel-log queue]");
  // With either heading missing or out of order, the whole dump is compared, parts that change
  // with every command included.
  if (from == std::string::npos || to == std::string::npos || to < from) return dump;
  return dump.substr(from, to - from);
}

}  // namespace

std::string write_family_name(const ::testing::TestParamInfo<WriteFamily>& info) {
  return test_name_of(info.param.what);
}

// Each non-alphanumeric character is dropped and capitalises the next one, and other letters keep
// their case: "kill list" becomes "KillList".
std::string test_name_of(const std::string& what) {
  std::string out;
  bool up = true;
  for (char c : what) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

void WriteFailureLoop::SetUp() {
  fx_.activate();
  kmod_ = std::make_unique<KmodLauncher>(fx_);
  add_officer_so1(fx_);
  const std::string built = std::string(KV_BINARY_DIR) + "/tools/cmdlistedit";
  // symlink fails on an existing name, so the fixture must not already hold sbin/cmdlistedit.
  ASSERT_EQ(::symlink(built.c_str(), fx_.kv_path("sbin", "cmdlistedit").c_str()), 0);
  // prepare runs before kvad starts, so the agent sees what it creates.
  if (GetParam().prepare != nullptr) GetParam().prepare(fx_);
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

ConsoleReply WriteFailureLoop::run(const WriteStep& s) {
  std::string payload = s.payload;
  // Each "@base" (5 characters) is replaced by the fixture base path.
  for (std::size_t at; (at = payload.find("@base")) != std::string::npos;) payload.replace(at, 5, fx_.base());
  // A failed upload or send gives an empty ConsoleReply, which run_loop handles as a failure
  // answer.
  if (s.upload ? !client_->upload(static_cast<uint32_t>(s.id), payload, 8192)
               : !client_->send(static_cast<uint32_t>(s.id), 0, payload))
    return ConsoleReply{};
  ConsoleReply r = client_->read_reply(!s.record);
  // A record step's reply counts as done when it carries data with no text and no break.
  if (s.record && !r.text && !r.broken && !r.data.empty()) r.fin = true;
  return r;
}

std::map<std::string, std::string> write_state(const FixtureRoot& fx, const KmodLauncher& kmod) {
  std::map<std::string, std::string> out;
  snapshot_into(fx.base() + "/kv", out);
  snapshot_into(fx.sys_path("/etc"), out);
  out["(module)"] = module_tables(kmod);
  return out;
}

std::map<std::string, std::string> WriteFailureLoop::state() const {
  auto out = write_state(fx_, *kmod_);
  for (const std::string& name : GetParam().also) {
    const std::string path = fx_.base() + "/" + name;
    // A missing extra file is "(none)", so its appearing or vanishing shows as changed.
    out[path] = ::access(path.c_str(), F_OK) == 0 ? read_file(path) : "(none)";
  }
  if (GetParam().normalize != nullptr) GetParam().normalize(out);
  return out;
}

std::string WriteFailureLoop::diff(const std::map<std::string, std::string>& want,
                                   const std::map<std::string, std::string>& got) {
  return write_state_diff(want, got);
}

std::string write_state_diff(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got) {
  // Keys only in want are "gone", keys whose values differ are "changed", and keys only in got are
  // "new"; an empty result means the states match.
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

void WriteFailureLoop::arm(long n, int err) {
  write_file(control_, std::to_string(n) + " " + std::to_string(err) + "\n");
}

bool WriteFailureLoop::fault_met() const { return ::access(control_.c_str(), F_OK) != 0; }

void WriteFailureLoop::run_loop(const WriteFamily& f) {
  for (const WriteStep& s : f.setup) {
    const ConsoleReply r = run(s);
    ASSERT_TRUE(r.fin) << "setup " << s.id << ": " << (r.text ? r.text->payload : "");
  }
  std::mt19937 random(loop_seed("KV_WRITE_FAIL_SEED"));
  // CI walks every step of the family once; KV_WRITE_FAIL_ROUNDS walks
  // them again with other errnos.
  const long rounds = env_long("KV_WRITE_FAIL_ROUNDS", 1);
  // Undo, change, undo: the backups hold what each step leaves them.
  ConsoleReply r = run(f.undo);
  r = run(f.change);
  r = run(f.undo);
  const auto before = state();
  r = run(f.change);
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  const auto after = state();
  // If the change showed nowhere in state(), a done answer and a failure answer could not be told
  // apart.
  ASSERT_NE(diff(before, after), "") << "the change changes nothing it is seen by";
  r = run(f.undo);
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  ASSERT_EQ(diff(before, state()), "") << "the undo does not take the change back";
  for (long round = 0; round < rounds; ++round) {
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 200) << "the change never completed";
      // The errno comes from the generator seeded by KV_WRITE_FAIL_SEED, so a seed replays the
      // same sequence.
      const int err = random() % 2 == 0 ? ENOSPC : EIO;
      arm(n, err);
      r = run(f.change);
      // fault_met has to be read before the unlink, which would make it true in any case.
      const bool met = fault_met();
      ::unlink(control_.c_str());
      const auto now = state();
      if (r.fin) {
        EXPECT_EQ(diff(after, now), "") << "done answered at fault " << n << " (errno " << err << ")";
      } else {
        EXPECT_TRUE(met) << "failure answered with no fault: " << (r.text ? r.text->payload : "");
        EXPECT_EQ(diff(before, now), "") << "failure answered at fault " << n << " (errno " << err
                                         << "): " << (r.text ? r.text->payload : "");
        // The next command works: the change again.
        r = run(f.change);
        EXPECT_TRUE(r.fin) << "after fault " << n << ": " << (r.text ? r.text->payload : "");
      }
      // The undo after every attempt means each n starts from the before state.
      r = run(f.undo);
      ASSERT_TRUE(r.fin) << "after fault " << n << ": " << (r.text ? r.text->payload : "");
      ASSERT_EQ(diff(before, state()), "") << "after fault " << n;
      // The walk ends at the first n whose fault is not met, when the change needs fewer than n
      // writes, or at any failure; n - 1 faults were walked.
      if (HasFailure() || !met) {
        std::printf("[ faults   ] %s: %ld walked\n", f.what.c_str(), n - 1);
        // A change no fault reaches proves nothing of its failures.
        EXPECT_TRUE(HasFailure() || n > 1) << "the change meets no write the faults reach";
        break;
      }
    }
  }
}

TEST_P(WriteFailureLoop, AFailedWriteIsAnsweredAsAFailureWithNothingChanged) { run_loop(GetParam()); }

}  // namespace kv::test
