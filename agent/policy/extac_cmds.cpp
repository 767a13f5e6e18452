/*
 * Reads and changes the operation mode of the three extension modules listed in kModules. Console
 * rows name a control key and a module key, and parse_extac_line maps them to a control type and a
 * module id 1..3. Control type 1 modules keep their mode as a word in pam_acl.conf, which
 * read_pam_opmode reads and write_pam_opmode rewrites under a file lock. Control type 2 keeps it
 * in one byte of the kernel module's option array, which get_network_opmode and set_network_opmode
 * handle under the ips.conf lock. GET answers with one list line per row; SET applies rows in
 * order and answers with a FIN or a failure report.
 */
#include "policy/extac_cmds.h"

#include <strings.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/features.h"
#include "core/texthelp.h"
#include "kv/ips.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/reza.h"
#include "kv/textutil.h"
#include "policy/frame.h"
#include "policy/pam_files.h"

namespace kv {
namespace {

constexpr int kMsgGetRefused = 10310;
constexpr int kMsgSetRefused = 10311;
constexpr int kMsgIpsFailed = 10020;
constexpr int kNetworkOption = 10;  // the option whose ips.conf key is SERVICE
// Marks a mode that could not be read; it lies outside 0..3, so mode_name shows it as "Unknown".
constexpr int kModeUnknown = 128;
constexpr mode_t kModeFileMode = 0644;
constexpr const char* kModeFileName = "pam_acl.conf";

// One entry per supported module; a row's module_id is its index here plus one, and control_type
// selects where the mode is kept.
struct ModuleRowDef {
  int control_type;
  const char* control_key;
  const char* module_key;
  const char* description;
  const char* file_key;  // the module's key in pam_acl.conf
};

// Both PAM modules share one control key; only the network module has no file key, so
// write_pam_opmode refuses it.
constexpr std::array<ModuleRowDef, 3> kModules = {{
    {1, "ctrl_PAMSVC", "extac_PAMAC", "Service Access Control (PAM)", "ServiceAccessControl"},
    {1, "ctrl_PAMSVC", "extac_PAMSM", "Limit Max Login Session (PAM)", "LimitLoginSession"},
    {2, "ctrl_NETWORK", "extac_IPRAC", "IP Route Access Control", nullptr},
}};

// Indexed by mode 0..3: the word written into pam_acl.conf, and the name logged and reported for
// the same mode.
constexpr std::array<const char*, 4> kModeWords = {"off", "warn", "nolog", "on"};
constexpr std::array<const char*, 4> kModeNames = {"Off", "Warning Mode", "On (without Log)", "On"};

const char* mode_name(int mode) { return mode >= 0 && mode <= 3 ? kModeNames[mode] : "Unknown"; }

// Maps module ids 1..3 to table rows; the unknown ids 4 and 5 set by parse_extac_line give
// nullptr.
const ModuleRowDef* module_def(int id) { return id >= 1 && id <= 3 ? &kModules[id - 1] : nullptr; }

// Case-insensitive whole-key match: "CTRL_pamsvc" matches "ctrl_PAMSVC", but "ctrl_PAMSVC2" does
// not.
bool same_key(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
}

bool module_answers() {
  ModuleInfo info{};
  // Only module states 0, 1 and 8 count as answering.
  return kmod_get_info(&info) == 0 && (info.state == 0 || info.state == 1 || info.state == 8);
}

// Leaves the row untouched when the module does not answer, and marks it unknown with state -1
// when the options cannot be read.
void get_network_opmode(ExtacModuleRow& row) {
  if (row.module_id != 3) return;
  if (!module_answers()) {
    agent_log("GET_IPS", LogLevel::Debug, "%s. %s.", message_text_en(kMsgIpsFailed),
              message_text_en(kMsgModuleNotLoadedText));
    return;
  }
  OptionArray opts{};
  if (_sys_get_options(&opts) != 0) {
    row.mode = kModeUnknown;
    row.state = -1;
    return;
  }
  row.mode = opts.opt[kNetworkOption];
  // The byte is taken as the mode whatever its value; 128 gives state 0, and any other value gives
  // state 1.
  row.state = row.mode == kModeUnknown ? 0 : 1;
}

int set_network_opmode(const ExtacModuleRow& row) {
  constexpr const char* kTag = "SET_NETWORK_OPMODE";
  if (row.module_id != 3) return -1;
  if (!module_answers()) {
    agent_log(kTag, LogLevel::Debug, "%s. %s.", message_text_en(kMsgIpsFailed),
              message_text_en(kMsgModuleNotLoadedText));
    return -1;
  }
  // One writer of the module's set and ips.conf at a time, from the read to
  // the rename.
  const IpsConfLock lock;
  if (!lock.held()) return -1;
  OptionArray opts{};
  if (_sys_get_options(&opts) != 0) return -1;
  opts.opt[kNetworkOption] = static_cast<uint8_t>(row.mode);
  if (_sys_set_options(&opts) != 0) return -1;
  // A failed ips.conf export is only logged; the mode is already set in the module, and 1 is
  // returned.
  agent_log(kTag, LogLevel::Debug,
            ips_write_conf(&opts, nullptr) == 0 ? "IPS configuration is successfully exported."
                                                : "Fail to export IPS configuration.");
  return 1;
}

// The request's lines (each ended by '\n'); false for none.
bool request_lines(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return !out.empty();
}

}  // namespace

// fields is 2 for GET rows (control and module key) and 5 for SET rows (adding state, description
// and mode); any other count is refused.
int parse_extac_line(std::string_view line, ExtacModuleRow& row, int fields) {
  std::string_view f[5];
  if (fields < 2 || fields > 5 || !split_fields(line, '|', std::span<std::string_view>(f, static_cast<std::size_t>(fields))))
    return -1;
  row = ExtacModuleRow{};
  // control_type 3 marks an empty control key and 4 one not in kModules; module_id 4 and 5 mark
  // the same for the module key, and module_def gives nullptr for both.
  if (f[0].empty()) {
    row.control_type = 3;
    return -1;
  }
  row.control_key = std::string(f[0]);
  row.control_type = 4;
  for (const auto& m : kModules)
    if (same_key(f[0], m.control_key)) row.control_type = m.control_type;
  if (f[1].empty()) {
    row.module_id = 4;
    return -1;
  }
  row.module_key = std::string(f[1]);
  row.module_id = 5;
  for (std::size_t i = 0; i < kModules.size(); ++i)
    if (same_key(f[1], kModules[i].module_key)) row.module_id = static_cast<int32_t>(i + 1);
  if (fields == 2) return 1;
  // A state that is not a number becomes -1 but does not refuse the row.
  if (!parse_number(f[2], row.state)) row.state = -1;
  const ModuleRowDef* def = module_def(row.module_id);
  // "ctrl_PAMSVC|extac_PAMSM|1||3" takes the description "Limit Max Login Session (PAM)" from the
  // table, and its mode 3 returns 1; an unknown module with an empty description gets "".
  row.description = !f[3].empty() ? std::string(f[3]) : def ? def->description : "";
  if (!parse_number(f[4], row.mode)) {
    row.mode = -1;
    return -1;
  }
  // A mode without a name has no word in pam_acl.conf and no meaning in the
  // option byte.
  return row.mode >= 0 && row.mode <= 3 ? 1 : -1;
}

// Empty text fields are replaced by placeholders, so the line always carries five fields.
std::string format_extac_line(const ExtacModuleRow& row) {
  return format_line(1024, "%s|%s|%d|%s|%d\n", row.control_key.empty() ? "(empty)" : row_field(row.control_key).c_str(),
                     row.module_key.empty() ? "(emtpy)?" : row_field(row.module_key).c_str(), row.state,
                     row.description.empty() ? "(emtpy)" : row_field(row.description).c_str(), row.mode);
}

void read_pam_opmode(ExtacModuleRow& row) {
  // A missing file counts as mode 3 (on) with state 1; any other stat failure, or a path that is
  // not a regular file, marks the row unknown.
  const std::string path = pam_conf_path(kModeFileName);
  errno = 0;
  const int kind = stat_is_regular(path.c_str());
  if (kind == -1 && errno == ENOENT) {
    row.state = 1;
    row.mode = 3;
    return;
  }
  if (kind != 1) {
    row.state = -1;
    row.mode = kModeUnknown;
    return;
  }
  // When the file cannot be loaded, only the log line is written, and the row keeps the state and
  // mode it had.
  if (reza_load(path.c_str()) != 1) {
    agent_log("CHK_CONF", LogLevel::Error, "Cannot open PAM-ACL configuration file. %s.", log_text(path).c_str());
    return;
  }
  const ModuleRowDef* def = module_def(row.module_id);
  if (def == nullptr || def->file_key == nullptr) {
    row.state = -1;
    row.mode = kModeUnknown;
  } else {
    char value[kRezaValueMax + 1] = {};
    // Defaults to on when the key is absent or its value is none of the four words; matching
    // ignores case, so "WARN" gives mode 1.
    row.state = 1;
    row.mode = 3;
    if (reza_get(def->file_key, value) == 1)
      for (std::size_t m = 0; m < kModeWords.size(); ++m)
        if (::strcasecmp(value, kModeWords[m]) == 0) row.mode = static_cast<int32_t>(m);
  }
  reza_free();
}

int write_pam_opmode(const ExtacModuleRow& row) {
  const ModuleRowDef* def = module_def(row.module_id);
  // Only PAM modules with a file key and a mode in 0..3 are written, and the PAM directory must
  // exist.
  if (def == nullptr || def->file_key == nullptr || row.mode < 0 || row.mode > 3) return -1;
  if (stat_is_directory(pam_conf_dir().c_str()) != 1) return -1;
  const std::string path = pam_conf_path(kModeFileName);
  // One writer at a time from the read to the rename: the other module's
  // line, changed by another session meanwhile, is never written over.
  const PfListLock lock(path);
  if (!lock.held()) return -1;
  errno = 0;
  const int kind = stat_is_regular(path.c_str());
  // Proceeds only for a regular file or for a file that does not exist yet.
  if (kind != 1 && !(kind == -1 && errno == ENOENT)) return -1;
  std::string content;
  bool written = false;
  // The file is rebuilt from the table's keys in table order: each key found keeps its value
  // except this module's, which gets the new word; keys not in kModules are not carried over.
  if (kind == 1 && reza_load(path.c_str()) == 1) {
    for (const auto& m : kModules) {
      if (m.file_key == nullptr) continue;
      char value[kRezaValueMax + 1] = {};
      if (reza_get(m.file_key, value) != 1) continue;
      const bool mine = &m == def;
      content += std::string(m.file_key) + "\t\t" + (mine ? kModeWords[row.mode] : value) + "\n";
      written = written || mine;
    }
    reza_free();
  }
  // A file holding only "LimitLoginSession\t\twarn", with module 1 set to 0, becomes
  // "LimitLoginSession\t\twarn\n" followed by "ServiceAccessControl\t\toff\n".
  if (!written) content += std::string(def->file_key) + "\t\t" + kModeWords[row.mode] + "\n";
  return install_pam_file(path, content, kModeFileMode, false) == 0 ? 1 : -1;
}

int do_get_mod_opmode(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_MOD_OPMODE";
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, kTag, kMsgGetRefused, AgentError::kRequestEmpty, 0);
  std::vector<std::string_view> lines;
  // A request without a complete line is refused as badly formatted, as is any line that does not
  // split into two fields.
  if (!request_lines(text, lines)) return refuse_request(c, kTag, kMsgGetRefused, AgentError::kBadRequestFormat, 0);
  std::vector<ExtacModuleRow> rows;
  for (std::string_view line : lines) {
    ExtacModuleRow row;
    if (parse_extac_line(line, row, 2) != 1)
      return refuse_request(c, kTag, kMsgGetRefused, AgentError::kBadRequestFormat, 0);
    const ModuleRowDef* def = module_def(row.module_id);
    // The description comes from the table, never from the request; unknown modules answer with
    // "".
    row.description = def ? def->description : "";
    // Rows of an unknown control type are answered with state -1 and mode 128 instead of refusing
    // the request.
    if (row.control_type == 1)
      read_pam_opmode(row);
    else if (row.control_type == 2)
      get_network_opmode(row);
    else {
      row.state = -1;
      row.mode = kModeUnknown;
    }
    rows.push_back(row);
  }
  ListReply reply(c, packet.cmd_id);
  int r = 1;
  for (std::size_t i = 0; r == 1 && i < rows.size(); ++i) r = reply.add(format_extac_line(rows[i]));
  // finish is only called when every line was added; otherwise the add result is returned.
  return r == 1 ? reply.finish() : r;
}

