// Every writer of a file the system names itself (the SecureLog and its
// lock, the log daemon's databases and its index and state files, the
// integrity and account-file locks), with a link to a file elsewhere or a
// FIFO planted at its path: nothing elsewhere changes, nothing blocks, and
// the write is refused and reported; with the plant gone it writes again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../logd/logd_fixture.h"
#include "admin/shadow.h"
#include "bounded_call.h"
#include "kv/fileint.h"
#include "kv/pf.h"
#include "kv/securelog.h"
#include "overtaken_read.h"
#include "pf_test_util.h"

namespace kv::test {
namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OwnFiles : public LogdFixture {
 protected:
  // The SecureLog writer: true when the event reached kvlog.01, false when
  // the failure report (with the event) went to syslog instead.
  bool securelog_writes(const std::string& report) {
    const std::size_t before = count_of(fx_.read_syslog(), report);
    securelog_event(1, "tester", "own file event");
    return count_of(fx_.read_syslog(), report) == before;
  }
};

TEST_F(OwnFiles, NoWriterFollowsALinkOrWaitsOnAFifo) {
  const std::string logs = fx_.kv_path("logs");
  ::mkdir(logs.c_str(), 0700);
  ASSERT_EQ(securelog_init("KVLog", (logs + "/kvlog.01").c_str(), 1000000, 5, 0), 0);
  const struct Writer {
    const char* what;
    std::string path;
    std::function<bool()> writes;  // true: written; false: refused and reported
    bool frees_plant = false;      // a lock name the writer owns: the plant goes, the lock is taken
  } writers[] = {
      {"SecureLog file", logs + "/kvlog.01", [&] { return securelog_writes("[open fail - " + logs + "/kvlog.01]"); }},
      {"SecureLog lock", logs + "/kvlog.lock", [&] { return securelog_writes("Failed to write SecureLog. [lock fail - "); }},
      {"log database", db("syslog.01"), [] { return save_syslog_record("May  1 00:00:00 h t: x") == 0; }},
      // kvlogd's own state names: taken back, as its pid file's, never written through.
      {"log index", logd().cfg.index_path, [] { return write_log_index(logd().cfg.index_path, 7) == 0; }, true},
      {"collect state", info("syslog.inf"),
       [this] { return write_collect_state(info("syslog.inf").c_str(), 12, 34) == 0; }, true},
      {"integrity lock", fx_.kv_path("data", "fileint.lock"), [] { return IntegrityLock().held(); }},
      {"account files lock", fx_.sys_path("/etc/.pwd.lock"), [] { return PasswdLock().locked(); }, true},
  };
  const std::string outside = fx_.base() + "/outside";
  for (const Writer& w : writers) {
    for (const bool fifo : {false, true}) {
      SCOPED_TRACE(std::string(w.what) + (fifo ? " at a FIFO" : " at a link"));
      write_file(outside, "outside\n", 0640);
      ::unlink(w.path.c_str());
      ASSERT_EQ(fifo ? ::mkfifo(w.path.c_str(), 0600) : ::symlink(outside.c_str(), w.path.c_str()), 0);
      // A reader at the FIFO's other end, so an open for writing would not
      // fail on its own.
      const int reader = fifo ? ::open(w.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      ASSERT_EQ(reader >= 0, fifo);
      logdb_close_files();
      const auto r = call_within(10000, [&] { return w.writes() ? 1 : 0; });
      ASSERT_TRUE(r.has_value()) << "the writer did not end";
      EXPECT_EQ(*r, w.frees_plant ? 1 : 0) << (w.frees_plant ? "the plant still blocks the lock" : "written");
      EXPECT_EQ(read_file(outside), "outside\n");
      struct stat st {};
      ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      ASSERT_EQ(::lstat(w.path.c_str(), &st), 0);
      if (w.frees_plant)
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the plant was not replaced by the lock file";
      else
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
      if (fifo) {
        char buf[16];
        EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "written into the FIFO";
        ::close(reader);
      }
      // With the plant gone the same writer works: it was the plant that
      // stopped it.
      ::unlink(w.path.c_str());
      logdb_close_files();
      const auto again = call_within(10000, [&] { return w.writes() ? 1 : 0; });
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, 1) << "not written to a regular file";
      ASSERT_EQ(::lstat(w.path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
}


// A file outside the installation with a second name at a writer's own
// name (a hard link), or a file of another user there: it is never cut or
// written. The writer takes the name back, and the record goes into a file
// of its own there.
TEST_F(OwnFiles, AFileWithASecondNameOrAnotherOwnerAtAWritersNameIsNeverWritten) {
  const std::string logs = fx_.kv_path("logs");
  ::mkdir(logs.c_str(), 0700);
  ASSERT_EQ(securelog_init("KVLog", (logs + "/kvlog.01").c_str(), 1000000, 5, 0), 0);
  const struct Writer {
    const char* what;
    std::string path;
    std::function<bool()> writes;
    std::string wrote;  // what the writer's own file then holds, in part
  } writers[] = {
      {"SecureLog file", logs + "/kvlog.01", [&] { return securelog_writes("[open fail - " + logs + "/kvlog.01]"); },
       "own file event"},
      {"log database", db("syslog.01"), [] { return save_syslog_record("May  1 00:00:00 h t: x") == 0; }, "\tt:\tx\n"},
      {"log index", logd().cfg.index_path, [] { return write_log_index(logd().cfg.index_path, 7) == 0; }, "7\n"},
      {"collect state", info("syslog.inf"),
       [this] { return write_collect_state(info("syslog.inf").c_str(), 12, 34) == 0; }, "12\n34\n"},
  };
  const std::string outside = fx_.base() + "/outside";
  const std::string text = "outside, some forty bytes of it, no more\n";
  for (const Writer& w : writers) {
    for (const bool other_owner : {false, true}) {
      SCOPED_TRACE(std::string(w.what) + (other_owner ? ", another user's file" : ", a second name"));
      ::unlink(outside.c_str());
      ::unlink(w.path.c_str());
      write_file(outside, text, 0644);
      if (other_owner) {
        ASSERT_EQ(::rename(outside.c_str(), w.path.c_str()), 0);
        ASSERT_EQ(::chown(w.path.c_str(), 4321, 4321), 0);
        ASSERT_EQ(::link(w.path.c_str(), outside.c_str()), 0);
        // Their file alone at the name: its second name is the test's view.
        ASSERT_EQ(::unlink(w.path.c_str()), 0);
        ASSERT_EQ(::link(outside.c_str(), w.path.c_str()), 0);
        ASSERT_EQ(::unlink(outside.c_str()), 0);
      } else {
        ASSERT_EQ(::link(outside.c_str(), w.path.c_str()), 0);
      }
      const ino_t theirs = inode_of(w.path);
      const std::string kept = other_owner ? fx_.base() + "/kept" : outside;
      if (other_owner) {
        ::unlink(kept.c_str());
        ASSERT_EQ(::link(w.path.c_str(), kept.c_str()), 0);  // to read it back afterwards
      }
      logdb_close_files();
      const auto r = call_within(10000, [&] { return w.writes() ? 1 : 0; });
      ASSERT_TRUE(r.has_value()) << "the writer did not end";
      EXPECT_EQ(read_file(kept), text) << "written into the file at the name";
      struct stat st {};
      ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(st.st_uid, other_owner ? 4321u : ::geteuid());
      EXPECT_EQ(*r, 1) << "the name was not taken back";
      ASSERT_EQ(::lstat(w.path.c_str(), &st), 0);
      EXPECT_NE(st.st_ino, theirs) << "the name still leads to their file";
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_NE(read_file(w.path).find(w.wrote), std::string::npos) << read_file(w.path);
      ::unlink(kept.c_str());
    }
  }
}

// Another user's file at a writer's own name, with no other name: taking
// the name back would remove the file itself (a SecureLog or database file
// given to another owner by hand holds the records). It stays at its name,
// byte for byte, and the write is refused and reported.
TEST_F(OwnFiles, AnotherUsersFileAloneAtAWritersNameIsKept) {
  const std::string logs = fx_.kv_path("logs");
  ::mkdir(logs.c_str(), 0700);
  ASSERT_EQ(securelog_init("KVLog", (logs + "/kvlog.01").c_str(), 1000000, 5, 0), 0);
  const struct Writer {
    const char* what;
    std::string path;
    std::function<bool()> writes;
  } writers[] = {
      {"SecureLog file", logs + "/kvlog.01", [&] { return securelog_writes("[open fail - " + logs + "/kvlog.01]"); }},
      {"log database", db("syslog.01"), [] { return save_syslog_record("May  1 00:00:00 h t: x") == 0; }},
      {"log index", logd().cfg.index_path, [] { return write_log_index(logd().cfg.index_path, 7) == 0; }},
      {"collect state", info("syslog.inf"),
       [this] { return write_collect_state(info("syslog.inf").c_str(), 12, 34) == 0; }},
  };
  const std::string text = "their records, kept as they are\n";
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.what);
    ::unlink(w.path.c_str());
    write_file(w.path, text, 0644);
    ASSERT_EQ(::chown(w.path.c_str(), 4321, 4321), 0);
    const ino_t theirs = inode_of(w.path);
    logdb_close_files();
    const auto r = call_within(10000, [&] { return w.writes() ? 1 : 0; });
    ASSERT_TRUE(r.has_value()) << "the writer did not end";
    EXPECT_EQ(*r, 0) << "written";
    EXPECT_EQ(inode_of(w.path), theirs) << "their file's only name was taken";
    EXPECT_EQ(read_file(w.path), text);
    ::unlink(w.path.c_str());
  }
}

// A file outside put at the name of an index or state file the daemon
// holds open (a second name of it renamed over the name): the next
// collection turn takes the name back before it writes, and the file
// outside stays as it was.
TEST_F(OwnFiles, AFileWithASecondNamePutAtAnOpenStateFileIsTakenBackByTheNextTurn) {
  const std::string messages = sys("/var/adm/messages");
  write_file(messages, "May  1 00:00:00 h t: one\n");
  ASSERT_EQ(one_turn(collect_syslog), 0);
  ASSERT_NE(size_of(db("syslog.01")), 0);
  const std::string outside = fx_.base() + "/outside", text = "outside, kept as it is\n";
  for (const std::string& path : {std::string(logd().cfg.index_path), info("syslog.inf")}) {
    SCOPED_TRACE(path);
    ::unlink(outside.c_str());
    write_file(outside, text, 0644);
    const std::string second = path + ".second";
    ASSERT_EQ(::link(outside.c_str(), second.c_str()), 0);
    ASSERT_EQ(::rename(second.c_str(), path.c_str()), 0);
    append_file(messages, "May  1 00:00:01 h t: more\n");
    const off_t before = size_of(db("syslog.01"));
    ASSERT_EQ(one_turn(collect_syslog), 0);
    EXPECT_GT(size_of(db("syslog.01")), before) << "not collected";
    EXPECT_EQ(read_file(outside), text);
    EXPECT_NE(inode_of(path), inode_of(outside)) << "the name still leads to the file outside";
  }
}


// A reader of the list in a child, stopped (SIGSTOP) inside its read, after
// it opened the list's lock and turn files and took its turn: its pid, or
// -1 when it did not stop there within 60 s.
pid_t reader_stopped_in_its_read(const std::string& list) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KV_TEST_STOP_AT", "pf_list_read_counted", 1);
    const int r = pf_list_read({list}, [](const std::function<bool()>&) { return 0; });
    ::_exit(r == 0 ? 0 : 1);
  }
  return pid > 0 && wait_stopped(pid, 60000) ? pid : -1;
}

void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Every lock name, held by another process stopped inside its change while
// a second name of the lock file appears elsewhere (a hard link, as a
// "cp -al" backup of the root makes): the next one to take the lock waits
// and is refused, never goes through beside the holder, and the held file
// stays at its name. With the holder gone the lock is had through that very
// file.
TEST_F(OwnFiles, ASecondNameOfAHeldLockFileLetsNoSecondHolderThrough) {
  const std::string logs = fx_.kv_path("logs");
  ::mkdir(logs.c_str(), 0700);
  const std::string list = fx_.kv_path("data", "acl_kill");
  const auto list_lock = [list](int wait_ms) { return PfListLock(list, wait_ms).held(); };
  const auto securelog_lock_of = [logs] {
    const int fd = securelog_lock((logs + "/kvlog.lock").c_str());
    close_lock_fd(fd);
    return fd >= 0;
  };
  const struct Lock {
    const char* what;
    std::string path;
    std::function<int()> hold;        // in the holder: >= 0 held (kept until the holder ends)
    std::function<bool()> take;       // a second holder: true when it had the lock
    bool reader_looks_first = false;  // a reader opens the lock files before the second holder comes
  } locks[] = {
      {"list lock", fx_.kv_path("data", ".acl_kill_lock"),
       [list] { return (new PfListLock(list))->held() ? 0 : -1; },
       [&] { return list_lock(300); }},
      {"list lock, a reader looking first", fx_.kv_path("data", ".acl_kill_lock"),
       [list] { return (new PfListLock(list))->held() ? 0 : -1; },
       [&] { return list_lock(300); }, true},
      {"SecureLog lock", logs + "/kvlog.lock", [logs] { return securelog_lock((logs + "/kvlog.lock").c_str()); },
       securelog_lock_of},
      {"integrity lock", fx_.kv_path("data", "fileint.lock"),
       [] { return (new IntegrityLock())->held() ? 0 : -1; }, [] { return IntegrityLock(300).held(); }},
      {"account files lock", fx_.sys_path("/etc/.pwd.lock"), [] { return (new PasswdLock())->locked() ? 0 : -1; },
       [] { return PasswdLock().locked(); }},
  };
  const std::string elsewhere = fx_.base() + "/backup-of-the-root";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  for (const Lock& l : locks) {
    SCOPED_TRACE(l.what);
    const std::string second_name = elsewhere + "/lock";
    ::unlink(second_name.c_str());
    {
      LockHolder holder(l.hold);
      ASSERT_TRUE(holder.locked()) << "the first holder did not have the lock";
      const ino_t held = inode_of(l.path);
      ASSERT_EQ(::link(l.path.c_str(), second_name.c_str()), 0) << errno;
      if (l.reader_looks_first) {
        const pid_t reader = reader_stopped_in_its_read(list);
        EXPECT_GT(reader, 0) << "the reader never stopped inside its read";
        end_child(reader);
      }
      EXPECT_FALSE(l.take()) << "a second holder went through beside the first";
      EXPECT_EQ(inode_of(l.path), held) << "the held lock file was replaced at its name";
    }
    EXPECT_TRUE(l.take()) << "the lock is not to be had once its holder is gone";
    EXPECT_EQ(inode_of(l.path), inode_of(second_name)) << "the lock file with two names was replaced";
  }
}

// The readers' turn: a reader stopped inside its read holds its turn while
// a second name of the turn file appears; the next reader waits for the
// turn on that very file and never replaces it.
TEST_F(OwnFiles, ASecondNameOfAHeldTurnFileLetsNoSecondReaderTakeTheTurnBesideIt) {
  const std::string list = fx_.kv_path("data", "acl_kill");
  const std::string turn = pf_list_lock_path(list) + "_read";
  // The turn file is made by the list's writers (as the agent's load is one).
  ASSERT_TRUE(PfListLock(list).held());
  const pid_t first = reader_stopped_in_its_read(list);
  ASSERT_GT(first, 0) << "the first reader never stopped inside its read";
  const ino_t held = inode_of(turn);
  const std::string second_name = fx_.base() + "/turn-elsewhere";
  ASSERT_EQ(::link(turn.c_str(), second_name.c_str()), 0) << errno;
  const pid_t second = reader_stopped_in_its_read(list);
  EXPECT_GT(second, 0) << "the second reader never stopped inside its read";
  EXPECT_EQ(inode_of(turn), held) << "the held turn file was replaced at its name";
  const int probe = ::open(turn.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(fd_test_lock(probe, F_WRLCK, 0, SEEK_SET, 1), F_WRLCK) << "the turn at the name is not the held one";
  ::close(probe);
  end_child(second);
  end_child(first);
}

// Another user's file at a list's lock name, which a writer writes its change
// count into: with a second name (linked there from elsewhere) its name is
// taken back and the lock had on a file made there; with none it is refused.
// Either way its bytes, the short ones a count would fit over included, stay.
TEST_F(OwnFiles, AnotherUsersFileAtAListsLockNameIsNeverWritten) {
  const std::string list = fx_.kv_path("data", "acl_kill");
  const std::string lock = pf_list_lock_path(list);
  const std::string elsewhere = fx_.base() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  const struct Case {
    const char* content;
    bool second_name;
  } cases[] = {{"", true}, {"1234567\n", true}, {"outside content\n", true}, {"", false}, {"12\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.content + (c.second_name ? "\" linked in" : "\" at the name alone"));
    const std::string theirs = elsewhere + "/theirs";
    ::unlink(lock.c_str());
    ::unlink(theirs.c_str());
    write_file(theirs, c.content, 0666);
    ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
    ASSERT_EQ(c.second_name ? ::link(theirs.c_str(), lock.c_str()) : ::rename(theirs.c_str(), lock.c_str()), 0);
    const std::string at = c.second_name ? theirs : lock;
    const std::size_t logged = fx_.read_syslog().size();
    {
      const PfListLock l(list, 300);
      const int e = errno;
      EXPECT_EQ(l.held(), c.second_name) << "errno " << e;
      if (!c.second_name) {
        EXPECT_EQ(e, EPERM);
      }
    }
    EXPECT_EQ(read_file(at), c.content) << "another user's file was written";
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    if (c.second_name) {
      EXPECT_NE(inode_of(lock), inode_of(theirs)) << "the name still leads to their file";
      EXPECT_TRUE(PfListLock(list, 300).held()) << "the lock made in its place is not had again";
    }
    EXPECT_NE(fx_.read_syslog().find("another owner", logged), std::string::npos) << "not logged";
  }
}

// A read makes no file: no lock file or turn file where there is none (a
// full disk never fails a read, and a reply after a stored change never
// fails for want of one), and nothing planted at a lock name is freed or
// replaced by a reader; the read itself goes through.
TEST_F(OwnFiles, AReaderMakesNoFile) {
  const std::string list = fx_.kv_path("data", "acl_kill");
  const std::string lock = pf_list_lock_path(list), turn = lock + "_read";
  const struct Case {
    const char* what;
    std::function<void()> set_up;
  } cases[] = {
      {"no lock file", [] {}},
      {"a lock file with no turn file", [&] { write_file(lock, "", 0600); }},
      {"a FIFO at the lock name", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a FIFO at the turn name", [&] {
         write_file(lock, "", 0600);
         ASSERT_EQ(::mkfifo(turn.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(lock.c_str());
    ::unlink(turn.c_str());
    write_file(list, "list\n", 0644);
    c.set_up();
    struct stat lock_before {}, turn_before {};
    const bool had_lock = ::lstat(lock.c_str(), &lock_before) == 0, had_turn = ::lstat(turn.c_str(), &turn_before) == 0;
    // The passes the read took, or -1 when it failed.
    const auto r = call_within(20000, [&] {
      int passes = 0;
      const int read = pf_list_read({list}, [&](const std::function<bool()>&) {
        ++passes;
        return 0;
      });
      return read == 0 ? passes : -1;
    });
    ASSERT_TRUE(r.has_value()) << "the read did not end";
    EXPECT_EQ(*r, 1) << "the read failed or took more than one pass";
    struct stat st {};
    EXPECT_EQ(::lstat(lock.c_str(), &st) == 0, had_lock) << "a lock file was made";
    if (had_lock) {
      EXPECT_EQ(st.st_ino, lock_before.st_ino) << "the lock name was freed or replaced";
    }
    EXPECT_EQ(::lstat(turn.c_str(), &st) == 0, had_turn) << "a turn file was made";
    if (had_turn) {
      EXPECT_EQ(st.st_ino, turn_before.st_ino) << "the turn name was freed or replaced";
    }
  }
}

}  // namespace
}  // namespace kv::test
