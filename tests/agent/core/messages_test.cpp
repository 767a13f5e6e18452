/*
 * Checks the agent's bilingual message and error tables through their lookups: ids resolve to
 * English or EUC-KR Korean text by explicit language, session language or table index, and unknown
 * ids fall back to fixed English text. System errno values read as strerror text, each error
 * lookup records its code as the last error, and the fixture puts the language back after every
 * test.
 */
#include "core/messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include "kv/errors.h"
#include "kv/euckr.h"

namespace kv {
namespace {

// A library code (plain int) cannot be handed to the agent lookups unnoticed.
static_assert(!std::is_convertible_v<int, AgentCode>);
// The reverse holds: an AgentError enumerator reaches the AgentCode lookups without a cast.
static_assert(std::is_convertible_v<AgentError, AgentCode>);

class Messages : public ::testing::Test {
 protected:
  // Restores English so a test that switches to Korean cannot change what later tests read.
  void TearDown() override { set_session_language(kLangEnglish); }
};

TEST_F(Messages, MessageLookupsByLanguage) {
  EXPECT_STREQ(message_text(10043, 1), "Unknown Command ID is received");
  // EUC-KR of "알 수 없는 명령 ID를 받았습니다"
  EXPECT_STREQ(message_text(10043, 2),
               "\xbe\xcb \xbc\xf6 \xbe\xf8\xb4\xc2 \xb8\xed\xb7\xc9 ID\xb8\xa6 \xb9\xde\xbe\xd2\xbd\xc0\xb4\xcf\xb4\xd9");
  // Language 7, neither English nor Korean, gets the English text.
  EXPECT_STREQ(message_text(10043, 7), "Unknown Command ID is received");
  EXPECT_STREQ(message_text(10069, 1), "ACK is not received. Abort sending data.");
  EXPECT_STREQ(message_text(10386, 1), "Fail to set Integrity Schedule File List");
  EXPECT_STREQ(message_text(10029, 1), "Fail to get information of a security user ");  // trailing blank kept
}

TEST_F(Messages, UnknownAndEmptyMessageIds) {
  // Row 0 (10000), ids past the last row 10386, and negative or huge ids all get the fallback, in
  // English even for language 2.
  for (int id : {10387, 10000, 9999, 0, -1, 1 << 30}) {
    EXPECT_STREQ(message_text(id, 1), "Unknown Message ID") << id;
    EXPECT_STREQ(message_text(id, 2), "Unknown Message ID") << id;
  }
  // Rows present but empty return an empty string, not the fallback.
  for (int id : {10259, 10270, 10378, 10379}) {
    EXPECT_STREQ(message_text(id, 1), "") << id;
    EXPECT_STREQ(message_text(id, 2), "") << id;
  }
  // Index 387 is one past the table's 387 rows, so index lookups are bounds checked to the same
  // fallback.
  EXPECT_STREQ(message_text_by_index(387, 1), "Unknown Message ID");
}

TEST_F(Messages, SessionLanguageFollowsTheSetting) {
  EXPECT_STREQ(message_text_session(10083), "Command data is too large");
  set_session_language(kLangKorean);
  // EUC-KR of "명령 데이터가 너무 큽니다"
  EXPECT_STREQ(message_text_session(10083),
               "\xb8\xed\xb7\xc9 \xb5\xa5\xc0\xcc\xc5\xcd\xb0\xa1 \xb3\xca\xb9\xab \xc5\xae\xb4\xcf\xb4\xd9");
  EXPECT_STREQ(message_text_en(10083), "Command data is too large");
  // EUC-KR of "잘못된 SSL 암호화 알고리즘입니다"
  EXPECT_STREQ(error_text(AgentError::kInvalidSslMethod),
               "\xc0\xdf\xb8\xf8\xb5\xc8 SSL \xbe\xcf\xc8\xa3\xc8\xad \xbe\xcb\xb0\xed\xb8\xae\xc1\xf2\xc0\xd4\xb4\xcf\xb4\xd9");
  EXPECT_STREQ(error_text_en(AgentError::kInvalidSslMethod), "Invalid SSL Encryption Algorithm");
  // A system code reads as the system's text in either language.
  EXPECT_STREQ(error_text(AgentCode(ENOENT)), std::strerror(ENOENT));
  // EUC-KR of "문자열이 비어 있습니다"
  EXPECT_STREQ(error_text_by_index(1), "\xb9\xae\xc0\xda\xbf\xad\xc0\xcc \xba\xf1\xbe\xee \xc0\xd6\xbd\xc0\xb4\xcf\xb4\xd9");
}

TEST_F(Messages, ErrorLookups) {
  struct Case {
    int code;
    const char* en;
  };
  // Codes 10001 to 10101 come from the table; 10000, 10102 and -3 fall back, and ENOENT and EACCES
  // take their system text.
  const Case cases[] = {
      {10101, "Invalid SSL Encryption Algorithm"},
      {10102, "Unknown error occured"},
      {10001, "String is empty"},
      {10045, "The number of consecutive unsuccessful login attempts is too numerous"},
      {10000, "Unknown error occured"},
      {-3, "Unknown error occured"},
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {9999, "Unknown error occured"},  // no system text for it
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(error_text_en(AgentCode(c.code)), c.en) << c.code;
    // Every lookup, a fallback included, stores the code it was given as the agent's last error.
    EXPECT_EQ(agent_last_error(), c.code);
  }
}

TEST_F(Messages, ErrSetStoresTheAgentCode) {
  errno = 0;
  // agent_err_set returns -1 and leaves the code in errno, where AgentCode::from_errno picks it
  // up.
  EXPECT_EQ(agent_err_set(AgentError::kSocketNull), -1);
  EXPECT_EQ(errno, 10029);
  EXPECT_STREQ(error_text_en(AgentCode::from_errno()), "Socket is NULL");
  // The library's table gives its own text for the same number.
  EXPECT_STRNE(errtab_text(10029, kLangEnglish), "Socket is NULL");
}

TEST_F(Messages, EveryRowHasBothLanguagesAndConvertsToEucKr) {
  auto check = [](std::span<const BilingualText> rows, int first) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const BilingualText& r = rows[i];
      ASSERT_NE(r.en, nullptr);
      ASSERT_NE(r.ko, nullptr);
      // A row is empty in both languages or in neither.
      EXPECT_EQ(*r.en == '\0', *r.ko == '\0') << first + static_cast<int>(i);
      std::string k = utf8_to_euckr(r.ko);
      // The check reads any '?' in the converted text as a character that did not convert.
      EXPECT_EQ(k.find('?'), std::string::npos) << first + static_cast<int>(i) << " " << r.ko;
      bool has_hangul = false;
      for (unsigned char ch : std::string(r.ko)) has_hangul |= ch >= 0x80;
      // Row 0 and empty rows need no Hangul; every other Korean text must carry a byte of 0x80 or
      // more.
      if (i > 0 && *r.en != '\0') {
        EXPECT_TRUE(has_hangul) << first + static_cast<int>(i);
      }
    }
  };
  // 102 and 387 rows from 10000 put the last error code at 10101 and the last message id at 10386.
  ASSERT_EQ(agent_error_table().size(), 102u);
  ASSERT_EQ(agent_message_table().size(), 387u);
  check(agent_error_table(), 10000);
  check(agent_message_table(), 10000);
  int empty = 0;
  for (const auto& r : agent_message_table()) empty += *r.en == '\0';
  EXPECT_EQ(empty, 14);
}

}  // namespace
}  // namespace kv
