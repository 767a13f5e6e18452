// Memory of kvad and kvlogd under a steady load, for the figures in the
// README: one editing session, eight log-view sessions reading, two tools
// editing the same lists, and kvlogd collecting sources that keep growing.
// Prints the resident size of kvad (the listener, and all its processes),
// of the editing session's child and of kvlogd at the start and at each
// sample, then stops both daemons the usual way (SIGTERM), so a sanitizer
// build's leak checker reports at their exit (run that build with
// ASAN_OPTIONS=log_path=DIR/asan to keep its reports).
//
//   memory_load [SECONDS [SAMPLE_SECONDS]]     (600 and 60 by default)
//
// Runs in a throwaway root like the end-to-end tests, with its own module
// stand-in; it touches nothing else on the host.
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_client.h"
#include "fixture_root.h"
#include "kv/logdb_records.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kvad_launcher.h"
#include "login_fixture.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Console command numbers sent by the load: the editor adds and clears categories and adds and
// deletes setuid rules, and each reader cycles through kGetCat, kGetSpacl and kSessionList.
constexpr uint32_t kGetCat = 171, kAddCat = 172, kDelCatAll = 175;
constexpr uint32_t kGetSpacl = 1041, kAddSpacl = 1042, kDelSpacl = 1044;
constexpr uint32_t kSessionList = 135;
// The number of reading sessions; accounts so0 to so8 are made, so0 for the editor and so1 to so8
// for the readers.
constexpr int kReaders = 8;

const std::string kKvlogd = std::string(KV_BINARY_DIR) + "/logd/kvlogd";

// Resident kilobytes of a process (VmRSS), 0 when it is gone.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // Only the first VmRSS line counts. strtol skips the spaces after the six characters of "VmRSS:"
  // and stops at " kB". A pid whose /proc entry is gone leaves the stream failed, so the loop ends
  // at once and 0 is returned.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Returns the direct children of parent, not grandchildren, in /proc directory order. Names that
// are not numbers, such as "self", parse as 0 and are skipped.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  while (const dirent* e = ::readdir(d.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in stat sits in parentheses and may itself hold spaces or ')', so parsing
    // starts after the last ')'. close + 2 skips ") " and lands on the state field, with the ppid
    // after it. A process that exits before its stat is read gives an empty line and is skipped.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  return out;
}

// Builds one login record (type 7) for index i. Users cycle over 100 names, terminals over 10 and
// pids over 1000, and the time rises by one second per index. For example, i = 1234 gives pid 334,
// user34 and pts/4.
std::string utmp_record(int i) {
  UtmpRecord ut{};
  ut.ut_type = 7;
  ut.ut_pid = 100 + i % 1000;
  std::snprintf(ut.ut_user, sizeof ut.ut_user, "user%d", i % 100);
  std::snprintf(ut.ut_line, sizeof ut.ut_line, "pts/%d", i % 10);
  ut.ut_tv_sec = 1700000000 + i;
  return std::string(reinterpret_cast<const char*>(&ut), sizeof ut);
}

// Owns the fixture root, kvad and kvlogd for one run. The constructor writes the accounts, policy
// files and configs and then starts both daemons. run() drives the load and prints the samples.
// The destructor stops kvlogd and then kvad.
class Load {
 public:
  Load() {
    FixtureRoot& fx = env_.fx;
    std::vector<MlsUserEntry> users;
    std::vector<SecPasswdEntry> tokens;
    // The bound is inclusive, giving kReaders + 1 accounts. Each has the same system and second
    // password, so login(n) works for any n from 0 to kReaders.
    for (int i = 0; i <= kReaders; ++i) {
      const std::string name = "so" + std::to_string(i);
      fx.add_account(name, 1000 + i, 1000 + i, "Sys-pass1");
      users.push_back(security_user(name, 1000 + i, kMuRoleSO, 1));
      tokens.push_back(token_record(name, "Sec-pass1", 3));
    }
    write_mls_users(fx, users);
    write_kvpasswd(fx, tokens);
    const MlsCategoryEntry cats[] = {mcdb_root_entry(), mcdb_sysadmins_entry()};
    write_file(fx.kv_path("data", "mls_cat"), std::string(reinterpret_cast<const char*>(cats), sizeof cats), 0444);
    // The agent is given a free TCP port; kvad_->port() later reads it back for the console
    // connections.
    write_agent_conf(fx, free_tcp_port());
    // kvlogd: every source, collected each second.
    for (const char* d : {"/var/adm", "/var/log"}) ::mkdir(fx.sys_path(d).c_str(), 0755);
    write_file(fx.kv_path("conf", "kvlogd.conf"),
               "MaxLogSize 1000000\nMaxLogFileCount 3\nCollectInterval 1\n"
               "WtmpxPath /var/adm/wtmp\nLoginlogPath /var/adm/btmp\nSulogPath /var/adm/sulog\n"
               "SyslogPath /var/log/messages\nFirewallPath /var/log/ipflog\n",
               0600);
    // kvad starts only after all its files above are written, and kvlogd starts after kvad.
    kvad_ = std::make_unique<KvadLauncher>(fx, std::vector<std::string>{}, true);
    start_kvlogd();
  }

