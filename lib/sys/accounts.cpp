/*
 * Reads the account, group and shadow databases, through the C library's lookups or, when
 * sysroot() is non-empty, by parsing the files under it with the line parsers here. Under a
 * sysroot each lookup by name or id parses the whole file again and scans it in order.
 * AccountTables::load reads the lists once and indexes gid, shadow name and member login to
 * positions in its own vectors, so the pointers and spans it hands out live only as long as that
 * object.
 */
#include "kv/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "kv/hostpath.h"

namespace kv {
namespace {

// Splits on every colon and keeps empty fields, so "a:b:" gives three fields ("a", "b", "") and an
// empty line gives one; the parsers' field counts rely on this.
std::vector<std::string_view> split_colon(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = line.find(':', start);
    if (p == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, p - start));
    start = p + 1;
  }
}

// Needs the whole field to be digits with an optional leading minus: "12x", " 12" and "+12" all
// give nullopt; an empty field gives -1 only when asked, which shadow's blank numeric fields use.
std::optional<long> to_long(std::string_view s, bool empty_is_minus_one) {
  if (s.empty()) return empty_is_minus_one ? std::optional<long>(-1) : std::nullopt;
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A file that cannot be opened reads as an empty list, and lines the parser rejects are dropped
// silently, so a malformed entry simply vanishes.
template <typename T, typename Parse>
std::vector<T> read_file(const char* abs, Parse parse) {
  std::vector<T> out;
  std::ifstream in(host_path(abs));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (auto v = parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

bool under_sysroot() { return !sysroot().empty(); }

// Null string fields from the C library become empty strings.
Account from_pw(const passwd& pw) {
  return Account{pw.pw_name, pw.pw_passwd ? pw.pw_passwd : "", pw.pw_uid, pw.pw_gid,
                 pw.pw_gecos ? pw.pw_gecos : "", pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : ""};
}

GroupInfo from_gr(const group& gr) {
  GroupInfo g{gr.gr_name, gr.gr_passwd ? gr.gr_passwd : "", gr.gr_gid, {}};
  // gr_mem is a null-terminated array; a null array yields no members.
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
  return g;
}

ShadowInfo from_sp(const spwd& sp) {
  return ShadowInfo{sp.sp_namp, sp.sp_pwdp ? sp.sp_pwdp : "", sp.sp_lstchg, sp.sp_min, sp.sp_max,
                    sp.sp_warn, sp.sp_inact, sp.sp_expire, static_cast<long>(sp.sp_flag)};
}

}  // namespace

// Exactly seven fields (six colons) are required; negative ids are rejected before the cast, since
// uid_t and gid_t would wrap them.
std::optional<Account> parse_passwd_line(std::string_view line) {
  auto f = split_colon(line);
  if (f.size() != 7 || f[0].empty()) return std::nullopt;
  auto uid = to_long(f[2], false);
  auto gid = to_long(f[3], false);
  if (!uid || !gid || *uid < 0 || *gid < 0) return std::nullopt;
  return Account{std::string(f[0]), std::string(f[1]), static_cast<uid_t>(*uid), static_cast<gid_t>(*gid),
                 std::string(f[4]), std::string(f[5]), std::string(f[6])};
}

std::optional<GroupInfo> parse_group_line(std::string_view line) {
  auto f = split_colon(line);
  if (f.size() != 4 || f[0].empty()) return std::nullopt;
  auto gid = to_long(f[2], false);
  if (!gid || *gid < 0) return std::nullopt;
  GroupInfo g{std::string(f[0]), std::string(f[1]), static_cast<gid_t>(*gid), {}};
  std::string_view m = f[3];
  // Empty pieces are skipped, so "a,,b," gives the members a and b.
  while (!m.empty()) {
    size_t p = m.find(',');
    std::string_view one = m.substr(0, p);
    if (!one.empty()) g.members.emplace_back(one);
    if (p == std::string_view::npos) break;
    m.remove_prefix(p + 1);
  }
  return g;
}

// The seven numeric fields map in order to the pointers below; an empty one becomes -1, while any
// non-numeric one rejects the whole line.
std::optional<ShadowInfo> parse_shadow_line(std::string_view line) {
  auto f = split_colon(line);
  if (f.size() != 9 || f[0].empty()) return std::nullopt;
  ShadowInfo s;
  s.name = f[0];
  s.hash = f[1];
  long* nums[] = {&s.last_change, &s.min_days, &s.max_days, &s.warn_days, &s.inactive_days, &s.expire, &s.flag};
  for (size_t i = 0; i < 7; ++i) {
    auto v = to_long(f[2 + i], true);
    if (!v) return std::nullopt;
    *nums[i] = *v;
  }
  return s;
}

std::vector<Account> account_list() {
  if (under_sysroot()) return read_file<Account>("/etc/passwd", parse_passwd_line);
  std::vector<Account> out;
  // setpwent rewinds the shared enumeration, so the walk starts from the first entry even after an
  // earlier one stopped midway.
  setpwent();
  while (passwd* pw = getpwent()) out.push_back(from_pw(*pw));
  endpwent();
  return out;
}

std::optional<Account> account_by_name(std::string_view name) {
  if (under_sysroot()) {
    for (auto& a : account_list())
      if (a.name == name) return a;
    return std::nullopt;
  }
  std::string n(name);
  passwd pw{}, *res = nullptr;
  // An entry too large for this buffer makes getpwnam_r fail, and that failure reads as no
  // account.
  std::vector<char> buf(16384);
  if (getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
  return from_pw(pw);
}

std::optional<Account> account_by_uid(uid_t uid) {
  if (under_sysroot()) {
    for (auto& a : account_list())
      if (a.uid == uid) return a;
    return std::nullopt;
  }
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
  return from_pw(pw);
}

// Returns 1 when no account has the uid, 0 when one does and -1 with errno set on error, so unlike
// account_by_uid a failed read is not taken for absence.
int account_uid_absent(uid_t uid) {
  if (under_sysroot()) {
    std::ifstream in(host_path("/etc/passwd"));
    if (!in) {
      errno = EIO;
      return -1;
    }
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (auto a = parse_passwd_line(line); a && a->uid == uid) return 0;
    }
    // Only a bad stream counts as failure here; reaching end of file is the normal finish.
    if (in.bad()) {
      errno = EIO;
      return -1;
    }
    return 1;
  }
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  errno = 0;
  // getpwuid_r returns its error rather than setting errno, hence the copy below; a zero return
  // with a null result means not found.
  const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return res == nullptr ? 1 : 0;
}

std::vector<GroupInfo> group_list() {
  if (under_sysroot()) return read_file<GroupInfo>("/etc/group", parse_group_line);
  std::vector<GroupInfo> out;
  setgrent();
  while (group* gr = getgrent()) out.push_back(from_gr(*gr));
  endgrent();
  return out;
}

std::optional<GroupInfo> group_by_name(std::string_view name) {
  if (under_sysroot()) {
    for (auto& g : group_list())
      if (g.name == name) return g;
    return std::nullopt;
  }
  std::string n(name);
  group gr{}, *res = nullptr;
  // As with passwd, an entry too large for this buffer fails and reads as absent.
  std::vector<char> buf(65536);
  if (getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
  return from_gr(gr);
}

std::optional<GroupInfo> group_by_gid(gid_t gid) {
  if (under_sysroot()) {
    for (auto& g : group_list())
      if (g.gid == gid) return g;
    return std::nullopt;
  }
  group gr{}, *res = nullptr;
  std::vector<char> buf(65536);
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
  return from_gr(gr);
}

std::vector<ShadowInfo> shadow_list() {
  if (under_sysroot()) return read_file<ShadowInfo>("/etc/shadow", parse_shadow_line);
  std::vector<ShadowInfo> out;
  setspent();
  while (spwd* sp = getspent()) out.push_back(from_sp(*sp));
  endspent();
  return out;
}

std::optional<ShadowInfo> shadow_by_name(std::string_view name) {
  if (under_sysroot()) {
    for (auto& s : shadow_list())
      if (s.name == name) return s;
    return std::nullopt;
  }
  std::string n(name);
  spwd sp{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getspnam_r(n.c_str(), &sp, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
  return from_sp(sp);
}

// Accounts are always loaded; groups and shadows, with their indexes, only when asked, and
// otherwise the lookups find nothing.
AccountTables AccountTables::load(bool with_groups, bool with_shadow) {
  AccountTables t;
  t.accounts_ = account_list();
  if (with_groups) {
    t.groups_ = group_list();
    t.gid_index_.reserve(t.groups_.size());
    for (std::size_t i = 0; i < t.groups_.size(); ++i) {
      const GroupInfo& g = t.groups_[i];
      // emplace keeps the first group for a gid, so a later duplicate gid is never found through
      // the index.
      t.gid_index_.emplace(g.gid, i);
      for (const std::string& m : g.members) {
        std::vector<std::size_t>& of = t.member_index_[m];
        // A name listed twice in one group counts once.
        if (of.empty() || of.back() != i) of.push_back(i);
      }
    }
  }
  if (with_shadow) {
    t.shadows_ = shadow_list();
    t.shadow_index_.reserve(t.shadows_.size());
    // A name repeated in the shadow list resolves to its first entry.
    for (std::size_t i = 0; i < t.shadows_.size(); ++i) t.shadow_index_.emplace(t.shadows_[i].name, i);
  }
  return t;
}

const GroupInfo* AccountTables::group_by_gid(gid_t gid) const {
  const auto it = gid_index_.find(gid);
  return it == gid_index_.end() ? nullptr : &groups_[it->second];
}

const ShadowInfo* AccountTables::shadow_by_name(const std::string& name) const {
  const auto it = shadow_index_.find(name);
  return it == shadow_index_.end() ? nullptr : &shadows_[it->second];
}

// The span points into the index, giving positions in the group list; an unknown login gives an
// empty span.
std::span<const std::size_t> AccountTables::groups_of_member(const std::string& login) const {
  const auto it = member_index_.find(login);
  if (it == member_index_.end()) return {};
  return it->second;
}

}  // namespace kv
