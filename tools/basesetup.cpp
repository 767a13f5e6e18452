// basesetup: creates the initial data the security module and the other
// programs need before the module is loaded for the first time (setuid
// list, label dumps of the installation's directories and daemons, the
// first security officer and its password record, the operation mode in
// /etc/.reza, the system services, the integrity database), or deletes it.
// It works at the fixed installation root, not the one /etc/.reza names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kv/accounts.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/kmod.h"
#include "kv/kmod_records.h"
#include "kv/mls_records.h"
#include "kv/modctl.h"
#include "kv/pf.h"
#include "kv/spw.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "basesetup",
                                   .version = {1, 0, 1},
                                   .name_message = kv::tool::NameMessage::kPlain,
                                   .access = kv::tool::Access::kOwn,
                                   .mls_paths = false,
                                   .securelog = false};
constexpr int kRefused = 255;
constexpr const char* kRoot = "/usr/share/korvandel";

// One record of data/mls_dir and data/mls_file: a file's identity and its
// label for the module's first load.
struct MlsObjectRecord {
  uint64_t device;  // (minor & 0xFF) | (major << 20) of the low 16 bits of st_dev
  uint64_t inode;   // the 32-bit inode number
  uint32_t label;   // FileLabel
  uint32_t zero;
};
static_assert(sizeof(MlsObjectRecord) == 24);
static_assert(offsetof(MlsObjectRecord, device) == 0);
static_assert(offsetof(MlsObjectRecord, inode) == 8);
static_assert(offsetof(MlsObjectRecord, label) == 16);
static_assert(offsetof(MlsObjectRecord, zero) == 20);

// Type 3 (system), level 1, category 1.
constexpr uint32_t kSystemFileLabel = 0xC101;
constexpr size_t kObjectRecordsMax = 10;
constexpr size_t kScanPathMax = 2047;

constexpr const char* kLabelledDirs[] = {"conf/", "data/", "etc/", "inst/", "lib/", "logdbs/", "logs/", "sbin/"};
constexpr const char* kLabelledPrograms[] = {"sbin/kvlogd", "sbin/kvad"};
constexpr const char* kSetuidRoots[] = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/lib"};
constexpr const char* kPasswordProgram = "/bin/secpwchange";
constexpr const char* kChkconfig = "/sbin/chkconfig";

enum Mode { kDisable = 0, kWarning = 1, kEnable = 2 };

std::string root_path(const std::string& rel) { return kv::host_path(std::string(kRoot) + "/" + rel); }

void usage() {
  kv::tool::print_banner();
  std::printf("  Create and delete Korvandel initial data\n\n");
  std::printf("  Usage : %s -u username -m enable|warn\n", kTool.name);
  std::printf("          %s -d\n\n", kTool.name);
  std::printf("  %s command must be used before loading Korvandel security module.\n\n", kTool.name);
  for (const char* line : {"  -d", "     Delete Korvandel initial data.\n", "  -m enable|warn",
                           "     Korvandel operation mode.\n", "  -u USER", "     Korvandel administrator account.\n"})
    std::printf("%s\n", line);
}

// ---- the files -------------------------------------------------------------------

bool write_file(const std::string& path, const std::string& content, mode_t mode) {
  return kv::atomic_write_file(path, content, mode) == 0;
}

// The setuid and setgid programs under dir (host path host_dir), in
// directory order, without following links; paths longer than the list
// takes are left out.
void scan_setuid(const std::string& host_dir, const std::string& shown_dir, std::string& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(host_dir.c_str()), ::closedir);
  if (!d) return;
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string shown = shown_dir + "/" + e->d_name;
    if (shown.size() > kScanPathMax) continue;
    const std::string path = host_dir + "/" + e->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      scan_setuid(path, shown, out);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      out += "0:" + shown + "\n";
    }
  }
}

