// The file label tools as programs: labels set through a tree (hidden
// entries and links skipped), the option refusals, and flabelget's rows with
// outside names made safe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "kv/label.h"
#include "kv/seams.h"
#include "proc_wait.h"
#include "tool_launcher.h"
#include "user_swap.h"

namespace kv::test {
namespace {

class FlabelTools : public ::testing::Test {
 protected:
  FlabelTools() : dir_(env_.fx.base() + "/tree") {
    ::mkdir(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/sub").c_str(), 0755);
    write_file(dir_ + "/a", "hello", 0644);
    write_file(dir_ + "/.hidden", "", 0644);
    write_file(dir_ + "/sub/f", "", 0644);
    write_file(env_.fx.base() + "/outside", "", 0644);
    EXPECT_EQ(::symlink("../outside", (dir_ + "/link").c_str()), 0);
  }
  int level_of(const std::string& path) const {
    const int w = _sys_flabelget(path.c_str());
    return w < 0 ? -1 : (w >> 8) & 7;
  }
  // A chain of 150 directories under top with a file at its bottom, deeper
  // than the open-file limit run_few_files gives a tool. The bottom file.
  std::string make_deep_tree(const std::string& top) {
    std::string p = top;
    EXPECT_EQ(::mkdir(p.c_str(), 0755), 0);
    for (int i = 0; i < 150; ++i) {
      p += "/d";
      EXPECT_EQ(::mkdir(p.c_str(), 0755), 0);
    }
    write_file(p + "/bottom", "x", 0644);
    return p + "/bottom";
  }
  // The tool run with at most 100 open files.
  ToolResult run_few_files(const std::string& tool, const std::vector<std::string>& args) {
    rlimit old{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 100;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ToolResult r = env_.run(tool, args);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    return r;
  }

  ToolEnv env_;
  std::string dir_;
};

TEST_F(FlabelTools, TreeSkipsDotEntriesAndLinks) {
  auto r = env_.run("flabelset", {"-R", "-l", "2", dir_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Set security attribute of directory '" + dir_ + "' with role=MU,level=2, recursive is Y.\n");
  EXPECT_EQ(level_of(dir_), 2);
  EXPECT_EQ(level_of(dir_ + "/a"), 2);
  EXPECT_EQ(level_of(dir_ + "/sub/f"), 2);
  EXPECT_NE(level_of(dir_ + "/.hidden"), 2);
  EXPECT_NE(level_of(env_.fx.base() + "/outside"), 2) << "a link below the tree is not followed";
  EXPECT_EQ(env_.securelog_lines().size(), 1u);

  // A named link is handled through its target.
  r = env_.run("flabelset", {"-l", "3", dir_ + "/link"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(level_of(env_.fx.base() + "/outside"), 3);

  r = env_.run("flabelset", {"-R", "-r", dir_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Delete security attribute of directory '" + dir_ + "', recursive is Y.\n");
  EXPECT_EQ(level_of(dir_ + "/a"), 0);
}

// Run by the agent (-x, first or not), the tool changes the label and
// writes no SecureLog entry: the agent logs SET_FILES itself.
TEST_F(FlabelTools, AgentRunsWriteNoEntryOfTheirOwn) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-x", "-l", "2", dir_ + "/a"},
                                               std::vector<std::string>{"-x", "-r", dir_ + "/a"}}) {
    const auto r = env_.run("flabelset", ToolCall{.args = args, .in = ToolStdin::kNull, .parent_name = "kvad"});
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // At the console, -x later on still asks for no entry.
  const auto r = env_.run("flabelset", {"-l", "3", "-x", dir_ + "/a"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(level_of(dir_ + "/a"), 3);
  EXPECT_TRUE(env_.securelog_lines().empty());
}

// A tree that holds a user's directory (home, the user's, and s in it),
// and a directory out beside the tree with names s also has.
struct UserTree {
  explicit UserTree(const std::string& at)
      : top(at), home(at + "/home"), s(home + "/s"), moved(home + "/s.moved"), out(at + ".out") {
    for (const std::string& d : {top, home, s, s + "/sub", out, out + "/sub"}) EXPECT_EQ(::mkdir(d.c_str(), 0755), 0);
    for (const std::string& f : {top + "/a", home + "/stay", s + "/f", s + "/sub/g", out + "/f", out + "/sub/g",
                                 out + "/outsider"})
      write_file(f, "x", 0644);
    for (const std::string& p : {home, home + "/stay", s, s + "/f", s + "/sub", s + "/sub/g"})
      EXPECT_EQ(::lchown(p.c_str(), kWalkUser, kWalkUser), 0);
  }
  std::vector<std::string> outside() const { return {out, out + "/f", out + "/sub", out + "/sub/g", out + "/outsider"}; }
  // The user's s, by the name it has once the user moved it.
  std::vector<std::string> moved_tree() const { return {moved, moved + "/f", moved + "/sub", moved + "/sub/g"}; }
  // s swapped by its user for a link to out.
  bool swap() const { return user_swaps_for_link(kWalkUser, s, moved, out); }

  std::string top, home, s, moved, out;
};

// The tool run with its stop at stop; true once it stopped there, swap ran
// and it then ended (its exit status in *status, what it wrote in *output).
bool run_swapped_at(const ToolEnv& env, const std::string& tool, std::vector<std::string> args, const std::string& stop,
                    const std::function<bool()>& swap, int* status, std::string* output = nullptr) {
  const std::string out_file = env.fx.base() + "/stopped_tool.out";
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  const pid_t pid =
      env.start(tool, ToolCall{.args = std::move(args), .extra_env = {"KV_TEST_STOP_AT=" + stop}}, out);
  ::close(out);
  int st = 0;
  if (!child_within(pid, "the walk's stop", &st, WUNTRACED)) return false;
  if (!WIFSTOPPED(st)) {
    ADD_FAILURE() << "the walk did not stop at " << stop << ": " << read_file(out_file);
    return false;
  }
  const bool swapped = swap();
  ::kill(pid, SIGCONT);
  if (!child_within(pid, "the walk's end", &st)) return false;
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (output != nullptr) *output = read_file(out_file);
  EXPECT_TRUE(swapped) << "the user's swap";
  return swapped;
}

// The user swaps its directory for a link to a directory outside once the
// walk has examined it, below the named directory or as the named
// directory itself: nothing outside is labelled or cleared, and what the
// walk found (the user's directory, moved) is.
TEST_F(FlabelTools, AUserSwapDuringTheWalkNeverLeadsOutside) {
  ASSERT_TRUE(test_seams_built());
  struct Case {
    const char* what;
    bool clear;
    bool named;  // the named directory swapped, else one below it
  } cases[] = {
      {"SET, below", false, false}, {"CLR, below", true, false}, {"SET, named", false, true}, {"CLR, named", true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UserTree t(env_.fx.base() + "/walk" + std::to_string(n++));
    std::vector<std::string> reached = t.moved_tree();
    if (!c.named) reached.insert(reached.end(), {t.top, t.top + "/a", t.home, t.home + "/stay"});
    if (c.clear) {
      for (const std::string& p : {t.top, t.top + "/a", t.home, t.home + "/stay", t.s, t.s + "/f", t.s + "/sub",
                                   t.s + "/sub/g"})
        ASSERT_EQ(set_file_label(p.c_str(), 1, 3, 0), 0) << p;
      for (const std::string& p : t.outside()) ASSERT_EQ(set_file_label(p.c_str(), 1, 3, 0), 0) << p;
    }
    std::vector<std::string> args = c.clear ? std::vector<std::string>{"-R", "-r"} : std::vector<std::string>{"-R", "-l", "2"};
    args.push_back(c.named ? t.s : t.top);
    const std::string stop = "flabelset_examined:" + (c.named ? t.s : std::string("s"));
    int status = -1;
    ASSERT_TRUE(run_swapped_at(env_, "flabelset", args, stop, [&] { return t.swap(); }, &status));
    EXPECT_EQ(status, 0);
    for (const std::string& p : t.outside()) EXPECT_EQ(level_of(p), c.clear ? 3 : 0) << p << " is outside";
    for (const std::string& p : reached) EXPECT_EQ(level_of(p), c.clear ? 0 : 2) << p << " was found by the walk";
  }
}

// A tree whose names run past the longest path text is labelled whole:
// the walk goes by descriptors, so a user cannot keep a file of its tree
// from being labelled by burying it deep.
TEST_F(FlabelTools, ATreeDeeperThanAPathTextIsLabelledWhole) {
  const std::string top = env_.fx.base() + "/deep";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  const std::string name(250, 'd');
  // Each level's descriptor: the fixture's clean-up goes by path text, so
  // the test takes its tree down itself.
  std::vector<int> levels{::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  while ((levels.size() - 1) * (name.size() + 1) <= PATH_MAX && levels.back() >= 0) {
    if (::mkdirat(levels.back(), name.c_str(), 0755) != 0) break;
    levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const int file = ::openat(levels.back(), "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file >= 0) {
    const auto r = env_.run("flabelset", {"-R", "-l", "2", top});
    EXPECT_EQ(r.status, 0) << r.out;
    const int w = _sys_flabelget(held_file_path(file).c_str());
    EXPECT_EQ(w < 0 ? -1 : (w >> 8) & 7, 2) << "the deepest file";
    ::close(file);
    ::unlinkat(levels.back(), "bottom", 0);
  }
  EXPECT_GE(file, 0) << "the tree could not be made";
  for (std::size_t i = levels.size() - 1; i > 0; --i) {
    ::close(levels[i]);
    ::unlinkat(levels[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  ::close(levels[0]);
}

// The same for a listing (GET_FILES): the user's directory swapped once the
// listing has read the directory that holds it, or the named directory once
// it was examined: no row shows anything outside, and what stayed is listed.
TEST_F(FlabelTools, AUserSwapDuringAListingListsNothingOutside) {
  ASSERT_TRUE(test_seams_built());
  int n = 0;
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "the named directory" : "a directory below");
    const UserTree t(env_.fx.base() + "/list" + std::to_string(n++));
    const std::string stop = named ? "flabelget_examined:" + t.s : "flabelget_read:" + t.home;
    int status = -1;
    std::string out;
    ASSERT_TRUE(run_swapped_at(env_, "flabelget", {"-R", "-x", named ? t.s : t.top}, stop, [&] { return t.swap(); },
                               &status, &out));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("outsider"), std::string::npos) << out;
    if (!named) {
      EXPECT_NE(out.find("\nstay|"), std::string::npos) << out;
    }
  }
}

// A FIFO in the tree is labelled and listed; the walk never opens it for
// reading, so it never waits on a writer.
TEST_F(FlabelTools, AFifoInTheTreeIsLabelledAndListed) {
  ASSERT_EQ(::mkfifo((dir_ + "/sub/p").c_str(), 0666), 0);
  auto r = env_.run("flabelset", {"-R", "-l", "2", dir_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(level_of(dir_ + "/sub/p"), 2);
  r = env_.run("flabelget", {"-R", "-x", dir_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\np|p"), std::string::npos) << r.out;
}

// A walk that leaves part of its tree unlabelled says so: a label call the
// module refuses (the named directory's or an entry's), or a tree deeper
// than the open-file limit lets the walk hold, ends the tool with status 1,
// so the agent does not answer the tree as labelled; the rest is labelled.
TEST_F(FlabelTools, AWalkThatLeavesAnEntryUnlabelledFails) {
  ASSERT_TRUE(test_seams_built());
  constexpr int kSetLabelOp = 23;
  // The named directory's write refused.
  env_.kmod->fail_next(kSetLabelOp, EIO);
  auto r = env_.run("flabelset", {"-R", "-l", "2", dir_});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(level_of(dir_ + "/sub/f"), 2);

  // An entry's write refused, once the walk has examined it.
  int status = -1;
  ASSERT_TRUE(run_swapped_at(env_, "flabelset", {"-R", "-l", "3", dir_}, "flabelset_examined:a",
                             [&] { env_.kmod->fail_next(kSetLabelOp, EIO); return true; }, &status));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(level_of(dir_ + "/a"), 2) << "the refused entry keeps its label";
  EXPECT_EQ(level_of(dir_ + "/sub/f"), 3);

  // Deeper than the open-file limit.
  const std::string top = env_.fx.base() + "/deeplim";
  const std::string bottom = make_deep_tree(top);
  r = run_few_files("flabelset", {"-R", "-l", "2", top});
  if (level_of(bottom) != 2) {
    EXPECT_EQ(r.status, 1) << "the deepest file is not labelled: " << r.out;
  }
  EXPECT_EQ(level_of(top + "/d"), 2);
}

// The same for a listing: one deeper than the open-file limit lets the
// listing hold either lists the deepest file or fails, never ends as whole.
TEST_F(FlabelTools, AListingThatLeavesADirectoryOutFails) {
  const std::string top = env_.fx.base() + "/deeplist";
  make_deep_tree(top);
  const auto r = run_few_files("flabelget", {"-R", "-x", top});
  if (r.out.find("\nbottom|") == std::string::npos) {
    EXPECT_EQ(r.status, 1) << "the deepest file is not listed";
    // The line the agent takes as the listing's failure.
    EXPECT_NE(r.out.find("\nError: " + top + "/d/d/"), std::string::npos) << r.out.substr(r.out.size() - 300);
  }
  EXPECT_NE(r.out.find("\nd|"), std::string::npos) << r.out.substr(0, 300);
}

// The named directory, written with a trailing '/', swapped by its user for
// a link just before the tool examines it: a final link is not followed
// however the name is written, so neither a label walk nor a listing goes
// below the directory outside (the link itself is handled as a named link).
TEST_F(FlabelTools, ANamedDirectoryWithATrailingSlashSwappedForALinkIsNotWalked) {
  int n = 0;
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "CLR" : "SET");
    const UserTree t(env_.fx.base() + "/slash" + std::to_string(n++));
    const std::vector<std::string> below = {t.out + "/f", t.out + "/sub", t.out + "/sub/g", t.out + "/outsider"};
    for (const std::string& p : below) {
      if (clear) {
        ASSERT_EQ(set_file_label(p.c_str(), 1, 3, 0), 0) << p;
      }
    }
    ASSERT_TRUE(t.swap());
    const auto r = env_.run("flabelset", clear ? std::vector<std::string>{"-R", "-r", t.s + "/"}
                                               : std::vector<std::string>{"-R", "-l", "2", t.s + "/"});
    for (const std::string& p : below) EXPECT_EQ(level_of(p), clear ? 3 : 0) << p << " is below the outside directory";
    const auto g = env_.run("flabelget", {"-R", "-x", t.s + "/"});
    EXPECT_EQ(g.out.find("outsider"), std::string::npos) << g.out;
  }
}

const std::string kUsage =
    "  File security attribute management tool\n\n"
    "  Usage : flabelset [-R] -c CID -l LEVEL FILE\n"
    "          flabelset -r|-Rr FILE\n\n"
    "  -c CID\n     Security category ID.\n\n"
    "  FILE\n     File that will be set its security attribute.\n\n"
    "  -l LEVEL\n     Security level.\n\n"
    "  -r\n     Delete security attribute. If use this option, other options are ignored.\n\n"
    "  -R\n     Set subdirectories recursively.\n\n";

const std::string kHeader = "   MODE     LNK UID      GID      ROLE SL CID     SIZE LAST_MODIFY_TIME NAME \n";

int lines_of(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(FlabelTools, SetOptionsRefused) {
  // The module holds the categories once the tree was changed.
  ASSERT_EQ(env_.run("secgroupadd", {"-p", "1", "-n", "Sales"}).status, 0);
  const std::string a = dir_ + "/a";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-l", "8", a}, 1, "Error: Invalid Security Level - 8.\n"},
      {{"-l", "x", a}, 1, "Error: Invalid Security Level.\n"},
      {{"-c", "128", a}, 1, "Error: Invalid Security Category ID - 128.\n"},
      {{"-c", "77", a}, 1, "Error: Security Category ID '77' does not exist.\n"},
      {{"-e", "2", a}, 1, "Error: Invalid Encryption Folder Flag. 0 or 1\n"},
      {{"-r", "-l", "9", a}, 0, "Delete security attribute of file '" + a + "'.\n"},
      {{"-l", "3", a}, 0, "Set security attribute of file '" + a + "' with role=MU,level=3.\n"},
      {{"-c", "2", "-l", "4", a}, 0, "Set security attribute of file '" + a + "' with role=SA,cid=2,level=4.\n"},
      {{"-l", "1", dir_ + "/none"}, 1, dir_ + "/none: No such file or directory\n"},
      {{"-v"}, 0, "\n  flabelset v3.0.1\n\n"},
      {{"-R", "-R", "-l", "5", a}, 1, kUsage},
      {{"-l", "5"}, 1, kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = env_.run("flabelset", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(_sys_flabelget(a.c_str()) & 0x7f, 2);
  EXPECT_EQ((_sys_flabelget(a.c_str()) >> 8) & 7, 4) << "a refused -R -R changed the label";
  auto r = env_.run("flabelset", ToolCall{.args = {"-l", "1", a}, .in = ToolStdin::kOtherTty});
  EXPECT_EQ(r.out, "Error: No permission.\n");
  r = env_.run("flabelset", ToolCall{.args = {"-l", "1", a}, .argv0 = "fls"});
  EXPECT_EQ(r.out, "Error: fls is not an understood name.\n");
}

TEST_F(FlabelTools, AgentRowsAreExactAndSafe) {
  ASSERT_EQ(env_.run("flabelset", {"-l", "2", dir_ + "/a"}).status, 0);
  const std::string odd = "Error: x|y";
  write_file(dir_ + "/sub/" + odd, "", 0600);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/a").c_str(), &st), 0);
  auto r = env_.run("flabelget", ToolCall{.args = {"-x", dir_ + "/a"}, .in = ToolStdin::kNull, .parent_name = "kvad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, dir_ + "/a|-rw-r--r--+|1|root|root|MU|2|0|5|" + std::to_string(st.st_mtime) + "|" + dir_ + "/a\n");

  r = env_.run("flabelget", ToolCall{.args = {"-x", dir_ + "/sub"}, .in = ToolStdin::kNull, .parent_name = "kvad"});
  EXPECT_EQ(r.status, 0);
  // The agent would take a line starting "Error:" for the tool's error line.
  EXPECT_NE(r.out.find("\nError? x?y|-rw-------"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("x|y"), std::string::npos);
  EXPECT_EQ(r.out.find("\nError:"), std::string::npos);
  EXPECT_EQ(r.out.find("MODE"), std::string::npos) << "no header in rows";

  r = env_.run("flabelget", {dir_ + "/a", dir_ + "/sub"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\n   MODE     LNK UID      GID      ROLE SL CID     SIZE LAST_MODIFY_TIME NAME \n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n\n" + dir_ + "/sub:\n   MODE "), std::string::npos) << r.out;
}

TEST_F(FlabelTools, OwnerAndGroupNamesAreCutOnlyInTheTable) {
  env_.fx.add_group("longgroupname", 1700);
  env_.fx.add_account("longownername", 1700, 1700, "");
  const std::string a = dir_ + "/a";
  ASSERT_EQ(::chown(a.c_str(), 1700, 1700), 0);
  auto r = env_.run("flabelget", {a});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("-rw-r--r--    1 longowne longgrou  UX   0   0        5 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("longownername"), std::string::npos);
  r = env_.run("flabelget", ToolCall{.args = {"-x", a}, .in = ToolStdin::kNull, .parent_name = "kvad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("|-rw-r--r-- |1|longownername|longgroupname|UX|0|0|5|"), std::string::npos) << r.out;
}

// The table's time column carries its Korean units in EUC-KR: day (\xc0\xcf)
// and year (\xb3\xe2).
TEST_F(FlabelTools, TimesInTheTableCarryKoreanUnits) {
  const std::string a = dir_ + "/a";
  const time_t hour_ago = ::time(nullptr) - 3600;
  char day[16], clock[8];
  tm parts{};
  ::localtime_r(&hour_ago, &parts);
  std::strftime(day, sizeof day, "%b %e", &parts);
  std::strftime(clock, sizeof clock, "%H:%M", &parts);
  struct Case {
    time_t when;
    std::string shown;
  } cases[] = {
      {1577934000, "Jan  2\xc0\xcf 2020\xb3\xe2"},  // 2020-01-02 03:00 UTC
      {hour_ago, std::string(day) + "\xc0\xcf  " + clock},
  };
  for (const auto& c : cases) {
    const timeval times[2] = {{c.when, 0}, {c.when, 0}};
    ASSERT_EQ(::utimes(a.c_str(), times), 0);
    auto r = env_.run("flabelget", {a});
    EXPECT_NE(r.out.find(" " + std::string(16 - c.shown.size(), ' ') + c.shown + " " + a + "\n"), std::string::npos)
        << r.out;
  }
}

// No path: the current directory, with a ".:" line first under -R (and no
// header for it in the table), the header first without -R.
TEST_F(FlabelTools, ListingWithoutAPathIsTheCurrentDirectory) {
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir((sub + "/inner").c_str(), 0755), 0);
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(sub.c_str()), 0);
  const ToolCall agent{.in = ToolStdin::kNull, .parent_name = "kvad"};
  auto table = env_.run("flabelget");
  auto table_r = env_.run("flabelget", {"-R"});
  ToolCall call = agent;
  call.args = {"-x"};
  auto rows = env_.run("flabelget", call);
  call.args = {"-x", "-R"};
  auto rows_r = env_.run("flabelget", call);
  ASSERT_EQ(::chdir(old), 0);

  // sub holds ., .., f and inner; inner holds . and ..
  EXPECT_EQ(table.out.rfind(kHeader, 0), 0u) << table.out;
  EXPECT_EQ(lines_of(table.out), 5) << table.out;
  EXPECT_EQ(table.out.find(".:"), std::string::npos);

  EXPECT_EQ(table_r.out.rfind("\n.:\n", 0), 0u) << table_r.out;
  EXPECT_EQ(table_r.out.find(kHeader), table_r.out.find("\n\n./inner:\n") + 11) << table_r.out;
  EXPECT_EQ(table_r.out.find(kHeader), table_r.out.rfind(kHeader)) << "one header, for ./inner";
  EXPECT_EQ(lines_of(table_r.out), 2 + 4 + 3 + 2) << table_r.out;

  EXPECT_EQ(rows.out.rfind(".|d", 0), 0u) << rows.out;
  EXPECT_EQ(lines_of(rows.out), 4) << rows.out;
  EXPECT_NE(rows.out.find("\nf|-rw-r--r--"), std::string::npos) << rows.out;

  EXPECT_EQ(rows_r.out.rfind(".:\n.|d", 0), 0u) << rows_r.out;
  EXPECT_NE(rows_r.out.find("\n./inner:\n.|d"), std::string::npos) << rows_r.out;
  EXPECT_EQ(rows_r.out.find("\n\n"), std::string::npos) << "no blank line in rows";
  EXPECT_EQ(lines_of(rows_r.out), 1 + 4 + 1 + 2) << rows_r.out;
  for (const auto& r : {table, table_r, rows, rows_r}) EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kv::test
