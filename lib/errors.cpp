#include "kv/errors.h"

#include <cerrno>

namespace kv {

int err_set(int code) {
  errno = code;
  return -1;
}

}  // namespace kv
