// What the login tests put into a fixture root: security users (mls_user),
// security passwords (kvpasswd), the mail options of kvopt.conf, a console
// login record, and a mail server on loopback that accepts one alert mail.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture_root.h"
#include "kv/mls_records.h"
#include "kv/pwtoken.h"
#include "kv/spw.h"

namespace kv::test {

inline MlsUserEntry security_user(const std::string& name, int uid, uint8_t role, int level) {
  MlsUserEntry e{};
  e.uid = uid;
  e.gid = uid;
  e.level = level;
  e.cid = 2;
  e.fail_limit = 5;
  e.role = role;
  std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
  std::snprintf(e.group, sizeof e.group, "%s", name.c_str());
  std::snprintf(e.home, sizeof e.home, "/home/%s", name.c_str());
  return e;
}

inline void write_mls_users(const FixtureRoot& fx, const std::vector<MlsUserEntry>& users) {
  std::string bytes(reinterpret_cast<const char*>(users.data()), users.size() * sizeof(MlsUserEntry));
  write_file(fx.kv_path("data", "mls_user"), bytes, 0444);
}

// A record holding the token of password.
inline SecPasswdEntry token_record(const std::string& name, const std::string& password, uint8_t limit = 5) {
  SecPasswdEntry r{};
  std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
  if (pwtoken_make(name.c_str(), password.c_str(), nullptr, 0, r.token, sizeof r.token) != 1) std::abort();
  r.fail_limit = limit;
  r.format_marker = kSpwFormatToken;
  r.flags = 0;
  r.change_time = 1000;
  return r;
}

// A record without a token yet: the system password stands in.
inline SecPasswdEntry must_set_record(const std::string& name, uint8_t limit = 5) {
  SecPasswdEntry r{};
  std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
  r.fail_limit = limit;
  r.format_marker = kSpwFormatToken;
  r.flags = kSpwFlagMustSet;
  r.change_time = 1000;
  return r;
}

inline void write_kvpasswd(const FixtureRoot& fx, const std::vector<SecPasswdEntry>& records) {
  std::string bytes(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(SecPasswdEntry));
  write_file(fx.kv_path("etc", "kvpasswd"), bytes, 0400);
}

// conf/kvopt.conf with the SecureLog in <KV_ROOT>/logs and the mail options.
// The officer so1 (uid 1001, system password "Sys-pass1", security password
// "Sec-pass1", three tries) most console tests log in as.
inline void add_officer_so1(FixtureRoot& fx) {
  fx.add_account("so1", 1001, 1001, "Sys-pass1");
  write_mls_users(fx, {security_user("so1", 1001, kMuRoleSO, 1)});
  write_kvpasswd(fx, {token_record("so1", "Sec-pass1", 3)});
}

inline void write_kvopt(const FixtureRoot& fx, bool mail, const std::string& server, const std::string& address) {
  write_file(fx.kv_path("conf", "kvopt.conf"),
             "SecureLogDir " + fx.kv_path("logs") +
                 "\nSecureLogSize 10\nSecureLogFileCount 3\nMailEnable " + (mail ? "Y" : "N") +
                 "\nMailServer " + server + "\nMailAddress " + address + "\n",
             0600);
}

// The console's 604-byte login record.
struct LoginFields {
  std::string user;
  std::string os_password;
  std::string sec_password;
  std::string host = "console1";
  int language = 1;
  int major = 3, minor = 0, patch = 4;
};

inline std::string login_record(const LoginFields& f) {
  std::string rec(604, '\0');
  auto put = [&rec](std::size_t off, std::size_t size, const std::string& text) {
    std::memcpy(&rec[off], text.data(), std::min(text.size(), size));
  };
  rec[17] = static_cast<char>(f.major);
  rec[18] = static_cast<char>(f.minor);
  rec[19] = static_cast<char>(f.patch);
  rec[31] = static_cast<char>(f.language);
  put(32, 128, f.host);
  put(411, 16, f.sec_password);
  put(427, 32, f.user);
  put(459, 16, f.os_password);
  return rec;
}

// A mail server for one conversation: 220, 250 to HELO, MAIL and RCPT, 354
// to DATA, 250 after the mail text; everything received is kept.
class SmtpSink {
 public:
  // port 0: any free port. Throws when it cannot listen.
  explicit SmtpSink(const char* address = "127.0.0.1", int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen for mail");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SmtpSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }
  // Everything the client sent, once the conversation ended (or after the
  // wait); empty when no mail came.
  std::string transcript(int wait_ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!done_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  bool read_more(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r < 0) return false;
      if (r == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }
  bool read_until(int fd, std::size_t from, const char* end) {
    while (received_.find(end, from) == std::string::npos)
      if (!read_more(fd)) return false;
    return true;
  }
  void say(int fd, const char* text) {
    const ssize_t n = ::send(fd, text, std::strlen(text), MSG_NOSIGNAL);
    (void)n;
  }
  void serve() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    say(fd, "220 sink ready\r\n");
    std::size_t at = 0;
    while (read_until(fd, at, "\r\n")) {
      const std::size_t nl = received_.find("\r\n", at);
      const std::string line = received_.substr(at, nl - at);
      at = nl + 2;
      if (line.rfind("DATA", 0) == 0) {
        say(fd, "354 go on\r\n");
        if (!read_until(fd, at, "\r\n.\r\n")) break;
        at = received_.find("\r\n.\r\n", at) + 5;
        say(fd, "250 queued\r\n");
      } else if (line.rfind("QUIT", 0) == 0) {
        say(fd, "221 bye\r\n");
        break;
      } else {
        say(fd, "250 ok\r\n");
      }
    }
    ::close(fd);
    done_ = true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::string received_;
};

}  // namespace kv::test
