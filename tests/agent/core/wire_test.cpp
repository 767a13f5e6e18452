/*
 * Tests the agent's wire layer over a socketpair, running each parameterized test once in plain
 * mode and once in SEED mode. The Wire fixture builds a ConsolePair: the functions under test
 * drive its agent-side Connection, while its ConsoleClient plays the remote console, sending
 * commands, ACKs and stops and reading replies decoded or as raw bytes. When an agent call blocks
 * for an acknowledgement, it runs on a std::async thread while the main thread answers as the
 * console. SetUp and TearDown reset the shared agent state (session state, language, SEED
 * transport key) so no test leaks into the next.
 */
#include "core/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "../agent_env.h"
#include "console_client.h"
#include "core/agentstate.h"
#include "core/messages.h"
#include "core/seedframe.h"
#include "kv/errors.h"
#include "kv/pf.h"
#include "kv/seed.h"

namespace kv {
namespace {

using test::ConsoleClient;
using test::ConsoleReply;
using test::WireMessage;

// Fixed key and vector, passed both to the agent's SEED transport setup and to ConsolePair, so
// both ends encipher alike and SizesOnTheWire can decipher raw bytes with them.
constexpr uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr uint8_t kIv[16] = {0xa5, 0x5a, 0x00, 0xff, 0x11, 0x22, 0x33, 0x44,
                             0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};

// A view over the string's bytes alone, without the terminating NUL, so payload lengths equal
// s.size().
std::span<const char> sv(const std::string& s) { return {s.data(), s.size()}; }

// A stream to read text from.
std::FILE* stream_of(const std::string& text) {
  // tmpfile is removed automatically when the caller fcloses it; writing and then rewinding leaves
  // the stream positioned at the first byte for send_file_stream.
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

// An agent-side Connection and a console client over a socketpair.
class Wire : public ::testing::TestWithParam<int> {
 protected:
  // Only the SEED run installs a transport key; plain runs leave it cleared, which
  // SeedWithoutKeyRefusesToSend depends on after clearing it itself.
  void SetUp() override {
    if (mode_ == kTransSeed) {
      SeedTransportKey k{};
      std::memcpy(k.key, kKey, 16);
      std::memcpy(k.iv, kIv, 16);
      seed_transport_setup(k);
    }
    // Session state 0 is the state before login, which decides whether an oversized command is
    // answered (see the two Oversized tests).
    agent_state().session_state = 0;
    set_session_language(kLangEnglish);
  }
  void TearDown() override {
    // Clears the key even for plain runs so a SEED test never hands its key to the next test.
    seed_transport_clear();
    agent_state().session_state = 0;
  }

  // Closes the console's sending direction, so the agent sees the end.
  void console_shutdown_write() { ::shutdown(console_->fd(), SHUT_WR); }

  // send_file_stream of text under cmd_id, read by the console the agent's
  // way (each fragment acknowledged): the stream's result and the reply.
  std::pair<int, ConsoleReply> stream(int cmd_id, const std::string& text) {
    std::FILE* f = stream_of(text);
    // The agent blocks waiting for the console's ACK after each fragment, so it must run on
    // another thread while read_reply acknowledges; the [&] capture is sound because agent.get()
    // waits before f and text go away.
    auto agent = std::async(std::launch::async, [&] { return send_file_stream(agent_, cmd_id, f); });
    ConsoleReply r = console_->read_reply();
    // Joined before fclose so the agent thread is no longer reading f when it is closed.
    const int result = agent.get();
    std::fclose(f);
    return {result, std::move(r)};
  }

  // Declaration order matters: mode_ must be initialised before pair_ uses it, and the two
  // references bind to members of pair_ after it is built.
  const int mode_ = GetParam();
  test::ConsolePair pair_{mode_, kKey, kIv};
  Connection& agent_ = pair_.agent;
  std::unique_ptr<ConsoleClient>& console_ = pair_.console;
};

// Parameter 0 runs the plain transport and 1 runs SEED; the lambda names the instances Plain and
// Seed in test output.
INSTANTIATE_TEST_SUITE_P(Modes, Wire, ::testing::Values(0, 1), [](const auto& info) {
  return info.param == 0 ? std::string("Plain") : std::string("Seed");
});

TEST(WireHeaderCodec, BigEndianFields) {
  uint8_t raw[12];
  // The header is three 32-bit big-endian fields in order cmd_id, flag, length, so 0x01020304
  // encodes as bytes 1, 2, 3, 4 and a length of 0x80000001 as 0x80, 0, 0, 1.
  wire_header_encode({0x01020304, 1, 0x80000001}, raw);
  const uint8_t want[12] = {1, 2, 3, 4, 0, 0, 0, 1, 0x80, 0, 0, 1};
  EXPECT_EQ(std::memcmp(raw, want, 12), 0);
  WireHeader h = wire_header_decode(raw);
  EXPECT_EQ(h.cmd_id, 0x01020304u);
  EXPECT_EQ(h.flag, 1u);
  EXPECT_EQ(h.length, 0x80000001u);
}

TEST_P(Wire, CommandsAndRepliesTravelBothWays) {
  ASSERT_TRUE(console_->send(500, 0, "hello agent"));
  CommandPacket p;
  // read_cmd returns 1 on success and NUL-terminates data, which is why STREQ works on the 11-byte
  // payload.
  ASSERT_EQ(read_cmd(agent_, p), 1);
  EXPECT_EQ(p.cmd_id, 500);
  EXPECT_EQ(p.flag, 0);
  EXPECT_EQ(p.length, 11);
  EXPECT_STREQ(p.data.data(), "hello agent");

  std::string reply = "hello console, a reply of some length";
  ASSERT_EQ(send_rsp(agent_, 500, 0, sv(reply)), 1);
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 500u);
  EXPECT_EQ(m->flag, 0u);
  EXPECT_EQ(m->payload, reply);

  // A byte reply carries a one-byte payload under the given command id.
  ASSERT_EQ(send_byte_reply(agent_, 77, 0xab), 1);
  m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->length, 1u);
  EXPECT_EQ(static_cast<unsigned char>(m->payload[0]), 0xabu);
}

// Plain sends a 12-byte header plus the payload as is; SEED pads the header to one 16-byte block
// and the payload up to a multiple of 16, sending no body when it is empty. For 17 bytes: 16 + 32
// = 48.
TEST_P(Wire, SizesOnTheWire) {
  struct Case {
    std::size_t payload;
    std::size_t plain_bytes;
    std::size_t seed_bytes;
  };
  const Case cases[] = {{0, 12, 16}, {1, 13, 32}, {5, 17, 32}, {16, 28, 32}, {17, 29, 48}};
  for (const Case& c : cases) {
    std::string payload(c.payload, 'p');
    ASSERT_EQ(send_rsp(agent_, 42, 0, sv(payload)), 1);
    // quiet_for after recv_raw proves the expected count is exact, not just a lower bound.
    const std::size_t expect = mode_ == kTransSeed ? c.seed_bytes : c.plain_bytes;
    std::optional<std::string> raw = console_->recv_raw(expect);
    ASSERT_TRUE(raw) << c.payload;
    EXPECT_TRUE(console_->quiet_for(20)) << "more bytes than expected for " << c.payload;
    if (mode_ != kTransSeed) continue;
    // Decipher with the library cipher alone: header block, then the padded payload.
    SeedRoundKeys rk;
    // Header and body are deciphered separately, each from kIv, matching the agent restarting the
    // chain for every part.
    seed_key_schedule(kKey, &rk);
    std::string head = raw->substr(0, 16);
    seed_cbc(reinterpret_cast<const uint8_t*>(head.data()), reinterpret_cast<uint8_t*>(head.data()), 16, &rk, kIv,
             kSeedDecrypt);
    // The length field's low byte sits at offset 11 of the big-endian header; it holds the
    // unpadded count, so a 5-byte payload reads 5, not 16.
    EXPECT_EQ(static_cast<unsigned char>(head[11]), c.payload) << "length field is the unpadded count";
    EXPECT_EQ(head.substr(12), std::string(4, '\0'));
    // Padding bytes are zeros, checked after the payload prefix.
    std::string body = raw->substr(16);
    seed_cbc(reinterpret_cast<const uint8_t*>(body.data()), reinterpret_cast<uint8_t*>(body.data()), body.size(),
             &rk, kIv, kSeedDecrypt);
    EXPECT_EQ(body.substr(0, c.payload), payload);
    EXPECT_EQ(body.substr(c.payload), std::string(body.size() - c.payload, '\0'));
  }
  // An ACK is a bare header: 12 bytes plain, one 16-byte block under SEED.
  ASSERT_EQ(send_ack(agent_), 1);
  EXPECT_TRUE(console_->recv_raw(mode_ == kTransSeed ? 16 : 12));
  EXPECT_TRUE(console_->quiet_for(20));
}

// Enciphering must work on a copy; the caller's payload stays byte-for-byte unchanged after both
// send_rsp and send_data.
TEST_P(Wire, CallersBufferIsNeverEnciphered) {
  std::string payload;
  // Values i*7 wrap when narrowed to char, giving 64 distinct-looking bytes that include NULs.
  for (int i = 0; i < 64; ++i) payload.push_back(static_cast<char>(i * 7));
  const std::string copy = payload;
  ASSERT_EQ(send_rsp(agent_, 9, 0, sv(payload)), 1);
  EXPECT_EQ(payload, copy);
  // 64 is a multiple of 16, so SEED adds no padding and both modes put exactly 64 raw bytes on the
  // wire.
  ASSERT_EQ(send_data(agent_, sv(payload)), 1);
  EXPECT_EQ(payload, copy);
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, copy);
  // send_data went out without a header: 64 bytes in either mode.
  std::optional<std::string> raw = console_->recv_raw(64);
  ASSERT_TRUE(raw);
  if (mode_ == kTransSeed) {
    // Every payload starts again from the stored vector: equal plaintext, equal ciphertext.
    ASSERT_EQ(send_data(agent_, sv(payload)), 1);
    EXPECT_EQ(console_->recv_raw(64), raw);
  } else {
    EXPECT_EQ(*raw, copy);
  }
}

