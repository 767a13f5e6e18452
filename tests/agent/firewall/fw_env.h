// What the firewall tests share: a fixture root whose conf directory is the
// firewall directory, and small file helpers.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <string>
#include <utility>

#include "../agent_env.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "fixture_root.h"

namespace kv::test {

class FwEnv {
 public:
  FwEnv() : env_(fx_) { agent_config().fw_conf_dir = fx_.kv_path("conf"); }

  FixtureRoot& fx() { return fx_; }
  std::string conf(const std::string& name) const { return fx_.kv_path("conf", name); }
  // Creates the file with the content (the writers only replace files).
  void put(const std::string& name, const std::string& content = "") { write_file(conf(name), content, 0644); }
  std::string get(const std::string& name) const { return read_file(conf(name)); }
  bool exists(const std::string& name) const {
    struct stat st {};
    return ::stat(conf(name).c_str(), &st) == 0;
  }
  mode_t mode(const std::string& name) const {
    struct stat st {};
    ::stat(conf(name).c_str(), &st);
    return st.st_mode & 07777;
  }
  // Names in the firewall directory.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    if (DIR* d = ::opendir(fx_.kv_path("conf").c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
      }
      ::closedir(d);
    }
    return out;
  }

 private:
  FixtureRoot fx_;
  AgentEnv env_;
};

// Runs a handler on the agent's end while the console reads its reply
// (acknowledging every fragment): the handler's result and the reply. The
// console waits up to two minutes: a handler that runs programs is slow on
// a busy machine.
template <typename Handler>
std::pair<int, ConsoleReply> serve(ConsolePair& cp, Handler handler) {
  cp.console->set_timeout(120);
  auto result = std::async(std::launch::async, handler);
  ConsoleReply reply = cp.console->read_reply();
  return {result.get(), std::move(reply)};
}

// One request to handler on a console pair of its own: the core has read
// the header, the payload (wire, one fragment; none when empty) is still on
// the connection.
using FwHandler = int (*)(Connection&, CommandPacket&, SessionContext&);
inline std::pair<int, ConsoleReply> serve_request(FwHandler handler, int id, const std::string& wire = {}) {
  ConsolePair cp;
  CommandPacket packet;
  packet.cmd_id = id;
  packet.length = static_cast<int32_t>(wire.size());
  if (!wire.empty()) cp.console->send_raw(wire);
  SessionContext ctx;
  return serve(cp, [&]() { return handler(cp.agent, packet, ctx); });
}

// The text of a failure reply, empty for FIN.
inline std::string reply_text(const ConsoleReply& r) { return r.text ? r.text->payload : std::string(); }

}  // namespace kv::test
