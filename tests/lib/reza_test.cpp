/*
 * Exercises the configuration reader in kv/reza.h. A table of file contents checks how reza_load
 * splits each line into a case-insensitive key and its first value, and the local get helper
 * reports what reza_get returns for each lookup. The syntax test frees the table after each case,
 * and other tests check that a freed or empty load leaves nothing to find. The root tests write
 * /etc/.reza under an activated FixtureRoot and compare two calls: reza_get_root, which fills the
 * shared kv_root_buffer, and reza_read_root, which copies into the caller's buffer.
 * reza_get_root_or_exit runs in a forked child so its message and exit status can be checked.
 */
#include "kv/reza.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bounded_call.h"
#include "fixture_root.h"
#include "kv/errors.h"
#include "proc_wait.h"

using kv::test::FixtureRoot;

namespace {

// One expected query: the key passed to reza_get, the return code it must give (1 found, 0 not),
// and the text it must leave in the buffer.
struct Lookup {
  const char* key;
  int found;
  std::string value;
};

// A file body written to kv.conf before a load, with the lookups to run against it; name labels
// failures through SCOPED_TRACE.
struct SyntaxCase {
  const char* name;
  std::string content;
  std::vector<Lookup> lookups;
};

// The buffer is prefilled with 'z', so an expected empty string can only match if reza_get wrote a
// terminator at its start; the return code goes to *found only when a pointer is given.
std::string get(const char* key, int* found = nullptr) {
  char out[kv::kKvRootSize];
  std::memset(out, 'z', sizeof out);
  int r = kv::reza_get(key, out);
  if (found != nullptr) *found = r;
  return out;
}

}  // namespace

TEST(RezaLoad, SyntaxTable) {
  // long_value is longer than the 1023-character value cut and long_key longer than the
  // 255-character key cut, so both cases check truncation; key255 is the key as it should be
  // stored.
  const std::string long_value(1500, 'v');
  const std::string long_key(300, 'K');
  const std::string key255 = long_key.substr(0, 255);
  // A line of 2047+ characters is read as pieces; the second piece is a line of its own.
  const std::string split_line = "A " + std::string(2045, 'a') + "SPLIT rest\n";
  // Worked example for split_line: "A " plus 2045 'a' is 2047 characters, so the first piece ends
  // just before "SPLIT", its value is cut to 1023, and "SPLIT rest" is parsed as a key and value
  // of its own. Other rows show that '=' separates like a blank, that only the first token is the
  // value, and that the first of two keys differing only in case wins.
  const SyntaxCase cases[] = {
      {"value then more", "KEY value more\n", {{"KEY", 1, "value"}}},
      {"comment value", "KEY # note\n", {{"KEY", 1, ""}}},
      {"hash inside token", "KEY#x y\n", {{"KEY", 1, "x"}}},
      {"equals and blanks", "MailServer = smtp host\n", {{"mailserver", 1, "smtp"}}},
      {"equals without blanks", "A=B\n", {{"A", 1, "B"}}},
      {"key alone", "LONELY\n", {{"LONELY", 1, ""}}},
      {"blanks then comment, blanks only, empty",
       "   # note\n  \t \n\nK v\n",
       {{"K", 1, "v"}, {"#", 0, ""}, {"", 0, ""}}},
      {"comment line", "# KEY x\nKEY y\n", {{"KEY", 1, "y"}}},
      {"duplicate keys: first wins", "DUP first\ndup second\n", {{"DUP", 1, "first"}}},
      {"case-insensitive", "kv_root /opt/kv\n", {{"KV_ROOT", 1, "/opt/kv"}, {"Kv_Root", 1, "/opt/kv"}}},
      {"crlf and tabs", "T\t\tval\r\n", {{"T", 1, "val"}}},
      {"no final newline", "LAST one", {{"LAST", 1, "one"}}},
      {"value cut to 1023", "LONG " + long_value + "\n", {{"LONG", 1, std::string(1023, 'v')}}},
      {"key cut to 255", long_key + " kv\n", {{key255.c_str(), 1, "kv"}}},
      {"overlong line read in pieces", split_line, {{"A", 1, std::string(1023, 'a')}, {"SPLIT", 1, "rest"}}},
      {"missing key", "K v\n", {{"OTHER", 0, ""}}},
  };
  // One fixture directory serves every case, and kv.conf is rewritten before each load.
  FixtureRoot fx;
  const std::string path = fx.base() + "/kv.conf";
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.name);
    kv::test::write_file(path, c.content);
    // Every case has at least one entry, including the missing-key case, whose file still holds K,
    // so each load must return 1.
    ASSERT_EQ(kv::reza_load(path.c_str()), 1);
    for (const Lookup& l : c.lookups) {
      SCOPED_TRACE(l.key);
      int found = -1;
      EXPECT_EQ(get(l.key, &found), l.value);
      EXPECT_EQ(found, l.found);
    }
    // Freeing between cases keeps a key from one case from being found in the next.
    EXPECT_EQ(kv::reza_free(), 1);
  }
}

