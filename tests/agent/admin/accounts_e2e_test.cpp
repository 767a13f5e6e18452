// The host account, group and lock commands through the real agent: kvad -d
// in a fixture root whose useradd is a stand-in under the sysroot, one
// security officer logged in over loopback.
#include <gtest/gtest.h>

#include <crypt.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "officer_session.h"

namespace kv::test {
namespace {

std::string rec(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\a" : "") + fields[i];
  return out;
}

std::string field(const std::string& record, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) start = record.find('\a', start) + 1;
  return record.substr(start, record.find('\a', start) - start);
}

class AccountsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.add_group("users", 100);
    // useradd: records its arguments and adds the account as the real one would.
    ::mkdir(fx_.sys_path("/usr").c_str(), 0755);
    ::mkdir(fx_.sys_path("/usr/sbin").c_str(), 0755);
    write_file(fx_.sys_path("/usr/sbin/useradd"),
               "#!/bin/sh\nd=$(dirname \"$0\")\nroot=$(dirname \"$(dirname \"$d\")\")\n"
               "printf '[%s]' \"$@\" > \"$d/useradd.args\"\nfor last; do :; done\nuid=1600\n"
               "while [ $# -gt 1 ]; do [ \"$1\" = -u ] && uid=$2; shift; done\n"
               "echo \"$last:x:$uid:100::/home/$last:/bin/sh\" >> \"$root/etc/passwd\"\n"
               "echo \"$last:!:19000:0:99999:7:::\" >> \"$root/etc/shadow\"\n",
               0755);
    session_ = std::make_unique<OfficerSession>(fx_);
    ASSERT_TRUE(session_->logged_in());
  }

  ConsoleClient& c() { return session_->console(); }
  // The answer to a change: the record alone.
  std::string change(uint32_t id, const std::string& payload) {
    if (!c().send(id, 0, payload)) return "<not sent>";
    auto m = c().recv();
    if (!m) return "<none>";
    return m->cmd_id == id ? m->payload : "<" + std::to_string(m->cmd_id) + ": " + m->payload + ">";
  }
  std::string shadow_hash(const std::string& name) const {
    const std::string text = read_file(fx_.sys_path("/etc/shadow"));
    const std::size_t p = text.find("\n" + name + ":");
    if (p == std::string::npos) return "";
    const std::size_t start = p + name.size() + 2;
    return text.substr(start, text.find(':', start) - start);
  }

  FixtureRoot fx_;
  std::unique_ptr<OfficerSession> session_;
};

TEST_F(AccountsE2e, AddShowLockAndGroup) {
  std::vector<std::string> add(22);
  add[0] = "1500";
  add[1] = "x";
  add[3] = "users";
  add[5] = "/bin/sh";
  add[6] = "two words";
  add[7] = "/home/x";
  add[8] = "Initial-1";
  add[17] = "1";
  const std::string added = change(1103, rec(add));
  EXPECT_EQ(field(added, 0) + " " + field(added, 1) + " " + field(added, 3), "1500 x users") << added;
  EXPECT_EQ(read_file(fx_.sys_path("/usr/sbin/useradd.args")),
            "[-u][1500][-g][users][-s][/bin/sh][-d][/home/x][-c][two words][-m][x]");
  const std::string hash = shadow_hash("x");
  crypt_data data{};
  EXPECT_EQ(hash.substr(0, 3), "$1$");
  EXPECT_EQ(std::string(crypt_r("Initial-1", hash.c_str(), &data)), hash);

  const ConsoleReply info = c().command(1102, rec({"", "x"}));
  ASSERT_TRUE(info.fin);
  EXPECT_EQ(field(info.data, 16), "0");  // not locked

  ASSERT_TRUE(c().command(1106, rec({"1500", "x"})).fin);
  EXPECT_EQ(shadow_hash("x"), "!!");
  const ConsoleReply locked = c().command(1102, rec({"1500", ""}));
  ASSERT_TRUE(locked.fin);
  EXPECT_EQ(field(locked.data, 16), "1");

  EXPECT_EQ(change(1113, rec({"", "g", "", "", "x"})), "1002\ag\a-1\a\ax\n");
  EXPECT_NE(read_file(fx_.sys_path("/etc/group")).find("\ng::1002:x\n"), std::string::npos);

  const ConsoleReply feats = c().command(1127);
  ASSERT_TRUE(feats.fin);
  EXPECT_EQ(feats.data.rfind("act_LockOut|1|", 0), 0u);
  EXPECT_NE(feats.data.find("act_GrpUserLists|1|Edit User Lists in Groups\n"), std::string::npos);
}

}  // namespace
}  // namespace kv::test
