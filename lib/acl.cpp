// Rule lines, permission letters, signal names, path patterns and the checks
// the policy lists share.
#include "kv/acl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/mcdb.h"
#include "kv/rbac.h"
#include "kv/seams.h"
#include "kv/textutil.h"

namespace kv {

namespace {

// Each row holds a mask bit, a signal number and a name. kacl_parse_signals and
// kacl_format_signals both stop at the row whose mask is -1, so that row must stay last and no
// real row may use -1. Formatting follows row order, so mask 0x05 gives "HUP:TERM".
constexpr SignalMaskEntry kSignals[] = {
    {0x01, 1, "HUP"},   {0x02, 9, "KILL"},  {0x04, 15, "TERM"},
    {0x08, 19, "STOP"}, {0x10, 18, "CONT"}, {0x20, 10, "USR1"},
    {0x40, 12, "USR2"}, {static_cast<int32_t>(0x80000000u), -1, "ETC"},
    {-1, 0, ""},
};

// The order in which format_perm_letters writes letters, whatever order they were parsed in: "xr"
// parses to the read and exec bits and formats back as "rx". Every letter here must be one that
// perm_bit knows.
constexpr char kPermOrder[] = "omcdnrwx";

// Returns -1 for any other character, upper case included, and that one character makes
// parse_perm_letters reject the whole text.
int perm_bit(char c) {
  switch (c) {
    case 'x': return kPermExec;
    case 'w': return kPermWrite;
    case 'r': return kPermRead;
    case 'n': return kPermRename;
    case 'd': return kPermDelete;
    case 'c': return kPermCreate;
    case 'm': return kPermChmod;
    case 'o': return kPermChown;
    default: return -1;
  }
}

// The six C white-space characters, tested without a locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result points into the caller's storage, so it is valid only while that lives. Text made
// only of blanks comes back empty.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// An empty view is false, so an empty field never passes as a number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits, optionally after one '-', within int32: the value.
bool parse_int(std::string_view s, int32_t* out, bool allow_minus) {
  bool neg = false;
  if (allow_minus && !s.empty() && s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return false;
  long long v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // The running value is capped at 2147483648, one more than INT32_MAX, so that "-2147483648"
    // still passes. A longer digit string stops here before the long long can overflow.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  // The positive side of that cap, "2147483648" with no minus, is rejected here.
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Only the class bits of type are compared; any other bits are ignored.
bool class_known(int32_t type) {
  switch (type & kAclClassMask) {
    case kAclAny:
    case kAclUser:
    case kAclCategory:
    case kAclRole:
    case kAclGroup:
      return true;
    default:
      return false;
  }
}

// A field of a rule line: no ':' (the line splits on it), no CR/LF, no white
// space at either end (fields are trimmed when read).
bool rule_field_ok(std::string_view s) {
  if (s.find_first_of(":\r\n") != std::string_view::npos) return false;
  // A field with an outer blank would come back trimmed, and so different from what was written.
  return trimmed(s).size() == s.size();
}

// Whether the rule's line would read back as the rule.
bool rule_writable(const FileAclRule& r) {
  // A negative type is refused before its class is looked at.
  if (r.type < 0 || !class_known(r.type)) return false;
  if (!field_terminated(r.name) || !field_terminated(r.program)) return false;
  const std::string name = field_str(r.name);
  const std::string program = field_str(r.program);
  if (!rule_field_ok(name) || !rule_field_ok(program)) return false;
  // An any-class rule carries no name. Every other class needs 1 to 31 characters, the same range
  // acl_parse_rule accepts.
  if ((r.type & kAclClassMask) == kAclAny) {
    if (!name.empty()) return false;
  } else if (name.empty() || name.size() > 31) {
    return false;
  }
  // The program is either empty or an absolute path within kPolicyPathMax, as acl_parse_rule
  // requires.
  if (!program.empty() && (program[0] != '/' || program.size() > kPolicyPathMax)) return false;
  return r.addr != INADDR_NONE;
}

// For each rule that applies() selects, id becomes the looked-up number, or -1 when the name is
// unknown. The loop goes on past a miss, so every selected rule is updated. The result is -1 if
// any lookup missed, else 0, and it is 0 when count is 0. Rules that are not selected keep their
// id.
template <class Lookup>
int resolve(FileAclRule* rules, int count, bool (*applies)(int32_t), Lookup lookup) {
  if (rules == nullptr || count < 0) return err_set(EINVAL);
  int result = 0;
  for (int i = 0; i < count; ++i) {
    FileAclRule& r = rules[i];
    if (!applies(r.type)) continue;
    auto id = lookup(field_str(r.name));
    r.id = id ? static_cast<int32_t>(*id) : -1;
    if (!id) result = -1;
  }
  return result;
}

// The leading '/' also keeps out the '#' that policy_line_text_ok refuses.
bool path_field_ok(const char (&path)[1024]) {
  return field_terminated(path) && path[0] == '/' && policy_line_text_ok(path, kPolicyPathMax) == 1;
}

// The deleter closes the DIR, and with it the descriptor fdopendir took over, on every return from
// find_setid_at.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// The span includes the last row, whose mask is -1.
std::span<const SignalMaskEntry> kill_signal_table() { return kSignals; }

// Returns the next line that is neither blank nor a comment, chomped and trimmed in place. Returns
// nullptr at end of file or on a read error. fgets reads at most size-1 characters at a time, so a
// longer line comes back in pieces, each treated as a line of its own.
char* read_config_line(char* buffer, size_t size, std::FILE* stream) {
  if (buffer == nullptr || size < 2 || stream == nullptr) return nullptr;
  // The size is capped because fgets takes an int.
  while (std::fgets(buffer, static_cast<int>(std::min<size_t>(size, INT32_MAX)), stream) != nullptr) {
    chomp(buffer);
    trim(buffer, buffer);
    // The '#' test comes after trimming, so indented comments are skipped too.
    if (buffer[0] == '\0' || buffer[0] == '#') continue;
    return buffer;
  }
  return nullptr;
}

// A text that passes reads back unchanged through read_config_line: it is not skipped as blank or
// comment, and it is not cut at CR/LF or trimmed.
int policy_line_text_ok(const char* text, size_t max) {
  if (text == nullptr) return 0;
  std::string_view s(text);
  if (s.empty() || s.size() > max || s.front() == '#') return 0;
  if (s.find_first_of("\r\n") != std::string_view::npos) return 0;
  return trimmed(s).size() == s.size() ? 1 : 0;
}

// The letters' bits are ORed together, so repeated letters do no harm. Empty or null text gives 0,
// and one unknown letter gives -1.
int parse_perm_letters(const char* text) {
  if (text == nullptr) return 0;
  int mask = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    int bit = perm_bit(*p);
    if (bit < 0) return -1;
    mask |= bit;
  }
  return mask;
}

// Bits that belong to none of the letters in kPermOrder are left out.
std::string format_perm_letters(int32_t mask) {
  std::string out;
  for (const char* p = kPermOrder; *p != '\0'; ++p)
    if ((mask & perm_bit(*p)) != 0) out += *p;
  return out;
}

// Names are split at ':', trimmed and matched case-sensitively, and "ALL" adds kKillAllSignals.
// "HUP : KILL" gives 0x01|0x02 = 0x03. An unknown name returns -1 and leaves *mask untouched; so
// does the empty name that "HUP::TERM" or a trailing ':' produces.
int kacl_parse_signals(const char* text, uint32_t* mask) {
  if (text == nullptr || mask == nullptr) return err_set(EINVAL);
  uint32_t bits = 0;
  std::string_view rest(text);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view name = trimmed(rest.substr(0, colon));
    if (name == "ALL") {
      bits |= kKillAllSignals;
    } else {
      bool found = false;
      for (const auto& row : kSignals) {
        // The search ends at the last row before its name is compared.
        if (row.mask == -1) break;
        if (name == row.name) {
          bits |= static_cast<uint32_t>(row.mask);
          found = true;
          break;
        }
      }
      if (!found) return -1;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  *mask = bits;
  return 0;
}

// When every kKillAllSignals bit is set, the text is "ALL" alone. Otherwise it is the names of the
// set rows, in table order, joined by ':'. Bits in no row are dropped, and mask 0 gives an empty
// string.
int kacl_format_signals(uint32_t mask, std::string* out) {
  if (out == nullptr) return err_set(EINVAL);
  out->clear();
  if ((mask & kKillAllSignals) == kKillAllSignals) {
    *out = "ALL";
    return 0;
  }
  for (const auto& row : kSignals) {
    if (row.mask == -1) break;
    if ((mask & static_cast<uint32_t>(row.mask)) == 0) continue;
    if (!out->empty()) *out += ':';
    *out += row.name;
  }
  return 0;
}

// The line is type:id:name:program:addr:perms and must contain exactly five colons. With fewer,
// the split loop fails; a sixth shows up in the last field. Every field is trimmed, and *rule is
// written only on success.
int acl_parse_rule(const char* line, FileAclRule* rule) {
  if (line == nullptr || rule == nullptr) return err_set(EINVAL);
  std::string_view rest(line);
  std::string_view f[6];
  for (int i = 0; i < 5; ++i) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return -1;
    f[i] = trimmed(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  f[5] = trimmed(rest);
  if (f[5].find(':') != std::string_view::npos) return -1;

  FileAclRule r{};
  // type must be unsigned decimal and carry a known class.
  if (!all_digits(f[0]) || !parse_int(f[0], &r.type, false) || !class_known(r.type)) return -1;
  const bool any = (r.type & kAclClassMask) == kAclAny;
  if (any) {
    // An any-class rule must leave both id and name empty.
    if (!f[1].empty() || !f[2].empty()) return -1;
  } else {
    // User and group ids are replaced by name at load; an unknown name
    // leaves -1, which is written and read as such.
    if (!parse_int(f[1], &r.id, true)) return -1;
    // r was zero-filled above, so the copied name needs no terminator of its own.
    if (f[2].empty() || f[2].size() > 31) return -1;
    std::memcpy(r.name, f[2].data(), f[2].size());
  }
  if (!f[3].empty()) {
    if (f[3].front() != '/' || f[3].size() > kPolicyPathMax) return -1;
    std::memcpy(r.program, f[3].data(), f[3].size());
  }
  // An empty address leaves addr at 0, which acl_format_rule writes back as an empty field.
  if (!f[4].empty()) {
    const std::string ip(f[4]);
    const in_addr_t a = ::inet_addr(ip.c_str());
    if (a == INADDR_NONE) return -1;
    r.addr = a;
  }
  const std::string perms(f[5]);
  const int mask = parse_perm_letters(perms.c_str());
  if (mask < 0) return -1;
  r.perms = mask;
  r.file_mark = 1;
  *rule = r;
  return 0;
}

// The line is written in the field order acl_parse_rule reads and ends in '\n'. An any-class rule
// gets an empty id field, addr 0 gets an empty address field, and the permission letters follow
// kPermOrder. If rule_writable refuses the rule, *out is left as it was.
int acl_format_rule(const FileAclRule& rule, std::string* out) {
  if (out == nullptr) return err_set(EINVAL);
  if (!rule_writable(rule)) return err_set(lerr::kRuleEntryInvalid);
  std::string line = std::to_string(rule.type) + ':';
  if ((rule.type & kAclClassMask) != kAclAny) line += std::to_string(rule.id);
  line += ':' + field_str(rule.name) + ':' + field_str(rule.program) + ':';
  if (rule.addr != 0) {
    char ip[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = rule.addr;
    ::inet_ntop(AF_INET, &a, ip, sizeof ip);
    line += ip;
  }
  line += ':' + format_perm_letters(rule.perms) + '\n';
  *out = std::move(line);
  return 0;
}

int acl_read_subject(std::FILE* stream, FileAclRule* rule) {
  if (stream == nullptr || rule == nullptr) return err_set(EINVAL);
  char line[kRuleLineSize];
  // At end of file, with only blank or comment lines left, the result is -1.
  if (read_config_line(line, sizeof line, stream) == nullptr) return -1;
  return acl_parse_rule(line, rule);
}

int acl_write_rule(std::FILE* stream, const FileAclRule& rule) {
  if (stream == nullptr) return err_set(EINVAL);
  std::string line;
  // When formatting fails, nothing reaches the stream.
  if (acl_format_rule(rule, &line) != 0) return -1;
  if (std::fputs(line.c_str(), stream) == EOF) return -1;
  return 0;
}

// Returns 1 only when the account exists and its name matches exactly.
int uid_has_name(int32_t uid, const char* name) {
  if (name == nullptr || uid < 0) return 0;
  auto a = account_by_uid(static_cast<uid_t>(uid));
  return a && a->name == name ? 1 : 0;
}

int gid_has_name(int32_t gid, const char* name) {
  if (name == nullptr || gid < 0) return 0;
  auto g = group_by_gid(static_cast<gid_t>(gid));
  return g && g->name == name ? 1 : 0;
}

// The rule must first be writable. Then its id must fit its class: for user and group, the id must
// belong to that same name; a category id is checked with mcdb_exists under state; a role id with
// rbac_role_id_exists. The any class passes.
int acl_rule_valid(const FileAclRule& rule, int state) {
  if (!class_known(rule.type) || !rule_writable(rule)) return 0;
  const std::string name = field_str(rule.name);
  bool ok = true;
  switch (rule.type & kAclClassMask) {
    case kAclUser: ok = uid_has_name(rule.id, name.c_str()) == 1; break;
    case kAclCategory: ok = mcdb_exists(rule.id, state) == 1; break;
    case kAclRole: ok = rbac_role_id_exists(rule.id) == 1; break;
    case kAclGroup: ok = gid_has_name(rule.id, name.c_str()) == 1; break;
    default: break;
  }
  if (!ok) return 0;
  return rule.program[0] == '\0' || rule.program[0] == '/' ? 1 : 0;
}

// Rules are selected when their type shares any bit with kAclUser; acl_resolve_gids instead
// compares the whole class with kAclGroup.
int acl_resolve_uids(FileAclRule* rules, int count) {
  return resolve(
      rules, count, [](int32_t type) { return (type & kAclUser) != 0; },
      [](const std::string& name) -> std::optional<uid_t> {
        auto a = account_by_name(name);
        if (!a) return std::nullopt;
        return a->uid;
      });
}

int acl_resolve_gids(FileAclRule* rules, int count) {
  return resolve(
      rules, count, [](int32_t type) { return (type & kAclClassMask) == kAclGroup; },
      [](const std::string& name) -> std::optional<gid_t> {
        auto g = group_by_name(name);
        if (!g) return std::nullopt;
        return g->gid;
      });
}

// Limits: rule_count 1 to kAclMaxRules, mode 0 to 2, flag at most 1, pgroup 0 to kFgroupMaxId.
int facl_header_valid(const FileAclEntry& e) {
  return path_field_ok(e.path) && e.rule_count >= 1 && e.rule_count <= kAclMaxRules && e.mode >= 0 &&
                 e.mode <= 2 && e.flag <= 1 && e.pgroup >= 0 && e.pgroup <= kFgroupMaxId
             ? 1
             : 0;
}

// Unlike a file entry, a group may have zero rules. Its name must pass the line-text rules within
// its own array.
int fgroup_header_valid(const FileGroupEntry& e) {
  return e.id >= 0 && e.id <= kFgroupMaxId && field_terminated(e.name) &&
                 policy_line_text_ok(e.name, sizeof e.name - 1) == 1 && e.rule_count >= 0 &&
                 e.rule_count <= kAclMaxRules && e.member_count >= 0 && e.member_count <= kFgroupMaxMembers &&
                 e.mode >= 0 && e.mode <= 2 && e.pgroup >= 0 && e.pgroup <= kFgroupMaxId
             ? 1
             : 0;
}

int fgroup_member_valid(const FileGroupMember& m) { return path_field_ok(m.path) && m.auto_trace <= 1 ? 1 : 0; }

int acl_path_pattern_valid(const char* path) {
  if (path == nullptr || path[0] != '/') return 0;
  std::string_view p(path);
  if (p == "/") return 1;
  if (p.back() == '/') return 0;
  const size_t star = p.find('*');
  if (star == std::string_view::npos) return 1;
  if (p.find('*', star + 1) != std::string_view::npos) return 0;
  const size_t last_slash = p.rfind('/');
  return star == last_slash + 1 || star == p.size() - 1 ? 1 : 0;
}

int path_has_wildcard(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  std::string_view p(path);
  const size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last.find('*') != std::string_view::npos ? 1 : 0;
}

int acl_path_target_there(const char* path) {
  if (path == nullptr) return 1;
  std::string target(path);
  if (path_has_wildcard(path) == 1) {
    const size_t slash = target.rfind('/');
    target = slash == 0 ? "/" : target.substr(0, slash);
  }
  struct stat st {};
  return ::stat(target.c_str(), &st) == 0 || errno != ENOENT ? 1 : 0;
}

namespace {

// find_setid_files below the directory open as dir (taken over), named
// base (ending in '/'). Entries are examined from dir without following a
// link, and a subdirectory is entered from dir only while it is the one
// examined: a directory a user swaps for a link meanwhile never leads the
// walk outside.
int find_setid_at(int dir, const std::string& base, const char* shown, std::FILE* stream) {
  // On success fdopendir takes over dir. On failure the descriptor is closed here, and a negative
  // dir from a failed open in find_setid_files just returns -1.
  std::unique_ptr<DIR, DirCloser> d(dir >= 0 ? ::fdopendir(dir) : nullptr);
  if (!d) {
    if (dir >= 0) ::close(dir);
    return -1;
  }
  std::vector<std::pair<std::string, struct stat>> subdirs;
  while (dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // An entry that vanished or cannot be stat'd is skipped.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Each subdirectory is kept with the stat taken now, so that the later open can be compared
      // with what was examined.
      subdirs.emplace_back(e->d_name, st);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      // A regular file with setuid or setgid is printed as base plus name. Links are not followed,
      // so a link to such a file is not listed.
      if (std::fprintf(stream, "%s%s\n", base.c_str(), e->d_name) < 0) return -1;
    }
  }
  // A named stop point, named after the directory, that falls between reading the listing and
  // entering its subdirectories.
  seam_stop_point((std::string("find_setid_read:") + shown).c_str());
  for (const auto& [name, examined] : subdirs) {
    // O_NOFOLLOW refuses a symbolic link put in the name's place after the listing.
    const int sub = ::openat(::dirfd(d.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now {};
    // Device and inode must still match the stat from the listing. Any change, or a failed open or
    // fstat, ends the whole walk with -1.
    if (sub < 0 || ::fstat(sub, &now) != 0 || now.st_dev != examined.st_dev || now.st_ino != examined.st_ino) {
      if (sub >= 0) ::close(sub);
      return -1;
    }
    const std::string child = base + name;
    // The first subtree that fails stops the walk; lines already printed stay in the stream.
    if (find_setid_at(sub, child + "/", child.c_str(), stream) != 0) return -1;
  }
  return 0;
}

}  // namespace

// base gets a trailing '/', so "/usr" prints lines like "/usr/bin/x". The top directory itself is
// opened following links.
int find_setid_files(const char* directory, std::FILE* stream) {
  if (directory == nullptr || stream == nullptr) return err_set(EINVAL);
  std::string base = directory;
  if (base.empty() || base.back() != '/') base += '/';
  return find_setid_at(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC), base, directory, stream);
}

}  // namespace kv
