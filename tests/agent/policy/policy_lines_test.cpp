// The file policy text lines: parse and write back, and what the parsers
// refuse.
#include "policy/policy_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(PolicyLines, ReplyFormsReadBackUnchanged) {
  const std::string lines[] = {
      "P|0|7|Web servers|0|2|3|0\n",
      "G|3|12|www|2|1|1\n",
      "f|12|/var/www/*|1|0\n",
      "F|0|/etc/passwd|2|1|-1|2\n",
      "R|1|500|alice|0||7|1|0.0.0.0|\n",
      "R|0|-1||0|/usr/bin/vi|255|1|10.1.2.3|\n",
      "R|16|100|staff|0|/bin/sh|4|0|192.168.0.1|\n",
  };
  for (const std::string& x : lines) {
    const std::string body = x.substr(0, x.size() - 1);
    std::string back;
    switch (x[0]) {
      case 'P': {
        PolicyGroupEntry g{};
        ASSERT_EQ(parse_polgrp_line(body, g), 1) << x;
        back = format_polgrp_line(g, 0, 2, 3);
        break;
      }
      case 'G': {
        FileGroupEntry g{};
        ASSERT_EQ(parse_fgroup_line(body, g), 1) << x;
        back = format_fgroup_line(g);
        break;
      }
      case 'f': {
        FileGroupMember m{};
        ASSERT_EQ(parse_member_line(body, m), 1) << x;
        back = format_member_line(12, m);
        break;
      }
      case 'F': {
        FileAclEntry a{};
        ASSERT_EQ(parse_facl_line(body, a), 1) << x;
        back = format_facl_line(a);
        break;
      }
      default: {
        FileAclRule r{};
        ASSERT_EQ(parse_rule_line(body, r), 1) << x;
        back = format_rule_line(r);
      }
    }
    EXPECT_EQ(back, x);
  }
}

TEST(PolicyLines, RequestRuleReadsEmptyFieldsAsDefaults) {
  FileAclRule r{};
  ASSERT_EQ(parse_rule_line("R|1|500|alice|0||7|0||", r), 1);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.id, 500);
  EXPECT_STREQ(r.name, "alice");
  EXPECT_EQ(r.perms, 7);
  EXPECT_EQ(r.addr, 0u);
  r.file_mark = 1;
  EXPECT_EQ(format_rule_line(r), "R|1|500|alice|0||7|1|0.0.0.0|\n");
}

TEST(PolicyLines, RuleRefusals) {
  struct Case {
    const char* line;
    int result;
  } cases[] = {
      {"R|1|500|alice|x||7|0||", 0},          // non-numeric rule number
      {"R|1|500|alice|0||7|0|255.255.255.256|", 0},
      {"R|1|500|alice|0||7|0|10.1.2|", 0},
      {"R|1|500|alice|0||7|0|bogus|", 0},
      {"R|1|500|ali:ce|0||7|0||", 0},         // ':' cannot stand in a rule line of the file
      {"R|1|500|alice|0|/bin/a:b|7|0||", 0},
      {"R|1|500|alice|0|bin/sh|7|0||", 0},    // relative program
      {"R|1|500||0||7|0||", 0},               // a user rule needs its name
      {"R|0|5||0||7|0||", 0},                 // any subject with an id
      {"R|0||bob|0||7|0||", 0},               // any subject with a name
      {"R|1|500|alice|0||7|0", -1},           // eight fields
      {"X|1|500|alice|0||7|0||", 0},
  };
  for (const auto& c : cases) {
    FileAclRule r{};
    EXPECT_EQ(parse_rule_line(c.line, r), c.result) << c.line;
  }
  FileAclRule r{};
  EXPECT_EQ(parse_rule_line("R|1|500|alice|0||7|0|255.255.255.255|", r), 1);
  EXPECT_EQ(r.addr, 0xFFFFFFFFu);
}

