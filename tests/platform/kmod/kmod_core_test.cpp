// The stand-in's table core in-process: module state, labels, the policy
// tables with their capacities and errno answers, and the control requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_core.h"
#include "same_inode.h"
#include "kv/kmod_proto.h"

using kv::kmod::KmodCore;
using kv::kmod::ProcInfo;
using kv::kmod::Reply;
using kv::test::FixtureRoot;

namespace {

// Default room for answers: 16 << 20 = 16,777,216 bytes, large enough that no answer here is cut
// by room unless a test passes a smaller out_cap.
constexpr uint32_t kBigCap = 16u << 20;

// Appends the object representation of rec, padding included, so a record reaches the core byte
// for byte as it is laid out in memory, the same way the core's answers are read back with memcpy.
template <class T>
void append(std::vector<std::byte>& v, const T& rec) {
  const auto* p = reinterpret_cast<const std::byte*>(&rec);
  v.insert(v.end(), p, p + sizeof(T));
}

template <class T>
std::vector<std::byte> bytes_of(const T& rec) {
  std::vector<std::byte> v;
  append(v, rec);
  return v;
}

// Records are concatenated in order with no separators, so n records take n * sizeof(T) bytes, the
// shape the whole-list loads expect for a count of n.
template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& recs) {
  std::vector<std::byte> v;
  for (const auto& r : recs) append(v, r);
  return v;
}

// The terminating NUL is copied too: "ab" gives 3 bytes. The path and version requests take text
// that ends in it.
std::vector<std::byte> text_bytes(const std::string& s) {
  std::vector<std::byte> v(s.size() + 1);
  std::memcpy(v.data(), s.c_str(), s.size() + 1);
  return v;
}

// Reads a T at offset in the reply. When the reply is too short it records a test failure and
// returns a value-initialised T rather than reading past the end. For the second record of a list,
// pass offset sizeof(T).
template <class T>
T record_at(const Reply& r, size_t offset = 0) {
  T v{};
  EXPECT_LE(offset + sizeof(T), r.out.size());
  if (offset + sizeof(T) <= r.out.size()) std::memcpy(&v, r.out.data() + offset, sizeof(T));
  return v;
}

// Zero-fills the fixed field, then copies at most N - 1 bytes, so the field always ends in NUL and
// longer text is cut. With N = 4, "abcdef" becomes "abc" plus a NUL.
template <size_t N>
void set_text(char (&field)[N], const std::string& s) {
  std::memset(field, 0, N);
  std::memcpy(field, s.data(), std::min(s.size(), N - 1));
}

// A process table the test controls.
class FakeProcs : public kv::kmod::ProcessSource {
 public:
  // Keyed by pid. The tests fill each ProcInfo as {parent pid, start, uid}, which is the order the
  // inheritance test's comments rely on.
  std::map<pid_t, ProcInfo> procs;
  // An unknown pid gives nullopt. The label test shows the core answers such a pid with ESRCH.
  std::optional<ProcInfo> info(pid_t pid) const override {
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second;
  }
};

// Holds a KmodCore built with default Options. With no process source given, the test on real
// processes shows that labels still resolve for live pids.
struct Core {
  KmodCore core;
  explicit Core(std::shared_ptr<const kv::kmod::ProcessSource> procs = nullptr) : core(KmodCore::Options{}, procs) {}

  // Builds a request with the magic, op, four args, in_len taken from in's size, and out_cap, then
  // passes it to handle as coming from pid and uid. By default the caller is root (uid 0) and this
  // test process.
  Reply call(int32_t op, std::array<int32_t, 4> args = {}, const std::vector<std::byte>& in = {},
             uint32_t out_cap = kBigCap, uid_t uid = 0, pid_t pid = getpid()) {
    kv::KmodRequest rq{};
    rq.magic = kv::kKmodMagic;
    rq.op = op;
    for (int i = 0; i < 4; ++i) rq.arg[i] = args[i];
    rq.in_len = static_cast<uint32_t>(in.size());
    rq.out_cap = out_cap;
    // out_cap goes in twice, in the request and as handle's own argument, and the two values are
    // always kept equal here.
    Reply r = core.handle(pid, uid, rq, in, out_cap);
    // This check runs for every call, so any test notices an answer larger than the room the
    // caller gave.
    EXPECT_LE(r.out.size(), out_cap) << "op " << op;
    return r;
  }
};

// A refusal has three parts: ret is -1, the errno is in err, and no output bytes come back. The
// reply is copied once so the expression is evaluated a single time, and do/while(0) lets the
// macro stand as one statement after an if.
#define EXPECT_ERR(reply, e)          \
  do {                                \
    Reply r_ = (reply);               \
    EXPECT_EQ(r_.ret, -1);            \
    EXPECT_EQ(r_.err, (e));           \
    EXPECT_TRUE(r_.out.empty());      \
  } while (0)

// Op 1 reads the ModuleInfo. The room is exactly one record, and one byte less is refused with
// EFAULT.
kv::ModuleInfo modinfo(Core& c) {
  Reply r = c.call(1, {0, 0, 80, 0}, {}, sizeof(kv::ModuleInfo));
  EXPECT_EQ(r.ret, 0);
  return record_at<kv::ModuleInfo>(r);
}

// The record that op 0 (start) and op 94 (mode change) read. It carries feature 1 and the given
// mode, with everything else zero.
kv::ModuleInfo info_with_mode(int mode) {
  kv::ModuleInfo mi{};
  mi.feature = 1;
  mi.mode = mode;
  return mi;
}

}  // namespace

// ---- module state ----------------------------------------------------------

TEST(KmodCoreModule, StartStopModeAndInformation) {
  // A fresh core reports itself stopped and shows the default version and build strings.
  Core c;
  kv::ModuleInfo mi = modinfo(c);
  EXPECT_STREQ(mi.version, "3.0.6");
  EXPECT_STREQ(mi.build, "kvkmodd");
  EXPECT_EQ(mi.state, kv::kModStopped);

  // Op 0 starts the module with the mode from its record, op 94 changes the mode while it runs,
  // and op 2 stops it.
  EXPECT_EQ(c.call(0, {0, 0, 80, 0}, bytes_of(info_with_mode(kv::kModeEnable))).ret, 0);
  mi = modinfo(c);
  EXPECT_EQ(mi.state, kv::kModRunning);
  EXPECT_EQ(mi.mode, kv::kModeEnable);

  EXPECT_EQ(c.call(94, {}, bytes_of(info_with_mode(kv::kModeWarning))).ret, 0);
  EXPECT_EQ(modinfo(c).mode, kv::kModeWarning);

  EXPECT_EQ(c.call(2).ret, 0);
  EXPECT_EQ(modinfo(c).state, kv::kModStopped);
  // A mode change needs a running module; modes are 0..2.
  EXPECT_ERR(c.call(94, {}, bytes_of(info_with_mode(kv::kModeEnable))), EINVAL);
  // Mode 3 is out of range on start, and the check after it shows the module stayed stopped.
  EXPECT_ERR(c.call(0, {}, bytes_of(info_with_mode(3))), EINVAL);
  EXPECT_EQ(modinfo(c).state, kv::kModStopped);
}

