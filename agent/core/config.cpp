/*
 * Reads the agent's settings by loading one configuration file at a time into the shared key table
 * (reza_load), copying keys out with reza_get and releasing the table with reza_free before the
 * next file is loaded. load_agent_config runs a fixed order: the SecureLog opened with its
 * defaults, KV_ROOT, the SecureLog keys of kvopt.conf and a reopen with them, the kv.conf keys,
 * the firewall check and keys, then kvlogd.conf. conf_path always names the file currently loaded,
 * so every fault message names that file, and each fault overwrites cfg.fault, so the last one is
 * what start-up reports. reload_securelog_options repeats only the kvopt.conf step, and the
 * firewall helpers run fwcontrol and remember its answer in g_fw_installed.
 */
#include "core/config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "kv/errors.h"
#include "kv/hostpath.h"
#include "kv/kvopt.h"
#include "kv/reza.h"

namespace kv {
namespace {

constexpr const char* kTag = "CHK_CONF";
constexpr const char* kCipherSuffix = ":!LOW:!EXP:!MD5:@STRENGTH";
constexpr std::array<const char*, 6> kCipherWords = {"ALL", "AES", "ARIA", "3DES", "RC4", "SEED"};

// 0 until FWCheckInstalled runs, then 1 for installed or 2 for not installed.
int g_fw_installed = 0;

// The value of key in the loaded key table.
std::optional<std::string> conf_value(const char* key) {
  // reza_get fills this fixed buffer, and its text is copied into the returned string so callers
  // can still use it after reza_free.
  char value[kKvRootSize];
  if (reza_get(key, value) != 1) return std::nullopt;
  return std::string(value);
}

// Logs a fault of the file being read and keeps it, with the file and the
// key, for start-up's line on standard error.
void conf_fault(LogLevel level, const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void conf_fault(LogLevel level, const char* key, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // errno is saved around the logging so a caller that reads errno after a fault sees the failing
  // call's code, not the logger's.
  const int saved = errno;
  agent_log(kTag, level, "%s", text);
  AgentConfig& cfg = agent_config();
  // For example: "In <root>/conf/kv.conf, key SERVER_PORT: Invalid Kvad PORT range 80 on ...".
  cfg.fault = "In " + cfg.conf_path + (key != nullptr ? std::string(", key ") + key : std::string()) + ": " + text;
  errno = saved;
}

void log_missing_key(const char* key) {
  conf_fault(LogLevel::Error, key, "Fail to get key %s, error on reading %s.", key, agent_config().conf_path.c_str());
}

// A decimal integer string as an int, clamped to the int range.
int int_value(const std::string& s) {
  // Cleared so that ERANGE afterwards can only come from this strtol; every caller runs
  // is_integer_string first, so stray characters never reach here.
  errno = 0;
  long v = std::strtol(s.c_str(), nullptr, 10);
  // Where long is wider than int, "3000000000" parses without ERANGE and is caught by v > INT_MAX,
  // giving INT_MAX.
  if (errno == ERANGE || v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Loads name from the conf directory as the key table. 1; 0 after the
// missing / unreadable message.
int load_conf_file(const char* name, const char* missing_fmt, const char* unreadable) {
  AgentConfig& cfg = agent_config();
  // Set before any check so the missing or unreadable message, and the later key faults, name this
  // file.
  cfg.conf_path = conf_file_path(name);
  if (stat_is_regular(cfg.conf_path.c_str()) != 1) {
    conf_fault(LogLevel::Error, nullptr, missing_fmt, cfg.conf_path.c_str());
    return 0;
  }
  // On success the key table stays loaded; the caller reads its keys and must call reza_free.
  if (reza_load(cfg.conf_path.c_str()) != 1) {
    conf_fault(LogLevel::Error, nullptr, "%s", unreadable);
    return 0;
  }
  return 1;
}

}  // namespace

AgentConfig& agent_config() {
  // A function-local static, built on the first call and shared by every caller in the process.
  static AgentConfig cfg;
  return cfg;
}

int read_kv_root(std::string& out) {
  // An empty KV_ROOT counts as not found even when the lookup itself succeeded.
  if (reza_get_root() != 1) return 0;
  const char* root = kv_root_buffer();
  if (root[0] == '\0') return 0;
  out = root;
  return 1;
}

// For example, root "/opt/kv" and "kv.conf" give "/opt/kv/conf/kv.conf".
std::string conf_file_path(const char* name) { return agent_config().kv_root + "/conf/" + name; }

int load_securelog_keys() {
  auto dir = conf_value("SecureLogDir");
  if (!dir) {
    log_missing_key("SecureLogDir");
    return 0;
  }
  if (dir->empty() || (*dir)[0] != '/') {
    conf_fault(LogLevel::Error, "SecureLogDir", "SecureLog pathname must be absolute pathname.");
    return 0;
  }
  // One trailing slash is trimmed, so "/var/log/" gives "/var/log/kvlog.01"; a lone "/" is kept
  // and gives "//kvlog.01".
  if (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  const std::string base = *dir + "/" + "kvlog" + ".01";

  auto size_text = conf_value("SecureLogSize");
  if (!size_text) {
    log_missing_key("SecureLogSize");
    return 0;
  }
  if (is_integer_string(size_text->c_str()) != 1) {
    conf_fault(LogLevel::Error, "SecureLogSize", "Invalid %s %s on %s.", "SecureLogSize", size_text->c_str(),
               agent_config().conf_path.c_str());
    return 0;
  }
  int megabytes = int_value(*size_text);
  // An out-of-range size is not a fault: "0" or "250" falls back to 10 MB, logged only at Debug.
  if (megabytes < 1 || megabytes > 100) {
    agent_log(kTag, LogLevel::Debug, "SecureLog file size is too %s. Set max size to default value.",
              megabytes < 1 ? "small" : "big");
    megabytes = 10;
  }

  auto count_text = conf_value("SecureLogFileCount");
  if (!count_text) {
    log_missing_key("SecureLogFileCount");
    return 0;
  }
  // 1 to 10, as the options file allows: each rotation renames every file
  // of the trail while it holds the SecureLog lock.
  const int count = is_integer_string(count_text->c_str()) == 1 ? int_value(*count_text) : 0;
  if (count < 1 || count > 10) {
    conf_fault(LogLevel::Error, "SecureLogFileCount", "Invalid %s %s on %s.", "SecureLogFileCount",
               count_text->c_str(), agent_config().conf_path.c_str());
    return 0;
  }

  auto pending = conf_value("ModulePending");
  if (!pending) {
    log_missing_key("ModulePending");
    return 0;
  }

  // Committed only when every key is good, so a failed SIGHUP reload leaves
  // the running settings as they were.
  AgentState& st = agent_state();
  st.securelog_path = base;
  // Decimal megabytes, so 10 becomes 10,000,000 bytes.
  st.securelog_size = static_cast<int64_t>(megabytes) * 1000000;
  st.securelog_count = count;
  // A ModulePending starting with Y or y sets overwrite to 0; any other value, an empty one
  // included, sets 1.
  st.securelog_overwrite = (!pending->empty() && ((*pending)[0] == 'Y' || (*pending)[0] == 'y')) ? 0 : 1;
  return 1;
}

// Same steps as load_conf_file, but it returns -1 instead of 0 and logs without writing cfg.fault,
// so a reload leaves start-up's fault text alone.
int reload_securelog_options() {
  AgentConfig& cfg = agent_config();
  cfg.conf_path = conf_file_path(kKvoptFileName);
  if (stat_is_regular(cfg.conf_path.c_str()) != 1) {
    const int saved = errno;
    agent_log(kTag, LogLevel::Error, "Cannot find Local Manager configuration file '%s'.", cfg.conf_path.c_str());
    errno = saved;
    return -1;
  }
  if (reza_load(cfg.conf_path.c_str()) != 1) {
    const int saved = errno;
    agent_log(kTag, LogLevel::Error, "Cannot read Local Manager configuration file. Fail to initialize keywords list.");
    errno = saved;
    return -1;
  }
  int result = load_securelog_keys();
  // The table is freed whether or not the keys were good, before the reopen.
  reza_free();
  if (result == 1) {
    // Reached only after the keys were committed; if the reopen fails, the result is 0 but the new
    // settings stay in AgentState.
    agent_state().log_output = kLogSecureLogFile;
    if (securelog_open() == 1) {
      agent_log("INIT_LOG", LogLevel::Debug, "SecureLog is initialized successfully.");
    } else {
      agent_log("INIT_LOG", LogLevel::Notice, "Fail to initialize SecureLog.");
      result = 0;
    }
  }
  return result;
}

void apply_reload_request(const char* tag) {
  if (!take_reload_request()) return;
  const int r = reload_securelog_options();
  if (r == 1) {
    agent_log(tag, LogLevel::Debug, "SecureLog option is successfully initialized.");
  } else if (r == 0) {
    agent_log(tag, LogLevel::Debug, "Fail to initialize SecureLog option.");
  } else {
    agent_log(tag, LogLevel::Error,
              "Fail to initialize SecureLog option. Fail to read secrelog option configuration file. [Errno = %d].",
              errno);
  }
}

int load_agent_conf() {
  AgentConfig& cfg = agent_config();
  AgentState& st = agent_state();

  // 16 bytes hold a dotted IPv4 address and its NUL; when no local address is found, the loopback
  // address stands in.
  std::array<char, 16> address{};
  if (local_ip_address(std::span<char, 16>(address)) <= 0) {
    st.agent_address = "127.0.0.1";
  } else {
    st.agent_address = address.data();
  }
  char host[128] = {};
  // Only 127 of the 128 zeroed bytes are offered, so the last byte stays NUL even when the name is
  // cut short.
  if (::gethostname(host, 127) != 0) {
    agent_log(kTag, LogLevel::Error, "Fail to initialize key %s : %s.", "HOSTNAME", error_text_en(AgentCode(errno)));
    return -1;
  }
  cfg.host_name = host;

  // Reads the table that load_conf_file loaded from kv.conf, so that load must come first.
  auto port = conf_value("SERVER_PORT");
  if (!port) {
    log_missing_key("SERVER_PORT");
    return 0;
  }
  if (is_integer_string(port->c_str()) != 1) {
    conf_fault(LogLevel::Error, "SERVER_PORT", "Invalid PORT number %s on %s.", port->c_str(), cfg.conf_path.c_str());
    return 0;
  }
  const int port_value = int_value(*port);
  if (port_value < 1024 || port_value > 65535) {
    conf_fault(LogLevel::Error, "SERVER_PORT", "Invalid Kvad PORT range %s on %s.", port->c_str(),
               cfg.conf_path.c_str());
    return 0;
  }
  // Committed only after the range check; ports below 1024 have already been refused.
  cfg.port = port_value;
  cfg.agent_type = 1;
  cfg.cmd_port = 0;

  auto mode = conf_value("TRANS_MODE");
  // The match is a case-insensitive prefix: "SEED128" selects SEED and "Ssl" selects TLS; a
  // missing key gives plain.
  if (mode && strncasecmp(mode->c_str(), "seed", 4) == 0) {
    st.transport_mode = 1;
    agent_log(kTag, LogLevel::Debug, "Set LM Trans-Mode : SEED Encryption Mode.");
  } else if (mode && strncasecmp(mode->c_str(), "ssl", 3) == 0) {
    st.transport_mode = 2;
    agent_log(kTag, LogLevel::Debug, "Set LM Trans-Mode : OpenSSL Encryption Mode.");
  } else {
    st.transport_mode = 0;
    agent_log(kTag, LogLevel::Debug, "Set LM Trans-Mode : NO Encryption Mode.");
  }
  // The DH file and the cipher keys are read only in TLS mode.
  if (st.transport_mode != 2) return 1;

  auto adh = conf_value("ADH_FILE");
  if (!adh) {
    conf_fault(LogLevel::Error, "ADH_FILE", "Fail to initialize key %s : %s.", "ADH_FILE",
               error_text_en(AgentError::kAdhPathUndefined));
    agent_err_set(AgentError::kAdhPathUndefined);
    return -1;
  }
  // ADH_FILE is joined under <root>/etc/ as given; nothing here checks that the file exists.
  cfg.dh_path = cfg.kv_root + "/etc/" + *adh;

  // With no SSL_ENCRYPT_METHOD the word stays "ALL". A value present must match a kCipherWords
  // entry, ignoring case, and the table's spelling is kept: "aes" gives
  // "AES:!LOW:!EXP:!MD5:@STRENGTH".
  const char* word = "ALL";
  if (auto method = conf_value("SSL_ENCRYPT_METHOD")) {
    word = nullptr;
    for (const char* w : kCipherWords) {
      if (strcasecmp(method->c_str(), w) == 0) {
        word = w;
        break;
      }
    }
    // An unknown method stops start-up with -1 instead of falling back to ALL.
    if (word == nullptr) {
      conf_fault(LogLevel::Error, "SSL_ENCRYPT_METHOD", "Fail to initialize key %s : %s.", "SSL_ENCRYPT_METHOD",
                 error_text_en(AgentError::kInvalidSslMethod));
      agent_err_set(AgentError::kInvalidSslMethod);
      return -1;
    }
  }
  cfg.cipher_string = std::string(word) + kCipherSuffix;
  return 1;
}

int load_firewall_conf_keys() {
  AgentConfig& cfg = agent_config();
  auto bak = conf_value("DIR_IPF_BAK");
  if (!bak) {
    log_missing_key("DIR_IPF_BAK");
    return 0;
  }
  auto ipf = conf_value("IPF_CONF");
  if (!ipf) {
    log_missing_key("IPF_CONF");
    return 0;
  }
  // Both keys are read before either is stored, so a missing key leaves both fields as they were.
  cfg.fw_backup_dir = *bak;
  cfg.fw_conf = *ipf;
  if (cfg.kv_root.empty()) return 0;
  cfg.fw_conf_dir = cfg.kv_root + "/conf";
  return 1;
}

int load_kvlogd_conf() {
  if (load_conf_file(kKvlogdConfName, "Cannot find KorLogd configuration file at %s.",
                     "Cannot read KorLogd configuration file. Fail to initialize keywords lists.") != 1) {
    return 0;
  }
  // The value is copied out before reza_free, so the table is released on both paths.
  auto path = conf_value("SyslogPath");
  reza_free();
  if (!path) {
    log_missing_key("SyslogPath");
    return 0;
  }
  agent_config().syslog_path = *path;
  return 1;
}

int load_agent_config() {
  AgentConfig& cfg = agent_config();
  AgentState& st = agent_state();

  // Cleared so that a fault from an earlier run does not outlive a run that succeeds.
  cfg.fault.clear();
  // The SecureLog is opened with its default echo output before any file is read, so faults in the
  // chain are logged somewhere.
  st.log_output = kLogSecureLogEcho;
  if (securelog_open() != 1) return agent_err_set(AgentError::kSecureLogInit);

  // errno lerr::kRezaOpen tells an unreadable .reza apart from a missing or empty KV_ROOT in the
  // fault text.
  if (read_kv_root(cfg.kv_root) != 1) {
    cfg.fault = "In " + host_path("/etc/.reza") + ", key KV_ROOT: " +
                (errno == lerr::kRezaOpen ? "the file cannot be read." : "no usable value.");
    return agent_err_set(AgentError::kNoRootDir);
  }

  if (load_conf_file(kKvoptFileName, "Cannot find KorManager configuration file at %s.",
                     "Cannot read KorManager configuration file. Fail to initialize keywords list.") != 1) {
    return 0;
  }
  int r = load_securelog_keys();
  if (r != 1) {
    reza_free();
    return r;
  }
  // From here on the SecureLog writes to the file configured by the keys just committed.
  st.log_output = kLogSecureLogFile;
  if (securelog_open() == 1) {
    agent_log("INIT_LOG", LogLevel::Debug, "SecureLog is initialized successfully.");
  } else {
    agent_log("INIT_LOG", LogLevel::Warn, "Fail to initialize SecureLog.");
    cfg.fault = "In " + cfg.conf_path + ", key SecureLogDir: the SecureLog cannot be opened in " +
                agent_state().securelog_path + ".";
    reza_free();
    return 0;
  }
  reza_free();

  if (load_conf_file(kKvConfName, "Cannot find KorManager configuration file at %s.",
                     "Cannot read KorManager configuration file. Fail to initialize keywords list.") != 1) {
    return 0;
  }
  r = load_agent_conf();
  if (r != 1) {
    // errno is kept across reza_free so a -1 from load_agent_conf still carries its agent code.
    const int saved = errno;
    reza_free();
    errno = saved;
    return r;
  }
  // Its result does not change the return value; it only sets the flag that
  // firewall_installed_flag reports.
  FWCheckInstalled();
  r = load_firewall_conf_keys();
  reza_free();
  if (r != 1) return 0;
  return load_kvlogd_conf();
}

// ---- firewall ----

namespace {

// "fwcontrol pkgcheck": 1 when it exits 0, else 0.
int fw_pkgcheck() {
  const std::string script = agent_config().kv_root + "/sbin/fwcontrol";
  // An empty root, or a script that is not a regular executable file, counts as not installed and
  // nothing is run.
  if (agent_config().kv_root.empty() || stat_is_regular(script.c_str()) != 1 || ::access(script.c_str(), X_OK) != 0)
    return 0;
  std::string cmdline = tool_command_of(script);
  append_tool_args(cmdline, "pkgcheck");
  // Any result from run_tool other than 1 counts as not installed.
  return run_tool(cmdline, tool_deadline_ms()) == 1 ? 1 : 0;
}

}  // namespace

int FWCheckInstalled() {
  const int installed = fw_pkgcheck();
  // A 0 from the check is stored as 2, so that 0 keeps meaning not asked yet.
  g_fw_installed = installed == 1 ? 1 : 2;
  return installed;
}

int firewall_installed_flag() { return g_fw_installed; }

int FWGetRunState() {
  // Asked afresh: the flag is start-up's answer, not the host's now.
  if (fw_pkgcheck() != 1) return -1;
  return stat_is_regular(host_path("/var/lock/subsys/iptables").c_str()) == 1 ? 1 : 0;
}

}  // namespace kv
