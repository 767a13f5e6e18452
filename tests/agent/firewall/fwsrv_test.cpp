/*
 * These tests cover service records. A record is built by `srv()` and turned into a file line,
 * which names port operators as words, or a wire line, which gives them as numbers. Each line
 * parses back into the same bytes. Lists are filled from wire text and checked for port ranges.
 * The service file is read, written in place with a `.BAK` copy of the previous content, seeded
 * with defaults, and extended with services used by kernel rules under automatic names. The last
 * test runs two forked writers against the service and rule files and checks that every read sees
 * one whole version.
 */
#include "firewall/fwsrv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "firewall/fwrule.h"
#include "fw_env.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::FwEnv;

// Fields the caller does not pass stay zero, so a table case spells out only what the parser must
// store, and `memcmp` can compare whole records.
KVFWSrv srv(const std::string& name, uint16_t proto, int sop = 0, uint16_t s1 = 0, uint16_t s2 = 0, int dop = 0,
            uint16_t d1 = 0, uint16_t d2 = 0) {
  KVFWSrv s{};
  fw_set_text(s.name, name);
  s.proto = proto;
  s.sport_op = sop;
  s.sport1 = s1;
  s.sport2 = s2;
  s.dport_op = dop;
  s.dport1 = d1;
  s.dport2 = d2;
  return s;
}

// The expected file content for `v`: each record's file line in list order, with `line` reused for
// every record.
std::string list_file_text(const std::vector<KVFWSrv>& v) {
  std::string out, line;
  for (const auto& s : v) {
    KVFWSrvToFileStr(&s, line);
    out += line;
  }
  return out;
}

// Every case must parse with result 1, the empty line included, which yields an all-zero record.
// The third case shows that the operator word is matched without regard to case ("range" gives
// `kPortRange`). The fourth case keeps the low 16 bits of each number: 65542 − 65536 = 6 and 70000
// − 65536 = 4464. An unknown operator word ("bogus") becomes 0.
TEST(FwSrv, FileLineParseTable) {
  struct Case {
    const char* line;
    KVFWSrv want;
  } cases[] = {
      {"web|6|\n", srv("web", 6)},
      {"x|6|0|0|0|range|0|0|EQ|0|\n", srv("x", 6, kPortRange, 0, 0, kPortEq)},
      {"dns|17|0|1024|65535|RANGE|53|0|EQ|0|\n", srv("dns", 17, kPortRange, 1024, 65535, kPortEq, 53)},
      {"big|65542|0|70000|0|bogus|1|2|LE|4610|\n", srv("big", 6, 0, 4464, 0, kPortLe, 1, 2)},  // low 16 bits
      {"", srv("", 0)},
  };
  // `srv()` takes no TCP flags, so the fourth case's expected 4610 (0x1202) is set here after the
  // table is built.
  cases[3].want.tcp_flags = 4610;
  for (const Case& c : cases) {
    KVFWSrv got;
    EXPECT_EQ(KVFWSrvFromFileStr(c.line, &got), 1);
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << c.line;
  }
  KVFWSrv got;
  // A 60-character name is cut to 50 characters.
  const std::string sixty(60, 'a');
  KVFWSrvFromFileStr((sixty + "|6|\n").c_str(), &got);
  EXPECT_EQ(fw_text(got.name), std::string(50, 'a'));
  // A null line still resets the record, so the name left by the previous parse is gone.
  KVFWSrvFromFileStr(nullptr, &got);
  EXPECT_EQ(fw_text(got.name), "");
}

// A service with every field set must come back byte for byte from both its file form and its wire
// form.
TEST(FwSrv, LineFormsRoundTrip) {
  KVFWSrv s = srv("Korvandel", 6, kPortRange, 1024, 65535, kPortEq, 5002);
  s.aux = 7;
  s.tcp_flags = 0x1202;
  std::string file, wire;
  KVFWSrvToFileStr(&s, file);
  KVFWSrvToWire(&s, wire);
  // File form: RANGE and EQ as words, and `tcp_flags` 0x1202 printed as decimal 4610.
  EXPECT_EQ(file, "Korvandel|6|7|1024|65535|RANGE|5002|0|EQ|4610|\n");
  // Wire form: the same fields, with the operators as their numbers (RANGE 32, EQ 1).
  EXPECT_EQ(wire, "Korvandel|6|7|1024|65535|32|5002|0|1|4610|\n");
  KVFWSrv a, b;
  KVFWSrvFromFileStr(file.c_str(), &a);
  KVFWSrvFromWire(wire.c_str(), &b);
  EXPECT_EQ(std::memcmp(&a, &s, sizeof s), 0);
  EXPECT_EQ(std::memcmp(&b, &s, sizeof s), 0);
  KVFWSrv any = srv("TCP_ANY", 6);
  KVFWSrvToFileStr(&any, file);
  // Zero operators are written as NONE in the file form.
  EXPECT_EQ(file, "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\n");
  // A null record yields 0 rather than a line.
  EXPECT_EQ(KVFWSrvToFileStr(nullptr, file), 0);
}

