/*
 * Carries the firewall commands' fragmented traffic on a connection. FWReadRequest reads one
 * announced payload and, when the header's flag says more follows, the next header. FWSendRecords
 * cuts a record array into fragments, waits for each fragment's acknowledgement before sending the
 * next, and ends with FIN.
 */
#include "firewall/fwxfer.h"

#include <algorithm>

#include "core/messages.h"

namespace kv {

int FWReadRequest(Connection& c, WireHeader& h, CommandPacket& packet) {
  if (h.length > kPacketDataMax) return -2;
  packet.data.fill('\0');
  if (conn_read_payload(c, packet.data, h.length) != 1) return 0;
  if (h.flag == 1 && read_header(c, h) != 1) return 0;
  return 1;
}

int FWSendRecords(Connection& c, int cmd_id, std::size_t size, std::span<const char> records) {
  const std::size_t count = size == 0 ? 0 : records.size() / size;
  const auto acked = [&]() {
    if (wait_ack(c) == 1) return 1;
    send_message(c, "%s", message_text_session(msg::kAckMissing));
    return 0;
  };
  if (count == 0) {
    if (send_rsp(c, cmd_id, 0, {}) != 1) return -2;
    if (acked() != 1) return 0;
    send_fin(c);
    return 1;
  }
  // Only whole records go into a fragment, and at least one even when a record is larger than
  // kFragmentMax. With a limit of 8191, for example, 100-byte records go 81 to a fragment.
  const std::size_t per_fragment = std::max<std::size_t>(1, kFragmentMax / size);
  for (std::size_t first = 0; first < count; first += per_fragment) {
    const std::size_t n = std::min(per_fragment, count - first);
    const bool last = first + n >= count;
    if (send_rsp(c, cmd_id, last ? 0 : 1, records.subspan(first * size, n * size)) != 1) return -2;
    if (acked() != 1) return 0;
  }
  send_fin(c);
  return 1;
}

}  // namespace kv