  ~Load() {
    // kvlogd goes first, so it is not still collecting while kvad shuts down; kvad's exit status
    // is then printed.
    stop_kvlogd();
    if (kvad_) std::printf("kvad stopped: status %d\n", kvad_->stop());
  }

  // Opens a fresh TCP console connection and sends command 128 with so<n>'s system and second
  // password. A reply without fin ends the whole program with status 1, since the load would run
  // with a session missing.
  std::unique_ptr<ConsoleClient> login(int n) {
    auto c = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
    c->set_timeout(60);
    const ConsoleReply r = c->command(128, login_record({"so" + std::to_string(n), "Sys-pass1", "Sec-pass1"}));
    if (!r.fin) {
      std::fprintf(stderr, "memory_load: so%d was not logged in: %s\n", n, r.text ? r.text->payload.c_str() : "");
      std::exit(1);
    }
    return c;
  }

  void run(int seconds, int sample) {
    auto editor = login(0);
    std::vector<std::unique_ptr<ConsoleClient>> readers;
    for (int i = 1; i <= kReaders; ++i) readers.push_back(login(i));
    const pid_t editor_child = newest_child();

    // stop is the one signal every load thread polls. The four counters are written by the threads
    // and read by the sampling loop without locking, which is why they are atomic.
    std::atomic<bool> stop{false};
    std::atomic<long> edits{0}, reads{0}, tool_runs{0}, lines{0};
    std::vector<std::jthread> threads;
    // The editing session: categories and setuid rules added and cleared.
    threads.emplace_back([&] {
      const std::string prog = env_.fx.base() + "/prog";
      write_file(prog, "#!/bin/sh\n", 0755);
      // Category names cycle e0 to e49. At every 50th pass (k % 50 == 49), all categories are
      // cleared, so the list never holds more than 50 added entries.
      for (int k = 0; !stop; ++k) {
        editor->command(kAddCat, add_category_request("e" + std::to_string(k % 50)));
        editor->send(kAddSpacl, 0, "S|" + prog + "|0\n");
        editor->read_reply(false);
        editor->command(kDelSpacl, "S|" + prog + "|0\n");
        if (k % 50 == 49) editor->command(kDelCatAll);
        ++edits;
      }
    });
    for (auto& r : readers) {
      ConsoleClient* c = r.get();
      // Each thread captures its own client pointer by value. A broken connection ends only that
      // reader's thread; the others keep going.
      threads.emplace_back([&, c] {
        const uint32_t ids[] = {kGetCat, kGetSpacl, kSessionList};
        for (int k = 0; !stop; ++k) {
          // Reads rotate through the three queries: k = 0, 3, 6 ask for categories, k = 1, 4, 7
          // for setuid rules, and k = 2, 5, 8 for the session list.
          if (c->command(ids[k % 3]).broken) return;
          ++reads;
        }
      });
    }
    // Two tools on the same lists, one after the other on the console.
    threads.emplace_back([&] {
      for (int k = 0; !stop; ++k) {
        const std::string name = "t" + std::to_string(k % 20);
        env_.run("secgroupadd", {"-p", "1", "-n", name});
        const std::string prog = env_.fx.base() + "/tprog" + std::to_string(k % 20);
        // Each program file is created once and then reused on later passes.
        if (::access(prog.c_str(), F_OK) != 0) write_file(prog, "#!/bin/sh\n", 0755);
        env_.run("setuidacledit", {k % 2 == 0 ? "-a" : "-d", prog});
        // Two tool runs per pass: secgroupadd and setuidacledit.
        tool_runs += 2;
      }
    });
    // The host's logs grow: ten lines or records a second into each.
    threads.emplace_back([&] {
      const FixtureRoot& fx = env_.fx;
      for (int k = 0; !stop; ++k) {
        std::string sys, su, fw, wtmp;
        for (int i = 0; i < 10; ++i) {
          // n grows by 10 per second, so every line and record written is distinct.
          const int n = k * 10 + i;
          sys += "May  1 00:00:00 host1 sshd[" + std::to_string(n) + "]: Accepted password for bob\n";
          su += "SU 05/01 10:30 + pts/1 root-user" + std::to_string(n % 100) + "\n";
          fw += "May  1 00:00:00 gw kernel: IN=eth0 MAC=00:11 SRC=192.0.2.1 PROTO=TCP n" + std::to_string(n) + "\n";
          wtmp += utmp_record(n);
        }
        append_file(fx.sys_path("/var/log/messages"), sys);
        append_file(fx.sys_path("/var/adm/sulog"), su);
        append_file(fx.sys_path("/var/log/ipflog"), fw);
        append_file(fx.sys_path("/var/adm/wtmp"), wtmp);
        // Ten entries go into each of four files per pass, 40 in all.
        lines += 40;
        std::this_thread::sleep_for(1s);
      }
    });

    std::printf("%8s %10s %10s %10s %10s %8s %8s %6s %8s\n", "seconds", "kvad_kB", "kvad_all", "editor_kB",
                "kvlogd_kB", "edits", "reads", "tools", "lines");
    const auto t0 = Clock::now();
    // Samples are timed from t0 rather than from the previous sample, so a slow sample does not
    // push later ones back. The first row is at 0 and the last at the first mark at or past
    // seconds. For example, seconds 100 with sample 60 prints rows at 0, 60 and 120.
    for (int at = 0;; at += sample) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(at));
      // kvad_all adds the listener to its direct children only, as children_of returns them.
      long all = rss_kb(kvad_->pid());
      for (pid_t c : children_of(kvad_->pid())) all += rss_kb(c);
      std::printf("%8d %10ld %10ld %10ld %10ld %8ld %8ld %6ld %8ld\n", at, rss_kb(kvad_->pid()), all,
                  rss_kb(editor_child), rss_kb(kvlogd_), edits.load(), reads.load(), tool_runs.load(),
                  lines.load());
      std::fflush(stdout);
      if (at >= seconds) break;
    }
    stop = true;
    // Destroying the jthreads joins them, so this waits until each thread finishes its current
    // command or tool run and sees stop.
    threads.clear();
    // What kvlogd stored meanwhile, so a run that collected nothing shows.
    for (const char* db : {"wtmpx.01", "sulog.01", "syslog.01"}) {
      struct stat st{};
      const std::string path = env_.fx.kv_path("logdbs", std::string("dbs/") + db);
      // A missing database prints -1, so a run that stored nothing is obvious.
      std::printf("kvlogd stored %s: %lld bytes\n", db, ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1LL);
    }
    // Command 129 is sent on every session without reading a reply. The 2-second sleep gives kvad
    // time to act on it before the destructor stops kvad.
    editor->send(129, 0);
    for (auto& r : readers) r->send(129, 0);
    std::this_thread::sleep_for(2s);
  }

 private:
  // The highest pid among kvad's children, or -1 if it has none.
  pid_t newest_child() const {
    pid_t newest = -1;
    for (pid_t c : children_of(kvad_->pid())) newest = std::max(newest, c);
    return newest;
  }

  void start_kvlogd() {
    const pid_t child = ::fork();
    // The child builds its environment from the fixture. envp points into env_s, which must stay
    // alive until execve.
    if (child == 0) {
      std::vector<std::string> env_s = env_.fx.env();
      std::vector<char*> envp;
      for (auto& e : env_s) envp.push_back(e.data());
      envp.push_back(nullptr);
      // If execve fails, _exit(127) ends the forked copy without running the parent's exit
      // handlers or destructors.
      char* argv[] = {const_cast<char*>("kvlogd"), nullptr};
      ::execve(kKvlogd.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::waitpid(child, nullptr, 0);
    // The parent waits for the launched process itself to exit, so the kvlogd pid is read from its
    // pid file instead. The file is polled every 100 ms up to 300 times, about 30 s. A missing or
    // partly written file parses as 0 and the loop keeps waiting.
    const std::string pid_file = env_.fx.kv_path("etc", "kvlogd.pid");
    for (int i = 0; i < 300 && kvlogd_ <= 0; ++i) {
      std::this_thread::sleep_for(100ms);
      kvlogd_ = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    }
    if (kvlogd_ <= 0) {
      std::fprintf(stderr, "memory_load: kvlogd did not start\n");
      std::exit(1);
    }
  }

  // Sends SIGTERM, then checks with signal 0 every 100 ms for up to about 30 s until the pid is
  // gone. The last check decides what is printed.
  void stop_kvlogd() {
    if (kvlogd_ <= 0) return;
    ::kill(kvlogd_, SIGTERM);
    for (int i = 0; i < 300 && ::kill(kvlogd_, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    std::printf("kvlogd stopped: %s\n", ::kill(kvlogd_, 0) == 0 ? "still running" : "ended");
  }

  // env_ is declared first, so the fixture exists before kvad_ is built from it.
  ToolEnv env_;
  std::unique_ptr<KvadLauncher> kvad_;
  // Stays -1 until start_kvlogd reads the pid file, which lets stop_kvlogd do nothing if kvlogd
  // never started.
  pid_t kvlogd_ = -1;
};

}  // namespace
}  // namespace kv::test

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0 and is rejected below with status 2.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const int sample = argc > 2 ? std::atoi(argv[2]) : 60;
  if (seconds <= 0 || sample <= 0) {
    std::fprintf(stderr, "usage: memory_load [SECONDS [SAMPLE_SECONDS]]\n");
    return 2;
  }
  // The destructor runs as main returns, so both daemons get SIGTERM at the very end and a
  // sanitizer build reports leaks then.
  kv::test::Load load;
  load.run(seconds, sample);
  return 0;
}