// A last argument of 1 appends the parsed records and 0 prepends them. Only whole lines count:
// "x\n" is too short and "c|1|" has no newline, so both are dropped while the call still returns
// 1.
TEST(FwSrv, ListFromWireAppendsOrPrependsWholeLines) {
  KVFWList l;
  KVFWSrvListInit(&l);
  FwListGuard g(l);
  const std::string text = "a|6|\nb|17|\nx\nc|1|";  // "x\n" is too short, "c" has no newline
  EXPECT_EQ(KVFWSrvListFromWire(&l, text.c_str(), 1), 1);
  EXPECT_EQ(KVFWSrvListFromWire(&l, "z|0|\n", 0), 1);
  std::string out;
  KVFWSrvListToWire(&l, out, false);
  // "z" comes first because it was prepended. Fields its short line omits are written back as
  // zeros.
  EXPECT_EQ(out, "z|0|0|0|0|0|0|0|0|0|\na|6|0|0|0|0|0|0|0|0|\nb|17|0|0|0|0|0|0|0|0|\n");
}

// A RANGE whose first port exceeds its second fails, and the message names the offending pair.
// With both ranges bad, the destination's pair (7, 6) is the one reported. An equal pair passes,
// and LT ports are not compared at all (500 > 1 is fine).
TEST(FwSrv, CheckValueTable) {
  struct Case {
    KVFWSrv s;
    int ok;
    const char* msg;
  } cases[] = {
      {srv("d", 6, 0, 0, 0, kPortRange, 2000, 1000), 0, "Port Value Error : port1(2000)\tport2(1000)"},
      {srv("s", 6, kPortRange, 90, 80), 0, "Port Value Error : port1(90)\tport2(80)"},
      {srv("both", 6, kPortRange, 9, 8, kPortRange, 7, 6), 0, "Port Value Error : port1(7)\tport2(6)"},
      {srv("eq", 6, 0, 0, 0, kPortRange, 80, 80), 1, ""},
      {srv("lt", 6, kPortLt, 500, 1, kPortLt, 9, 1), 1, ""},
  };
  FwEnv env;
  for (const Case& c : cases) {
    // The message starts as "stale" so that a passing check is seen to reset it to empty.
    std::string msg = "stale";
    EXPECT_EQ(KVFWSrvCheckValue(&c.s, msg), c.ok) << c.s.name;
    EXPECT_EQ(msg, c.msg) << c.s.name;
  }
}

// With no file, the read returns −1. Afterwards, lines under five characters ("ab\n", "\n",
// "abc\n") are skipped. "abcd\n" is kept as a service with no protocol, giving three records in
// file order with "dns" last. A "File checking error" line also appears in syslog.
TEST(FwSrv, ReaderSkipsShortLinesAndFailsOnMissingFile) {
  FwEnv env;
  KVFWList l;
  KVFWSrvListInit(&l);
  FwListGuard g(l);
  EXPECT_EQ(KVFWSrvRead(&l), -1);
  env.put(kKvfwSrvFile, "web|6|\nab\n\nabc\nabcd\ndns|17|0|0|0|NONE|53|0|EQ|0|\n");
  EXPECT_EQ(KVFWSrvRead(&l), 3);  // "abcd\n" is 5 characters: a service with no protocol
  EXPECT_EQ(l.count, 3);
  EXPECT_EQ(fw_text(fw_elem<KVFWSrv>(l.tail)->name), "dns");
  EXPECT_NE(env.fx().read_syslog().find("File checking error"), std::string::npos);
}