// Without an installed key, SEED sends fail with -2 and write nothing, not even a header.
TEST_P(Wire, SeedWithoutKeyRefusesToSend) {
  if (mode_ != kTransSeed) GTEST_SKIP() << "SEED only";
  seed_transport_clear();
  std::string payload = "secret";
  EXPECT_EQ(send_rsp(agent_, 9, 0, sv(payload)), -2);
  EXPECT_EQ(send_header(agent_, 9, 0, 0), -2);
  EXPECT_TRUE(console_->quiet_for(20));
}

// Coded replies go out under cmd 256 with a 12-byte prefix holding two 16-bit little-endian codes
// and eight zero bytes, followed by the formatted text.
TEST_P(Wire, CodedReplyCarriesLittleEndianCodes) {
  ASSERT_EQ(send_coded_message(agent_, 0x1234, 0xbeef, "code %d", 7), 1);
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 256u);
  EXPECT_EQ(m->flag, 0u);
  EXPECT_EQ(m->length, 12u + 6u);
  const unsigned char want[12] = {0x34, 0x12, 0xef, 0xbe, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(m->payload.data(), want, 12), 0);
  EXPECT_EQ(ConsoleClient::coded_text(*m), "code 7");

  // Codes are cut to their low 16 bits: -1 becomes 0xffff and 0x12345 becomes 0x2345; empty text
  // leaves only the 12-byte prefix.
  ASSERT_EQ(send_coded_message(agent_, -1, 0x12345, "%s", ""), 1);
  m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(ConsoleClient::coded_a(*m), 0xffff);
  EXPECT_EQ(ConsoleClient::coded_b(*m), 0x2345);
  EXPECT_EQ(m->length, 12u);
}

