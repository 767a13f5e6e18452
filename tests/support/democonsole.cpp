// democonsole: what the ZUV console does first, for the demo: logs in to
// an agent on the loopback address, shows what the agent answered, lists
// the console sessions and, given a directory, its files with their
// security labels (the agent runs flabelget for that), and logs out.
//
//   democonsole PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD [DIRECTORY]
#include <arpa/inet.h>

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

std::string field(const std::string& payload, size_t off, size_t len) {
  if (payload.size() < off + len) return "";
  return std::string(payload.c_str() + off, strnlen(payload.c_str() + off, len));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: democonsole PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD [DIRECTORY]\n");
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
    std::printf("agent> logged in: host %s, %s, security module %s (state %d), role %d, level %d\n",
                field(info, 32, 128).c_str(), field(info, 160, 128).c_str(), field(info, 328, 11).c_str(),
                info.size() > 340 ? info[340] : -1, info.size() > 355 ? info[355] : -1,
                info.size() > 544 ? info[544] : -1);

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
