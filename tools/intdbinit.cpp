// intdbinit: builds the file-integrity list and database from the
// installation's own programs (the regular files directly in bin and sbin
// of KV_ROOT) and /etc/.reza, each a preset entry outside the periodic
// check. A rebuild replaces the whole list.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kv/fileint.h"
#include "kv/hostpath.h"
#include "kv/kmod.h"
#include "kv/kmod_records.h"
#include "kv/label.h"
#include "kv/reza.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "intdbinit",
                                   .version = {3, 0, 1},
                                   .name_check = false,
                                   .access = kv::tool::Access::kOwn,
                                   .mls_paths = false};
constexpr int kFailed = 255;

void usage() {
  kv::tool::print_banner();
  std::printf("  Create Integrity DB file.\n\n  Usage : %s\n\n", kTool.name);
}

// KV_ROOT without a trailing '/', or "" when it cannot be read.
std::string install_root() {
  char root[1024];
  if (kv::reza_read_root(root, sizeof root) != 0) return "";
  return root;
}

bool is_regular(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// With the module not loaded only root may build, and only the first list;
// otherwise the console check of the read-only tools.
void require_access() {
  if (kv::kmod_get_state() != kv::kModNotLoaded) {
    if (kv::check_admin_access(1) != 0) kv::tool::refuse_access();
    return;
  }
  if (::getuid() != 0) kv::tool::refuse_access();
  const std::string root = install_root();
  if (root.empty()) {
    std::printf("Error : Fail to get Korvandel install directory.\n");
    std::exit(kFailed);
  }
  if (is_regular(root + "/data/" + kv::kFileintListName)) kv::tool::refuse_access();
}

bool confirmed() {
  std::printf("WARNING : all integrity information will be deleted.\n");
  std::printf("Do you want to continue [y, n] ? ");
  std::fflush(stdout);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  return answer[0] == 'Y' || answer[0] == 'y';
}

class Builder {
 public:
  // 0 built, 255 failed.
  int add_directory(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
      if (errno == ENOENT) return 0;
      std::printf("Fail to open %s directory. [errno=%d]\n", dir.c_str(), errno);
      return kFailed;
    }
    while (const dirent* e = ::readdir(d.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string path = dir + "/" + e->d_name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        std::printf("Fail to get status of %s.\n", path.c_str());
        return kFailed;
      }
      if (!S_ISREG(st.st_mode)) continue;  // no subdirectories, no links
      if (add_file(path) != 0) return kFailed;
    }
    return 0;
  }

  int add_file(const std::string& path) {
    if (kv::fileint_add(path.c_str(), 'P', 'N', &list_) == nullptr) {
      std::printf("Fail to add %s. [errno=%d]\n", path.c_str(), errno);
      return kFailed;
    }
    std::printf("%s added.\n", path.c_str());
    ++added_;
    return 0;
  }

  kv::IntegrityList list_;
  int added_ = 0;
};

// What a rebuild replaces: the listed paths with their type and check (the
// records are rebuilt anyway).
std::vector<std::string> listed(const kv::IntegrityList& list) {
  std::vector<std::string> out;
  for (const auto& e : list.entries)
    out.push_back(std::string(e.path, strnlen(e.path, sizeof e.path)) + '\n' + e.type + e.check);
  return out;
}

// The list as it stands, read under the lock the agent and the log daemon
// take (the load writes records of new entries back).
bool load_list(kv::IntegrityList* list) {
  const kv::IntegrityLock lock;
  if (lock.held() && kv::fileint_load(list) == 0) return true;
  std::printf("Fail to read Integrity DB file. [errno=%d]\n", errno);
  return false;
}

int build() {
  const std::string root = install_root();
  if (root.empty()) {
    std::printf("Fail to get Korvandel install directory.\n");
    return kFailed;
  }
  // The officer is asked with no lock held; what the answer covers is the
  // list as it was shown.
  kv::IntegrityList current;
  if (!load_list(&current)) return kFailed;
  std::vector<std::string> agreed = listed(current);
  if (!agreed.empty() && !confirmed()) return 0;

  Builder b;
  for (const char* sub : {"/bin", "/sbin"})
    if (b.add_directory(root + sub) != 0) return kFailed;
  if (b.add_file(kv::host_path("/etc/.reza")) != 0) return kFailed;

  // The list is read again and replaced under one hold of the lock: a list
  // another writer changed meanwhile is never overwritten unasked.
  for (;;) {
    {
      const kv::IntegrityLock lock;
      current = kv::IntegrityList{};
      if (!lock.held() || kv::fileint_load(&current) != 0) {
        std::printf("Fail to read Integrity DB file. [errno=%d]\n", errno);
        return kFailed;
      }
      const std::vector<std::string> now = listed(current);
      if (now == agreed || now.empty()) {
        if (kv::fileint_save(&b.list_) != 0) {
          std::printf("Fail to write Integrity DB file. [errno=%d]\n", errno);
          return kFailed;
        }
        break;
      }
      agreed = now;
    }
    if (!confirmed()) return 0;
  }
  char summary[128];
  std::snprintf(summary, sizeof summary, "Total %d files are added to File Integrity DB.", b.added_);
  std::printf("\n\n%s\n\n", summary);
  std::fflush(stdout);
  kv::tool::log_event("%s", summary);
  return 0;
}

int intdbinit_main(int argc, char** argv) {
  kv::tool::begin(kTool);
  require_access();
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    usage();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
    kv::tool::print_banner();
    return 0;
  }
  if (argc > 1) {
    usage();
    return kFailed;
  }
  kv::tool::require_root();
  kv::tool::init_securelog();
  return build();
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::exit_status(intdbinit_main(argc, argv)); }