// Text replies go out under cmd 255; the 9000-character message is cut to its first 8191 bytes.
TEST_P(Wire, TextRepliesAreCutAt8191Bytes) {
  std::string big(9000, 'x');
  ASSERT_EQ(send_message(agent_, "%s", big.c_str()), 1);
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 255u);
  EXPECT_EQ(m->length, 8191u);
  EXPECT_EQ(m->payload, std::string(8191, 'x'));
}

// Readers discard keep-alives and id 0 messages; a waiting function returns 0 when a different
// real command arrives instead of the one it expects.
TEST_P(Wire, ReadersSkipIdsZeroAndKeepAlive) {
  ASSERT_TRUE(console_->keep_alive());
  ASSERT_TRUE(console_->send(0, 0));
  ASSERT_TRUE(console_->send(600, 0, "x"));
  CommandPacket p;
  ASSERT_EQ(read_cmd(agent_, p), 1);
  EXPECT_EQ(p.cmd_id, 600);

  ASSERT_TRUE(console_->keep_alive());
  ASSERT_TRUE(console_->ack());
  EXPECT_EQ(wait_ack(agent_), 1);
  ASSERT_TRUE(console_->send(0, 0));
  ASSERT_TRUE(console_->send(kCmdFin, 0));
  EXPECT_EQ(wait_fin(agent_), 1);
  ASSERT_TRUE(console_->send(kCmdFin, 0));
  // A FIN where an ACK is awaited gives 0, not a skip.
  EXPECT_EQ(wait_ack(agent_), 0);
  ASSERT_TRUE(console_->stop());
  // wait_ack_or_stop returns the stop command's id, 102, rather than 1, so callers can tell a stop
  // from an ACK.
  EXPECT_EQ(wait_ack_or_stop(agent_), 102);
  ASSERT_TRUE(console_->ack());
  EXPECT_EQ(wait_fin(agent_), 0);
}

