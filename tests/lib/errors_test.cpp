/*
 * Tests the error layer: err_set storing a code in errno, table lookups by code and language, the
 * last-error code each lookup records, fixed tool texts, and the lines err_report and err_fatal
 * print to standard output. Codes 10000 plus a row index select table rows 0 to 100. Unknown codes
 * fall back to row 0, and system errno values read as strerror. Output checks redirect stdout into
 * a pipe. err_fatal is checked in a death test and in a forked child whose output is read until
 * its pipe closes.
 */
#include "kv/errors.h"
#include "proc_wait.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace {

// Runs fn with standard output sent to a pipe and returns what it wrote.
std::string capture_stdout(const std::function<void()>& fn) {
  // Flushes first so that output buffered earlier is not captured.
  std::fflush(stdout);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  fn();
  // Flushes again so that fn's buffered output reaches the pipe before stdout is restored. The
  // pipe is read only after fn returns, so fn's output must fit in the pipe's buffer; the longest
  // here is 4095 bytes.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Once stdout is restored, no descriptor holds the pipe's write end any more, so the loop below
  // stops at end of file instead of blocking.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

std::string report_line(int code, const std::function<void()>& report) {
  return capture_stdout([&] {
    // errno is set inside the capture, after the pipe and dup calls that could change it, so
    // report sees exactly this code.
    errno = code;
    report();
  });
}

}  // namespace

TEST(ErrSet, StoresCodeAndReturnsMinusOne) {
  errno = 0;
  // kRezaRoot is code 10027.
  EXPECT_EQ(kv::err_set(kv::lerr::kRezaRoot), -1);
  EXPECT_EQ(errno, 10027);
}