// A load that finds no entries returns 0 and also drops the table loaded before it: K, loaded from
// the first file, is not found after either empty load. A missing path and a null path also return
// 0.
TEST(RezaLoad, NothingToLoadGivesZeroAndNoEntries) {
  FixtureRoot fx;
  const std::string path = fx.base() + "/kv.conf";
  kv::test::write_file(path, "K v\n");
  ASSERT_EQ(kv::reza_load(path.c_str()), 1);
  const char* cases[] = {"", "# only\n\n#x y\n"};
  for (const char* content : cases) {
    kv::test::write_file(path, content);
    EXPECT_EQ(kv::reza_load(path.c_str()), 0);
    EXPECT_EQ(get("K"), "");
  }
  EXPECT_EQ(kv::reza_load((fx.base() + "/missing").c_str()), 0);
  EXPECT_EQ(kv::reza_load(nullptr), 0);
}

TEST(RezaLoad, OnlyRegularFilesAreRead) {
  FixtureRoot fx;
  // After activate, the reza path comes from fx.sys_path, so each special file is made inside the
  // fixture and not on the host.
  fx.activate();
  const std::string reza = fx.sys_path("/etc/.reza");
  // Each kind in kSpecialFiles is put at the reza path in turn; call_within yields no value when
  // the child did not end within its bound.
  for (const kv::test::SpecialFile& c : kv::test::kSpecialFiles) {
    ASSERT_TRUE(kv::test::make_special_file(reza, c)) << c.what;
    // In a child: reading either would never end. 10026: cannot be read.
    auto r = kv::test::call_within(10000, [] { return kv::reza_get_root() == -1 && errno == 10026 ? 0 : 1; });
    ASSERT_TRUE(r.has_value()) << c.what << ": the load did not end";
    EXPECT_EQ(*r, 0) << c.what;
  }
}

// reza_free returns 1 after a load, and a later lookup reports 0 with an empty buffer.
TEST(RezaLoad, FreedTableFindsNothing) {
  FixtureRoot fx;
  const std::string path = fx.base() + "/kv.conf";
  kv::test::write_file(path, "K v\n");
  ASSERT_EQ(kv::reza_load(path.c_str()), 1);
  EXPECT_EQ(kv::reza_free(), 1);
  int found = -1;
  EXPECT_EQ(get("K", &found), "");
  EXPECT_EQ(found, 0);
}

TEST(CountConfigLines, CountsPiecesNotCommentsOrEmpty) {
  FixtureRoot fx;
  const std::string path = fx.base() + "/c";
  // At 3000 characters the long line is longer than one piece but not two, so it adds exactly two
  // to the count, while the comment and empty lines add nothing.
  kv::test::write_file(path, "# c\n\nA 1\n  \n" + std::string(3000, 'x') + "\n");
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // "A 1", the blank line and the two pieces of the long line.
  EXPECT_EQ(kv::count_config_lines(f), 4);
  std::fclose(f);
}

// next_config_token keeps its place between calls: the first call takes the line and later calls
// pass nullptr. Blanks and '=' separate tokens, and a '#' inside a token ends that token but not
// the line. A '#' standing alone ends the line.
TEST(NextConfigToken, WalksALine) {
  char line[] = "  KEY = val#tail more # gone\n";
  std::vector<std::string> got;
  for (char* t = kv::next_config_token(line); t != nullptr; t = kv::next_config_token(nullptr)) got.push_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"KEY", "val", "tail", "more"}));
  // Once the tokens are used up, it keeps returning nullptr.
  EXPECT_EQ(kv::next_config_token(nullptr), nullptr);

  // A final token with no newline after it is still returned.
  char end[] = "last";
  EXPECT_STREQ(kv::next_config_token(end), "last");
  EXPECT_EQ(kv::next_config_token(nullptr), nullptr);

  // Tokens are cut to 1023 characters, the same limit reza_load applies to values.
  std::string big(1500, 't');
  EXPECT_EQ(std::strlen(kv::next_config_token(big.data())), 1023u);
}

// The expected outcome of both root lookups for one /etc/.reza body; buffer and read_value are
// compared only on success.
struct RootCase {
  const char* reza;  // nullptr: no /etc/.reza at all
  int get_root;      // reza_get_root result
  int get_errno;
  const char* buffer;  // KV_ROOT buffer after success
  int read_root;       // reza_read_root result
  int read_errno;
  const char* read_value;
};

