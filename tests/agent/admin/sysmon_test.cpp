#include "admin/sysmon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "sysmon_fixture.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::sysmon_error_text;

using Request = std::array<char, kSysmonRequestLen>;

// Zero-filled, and strncpy copies at most size-1 bytes, so the last byte stays NUL even when text
// is too long and shorter text is padded with zeros.
Request request(const std::string& text) {
  Request r{};
  std::strncpy(r.data(), text.c_str(), r.size() - 1);
  return r;
}

// One byte short of the buffer is passed so the name stays NUL-terminated even if it is cut; PEF
// lines are expected to carry this name after their prefix.
std::string host_name() {
  char h[256] = {};
  ::gethostname(h, sizeof h - 1);
  return h;
}

// The lines of lines that begin with prefix.
std::vector<std::string> with_prefix(const LineList& lines, const std::string& prefix) {
  // Matching the prefix plus a space keeps, for example, "RPSA100" from matching a longer tag that
  // starts the same way.
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(prefix + " ", 0) == 0) out.push_back(l);
  return out;
}

// root_ is built before each test, which points the module at the fixture root and clears its last
// error; req_ keeps the last request because the module writes its answer back into it.
class Sysmon : public ::testing::Test {
 protected:
  int run(const std::string& text, LineList& lines) {
    req_ = request(text);
    return sysmon_do_command(req_, lines);
  }
  // strnlen is bounded by the buffer size, so an unterminated answer is not read past the end; an
  // untouched or cleared buffer gives "".
  std::string answer() const { return std::string(req_.data(), ::strnlen(req_.data(), req_.size())); }

  test::SysmonRoot root_;
  Request req_{};
};

TEST_F(Sysmon, ListReadSkipsCommentsAndIndentedLinesKeepsEmptyOnes) {
  // Expected: the comment and the lines starting with a space or tab dropped, the empty line kept
  // as "DSYS100 \n", and the unterminated last line given its newline.
  test::write_file(root_.conf("syscheck.conf"), "# thresholds\ncpu 90\n\n indented\n\tTabbed\nmem 80");
  LineList lines;
  EXPECT_EQ(run("SYS:root:active\n", lines), 1);
  EXPECT_EQ(lines, (LineList{"DSYS100 cpu 90\n", "DSYS100 \n", "DSYS100 mem 80\n"}));
}

TEST_F(Sysmon, MissingListFailsWithItsPath) {
  struct Case {
    const char* request;
    int result;
  };
  // SYS fails outright; the others have gathered their host figures.
  for (const Case& c : {Case{"SYS:root:active", -1}, Case{"PRS:root:active", 0}, Case{"TPCU:root:active", 0},
                        Case{"DSK:root:active", 0}}) {
    SCOPED_TRACE(c.request);
    LineList lines;
    EXPECT_EQ(run(c.request, lines), c.result);
    // Whether the request fails (-1) or returns its host figures (0), the error names the missing
    // list under conf/.
    EXPECT_NE(sysmon_error_text().find("libkvs2o.a: file(" + root_.fx.kv_root() + "/conf/"), std::string::npos)
        << sysmon_error_text();
  }
}

TEST_F(Sysmon, RefusedRequestsRecordTheirError) {
  struct Case {
    const char* request;
    const char* error;
  };
  // A lowercase command, an empty, missing or blank field, a longer command name, an unknown user
  // and CMD are each refused with -1 and no lines.
  const Case cases[] = {
      {"sys:root:active\n", "libkvs2o.a: Command(sys) error!"},
      {"SYS::active\n", "libkvs2o.a: cmd_parse error!"},
      {"SYS:root\n", "libkvs2o.a: cmd_parse error!"},
      {"SYS:root:\n", "libkvs2o.a: cmd_parse error!"},
      {"SYSCHECK:root:active\n", "libkvs2o.a: cmd_parse error!"},
      {"SYS:nobody:active\n", "libkvs2o.a: invalid userid."},
      // A command string to run is never served.
      {"CMD:root:touch /tmp/x\n", "libkvs2o.a: Command(CMD) error!"},
  };
  test::write_file(root_.conf("syscheck.conf"), "cpu 90\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    LineList lines;
    EXPECT_EQ(run(c.request, lines), -1);
    EXPECT_TRUE(lines.empty());
    char text[1024] = {};
    SysmonErrorRecord rec;
    rec.text = text;
    // Level 1 copies the text into rec.text and returns its length; the text is " -<digits>-  "
    // followed by the message, at level 4.
    const int n = sysmon_last_error(1, &rec);
    EXPECT_EQ(rec.level, 4);
    EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
    EXPECT_TRUE(std::regex_match(text, std::regex(" -[0-9]+-  (.*)"))) << text;
    EXPECT_EQ(std::string(text).substr(std::string(text).find("libkvs2o.a")), c.error);
  }
  // Level 0 with no record clears the stored error.
  sysmon_last_error(0, nullptr);
  EXPECT_EQ(sysmon_error_text(), "");
}

