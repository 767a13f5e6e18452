// File operations that, when the module refuses them with EACCES, give this
// process the security-officer label once and try again. The SecureLog
// writer and the log daemon reach their own files through them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

namespace kv {

// Tag must be exactly "_set_" and the effective uid 0 (else -1). 0 when the
// module is not running, when this process already has role SO, or when the
// label SO / level 1 / category 1 was set; -1 when the module refused it.
[[nodiscard]] int raise_privilege(const char* tag);

// Each as the C library call it wraps; after EACCES one raise_privilege
// ("_set_") and one more attempt, whose result and errno are returned.
[[nodiscard]] int priv_rename(const char* from, const char* to);
[[nodiscard]] int priv_unlink(const char* path);
[[nodiscard]] int priv_mkdir(const char* path, mode_t mode);
[[nodiscard]] int priv_creat(const char* path, mode_t mode);
FILE* priv_fopen(const char* path, const char* mode);
[[nodiscard]] int priv_open(const char* path, int flags, mode_t mode);
[[nodiscard]] int priv_open2(const char* path, int flags);
[[nodiscard]] int priv_stat(const char* path, struct stat* st);

// A read that must not block or run for ever: priv_open2 with
// kOpenReadNoWait | flags (O_NOFOLLOW where a link is not to be followed),
// kept only when it is a regular file (keep_regular, kv/fileutil.h). The
// descriptor with its status in st when given, or -1 with errno (EISDIR or
// EINVAL for another type of file).
[[nodiscard]] int priv_open_regular(const char* path, int flags, struct stat* st = nullptr);
// The same as a stream for reading: nullptr with errno on failure.
FILE* priv_fopen_regular(const char* path, int flags);

namespace detail {

// The calls the wrappers make. Tests swap entries to make the file system
// answer EACCES, or to watch the raise.
struct PrivFsOps {
  int (*rename_fn)(const char*, const char*);
  int (*unlink_fn)(const char*);
  int (*mkdir_fn)(const char*, mode_t);
  int (*creat_fn)(const char*, mode_t);
  FILE* (*fopen_fn)(const char*, const char*);
  int (*open_fn)(const char*, int, mode_t);
  int (*stat_fn)(const char*, struct stat*);
  int (*raise_fn)(const char*);
};

// The table in force (starts as the C library and raise_privilege).
PrivFsOps& priv_fs_ops();
PrivFsOps default_priv_fs_ops();

}  // namespace detail

}  // namespace kv
