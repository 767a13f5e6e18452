/*
 * Sends one plain-text mail over a direct SMTP conversation. smtp_send_mail checks its arguments
 * and rejects line breaks, then connects over IPv4 through smtp_connect. It walks the greeting,
 * HELO, MAIL FROM, one RCPT TO per ';'-separated recipient, DATA, headers and the dot-stuffed
 * body, and requires a listed reply code after each command. Any mismatch or I/O failure returns
 * -1, and UniqueFd closes the socket. read_reply and write_all do the raw reads and writes, and
 * alert_mail_sender builds a root sender from an administrator address list.
 */
#include "kv/smtp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kv/fileutil.h"

namespace kv {
namespace {

// One reply is taken from a single read of at most this many bytes; only its first three bytes are
// checked.
constexpr size_t kReplyBufferSize = 4096;

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// An all-blank string comes back empty.
std::string_view trim_blanks(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  size_t e = s.size();
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Splits on ';' and drops empty pieces, so "a@x; ;b@y;" gives two recipients. The loop runs while
// pos == size, so the text after the last ';' is kept. pos then passes size and the loop ends.
std::vector<std::string> split_recipients(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) semi = text.size();
    std::string_view piece = trim_blanks(text.substr(pos, semi - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = semi + 1;
  }
  return out;
}

// Line ends become CRLF (a lone CR or LF included), and a line that begins
// with '.' gets another, so no body line can end DATA early.
std::string smtp_body(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 16 + 8);
  bool line_start = true;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r' || c == '\n') {
      // A CR LF pair counts as one line end, so "a\r\nb" and "a\nb" both give "a\r\nb".
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    // A line ".x" is sent as "..x"; the receiving server strips the added dot.
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  return out;
}

// Succeeds only if every byte went out; write_all already loops over partial writes.
bool send_text(int fd, std::string_view text) {
  return write_all(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// One reply per command; only its first three characters count.
bool expect_reply(int fd, int timeout, std::initializer_list<const char*> codes) {
  char buf[kReplyBufferSize];
  // A timeout, an error or fewer than 3 bytes all count as a wrong reply.
  if (read_reply(fd, buf, sizeof buf, timeout) < 3) return false;
  for (const char* code : codes)
    if (std::strncmp(buf, code, 3) == 0) return true;
  return false;
}

bool command(int fd, const std::string& line, int timeout, std::initializer_list<const char*> codes) {
  return send_text(fd, line) && expect_reply(fd, timeout, codes);
}

}  // namespace

// Returns a connected IPv4 stream socket, or -1 with errno set. errno is EINVAL for bad arguments
// and EHOSTUNREACH when the name does not resolve.
int smtp_connect(const char* server, int port) {
  if (server == nullptr || *server == '\0' || port <= 0 || port > 65535) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A leading digit means a dotted address parsed by inet_aton; anything else is looked up, and
  // only the first IPv4 result is used.
  if (std::isdigit(static_cast<unsigned char>(server[0]))) {
    if (inet_aton(server, &addr.sin_addr) == 0) {
      errno = EINVAL;
      return -1;
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(server, nullptr, &hints, &res) != 0 || res == nullptr) {
      errno = EHOSTUNREACH;
      return -1;
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // errno is saved around close so the caller sees why connect failed.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Reads at most size - 1 bytes and always NUL-terminates. Returns the byte count, 0 when the peer
// has closed, or -1.
int read_reply(int fd, char* buf, size_t size, int timeout) {
  if (buf == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  buf[0] = '\0';
  // timeout is in seconds and poll takes milliseconds, hence * 1000. With timeout 0 or less, there
  // is no poll and the read may block.
  if (timeout > 0) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, timeout * 1000);
    } while (rc < 0 && errno == EINTR);
    // A poll timeout gives -1 with ETIMEDOUT; a poll error keeps poll's own errno.
    if (rc == 0) errno = ETIMEDOUT;
    if (rc <= 0) return -1;
  }
  ssize_t n;
  do {
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  buf[n] = '\0';
  return static_cast<int>(n);
}

// Returns len once every byte is written, or -1; EINTR is retried.
ssize_t write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  bool is_socket = true;
  while (done < len) {
    // A peer that hangs up must not kill the process with SIGPIPE.
    ssize_t n = is_socket ? ::send(fd, p + done, len - done, MSG_NOSIGNAL) : ::write(fd, p + done, len - done);
    // send works only on sockets. On ENOTSOCK the same bytes are retried with write, which is used
    // from then on, so files and pipes work too.
    if (n < 0 && is_socket && errno == ENOTSOCK) {
      is_socket = false;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

int smtp_send_mail(const char* server, const char* recipients, const char* sender, const char* subject,
                   const char* body, int timeout, int port) {
  // Only server and recipients must be non-empty. The sender, recipients and subject are bounded
  // by kSmtpMaxAddressText, and the body by kSmtpMaxBody.
  if (server == nullptr || recipients == nullptr || sender == nullptr || subject == nullptr || body == nullptr ||
      *server == '\0' || *recipients == '\0' || std::strlen(recipients) > kSmtpMaxAddressText ||
      std::strlen(sender) > kSmtpMaxAddressText || std::strlen(subject) > kSmtpMaxAddressText ||
      std::strlen(body) > kSmtpMaxBody) {
    errno = EINVAL;
    return -1;
  }
  // A line break would end the command or header early and let the text
  // add commands or headers of its own.
  const std::vector<std::string> rcpts = split_recipients(recipients);
  bool broken = has_line_break(sender) || has_line_break(subject);
  for (const auto& r : rcpts) broken = broken || has_line_break(r);
  if (broken) {
    errno = EINVAL;
    return -1;
  }

  UniqueFd sock(smtp_connect(server, port));
  const int fd = sock.get();
  if (fd < 0) return -1;

  // The server's greeting must be 220 before anything is sent.
  if (!expect_reply(fd, timeout, {"220"})) return -1;
  if (!command(fd, "HELO Korvandel\r\n", timeout, {"250"})) return -1;
  if (!command(fd, std::string("MAIL FROM:") + sender + "\r\n", timeout, {"250"})) return -1;
  for (const auto& r : rcpts)
    if (!command(fd, "RCPT TO: " + r + "\r\n", timeout, {"250", "251"})) return -1;
  if (!command(fd, "DATA\r\n", timeout, {"354"})) return -1;

  std::string to = "To:";
  // Each recipient is bracketed and comma-separated: "a@x;b@y" gives "To:<a@x>,<b@y>".
  for (size_t i = 0; i < rcpts.size(); ++i) to += (i ? ",<" : "<") + rcpts[i] + ">";
  to += "\r\n";
  // The blank line ending the last header string separates the headers from the body.
  if (!send_text(fd, std::string("From:<") + sender + ">\r\n") || !send_text(fd, to) ||
      !send_text(fd, std::string("Subject: ") + subject + "\r\n") ||
      !send_text(fd, "MIME-Version: 1.0\r\nContent-Type:text/plain;charset=euc-kr\r\n\r\n"))
    return -1;
  // The terminator starts with CRLF, so a body without a final line end still closes its last line
  // before the lone dot. The 250 confirms the message was accepted.
  if (!send_text(fd, smtp_body(body)) || !command(fd, "\r\n.\r\n", timeout, {"250"})) return -1;

  // QUIT is sent without checking the write or waiting for a reply, because the message was
  // already accepted.
  send_text(fd, "QUIT\r\n");
  return 0;
}

// Copies the text after the first '@', cut by snprintf to size - 1 bytes. Returns -1 only for bad
// arguments.
int mail_domain_of(const char* address, char* buffer, int size) {
  if (address == nullptr || buffer == nullptr || size < 1) return -1;
  const char* at = std::strchr(address, '@');
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s", at != nullptr ? at + 1 : "");
  return 0;
}

std::string alert_mail_sender(const char* admin_address) {
  if (admin_address == nullptr) return "root";
  // The address lists recipients separated by ';': the sender takes the
  // first one's domain (a server refuses "root@a.example;ops@b.example").
  const std::string all(admin_address);
  // With no ';', find gives npos and substr(0, npos) takes the whole string.
  const std::string first = all.substr(0, all.find(';'));
  if (first.find('@') == std::string::npos) return "root";
  char domain[256];
  // A domain longer than 255 bytes is cut to fit the buffer.
  mail_domain_of(first.c_str(), domain, sizeof domain);
  return std::string("root@") + domain;
}

}  // namespace kv
