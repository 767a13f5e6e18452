// The loop over the SecureLog options, the file integrity list and the
// security attribute reset list.
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "write_failure_loop.h"

namespace kv::test {
namespace {

const std::string kFakeLogd = std::string(KV_BINARY_DIR) + "/tests/fake_logd/kvlogd";

// A program to list, and a log daemon to tell of option changes (it
// detaches once its pid file is written).
void prepare_other(FixtureRoot& fx) {
  write_file(fx.base() + "/prog", "x", 0755);
  write_file(fx.base() + "/prog2", "y", 0755);
  ASSERT_EQ(std::system(kFakeLogd.c_str()), 0);
}

// The integrity records' digests and times, which every add makes anew.
void mask_integrity_times(std::map<std::string, std::string>& state) {
  for (auto& [path, bytes] : state) {
    if (!path.ends_with("/data/fileint.idb")) continue;
    for (std::size_t rec = 200; rec + 100 <= bytes.size(); rec += 100) bytes.replace(rec + 60, 28, 28, '\0');
  }
}

std::vector<WriteFamily> other_families() {
  const WriteStep add_prog{1144, "@base/prog", false, true};
  return {
      {"securelog options", {1132, "SecureLogFileCount|6|\nMailEnable|N|\n"}, {1132, "SecureLogFileCount|5|\nMailEnable|N|\n"}, {}, prepare_other},
      {"integrity check flag",
       {1149, "0|@base/prog|0|0|0|0|0|0|0|Y|\n"},
       {1149, "0|@base/prog|0|0|0|0|0|0|0|N|\n"},
       {add_prog},
       prepare_other},
      {"integrity list", {1145, "@base/prog\n", true}, add_prog, {}, prepare_other, mask_integrity_times},
      {"reset list entry",
       {1153, "@base/prog:2:1:0:0\n"},
       {1153, "@base/prog:1:1:0:0\n"},
       {{1152, "@base/prog:1:1:0:0\n"}},
       prepare_other},
      {"reset list", {1152, "@base/prog2:2:1:0:0\n"}, {1154, "@base/prog2\n"}, {}, prepare_other},
  };
}

class OtherWriteFailureLoop : public WriteFailureLoop {
 protected:
  void TearDown() override {
    std::ifstream in(fx_.kv_path("etc", "kvlogd.pid"));
    pid_t logd = 0;
    if (in >> logd && logd > 0) ::kill(logd, SIGTERM);
  }
};

TEST_P(OtherWriteFailureLoop, AFailedWriteIsAnsweredAsAFailureWithNothingChanged) {
  run_loop(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Other, OtherWriteFailureLoop, ::testing::ValuesIn(other_families()), write_family_name);

}  // namespace
}  // namespace kv::test
