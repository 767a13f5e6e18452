// Transfers of the firewall commands: reading an upload that the core left
// on the connection, fragment by fragment, and sending an array of fixed
// records in acknowledged fragments.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire.h"

namespace kv {

// Answers of the changing list commands, sent in Korean whatever the
// session language: the request could not be read; the list could not be
// saved.
inline constexpr char kFwReadFailedText[] = "Client에서 정보를 가져오는데 실패하였습니다.";
inline constexpr char kFwSaveFailedText[] = "서비스 목록을 저장하는데 실패하였습니다";

// Reads the payload that h announces into packet.data (NUL-terminated);
// when h announced a further fragment, reads its header into h. No
// acknowledgement is sent. 1; 0 when a read failed; -2 when the length is
// more than a packet holds (the rest cannot be read in step: the session
// ends).
[[nodiscard]] int FWReadRequest(Connection& c, WireHeader& h, CommandPacket& packet);

// Sends whole records of size bytes in fragments of at most 8191 bytes,
// each acknowledged, then FIN; no record is one empty fragment. 1; 0 after
// the 10069 reply to a missing acknowledgement; -2 when a write failed.
[[nodiscard]] int FWSendRecords(Connection& c, int cmd_id, std::size_t size, std::span<const char> records);

// Reads every fragment of an upload with FWReadRequest, then hands each
// payload's text to take(). 1; 0 (answered with reply_text) when a read
// failed, the upload passed the core's total limit, or a payload holds a
// NUL before its end (its text would be cut there; nothing is taken); -2 as
// FWReadRequest.
template <typename Take>
[[nodiscard]] int fw_read_upload(Connection& c, CommandPacket& packet, const char* reply_text, Take take) {
  WireHeader h{static_cast<uint32_t>(packet.cmd_id), static_cast<uint32_t>(packet.flag),
               static_cast<uint32_t>(packet.length)};
  std::size_t total = 0;
  std::vector<std::string> texts;
  bool cut = false;
  for (;;) {
    const bool more = h.flag == 1;
    const std::size_t length = h.length;
    total += length;
    if (total > kUploadTotalMax) {
      send_message(c, "%s", reply_text);
      return -2;
    }
    const int r = FWReadRequest(c, h, packet);
    if (r != 1) {
      send_message(c, "%s", reply_text);
      return r;
    }
    std::string_view text(packet.data.data(), length);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    cut = cut || text.find('\0') != std::string_view::npos;
    if (!cut) texts.emplace_back(text);
    if (!more) break;
  }
  if (cut) {
    send_message(c, "%s", reply_text);
    return 0;
  }
  for (const std::string& t : texts) take(t.c_str());
  return 1;
}

}  // namespace kv