// The header announces 100 bytes but only 40 plain (or 48 SEED, three whole blocks) arrive before
// the console closes its sending side.
TEST_P(Wire, PeerCloseAndCutPayloads) {
  // A payload cut short by the end of the connection ends the session; it
  // never becomes a zero-filled command.
  ASSERT_TRUE(console_->send_header(700, 0, 100));
  ASSERT_TRUE(console_->send_raw(std::string(mode_ == kTransSeed ? 48 : 40, 'a')));
  console_shutdown_write();
  CommandPacket p;
  // -3 means the peer has ended; it repeats on later reads rather than blocking.
  EXPECT_EQ(read_cmd(agent_, p), -3);
  EXPECT_EQ(read_cmd(agent_, p), -3);
  WireHeader h;
  EXPECT_EQ(read_header(agent_, h), -3);
}

// Five bytes are short of any header size in either mode.
TEST_P(Wire, HeaderCutShortIsTheEnd) {
  ASSERT_TRUE(console_->send_raw("abcde"));
  console_shutdown_write();
  WireHeader h;
  EXPECT_EQ(read_header(agent_, h), -3);
}

TEST_P(Wire, OversizedCommandAfterLoginIsAnsweredAndEndsTheSession) {
  // Session state 1 marks a logged-in session, which earns a text reply for the refusal.
  agent_state().session_state = 1;
  ASSERT_TRUE(console_->send_header(700, 0, 8193));
  CommandPacket p;
  EXPECT_EQ(read_cmd(agent_, p), -2);
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 255u);
  EXPECT_EQ(m->payload, "Command data is too large");
}

// 8193 is one byte past the 8192 limit; lengths with the top bit set are refused too, and before
// login nothing is written back.
TEST_P(Wire, OversizedCommandBeforeLoginGetsNoReply) {
  for (uint32_t len : {8193u, 0x80000000u, 0xffffffffu}) {
    ASSERT_TRUE(console_->send_header(700, 0, len));
    CommandPacket p;
    EXPECT_EQ(read_cmd(agent_, p), -2) << len;
    EXPECT_TRUE(console_->quiet_for(20));
  }
}

// For command 187 read_cmd returns only the header and leaves the payload for read_data_all, so a
// length of 20000 is accepted.
TEST_P(Wire, UploadCommandsLeaveThePayload) {
  ASSERT_TRUE(console_->send_header(187, 1, 20000));
  CommandPacket p;
  ASSERT_EQ(read_cmd(agent_, p), 1);
  EXPECT_EQ(p.cmd_id, 187);
  EXPECT_EQ(p.length, 20000);
  EXPECT_EQ(p.flag, 1);
  // A length of 2^31 or more is refused even for an upload command.
  ASSERT_TRUE(console_->send_header(187, 0, 0x80000000u));
  EXPECT_EQ(read_cmd(agent_, p), -2);
}

TEST_P(Wire, TlsHandshakeOnAPlainAgent) {
  if (mode_ == kTransSeed) GTEST_SKIP() << "raw plain bytes";
  // Raw bytes that do not form a valid plain header make read_cmd return -2 after a text reply.
  ASSERT_TRUE(console_->send_raw(std::string("\x80\x2e\x01\x03\x01\x00\x15\x00\x00\x00\x10\x00", 12)));
  CommandPacket p;
  EXPECT_EQ(read_cmd(agent_, p), -2);
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "ESOCKTXT:Invalid trans-mode connection.");
}

