// kvad: the agent daemon. Brings the process up (root rights, configuration
// chain, command line, firewall defaults, transport, listening socket,
// session table, daemon mode, signals) and then accepts console connections
// for ever, one forked child per connection. The child serves its one
// connection through the pre-login loop and exits.
//
// Signals only set flags. The accept loop waits in ppoll with the signals
// unblocked and otherwise keeps them blocked, so a signal is never lost
// between looking at the flags and waiting; it then reloads or stops
// itself. It reaps finished children on every pass, whatever the flags say:
// with a connection always waiting, ppoll returns before SIGCHLD is
// delivered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "admin/acct_cmds.h"
#include "admin/handlers.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "core/conn.h"
#include "core/dispatch.h"
#include "core/distsession.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "core/seedframe.h"
#include "core/session.h"
#include "core/texthelp.h"
#include "core/tls.h"
#include "core/toolrun.h"
#include "firewall/fwdefaults.h"
#include "firewall/handlers.h"
#include "policy/handlers.h"
#include "kv/errors.h"
#include "kv/modctl.h"
#include "kv/policy_journal.h"
#include "kv/seams.h"
#include "kv/textutil.h"

namespace kv {
namespace {

constexpr const char* kProgram = "kvad";
constexpr int kVersion[3] = {3, 0, 4};
constexpr int kDefaultPort = 5002;
constexpr int kBacklog = 21;
// Before a session opens, a console has this long to send each command.
constexpr int kPreloginIdleSeconds = 60;
// Connection children at once; past that a new connection is closed.
constexpr int kMaxConnectionChildren = 64;
// How long a stop waits for its children before it kills them.
constexpr int kStopGraceMs = 1000;

// The connection children alive: counted against the cap, ended at a stop.
std::set<pid_t> g_children;

// A limit a test build may lower through its seams; never above standard.
int limit_of(const char* seam, int standard) {
  const char* v = seam_env(seam);
  if (v == nullptr || is_integer_string(v) != 1) return standard;
  const long n = std::strtol(v, nullptr, 10);
  return n >= 1 && n < standard ? static_cast<int>(n) : standard;
}

// Every start-up failure ends here with status 1, so a supervisor sees it.
[[noreturn]] void fatal_exit(int status) {
  agent_log("Kvad", LogLevel::Debug, "Korvandel Local Manager is terminated with error.");
  static constexpr char kText[] = "Korvandel Agent is terminated.\n";
  ssize_t n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)n;
  std::exit(status);
}

void print_banner() { std::printf("\n  %s v%d.%d.%d\n\n", kProgram, kVersion[0], kVersion[1], kVersion[2]); }

[[noreturn]] void print_usage() {
  print_banner();
  std::printf("  Korvandel Agent Daemon\n\n");
  std::printf("  Usage : %s [-p PORT] [-l LEVEL] [-s] [-d] [-v] [-h]\n\n", kProgram);
  std::printf("  -p PORT\n");
  std::printf("     Communication port number. (It is set %d by default.)\n\n", kDefaultPort);
  // Every option the command line takes, not only the port.
  for (const char* line : {"  -l LEVEL", "     Same as -s; the level has no further effect.\n", "  -s",
                           "     Log lines to syslog (and standard error with -d) until the SecureLog options are "
                           "reread.\n",
                           "  -d", "     Stay in the foreground; Ctrl-C stops the agent.\n", "  -v",
                           "     Print the version.\n", "  -h", "     Print this usage.\n"})
    std::puts(line);
  std::fflush(stdout);
  std::exit(1);
}

void parse_options(int argc, char** argv) {
  AgentState& st = agent_state();
  optind = 1;
  int opt;
  while ((opt = ::getopt(argc, argv, "p:l:sdvh")) != -1) {
    switch (opt) {
      case 'p': {
        // The port goes into a 16-bit field: above 65535 it would wrap.
        if (is_integer_string(optarg) != 1) print_usage();
        const long port = std::strtol(optarg, nullptr, 10);
        if (port < 1024 || port > 65535) print_usage();
        agent_config().port = static_cast<int>(port);
        break;
      }
      case 'l':
        // The level has no further effect than turning syslog lines on.
        st.log_output |= kLogToSyslog;
        break;
      case 's':
        st.log_output |= kLogToSyslog;
        break;
      case 'd':
        st.foreground = true;
        break;
      case 'v':
        print_banner();
        std::printf("\n");
        std::fflush(stdout);
        std::exit(0);
      default:
        print_usage();
    }
  }
}

void read_configuration() {
  const int r = load_agent_config();
  if (r == 1) return;
  if (r == -1) {
    const char* why = error_text_en(AgentCode::from_errno());
    const std::string reason = why;
    agent_log("CHK_CONF", LogLevel::Debug, "%s : %s.", message_text_en(msg::kConfigFailed), reason.c_str());
    std::fprintf(stderr, "%s.", message_text_en(msg::kConfigFailed));
    std::fprintf(stderr, " : %s.\n", reason.c_str());
  } else {
    agent_log("CHK_CONF", LogLevel::Debug, "%s.", message_text_en(msg::kConfigFailed));
    std::fprintf(stderr, "%s.\n", message_text_en(msg::kConfigFailed));
  }
  // The file and the key at fault, which the lines above leave out.
  // Its values are outside text on their way to a terminal.
  if (!agent_config().fault.empty()) std::fprintf(stderr, "%s\n", row_field(agent_config().fault).c_str());
  fatal_exit(1);
}

void prepare_transport() {
  const AgentState& st = agent_state();
  if (st.transport_mode == kTransSeed) {
    std::string why;
    if (seed_transport_setup_from_root(why) != 1) {
      agent_log("SEED", LogLevel::Debug, "%s", why.c_str());
      std::fprintf(stderr, "%s. %s\n", message_text_en(msg::kStartFailed), why.c_str());
      fatal_exit(1);
    }
  } else if (st.transport_mode == kTransTls) {
    const char* path = agent_config().dh_path.c_str();
    std::string why;
    const int r = ssl_ctx_create(agent_config().dh_path, agent_config().cipher_string, why);
    if (r == kSslCipherListRefused) {
      // Not the DH file's fault: name the list and the key it came from.
      const std::string conf = conf_file_path(kKvConfName);
      agent_log("SSL_CTX", LogLevel::Debug, "Error : %s (SSL_ENCRYPT_METHOD of %s).", why.c_str(), conf.c_str());
      std::fprintf(stderr, "Error : %s (SSL_ENCRYPT_METHOD of %s).\n", why.c_str(), conf.c_str());
      fatal_exit(1);
    }
    if (r != 1) {
      agent_log("SSL_CTX", LogLevel::Debug, "Error : Fail to read SSL Certificate [%s].", path);
      agent_log("SSL_CTX", LogLevel::Debug, "%s", why.c_str());
      std::fprintf(stderr, "Error : Fail to read SSL Certificate [%s].\n%s.\n", path, why.c_str());
      fatal_exit(1);
    }
  }
}

[[noreturn]] void socket_failed(const char* log_fmt, const char* stderr_fmt) {
  const std::string why = error_text_en(AgentCode::from_errno());
  agent_log("SOCK", LogLevel::Debug, log_fmt, why.c_str());
  std::fprintf(stderr, stderr_fmt, message_text_en(msg::kStartFailed), why.c_str());
  fatal_exit(1);
}

void open_listener(Connection& listener) {
  conn_init(listener, agent_state().transport_mode);
  if (conn_socket(listener, AF_INET, SOCK_STREAM, 0) != 1) socket_failed("Socket : %s", "%s. Socket : %s.\n");
  int one = 1;
  if (conn_setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    socket_failed("SetSocketOpt : %s", "%s. SetSockOpt : %s.\n");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(agent_config().port));
  if (conn_bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    socket_failed("Bind : %s", "%s. Bind : %s.\n");
  }
  if (conn_listen(listener, kBacklog) != 0) socket_failed("Listen : %s", "%s. Listen : %s.\n");
  // The loop accepts only after ppoll said a connection waits; one the
  // peer reset meanwhile must not block it.
  ::fcntl(listener.fd, F_SETFL, ::fcntl(listener.fd, F_GETFL) | O_NONBLOCK);
}

// TLS agent: the handshake, or the first command of a console that speaks
// plain text, which is served once (nullptr after a handshake). Any other
// peer ends the child here.
std::unique_ptr<CommandPacket> serve_tls_accept(const Connection& listener, Connection& accepted) {
  const AgentState& st = agent_state();
  const int r = conn_ssl_accept(accepted, listener, tls_context());
  if (r == 1) return nullptr;
  auto packet = std::make_unique<CommandPacket>();
  if (r == kSslAcceptPlainPeer) {
    const PlainPeer peer = read_plain_peer(accepted, *packet);
    if (peer == PlainPeer::kServe) return packet;
    if (peer == PlainPeer::kLoginRefused) {
      conn_close(accepted);
      std::exit(0);
    }
  }
  agent_log("SSL_ACCEPT", LogLevel::Warn, "Client connection from [%s] is not SSL mode.", st.peer_address.c_str());
  conn_close(accepted);
  std::exit(0);
}

// The child of one connection: serves it and exits.
[[noreturn]] void serve_connection(Connection& listener, Connection& accepted, const sigset_t& wait_mask) {
  AgentState& st = agent_state();
  // A session ends with its agent, however the agent ends: its stop signal
  // comes when the agent is gone. An agent gone before this was set is
  // seen by the parent having changed.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != st.daemon_pid) std::_Exit(0);
  // Until a session opens, every read from the peer has a deadline: the TLS
  // handshake and a plain peer's first command on a TLS agent included.
  accepted.idle_limit = limit_of("KV_TEST_PRELOGIN_IDLE", kPreloginIdleSeconds);
  conn_start_read_deadline(accepted);
  auto plain = serve_tls_accept(listener, accepted);
  conn_close(listener);
  agent_log("Kvad", LogLevel::Debug, "Client Connected from [%s].", st.peer_address.c_str());
  reset_signals(st.foreground);
  install_child_signals(accepted.fd);
  set_tool_console_fd(accepted.fd);
  restore_signal_mask(wait_mask);
  set_so_process();

  SessionContext ctx;
  ctx.peer = st.peer_address;
  if (plain) {
    // A plain console's probe or update request on a TLS agent: answered once.
    serve_single_command(accepted, *plain, ctx);
    log_session_close(::getpid());
    agent_log("Kvad", LogLevel::Debug, "Client from %s is Disconnected.", st.peer_address.c_str());
    conn_close(accepted);
    std::exit(0);
  }
  const int r = run_prelogin_loop(accepted, ctx);
  if (terminate_requested()) {
    log_session_close(::getpid());
    std::exit(0);
  }
  if (st.session_state != 1) log_session_close(::getpid());
  // The session is over: its slot is free now, not only once the daemon
  // has reaped this process (a login right after a logout finds it free).
  clear_session_by_pid(::getpid());
  agent_log("Kvad", LogLevel::Debug, "Client from %s is Disconnected.", st.peer_address.c_str());
  conn_close(accepted);
  std::exit((r == 0 || r == -2) ? 1 : 0);
}

// Clears the slots of every finished child; the programs a child left
// running (it was killed) end with it.
void reap_finished_children() {
  bool reaped = false;
  for (pid_t pid : reap_children()) {
    end_programs_of(pid, true);
    g_children.erase(pid);
    clear_session_by_pid(pid);
    reaped = true;
  }
  // A session killed in a change of the file policy left it half-way: it
  // is settled now, not first by whichever list's command comes next. No
  // wait here: a live writer's lock leaves it to the next command.
  if (reaped && policy_file_settle(0) != 0 && errno != EWOULDBLOCK && errno != lerr::kModuleNotLoaded)
    agent_log("Kvad", LogLevel::Error, "Fail to settle a killed change of the file policy. [errno=%d]", errno);
}

// Ends the connection children: SIGTERM (each logs its session's close),
// then SIGKILL for any still there after the grace time; all reaped. A
// change program a session runs is left running (see below).
void end_children() {
  for (pid_t pid : g_children) (void)kill_process(pid, SIGTERM);  // one gone already is reaped below
  const int64_t grace_end = tool_monotonic_ns() + static_cast<int64_t>(kStopGraceMs) * 1000000;
  while (!g_children.empty() && tool_monotonic_ns() < grace_end) {
    reap_finished_children();
    if (!g_children.empty()) ::usleep(20000);
  }
  for (pid_t pid : g_children) {
    (void)kill_process(pid, SIGKILL);  // as above
    ::waitpid(pid, nullptr, 0);
    end_programs_of(pid, true);
  }
  g_children.clear();
}

// The change programs the sessions left run on to their end within their
// deadlines, which a process of their own keeps from here: the stop does
// not wait for them. Without one (no process could be made) the stop keeps
// them itself.
void leave_programs_watched() {
  if (program_table_rows_in_use() == 0) return;
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    end_programs_left();
    std::_Exit(0);
  }
  if (watcher < 0) end_programs_left();
}

