// IPv4 address of a host name, for the host field of SecureLog records.
#pragma once

#include <cstdint>

namespace kv {

// Resolves name to its first IPv4 address, writes it dotted into dst (cut to
// len - 1 characters) and returns it in network byte order; -1 for a missing
// argument, len <= 0 or a name without address (dst then untouched).
[[nodiscard]] int64_t resolve_host_ip(const char* name, char* dst, int len);

// This host's own name through resolve_host_ip; -1 on failure.
[[nodiscard]] int64_t local_host_ip(char* dst, int len);

}  // namespace kv
