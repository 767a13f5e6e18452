#include "firewall/fwmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

constexpr char kHead[] = "KVFW change 1\n";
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
  std::string file;
  bool running = false;
  std::vector<std::string> chains;
  std::string before, after;            // the file's content
  std::string live_before, live_after;  // the chains' rules as "-A <chain> ..." lines
};

void put_blob(std::string& out, const char* key, const std::string& blob) {
  out += std::string(key) + " " + std::to_string(blob.size()) + "\n" + blob + "\n";
}

std::string mark_text(const Mark& m) {
  std::string out = kHead;
  out += "file " + m.file + "\n";
  out += std::string("running ") + (m.running ? "1" : "0") + "\n";
  out += "chains";
  for (const std::string& c : m.chains) out += " " + c;
  out += "\n";
  put_blob(out, "before", m.before);
  put_blob(out, "after", m.after);
  put_blob(out, "live-before", m.live_before);
  put_blob(out, "live-after", m.live_after);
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
  std::string_view file, running, chains, end;
  if (!r.line("file", file) || !r.line("running", running) || !r.line("chains", chains)) return false;
  if (file != kKvfwRuleFile && file != kKvfwSrvFile && file != kKvfwNwkFile) return false;
  if (running != "0" && running != "1") return false;
  m.file = std::string(file);
  m.running = running == "1";
  for (std::string_view c : fw_tokens(chains)) {
    if (c != "INPUT" && c != "OUTPUT") return false;
    m.chains.emplace_back(c);
  }
  return !m.chains.empty() && r.blob("before", m.before) && r.blob("after", m.after) &&
         r.blob("live-before", m.live_before) && r.blob("live-after", m.live_after) && r.line("end", end) &&
         end.empty() && r.at_end();
}

// Calls each(line, rest) for every rule of chain in lines as iptables-save
// prints them ("-A <chain> <rest>", or "-A <chain>" alone), in their order.
template <typename Each>
void each_chain_rule(std::string_view lines, const std::string& chain, Each each) {
  std::size_t p = 0;
  while (p < lines.size()) {
    std::size_t e = lines.find('\n', p);
    if (e == std::string_view::npos) e = lines.size();
    const std::string_view line = lines.substr(p, e - p);
    p = e + 1;
    std::string_view rest;
    if (fw_chain_rule(line, chain, rest)) each(line, rest);
  }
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
  std::size_t p = 0;
  while (p < table.size()) {
    std::size_t e = table.find('\n', p);
    if (e == std::string_view::npos) e = table.size();
    const std::string_view line = table.substr(p, e - p);
    p = e + 1;
    std::string_view rest;
    for (const std::string& c : chains)
      if (fw_chain_rule(line, c, rest)) out += std::string(line) + "\n";
  }
  return out;
}

// The commands' rules as "-A" lines, chain by chain in their order.
std::string command_lines(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands) {
  std::string out;
  for (const std::string& c : chains) {
    for (const FwCommand& cmd : commands) {
      if (cmd.argv.size() < 4 || cmd.argv[2] != c) continue;
      out += "-A " + c;
      for (std::size_t i = 4; i < cmd.argv.size(); ++i) out += " " + cmd.argv[i];
      out += "\n";
    }
  }
  return out;
}

// Each chain of table holds exactly the rules of lines, in their order.
bool holds(const std::vector<std::string>& chains, const std::string& lines, const std::string& table) {
  for (const std::string& c : chains)
    if (chain_forms(lines, c) != chain_forms(table, c)) return false;
  return true;
}

// The restore input (for --noflush) that takes the chains from the rules of
// from to those of to: each rule of from deleted by what it is (one no
// longer there refuses the whole transaction), then those of to inserted
// from the top, so a rule appended meanwhile stays behind them.
std::string switch_input(const std::vector<std::string>& chains, const std::string& from, const std::string& to) {
  std::string in = "*filter\n";
  for (const std::string& c : chains) {
    each_chain_rule(from, c, [&](std::string_view, std::string_view rest) {
      in += "-D " + c + (rest.empty() ? "" : " ") + std::string(rest) + "\n";
    });
    long placed = 0;
    each_chain_rule(to, c, [&](std::string_view, std::string_view rest) {
      in += "-I " + c + " " + std::to_string(++placed) + (rest.empty() ? "" : " ") + std::string(rest) + "\n";
    });
  }
  return in + "COMMIT\n";
}