bool make_acl_setuid() {
  std::string list = std::string("0:") + kPasswordProgram + "\n";
  for (const char* root : kSetuidRoots) {
    // A root that is a link (/bin -> usr/bin) is scanned under its target.
    struct stat st{};
    const std::string host = kv::host_path(root);
    if (::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    scan_setuid(host, root, list);
  }
  return write_file(root_path("data/acl_setuid"), list, 0444);
}

std::string object_records(const std::vector<const char*>& rels) {
  std::string out;
  for (const char* rel : rels) {
    if (out.size() / sizeof(MlsObjectRecord) >= kObjectRecordsMax) break;
    struct stat st{};
    if (::lstat(root_path(rel).c_str(), &st) != 0) continue;
    const auto dev = static_cast<uint32_t>(st.st_dev & 0xFFFF);
    MlsObjectRecord r{};
    r.device = static_cast<uint64_t>(dev & 0xFF) | (static_cast<uint64_t>((dev >> 8) & 0xFF) << 20);
    r.inode = static_cast<uint32_t>(st.st_ino);
    r.label = kSystemFileLabel;
    out.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  return out;
}

bool make_label_dumps() {
  const std::vector<const char*> dirs(std::begin(kLabelledDirs), std::end(kLabelledDirs));
  const std::vector<const char*> programs(std::begin(kLabelledPrograms), std::end(kLabelledPrograms));
  if (!write_file(root_path("data/mls_dir"), object_records(dirs), 0600)) {
    std::printf("fail to make mls_dir file\n");
    return false;
  }
  if (!write_file(root_path("data/mls_file"), object_records(programs), 0600)) {
    std::printf("fail to make mls_file file\n");
    return false;
  }
  return true;
}

template <size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  std::strncpy(dst, src.c_str(), N - 1);
}

bool make_officer(const kv::Account& a) {
  kv::MlsUserEntry u{};
  u.uid = static_cast<int32_t>(a.uid);
  u.gid = static_cast<int32_t>(a.gid);
  u.level = 1;
  u.cid = 1;
  u.fail_limit = 5;
  u.flags = kv::kMuFlagMustSet;
  u.role = kv::kMuRoleSO;
  u.su_root = 1;
  copy_text(u.name, a.name);
  if (auto g = kv::group_by_gid(a.gid)) copy_text(u.group, g->name);
  copy_text(u.home, a.home);
  if (!write_file(root_path("data/mls_user"), std::string(reinterpret_cast<const char*>(&u), sizeof u), 0444)) {
    std::printf("fail to make mls_user file\n");
    return false;
  }
  kv::SecPasswdEntry p{};
  copy_text(p.name, a.name);
  p.fail_limit = 5;
  p.format_marker = ' ';
  p.flags = kv::kSpwFlagMustSet;
  p.change_time = static_cast<int32_t>(std::time(nullptr));
  if (!write_file(root_path("etc/kvpasswd"), std::string(reinterpret_cast<const char*>(&p), sizeof p), 0444)) {
    std::printf("fail to make kvpasswd file\n");
    return false;
  }
  return true;
}

// /etc/.reza is rewritten only when it exists; a failed rewrite ends the
// tool, since the mode line is what the officer asked for.
void write_reza(Mode mode) {
  const std::string path = kv::reza_file_path();
  static constexpr const char* kModeLines[] = {"KV_MODE\t\tDISABLE\n", "KV_MODE\t\tWARNING\n", "KV_MODE\t\tENABLE\n"};
  const std::string content = "KV_ROOT\t\t" + kv::host_path(kRoot) + "\n" + kModeLines[mode];
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;
  bool written = false;
  {
    // One writer of /etc/.reza at a time, the agent's and the tools' alike.
    const kv::PfListLock lock(path);
    written = lock.held() && write_file(path, content, 0444);
  }
  if (!written) {
    std::printf("fail to write /etc/.reza\n");
    std::exit(kRefused);
  }
}

// ---- programs ----------------------------------------------------------------------

// Runs path with args (argv[0] = name), its output to /dev/null when quiet;
// the system's service tool gets an empty environment, our own programs
// this one. The exit status, or -1 when it could not run.
int run_program(const std::string& path, const char* name, const std::vector<const char*>& args, bool quiet,
                bool clean_env) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      if (quiet) ::dup2(null, 1);
    }
    char* no_env[] = {nullptr};
    ::execve(path.c_str(), argv.data(), clean_env ? no_env : environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : -1;
}

