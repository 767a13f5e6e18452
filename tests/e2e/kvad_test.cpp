// kvad end to end: started in a fixture root with its own module stand-in,
// driven over loopback by the console client, stopped with SIGTERM.
//
// The parent waits one second whenever it closes a connection, and every
// child one second before serving and before closing, so a connection costs
// about a second; the tests keep their connection counts small, except the
// one that counts to 30.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console_client.h"
#include "core/session.h"
#include "e2e_wait.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/kacl.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kvad_launcher.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// Payload length of the reply to the probe (command 250). Both the header's length field and the
// received payload size must equal it, and the probe checks read offsets up to its last byte, 603.
constexpr std::size_t kAgentInfoLen = 604;

// A plain connection on loopback to the agent's port. The launcher's port is narrowed to uint16_t,
// and no key is passed, unlike the SEED test's connection.
ConsoleClient connect_to(const KvadLauncher& kvad) {
  return ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad.port()));
}

// Copies 4 bytes at `at` with memcpy, so no alignment is needed, then converts network to host
// order. There is no bounds check: at + 4 must not exceed s.size(). For example, bytes 00 00 00 02
// give 2.
uint32_t be32(const std::string& s, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return ntohl(v);
}

// Same as be32 for two bytes. A port of 5002 travels as 0x13 0x8A, and this returns 5002.
uint16_t be16(const std::string& s, std::size_t at) {
  uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return ntohs(v);
}

// Returns false unless read_slots yields exactly kSessionSlots entries, and a slot counts as free
// only when flags, session_pid and rt_pid are all zero. The callers retry it through eventually,
// so a momentary false is not a failure.
bool all_slots_free(int shmid) {
  auto slots = read_slots(shmid);
  if (slots.size() != static_cast<std::size_t>(kSessionSlots)) return false;
  for (const auto& s : slots) {
    if (s.flags != 0 || s.session_pid != 0 || s.rt_pid != 0) return false;
  }
  return true;
}

class Kvad : public ::testing::Test {
 protected:
  void SetUp() override { kmod_ = std::make_unique<KmodLauncher>(fx_); }
  // Reads kvlog.01 under the given directory of the kv root. The SIGHUP test passes "logs2" to
  // read the log after the directory change.
  std::string securelog(const std::string& dir = "logs") const { return read_file(fx_.kv_path(dir, "kvlog.01")); }

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
};

