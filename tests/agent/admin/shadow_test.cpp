#include "admin/shadow.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "admin/md5crypt.h"
#include "core/messages.h"
#include "bounded_call.h"
#include "fixture_root.h"
#include "planted.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

std::string hex(const Md5Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string md5_hex(const std::string& text, std::size_t piece) {
  Md5Context ctx;
  md5_init(ctx);
  for (std::size_t i = 0; i < text.size(); i += piece) md5_update(ctx, text.data() + i, std::min(piece, text.size() - i));
  return hex(md5_final(ctx));
}

TEST(Md5, DigestsOfTheReferenceSuite) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {std::string("1234567890") + "1234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    // Fed whole and in pieces that straddle the 64-byte blocks.
    EXPECT_EQ(md5_hex(c.text, 1 << 20), c.digest) << c.text;
    EXPECT_EQ(md5_hex(c.text, 7), c.digest) << c.text;
  }
}

std::string libcrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), setting.c_str(), data.get());
  return h ? h : "";
}

// openssl passwd -1 -salt salt password, run without a shell.
std::string openssl_md5(const std::string& password, const std::string& salt) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("openssl", "openssl", "passwd", "-1", "-salt", salt.c_str(), password.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  if (!::kv::test::text_until_closed(fds[0], &out)) ADD_FAILURE() << "the child's output did not end within 60 s";
  ::close(fds[0]);
  int status = 0;
  ::kv::test::child_within(pid, "the child's end", &status);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Md5Crypt, MatchesLibcryptAndOpenssl) {
  const struct {
    std::string password;
    std::string salt_text;  // as md5_crypt and libcrypt take it
    std::string salt;       // the salt that counts, as openssl takes it
  } cases[] = {
      {"", "$1$abcdefgh", "abcdefgh"},
      {std::string(70, 'p') + "!x", "$1$saltsalt", "saltsalt"},
      {"secret", "$1$0123456789abcdef", "01234567"},
      {"pw", "$1$ab$cd", "ab"},
      {"pass word", "$1$./Zz", "./Zz"},
      {"0123456789abcdef", "Qx9", "Qx9"},
      {"seventeen chars!!", "$1$12345678$ignored", "12345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt_text);
    const std::string ours = md5_crypt(c.password, c.salt_text);
    EXPECT_EQ(ours.substr(0, 3 + c.salt.size() + 1), "$1$" + c.salt + "$");
    EXPECT_EQ(ours.size(), 3 + c.salt.size() + 1 + 22);
    EXPECT_EQ(ours, openssl_md5(c.password, c.salt));
    EXPECT_EQ(ours, libcrypt(c.password, "$1$" + c.salt));
  }
  // An empty salt.
  const std::string empty = md5_crypt("pw", "$1$");
  EXPECT_EQ(empty.substr(0, 4), "$1$$");
  EXPECT_EQ(empty.size(), 26u);
  EXPECT_EQ(empty, openssl_md5("pw", ""));
}

TEST(Md5Crypt, FreshSaltsDifferAndVerify) {
  const std::string a = md5_crypt_new_salt("Passw0rd");
  const std::string b = md5_crypt_new_salt("Passw0rd");
  EXPECT_NE(a, b);
  for (const std::string& h : {a, b}) {
    ASSERT_EQ(h.size(), 34u);
    EXPECT_EQ(h.substr(0, 3), "$1$");
    EXPECT_EQ(h[11], '$');
    EXPECT_EQ(h.substr(3, 8).find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
    EXPECT_EQ(libcrypt("Passw0rd", h), h);
  }
}

// A sysroot whose shadow file the tests write line by line.
class Shadow : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    write_file(fx_.sys_path("/etc/passwd"),
               "root:x:0:0:root:/root:/bin/bash\n"
               "alice:x:1500:100::/home/alice:/bin/sh\n"
               "bob:x:1501:100::/home/bob:/bin/sh\n"
               "carol:x:1502:100::/home/carol:/bin/sh\n");
    set_shadow("root:!:19000:0:99999:7:::\n"
               "alice:$1$abcdefgh$oldoldoldoldoldoldold.:19000:1:90:7:::\n"
               "# kept as it is\n"
               "bob:!!:0:::::20000:\n");
  }
  void set_shadow(const std::string& text) { write_file(shadow(), text, 0640); }
  std::string shadow() const { return fx_.sys_path("/etc/shadow"); }
  std::string line_of(const std::string& name) const {
    const std::string text = read_file(shadow());
    const std::size_t p = text.find(name + ":");
    return p == std::string::npos ? "" : text.substr(p, text.find('\n', p) - p);
  }
  static std::string today() { return std::to_string(shadow_today()); }

  test::FixtureRoot fx_;
};

