#include "admin/group_cmds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "admin/acct_request.h"
#include "admin/reply.h"
#include "admin/shadow.h"
#include "core/auth.h"
#include "core/texthelp.h"
#include "kv/accounts.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/seams.h"
#include "kv/sha1.h"

namespace kv {
namespace {

constexpr const char* kGroup = "/etc/group";
constexpr const char* kGroupTmp = "/etc/gtmp";
constexpr const char* kGroupOld = "/etc/group.old";
constexpr const char* kGshadow = "/etc/gshadow";
constexpr const char* kGshadowTmp = "/etc/gstmp";
constexpr const char* kGshadowOld = "/etc/gshadow.old";

constexpr int kMsgGetTitle = 10106;
constexpr int kMsgGetFailed = 10107;
constexpr int kMsgAddTitle = 10108;
constexpr int kMsgAddFailed = 10109;
constexpr int kMsgModTitle = 10110;
constexpr int kMsgModFailed = 10111;
constexpr int kMsgDelTitle = 10112;
constexpr int kMsgDelFailed = 10113;

constexpr int kAnswerQuery = 100;
constexpr int kAnswerChange = 101;

constexpr std::size_t kNameMax = 32;
constexpr std::size_t kMembersMax = 4064;
constexpr std::size_t kMembersBuffer = 4096;
constexpr int32_t kFirstGid = 501;
constexpr int64_t kGidCeiling = 60000;  // ids from here up are the system's own (nogroup)

int fail(int code) {
  errno = code;
  return -1;
}

// The console's 32-bit field: 0 is root's group and -2 (4294967294) the
// system's nobody group; any other value is a GID as the system has it.
bool gid_valid(int32_t gid) { return gid != 0 && gid != -2; }

// 0 acceptable, 2 invalid, 9 in use.
int check_new_group_name(const std::optional<std::string>& name) {
  if (!name || name->empty() || name->front() == '-') return kGrpSyntax;
  for (char ch : *name)
    if (!std::isprint(static_cast<unsigned char>(ch)) || ch == ':') return kGrpSyntax;
  return group_by_name(*name) ? kGrpNameInUse : 0;
}

// The request's member list as it is written: every name an account.
bool checked_members(const std::optional<std::string>& list, std::string& out) {
  out.clear();
  if (!list || is_empty_marker(list)) return true;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string name(rest.substr(0, comma));
    if (!name.empty()) {
      if (!account_by_name(name)) return false;
      if (!out.empty()) out += ',';
      out += name;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

std::string join(const std::vector<std::string>& members) {
  std::string out;
  for (const std::string& m : members) out += (out.empty() ? "" : ",") + m;
  return out;
}

// The GID as the system has it: unsigned, whatever the console's field.
std::string group_line(const std::string& name, gid_t gid, const std::string& members) {
  return name + "::" + std::to_string(gid) + ":" + members;
}

bool line_is(std::string_view line, const std::string& name) {
  return line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':';
}

// Whether a /etc/group line is that of the group name with gid.
bool line_of_group(std::string_view line, const std::string& name, gid_t gid) {
  if (!line_is(line, name)) return false;
  const std::optional<GroupInfo> g = parse_group_line(line);
  return g && g->gid == gid;
}

// The file's text with one change: edit gives the replacement of the first
// line of name (of name and gid, when gid is given: a name written twice
// is two groups) (nullopt: the line stays; empty: the line goes); insert,
// when set, goes before the first '+' or '-' line or at the end. found
// tells whether such a line was there.
template <class Edit>
std::string edited(std::string_view text, const std::string& name, Edit edit, const std::string* insert, bool& found,
                   std::optional<gid_t> gid = std::nullopt) {
  std::string out;
  out.reserve(text.size() + 128);
  found = false;
  bool inserted = insert == nullptr;
  for (const std::string_view line : account_file_lines(text)) {
    if (!inserted && !line.empty() && (line[0] == '+' || line[0] == '-')) {
      out += *insert + '\n';
      inserted = true;
    }
    if (!found && !name.empty() && (gid ? line_of_group(line, name, *gid) : line_is(line, name))) {
      found = true;
      const std::optional<std::string> repl = edit(line);
      if (repl) {
        if (!repl->empty()) out += *repl + '\n';
        continue;
      }
    }
    out.append(line);
    out += '\n';
  }
  if (!inserted) out += *insert + '\n';
  return out;
}

std::optional<std::string> line_kept(std::string_view) { return std::nullopt; }

// Whether an entry of name is in the text (any of its lines).
bool holds_entry(std::string_view text, const std::string& name) {
  for (const std::string_view line : account_file_lines(text))
    if (line_is(line, name)) return true;
  return false;
}

std::size_t count_entries(std::string_view text, const std::string& name) {
  std::size_t n = 0;
  for (const std::string_view line : account_file_lines(text))
    if (line_is(line, name)) ++n;
  return n;
}

// A gshadow line (name:password:admins:members) with a new name and, when
// the request gives them, new members.
std::string gshadow_line_changed(std::string_view line, const std::string& name,
                                 const std::optional<std::string>& members) {
  std::vector<std::string> f;
  std::string_view rest = line;
  for (int i = 0; i < 3; ++i) {
    const std::size_t colon = rest.find(':');
    f.emplace_back(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  f.emplace_back(rest);
  f[0] = name;
  if (members) f[3] = *members;
  return f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3];
}

// /etc/group and /etc/gshadow as an edit reads them.
struct GroupFiles {
  std::string group;
  mode_t group_mode = 0;
  std::optional<std::string> gshadow;  // nullopt: the host keeps none
  mode_t gshadow_mode = 0;
};

// 0; -1 with errno when a file that is there cannot be read.
int read_group_files(GroupFiles& f) {
  if (read_account_file(kGroup, f.group, f.group_mode) != 0) return -1;
  std::string gshadow;
  if (read_account_file(kGshadow, gshadow, f.gshadow_mode) == 0)
    f.gshadow = std::move(gshadow);
  else if (errno != ENOENT)
    return -1;
  return 0;
}

// A name an entry of either file still has, its sibling line removed by
// hand, is in use as the host's own group tools take it: a new entry of
// it would leave the old one first and in force.
bool name_in_files(const GroupFiles& f, const std::string& name) {
  return holds_entry(f.group, name) || (f.gshadow && holds_entry(*f.gshadow, name));
}

// Test seam: a writer dies here when KV_TEST_CRASH_AT names the point, so a
// test can stop it between any two steps of a change (seams builds only).
void crash_point(const char* name) {
  const char* at = seam_env("KV_TEST_CRASH_AT");
  if (at != nullptr && std::strcmp(at, name) == 0) ::raise(SIGKILL);
}

// Test seam: a rename whose step KV_TEST_FAIL_AT names (a comma-separated
// list) fails with EIO instead, so a test can see what a failed step leaves
// (seams builds only).
int rename_step(int dir, const char* from, const char* to, std::string_view step) {
  if (const char* at = seam_env("KV_TEST_FAIL_AT")) {
    std::string_view list(at);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      if (list.substr(0, comma) == step) {
        errno = EIO;
        return -1;
      }
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return ::renameat(dir, from, dir, to);
}

// The names of the files in /etc, where every step below works: the
// directory opened without following a link.
constexpr const char* kGroupName = "group";
constexpr const char* kGroupTmpName = "gtmp";
constexpr const char* kGshadowName = "gshadow";
constexpr const char* kGshadowTmpName = "gstmp";
constexpr const char* kGshadowOldName = "gshadow.old";
// The writer's record of a change it is installing; see finish_group_change.
constexpr const char* kCommitName = "group.commit";
constexpr const char* kCommitHead = "group change 1";

int open_etc() { return ::open(host_path("/etc").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// The whole content of the regular file name in dir, never through a link.
// 0; -1 with errno (ENOENT: not there; ELOOP or EINVAL: a link or no
// regular file).
int read_in(int dir, const char* name, std::string& text) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return read_fd_text(fd.get(), text);
}

// One file of a change: its live name and temporary, the fingerprints of
// its content before and after, and the lines of the groups the change
// touches (the names of the line it takes out and of the one it puts in)
// as the file held them before and after. Lines known tells whether the
// record named them: a record of an older writer has fingerprints only.
struct CommitFile {
  std::string live, tmp, from, to;
  bool lines_known = false;
  std::vector<std::string> lines_before, lines_after;
};

std::string line_name(std::string_view line) { return std::string(line.substr(0, line.find(':'))); }

std::string hex_word(const std::vector<std::string>& lines) {
  if (lines.empty()) return "-";
  static const char* hex = "0123456789abcdef";
  std::string out = "x";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string text = (i ? "\n" : "") + lines[i];
    for (const char c : text) {
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

bool unhex_word(std::string_view w, std::vector<std::string>& lines) {
  lines.clear();
  if (w == "-") return true;
  if (w.size() < 3 || w[0] != 'x' || w.size() % 2 != 1) return false;
  std::string text;
  for (std::size_t i = 1; i < w.size(); i += 2) {
    unsigned v = 0;
    const auto r = std::from_chars(w.data() + i, w.data() + i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != w.data() + i + 2) return false;
    text += static_cast<char>(v);
  }
  for (const std::string_view line : account_file_lines(text)) {
    if (line.empty()) return false;
    lines.emplace_back(line);
  }
  return true;
}

// The lines of names in text, in order.
std::vector<std::string> lines_named(std::string_view text, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string_view line : account_file_lines(text))
    if (std::find(names.begin(), names.end(), line_name(line)) != names.end()) out.emplace_back(line);
  return out;
}

// The names of the groups a change from from to to touches, when the two
// differ by no more than one line taken out and one put in its place (the
// change of every group edit): false when they differ by more.
bool changed_names(std::string_view from, std::string_view to, std::vector<std::string>& names) {
  const std::vector<std::string_view> a = account_file_lines(from), b = account_file_lines(to);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const std::size_t gone = a.size() - head - tail, put = b.size() - head - tail;
  if (gone > 1 || put > 1) return false;
  names.clear();
  if (gone == 1) names.push_back(line_name(a[head]));
  if (put == 1 && (names.empty() || names.front() != line_name(b[head]))) names.push_back(line_name(b[head]));
  return std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); });
}

CommitFile commit_file(const char* live, const char* tmp, std::string_view from, std::string_view to) {
  CommitFile f;
  f.live = live;
  f.tmp = tmp;
  f.from = group_text_fingerprint(from);
  f.to = group_text_fingerprint(to);
  std::vector<std::string> names;
  f.lines_known = changed_names(from, to, names);
  if (f.lines_known) {
    f.lines_before = lines_named(from, names);
    f.lines_after = lines_named(to, names);
  }
  return f;
}

std::string commit_text(const std::vector<CommitFile>& files) {
  std::string out = std::string(kCommitHead) + '\n';
  for (const CommitFile& f : files) {
    out += f.live + ' ' + f.tmp + ' ' + f.from + ' ' + f.to;
    if (f.lines_known) out += ' ' + hex_word(f.lines_before) + ' ' + hex_word(f.lines_after);
    out += '\n';
  }
  return out + "end\n";
}

// The files a whole record names; false for anything else (a record cut
// short by a kill, or one no writer of these files made).
bool parse_commit(std::string_view text, std::vector<CommitFile>& files) {
  files.clear();
  const std::vector<std::string_view> lines = account_file_lines(text);
  if (text.empty() || text.back() != '\n' || lines.size() < 3 || lines.front() != kCommitHead ||
      lines.back() != "end")
    return false;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::vector<std::string> w;
    std::string_view rest = lines[i];
    while (!rest.empty()) {
      const std::size_t sp = rest.find(' ');
      w.emplace_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    if (w.size() != 6 && w.size() != 8) return false;
    const bool known = (w[0] == kGshadowName && w[1] == kGshadowTmpName) || (w[0] == kGroupName && w[1] == kGroupTmpName);
    if (!known) return false;
    CommitFile f;
    f.live = w[0];
    f.tmp = w[1];
    f.from = w[2] + ' ' + w[3];
    f.to = w[4] + ' ' + w[5];
    if (w.size() == 8) {
      if (!unhex_word(w[6], f.lines_before) || !unhex_word(w[7], f.lines_after)) return false;
      f.lines_known = true;
    }
    files.push_back(std::move(f));
  }
  return files.size() <= 2;
}

// Where a file stands against a change, by its whole content or by the
// lines of the groups the change touches.
enum class Stand { kBefore, kAfter, kNeither };

const char* stand_text(Stand s) {
  return s == Stand::kBefore ? "before the change" : s == Stand::kAfter ? "after the change" : "neither";
}

std::vector<std::string> names_of(const CommitFile& f) {
  std::vector<std::string> names;
  for (const auto* set : {&f.lines_before, &f.lines_after})
    for (const std::string& l : *set)
      if (std::find(names.begin(), names.end(), line_name(l)) == names.end()) names.push_back(line_name(l));
  return names;
}

// By the lines of the touched groups: exactly as before or as after the
// change, in any order, whatever else the file holds; a line of theirs
// changed, added or removed by hand is neither.
Stand line_stand(const CommitFile& f, std::string_view text) {
  if (!f.lines_known) return Stand::kNeither;
  std::vector<std::string> now = lines_named(text, names_of(f)), before = f.lines_before, after = f.lines_after;
  std::sort(now.begin(), now.end());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (now == after) return Stand::kAfter;  // a change of nothing is done
  return now == before ? Stand::kBefore : Stand::kNeither;
}

// The text with the change taken back: the touched groups' lines as they
// were before it, where the first of them stands now (else where an add
// puts a line), every other line as it is.
std::string line_undone(const CommitFile& f, std::string_view text) {
  const std::vector<std::string> names = names_of(f);
  std::string back;
  for (const std::string& l : f.lines_before) back += (back.empty() ? "" : "\n") + l;
  std::string out;
  bool put = false;
  for (const std::string_view line : account_file_lines(text)) {
    if (std::find(names.begin(), names.end(), line_name(line)) != names.end()) {
      if (!put && !back.empty()) out += back + '\n';
      put = true;
      continue;
    }
    out.append(line);
    out += '\n';
  }
  if (put || back.empty()) return out;
  bool found = false;
  return edited(out, "", line_kept, &back, found);
}

// What the settle saw of one file.
struct Seen {
  bool readable = false;
  std::string live;
  Stand whole = Stand::kNeither, line = Stand::kNeither;
  bool tmp_whole = false;  // its temporary holds the recorded result
  mode_t mode = 0;
};

// The change a record names, settled as one step once every file it names
// has been looked at. Each file holding exactly its content before or
// after: the files still before take their temporaries when each is whole
// (completed); else nothing of it was installed (dropped). When a file
// holds neither, it moved on since the record (a hand edit, the host's own
// group tools, a restore): the files are the truth, judged by the lines of
// the groups the change touches, whatever other lines came or went. The
// change everywhere or nowhere: nothing is left to do. Where it reached
// some files only, it is taken back from those, so a change never answered
// is in every file or in none. A file unreadable, or one where those lines
// were changed by hand too: the record is stale and the files stay as they
// stand. 0, the log under tag saying what was found where it
// was not the writer's own state; -1 with errno when a step failed (the
// record stays for the next edit).
int settle_change(int dir, const std::vector<CommitFile>& files, const char* tag) {
  std::vector<Seen> seen(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CommitFile& f = files[i];
    Seen& s = seen[i];
    s.readable = read_in(dir, f.live.c_str(), s.live) == 0;
    if (s.readable) {
      struct stat st {};
      if (::fstatat(dir, f.live.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) s.mode = st.st_mode & 07777;
      const std::string now = group_text_fingerprint(s.live);
      s.whole = now == f.to ? Stand::kAfter : now == f.from ? Stand::kBefore : Stand::kNeither;
      s.line = s.whole != Stand::kNeither ? s.whole : line_stand(f, s.live);
    }
    std::string text;
    s.tmp_whole = read_in(dir, f.tmp.c_str(), text) == 0 && group_text_fingerprint(text) == f.to;
  }
  auto all = [&](auto pred) { return std::all_of(seen.begin(), seen.end(), pred); };
  const bool whole = all([](const Seen& s) { return s.readable && s.whole != Stand::kNeither; });
  if (whole && all([](const Seen& s) { return s.whole == Stand::kAfter || s.tmp_whole; })) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (seen[i].whole == Stand::kAfter) continue;
      if (::renameat(dir, files[i].tmp.c_str(), dir, files[i].live.c_str()) != 0) return -1;
      ::fsync(dir);
      seam_kill_point();
    }
    return 0;
  }
  if (whole && all([](const Seen& s) { return s.whole == Stand::kBefore; })) return 0;
  std::string found;
  for (std::size_t i = 0; i < files.size(); ++i)
    found += (i ? ", /etc/" : "/etc/") + files[i].live + ": " +
             (!seen[i].readable ? "unreadable" : seen[i].whole != Stand::kNeither ? stand_text(seen[i].whole)
                                                                                    : std::string("changed since, ") +
                                                                                          stand_text(seen[i].line) +
                                                                                          " by its line");
  const bool judged = all([](const Seen& s) { return s.readable && s.line != Stand::kNeither; });
  if (!judged) {
    agent_log(tag, LogLevel::Warn,
              "The group change recorded in /etc/group.commit was overtaken by later changes (%s): the record is "
              "dropped and the files are kept as they stand.",
              found.c_str());
    return 0;
  }
  if (all([](const Seen& s) { return s.line == Stand::kAfter; }) ||
      all([](const Seen& s) { return s.line == Stand::kBefore; })) {
    agent_log(tag, LogLevel::Notice,
              "The group change recorded in /etc/group.commit needs nothing more (%s): the record is dropped and "
              "the files are kept as they stand.",
              found.c_str());
    return 0;
  }
  // Reached some files only: taken back from those, the rest kept as is.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (seen[i].line != Stand::kAfter) continue;
    const bool gshadow = files[i].live == kGshadowName;
    if (replace_account_file(gshadow ? kGshadow : kGroup, line_undone(files[i], seen[i].live), seen[i].mode,
                             gshadow ? kGshadowTmp : kGroupTmp, gshadow ? kGshadowOld : kGroupOld) != 0)
      return -1;
    seam_kill_point();
  }
  agent_log(tag, LogLevel::Warn,
            "The group change recorded in /etc/group.commit, never answered, had reached only part of the files "
            "(%s): it is taken back where it had, and every other line is kept.",
            found.c_str());
  return 0;
}

// Removes what is at a fixed name of the writer's: a file, a link (never
// followed), a FIFO, or an empty directory, so nothing planted there stops
// every later edit. 0; -1 with errno (a directory that holds something is
// no one's to empty: the log under tag names it, and the edit must not go
// on around it).
int remove_left(int dir, const char* name, const char* tag) {
  if (clear_non_regular(dir, name) == 0) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : -1;
  const int e = errno;
  if (e != EISDIR) return -1;  // named in the log already
  agent_log(tag, LogLevel::Error,
            "/etc/%s, a name the group edits write through, is a directory that cannot be removed [errno = %d]: "
            "no group change is made until it is taken away.",
            name, e);
  errno = e;
  return -1;
}

// Run under the lock before the files are read. A change is completed only
// on the writer's proof that it began it: the record (group.commit) that it
// writes once its temporaries are whole, before its first rename, and
// removes after its last. The record names each file's content before and
// after, so what a temporary holds is checked, and a file already renamed
// is known by its content. Without a whole record nothing was renamed, and
// whatever lies at the writer's names (a temporary cut short, one of an
// older writer, or anything else put there) is removed, never installed.
// 0; -1 with errno when that cannot be done: the record stays, the log
// under tag says so, and the edit must not go on.
int finish_group_change(const char* tag) {
  UniqueFd etc(open_etc());
  if (etc.get() < 0) return -1;
  const int dir = etc.get();
  std::string record;
  std::vector<CommitFile> files;
  if (read_in(dir, kCommitName, record) == 0) {
    if (parse_commit(record, files) && settle_change(dir, files, tag) < 0) {
      const int e = errno;
      agent_log(tag, LogLevel::Error,
                "The group change recorded in /etc/group.commit could not be settled [errno = %d]: the record "
                "stays and the next group change tries again.",
                e);
      errno = e;
      return -1;
    }
  } else if (errno != ENOENT && errno != ELOOP && errno != EINVAL && errno != EISDIR) {
    return -1;
  }
  // The record goes last: while it is there its temporaries are still known.
  const std::string group_old_tmp = writer_temp_name("group.old"), gshadow_old_tmp = writer_temp_name("gshadow.old");
  for (const char* name : {kGroupTmpName, kGshadowTmpName, group_old_tmp.c_str(), gshadow_old_tmp.c_str(), kCommitName}) {
    if (name == kCommitName) seam_kill_point();
    if (remove_left(dir, name, tag) != 0) return -1;
  }
  ::fsync(dir);
  return 0;
}

// The record of a change, whole and synced before the first rename.
int write_commit(int dir, const std::vector<CommitFile>& files) {
  UniqueFd fd(::openat(dir, kCommitName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return -1;
  const std::string text = commit_text(files);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::unlinkat(dir, kCommitName, 0);
      errno = n == 0 ? EIO : e;
      return -1;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    ::unlinkat(dir, kCommitName, 0);
    errno = e;
    return -1;
  }
  ::fsync(dir);
  return 0;
}

// Replaces /etc/group, and /etc/gshadow when gshadow is given: both
// temporaries first, then the backups, then the record, then /etc/gshadow, then
// /etc/group, then the record goes. 0; -1 with errno and neither file
// changed: when /etc/group cannot take its new text after /etc/gshadow did,
// /etc/gshadow is put back from its backup. When even that fails, the
// change is left with its record and /etc/gtmp for the next edit to finish
// (finish_group_change), and the log under tag says so; still -1, as
// /etc/group was not updated.
int replace_group_files(const GroupFiles& now, const std::string& group, const std::string* gshadow,
                        const char* tag) {
  UniqueFd etc(open_etc());
  if (etc.get() < 0) return -1;
  const int dir = etc.get();
  const std::string g = host_path(kGroup), gs = host_path(kGshadow);
  // Backups made for a change that then fails go back as they were.
  BackupWrite group_old(host_path(kGroupOld)), gshadow_old(host_path(kGshadowOld));
  auto undo = [&]() {
    const int e = errno;
    ::unlinkat(dir, kGroupTmpName, 0);
    ::unlinkat(dir, kGshadowTmpName, 0);
    gshadow_old.undo();
    group_old.undo();
    errno = e;
    return -1;
  };
  std::vector<CommitFile> files;
  if (gshadow != nullptr) {
    if (prepare_file_via(gs, *gshadow, now.gshadow_mode, host_path(kGshadowTmp)) != 0) return undo();
    seam_kill_point();
    files.push_back(commit_file(kGshadowName, kGshadowTmpName, now.gshadow.value_or(""), *gshadow));
  }
  if (prepare_file_via(g, group, now.group_mode, host_path(kGroupTmp)) != 0) return undo();
  seam_kill_point();
  files.push_back(commit_file(kGroupName, kGroupTmpName, now.group, group));
  // The backups once both new texts are whole: a change that cannot be
  // prepared (a full disk) leaves the previous backups as they were.
  if (group_old.write_with([&] { return backup_file_via(g, host_path(kGroupOld)); }) != 0) return undo();
  seam_kill_point();
  if (gshadow != nullptr) {
    if (gshadow_old.write_with([&] { return backup_file_via(gs, host_path(kGshadowOld)); }) != 0) return undo();
  }
  seam_kill_point();
  crash_point("group-files-prepared");
  if (write_commit(dir, files) != 0) return undo();
  seam_kill_point();
  crash_point("group-commit-written");
  auto committed = [&]() {
    ::unlinkat(dir, kCommitName, 0);
    ::fsync(dir);
    seam_kill_point();
    return 0;
  };
  // A first rename that failed installed nothing: the backups go back and the
  // record with them.
  const auto first_rename_failed = [&] {
    undo();
    const int e = errno;
    ::unlinkat(dir, kCommitName, 0);
    errno = e;
    return -1;
  };
  if (gshadow == nullptr) {
    if (::renameat(dir, kGroupTmpName, dir, kGroupName) != 0) return first_rename_failed();
    seam_kill_point();
    crash_point("group-renamed");
    return committed();
  }
  if (::renameat(dir, kGshadowTmpName, dir, kGshadowName) != 0) return first_rename_failed();
  seam_kill_point();
  crash_point("gshadow-renamed");
  if (rename_step(dir, kGroupTmpName, kGroupName, "group-rename") != 0) {
    const int e = errno;
    // The record and /etc/gtmp go only once /etc/gshadow is back: while
    // they are there, the next edit completes the change instead.
    if (rename_step(dir, kGshadowOldName, kGshadowName, "gshadow-put-back") == 0) {
      ::unlinkat(dir, kGroupTmpName, 0);
      ::unlinkat(dir, kCommitName, 0);
      ::fsync(dir);
      // Nothing changed: both backups hold what they held before this
      // change (the put-back used gshadow's up); a put-back that fails is
      // logged, as the change is answered as failed already.
      gshadow_old.undo();
      group_old.undo();
    } else {
      agent_log(tag, LogLevel::Error,
                "/etc/group cannot be updated and /etc/gshadow cannot be put back [errno = %d / %d]: "
                "/etc/gshadow holds the change, /etc/gtmp is kept and the next group change completes /etc/group.",
                e, errno);
      ::fsync(dir);
    }
    errno = e;
    return -1;
  }
  seam_kill_point();
  crash_point("group-renamed");
  return committed();
}

std::optional<GroupInfo> find_group(const GroupKey& key) {
  if (key.gid != -1) return group_by_gid(static_cast<gid_t>(key.gid));
  if (key.name.empty()) return std::nullopt;
  return group_by_name(key.name);
}

// ---- replies ----

// The members of a record: joined, stopped before one that would not fit
// the record's buffer, then cut to 4064 characters.
std::string record_members(const GroupInfo& g) {
  std::string out;
  for (const std::string& m : g.members) {
    if (out.size() + m.size() + (out.empty() ? 0 : 1) + 1 > kMembersBuffer) break;
    if (!out.empty()) out += ',';
    out += m;
  }
  if (out.size() > kMembersMax) out.resize(kMembersMax);
  return out;
}

std::size_t members_length(const GroupInfo& g) {
  std::size_t n = 0;
  for (const std::string& m : g.members) n += m.size() + 1;
  return n;
}

std::string group_record(const GroupInfo& g) {
  return std::to_string(static_cast<int32_t>(g.gid)) + '\a' + g.name + "\a-1\a\a" + record_members(g) + '\n';
}

int send_group_entry(Connection& c, int id) {
  ReplyStream reply(c, id, {.stop_ends = false, .ack_text_period = false});
  for (const GroupInfo& g : group_list()) {
    const std::size_t len = members_length(g);
    if (len > kMembersMax)
      agent_log("SEND_GROUP_ENTRY", LogLevel::Debug, "User Entry of Group '%s' is too long [Len=%d / nUser=%d].",
                peer_text(g.name).c_str(), static_cast<int>(len), static_cast<int>(g.members.size()));
    const int r = reply.add(group_record(g));
    if (r != 1) return r == 0 ? 0 : -1;
  }
  const int r = reply.finish();
  return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

int send_group_info(Connection& c, int id, const GroupKey& key, int code, bool by_name) {
  const std::optional<GroupInfo> g = by_name ? group_by_name(key.name) : group_by_gid(static_cast<gid_t>(key.gid));
  if (!g) {
    if (by_name)
      send_message(c, "Group '%s' is not found.", peer_text(key.name).c_str());
    else
      send_message(c, "Group ID '%d' is not found.", key.gid);
    errno = static_cast<int>(AgentError::kSystemGroupNotFound);
    return -1;
  }
  if (members_length(*g) > kMembersMax) {
    send_message(c, "User entry of Group '%s' is too long.", peer_text(g->name).c_str());
    errno = static_cast<int>(AgentError::kUserListTooLong);
    return -1;
  }
  const std::string record = group_record(*g);
  if (send_rsp(c, id, 0, std::span<const char>(record.data(), record.size())) != 1) return -1;
  if (code == kAnswerChange) return 1;
  if (wait_ack(c) != 1) {
    send_message(c, "%s", message_text_session(msg::kAckMissing));
    return 0;
  }
  send_fin(c);
  return 1;
}

// ---- requests ----

bool parse_group_record(const std::vector<std::string>& f, std::size_t at, GroupRequest& r) {
  if (!parse_request_int(f[at], r.gid)) return false;
  r.name = request_text(f[at + 1]);
  r.members = request_text(f[at + 4]);
  return true;
}

// 1 valid; -1 with an agent code in errno.
int acct_check_group_name(const std::optional<std::string>& name, bool add) {
  if (!name) return add ? agent_err_set(AgentError::kGroupNameEmpty) : 1;
  if (name->size() > kNameMax) return agent_err_set(AgentError::kGroupNameTooLong);
  if (is_name_chars(name->c_str()) != 1 || name->front() == '-') return agent_err_set(AgentError::kGroupNameInvalid);
  return 1;
}

std::string shown(const std::string& name) { return name_or_unknown(name); }

}  // namespace

std::string group_text_fingerprint(std::string_view text) {
  uint8_t d[kSha1DigestLen];
  sha1_digest(text.data(), d, text.size());
  static const char* hex = "0123456789abcdef";
  std::string out = std::to_string(text.size()) + ' ';
  for (uint8_t b : d) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string group_change_record(const std::optional<GroupFileChange>& gshadow, const GroupFileChange& group) {
  std::vector<CommitFile> files;
  if (gshadow) files.push_back(commit_file(kGshadowName, kGshadowTmpName, gshadow->from, gshadow->to));
  files.push_back(commit_file(kGroupName, kGroupTmpName, group.from, group.to));
  return commit_text(files);
}

int finish_pending_group_change(const char* tag) {
  PasswdLock lock;
  if (!lock.locked()) return -1;
  return finish_group_change(tag);
}

int32_t choose_new_gid() {
  int64_t highest = -1;
  for (const GroupInfo& g : group_list()) {
    const int64_t gid = g.gid;
    if (gid > 0 && gid < kGidCeiling && gid > highest) highest = gid;
  }
  if (highest < kFirstGid) return kFirstGid;
  return highest + 1 < kGidCeiling ? static_cast<int32_t>(highest + 1) : -1;
}

int add_group_entry(GroupRequest& req) {
  PasswdLock lock;
  if (!lock.locked() || finish_group_change("ADD_GROUP") != 0) return fail(kGrpFile);
  if (req.gid != -1) {
    if (!gid_valid(req.gid)) return fail(kGrpSyntax);
    if (group_by_gid(static_cast<gid_t>(req.gid))) return fail(kGrpGidInUse);
  } else {
    req.gid = choose_new_gid();
    if (req.gid < 0) return fail(kGrpGidInUse);
  }
  if (const int bad = check_new_group_name(req.name)) return fail(bad);
  std::string members;
  if (!checked_members(req.members, members)) return fail(kGrpMember);
  GroupFiles now;
  if (read_group_files(now) != 0) return fail(kGrpFile);
  if (name_in_files(now, *req.name)) return fail(kGrpNameInUse);
  const std::string line = group_line(*req.name, static_cast<gid_t>(req.gid), members);
  bool found = false;
  const std::string group = edited(now.group, "", line_kept, &line, found);
  std::optional<std::string> gshadow;
  if (now.gshadow) {
    const std::string gshadow_line = *req.name + ":!::" + members;
    gshadow = edited(*now.gshadow, "", line_kept, &gshadow_line, found);
  }
  if (replace_group_files(now, group, gshadow ? &*gshadow : nullptr, "ADD_GROUP") != 0) return fail(kGrpFile);
  return 1;
}

int mod_group_entry(GroupKey& key, const GroupRequest& req) {
  PasswdLock lock;
  if (!lock.locked() || finish_group_change("MOD_GROUP") != 0) return fail(kGrpFile);
  const std::optional<GroupInfo> g = find_group(key);
  if (!g) return fail(kGrpNotFound);
  key.name = g->name;
  gid_t gid = g->gid;
  if (req.gid != -1) {
    if (!gid_valid(req.gid)) return fail(kGrpSyntax);
    if (group_by_gid(static_cast<gid_t>(req.gid))) return fail(kGrpGidInUse);
    gid = static_cast<gid_t>(req.gid);
  }
  std::string name = g->name;
  if (req.name) {
    if (const int bad = check_new_group_name(req.name)) return fail(bad);
    name = *req.name;
  }
  std::string members = join(g->members);
  if (req.members && !checked_members(req.members, members)) return fail(kGrpMember);
  GroupFiles now;
  if (read_group_files(now) != 0) return fail(kGrpFile);
  if (name != g->name && name_in_files(now, name)) return fail(kGrpNameInUse);
  const std::string line = group_line(name, gid, members);
  bool found = false;
  const std::string group = edited(now.group, g->name, [&](std::string_view) { return std::optional(line); },
                                   nullptr, found, g->gid);
  // The line must be there before anything is written.
  if (!found) return fail(kGrpNotFound);
  std::optional<std::string> gshadow;
  // A gshadow entry of a name /etc/group still has another line of is
  // that line's too: it stays as it is.
  if (now.gshadow && !(name != g->name ? holds_entry(group, g->name) : count_entries(group, g->name) > 1)) {
    // gshadow keeps its own members unless the request gives new ones.
    const std::optional<std::string> new_members = req.members ? std::optional(members) : std::nullopt;
    auto mirror = [&](std::string_view l) { return std::optional(gshadow_line_changed(l, name, new_members)); };
    bool there = false;
    std::string text = edited(*now.gshadow, g->name, mirror, nullptr, there);
    if (there && text != *now.gshadow) gshadow = std::move(text);
  }
  if (replace_group_files(now, group, gshadow ? &*gshadow : nullptr, "MOD_GROUP") != 0) return fail(kGrpFile);
  return 1;
}

int del_group_entry(GroupKey& key) {
  PasswdLock lock;
  if (!lock.locked() || finish_group_change("DEL_GROUP") != 0) return fail(kGrpFile);
  const std::optional<GroupInfo> g = find_group(key);
  if (!g) return fail(kGrpNotFound);
  key.name = g->name;
  GroupFiles now;
  if (read_group_files(now) != 0) return fail(kGrpFile);
  auto drop = [](std::string_view) { return std::optional<std::string>(std::string()); };
  bool found = false;
  const std::string group = edited(now.group, g->name, drop, nullptr, found, g->gid);
  if (!found) return fail(kGrpNotFound);
  std::optional<std::string> gshadow;
  // The gshadow entry stays while another line of the name does.
  if (now.gshadow && !holds_entry(group, g->name)) {
    bool there = false;
    std::string text = edited(*now.gshadow, g->name, drop, nullptr, there);
    if (there) gshadow = std::move(text);
  }
  if (replace_group_files(now, group, gshadow ? &*gshadow : nullptr, "DEL_GROUP") != 0) return fail(kGrpFile);
  return 1;
}

int do_get_grp_entry(Connection& c, CommandPacket& packet, SessionContext&) {
  const int r = send_group_entry(c, packet.cmd_id);
  agent_log("GET_GRP_ENTRY", LogLevel::Debug, "%s",
            r == 1 ? "System Group Entry is successfully sent." : "Fail to send System Group Entry.");
  return r;
}

int do_get_grp_info(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_GRP_INFO";
  GroupKey key;
  int refused = 0;
  if (!read_id_name_key(c, packet, kTag, kMsgGetTitle, static_cast<int>(AgentError::kEmptyGidAndName), key.gid, key.name,
                        refused))
    return refused;
  const int r = send_group_info(c, packet.cmd_id, key, kAnswerQuery, key.gid == -1);
  if (r == 1)
    agent_log(kTag, LogLevel::Debug, "System group's information is successfully sent [GID = %d / GroupName = %s].",
              key.gid, shown(key.name).c_str());
  else if (r < 0)
    agent_log(kTag, LogLevel::Error, "%s [UID = %d / UserName = %s] - %s [errno = %d].",
              message_text_en(kMsgGetFailed), key.gid, shown(key.name).c_str(), error_text_en(AgentCode::from_errno()),
              errno);
  else
    agent_log(kTag, LogLevel::Debug, "%s [UID = %d / UserName = %s].", message_text_en(kMsgGetFailed), key.gid,
              shown(key.name).c_str());
  return r;
}

int do_add_group(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "ADD_GROUP";
  if (request_empty(packet)) return refuse_request(c, kTag, kMsgAddTitle, static_cast<int>(AgentError::kRequestEmpty));
  std::vector<std::string> f;
  GroupRequest req;
  if (!split_request(packet, 5, f) || !parse_group_record(f, 0, req))
    return refuse_request(c, kTag, kMsgAddTitle, static_cast<int>(AgentError::kInvalidInquiry));
  const std::string name = req.name.value_or("");
  if (acct_check_group_name(req.name, true) < 0) {
    const ReplyText t = message_reply(kMsgAddTitle);
    const ReplyText reason = agent_error_reply(errno);
    agent_log(kTag, LogLevel::Debug, "%s [UserName = %s] - %s.", t.en, shown(name).c_str(), reason.en);
    send_message(c, "%s [UserName = %s]\n - %s.", t.local, shown(name).c_str(), reason.local);
    return -1;
  }
  if (add_group_entry(req) == 1) {
    agent_log(kTag, LogLevel::Info, "New system group '%s' is successfully added.", peer_text(name).c_str());
    send_group_info(c, packet.cmd_id, GroupKey{-1, name}, kAnswerChange, true);
    return 1;
  }
  const int code = errno;
  const ReplyText t = message_reply(kMsgAddFailed);
  agent_log(kTag, LogLevel::Error, "%s [GroupName = %s] - %s [errno = %d].", t.en, shown(name).c_str(),
            acct_error_text(code, 1, AcctTool::kGroupEdit), code);
  send_message(c, "%s [GroupName = %s]\n - %s.", t.local, shown(name).c_str(),
               acct_error_text(code, session_language(), AcctTool::kGroupEdit));
  return -1;
}

int do_mod_group(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "MOD_GROUP";
  if (request_empty(packet)) return refuse_request(c, kTag, kMsgModTitle, static_cast<int>(AgentError::kRequestEmpty));
  std::vector<std::string> f;
  GroupKey key;
  GroupRequest req;
  if (!split_request(packet, 7, f) || !parse_request_int(f[0], key.gid) || !parse_group_record(f, 2, req))
    return refuse_request(c, kTag, kMsgModTitle, static_cast<int>(AgentError::kInvalidInquiry));
  key.name = f[1];
  if (key.gid == -1 && key.name.empty())
    return refuse_request(c, kTag, kMsgModTitle, static_cast<int>(AgentError::kEmptyGidAndName));
  if (acct_check_group_name(req.name, false) < 0) {
    const int code = errno;
    const ReplyText t = message_reply(kMsgModTitle);
    const ReplyText reason = agent_error_reply(code);
    agent_log(kTag, LogLevel::Debug, "%s [GID = %d / GroupName = %s] - %s [errnor = %d].", t.en, key.gid,
              shown(key.name).c_str(), reason.en, code);
    send_message(c, "%s [GID = %d / UserName = %s]\n - %s.", t.local, key.gid, shown(key.name).c_str(), reason.local);
    return -1;
  }
  const int32_t key_gid = key.gid;
  if (mod_group_entry(key, req) == 1) {
    agent_log(kTag, LogLevel::Info, "System group '%s' is successfully modified.", peer_text(key.name).c_str());
    GroupKey now{req.gid, ""};
    if (now.gid == -1) {
      if (auto g = group_by_name(req.name.value_or(key.name))) now.gid = static_cast<int32_t>(g->gid);
    }
    send_group_info(c, packet.cmd_id, now, kAnswerChange, false);
    return 1;
  }
  const int code = errno;
  const ReplyText t = message_reply(kMsgModFailed);
  agent_log(kTag, LogLevel::Error, "%s [GID = %d / GrpName = %s] - %s [errnor = %d].", t.en, key_gid,
            shown(key.name).c_str(), acct_error_text(code, 1, AcctTool::kGroupEdit), code);
  send_message(c, "%s [GID = %d / GroupName = %s]\n - %s.", t.local, key_gid, shown(key.name).c_str(),
               acct_error_text(code, session_language(), AcctTool::kGroupEdit));
  return -1;
}

int do_del_group(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "DEL_GROUP";
  GroupKey key;
  int refused = 0;
  if (!read_id_name_key(c, packet, kTag, kMsgDelTitle, static_cast<int>(AgentError::kEmptyGidAndName), key.gid, key.name,
                        refused))
    return refused;
  const int32_t key_gid = key.gid;
  if (del_group_entry(key) == 1)
    return reply_done(c, kTag, "System group '%s' is successfully removed.", peer_text(key.name).c_str());
  const int code = errno;
  const ReplyText t = message_reply(kMsgDelFailed);
  agent_log(kTag, LogLevel::Error, "%s [GID = %d / GroupName = %s] - %s [errno = %d].", t.en, key_gid,
            shown(key.name).c_str(), acct_error_text(code, 1, AcctTool::kGroupEdit), code);
  send_message(c, "%s [GID = %d / GroupName = %s]\n - %s.", t.local, key_gid, shown(key.name).c_str(),
               acct_error_text(code, session_language(), AcctTool::kGroupEdit));
  return -1;
}

}  // namespace kv
