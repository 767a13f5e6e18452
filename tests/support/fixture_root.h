// A throwaway installation for one test: a sysroot with etc/.reza and the
// account files, the KV_ROOT tree, a syslog capture file. activate() points
// this process at it (KV_SYSROOT, KV_SYSLOG_FILE); the destructor removes it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::test {

inline const std::vector<std::string>& kv_root_subdirs() {
  static const std::vector<std::string> dirs = {"etc", "data", "conf", "logs", "logdbs",
                                                "sbin", "bin", "lib", "inst", "update"};
  return dirs;
}

class FixtureRoot {
 public:
  FixtureRoot();
  ~FixtureRoot();
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;

  const std::string& base() const { return base_; }
  const std::string& sysroot() const { return sysroot_; }
  const std::string& kv_root() const { return kv_root_; }
  const std::string& syslog_file() const { return syslog_file_; }
  const std::string& kmod_socket() const { return kmod_socket_; }

  // <KV_ROOT>/<sub>/<name>, and <sysroot><abs>.
  std::string kv_path(const std::string& sub, const std::string& name = "") const;
  std::string sys_path(const std::string& abs) const;

  // Adds a host account (passwd, shadow with a yescrypt hash of password,
  // and its own group when gid has none yet). An empty password leaves "!".
  void add_account(const std::string& name, uid_t uid, gid_t gid, const std::string& password);
  void add_group(const std::string& name, gid_t gid, const std::vector<std::string>& members = {});

  // Rewrites etc/.reza with the given content.
  void write_reza(const std::string& content);

  // Sets KV_SYSROOT, KV_SYSLOG_FILE and KV_KMOD_SOCK in this process.
  void activate();
  // The environment entries a child program needs to run in this root, and
  // this process's ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS.
  std::vector<std::string> env() const;
  // Child programs mail to this loopback port (KV_SMTP_PORT) from now on.
  void set_mail_port(int port) { mail_port_ = port; }

  std::string read_syslog() const;

 private:
  std::string base_, sysroot_, kv_root_, syslog_file_, kmod_socket_;
  bool active_ = false;
  int mail_port_ = 0;
};

// Whole-file helpers for tests.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
void append_file(const std::string& path, const std::string& content);
// A file's mode and owner as "0640 0:42" (octal mode, uid:gid); "<none>"
// when there is nothing at path.
std::string mode_owner(const std::string& path);
void remove_tree(const std::string& path);
void sleep_ms(int ms);

}  // namespace kv::test
