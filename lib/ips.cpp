/*
 * Reads and writes the operation-option file (data/kIpsFileName under the root) as an OptionArray
 * holding one byte per keyword row of kKeys. ips_read_conf starts from the module's options or an
 * all-unset set, then applies each "KEY value" line through ips_lookup_key and ips_set_option.
 * ips_write_conf writes only the keys that carry a comment, in a fixed layout under the list lock.
 * ips_build_options chooses between the two presets and the file's set. The default path lives in
 * the process-wide g_default_path, rebuilt by target_path.
 */
#include "kv/syslog_sink.h"
#include "kv/ips.h"

#include <syslog.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/policy_list.h"
#include "kv/reza.h"

namespace kv {

namespace {

constexpr int kRows = kOptionCount;

// The letter of row i names byte i; the comment is written after the value.
struct KeyInfo {
  IpsKeyEntry key;
  const char* comment;  // nullptr: the writer leaves the key out
};

// Rows are option bytes in order, and the row with letter '\0' and an empty name ends the table
// for ips_lookup_key. The 'z' rows are found by name, but byte_of_letter never returns them.
// ips_set_option therefore answers Invalid Keyword, and a file line naming them stops
// ips_read_conf with -1.
constexpr KeyInfo kKeys[kRows + 1] = {
    {{'m', "MACMODE"}, "# MAC Operation Mode : on/warn/off"},
    {{'d', "ACLMODE"}, "# ACL Operation Mode : on/warn/off"},
    {{'k', "KILLMODE"}, "# KILL Deny       : on/warn/off"},
    {{'l', "SESLOG"}, nullptr},
    {{'t', "ROOTSU"}, "# User Transfer Allow (Root to User)   : on/off"},
    {{'e', "KVLOGIN"}, nullptr},
    {{'x', "COMMAND"}, "# Command Control : on/warn/off"},
    {{'u', "SETUID"}, "# SETUID Control  : on/warn/off"},
    {{'a', "MLSINFO"}, "# MLS Information Inheritance          : on/off"},
    {{'n', "ROOTEXEC"}, nullptr},
    {{'v', "SERVICE"}, nullptr},
    {{'y', "USERSU"}, "# Root Transfer Control (User to Root) : on/warn/off"},
    {{'r', "PROCESS"}, nullptr},
    {{'p', "PROMISC"}, nullptr},
    {{'i', "MODULE"}, nullptr},
    {{'f', "FIFO"}, nullptr},
    {{'s', "SYMLINK"}, nullptr},
    {{'h', "HARDLINK"}, nullptr},
    {{'c', "CHROOT"}, nullptr},
    {{'z', "RESERVED"}, nullptr},
    {{'z', "PADDING"}, nullptr},
    {{'z', "PADDING"}, nullptr},
    {{'\0', ""}, nullptr},
};

// Copies only the keys so that ips_key_table can hand out a plain span. Row i here and in kKeys
// must stay the same option, since put_line reads both with one index.
constexpr IpsKeyEntry kKeyTable[kRows + 1] = {
    kKeys[0].key,  kKeys[1].key,  kKeys[2].key,  kKeys[3].key,  kKeys[4].key,  kKeys[5].key,
    kKeys[6].key,  kKeys[7].key,  kKeys[8].key,  kKeys[9].key,  kKeys[10].key, kKeys[11].key,
    kKeys[12].key, kKeys[13].key, kKeys[14].key, kKeys[15].key, kKeys[16].key, kKeys[17].key,
    kKeys[18].key, kKeys[19].key, kKeys[20].key, kKeys[21].key, kKeys[22].key,
};

// The values are row indices in kKeys; kChroot is the last byte that ips_check_combination checks.
enum Byte {
  kMacMode = 0, kAclMode = 1, kKillMode = 2, kSesLog = 3, kRootSu = 4, kKvLogin = 5, kCommand = 6,
  kSetuid = 7, kMlsInfo = 8, kRootExec = 9, kService = 10, kUserSu = 11, kProcess = 12, kChroot = 18,
};

// Which values each byte may hold in a set (bytes 0..18).
enum class Allowed { kOffWarnOn, kOffOn, kOffOnUnset, kOffWarnOnUnset };

// Indexed by byte, so its order must follow the rows of kKeys.
constexpr Allowed kAllowed[19] = {
    Allowed::kOffWarnOn,      Allowed::kOffWarnOn,      Allowed::kOffWarnOn,      Allowed::kOffOnUnset,
    Allowed::kOffOn,          Allowed::kOffOnUnset,     Allowed::kOffWarnOn,      Allowed::kOffWarnOn,
    Allowed::kOffOn,          Allowed::kOffOnUnset,     Allowed::kOffWarnOnUnset, Allowed::kOffWarnOnUnset,
    Allowed::kOffOnUnset,     Allowed::kOffOnUnset,     Allowed::kOffOnUnset,     Allowed::kOffWarnOnUnset,
    Allowed::kOffWarnOnUnset, Allowed::kOffWarnOnUnset, Allowed::kOffWarnOnUnset,
};

bool allowed(Allowed a, uint8_t v) {
  const bool unset_ok = a == Allowed::kOffOnUnset || a == Allowed::kOffWarnOnUnset;
  const bool warn_ok = a == Allowed::kOffWarnOn || a == Allowed::kOffWarnOnUnset;
  return v == kOptOff || v == kOptOn || (warn_ok && v == kOptWarn) || (unset_ok && v == kOptUnset);
}

// These letters may also take warn; two_words lists those that take only off or on. A letter in
// neither cannot be set.
bool three_words(char letter) { return std::strchr("mdkxuvyfshc", letter) != nullptr; }
bool two_words(char letter) { return std::strchr("lteanrpi", letter) != nullptr; }

int byte_of_letter(char letter) {
  if (letter == '\0' || letter == 'z') return -1;
  for (int i = 0; i < kRows; ++i)
    if (kKeyTable[i].letter == letter) return i;
  return -1;
}

// Rebuilt by ips_init_path on each default-path request; the pointer target_path returns lives
// until the next rebuild.
std::string g_default_path;

// The default path into the process-wide buffer: 0, or -1 with the root
// lookup's code.
int ips_init_path() {
  char path[kKvRootSize + 64];
  if (root_path_join(path, sizeof path, "data", kIpsFileName) != 0) return -1;
  g_default_path = path;
  return 0;
}

const char* target_path(const char* path) {
  if (path != nullptr) return path;
  return ips_init_path() == 0 ? g_default_path.c_str() : nullptr;
}

// An unset byte, or warn on an off/on key, prints as Invalid Value; ips_writable keeps such sets
// from being written.
const char* word_of(uint8_t v, bool with_warn) {
  if (v == kOptOff) return "off";
  if (v == kOptOn) return "on";
  if (with_warn && v == kOptWarn) return "warn";
  return "Invalid Value";
}

// Writes a line such as "    MACMODE  = on\t# MAC ...", with the alignment carried in padded_key.
// Only bytes whose kKeys comment is set may be passed.
void put_line(std::string& out, const char* padded_key, const OptionArray& o, int byte) {
  const bool with_warn = three_words(kKeyTable[byte].letter);
  out += "    ";
  out += padded_key;
  out += "= ";
  out += word_of(o.opt[byte], with_warn);
  out += '\t';
  out += kKeys[byte].comment;
  out += '\n';
}

}  // namespace

std::span<const IpsKeyEntry> ips_key_table() { return {kKeyTable, kRows + 1}; }

void ips_clear_options(OptionArray* options) {
  if (options != nullptr) std::memset(options->opt, kOptUnset, sizeof options->opt);
}

// Checks bytes 0 to kChroot only; returns 0 also for nullptr.
int ips_check_combination(const OptionArray* options) {
  if (options == nullptr) return 0;
  for (int i = 0; i <= kChroot; ++i)
    if (!allowed(kAllowed[i], options->opt[i])) return 0;
  return 1;
}

int ips_get_kernel_flags(OptionArray* options) {
  if (options == nullptr) return 0;
  FeatureFlags f{};
  if (_sys_get_featflags(&f) != 0) return 0;
  // Flag i stands for byte kProcess + i, that is bytes 12 to 18. Wherever the module reports a
  // flag unset, the option byte is made unset too. Returns 0 when the flags cannot be read.
  for (int i = 0; i <= kChroot - kProcess; ++i)
    if (f.flag[i] == kOptUnset) options->opt[kProcess + i] = kOptUnset;
  return 1;
}

int ips_lookup_key(char* letter, const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; kKeyTable[i].name[0] != '\0'; ++i) {
    if (std::strcmp(kKeyTable[i].name, name) == 0) {
      if (letter != nullptr) *letter = kKeyTable[i].letter;
      return i;
    }
  }
  return -1;
}

