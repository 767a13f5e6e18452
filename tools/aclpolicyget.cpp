// aclpolicyget: lists the ACL policies, or prints one with its rules and
// member files.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kv/acl.h"
#include "kv/fgroup.h"
#include "kv/policy_records.h"
#include "kv/textutil.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "aclpolicyget", .version = {3, 0, 2}, .name_check = false, .mls_paths = false};

void usage() {
  kv::tool::print_banner();
  std::puts("  Query ACL policies and rules\n");
  std::printf("  Usage : %s [-g POLICY_ID]\n\n", kTool.name);
  std::puts("  -g POLICY_ID");
  std::puts("     Query rules of POLICY_ID.\n");
}

// Mode 2 prints "Warn", 1 prints "On", and any other value, negatives included, prints "Off".
const char* mode_text(int mode) { return mode == 2 ? "Warn" : mode == 1 ? "On" : "Off"; }

void aclpolicyget_print_rule(const kv::FileAclRule& r) {
  // The id column is left empty for rules whose class bits equal kAclAny.
  const bool any = (r.type & kv::kAclClassMask) == kv::kAclAny;
  char addr[INET_ADDRSTRLEN] = "";
  // An address of 0 leaves the address column empty. Otherwise s_addr is taken as stored and
  // written as a dotted quad, which INET_ADDRSTRLEN always holds.
  if (r.addr != 0) {
    in_addr a{};
    a.s_addr = r.addr;
    ::inet_ntop(AF_INET, &a, addr, sizeof addr);
  }
  // The rule prints as type:id:name:program:addr:perms. The std::to_string temporary lives until
  // the end of the full expression, so its c_str() stays valid for the printf call.
  std::printf("%d:%s:%s:%s:%s:%s\n", r.type, any ? "" : std::to_string(r.id).c_str(), kv::field_str(r.name).c_str(),
              kv::field_str(r.program).c_str(), addr, kv::format_perm_letters(r.perms).c_str());
}

// Returns 255 when the list cannot be read and 0 otherwise, including when the list is empty.
int aclpolicyget_list() {
  std::vector<kv::FileGroupEntry> list;
  int count = 0;
  if (kv::fgroup_get_list(&list, &count) != 0) {
    std::puts("Error: Fail to get ACL Policy informations.");
    return 255;
  }
  if (list.empty()) {
    std::puts("ACL Policy is empty.");
    return 0;
  }
  std::printf("\n%-9s  %-32s  %-10s  %-12s  %s\n", "Policy ID", "Policy Name", "Rule Count", "Member Count",
              "Applicable Mode");
  for (const auto& e : list)
    std::printf("%-9d  %-32s  %-10d  %-12d  %s\n", e.id, kv::field_str(e.name).c_str(), e.rule_count, e.member_count,
                mode_text(e.mode));
  std::printf("\n");
  return 0;
}

int aclpolicyget_one(const char* text) {
  // Only a text of decimal digits is accepted, so "-3" or "12a" is refused before any parsing.
  if (kv::is_all_digits(text) != 1) {
    std::puts("Error: Policy ID is invalid.");
    return 255;
  }
  // Only id is set before the lookup; fgroup_get fills in the other header fields along with the
  // rules and members.
  kv::FileGroupEntry h{};
  h.id = kv::parse_decimal(text);
  std::vector<kv::FileAclRule> rules;
  std::vector<kv::FileGroupMember> members;
  // A negative parse result is refused the same way as a failed lookup, with status 255.
  if (h.id < 0 || kv::fgroup_get(&h, &rules, &members) != 0) {
    std::puts("Error: Fail to get ACL Policy informations.");
    return 255;
  }
  std::printf("\nPolicy ID       : %d\nPolicy Name     : %s\n", h.id, kv::field_str(h.name).c_str());
  std::printf("Rule Count      : %d\nMember Count    : %d\n", h.rule_count, h.member_count);
  std::printf("Applicable Mode : %s\nPolicy Group ID : %d\n", mode_text(h.mode), h.pgroup);
  std::puts("\n<Rules>");
  for (const auto& r : rules) aclpolicyget_print_rule(r);
  std::puts("\n<Member files>");
  for (const auto& m : members) std::printf("Path      : %s\nAutoTrace : %d\n\n", kv::field_str(m.path).c_str(), m.auto_trace);
  std::printf("\n");
  return 0;
}

// With no arguments the tool lists policies. getopt is called once, so only the first option
// counts. -g is honoured only as exactly "aclpolicyget -g ID" (argc 3), so "-g5" or trailing
// arguments print usage and return 255.
int aclpolicyget_run(int argc, char** argv) {
  if (argc == 1) return aclpolicyget_list();
  ::opterr = 0;
  switch (::getopt(argc, argv, "g:hv")) {
    case 'g':
      if (argc == 3) return aclpolicyget_one(::optarg);
      break;
    case 'h': usage(); return 0;
    case 'v': kv::tool::print_banner(); return 0;
    default: break;
  }
  usage();
  return 255;
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, aclpolicyget_run); }