[[noreturn]] void stop_daemon(Connection& listener) {
  // No new connection while the children end; those waiting are refused.
  ::close(listener.fd);
  listener.fd = -1;
  end_children();
  leave_programs_watched();
  remove_session_manager();
  agent_log("Kvad", LogLevel::Notice, "Korvandel Agent is successfully stopped.");
  std::exit(0);
}

// The parent's one-second pause after each connection, which keeps it to
// one connection a second. A stop signal cuts it short; the others do not.
void pause_after_connection(const sigset_t& wait_mask) {
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += 1;
  while (!terminate_requested()) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      --left.tv_sec;
    }
    if (left.tv_sec < 0) return;
    ::ppoll(nullptr, 0, &left, &wait_mask);
  }
}

// The parent's copy of an accepted connection: paused over, then closed.
void close_in_parent(Connection& accepted, const sigset_t& wait_mask) {
  pause_after_connection(wait_mask);
  ::close(accepted.fd);
  accepted.fd = -1;
}

// A connection past the cap: closed at once, with a line in the SecureLog.
// The parent's pause still follows, so refusals cannot flood the trail.
void refuse_connection(Connection& accepted, const char* peer, int cap, const sigset_t& wait_mask) {
  agent_log("Kvad", LogLevel::Notice, "Connection from [%s] is refused : too many connections (MAX. %d).", peer,
            cap);
  ::shutdown(accepted.fd, SHUT_RDWR);
  close_in_parent(accepted, wait_mask);
}