// Each op refuses with EFAULT when its record is missing or its room is short. Op 0 gets no input
// and op 1 gets room one byte short of a ModuleInfo. Ops 4 and 8 get 21 bytes, one short of the 22
// option bytes.
TEST(KmodCoreModule, MissingRecordsAndShortRoomAreRefused) {
  Core c;
  EXPECT_ERR(c.call(0), EFAULT);
  EXPECT_ERR(c.call(1, {}, {}, sizeof(kv::ModuleInfo) - 1), EFAULT);
  EXPECT_ERR(c.call(4, {}, {}, 21), EFAULT);
  EXPECT_ERR(c.call(8, {}, std::vector<std::byte>(21)), EFAULT);
}

TEST(KmodCoreModule, VersionBuildAndOptionsComeFromTheOptions) {
  KmodCore::Options o;
  o.version = "3.0.10";
  o.build = "b42";
  KmodCore core(o);
  // Aggregate order follows KmodRequest's fields as call() sets them: magic, op, arg[4], in_len,
  // out_cap.
  kv::KmodRequest rq{kv::kKmodMagic, 1, {0, 0, 80, 0}, 0, 80};
  Reply r = core.handle(getpid(), 0, rq, {}, 80);
  ASSERT_EQ(r.ret, 0);
  kv::ModuleInfo mi = record_at<kv::ModuleInfo>(r);
  EXPECT_STREQ(mi.version, "3.0.10");
  EXPECT_STREQ(mi.build, "b42");
  EXPECT_EQ(mi.feature, 1);
}

// Op 4 reads the 22 option bytes, which all start as kOptUnset. Op 8 writes them.
TEST(KmodCoreModule, OptionsAndFeatureBytesRoundTrip) {
  Core c;
  Reply r = c.call(4, {0, 0, 22, 0});
  ASSERT_EQ(r.out.size(), 22u);
  for (auto b : r.out) EXPECT_EQ(static_cast<uint8_t>(b), kv::kOptUnset);
  kv::OptionArray set{};
  // Odd and even positions get different values, 3 and 1, so a shifted or reversed copy would not
  // compare equal.
  for (int i = 0; i < kv::kOptionCount; ++i) set.opt[i] = static_cast<uint8_t>(i % 2 ? 3 : 1);
  EXPECT_EQ(c.call(8, {0, 0, 22, 0}, bytes_of(set)).ret, 0);
  EXPECT_EQ(std::memcmp(c.call(4).out.data(), set.opt, 22), 0);

  // The feature bytes must be exactly 8 (7 is refused with EINVAL). Op 7 reads them back
  // unchanged.
  std::vector<std::byte> feat(8, std::byte{0});
  feat[2] = std::byte{128};
  EXPECT_EQ(c.call(kv::kKmodCtlSetFeatures, {}, feat).ret, 0);
  EXPECT_EQ(c.call(7).out, feat);
  EXPECT_ERR(c.call(kv::kKmodCtlSetFeatures, {}, std::vector<std::byte>(7)), EINVAL);
}

// ---- who is answered -------------------------------------------------------

TEST(KmodCoreAccess, OnlyRootIsAnsweredExceptForTheProbe) {
  Core c;
  // Every call carries a valid ModuleInfo and ample room, so the EPERM comes from the uid 65534
  // and not from a missing record. Control requests are refused for it as well.
  for (int32_t op : {0, 1, 2, 12, 13, 26, 50, 94, kv::kKmodCtlStatus, kv::kKmodCtlReset, kv::kKmodCtlFailNext}) {
    SCOPED_TRACE(op);
    EXPECT_ERR(c.call(op, {}, bytes_of(info_with_mode(1)), kBigCap, 65534), EPERM);
  }
  // The probe is the one request answered for a non-root caller, even with no room for output.
  EXPECT_EQ(c.call(kv::kKmodCtlProbe, {}, {}, 0, 65534).ret, 0);
  // Nothing changed for the refused start.
  EXPECT_EQ(modinfo(c).state, kv::kModStopped);
}

TEST(KmodCoreAccess, OperationsNothingCallsAnswerEnosys) {
  Core c;
  // Each call gets plausible arguments and 8 input bytes, so ENOSYS is the answer for the op
  // number itself. A negative op gets EINVAL instead.
  for (int32_t op : {3, 5, 6, 9, 10, 11, 25, 27, 64, 79, 80, 81, 95, 127, 128, 5000}) {
    SCOPED_TRACE(op);
    EXPECT_ERR(c.call(op, {1, 0, 4, 0}, std::vector<std::byte>(8)), ENOSYS);
  }
  EXPECT_ERR(c.call(-99), EINVAL);
}

// ---- process labels --------------------------------------------------------

namespace {

// role is cast to uint8_t, so a value above 255 would wrap before the core sees it.
kv::ProcessLabelRecord plabel_rec(int pid, int role, int level, int cid) {
  kv::ProcessLabelRecord r{};
  r.role = static_cast<uint8_t>(role);
  r.level = level;
  r.cid = cid;
  r.pid = pid;
  return r;
}

// Op 12 takes a record naming the pid, with room for 16 bytes of answer. The helper returns the
// packed label from plabel_from_record, or -1 on refusal with the errno in *err when that is asked
// for. It also checks that the answer names the same pid.
int get_label(Core& c, int pid, int* err = nullptr) {
  kv::ProcessLabelRecord q{};
  q.pid = pid;
  Reply r = c.call(12, {0, 0, 16, 0}, bytes_of(q), 16);
  if (err) *err = r.err;
  if (r.ret != 0) return -1;
  auto out = record_at<kv::ProcessLabelRecord>(r);
  EXPECT_EQ(out.pid, pid);
  return kv::plabel_from_record(out);
}

}  // namespace

TEST(KmodCoreLabels, ProcessLabelsInheritFromTheNearestLabelledAncestor) {
  auto procs = std::make_shared<FakeProcs>();
  // 1 <- 100 <- 200 <- 300, and 400 (a user's) under 1.
  procs->procs = {{1, {0, 10, 0}}, {100, {1, 20, 0}}, {200, {100, 30, 0}}, {300, {200, 40, 0}}, {400, {1, 50, 1000}}};
  // The source is shared, so changes made to procs later in the test are seen by the core at once.
  Core c(procs);

  // Never labelled: UXR for root, UX for others.
  EXPECT_EQ(get_label(c, 300), kv::plabel_pack(kv::kRoleUXR, 0, 0));
  // With no labels set, the default follows the process's uid: UXR for 300 (uid 0) and UX for 400
  // (uid 1000).
  EXPECT_EQ(get_label(c, 400), kv::plabel_pack(kv::kRoleUX, 0, 0));

  // Op 13 in mode 0 labels pid 100. Its descendants 200 and 300 take that label, while 400, whose
  // parent is 1, does not.
  ASSERT_EQ(c.call(13, {0, 0, 16, 0}, bytes_of(plabel_rec(100, 7, 1, 1))).ret, 0);
  EXPECT_EQ(get_label(c, 100), 0xE081);
  EXPECT_EQ(get_label(c, 300), 0xE081);
  EXPECT_EQ(get_label(c, 400), kv::plabel_pack(kv::kRoleUX, 0, 0));

  // An own label wins over the ancestor's, for the process and below it.
  ASSERT_EQ(c.call(13, {0, 0, 16, 1}, bytes_of(plabel_rec(200, 3, 2, 5))).ret, 0);
  EXPECT_EQ(get_label(c, 300), kv::plabel_pack(3, 2, 5));
  EXPECT_EQ(get_label(c, 100), 0xE081);

  // Pid 200 reused by another process: the old label is not its own.
  procs->procs[200].start = 31;
  EXPECT_EQ(get_label(c, 200), 0xE081);
  EXPECT_EQ(get_label(c, 300), 0xE081);

  // Process gone.
  int err = 0;
  EXPECT_EQ(get_label(c, 999, &err), -1);
  EXPECT_EQ(err, ESRCH);
}

