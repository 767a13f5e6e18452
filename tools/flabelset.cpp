// flabelset: sets or deletes the security label of files and directories
// (from the options or from the owner's security-user record), or sets the
// encryption-folder flag of directories, optionally through whole trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "filelabel.h"
#include "kv/errors.h"
#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/mls_records.h"
#include "kv/modctl.h"
#include "kv/mudb.h"
#include "kv/seams.h"
#include "kv/textutil.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "flabelset",
                                   .version = {3, 0, 1},
                                   .name_message = kv::tool::NameMessage::kErrorPlain,
                                   .agent_mode = true,
                                   .refusal_text = "Error: No permission.\n"};
constexpr int kKeep = -1;
constexpr int kKeepType = 255;

enum class Mode { kOwner = 1, kLevel = 2, kCategory = 4, kBoth = 8, kDelete = 0 };

struct Settings {
  Mode mode = Mode::kOwner;
  int level = kKeep;
  int cid = kKeep;
  int cat_type = 0;   // the given category's type byte
  int eflag = -1;     // -e value
  bool recursive = false;
};

Settings g;

void usage() {
  const char* p = kTool.name;
  std::printf("  File security attribute management tool\n\n");
  std::printf("  Usage : %s [-R] -c CID -l LEVEL FILE\n", p);
  std::printf("          %s -r|-Rr FILE\n\n", p);
  std::printf(
      "  -c CID\n     Security category ID.\n\n"
      "  FILE\n     File that will be set its security attribute.\n\n"
      "  -l LEVEL\n     Security level.\n\n"
      "  -r\n     Delete security attribute. If use this option, other options are ignored.\n\n"
      "  -R\n     Set subdirectories recursively.\n\n");
}

[[noreturn]] void option_error(const char* fmt, int value) {
  std::printf(fmt, value);
  std::fflush(stdout);
  std::exit(1);
}

int type_from_category(int cid, int level) {
  if (cid != 0) return g.cat_type;
  return level > 0 ? 1 : 0;
}

// The label of the file held open as fd (O_PATH, not following a link),
// whose status is st and whose name is path; a link: of its target. The
// module is named the held file, never path again. 0; 1 when its owner has
// no security-user record (nothing to set); -1 after a report.
int flabelset_apply(int fd, const std::string& path, const struct stat& st) {
  const std::string held = kv::held_file_path(fd);
  if (g.eflag >= 0) {
    if (!S_ISDIR(st.st_mode)) return 0;
    kv::FileLabelRecord rec{};
    if (kv::_sys_flabelget2(held.c_str(), &rec) != 0) kv::err_report("_sys_flabelget2:%s", path.c_str());
    rec.flag = static_cast<uint8_t>(g.eflag);
    return kv::_sys_flabelset2(held.c_str(), &rec) == 0 ? 0 : -1;
  }
  std::string target = held;
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf - 1);
    if (n < 0) return -1;
    target = kv::tool::filelabel_resolve_link(path, std::string(buf, static_cast<size_t>(n)));
  }
  int type = kKeepType, level = g.level, cid = g.cid;
  switch (g.mode) {
    case Mode::kDelete: type = 0; level = 0; cid = 0; break;
    case Mode::kOwner: {
      kv::MlsUserEntry mu{};
      if (kv::_sys_get_mu(&mu, static_cast<int>(st.st_uid)) != 0) {
        kv::tool::report("Owner of file '%s' isn't a Security User.", path.c_str());
        return 1;
      }
      type = mu.role;
      level = mu.level;
      cid = mu.cid;
      break;
    }
    case Mode::kLevel:
    case Mode::kCategory: {
      const int w = kv::_sys_flabelget(target.c_str());
      if (w < 0) {
        kv::tool::report("Failed to getting security label from '%s'.", path.c_str());
        return -1;
      }
      if (g.mode == Mode::kLevel) {
        type = (w & 0x7f) != 0 ? kKeepType : (g.level > 0 ? 1 : 0);
      } else {
        type = g.cid != 0 ? g.cat_type : (((w >> 8) & 7) != 0 ? 1 : 0);
      }
      break;
    }
    case Mode::kBoth: type = type_from_category(g.cid, g.level); break;
  }
  return kv::set_file_label(target.c_str(), type, level, cid) == 0 ? 0 : -1;
}

std::string label_text(const std::string& path) {
  const int w = kv::_sys_flabelget(path.c_str());
  char role[4] = {};
  kv::mls_role_name(w < 0 ? 0 : (w >> 14) & 3, role);
  char text[96];
  if (g.cid == kKeep) {
    std::snprintf(text, sizeof text, "role=%s,level=%d", role, g.level);
  } else if (g.level == kKeep) {
    std::snprintf(text, sizeof text, "role=%s,cid=%d", role, g.cid);
  } else {
    std::snprintf(text, sizeof text, "role=%s,cid=%d,level=%d", role, g.cid, g.level);
  }
  return text;
}

