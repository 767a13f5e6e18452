// A role or a category made after a delete never takes an id that a file
// ACL rule still names: the rule would grant the new one what it granted
// the deleted one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/acl.h"
#include "kv/facl.h"
#include "kv/kmod_proto.h"
#include "kv/mcdb.h"
#include "kv/rbac.h"

namespace kv {
namespace {

class IdReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    ASSERT_EQ(mcdb_create_default(), 1);
  }
  // A file ACL with one rule of the given subject class and id.
  void grant(int type, int id) {
    FileAclRule r{};
    const std::string line = std::to_string(type) + ":" + std::to_string(id) + ":first:::rw";
    ASSERT_EQ(acl_parse_rule(line.c_str(), &r), 0) << line;
    FileAclEntry h{};
    const std::string path = fx_.base() + "/secret" + std::to_string(type) + "_" + std::to_string(++files_);
    test::write_file(path, "x");
    std::strncpy(h.path, path.c_str(), sizeof h.path - 1);
    h.rule_count = 1;
    h.mode = 1;
    ASSERT_EQ(facl_add(&h, &r), 0) << line << " errno " << errno;
  }
  test::FixtureRoot fx_;
  std::unique_ptr<test::KmodLauncher> kmod_;
  int files_ = 0;
};

MlsCategoryEntry category(const char* name) {
  MlsCategoryEntry c = mcdb_root_entry();  // the parent: ROOT
  std::strncpy(c.name, name, sizeof c.name - 1);
  c.type = 1;
  return c;
}

TEST_F(IdReuseTest, ANewRoleOrCategoryNeverTakesAnIdARuleNames) {
  const struct {
    const char* what;
    int type;  // the rules' subject class
    std::function<int()> make_first;
    std::function<int(int)> delete_first;
    std::function<int()> make_second;
  } kinds[] = {
      {"role", 0x04, [] { return rbac_create_role("first"); }, [](int) { return rbac_delete_role("first"); },
       [] { return rbac_create_role("second"); }},
      {"category", 0x02,
       [] {
         MlsCategoryEntry c = category("first");
         return mcdb_add(&c, 1) == 1 ? c.cid : -1;
       },
       [](int id) {
         MlsCategoryEntry c{};
         c.cid = id;
         return mcdb_delete(&c, 1) == 1 ? id : -1;
       },
       [] {
         MlsCategoryEntry c = category("second");
         return mcdb_add(&c, 1) == 1 ? c.cid : -1;
       }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    const int first = k.make_first();
    ASSERT_GT(first, 0);
    grant(k.type, first);
    ASSERT_EQ(k.delete_first(first), first);
    const int second = k.make_second();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first) << "the new " << k.what << " holds the deleted one's grant";
  }
}

// A rule that cannot be read is not known to name nothing: the new role or
// category is refused, or takes an id no rule names. Each case alone.
struct UnreadRule {
  bool role;
  int failing_call;  // the module call that fails once
};

class IdReuseUnreadTest : public IdReuseTest, public ::testing::WithParamInterface<UnreadRule> {};

TEST_P(IdReuseUnreadTest, ARuleThatCannotBeReadIsNotTakenForNone) {
  const UnreadRule c = GetParam();
  int first = -1;
  if (c.role) {
    first = rbac_create_role("first");
  } else {
    MlsCategoryEntry e = category("first");
    first = mcdb_add(&e, 1) == 1 ? e.cid : -1;
  }
  ASSERT_GT(first, 0);
  grant(c.role ? 0x04 : 0x02, first);
  if (c.role) {
    ASSERT_EQ(rbac_delete_role("first"), first);
  } else {
    MlsCategoryEntry e{};
    e.cid = first;
    ASSERT_EQ(mcdb_delete(&e, 1), 1);
  }
  kmod_->fail_next(c.failing_call, EIO);
  int second = -1;
  if (c.role) {
    second = rbac_create_role("second");
  } else {
    MlsCategoryEntry e = category("second");
    second = mcdb_add(&e, 1) == 1 ? e.cid : -1;
  }
  EXPECT_NE(second, first) << "the new one holds the deleted one's grant";
}

INSTANTIATE_TEST_SUITE_P(Cases, IdReuseUnreadTest,
                         ::testing::Values(UnreadRule{true, kmod_op::kGetFacl}, UnreadRule{true, kmod_op::kGetFaclRules},
                                           UnreadRule{false, kmod_op::kGetFacl},
                                           UnreadRule{false, kmod_op::kGetFaclRules}));

// The tools' next free category id skips one a rule still names too.
TEST_F(IdReuseTest, TheToolsFreeCategoryIdSkipsOneARuleNames) {
  MlsCategoryEntry c = category("first");
  ASSERT_EQ(mcdb_add(&c, 1), 1);
  const int first = c.cid;
  grant(0x02, first);
  MlsCategoryEntry gone{};
  gone.cid = first;
  ASSERT_EQ(mcdb_delete(&gone, 1), 1);
  const int id = mcdb_free_id();
  EXPECT_NE(id, first) << "a group made by the tools would hold the deleted one's grant";
  kmod_->fail_next(kmod_op::kGetFacl, EIO);
  const int unknown = mcdb_free_id();
  EXPECT_NE(unknown, first) << "a rule that cannot be read was taken for none";
}

}  // namespace
}  // namespace kv