TEST_F(Shadow, WritersChangeOnlyTheirEntry) {
  const std::string before = read_file(shadow());
  AccountKey key;
  key.uid = 1500;
  ASSERT_EQ(lock_shadow_password(key), 1);
  EXPECT_EQ(key.name, "alice");
  EXPECT_EQ(line_of("alice"), "alice:!!:19000:1:90:7:::");
  EXPECT_EQ(read_file(fx_.sys_path("/etc/shadow.old")), before);
  EXPECT_NE(read_file(shadow()).find("\n# kept as it is\n"), std::string::npos);
  EXPECT_EQ(line_of("root"), "root:!:19000:0:99999:7:::");
  EXPECT_EQ(verify_shadow_password(1500, "anything"), -1);

  ASSERT_EQ(set_shadow_min_max("alice", 0, -1), 1);
  EXPECT_EQ(line_of("alice"), "alice:!!:19000::90:7:::");
  ASSERT_EQ(set_shadow_min_max("alice", 3, 60), 1);
  EXPECT_EQ(line_of("alice"), "alice:!!:19000:3:60:7:::");

  // flags without the must-change bit: last change today; with it: 0.
  ASSERT_EQ(set_shadow_expire("alice", 86400LL * 30000, 0, 0, kExpireAlways), 1);
  EXPECT_EQ(line_of("alice"), "alice:!!:" + today() + ":3:60:::30000:");
  ASSERT_EQ(set_shadow_expire("alice", 0, 5, kAcctFlagMustChange, kExpireAlways), 1);
  EXPECT_EQ(line_of("alice"), "alice:!!:0:3:60:5:::");
  struct stat st {};
  EXPECT_NE(::stat(fx_.sys_path("/etc/stmp").c_str(), &st), 0);
  ASSERT_EQ(::stat(shadow().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Each writer of /etc/shadow, on a file as the host keeps it (0400, or
// 0640 root:shadow): the new file and its backup keep that mode and owner.
TEST_F(Shadow, EveryWriterKeepsTheFilesModeAndOwner) {
  const struct {
    const char* what;
    std::function<int()> write;
  } writers[] = {
      {"lock",
       [] {
         AccountKey k;
         k.uid = 1500;
         return lock_shadow_password(k);
       }},
      {"ageing", [] { return set_shadow_min_max("alice", 3, 60); }},
      {"expiry", [] { return set_shadow_expire("alice", 86400LL * 30000, 5, 0, kExpireAlways); }},
      {"password",
       [] {
         AccountKey k;
         k.uid = 1500;
         k.new_password = "N3w-pass";
         return set_shadow_password(k, true);
       }},
  };
  const struct {
    mode_t mode;
    gid_t gid;
    const char* shown;
  } kept[] = {{0400, 0, "0400 0:0"}, {0640, 42, "0640 0:42"}};
  using test::mode_owner;
  const std::string text = read_file(shadow());
  for (const auto& k : kept) {
    for (const auto& w : writers) {
      SCOPED_TRACE(std::string(w.what) + " of a file " + k.shown);
      ::unlink(fx_.sys_path("/etc/shadow.old").c_str());
      write_file(shadow(), text, k.mode);
      ASSERT_EQ(::chown(shadow().c_str(), 0, k.gid), 0);
      ASSERT_EQ(w.write(), 1);
      EXPECT_NE(read_file(shadow()), text) << "nothing was written";
      EXPECT_EQ(mode_owner(shadow()), k.shown) << "/etc/shadow";
      EXPECT_EQ(mode_owner(fx_.sys_path("/etc/shadow.old")), k.shown) << "/etc/shadow.old";
    }
  }
}

TEST_F(Shadow, ExpiryOnlyWhenPassedInMode1) {
  const long t = static_cast<long>(shadow_today());
  set_shadow("alice:x:19000:::::" + std::to_string(t - 1) + ":\nbob:x:19000:::::" + std::to_string(t) + ":\n");
  ASSERT_EQ(set_shadow_expire("alice", 0, -1, -1, kExpireIfPassed), 1);
  ASSERT_EQ(set_shadow_expire("bob", 0, -1, -1, kExpireIfPassed), 1);
  EXPECT_EQ(line_of("alice"), "alice:x:19000::::::");
  EXPECT_EQ(line_of("bob"), "bob:x:19000:::::" + std::to_string(t) + ":");
}

TEST_F(Shadow, PasswordKeepsAnMd5SaltAndAPendingChange) {
  AccountKey key;
  key.uid = 1500;
  key.new_password = "N3w-pass";
  ASSERT_EQ(set_shadow_password(key, true), 1);
  EXPECT_EQ(line_of("alice"), "alice:" + md5_crypt("N3w-pass", "$1$abcdefgh") + ":" + today() + ":1:90:7:::");
  EXPECT_EQ(verify_shadow_password(1500, "N3w-pass"), 1);
  EXPECT_EQ(verify_shadow_password(1500, "N3w-pasS"), 0);

  // "!!": a fresh salt; a last change of 0 stays 0; by name.
  AccountKey by_name;
  by_name.name = "bob";
  by_name.new_password = "B0b-pass";
  ASSERT_EQ(set_shadow_password(by_name, false), 1);
  EXPECT_EQ(by_name.uid, 1501);
  const std::string bob = line_of("bob");
  EXPECT_EQ(bob.substr(0, 7), "bob:$1$");
  EXPECT_EQ(bob.substr(bob.find(':', 4)), ":0:::::20000:");
  EXPECT_EQ(verify_shadow_password(1501, "B0b-pass"), 1);
}

// All of a request's fields in one write give the entry the setters give
// it one after another (expiry, lifetime, password), in one change of the
// file: its backup is the file as it was.
TEST_F(Shadow, AllFieldsInOneWriteAsTheSettersInTurn) {
  const std::string start = read_file(shadow());
  struct Case {
    const char* name;
    ShadowFields f;
  };
  ShadowFields all;
  all.expire = 86400LL * 30000;
  all.warn = 9;
  all.flags = 0;
  all.min = 3;
  all.max = 77;
  all.password = "N3w-pass";
  ShadowFields must_change = all;
  must_change.flags = kAcctFlagMustChange;
  ShadowFields clearing;
  clearing.expire = 0;
  clearing.warn = 0;
  clearing.min = 0;
  clearing.max = 0;
  ShadowFields unlock;
  unlock.expire = 0;
  unlock.expire_mode = kExpireIfPassed;
  unlock.password = "Un1ock-me";
  const Case cases[] = {{"all", all}, {"must change", must_change}, {"clearing", clearing}, {"unlock", unlock}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* login : {"alice", "bob"}) {
      SCOPED_TRACE(login);
      set_shadow(start);
      if (k.f.expire != -1 || k.f.warn != -1 || k.f.flags != -1) {
        ASSERT_EQ(set_shadow_expire(login, k.f.expire, k.f.warn, k.f.flags, k.f.expire_mode), 1);
      }
      if (k.f.min != -1 || k.f.max != -1) {
        ASSERT_EQ(set_shadow_min_max(login, k.f.min, k.f.max), 1);
      }
      if (k.f.password) {
        AccountKey key;
        key.name = login;
        key.new_password = k.f.password;
        ASSERT_EQ(set_shadow_password(key, false), 1);
      }
      const std::string in_turn = line_of(login);
      set_shadow(start);
      std::string before, written;
      ASSERT_EQ(set_shadow_fields(login, k.f, nullptr, &before, &written), 1);
      const std::string one = line_of(login);
      EXPECT_EQ(written, one);
      EXPECT_EQ(read_file(fx_.sys_path("/etc/shadow.old")), start);
      EXPECT_EQ(before + "\n", start.substr(start.find(std::string(login) + ":"), before.size() + 1));
      // bob's "!!" takes a fresh salt, which differs: his hash is only an
      // MD5-crypt one; alice's keeps hers, so her line is the same whole.
      const auto after_hash = [](const std::string& l) { return l.substr(l.find(':', l.find(':') + 1)); };
      if (std::string(login) == "bob" && k.f.password) {
        EXPECT_EQ(one.substr(0, 7), "bob:$1$");
        EXPECT_EQ(after_hash(one), after_hash(in_turn));
      } else {
        EXPECT_EQ(one, in_turn);
      }
    }
  }
}

// The write made only while the line is exactly as expected; the put-back
// of one's own write only while the line is still that write.
TEST_F(Shadow, OnlyTheExpectedLineIsWrittenOrPutBack) {
  const std::string start = read_file(shadow());
  ShadowFields f;
  f.min = 5;
  const std::string was = "alice:$1$abcdefgh$oldoldoldoldoldoldold.:19000:1:90:7:::";
  const std::string other = "alice:!!:19000:1:90:7:::";
  errno = 0;
  EXPECT_EQ(set_shadow_fields("alice", f, &other), 0);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(read_file(shadow()), start);
  std::string line;
  ASSERT_EQ(read_shadow_line("alice", line), 1);
  EXPECT_EQ(line, was);
  std::string before, written;
  ASSERT_EQ(set_shadow_fields("alice", f, &line, &before, &written), 1);
  EXPECT_EQ(written, "alice:$1$abcdefgh$oldoldoldoldoldoldold.:19000:5:90:7:::");
  EXPECT_EQ(put_back_shadow_line("alice", other, before), 0);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(line_of("alice"), written);
  ASSERT_EQ(put_back_shadow_line("alice", written, before), 1);
  EXPECT_EQ(read_file(shadow()), start);
  EXPECT_EQ(read_shadow_line("carol", line), 0);
  EXPECT_EQ(put_back_shadow_line("carol", "", "carol:!!:1::::::"), -1);
  EXPECT_EQ(errno, static_cast<int>(AgentError::kUserNotFound));
}

TEST_F(Shadow, MissingAccountsAndEntries) {
  const std::string before = read_file(shadow());
  AccountKey key;
  key.uid = 4242;
  errno = 0;
  EXPECT_EQ(lock_shadow_password(key), -1);
  EXPECT_EQ(errno, static_cast<int>(AgentError::kSystemUserNotFound));
  EXPECT_EQ(set_shadow_min_max("nobody-here", 1, 2), -1);
  EXPECT_EQ(verify_shadow_password(4242, "x"), -1);
  // carol has an account but no shadow entry: nothing changes; a lock has
  // nothing to lock and is done, no other writer says it did.
  key.uid = 1502;
  key.new_password = "Whatever1";
  EXPECT_EQ(lock_shadow_password(key), 1);
  EXPECT_EQ(key.name, "carol");
  EXPECT_EQ(set_shadow_password(key, true), -1);
  EXPECT_EQ(errno, static_cast<int>(AgentError::kUserNotFound));
  EXPECT_EQ(set_shadow_min_max("carol", 1, 2), -1);
  EXPECT_EQ(set_shadow_expire("carol", 86400, 1, 0, kExpireAlways), -1);
  EXPECT_EQ(errno, static_cast<int>(AgentError::kUserNotFound));
  EXPECT_EQ(verify_shadow_password(1502, "x"), -1);
  EXPECT_EQ(read_file(shadow()), before);
  struct stat st {};
  EXPECT_NE(::stat(fx_.sys_path("/etc/shadow.old").c_str(), &st), 0);
}

TEST_F(Shadow, AFailedWriteLeavesTheFile) {
  const std::string before = read_file(shadow());
  // Cannot be the temporary file: a directory that holds something.
  ASSERT_EQ(::mkdir(fx_.sys_path("/etc/stmp").c_str(), 0700), 0);
  write_file(fx_.sys_path("/etc/stmp/x"), "x", 0600);
  AccountKey key;
  key.uid = 1500;
  key.new_password = "Whatever1";
  EXPECT_EQ(lock_shadow_password(key), 0);
  EXPECT_EQ(set_shadow_password(key, true), 0);
  EXPECT_EQ(set_shadow_min_max("alice", 1, 1), 0);
  EXPECT_EQ(set_shadow_expire("alice", 86400, 1, 0, kExpireAlways), 0);
  EXPECT_EQ(read_file(shadow()), before);
  test::remove_tree(fx_.sys_path("/etc/stmp"));
}

// Something other than a file at a name only the writer makes (its
// temporary, its backup and the backup's temporary, the lock): a link, a
// FIFO or an empty directory goes and the lock goes through, the link's
// target untouched; a directory that holds something refuses the change,
// is kept, and the log names it.
TEST_F(Shadow, AnythingButAFileAtTheWritersNamesGoesOrIsNamed) {
  const std::string victim = fx_.base() + "/victim";
  const std::string before = read_file(shadow());
  for (const char* name : {"/etc/stmp", "/etc/shadow.old", "/etc/.shadow.old.kvtmp", "/etc/.pwd.lock"}) {
    for (int p = 0; p < 4; ++p) {
      SCOPED_TRACE(std::string(name) + ", " + test::planted_name(p));
      set_shadow(before);
      for (const char* n : {"/etc/stmp", "/etc/shadow.old", "/etc/.shadow.old.kvtmp", "/etc/.pwd.lock"})
        test::remove_tree(fx_.sys_path(n));
      write_file(victim, "victim\n", 0600);
      const std::string at = fx_.sys_path(name);
      ASSERT_TRUE(test::plant(p, at, victim));
      AccountKey key;
      key.uid = 1500;
      EXPECT_EQ(test::call_within(10000, [&] { return lock_shadow_password(key); }), p == test::kPlantFullDir ? 0 : 1);
      EXPECT_EQ(read_file(victim), "victim\n");
      if (p == test::kPlantFullDir) {
        EXPECT_EQ(read_file(shadow()), before);
        EXPECT_EQ(read_file(at + "/inside"), "inside\n");
        EXPECT_NE(fx_.read_syslog().find(at), std::string::npos) << fx_.read_syslog();
      } else {
        EXPECT_EQ(line_of("alice"), "alice:!!:19000:1:90:7:::");
        EXPECT_EQ(read_file(fx_.sys_path("/etc/shadow.old")), before);
      }
    }
  }
}

// A disk that cannot take the new file: the change fails and the backup of
// the last change stays, as the change never happened.
TEST_F(Shadow, AWriteThatCannotBeMadeKeepsTheBackup) {
  const std::string before = read_file(shadow());
  write_file(fx_.sys_path("/etc/shadow.old"), "older\n", 0600);
  AccountKey key;
  key.uid = 1501;  // bob: "!!" becomes a longer MD5-crypt hash
  key.new_password = "Whatever1";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const sighandler_t handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim = old;
  lim.rlim_cur = before.size() + 3;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  const int r = set_shadow_password(key, true);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, handler);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(read_file(shadow()), before);
  EXPECT_EQ(read_file(fx_.sys_path("/etc/shadow.old")), "older\n");
  struct stat st {};
  for (const char* tmp : {"/etc/stmp", "/etc/.shadow.old.kvtmp"}) {
    EXPECT_NE(::lstat(fx_.sys_path(tmp).c_str(), &st), 0) << tmp;
  }
}

// A FIFO at the file itself fails the change at once: it never holds the
// writer, and the lock, up.
TEST_F(Shadow, AFifoAtTheFileFailsTheChangeAtOnce) {
  ASSERT_EQ(::unlink(shadow().c_str()), 0);
  ASSERT_EQ(::mkfifo(shadow().c_str(), 0600), 0);
  AccountKey key;
  key.uid = 1500;
  EXPECT_EQ(test::call_within(5000, [&] { return lock_shadow_password(key); }), 0);
}

TEST_F(Shadow, AnotherHolderOfThePasswordLockFailsTheWrite) {
  const std::string before = read_file(shadow());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    PasswdLock lock;
    const char c = lock.locked() ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  if (::kv::test::byte_within(ready[0], &c) != 1) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    FAIL() << "the other holder did not say within 60 s whether it holds the lock";
  }
  EXPECT_EQ(c, '1');
  AccountKey key;
  key.uid = 1500;
  // Its wait is bounded: one that waited on would fail the test here, not
  // by ctest's time-out.
  EXPECT_EQ(test::call_within(20000, [&] { return lock_shadow_password(key); }), 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(read_file(shadow()), before);
  EXPECT_EQ(lock_shadow_password(key), 1);
}

// The live file is never missing while it is rewritten, and the temporary
// copy of the hashes is never readable by others, whatever the umask.
TEST_F(Shadow, ReadersAlwaysFindTheFile) {
  const mode_t old_umask = ::umask(0);
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::set<mode_t> tmp_modes;
  std::thread reader([&] {
    const std::string path = shadow();
    const std::string tmp = fx_.sys_path("/etc/stmp");
    while (!done.load()) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) ++missing;
      if (::stat(tmp.c_str(), &st) == 0) tmp_modes.insert(st.st_mode & 07777);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(set_shadow_min_max("alice", 1 + i % 5, 90), 1) << i;
  }
  done = true;
  reader.join();
  ::umask(old_umask);
  EXPECT_EQ(missing.load(), 0);
  for (mode_t m : tmp_modes) EXPECT_TRUE(m == 0600 || m == 0640) << std::oct << m;
  EXPECT_EQ(line_of("alice"), "alice:$1$abcdefgh$oldoldoldoldoldoldold.:19000:5:90:7:::");
}


// Whatever lies at the writer's fixed names is never installed: an empty,
// a partial or a foreign file goes, a link is not written through, and the
// backup is the previous file.
TEST_F(Shadow, LeftoversAtTheWritersNamesAreNeverInstalled) {
  const std::string before = read_file(shadow());
  const std::string victim = fx_.sys_path("/victim");
  const struct {
    const char* content;  // nullptr: a link to victim
  } kinds[] = {{""}, {"root:!:19000:0:99999:7:::\nali"}, {"root::19000:0:99999:7:::\n"}, {nullptr}};
  for (const char* at : {"/etc/stmp", "/etc/.shadow.old.kvtmp"}) {
    for (const auto& k : kinds) {
      const std::string label = std::string(at) + (k.content ? " file" : " link");
      set_shadow(before);
      write_file(victim, "victim\n", 0644);
      const std::string path = fx_.sys_path(at);
      if (k.content != nullptr)
        write_file(path, k.content, 0600);
      else
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
      AccountKey key;
      key.uid = 1500;
      ASSERT_EQ(lock_shadow_password(key), 1) << label;
      EXPECT_EQ(read_file(shadow()), "root:!:19000:0:99999:7:::\nalice:!!:19000:1:90:7:::\n# kept as it is\n"
                                     "bob:!!:0:::::20000:\n")
          << label;
      EXPECT_EQ(read_file(fx_.sys_path("/etc/shadow.old")), before) << label;
      EXPECT_EQ(read_file(victim), "victim\n") << label;
      struct stat st {};
      for (const char* name : {"/etc/stmp", "/etc/.shadow.old.kvtmp"})
        EXPECT_NE(::lstat(fx_.sys_path(name).c_str(), &st), 0) << label << ": " << name;
    }
  }
}

}  // namespace
}  // namespace kv
