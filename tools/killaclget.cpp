// killaclget: prints the kill deny list, or searches one process in it.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kv/acl.h"
#include "kv/kacl.h"
#include "kv/policy_records.h"
#include "list_editor.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "killaclget", .version = {3, 0, 1}, .name_check = false, .mls_paths = false};

void usage() {
  kv::tool::print_banner();
  std::puts("  Search KILL Deny List\n");
  std::printf("  Usage : %s [-p PROCESS]\n\n", kTool.name);
  std::puts("  -p PROCESS");
  std::puts("     Search a PROCESS from KILL Deny List.\n");
}

// The caller's flag makes the column header print once, just before the first entry.
void print_entry(const kv::KillAclEntry& e, bool& header) {
  if (!header) std::printf("%-32s   %-14s   %s\n", "Process Name", "SA KILL Permit", "Signal");
  header = true;
  std::string signals;
  kv::kacl_format_signals(e.signals, &signals);
  std::printf("%-32s   %-14s   %s\n", kv::field_str(e.path).c_str(), e.permit == 1 ? "Yes" : "No", signals.c_str());
}

// An unreadable list gives 255; an empty list, a miss and a hit all exit 0.
int killaclget_search(const char* name) {
  std::vector<kv::KillAclEntry> list;
  int count = 0;
  if (kv::kacl_get_list(&list, &count) != 0) {
    std::printf("Error: Fail to search KILL Deny List. [%d]\n", errno);
    return 255;
  }
  if (list.empty()) {
    std::puts("KILL Deny List is empty.");
    return 0;
  }
  bool header = false;
  if (name == nullptr) {
    for (const auto& e : list) print_entry(e, header);
    return 0;
  }
  // The name is cut to the stored field length, so an overlong argument matches the truncated
  // stored name; only the first exact match is printed.
  const std::string wanted = std::string(name).substr(0, kv::kPolicyPathMax);
  for (const auto& e : list) {
    if (kv::field_str(e.path) == wanted) {
      print_entry(e, header);
      return 0;
    }
  }
  std::printf("Can not find '%s' in KILL Deny List.\n", wanted.c_str());
  return 0;
}

int killaclget_options(int argc, char** argv) {
  const char* name = nullptr;
  // A non-negative value is already the exit status from -v, -h or bad options; -1 means run the
  // search.
  const int early = kv::tool::search_options(argc, argv, usage, &name);
  return early >= 0 ? early : killaclget_search(name);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, killaclget_options); }
