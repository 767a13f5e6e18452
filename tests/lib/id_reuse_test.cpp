// A role or a category made after a delete never takes an id that anything
// still names: a rule would grant the new one what it granted the deleted
// one, a role would take it as its member, an allowed command would lift
// processes into it, a stored user would be labelled with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "proc_wait.h"
#include "kv/acl.h"
#include "kv/facl.h"
#include "kv/kmod_proto.h"
#include "kv/fgroup.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/permitcmd.h"
#include "kv/pf.h"
#include "kv/rbac.h"

namespace kv {
namespace {

class IdReuseTest : public ::testing::Test {
 public:
  test::FixtureRoot& fx() { return fx_; }
  void fail_next(int op) { kmod_->fail_next(op, EIO); }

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

MlsCategoryEntry category(const char* name, uint8_t type = kCatTypeOrdinary) {
  MlsCategoryEntry c = mcdb_root_entry();  // the parent: ROOT
  std::strncpy(c.name, name, sizeof c.name - 1);
  c.type = type;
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

// A store that names a deleted category's id, and what then keeps it from
// being read (none: it is read).
struct Namer {
  const char* what;
  uint8_t type;                                 // the deleted category's type
  std::function<void(IdReuseTest&, int)> name;  // makes a store name the id
  std::function<void(IdReuseTest&)> spoil;      // then that store cannot be read
};

void PrintTo(const Namer& n, std::ostream* os) { *os << n.what; }

std::string case_name(const ::testing::TestParamInfo<Namer>& info) { return "case" + std::to_string(info.index); }

// Every store that names a category keeps its id from a new one: made after
// the delete, the new category would be the role's member (its users get the
// role's grants), the category an allowed command lifts processes into, or
// a stored user's category once the module loads it. A store that cannot be
// read refuses the new id. Each case alone.
class IdNamedTest : public IdReuseTest, public ::testing::WithParamInterface<Namer> {};

MlsUserEntry security_user(int cid) {
  MlsUserEntry u{};
  u.uid = 4242;
  u.gid = 4242;
  u.level = 1;
  u.cid = cid;
  u.role = kMuRoleMU;
  std::strncpy(u.name, "labelled", sizeof u.name - 1);
  std::strncpy(u.group, "labelled", sizeof u.group - 1);
  std::strncpy(u.home, "/home/labelled", sizeof u.home - 1);
  return u;
}

void role_with_category(int cid) {
  ASSERT_GT(rbac_create_role("member"), 0);
  UserRoleEntry req{};
  std::strncpy(req.name, "member", sizeof req.name - 1);
  req.kinds = kRoleKindCid;
  req.cid = cid;
  ASSERT_EQ(rbac_add_members(&req), 0) << errno;
}

// A role whose category member is id, held in the profile only.
void profile_role_with_category(int cid) {
  role_with_category(cid);
  UserRoleEntry role{};
  std::strncpy(role.name, "member", sizeof role.name - 1);
  ASSERT_EQ(rbac_find_role(&role), 0);
  ASSERT_EQ(_sys_del_role(&role, 1), 0);
}

// A security user of category id stored in mls_user.
void stored_user(int cid) {
  const MlsUserEntry u = security_user(cid);
  ASSERT_EQ(mudb_write_file(&u, 1), 1) << errno;
}

void allowed_command_into(int id) {
  AllowedCommandEntry e{};
  std::strncpy(e.path, "/usr/bin/zqlift", sizeof e.path - 1);
  e.exec_role = 1;
  e.new_role = 6;  // SA
  e.new_level = 1;
  e.new_cid = id;
  ASSERT_EQ(permitcmd_add(&e), 0) << errno;
}

void appended(const std::string& path, const std::string& bytes) {
  test::write_file(path, test::read_file(path) + bytes, 0444);
}

TEST_P(IdNamedTest, ACategoryMadeAfterADeleteNeverTakesANamedId) {
  const Namer& n = GetParam();
  MlsCategoryEntry first = category("first", n.type);
  ASSERT_EQ(mcdb_add(&first, 1), 1);
  n.name(*this, first.cid);
  MlsCategoryEntry gone{};
  gone.cid = first.cid;
  ASSERT_EQ(mcdb_delete(&gone, 1), 1);
  if (n.spoil) n.spoil(*this);
  MlsCategoryEntry second = category("second");
  const int r = mcdb_add(&second, 1);
  if (n.spoil) {
    EXPECT_EQ(r, -1) << "a store that cannot be read was taken for one naming nothing; id " << second.cid;
  } else {
    ASSERT_EQ(r, 1) << errno;
    EXPECT_NE(second.cid, first.cid) << "the new category took the id " << n.what << " names";
  }
}

const Namer kNamers[] = {
    {"a file group rule", kCatTypeOrdinary,
     [](IdReuseTest& t, int id) {
       const std::string member = t.fx().base() + "/member";
       test::write_file(member, "x");
       FileAclRule r{};
       const std::string line = "2:" + std::to_string(id) + ":first:::rw";
       ASSERT_EQ(acl_parse_rule(line.c_str(), &r), 0);
       FileGroupEntry h{};
       std::strncpy(h.name, "g", sizeof h.name - 1);
       h.rule_count = 1;
       h.member_count = 1;
       h.mode = 1;
       FileGroupMember m{};
       std::strncpy(m.path, member.c_str(), sizeof m.path - 1);
       ASSERT_GT(fgroup_set(&h, &r, &m, kFgroupAdd), 0) << "errno " << errno;
     },
     nullptr},
    {"a labelled security user in the module", kCatTypeOrdinary,
     [](IdReuseTest&, int id) {
       const MlsUserEntry u = security_user(id);
       ASSERT_EQ(_sys_load_mu(&u, 1), 0);
     },
     nullptr},
    {"a user stored in mls_user, the module holding none", kCatTypeOrdinary,
     [](IdReuseTest&, int id) {
       stored_user(id);
       ASSERT_EQ(_sys_count_mu(), 0);
     },
     nullptr},
    {"a role's category member", kCatTypeOrdinary, [](IdReuseTest&, int id) { role_with_category(id); }, nullptr},
    {"a role's category member in the profile, the module holding no role", kCatTypeOrdinary,
     [](IdReuseTest&, int id) { profile_role_with_category(id); }, nullptr},
    {"an allowed command's new category", kCatTypeSysAdmins, [](IdReuseTest&, int id) { allowed_command_into(id); },
     nullptr},
    {"a role, its list unreadable", kCatTypeOrdinary, [](IdReuseTest&, int id) { role_with_category(id); },
     [](IdReuseTest& t) { t.fail_next(kmod_op::kListRole); }},
    {"an allowed command, the list unreadable", kCatTypeSysAdmins,
     [](IdReuseTest&, int id) { allowed_command_into(id); },
     [](IdReuseTest& t) { t.fail_next(kmod_op::kGetPermitcmd); }},
    {"a stored user, mls_user ending in a part record", kCatTypeOrdinary, [](IdReuseTest&, int id) { stored_user(id); },
     [](IdReuseTest& t) { appended(t.fx().kv_path("data", "mls_user"), "part"); }},
    {"a role in the profile, the profile ending in a part record", kCatTypeOrdinary,
     [](IdReuseTest&, int id) { profile_role_with_category(id); },
     [](IdReuseTest& t) { appended(t.fx().kv_path("data", "rb_user_role.profile"), "part"); }},
};

INSTANTIATE_TEST_SUITE_P(Stores, IdNamedTest, ::testing::ValuesIn(kNamers), case_name);

// The tools' next free id reads the same stores while the module is loaded.
TEST_F(IdReuseTest, TheToolsFreeCategoryIdSkipsOneARoleOrAStoredUserNames) {
  MlsCategoryEntry c = category("first");
  ASSERT_EQ(mcdb_add(&c, 1), 1);
  role_with_category(c.cid);
  MlsCategoryEntry gone{};
  gone.cid = c.cid;
  ASSERT_EQ(mcdb_delete(&gone, 1), 1);
  EXPECT_NE(mcdb_free_id(), c.cid) << "a group made by the tools would be the role's member";
}

// With the module not loaded the tools' next free id still skips an id a
// stored user, a stored role or an allowed command in its file names: the
// module's start loads them with the new group in the deleted one's place.
// A store that cannot be read gives no id. Each case alone.
class OfflineIdTest : public IdReuseTest, public ::testing::WithParamInterface<Namer> {};

TEST_P(OfflineIdTest, TheToolsFreeIdWithTheModuleNotLoadedSkipsAStoredName) {
  const Namer& n = GetParam();
  MlsCategoryEntry first = category("first", n.type);
  ASSERT_EQ(mcdb_add(&first, 1), 1);
  n.name(*this, first.cid);
  MlsCategoryEntry gone{};
  gone.cid = first.cid;
  ASSERT_EQ(mcdb_delete(&gone, 1), 1);
  if (n.spoil) n.spoil(*this);
  kmod_->set_state(kModNotLoaded);
  const int id = mcdb_free_id();
  if (n.spoil) {
    EXPECT_EQ(id, -1) << "a store that cannot be read was taken for one naming nothing";
  } else {
    EXPECT_GE(id, kCategoryFirstFree);
    EXPECT_NE(id, first.cid) << "the group the tools make would take the id " << n.what << " names";
  }
}

const Namer kOfflineNamers[] = {
    {"a user stored in mls_user", kCatTypeOrdinary, [](IdReuseTest&, int id) { stored_user(id); }, nullptr},
    {"a role's category member in the profile", kCatTypeOrdinary, [](IdReuseTest&, int id) { role_with_category(id); },
     nullptr},
    {"an allowed command in its file", kCatTypeSysAdmins, [](IdReuseTest&, int id) { allowed_command_into(id); },
     nullptr},
    {"a stored user, mls_user ending in a part record", kCatTypeOrdinary, [](IdReuseTest&, int id) { stored_user(id); },
     [](IdReuseTest& t) { appended(t.fx().kv_path("data", "mls_user"), "part"); }},
    {"an allowed command, its file damaged", kCatTypeSysAdmins, [](IdReuseTest&, int id) { allowed_command_into(id); },
     [](IdReuseTest& t) {
       test::write_file(t.fx().kv_path("data", "permitcmd_file"), "/usr/bin/zqlift\nx\n", 0444);
     }},
};

INSTANTIATE_TEST_SUITE_P(Stores, OfflineIdTest, ::testing::ValuesIn(kOfflineNamers), case_name);

// A writer of the allowed commands reads the categories under its lock
// while ADD_CAT, under the category lock, looks for the ids the allowed
// commands name: neither waits on the other, and both get through.
TEST_F(IdReuseTest, AddCatBesideAnAllowedCommandWriterReadingTheCategories) {
  const std::string commands = fx_.kv_path("data", "permitcmd_file");
  const std::string cats = mls_cat_path();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(done[1]);
    const PfListLock lock(commands);
    if (!lock.held() || ::write(ready[1], "k", 1) != 1) ::_exit(2);
    // Reads once the category lock is taken (or the add is over).
    for (;;) {
      pollfd p{done[0], POLLIN, 0};
      if (::poll(&p, 1, 1) == 1) break;
      const PfListLock probe(cats, 0);
      if (!probe.held()) break;
    }
    MlsCategoryEntry cat{};
    cat.cid = kCategorySysAdmins;
    ::_exit(mcdb_get(&cat, 1) == 1 ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1) << "the writer did not get its lock";
  MlsCategoryEntry c = category("beside");
  EXPECT_EQ(mcdb_add(&c, 1), 1) << "errno " << errno;
  ::close(done[1]);
  int status = -1;
  ASSERT_TRUE(test::child_within(writer, "the writer's end", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer's read of the categories failed";
}

}  // namespace
}  // namespace kv