// A marked change of a running firewall settled at one version: the chains
// hold its rules (taken there from the other version's when they hold
// those), read back, and saved. True, or false (logged).
bool settle_running(const Mark& m, bool to_after, const char* tag) {
  const std::string& want = to_after ? m.live_after : m.live_before;
  const std::string& other = to_after ? m.live_before : m.live_after;
  if (FWGetStatus(1) != 1) {
    agent_log(tag, LogLevel::Error,
              "The firewall was stopped after an unfinished change of '%s' began: which rules it saved is not known.",
              m.file.c_str());
    return false;
  }
  std::string live;
  if (fw_snapshot_rules(live) != 1) return false;
  if (!holds(m.chains, want, live)) {
    if (!holds(m.chains, other, live)) {
      agent_log(tag, LogLevel::Error,
                "The chains hold neither the rules before nor those after an unfinished change of '%s' (another "
                "program changed them): they are left as they are.",
                m.file.c_str());
      return false;
    }
    std::string err;
    if (fw_run_restore(switch_input(m.chains, other, want), true, err) != 1) {
      agent_log(tag, LogLevel::Error, "Fail to restore Firewall Rulesets : %s.", fw_restore_command(true).c_str());
      return false;
    }
    if (fw_snapshot_rules(live) != 1) return false;
    if (!holds(m.chains, want, live)) {
      agent_log(tag, LogLevel::Error, "The chains do not hold the rules they were given for '%s'.", m.file.c_str());
      return false;
    }
  }
  if (FWSave() != 1) {
    agent_log(tag, LogLevel::Error, "Fail to save Firewall Rule : %s.", fw_control_command("save").c_str());
    return false;
  }
  return true;
}

// A marked change of a stopped firewall: its saved table made what the
// files now say (the firewall started for it and stopped again, as every
// apply on a stopped firewall does). True, or false (logged).
bool settle_stopped(const Mark& m, const char* tag) {
  // Started by the killed change for its work: its chains hold only what
  // that start loaded and the change put there.
  if (FWGetStatus(1) == 1 && FWStop() != 1) return false;
  std::string live;
  if (fw_snapshot_rules(live) != 1) return false;
  for (const std::string& c : m.chains) {
    if (fw_chain_rules(live, c) == 0) continue;
    agent_log(tag, LogLevel::Error,
              "The firewall is stopped, yet %s holds rules of another program: an unfinished change of '%s' is left "
              "as it is.",
              c.c_str(), m.file.c_str());
    return false;
  }
  KVFWList files, krns;
  KVFWRuleListInit(&files);
  KVFWKrnListInit(&krns);
  FwListGuard g1(files), g2(krns);
  if (KVFWInfoGet(&files) < 0 || KVFWFileRuleToKrnRule(&files, &krns) != 1 || KVFWKrnInfoSet(&krns) == -1) {
    agent_log(tag, LogLevel::Error, "The rules of the files cannot be applied for an unfinished change of '%s'.",
              m.file.c_str());
    return false;
  }
  return true;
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
}

FwChange::~FwChange() {
  t_change = outer_;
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

int fw_mark_change(const std::vector<std::string>& chains, const std::vector<FwCommand>& commands,
                   const std::string& snapshot, bool was_running, const char* tag) {
  FwChange* c = t_change;
  if (c == nullptr || c->marked_) return 1;
  Mark m;
  m.file = c->file_;
  m.running = was_running;
  m.chains = chains;
  m.before = c->before_;
  m.after = c->after_;
  // A stopped firewall's chains are empty: its rules before are those of
  // its saved table, which the recovery takes from the files.
  if (was_running) m.live_before = chain_lines(chains, snapshot);
  m.live_after = command_lines(chains, commands);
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

int fw_recover_change(const char* tag) {
  const UniqueFd dir = open_dir();
  if (dir.get() < 0) return 1;
  // What writers killed half way left (of a file, or of the mark).
  fw_clear_temporaries();
  if (!clear_no_mark(dir.get(), tag)) return 0;
  std::string text;
  if (!read_regular(dir.get(), kKvfwChangeMark, text)) {
    if (errno == ENOENT) return 1;
    const int err = errno;
    agent_log(tag, LogLevel::Error, "The mark of an unfinished Firewall change cannot be read [errno = %d]: it is kept.",
              err);
    return 0;
  }
  Mark m;
  if (!parse_mark(text, m)) {
    agent_log(tag, LogLevel::Error, "The mark of an unfinished Firewall change is damaged: it is kept.");
    return 0;
  }
  std::string now;
  const bool readable = fw_file_content(m.file.c_str(), now);
  const bool is_after = readable && now == m.after;
  if (!is_after && !(readable && now == m.before)) {
    agent_log(tag, LogLevel::Error,
              "'%s' holds neither the version before nor the one after an unfinished Firewall change: nothing is "
              "changed and its mark is kept.",
              m.file.c_str());
    return 0;
  }
  if (!(m.running ? settle_running(m, is_after, tag) : settle_stopped(m, tag))) {
    agent_log(tag, LogLevel::Error, "An unfinished Firewall change of '%s' cannot be %s: its mark is kept.",
              m.file.c_str(), is_after ? "finished" : "put back");
    return 0;
  }
  seam_kill_point();
  if (::unlinkat(dir.get(), kKvfwChangeMark, 0) == 0) ::fsync(dir.get());
  agent_log(tag, LogLevel::Notice, "An unfinished Firewall change of '%s' is %s.", m.file.c_str(),
            is_after ? "finished" : "put back");
  return 1;
}

}  // namespace kv
