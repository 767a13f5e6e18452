// Alert mail: one synchronous SMTP conversation per message, plain text in
// EUC-KR, with a time-out on every reply. Nothing is logged here; the
// callers log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kv {

inline constexpr int kSmtpPort = 25;

// Limits of smtp_send_mail's arguments (characters).
inline constexpr size_t kSmtpMaxAddressText = 4000;  // recipients, sender, subject
inline constexpr size_t kSmtpMaxBody = 8000;

// Sends one mail. recipients holds addresses separated by ';' (blank pieces
// skipped); timeout is seconds per reply (0 or less: no limit). A CR or LF
// in the sender, a recipient or the subject is refused before connecting.
// The body goes out with CRLF line ends and dot-stuffed. 0 when the server
// accepted the message, else -1.
[[nodiscard]] int smtp_send_mail(const char* server, const char* recipients, const char* sender, const char* subject,
                   const char* body, int timeout, int port = kSmtpPort);

// The text after the first '@' of address into buffer (at most size - 1
// characters; empty without '@'): 0, or -1 for a missing argument or a size
// below 1.
int mail_domain_of(const char* address, char* buffer, int size);

// The sender of the system's alert mails: "root@" and the domain of the
// first recipient's address, or "root" when it has none.
std::string alert_mail_sender(const char* admin_address);

// A TCP connection to port of server (dotted IPv4 when the name begins with
// a digit, else resolved, first IPv4 address); the descriptor or -1.
[[nodiscard]] int smtp_connect(const char* server, int port = kSmtpPort);

// Waits up to timeout seconds (when positive) for the descriptor to become
// readable, then reads once, at most size - 1 bytes, and terminates the
// text. The byte count, 0 at end of connection, -1 on time-out or error.
[[nodiscard]] int read_reply(int fd, char* buf, size_t size, int timeout);

// Writes the whole buffer, retrying after EINTR; len or -1.
[[nodiscard]] ssize_t write_all(int fd, const void* data, size_t len);

}  // namespace kv
