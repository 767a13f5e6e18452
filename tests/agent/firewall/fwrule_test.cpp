/*
 * Tests rule records in their two line forms. The file form spells action, direction, log, origin,
 * TCP flags and options as words, and the wire form writes the same fields as decimal numbers.
 * Parsers take unknown words or empty fields as defaults, refuse interface names that cannot be
 * interface names, and cut long ones to the field. The list parsers add whole lines at the back or
 * the front, the file read appends to the list, and the file write keeps a backup.
 */
#include "firewall/fwrule.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>

#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "fw_env.h"

namespace kv {
namespace {

using test::FwEnv;

// Expected values for every KVFWFileRule field, with text fields as plain strings, checked
// together by expect_rule.
struct Want {
  int action, direction, log, origin;
  const char *service, *source, *destination;
  int flags, options;
  const char* iface;
  int aux1, aux2;
};

void expect_rule(const KVFWFileRule& r, const Want& w, const std::string& why) {
  EXPECT_EQ(r.action, w.action) << why;
  EXPECT_EQ(r.direction, w.direction) << why;
  EXPECT_EQ(r.log, w.log) << why;
  EXPECT_EQ(r.origin, w.origin) << why;
  EXPECT_EQ(fw_text(r.service), w.service) << why;
  EXPECT_EQ(fw_text(r.source), w.source) << why;
  EXPECT_EQ(fw_text(r.destination), w.destination) << why;
  EXPECT_EQ(r.tcp_flags, w.flags) << why;
  EXPECT_EQ(r.options, w.options) << why;
  EXPECT_EQ(fw_text(r.iface), w.iface) << why;
  EXPECT_EQ(r.aux1, w.aux1) << why;
  EXPECT_EQ(r.aux2, w.aux2) << why;
}

TEST(FwRule, FileLineParseTable) {
  struct Case {
    const char* line;
    Want want;
  } cases[] = {
      {"reject|out|log|defined|web|lan|ANY|S/SA|frag|eth0|0|0|\n",
       {2, 2, 1, 0, "web", "lan", "ANY", 0x1202, 1, "eth0", 0, 0}},
      {"ACCEPT|\n", {1, 1, 0, 1, "", "", "", 0, 0, "", 0, 0}},
      {"ACCEPT|IN|NOLOG|USER|Korvandel|ANY|ANY|NONE|NONE||0|0|\n",
       {1, 1, 0, 1, "Korvandel", "ANY", "ANY", 0, 0, "", 0, 0}},
      {"DROP|SIDEWAYS|x|y|a|b|c||KEEPSTAT,NONEQUICK|ppp0.1|-5|77|\n",
       {1, 1, 0, 1, "a", "b", "c", 0, kOptKeepState | kOptNoneQuick, "ppp0.1", -5, 77}},
      {"ACCEPT|IN|NOLOG|USER|s|n|n|NONE|FRAG,FRAG|\n", {1, 1, 0, 1, "s", "n", "n", 0, kOptFrag, "", 0, 0}},
  };
  // Words are matched without case. Unknown words give action 1, direction 1, log 0 and origin 1,
  // and S/SA gives 0x1202. An empty flags field gives 0, a repeated option sets its bit once, and
  // fields missing after ACCEPT stay at their defaults with empty text.
  for (const Case& c : cases) {
    KVFWFileRule r;
    EXPECT_EQ(KVFWItemFromFileStr(c.line, &r), 1) << c.line;
    expect_rule(r, c.want, c.line);
  }
}

TEST(FwRule, OptionWordsTable) {
  struct Case {
    int options;
    const char* text;
    int back;  // what the text reads as
  } cases[] = {
      {0, "NONE", 0},
      {kOptKeepState | kOptNoneQuick, "KEEPSTAT,NONEQUICK", kOptKeepState | kOptNoneQuick},
      {kOptFrag | kOptReturnIcmp | kOptNoneQuick, "FRAG,return-icmp,NONEQUICK",
       kOptFrag | kOptReturnIcmp | kOptNoneQuick},
      {kOptReturnRst | kOptReturnIcmp, "return-rst", kOptReturnRst},
      {kOptReturnIcmpAsDest, "return-icmp-as-dest", kOptReturnIcmpAsDest},
      {0x100, "", 0},
  };
  // Text is checked both ways. When return-rst and return-icmp are both set, only return-rst is
  // written, so reading back loses the other bit. An option bit with no word writes empty text,
  // which reads as 0, while 0 writes NONE.
  for (const Case& c : cases) {
    EXPECT_EQ(fw_opt_to_text(c.options), c.text) << c.options;
    EXPECT_EQ(KVFWOptFromText(c.text), c.back) << c.text;
  }
  // Reading ignores case, repeats and unknown words.
  EXPECT_EQ(KVFWOptFromText("frag,FRAG,Frag"), kOptFrag);
  EXPECT_EQ(KVFWOptFromText("bogus,KEEPSTAT"), kOptKeepState);
}

TEST(FwRule, LinesRoundTripAndWireWritesZeroActionAsOne) {
  KVFWFileRule r{};
  r.action = 2;
  r.direction = 2;
  r.log = 1;
  r.origin = 0;
  fw_set_text(r.service, "web");
  fw_set_text(r.source, "lan");
  fw_set_text(r.destination, "ANY");
  r.tcp_flags = 0x1202;
  r.options = kOptFrag | kOptKeepState;
  fw_set_text(r.iface, "eth0");
  r.aux1 = 3;
  r.aux2 = -4;
  std::string file, wire;
  KVFWItemToFileStr(&r, file);
  KVFWItemToWire(&r, wire);
  // The file form writes upper-case words. The wire form shows the flags 0x1202 as 4610 and the
  // options as a decimal integer too.
  EXPECT_EQ(file, "REJECT|OUT|LOG|DEFINED|web|lan|ANY|S/SA|FRAG,KEEPSTAT|eth0|3|-4|\n");
  EXPECT_EQ(wire, "2|2|1|0|web|lan|ANY|4610|3|eth0|3|-4|\n");
  KVFWFileRule a, b;
  KVFWItemFromFileStr(file.c_str(), &a);
  KVFWItemFromWire(wire.c_str(), &b);
  // A byte comparison over the whole record means both parsers must zero every unused byte, as r{}
  // does.
  EXPECT_EQ(std::memcmp(&a, &r, sizeof r), 0);
  EXPECT_EQ(std::memcmp(&b, &r, sizeof r), 0);

  // An action and direction of 0 read from the wire are written back as 1.
  KVFWItemFromWire("0|0|0|0|s|n|n|0|0||0|0|\n", &a);
  KVFWItemToWire(&a, wire);
  EXPECT_EQ(wire, "1|1|0|0|s|n|n|0|0||0|0|\n");
  KVFWItemFromWire("||||s|n|n|\n", &a);
  EXPECT_EQ(a.action, 1);
  EXPECT_EQ(a.origin, 1);  // an empty field keeps the default
  EXPECT_EQ(KVFWItemToWire(nullptr, wire), 0);
}

TEST(FwRule, InterfaceNamesThatCannotBeInterfacesAreRefused) {
  // The field holds 30 characters; iptables refuses a name over 15 when the
  // rule is applied, and the rule is kept until then.
  const std::string ok[] = {"", "eth0", "br-lan.10", "ppp+", "a_b", std::string(15, 'i'), std::string(16, 'i'),
                            std::string(30, 'i')};
  const std::string bad[] = {"eth0 -j ACCEPT", "eth0;reboot", "$(x)", "e\tth"};
  // Names up to the 30-character field pass, with dots, dashes, plus and underscore allowed.
  for (const auto& name : ok) {
    KVFWFileRule r;
    EXPECT_EQ(KVFWItemFromWire(("1|1|0|1|s|n|n|0|0|" + name + "|0|0|\n").c_str(), &r), 1) << name;
    EXPECT_EQ(fw_text(r.iface), name);
  }
  // A name with a space, semicolon, dollar, parentheses or tab fails the wire, file and list
  // parses alike. The refused parse leaves the interface empty.
  for (const auto& name : bad) {
    KVFWFileRule r;
    EXPECT_EQ(KVFWItemFromWire(("1|1|0|1|s|n|n|0|0|" + name + "|0|0|\n").c_str(), &r), 0) << name;
    EXPECT_EQ(fw_text(r.iface), "");
    EXPECT_EQ(KVFWItemFromFileStr(("ACCEPT|IN|NOLOG|USER|s|n|n|NONE|NONE|" + name + "|0|0|\n").c_str(), &r), 0);
    KVFWList l;
    KVFWRuleListInit(&l);
    FwListGuard g(l);
    EXPECT_EQ(KVFWInfoFromWire(&l, ("1|1|0|1|s|n|n|0|0|" + name + "|0|0|\n").c_str(), 1), 0) << name;
  }
}

TEST(FwRule, AnInterfaceOfFortyCharactersIsStoredAsItsFirstThirty) {
  KVFWFileRule r;
  const std::string forty = std::string(30, 'a') + std::string(10, 'b');
  // An over-long name in the file form is cut to the field's 30 characters, and the parse still
  // returns 1.
  EXPECT_EQ(KVFWItemFromFileStr(("ACCEPT|IN|NOLOG|USER|s|n|n|NONE|NONE|" + forty + "|0|0|\n").c_str(), &r), 1);
  EXPECT_EQ(fw_text(r.iface), std::string(30, 'a'));
}

TEST(FwRule, InfoFromWireKeepsWholeLinesInOrder) {
  KVFWList l;
  KVFWRuleListInit(&l);
  FwListGuard g(l);
  // A trailing line with no newline is dropped, so two rules are added. The last argument 1
  // appends, and 0 puts the new rule at the front.
  EXPECT_EQ(KVFWInfoFromWire(&l, "1|1|0|1|a|n|n|0|0||0|0|\n2|1|0|1|b|n|n|0|0||0|0|\n2|2|0|1|partial", 1), 1);
  EXPECT_EQ(KVFWInfoFromWire(&l, "1|2|0|1|front|n|n|0|0||0|0|\n", 0), 1);
  std::string out;
  KVFWInfoToWire(&l, out, false);
  EXPECT_EQ(out, "1|2|0|1|front|n|n|0|0||0|0|\n1|1|0|1|a|n|n|0|0||0|0|\n2|1|0|1|b|n|n|0|0||0|0|\n");
  KVFWInfoToWire(&l, out, true);
  EXPECT_EQ(l.count, 3);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
}

TEST(FwRule, FileReadAndWrite) {
  FwEnv env;
  KVFWList l;
  KVFWRuleListInit(&l);
  FwListGuard g(l);
  // With no rule file, both the read and the write return -1, and the log reports the missing
  // file.
  EXPECT_EQ(KVFWInfoGetFromFile(&l), -1);
  EXPECT_EQ(KVFWInfoSetToFile(&l), -1);  // the writer never creates the file
  EXPECT_FALSE(env.exists(kKvfwRuleFile));
  EXPECT_NE(env.fx().read_syslog().find("is not exist."), std::string::npos);

  const std::string two =
      "ACCEPT|IN|NOLOG|USER|Korvandel|ANY|ANY|NONE|NONE||0|0|\nREJECT|OUT|LOG|DEFINED|web|lan|ANY|S/SA|FRAG|eth0|1|2|\n";
  env.put(kKvfwRuleFile, two + "abc\n");
  // The invalid abc line is skipped, and each read returns the two rules it added.
  EXPECT_EQ(KVFWInfoGet(&l), 2);
  EXPECT_EQ(KVFWInfoGet(&l), 2);  // appends: the list is not emptied
  EXPECT_EQ(l.count, 4);
  // The write returns the number of rules written and keeps the previous contents in .BAK.
  EXPECT_EQ(KVFWInfoSetToFile(&l), 4);
  EXPECT_EQ(env.get(kKvfwRuleFile), two + two);
  EXPECT_EQ(env.get(std::string(kKvfwRuleFile) + ".BAK"), two + "abc\n");

  KVFWListClear(&l);
  // An empty list still writes: the file is emptied with mode 0644, the write returns 0, and the
  // backup holds the four rules.
  EXPECT_EQ(KVFWInfoSetToFile(&l), 0);
  EXPECT_EQ(env.get(kKvfwRuleFile), "");
  EXPECT_EQ(env.get(std::string(kKvfwRuleFile) + ".BAK"), two + two);
  EXPECT_EQ(env.mode(kKvfwRuleFile), 0644);
}

}  // namespace
}  // namespace kv