// The integrity database through intdbinit; its output is not shown.
void make_integrity_db() {
  const std::string path = root_path("sbin/intdbinit");
  if (::access(path.c_str(), X_OK) != 0 || run_program(path, "intdbinit", {}, true, false) < 0)
    std::printf("fail to make integrity DB\n");
}

// chkconfig is not on every distribution: without it the services are
// left to the administrator, and the tool says so.
void run_chkconfig(const std::vector<std::vector<const char*>>& commands, const char* what) {
  const std::string path = kv::host_path(kChkconfig);
  if (::access(path.c_str(), X_OK) != 0) {
    std::printf("%s not found: services korvandel and kormanager not %s\n", kChkconfig, what);
    return;
  }
  for (const auto& args : commands) run_program(path, "chkconfig", args, false, true);
}

// ---- generate and delete -------------------------------------------------------------

int generate(const kv::Account& officer, Mode mode) {
  std::printf("\nGenerate initial data\n");
  bool ok = make_acl_setuid();
  if (!ok) std::printf("fail to make acl_setuid file\n");
  ok = ok && make_label_dumps() && make_officer(officer);
  if (ok) make_integrity_db();
  if (!ok) {
    std::printf("fail to generate initial data\n");
    return kRefused;
  }
  write_reza(mode);
  run_chkconfig({{"--add", "korvandel"},
                 {"--level", "2345", "korvandel", "on"},
                 {"--add", "kormanager"},
                 {"--level", "2345", "kormanager", "on"}},
                "registered");
  return 0;
}

int remove_all() {
  std::printf("\nDelete initial data\n.reza : DISABLE\n");
  write_reza(kDisable);
  std::printf("delete : acl_setuid, mls_dir, mls_file, mls_user, .mls_user_bak and kvpasswd\n");
  for (const char* rel : {"data/acl_setuid", "data/mls_dir", "data/mls_file", "data/mls_user", "data/.mls_user_bak",
                          "etc/kvpasswd"})
    ::unlink(root_path(rel).c_str());
  std::printf("delete : symbolic link\n");
  run_chkconfig({{"--del", "korvandel"}, {"--del", "kormanager"}}, "unregistered");
  std::printf("delete : integrity DB\n");
  for (const char* rel : {"data/fileint.lst", "data/fileint.idb"}) ::unlink(root_path(rel).c_str());
  return 0;
}

int basesetup_options(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
    kv::tool::print_banner();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    usage();
    return kRefused;
  }
  if (::geteuid() != 0 || kv::kmod_get_state() != kv::kModNotLoaded) {
    std::printf("Not root or Korvandel loaded\n");
    return kRefused;
  }
  ::opterr = 0;
  std::optional<kv::Account> officer;
  bool user_given = false, mode_given = false, remove = false, bad = false;
  Mode mode = kWarning;
  int c;
  while ((c = ::getopt(argc, argv, "u:m:d")) != -1) {
    switch (c) {
      case 'u':
        user_given = true;
        officer = kv::account_by_name(optarg);
        if (!officer || officer->uid == 0) {
          std::printf("%s : non-exist user or root\n", optarg);
          bad = true;
        }
        break;
      case 'm':
        mode_given = true;
        if (std::strcmp(optarg, "enable") == 0) {
          mode = kEnable;
        } else if (std::strcmp(optarg, "warn") == 0) {
          mode = kWarning;
        } else {
          std::printf("%s : use enable or warn\n", optarg);
          bad = true;
        }
        break;
      case 'd': remove = true; break;
      default: bad = true; break;
    }
  }
  if (!bad && remove && (user_given || mode_given)) {
    std::printf("-d option : can't be used with -u and -m\n");
    bad = true;
  } else if (!bad && !remove && user_given != mode_given) {
    std::printf("need more information\n");
    bad = true;
  }
  if (bad || optind < argc || (!remove && !user_given)) {
    usage();
    return kRefused;
  }
  return remove ? remove_all() : generate(*officer, mode);
}

}  // namespace

int main(int argc, char** argv) {
  kv::tool::begin(kTool);
  kv::tool::require_program_name(argc, argv);
  return kv::tool::exit_status(basesetup_options(argc, argv));
}
