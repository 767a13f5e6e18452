// The list-file protocol of the policy lists the module holds.
#include "kv/policy_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/reza.h"

namespace kv {

namespace {

// Absent, or a regular file itself (not a link to one).
bool name_free_or_regular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

}  // namespace

int root_path_join(char* out, size_t size, const char* dir, const char* name) {
  if (out == nullptr || size == 0 || dir == nullptr || name == nullptr) return err_set(EINVAL);
  if (reza_get_root() != 1) return -1;
  char* root = kv_root_buffer();
  const size_t len = std::strlen(root);
  if (len > 0 && root[len - 1] == '/') root[len - 1] = '\0';
  const std::string path = std::string(root) + '/' + dir + '/' + name;
  if (path.size() >= size) return err_set(ENAMETOOLONG);
  std::memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

int policy_file_paths(const char* name, PolicyFilePaths* out) {
  if (name == nullptr || out == nullptr) return err_set(EINVAL);
  char file[4096];
  if (root_path_join(file, sizeof file, "data", name) != 0) return -1;
  out->file = file;
  const std::string_view f(out->file);
  out->backup = std::string(f.substr(0, f.rfind('/') + 1)) + '.' + name + "_bak";
  return 0;
}

int policy_module_ready() {
  const int state = kmod_get_state();
  if (state == kModStopped || state == kModRunning) return 0;
  return err_set(lerr::kModuleNotLoaded);
}

UniqueFile policy_file_open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err_set(errno == ENOENT ? lerr::kRuleFileMissing : lerr::kRuleFileInvalid);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    err_set(lerr::kRuleFileInvalid);
    return nullptr;
  }
  UniqueFile f(std::fopen(path.c_str(), "re"));
  if (!f) err_set(errno == ENOENT ? lerr::kRuleFileMissing : lerr::kRuleFileInvalid);
  return f;
}

int policy_list_load(const char* name, int (*clear)(), const PolicyLoadStep& step) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  if (policy_module_ready() != 0) return -1;
  UniqueFile f = policy_file_open(paths.file);
  if (!f) return -1;
  for (;;) {
    errno = 0;
    const int r = step(f.get());
    if (r == 0) return 0;
    if (r < 0) {
      const int code = errno != 0 ? errno : lerr::kRuleFileInvalid;
      f.reset();
      clear();
      return err_set(code);
    }
  }
}

int policy_ensure_loaded(int (*count)(), int (*load)()) {
  const int n = count();
  if (n < 0) return -1;
  if (n > 0) return 0;
  if (load() == 0) return 0;
  if (errno == lerr::kRuleFileMissing) return 0;
  return -1;
}

int policy_list_prepare(int (*count)(), int (*load)()) {
  if (policy_module_ready() != 0) return -1;
  return policy_ensure_loaded(count, load);
}

int policy_file_write(const std::string& path, const std::string& backup, mode_t mode, const PolicyWriter& write) {
  if (!backup.empty() && !name_free_or_regular(backup)) return err_set(lerr::kTempCreate);

  // The whole text first: nothing on disk changes until it is complete.
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = ::open_memstream(&buf, &len);
  if (mem == nullptr) return err_set(lerr::kTempCreate);
  errno = 0;
  const int wr = write(mem);
  const int werr = errno;
  const bool stream_ok = std::ferror(mem) == 0;
  std::fclose(mem);
  std::string text(buf != nullptr ? buf : "", buf != nullptr ? len : 0);
  std::free(buf);
  if (wr != 0) return err_set(werr != 0 ? werr : lerr::kRuleFileWrite);
  if (!stream_ok) return err_set(lerr::kRuleFileWrite);

  if (!backup.empty() && ::access(path.c_str(), F_OK) == 0) pf_copy_locked(path.c_str(), backup.c_str());
  if (atomic_write_file(path, text, mode) != 0) return err_set(lerr::kRuleFileWrite);
  return 0;
}

int policy_list_save(const char* name, const PolicyWriter& write) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  if (policy_module_ready() != 0) return -1;
  return policy_file_write(paths.file, paths.backup, kPolicyFileMode, write);
}

}  // namespace kv
