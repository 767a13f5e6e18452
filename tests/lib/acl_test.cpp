/*
 * Tests the ACL rule-line codec and its helpers: rule parsing and formatting, permission letters,
 * kill-signal lists, path patterns, config-line reading, header checks, name-to-id resolution and
 * the set-id file walk. Most rule tests parse text with acl_parse_rule and check the fields. They
 * then pass the result to acl_format_rule to show that the writer returns the same line and
 * refuses what the reader would reject. TextStream turns a string into a FILE* so the line readers
 * can run without files. FixtureRoot supplies accounts, groups and a directory tree for the
 * resolution and walk tests.
 */
#include "kv/acl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "swap_at_stop.h"
#include "user_swap.h"
#include "kv/errors.h"
#include "kv/seams.h"

namespace kv {
namespace {

// A readable stream over text (closed at scope end).
struct TextStream {
  // With a null buffer, fmemopen allocates text.size()+1 bytes so the text and its terminator fit.
  // The "w+" mode allows writing first and reading after.
  explicit TextStream(const std::string& text) : f(fmemopen(nullptr, text.size() + 1, "w+")) {
    std::fputs(text.c_str(), f);
    // The fputs leaves the position at the end, so rewind is needed or the first read would see
    // end of stream.
    std::rewind(f);
  }
  // Closing also releases the buffer that fmemopen allocated for the null-buffer case.
  ~TextStream() { std::fclose(f); }
  std::FILE* f;
};

// Parses a line the test expects to be valid. A refusal is a non-fatal failure naming the line,
// and the test goes on with whatever r then holds.
FileAclRule parsed(const std::string& line) {
  FileAclRule r{};
  EXPECT_EQ(acl_parse_rule(line.c_str(), &r), 0) << line;
  return r;
}

// Returns the writer's text, which the tests show always ends in a newline.
std::string formatted(const FileAclRule& r) {
  std::string out;
  EXPECT_EQ(acl_format_rule(r, &out), 0);
  return out;
}

TEST(AclRuleLine, ValidLinesParse) {
  // An any-subject rule (type 0) leaves id and name empty. The parser sets file_mark to 1 and
  // extra to 0 itself, and "x" alone gives kPermExec.
  FileAclRule r = parsed("0:::/usr/bin/passwd::x");
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(r.id, 0);
  EXPECT_STREQ(r.name, "");
  EXPECT_STREQ(r.program, "/usr/bin/passwd");
  EXPECT_EQ(r.addr, 0u);
  EXPECT_EQ(r.perms, kPermExec);
  EXPECT_EQ(r.file_mark, 1);
  EXPECT_EQ(r.extra, 0);

  // From the letter table below, x=1, w=2 and r=4, so "rwx" is 7.
  r = parsed("1:0:root:::rwx");
  EXPECT_EQ(r.type, kAclUser);
  EXPECT_EQ(r.id, 0);
  EXPECT_STREQ(r.name, "root");
  EXPECT_STREQ(r.program, "");
  EXPECT_EQ(r.perms, 7);

  // Blanks around each field and around the whole line are dropped, and the letters may come in
  // any order.
  r = parsed(" 16 : 100 : staff : /bin/sh : 10.0.0.1 : xwr ");
  EXPECT_EQ(r.type, kAclGroup);
  EXPECT_EQ(r.id, 100);
  EXPECT_STREQ(r.name, "staff");
  EXPECT_STREQ(r.program, "/bin/sh");
  EXPECT_EQ(r.addr, inet_addr("10.0.0.1"));
  // The writer gives the canonical form: no blanks, and the letters in fixed order, so "xwr" comes
  // back as "rwx".
  EXPECT_EQ(formatted(r), "16:100:staff:/bin/sh:10.0.0.1:rwx\n");

  // Bits outside the class pass through.
  r = parsed("33:5:alice:::");
  // 33 is 32 plus the user bit 1, and the parser keeps it as is. An empty letter field gives mask
  // 0.
  EXPECT_EQ(r.type, 33);
  EXPECT_EQ(r.perms, 0);
}

TEST(AclRuleLine, InvalidLinesAreRefused) {
  const char* bad[] = {
      "0:5::/bin/ls::x",                          // id for an any-subject rule
      "0::root:/bin/ls::x",                       // name for an any-subject rule
      "1:0::::x",                                 // empty name for a user rule
      "1:0:abcdefghijklmnopqrstuvwxyz012345:::x", // 32-character name
      "1:x:root:::x",                             // id not digits
      "1::root:::x",                              // no id for a user rule
      "1:0:root:bin/sh::x",                       // relative program
      "1:0:root::255.255.255.255:x",              // the broadcast address
      "1:0:root::10.0.0.300:x",                   // not an address
      "1:0:root:::x:y",                           // a seventh field
      "1:0:root:::xa",                            // unknown letter
      "3:0:root:::x",                             // two classes at once
      "8:0:root:::x",                             // class 8 is none of the five
      "x:0:root:::x",                             // type not digits
      "-1:0:root:::x",                            // type with a sign
      "1:0:root::x",                              // a field missing
      "",
  };
  for (const char* line : bad) {
    FileAclRule r{};
    // Each line must be refused as a whole with -1.
    EXPECT_EQ(acl_parse_rule(line, &r), -1) << line;
  }
}

TEST(AclRuleLine, FormatOfParseGivesTheLineBack) {
  const char* lines[] = {
      "0:::/usr/bin/passwd::x\n",
      "1:0:root:::rwx\n",
      "2:3:Finance:/opt/app/*:192.168.1.20:omcdnrwx\n",
      "4:2:auditors:::r\n",
      "16:100:staff:/bin/sh:10.0.0.1:rwx\n",
      "0::::1.2.3.4:\n",
      "1:-1:gone:::w\n",  // an account that no longer exists keeps its name
      "65:7:alice:/a/b/c::n\n",
  };
  for (const char* line : lines) {
    std::string text(line);
    // The reader takes a line without its newline, while the writer appends one. The newline is
    // stripped before parsing, and the original line is then compared in full.
    text.pop_back();
    FileAclRule r{};
    ASSERT_EQ(acl_parse_rule(text.c_str(), &r), 0) << line;
    EXPECT_EQ(formatted(r), line);
  }
}

TEST(AclRuleLine, WriterRefusesWhatTheReaderWouldNotGiveBack) {
  FileAclRule base = parsed("1:0:root:/bin/sh::rwx");
  struct Case {
    const char* what;
    void (*edit)(FileAclRule&);
  } cases[] = {
      {"colon in name", [](FileAclRule& r) { std::strcpy(r.name, "ro:ot"); }},
      {"colon in program", [](FileAclRule& r) { std::strcpy(r.program, "/bin/a:b"); }},
      {"newline in program", [](FileAclRule& r) { std::strcpy(r.program, "/bin/a\nb"); }},
      {"newline in name", [](FileAclRule& r) { std::strcpy(r.name, "ro\not"); }},
      {"blank at the name's end", [](FileAclRule& r) { std::strcpy(r.name, "root "); }},
      {"relative program", [](FileAclRule& r) { std::strcpy(r.program, "bin/sh"); }},
      {"empty name", [](FileAclRule& r) { r.name[0] = '\0'; }},
      {"name on an any rule", [](FileAclRule& r) { r.type = 0; }},
      {"unknown class", [](FileAclRule& r) { r.type = 3; }},
      {"negative type", [](FileAclRule& r) { r.type = static_cast<int32_t>(0x80000001u); }},
      {"name without terminator", [](FileAclRule& r) { std::memset(r.name, 'a', sizeof r.name); }},
      {"program without terminator", [](FileAclRule& r) { std::memset(r.program, '/', sizeof r.program); }},
      {"broadcast address", [](FileAclRule& r) { r.addr = 0xffffffffu; }},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy of the valid base rule, so exactly one fault is present at a
    // time.
    FileAclRule r = base;
    c.edit(r);
    std::string out;
    // Cleared so the check below sees only the errno set by this call.
    errno = 0;
    EXPECT_EQ(acl_format_rule(r, &out), -1) << c.what;
    EXPECT_EQ(errno, lerr::kRuleEntryInvalid) << c.what;
  }
  // The longest program the reader takes is written.
  FileAclRule r = base;
  // "/" plus 1022 'p' is 1023 characters. The round trip checks that the writer accepts it and
  // that the reader returns it unchanged.
  std::string longest = "/" + std::string(1022, 'p');
  std::strcpy(r.program, longest.c_str());
  FileAclRule back{};
  ASSERT_EQ(acl_parse_rule(formatted(r).c_str(), &back), 0);
  EXPECT_STREQ(back.program, longest.c_str());
}

TEST(AclRuleLine, RulesReadThroughTheLineReader) {
  // The stream mixes comments, a blank line, surrounding blanks and a CRLF ending.
  // acl_read_subject skips the first two, trims the rest and returns -1 once the stream is spent.
  TextStream s("# rules\n\n  1:0:root:::rwx  \r\n# more\n0:::/bin/ls::x\n");
  FileAclRule r{};
  ASSERT_EQ(acl_read_subject(s.f, &r), 0);
  EXPECT_STREQ(r.name, "root");
  ASSERT_EQ(acl_read_subject(s.f, &r), 0);
  EXPECT_STREQ(r.program, "/bin/ls");
  EXPECT_EQ(acl_read_subject(s.f, &r), -1);  // end of stream
}

TEST(PermLetters, Table) {
  struct {
    const char* text;
    int mask;
  } cases[] = {{"", 0},   {"x", 1},     {"xx", 1},  {"w", 2},        {"r", 4},    {"n", 8},
               {"d", 16}, {"c", 32},    {"m", 64},  {"o", 128},      {"xwr", 7},  {"omcdnrwx", 255},
               {"R", -1}, {"rw x", -1}, {"a", -1},  {"rwx\n", -1}};
  // The masks are x=1, w=2, r=4, n=8, d=16, c=32, m=64 and o=128. A repeated letter is harmless,
  // while uppercase, a blank, an unknown letter or a newline gives -1.
  for (const auto& c : cases) EXPECT_EQ(parse_perm_letters(c.text), c.mask) << c.text;

  struct {
    int mask;
    const char* text;
  } out[] = {{0, ""}, {7, "rwx"}, {255, "omcdnrwx"}, {0x11, "dx"}, {0x80, "o"}, {0x100, ""}};
  // The writer emits letters from o down to x. Bits above 255 are dropped, so 0x100 gives "" and
  // 0x11 (16+1) gives "dx".
  for (const auto& c : out) EXPECT_EQ(format_perm_letters(c.mask), c.text) << c.mask;
  // Every 8-bit mask survives format then parse.
  for (int m = 0; m < 256; ++m) EXPECT_EQ(parse_perm_letters(format_perm_letters(m).c_str()), m);
}

TEST(KillSignals, ParseTable) {
  struct {
    const char* text;
    int result;
    uint32_t mask;
  } cases[] = {
      {"HUP:KILL", 0, 0x03},
      {"HUP:TERM", 0, 0x05},
      {"ALL", 0, 0x8000007F},
      {"HUP:ALL", 0, 0x8000007F},
      {" STOP : CONT ", 0, 0x18},
      {"USR1:USR2:ETC", 0, 0x80000060},
      {"HUP:", -1, 0},
      {":HUP", -1, 0},
      {"hup", -1, 0},
      {"INT", -1, 0},
      {"", -1, 0},
  };
  // From the table, HUP=0x01, KILL=0x02, TERM=0x04, STOP=0x08, CONT=0x10, USR1=0x20, USR2=0x40 and
  // ETC=0x80000000, and ALL sets all of them. Empty segments, lowercase and unlisted names such as
  // INT are refused.
  for (const auto& c : cases) {
    uint32_t mask = 0;
    EXPECT_EQ(kacl_parse_signals(c.text, &mask), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(mask, c.mask) << c.text;
    }
  }
  uint32_t mask = 0;
  errno = 0;
  // A null text is refused with EINVAL rather than read.
  EXPECT_EQ(kacl_parse_signals(nullptr, &mask), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(KillSignals, FormatTableAndRoundTrip) {
  struct {
    uint32_t mask;
    const char* text;
  } cases[] = {{0x8000007F, "ALL"}, {0x80000001, "HUP:ETC"}, {0, ""}, {0x05, "HUP:TERM"},
               {0x7F, "HUP:KILL:TERM:STOP:CONT:USR1:USR2"}};
  // Names come out in bit order joined by ':', the full mask collapses to "ALL", and mask 0 writes
  // an empty string.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(kacl_format_signals(c.mask, &out), 0);
    EXPECT_EQ(out, c.text);
  }
  errno = 0;
  EXPECT_EQ(kacl_format_signals(1, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  // The loop covers all 127 non-zero low masks, each with and without ETC, for 254 round trips. It
  // starts at 1 because an empty text does not parse.
  for (uint32_t low = 1; low < 0x80; ++low) {
    for (uint32_t etc : {0u, 0x80000000u}) {
      std::string text;
      kacl_format_signals(low | etc, &text);
      uint32_t back = 0;
      ASSERT_EQ(kacl_parse_signals(text.c_str(), &back), 0) << text;
      EXPECT_EQ(back, low | etc);
    }
  }
  // The table ends with its end row.
  auto table = kill_signal_table();
  // Nine rows means eight named rows before the end row, which is marked by mask -1.
  ASSERT_EQ(table.size(), 9u);
  EXPECT_EQ(table.back().mask, -1);
  EXPECT_STREQ(table[1].name, "KILL");
  EXPECT_EQ(table[1].signo, 9);
}

TEST(PathPattern, Table) {
  struct {
    const char* path;
    int valid;
  } cases[] = {
      {"/usr/bin/*", 1},   {"/usr/bin/*.sh", 1}, {"/home/ab*", 1},   {"/etc/passwd", 1}, {"/", 1},
      {"/*", 1},           {"/usr/*/bin", 0},    {"/usr/bin/a*b", 0}, {"/usr/bin/*a*", 0}, {"/usr/bin/", 0},
      {"usr/bin", 0},      {"/a/", 0},           {"*", 0},           {"", 0},
  };
  // Patterns must be absolute. A '*' is accepted only in the last component, as in "*.sh" or
  // "ab*", and a trailing slash is refused except on "/".
  for (const auto& c : cases) EXPECT_EQ(acl_path_pattern_valid(c.path), c.valid) << c.path;
  EXPECT_EQ(acl_path_pattern_valid(nullptr), 0);

  struct {
    const char* path;
    int wild;
  } wild[] = {{"/usr/bin/*", 1}, {"/usr/*/bin", 0}, {"/a/b*c", 1}, {"", 0}, {"*", 1}, {"/etc/passwd", 0}};
  for (const auto& c : wild) EXPECT_EQ(path_has_wildcard(c.path), c.wild) << c.path;
}

TEST(PolicyLines, ReaderSkipsBlankAndCommentLines) {
  TextStream s("\n# c\n   \n\t[ACL]  \r\n  # indented comment\nx\r\r\n");
  char buf[kPolicyLineSize];
  // The reader skips empty lines, blank-only lines and lines whose first non-blank is '#'. It also
  // strips surrounding blanks, tabs and CRs, so "x\r\r" comes back as "x".
  ASSERT_NE(read_config_line(buf, sizeof buf, s.f), nullptr);
  EXPECT_STREQ(buf, "[ACL]");
  ASSERT_NE(read_config_line(buf, sizeof buf, s.f), nullptr);
  EXPECT_STREQ(buf, "x");
  EXPECT_EQ(read_config_line(buf, sizeof buf, s.f), nullptr);

  // A line longer than the buffer is read as several.
  TextStream l(std::string(10, 'a') + "\n");
  // Ten 'a's read into six bytes come back as two pieces of five. The leftover newline is then an
  // empty line and is skipped, so the third read hits end of stream.
  char small[6];
  ASSERT_NE(read_config_line(small, sizeof small, l.f), nullptr);
  EXPECT_STREQ(small, "aaaaa");
  ASSERT_NE(read_config_line(small, sizeof small, l.f), nullptr);
  EXPECT_STREQ(small, "aaaaa");
  EXPECT_EQ(read_config_line(small, sizeof small, l.f), nullptr);
}

TEST(PolicyLines, TextThatFitsALine) {
  struct {
    const char* text;
    int ok;
  } cases[] = {{"/bin/sh", 1}, {"httpd", 1}, {"", 0}, {"#x", 0}, {" x", 0}, {"x ", 0}, {"a\nb", 0}, {"a\rb", 0},
               {"a b", 1}};
  // Accepted text is non-empty, does not start with '#', has no blank at either end and contains
  // no CR or LF. Inner blanks are allowed.
  for (const auto& c : cases) EXPECT_EQ(policy_line_text_ok(c.text, 1023), c.ok) << c.text;
  // The second argument bounds the length, so four characters against a limit of 3 are refused.
  EXPECT_EQ(policy_line_text_ok("abcd", 3), 0);
}

TEST(HeaderChecks, Table) {
  FileAclEntry h{};
  std::strcpy(h.path, "/data/x");
  h.rule_count = 1;
  // A zero-initialised header with an absolute path and one rule is the valid base, and each case
  // below breaks a single field.
  EXPECT_EQ(facl_header_valid(h), 1);
  struct {
    const char* what;
    void (*edit)(FileAclEntry&);
  } facl[] = {
      {"relative", [](FileAclEntry& e) { std::strcpy(e.path, "data"); }},
      {"no rules", [](FileAclEntry& e) { e.rule_count = 0; }},
      {"33 rules", [](FileAclEntry& e) { e.rule_count = 33; }},
      {"mode 3", [](FileAclEntry& e) { e.mode = 3; }},
      {"flag 2", [](FileAclEntry& e) { e.flag = 2; }},
      {"group 513", [](FileAclEntry& e) { e.pgroup = 513; }},
      {"newline", [](FileAclEntry& e) { std::strcpy(e.path, "/a\nb"); }},
      {"no terminator", [](FileAclEntry& e) { std::memset(e.path, '/', sizeof e.path); }},
  };
  for (const auto& c : facl) {
    FileAclEntry e = h;
    c.edit(e);
    // Of rule counts, only 0 and 33 are tried; both are refused. A path filling its whole array
    // with no terminator is refused too.
    EXPECT_EQ(facl_header_valid(e), 0) << c.what;
  }

  FileGroupEntry g{};
  std::strcpy(g.name, "web");
  // A zeroed group header with a non-empty name is valid. The name may not be empty or start with
  // '#'.
  EXPECT_EQ(fgroup_header_valid(g), 1);
  struct {
    const char* what;
    void (*edit)(FileGroupEntry&);
  } fg[] = {
      {"id 513", [](FileGroupEntry& e) { e.id = 513; }},
      {"empty name", [](FileGroupEntry& e) { e.name[0] = '\0'; }},
      {"comment name", [](FileGroupEntry& e) { std::strcpy(e.name, "#web"); }},
      {"33 rules", [](FileGroupEntry& e) { e.rule_count = 33; }},
      {"1025 members", [](FileGroupEntry& e) { e.member_count = 1025; }},
      {"negative members", [](FileGroupEntry& e) { e.member_count = -1; }},
      {"mode 3", [](FileGroupEntry& e) { e.mode = 3; }},
      {"group 513", [](FileGroupEntry& e) { e.pgroup = 513; }},
  };
  for (const auto& c : fg) {
    FileGroupEntry e = g;
    c.edit(e);
    EXPECT_EQ(fgroup_header_valid(e), 0) << c.what;
  }

  FileGroupMember m{};
  std::strcpy(m.path, "/tmp/");
  // A "/tmp/" path with a trailing slash is valid here.
  EXPECT_EQ(fgroup_member_valid(m), 1);  // the pattern rule is separate
  m.auto_trace = 2;
  EXPECT_EQ(fgroup_member_valid(m), 0);
  // auto_trace is restored so that only the relative path can cause the next refusal.
  m.auto_trace = 1;
  std::strcpy(m.path, "tmp");
  EXPECT_EQ(fgroup_member_valid(m), 0);
}

TEST(NameResolution, UserAndGroupRulesTakeTheCurrentIds) {
  test::FixtureRoot fx;
  // The fixture provides alice as 1500 and staff as 2500 for the lookups below.
  fx.activate();
  fx.add_account("alice", 1500, 1500, "");
  fx.add_group("staff", 2500);
  std::vector<FileAclRule> rules = {parsed("1:0:alice:::r"), parsed("16:100:staff:/bin/sh:10.0.0.1:xwr"),
                                    parsed("2:100:staff:::r"), parsed("0::::1.2.3.4:x"),
                                    parsed("1:7:nobody-here:::r")};
  // The call still returns -1 even though it goes on past the unknown name. alice gets 1500, and
  // the unknown user's id becomes -1.
  EXPECT_EQ(acl_resolve_uids(rules.data(), 5), -1);  // one name is unknown
  // Only the type-16 rule takes the group's current id. The type-2 rule keeps 100 and the
  // any-subject rule keeps 0.
  EXPECT_EQ(acl_resolve_gids(rules.data(), 5), 0);
  EXPECT_EQ(rules[0].id, 1500);
  EXPECT_EQ(rules[1].id, 2500);
  EXPECT_EQ(rules[2].id, 100);  // categories keep their ids
  EXPECT_EQ(rules[3].id, 0);
  EXPECT_EQ(rules[4].id, -1);
  EXPECT_EQ(formatted(rules[1]), "16:2500:staff:/bin/sh:10.0.0.1:rwx\n");
  // An unresolved rule keeps its name and writes -1 as its id.
  EXPECT_EQ(formatted(rules[4]), "1:-1:nobody-here:::r\n");

  EXPECT_EQ(uid_has_name(1500, "alice"), 1);
  EXPECT_EQ(uid_has_name(1500, "bob"), 0);
  EXPECT_EQ(gid_has_name(2500, "staff"), 1);
  EXPECT_EQ(gid_has_name(2501, "staff"), 0);
  errno = 0;
  // A null rule array with a count of 1, and a negative count, are both refused.
  EXPECT_EQ(acl_resolve_uids(nullptr, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(acl_resolve_gids(rules.data(), -1), -1);
}

TEST(SetidFiles, WalksTheTreeWithoutFollowingLinks) {
  test::FixtureRoot fx;
  const std::string top = fx.base() + "/walk";
  ::mkdir(top.c_str(), 0755);
  ::mkdir((top + "/sub").c_str(), 0755);
  test::write_file(top + "/plain", "x", 0755);
  test::write_file(top + "/suid", "x", 04755);
  test::write_file(top + "/sub/sgid", "x", 02755);
  ::chmod((top + "/suid").c_str(), 04755);
  ::chmod((top + "/sub/sgid").c_str(), 02755);
  ASSERT_EQ(::symlink((top + "/sub").c_str(), (top + "/link").c_str()), 0);

  char* buf = nullptr;
  size_t len = 0;
  // open_memstream gathers the listing in memory. buf and len are valid only after fclose, and buf
  // must then be freed.
  std::FILE* out = open_memstream(&buf, &len);
  // The trailing slash on the start path must not produce "//" in the listing.
  ASSERT_EQ(find_setid_files((top + "/").c_str(), out), 0);
  std::fclose(out);
  std::string text(buf, len);
  free(buf);
  EXPECT_NE(text.find(top + "/suid\n"), std::string::npos) << text;
  EXPECT_NE(text.find(top + "/sub/sgid\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("plain"), std::string::npos);
  // The symlink to sub is not followed, so nothing is listed under "/link/".
  EXPECT_EQ(text.find("/link/"), std::string::npos);
  EXPECT_EQ(text.find("//"), std::string::npos);
  // A start directory that does not exist gives -1.
  EXPECT_EQ(find_setid_files((top + "/missing").c_str(), stdout), -1);
}

// A user swaps its directory for a link to a directory outside once the walk
// has read the directory that holds it: nothing outside is listed.
TEST(SetidFiles, AUserSwapDuringTheWalkListsNothingOutside) {
  // Without the test seams the walk cannot be stopped, so the test fails here rather than
  // skipping.
  ASSERT_TRUE(test_seams_built());
  test::FixtureRoot fx;
  const std::string top = fx.base() + "/walk", home = top + "/home", s = home + "/s", out = fx.base() + "/out";
  for (const std::string& d : {top, home, s, out}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  for (const std::string& f : {s + "/mine", out + "/outsider"}) test::write_file(f, "x", 0755);
  // The walk user owns home, s and s/mine, which lets that user rename s inside home.
  for (const std::string& p : {home, s, s + "/mine"}) ASSERT_EQ(::lchown(p.c_str(), test::kWalkUser, test::kWalkUser), 0);
  // Both files are set-id, so "outsider" would appear if the walk followed the swapped-in link.
  for (const std::string& f : {s + "/mine", out + "/outsider"}) ASSERT_EQ(::chmod(f.c_str(), 04755), 0);
  const std::string listed = fx.base() + "/listed";
  // The walker runs until it reaches the "find_setid_read" stop for home. The second lambda then
  // moves s to s.moved and puts a link to out in its place, acting as the walk user.
  const bool ran = test::swapped_at_stop(
      ("find_setid_read:" + home).c_str(),
      [&] {
        // The listing goes to a file that the test reads after the walker ends with _exit.
        std::FILE* f = std::fopen(listed.c_str(), "w");
        const int r = f != nullptr ? find_setid_files(top.c_str(), f) : -1;
        if (f != nullptr) std::fclose(f);
        ::_exit(r == 0 ? 0 : 1);
      },
      [&] { EXPECT_TRUE(test::user_swaps_for_link(test::kWalkUser, s, s + ".moved", out)); });
  ASSERT_TRUE(ran);
  std::ifstream in(listed);
  std::stringstream text;
  text << in.rdbuf();
  // Only the absence of "outsider" is checked, so listing s/mine or not listing it both pass.
  EXPECT_EQ(text.str().find("outsider"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace kv