TEST_P(Wire, PayloadReadIsToldTheBufferSize) {
  char small[16];
  errno = 0;
  // A 10-byte buffer cannot hold 10 bytes plus the NUL, so the read refuses with EMSGSIZE before
  // touching the socket.
  EXPECT_EQ(conn_read_payload(agent_, std::span<char>(small, 10), 10), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // SEED needs room for the padded length plus the NUL.
  int want = mode_ == kTransSeed ? -1 : 1;
  // A 5-byte payload travels as 16 bytes under SEED, which would need 17 bytes of buffer; 16 is
  // one short.
  ASSERT_TRUE(console_->send_raw(std::string(mode_ == kTransSeed ? 16 : 5, 'z')));
  if (want == 1) {
    EXPECT_EQ(conn_read_payload(agent_, std::span<char>(small, 6), 5), 1);
    EXPECT_EQ(small[5], '\0');
  } else {
    EXPECT_EQ(conn_read_payload(agent_, std::span<char>(small, 16), 5), -1);
  }
}

TEST_P(Wire, FileStreamFragmentsAcksAndFin) {
  std::string text;
  // Ten lines of 999 characters plus newline make 10000 bytes; eight whole lines (8000) fit under
  // 8191 but a ninth would not, so the split is 8000 with flag 1 (more to come) and 2000 with flag
  // 0.
  for (int i = 0; i < 10; ++i) text += std::string(999, static_cast<char>('a' + i)) + "\n";
  const auto [result, r] = stream(321, text);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(r.fragments.size(), 2u);
  EXPECT_EQ(r.fragments[0].cmd_id, 321u);
  EXPECT_EQ(r.fragments[0].length, 8000u);
  EXPECT_EQ(r.fragments[0].flag, 1u);
  EXPECT_EQ(r.fragments[1].length, 2000u);
  EXPECT_EQ(r.fragments[1].flag, 0u);
  EXPECT_TRUE(r.fin);
  EXPECT_EQ(r.data, text);
  EXPECT_TRUE(console_->quiet_for(20));
}

TEST_P(Wire, FileStreamLongLinesAndExactFit) {
  // 8191 bytes exactly fill one fragment; a line of 3000 characters travels
  // in pieces of at most 1023.
  std::string text = std::string(8190, 'q') + "\n" + std::string(3000, 'r') + "\n";
  const auto [result, r] = stream(5, text);
  EXPECT_EQ(result, 1);
  ASSERT_GE(r.fragments.size(), 2u);
  EXPECT_EQ(r.fragments[0].length, 8191u);
  EXPECT_EQ(r.data, text);
  EXPECT_TRUE(r.fin);
}

// An empty file still produces one zero-length fragment with flag 0, then a FIN.
TEST_P(Wire, EmptyStreamGetsTheEmptyReply) {
  const auto [result, r] = stream(77, "");
  EXPECT_EQ(result, 1);
  ASSERT_EQ(r.fragments.size(), 1u);
  EXPECT_EQ(r.fragments[0].cmd_id, 77u);
  EXPECT_EQ(r.fragments[0].length, 0u);
  EXPECT_EQ(r.fragments[0].flag, 0u);
  EXPECT_TRUE(r.fin);
}

TEST_P(Wire, StreamWithoutAckIsAbortedWithMessage10069) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += std::string(999, 'x') + "\n";
  std::FILE* f = stream_of(text);
  auto agent = std::async(std::launch::async, [&] { return send_file_stream(agent_, 321, f); });
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flag, 1u);
  // Anything other than an ACK after a flag-1 fragment aborts the stream: the agent returns 0 and
  // sends the text reply under cmd 255.
  ASSERT_TRUE(console_->send(kCmdFin, 0));  // not an ACK
  m = console_->recv();
  EXPECT_EQ(agent.get(), 0);
  std::fclose(f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 255u);
  EXPECT_EQ(m->payload, "ACK is not received. Abort sending data..");
  EXPECT_TRUE(console_->quiet_for(20));
}