int do_set_mod_opmode(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "SET_MOD_OPMODE";
  const std::string_view text = request_text(packet);
  if (text.empty()) return refuse_request(c, kTag, kMsgSetRefused, AgentError::kRequestEmpty, 0);
  std::vector<std::string_view> lines;
  if (!request_lines(text, lines)) return refuse_request(c, kTag, kMsgSetRefused, AgentError::kBadRequestFormat, 0);
  std::string report = "[*] Module Operation Mode has changed.\n";
  // Rows are applied in order; the first failure stops the loop, and rows already applied stay
  // changed, even when a later row does not parse.
  for (std::string_view line : lines) {
    ExtacModuleRow row;
    if (parse_extac_line(line, row, 5) != 1)
      return refuse_request(c, kTag, kMsgSetRefused, AgentError::kBadRequestFormat, 0);
    // Rows whose control type is neither 1 nor 2 apply nothing and pass as done.
    int done = 1;
    if (row.control_type == 1) done = write_pam_opmode(row);
    if (row.control_type == 2) done = set_network_opmode(row);
    const std::string desc = log_text(row.description);
    if (done != 1) {
      agent_log(kTag, LogLevel::Error, "Fail to change %s operation mode to %s.", desc.c_str(), mode_name(row.mode));
      report += "\n[*] Fail to change Module Operation Mode\n";
      report += format_line(1024, "  - %s : %s\n", desc.c_str(), mode_name(row.mode));
      // The failure answer carries the lines for every row changed before it, plus the failed row.
      send_message(c, "%s", report.c_str());
      return -1;
    }
    agent_log(kTag, LogLevel::Info, "%s operation mode is changed : %s.", desc.c_str(), mode_name(row.mode));
    report += format_line(1024, "  - %s : %s\n", desc.c_str(), mode_name(row.mode));
  }
  send_fin(c);
  return 1;
}

int do_get_extac_list(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_EXTAC_LIST";
  // r is 1 when the list was sent and 0 on a transmission error; any other value gets a
  // parse-error message.
  const int r = do_get_query_cmd(c, packet, extension_module_features());
  if (r == 1) {
    agent_log(kTag, LogLevel::Debug, "Supported Extac Module List is successfully sent.");
  } else if (r == 0) {
    agent_log(kTag, LogLevel::Debug, "Fail to send supported Extac Module List (Data transmission error).");
  } else {
    send_message(c, "Fail to get supported Extac Module List. (parse error)");
  }
  return r;
}

}  // namespace kv