// Each case gives the record, the mode in arg[3] and the expected errno. Roles 0 and 8, levels 8
// and -1, and cid 128 are refused as out of range. Unknown pid 51 gets ESRCH, and mode 3 gets
// EINVAL.
TEST(KmodCoreLabels, SetProcessLabelChecksItsRecord) {
  auto procs = std::make_shared<FakeProcs>();
  procs->procs = {{1, {0, 1, 0}}, {50, {1, 2, 0}}};
  Core c(procs);
  struct Case {
    kv::ProcessLabelRecord rec;
    int mode;
    int err;
  } cases[] = {
      {plabel_rec(50, 0, 0, 0), 0, EINVAL},   {plabel_rec(50, 8, 0, 0), 0, EINVAL},
      {plabel_rec(50, 7, 8, 0), 0, EINVAL},   {plabel_rec(50, 7, -1, 0), 0, EINVAL},
      {plabel_rec(50, 7, 1, 128), 0, EINVAL}, {plabel_rec(51, 7, 1, 1), 0, ESRCH},
      {plabel_rec(50, 7, 1, 1), 3, EINVAL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "role " << int(k.rec.role) << " level " << k.rec.level << " cid "
                                    << k.rec.cid << " pid " << k.rec.pid << " mode " << k.mode);
    EXPECT_ERR(c.call(13, {0, 0, 16, k.mode}, bytes_of(k.rec)), k.err);
  }
  // Mode 0 without a record is EFAULT, not EINVAL.
  EXPECT_ERR(c.call(13, {0, 0, 16, 0}), EFAULT);
  // Mode 2 names the pid in a2 and carries no record.
  EXPECT_EQ(c.call(13, {0, 50, 0, 2}).ret, 0);
  EXPECT_ERR(c.call(13, {0, 51, 0, 2}), ESRCH);
  EXPECT_EQ(get_label(c, 50), kv::plabel_pack(kv::kRoleUXR, 0, 0));
}

TEST(KmodCoreLabels, RealProcessesThroughProc) {
  Core c;
  // With no process source, the pid's ancestry and uid come from the live system. The default role
  // depends on whether the test itself runs as root.
  EXPECT_EQ(get_label(c, getpid()), kv::plabel_pack(getuid() == 0 ? kv::kRoleUXR : kv::kRoleUX, 0, 0));
  // Labelling the parent pid is enough for this process to inherit the label.
  ASSERT_EQ(c.call(13, {0, 0, 16, 0}, bytes_of(plabel_rec(getppid(), 7, 1, 1))).ret, 0);
  EXPECT_EQ(get_label(c, getpid()), 0xE081);
}

// The fields are counted after the last ')', so a command name holding spaces and parentheses,
// "(a) (b c))" here, does not shift them. Parent pid is stat field 4 (77) and start time field 22
// (987654). A line without field 22, or without any ')', gives nothing.
TEST(KmodCoreLabels, ProcStatParsingCountsFieldsFromTheLastParen) {
  std::string line = "1234 (a) (b c)) S 77 1234 1234 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  auto parsed = kv::kmod::parse_proc_stat(line);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, 77);
  EXPECT_EQ(parsed->second, 987654u);
  EXPECT_FALSE(kv::kmod::parse_proc_stat("1234 (x) S 7"));
  EXPECT_FALSE(kv::kmod::parse_proc_stat("no paren at all"));
}

namespace {

// Only type, flag, level and cid are set; the opaque bytes and every other byte stay zero.
kv::FileLabelRecord flabel_rec(int type, int flag, int level, int cid) {
  kv::FileLabelRecord r{};
  r.type = static_cast<uint8_t>(type);
  r.flag = static_cast<uint8_t>(flag);
  r.level = level;
  r.cid = cid;
  return r;
}

// Op 23's input is the FileLabelRecord followed at once by the NUL-terminated path.
Reply set_flabel(Core& c, const std::string& path, const kv::FileLabelRecord& rec) {
  std::vector<std::byte> in = bytes_of(rec);
  auto p = text_bytes(path);
  in.insert(in.end(), p.begin(), p.end());
  return c.call(23, {0, 0, 28, 0}, in);
}

// Op 22's input is the path alone, answered with one record in 28 bytes of room. The pid names the
// caller, and the relative-path test depends on that caller's working directory.
Reply get_flabel(Core& c, const std::string& path, pid_t pid = getpid()) {
  return c.call(22, {0, 0, 28, 0}, text_bytes(path), 28, 0, pid);
}

}  // namespace

