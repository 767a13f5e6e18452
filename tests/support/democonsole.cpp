// democonsole: what the ZUV console does first, for the demo: logs in to
// an agent on the loopback address, shows what the agent answered, lists
// the console sessions and, given a directory, its files with their
// security labels (the agent runs flabelget for that), and logs out.
// Given commands instead, it sends each (its id and payload) after the
// login and prints the agent's reply.
//
//   democonsole [-t] PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD [DIRECTORY]
//   democonsole [-t] PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD -c ID PAYLOAD [-c ID PAYLOAD]...
//
// The login is command 128, which the agent refuses while the same user
// holds the main session elsewhere (EXISTCONN); -t logs in with 127
// instead, as the console does when told so: the agent ends the session
// left open and this one takes its place.
//
// A password given as "-" is taken from the environment instead
// (KV_DEMO_SYSTEM_PASSWORD, KV_DEMO_SECURITY_PASSWORD), so that it never
// shows on a command line that every user of the host can read.
//
// In a payload \n, \t, \\ and \xHH stand for those bytes; a payload is one
// fragment, at most 8192 bytes. In a reply, control bytes other than
// newline and tab are shown as \xHH.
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
constexpr uint32_t kTakeOverLogin = 127;
constexpr uint32_t kSessionList = 135;
constexpr uint32_t kLogout = 129;
constexpr uint32_t kGetFiles = 151;

constexpr std::size_t kPayloadMax = 8192;

// How a command's reply goes. Most replies are a list: every fragment is
// acknowledged and FIN ends it (FIN alone for a change). A change of these
// is answered with its record alone: one fragment, no acknowledgement
// awaited, no FIN; an acknowledgement sent anyway would reach the agent as
// an unknown command. The monitoring lists' writes answer each fragment of
// the request with FIN, wait for the console's FIN, and then send the
// record.
enum class ReplyShape { kList, kRecord, kFinThenRecord };

struct ShapeRow {
  uint32_t id;
  ReplyShape shape;
};

constexpr ShapeRow kReplyShapes[] = {
    {912, ReplyShape::kFinThenRecord},  // SET_SYSMON_PERFSYS
    {914, ReplyShape::kFinThenRecord},  // SET_SYSMON_PROC
    {916, ReplyShape::kFinThenRecord},  // SET_SYSMON_LIMITPS
    {918, ReplyShape::kFinThenRecord},  // SET_SYSMON_FSMON
    {1003, ReplyShape::kRecord},        // ADD_POLGRP
    {1004, ReplyShape::kRecord},        // MOD_POLGRP
    {1013, ReplyShape::kRecord},        // ADD_FGROUP
    {1014, ReplyShape::kRecord},        // MOD_FGROUP
    {1023, ReplyShape::kRecord},        // ADD_FACL
    {1024, ReplyShape::kRecord},        // MOD_FACL
    {1032, ReplyShape::kRecord},        // ADD_KACL
    {1033, ReplyShape::kRecord},        // MOD_KACL
    {1042, ReplyShape::kRecord},        // ADD_SPACL
    {1043, ReplyShape::kRecord},        // MOD_SPACL
    {1103, ReplyShape::kRecord},        // ADD_SYS_ACCT
    {1104, ReplyShape::kRecord},        // MOD_SYS_ACCT
    {1113, ReplyShape::kRecord},        // ADD_SYS_GRP
    {1114, ReplyShape::kRecord},        // MOD_SYS_GRP
    {1144, ReplyShape::kRecord},        // ADD_INTEGRITY
};

ReplyShape reply_shape(uint32_t id) {
  for (const ShapeRow& row : kReplyShapes)
    if (row.id == id) return row.shape;
  return ReplyShape::kList;
}

// Sends one command and takes its reply as the agent sends it.
kv::test::ConsoleReply exchange(kv::test::ConsoleClient& c, uint32_t id, const std::string& payload) {
  kv::test::ConsoleReply broken;
  broken.broken = true;
  if (!c.send(id, 0, payload)) return broken;
  switch (reply_shape(id)) {
    case ReplyShape::kList:
      return c.read_reply();
    case ReplyShape::kRecord:
      return c.read_reply(false);
    case ReplyShape::kFinThenRecord: {
      // The agent's FIN for the one fragment sent, or its refusal.
      kv::test::ConsoleReply first = c.read_reply(false);
      if (!first.fin) return first;
      if (!c.send(kv::test::ConsoleClient::kFin, 0)) return broken;
      return c.read_reply(false);
    }
  }
  return broken;
}

