// libFuzzer harness of the IP Filter rule parser: any bytes as one line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "firewall/ipfparse.h"

namespace {

// Host names never reach the resolver: one known name, the rest unknown.
int fuzz_host_lookup(const char* name, uint32_t* addr) {
  if (std::strcmp(name, "gateway") != 0) return 0;
  *addr = 0x0101010A;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::ipf_set_host_lookup(fuzz_host_lookup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const kv::IpfRule* r = kv::IpfParse(line.c_str(), 1);
  if (r != nullptr) {
    // Every text field the parser wrote is terminated within its width.
    for (const char* f : {r->on_if, r->on_if2, r->via_if, r->via_if2, r->to.iface, r->dup_to.iface})
      if (::strnlen(f, 16) == 16) __builtin_trap();
  }
  return 0;
}
