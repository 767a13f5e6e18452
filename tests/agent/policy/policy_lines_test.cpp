// The file policy text lines: parse and write back, and what the parsers
// refuse.
#include "policy/policy_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "policy/frame.h"

namespace kv {
namespace {

// Each sample line is parsed and formatted back, and must come out byte for byte as it went in.
// format_polgrp_line is given three further values and format_member_line the group 12 as
// arguments, so the test passes the values those sample lines carry.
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
    // The parsers take a line without its line feed, while every formatter appends one, so the
    // result is compared with the full sample x.
    const std::string body = x.substr(0, x.size() - 1);
    std::string back;
    // The first letter picks the parser. Every line starting with neither P, G, f nor F, here the
    // three R lines, goes to the rule parser in the default branch.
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

// A path the module holds is outside text: it stays in its field. A line
// cut to its buffer keeps its newline.
TEST(PolicyLines, OutsideTextStaysInItsFieldAndACutKeepsTheNewline) {
  // The path holds a field separator, a line feed and a DEL byte. The formatter turns each of them
  // into '?', so the path cannot end its field or its line early.
  FileGroupMember m{};
  const char path[] = "/a|b\nError: x\x7f";
  std::memcpy(m.path, path, sizeof path);
  EXPECT_EQ(format_member_line(12, m), "f|12|/a?b?Error: x?|0|0\n");
  // With a buffer of 8, "abcdefgh|1\n" keeps 7 bytes, and the last of those is kept as the line
  // feed: "abcdef" plus the feed. A short line fits whole. A format without a feed simply keeps
  // its first 7 bytes.
  EXPECT_EQ(format_line(8, "%s|%d\n", "abcdefgh", 1), "abcdef\n");
  EXPECT_EQ(format_line(8, "%s|%d\n", "ab", 1), "ab|1\n");
  EXPECT_EQ(format_line(8, "%s", "abcdefgh"), "abcdefg");
}

TEST(PolicyLines, RequestRuleReadsEmptyFieldsAsDefaults) {
  FileAclRule r{};
  // The program and address fields are empty and read as defaults, so the address is 0. Setting
  // file_mark to 1 then shows both in the written form: the mark field becomes 1 and the address
  // reads 0.0.0.0.
  ASSERT_EQ(parse_rule_line("R|1|500|alice|0||7|0||", r), 1);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.id, 500);
  EXPECT_STREQ(r.name, "alice");
  EXPECT_EQ(r.perms, 7);
  EXPECT_EQ(r.addr, 0u);
  r.file_mark = 1;
  EXPECT_EQ(format_rule_line(r), "R|1|500|alice|0||7|1|0.0.0.0|\n");
}

// A rule line with the wrong field count gives -1; one with the right count but bad content gives
// 0. The eight-field case is the only -1 here.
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
  // The highest address is accepted and stored as all ones, the edge of the 256 case refused
  // above.
  EXPECT_EQ(parse_rule_line("R|1|500|alice|0||7|0|255.255.255.255|", r), 1);
  EXPECT_EQ(r.addr, 0xFFFFFFFFu);
}

// A policy group line needs its eight fields: four give -1, a count error rather than a content
// refusal.
TEST(PolicyLines, PolicyGroupLineNeedsEightFieldsAndCutsTheName) {
  PolicyGroupEntry g{};
  EXPECT_EQ(parse_polgrp_line("P|0|7|name", g), -1);
  ASSERT_EQ(parse_polgrp_line("P|0|7|name|0|0|0|0", g), 1);
  EXPECT_EQ(g.id, 7);
  EXPECT_STREQ(g.name, "name");
  // An empty id field reads as -1. A 40-character name is kept as its first 31 characters, and
  // file group names are cut the same way.
  ASSERT_EQ(parse_polgrp_line("P|0||" + std::string(40, 'n') + "|0|0|0|0", g), 1);
  EXPECT_EQ(g.id, -1);
  EXPECT_EQ(std::string(g.name), std::string(31, 'n'));
  FileGroupEntry fg{};
  ASSERT_EQ(parse_fgroup_line("G|0|0|" + std::string(40, 'g') + "|0|0|1", fg), 1);
  EXPECT_EQ(std::string(fg.name), std::string(31, 'g'));
}

