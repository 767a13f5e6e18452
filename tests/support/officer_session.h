// kvad -d in a fixture root with one security officer, so1 (system password
// "Sys-pass1", security password "Sec-pass1"), and the module stand-in, and
// a console logged in as so1 over loopback (30-second reads).
#pragma once

#include <gtest/gtest.h>
#include <sys/shm.h>

#include <memory>
#include <string>
#include <vector>

#include "console_client.h"
#include "kmod_launcher.h"
#include "kv/mls_records.h"
#include "kvad_launcher.h"
#include "login_fixture.h"

namespace kv::test {

class OfficerSession {
 public:
  // fx is activated; call it after the fixture has what kvad needs at start.
  // extra_env ("NAME=value") reaches kvad's environment.
  explicit OfficerSession(FixtureRoot& fx, std::vector<std::string> extra_env = {}) {
    fx.activate();
    kmod_ = std::make_unique<KmodLauncher>(fx);
    add_officer_so1(fx);
    write_agent_conf(fx, free_tcp_port());
    kvad_ = std::make_unique<KvadLauncher>(fx, std::vector<std::string>{}, true, std::move(extra_env));
    client_ = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
    client_->set_timeout(30);
    const ConsoleReply r = client_->command(128, login_record({"so1", "Sys-pass1", "Sec-pass1"}));
    logged_in_ = r.fin;
    EXPECT_TRUE(r.fin) << (r.text ? r.text->payload : "<no text>");
  }

  bool logged_in() const { return logged_in_; }
  ConsoleClient& console() { return *client_; }
  KmodLauncher& kmod() { return *kmod_; }
  // The listening kvad.
  pid_t kvad_pid() const { return kvad_->pid(); }
  int port() const { return kvad_->port(); }
  // Its session table's segment (read_slots).
  int shmid() const { return kvad_->shmid(); }
  // Stops kvad (SIGTERM, its end waited for): its exit status, -1 killed.
  int stop_kvad() { return kvad_->stop(); }
  // Kills kvad (SIGKILL, reaped), as a crash would; its session table goes
  // once the sessions it leaves have ended.
  void kill_kvad() {
    const int id = kvad_->shmid();
    kvad_->kill();
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  }

 private:
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
  std::unique_ptr<ConsoleClient> client_;
  bool logged_in_ = false;
};

}  // namespace kv::test