void flabelset_report(int fd, const std::string& path, const struct stat& st) {
  // A named link's label is its target's.
  const std::string held = S_ISLNK(st.st_mode) ? path : kv::held_file_path(fd);
  const std::string shown = kv::one_line_field(path);
  const char* rec = g.recursive ? "Y" : "N";
  const bool del = g.mode == Mode::kDelete;
  if (S_ISDIR(st.st_mode)) {
    if (del) {
      kv::tool::result("Delete security attribute of directory '%s', recursive is %s.", shown.c_str(), rec);
    } else {
      kv::tool::result("Set security attribute of directory '%s' with %s, recursive is %s.", shown.c_str(),
                       label_text(held).c_str(), rec);
    }
  } else if (del) {
    kv::tool::result("Delete security attribute of file '%s'.", shown.c_str());
  } else {
    kv::tool::result("Set security attribute of file '%s' with %s.", shown.c_str(), label_text(held).c_str());
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Everything below the directory open as dir (taken over and closed; -1:
// one that could not be opened), named path. Each entry is opened from its
// parent's descriptor without following a link and labelled, and descended
// into, through that descriptor alone: a directory a user swaps for a link
// meanwhile never leads the walk out of the tree. Symbolic links below the
// named tree are never followed: their targets may lie anywhere. -1 also
// when an entry could not be labelled or a subdirectory not walked.
int flabelset_apply_tree(int dir, const std::string& path) {
  std::unique_ptr<DIR, DirCloser> d(dir >= 0 ? ::fdopendir(dir) : nullptr);
  if (!d) {
    if (dir >= 0) ::close(dir);
    return -1;
  }
  int failed = 0;
  while (const dirent* de = ::readdir(d.get())) {
    const char* n = de->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (n[0] == '.' && g.mode != Mode::kDelete) continue;
    // Only for the messages: the walk never looks it up, so it may run past
    // the longest path text.
    const std::string entry = path + "/" + n;
    kv::UniqueFd fd(::openat(::dirfd(d.get()), n, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      // One removed meanwhile is no longer of the tree.
      if (errno != ENOENT) failed = -1;
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    kv::seam_stop_point((std::string("flabelset_examined:") + n).c_str());
    if (flabelset_apply(fd.get(), entry, st) < 0) failed = -1;
    kv::tool::work_step();
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fd.reset();
      if (flabelset_apply_tree(sub, entry) != 0) failed = -1;
    }
  }
  return failed;
}

int flabelset_options(int argc, char** argv) {
  int r_count = 0, l_count = 0, c_count = 0, recursive_count = 0;
  const char* level_text = nullptr;
  const char* cid_text = nullptr;
  ::opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, "Rrl:e:c:vxh")) != -1) {
    switch (c) {
      case 'R': ++recursive_count; break;
      case 'r': ++r_count; break;
      case 'l': ++l_count; level_text = ::optarg; break;
      case 'c': ++c_count; cid_text = ::optarg; break;
      case 'e':
        if (std::strcmp(::optarg, "0") != 0 && std::strcmp(::optarg, "1") != 0) {
          std::printf("Error: Invalid Encryption Folder Flag. 0 or 1\n");
          return 1;
        }
        g.eflag = ::optarg[0] - '0';
        break;
      case 'x': kv::tool::securelog_off(); break;
      case 'v': kv::tool::exit_with_banner(0);
      default: usage(); return 1;
    }
  }
  if (::optind >= argc || recursive_count > 1) {
    usage();
    return 1;
  }
  g.recursive = recursive_count == 1;
  if (r_count > 0) {
    g.mode = Mode::kDelete;
    g.level = 0;
    g.cid = 0;
  } else {
    if (l_count > 0) {
      g.level = kv::is_all_digits(level_text) == 1 ? kv::parse_decimal(level_text) : -1;
      if (g.level < 0) option_error("Error: Invalid Security Level.\n", 0);
      if (g.level > 7) option_error("Error: Invalid Security Level - %d.\n", g.level);
    }
    if (c_count > 0) {
      g.cid = kv::is_all_digits(cid_text) == 1 ? kv::parse_decimal(cid_text) : -1;
      if (g.cid < 0) option_error("Error: Invalid Security Category.\n", 0);
      if (g.cid > 127) option_error("Error: Invalid Security Category ID - %d.\n", g.cid);
      if (g.cid != 0) {
        kv::MlsCategoryEntry cat{};
        if (kv::_sys_get_mc(&cat, g.cid) != 0) option_error("Error: Security Category ID '%d' does not exist.\n", g.cid);
        g.cat_type = cat.type;
      }
    }
    g.mode = l_count > 0 && c_count > 0 ? Mode::kBoth : l_count > 0 ? Mode::kLevel : c_count > 0 ? Mode::kCategory : Mode::kOwner;
  }
  int handled = 0;
  // A tree left partly unlabelled: the labels set are dumped, but the tool
  // fails, so that no caller takes the tree as labelled.
  int tree_failed = 0;
  for (int i = ::optind; i < argc; ++i) {
    const std::string path = argv[i];
    // The path itself, a final link not followed: what is examined here is
    // what is labelled and walked, whatever is put at the name meanwhile.
    const std::string named = kv::without_trailing_slash(path);
    const kv::UniqueFd fd(::open(named.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      kv::err_report("%s", kv::one_line_field(path).c_str());
      continue;
    }
    kv::seam_stop_point(("flabelset_examined:" + path).c_str());
    const int applied = flabelset_apply(fd.get(), named, st);
    if (applied == 0) {
      flabelset_report(fd.get(), path, st);
      ++handled;
    }
    if (S_ISDIR(st.st_mode) && g.recursive) {
      if (flabelset_apply_tree(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path) == 0)
        ++handled;
      else
        tree_failed = 1;
      if (applied < 0) tree_failed = 1;
    }
  }
  if (handled == 0) return 1;
  (void)kv::mls_dump_labels();  // the module's dump only; its failure is said by it
  return tree_failed;
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, flabelset_options); }
