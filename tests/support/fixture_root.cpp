/*
 * Builds a throwaway installation under /tmp for one test and tears it down, with whole-file
 * helpers the tests share. The constructor lays out the sysroot and KV_ROOT directories, writes
 * etc/.reza and minimal account files, and records the root with its creating pid in a
 * process-wide list. The destructor, or an atexit handler when the process ends without unwinding,
 * kills every process whose environment names the root's sysroot and removes the tree. Only the
 * recorded pid ends those processes.
 */
#include "fixture_root.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv::test {

// A missing or unreadable file yields an empty string rather than an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  // The open mode only applies on creation and is cut by the umask, so the fchmod below sets the
  // exact mode, also on an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // A short write counts as a failure; the descriptor is closed before throwing.
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string mode_owner(const std::string& path) {
  struct stat st {};
  // lstat reports a symlink itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return "<none>";
  char out[64];
  // Example: st_mode 0100640 masked with 07777 prints as "0640 0:42".
  std::snprintf(out, sizeof out, "%04o %u:%u", static_cast<unsigned>(st.st_mode & 07777),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  return out;
}

void append_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

void remove_tree(const std::string& path) {
  // FTW_DEPTH visits a directory's entries before the directory, so remove() finds it empty;
  // FTW_PHYS removes symlinks without following them. A nonzero return from remove() stops the
  // walk.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 32,
      FTW_DEPTH | FTW_PHYS);
}

namespace {

// Processes other than this one whose environment holds the entry exactly.
std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    // strtol yields 0 for names such as "self", so only numeric pid entries pass, and the caller
    // itself is never listed.
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    // An environ that cannot be read comes back empty and matches nothing.
    const std::string env = read_file("/proc/" + std::string(d->d_name) + "/environ");
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t nul = env.find('\0', at);
      const std::size_t len = (nul == std::string::npos ? env.size() : nul) - at;
      // The whole entry must match: "KV_SYSROOT=/tmp/kvfix.ab/sys" does not match
      // "KV_SYSROOT=/tmp/kvfix.ab/sys2", since the lengths differ.
      if (env.compare(at, len, entry) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      at += len + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// Kills what still runs in a root (daemons a test started, or programs
// started by them that detached) and waits until it is gone, so no process
// outlives its test.
void end_root_processes(const std::string& sysroot) {
  const std::string entry = "KV_SYSROOT=" + sysroot;
  // The scan repeats, so children forked by killed processes are caught on a later pass; after 30
  // seconds it returns even if some remain.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::vector<pid_t> left = processes_with_env(entry);
    if (left.empty() || std::chrono::steady_clock::now() > deadline) return;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    sleep_ms(20);
  }
}

// Roots this process made and has not removed yet. A death-test child ends
// through exit() without unwinding, so its roots go at exit instead; a root
// is removed only by the process that made it, never by a forked child.
struct LiveRoot {
  pid_t owner;
  std::string base;
};
std::vector<LiveRoot>& live_roots() {
  static std::vector<LiveRoot> roots;
  return roots;
}

void remove_live_roots_at_exit() {
  // With KV_KEEP_FIXTURE set, every root and its processes stay for inspection.
  if (getenv("KV_KEEP_FIXTURE") != nullptr) return;
  for (const auto& r : live_roots())
    if (r.owner == getpid()) {
      end_root_processes(r.base + "/sys");
      remove_tree(r.base);
    }
}

void track_root(const std::string& base) {
  // The list is made before the handler is registered, so it outlives the handler's run at exit.
  auto& roots = live_roots();
  // The static makes registration happen once per process, however many roots are tracked.
  static const bool registered = std::atexit(remove_live_roots_at_exit) == 0;
  (void)registered;
  roots.push_back({getpid(), base});
}

// Untracks the root; true when this process made it.
bool untrack_root(const std::string& base) {
  auto& roots = live_roots();
  const bool owned =
      std::any_of(roots.begin(), roots.end(), [&](const LiveRoot& r) { return r.base == base && r.owner == getpid(); });
  // Every entry for base is dropped, whoever made it; the return value alone tells whether this
  // process owned it.
  std::erase_if(roots, [&](const LiveRoot& r) { return r.base == base; });
  return owned;
}

}  // namespace

