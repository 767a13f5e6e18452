// aclpolicyedit: adds ACL policies (file groups) from a template file,
// replaces them from one, and deletes one or all.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "kv/acl.h"
#include "kv/fgroup.h"
#include "kv/kmod.h"
#include "kv/pgroup.h"
#include "kv/policy_journal.h"
#include "kv/policy_list.h"
#include "kv/policy_records.h"
#include "kv/textutil.h"
#include "list_editor.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "aclpolicyedit", .version = {3, 0, 2}, .name_check = false, .mls_paths = false};

bool g_changed = false;

// The file group list's lock, taken before the first change of the module's
// list and held until the list is saved, so no other writer reloads, changes
// or saves the list in between. Questions are asked and templates read
// before it is taken (what is said while it is held, the frame writes once
// it is left), so neither a silent input nor a stopped console holds it.
std::optional<kv::PolicyListLock> g_list_lock;
// The module's list as the lock found it: put back when the save fails.
std::optional<std::vector<kv::FileGroupCopy>> g_before;
// Set by the delete of every policy: it needs nothing of the file, and a
// damaged one, or a mend that cannot finish, does not refuse it.
std::optional<kv::PolicyWholeChange> g_whole;
// The result text, said once the change is saved.
std::string g_result;

bool hold_list() {
  // A killed change of the file policy is settled as one first, before
  // this list's lock is held (the lists' locks go in their one order).
  if (!g_list_lock) (void)kv::policy_file_settle();  // what is left, the next change settles
  if (!g_list_lock) g_list_lock.emplace(kv::kFileGroupFileName);
  if (!g_list_lock->held()) return false;
  if (!g_before) {
    std::vector<kv::FileGroupCopy> copy;
    // Killed before the list is saved, the mark has the next one to prepare
    // the list load the file again.
    if (kv::fgroup_copy_all(&copy) != 0 || kv::policy_list_mark(kv::kFileGroupFileName) != 0) return false;
    g_before = std::move(copy);
  }
  return true;
}