TEST(PolicyLines, PolicyGroupLineNeedsEightFieldsAndCutsTheName) {
  PolicyGroupEntry g{};
  EXPECT_EQ(parse_polgrp_line("P|0|7|name", g), -1);
  ASSERT_EQ(parse_polgrp_line("P|0|7|name|0|0|0|0", g), 1);
  EXPECT_EQ(g.id, 7);
  EXPECT_STREQ(g.name, "name");
  ASSERT_EQ(parse_polgrp_line("P|0||" + std::string(40, 'n') + "|0|0|0|0", g), 1);
  EXPECT_EQ(g.id, -1);
  EXPECT_EQ(std::string(g.name), std::string(31, 'n'));
  FileGroupEntry fg{};
  ASSERT_EQ(parse_fgroup_line("G|0|0|" + std::string(40, 'g') + "|0|0|1", fg), 1);
  EXPECT_EQ(std::string(fg.name), std::string(31, 'g'));
}

TEST(PolicyLines, GroupBlockCountsMustMatch) {
  const std::string head = "G|0|0|grp|2|1|1\n";
  const std::string f1 = "f|0|/a|0|0\n", f2 = "f|0|/b|1|0\n", f3 = "f|0|/c|0|0\n";
  const std::string rule = "R|0|||0||4|0||\n";
  FgroupBlock b;
  ASSERT_EQ(parse_fgroup_block(head + rule + f1 + "x ignored\n" + f2, b), 1);
  ASSERT_EQ(b.members.size(), 2u);
  EXPECT_STREQ(b.members[1].path, "/b");
  EXPECT_EQ(b.members[1].auto_trace, 1);
  ASSERT_EQ(b.rules.size(), 1u);
  EXPECT_EQ(parse_fgroup_block(head + f1 + f2 + f3 + rule, b), 0);
  EXPECT_EQ(parse_fgroup_block(head + f1 + rule, b), 0);
  EXPECT_EQ(parse_fgroup_block(head + f1 + f2, b), 0);
  // A G line alone is a block only with its newline.
  EXPECT_EQ(parse_fgroup_block("G|0|0|grp|0|0|1\n", b), 1);
  EXPECT_EQ(parse_fgroup_block("G|0|0|grp|0|0|1", b), 0);
  // Counts beyond the record's capacity are refused before anything is made.
  EXPECT_EQ(parse_fgroup_block("G|0|0|grp|100000|0|1\n", b), 0);
}

TEST(PolicyLines, GroupBlockHoldsAFullGroup) {
  std::string text = "G|0|0|big|1024|32|1\n";
  for (int i = 0; i < 1024; ++i) text += "f|0|/m" + std::to_string(i) + "|0|0\n";
  for (int i = 0; i < 32; ++i) text += "R|0|||0||4|0||\n";
  FgroupBlock b;
  ASSERT_EQ(parse_fgroup_block(text, b), 1);
  EXPECT_EQ(b.members.size(), 1024u);
  EXPECT_EQ(parse_fgroup_block(text + "x\n", b), 0);  // 1058 lines
}

TEST(PolicyLines, AclBlockLines) {
  FaclBlock b;
  EXPECT_EQ(parse_facl_block("F|0|/etc/passwd|1|0|0|1|R|0|||0||4|0||", b), 0);  // no newline at all
  ASSERT_EQ(parse_facl_block("F|0|/etc/passwd|1|0|0|1\nR|0|||0||4|0||", b), 1);
  EXPECT_STREQ(b.header.path, "/etc/passwd");
  ASSERT_EQ(b.rules.size(), 1u);
  EXPECT_EQ(b.rules[0].perms, 4);
  EXPECT_EQ(parse_facl_block("F|0|/etc/passwd|2|0|0|1\nR|0|||0||4|0||\n", b), 0);
  EXPECT_EQ(parse_facl_block("F|0|/etc/passwd|1|0|0|1\nR|0|||0||4|0\n", b), 0);  // R with eight fields
}

}  // namespace
}  // namespace kv

#include "policy/handlers.h"

namespace kv {
namespace {

TEST(PolicyHandlers, BoundIntoTheirRows) {
  ASSERT_EQ(bind_command_handlers(policy_command_handlers()), 0);
  for (const HandlerBinding& b : policy_command_handlers()) {
    const CommandRow* row = find_command(b.id);
    ASSERT_NE(row, nullptr) << b.id;
    EXPECT_EQ(row->handler, b.handler) << b.id;
  }
}

}  // namespace
}  // namespace kv
