#include "firewall/fwmark.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "core/agentlog.h"
#include "firewall/fwctl.h"
#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "firewall/fwkrn.h"
#include "firewall/fwlist.h"
#include "firewall/fwrule.h"
#include "kv/fileutil.h"
#include "kv/seams.h"

namespace kv {
namespace {

// The change of this thread (a session serves one command at a time).
thread_local FwChange* t_change = nullptr;

constexpr char kHead[] = "KVFW change 3\n";
// Every program a writer starts while it changes the firewall carries the
// writer in its environment, and so do the programs those start: a settle
// finds by it what a killed writer left running.
constexpr char kWriterEnv[] = "KV_FW_WRITER";
// A mark is a few lines and four copies of small files.
constexpr off_t kMarkMax = 64 << 20;

UniqueFd open_dir() { return UniqueFd(::open(fw_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); }

// The whole regular file name in dir: true, or false (errno set).
bool read_regular(int dir, const char* name, std::string& out) {
  out.clear();
  const UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_size > kMarkMax) {
    errno = EINVAL;
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// What a mark holds.
struct Mark {
  std::string writer;  // writer_token() of the process that made the change
  std::string file;
  bool running = false;
  std::vector<std::string> chains;
  std::string before, after;            // the file's content
  // The other firewall files as they were (the content, "" when missing,
  // with whether each was there): a change to them since is seen too.
  std::vector<std::pair<std::string, bool>> others;
  std::string live_before, live_after;  // the chains' rules as "-A <chain> ..." lines
  // A stopped firewall's table before the change; empty: not known.
  std::string stopped_table;
};

void put_blob(std::string& out, const char* key, const std::string& blob) {
  out += std::string(key) + " " + std::to_string(blob.size()) + "\n" + blob + "\n";
}

std::string mark_text(const Mark& m) {
  std::string out = kHead;
  out += "writer " + m.writer + "\n";
  out += "file " + m.file + "\n";
  out += std::string("running ") + (m.running ? "1" : "0") + "\n";
  out += "chains";
  for (const std::string& c : m.chains) out += " " + c;
  out += "\n";
  put_blob(out, "before", m.before);
  put_blob(out, "after", m.after);
  for (const auto& [content, there] : m.others) put_blob(out, there ? "other" : "no-other", content);
  put_blob(out, "live-before", m.live_before);
  put_blob(out, "live-after", m.live_after);
  if (!m.stopped_table.empty()) put_blob(out, "stopped-table", m.stopped_table);
  return out + "end\n";
}

// Reads the mark's text back: false for anything but a whole mark.
class MarkReader {
 public:
  explicit MarkReader(std::string_view text) : t_(text) {}
  bool line(std::string_view key, std::string_view& value) {
    const std::size_t e = t_.find('\n');
    if (e == std::string_view::npos) return false;
    const std::string_view l = t_.substr(0, e);
    if (!l.starts_with(key) || (l.size() > key.size() && l[key.size()] != ' ')) return false;
    value = l.size() > key.size() ? l.substr(key.size() + 1) : std::string_view();
    t_.remove_prefix(e + 1);
    return true;
  }
  bool blob(std::string_view key, std::string& out) {
    std::string_view size;
    if (!line(key, size) || size.empty() || size.size() > 10 ||
        size.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    const std::size_t n = std::strtoul(std::string(size).c_str(), nullptr, 10);
    if (n >= t_.size() || t_[n] != '\n') return false;
    out.assign(t_.substr(0, n));
    t_.remove_prefix(n + 1);
    return true;
  }
  bool at_end() const { return t_.empty(); }

 private:
  std::string_view t_;
};

bool parse_mark(const std::string& text, Mark& m) {
  if (!text.starts_with(kHead)) return false;
  MarkReader r(std::string_view(text).substr(sizeof kHead - 1));
  std::string_view writer, file, running, chains, end;
  if (!r.line("writer", writer) || writer.empty()) return false;
  m.writer = std::string(writer);
  if (!r.line("file", file) || !r.line("running", running) || !r.line("chains", chains)) return false;
  if (file != kKvfwRuleFile && file != kKvfwSrvFile && file != kKvfwNwkFile) return false;
  if (running != "0" && running != "1") return false;
  m.file = std::string(file);
  m.running = running == "1";
  for (std::string_view c : fw_tokens(chains)) {
    if (c != kFwInChain && c != kFwOutChain) return false;
    m.chains.emplace_back(c);
  }
  if (m.chains.empty() || !r.blob("before", m.before) || !r.blob("after", m.after)) return false;
  for (std::size_t i = 0; i < 2; ++i) {
    std::string content;
    const bool there = r.blob("other", content);
    if (!there && !r.blob("no-other", content)) return false;
    m.others.emplace_back(std::move(content), there);
  }
  if (!r.blob("live-before", m.live_before) || !r.blob("live-after", m.live_after)) return false;
  // A mark without it: the table before is not known.
  if (!r.line("end", end) && (!r.blob("stopped-table", m.stopped_table) || !r.line("end", end))) return false;
  return end.empty() && r.at_end();
}

// The firewall files other than file, in one order.
std::vector<const char*> other_files(const std::string& file) {
  std::vector<const char*> out;
  for (const char* f : {kKvfwRuleFile, kKvfwSrvFile, kKvfwNwkFile})
    if (file != f) out.push_back(f);
  return out;
}

// Calls each(line, rest) for every rule of chain in lines as iptables-save
// prints them ("-A <chain> <rest>", or "-A <chain>" alone), in their order.
template <typename Each>
void each_chain_rule(std::string_view lines, const std::string& chain, Each each) {
  std::string_view rest;
  for (const std::string_view line : fw_filter_lines(lines))
    if (fw_chain_rule(line, chain, rest)) each(line, rest);
}

// The rules of chain in lines, each in the form every spelling of it shares
// (its text when it has none).
std::vector<std::string> chain_forms(std::string_view lines, const std::string& chain) {
  std::vector<std::string> out;
  each_chain_rule(lines, chain, [&](std::string_view line, std::string_view rest) {
    std::string form;
    out.push_back(fw_rule_form(fw_tokens(rest), form) ? form : std::string(line));
  });
  return out;
}

// The "-A" lines of the chains in table.
std::string chain_lines(const std::vector<std::string>& chains, std::string_view table) {
  std::string out;
  std::string_view rest;
  for (const std::string_view line : fw_filter_lines(table))
    for (const std::string& c : chains)
      if (fw_chain_rule(line, c, rest)) out += std::string(line) + "\n";
  return out;
}

// Each chain of version holds the rules of files, in their order.
bool made_of(const std::vector<std::string>& chains, const std::string& files, const std::string& version) {
  for (const std::string& c : chains)
    if (chain_forms(files, c) != chain_forms(version, c)) return false;
  return true;
}

// Each chain of table holds exactly the rules of lines, in their order.
bool holds(const Mark& m, const std::string& lines, const std::string& table) {
  return made_of(m.chains, lines, table);
}

// The first line of file at path (at most max bytes), or "".
std::string first_line_of(const char* path, std::size_t max) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  std::string out(max, '\0');
  const ssize_t n = ::read(fd.get(), out.data(), max);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out.substr(0, out.find('\n'));
}

// This process as a writer: its pid, its start time (clock ticks after the
// boot) and the boot's id, so neither a pid used again nor a reboot makes
// another process this one.
const std::string& writer_token() {
  static pid_t pid = 0;
  static std::string token;
  if (pid == ::getpid()) return token;
  pid = ::getpid();
  const std::string stat = first_line_of("/proc/self/stat", 1024);
  // The fields after the command's name: state is the first, start time the 20th.
  std::string start;
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    const std::vector<std::string_view> fields = fw_tokens(std::string_view(stat).substr(close + 1));
    if (fields.size() > 19) start = std::string(fields[19]);
  }
  token = std::to_string(pid) + "." + start + "." + first_line_of("/proc/sys/kernel/random/boot_id", 64);
  return token;
}

// While it lives, this process's programs carry it as their writer.
class WriterEnv {
 public:
  WriterEnv() : set_(::getenv(kWriterEnv) == nullptr) {
    if (set_) ::setenv(kWriterEnv, writer_token().c_str(), 1);
  }
  ~WriterEnv() {
    if (set_) ::unsetenv(kWriterEnv);
  }
  WriterEnv(const WriterEnv&) = delete;
  WriterEnv& operator=(const WriterEnv&) = delete;

 private:
  bool set_;
};

// The writer a mark names, also from a mark that is not whole: "" when it
// names none.
std::string writer_in(std::string_view text) {
  const std::size_t p = text.find("\nwriter ");
  if (p == std::string_view::npos) return {};
  std::string_view w = text.substr(p + 8);
  w = w.substr(0, w.find('\n'));
  if (w.empty() || w.size() > 128 || w.find_first_not_of("0123456789abcdef-.") != std::string_view::npos) return {};
  return std::string(w);
}

// Whether the process pid carries entry (NAME=value) in its environment.
bool carries(const std::string& pid, const std::string& entry) {
  const UniqueFd fd(::open(("/proc/" + pid + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string env;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || env.size() > (1u << 20)) break;
    env.append(buf, static_cast<std::size_t>(n));
  }
  for (std::size_t p = env.find(entry); p != std::string::npos; p = env.find(entry, p + 1))
    if ((p == 0 || env[p - 1] == '\0') && (p + entry.size() == env.size() || env[p + entry.size()] == '\0'))
      return true;
  return false;
}

// Whether the process pid runs with the real user id of this one: a
// program the writer started does. Another user's process that carries the
// writer's entry made it up, and is neither ended nor waited for.
bool same_user(const std::string& pid) {
  const std::string status = [&] {
    const UniqueFd fd(::open(("/proc/" + pid + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    std::string out(4096, '\0');
    const ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }();
  const std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  const std::vector<std::string_view> ids = fw_tokens(std::string_view(status).substr(at + 5, 64));
  return !ids.empty() && ids[0] == std::to_string(::getuid());
}

// A program the writer started: its user's, carrying entry.
bool writers_program(const std::string& pid, const std::string& entry) {
  return same_user(pid) && carries(pid, entry);
}

// Ends every program the writer started that still runs (and whatever they
// started), and waits until they are gone, so nothing of the killed writer
// acts after the chains are read. Each is signalled through a pidfd taken
// while /proc shows it as the writer's, so a pid used again is never hit.
// True when none is left; false (logged) when one outlives the deadline.
bool end_programs(const std::string& writer, const char* tag) {
  if (writer.empty() || writer == writer_token()) return true;
  const std::string entry = std::string(kWriterEnv) + "=" + writer;
  const std::string self = std::to_string(::getpid());
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const int deadline = fw_deadline_ms();
  // Again until none is found: one may have started another meanwhile.
  for (int round = 0; round < 64; ++round) {
    std::vector<int> ended;
    struct Closer {
      std::vector<int>& fds;
      ~Closer() {
        for (const int fd : fds) ::close(fd);
      }
    } closer{ended};
    if (DIR* d = ::opendir("/proc"); d != nullptr) {
      while (const dirent* e = ::readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        if (!writers_program(pid, entry)) continue;
        const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(pid.c_str()), 0));
        if (pfd < 0) continue;
        ended.push_back(pfd);
        // Still the writer's once the pidfd holds it.
        if (!writers_program(pid, entry) || ::syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0) != 0) {
          ended.pop_back();
          ::close(pfd);
        }
      }
      ::closedir(d);
    }
    if (ended.empty()) return true;
    agent_log(tag, LogLevel::Notice, "%zu program(s) of a killed Firewall change still ran: they are ended.",
              ended.size());
    for (const int fd : ended) {
      for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max(0L, deadline - spent)));
        if (r > 0) break;
        if (r < 0 && errno == EINTR) continue;
        agent_log(tag, LogLevel::Error, "A program of a killed Firewall change does not end: its mark is kept.");
        return false;
      }
    }
  }
  agent_log(tag, LogLevel::Error, "Programs of a killed Firewall change keep starting others: its mark is kept.");
  return false;
}

// The rules the files as they stand make, as "-A" lines: true, or false
// when they cannot be read or resolved.
bool files_lines(const std::vector<std::string>& chains, std::string& lines) {
  KVFWList files, krns;
  KVFWRuleListInit(&files);
  KVFWKrnListInit(&krns);
  FwListGuard g1(files), g2(krns);
  std::vector<FwCommand> commands;
  if (KVFWInfoGet(&files) < 0 || KVFWFileRuleToKrnRule(&files, &krns) != 1 || fw_krn_commands(&krns, commands) != 1)
    return false;
  lines = fw_command_lines(chains, commands);
  return true;
}

// The files as they stand are the truth: their rules applied as every
// change applies them (a stopped firewall started for it and stopped again)
// and saved. Without a rule file, or with names that do not resolve, the
// chains stay as they are and a running firewall's are saved. With
// stop_after, the firewall is stopped once that is done. True, or false
// (logged; a mark is kept).
bool apply_files(const char* tag, bool stop_after) {
  KVFWList files, krns;
  KVFWRuleListInit(&files);
  KVFWKrnListInit(&krns);
  FwListGuard g1(files), g2(krns);
  std::string content;
  if (!fw_file_content(kKvfwRuleFile, content) || KVFWInfoGet(&files) < 0 ||
      KVFWFileRuleToKrnRule(&files, &krns) != 1) {
    agent_log(tag, LogLevel::Warn, "The rules of the Firewall files cannot be applied: the chains are kept as they are.");
    if (FWGetStatus(1) == 1 && FWSave() != 1) {
      agent_log(tag, LogLevel::Error, "Fail to save Firewall Rule : %s.", fw_control_command("save").c_str());
      return false;
    }
    // A stop that failed leaves the mark for the next settle.
    return !stop_after || FWStop() == 1;
  }
  // Its own mark replaces the old one before anything live changes.
  const FwChange change(kKvfwRuleFile, content, content);
  if (KVFWKrnInfoSet(&krns) != -1) {
    // Stopped while the mark still names this writer: a stop killed half
    // way is ended by the next settle.
    if (!stop_after || FWStop() == 1) return true;
  }
  fw_change_unsettled();
  return false;
}

// Whether a firewall that a killed change started for its work may be
// stopped again: only while every line of another program it holds is one
// the start loaded from the saved table. One loaded since stays, and the
// firewall with it (logged): the stop may empty their chains.
bool stop_what_it_started(const char* tag) {
  std::string live, saved;
  FwSavedStamp stamp;
  if (fw_snapshot_rules(live) != 1) return false;
  fw_saved_table(saved, stamp);
  const std::vector<std::string> loaded = fw_foreign_lines(saved);
  for (const std::string& line : fw_foreign_lines(live)) {
    if (std::find(loaded.begin(), loaded.end(), line) != loaded.end()) continue;
    agent_log(tag, LogLevel::Notice,
              "The firewall an unfinished change started holds another program's rules since ('%s'): it is left "
              "running.",
              fw_shown(line).c_str());
    return false;
  }
  return true;
}

// A stopped firewall whose table, or the saved table its start loads,
// holds another program's lines.
bool stopped_with_others() {
  std::string live;
  return FWGetStatus(1) != 1 && fw_snapshot_rules(live) == 1 && !fw_stopped_foreign(live).line.empty();
}

// How a settle of a running firewall's change ended.
enum class Settled { kDone, kNeither, kFailed };

// A marked change of a running firewall settled at one version: the agent's
// rules in the chains made those of that version (taken there from the
// other version's when they hold those), read back, and saved. kNeither when the agent's rules
// are those of neither version.
Settled settle_running(const Mark& m, bool to_after, const char* tag) {
  const std::string& want = to_after ? m.live_after : m.live_before;
  const std::string& other = to_after ? m.live_before : m.live_after;
  std::string live;
  if (fw_snapshot_rules(live) != 1) return Settled::kFailed;
  // The chains whole, and each reached by its jump (one another program
  // deleted is put back at the top, as every apply puts it).
  const auto whole = [&] { return holds(m, want, live) && fw_jumps(m.chains, live).commands.empty(); };
  if (!whole()) {
    if (!holds(m, want, live) && !holds(m, other, live)) return Settled::kNeither;
    std::string err;
    if (fw_run_restore(fw_chains_input(m.chains, fw_line_commands(m.chains, want), live), true, err) != 1) {
      agent_log(tag, LogLevel::Error, "Fail to restore Firewall Rulesets : %s.", fw_restore_command(true).c_str());
      return Settled::kFailed;
    }
    if (fw_snapshot_rules(live) != 1) return Settled::kFailed;
    if (!whole()) {
      agent_log(tag, LogLevel::Error, "The chains do not hold the rules they were given for '%s'.", m.file.c_str());
      return Settled::kFailed;
    }
  }
  if (FWSave() != 1) {
    agent_log(tag, LogLevel::Error, "Fail to save Firewall Rule : %s.", fw_control_command("save").c_str());
    return Settled::kFailed;
  }
  return Settled::kDone;
}

// Anything but a regular file at the mark's name is no writer's mark: it
// goes. True when nothing or a regular file is there now.
bool clear_no_mark(int dir, const char* tag) {
  struct stat st {};
  if (::fstatat(dir, kKvfwChangeMark, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  if (::unlinkat(dir, kKvfwChangeMark, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return true;
  const int err = errno;
  agent_log(tag, LogLevel::Error, "'%s' in '%s' is no mark of a change and cannot be removed [errno = %d]",
            kKvfwChangeMark, fw_dir().c_str(), err);
  return false;
}

}  // namespace

FwChange::FwChange(const char* file, std::string before, std::string after)
    : file_(file), before_(std::move(before)), after_(std::move(after)), outer_(t_change) {
  t_change = this;
  // What it starts from here on carries it as its writer.
  if (::getenv(kWriterEnv) == nullptr) {
    ::setenv(kWriterEnv, writer_token().c_str(), 1);
    env_ = true;
  }
}

FwChange::~FwChange() {
  t_change = outer_;
  if (env_) ::unsetenv(kWriterEnv);
  // Left half way: the mark stays for the next writer.
  if (!marked_ || unsettled_) return;
  // The change is finished or put back, whatever the writer answers.
  const UniqueFd dir = open_dir();
  if (dir.get() < 0) return;
  seam_kill_point();
  if (::unlinkat(dir.get(), kKvfwChangeMark, 0) == 0) ::fsync(dir.get());
}

void fw_change_unsettled() {
  if (t_change != nullptr) t_change->unsettled_ = true;
}

bool fw_file_content(const char* name, std::string& out) {
  const UniqueFd dir = open_dir();
  if (dir.get() >= 0 && read_regular(dir.get(), name, out)) return true;
  out.clear();
  return false;
}

bool fw_content_before(const char* name, std::string& out) {
  if (fw_file_content(name, out)) return true;
  return errno == ENOENT;
}

std::string fw_rule_file_kept() {
  std::string content;
  if (!fw_content_before(kKvfwRuleFile, content)) content.clear();
  return content;
}

int fw_mark_change(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                   const std::string& taken, bool was_running, const char* tag, const std::string& stopped_table) {
  FwChange* c = t_change;
  if (c == nullptr || c->marked_) return 1;
  Mark m;
  m.writer = writer_token();
  m.file = c->file_;
  m.running = was_running;
  m.chains = chains;
  m.before = c->before_;
  m.after = c->after_;
  for (const char* f : other_files(m.file)) {
    std::string content;
    const bool there = fw_file_content(f, content);
    m.others.emplace_back(std::move(content), there);
  }
  // A stopped firewall's chains are empty: its rules before are those of
  // its saved table, which the recovery takes from the files.
  if (was_running) m.live_before = chain_lines(chains, taken);
  m.live_after = fw_command_lines(chains, commands);
  if (!was_running) m.stopped_table = stopped_table;
  const UniqueFd dir = open_dir();
  if (dir.get() < 0 || !clear_no_mark(dir.get(), tag) ||
      atomic_write_file(fw_path(kKvfwChangeMark), mark_text(m), 0600) != 0) {
    const int err = errno;
    agent_log(tag, LogLevel::Error, "Fail to mark the change of '%s' [errno = %d]", c->file_.c_str(), err);
    return 0;
  }
  c->marked_ = true;
  return 1;
}

bool fw_settled_for_read(const char* tag) {
  struct stat st {};
  if (::lstat(fw_path(kKvfwChangeMark).c_str(), &st) != 0 && errno == ENOENT) return true;
  const FwFilesLock lock;
  return lock.held() && fw_recover_change(tag) == 1;
}

void fw_mark_started_since(const char* tag) {
  const UniqueFd dir = open_dir();
  std::string text;
  Mark m;
  if (dir.get() < 0 || !read_regular(dir.get(), kKvfwChangeMark, text) || !parse_mark(text, m) || m.running) return;
  m.running = true;
  if (atomic_write_file(fw_path(kKvfwChangeMark), mark_text(m), 0600) != 0) {
    const int err = errno;
    agent_log(tag, LogLevel::Error, "Fail to mark the change of '%s' [errno = %d]", m.file.c_str(), err);
  }
}

int fw_recover_change(const char* tag) {
  const UniqueFd dir = open_dir();
  if (dir.get() < 0) return 1;
  // What writers killed half way left (of a file, or of the mark).
  fw_clear_temporaries();
  if (!clear_no_mark(dir.get(), tag)) return 0;
  std::string text;
  const bool read = read_regular(dir.get(), kKvfwChangeMark, text);
  if (!read && errno == ENOENT) return 1;
  const int read_errno = errno;
  Mark m;
  const bool whole = read && parse_mark(text, m);
  // Nothing the killed writer started may still act once the chains are read.
  if (!end_programs(whole ? m.writer : writer_in(text), tag)) return 0;
  // What this settle starts carries it as its writer, and its mark names it.
  const WriterEnv env;
  // Why the change cannot be finished or put back: then the files as they
  // stand are the truth.
  std::string stale;
  bool is_after = false;
  if (!read) {
    stale = "its mark cannot be read [errno = " + std::to_string(read_errno) + "]";
  } else if (!whole) {
    stale = "its mark is damaged";
  } else {
    std::string now, files;
    const bool readable = fw_file_content(m.file.c_str(), now);
    is_after = readable && now == m.after;
    const std::vector<const char*> others = other_files(m.file);
    std::string changed;
    for (std::size_t i = 0; i < others.size() && changed.empty(); ++i) {
      std::string content;
      const bool there = fw_file_content(others[i], content);
      if (there != m.others[i].second || content != m.others[i].first) changed = others[i];
    }
    if (!is_after && !(readable && now == m.before)) {
      stale = "'" + m.file + "' holds neither the version before nor the one after it";
    } else if (!changed.empty()) {
      stale = "'" + changed + "' was changed since";
    } else if (m.running && (!files_lines(m.chains, files) ||
                             !made_of(m.chains, files, is_after ? m.live_after : m.live_before))) {
      stale = "the Firewall files were changed since";
    }
  }
  const char* file = whole ? m.file.c_str() : kKvfwRuleFile;
  // The mark names this settle before it starts any program, so a settle
  // that is killed in turn has its programs ended by the next one. One that
  // is not whole stays so: its files as they stand stay the truth.
  m.writer = writer_token();
  if (atomic_write_file(fw_path(kKvfwChangeMark), whole ? mark_text(m) : kHead + ("writer " + m.writer + "\n"),
                        0600) != 0) {
    const int err = errno;
    agent_log(tag, LogLevel::Error, "Fail to mark the change of '%s' [errno = %d]", file, err);
    return 0;
  }
  const bool running = FWGetStatus(1) == 1;
  Settled settled = Settled::kNeither;
  if (stale.empty() && running && m.running) {
    settled = settle_running(m, is_after, tag);
    if (settled == Settled::kNeither) stale = "the chains hold the agent's rules of neither version";
  }
  if (settled == Settled::kNeither) {
    if (!stale.empty())
      agent_log(tag, LogLevel::Notice,
                "An unfinished Firewall change of '%s' cannot be settled (%s): the Firewall files as they stand are "
                "applied.",
                file, stale.c_str());
    // A stopped firewall's saved table follows the files, as every apply
    // on a stopped firewall makes it. One the killed change started for its
    // work is stopped first (unless another program loaded rules into it
    // since): its chains hold only what that start loaded and the change
    // put there.
    const bool stopped_here = running && whole && !m.running && stop_what_it_started(tag);
    if (stopped_here && FWStop() != 1) return 0;
    // SAVE_IPF's rule set (the input chain alone, no file written) is held
    // by no file: its saved table, at its version before or after, is kept
    // rather than the files applied over it.
    const bool rule_set = stale.empty() && !m.running && m.before == m.after &&
                          m.chains == std::vector<std::string>{kFwInChain};
    settled = rule_set || apply_files(tag, false) ? Settled::kDone : Settled::kFailed;
    // The stop left another program's lines that start loaded from the
    // saved table, and a stopped firewall refuses every write over them:
    // the files are applied while it runs once more, then it is stopped
    // again. Otherwise the mark would stay for good.
    if (settled == Settled::kFailed && stopped_here && stopped_with_others() && FWStart() == 1)
      settled = apply_files(tag, true) ? Settled::kDone : Settled::kFailed;
    // A stopped firewall's table made what it was before the killed change,
    // where only the agent's own chains and jumps differ from it.
    if (settled == Settled::kDone && whole && !m.running && !m.stopped_table.empty() && FWGetStatus(1) != 1)
      fw_make_stopped_table(m.stopped_table, tag, false);
  }
  if (settled != Settled::kDone) {
    agent_log(tag, LogLevel::Error, "An unfinished Firewall change of '%s' cannot be settled: its mark is kept.", file);
    return 0;
  }
  seam_kill_point();
  if (::unlinkat(dir.get(), kKvfwChangeMark, 0) == 0) ::fsync(dir.get());
  if (stale.empty())
    agent_log(tag, LogLevel::Notice, "An unfinished Firewall change of '%s' is %s.", file,
              is_after ? "finished" : "put back");
  return 1;
}

}  // namespace kv
