// Prints what host_path makes of /etc/.reza; run setgid by the host-path test.
#include <cstdio>

#include "kv/hostpath.h"

int main() {
  std::printf("%s\n", kv::host_path("/etc/.reza").c_str());
  return 0;
}
