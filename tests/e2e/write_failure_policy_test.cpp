// The loop over the file policy (policy groups, file groups, file ACLs,
// their states and their distribution), the allowed commands, the service
// restriction rules and the operation options.
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "write_failure_loop.h"

namespace kv::test {
namespace {

// Every block below is closed with this same line.
const std::string kAnyRead = "R|0|||0||4|0||\n";

// Files the ACLs and members name.
void make_files(FixtureRoot& fx) {
  ::mkdir((fx.base() + "/files").c_str(), 0755);
  // The mkdir result is ignored, so a directory already there is used as it is.
  for (const char* f : {"a", "b", "c", "d"}) write_file(fx.base() + "/files/" + f, "x");
}

// A file policy whose ACL of gone and member gone name a path that is
// missing when the module first loads it: the load leaves both out, and
// its record says so.
void left_out_at_load(FixtureRoot& fx) {
  // These files are written before the agent starts, so its module's first load meets the missing
  // path.
  make_files(fx);
  const std::string gone = fx.base() + "/files/gone", kept = fx.base() + "/files/a";
  write_file(fx.kv_path("data", "policy_group"), "3:three\n", 0644);
  write_file(fx.kv_path("data", "acl_file"),
             "[ACL]\n" + gone + "\n1\n1\n0\n3\n4::::r\n[/ACL]\n[ACL]\n" + kept + "\n1\n1\n0\n0\n4::::r\n[/ACL]\n", 0644);
  write_file(fx.kv_path("data", "acl_fgroup"),
             "[FGROUP]\n1\nweb\n1\n2\n1\n3\n4::::r\n" + gone + "\n0\n" + kept + "\n0\n[/FGROUP]\n", 0644);
}

// Holds "@base", which is replaced with the case's base directory before the command is sent.
const std::string kFile = "@base/files/";

// A G or F block: header line, then lines.
std::string facl(const std::string& pgroup, const char* f, const std::string& state = "1") {
  // For example facl("0", "a") gives "F|0|@base/files/a|1|0|0|1", a newline, then kAnyRead.
  return "F|" + pgroup + "|" + kFile + f + "|1|0|0|" + state + "\n" + kAnyRead;
}
std::string fgroup(const std::string& pgroup, const std::string& id, const std::string& name, const char* member,
                   const std::string& state = "1") {
  // For example fgroup("1", "0", "ga", "a") gives a G header line, one member line for
  // @base/files/a, then kAnyRead.
  return "G|" + pgroup + "|" + id + "|" + name + "|1|1|" + state + "\nf|0|" + kFile + member + "|0|0\n" + kAnyRead;
}

// An option set: the given bytes, then every other one unset.
std::string options(std::initializer_list<int> first) {
  // 22 bytes, each 128; for example options({3, 3}) gives 3, 3 and then twenty bytes of 128.
  std::string out(22, static_cast<char>(128));
  std::size_t i = 0;
  for (int v : first) out[i++] = static_cast<char>(v);
  return out;
}

std::vector<WriteFamily> policy_families() {
  // Two policy groups with the same id 1, differing only in name, so modifying one into the other
  // touches a single field.
  const std::string polgrp_a = "P|0|1|pa|0|0|0|0\n", polgrp_b = "P|0|1|pb|0|0|0|0\n";
  // whole_a is a full file policy, and a distribution of it (5052) serves as the undo for families
  // that delete.
  const std::string whole_a = polgrp_a + fgroup("1", "0", "ga", "a") + facl("1", "b") + facl("0", "c");
  const std::string whole_b = "P|0|2|pb|0|0|0|0\n" + fgroup("0", "0", "gb", "c") + facl("2", "a");
  // Families whose change or setup answers with a single record set record; those that take back a
  // delete do so by distributing the whole policy again.
  return {
      {"add policy group", {1003, polgrp_a, false, true}, {1005, polgrp_a}},
      {"modify policy group", {1004, polgrp_b, false, true}, {1004, polgrp_a, false, true}, {{1003, polgrp_a, false, true}}},
      {"delete policy group with members", {1006, polgrp_a}, {5052, whole_a, true}, {}, make_files},
      {"add file ACL", {1023, facl("0", "a"), true, true}, {1025, "F|0|" + kFile + "a|0|0|0|0\n"}, {}, make_files},
      {"modify file ACL",
       {1024, "F|0|" + kFile + "a|2|0|0|2\n" + kAnyRead + "R|0|||0|/bin/sh|1|0|10.0.0.0|\n", true, true},
       {1024, facl("0", "a"), true, true},
       {{1023, facl("0", "a"), true, true}},
       make_files},
      {"delete all file ACLs", {1026, "P|0|0||0|0|0|0\n"}, {5052, facl("0", "a") + facl("0", "b"), true}, {}, make_files},
      {"add file group", {1013, fgroup("0", "0", "ga", "a"), true, true}, {1015, "G|0|1|ga|0|1|1\n"}, {}, make_files},
      {"modify file group",
       {1014, "G|0|1|gb|2|1|2\nf|0|" + kFile + "b|1|0\nf|0|" + kFile + "c|0|0\n" + kAnyRead, true, true},
       {1014, fgroup("0", "1", "ga", "a"), true, true},
       {{1013, fgroup("0", "0", "ga", "a"), true, true}},
       make_files},
      {"delete all file groups", {1016, ""}, {5052, fgroup("0", "0", "ga", "a"), true}, {}, make_files},
      {"ACL state",
       {1017, "G|0|1|ga|0|0|2\nF|0|" + kFile + "b|0|0|0|0\n", true},
       {1017, "G|0|1|ga|0|0|1\nF|0|" + kFile + "b|0|0|0|1\n", true},
       {{1013, fgroup("0", "0", "ga", "a"), true, true}, {1023, facl("0", "b"), true, true}},
       make_files},
      {"file policy distribution", {5052, whole_b, true}, {5052, whole_a, true}, {}, make_files},
      {"file policy with a load's left-out entries, distribution",
       {5052, "P|0|3|three|0|0|0|0\n" + fgroup("3", "0", "web", "a") + facl("0", "a") + facl("0", "b"), true},
       {5052, "P|0|3|three|0|0|0|0\n" + fgroup("3", "0", "web", "a") + facl("0", "a"), true},
       {},
       left_out_at_load},
      {"file policy with a load's left-out entries, delete policy group",
       {1006, "P|0|3|three|0|0|0|0\n"},
       {5052, "P|0|3|three|0|0|0|0\n" + fgroup("3", "0", "web", "a") + facl("0", "a"), true},
       {},
       left_out_at_load},
      {"add allowed command", {1152, kFile + "a:1:0:0:0\n"}, {1154, kFile + "a"}, {}, make_files},
      {"modify allowed command",
       {1153, kFile + "a:3:0:0:0\n"},
       {1153, kFile + "a:1:0:0:0\n"},
       {{1152, kFile + "a:1:0:0:0\n"}},
       make_files},
      {"allowed command distribution",
       {5072, "2\n" + kFile + "a|1|0|0|0\n" + kFile + "b|2|0|0|0\n", true},
       {5072, "1\n" + kFile + "c|3|0|0|0\n", true},
       {},
       make_files},
      {"service rules of a user", {1172, "0:root\n::ssh:-1:2:10.0.0.1\n"}, {1172, "0:root\n::ssh:-1:3:10.0.0.1\n"}},
      {"service rules of a group", {1174, "0:root\n::ssh:-1:2:10.0.0.1\n"}, {1174, "0:root\n::ftp:-1:3:10.0.0.2\n"}},
      {"default service rules", {1176, "x\n::ssh:-1:2:10.0.0.1\n"}, {1176, "x\n::ftp:-1:3:10.0.0.2\n"}},
      {"operation options", {145, options({3, 3, 3, 128, 3, 128, 3, 1, 0, 128, 128, 1})},
       {145, options({1, 1, 1, 128, 3, 128, 1, 1, 0, 128, 128, 1})}},
  };
}

// The policy families reuse the shared fixture directly, each one a case with its own agent.
INSTANTIATE_TEST_SUITE_P(Policy, WriteFailureLoop, ::testing::ValuesIn(policy_families()), write_family_name);

}  // namespace
}  // namespace kv::test
