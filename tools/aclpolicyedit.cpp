// aclpolicyedit: adds ACL policies (file groups) from a template file,
// replaces them from one, and deletes one or all.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kv/acl.h"
#include "kv/fgroup.h"
#include "kv/kmod.h"
#include "kv/policy_list.h"
#include "kv/policy_records.h"
#include "kv/textutil.h"
#include "list_editor.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kSpec{.name = "aclpolicyedit", .version = {3, 0, 2}, .name_check = false, .mls_paths = false};

bool g_changed = false;

void usage() {
  const char* p = kSpec.name;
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

// Every block of the template to the module (add or replace): the number of
// blocks done, or -1 at the first invalid or refused block (those before it
// stay).
int aclpolicyedit_from_templet(const char* path, int mode) {
  const bool add = mode == kv::kFgroupAdd;
  kv::UniqueFile f(std::fopen(path, "r"));
  if (!f) {
    std::printf("Error: Fail to open templet file. [%s]\n", path);
    return -1;
  }
  const char* total = add ? "Total %d ACL policies are added.\n" : "Total %d ACL policies are updated.\n";
  int done = 0;
  char line[kv::kPolicyLineSize];
  while (kv::read_config_line(line, sizeof line, f.get()) != nullptr) {
    kv::FileGroupEntry header{};
    std::vector<kv::FileAclRule> rules;
    std::vector<kv::FileGroupMember> members;
    if (std::strcmp(line, "[FGROUP]") != 0 || kv::fgroup_read_entry(f.get(), &header, &rules, &members) != 0) {
      std::puts("Error: templet file is invalid.");
      std::printf(total, done);
      return -1;
    }
    if (kv::fgroup_set(&header, rules.data(), members.data(), mode) < 0) {
      const int err = errno;
      std::printf(add ? "Error: Fail to add '%s' policy. [%d]\n" : "Error: Fail to modify '%s' policy. [%d]\n",
                  kv::one_line_field(kv::field_str(header.name)).c_str(), err);
      std::printf(total, done);
      return -1;
    }
    ++done;
    g_changed = true;
  }
  if (done > 0)
    kv::tool::result_block(add ? "Total %d ACL policies are successfully added." : "Total %d ACL policies are successfully updated.",
                           done);
  return 0;
}

int aclpolicyedit_delete(const char* arg) {
  if (std::strcmp(arg, "all") == 0) {
    if (!kv::tool::confirm_delete_all("WARNING : All ACL policies will be deleted.")) return -1;
    g_changed = true;
    if (kv::_sys_clear_fgroup() != 0) return -1;
    kv::tool::result_block("All ACL policies are deleted.");
    return 0;
  }
  if (kv::is_all_digits(arg) != 1) {
    std::puts("Error: policy id is invalid.");
    return -1;
  }
  const int id = kv::parse_decimal(arg);
  if (id < 0 || kv::fgroup_delete(id) != 0) {
    std::printf("Error: Fail to delete policy %d. [%d]\n", id, id < 0 ? EINVAL : errno);
    return -1;
  }
  g_changed = true;
  kv::tool::result_block("The ACL policy %d is removed.", id);
  return 0;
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
    default:
      // The interactive forms (-i, -p) are not built.
      usage();
      return 255;
  }
  if (g_changed && kv::fgroup_save() != 0) std::printf("Fail to update ACL Policy List file. [errno=%d]\n", errno);
  return kv::tool::action_status(r);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kSpec, argc, argv, aclpolicyedit_run); }
