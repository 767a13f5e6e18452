/*
 * Runs kv's SMTP client against a scripted mail server on a loopback port, served from its own
 * thread. Each test gives the server its replies, calls smtp_send_mail with the server's port,
 * then reads the transcript. Reading the transcript joins the serving thread, so it only returns
 * after the dialogue has ended. The tests pin the exact commands and headers sent, the body's
 * dot-stuffing and CRLF line ends, which reply codes fail a send, timeouts, and argument checks
 * that must refuse before any connection. smtp_connect and read_reply are also tested directly.
 */
#include "kv/smtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A mail server on loopback that answers from a script: the greeting, then
// one reply per command (the whole DATA text counts as one). An empty reply
// means silence from then on, "<close>" hanging up. Everything the client
// sends is recorded.
class ScriptedSmtpServer {
 public:
  // Binding port 0 lets the kernel choose a free port, read back through getsockname; the thread
  // starts only after port_ is set. accept_wait_ms bounds how long serve waits for a client.
  explicit ScriptedSmtpServer(std::vector<std::string> replies, int accept_wait_ms = 5000)
      : replies_(std::move(replies)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, accept_wait_ms] { serve(accept_wait_ms); });
  }
  // Joining before closing the listening socket keeps the serving thread from polling a closed
  // descriptor.
  ~ScriptedSmtpServer() {
    join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  // transcript and accepted join first, so they read received_ and accepted_ only after the
  // serving thread has finished writing them, with no lock needed.
  const std::string& transcript() {
    join();
    return received_;
  }
  bool accepted() {
    join();
    return accepted_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Reads more bytes into received_; false at end of connection or after
  // five quiet seconds.
  bool read_more(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Searching from `from` keeps an earlier command's terminator from being matched again.
  bool read_until(int fd, size_t from, const std::string& end) {
    while (received_.find(end, from) == std::string::npos)
      if (!read_more(fd)) return false;
    return true;
  }

  void serve(int accept_wait_ms) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, accept_wait_ms) <= 0) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    accepted_ = true;
    size_t next = 0;
    bool in_data = false;
    size_t consumed = 0;
    // Reply 0, the greeting, is sent without reading; every later reply first waits for one
    // command. An empty reply ends the script, and the drain below then keeps reading without
    // answering.
    while (next < replies_.size() && !replies_[next].empty()) {
      if (next > 0) {
        // Wait for the command this reply answers.
        const std::string end = in_data ? "\r\n.\r\n" : "\r\n";
        if (!read_until(fd, consumed, end)) break;
        size_t at = received_.find(end, consumed);
        std::string cmd = received_.substr(consumed, at - consumed);
        consumed = at + end.size();
        // DATA mode starts only when the command just read is DATA and the reply about to go out
        // starts with 354. For example, "DATA" answered by "354 go ahead" makes the next read wait
        // for CRLF.CRLF, and that read turns the mode off again. After a 554 reply the mode never
        // starts.
        in_data = !in_data && cmd == "DATA" && replies_[next].rfind("354", 0) == 0;
      }
      // "<close>" hangs up after reading the command it would answer, without replying.
      if (replies_[next] == "<close>") {
        ::close(fd);
        return;
      }
      std::string line = replies_[next++] + "\r\n";
      if (::write(fd, line.data(), line.size()) < 0) break;
    }
    // Drains until the client closes or stays quiet for five seconds, so whatever follows the last
    // scripted reply, such as QUIT, is still recorded.
    while (read_more(fd)) {
    }
    ::close(fd);
  }

  std::vector<std::string> replies_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
  bool accepted_ = false;
};

// Greeting, then replies to HELO, MAIL FROM, two RCPT, DATA and the message: the script for two
// recipients.
const std::vector<std::string> kAllGood = {"220 mail ESMTP", "250 hello", "250 sender ok", "250 one ok",
                                           "251 two forwarded", "354 go ahead", "250 queued"};

TEST(SmtpSendMail, SpeaksTheExactDialogue) {
  ScriptedSmtpServer server(kAllGood);
  // Semicolons split the recipients; blanks are trimmed and empty pieces skipped, so "one; two;;"
  // yields exactly two RCPT lines and a To header listing both.
  ASSERT_EQ(kv::smtp_send_mail("127.0.0.1", "one; two;;", "root@example.org", "Login locked", "first\nsecond", 5,
                               server.port()),
            0);
  EXPECT_EQ(server.transcript(),
            "HELO Korvandel\r\n"
            "MAIL FROM:root@example.org\r\n"
            "RCPT TO: one\r\n"
            "RCPT TO: two\r\n"
            "DATA\r\n"
            "From:<root@example.org>\r\n"
            "To:<one>,<two>\r\n"
            "Subject: Login locked\r\n"
            "MIME-Version: 1.0\r\nContent-Type:text/plain;charset=euc-kr\r\n\r\n"
            "first\r\nsecond\r\n.\r\n"
            "QUIT\r\n");
}