// 300 services make the file longer than 8192 bytes. The write must store them in list order, keep
// the previous content as `.BAK`, and leave only the file, its backup and the two lock files in
// the directory.
TEST(FwSrv, WriteReplacesInOrderKeepsBackupAndLeavesNoTemporary) {
  FwEnv env;
  env.put(kKvfwSrvFile, "old|6|\n");
  KVFWList l;
  KVFWSrvListInit(&l);
  FwListGuard g(l);
  std::vector<KVFWSrv> v;
  for (int i = 0; i < 300; ++i) v.push_back(srv("service_number_" + std::to_string(i), 6, 0, 0, 0, kPortEq,
                                                 static_cast<uint16_t>(i)));
  for (const auto& s : v) KVFWListAppend(&l, &s, sizeof s, 0);
  // With the umask cleared, the 0644 checked below comes from the writer itself, not from the
  // process mask.
  const mode_t old_mask = ::umask(0);
  const int r = KVFWSrvWrite(&l);
  ::umask(old_mask);
  ASSERT_EQ(r, 1);
  const std::string text = env.get(kKvfwSrvFile);
  EXPECT_GT(text.size(), 8192u);
  EXPECT_EQ(text, list_file_text(v));
  EXPECT_EQ(env.get(std::string(kKvfwSrvFile) + ".BAK"), "old|6|\n");
  EXPECT_EQ(env.mode(kKvfwSrvFile), 0644);
  // The files lock's own file, which every writer takes, and its readers'
  // turn file, which writers make.
  EXPECT_EQ(env.entries(), (std::set<std::string>{kKvfwSrvFile, std::string(kKvfwSrvFile) + ".BAK", ".KVFW_lock",
                                                  ".KVFW_lock_read"}));

  // Writing an empty list empties the file, and the 300-service text moves into the backup.
  KVFWListClear(&l);
  ASSERT_EQ(KVFWSrvWrite(&l), 1);
  EXPECT_EQ(env.get(kKvfwSrvFile), "");
  EXPECT_EQ(env.get(std::string(kKvfwSrvFile) + ".BAK"), text);
}

// The write fails with 0 when the service file does not exist, and it creates nothing, not even
// lock files.
TEST(FwSrv, WriterNeverCreatesTheFile) {
  FwEnv env;
  KVFWList l;
  KVFWSrvListInit(&l);
  FwListGuard g(l);
  const KVFWSrv s = srv("a", 6);
  KVFWListAppend(&l, &s, sizeof s, 0);
  EXPECT_EQ(KVFWSrvWrite(&l), 0);
  EXPECT_TRUE(env.entries().empty());
}

// Defaults are written only into a file that exists and is empty. A missing file stays missing,
// and a non-empty file stays untouched; both calls return 0. The third default takes its
// destination port from `agent_config().port` (6123 here).
TEST(FwSrv, MakeDefWritesDefaultsOnlyIntoAnEmptyFile) {
  FwEnv env;
  agent_config().port = 6123;
  EXPECT_EQ(KVFWSrvMakeDef(), 0);
  EXPECT_FALSE(env.exists(kKvfwSrvFile));
  env.put(kKvfwSrvFile);
  EXPECT_EQ(KVFWSrvMakeDef(), 1);
  const std::string defaults =
      "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nUDP_ANY|17|0|0|0|NONE|0|0|NONE|0|\nKorvandel|6|0|0|0|NONE|6123|0|EQ|0|\n";
  EXPECT_EQ(env.get(kKvfwSrvFile), defaults);
  env.put(kKvfwSrvFile, "mine|6|\n");
  EXPECT_EQ(KVFWSrvMakeDef(), 0);
  EXPECT_EQ(env.get(kKvfwSrvFile), "mine|6|\n");
}

// A service without a name gets one of the form S<source>_D<dest>_<protocol>. ANY stands for no
// operator, a:b for a range, a leading ! for a negated range, and < or > for LT or GT. Protocols
// 6, 17 and 1 become TCP, UDP and ICMP; any other number becomes P<number>. A name already present
// is kept, with the protocol appended.
TEST(FwSrv, AutomaticNamesTable) {
  struct Case {
    KVFWSrv s;
    const char* name;
  } cases[] = {
      {srv("", 6, 0, 0, 0, kPortEq, 22), "SANY_D22_TCP"},
      {srv("", 17, kPortRange, 1024, 65535, kPortEq, 53), "S1024:65535_D53_UDP"},
      {srv("", 1, kPortEq, 7, 0, kPortNone), "S7_DANY_ICMP"},
      {srv("", 6, kPortLt, 100, 0, kPortGt, 200), "S<100_D>200_TCP"},
      {srv("", 47, kPortNone, 0, 0, kPortRange, 5, 9), "SANY_D5:9_P47"},
      {srv("carried", 6, kPortGe, 5, 0, kPortLe, 9), "carried_TCP"},
      // Negated ranges, as live rules are read: each its own name.
      {srv("", 6, kPortNone, 0, 0, kPortNoRange, 20, 21), "SANY_D!20:21_TCP"},
      {srv("", 6, kPortNone, 0, 0, kPortNoRange, 22, 22), "SANY_D!22:22_TCP"},
      {srv("", 17, kPortNoRange, 53, 53, kPortNone), "S!53:53_DANY_UDP"},
  };
  for (const Case& c : cases) EXPECT_EQ(fw_srv_auto_name(c.s), c.name);
  KVFWSrv longname = srv(std::string(50, 'n'), 99, kPortLe, 0, 0, kPortEq, 1);
  // A 50-character name with protocol 99 still yields exactly 50 characters, so the suffix never
  // lengthens it past that bound.
  EXPECT_EQ(fw_srv_auto_name(longname).size(), 50u);
}

