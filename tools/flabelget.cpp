// flabelget: lists paths and directory contents with their security labels,
// like a long directory listing with three label columns.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/texthelp.h"
#include "filelabel.h"
#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/euckr.h"
#include "kv/fileutil.h"
#include "kv/modctl.h"
#include "kv/mudb.h"
#include "kv/seams.h"
#include "tool_frame.h"

namespace {

using kv::tool::FileLabelEntry;

constexpr kv::tool::ToolInfo kTool{.name = "flabelget",
                                   .version = {3, 0, 1},
                                   .agent_mode = true,
                                   .refusal_text = "Error: Permission denied\n"};
constexpr time_t kHalfYear = 15778476;

bool g_rows = false;  // -x
bool g_recursive = false;

void usage() {
  kv::tool::print_banner();
  std::printf(
      "  List file security attribute (the current directory by default)\n\n"
      "  Usage : %s [-R] [FILE]\n\n"
      "  FILE\n     File that will be listed its security attribute.\n\n"
      "  -R\n     List subdirectories recursively.\n\n",
      kTool.name);
}

void print_header() {
  for (const char* t : {"   MODE    ", "LNK", "UID     ", "GID     ", "ROLE", "SL", "CID", "    SIZE",
                        "LAST_MODIFY_TIME", "NAME"})
    std::printf("%s ", t);
  std::printf("\n");
}

// The table keeps 8 columns for a name; a row carries it whole.
std::string name_column(const std::string& name) {
  std::string s = kv::tool::row_field(name);
  if (!g_rows && s.size() > 8) s.resize(8);
  return s;
}

std::string owner_text(uid_t uid) {
  if (auto a = kv::account_by_uid(uid)) return name_column(a->name);
  return std::to_string(uid);
}

std::string group_text(gid_t gid) {
  if (auto g = kv::group_by_gid(gid)) return name_column(g->name);
  return std::to_string(gid);
}

// The "<directory>:" line before a directory's entries.
void print_dir_line(const std::string& path) { kv::tool::print_row(kv::tool::row_field(path) + ":"); }

std::string time_text(time_t t) {
  const time_t now = ::time(nullptr);
  static const std::string recent = kv::utf8_to_euckr("%b %e일  %H:%M");
  static const std::string old = kv::utf8_to_euckr("%b %e일 %Y년");
  const bool is_recent = t < now && now - t <= kHalfYear;
  tm parts{};
  ::localtime_r(&t, &parts);
  char buf[64];
  std::strftime(buf, sizeof buf, (is_recent ? recent : old).c_str(), &parts);
  return buf;
}

void flabelget_print_entry(const FileLabelEntry& e) {
  char mode[kv::kModeTextLen + 1] = {};
  kv::mode_string(e.st.st_mode, std::span<char>(mode, kv::kModeTextLen));
  const int w = e.label;
  const char marker = (w >> 11) & 1 ? 'e' : w != 0 ? '+' : ' ';
  char role[4] = {};
  kv::mls_role_name((w >> 14) & 3, role);
  const int level = (w >> 8) & 7;
  const int cid = w & 0x7f;
  const bool device = S_ISCHR(e.st.st_mode) || S_ISBLK(e.st.st_mode);
  const std::string name = kv::tool::row_field(e.name);
  std::string shown = name;
  if (e.link) shown += " -> " + kv::tool::row_field(e.target);
  const std::string owner = owner_text(e.st.st_uid);
  const std::string group = group_text(e.st.st_gid);
  if (g_rows) {
    std::string size = device ? std::to_string(major(e.st.st_rdev)) + "," + std::to_string(minor(e.st.st_rdev))
                              : std::to_string(static_cast<long long>(e.st.st_size));
    kv::tool::print_rowf("%s|%s%c|%lu|%s|%s|%s|%d|%d|%s|%lld|%s", name.c_str(), mode, marker,
                         static_cast<unsigned long>(e.st.st_nlink), owner.c_str(), group.c_str(), role, level, cid,
                         size.c_str(), static_cast<long long>(e.st.st_mtime), shown.c_str());
    return;
  }
  std::printf("%s%c %3lu %-8s %-8s  %-2s  %2d %3d ", mode, marker, static_cast<unsigned long>(e.st.st_nlink),
              owner.c_str(), group.c_str(), role, level, cid);
  if (device) {
    std::printf("%3u,%3u ", major(e.st.st_rdev), minor(e.st.st_rdev));
  } else {
    std::printf("%8lld ", static_cast<long long>(e.st.st_size));
  }
  std::printf("%16s %s\n", time_text(e.st.st_mtime).c_str(), shown.c_str());
}

// The line that says the directory path could not be listed (errno), one
// line however long the path: the agent takes it as the listing's failure.
void cannot_list(const std::string& path) {
  const int err = errno;
  std::string line = "Error: " + kv::tool::row_field(path) + ": " + std::strerror(err);
  if (line.size() >= kv::tool::kRowLineMax) line.resize(kv::tool::kRowLineMax - 1);
  std::printf("%s\n", line.c_str());
}

// Whether the directory open as fd is the one examined as st.
bool is_examined(int fd, const struct stat& st) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// The entries of the directory open as dir, named path; with -R, each
// subdirectory in turn, opened from dir without following a link and only
// while it is the one whose entry was read: one a user swapped for a link,
// or for another directory, since is not listed. -1 after an error line
// when a directory of it could not be listed (the open-file limit below a
// deep tree), so the listing does not pass for whole.
int flabelget_list_dir(int dir, const std::string& path) {
  std::vector<FileLabelEntry> entries;
  if (kv::tool::filelabel_read_dir(dir, entries) < 0) {
    cannot_list(path);
    return -1;
  }
  kv::seam_stop_point(("flabelget_read:" + path).c_str());
  kv::tool::filelabel_sort_entries(entries);
  for (const auto& e : entries) flabelget_print_entry(e);
  if (!g_recursive) return 0;
  int failed = 0;
  for (const auto& e : entries) {
    if (e.kind != 4 || e.name == "." || e.name == "..") continue;
    std::string sub;
    if (!kv::tool::filelabel_join(path, e.name, sub)) continue;
    if (!g_rows) std::printf("\n");
    print_dir_line(sub);
    if (!g_rows) print_header();
    const kv::UniqueFd fd(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      // Gone, or no longer a directory: no longer of the tree.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      cannot_list(sub);
      failed = -1;
    } else if (is_examined(fd.get(), e.st) && flabelget_list_dir(fd.get(), sub) != 0) {
      failed = -1;
    }
  }
  return failed;
}

int flabelget_options(int argc, char** argv) {
  ::opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, "Rxvh")) != -1) {
    switch (c) {
      case 'R': g_recursive = true; break;
      case 'x': g_rows = true; break;
      case 'v': kv::tool::exit_with_banner(0);
      default: usage(); return 1;
    }
  }
  if (::optind >= argc) {
    if (g_recursive) {
      if (!g_rows) std::printf("\n");
      std::printf(".:\n");
    } else if (!g_rows) {
      print_header();
    }
    const kv::UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return here.get() >= 0 && flabelget_list_dir(here.get(), ".") != 0 ? 1 : 0;
  }
  std::vector<std::string> dirs, files;
  std::map<std::string, struct stat> examined;  // each named directory as it was examined
  for (int i = ::optind; i < argc; ++i) {
    struct stat st {};
    if (::lstat(kv::without_trailing_slash(argv[i]).c_str(), &st) != 0) {
      kv::err_report("%s", kv::tool::row_field(argv[i]).c_str());
      continue;
    }
    kv::seam_stop_point((std::string("flabelget_examined:") + argv[i]).c_str());
    (S_ISDIR(st.st_mode) ? dirs : files).push_back(argv[i]);
    if (S_ISDIR(st.st_mode)) examined[argv[i]] = st;
  }
  kv::tool::filelabel_sort_names(dirs);
  kv::tool::filelabel_sort_names(files);
  if (!files.empty()) {
    if (!g_rows) {
      if (!dirs.empty()) std::printf("\n");
      print_header();
    }
    for (const auto& f : files) {
      FileLabelEntry e;
      if (kv::tool::filelabel_read_entry(AT_FDCWD, kv::without_trailing_slash(f), e)) {
        e.name = f;
        flabelget_print_entry(e);
      }
    }
  }
  int failed = 0;
  for (const auto& d : dirs) {
    if (!files.empty()) {
      std::printf("\n");
      print_dir_line(d);
    }
    if (!g_rows) print_header();
    // Not through a link, and only the directory examined above.
    const kv::UniqueFd fd(
        ::open(kv::without_trailing_slash(d).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0 && is_examined(fd.get(), examined[d]) && flabelget_list_dir(fd.get(), d) != 0) failed = 1;
  }
  return failed;
}

int flabelget_run(int argc, char** argv) {
  const int status = flabelget_options(argc, argv);
  std::fflush(stdout);
  if (status == 0) (void)kv::mls_dump_labels();  // the module's dump only; its failure is said by it
  return status;
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, flabelget_run); }
