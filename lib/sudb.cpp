#include "kv/sudb.h"

#include <cerrno>
#include <string>

#include "kv/errors.h"
#include "kv/reza.h"
#include "mls_internal.h"

namespace kv {
namespace {

struct Paths {
  std::string file;
  std::string backup;
};

Paths& paths() {
  static Paths p;
  return p;
}

int open_for_reader() {
  bool restored;
  return mls_detail::open_or_restore(sudb_path(), sudb_backup_path(), &restored);
}

mls_detail::RecordReader<SuListEntry>& reader() {
  static mls_detail::RecordReader<SuListEntry> r(open_for_reader);
  return r;
}

}  // namespace

int sudb_init_paths() {
  std::string root = kv_root_buffer();
  if (!root.empty() && root.back() == '/') root.pop_back();
  paths().file = root + "/data/su_file";
  paths().backup = root + "/data/.su_file_bak";
  return 1;
}

const char* sudb_path() { return paths().file.c_str(); }
const char* sudb_backup_path() { return paths().backup.c_str(); }

int sudb_iter_begin() {
  if (reader().begin() == 1) return 1;
  if (errno != ENOENT) err_set(lerr::kSudbEmpty);
  return -1;
}

SuListEntry* sudb_iter_next() {
  SuListEntry* e = reader().next();
  if (e == nullptr) err_set(lerr::kSudbEmpty);
  return e;
}

void sudb_iter_end() { reader().end(); }

SuListEntry* sudb_find(int uid) {
  SuListEntry* e = reader().find([uid](const SuListEntry& s) { return s.uid == uid; });
  errno = 0;
  return e;
}

}  // namespace kv