// Fragments of 4000 bytes carry flag 1 except the fifth; the console ACKs the first and stops
// after the second.
TEST_P(Wire, StopEndsAStreamEarlyAndFinFollows) {
  // The stream shape handlers build on wait_ack_or_stop.
  auto agent = std::async(std::launch::async, [&] {
    std::string fragment(4000, 's');
    for (int i = 0; i < 5; ++i) {
      if (send_rsp(agent_, 400, i < 4 ? 1 : 0, sv(fragment)) != 1) return -10;
      int w = wait_ack_or_stop(agent_);
      // A stop ends the loop without error, and the stream still closes with a FIN, cmd 101.
      if (w == kCmdStop) break;
      if (w != kCmdAck) return w;
    }
    return send_fin(agent_);
  });
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flag, 1u);
  ASSERT_TRUE(console_->ack());
  m = console_->recv();
  ASSERT_TRUE(m);
  ASSERT_TRUE(console_->stop());
  m = console_->recv();
  EXPECT_EQ(agent.get(), 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 101u);
  EXPECT_TRUE(console_->quiet_for(20));

  // send_empty_reply takes a stop as well as an ACK.
  auto empty = std::async(std::launch::async, [&] { return send_empty_reply(agent_, 88); });
  m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 88u);
  EXPECT_EQ(m->length, 0u);
  ASSERT_TRUE(console_->stop());
  m = console_->recv();
  EXPECT_EQ(empty.get(), 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 101u);
}

// Sending a new command instead of ACKing the empty reply makes send_empty_reply return 0 after
// the abort message.
TEST_P(Wire, EmptyReplyWithoutAck) {
  auto empty = std::async(std::launch::async, [&] { return send_empty_reply(agent_, 88); });
  ASSERT_TRUE(console_->recv());
  ASSERT_TRUE(console_->send(500, 0));
  std::optional<WireMessage> m = console_->recv();
  EXPECT_EQ(empty.get(), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 255u);
  EXPECT_EQ(m->payload, "ACK is not received. Abort sending data..");
}

TEST_P(Wire, UploadOfThreeFragmentsIsAcknowledgedTwice) {
  std::string payload;
  // 16484 bytes go out as three fragments of 8192, 8192 and 100.
  for (int i = 0; i < 8192 * 2 + 100; ++i) payload.push_back(static_cast<char>('A' + i % 26));
  auto console = std::async(std::launch::async, [&] { return console_->upload(187, payload, 8192); });
  CommandPacket p;
  ASSERT_EQ(read_cmd(agent_, p), 1);
  std::string data;
  int units = 0;
  ASSERT_EQ(read_data_all(agent_, p, data, units), 1);
  EXPECT_TRUE(console.get());
  EXPECT_EQ(data, payload);
  EXPECT_EQ(units, 4);
  EXPECT_EQ(data.c_str()[data.size()], '\0');
  // The agent ACKs only the two flag-1 fragments; answering the last is left to the command's
  // handler.
  EXPECT_TRUE(console_->quiet_for(20)) << "the last fragment is answered by the handler";
}

TEST_P(Wire, UploadOfOneFragment) {
  ASSERT_TRUE(console_->send(187, 0, "only one"));
  CommandPacket p;
  ASSERT_EQ(read_cmd(agent_, p), 1);
  std::string data;
  int units = 0;
  ASSERT_EQ(read_data_all(agent_, p, data, units), 1);
  EXPECT_EQ(data, "only one");
  EXPECT_EQ(units, 1);
}

// The agent ACKs the first fragment with cmd 100, then gets 188 instead of 187: read_data_all
// returns 0 with empty data and a text reply naming both ids.
TEST_P(Wire, UploadWithAnotherCommandId) {
  ASSERT_TRUE(console_->send(187, 1, "first"));
  CommandPacket p;
  ASSERT_EQ(read_cmd(agent_, p), 1);
  auto agent = std::async(std::launch::async, [&] {
    std::string data;
    int units = 0;
    int r = read_data_all(agent_, p, data, units);
    return r == 0 && data.empty() ? 0 : 99;
  });
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 100u);
  ASSERT_TRUE(console_->send(188, 0, "second"));
  m = console_->recv();
  EXPECT_EQ(agent.get(), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "Different Command ID is received. [Expected = 187 / Received = 188].");
  // The other command's payload does not read as the next header.
  ASSERT_TRUE(console_->send(250, 0));
  ASSERT_EQ(read_cmd(agent_, p), 1);
  EXPECT_EQ(p.cmd_id, 250);
}