// The head declares 2 members and 1 rule. A block parses only when exactly those counts of f and R
// lines follow it.
TEST(PolicyLines, GroupBlockCountsMustMatch) {
  const std::string head = "G|0|0|grp|2|1|1\n";
  const std::string f1 = "f|0|/a|0|0\n", f2 = "f|0|/b|1|0\n", f3 = "f|0|/c|0|0\n";
  const std::string rule = "R|0|||0||4|0||\n";
  FgroupBlock b;
  // The rule may come before the members, and a line of another kind ("x ignored") is skipped
  // without counting.
  ASSERT_EQ(parse_fgroup_block(head + rule + f1 + "x ignored\n" + f2, b), 1);
  ASSERT_EQ(b.members.size(), 2u);
  EXPECT_STREQ(b.members[1].path, "/b");
  EXPECT_EQ(b.members[1].auto_trace, 1);
  ASSERT_EQ(b.rules.size(), 1u);
  // Three members, a missing member and a missing rule each break the declared counts and give 0.
  EXPECT_EQ(parse_fgroup_block(head + f1 + f2 + f3 + rule, b), 0);
  EXPECT_EQ(parse_fgroup_block(head + f1 + rule, b), 0);
  EXPECT_EQ(parse_fgroup_block(head + f1 + f2, b), 0);
  // A G line alone is a block only with its newline.
  EXPECT_EQ(parse_fgroup_block("G|0|0|grp|0|0|1\n", b), 1);
  // The same head without its line feed is refused.
  EXPECT_EQ(parse_fgroup_block("G|0|0|grp|0|0|1", b), 0);
  // Counts beyond the record's capacity are refused before anything is made.
  EXPECT_EQ(parse_fgroup_block("G|0|0|grp|100000|0|1\n", b), 0);
}

// One head, 1024 members and 32 rules make 1057 lines, and this full group must still parse.
TEST(PolicyLines, GroupBlockHoldsAFullGroup) {
  std::string text = "G|0|0|big|1024|32|1\n";
  for (int i = 0; i < 1024; ++i) text += "f|0|/m" + std::to_string(i) + "|0|0\n";
  for (int i = 0; i < 32; ++i) text += "R|0|||0||4|0||\n";
  FgroupBlock b;
  ASSERT_EQ(parse_fgroup_block(text, b), 1);
  EXPECT_EQ(b.members.size(), 1024u);
  // One extra line, even one that would be skipped, takes the text to 1058 lines, and the block is
  // refused.
  EXPECT_EQ(parse_fgroup_block(text + "x\n", b), 0);  // 1058 lines
}

// An ACL block needs a line feed after its F header. Its last rule line may end without one.
TEST(PolicyLines, AclBlockLines) {
  FaclBlock b;
  EXPECT_EQ(parse_facl_block("F|0|/etc/passwd|1|0|0|1|R|0|||0||4|0||", b), 0);  // no newline at all
  ASSERT_EQ(parse_facl_block("F|0|/etc/passwd|1|0|0|1\nR|0|||0||4|0||", b), 1);
  EXPECT_STREQ(b.header.path, "/etc/passwd");
  ASSERT_EQ(b.rules.size(), 1u);
  EXPECT_EQ(b.rules[0].perms, 4);
  // The header declares 2 rules but only one follows, so the block is refused.
  EXPECT_EQ(parse_facl_block("F|0|/etc/passwd|2|0|0|1\nR|0|||0||4|0||\n", b), 0);
  // An eight-field rule inside a block refuses the whole block with 0, where the same line parsed
  // alone gives -1.
  EXPECT_EQ(parse_facl_block("F|0|/etc/passwd|1|0|0|1\nR|0|||0||4|0\n", b), 0);  // R with eight fields
}

}  // namespace
}  // namespace kv

#include "policy/acl_state_cmds.h"
#include "policy/dp_facl_cmds.h"
#include "policy/extac_cmds.h"
#include "policy/facl_cmds.h"
#include "policy/fgroup_cmds.h"
#include "policy/handlers.h"
#include "policy/iprac_cmds.h"
#include "policy/kill_cmds.h"
#include "policy/pam_files.h"
#include "policy/pamsm_cmds.h"
#include "policy/permitcmd_cmds.h"
#include "policy/polgrp_cmds.h"
#include "policy/rbac_cmds.h"
#include "policy/rstcmd_cmds.h"
#include "policy/setuid_cmds.h"