TEST(KmodCoreLabels, FileLabelsFollowTheInodeAndFillTheDumps) {
  FixtureRoot fx;
  Core c;
  std::string file = fx.base() + "/f", link = fx.base() + "/hard", dir = fx.base() + "/d";
  kv::test::write_file(file, "x");
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);

  // Unlabelled: zeros.
  Reply r = get_flabel(c, file);
  ASSERT_EQ(r.ret, 0);
  // An inode that was never labelled reads back as all zeros, not as an error.
  EXPECT_EQ(kv::flabel_from_record(record_at<kv::FileLabelRecord>(r)), 0);

  kv::FileLabelRecord so = flabel_rec(3, 0, 1, 1);
  // The opaque bytes are filled with a pattern so the read through the hard link can show they are
  // stored and returned whole.
  std::memset(so.opaque2, 0x5a, sizeof(so.opaque2));
  ASSERT_EQ(set_flabel(c, file, so).ret, 0);
  ASSERT_EQ(set_flabel(c, dir, flabel_rec(2, 1, 3, 4)).ret, 0);
  // The hard link names the same inode, so the same label, opaque bytes too.
  auto back = record_at<kv::FileLabelRecord>(get_flabel(c, link));
  EXPECT_EQ(kv::flabel_from_record(back), 0xC101);
  EXPECT_EQ(std::memcmp(&back, &so, sizeof(so)), 0);

  // Op 59 counts labels. arg[2] = 1 counts files and arg[2] = 2 directories, one of each here, and
  // 3 is refused.
  EXPECT_EQ(c.call(59, {0, 0, 1, 0}).ret, 1);
  EXPECT_EQ(c.call(59, {0, 0, 2, 0}).ret, 1);
  EXPECT_ERR(c.call(59, {0, 0, 3, 0}), EINVAL);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Op 60 lists files, op 61 directories.
  Reply files = c.call(60, {0, 0, 10, 0});
  ASSERT_EQ(files.ret, 1);
  auto e = record_at<kv::MlsLabelEntry>(files);
  // The dump encodes dev as major << 20 | minor. For example, major 8 and minor 1 give 0x800001.
  EXPECT_EQ(e.dev, (static_cast<uint64_t>(major(st.st_dev)) << 20) | minor(st.st_dev));
  EXPECT_EQ(e.ino, st.st_ino);
  EXPECT_EQ(e.label, 0xC101u);
  Reply dirs = c.call(61, {0, 0, 10, 0});
  ASSERT_EQ(dirs.ret, 1);
  EXPECT_EQ(record_at<kv::MlsLabelEntry>(dirs).label, static_cast<uint32_t>(kv::flabel_pack(2, 1, 3, 4)));

  // An all-zero record clears the label.
  ASSERT_EQ(set_flabel(c, link, kv::FileLabelRecord{}).ret, 0);
  EXPECT_EQ(c.call(59, {0, 0, 1, 0}).ret, 0);

  EXPECT_ERR(get_flabel(c, fx.base() + "/missing"), ENOENT);
  EXPECT_ERR(set_flabel(c, fx.base() + "/missing", so), ENOENT);
  // Type 4, flag 2 and level 8 are each refused with EINVAL; the rest of each record is zero.
  EXPECT_ERR(set_flabel(c, file, flabel_rec(4, 0, 0, 0)), EINVAL);
  EXPECT_ERR(set_flabel(c, file, flabel_rec(0, 2, 0, 0)), EINVAL);
  EXPECT_ERR(set_flabel(c, file, flabel_rec(0, 0, 8, 0)), EINVAL);
  EXPECT_ERR(c.call(22, {0, 0, 28, 0}, {}), EFAULT);
}

// Two files on two devices with one inode number: a label is the labelled
// file's alone, and each keeps its own in the dump.
TEST(KmodCoreLabels, FileLabelsAreKeyedByDeviceAndInode) {
  FixtureRoot fx;
  const kv::test::SameInodeOnTwoDevices files(fx.base(), "f");
  // Building the two devices needs a private mount namespace, so the test is skipped where that
  // cannot be made.
  if (!files.ok()) GTEST_SKIP() << "needs two tmpfs in a private mount namespace: " << files.why();
  Core c;
  ASSERT_EQ(set_flabel(c, files.first(), flabel_rec(3, 0, 1, 1)).ret, 0);
  EXPECT_EQ(kv::flabel_from_record(record_at<kv::FileLabelRecord>(get_flabel(c, files.second()))), 0)
      << "the other device's file took the label";
  ASSERT_EQ(set_flabel(c, files.second(), flabel_rec(1, 0, 2, 3)).ret, 0);
  EXPECT_EQ(kv::flabel_from_record(record_at<kv::FileLabelRecord>(get_flabel(c, files.first()))), 0xC101);
  EXPECT_EQ(kv::flabel_from_record(record_at<kv::FileLabelRecord>(get_flabel(c, files.second()))),
            kv::flabel_pack(1, 0, 2, 3));
  // The dump holds one entry per labelled file, 2 here. Entries are gathered by dev so the check
  // does not depend on their order.
  Reply dump = c.call(60, {0, 0, 10, 0});
  ASSERT_EQ(dump.ret, 2);
  std::map<uint64_t, uint32_t> by_dev;
  for (size_t i = 0; i < 2; ++i) {
    const auto e = record_at<kv::MlsLabelEntry>(dump, i * sizeof(kv::MlsLabelEntry));
    by_dev[e.dev] = e.label;
  }
  struct stat a {}, b {};
  ASSERT_EQ(::stat(files.first().c_str(), &a), 0);
  ASSERT_EQ(::stat(files.second().c_str(), &b), 0);
  const auto dev = [](const struct stat& st) { return (static_cast<uint64_t>(major(st.st_dev)) << 20) | minor(st.st_dev); };
  EXPECT_EQ(by_dev, (std::map<uint64_t, uint32_t>{{dev(a), 0xC101u}, {dev(b), static_cast<uint32_t>(kv::flabel_pack(1, 0, 2, 3))}}));
}

TEST(KmodCoreLabels, RelativePathsResolveFromTheCallersDirectory) {
  FixtureRoot fx;
  Core c;
  kv::test::write_file(fx.base() + "/rel", "x");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
  // "rel" resolves from the caller's working directory at the moment of the call. The old
  // directory is restored before the result is asserted, so a failure cannot leave the process in
  // the fixture directory.
  ASSERT_EQ(::chdir(fx.base().c_str()), 0);
  Reply set = set_flabel(c, "rel", flabel_rec(1, 0, 2, 3));
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_EQ(set.ret, 0);
  EXPECT_EQ(kv::flabel_from_record(record_at<kv::FileLabelRecord>(get_flabel(c, fx.base() + "/rel"))),
            kv::flabel_pack(1, 0, 2, 3));
}

// ---- capacities and errno answers of the lists ------------------------------

TEST(KmodCoreCapacity, KillListHolds1024) {
  Core c;
  kv::KillAclEntry e{};
  // Op 44 adds one kill entry. 1024 distinct paths fit, and the 1025th is refused with EOVERFLOW.
  for (int i = 0; i < 1024; ++i) {
    set_text(e.path, "/bin/p" + std::to_string(i));
    ASSERT_EQ(c.call(44, {}, bytes_of(e)).ret, 0) << i;
  }
  set_text(e.path, "/bin/p1024");
  EXPECT_ERR(c.call(44, {}, bytes_of(e)), EOVERFLOW);
  // A duplicate gets EEXIST even while the list is full, not EOVERFLOW.
  set_text(e.path, "/bin/p7");
  EXPECT_ERR(c.call(44, {}, bytes_of(e)), EEXIST);
  // Op 47 counts the kill list and op 49 empties it.
  EXPECT_EQ(c.call(47).ret, 1024);
  EXPECT_EQ(c.call(49).ret, 0);
  EXPECT_EQ(c.call(47).ret, 0);
}

TEST(KmodCoreCapacity, SetuidListHolds1024ExistingPrograms) {
  FixtureRoot fx;
  Core c;
  kv::SetuidAclEntry e{};
  e.permit = 1;
  // Op 50 needs the program to exist, so each pass writes its file first. Pass 1024 is the 1025th
  // entry and overflows.
  for (int i = 0; i <= 1024; ++i) {
    std::string p = fx.base() + "/prog" + std::to_string(i);
    kv::test::write_file(p, "");
    set_text(e.path, p);
    Reply r = c.call(50, {}, bytes_of(e));
    if (i < 1024) {
      ASSERT_EQ(r.ret, 0) << i;
    } else {
      EXPECT_EQ(r.ret, -1);
      EXPECT_EQ(r.err, EOVERFLOW);
    }
  }
  EXPECT_EQ(c.call(53).ret, 1024);
}

