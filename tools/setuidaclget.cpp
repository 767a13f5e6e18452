// setuidaclget: prints the setuid control list, or searches one program in
// it.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kv/acl.h"
#include "kv/policy_records.h"
#include "kv/spacl.h"
#include "list_editor.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "setuidaclget", .version = {3, 0, 1}, .name_check = false, .mls_paths = false};

void usage() {
  kv::tool::print_banner();
  std::puts("  Search SETUID Control List\n");
  std::printf("  Usage : %s [-p PATH]\n\n", kTool.name);
  std::puts("  -p PATH");
  std::puts("     Search setuid program named PATH from SETUID Control List. Use full pathname.\n");
}

int setuidaclget_search(const char* name) {
  std::vector<kv::SetuidAclEntry> list;
  int count = 0;
  // The whole list is read at once; a failure reports errno and exits 255.
  if (kv::spacl_get_list(&list, &count) != 0) {
    std::printf("Error: Fail to search SETUID Control List. [%d]\n", errno);
    return 255;
  }
  if (list.empty()) {
    std::puts("SETUID Control List is empty.");
    return 0;
  }
  if (name == nullptr) {
    // Without -p each entry prints as permit:path, for example 1:/bin/x.
    for (const auto& e : list) std::printf("%d:%s\n", e.permit, kv::field_str(e.path).c_str());
    return 0;
  }
  // The argument is cut to kPolicyPathMax characters before it is compared with each stored path.
  const std::string wanted = std::string(name).substr(0, kv::kPolicyPathMax);
  for (const auto& e : list) {
    if (kv::field_str(e.path) == wanted) {
      std::printf("'%s (%d)' is registered in SETUID Control List.\n", wanted.c_str(), e.permit);
      // The first exact match ends the search.
      return 0;
    }
  }
  std::printf("Can not find '%s' in SETUID Control List.\n", wanted.c_str());
  // A program that is not found still exits 0; only a failed read of the list is an error.
  return 0;
}

int setuidaclget_options(int argc, char** argv) {
  const char* name = nullptr;
  const int early = kv::tool::search_options(argc, argv, usage, &name);
  // A non-negative result from search_options ends the tool with that status; otherwise the list
  // is searched for name, or printed whole when name is null.
  return early >= 0 ? early : setuidaclget_search(name);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, setuidaclget_options); }
