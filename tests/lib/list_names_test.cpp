// Every text list writer against names an officer or a console could send:
// a name is either refused when it is stored, or it comes back exactly as it
// was once the module has lost its lists and reads them from their files
// again. A refusal never leaves a file its reader refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/acl.h"
#include "kv/alsvc.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/kacl.h"
#include "kv/permitcmd.h"
#include "kv/pgroup.h"
#include "kv/policy_records.h"
#include "kv/spacl.h"

namespace kv {
namespace {

using test::write_file;

// The hostile names; each is also tried as the last component of a path.
const std::vector<std::string> kNames = {
    "#x",    " x",     "x ",     "\tx",      "x\t",      "x:y",  "x|y", "[x", "x[y]", "[ALSVC]",
    "x#y",   "x y",    "x\ty",   "x\x01y",   "x\x7fy",   "x\ry", "x\ny", "x\x1b[2Jy", "[KACL]", "[/FGROUP]",
};

// Reads a fixed-size field up to its first NUL, or all N bytes when none is there. strnlen bounds
// the read, so a field filled to its last byte never runs past the array; a 4-byte field holding
// "abcd" gives "abcd".
template <size_t N>
std::string text_of(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Stores text only when it fits with at least one NUL after it. For N = 8, a 7-character text is
// stored, while an 8-character one returns false and leaves the field as it was. The memset clears
// the bytes after the text so nothing from before lingers.
template <size_t N>
bool put(char (&field)[N], const std::string& text) {
  if (text.size() >= N) return false;
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
  return true;
}

// The parameter is the index of the one writer this instance runs, so each writer gets its own
// fixture root and module.
class ListNames : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    // dir_ holds every file the path writers name. "plain" is the path each path writer stores
    // first, before any hostile name.
    dir_ = fx_.base() + "/names";
    ::mkdir(dir_.c_str(), 0755);
    write_file(dir_ + "/plain", "", 0755);
  }
  // A file of that name, so the module finds it.
  std::string existing(const std::string& name) {
    // The name is joined as it stands, so a hostile name becomes the last component of a real
    // file's path.
    const std::string path = dir_ + "/" + name;
    write_file(path, "", 0755);
    return path;
  }
  // The module loses every list (as at a reload).
  void reload() { kmod_->reset(); }

