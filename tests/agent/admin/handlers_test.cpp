/*
 * Checks three things about the admin command table: every entry of the admin handler list lands
 * in the command row with the same id, a binding list that names an id with no row changes
 * nothing, and the session-list command is answered from the pre-login loop. Binding is done again
 * in each test that needs it, because the rows are shared state that the refusal test also
 * touches.
 */
#include "admin/handlers.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "../agent_env.h"
#include "admin/session_cmds.h"
#include "core/session.h"

namespace kv {
namespace {

TEST(AdminHandlers, BoundIntoTheirRows) {
  // A return of 0 means every binding in the list found its row.
  ASSERT_EQ(bind_command_handlers(admin_command_handlers()), 0);
  std::set<int> ids;
  for (const HandlerBinding &b : admin_command_handlers()) {
    ids.insert(b.id);
    const CommandRow *row = find_command(b.id);
    ASSERT_NE(row, nullptr) << b.id;
    EXPECT_EQ(row->handler, b.handler) << b.id;
  }
  // The label, log and host query commands.
  for (int id : {151, 152, 153, 156, 157, 158, 159, 205, 206, 207, 208, 209, 210, 211, 212, 213, 301, 321, 322, 323,
                 324, 326, 371, 372, 373, 374, 375, 1181, 1182, 1183})
    EXPECT_EQ(ids.erase(id), 1u) << id;
  // Erasing the query ids first leaves exactly the other handlers, so adding an id to the list or
  // dropping one from it makes this comparison fail.
  EXPECT_EQ(ids, (std::set<int>{
                     129,  130,  131,  135,  136,  141,  142,  143,  144,  145,
                     160,  161,  162,  163,  164,  165,  167,  171,  172,  173,
                     174,  175,  201,  202,  203,  901,  911,  912,  913,  914,
                     915,  916,  917,  918,  919,  1101, 1102, 1103, 1104, 1105,
                     1106, 1107, 1111, 1112, 1113, 1114, 1115, 1121,
                     1127, 1131, 1132, 1133, 1134, 1135, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148, 1149, 1250, 1320, 1321}));
  EXPECT_EQ(find_command(129)->handler, do_cmd_logout);
  EXPECT_EQ(find_command(135)->handler, do_get_session_list);
}

TEST(AdminHandlers, AListWithAnIdWithoutARowBindsNothing) {
  const CommandHandler before = find_command(161)->handler;
  const HandlerBinding list[] = {{161, do_ch_lang}, {500, do_ch_lang}};
  // Id 500 has no row, so the list is refused with -1 and id 161 keeps its earlier handler even
  // though its own row exists: binding is all or nothing.
  EXPECT_EQ(bind_command_handlers(list), -1);
  EXPECT_EQ(find_command(161)->handler, before);
}

// The session list is served before login too, and ends the connection.
TEST(AdminHandlers, SessionListBeforeLogin) {
  test::FixtureRoot fx;
  test::AgentEnv env(fx);
  ASSERT_EQ(bind_command_handlers(admin_command_handlers()), 0);
  ASSERT_EQ(install_session_manager(), 1);
  clear_session_table();
  register_main_session(Connection{}, 4242, "so1", "10.0.0.5", "host0");
  test::ConsolePair pair;
  SessionContext ctx;
  ctx.peer = "10.0.0.1";
  // The loop blocks reading the agent end of the pair, so it runs on its own thread while the
  // console side sends command 135.
  auto done = std::async(std::launch::async,
                         [&] { return run_prelogin_loop(pair.agent, ctx); });
  const test::ConsoleReply reply = pair.console->command(135);
  EXPECT_EQ(done.get(), 1);
  EXPECT_TRUE(reply.fin);
  // The login time is read back from the first slot rather than written as a constant, because it
  // depends on when the main session was registered.
  EXPECT_EQ(reply.data, "0|3|0|so1|10.0.0.5|host0|" +
                            std::to_string(session_slots()[0].login_time) +
                            "|0|0\n");
  remove_session_manager();
}

} // namespace
} // namespace kv
