#include "kmod_client.h"

#include <cerrno>
#include <memory>

#include "kv/kmod.h"
#include "kv/kmod_proto.h"

namespace kv::kmod {

namespace {

// A control program or test must not hang on a stand-in that stopped answering.
constexpr int kClientTimeoutSeconds = 30;

}  // namespace

std::string socket_path(const std::string& given) { return given.empty() ? kv::kmod_socket_path() : given; }

std::optional<ClientReply> client_call(const std::string& socket, int32_t op, std::array<int32_t, 4> args,
                                       std::span<const std::byte> in, uint32_t out_cap) {
  if (out_cap > kKmodMaxPayload) {
    errno = EINVAL;
    return std::nullopt;
  }
  // Room for the largest answer the caller accepts; only what came is kept.
  auto room = std::make_unique_for_overwrite<std::byte[]>(out_cap);
  KmodReply rp{};
  if (!kmod_exchange(socket, op, args.data(), in, {room.get(), out_cap}, &rp, kClientTimeoutSeconds)) {
    return std::nullopt;
  }
  return ClientReply{rp.ret, rp.err, std::vector<std::byte>(room.get(), room.get() + rp.out_len)};
}

}  // namespace kv::kmod
