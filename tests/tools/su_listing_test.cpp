// supermitedit's listing and the su list's other writers: what the listing
// removes is decided and removed while it holds the list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kv/mls_records.h"
#include "kv/policy_records.h"
#include "overtaken_read.h"
#include "tool_launcher.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

std::vector<SuListEntry> su_entries(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<SuListEntry> out(bytes.size() / sizeof(SuListEntry));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(SuListEntry));
  return out;
}

// bob's account is gone when the listing looks; the listing has let the
// list go (stopped there) when bob gets his account back and another writer
// permits him again: that entry stays once the listing ends.
TEST(SuListing, AnEntryMadeAfterTheListingLetTheListGoStays) {
  ToolEnv env;
  env.fx.add_account("alice", 1001, 1001, "");
  env.fx.add_account("bob", 1002, 1002, "");
  ASSERT_EQ(env.run("secuseradd", {"alice"}).status, 0);
  ASSERT_EQ(env.run("secuseradd", {"-r", "SA", "bob"}).status, 0);
  ASSERT_EQ(env.run("supermitedit", {"-a", "alice"}).status, 0);
  ASSERT_EQ(env.run("supermitedit", {"-a", "bob"}).status, 0);
  const std::string passwd_path = env.fx.sys_path("/etc/passwd");
  const std::string with_bob = read_file(passwd_path);
  std::string without = with_bob;
  const size_t at = without.find("bob:");
  ASSERT_NE(at, std::string::npos);
  without.erase(at, without.find('\n', at) + 1 - at);
  write_file(passwd_path, without, 0644);

  const std::string out_path = env.fx.base() + "/listing.out";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const pid_t listing = env.start(
      "supermitedit", ToolCall{.args = {"-g"}, .extra_env = {"KV_TEST_STOP_AT=su_list_let_go"}},
      out);
  ::close(out);
  ASSERT_TRUE(wait_stopped(listing, 60000)) << "the listing did not stop once it let the list go: "
                                            << read_file(out_path);
  const std::string su = env.fx.kv_path("data", "su_file");
  ASSERT_EQ(su_entries(su).size(), 1u) << "bob is removed while the listing holds the list";
  write_file(passwd_path, with_bob, 0644);
  EXPECT_EQ(env.run("supermitedit", {"-a", "bob"}).status, 0);
  ::kill(listing, SIGCONT);
  int st = 0;
  ASSERT_TRUE(::kv::test::child_within(listing, "the listing's end", &st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const std::vector<SuListEntry> now = su_entries(su);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].uid, 1002);
}

}  // namespace
}  // namespace kv::test