TEST(ErrTab, Lookups) {
  struct Case {
    int code;
    int lang;
    const char* want;  // English expected; nullptr: the Korean row of code
    int row;
  };
  // Languages other than Korean (7 and 0 here) get the English text. Codes 10000 and 10101 and
  // above read as row 0.
  const Case cases[] = {
      {10026, kv::kLangEnglish, "Failed to open Korvandel environment file (/etc/.reza)", 26},
      {10026, 7, "Failed to open Korvandel environment file (/etc/.reza)", 26},
      {10026, 0, "Failed to open Korvandel environment file (/etc/.reza)", 26},
      {10000, kv::kLangEnglish, "Unknown Error Occurred", 0},
      {10101, kv::kLangEnglish, "Unknown Error Occurred", 0},
      {20000, kv::kLangEnglish, "Unknown Error Occurred", 0},
      {10016, kv::kLangEnglish, "Null porinter in parameter", 16},
      {10100, kv::kLangEnglish, "Role object already exists", 100},
      {10002, kv::kLangEnglish, "Number of account is not matched (Internel Error)", 2},
      {10026, kv::kLangKorean, nullptr, 26},
      {10101, kv::kLangKorean, nullptr, 0},
      {20000, kv::kLangKorean, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const char* got = kv::errtab_text(c.code, c.lang);
    // Every lookup records its code as the last error, including codes that fall back to row 0.
    EXPECT_EQ(kv::last_error_code(), c.code);
    if (c.want != nullptr) {
      EXPECT_STREQ(got, c.want);
    } else {
      // Korean rows are checked against the table's own Korean entry and must differ from the
      // English one.
      EXPECT_STREQ(got, kv::errtab_entry(c.row, kv::kLangKorean));
      EXPECT_STRNE(got, kv::errtab_entry(c.row, kv::kLangEnglish));
    }
  }
}

TEST(ErrTab, SystemCodesReadAsStrerrorInEnglish) {
  // A system code gives strerror's text in either language.
  std::string enoent = std::strerror(ENOENT);
  EXPECT_EQ(kv::errtab_text(ENOENT, kv::kLangKorean), enoent);
  EXPECT_EQ(kv::errtab_text(ENOENT, kv::kLangEnglish), enoent);
  EXPECT_EQ(kv::last_error_code(), ENOENT);
}

TEST(ErrTab, EntryOutOfRangeAndUnusedRowsGiveRowZero) {
  // Rows past 100, negative rows and unused rows all give row 0. An unknown language gives the
  // English text.
  EXPECT_STREQ(kv::errtab_entry(101, kv::kLangEnglish), "Unknown Error Occurred");
  EXPECT_STREQ(kv::errtab_entry(-1, kv::kLangEnglish), "Unknown Error Occurred");
  EXPECT_STREQ(kv::errtab_entry(64, kv::kLangEnglish), "Unknown Error Occurred");
  EXPECT_STREQ(kv::errtab_entry(26, 5), "Failed to open Korvandel environment file (/etc/.reza)");
}

TEST(ErrTab, TableShape) {
  auto table = kv::error_text_table();
  // Rows 0 to 100 plus a closing row whose texts are both null.
  ASSERT_EQ(table.size(), 102u);
  EXPECT_EQ(table.back().en, nullptr);
  EXPECT_EQ(table.back().ko, nullptr);
  for (size_t i = 0; i + 1 < table.size(); ++i) {
    SCOPED_TRACE(10000 + i);
    // Every used row has both texts; unused ones have neither.
    EXPECT_EQ(table[i].en == nullptr, table[i].ko == nullptr);
  }
  const int unused[] = {64, 65, 93, 94, 97};
  for (int row : unused) EXPECT_EQ(table[static_cast<size_t>(row)].en, nullptr) << row;
}

TEST(LastErrorCode, SetterAndGetter) {
  kv::set_last_error_code(10071);
  EXPECT_EQ(kv::last_error_code(), 10071);
  // A lookup overwrites the code that set_last_error_code stored.
  kv::errtab_text(10070, kv::kLangEnglish);
  EXPECT_EQ(kv::last_error_code(), 10070);
}

// The Korean rows reach callers as EUC-KR; the golden file was made from the
// table with iconv and read back to check it decodes.
TEST(ErrTab, KoreanRowsMatchGoldenEucKr) {
  std::ifstream in(KV_TEST_FIXTURES "/errors_ko.golden", std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file";
  std::map<int, std::string> golden;
  std::string line;
  // Each golden line is "code<TAB>text".
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    golden[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
  }
  auto table = kv::error_text_table();
  size_t rows = 0;
  // The closing row is skipped. rows must equal the golden count, so the golden file has no line
  // beyond the used rows.
  for (size_t i = 0; i + 1 < table.size(); ++i) {
    if (table[i].ko == nullptr) continue;
    ++rows;
    int code = 10000 + static_cast<int>(i);
    SCOPED_TRACE(code);
    ASSERT_EQ(golden.count(code), 1u);
    std::string got = kv::errtab_text(code, kv::kLangKorean);
    EXPECT_EQ(got, golden[code]);
    // No character was lost on the way to EUC-KR.
    EXPECT_EQ(got.find('?'), std::string::npos);
  }
  EXPECT_EQ(rows, golden.size());
}

TEST(ErrFixedText, ToolTexts) {
  // Codes with no tool text, negative ones included, get "The undefined error code N".
  const std::pair<int, const char*> cases[] = {
      {10001, "Error:The value must be numeric."},
      {10002, "Error:The name should be all alphanumeric,'-','_','.'."},
      {10010, "Error:The Role Capability is out of range."},
      {10011, "Error:The Security Level is out of range."},
      {10012, "Error:The Category ID is out of range."},
      {10101, "Error:The Korvandel is not loaded or operate incorrectly."},
      {10026, "Error:The undefined error code 10026."},
      {-3, "Error:The undefined error code -3."},
  };
  for (const auto& [code, want] : cases) EXPECT_STREQ(kv::err_fixed_text(code), want) << code;
}

TEST(ErrReport, LineForms) {
  std::string enoent = std::strerror(ENOENT);
  // A code with a fixed text prints "KORVANDEL: message: text", and an empty message drops
  // "message: ". A system errno prints with no prefix and strerror's text. The codes 10000, 0 and
  // negative codes print the prefix and the message alone.
  EXPECT_EQ(report_line(10001, [] { kv::err_report("bad uid %s", "x"); }),
            "KORVANDEL: bad uid x: Error:The value must be numeric.\n");
  const char* empty = "";
  EXPECT_EQ(report_line(10026, [&] { kv::err_report(empty); }),
            "KORVANDEL: Error:The undefined error code 10026.\n");
  EXPECT_EQ(report_line(10101, [&] { kv::err_report("%s", ""); }),
            "KORVANDEL: Error:The Korvandel is not loaded or operate incorrectly.\n");
  EXPECT_EQ(report_line(ENOENT, [] { kv::err_report("open %s", "/tmp/a"); }), "open /tmp/a: " + enoent + "\n");
  EXPECT_EQ(report_line(10000, [] { kv::err_report("plain %d", 5); }), "KORVANDEL: plain 5\n");
  EXPECT_EQ(report_line(0, [] { kv::err_report("zero"); }), "KORVANDEL: zero\n");
  EXPECT_EQ(report_line(-4, [] { kv::err_report("neg"); }), "KORVANDEL: neg\n");
}

TEST(ErrReport, OverlongLineIsCut) {
  std::string big(10000, 'x');
  // The 10000-byte message is cut so the whole line, prefix and newline included, is 4095 bytes.
  std::string out = report_line(0, [&] { kv::err_report("%s", big.c_str()); });
  ASSERT_EQ(out.size(), 4095u);
  EXPECT_EQ(out.substr(0, 11), "KORVANDEL: ");
  EXPECT_EQ(out.back(), '\n');
}

TEST(ErrFatalDeathTest, ExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        errno = 10012;
        kv::err_fatal("cat %d", 200);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(ErrFatal, LineIsFlushedBeforeExit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child sends stdout into the pipe and ends in err_fatal. The parent closes its write end so
  // that reading ends when the child exits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    // Left in the stdio buffer on purpose: the printer flushes it first.
    std::printf("before|");
    errno = 10011;
    kv::err_fatal("level %d", 9);
  }
  ::close(fds[1]);
  std::string out;
  // The read is bounded by time, so a child that never exits fails the test instead of hanging it.
  if (!::kv::test::text_until_closed(fds[0], &out)) ADD_FAILURE() << "the child's output did not end within 60 s";
  ::close(fds[0]);
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out, "before|KORVANDEL: level 9: Error:The Security Level is out of range.\n");
}