// row only names the key in the message. On success the byte value written is returned, never
// negative. errno is set only for null arguments, and messages go to stdout.
int ips_set_option(int row, OptionArray* options, char letter, const char* value) {
  if (options == nullptr || value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int byte = byte_of_letter(letter);
  if (byte < 0 || !(three_words(letter) || two_words(letter))) {
    std::printf("Invalid Keyword\n");
    return -1;
  }
  int v = -1;
  if (std::strcmp(value, "off") == 0)
    v = kOptOff;
  else if (std::strcmp(value, "on") == 0)
    v = kOptOn;
  else if (three_words(letter) && std::strcmp(value, "warn") == 0)
    v = kOptWarn;
  if (v < 0) {
    const char* key = row >= 0 && row < kRows ? kKeyTable[row].name : "";
    std::printf("Invalid Value: %s = %s\n", key, value);
    return -1;
  }
  options->opt[byte] = static_cast<uint8_t>(v);
  return v;
}

char* ips_next_token(char* line) { return next_config_token(line); }

// start chooses the base: the module's current options, or every byte unset. Comment and blank
// lines, unknown keys and keys without a value are skipped. The first refused value returns -1
// with the options already partly changed. The result counts the lines applied, so 0 means the
// file named no known key.
int ips_read_conf(int start, OptionArray* options, const char* path) {
  if (options == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const char* p = target_path(path);
  if (p == nullptr) return -1;
  if (is_regular_file(p) != 1) return -1;
  // The file is opened before the base is taken, so a missing or unreadable file leaves options
  // untouched.
  UniqueFile f(std::fopen(p, "re"));
  if (!f) {
    std::printf("file open failure\n");
    return -1;
  }
  if (start == kIpsStartKernel) {
    if (_sys_get_options(options) != 0) {
      std::printf("Getting current configuration failure from kernel\n");
      return -1;
    }
  } else if (start == kIpsStartUnset) {
    ips_clear_options(options);
  } else {
    std::printf("Invalid Request\n");
    return -1;
  }

  int applied = 0;
  char line[kConfigLineMax + 1];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    if (line[0] == '#' || line[0] == '\n') continue;
    char* key = ips_next_token(line);
    if (key == nullptr) continue;
    // A longer word is looked up by its first kRezaKeyMax characters.
    if (std::strlen(key) > kRezaKeyMax) key[kRezaKeyMax] = '\0';
    char letter = '\0';
    const int row = ips_lookup_key(&letter, key);
    if (row < 0) continue;
    const char* value = ips_next_token(nullptr);
    if (value == nullptr) continue;
    if (ips_set_option(row, options, letter, value) < 0) return -1;
    ++applied;
  }
  if (std::ferror(f.get())) {
    std::printf("file open failure\n");
    return -1;
  }
  return applied;
}

// Every byte ips_write_conf prints must hold a word the reader takes back. The five three-word
// keys need off, warn or on, and ROOTSU and MLSINFO need off or on. USERSU may also be unset,
// since its line is then left out.
int ips_writable(const OptionArray* options) {
  if (options == nullptr) return -1;
  const OptionArray& o = *options;
  for (int b : {kMacMode, kAclMode, kKillMode, kCommand, kSetuid})
    if (!allowed(Allowed::kOffWarnOn, o.opt[b])) return -1;
  for (int b : {kRootSu, kMlsInfo})
    if (!allowed(Allowed::kOffOn, o.opt[b])) return -1;
  if (!allowed(Allowed::kOffWarnOnUnset, o.opt[kUserSu])) return -1;
  return 0;
}

int ips_write_conf(const OptionArray* options, const char* path) {
  // A word the reader refuses would make the file useless for the next
  // ENABLE start: such a set is never written.
  if (ips_writable(options) != 0) {
    errno = EINVAL;
    return -1;
  }
  const char* p = target_path(path);
  if (p == nullptr) return -1;
  // Held for the whole write, so writers of this path serialize with other holders of its list
  // lock.
  const PfListLock lock(p);
  if (!lock.held()) return -1;
  const OptionArray& o = *options;
  std::string out = "#\n# Korvandel V3.0 Operation Environment\n#\n\n\n# Basic Mode Operation\n";
  put_line(out, "MACMODE  ", o, kMacMode);
  put_line(out, "ACLMODE  ", o, kAclMode);
  out += "\n# Enhancement Options\n";
  put_line(out, "ROOTSU   ", o, kRootSu);
  if (o.opt[kUserSu] != kOptUnset) put_line(out, "USERSU   ", o, kUserSu);
  put_line(out, "MLSINFO  ", o, kMlsInfo);
  out += "\n# Advanced Mode Operation\n";
  put_line(out, "COMMAND  ", o, kCommand);
  put_line(out, "SETUID   ", o, kSetuid);
  put_line(out, "KILLMODE ", o, kKillMode);
  // Mode 0444 leaves the file read-only.
  if (atomic_write_file(p, out, 0444) != 0) {
    std::printf("file open failure\n");
    return -1;
  }
  return 0;
}

int ips_write_conf_or_put_back(const OptionArray* options, const OptionArray* previous) {
  if (ips_write_conf(options, nullptr) == 0) return 0;
  // Keeps the write's errno across the module call, so the caller sees why the write failed even
  // when putting previous back fails too.
  const ErrnoGuard keep;
  // The write's failure is the answer; a module not put back is told to the log.
  if (previous != nullptr && _sys_set_options(previous) != 0)
    syslog_sink_write(LOG_ERR, "The module keeps options its file does not hold [errno=%d].", errno);
  return -1;
}

IpsConfLock::IpsConfLock() {
  const char* p = target_path(nullptr);
  // Without a default path (the root lookup failed), no lock is taken.
  if (p != nullptr) lock_.emplace(p);
}

void ips_preset_warning(OptionArray* options) {
  // Bytes not named below stay unset.
  ips_clear_options(options);
  if (options == nullptr) return;
  for (int b : {kMacMode, kAclMode, kKillMode, kCommand, kSetuid, kUserSu}) options->opt[b] = kOptWarn;
  options->opt[kRootSu] = kOptOn;
  options->opt[kMlsInfo] = kOptOff;
}

void ips_preset_enable(OptionArray* options) {
  ips_clear_options(options);
  if (options == nullptr) return;
  for (int b : {kMacMode, kAclMode, kKillMode, kCommand, kRootSu}) options->opt[b] = kOptOn;
  options->opt[kSetuid] = kOptWarn;
  options->opt[kUserSu] = kOptWarn;
  options->opt[kMlsInfo] = kOptOff;
}

// Every mode but ENABLE gets the warning preset. ENABLE starts from the enable preset and then
// tries the file. No file, or no known key, keeps the preset (kIpsPreset). A failed read, a
// refused combination or unreadable module flags keep it too, but answer kIpsPresetKept. Otherwise
// the file's values, laid over the module's current options, replace it (kIpsFromFile).
int ips_build_options(OptionArray* out, int mode) {
  if (out == nullptr) return kIpsPreset;
  if (mode != kModeEnable) {
    ips_preset_warning(out);
    return kIpsPreset;
  }
  ips_preset_enable(out);
  // Nothing to keep when there is no file to read; the preset may take its place.
  const char* p = target_path(nullptr);
  if (p == nullptr || is_regular_file(p) != 1) return kIpsPreset;
  OptionArray set{};
  const int applied = ips_read_conf(kIpsStartKernel, &set, nullptr);
  if (applied == 0) return kIpsPreset;
  if (applied < 0 || ips_check_combination(&set) != 1 || ips_get_kernel_flags(&set) != 1) return kIpsPresetKept;
  *out = set;
  return kIpsFromFile;
}

}  // namespace kv