TEST(KmodCoreCapacity, FileAclsHold4096) {
  FixtureRoot fx;
  Core c;
  kv::FileAclEntry h{};
  h.rule_count = 1;
  kv::FileAclRule rule{};
  rule.perms = 7;
  // Op 29's input is a header followed by rule_count rules. Pass 4096 is the 4097th ACL and
  // overflows, and op 32 counts them.
  for (int i = 0; i <= 4096; ++i) {
    // Patterns: the module needs only their directory to exist.
    set_text(h.path, fx.base() + "/*" + std::to_string(i));
    auto in = bytes_of(h);
    append(in, rule);
    Reply r = c.call(29, {}, in);
    if (i < 4096) {
      ASSERT_EQ(r.ret, 0) << i;
    } else {
      EXPECT_EQ(r.ret, -1);
      EXPECT_EQ(r.err, EOVERFLOW);
    }
  }
  EXPECT_EQ(c.call(32).ret, 4096);
}

TEST(KmodCoreCapacity, FileGroupIdsRunOutAfter512) {
  Core c;
  kv::FileGroupEntry g{};
  // Op 37 with id 0 (the header is zeroed) adds a group and returns the id it assigned. Ids 1 to
  // 512 fill up and the 513th add overflows.
  for (int i = 1; i <= 513; ++i) {
    set_text(g.name, "g" + std::to_string(i));
    Reply r = c.call(37, {}, bytes_of(g));
    if (i <= 512) {
      ASSERT_EQ(r.ret, i);  // the module assigns the lowest free id
    } else {
      EXPECT_EQ(r.ret, -1);
      EXPECT_EQ(r.err, EOVERFLOW);
    }
  }
  // Op 38 deletes group 50 by the id in arg[2]. The next add reuses 50 because it is the lowest
  // free id.
  EXPECT_EQ(c.call(38, {0, 0, 50, 0}).ret, 0);
  set_text(g.name, "again");
  EXPECT_EQ(c.call(37, {}, bytes_of(g)).ret, 50);
}

TEST(KmodCoreCapacity, WholeListLoadsHaveTheirCapacities) {
  struct Case {
    int op;
    size_t size;
    int cap;
    bool errno_answer;
  } cases[] = {
      {26, sizeof(kv::RestrictedCommandEntry), 50, true},
      {28, sizeof(kv::SuListEntry), 20, true},
      {63, sizeof(kv::AllowedCommandEntry), 50, false},
      {21, sizeof(kv::MlsCategoryEntry), 127, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.op);
    // A fresh core for each case, so one load cannot leave records that affect the next.
    Core c;
    for (int n : {k.cap, k.cap + 1}) {
      // Records are all zero except categories, and n goes in arg[2]. Loading exactly cap
      // succeeds, and cap + 1 overflows.
      std::vector<std::byte> in(k.size * static_cast<size_t>(n));
      if (k.op == 21)  // categories need distinct ids 1..127
        for (int i = 0; i < n; ++i) {
          int32_t cid = i + 1;
          // The id is written into each record's first 4 bytes, which are where the category id
          // sits for this load.
          std::memcpy(in.data() + static_cast<size_t>(i) * k.size, &cid, 4);
        }
      Reply r = c.call(k.op, {0, 0, n, 0}, in);
      if (n == k.cap) {
        EXPECT_EQ(r.ret, 0);
      } else if (k.errno_answer) {
        EXPECT_EQ(r.ret, EOVERFLOW);  // answered with the errno itself
        EXPECT_EQ(r.err, EOVERFLOW);
      } else {
        EXPECT_ERR(r, EOVERFLOW);
      }
    }
  }
}

TEST(KmodCoreCapacity, ErrnoAnswersTheCallersRelyOn) {
  FixtureRoot fx;
  Core c;
  std::string prog = fx.base() + "/prog";
  kv::test::write_file(prog, "");

  kv::SetuidAclEntry su{};
  su.permit = 0;
  set_text(su.path, prog);
  // One setuid entry, one file ACL, one service set (id 500) and one role (id 1) are put in first,
  // so the later duplicate and unknown-entry cases have something to collide with or miss.
  ASSERT_EQ(c.call(50, {}, bytes_of(su)).ret, 0);
  kv::SetuidAclEntry su_missing = su;
  set_text(su_missing.path, fx.base() + "/no-such-program");
  kv::SetuidAclEntry su_bad = su;
  su_bad.permit = 2;

  kv::KillAclEntry kill{};
  set_text(kill.path, "sshd");

  kv::FileAclEntry facl{};
  set_text(facl.path, fx.base() + "/none");
  facl.rule_count = 1;
  auto facl_in = bytes_of(facl);
  append(facl_in, kv::FileAclRule{});
  kv::FileAclEntry facl_ok = facl;
  set_text(facl_ok.path, prog);
  auto facl_ok_in = bytes_of(facl_ok);
  append(facl_ok_in, kv::FileAclRule{});
  ASSERT_EQ(c.call(29, {}, facl_ok_in).ret, 0);

  kv::FileGroupEntry fg{};
  set_text(fg.name, "web");
  fg.member_count = 1;
  kv::FileGroupMember member{};
  set_text(member.path, fx.base() + "/absent");
  auto fg_in = bytes_of(fg);
  append(fg_in, member);
  // A nonzero id asks op 37 to replace group 9, which does not exist. member_count is 0, so the
  // refusal comes from the id and not from a missing member.
  kv::FileGroupEntry fg_id9 = fg;
  fg_id9.id = 9;
  fg_id9.member_count = 0;

  kv::ServiceRuleSet set{};
  set.count = 1;
  set.id = 500;
  auto set_in = bytes_of(set);
  append(set_in, kv::ServiceRuleEntry{});
  ASSERT_EQ(c.call(69, {}, set_in).ret, 0);

  kv::UserRoleEntry role{};
  set_text(role.name, "ops");
  role.id = 1;
  ASSERT_EQ(c.call(91, {0, 0, 1, 0}, bytes_of(role)).ret, 0);
  kv::UserRoleEntry other = role;
  set_text(other.name, "other");
  other.id = 2;

  kv::PathRecord pr{};
  set_text(pr.path, "/not/pending");

  struct Case {
    const char* what;
    int op;
    std::array<int32_t, 4> args;
    std::vector<std::byte> in;
    int err;
  } cases[] = {
      {"duplicate setuid program", 50, {}, bytes_of(su), EEXIST},
      {"missing setuid program", 50, {}, bytes_of(su_missing), ENOENT},
      {"setuid permit not 0 or 1", 50, {}, bytes_of(su_bad), EINVAL},
      {"modify unlisted setuid", 51, {}, bytes_of(su_missing), ENOENT},
      {"delete unlisted setuid", 52, {}, bytes_of(su_missing), ENOENT},
      {"modify unlisted kill", 45, {}, bytes_of(kill), ENOENT},
      {"delete unlisted kill", 46, {}, bytes_of(kill), ENOENT},
      {"file ACL on a missing file", 29, {}, facl_in, ENOENT},
      {"duplicate file ACL", 29, {}, facl_ok_in, EEXIST},
      {"modify unknown file ACL", 30, {}, facl_in, ENOENT},
      {"delete unknown file ACL", 31, {}, facl_in, ENOENT},
      {"header of unknown file ACL", 34, {}, facl_in, ENOENT},
      {"rules of unknown file ACL", 35, {}, facl_in, ENOENT},
      {"file group with a missing member", 37, {}, fg_in, ENOENT},
      {"replace unknown file group", 37, {}, bytes_of(fg_id9), ENOENT},
      {"delete unknown file group", 38, {0, 0, 9, 0}, {}, ENOENT},
      {"header of unknown file group", 41, {}, bytes_of(fg_id9), ENOENT},
      {"members of unknown file group", 42, {}, bytes_of(fg_id9), ENOENT},
      {"missing category", 19, {0, 0, 77, 0}, {}, ENOENT},
      {"missing security user", 15, {0, 0, 1234, 0}, {}, ESRCH},
      {"apply a path not pending", 58, {}, bytes_of(pr), ENOENT},
      {"duplicate service set", 69, {}, set_in, EEXIST},
      {"entries of unknown group set", 68, {0, 500, 5, 0}, {}, ENOENT},
      {"remove unknown default set", 85, {}, bytes_of(set), ENOENT},
      {"delete unknown user set by id", 65, {0, 0, 501, 0}, {}, ENOENT},
      {"duplicate role name", 91, {0, 0, 1, 0}, bytes_of(role), EEXIST},
      {"delete unknown role", 92, {0, 0, 1, 0}, bytes_of(other), ENOENT},
      {"modify unknown role", 93, {0, 0, 1, 0}, bytes_of(other), ENOENT},
  };
  // Every case is refused with its errno and no output.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_ERR(c.call(k.op, k.args, k.in), k.err);
  }
  // None of the refusals changed a table.
  EXPECT_EQ(c.call(53).ret, 1);
  EXPECT_EQ(c.call(32).ret, 1);
  EXPECT_EQ(c.call(39).ret, 0);
  EXPECT_EQ(c.call(75).ret, 1);
  EXPECT_EQ(c.call(89).ret, 1);
}

