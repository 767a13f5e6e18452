/*
 * Builds labelled directory listings. filelabel_read_dir opens its own handle on the directory and
 * passes each name to filelabel_read_entry, which opens the entry without following a link, takes
 * its status and asks the module for its label; filelabel_sort_entries then orders the result by
 * name. filelabel_count_dir, filelabel_join and filelabel_resolve_link are standalone path
 * helpers.
 */
#include "filelabel.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kv/fileutil.h"
#include "kv/label.h"

namespace kv::tool {
namespace {

using kv::UniqueFd;

// Insertion sort over shrinking gaps, ordered by strcmp on key; for n = 20 the gap grows 1, 4, 13
// (40 is not below 20), then runs 13, 4, 1. Equal keys keep no guaranteed order.
template <class T, class Key>
void shell_sort(std::vector<T>& v, Key key) {
  const size_t n = v.size();
  size_t gap = 1;
  while (gap * 3 + 1 < n) gap = gap * 3 + 1;
  for (; gap > 0; gap /= 3) {
    for (size_t i = gap; i < n; ++i) {
      T tmp = std::move(v[i]);
      size_t j = i;
      while (j >= gap && std::strcmp(key(v[j - gap]), key(tmp)) > 0) {
        v[j] = std::move(v[j - gap]);
        j -= gap;
      }
      v[j] = std::move(tmp);
    }
  }
}

// The codes match those given for FileLabelEntry::kind; links, sockets, FIFOs and block devices
// all map to 0.
int kind_of(mode_t m) {
  if (S_ISDIR(m)) return 4;
  if (S_ISREG(m)) return 8;
  if (S_ISCHR(m)) return 2;
  return 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void filelabel_sort_names(std::vector<std::string>& names) {
  shell_sort(names, [](const std::string& s) { return s.c_str(); });
}

void filelabel_sort_entries(std::vector<FileLabelEntry>& entries) {
  shell_sort(entries, [](const FileLabelEntry& e) { return e.name.c_str(); });
}

std::string filelabel_resolve_link(const std::string& link_path, const std::string& text) {
  if (text.empty() || text[0] == '/') return text;
  const size_t slash = link_path.rfind('/');
  if (slash == std::string::npos) return text;
  return link_path.substr(0, slash + 1) + text;
}

bool filelabel_join(const std::string& dir, const std::string& name, std::string& out) {
  // The test counts the slash and rejects an exact fit, leaving room for the terminating NUL.
  if (dir.size() + 1 + name.size() >= PATH_MAX) return false;
  out = dir + "/" + name;
  return true;
}

bool filelabel_read_entry(int dir, const std::string& name, FileLabelEntry& out) {
  out = FileLabelEntry{};
  out.name = name;
  // O_PATH with O_NOFOLLOW holds a link itself, so fstat reports the link rather than its target.
  const UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &out.st) != 0) return false;
  out.kind = kind_of(out.st.st_mode);
  int w = -1;
  if (S_ISLNK(out.st.st_mode)) {
    char buf[PATH_MAX];
    // An empty path makes readlinkat read the link held by this descriptor; one byte is kept spare
    // in buf.
    const ssize_t n = ::readlinkat(fd.get(), "", buf, sizeof buf - 1);
    if (n >= 0) {
      out.target.assign(buf, static_cast<size_t>(n));
      out.link = true;
    }
    // Opened again, this time following the link, so the label is the target's; a dangling link
    // leaves w at -1 and the label at 0.
    const UniqueFd to(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
    if (to.get() >= 0) w = _sys_flabelget(held_file_path(to.get()).c_str());
  } else {
    w = _sys_flabelget(held_file_path(fd.get()).c_str());
  }
  out.label = w < 0 ? 0 : w;
  return true;
}

int filelabel_count_dir(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    errno = ENOENT;
    return -1;
  }
  int n = 0;
  while (::readdir(d.get()) != nullptr) ++n;
  return n;
}

int filelabel_read_dir(int dir, std::vector<FileLabelEntry>& out) {
  out.clear();
  // A descriptor of its own, so closing the DIR leaves the caller's dir open; fdopendir takes it
  // only on success, so it is closed by hand otherwise, with errno kept.
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<DIR, DirCloser> d(own >= 0 ? ::fdopendir(own) : nullptr);
  if (!d) {
    const int err = errno;
    if (own >= 0) ::close(own);
    errno = err;
    return -1;
  }
  // A failure on any other entry abandons the listing and returns -1, with out holding the entries
  // read so far.
  while (const dirent* de = ::readdir(d.get())) {
    FileLabelEntry e;
    if (filelabel_read_entry(::dirfd(d.get()), de->d_name, e))
      out.push_back(std::move(e));
    else if (errno != ENOENT)  // one removed meanwhile is simply not listed
      return -1;
  }
  return static_cast<int>(out.size());
}

}  // namespace kv::tool