// One file line is added per distinct set of service values in the kernel rules, compared without
// the name. The two port-53 rules add one line, and the TCP_ANY values add none. A second call
// changes nothing, and once the file is gone the call returns 0.
TEST(FwSrv, AddUsedNamesEachServiceValueOnce) {
  FwEnv env;
  env.put(kKvfwSrvFile, "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\n");
  KVFWList krn;
  KVFWKrnListInit(&krn);
  FwListGuard g(krn);
  KVFWKrnRule r{};
  r.service = srv("", 17, 0, 0, 0, kPortEq, 53);
  KVFWListAppend(&krn, &r, sizeof r, 0);
  fw_set_text(r.service.name, "other name, same values");
  KVFWListAppend(&krn, &r, sizeof r, 0);
  r.service = srv("", 6);  // equals TCP_ANY
  KVFWListAppend(&krn, &r, sizeof r, 0);
  EXPECT_EQ(KVFWSrvAddUsed(&krn), 1);
  EXPECT_EQ(env.get(kKvfwSrvFile), "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nSANY_D53_UDP|17|0|0|0|NONE|53|0|EQ|0|\n");
  EXPECT_EQ(KVFWSrvAddUsed(&krn), 1);
  EXPECT_EQ(env.get(kKvfwSrvFile), "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nSANY_D53_UDP|17|0|0|0|NONE|53|0|EQ|0|\n");
  ::unlink(env.conf(kKvfwSrvFile).c_str());
  EXPECT_EQ(KVFWSrvAddUsed(&krn), 0);
}