void sleep_ms(int ms) {
  // Example: 1500 ms becomes 1 second and 500000000 nanoseconds.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

FixtureRoot::FixtureRoot() {
  char tmpl[] = "/tmp/kvfix.XXXXXX";
  // mkdtemp creates the directory with mode 0700; the chmod below widens it to 0755.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  // Tracked at once, so if a later step throws and no destructor runs, the exit handler still
  // removes it.
  track_root(base_);
  ::chmod(base_.c_str(), 0755);
  sysroot_ = base_ + "/sys";
  kv_root_ = base_ + "/kv";
  syslog_file_ = base_ + "/syslog.log";
  kmod_socket_ = base_ + "/kmod.sock";
  // mkdir is not recursive, so parents come before children; failures are not checked.
  for (const char* d : {"/sys", "/sys/etc", "/sys/etc/security", "/sys/dev", "/sys/var", "/sys/var/run",
                        "/sys/var/log", "/sys/var/lock", "/sys/var/lock/subsys", "/kv"})
    ::mkdir((base_ + d).c_str(), 0755);
  for (const auto& d : kv_root_subdirs()) ::mkdir((kv_root_ + "/" + d).c_str(), 0755);
  write_reza("KV_ROOT\t\t" + kv_root_ + "\nKV_MODE\t\tWARNING\n");
  write_file(sys_path("/etc/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
  write_file(sys_path("/etc/group"), "root:x:0:\n");
  // The shadow files get mode 0600, the others 0644.
  write_file(sys_path("/etc/shadow"), "root:!:19000:0:99999:7:::\n", 0600);
  write_file(sys_path("/etc/gshadow"), "root:*::\n", 0600);
}

FixtureRoot::~FixtureRoot() {
  if (active_) {
    // Variables are unset only when activate() set them.
    unsetenv("KV_SYSROOT");
    unsetenv("KV_SYSLOG_FILE");
    unsetenv("KV_KMOD_SOCK");
  }
  // Only the creating process kills the root's processes; the tree is removed unless
  // KV_KEEP_FIXTURE is set.
  if (untrack_root(base_)) end_root_processes(sysroot_);
  if (getenv("KV_KEEP_FIXTURE") == nullptr) remove_tree(base_);
}

std::string FixtureRoot::kv_path(const std::string& sub, const std::string& name) const {
  std::string p = kv_root_ + "/" + sub;
  // An empty name gives the directory itself: kv_path("etc") is "<kv_root>/etc".
  if (!name.empty()) p += "/" + name;
  return p;
}

std::string FixtureRoot::sys_path(const std::string& abs) const { return sysroot_ + abs; }

void FixtureRoot::add_group(const std::string& name, gid_t gid, const std::vector<std::string>& members) {
  std::string line = name + ":x:" + std::to_string(gid) + ":";
  // Example: name "g", gid 42, members {"a","b"} gives "g:x:42:a,b".
  for (size_t i = 0; i < members.size(); ++i) line += (i ? "," : "") + members[i];
  append_file(sys_path("/etc/group"), line + "\n");
  append_file(sys_path("/etc/gshadow"), name + ":!::\n");
}

void FixtureRoot::add_account(const std::string& name, uid_t uid, gid_t gid, const std::string& password) {
  append_file(sys_path("/etc/passwd"), name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/home/" +
                                           name + ":/bin/sh\n");
  std::string hash = "!";
  if (!password.empty()) {
    // The "$y$" prefix asks for yescrypt; count 0 and a null random buffer let the library choose
    // cost and salt bytes.
    const char* salt = crypt_gensalt("$y$", 0, nullptr, 0);
    crypt_data data{};
    const char* h = salt ? crypt_r(password.c_str(), salt, &data) : nullptr;
    // libxcrypt marks a failed hash with a leading '*', so that is treated like a null result.
    if (h == nullptr || h[0] == '*') throw std::runtime_error("crypt failed");
    hash = h;
  }
  // An empty password leaves "!", which no password matches.
  append_file(sys_path("/etc/shadow"), name + ":" + hash + ":19000:0:99999:7:::\n");
  std::string groups = read_file(sys_path("/etc/group"));
  // A group line is added only when no ":x:<gid>:" appears; for gid 0 the root line matches, so
  // none is added.
  if (groups.find(":x:" + std::to_string(gid) + ":") == std::string::npos) add_group(name, gid);
}

void FixtureRoot::write_reza(const std::string& content) { write_file(sys_path("/etc/.reza"), content, 0444); }

void FixtureRoot::activate() {
  setenv("KV_SYSROOT", sysroot_.c_str(), 1);
  setenv("KV_SYSLOG_FILE", syslog_file_.c_str(), 1);
  setenv("KV_KMOD_SOCK", kmod_socket_.c_str(), 1);
  active_ = true;
}

std::vector<std::string> FixtureRoot::env() const {
  std::vector<std::string> env = {"KV_SYSROOT=" + sysroot_, "KV_SYSLOG_FILE=" + syslog_file_,
                                  "KV_KMOD_SOCK=" + kmod_socket_, "TZ=UTC", "LANG=C",
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // Added only after set_mail_port() was given a positive port.
  if (mail_port_ > 0) env.push_back("KV_SMTP_PORT=" + std::to_string(mail_port_));
  // The sanitizers' settings of the run reach every program started here,
  // so a log_path given to a test or a benchmark keeps the daemons' and the
  // tools' reports too.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

std::string FixtureRoot::read_syslog() const { return read_file(syslog_file_); }

}  // namespace kv::test
