// Prints what host_path makes of /etc/.reza; run setuid and setgid by the host-path test.
#include <cstdio>
#include <cstdlib>

#include "kv/hostpath.h"

int main() {
  std::printf("%s\n", kv::host_path("/etc/.reza").c_str());
  std::fflush(stdout);
  // Past the exit handlers: the sanitizers' leak check cannot inspect a process that changed
  // its user, and would end this one before its output is out.
  std::_Exit(0);
}
