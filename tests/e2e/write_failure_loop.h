// The write-failure loop: a command family that writes, run through kvad
// with its n-th write, sync or rename failed (ENOSPC or EIO, the seed picks)
// for n = 1, 2, ... until the command meets no failure. A failure answered
// leaves every file and the module as they were; a done answered leaves them
// exactly as the command makes them untouched; the next command works.
// Each family is a case of its own, with an agent of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "console_client.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kvad_launcher.h"

namespace kv::test {

// A command, plain or an upload; "@base" in its payload stands for the
// fixture's base directory, which each case makes anew. A command answered
// by a single record (no FIN follows) is done when that record comes.
struct WriteStep {
  int id;
  std::string payload;
  bool upload = false;
  bool record = false;
};

// A change and the command that takes it back. setup runs once before
// (each must answer done); prepare, when set, makes what the family needs
// in the fixture before the agent starts; normalize, when set, blanks in
// the compared state what the family cannot bring back (a time it
// records), narrowly; also names files under the base directory the family
// changes besides (a stand-in's state).
struct WriteFamily {
  std::string what;
  WriteStep change, undo;
  std::vector<WriteStep> setup = {};
  void (*prepare)(FixtureRoot&) = nullptr;
  void (*normalize)(std::map<std::string, std::string>&) = nullptr;
  std::vector<std::string> also = {};
};

inline void PrintTo(const WriteFamily& f, std::ostream* os) { *os << f.what; }

// The family's name as a test name.
std::string write_family_name(const ::testing::TestParamInfo<WriteFamily>& info);
std::string test_name_of(const std::string& what);

// Every file under kv/ and the host's etc/ (less logs and locks), and the
// module's tables, by name; and what differs between two such states.
std::map<std::string, std::string> write_state(const FixtureRoot& fx, const KmodLauncher& kmod);
std::string write_state_diff(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got);

class WriteFailureLoop : public ::testing::TestWithParam<WriteFamily> {
 protected:
  void SetUp() override;
  ConsoleReply run(const WriteStep& s);
  // Every file under kv/ and the host's etc/ (less logs and locks), and the
  // module's tables, by name.
  std::map<std::string, std::string> state() const;
  static std::string diff(const std::map<std::string, std::string>& want,
                          const std::map<std::string, std::string>& got);
  void arm(long n, int err);
  bool fault_met() const;
  void run_loop(const WriteFamily& f);

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
  std::unique_ptr<ConsoleClient> client_;
  std::string control_;
};

}  // namespace kv::test