// ---- lists never write more than the caller can take ----------------------

TEST(KmodCoreLists, AnswersStayWithinNAndOutCap) {
  Core c;
  std::vector<kv::MlsUserEntry> users(10);
  for (int i = 0; i < 10; ++i) users[static_cast<size_t>(i)].uid = 1000 + i;
  // Op 17 loads 10 MLS users with n in arg[2], and op 14 counts them.
  ASSERT_EQ(c.call(17, {0, 0, 10, 0}, bytes_of(users)).ret, 0);
  EXPECT_EQ(c.call(14).ret, 10);

  // Op 16 lists at most n records, even when more are held.
  Reply r = c.call(16, {0, 0, 4, 0});
  EXPECT_EQ(r.ret, 4);
  EXPECT_EQ(r.out.size(), 4 * sizeof(kv::MlsUserEntry));
  // The room fits two records plus 5 bytes. Only whole records come back, so the answer is 2, and
  // the second one is uid 1001.
  r = c.call(16, {0, 0, 10, 0}, {}, 2 * sizeof(kv::MlsUserEntry) + 5);
  EXPECT_EQ(r.ret, 2);
  EXPECT_EQ(record_at<kv::MlsUserEntry>(r, sizeof(kv::MlsUserEntry)).uid, 1001);
  // A negative n in a list, and n of 0 in a load, are both EINVAL. A load naming 11 records with
  // only 10 supplied is EFAULT.
  EXPECT_ERR(c.call(16, {0, 0, -1, 0}), EINVAL);
  EXPECT_ERR(c.call(17, {0, 0, 0, 0}), EINVAL);
  EXPECT_ERR(c.call(17, {0, 0, 11, 0}, bytes_of(users)), EFAULT);  // fewer records than n came in

  // Op 15 looks up the uid given in arg[2], and the room is exactly one record.
  r = c.call(15, {0, 0, 1003, 0}, {}, sizeof(kv::MlsUserEntry));
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(record_at<kv::MlsUserEntry>(r).uid, 1003);

  // Op 62 names no count: out_cap decides.
  std::vector<kv::AllowedCommandEntry> cmds(10);
  // Op 62 fits as many whole records as out_cap allows: room for 3 gives 3, and room for 50 gives
  // all 10.
  ASSERT_EQ(c.call(63, {0, 0, 10, 0}, bytes_of(cmds)).ret, 0);
  r = c.call(62, {}, {}, 3 * sizeof(kv::AllowedCommandEntry));
  EXPECT_EQ(r.ret, 3);
  r = c.call(62, {}, {}, 50 * sizeof(kv::AllowedCommandEntry));
  EXPECT_EQ(r.ret, 10);
}

TEST(KmodCoreLists, RulesAndMembersComeWithTheTrueHeader) {
  FixtureRoot fx;
  Core c;
  kv::FileAclEntry h{};
  set_text(h.path, fx.base());
  h.rule_count = 3;
  h.mode = 2;
  std::vector<kv::FileAclRule> rules(3);
  for (int i = 0; i < 3; ++i) rules[static_cast<size_t>(i)].id = 10 + i;
  auto in = bytes_of(h);
  for (const auto& r : rules) append(in, r);
  // One ACL is stored with 3 rules, ids 10 to 12.
  ASSERT_EQ(c.call(29, {}, in).ret, 0);

  // The caller's header names room for 2: the true count comes back, and
  // no more than 2 rules.
  kv::FileAclEntry ask = h;
  ask.rule_count = 2;
  // Op 35 takes the caller's header and answers with the stored header, true rule_count included,
  // followed by at most the number of rules the caller asked for.
  Reply r = c.call(35, {}, bytes_of(ask));
  ASSERT_EQ(r.ret, 0);
  EXPECT_EQ(record_at<kv::FileAclEntry>(r).rule_count, 3);
  EXPECT_EQ(r.out.size(), sizeof(kv::FileAclEntry) + 2 * sizeof(kv::FileAclRule));
  ask.rule_count = 32;
  // Asking for 32 returns only the 3 rules that exist, and the last of them carries id 12.
  r = c.call(35, {}, bytes_of(ask));
  EXPECT_EQ(r.out.size(), sizeof(kv::FileAclEntry) + 3 * sizeof(kv::FileAclRule));
  EXPECT_EQ(record_at<kv::FileAclRule>(r, sizeof(kv::FileAclEntry) + 2 * sizeof(kv::FileAclRule)).id, 12);

  kv::FileGroupEntry g{};
  set_text(g.name, "docs");
  g.rule_count = 1;
  g.member_count = 2;
  kv::FileGroupMember m1{}, m2{};
  set_text(m1.path, fx.base());
  set_text(m2.path, fx.base() + "/*.txt");
  auto gin = bytes_of(g);
  append(gin, kv::FileAclRule{});
  append(gin, m1);
  append(gin, m2);
  // The group input is the header, then rule_count rules, then member_count members, in that
  // order. As the first group it gets id 1.
  Reply set = c.call(37, {}, gin);
  ASSERT_EQ(set.ret, 1);
  kv::FileGroupEntry gask{};
  gask.id = 1;
  gask.rule_count = 1;
  gask.member_count = 1;
  // Op 42 asks for 1 rule and 1 member. The answer carries the true member_count of 2 but only the
  // asked-for records.
  r = c.call(42, {}, bytes_of(gask));
  ASSERT_EQ(r.ret, 0);
  auto held = record_at<kv::FileGroupEntry>(r);
  EXPECT_EQ(held.member_count, 2);
  EXPECT_EQ(r.out.size(), sizeof(kv::FileGroupEntry) + sizeof(kv::FileAclRule) + sizeof(kv::FileGroupMember));
  // A caller whose room is smaller than the header gets nothing.
  EXPECT_ERR(c.call(42, {}, bytes_of(gask), sizeof(kv::FileGroupEntry) - 1), EFAULT);
}