// Two sessions replace the service and the rule file at the same time: each
// file is always one whole version of its own content. The writers go in
// rounds, one write each, started together: neither waits for more than one
// write of the other, so none runs out of the lock's wait however loaded the
// machine, and the two writes of a round still overlap.
TEST(FwSrv, ConcurrentWritersNeverMixFiles) {
  // Both files start empty, and an empty read is accepted below as the state before any write.
  FwEnv env;
  env.put(kKvfwSrvFile);
  env.put(kKvfwRuleFile);
  const std::string srv_a = "a|6|0|0|0|NONE|0|0|NONE|0|\n", srv_b = "b|17|0|0|0|NONE|0|0|NONE|0|\n";
  const std::string rule_a = "ACCEPT|IN|NOLOG|USER|a|ANY|ANY|NONE|NONE||0|0|\n";
  const std::string rule_b = "REJECT|OUT|LOG|USER|b|ANY|ANY|NONE|NONE||0|0|\n";
  constexpr int kRounds = 50;
  // Each writer has its own go pipe, and both answer on the shared done pipe.
  int go[2][2], done[2];
  // Any pipe failure returns −1, which makes the OR non-zero.
  ASSERT_EQ(::pipe(go[0]) | ::pipe(go[1]) | ::pipe(done), 0);
  // One write per byte read from its go pipe; answers 0 (written) or its
  // failure code on the done pipe, and ends at the go pipe's end.
  auto writer = [&](bool services) {
    // The service writer reads `go[0]` and the rule writer reads `go[1]`.
    const int in = go[services ? 0 : 1][0];
    // The child closes every write end it does not use, and the other writer's go read end.
    // Otherwise its own read would never see end of file when the parent closes the go pipes.
    for (int fd : {go[0][1], go[1][1], done[0], go[services ? 1 : 0][0]}) ::close(fd);
    for (int i = 0;; ++i) {
      char c;
      // End of file (or a failed read) ends the writer with status 0.
      if (::read(in, &c, 1) != 1) ::_exit(0);
      KVFWList l;
      FwListGuard g(l);
      char result = 0;
      if (services) {
        KVFWSrvListInit(&l);
        // The writer alternates between b (even rounds) and a (odd rounds). The first record is
        // then appended again, so every written file is two identical lines.
        KVFWSrvListFromWire(&l, (i % 2 ? srv_a : srv_b).c_str(), 1);
        KVFWListAppend(&l, fw_elem<KVFWSrv>(l.head), sizeof(KVFWSrv), 0);
        if (KVFWSrvWrite(&l) != 1) result = 2;
      } else {
        KVFWRuleListInit(&l);
        KVFWFileRule r;
        KVFWItemFromFileStr((i % 2 ? rule_a : rule_b).c_str(), &r);
        KVFWListAppend(&l, &r, sizeof r, 0);
        KVFWListAppend(&l, &r, sizeof r, 0);
        // `KVFWInfoSetToFile` must report both rule lines written; anything else is answered with
        // code 3.
        if (KVFWInfoSetToFile(&l) != 2) result = 3;
      }
      if (::write(done[1], &result, 1) != 1) ::_exit(4);
    }
  };
  // Buffered output is flushed before forking so that neither child writes it out a second time.
  std::fflush(nullptr);
  const pid_t p1 = ::fork();
  if (p1 == 0) writer(true);
  const pid_t p2 = ::fork();
  if (p2 == 0) writer(false);
  // The parent keeps only the go write ends and the done read end.
  for (int fd : {go[0][0], go[1][0], done[1]}) ::close(fd);
  // The only whole versions are two copies of a or two copies of b.
  const std::set<std::string> srv_ok = {srv_a + srv_a, srv_b + srv_b};
  const std::set<std::string> rule_ok = {rule_a + rule_a, rule_b + rule_b};
  bool mixed = false, failed = false;
  int ended = 0;
  std::set<pid_t> running = {p1, p2};
  // Rounds stop early at the first mixed file, failed answer or ended writer.
  for (int round = 0; round < kRounds && !mixed && !failed && ended == 0; ++round) {
    const char c = 'w';
    // One byte to each writer starts the round's two writes together.
    failed = ::write(go[0][1], &c, 1) != 1 || ::write(go[1][1], &c, 1) != 1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Read both files while the round's writes run, until both answered.
    for (int answered = 0; answered < 2 && !failed && ended == 0;) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "round " << round << ": the writers did not both answer within 60 s";
        failed = true;
        break;
      }
      // Both files are reread on every pass so that reads overlap the writes in progress.
      const std::string s = env.get(kKvfwSrvFile), r = env.get(kKvfwRuleFile);
      if (!s.empty() && srv_ok.count(s) != 1) {
        ADD_FAILURE() << "round " << round << ": " << s;
        mixed = true;
      }
      if (!r.empty() && rule_ok.count(r) != 1) {
        ADD_FAILURE() << "round " << round << ": " << r;
        mixed = true;
      }
      int status = 0;
      // `WNOHANG` lets the loop notice a writer that died without blocking on the others.
      if (const pid_t gone = ::waitpid(-1, &status, WNOHANG); gone > 0) {
        ADD_FAILURE() << "a writer ended in round " << round << " with " << status;
        running.erase(gone);
        ++ended;
      }
      pollfd pfd{done[0], POLLIN, 0};
      // A zero timeout means the loop goes back to reading the files until an answer arrives.
      if (::poll(&pfd, 1, 0) != 1) continue;
      char result = 1;
      // Any answer other than 0, or a failed read, ends the rounds.
      failed = ::read(done[0], &result, 1) != 1 || result != 0;
      EXPECT_FALSE(failed) << "round " << round << ": writer failure " << int{result};
      ++answered;
    }
  }
  ::close(go[0][1]);
  ::close(go[1][1]);
  // Closing the go pipes gives each remaining writer end of file, so it should exit with status 0.
  for (const pid_t p : running) {
    int status = 0;
    if (::kv::test::child_within(p, "a writer's end once its rounds were over", &status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  ::close(done[0]);
  // After all rounds, each file must still hold one whole version.
  EXPECT_EQ(srv_ok.count(env.get(kKvfwSrvFile)), 1u);
  EXPECT_EQ(rule_ok.count(env.get(kKvfwRuleFile)), 1u);
  // No temporary file may be left behind by either writer.
  EXPECT_EQ(env.entries(), (std::set<std::string>{kKvfwSrvFile, std::string(kKvfwSrvFile) + ".BAK", kKvfwRuleFile,
                                                  std::string(kKvfwRuleFile) + ".BAK", ".KVFW_lock",
                                                  ".KVFW_lock_read"}));
}

}  // namespace
}  // namespace kv