[[noreturn]] void accept_loop(Connection& listener, const sigset_t& wait_mask) {
  AgentState& st = agent_state();
  const int cap = limit_of("KV_TEST_CONN_CHILDREN", kMaxConnectionChildren);
  for (;;) {
    apply_reload_request("RELOAD_AUDITLOG");
    take_child_exited();
    reap_finished_children();
    if (terminate_requested()) stop_daemon(listener);

    // The programs' deadlines are kept here too, where no stopped session
    // can hold them up.
    const int watch_ms = watch_program_deadlines();
    const timespec watch{watch_ms / 1000, static_cast<long>(watch_ms % 1000) * 1000000L};
    pollfd pfd{listener.fd, POLLIN, 0};
    const int ready = ::ppoll(&pfd, 1, &watch, &wait_mask);
    if (ready <= 0) continue;  // a signal (look at the flags), or time to watch

    sockaddr_in client{};
    socklen_t len = sizeof client;
    const int fd = ::accept(listener.fd, reinterpret_cast<sockaddr*>(&client), &len);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        const int err = errno;
        agent_log("SOCK", LogLevel::Debug, "Accept : [%d / %s]", err, error_text_en(AgentCode(err)));
      }
      continue;
    }
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &client.sin_addr, dotted, sizeof dotted);
    st.peer_address = dotted;

    Connection accepted;
    accepted.mode = listener.mode;
    accepted.fd = fd;
    if (static_cast<int>(g_children.size()) >= cap) {
      refuse_connection(accepted, dotted, cap, wait_mask);
      continue;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      agent_log("Kvad", LogLevel::Debug, "Fork : %s", error_text_en(AgentCode::from_errno()));
      close_in_parent(accepted, wait_mask);
      continue;
    }
    if (pid == 0) serve_connection(listener, accepted, wait_mask);
    g_children.insert(pid);
    close_in_parent(accepted, wait_mask);
  }
}

}  // namespace

