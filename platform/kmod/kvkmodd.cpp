// kvkmodd: the security-module stand-in. Holds the module's tables in
// memory while it runs (they are gone when it stops, as after an unload)
// and answers the library's module calls on a Unix socket.
#include <cstdio>
#include <cstring>
#include <string>

#include "kmod_client.h"
#include "kmod_core.h"
#include "kmod_server.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kvkmodd [--socket PATH] [--module-version TEXT] [--build TEXT]\n"
               "  The socket defaults to $KV_KMOD_SOCK (test builds), else /run/korvandel/kmod.sock.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  kv::kmod::KmodCore::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--socket") {
      socket = argv[++i];
    } else if (a == "--module-version") {
      opts.version = argv[++i];
    } else if (a == "--build") {
      opts.build = argv[++i];
    } else {
      return usage();
    }
  }
  if (opts.version.size() > 15 || opts.build.size() > 15) {
    std::fprintf(stderr, "kvkmodd: version and build texts hold at most 15 characters\n");
    return 2;
  }

  kv::kmod::KmodCore core(opts);
  kv::kmod::KmodServer server(core, kv::kmod::socket_path(socket));
  std::string error;
  if (!server.open(error)) {
    std::fprintf(stderr, "kvkmodd: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "kvkmodd: module stand-in %s answering on %s\n", opts.version.c_str(),
               kv::kmod::socket_path(socket).c_str());
  return server.run();
}