TEST(RezaRoot, Lookups) {
  // Worked example: "KV_ROOT=/opt/kv/" leaves the trailing slash in reza_get_root's buffer, while
  // reza_read_root gives "/opt/kv" without it. A root of "/" passes reza_get_root but fails
  // reza_read_root with 10027, the code also expected for an empty, relative or absent key. Cases
  // where nothing is loaded expect 10026 from both calls.
  const RootCase cases[] = {
      {"KV_ROOT=/opt/kv/\n", 1, 0, "/opt/kv/", 0, 0, "/opt/kv"},
      {"kv_root /opt/kv\n", 1, 0, "/opt/kv", 0, 0, "/opt/kv"},
      {"KV_MODE WARNING\nKV_ROOT\t\t/usr/share/korvandel\n", 1, 0, "/usr/share/korvandel", 0, 0,
       "/usr/share/korvandel"},
      {"KV_ROOT /\n", 1, 0, "/", -1, 10027, nullptr},
      // An empty or relative root would make the library write under the
      // working directory or the host's own /etc: missing.
      {"KV_ROOT\n", -1, 10027, nullptr, -1, 10027, nullptr},
      {"KV_ROOT  data/kv\n", -1, 10027, nullptr, -1, 10027, nullptr},
      {"KV_ROOT=kv/\n", -1, 10027, nullptr, -1, 10027, nullptr},
      {"KV_MODE WARNING\n", -1, 10027, nullptr, -1, 10027, nullptr},
      {"# comments only\n\n# KV_ROOT /x\n", -1, 10026, nullptr, -1, 10026, nullptr},
      {"", -1, 10026, nullptr, -1, 10026, nullptr},
      {nullptr, -1, 10026, nullptr, -1, 10026, nullptr},
  };
  FixtureRoot fx;
  fx.activate();
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.reza != nullptr ? c.reza : "(no file)");
    if (c.reza != nullptr) {
      fx.write_reza(c.reza);
    } else {
      ::unlink(fx.sys_path("/etc/.reza").c_str());
    }
    // "previous" in the shared buffer shows that a failing reza_get_root leaves it unchanged.
    std::strcpy(kv::kv_root_buffer(), "previous");
    errno = 0;
    EXPECT_EQ(kv::reza_get_root(), c.get_root);
    if (c.get_root == 1) {
      EXPECT_STREQ(kv::kv_root_buffer(), c.buffer);
    } else {
      EXPECT_EQ(errno, c.get_errno);
      EXPECT_STREQ(kv::kv_root_buffer(), "previous");
    }
    char dst[64] = "untouched";
    errno = 0;
    EXPECT_EQ(kv::reza_read_root(dst, sizeof dst), c.read_root);
    if (c.read_root == 0) {
      EXPECT_STREQ(dst, c.read_value);
    } else {
      EXPECT_EQ(errno, c.read_errno);
    }
    // Neither lookup leaves a table behind.
    EXPECT_EQ(get("KV_ROOT"), "");
  }
}

// A null buffer or a size of zero fails with EINVAL. A 5-byte buffer gets the first four
// characters of the root plus a terminator, so "/opt".
TEST(RezaRoot, ReadRootArgumentsAndCut) {
  FixtureRoot fx;
  fx.activate();
  fx.write_reza("KV_ROOT /opt/korvandel/\n");
  char dst[5];
  errno = 0;
  EXPECT_EQ(kv::reza_read_root(nullptr, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kv::reza_read_root(dst, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kv::reza_read_root(dst, sizeof dst), 0);
  EXPECT_STREQ(dst, "/opt");
}

// Without write_reza, the fixture's own /etc/.reza is read, so the root must equal fx.kv_root().
TEST(RezaRoot, ReadsTheSysrootFileOnly) {
  FixtureRoot fx;
  fx.activate();
  ASSERT_EQ(kv::reza_get_root(), 1);
  EXPECT_EQ(std::string(kv::kv_root_buffer()), fx.kv_root());
}

namespace {

// The child's exit code (-1 if it did not exit normally) and everything it wrote to stdout.
struct ExitResult {
  int status;
  std::string out;
};

// Runs reza_get_root_or_exit in a forked child whose stdout goes into a pipe. If the call returns,
// the child prints "returned" with the result and buffer and exits 0; if the call exits, only its
// own message is in the pipe. Flushing stdout before fork keeps buffered output from being written
// twice.
ExitResult run_get_root_or_exit() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    int r = kv::reza_get_root_or_exit();
    std::printf("returned %d %s\n", r, kv::kv_root_buffer());
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  ExitResult res{-1, ""};
  // The pipe is drained before the wait, so a child blocked on a full pipe cannot stall it; end of
  // file comes once the child's copy of the write end closes.
  if (!::kv::test::text_until_closed(fds[0], &res.out)) ADD_FAILURE() << "the child's output did not end within 60 s";
  ::close(fds[0]);
  int status = 0;
  ::kv::test::child_within(pid, "the child's end", &status);
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace

// Three states in order: the fixture's valid file, a file without KV_ROOT, and no file at all.
// Each failure prints its message followed by an empty line and exits 1.
TEST(RezaRoot, GetRootOrExit) {
  FixtureRoot fx;
  fx.activate();

  ExitResult ok = run_get_root_or_exit();
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "returned 1 " + fx.kv_root() + "\n");

  fx.write_reza("KV_MODE WARNING\n");
  ExitResult nokey = run_get_root_or_exit();
  EXPECT_EQ(nokey.status, 1);
  EXPECT_EQ(nokey.out, "KORVANDEL: Cannot get $KV_ROOT on /etc/.reza.\n\n");

  ::unlink(fx.sys_path("/etc/.reza").c_str());
  ExitResult nofile = run_get_root_or_exit();
  EXPECT_EQ(nofile.status, 1);
  EXPECT_EQ(nofile.out, "KORVANDEL: Cannot open /etc/.reza.\n\n");
}
