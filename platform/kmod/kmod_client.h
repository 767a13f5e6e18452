// A small client of the stand-in's socket: one request, one reply per
// connection. kvkmodctl and the test launcher use it; it makes the same
// exchange as the library's module call (kmod_exchange).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv::kmod {

struct ClientReply {
  int32_t ret = 0;
  int32_t err = 0;
  std::vector<std::byte> out;
};

// The socket to use: the given one, else KV_KMOD_SOCK, else the default.
std::string socket_path(const std::string& given = "");

// One call. None, with errno set, when the stand-in cannot be reached or
// its answer breaks the framing.
std::optional<ClientReply> client_call(const std::string& socket, int32_t op, std::array<int32_t, 4> args = {},
                                       std::span<const std::byte> in = {}, uint32_t out_cap = 0);

}  // namespace kv::kmod
