/*
 * Tests of do_get_query_cmd, which answers a console's feature query from a table of rows. Each
 * request line names a row, matched without regard to case, and is answered in the table's own
 * spelling as name|value|description. An empty request answers the whole table. The FeatureQuery
 * fixture sends each request over a console pair and runs the agent side on another thread, so the
 * console can gather the reply fragments as they come. The session language is reset after every
 * test.
 */
#include "core/features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>

#include "../agent_env.h"
#include "console_client.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "kv/errors.h"

namespace kv {
namespace {

using test::ConsoleReply;

class FeatureQuery : public ::testing::Test {
 protected:
  // The session language is shared state, so the Korean test would otherwise change the
  // descriptions seen by later tests.
  void TearDown() override { set_session_language(kLangEnglish); }

  // do_get_query_cmd of request under id against table: the result and the
  // reply the console gathered.
  std::pair<int, ConsoleReply> query(std::span<const FeatureRow> table, const std::string& request, int id = 5005) {
    auto packet = std::make_unique<CommandPacket>();
    packet->cmd_id = id;
    packet->length = static_cast<int32_t>(request.size());
    std::memcpy(packet->data.data(), request.data(), request.size());
    // The handler runs on its own thread because it sends fragments and waits on the console.
    // read_reply on this thread gathers them up to the FIN, and only then is the handler's result
    // taken.
    auto agent = std::async(std::launch::async, [&] { return do_get_query_cmd(pair_.agent, *packet, table); });
    ConsoleReply reply = pair_.console->read_reply();
    return {agent.get(), std::move(reply)};
  }

  test::ConsolePair pair_;
};

// Each table is answered in its own row order, with a value of 0 kept for rows such as dp_RegACL.
TEST_F(FeatureQuery, EmptyRequestsAnswerEachWholeTable) {
  struct Case {
    const char* name;
    std::span<const FeatureRow> table;
    std::string text;
  };
  const Case cases[] = {
      {"distribution", distribution_features(),
       "dp_AgentConfig|1|Security Module Configuration\n"
       "dp_AuditLogConfig|1|Secure Log Option Configuration\n"
       "dp_MLSCat|1|Security Category List\n"
       "dp_MLSUser|1|Security User List\n"
       "dp_FileACL|1|File ACL\n"
       "dp_KillACL|1|Kill ACL\n"
       "dp_SuidACL|1|Setuid Program ACL\n"
       "dp_RegACL|0|Registry ACL\n"
       "dp_PermitCmd|1|Execution Allowed Command List\n"
       "dp_RstCmd|1|Execution Restricted Command List\n"},
      {"extension modules", extension_module_features(),
       "extac_PAMAC|4103|Service Access Control (PAM)\n"
       "extac_PAMSM|4359|Limit Max Login Session (PAM)\n"
       "extac_IPRAC|6|IP Route Access Control\n"},
      {"account", account_features(),
       "act_LockOut|1|Option for killing user login session when account is locked\n"
       "act_AcctExpOpt|1|Option for Account Expiration Date\n"
       "act_PasswdExpOpt|7|Option for Password Expiration Date\n"
       "act_PasswdChgOpt|3|Option for Changing Password\n"
       "act_EmptyString|1|String Data NO Set Mode\n"
       "act_GrpUserLists|1|Edit User Lists in Groups\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, reply] = query(c.table, "");
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(reply.fin);
    EXPECT_EQ(reply.data, c.text);
    // A reply this short fits one fragment, whose flag is 0. The long reply below shows a first
    // fragment flagged 1.
    ASSERT_EQ(reply.fragments.size(), 1u);
    EXPECT_EQ(reply.fragments[0].cmd_id, 5005u);
    EXPECT_EQ(reply.fragments[0].flag, 0u);
  }
}

TEST_F(FeatureQuery, NamedRowsInTheTablesSpellingUnknownNamesNotSupported) {
  // The match ignores case, and the name comes back spelt as in the table. The blank line between
  // the names gets no answer, and the unknown name is echoed with 0 and Not Supported.
  auto [result, reply] = query(distribution_features(), "dp_mlsuser\n\ndp_Printer\n");
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "dp_MLSUser|1|Security User List\ndp_Printer|0|Not Supported\n");
}

TEST_F(FeatureQuery, KoreanSessionAnswersKoreanDescriptions) {
  set_session_language(kLangKorean);
  // The last name has no newline and is still answered.
  auto [result, reply] = query(extension_module_features(), "EXTAC_IPRAC\nnone");
  EXPECT_EQ(result, 1);
  // EUC-KR of "IP 경유 통제"
  EXPECT_EQ(reply.data, "extac_IPRAC|6|IP \xb0\xe6\xc0\xaf \xc5\xeb\xc1\xa6\nnone|0|Not Supported\n");
}

// An unknown name is echoed in its field; a row too long for the line is
// cut before its newline, so the next row starts a line of its own.
TEST_F(FeatureQuery, EchoedNamesStayInTheirFieldAndRow) {
  const std::string longname(1100, 'n');
  // The '|', carriage return and DEL in the first name each come back as '?', so they cannot split
  // a field or a row. The 1100-character name is cut to 1022 characters and still ends with its
  // own newline.
  auto [result, reply] = query(distribution_features(), "a|b\rError: x\x7f\n" + longname + "\ndp_RstCmd\n");
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "a?b?Error: x?|0|Not Supported\n" + std::string(1022, 'n') +
                            "\ndp_RstCmd|1|Execution Restricted Command List\n");
}

TEST_F(FeatureQuery, BlankLinesOnlyAnswerAnEmptyReply) {
  // Lines that are all blank still get a reply: a single empty fragment, followed by the FIN.
  auto [result, reply] = query(account_features(), "\n\n\n");
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  ASSERT_EQ(reply.fragments.size(), 1u);
  EXPECT_EQ(reply.fragments[0].length, 0u);
}

TEST_F(FeatureQuery, LongAnswersGoInAcknowledgedFragments) {
  // Unknown names of 20 characters: answer lines of 37 bytes.
  std::string request;
  // Each name is 21 bytes with its newline and each answer 37, since 20 + "|0|" + "Not Supported"
  // + newline = 37. The request is cut to what one packet carries, so its last name may be
  // partial.
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "feature_%012d\n", i);
    request += name;
  }
  request.resize(std::min<std::size_t>(request.size(), kPacketDataMax));
  auto [result, reply] = query(distribution_features(), request);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  ASSERT_GE(reply.fragments.size(), 2u);
  // However many answers there are, each fragment stays within 8191 bytes.
  for (const auto& f : reply.fragments) EXPECT_LE(f.payload.size(), 8191u);
  EXPECT_EQ(reply.fragments.front().flag, 1u);
  EXPECT_EQ(reply.data.substr(0, 37), "feature_000000000000|0|Not Supported\n");
}

TEST_F(FeatureQuery, NoTokenizerSlotSendsNothing) {
  std::vector<int> taken;
  // Every tokenizer slot is taken first, so the handler cannot parse the request. It returns -1
  // and sends nothing. The slots are freed before the quiet check, so later tests find them free.
  for (int s; (s = alloc_token_slot()) >= 0;) taken.push_back(s);
  auto packet = std::make_unique<CommandPacket>();
  packet->cmd_id = 1127;
  packet->length = 8;
  std::strcpy(packet->data.data(), "act_x\n");
  EXPECT_EQ(do_get_query_cmd(pair_.agent, *packet, account_features()), -1);
  for (int s : taken) free_token_slot(s);
  EXPECT_TRUE(pair_.console->quiet_for(100));
}

}  // namespace
}  // namespace kv