TEST(SmtpSendMail, ResolvesTheServerByName) {
  ScriptedSmtpServer server(kAllGood);
  EXPECT_EQ(kv::smtp_send_mail("localhost", "one;two", "s", "t", "b", 5, server.port()), 0);
}

TEST(SmtpSendMail, BodyIsDotStuffedWithCrlfLineEnds) {
  struct Case {
    const char* body;
    const char* sent;
  };
  // Bare LF, CRLF and a lone CR all become CRLF, and every line starting with a dot gets one more
  // dot. A trailing newline leaves an empty line before the terminating dot.
  const Case cases[] = {
      {".", "..\r\n.\r\n"},
      {"a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"x\r.y\n..z", "x\r\n..y\r\n...z\r\n.\r\n"},
      {"a.b\n", "a.b\r\n\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    // Six replies, because there is only one recipient.
    ScriptedSmtpServer server({"220 x", "250 x", "250 x", "250 x", "354 x", "250 x"});
    ASSERT_EQ(kv::smtp_send_mail("127.0.0.1", "one", "s", "t", c.body, 5, server.port()), 0) << c.body;
    const std::string& t = server.transcript();
    // Everything after the blank line that ends the headers is the body as sent.
    const std::string head_end = "charset=euc-kr\r\n\r\n";
    size_t at = t.find(head_end);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(t.substr(at + head_end.size()), std::string(c.sent) + "QUIT\r\n") << c.body;
  }
}

TEST(SmtpSendMail, ReplyCodesDecideTheOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    int result;
    bool data_sent;
  };
  // data_sent records whether the client got as far as sending DATA; the last column shows that a
  // refused DATA or message still counts as DATA sent.
  const Case cases[] = {
      {"continued greeting", {"220-first line", "250 a", "250 b", "250 c", "250 d", "354 e", "250 f"}, 0, true},
      {"greeting refused", {"421 busy"}, -1, false},
      {"HELO refused", {"220 x", "500 what"}, -1, false},
      {"sender refused", {"220 x", "250 x", "553 no"}, -1, false},
      {"second recipient 550", {"220 x", "250 x", "250 x", "250 x", "550 no such user"}, -1, false},
      {"DATA refused", {"220 x", "250 x", "250 x", "250 x", "250 x", "554 no"}, -1, true},
      {"message refused", {"220 x", "250 x", "250 x", "250 x", "250 x", "354 x", "552 too big"}, -1, true},
      {"server hangs up", {"220 x", "250 x", "<close>"}, -1, false},
  };
  for (const auto& c : cases) {
    ScriptedSmtpServer server(c.replies);
    EXPECT_EQ(kv::smtp_send_mail("127.0.0.1", "one;two", "s", "t", "b", 5, server.port()), c.result) << c.name;
    const std::string& t = server.transcript();
    EXPECT_EQ(t.find("DATA\r\n") != std::string::npos, c.data_sent) << c.name;
    // QUIT must appear exactly when the send succeeded; every failure leaves without it.
    EXPECT_EQ(t.find("QUIT") != std::string::npos, c.result == 0) << c.name;
  }
}

TEST(SmtpSendMail, SilentServerTimesOut) {
  // The server accepts but never greets; with a one-second timeout the send fails, and accepted()
  // shows the failure came from waiting, not from connecting.
  ScriptedSmtpServer server({""});
  EXPECT_EQ(kv::smtp_send_mail("127.0.0.1", "one", "s", "t", "b", 1, server.port()), -1);
  EXPECT_TRUE(server.accepted());
}

TEST(SmtpSendMail, RefusesBadArgumentsBeforeConnecting) {
  // 4001 characters is refused for each text field, and an 8001-byte body is refused while the
  // 8000-byte body below passes.
  const std::string long_text(4001, 'a');
  const std::string long_body(8001, 'b');
  const std::string max_body(8000, 'b');
  struct Case {
    const char* name;
    const char* server;
    const char* recipients;
    const char* sender;
    const char* subject;
    const char* body;
  };
  // Each of these fields is sent on its own line, so a CR or LF inside one would begin another
  // command or header line; all such values are refused.
  const Case cases[] = {
      {"no server", nullptr, "one", "s", "t", "b"},
      {"empty server", "", "one", "s", "t", "b"},
      {"no recipients", "127.0.0.1", nullptr, "s", "t", "b"},
      {"empty recipients", "127.0.0.1", "", "s", "t", "b"},
      {"no sender", "127.0.0.1", "one", nullptr, "t", "b"},
      {"no subject", "127.0.0.1", "one", "s", nullptr, "b"},
      {"no body", "127.0.0.1", "one", "s", "t", nullptr},
      {"recipients too long", "127.0.0.1", long_text.c_str(), "s", "t", "b"},
      {"sender too long", "127.0.0.1", "one", long_text.c_str(), "t", "b"},
      {"subject too long", "127.0.0.1", "one", "s", long_text.c_str(), "b"},
      {"body too long", "127.0.0.1", "one", "s", "t", long_body.c_str()},
      {"CR LF in sender", "127.0.0.1", "one", "a@b\r\nRCPT TO: evil", "t", "b"},
      {"LF in a recipient", "127.0.0.1", "one;two\nRCPT TO: evil;three", "s", "t", "b"},
      {"CR in a recipient", "127.0.0.1", "one\rDATA", "s", "t", "b"},
      {"LF in subject", "127.0.0.1", "one", "s", "hi\nBcc: evil", "b"},
  };
  for (const auto& c : cases) {
    // A 200 ms accept wait keeps each case short; accepted() being false proves the refusal came
    // before any connection.
    ScriptedSmtpServer server(kAllGood, 200);
    EXPECT_EQ(kv::smtp_send_mail(c.server, c.recipients, c.sender, c.subject, c.body, 5, server.port()), -1)
        << c.name;
    EXPECT_FALSE(server.accepted()) << c.name;
  }
  // The limits themselves pass, and blanks around recipients are trimmed.
  ScriptedSmtpServer server({"220 x", "250 x", "250 x", "250 x", "354 x", "250 x"});
  // Surrounding blanks, including a trailing CRLF, are trimmed from " one \r\n", unlike the CR
  // inside a recipient above, leaving a single RCPT before DATA.
  EXPECT_EQ(kv::smtp_send_mail("127.0.0.1", " one \r\n", "s", "t", max_body.c_str(), 5, server.port()), 0);
  EXPECT_NE(server.transcript().find("RCPT TO: one\r\nDATA\r\n"), std::string::npos);
}

TEST(SmtpConnect, RefusesBadAddressesAndClosedPorts) {
  // 999 cannot be an IPv4 octet, and an empty address is refused as well.
  EXPECT_EQ(kv::smtp_connect("1.2.3.999", 25), -1);
  EXPECT_EQ(kv::smtp_connect("", 25), -1);
  // A port nobody listens on: take one and close it again.
  int port;
  {
    // An empty script and a zero accept wait make serve return at once; the destructor then closes
    // the listener, leaving the port with nobody listening.
    ScriptedSmtpServer probe({}, 0);
    port = probe.port();
  }
  EXPECT_EQ(kv::smtp_connect("127.0.0.1", port), -1);
}

TEST(SmtpReadReply, ReadsOncePerCallAndTerminates) {
  int sv[2];
  // A connected pair of local sockets lets the test write reply bytes directly, with no server.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::write(sv[1], "250 ok\r\n", 8), 8);
  char buf[5];
  // A 5-byte buffer holds 4 bytes plus the terminator, so the 8 bytes of "250 ok\r\n" come back as
  // two 4-byte parts. The third call finds nothing within its 1-second timeout and returns -1.
  EXPECT_EQ(kv::read_reply(sv[0], buf, sizeof buf, 1), 4);
  EXPECT_STREQ(buf, "250 ");
  EXPECT_EQ(kv::read_reply(sv[0], buf, sizeof buf, 1), 4);
  EXPECT_STREQ(buf, "ok\r\n");
  EXPECT_EQ(kv::read_reply(sv[0], buf, sizeof buf, 1), -1);  // nothing more within a second
  ::close(sv[1]);
  // Once the peer has closed, end of input returns 0 even with a zero timeout.
  EXPECT_EQ(kv::read_reply(sv[0], buf, sizeof buf, 0), 0);
  ::close(sv[0]);
}

}  // namespace