namespace kv {
namespace {

// The policy commands, written out from the command table: id, handler, and
// whether a read-only (log-view) session is refused the command.
struct Expected {
  // The command id looked up in the command table.
  int id;
  CommandHandler handler;
  // The handler's name as text, used only in failure messages.
  const char* handler_name;
  // True when the row must also carry kChangesState, so that a read-only session is refused the
  // command.
  bool changes;
};

// #h turns the handler expression into its name, so each row carries the name for its messages.
#define ROW(id, h, changes) {id, h, #h, changes}
constexpr Expected kExpected[] = {
    ROW(148, do_get_mod_opmode, false),        ROW(149, do_set_mod_opmode, true),
    ROW(361, do_get_rstcmd, false),            ROW(362, do_add_rstcmd, true),
    ROW(363, do_del_rstcmd, true),             ROW(364, do_del_rstcmd_all, true),
    ROW(365, do_mod_rstcmd_en, true),          ROW(380, do_get_rbac, false),
    ROW(381, do_add_rbac, true),               ROW(382, do_mod_rbac, true),
    ROW(383, do_del_rbac, true),               ROW(1001, do_get_polgrp_entry, false),
    ROW(1002, do_get_polgrp_info, false),      ROW(1003, do_add_polgrp, true),
    ROW(1004, do_mod_polgrp, true),            ROW(1005, do_del_polgrp, true),
    ROW(1006, do_del_all_polgrp, true),        ROW(1011, do_get_fgrp_entry, false),
    ROW(1012, do_get_fgrp_info, false),        ROW(1013, do_add_fgroup, true),
    ROW(1014, do_mod_fgroup, true),            ROW(1015, do_del_fgroup, true),
    ROW(1016, do_del_all_fgroup, true),        ROW(1017, do_turn_acl, true),
    ROW(1018, do_update_inode, true),          ROW(1021, do_get_facl_entry, false),
    ROW(1022, do_get_facl_info, false),        ROW(1023, do_add_facl, true),
    ROW(1024, do_mod_facl, true),              ROW(1025, do_del_facl, true),
    ROW(1026, do_del_all_facl, true),          ROW(1031, do_get_kacl_entry, false),
    ROW(1032, do_add_kacl, true),              ROW(1033, do_mod_kacl, true),
    ROW(1034, do_del_kacl, true),              ROW(1035, do_del_all_kacl, true),
    ROW(1041, do_get_spacl_entry, false),      ROW(1042, do_add_spacl, true),
    ROW(1043, do_mod_spacl, true),             ROW(1044, do_del_spacl, true),
    ROW(1045, do_del_all_spacl, true),         ROW(1046, do_find_suid_prog, false),
    ROW(1151, do_get_permitcmd_list, false),   ROW(1152, do_add_permitcmd, true),
    ROW(1153, do_mod_permitcmd, true),         ROW(1154, do_del_permitcmd, true),
    ROW(1155, do_del_permitcmd_all, true),     ROW(1161, do_get_pacl_svclist, false),
    ROW(1162, do_set_pacl_svclist, true),      ROW(1163, do_get_pacl_user, false),
    ROW(1164, do_set_pacl_user, true),         ROW(1165, do_get_pacl_group, false),
    ROW(1166, do_set_pacl_group, true),        ROW(1167, do_get_pacl_default, false),
    ROW(1168, do_set_pacl_default, true),      ROW(1171, do_get_iprac_user, false),
    ROW(1172, do_set_iprac_user, true),        ROW(1173, do_get_iprac_group, false),
    ROW(1174, do_set_iprac_group, true),       ROW(1175, do_get_iprac_dflt, false),
    ROW(1176, do_set_iprac_dflt, true),        ROW(1211, do_get_extac_list, false),
    ROW(1221, do_get_pamsm_svclist, false),    ROW(1222, do_set_pamsm_svclist, true),
    ROW(1223, do_get_pamsm_rule, false),       ROW(1224, do_set_pamsm_rule, true),
    ROW(1225, do_get_pamsm_ip, false),         ROW(1226, do_set_pamsm_ip, true),
    ROW(5051, do_dp_tget_facl, false),         ROW(5052, do_dp_tset_facl, true),
    ROW(5056, do_dp_tget_kacl, false),         ROW(5057, do_dp_tset_kacl, true),
    ROW(5061, do_dp_tget_spacl, false),        ROW(5062, do_dp_tset_spacl, true),
    ROW(5071, do_dp_tget_permitcmd, false),    ROW(5072, do_dp_tset_permitcmd, true),
    ROW(5076, do_dp_tget_rstcmd, false),       ROW(5077, do_dp_tset_rstcmd, true),
};
#undef ROW

// Binds the policy handlers into the command table, then checks each expected id in two
// directions: the table row must hold the right handler and flags, and every binding must match
// one of the expected rows.
TEST(PolicyHandlers, BoundIntoTheirRows) {
  // The table must list exactly 78 commands. Adding or removing a row without updating this count
  // fails the build.
  static_assert(std::size(kExpected) == 78);
  // Binding must report 0 before any row is checked.
  ASSERT_EQ(bind_command_handlers(policy_command_handlers()), 0);
  EXPECT_EQ(policy_command_handlers().size(), std::size(kExpected));
  for (const Expected& e : kExpected) {
    const CommandRow* row = find_command(e.id);
    ASSERT_NE(row, nullptr) << e.id;
    EXPECT_TRUE(row->handler == e.handler) << e.id << " is not bound to " << e.handler_name;
    // Every row is allowed in a session. Changing commands add kChangesState: 149 gets kInSession
    // | kChangesState, while 148 gets kInSession alone.
    const uint8_t flags = static_cast<uint8_t>(kInSession | (e.changes ? kChangesState : 0));
    EXPECT_EQ(row->allowed, flags) << e.id << " " << e.handler_name;
    // Each policy row is expected to use AfterResult::kReturn after its handler runs.
    EXPECT_EQ(row->after, AfterResult::kReturn) << e.id;
  }
  // Every binding is one of the table's.
  for (const HandlerBinding& b : policy_command_handlers())
    EXPECT_TRUE(std::any_of(std::begin(kExpected), std::end(kExpected),
                            [&](const Expected& e) { return e.id == b.id && e.handler == b.handler; }))
        << b.id;
}

}  // namespace
}  // namespace kv