void result(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void result(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_result = buf;
}

void usage() {
  const char* p = kTool.name;
  kv::tool::print_banner();
  std::puts("  ACL policy management tool\n");
  std::printf("  Usage : %s -a|-m TEMPLET\n", p);
  std::printf("          %s -d all|POLICY_ID\n", p);
  std::printf("          %s -i|-p\n\n", p);
  static const char* const kLines[] = {
      "  -a TEMPLET", "     Add new policy on ACL Policy List.\n", "  -d all|POLICY_ID",
      "     Delete the policy from ACL Policy List.\n", "  -m TEMPLET", "     Modify the Policy.\n", "  -i",
      "     Add new policy on ACL Policy List. (Interactive mode)\n", "  -p", "     Manage the Policy Group List.\n",
  };
  kv::tool::put_lines(kLines, static_cast<int>(std::size(kLines)));
}

// One block of a template.
struct TempletBlock {
  kv::FileGroupEntry header{};
  std::vector<kv::FileAclRule> rules;
  std::vector<kv::FileGroupMember> members;
};

// The blocks of the template up to its end, or up to the first that is not
// a valid block (*invalid then true).
std::vector<TempletBlock> read_templet(std::FILE* f, bool* invalid) {
  std::vector<TempletBlock> blocks;
  *invalid = false;
  char line[kv::kPolicyLineSize];
  while (kv::read_config_line(line, sizeof line, f) != nullptr) {
    TempletBlock b;
    if (std::strcmp(line, "[FGROUP]") != 0 || kv::fgroup_read_entry(f, &b.header, &b.rules, &b.members) != 0) {
      *invalid = true;
      break;
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// Every block of the template to the module (add or replace): the number of
// blocks done, or -1 at the first invalid or refused block (those before it
// stay). The whole template is read before the list is locked: a FIFO or a
// terminal that stops sending must not hold the list's other writers up.
int aclpolicyedit_from_templet(const char* path, int mode) {
  const bool add = mode == kv::kFgroupAdd;
  bool invalid = false;
  std::vector<TempletBlock> blocks;
  {
    kv::UniqueFile f(std::fopen(path, "r"));
    if (!f) {
      std::printf("Error: Fail to open templet file. [%s]\n", path);
      return -1;
    }
    blocks = read_templet(f.get(), &invalid);
  }
  const char* total = add ? "Total %d ACL policies are added.\n" : "Total %d ACL policies are updated.\n";
  int done = 0;
  for (auto& b : blocks) {
    if (!hold_list() || kv::fgroup_set(&b.header, b.rules.data(), b.members.data(), mode) < 0) {
      const int err = errno;
      std::printf(add ? "Error: Fail to add '%s' policy. [%d]\n" : "Error: Fail to modify '%s' policy. [%d]\n",
          kv::one_line_field(kv::field_str(b.header.name)).c_str(), err);
      std::printf(total, done);
      return -1;
    }
    ++done;
    g_changed = true;
  }
  if (invalid) {
    std::printf("Error: templet file is invalid.\n");
    std::printf(total, done);
    return -1;
  }
  if (done > 0)
    result(add ? "Total %d ACL policies are successfully added." : "Total %d ACL policies are successfully updated.",
           done);
  return 0;
}

int aclpolicyedit_delete(const char* arg) {
  if (std::strcmp(arg, "all") == 0) {
    if (!kv::tool::confirm_delete_all("WARNING : All ACL policies will be deleted.")) return -1;
    // Only a clear that happened is saved: a refused one leaves the file and
    // its backup alone.
    if (!g_list_lock) g_whole.emplace(kv::kFileGroupFileName);
    if (!hold_list() || kv::_sys_clear_fgroup() != 0) return -1;
    g_changed = true;
    result("All ACL policies are deleted.");
    return 0;
  }
  if (kv::is_all_digits(arg) != 1) {
    std::puts("Error: policy id is invalid.");
    return -1;
  }
  const int id = kv::parse_decimal(arg);
  if (id < 0 || !hold_list() || kv::fgroup_delete(id) != 0) {
    std::printf("Error: Fail to delete policy %d. [%d]\n", id, id < 0 ? EINVAL : errno);
    return -1;
  }
  g_changed = true;
  result("The ACL policy %d is removed.", id);
  return 0;
}


// ---- questions (-i, -p) ----------------------------------------------------

constexpr int kAskedMax = 5;
constexpr size_t kNameMax = 31;

// End of input cancels the run; nothing of the answers is kept.
std::string ask(const char* prompt) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::printf("\n");
    std::fflush(stdout);
    std::exit(255);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void invalid() { std::puts("Invalid input"); }

std::string ask_nonempty(const char* prompt) {
  for (;;) {
    std::string a = ask(prompt);
    if (!a.empty()) return a;
  }
}

// A name of 1 to 31 characters that stands on a line of its own.
std::string ask_name(const char* prompt) {
  for (;;) {
    std::string a = ask_nonempty(prompt);
    if (a.size() <= kNameMax && kv::policy_line_text_ok(a.c_str(), kNameMax) == 1) return a;
    invalid();
  }
}

int ask_decimal(const char* prompt) {
  for (;;) {
    const std::string a = ask_nonempty(prompt);
    if (kv::is_all_digits(a.c_str()) == 1 && kv::parse_decimal(a.c_str()) >= 0) return kv::parse_decimal(a.c_str());
    invalid();
  }
}

std::vector<kv::PolicyGroupEntry> read_groups() {
  std::vector<kv::PolicyGroupEntry> groups;
  int n = 0;
  if (kv::pgroup_read(&groups, &n) != 0) {
    std::puts("Fail to get policy group");
    std::exit(255);
  }
  std::printf("\nCurrent Policy Group (%d)\n", static_cast<int>(groups.size()));
  std::puts("  ID    Name");
  for (const auto& g : groups) std::printf("  %2d    %s\n", g.id, kv::field_str(g.name).c_str());
  return groups;
}

// Whether policy_group lists the id; false with errno (10084 when not).
bool group_listed(int id) {
  std::vector<kv::PolicyGroupEntry> groups;
  int n = 0;
  if (kv::pgroup_read(&groups, &n) != 0) return false;
  for (const auto& g : groups)
    if (g.id == id) return true;
  errno = kv::lerr::kEntryNotFound;
  return false;
}

// One of the listed group ids.
int ask_group(const std::vector<kv::PolicyGroupEntry>& groups, const char* prompt) {
  for (;;) {
    const int id = ask_decimal(prompt);
    for (const auto& g : groups)
      if (g.id == id) return id;
    invalid();
  }
}

int ask_count(const char* prompt) {
  for (;;) {
    const int n = ask_decimal(prompt);
    if (n <= 0) {
      std::puts("Must be greater than one");
      continue;
    }
    if (n > kAskedMax) {
      std::printf("Maximum count is 5. Ajust input %d to maximum value 5.\n", n);
      return kAskedMax;
    }
    return n;
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

kv::FileAclRule ask_rule(int i, int n) {
  kv::FileAclRule r{};
  r.file_mark = 1;
  std::printf("\nInput a rule (%d/%d):\n", i, n);
  static const struct {
    const char* letter;
    int32_t type;
    const char* id_prompt;
    const char* name_prompt;
  } kinds[] = {
      {"A", kv::kAclAny, nullptr, nullptr},
      {"R", kv::kAclRole, "    Input Role ID: ", "    Input Role NAME: "},
      {"U", kv::kAclUser, "    Input User ID: ", "    Input User Name: "},
      {"G", kv::kAclGroup, "    Input Group ID: ", "    Input Group Name: "},
      {"C", kv::kAclCategory, "    Input Catrgory ID: ", "    Input Catrgory Name: "},
  };
  for (bool chosen = false; !chosen;) {
    const std::string a = ask_nonempty("    Input mask (A(ny), R(ole), U(id), G(id), C(ategory, Security Group): ");
    for (const auto& k : kinds) {
      if (a != k.letter) continue;
      chosen = true;
      r.type = k.type;
      if (k.id_prompt != nullptr) {
        r.id = ask_decimal(k.id_prompt);
        const std::string name = ask_name(k.name_prompt);
        std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
      }
    }
    if (!chosen) invalid();
  }
  for (;;) {
    const std::string p = ask("\n    Input full pathname of program. If you do not need, press enter: ");
    if (p.empty()) break;
    if (p.size() < sizeof r.program && exists(p)) {
      std::strncpy(r.program, p.c_str(), sizeof r.program - 1);
      break;
    }
    std::puts("No such file");
  }
  for (;;) {
    std::puts("\n    Input permission. If you press enter, set no permission. You can choose one more.");
    const std::string p = ask("    r(read), w(write), x(execute), d(delete), c(create), n(rename), o(chown), m(chmod): ");
    const int mask = kv::parse_perm_letters(p.c_str());
    if (mask >= 0) {
      r.perms = mask;
      break;
    }
  }
  return r;
}

int aclpolicyedit_interactive() {
  const auto groups = read_groups();
  if (groups.empty()) {
    std::puts("Fail to get policy group");
    return -1;
  }
  kv::FileGroupEntry h{};
  h.pgroup = ask_group(groups, "\nSelect Policy Group ID that you want to add Policy to: ");
  const std::string name = ask_name("\nInput new Policy Name: ");
  std::strncpy(h.name, name.c_str(), sizeof h.name - 1);
  std::vector<kv::FileGroupMember> members(static_cast<size_t>(ask_count("\nInput the number of member (Max. = 5): ")));
  for (size_t i = 0; i < members.size(); ++i) {
    char prompt[96];
    std::snprintf(prompt, sizeof prompt, "\nInput a full pathname of member (%zu/%zu): ", i + 1, members.size());
    for (;;) {
      const std::string p = ask_nonempty(prompt);
      if (p[0] != '/') {
        std::puts("Invalid pathname (Not full pathname)");
      } else if (p.size() >= sizeof members[i].path || !exists(p)) {
        std::puts("No such file");
      } else {
        std::strncpy(members[i].path, p.c_str(), sizeof members[i].path - 1);
        members[i].auto_trace = 1;
        break;
      }
    }
  }
  const int nrules = ask_count("\nInput the number of rule (Max. = 5): ");
  std::vector<kv::FileAclRule> rules;
  for (int i = 1; i <= nrules; ++i) rules.push_back(ask_rule(i, nrules));
  for (;;) {
    const std::string m = ask_nonempty("\nInput the operation mode (on/warn/off): ");
    if (m == "on" || m == "warn" || m == "off") {
      h.mode = m == "on" ? 1 : m == "warn" ? 2 : 0;
      break;
    }
    invalid();
  }
  h.rule_count = static_cast<int32_t>(rules.size());
  h.member_count = static_cast<int32_t>(members.size());
  // The group was listed before the questions; every delete of a group
  // holds the file groups' lock, so under it the group is looked for again.
  if (!hold_list() || !group_listed(h.pgroup) || kv::fgroup_set(&h, rules.data(), members.data(), kv::kFgroupAdd) < 0) {
    std::printf("Fail to add policy. [%d]\n", errno);
    return -1;
  }
  g_changed = true;
  result("Total 1 ACL policies are successfully added.");
  return 0;
}

int aclpolicyedit_manage_groups() {
  const auto groups = read_groups();
  std::string a;
  do {
    a = ask_nonempty("\nPolicy Group Management, A(dd), C(hange name), D(elete): ");
  } while (a != "A" && a != "C" && a != "D" && (invalid(), true));
  if (a == "A") {
    if (kv::pgroup_add(ask_name("\nInput new Policy Group Name: ").c_str()) <= 0) {
      std::puts("Fail to create new policy group");
      return -1;
    }
    return 0;
  }
  if (groups.empty()) {
    std::puts("Fail to get policy group");
    return -1;
  }
  if (a == "C") {
    const int id = ask_group(groups, "\nSelect Policy Group ID that you want to change the name: ");
    if (kv::pgroup_rename(id, ask_name("\nInput new Policy Group Name: ").c_str()) != 0) {
      std::puts("Fail to change policy group name");
      return -1;
    }
    return 0;
  }
  const int id = ask_group(groups, "\nSelect Policy Group ID that you want to delete: ");
  // The look at the policies and the delete under one hold: a policy filed
  // under the group meanwhile is seen. Said once the locks are left.
  bool list_failed = false;
  const int r = kv::pgroup_delete_unused(id, [&] {
    std::vector<kv::FileGroupEntry> list;
    int n = 0;
    if (kv::fgroup_get_list(&list, &n) != 0) {
      list_failed = true;
      return -1;
    }
    return std::any_of(list.begin(), list.end(), [id](const kv::FileGroupEntry& e) { return e.pgroup == id; }) ? 1 : 0;
  });
  if (r == 0) return 0;
  std::puts(list_failed ? "Fail to get policy informations."
            : r == 1    ? "Policy group has policy."
                        : "Fail to delete policy group");
  return -1;
}

int aclpolicyedit_run(int argc, char** argv) {
  ::opterr = 0;
  int count = 0, action = 0;
  const char* arg = nullptr;
  int c;
  while ((c = ::getopt(argc, argv, "a:d:m:pihv")) != -1) {
    if (c == '?' || c == ':') {
      count = -1;
      break;
    }
    ++count;
    action = c;
    arg = ::optarg;
  }
  if (count != 1) {
    usage();
    return 255;
  }
  int r;
  switch (action) {
    case 'h': usage(); return 0;
    case 'v': kv::tool::print_banner(); return 0;
    case 'a': r = aclpolicyedit_from_templet(arg, kv::kFgroupAdd); break;
    case 'm': r = aclpolicyedit_from_templet(arg, kv::kFgroupReplace); break;
    case 'd': r = aclpolicyedit_delete(arg); break;
    case 'i': r = aclpolicyedit_interactive(); break;
    default: return kv::tool::action_status(aclpolicyedit_manage_groups());
  }
  // The module's list and its file agree before anything is said done: a
  // save that fails puts the module's list back and fails the run.
  bool saved = true;
  if (g_changed && kv::fgroup_save() != 0) {
    std::printf("Fail to update ACL Policy List file. [errno=%d]\n", errno);
    if (g_before && kv::fgroup_put_back(*g_before) != 0) {
      std::printf("Fail to put back ACL Policy List. [errno=%d]\n", errno);
      // The module's list is mended from the file by the next one to use it.
      kv::policy_list_mark_keep(kv::kFileGroupFileName);
    } else if (kv::policy_whole_change_unmended(kv::kFileGroupFileName)) {
      // What was put back is no list its file holds.
      kv::policy_list_mark_keep(kv::kFileGroupFileName);
    }
    saved = false;
  }
  g_whole.reset();
  g_list_lock.reset();
  if (!saved) return kv::tool::action_status(-1);
  if (!g_result.empty()) kv::tool::result_block("%s", g_result.c_str());
  return kv::tool::action_status(r);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, aclpolicyedit_run); }
