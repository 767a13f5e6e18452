#include "filelabel.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kv/label.h"

namespace kv::tool {
namespace {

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
  if (dir.size() + 1 + name.size() >= PATH_MAX) return false;
  out = dir + "/" + name;
  return true;
}

bool filelabel_read_entry(const std::string& path, const std::string& name, FileLabelEntry& out) {
  out = FileLabelEntry{};
  out.name = name;
  if (::lstat(path.c_str(), &out.st) != 0) return false;
  out.kind = kind_of(out.st.st_mode);
  if (S_ISLNK(out.st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n >= 0) {
      out.target.assign(buf, static_cast<size_t>(n));
      out.link = true;
    }
  }
  const int w = _sys_flabelget(path.c_str());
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

int filelabel_read_dir(const std::string& dir, std::vector<FileLabelEntry>& out) {
  out.clear();
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    errno = ENOENT;
    return -1;
  }
  while (const dirent* de = ::readdir(d.get())) {
    std::string path;
    if (!filelabel_join(dir, de->d_name, path)) continue;
    FileLabelEntry e;
    if (filelabel_read_entry(path, de->d_name, e)) out.push_back(std::move(e));
  }
  return static_cast<int>(out.size());
}

}  // namespace kv::tool
