// Command dispatch as data: one row per command id (id, name, handler, when
// the session may send it, what follows before login). The loops look the
// row up, check that the session may send it now, and call its handler. A
// new command is one row; its handler is bound into the row by the part of
// the agent that serves it. A row without a handler (its part is not built
// yet) is answered like an unknown id.
//
// Before login only the ids marked kBeforeLogin are served, and an unknown
// one ends the connection; in a session every id marked kInSession is
// served whatever the session's state, and an unknown one is answered and
// the session goes on.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/agentinfo.h"
#include "core/conn.h"
#include "core/wire.h"

namespace kv {

// What a connection child's loops carry besides the connection.
struct SessionContext {
  std::string peer;        // the console's dotted address
  AgentInfo login_record;  // the console's AgentInfo, filled by the login
};

// Result convention: 1 done; 0 failure already answered; -1 error; -2
// connection or protocol failure; -3 end of session.
using CommandHandler = int (*)(Connection&, CommandPacket&, SessionContext&);

// When an id may be sent (bits).
inline constexpr uint8_t kBeforeLogin = 1;
inline constexpr uint8_t kInSession = 2;
// The command changes the host or the policy: a log-view session, which
// may only read, is refused it.
inline constexpr uint8_t kChangesState = 4;
// Served by the real-time loop (besides the ids that loop serves itself).
inline constexpr uint8_t kInRealTime = 8;

// What the pre-login loop does with a handler's result.
enum class AfterResult : uint8_t {
  kReturn,        // the result ends the loop (and the connection)
  kMainLogin,     // 1: main session; -2: end; else wait for the next command
  kLogin,         // as kMainLogin, the session kind from the login's state
  kRealTime,      // 1: the real-time loop; else the result ends the loop
  kDistribution,  // 1: the policy-distribution loop; else ends
  kUpdate,        // 1: the update loop; else ends
  kEndsSession,   // in a session: the result ends the session at once
};

struct CommandRow {
  int id;
  const char* name;        // command name, or the handler's log tag; "-" when neither
  CommandHandler handler;  // nullptr: answered as an unknown id
  uint8_t allowed;         // kBeforeLogin / kInSession, and kChangesState
  AfterResult after;
};

// A handler that another part of the agent serves for a row of the table.
struct HandlerBinding {
  int id;
  CommandHandler handler;
};

// Puts handlers into their rows. Each part of the agent lists the commands
// it serves and kvad binds every list before it serves a connection, so the
// core depends on none of them. 0; -1 when an id has no row (then nothing
// of the list is bound).
[[nodiscard]] int bind_command_handlers(std::span<const HandlerBinding> bindings);

// Every row, in increasing id order, with the handlers bound so far.
std::span<const CommandRow> command_table();
// The row of id, or nullptr.
const CommandRow* find_command(int id);

// The first loop of a connection child: session state 0, the login record
// zeroed, then the commands allowed before login. Its result decides the
// child's exit status. The connection's idle limit holds until a session
// opens (a login, a real-time attach, a distribution or update session).
[[nodiscard]] int run_prelogin_loop(Connection& c, SessionContext& ctx);
// The answer to an id the loop does not serve: logged, and message 10043.
void answer_unknown_command(Connection& c, int id);

// One pre-login command served by its row's handler, with no session loop
// after it (an unknown id is answered). The handler's result, or 0.
int serve_single_command(Connection& c, CommandPacket& packet, SessionContext& ctx);
// The main-session loop; returns the result that ended it.
[[nodiscard]] int run_rm_session_loop(Connection& c, SessionContext& ctx);

}  // namespace kv
