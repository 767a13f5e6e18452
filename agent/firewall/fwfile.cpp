/*
 * Locates the firewall files, reads them line by line and replaces them under one lock.
 * fw_replace_file checks that the target is a regular file and hands over to fw_install_file. That
 * function takes FwFilesLock, deletes what killed writers left of any firewall file's fixed
 * temporaries or backups, and writes through atomic_write_file_via with a .BAK backup.
 * fw_read_lines lets a callback take each piece and reports any refusal as -2, so a caller can
 * avoid rewriting a file it read only in part.
 */
#include "firewall/fwfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/agentlog.h"
#include "core/config.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"

namespace kv {
namespace {

// One fgets piece: a longer line arrives as several pieces, and the logged line number counts
// pieces, not lines.
constexpr std::size_t kPieceMax = 1023;
constexpr std::size_t kPathMax = 511;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The files of the firewall directory whose temporaries a writer clears
// (the mark of a change among them).
constexpr const char* kFwFiles[] = {kKvfwSrvFile, kKvfwNwkFile, kKvfwRuleFile, "FWSrv.dat", "FWNwk.dat", kKvfwChangeMark};

// A temporary of a firewall file or its backup "<file>.BAK", by the exact
// names its writers make (is_writer_temp_name): an administrator's
// "KVFW.Dat.tmp.save" stays.
bool fw_temporary_name(std::string_view name) {
  for (const char* file : kFwFiles)
    if (is_writer_temp_name(name, file) || is_writer_temp_name(name, std::string(file) + ".BAK")) return true;
  return false;
}

// Under the files lock: nobody is writing any of them.
void clear_fw_temporaries() {
  // fdopendir owns the duplicate, which closedir closes, while dir stays open as the base for
  // unlinkat. With O_NOFOLLOW, a directory path whose last part is a symbolic link fails to open,
  // and nothing is removed.
  const int dir = ::open(fw_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    ::close(dir);
    return;
  }
  // Removal failures are ignored; flags 0 removes files, not directories.
  while (const dirent* e = ::readdir(d))
    if (fw_temporary_name(e->d_name)) ::unlinkat(dir, e->d_name, 0);
  ::closedir(d);
  ::close(dir);
}

}  // namespace

void fw_clear_temporaries() { clear_fw_temporaries(); }

int fw_install_file(const std::string& path, std::string_view content, const std::string& backup) {
  const FwFilesLock lock;
  // Without the lock, nothing is cleared or written and -1 is returned.
  if (!lock.held()) return -1;
  clear_fw_temporaries();
  return atomic_write_file_via(path, content, 0644, writer_temp_path(path), backup);
}

FwFilesLock::FwFilesLock() : lock_(fw_dir() + "/KVFW") {
  if (!lock_.held()) {
    // errno is kept before fw_dir() runs, since that call may change it.
    const int err = errno;
    agent_log("FwFilesLock", LogLevel::Error, "Fail to lock the Firewall files in '%s' [errno = %d]", fw_dir().c_str(),
              err);
  }
}

int FwFilesLock::fd() const { return lock_.held() ? pf_list_lock_fd(fw_dir() + "/KVFW") : -1; }

std::string fw_dir() {
  const std::string& dir = agent_config().fw_conf_dir;
  return dir.empty() ? host_path("/var") : dir;
}

std::string fw_path(const char* name) {
  std::string path = fw_dir() + "/" + name;
  if (path.size() > kPathMax) path.resize(kPathMax);
  return path;
}

int fw_read_lines(const std::string& path, const FwReadTexts& texts, const std::function<int(const char*)>& take) {
  if (is_regular_file(path.c_str()) != 1) {
    const int err = errno;
    agent_log(texts.tag, LogLevel::Error, texts.not_regular, path.c_str(), err);
    return -1;
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "re"));
  if (!f) {
    const int err = errno;
    agent_log(texts.tag, LogLevel::Error, texts.cannot_open, path.c_str(), err);
    return -1;
  }
  char line[kPieceMax + 1];
  int taken = 0, number = 0, refused = 0;
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    ++number;
    // Pieces of four bytes or fewer, newline included, are skipped, so "abc\n" is never offered to
    // take.
    if (std::strlen(line) <= 4) continue;
    if (take(line) == 1) {
      ++taken;
    } else if (refused++ == 0) {
      agent_log(texts.tag, LogLevel::Error, "Line %d of '%s' cannot be read.", number, path.c_str());
    }
  }
  // Whoever rewrites the file from what was read would drop that line.
  return refused == 0 ? taken : -2;
}

int fw_replace_file(const std::string& path, std::string_view content, const char* tag, const char* missing_text) {
  if (is_regular_file(path.c_str()) != 1) {
    const int err = errno;
    if (missing_text != nullptr)
      agent_log(tag, LogLevel::Error, missing_text, path.c_str());
    else
      agent_log(tag, LogLevel::Error, "File checking error '%s' [errno = %d]", path.c_str(), err);
    return 0;
  }
  // fw_install_file reports 0 for success, the opposite of this function's 1.
  if (fw_install_file(path, content, path + ".BAK") != 0) {
    const int err = errno;
    agent_log(tag, LogLevel::Error, "Fail to save file '%s' [errno = %d]", path.c_str(), err);
    return 0;
  }
  return 1;
}

}  // namespace kv