// The module outlives a writer killed in the middle of a list change (its
// entry in the module, its save never made): the next agent makes the
// module's list what the file holds before it serves anyone.
TEST_F(Kvad, AStartMendsAListAKilledChangeLeftHalfWay) {
  fx_.activate();
  // A one-entry list file is written and loaded, so the module holds one entry before the fork.
  const std::string file = fx_.kv_path("data", "acl_kill");
  const std::string kept = "[KACL]\n/ka\n0\nHUP\n[/KACL]\n";
  write_file(file, kept);
  ASSERT_EQ(kacl_load(), 0);
  // Only the child dies: it adds /kb inside kacl_change and kills itself before the change's save.
  // _exit(0) runs only if raise returns.
  const pid_t pid = ::fork();
  if (pid == 0) {
    kacl_change([] {
      KillAclEntry e{};
      std::strcpy(e.path, "/kb");
      e.signals = 1;
      kacl_add(&e);
      return ::raise(SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  // The parent checks that the child died of a signal, that the module holds two entries (the kept
  // one and /kb) while the file is unchanged, and that the list's mark file was left behind.
  ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(_sys_count_kacl(), 2);
  ASSERT_EQ(::access(pf_list_mark_path(file).c_str(), F_OK), 0);

  // The checks below run as soon as the launcher returns, so the mend must be done by then. They
  // expect the count back at 1, the mark removed and the file byte for byte as kept.
  KvadLauncher kvad(fx_);
  EXPECT_EQ(_sys_count_kacl(), 1);
  EXPECT_NE(::access(pf_list_mark_path(file).c_str(), F_OK), 0);
  EXPECT_EQ(read_file(file), kept);
}

TEST_F(Kvad, SanitizerSettingsOfTheRunReachTheAgent) {
  // A leak check's log_path must reach the daemons: each setting as this
  // process has it, with a flag every sanitizer knows added.
  std::vector<std::string> entries;
  // For each variable, ":verbosity=0" is appended to a non-empty value, or "verbosity=0" is used
  // alone. For example, "log_path=/tmp/a" becomes "log_path=/tmp/a:verbosity=0". setenv changes
  // this test process for the rest of its run.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* had = std::getenv(name);
    const std::string value = (had != nullptr && *had != '\0' ? std::string(had) + ":" : "") + "verbosity=0";
    ::setenv(name, value.c_str(), 1);
    entries.push_back(std::string(name) + "=" + value);
  }
  KvadLauncher kvad(fx_);
  // /proc/<pid>/environ ends every entry with a NUL. Prefixing one NUL lets each search require a
  // NUL on both sides, so the first entry matches too and no longer name or value can.
  const std::string env = std::string(1, '\0') + read_file("/proc/" + std::to_string(kvad.pid()) + "/environ");
  for (const std::string& entry : entries)
    EXPECT_NE(env.find(std::string(1, '\0') + entry + std::string(1, '\0')), std::string::npos) << entry;
}

TEST_F(Kvad, ProbeIsAnsweredWith604BytesAndTheConnectionCloses) {
  KvadLauncher kvad(fx_);
  ConsoleClient console = connect_to(kvad);
  // The probe is the only command sent. The reply must carry the same id with flag 0.
  ASSERT_TRUE(console.send(250, 0));
  auto reply = console.recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->cmd_id, 250u);
  EXPECT_EQ(reply->flag, 0u);
  ASSERT_EQ(reply->length, kAgentInfoLen);
  const std::string& r = reply->payload;
  ASSERT_EQ(r.size(), kAgentInfoLen);

  EXPECT_EQ(static_cast<uint8_t>(r[0]), 52);
  // The agent's address as text at 1, and at 20 as inet_addr gives it,
  // swapped once more: its octets travel last first.
  in_addr text_addr{};
  // inet_pton reads from offset 1 up to the first NUL, so the address text must be NUL-terminated
  // inside the payload. On failure the text found there is printed.
  ASSERT_EQ(::inet_pton(AF_INET, r.c_str() + 1, &text_addr), 1) << r.c_str() + 1;
  const auto* octets = reinterpret_cast<const uint8_t*>(&text_addr.s_addr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint8_t>(r[20 + i]), octets[3 - i]);
  EXPECT_EQ(r[17], 3);
  EXPECT_EQ(r[18], 0);
  EXPECT_EQ(r[19], 4);
  // The port at 24, in network order, must be the one the agent listens on, and the next two bytes
  // must be zero.
  EXPECT_EQ(be16(r, 24), kvad.port());
  EXPECT_EQ(be16(r, 26), 0);
  // The stand-in holds a stopped module of version 3.0.6.
  EXPECT_EQ(r[340], 0);
  // The version text starts at 328 and must end with a NUL before offset 340.
  EXPECT_STREQ(r.c_str() + 328, "3.0.6");
  EXPECT_EQ(r[341], 4) << "no firewall installed";
  EXPECT_EQ(r[342], 0) << "no log daemon";
  EXPECT_EQ(r[343], 1);
  const uint8_t fixed[10] = {177, 1, 2, 1, 23, 1, 1, 0, 2, 0};
  EXPECT_EQ(std::memcmp(r.data() + 344, fixed, sizeof fixed), 0);
  EXPECT_EQ(static_cast<uint8_t>(r[355]), 255);
  EXPECT_EQ(be32(r, 356), 2u) << "no main session";
  EXPECT_EQ(r[376], 0) << "plain transport";
  // ASSERT stops at the first nonzero byte, so only one offset is reported. Offset 376, checked
  // above with its own message, lies inside this range.
  for (std::size_t i = 360; i < 411; ++i) ASSERT_EQ(r[i], 0) << "main-session fields, offset " << i;
  for (std::size_t i = 411; i < 540; ++i) ASSERT_EQ(r[i], 0) << "offset " << i;
  const uint8_t mode_bytes[16] = {4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1};  // 554: WARNING in .reza
  EXPECT_EQ(std::memcmp(r.data() + 540, mode_bytes, sizeof mode_bytes), 0);
  // find_first_not_of returns npos only if every byte from 556 to the end (603) is zero.
  EXPECT_EQ(r.find_first_not_of('\0', 556), std::string::npos);

  // The client sends nothing more, and the agent must end the connection on its own within 10000
  // ms.
  EXPECT_TRUE(closed_within(console.fd(), 10000)) << "no ACK or FIN follows a probe";
  // The daemon made itself a security-officer process in the module.
  EXPECT_NE(kmod_->dump().find("pid " + std::to_string(kvad.pid()) + " role 7 level 1 cid 1 "), std::string::npos)
      << kmod_->dump();
}

TEST_F(Kvad, CommandLine) {
  // kv.conf gets a free port so that only the arguments decide each case.
  write_agent_conf(fx_, free_tcp_port());
  const std::string banner = "\n  kvad v3.0.4\n\n";
  const std::string usage = banner +
                            "  Korvandel Agent Daemon\n\n"
                            "  Usage : kvad [-p PORT] [-l LEVEL] [-s] [-d] [-v] [-h]\n\n"
                            "  -p PORT\n"
                            "     Communication port number. (It is set 5002 by default.)\n\n"
                            "  -l LEVEL\n"
                            "     Same as -s; the level has no further effect.\n\n"
                            "  -s\n"
                            "     Log lines to syslog (and standard error with -d) until the SecureLog options are "
                            "reread.\n\n"
                            "  -d\n"
                            "     Stay in the foreground; Ctrl-C stops the agent.\n\n"
                            "  -v\n"
                            "     Print the version.\n\n"
                            "  -h\n"
                            "     Print this usage.\n\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Only -v exits 0, printing the banner and one more newline. -h exits 1 with the usage, like
  // each bad argument: 1023 is just below 1024, 70000 is above 65535, "abc" is not a number, and a
  // bare -p has no value.
  const Case cases[] = {
      {{"-v"}, 0, banner + "\n"},
      {{"-p", "1023"}, 1, usage},
      {{"-p", "abc"}, 1, usage},
      {{"-p", "70000"}, 1, usage},
      {{"-h"}, 1, usage},
      {{"-x"}, 1, usage},
      {{"-p"}, 1, usage},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Builds the failure text, for example "-p 1023 ", and standard error is added to the status
    // message.
    for (const auto& a : c.args) shown += a + " ";
    KvadRun run = run_kvad(fx_, c.args);
    EXPECT_EQ(run.status, c.status) << shown << run.err;
    EXPECT_EQ(run.out, c.out) << shown;
  }
}

TEST_F(Kvad, StartFailuresExitOneAndSayWhy) {
  const std::string config_failed = "Fail to run kvad with error on reading a config file.";
  const std::string terminated = "Korvandel Agent is terminated.\n";

  // No KV_ROOT in /etc/.reza.
  write_agent_conf(fx_, free_tcp_port());
  // The .reza file holds only KV_MODE, so the root lookup fails.
  fx_.write_reza("KV_MODE\t\tWARNING\n");
  KvadRun run = run_kvad(fx_, {"-d"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, config_failed + " : Cannot find Korvandel root directory.\n" + "In " + fx_.sys_path("/etc/.reza") +
                         ", key KV_ROOT: no usable value.\n" + terminated);
  // KV_ROOT is put back so that the later steps fail for their own reasons only.
  fx_.write_reza("KV_ROOT\t\t" + fx_.kv_root() + "\nKV_MODE\t\tWARNING\n");

  // A port outside 1024-65535 in kv.conf; -p cannot rescue it.
  const std::string kv_conf = fx_.kv_path("conf", "kv.conf");
  // Port 80 in kv.conf fails the start even with -p 2000 given, and the same text also reaches the
  // secure log.
  write_agent_conf(fx_, 80);
  run = run_kvad(fx_, {"-d", "-p", "2000"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, config_failed + "\nIn " + kv_conf + ", key SERVER_PORT: Invalid Kvad PORT range 80 on " +
                         kv_conf + ".\n" + terminated);
  EXPECT_NE(securelog().find("Invalid Kvad PORT range 80 on " + kv_conf + "."), std::string::npos);

  // TLS without a DH parameter file.
  write_agent_conf(fx_, free_tcp_port(), "TRANS_MODE\tSSLv3\n");
  run = run_kvad(fx_, {"-d"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, config_failed + " : SSL-ADH file path is not defined.\nIn " + kv_conf +
                         ", key ADH_FILE: Fail to initialize key ADH_FILE : SSL-ADH file path is not defined.\n" +
                         terminated);

  // The port is taken.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // sa is zero-initialized, so sin_port is 0 and bind lets the kernel choose a free port.
  // getsockname reads that port back for kv.conf. The socket stays bound and listening until
  // run_kvad returns, so the agent's bind fails.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  write_agent_conf(fx_, ntohs(sa.sin_port));
  run = run_kvad(fx_, {"-d"});
  ::close(busy);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Fail to start Korvandel Agent(kvad). Bind : Address already in use.\n" + terminated);
}

// A fault in a configuration file: standard error names the file and the
// key, not only that a file could not be read.
TEST_F(Kvad, ConfigurationFaultsNameTheFileAndTheKeyOnStandardError) {
  const std::string config_failed = "Fail to run kvad with error on reading a config file.";
  const std::string kvopt = fx_.kv_path("conf", "kvopt.conf");
  const std::string kv_conf = fx_.kv_path("conf", "kv.conf");
  const std::string kvlogd = fx_.kv_path("conf", "kvlogd.conf");
  const std::string logs = fx_.kv_path("logs");
  struct Case {
    const char* name;
    std::string file;     // written over the good one ("" removes it)
    std::string content;  // of that file
    std::string said;     // standard error between the two fixed lines
  };
  // In the ESC case, the escape byte and the '|' are each shown as '?', so "t\x1b[2J|n" is printed
  // as "t?[2J?n".
  const Case cases[] = {
      {"a key missing in kvopt.conf", kvopt, "SecureLogSize\t10\nSecureLogFileCount\t5\nModulePending\tN\n",
       config_failed + "\nIn " + kvopt + ", key SecureLogDir: Fail to get key SecureLogDir, error on reading " + kvopt +
           ".\n"},
      {"a bad value in kvopt.conf", kvopt,
       "SecureLogDir\t" + logs + "\nSecureLogSize\tten\nSecureLogFileCount\t5\nModulePending\tN\n",
       config_failed + "\nIn " + kvopt + ", key SecureLogSize: Invalid SecureLogSize ten on " + kvopt + ".\n"},
      // A value is outside text: its control characters and '|' never reach
      // the terminal as they are.
      {"a value with ESC and '|' in kvopt.conf", kvopt,
       "SecureLogDir\t" + logs + "\nSecureLogSize\tt\x1b[2J|n\nSecureLogFileCount\t5\nModulePending\tN\n",
       config_failed + "\nIn " + kvopt + ", key SecureLogSize: Invalid SecureLogSize t?[2J?n on " + kvopt + ".\n"},
      {"a key missing in kv.conf", kv_conf, "SERVER_PORT\t" + std::to_string(free_tcp_port()) + "\nDIR_IPF_BAK\t/x\n",
       config_failed + "\nIn " + kv_conf + ", key IPF_CONF: Fail to get key IPF_CONF, error on reading " + kv_conf +
           ".\n"},
      {"an unknown cipher word", kv_conf,
       "SERVER_PORT\t" + std::to_string(free_tcp_port()) +
           "\nDIR_IPF_BAK\t/x\nIPF_CONF\tKVFW.Dat\nTRANS_MODE\tssl\nADH_FILE\tdh.pem\nSSL_ENCRYPT_METHOD\tDES\n",
       config_failed + " : Invalid SSL Encryption Algorithm.\nIn " + kv_conf +
           ", key SSL_ENCRYPT_METHOD: Fail to initialize key SSL_ENCRYPT_METHOD : Invalid SSL Encryption Algorithm.\n"},
      {"a key missing in kvlogd.conf", kvlogd, "MaxLogSize\t1000000\n",
       config_failed + "\nIn " + kvlogd + ", key SyslogPath: Fail to get key SyslogPath, error on reading " + kvlogd +
           ".\n"},
      {"kvlogd.conf missing", kvlogd, "",
       config_failed + "\nIn " + kvlogd + ": Cannot find KorLogd configuration file at " + kvlogd + ".\n"},
  };
  // SCOPED_TRACE names the case in every failure. write_agent_conf runs before each case's own
  // file is replaced or removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_agent_conf(fx_, free_tcp_port());
    // Empty content means removal, which only the missing kvlogd.conf case uses.
    if (c.content.empty()) {
      ::unlink(c.file.c_str());
    } else {
      write_file(c.file, c.content, 0600);
    }
    const KvadRun run = run_kvad(fx_, {"-d"});
    EXPECT_EQ(run.status, 1);
    // Each case's standard error must be its own text followed by the termination line, with exit
    // status 1.
    EXPECT_EQ(run.err, c.said + "Korvandel Agent is terminated.\n");
  }
}

TEST_F(Kvad, SeedTransportNeedsItsKeyFile) {
  const std::string terminated = "Korvandel Agent is terminated.\n";
  const std::string key_path = fx_.kv_path("conf", "kvseed.key");
  // Without a key file the start must fail with the path and errno text, not fall back to any
  // other key.
  write_agent_conf(fx_, free_tcp_port(), "TRANS_MODE\tseed\n");

  // No key file: no built-in key stands in.
  KvadRun run = run_kvad(fx_, {"-d"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Fail to start Korvandel Agent(kvad). SEED transport key file " + key_path +
                         ": cannot open it: No such file or directory\n" + terminated);

  // A key file others may read is refused.
  const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const uint8_t iv[16] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                          0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  // The file holds the same hex values as key and iv, which the client is given below, so both
  // ends share them. The chmod sets 0640 exactly, whatever mode write_file left.
  write_file(key_path, "SEED_KEY 00112233445566778899aabbccddeeff\nSEED_IV  ffeeddccbbaa99887766554433221100\n",
             0640);
  ::chmod(key_path.c_str(), 0640);
  run = run_kvad(fx_, {"-d"});
  EXPECT_EQ(run.status, 1);
  // Only the part of the message naming the mode is required.
  EXPECT_NE(run.err.find("mode 0640 lets group or others at it; it must be 0600"), std::string::npos) << run.err;

  // With its root-only key the agent speaks SEED: a probe enciphered both ways.
  ::chmod(key_path.c_str(), 0600);
  KvadLauncher kvad(fx_, {}, true);
  // The client enciphers with the same key and IV as the file, and byte 376 of the reply must be 1
  // where the plain probe's is 0.
  ConsoleClient console = ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad.port()), 1, key, iv);
  ASSERT_TRUE(console.send(250, 0));
  auto reply = console.recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->cmd_id, 250u);
  ASSERT_EQ(reply->payload.size(), kAgentInfoLen);
  EXPECT_EQ(static_cast<uint8_t>(reply->payload[0]), 52);
  EXPECT_EQ(be16(reply->payload, 24), kvad.port());
  EXPECT_EQ(reply->payload[376], 1) << "SEED transport";
}

TEST_F(Kvad, CommandsBeforeLoginOtherThanThePreLoginOnesAreRefusedAndEndTheConnection) {
  KvadLauncher kvad(fx_);
  // Each id gets its own connection because the agent ends the connection after refusing. Every
  // refusal comes back as command 255 with the same text.
  for (uint32_t id : {161u, 251u, 500u}) {
    ConsoleClient console = connect_to(kvad);
    ConsoleReply reply = console.command(id);
    ASSERT_TRUE(reply.text.has_value()) << id;
    EXPECT_EQ(reply.text->cmd_id, 255u);
    EXPECT_EQ(reply.text->payload, "Unknown Command ID is received.") << id;
    EXPECT_TRUE(closed_within(console.fd(), 10000)) << id;
  }
  // Only the debug line for 161 is looked for.
  EXPECT_NE(kvad.err().find("[Kvad.DEBUG] Unknown Command ID is received [CmdID=161]."), std::string::npos);
}

TEST_F(Kvad, SigtermRemovesTheSessionTableLogsAndExitsZero) {
  KvadLauncher kvad(fx_);
  const int shmid = kvad.shmid();
  ASSERT_TRUE(shm_segment_exists(shmid));
  struct shmid_ds ds {};
  ASSERT_EQ(::shmctl(shmid, IPC_STAT, &ds), 0);
  // Only the permission bits are compared: 0600 on the segment, and its size must equal
  // kSessionSegmentBytes.
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u) << "only root may attach the table";
  EXPECT_EQ(ds.shm_segsz, kSessionSegmentBytes);

  const pid_t pid = kvad.pid();
  // stop returns the agent's exit status, and the segment must be gone afterwards. The stop line
  // must appear in both the secure log and standard error, each tagged with the agent's pid.
  EXPECT_EQ(kvad.stop(), 0);
  EXPECT_FALSE(shm_segment_exists(shmid));
  EXPECT_NE(securelog().find("[" + std::to_string(pid) + "] Korvandel Agent is successfully stopped."),
            std::string::npos);
  EXPECT_NE(kvad.err().find("[MD" + std::to_string(pid) + "] [Kvad.NOTICE] Korvandel Agent is successfully stopped."),
            std::string::npos);
}

TEST_F(Kvad, SighupReloadsTheSecureLogOptions) {
  KvadLauncher kvad(fx_);
  ASSERT_NE(securelog().find("Korvandel Agent is successfully started."), std::string::npos);
  ::mkdir(fx_.kv_path("logs2").c_str(), 0755);
  // The new options point SecureLogDir at logs2, with a trailing slash, and the SIGHUP is followed
  // at once by the stop.
  write_file(fx_.kv_path("conf", "kvopt.conf"),
             "SecureLogDir\t" + fx_.kv_path("logs2") + "/\nSecureLogSize\t10\nSecureLogFileCount\t5\nModulePending\tN\n",
             0600);
  // The loop looks at the reload before the stop, and SIGHUP comes first.
  ASSERT_EQ(::kill(kvad.pid(), SIGHUP), 0);
  EXPECT_EQ(kvad.stop(), 0);
  // The stop line must appear only in logs2's kvlog.01, which shows the reload was handled before
  // the stop.
  EXPECT_EQ(securelog().find("successfully stopped"), std::string::npos);
  EXPECT_NE(securelog("logs2").find("Korvandel Agent is successfully stopped."), std::string::npos);
}

TEST_F(Kvad, SigtermEndsAConnectionChildAfterItLogsTheSessionClose) {
  KvadLauncher kvad(fx_);
  ConsoleClient console = connect_to(kvad);
  // The child waits a second before serving; then it blocks reading a
  // command that never comes.
  pid_t child = -1;
  // Polls standard error for the connect line, then finds the nearest "[NA" before it and parses
  // the pid that follows. stol stops at the first non-digit, so "[NA1234] [Kvad.DEBUG] ..." gives
  // 1234.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = kvad.err();
        std::size_t at = log.find("] [Kvad.DEBUG] Client Connected from [127.0.0.1].");
        if (at == std::string::npos) return false;
        std::size_t open = log.rfind("[NA", at);
        child = static_cast<pid_t>(std::stol(log.substr(open + 3)));
        return true;
      },
      10s));
  // The child took its handlers before it let signals in: SIGTERM may come
  // at any time after the line.
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_TRUE(closed_within(console.fd(), 10000)) << "the blocked read ends at once";
  EXPECT_TRUE(eventually(
      [&] {
        // The session-close line must name the child's pid, and the plain disconnect line must not
        // appear.
        return kvad.err().find("Unauthenticated Session [" + std::to_string(child) + "] from [127.0.0.1] is closesd.") !=
               std::string::npos;
      },
      10s));
  EXPECT_EQ(kvad.err().find("Client from 127.0.0.1 is Disconnected."), std::string::npos);
  // The agent must reap the killed child, leaving it with no zombie children.
  EXPECT_TRUE(eventually([&] { return zombie_children(kvad.pid()).empty(); }, 10s));
}