// Every request needs the host's name to resolve, even a list read. Run in a
// child with its own host name.
TEST_F(Sysmon, UnresolvableHostNameFailsEveryRequest) {
  test::write_file(root_.conf("syscheck.conf"), "cpu 90\n");
  // Forked because unshare and sethostname change the whole process; the child exits 77 when it
  // cannot get its own host name, 1 on a wrong result, 2 on a wrong message.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char name[] = "no-such-host.invalid";
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name, sizeof name - 1) != 0) ::_exit(77);
    for (const char* r : {"SYS:root:active\n", "DSVE:root:active\n"}) {
      Request req = request(r);
      LineList lines{"x"};
      if (sysmon_do_command(req, lines) != -1) ::_exit(1);
      const std::string text = sysmon_error_text();
      if (text.find("libkvs2o.a: gethostbyname(no-such-host.invalid) unknown!") == std::string::npos) ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no host name namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused DSVE left syscheck.conf as it was and never created disk.conf.
  EXPECT_EQ(test::read_file(root_.conf("syscheck.conf")), "cpu 90\n");
  EXPECT_FALSE(std::ifstream(root_.conf("disk.conf")).good());
}

TEST_F(Sysmon, ProcessListTakesTheCommandColumn) {
  std::string ps = test::ps_output(2);
  // A third process whose command runs past the column width.
  ps += "root     9999 R    0.0  0.0 /bin/long " + std::string(200, 'x') + "\n";
  root_.set_tool("/bin/ps", ps);
  test::write_file(root_.conf("process.conf"), "sshd\n");
  LineList lines;
  ASSERT_EQ(run("PRS:root:active\n", lines), 1);
  // The command column keeps its leading space: " /bin/long " is 11 characters, so the expected
  // 100 are those plus 89 x's.
  const std::string long_text = (" /bin/long " + std::string(200, 'x')).substr(0, 100);
  EXPECT_EQ(lines, (LineList{"RPRS100  /usr/sbin/daemon00 --opt\n", "RPRS100  /usr/sbin/daemon01 --opt\n",
                             "RPRS100 " + long_text + "\n", "DSYS100 sshd\n"}));
}

TEST_F(Sysmon, TopCpuAndDiskLines) {
  test::write_file(root_.conf("proc_cpu.conf"), "");
  test::write_file(root_.conf("disk.conf"), "/ 90\n");
  LineList cpu;
  // With 50 processes from ps and an empty list, TPCU gives 10 RPCU100 lines, none of them the ps
  // heading.
  ASSERT_EQ(run("TPCU:root:active\n", cpu), 1);
  ASSERT_EQ(cpu.size(), 10u);
  EXPECT_EQ(with_prefix(cpu, "RPCU100").size(), 10u);
  EXPECT_EQ(cpu[0].find("COMMAND"), std::string::npos);

  LineList disks;
  ASSERT_EQ(run("DSK:root:active\n", disks), 1);
  // The df heading is dropped, each row is kept as printed, then the list's lines follow.
  EXPECT_EQ(disks, (LineList{"RDSK100 /dev/sda1       10000000 5000000   5000000  50% /\n",
                             "RDSK100 tmpfs             100000       0    100000   0% /dev/shm\n",
                             "RDSK100 /dev/sdb1       20000000 1000000  19000000   5% /data\n", "DSYS100 / 90\n"}));
}

TEST_F(Sysmon, PerformanceFigures) {
  LineList lines;
  ASSERT_EQ(run("PEF:root:active\n", lines), 1);
  const std::string host = host_name();
  ASSERT_GE(lines.size(), 3u);
  // Expected order: the uptime line unchanged, mpstat's Average %usr, %nice, %sys and %iowait, the
  // three figures of free's Swap line, then 25 of the 50 ps lines, 3 + 25 = 28 in all.
  EXPECT_EQ(lines[0], "RLAD100 " + host + " " + (test::kUptimeOutput));
  EXPECT_EQ(lines[1], "RCPU100 " + host + " 72.06 0.00 27.75 0.06\n");  // the averages
  EXPECT_EQ(lines[2], "RMEM100 " + host + " 2097148 10240 2086908\n");  // the swap line
  EXPECT_EQ(with_prefix(lines, "RPSA100").size(), 25u);
  EXPECT_EQ(lines.size(), 28u);
}

