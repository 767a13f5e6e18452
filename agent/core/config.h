// The agent's configuration chain, read once at start-up: /etc/.reza for
// KV_ROOT, kvopt.conf for the SecureLog settings (then the SecureLog is
// reopened with them), kv.conf for port, transport and firewall keys, and
// SyslogPath of kvlogd.conf. On SIGHUP only the SecureLog settings are read
// again. Failures are logged under "CHK_CONF" (ERROR unless said).
//
// kv.conf, in the conf directory of KV_ROOT:
//   SERVER_PORT         required, 1024-65535
//   TRANS_MODE          "seed..." SEED, "ssl..." TLS, anything else plain
//   ADH_FILE            TLS only: DH parameter file in the etc directory
//   SSL_ENCRYPT_METHOD  TLS only: ALL (default), AES, ARIA, 3DES, RC4, SEED
//   DIR_IPF_BAK         required: firewall backup directory
//   IPF_CONF            required: firewall configuration
#pragma once

#include <string>

namespace kv {

// Values read at start-up; inherited by every connection child. The
// SecureLog settings and the agent address live in AgentState.
struct AgentConfig {
  std::string kv_root;
  std::string conf_path;  // the file being read, for messages
  std::string host_name;  // at most 127 characters
  int port = 5002;
  int agent_type = 1;
  int cmd_port = 0;
  std::string dh_path;        // <root>/etc/<ADH_FILE>
  std::string cipher_string;  // "<METHOD>:!LOW:!EXP:!MD5:@STRENGTH"
  std::string fw_backup_dir;  // DIR_IPF_BAK
  std::string fw_conf;        // IPF_CONF
  std::string fw_conf_dir;    // <root>/conf
  std::string syslog_path;    // SyslogPath of kvlogd.conf
  // The last fault of the chain, naming the file and the key ("In FILE, key
  // KEY: ..."), for start-up's line on standard error; empty when none.
  std::string fault;
};

AgentConfig& agent_config();

inline constexpr char kKvConfName[] = "kv.conf";
inline constexpr char kKvlogdConfName[] = "kvlogd.conf";

// The start-up chain: 1 all read; 0 a file or key missing or wrong
// (logged); -1 with an agent code in errno: 10015 the SecureLog writer
// refused its defaults, 10014 no installation root, or the failure of a key
// that stops start-up (HOSTNAME, ADH_FILE 10028, SSL_ENCRYPT_METHOD 10101).
[[nodiscard]] int load_agent_config();

// KV_ROOT of /etc/.reza (through the host path): 1 found, 0 not.
[[nodiscard]] int read_kv_root(std::string& out);
// "<root>/conf/<name>".
std::string conf_file_path(const char* name);

// The four SecureLog keys of the loaded key table into AgentState; nothing
// changes unless all are good. 1 or 0.
[[nodiscard]] int load_securelog_keys();
// SIGHUP: kvopt.conf again and the SecureLog reopened. 1; 0 the keys or the
// reopen failed; -1 the file is missing or unreadable.
[[nodiscard]] int reload_securelog_options();
// When SIGHUP asked for it: reload_securelog_options and its result
// logged under tag. What the accept loop and the session loops do.
void apply_reload_request(const char* tag);
// kv.conf keys of the loaded table: 1, 0, or -1 (see load_agent_config).
[[nodiscard]] int load_agent_conf();
// DIR_IPF_BAK and IPF_CONF of the loaded table: 1 or 0.
[[nodiscard]] int load_firewall_conf_keys();
// SyslogPath of kvlogd.conf: 1 or 0.
[[nodiscard]] int load_kvlogd_conf();

// ---- what start-up needs of the firewall ----

// Runs <root>/sbin/fwcontrol pkgcheck (no shell): 1 when it exits 0
// (installed), else 0; remembers 1 installed / 2 not installed.
int FWCheckInstalled();
// 1 installed, 2 not installed, 0 not asked yet.
[[nodiscard]] int firewall_installed_flag();
// -1 not installed (fwcontrol pkgcheck asked each time); else 1 when
// /var/lock/subsys/iptables (host path) is a regular file, 0 when not.
[[nodiscard]] int FWGetRunState();

}  // namespace kv
