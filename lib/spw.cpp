// The security-password database kvpasswd and the password prompts.
#include "kv/spw.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/errors.h"
#include "kv/fileutil.h"
#include "kv/pf.h"
#include "kv/reza.h"
#include "kv/seams.h"
#include "kv/syslog_sink.h"

namespace kv {
namespace {

constexpr size_t kRecordSize = sizeof(SecPasswdEntry);
constexpr size_t kPasswordMax = 15;
constexpr size_t kPromptMax = 256;

struct Paths {
  std::string dir, db, old, temp, marker;
};

struct Table {
  std::vector<SecPasswdEntry> records;
  size_t next = 0;
  int fd = -1;
};

Paths& paths() {
  static Paths p;
  return p;
}

Table& table() {
  static Table t;
  return t;
}

bool name_is(const SecPasswdEntry& rec, const char* name) {
  return name != nullptr && std::string_view(rec.name, strnlen(rec.name, sizeof rec.name)) == name;
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A temporary file younger than this may be one a rewrite has just made
// and not locked yet.
constexpr time_t kTempGraceSeconds = 2;

// Locks a rewrite's temporary file for as long as the rewrite runs. An
// open-file-description lock: another open of the file, in this process
// too, meets it.
bool lock_file(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Removes the temporary files of rewrites that were killed part way: each
// is a whole copy of the password database. A file some rewrite still
// holds locked, or one just made, is left alone.
void remove_stale_temps(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(d.get())) {
    // Only the exact name spw_open_temp makes, with the writers' mark.
    if (!is_writer_temp_name(e->d_name, kMkstempWriterName) || e->d_name == writer_temp_name(kMkstempWriterName)) continue;
    int fd = ::openat(::dirfd(d.get()), e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime >= kTempGraceSeconds && lock_file(fd)) {
      ::unlinkat(::dirfd(d.get()), e->d_name, 0);
    }
    ::close(fd);
  }
}

// Called with kvpasswd write-locked. When a rewrite died while overwriting
// kvpasswd, its marker is still there and kvpasswd.old holds the complete
// previous version: put it back. 0 nothing to do or restored, -1 failed.
int recover_locked(int db_fd) {
  const Paths& p = paths();
  if (::access(p.marker.c_str(), F_OK) != 0) return 0;
  int ofd = pf_open_locked(p.old.c_str(), 0);
  if (ofd < 0) return -1;
  std::vector<uint8_t> old;
  int r = pf_read_all(ofd, old);
  pf_unlock_close(ofd);
  if (r != 0 || pf_overwrite(db_fd, old) != 0) return -1;
  ::unlink(p.marker.c_str());
  sync_dir(p.dir);
  syslog_sink_write(LOG_WARNING, "%s: an interrupted rewrite was undone from %s", p.db.c_str(), p.old.c_str());
  return 0;
}

int recover_if_marked() {
  const Paths& p = paths();
  if (::access(p.marker.c_str(), F_OK) != 0) return 0;
  if (::access(p.db.c_str(), F_OK) != 0) {
    ::unlink(p.marker.c_str());
    return 0;
  }
  int fd = pf_open_locked(p.db.c_str(), O_RDWR);
  if (fd < 0) return -1;
  int r = recover_locked(fd);
  ErrnoGuard keep;
  pf_unlock_close(fd);
  return r;
}

bool write_marker() {
  const Paths& p = paths();
  // A link or FIFO planted at the marker's name is refused, never waited on.
  int fd = open_own_file(p.marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = !seam_write_failed() && ::fsync(fd) == 0;
  ::close(fd);
  sync_dir(p.dir);
  return ok;
}

// Overwrites the existing kvpasswd in place with content.
int install_in_place(std::span<const uint8_t> content) {
  const Paths& p = paths();
  int fd = pf_open_locked(p.db.c_str(), O_RDWR);
  if (fd < 0) return -1;
  auto fail = [&] {
    ErrnoGuard keep;
    pf_unlock_close(fd);
    return -1;
  };
  // A file with a second name or of another owner is not written (checked
  // before the backup and the marker, so a refusal leaves nothing to undo).
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  if (!is_sole_own_file(st)) {
    errno = EMLINK;
    return fail();
  }
  std::vector<uint8_t> old;
  if (recover_locked(fd) != 0 || pf_read_all(fd, old) != 0) return fail();

  // kvpasswd.old must hold the complete previous version before kvpasswd is
  // touched: it is what a crash or a failed write falls back to. It is
  // replaced whole (fixed temporary, rename, its private resting mode), so a
  // kill or a full disk leaves the previous backup or the new one, never a
  // part of either.
  // A rewrite that is not stored puts kvpasswd.old back as well.
  const std::string_view previous(reinterpret_cast<const char*>(old.data()), old.size());
  BackupWrite kept(p.old);
  if (kept.write(previous, 0400) != 0) return fail();
  if (!write_marker()) {
    // No marker may name a backup that is put back.
    ::unlink(p.marker.c_str());
    kept.undo();
    return fail();
  }

  if (pf_overwrite(fd, content) != 0) {
    ErrnoGuard keep;
    if (pf_overwrite(fd, old) == 0) {
      ::unlink(p.marker.c_str());
      kept.undo();
    }
    return fail();
  }
  ::unlink(p.marker.c_str());
  pf_unlock_close(fd);
  return 1;
}

// The copy-over rewrite: every loaded record through edit (false drops it),
// then extra, into a temporary file that is installed when all went whole.
int copy_over(const std::function<bool(SecPasswdEntry&)>& edit, const SecPasswdEntry* extra) {
  // One writer at a time, from the load until kvpasswd holds the new records.
  if (spw_init_paths() != 1) return -1;
  const PfListLock lock(paths().db);
  if (!lock.held()) return -1;
  if (spw_load() != 1) {
    // Only an append may start from a missing file.
    if (extra == nullptr || errno != ENOENT) return -1;
  }
  std::string tmp;
  const int tfd = spw_open_temp(tmp);
  if (tfd < 0) {
    ErrnoGuard keep;
    spw_close();
    return -1;
  }
  int result = 1;
  int write_errno = 0;
  // A record not written whole is 0, with the write's errno (ENOSPC when a
  // short write gave none).
  const auto write_one = [&](const SecPasswdEntry* r) {
    errno = 0;
    if (spw_write_record(r, tfd) == static_cast<ssize_t>(kRecordSize)) return;
    if (result == 1) write_errno = errno != 0 ? errno : ENOSPC;
    result = 0;
  };
  while (SecPasswdEntry* rec = spw_next_record()) {
    SecPasswdEntry r = *rec;
    if (!edit(r)) continue;
    write_one(&r);
  }
  if (extra != nullptr) write_one(extra);
  spw_close();
  if (result == 1 && spw_install_temp(tmp.c_str()) != 1) result = -1;
  if (result == 0) errno = write_errno;
  ErrnoGuard keep;
  // Clean-up after the result is known: the temporary is gone once
  // installed, and one left is removed by the next writer.
  (void)pf_close_readonly(tfd);
  (void)remove_file(tmp.c_str());
  return result;
}

// Finds the record of name and rewrites it after change (which returns false
// when nothing needs writing), under kvpasswd's write lock from the find to
// the rewrite, so no other writer's change in between is lost.
int change_record(const char* name, const std::function<bool(SecPasswdEntry&)>& change) {
  if (spw_init_paths() != 1) return -1;
  const PfListLock lock(paths().db);
  if (!lock.held()) return -1;
  SecPasswdEntry* found = spw_find(name);
  if (found == nullptr) {
    errno = ENOENT;
    return -1;
  }
  SecPasswdEntry rec = *found;
  if (!change(rec)) return 1;
  return spw_update(&rec);
}

void copy_cut(char* out, const char* in) {
  size_t n = strnlen(in, kPasswordMax);
  std::memcpy(out, in, n);
  out[n] = '\0';
}

}  // namespace

int spw_get_root() { return reza_get_root(); }

int spw_init_paths() {
  if (reza_get_root() != 1) return -1;
  Paths& p = paths();
  std::string root = kv_root_buffer();
  p.dir = root + "/etc";
  p.db = p.dir + "/kvpasswd";
  p.old = p.dir + "/kvpasswd.old";
  p.marker = p.dir + "/.kvpwd.lock";
  p.temp = p.dir + "/" + writer_temp_name(kMkstempWriterName) + ".XXXXXX";
  return 1;
}

const char* spw_db_path() { return paths().db.c_str(); }
const char* spw_old_path() { return paths().old.c_str(); }
const char* spw_temp_path() { return paths().temp.c_str(); }

int spw_open_temp(std::string& path) {
  if (spw_init_paths() != 1) return -1;
  path = paths().temp;
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return -1;
  // Locked while it is written: the stale-temporary cleanup of a load in
  // any process leaves it alone, however long the rewrite takes.
  lock_file(fd);
  return fd;
}

int spw_load() {
  Table& t = table();
  t.records.clear();
  t.next = 0;
  if (spw_init_paths() != 1) return -1;
  if (t.fd >= 0) {
    pf_unlock_close(t.fd);
    t.fd = -1;
  }
  if (recover_if_marked() != 0) return -1;
  remove_stale_temps(paths().dir);
  int fd = pf_open_locked(paths().db.c_str(), 0);
  if (fd < 0) return -1;
  off_t size = pf_file_size(fd);
  if (size < static_cast<off_t>(kRecordSize) || size % static_cast<off_t>(kRecordSize) != 0) {
    pf_unlock_close(fd);
    return err_set(lerr::kPasswdRecord);
  }
  std::vector<uint8_t> bytes;
  if (pf_read_all(fd, bytes) != 0 || bytes.size() != static_cast<size_t>(size)) {
    pf_unlock_close(fd);
    return err_set(lerr::kPasswdRecord);
  }
  if (spw_alloc_table(static_cast<int>(size / static_cast<off_t>(kRecordSize))) != 1) {
    pf_unlock_close(fd);
    return -1;
  }
  std::memcpy(t.records.data(), bytes.data(), bytes.size());
  t.fd = fd;
  return 1;
}

SecPasswdEntry* spw_next_record() {
  Table& t = table();
  if (t.next >= t.records.size()) return nullptr;
  return &t.records[t.next++];
}

void spw_close() {
  Table& t = table();
  if (t.fd >= 0) pf_unlock_close(t.fd);
  t.fd = -1;
  spw_free_table();
}

int spw_alloc_table(int n) {
  spw_free_table();
  table().records.assign(static_cast<size_t>(std::max(n, 0)), SecPasswdEntry{});
  return 1;
}

void spw_free_table() {
  Table& t = table();
  std::vector<SecPasswdEntry>().swap(t.records);
  t.next = 0;
}

ssize_t spw_write_record(const SecPasswdEntry* record, int fd) {
  if (seam_write_failed()) return -1;
  return ::write(fd, record, kRecordSize);
}

int spw_install_temp(const char* temp_path) {
  if (temp_path == nullptr) return err_set(lerr::kNullPointer);
  // A table still loaded by this process would hold kvpasswd read-locked
  // through its own open file, which the write lock below meets as a
  // conflict: the walk that wrote the temporary file is over, let it go.
  spw_close();
  if (paths().db.empty() && spw_init_paths() != 1) return -1;
  const Paths& p = paths();
  int tfd = ::open(temp_path, O_RDONLY | O_CLOEXEC);
  if (tfd < 0) return -1;
  std::vector<uint8_t> content;
  int r = pf_read_all(tfd, content);
  if (r == 0 && ::access(p.db.c_str(), F_OK) != 0) {
    // No kvpasswd yet: nobody can hold it open, so the finished file is
    // linked into place, which makes it appear whole or not at all.
    r = (::fchmod(tfd, 0400) == 0 && !seam_write_failed() && ::fsync(tfd) == 0 && !seam_write_failed() &&
         ::link(temp_path, p.db.c_str()) == 0)
            ? 1
            : -1;
    if (r == 1) sync_dir(p.dir);
    ErrnoGuard keep;
    ::close(tfd);
    return r;
  }
  {
    ErrnoGuard keep;
    ::close(tfd);
  }
  if (r != 0) return -1;
  return install_in_place(content);
}

SecPasswdEntry* spw_find(const char* name) {
  static SecPasswdEntry found;
  const int before = errno;
  if (spw_load() != 1) return nullptr;
  SecPasswdEntry* result = nullptr;
  while (SecPasswdEntry* rec = spw_next_record()) {
    if (name_is(*rec, name)) {
      found = *rec;
      result = &found;
      break;
    }
  }
  spw_close();
  errno = before;  // a name without a record is not an error of its own
  return result;
}

namespace {

// The record of name, or none with the load's own errno (a damaged file, a
// lock held elsewhere, no root), ENOENT when the file has no such record.
SecPasswdEntry* find_or_errno(const char* name) {
  errno = 0;
  SecPasswdEntry* rec = spw_find(name);
  if (rec == nullptr && errno == 0) errno = ENOENT;
  return rec;
}

}  // namespace

int spw_get_fail_limit(const char* name) {
  SecPasswdEntry* rec = find_or_errno(name);
  if (rec == nullptr) return -1;
  int limit = static_cast<int8_t>(rec->fail_limit);
  return (limit >= 1 && limit <= 99) ? limit : kSpwDefaultFailLimit;
}

int spw_is_locked(const char* name) {
  SecPasswdEntry* rec = find_or_errno(name);
  if (rec == nullptr) return -1;
  return (rec->flags & kSpwFlagLocked) ? 1 : 0;
}

int spw_update(const SecPasswdEntry* record) {
  if (record == nullptr) return err_set(lerr::kNullPointer);
  SecPasswdEntry repl = *record;
  std::string name(repl.name, strnlen(repl.name, sizeof repl.name));
  return copy_over(
      [&](SecPasswdEntry& r) {
        if (name_is(r, name.c_str())) r = repl;
        return true;
      },
      nullptr);
}

int spw_delete(const char* name) {
  if (name == nullptr) return err_set(lerr::kNullPointer);
  std::string key = name;
  return copy_over([&](SecPasswdEntry& r) { return !name_is(r, key.c_str()); }, nullptr);
}

int spw_append(const SecPasswdEntry* record) {
  if (record == nullptr) return err_set(lerr::kNullPointer);
  SecPasswdEntry extra = *record;
  return copy_over([](SecPasswdEntry&) { return true; }, &extra);
}

int spw_reset(const char* name) {
  return change_record(name, [](SecPasswdEntry& r) {
    r.flags = kSpwFlagMustSet;
    std::memset(r.token, 0, sizeof r.token);
    return true;
  });
}

int spw_set_fail_limit(const char* name, int limit) {
  return change_record(name, [limit](SecPasswdEntry& r) {
    r.fail_limit = static_cast<uint8_t>(limit & 0xff);
    return true;
  });
}

int spw_lock(const char* name) {
  return change_record(name, [](SecPasswdEntry& r) {
    if (r.flags & kSpwFlagLocked) return false;
    r.flags |= kSpwFlagLocked;
    return true;
  });
}

int spw_unlock(const char* name) {
  return change_record(name, [](SecPasswdEntry& r) {
    if (!(r.flags & kSpwFlagLocked)) return false;
    r.flags &= static_cast<uint8_t>(~kSpwFlagLocked);
    return true;
  });
}

int spw_verify_crypt(const char* stored, const char* plain) {
  if (stored == nullptr || plain == nullptr || *stored == '\0' || *plain == '\0')
    return err_set(lerr::kNullPointer);
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_rn(plain, stored, data.get(), sizeof *data);
  // A stored string crypt cannot use (a locked "!..." hash, "*", "x") gives
  // no output or a failure token beginning with '*': nothing was compared.
  if (out == nullptr || out[0] == '*') {
    ::explicit_bzero(data.get(), sizeof *data);
    return err_set(lerr::kEncrypt);
  }
  int result = 0;
  {
    size_t ls = std::strlen(stored), lo = std::strlen(out);
    unsigned char diff = ls != lo ? 1 : 0;
    size_t n = std::min(ls, lo);
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(stored[i] ^ out[i]);
    result = diff == 0 ? 1 : 0;
  }
  ::explicit_bzero(data.get(), sizeof *data);
  return result;
}

int spw_check_complexity(const char* password) {
  if (password == nullptr || *password == '\0') return 0;
  bool alpha = false, digit = false, punct = false;
  for (const char* c = password; *c; ++c) {
    int ch = static_cast<unsigned char>(*c);
    if (std::isalpha(ch)) alpha = true;
    else if (std::isdigit(ch)) digit = true;
    else if (std::ispunct(ch)) punct = true;
    else return 0;
  }
  return alpha && digit && punct ? 1 : 0;
}

char* prompt_no_echo(const char* prompt) {
  static char line[kPromptMax + 1];
  char term[L_ctermid];
  std::unique_ptr<FILE, int (*)(FILE*)> tty(std::fopen(::ctermid(term), "r+"), std::fclose);
  if (!tty) return nullptr;
  std::setvbuf(tty.get(), nullptr, _IONBF, 0);
  int fd = ::fileno(tty.get());

  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTSTP);
  ::sigprocmask(SIG_BLOCK, &block, &saved_mask);

  termios saved{};
  bool have_modes = ::tcgetattr(fd, &saved) == 0;
  if (have_modes) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::fputs(prompt ? prompt : "", tty.get());

  std::memset(line, 0, sizeof line);
  size_t n = 0;
  int c;
  while ((c = std::getc(tty.get())) != EOF && c != '\n') {
    if (n < kPromptMax) line[n++] = static_cast<char>(c);
  }
  line[n] = '\0';

  std::fputc('\n', tty.get());
  if (have_modes) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  // The end of input before any answer is no answer: a caller that asks
  // again would otherwise read the same nothing for ever.
  if (c == EOF && n == 0) return nullptr;
  return line;
}

int spw_prompt_new(char* out) {
  char first[kPasswordMax + 1] = {};
  char second[kPasswordMax + 1] = {};
  char* answer = prompt_no_echo("Enter New Security Passwd : ");
  if (answer == nullptr) return 0;
  copy_cut(first, answer);
  ::explicit_bzero(answer, kPromptMax + 1);
  answer = prompt_no_echo("Re-enter New Security Passwd : ");
  if (answer == nullptr) {
    ::explicit_bzero(first, sizeof first);
    return 0;
  }
  copy_cut(second, answer);
  ::explicit_bzero(answer, kPromptMax + 1);

  int result = 1;
  if (std::strlen(first) < 8) {
    result = err_set(lerr::kPasswdShort);
  } else if (std::strncmp(first, second, kPasswordMax) != 0) {
    result = err_set(lerr::kPasswdMismatch);
  } else {
    std::memcpy(out, first, sizeof first);
  }
  ::explicit_bzero(first, sizeof first);
  ::explicit_bzero(second, sizeof second);
  return result;
}

int spw_prompt(char* out) {
  char* answer = prompt_no_echo("Enter Security Passwd : ");
  if (answer == nullptr) return 0;
  copy_cut(out, answer);
  ::explicit_bzero(answer, kPromptMax + 1);
  return 1;
}

int remove_file(const char* path) { return ::unlink(path) == 0 ? 1 : -1; }

}  // namespace kv
