// democonsole: what the ZUV console does first, for the demo: logs in to
// an agent on the loopback address, shows what the agent answered, lists
// the console sessions and, given a directory, its files with their
// security labels (the agent runs flabelget for that), and logs out.
// Given commands instead, it sends each (its id and payload) after the
// login and prints the agent's reply.
//
//   democonsole PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD [DIRECTORY]
//   democonsole PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD -c ID PAYLOAD [-c ID PAYLOAD]...
//
// In a payload \n, \t, \\ and \xHH stand for those bytes.
#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "console_client.h"
#include "login_fixture.h"

namespace {

constexpr uint32_t kLogin = 128;
constexpr uint32_t kSessionList = 135;
constexpr uint32_t kLogout = 129;
constexpr uint32_t kGetFiles = 151;

// The agent may still be starting: connect for up to ten seconds.
kv::test::ConsoleClient connect_agent(uint16_t port) {
  for (int i = 0;; ++i) {
    try {
      return kv::test::ConsoleClient::connect_tcp("127.0.0.1", port);
    } catch (const std::runtime_error&) {
      if (i >= 100) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// What the module's state in the login answer means.
const char* state_meaning(int state) {
  switch (state) {
    case 0:
      return "loaded, not enforcing";
    case 1:
      return "running, enforcing the policy";
    case 2:
      return "not loaded";
    default:
      return "unknown";
  }
}

// The payload with its escapes replaced.
std::string unescaped(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '\\' || p[1] == '\0') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == 'n') {
      out += '\n';
    } else if (*p == 't') {
      out += '\t';
    } else if (*p == 'x' && std::isxdigit(static_cast<unsigned char>(p[1])) &&
               std::isxdigit(static_cast<unsigned char>(p[2]))) {
      out += static_cast<char>(std::stoi(std::string(p + 1, 2), nullptr, 16));
      p += 2;
    } else {
      out += *p;
    }
  }
  return out;
}

// The reply as the console shows it: its rows, or its text, and how it ended.
bool print_reply(const kv::test::ConsoleReply& r) {
  if (!r.data.empty()) {
    std::printf("agent> %s", r.data.c_str());
    if (r.data.back() != '\n') std::printf("\n");
  }
  if (r.text) {
    std::printf("agent> (text reply) %s\n", r.text->payload.c_str());
    return false;
  }
  if (r.broken) {
    std::printf("agent> (no answer)\n");
    return false;
  }
  if (r.fin) std::printf("agent> (done)\n");
  return r.fin;
}

std::string field(const std::string& payload, size_t off, size_t len) {
  if (payload.size() < off + len) return "";
  return std::string(payload.c_str() + off, strnlen(payload.c_str() + off, len));
}

}  // namespace

int main(int argc, char** argv) {
  const bool commands = argc > 5 && std::strcmp(argv[5], "-c") == 0;
  bool usage = argc != 5 && argc != 6;
  if (commands) {
    usage = (argc - 5) % 3 != 0;
    for (int i = 5; !usage && i < argc; i += 3)
      usage = std::strcmp(argv[i], "-c") != 0 || std::strspn(argv[i + 1], "0123456789") != std::strlen(argv[i + 1]) ||
              argv[i + 1][0] == '\0';
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: democonsole PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD [DIRECTORY]\n"
                 "       democonsole PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD -c ID PAYLOAD [-c ID PAYLOAD]...\n");
    return 2;
  }
  try {
    auto c = connect_agent(static_cast<uint16_t>(std::atoi(argv[1])));
    std::printf("console> login (command 128) as %s\n", argv[2]);
    const auto login = c.command(kLogin, kv::test::login_record({.user = argv[2], .os_password = argv[3],
                                                                 .sec_password = argv[4], .host = "demo-console"}));
    if (!login.fin || login.fragments.empty()) {
      std::printf("agent> login refused: %s\n", login.text ? login.text->payload.c_str() : "no answer");
      return 1;
    }
    const std::string& info = login.fragments[0].payload;
    const int state = info.size() > 340 ? info[340] : -1;
    std::printf("agent> logged in: host %s, %s, security module %s (state %d: %s), role %d, level %d\n",
                field(info, 32, 128).c_str(), field(info, 160, 128).c_str(), field(info, 328, 11).c_str(), state,
                state_meaning(state), info.size() > 355 ? info[355] : -1, info.size() > 544 ? info[544] : -1);

    if (commands) {
      bool all_done = true;
      for (int i = 5; i < argc; i += 3) {
        const auto id = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        const std::string payload = unescaped(argv[i + 2]);
        std::printf("console> command %u, payload \"%s\"\n", id, argv[i + 2]);
        all_done = print_reply(c.command(id, payload)) && all_done;
      }
      std::printf("console> logout (command 129)\n");
      c.send(kLogout, 0);
      return all_done ? 0 : 1;
    }

    std::printf("console> session list (command 135)\n");
    const auto list = c.command(kSessionList);
    std::printf("agent> %s", list.fin ? list.data.c_str() : "(no list)\n");

    bool files_ok = true;
    if (argc == 6) {
      std::printf("console> files of %s (command 151)\n", argv[5]);
      const auto files = c.command(kGetFiles, argv[5]);
      files_ok = files.fin;
      if (files.fin) {
        std::printf("agent> name|mode|links|owner|group|role|level|category|size|modified|name\n%s", files.data.c_str());
      } else {
        std::printf("agent> %s\n", files.text ? files.text->payload.c_str() : "(no list)");
      }
    }

    std::printf("console> logout (command 129)\n");
    c.send(kLogout, 0);
    return list.fin && files_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("democonsole: %s\n", e.what());
    return 1;
  }
}