int kvad_main(int argc, char** argv) {
  AgentState& st = agent_state();
  if (bind_command_handlers(admin_command_handlers()) != 0 ||
      bind_command_handlers(firewall_command_handlers()) != 0 ||
      bind_command_handlers(policy_command_handlers()) != 0) {
    std::fprintf(stderr, "%s. Command table : a handler has no row.\n", message_text_en(msg::kStartFailed));
    fatal_exit(1);
  }
  set_session_language(kLangEnglish);
  agent_config().port = kDefaultPort;
  st.daemon_pid = ::getpid();

  if (become_root(0) != 1) {
    std::fprintf(stderr, "%s. No permission to execute.\n", message_text_en(msg::kStartFailed));
    fatal_exit(1);
  }
  read_configuration();
  agent_log("Kvad", LogLevel::Debug, "KorManager is started by [UID=%ld, EUID=%ld].", static_cast<long>(::getuid()),
            static_cast<long>(::geteuid()));
  parse_options(argc, argv);
  // The module outlived an agent or a tool killed in the middle of a list
  // change: such a list is made what its file holds before anyone is served.
  if (kmod_mend_lists() != 0 && errno != lerr::kModuleNotLoaded)
    agent_log("Kvad", LogLevel::Error, "Fail to mend a policy list. [errno=%d]", errno);

  // A user list change killed before its password rebuild is finished now.
  settle_security_passwords();
  // What an earlier version recorded of cut account additions is never applied.
  log_earlier_add_records();

  if (firewall_installed_flag() == 1) {
    if (KVFWMakeDef() == 0) fatal_exit(1);
  } else {
    agent_log("Main", LogLevel::Debug, "Firewall is Not installed.");
  }

  prepare_transport();
  Connection listener;
  open_listener(listener);
  agent_log("Kvad", LogLevel::Notice, "Korvandel Agent is successfully started. [listening port = %d]",
            agent_config().port);

  // From here a stop signal waits for its handler: one that came between
  // creating the session table and installing the handlers would end the
  // agent and leave the table behind.
  sigset_t wait_mask;
  block_loop_signals(&wait_mask);
  if (install_session_manager() != 1) {
    agent_log("CREATE_SESSION", LogLevel::Debug, "Fail to create Session Manager.");
    static constexpr char kText[] = "Fail to create Session Manager.";
    ssize_t n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)n;
    fatal_exit(1);
  }
  clear_session_table();

  if (!st.foreground) daemonize();
  st.daemon_pid = ::getpid();
  set_so_process();

  install_signals(st.foreground);
  // Before the first connection child: every one shares it.
  install_program_table();
  accept_loop(listener, wait_mask);
}

}  // namespace kv

int main(int argc, char** argv) { return kv::kvad_main(argc, argv); }
