// kvkmodd's socket side: a Unix stream socket, the caller's pid and uid from
// SO_PEERCRED, the framing of kmod_proto.h, one call at a time into the core.
#pragma once

#include <string>

#include "kmod_core.h"

namespace kv::kmod {

class KmodServer {
 public:
  KmodServer(KmodCore& core, std::string path);
  ~KmodServer();
  KmodServer(const KmodServer&) = delete;
  KmodServer& operator=(const KmodServer&) = delete;

  // Creates and binds the socket (mode 0666: the daemon itself decides who
  // is answered). False with a message when it cannot, or when another
  // stand-in already answers there.
  bool open(std::string& error);

  // Serves until SIGTERM or SIGINT; the socket is removed on the way out.
  int run();

 private:
  void close_listener();

  KmodCore& core_;
  std::string path_;
  int listen_fd_ = -1;
  unsigned long long bound_ino_ = 0;
};

}  // namespace kv::kmod