TEST_F(Kvad, ThirtyConnectionsLeaveNoZombieChildAndNoOccupiedSlot) {
  KvadLauncher kvad(fx_);
  std::vector<ConsoleClient> consoles;
  // The connections are opened and probed one at a time, and all 30 stay open on this side until
  // the agent closes them.
  for (int i = 0; i < 30; ++i) {
    consoles.push_back(connect_to(kvad));
    ASSERT_TRUE(consoles.back().send(250, 0)) << i;
    auto reply = consoles.back().recv();
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(reply->payload.size(), kAgentInfoLen) << i;
  }
  // One bound for every close, so an agent that closes none fails here, not
  // at ctest's time-out.
  const auto closes_by = std::chrono::steady_clock::now() + 30s;
  for (std::size_t i = 0; i < consoles.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(closes_by - std::chrono::steady_clock::now());
    ASSERT_TRUE(closed_within(consoles[i].fd(), static_cast<int>(std::max<long>(left.count(), 0))))
        << "connection " << i << " not closed by the agent within 30 s of the last reply";
  }
  EXPECT_TRUE(eventually([&] { return zombie_children(kvad.pid()).empty(); }, 10s)) << "a zombie child after 10 s";
  // Every slot of the session table must return to all zeros.
  EXPECT_TRUE(eventually([&] { return all_slots_free(kvad.shmid()); }, 10s)) << "a slot still occupied after 10 s";
  // Signal 0 only tests that the process exists. stop must then still return 0.
  EXPECT_EQ(::kill(kvad.pid(), 0), 0) << "the agent still runs";
  EXPECT_EQ(kvad.stop(), 0);
}

}  // namespace
}  // namespace kv::test