TEST(KmodCoreLists, ServiceSetsPerTypeAndEntries) {
  Core c;
  kv::ServiceRuleSet s{};
  s.count = 2;
  s.id = 0;
  set_text(s.name, "DFLT");
  std::vector<kv::ServiceRuleEntry> es(2);
  set_text(es[1].name, "telnet");
  auto in = bytes_of(s);
  for (const auto& e : es) append(in, e);
  // Op 84 adds a default service set with its entries, op 87 counts default sets, and op 75 counts
  // user sets, which stay at 0.
  ASSERT_EQ(c.call(84, {}, in).ret, 0);
  EXPECT_EQ(c.call(87).ret, 1);
  EXPECT_EQ(c.call(75).ret, 0);  // the user sets are another table
  // Op 83 lists the entries of the default set, up to n; the second entry is the named one.
  Reply r = c.call(83, {0, 0, 5, 0});
  EXPECT_EQ(r.ret, 2);
  EXPECT_STREQ(record_at<kv::ServiceRuleEntry>(r, sizeof(kv::ServiceRuleEntry)).name, "telnet");
  // Op 88 lists the sets themselves, each with its entry count.
  r = c.call(88, {0, 0, 5, 0});
  EXPECT_EQ(r.ret, 1);
  EXPECT_EQ(record_at<kv::ServiceRuleSet>(r).count, 2);
  // Ops 65/66/82 delete by id.
  EXPECT_EQ(c.call(82, {0, 0, 0, 0}).ret, 0);
  EXPECT_EQ(c.call(87).ret, 0);
  s.count = 0;
  // A set with no entries is refused.
  EXPECT_ERR(c.call(84, {}, bytes_of(s)), EINVAL);
}

TEST(KmodCoreLists, RolesAddAllOrNothing) {
  Core c;
  std::vector<kv::UserRoleEntry> roles(2);
  set_text(roles[0].name, "a");
  roles[0].id = 1;
  set_text(roles[1].name, "a");
  roles[1].id = 2;
  // Two roles with the same name in one load are refused together, and the count of 0 shows
  // neither was added.
  EXPECT_ERR(c.call(91, {0, 0, 2, 0}, bytes_of(roles)), EEXIST);
  EXPECT_EQ(c.call(89).ret, 0);
  set_text(roles[1].name, "b");
  ASSERT_EQ(c.call(91, {0, 0, 2, 0}, bytes_of(roles)).ret, 0);
  // Modify (op 93) refuses a uid_count of 9. With 1 uid it succeeds, and op 90's list shows the
  // new uid in the second role.
  roles[1].uid_count = 9;
  EXPECT_ERR(c.call(93, {0, 0, 1, 0}, bytes_of(roles[1])), EINVAL);
  roles[1].uid_count = 1;
  roles[1].uids[0] = 500;
  EXPECT_EQ(c.call(93, {0, 0, 1, 0}, bytes_of(roles[1])).ret, 0);
  EXPECT_EQ(record_at<kv::UserRoleEntry>(c.call(90, {0, 0, 2, 0}), sizeof(kv::UserRoleEntry)).uids[0], 500);
  // Op 92 with no record succeeds but deletes nothing. With a record it deletes that role, leaving
  // 1.
  EXPECT_EQ(c.call(92, {0, 0, 0, 0}).ret, 0);  // no record, nothing deleted
  EXPECT_EQ(c.call(92, {0, 0, 1, 0}, bytes_of(roles[0])).ret, 0);
  EXPECT_EQ(c.call(89).ret, 1);
}

// ---- kernel log and pending paths ------------------------------------------

TEST(KmodCoreQueues, KernelLogIsHandedOutInOrderUpToN) {
  Core c;
  std::vector<kv::KernelLogRecord> recs(5);
  for (int i = 0; i < 5; ++i) recs[static_cast<size_t>(i)].event_code = 0x2000401 + i;
  // The control request returns how many records it queued. Op 24 then hands them out oldest
  // first, up to n.
  ASSERT_EQ(c.call(kv::kKmodCtlQueueKlog, {}, bytes_of(recs)).ret, 5);
  Reply r = c.call(24, {0, 0, 3, 0});
  ASSERT_EQ(r.ret, 3);
  EXPECT_EQ(record_at<kv::KernelLogRecord>(r, 2 * sizeof(kv::KernelLogRecord)).event_code, 0x2000403);
  // The second read gets the remaining 2, starting with the fourth record, and a third read gets
  // none.
  r = c.call(24, {0, 0, 100, 0});
  ASSERT_EQ(r.ret, 2);
  EXPECT_EQ(record_at<kv::KernelLogRecord>(r).event_code, 0x2000404);
  EXPECT_EQ(c.call(24, {0, 0, 100, 0}).ret, 0);
  // The core does not take 1000 bytes as a log queue.
  EXPECT_ERR(c.call(kv::kKmodCtlQueueKlog, {}, std::vector<std::byte>(1000)), EINVAL);
}

TEST(KmodCoreQueues, PendingPathIsAppliedOnceItsPathExists) {
  FixtureRoot fx;
  Core c;
  std::string dir = fx.base() + "/new";
  std::vector<kv::PathRecord> recs(2);
  set_text(recs[0].path, dir + "/*");
  set_text(recs[1].path, fx.base() + "/later");
  // Two paths are queued by a control request. Op 56 counts them and op 57 lists them.
  ASSERT_EQ(c.call(kv::kKmodCtlQueuePath, {}, bytes_of(recs)).ret, 2);
  EXPECT_EQ(c.call(56).ret, 2);
  EXPECT_EQ(c.call(57, {0, 0, 10, 0}).ret, 2);

  // Op 58 applies a queued path only once it exists. For a pattern, only its directory has to
  // exist.
  EXPECT_ERR(c.call(58, {}, bytes_of(recs[0])), ENOENT);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(c.call(58, {}, bytes_of(recs[0])).ret, 0);  // the directory is enough for a pattern
  // An applied path leaves the queue, so applying it again is ENOENT.
  EXPECT_EQ(c.call(56).ret, 1);
  EXPECT_ERR(c.call(58, {}, bytes_of(recs[0])), ENOENT);
}