TEST_P(Wire, UploadFragmentsOver8192AreRefused) {
  ASSERT_TRUE(console_->send(187, 1, "first"));
  CommandPacket p;
  ASSERT_EQ(read_cmd(agent_, p), 1);
  auto agent = std::async(std::launch::async, [&] {
    std::string data;
    int units = 0;
    return read_data_all(agent_, p, data, units);
  });
  ASSERT_TRUE(console_->recv());  // ACK
  // 8193 bytes exceed the fragment limit; the agent refuses but still drains them from the
  // connection.
  ASSERT_TRUE(console_->send(187, 0, std::string(8193, 'x')));
  std::optional<WireMessage> m = console_->recv();
  EXPECT_EQ(agent.get(), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "Fail to read consecutive data for Cmd ID '187'.");
  // The refused payload was taken off the connection: the next header is
  // the console's next command.
  ASSERT_TRUE(console_->send(250, 0));
  ASSERT_EQ(read_cmd(agent_, p), 1);
  EXPECT_EQ(p.cmd_id, 250);

  // The first fragment as well.
  ASSERT_TRUE(console_->send_header(187, 1, 0x90000000u));
  // An upload's first fragment is refused by read_cmd itself when its length has the top bit set.
  ASSERT_EQ(read_cmd(agent_, p), -2);
}

TEST_P(Wire, UploadTotalIsCapped) {
  if (mode_ == kTransSeed) GTEST_SKIP() << "the cap does not depend on the transport; 64 MiB of SEED is slow here";
  const std::string chunk(8192, 'u');
  auto console = std::async(std::launch::async, [&] {
    // One fragment more than 64 MiB holds; the agent gives up on the last.
    for (std::size_t sent = 0; sent <= kUploadTotalMax; sent += chunk.size()) {
      if (!console_->send(187, 1, chunk)) return std::string("write failed");
      std::optional<WireMessage> m = console_->recv();
      if (!m) return std::string("no answer");
      if (m->cmd_id != 100) return m->payload;
    }
    // An agent without the cap waits for the next fragment for ever: end
    // the console's sending side, so it returns and the test fails at once.
    ::shutdown(console_->fd(), SHUT_WR);
    return std::string("never refused");
  });
  CommandPacket p;
  ASSERT_EQ(read_cmd(agent_, p), 1);
  std::string data;
  int units = 0;
  EXPECT_EQ(read_data_all(agent_, p, data, units), 0);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(console.get(), "Fail to read consecutive data for Cmd ID '187'.");
}

// Stands in for the TLS transport: passes bytes through, records its end.
class PassThroughTls : public TlsLink {
 public:
  // Passes bytes straight through the socket and records shutdown in the flag the caller supplies,
  // so do_ch_ssl2text can be tested without a real TLS session.
  PassThroughTls(int fd, bool* shut) : fd_(fd), shut_(shut) {}
  int read_exact(std::span<uint8_t> buf, int64_t) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t r = ::read(fd_, buf.data() + done, buf.size() - done);
      // End of stream or error is returned as is, and a partial read is dropped, matching a
      // read_exact that either fills buf or fails.
      if (r <= 0) return static_cast<int>(r);
      done += static_cast<std::size_t>(r);
    }
    return static_cast<int>(done);
  }
  int write(std::span<const uint8_t> bytes, int) override {
    return static_cast<int>(::write(fd_, bytes.data(), bytes.size()));
  }
  int shutdown() override {
    *shut_ = true;
    return 0;
  }

 private:
  int fd_;
  bool* shut_;
};

// Switching to text needs a TLS link: in SEED mode it returns 0 with a text reply; in plain mode
// after a successful switch it fails the same way.
TEST_P(Wire, SslToTextOnlyOnTls) {
  if (mode_ == kTransSeed) {
    EXPECT_EQ(do_ch_ssl2text(agent_), 0);
    std::optional<WireMessage> m = console_->recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cmd_id, 255u);
    EXPECT_EQ(m->payload, "Fail to change Trans-Mode (SSL to TEXT)");
    return;
  }
  bool shut = false;
  // The connection is forced into TLS mode over the same socket so the switch has something to
  // drop.
  agent_.mode = kTransTls;
  agent_.tls = std::make_unique<PassThroughTls>(agent_.fd, &shut);
  EXPECT_EQ(do_ch_ssl2text(agent_), 1);
  EXPECT_TRUE(shut);
  EXPECT_EQ(agent_.mode, kTransPlain);
  EXPECT_FALSE(agent_.tls);
  std::optional<WireMessage> m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, 101u);
  // The conversation goes on in plain text on the same socket.
  ASSERT_TRUE(console_->send(600, 0, "plain"));
  CommandPacket p;
  ASSERT_EQ(read_cmd(agent_, p), 1);
  EXPECT_STREQ(p.data.data(), "plain");
  // The connection is plain again, so a second switch fails.
  EXPECT_EQ(do_ch_ssl2text(agent_), 0);
  m = console_->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "Fail to change Trans-Mode (SSL to TEXT)");
}

