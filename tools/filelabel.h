// The file-label listing helpers of flabelget and flabelset: directory
// entries with their own status and label, name sorting, link resolution,
// and bounded path joins.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace kv::tool {

struct FileLabelEntry {
  std::string name;
  struct stat st {};
  std::string target;  // link text, symbolic links only
  bool link = false;   // a symbolic link whose target was read
  int kind = 0;        // 4 directory, 8 regular file, 2 character device, 0 other
  int label = 0;       // packed FileLabel, 0 when it cannot be read
};

// Shell sort in ascending strcmp order (gaps 1, 4, 13, 40, ...).
void filelabel_sort_names(std::vector<std::string>& names);
void filelabel_sort_entries(std::vector<FileLabelEntry>& entries);

// A relative link text joined with the link's directory (up to and
// including its last '/'); absolute texts and link paths without '/' as
// they are.
std::string filelabel_resolve_link(const std::string& link_path, const std::string& text);

// "dir/name" when it fits in PATH_MAX, else false.
bool filelabel_join(const std::string& dir, const std::string& name, std::string& out);

// The entry name in the directory open as dir (AT_FDCWD: name is a path),
// opened from there without following a link: its own status, the link text
// of a link, and the label of what that descriptor holds (of a link: of
// its target, as its directory resolves it). false when it cannot be
// opened (errno set).
bool filelabel_read_entry(int dir, const std::string& name, FileLabelEntry& out);

// Every entry of a directory ("." and ".." included); -1 with ENOENT when it
// cannot be opened.
int filelabel_count_dir(const std::string& dir);
// The same for the directory open as dir, each entry read from it; -1 with
// the reason in errno when it, or an entry still in it, cannot be read.
int filelabel_read_dir(int dir, std::vector<FileLabelEntry>& out);

}  // namespace kv::tool
