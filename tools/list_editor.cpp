/*
 * Implements the shared console helpers: the delete-all prompt, usage printing, and the searchers'
 * option rule.
 */
#include "list_editor.h"

#include <unistd.h>

#include <cstdio>

#include "tool_frame.h"

namespace kv::tool {

bool confirm_delete_all(const char* warning) {
  std::printf("%s\n", warning);
  std::printf("Do you want to continue [y, n] ? ");
  std::fflush(stdout);
  // Only one character is read; the rest of the answer line stays unread on standard input.
  const int c = std::getchar();
  return c == 'y' || c == 'Y';
}

void put_lines(const char* const* lines, int count) {
  for (int i = 0; i < count; ++i) std::puts(lines[i]);
}

int search_options(int argc, char** argv, void (*usage)(), const char** name) {
  *name = nullptr;
  if (argc == 1) return -1;
  ::opterr = 0;
  switch (::getopt(argc, argv, "p:vh")) {
    case 'p':
      // "-p NAME" must be the whole command line, so "-pNAME" or extra arguments fall through to
      // the usage.
      if (argc == 3) {
        *name = ::optarg;
        return -1;
      }
      break;
    case 'v': print_banner(); return 0;
    case 'h': usage(); return 0;
    default: break;
  }
  usage();
  return 255;
}

}  // namespace kv::tool