TEST(ConnInit, ModesAndClose) {
  Connection c;
  // A mode value the connection does not know (5) leaves it plain; 2 selects TLS, and conn_init
  // leaves fd at -1.
  conn_init(c, 5);
  EXPECT_EQ(c.mode, kTransPlain);
  conn_init(c, 2);
  EXPECT_EQ(c.mode, kTransTls);
  EXPECT_EQ(c.fd, -1);
  // conn_drop_ssl returns 1 only when it changes a TLS connection to plain, and 0 when it is
  // already plain.
  EXPECT_EQ(conn_drop_ssl(c), 1);
  EXPECT_EQ(c.mode, kTransPlain);
  EXPECT_EQ(conn_drop_ssl(c), 0);

  ASSERT_EQ(conn_socket(c, AF_INET, SOCK_STREAM, 0), 1);
  EXPECT_GE(c.fd, 0);
  auto t0 = std::chrono::steady_clock::now();
  // The test expects closing a fresh socket to take at least about one second.
  EXPECT_EQ(conn_close(c), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
  EXPECT_EQ(c.fd, -1);
}

// A console that reads a large reply a little at a time, for much longer
// than the write stall limit: every bit it takes starts the limit again,
// so the write goes through whole and the connection stays open.
TEST(ConnWrite, AConsoleReadingSlowlyButSteadilyKeepsItsConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Small send and receive buffers make the 1 MiB write block within the first few KiB, so
  // progress depends on the reader.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  Connection c;
  conn_init(c, kTransPlain);
  c.fd = sv[0];
  constexpr int kLimitMs = 1000;
  c.write_stall_ms = kLimitMs;
  std::string reply(1 << 20, '\0');
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 23);
  auto writer = std::async(std::launch::async, [&] {
    const int r = conn_write(c, {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    return std::make_pair(r, errno);
  });
  // Slowly (1 KiB every 20 ms) for three limits, then the rest at once.
  std::string got;
  char buf[65536];
  // About 1 KiB every 20 ms for 3000 ms gives roughly 150 KiB while slow, three times the 1000 ms
  // limit; each read lets the writer move on, which must reset the stall timer.
  const auto slow_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kLimitMs);
  while (got.size() < reply.size()) {
    const bool slow = std::chrono::steady_clock::now() < slow_until;
    const ssize_t n = ::read(sv[1], buf, slow ? 1024 : sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // errno is captured on the writer's own thread, since errno is per thread.
  const auto [written, err] = writer.get();
  EXPECT_EQ(written, static_cast<int>(reply.size())) << "errno " << err;
  EXPECT_TRUE(got == reply) << "read " << got.size() << " of " << reply.size() << " bytes";
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A reply made while the process holds a file lock goes out only once the
// last lock is left, whole and in order; a console that stops reading can
// then never keep a lock held in write().
TEST_P(Wire, RepliesMadeUnderALockLeaveAfterIt) {
  char tmpl[] = "/tmp/kvwireXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string list = std::string(tmpl) + "/list";
  {
    const PfListLock lock(list);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(send_message(agent_, "%s", "refused"), 1);
    {
      const PfListLock nested(list);
      // Begin and end must pair, as locks do; the reply stays held until every hold and lock is
      // left.
      pf_lock_hold_begin();  // the integrity lock counts the same way
      EXPECT_EQ(send_fin(agent_), 1);
      pf_lock_hold_end();
    }
    // Neither reply may reach the socket while the outer lock is still held.
    EXPECT_TRUE(console_->quiet_for(100)) << "sent while the lock was held";
  }
  // Both held replies leave in the order they were made: the text before the FIN.
  EXPECT_EQ(pair_.text_reply(), "refused");
  EXPECT_TRUE(pair_.fin());
  // Without a lock a reply goes at once.
  EXPECT_EQ(send_fin(agent_), 1);
  EXPECT_TRUE(pair_.fin());
  ::unlink(pf_list_lock_path(list).c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace kv
