// The TLS transport: anonymous Diffie-Hellman as the console speaks it, no
// certificate. OpenSSL 3 offers anonymous suites only at security level 0
// and only up to TLS 1.2 (TLS 1.3 has none), so the context is pinned to
// both. The context is made once at start-up, before the first fork; a DH
// parameter file that cannot be read or a cipher list OpenSSL refuses stops
// start-up instead of leaving an agent whose every handshake fails.
//
// A TLS agent still answers a console that speaks plain text: the first
// byte a TLS client sends is a handshake record (0x16), the first byte of a
// plain header is the high byte of a command id (0 for every id there is).
// It is looked at without being consumed; a plain peer's first command is
// then read in plain text.
#pragma once

#include <string>

#include "core/conn.h"
#include "core/wire.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kv {

// Results of conn_ssl_accept besides 1.
inline constexpr int kSslAcceptPlainPeer = -80;  // the peer speaks plain text (nothing consumed)
inline constexpr int kSslAcceptNoObject = -4;    // no TLS object could be made; socket closed

inline constexpr int kSslCipherListRefused = -1;  // ssl_ctx_create: the cipher list, not the DH file

// The server context: TLS up to 1.2, security level 0, the DH parameters of
// dh_path, the cipher list. 1; 0 with why for the DH file; -1
// (kSslCipherListRefused) with why when OpenSSL refuses the cipher list or
// it holds no anonymous Diffie-Hellman suite.
[[nodiscard]] int ssl_ctx_create(const std::string& dh_path, const std::string& cipher_string, std::string& why);
// The context made at start-up (nullptr before).
SSL_CTX* tls_context();
// Frees it (tests).
void tls_context_free();

// In the connection child. A non-TLS listener: 1 (nothing to do). Else
// the TLS handshake on accepted: 1 done; kSslAcceptPlainPeer when the peer
// speaks plain text; kSslAcceptNoObject; -1 with errno EPROTO when the
// handshake failed or the peer closed first, ETIMEDOUT when the connection
// has an idle limit and the peer did not send its first byte and finish the
// handshake within it (conn_start_read_deadline starts that time); -1 with
// errno 10029 without a context.
[[nodiscard]] int conn_ssl_accept(Connection& accepted, const Connection& listening, SSL_CTX* ctx);

// What a TLS agent does with a peer that speaks plain text.
enum class PlainPeer {
  kNotConsole,    // nothing that reads as a console command: close
  kLoginRefused,  // an opening with credentials or a token (a login, a real-time
                  // attach, a distribution or update session): answered
                  // "ESOCKSSL:Invalid trans-mode connection.", close
  kServe,         // a probe, or an update answer-once or close: packet holds
                  // it, serve it once
};
// Reads the plain peer's first command (the connection becomes plain).
PlainPeer read_plain_peer(Connection& c, CommandPacket& packet);

}  // namespace kv
