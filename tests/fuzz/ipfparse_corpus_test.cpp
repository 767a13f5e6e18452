// The IP Filter parser's fuzz harness run over its seed corpus in the
// ordinary build, so the parser meets every corpus file under the
// sanitizers on each run, not only in a clang fuzzing build.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

std::vector<std::string> corpus_files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(IpfParseCorpus, EveryFileGoesThroughTheHarness) {
  ASSERT_EQ(LLVMFuzzerInitialize(nullptr, nullptr), 0);
  const std::vector<std::string> files = corpus_files(KV_FUZZ_CORPUS "/ipfparse");
  // The seeds shipped with the harness; fewer means the corpus was not found.
  ASSERT_GE(files.size(), 13u) << KV_FUZZ_CORPUS "/ipfparse";
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

}  // namespace
