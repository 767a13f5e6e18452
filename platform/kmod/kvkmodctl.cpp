// kvkmodctl: drives the module stand-in for tests and the demo.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kmod_client.h"
#include "kv/kmod_proto.h"
#include "kv/kmod_records.h"

namespace {

using kv::kmod::ClientReply;

// Text-returning calls (status, dump, count) ask for replies up to the protocol's largest payload,
// so the whole text fits.
constexpr uint32_t kTextCap = kv::kKmodMaxPayload;

// Returns 2, the exit code for a bad command line; every argument that fails to parse in main ends
// here.
int usage() {
  std::fprintf(stderr,
               "usage: kvkmodctl [--socket PATH] COMMAND\n"
               "  probe                  does a stand-in answer?\n"
               "  status                 module state and table sizes\n"
               "  dump                   every table\n"
               "  state N                set the module state (0 stopped, 1 running, ...)\n"
               "  mode N                 set the operation mode (0 DISABLE, 1 WARNING, 2 ENABLE)\n"
               "  version TEXT           set the module version text\n"
               "  build TEXT             set the build text\n"
               "  features B0 ... B7     set the eight feature bytes\n"
               "  fail-next OP ERRNO     fail the next call of OP with ERRNO\n"
               "  slow OP MS             every call of OP takes MS more (0: none)\n"
               "  queue-klog FILE|-      queue kernel-log records (1024-byte records)\n"
               "  queue-path PATH...     queue pending path records\n"
               "  count [OP]             call counts (all, or of one operation)\n"
               "  reset                  empty every table, module stopped, defaults\n");
  return 2;
}

// Base 0 takes decimal, 0x hex and leading-0 octal, so "0x10" gives 16 and "010" gives 8; an empty
// string, trailing characters ("12a") or a value outside int32 fail.
bool to_int(const char* s, int32_t& out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// The view points into s and is valid only while s lives; each caller's string outlives its call.
std::span<const std::byte> bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

int report(const std::string& sock, const char* what, const std::optional<ClientReply>& r) {
  if (!r) {
    std::fprintf(stderr, "kvkmodctl: cannot reach the module stand-in at %s: %s\n", sock.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (r->ret == -1) {
    std::fprintf(stderr, "kvkmodctl: %s: %s\n", what, std::strerror(r->err));
    return 1;
  }
  return 0;
}

// Writes the reply bytes as they are; no newline is added.
void print_text(const ClientReply& r) {
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sock_opt;
  int i = 1;
  // --socket is recognised only as the very first argument.
  if (i < argc && std::strcmp(argv[i], "--socket") == 0) {
    if (i + 1 >= argc) return usage();
    sock_opt = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();
  std::string cmd = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  std::string sock = kv::kmod::socket_path(sock_opt);
  // Defaults give no arguments, no input and a reply cap of 0 for calls whose answer is only ret.
  auto call = [&](int32_t op, std::array<int32_t, 4> a = {}, std::span<const std::byte> in = {},
                  uint32_t cap = 0) { return kv::kmod::client_call(sock, op, a, in, cap); };

  if (cmd == "probe" && args.empty()) {
    auto r = call(kv::kKmodCtlProbe);
    // "present" only when a reply came and ret is 0; the exit code follows the same test.
    std::printf("%s\n", r && r->ret == 0 ? "present" : "absent");
    return r && r->ret == 0 ? 0 : 1;
  }
  if ((cmd == "status" || cmd == "dump") && args.empty()) {
    auto r = call(cmd == "status" ? kv::kKmodCtlStatus : kv::kKmodCtlDump, {}, {}, kTextCap);
    if (int rc = report(sock, cmd.c_str(), r)) return rc;
    print_text(*r);
    return 0;
  }
  if ((cmd == "state" || cmd == "mode") && args.size() == 1) {
    int32_t v;
    if (!to_int(args[0].c_str(), v)) return usage();
    return report(sock, cmd.c_str(), call(cmd == "state" ? kv::kKmodCtlSetState : kv::kKmodCtlSetMode, {v}));
  }
  if ((cmd == "version" || cmd == "build") && args.size() == 1) {
    // The terminating NUL is sent as part of the input, so "1.2" goes as 4 bytes.
    std::string text = args[0] + '\0';
    return report(sock, cmd.c_str(),
                  call(cmd == "version" ? kv::kKmodCtlSetVersion : kv::kKmodCtlSetBuild, {}, bytes(text)));
  }
  // Exactly kFeatureCount arguments; each must parse and lie in 0..255 to become one byte.
  if (cmd == "features" && args.size() == static_cast<size_t>(kv::kFeatureCount)) {
    std::string b;
    for (const auto& a : args) {
      int32_t v;
      if (!to_int(a.c_str(), v) || v < 0 || v > 255) return usage();
      b.push_back(static_cast<char>(v));
    }
    return report(sock, cmd.c_str(), call(kv::kKmodCtlSetFeatures, {}, bytes(b)));
  }
  if (cmd == "fail-next" && args.size() == 2) {
    int32_t op, err;
    if (!to_int(args[0].c_str(), op) || !to_int(args[1].c_str(), err)) return usage();
    return report(sock, cmd.c_str(), call(kv::kKmodCtlFailNext, {op, err}));
  }
  if (cmd == "slow" && args.size() == 2) {
    int32_t op, ms;
    if (!to_int(args[0].c_str(), op) || !to_int(args[1].c_str(), ms)) return usage();
    return report(sock, cmd.c_str(), call(kv::kKmodCtlSlow, {op, ms}));
  }
  if (cmd == "queue-klog" && args.size() == 1) {
    std::string data;
    if (args[0] == "-") {
      data.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
      std::ifstream in(args[0], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "kvkmodctl: cannot read %s\n", args[0].c_str());
        return 1;
      }
      data.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Only a nonempty run of whole records is queued: with record size S, 3*S bytes pass, 3*S+1 or
    // 0 bytes fail.
    if (data.empty() || data.size() % sizeof(kv::KernelLogRecord) != 0) {
      std::fprintf(stderr, "kvkmodctl: %s does not hold whole %zu-byte records\n", args[0].c_str(),
                   sizeof(kv::KernelLogRecord));
      return 1;
    }
    return report(sock, cmd.c_str(), call(kv::kKmodCtlQueueKlog, {}, bytes(data)));
  }
  if (cmd == "queue-path" && !args.empty()) {
    std::string data;
    for (const auto& p : args) {
      kv::PathRecord rec{};
      // Each path must start with '/' and fit with its NUL in rec.path; rec is zero-initialised,
      // so the bytes after the NUL are zero, and records are sent back to back.
      if (p.empty() || p[0] != '/' || p.size() >= sizeof(rec.path)) {
        std::fprintf(stderr, "kvkmodctl: not an absolute path of at most %zu characters: %s\n",
                     sizeof(rec.path) - 1, p.c_str());
        return 1;
      }
      std::memcpy(rec.path, p.c_str(), p.size() + 1);
      data.append(reinterpret_cast<const char*>(&rec), sizeof(rec));
    }
    return report(sock, cmd.c_str(), call(kv::kKmodCtlQueuePath, {}, bytes(data)));
  }
  // Without OP, op 0 is sent and the reply text is printed; with OP, the count is taken from ret.
  if (cmd == "count" && args.size() <= 1) {
    int32_t op = 0;
    if (!args.empty() && !to_int(args[0].c_str(), op)) return usage();
    auto r = call(kv::kKmodCtlCount, {op}, {}, kTextCap);
    if (int rc = report(sock, cmd.c_str(), r)) return rc;
    if (args.empty())
      print_text(*r);
    else
      std::printf("%d\n", r->ret);
    return 0;
  }
  if (cmd == "reset" && args.empty()) return report(sock, cmd.c_str(), call(kv::kKmodCtlReset));
  // Any unknown command, or a known one with the wrong number of arguments, reaches here.
  return usage();
}