  // kmod_ is declared after fx_, so it is destroyed first, while the fixture root it was built
  // from still exists.
  test::FixtureRoot fx_;
  std::unique_ptr<test::KmodLauncher> kmod_;
  std::string dir_;
};

// One writer: stores text (false: refused), and reads the list back from
// the module after a reload (nullopt: the list could not be read).
struct Writer {
  const char* what;
  bool path;  // the list holds paths of existing files
  // store returns false both when the name does not fit the record's field and when the module or
  // file call fails. read returns nullopt as soon as any list call fails.
  std::function<bool(const std::string&)> store;
  std::function<std::optional<std::vector<std::string>>()> read;
};

TEST_P(ListNames, RefusedOrReadBack) {
  // One rule shared by the file and file-group writers. The lambdas capture it by reference; they
  // are only called inside this test, while it is alive.
  const FileAclRule any_rule = [] {
    FileAclRule r{};
    r.type = kAclAny;
    r.perms = 4;
    r.file_mark = 1;
    return r;
  }();
  // Pre-incremented at each use, so the first helper is numbered 101 and every later one gets a
  // new number. Each try then lands in its own entry, group or set, and only the name under test
  // varies.
  int next_id = 100;
  const std::vector<Writer> writers = {
      {"acl_setuid program", true,
       [&](const std::string& p) {
         SetuidAclEntry e{};
         e.permit = 1;
         // The && stops a name too long for e.path before the module is asked. A zero from
         // spacl_change is the only result that counts as stored.
         return put(e.path, p) && spacl_change([&] { return spacl_add(&e); }) == 0;
       },
       [&]() -> std::optional<std::vector<std::string>> {
         std::vector<SetuidAclEntry> l;
         int n = 0;
         if (spacl_get_list(&l, &n) != 0) return std::nullopt;
         std::vector<std::string> out;
         for (const auto& e : l) out.push_back(text_of(e.path));
         return out;
       }},
      {"acl_kill process", true,
       [&](const std::string& p) {
         KillAclEntry e{};
         e.permit = 1;
         e.signals = 0x05;
         return put(e.path, p) && kacl_change([&] { return kacl_add(&e); }) == 0;
       },
       [&]() -> std::optional<std::vector<std::string>> {
         std::vector<KillAclEntry> l;
         int n = 0;
         if (kacl_get_list(&l, &n) != 0) return std::nullopt;
         std::vector<std::string> out;
         for (const auto& e : l) out.push_back(text_of(e.path));
         return out;
       }},
      {"acl_file path", true,
       [&](const std::string& p) {
         FileAclEntry h{};
         h.rule_count = 1;
         h.mode = 1;
         return put(h.path, p) && facl_change([&] { return facl_add(&h, &any_rule); }) == 0;
       },
       [&]() -> std::optional<std::vector<std::string>> {
         std::vector<FileAclEntry> l;
         int n = 0;
         if (facl_get_list(&l, &n) != 0) return std::nullopt;
         std::vector<std::string> out;
         for (const auto& e : l) out.push_back(text_of(e.path));
         return out;
       }},
      {"acl_file rule program", true,
       [&](const std::string& p) {
         FileAclEntry h{};
         h.rule_count = 1;
         h.mode = 1;
         // Each try gets a new existing entry path, such as facl101 and then facl102, so the rule
         // program is the only value taken from the try.
         put(h.path, existing("facl" + std::to_string(++next_id)));
         FileAclRule r = any_rule;
         return put(r.program, p) && facl_change([&] { return facl_add(&h, &r); }) == 0;
       },
       [&]() -> std::optional<std::vector<std::string>> {
         std::vector<FileAclEntry> l;
         int n = 0;
         if (facl_get_list(&l, &n) != 0) return std::nullopt;
         std::vector<std::string> out;
         // Each header's rules are fetched separately with facl_get. One failing fetch fails the
         // whole read, rather than returning a shorter list.
         for (auto h : l) {
           std::vector<FileAclRule> rules;
           if (facl_get(&h, &rules) != 0) return std::nullopt;
           for (const auto& r : rules)
             if (r.program[0] != '\0') out.push_back(text_of(r.program));  // not the path writer's
         }
         return out;
       }},
      {"acl_fgroup name", false,
       [&](const std::string& name) {
         FileGroupEntry h{};
         h.rule_count = 1;
         h.member_count = 1;
         h.mode = 1;
         FileGroupMember m{};
         put(m.path, existing("fg" + std::to_string(++next_id)));
         // fgroup_set's positive result is mapped to 0 and anything else to -1, the same form the
         // other writers' change lambdas return.
         return put(h.name, name) && fgroup_change([&] { return fgroup_set(&h, &any_rule, &m, kFgroupAdd) > 0 ? 0 : -1; }) == 0;
       },
       [&]() -> std::optional<std::vector<std::string>> {
         std::vector<FileGroupEntry> l;
         int n = 0;
         if (fgroup_get_list(&l, &n) != 0) return std::nullopt;
         std::vector<std::string> out;
         for (const auto& e : l) out.push_back(text_of(e.name));
         return out;
       }},
      {"acl_fgroup member", true,
       [&](const std::string& p) {
         FileGroupEntry h{};
         h.rule_count = 1;
         h.member_count = 1;
         h.mode = 1;
         put(h.name, "g" + std::to_string(++next_id));
         FileGroupMember m{};
         return put(m.path, p) && fgroup_change([&] { return fgroup_set(&h, &any_rule, &m, kFgroupAdd) > 0 ? 0 : -1; }) == 0;
       },
       [&]() -> std::optional<std::vector<std::string>> {
         std::vector<FileGroupEntry> l;
         int n = 0;
         if (fgroup_get_list(&l, &n) != 0) return std::nullopt;
         std::vector<std::string> out;
         // The name writer's members are the fg-prefixed helper files. Filtering them out leaves
         // only the paths this writer stored, none of which starts with that prefix.
         for (auto h : l) {
           std::vector<FileAclRule> rules;
           std::vector<FileGroupMember> members;
           if (fgroup_get(&h, &rules, &members) != 0) return std::nullopt;
           for (const auto& m : members)
             if (text_of(m.path).rfind(dir_ + "/fg", 0) != 0) out.push_back(text_of(m.path));  // not the name writer's
         }
         return out;
       }},
      {"policy_group name", false, [&](const std::string& name) { return pgroup_add(name.c_str()) > 0; },
       [&]() -> std::optional<std::vector<std::string>> {
         std::vector<PolicyGroupEntry> l;
         int n = 0;
         if (pgroup_read(&l, &n) != 0) return std::nullopt;
         std::vector<std::string> out;
         for (const auto& e : l) out.push_back(text_of(e.name));
         return out;
       }},
      {"permitcmd_file program", true,
       [&](const std::string& p) {
         AllowedCommandEntry e{};
         e.exec_role = 3;
         return put(e.path, p) && permitcmd_add(&e) == 0;
       },
       [&]() -> std::optional<std::vector<std::string>> {
         AllowedCommandList l{};
         if (permitcmd_read(&l) != 0) return std::nullopt;
         std::vector<std::string> out;
         for (int i = 0; i < l.count; ++i) out.push_back(text_of(l.entry[i].path));
         return out;
       }},
      {"alsvc_user service", false,
       [&](const std::string& name) {
         ServiceRuleSet h{};
         h.id = ++next_id;
         h.count = 1;
         ServiceRuleEntry e{};
         // A name that does not fit, or that the module refuses, fails before any file is written.
         if (!put(e.name, name) || alsvc_add_user(&h, &e) != 0) return false;
         // Only a zero from alsvc_write counts as stored, so a name must pass both the module's
         // add and the file write.
         if (alsvc_write(kAlsvcUser, nullptr) == 0) return true;
         alsvc_remove_user(&h);  // the writer refused it: the module lets it go too
         return false;
       },
       [&]() -> std::optional<std::vector<std::string>> {
         const int n = alsvc_count_user();
         if (n < 0) return std::nullopt;
         // The buffer is sized from the count, and the list must fill exactly n sets. A list that
         // changed between the two calls fails the read instead of being read half.
         std::vector<ServiceRuleSet> sets(static_cast<size_t>(n));
         if (alsvc_list_user(n, sets.data()) != n) return std::nullopt;
         std::vector<std::string> out;
         for (auto& h : sets) {
           std::vector<ServiceRuleEntry> e(static_cast<size_t>(h.count));
           if (alsvc_entries_user(&h, e.data()) != h.count) return std::nullopt;
           for (const auto& x : e) out.push_back(text_of(x.name));
         }
         return out;
       }},
      {"alsvc_group set name", false,
       [&](const std::string& name) {
         ServiceRuleSet h{};
         h.id = ++next_id;
         h.count = 1;
         // put's result is not checked here. The comparison on the next line catches an overlong
         // name instead: put leaves the zeroed field empty, so text_of gives "", which differs
         // from any name in kNames.
         put(h.name, name);
         ServiceRuleEntry e{};
         put(e.name, "ssh");
         if (text_of(h.name) != name || alsvc_add_group(&h, &e) != 0) return false;
         if (alsvc_write(kAlsvcGroup, nullptr) == 0) return true;
         alsvc_remove_group(&h);  // the writer refused it: the module lets it go too
         return false;
       },
       [&]() -> std::optional<std::vector<std::string>> {
         const int n = alsvc_count_group();
         if (n < 0) return std::nullopt;
         std::vector<ServiceRuleSet> sets(static_cast<size_t>(n));
         if (alsvc_list_group(n, sets.data()) != n) return std::nullopt;
         std::vector<std::string> out;
         for (const auto& h : sets) out.push_back(text_of(h.name));
         return out;
       }},
  };

  // Each hostile name is tried as it stands and, when it has no '/', as the path of a real file.
  // Only "[/FGROUP]" has a slash, so the 20 names give 39 tries.
  std::vector<std::string> tries;
  for (const std::string& n : kNames) {
    tries.push_back(n);
    if (n.find('/') == std::string::npos) tries.push_back(existing(n));
  }
  // The instantiation passes 0 to 9. The assert keeps a larger range from indexing past the ten
  // writers.
  ASSERT_LT(static_cast<size_t>(GetParam()), writers.size());
  {
    const Writer& w = writers[static_cast<size_t>(GetParam())];
    SCOPED_TRACE(w.what);
    // A value every writer must accept, so the read-back list is never empty even when all the
    // hostile names are refused. Path writers use the existing plain file.
    const std::string sound = w.path ? dir_ + "/plain" : "sound";
    ASSERT_TRUE(w.store(sound));
    std::vector<std::string> expect = {sound};
    int kept = 0;
    for (const std::string& t : tries) {
      // A refused try must not appear after the reload. An accepted one must come back exactly
      // once, byte for byte.
      if (!w.store(t)) continue;
      expect.push_back(t);
      ++kept;
    }
    // After this, whatever read returns comes from the module reading the lists' files again, not
    // from what it held in memory.
    reload();
    const auto back = w.read();
    // Here a stored name has left a file that its reader refuses.
    ASSERT_TRUE(back) << "the list no longer reads back";
    std::vector<std::string> got = *back;
    // Both lists are sorted so that only their contents are compared, not their order. Duplicates
    // are kept, so a name that came back split into two entries, or came back twice, fails the
    // comparison.
    std::sort(got.begin(), got.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(got, expect);
    // This stops a writer from passing by refusing every hostile name.
    EXPECT_GT(kept, 0) << "every name refused";
  }
}

// One test per writer: acl_setuid, acl_kill, acl_file path and rule
// program, acl_fgroup name and member, policy_group, permitcmd_file,
// alsvc_user service and alsvc_group set name.
INSTANTIATE_TEST_SUITE_P(Writers, ListNames, ::testing::Range(0, 10));

}  // namespace
}  // namespace kv