TEST_F(Sysmon, PerformanceCommandsThatCannotStart) {
  struct Case {
    const char* tool;
    int result;
    const char* error;
  };
  const Case cases[] = {
      {"/usr/bin/uptime", -1, "libkvs2o.a: Load Command execution error!"},
      {"/usr/bin/mpstat", 0, "libkvs2o.a: CPU Command execution error!"},
      {"/usr/bin/free", 0, "libkvs2o.a: MEM Command execution error!"},
      {"/bin/ps", 0, "libkvs2o.a: Command execution error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // A root of its own per case, so one removed tool does not carry into the next; constructing
    // it points the module at this root.
    test::SysmonRoot root;
    root.remove_tool(c.tool);
    LineList lines;
    req_ = request("PEF:root:active\n");
    EXPECT_EQ(sysmon_do_command(req_, lines), c.result);
    const std::string text = sysmon_error_text();
    EXPECT_EQ(text.substr(text.find("libkvs2o.a")), c.error);
  }
}

// The host's own commands, as the agent runs them.
TEST_F(Sysmon, HostCommandsGiveOneLineOfEachFigure) {
  for (const auto& [abs, host] : {std::pair{"/bin/ps", "/usr/bin/ps"}, std::pair{"/bin/df", "/usr/bin/df"},
                                  std::pair{"/usr/bin/uptime", "/usr/bin/uptime"},
                                  std::pair{"/usr/bin/mpstat", "/usr/bin/mpstat"},
                                  std::pair{"/usr/bin/free", "/usr/bin/free"}}) {
    if (::access(host, X_OK) != 0) GTEST_SKIP() << host << " is not installed";
    root_.use_host_tool(abs, host);
  }
  LineList lines;
  ASSERT_EQ(run("PEF:root:active\n", lines), 1) << sysmon_error_text();
  EXPECT_EQ(with_prefix(lines, "RLAD100").size(), 1u);
  EXPECT_EQ(with_prefix(lines, "RCPU100").size(), 1u);
  EXPECT_EQ(with_prefix(lines, "RMEM100").size(), 1u);
  const auto ps = with_prefix(lines, "RPSA100");
  EXPECT_GE(ps.size(), 1u);
  EXPECT_LE(ps.size(), 25u);
  // Each of the four CPU figures has two decimals, whatever the host's mpstat prints.
  EXPECT_TRUE(std::regex_match(with_prefix(lines, "RCPU100")[0],
                               std::regex("RCPU100 \\S+ [0-9]+\\.[0-9]{2} [0-9]+\\.[0-9]{2} [0-9]+\\.[0-9]{2} "
                                          "[0-9]+\\.[0-9]{2}\n")));

  // An empty list leaves only the df rows, and the heading must still be dropped.
  test::write_file(root_.conf("disk.conf"), "");
  LineList disks;
  ASSERT_EQ(run("DSK:root:active\n", disks), 1);
  EXPECT_FALSE(disks.empty());
  for (const std::string& l : disks) EXPECT_EQ(l.find("Filesystem"), std::string::npos) << l;
}

TEST_F(Sysmon, WriteStoresTheLinesAndAnswersTheFileTime) {
  test::write_file(root_.conf("disk.conf"), "old\n");
  // Lines without a newline get one and the empty one stays a blank line; the answer is "PEND "
  // and the file's mtime in seconds.
  LineList lines{"/ 90", "", "/data 80\n"};
  ASSERT_EQ(run("DSVE:root:active\n", lines), 1);
  EXPECT_EQ(test::read_file(root_.conf("disk.conf")), "/ 90\n\n/data 80\n");
  struct stat st {};
  ASSERT_EQ(::stat(root_.conf("disk.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(answer(), "PEND " + std::to_string(st.st_mtime));

  // Nothing given: the list is emptied and nothing is answered.
  LineList none;
  // An empty write still succeeds: the file is truncated and the answer buffer is left empty.
  ASSERT_EQ(run("DSVE:root:active\n", none), 1);
  EXPECT_EQ(test::read_file(root_.conf("disk.conf")), "");
  EXPECT_EQ(answer(), "");
}

TEST_F(Sysmon, FailedWriteIsAFailure) {
  // The list directory is not a directory.
  test::remove_tree(root_.fx.kv_path("conf"));
  // With conf a regular file, process.conf cannot be written.
  test::write_file(root_.fx.kv_path("conf"), "");
  LineList lines{"new"};
  EXPECT_EQ(run("PSVE:root:active\n", lines), -1);
  EXPECT_EQ(answer(), "");
  const std::string text = sysmon_error_text();
  EXPECT_EQ(text.substr(text.find("libkvs2o.a")),
            "libkvs2o.a: file(" + root_.conf("process.conf") + ") write error!");
}

// No kv_schd runs here: the list is still written and answered, and the missing daemon is only
// recorded as an error.
TEST_F(Sysmon, WriteWithoutTheDaemonStillCounts) {
  LineList lines{"sshd"};
  ASSERT_EQ(run("PSVE:root:active\n", lines), 1);
  EXPECT_EQ(test::read_file(root_.conf("process.conf")), "sshd\n");
  EXPECT_EQ(answer().rfind("PEND ", 0), 0u);
  const std::string text = sysmon_error_text();
  EXPECT_EQ(text.substr(text.find("libkvs2o.a")), "libkvs2o.a: SIGHUP initial fail. Because agent(kv_schd) not active.");
}

TEST_F(Sysmon, OnlyTheDaemonsOfProcessOneAreSignalled) {
  // The orphan kv_schd ends up with process 1 as its parent, while kv_perf stays a child of the
  // test; only the first is expected to be signalled.
  test::StandinDaemon daemon(root_.fx, "kv_schd", true);
  test::StandinDaemon by_hand(root_.fx, "kv_perf", false);
  ASSERT_TRUE(daemon.ready());
  ASSERT_TRUE(by_hand.ready());
  if (!daemon.adopted_by_init()) GTEST_SKIP() << "orphans are not adopted by process 1 here";

  LineList lines{"cpu 90"};
  ASSERT_EQ(run("SSVE:root:active\n", lines), 1);
  EXPECT_TRUE(daemon.got_hup());
  // Found (so no error recorded) but started from a shell: left alone.
  EXPECT_EQ(sysmon_error_text(), "");
  EXPECT_EQ(by_hand.signals(), "");
}

TEST_F(Sysmon, ScriptDaemonsAreFoundByTheirScriptPath) {
  test::StandinDaemon daemon(root_.fx, "kv_schd", true, true);
  test::StandinDaemon perf(root_.fx, "kv_perf", true, false);
  ASSERT_TRUE(daemon.ready());
  ASSERT_TRUE(perf.ready());
  if (!daemon.adopted_by_init()) GTEST_SKIP() << "orphans are not adopted by process 1 here";
  // The script's process names the interpreter first.
  const std::string cmdline = test::read_file("/proc/" + std::to_string(daemon.pid()) + "/cmdline");
  ASSERT_EQ(cmdline.substr(0, cmdline.find('\0')), test::kDaemonStandin);

  LineList lines{"cpu 90"};
  ASSERT_EQ(run("SSVE:root:active\n", lines), 1);
  EXPECT_TRUE(daemon.got_hup());
  EXPECT_TRUE(perf.got_hup());
  EXPECT_EQ(sysmon_error_text(), "");
}

TEST_F(Sysmon, APathInALaterArgumentIsNoDaemon) {
  // A process that only mentions the daemon's path after its program is
  // not the daemon: argv[0] and argv[1] are the only places looked at.
  const std::string path = root_.fx.kv_path("sbin", "kv_schd");
  // The shell's input is the read end, so "read x" blocks until the write end is closed at the end
  // of the test; O_CLOEXEC keeps the write end out of the shell.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t p = ::fork();
  if (p == 0) {
    // A shell that waits on its input, the path in its fifth argument.
    ::dup2(hold[0], 0);
    ::execl("/bin/sh", "/bin/sh", "-c", "read x", "sh", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(hold[0]);
  ASSERT_GT(p, 0);
  // The path sits in argv[4] (/bin/sh, -c, "read x", sh, path); waiting until it shows in cmdline
  // means the shell is running before the request.
  ASSERT_TRUE(test::eventually([&] {
    const std::string c = test::read_file("/proc/" + std::to_string(p) + "/cmdline");
    return c.find(path) != std::string::npos;
  }));
  LineList lines{"sshd"};
  // The write succeeds, but the shell holding the path in argv[4] is not taken for kv_schd.
  ASSERT_EQ(run("PSVE:root:active\n", lines), 1);
  const std::string text = sysmon_error_text();
  EXPECT_EQ(text.substr(text.find("libkvs2o.a")), "libkvs2o.a: SIGHUP initial fail. Because agent(kv_schd) not active.");
  ::close(hold[1]);
  ::waitpid(p, nullptr, 0);
}

}  // namespace
}  // namespace kv