// ---- control requests ------------------------------------------------------

TEST(KmodCoreControl, FailNextFailsOnceAndCountsEveryCall) {
  Core c;
  // The control request arms the op in arg[0] to fail once, with the errno in arg[1].
  ASSERT_EQ(c.call(kv::kKmodCtlFailNext, {1, EIO}).ret, 0);
  EXPECT_ERR(c.call(1), EIO);
  EXPECT_EQ(c.call(1).ret, 0);
  // Both the failed and the successful call are counted, and the control request reports the same
  // number.
  EXPECT_EQ(c.core.call_count(1), 2u);
  EXPECT_EQ(c.call(kv::kKmodCtlCount, {1}).ret, 2);

  // Op 26 answers a refusal with the errno itself.
  ASSERT_EQ(c.call(kv::kKmodCtlFailNext, {26, 5}).ret, 0);
  Reply r = c.call(26, {0, 0, 0, 0});
  EXPECT_EQ(r.ret, 5);
  EXPECT_EQ(r.err, 5);
  EXPECT_EQ(c.call(26, {0, 0, 0, 0}).ret, 0);

  // A refused non-root call does not use up the failure.
  ASSERT_EQ(c.call(kv::kKmodCtlFailNext, {14, EIO}).ret, 0);
  // The non-root caller is refused with EPERM before the armed failure is reached, so the failure
  // is still there for the next root call.
  EXPECT_ERR(c.call(14, {}, {}, 0, 1000), EPERM);
  EXPECT_ERR(c.call(14), EIO);

  // Op 128 and errno 0 are both refused for arming.
  EXPECT_ERR(c.call(kv::kKmodCtlFailNext, {128, 5}), EINVAL);
  EXPECT_ERR(c.call(kv::kKmodCtlFailNext, {1, 0}), EINVAL);
}

TEST(KmodCoreControl, StateVersionResetAndDump) {
  Core c;
  EXPECT_EQ(c.call(kv::kKmodCtlSetState, {kv::kModSuspended}).ret, 0);
  EXPECT_EQ(modinfo(c).state, kv::kModSuspended);
  // The version is NUL-terminated text. A 16-character string is refused.
  EXPECT_EQ(c.call(kv::kKmodCtlSetVersion, {}, text_bytes("3.0.7")).ret, 0);
  EXPECT_STREQ(modinfo(c).version, "3.0.7");
  EXPECT_ERR(c.call(kv::kKmodCtlSetVersion, {}, text_bytes("1234567890123456")), EINVAL);
  EXPECT_EQ(c.call(kv::kKmodCtlSetMode, {kv::kModeEnable}).ret, 0);
  EXPECT_ERR(c.call(kv::kKmodCtlSetMode, {7}), EINVAL);

  kv::KillAclEntry k{};
  // The path ends in a newline so the dump can show how control characters are printed.
  set_text(k.path, "/usr/sbin/sshd\n");
  ASSERT_EQ(c.call(44, {}, bytes_of(k)).ret, 0);
  Reply d = c.call(kv::kKmodCtlDump);
  std::string text(reinterpret_cast<const char*>(d.out.data()), d.out.size());
  EXPECT_NE(text.find("[kill list] 1"), std::string::npos);
  EXPECT_NE(text.find("/usr/sbin/sshd? permit 0"), std::string::npos);  // control characters shown as '?'
  EXPECT_NE(text.find("state 8 (suspended)"), std::string::npos);
  // The dump is cut at out_cap.
  EXPECT_EQ(c.call(kv::kKmodCtlDump, {}, {}, 10).out.size(), 10u);

  // A reset brings back the stopped state and the default version, and empties the kill list.
  EXPECT_EQ(c.call(kv::kKmodCtlReset).ret, 0);
  kv::ModuleInfo mi = modinfo(c);
  EXPECT_EQ(mi.state, kv::kModStopped);
  EXPECT_STREQ(mi.version, "3.0.6");
  EXPECT_EQ(c.call(47).ret, 0);
}

namespace {

// Reads the "[call sequence]" section of the dump. Each following line that starts with two spaces
// holds one op, and the section ends at the first line without them. "[call sequence]\n  47\n
// 1\n" gives {47, 1}. When the section is missing the result is {-1}, so comparisons fail visibly.
std::vector<int> dumped_sequence(Core& c) {
  Reply d = c.call(kv::kKmodCtlDump);
  std::string text(reinterpret_cast<const char*>(d.out.data()), d.out.size());
  std::vector<int> ops;
  size_t at = text.find("[call sequence]");
  if (at == std::string::npos) return {-1};
  at = text.find('\n', at);
  // at + 1 < size keeps compare off a newline at the very end of the text. substr(at + 3) skips
  // the newline and the two spaces.
  while (at != std::string::npos && at + 1 < text.size() && text.compare(at + 1, 2, "  ") == 0) {
    ops.push_back(std::stoi(text.substr(at + 3)));
    at = text.find('\n', at + 1);
  }
  return ops;
}

}  // namespace

TEST(KmodCoreControl, DumpListsModuleCallsInTheirOrder) {
  Core c;
  c.call(47);
  c.call(1);
  // Control requests are left out of the sequence, but ops that nobody answers and calls that
  // failed are kept.
  c.call(kv::kKmodCtlStatus);       // control requests are not module calls
  c.call(200);                      // an op nobody answers still came in
  ASSERT_EQ(c.call(kv::kKmodCtlFailNext, {53, EIO}).ret, 0);
  c.call(53);                       // a failed call too
  EXPECT_EQ(dumped_sequence(c), (std::vector<int>{47, 1, 200, 53}));
  // The reset empties the sequence, so the next calls start it from nothing.
  EXPECT_EQ(c.call(kv::kKmodCtlReset).ret, 0);
  EXPECT_EQ(dumped_sequence(c), std::vector<int>{});

  // This makes cap + 3 calls with ops i % 50. The first three, ops 0, 1 and 2, are pushed out, so
  // the oldest kept is 3. The newest is the call with i = cap + 2.
  for (size_t i = 0; i < kv::kmod::kCallSequenceCap + 3; ++i) c.call(static_cast<int32_t>(i % 50));
  std::vector<int> seq = dumped_sequence(c);
  ASSERT_EQ(seq.size(), kv::kmod::kCallSequenceCap);  // only the most recent are kept
  EXPECT_EQ(seq.front(), 3);
  EXPECT_EQ(seq.back(), static_cast<int>((kv::kmod::kCallSequenceCap + 2) % 50));
}