// Bytes as the console shows them: control bytes other than newline and
// tab as \xHH, so a record with NULs in it is shown whole.
std::string shown(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && ch != '\n' && ch != '\t') || b == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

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

// The reply as the console shows it: its rows or record, or its text, and
// how it ended. True when the command was answered without a failure text.
bool print_reply(const kv::test::ConsoleReply& r) {
  if (!r.data.empty()) {
    std::printf("agent> %s", shown(r.data).c_str());
    if (r.data.back() != '\n') std::printf("\n");
  }
  if (r.text) {
    const std::string text = r.text->cmd_id == kv::test::ConsoleClient::kCodedText
                                 ? kv::test::ConsoleClient::coded_text(*r.text)
                                 : r.text->payload;
    std::printf("agent> (text reply) %s\n", shown(text).c_str());
    return false;
  }
  if (r.broken) {
    std::printf("agent> (no answer)\n");
    return false;
  }
  if (r.fin) std::printf("agent> (done)\n");
  return true;
}

// The argument, or for "-" the variable's value; nullptr when that is unset.
const char* password_of(const char* arg, const char* variable) {
  return std::strcmp(arg, "-") == 0 ? std::getenv(variable) : arg;
}

std::string field(const std::string& payload, size_t off, size_t len) {
  if (payload.size() < off + len) return "";
  return std::string(payload.c_str() + off, strnlen(payload.c_str() + off, len));
}

}  // namespace

int main(int argc, char** argv) {
  const bool take_over = argc > 1 && std::strcmp(argv[1], "-t") == 0;
  if (take_over) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  const bool commands = argc > 5 && std::strcmp(argv[5], "-c") == 0;
  bool usage = argc != 5 && argc != 6;
  if (commands) {
    usage = (argc - 5) % 3 != 0;
    for (int i = 5; !usage && i < argc; i += 3)
      usage = std::strcmp(argv[i], "-c") != 0 || std::strspn(argv[i + 1], "0123456789") != std::strlen(argv[i + 1]) ||
              argv[i + 1][0] == '\0' || std::strlen(argv[i + 1]) > 9 || unescaped(argv[i + 2]).size() > kPayloadMax;
  }
  const char* os_password = usage ? nullptr : password_of(argv[3], "KV_DEMO_SYSTEM_PASSWORD");
  const char* sec_password = usage ? nullptr : password_of(argv[4], "KV_DEMO_SECURITY_PASSWORD");
  if (!usage && (os_password == nullptr || sec_password == nullptr)) {
    std::fprintf(stderr, "democonsole: a password given as - needs KV_DEMO_SYSTEM_PASSWORD and "
                         "KV_DEMO_SECURITY_PASSWORD in the environment\n");
    return 2;
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: democonsole [-t] PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD [DIRECTORY]\n"
                 "       democonsole [-t] PORT USER SYSTEM_PASSWORD SECURITY_PASSWORD -c ID PAYLOAD [-c ID PAYLOAD]...\n"
                 "(-t: take over the user's main session left open elsewhere, login command 127)\n"
                 "(a payload of at most 8192 bytes; \\n, \\t, \\\\ and \\xHH stand for those bytes;\n"
                 " a password \"-\" is read from KV_DEMO_SYSTEM_PASSWORD or KV_DEMO_SECURITY_PASSWORD)\n");
    return 2;
  }
  try {
    auto c = connect_agent(static_cast<uint16_t>(std::atoi(argv[1])));
    const uint32_t login_id = take_over ? kTakeOverLogin : kLogin;
    std::printf("console> login (command %u%s) as %s\n", login_id, take_over ? ", taking the session over" : "",
                argv[2]);
    const auto login = c.command(login_id, kv::test::login_record({.user = argv[2], .os_password = os_password,
                                                                   .sec_password = sec_password, .host = "demo-console"}));
    if (!login.fin || login.fragments.empty()) {
      const std::string said = login.text ? login.text->payload : "no answer";
      std::printf("agent> login refused: %s\n", shown(said).c_str());
      if (said.rfind("EXISTCONN|", 0) == 0)
        std::printf("console> %s holds the main session from another console; democonsole -t ... takes it over "
                    "(command 127), ending that session\n",
                    argv[2]);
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
        all_done = print_reply(exchange(c, id, payload)) && all_done;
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
