/*
 * Moves three lists of service rule sets (user, group and default, indexed 0 to 2) between text
 * files and the kernel module's tables reached through the _sys_* calls. A file holds blocks made
 * of "[ALSVC]", a header id:name:count, then count lines name:value1:value2:addr, then "[/ALSVC]".
 * alsvc_read_file parses such a file and alsvc_load adds its sets under the list's lock.
 * alsvc_reload replaces the module's sets and puts the old ones back when the module refuses a
 * step. alsvc_write saves the module's sets to a file, and alsvc_put_back restores a snapshot
 * taken with alsvc_module_sets. The per-type wrappers at the end call alsvc_ensure_loaded before
 * reaching the module.
 */
#include "kv/alsvc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/textutil.h"

namespace kv {

namespace {

// Indexed directly by type, so the types are used as 0, 1 and 2, which is how the wrappers at the
// end pass them.
constexpr const char* kFileNames[3] = {"alsvc_user", "alsvc_group", "alsvc_def"};
// The title alsvc_write puts at the top of each type's file.
constexpr const char* kTitles[3] = {"# Service Restriction User Rules", "# Service Restriction Group Rules",
                                    "# Service Restriction Default Rules"};

bool valid_type(int type) { return type >= kAlsvcUser && type <= kAlsvcDefault; }

int path_of(int type, const char* given, std::string& out) {
  if (given != nullptr) {
    out = given;
    return 0;
  }
  char path[2048];
  if (root_path_join(path, sizeof path, "data", kFileNames[type]) != 0) return -1;
  out = path;
  return 0;
}

// ':'-separated fields of a line, each trimmed.
std::vector<std::string> fields(const char* line) {
  std::vector<std::string> out;
  std::string_view s(line);
  for (;;) {
    const size_t colon = s.find(':');
    std::string f(s.substr(0, colon));
    char buf[1024];
    // Lines come from 1024-byte buffers, so a field fits before trim works on it in place.
    std::snprintf(buf, sizeof buf, "%s", f.c_str());
    trim(buf, buf);
    out.emplace_back(buf);
    if (colon == std::string_view::npos) return out;
    s.remove_prefix(colon + 1);
  }
}

// Digits only, within int32: the value, else -1.
int number(const std::string& text) {
  if (is_all_digits(text.c_str()) != 1) return -1;
  // errno is put back, so that a parse which sets it does not change the caller's errno.
  const int saved = errno;
  const int v = parse_decimal(text.c_str());
  errno = saved;
  return v;
}

// An entry value: digits with an optional leading '-' (the module's values
// are signed), within int32.
bool signed_number(const std::string& text, int32_t& out) {
  // The '-' is stripped first, so "-" alone or an empty text leaves no digits and fails.
  const std::string_view digits = std::string_view(text).substr(!text.empty() && text[0] == '-' ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int64_t v = 0;
  // A digit string too long for int64 fails here with result_out_of_range. "-2147483648" fits,
  // because the negation happens in int64.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  if (text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

template <size_t N>
void put_cut(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A name the writer may put on a line that reads back the same: fields are
// split at ':' and trimmed, and a line that begins with '#' is a comment
// (line_start: the name begins its line).
template <size_t N>
bool writable_name(const char (&field)[N], bool line_start) {
  const size_t len = strnlen(field, N);
  // len equal to N means there is no terminator within the field.
  if (len == N) return false;
  const std::string_view s(field, len);
  if (s.find_first_of(":\r\n") != std::string_view::npos) return false;
  if (s.empty()) return true;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (blank(s.front()) || blank(s.back())) return false;
  return !(line_start && s.front() == '#');
}

using CountFn = int (*)();
// policy_ensure_loaded takes plain functions, so each type gets captureless lambdas that unary +
// turns into pointers. The index follows kFileNames.
constexpr CountFn kCount[3] = {+[] { return _sys_count_alsvc(kAlsvcUser); },
                               +[] { return _sys_count_alsvc(kAlsvcGroup); },
                               +[] { return _sys_count_alsvc(kAlsvcDefault); }};
constexpr CountFn kLoad[3] = {+[] { return alsvc_load(kAlsvcUser); }, +[] { return alsvc_load(kAlsvcGroup); },
                              +[] { return alsvc_load(kAlsvcDefault); }};
constexpr CountFn kReload[3] = {+[] { return alsvc_reload(kAlsvcUser); }, +[] { return alsvc_reload(kAlsvcGroup); },
                                +[] { return alsvc_reload(kAlsvcDefault); }};

// op runs only once the type's list is loaded; otherwise the result is -1 and op never runs.
template <class F>
int prepared(int type, F op) {
  if (alsvc_ensure_loaded(type) != 0) return -1;
  return op();
}

}  // namespace

const char* alsvc_file_name(int type) { return valid_type(type) ? kFileNames[type] : nullptr; }

int alsvc_read_set(std::FILE* stream, ServiceRuleNode* out) {
  if (stream == nullptr || out == nullptr) return err_set(EINVAL);
  *out = ServiceRuleNode{};
  char line[1024];
  if (read_config_line(line, sizeof line, stream) == nullptr) return -1;
  std::vector<std::string> h = fields(line);
  if (h.size() != 3) return -1;
  const int id = number(h[0]), count = number(h[2]);
  if (id < 0 || count < 0 || count > kAlsvcEntryMax) return -1;
  out->head.id = id;
  out->head.count = count;
  // Names too long for the field are cut by put_cut.
  put_cut(out->head.name, h[1]);
  out->entries.resize(static_cast<size_t>(count));
  for (auto& e : out->entries) {
    if (read_config_line(line, sizeof line, stream) == nullptr) return -1;
    std::vector<std::string> f = fields(line);
    if (f.size() != 4) return -1;
    if (!signed_number(f[1], e.value1) || !signed_number(f[2], e.value2)) return -1;
    put_cut(e.name, f[0]);
    // An address inet_addr cannot read is stored as INADDR_NONE.
    e.addr = ::inet_addr(f[3].c_str());
  }
  return 0;
}

// A missing file counts as an empty list and returns 0. Any other open failure, or any block that
// breaks the "[ALSVC]"…"[/ALSVC]" frame, gives kRuleFileInvalid. out is cleared first and keeps
// the sets read before the failure. Blank and comment lines around blocks are skipped by
// read_config_line.
int alsvc_read_file(int type, const char* path, ServiceRuleList* out) {
  if (out == nullptr || !valid_type(type)) return err_set(EINVAL);
  out->clear();
  std::string file;
  if (path_of(type, path, file) != 0) return -1;
  UniqueFile f = policy_file_open(file);
  if (!f) return errno == lerr::kRuleFileMissing ? 0 : err_set(lerr::kRuleFileInvalid);
  char line[1024];
  while (read_config_line(line, sizeof line, f.get()) != nullptr) {
    if (std::strcmp(line, "[ALSVC]") != 0) return err_set(lerr::kRuleFileInvalid);
    ServiceRuleNode node;
    if (alsvc_read_set(f.get(), &node) != 0) return err_set(lerr::kRuleFileInvalid);
    if (read_config_line(line, sizeof line, f.get()) == nullptr || std::strcmp(line, "[/ALSVC]") != 0)
      return err_set(lerr::kRuleFileInvalid);
    out->push_back(std::move(node));
  }
  return 0;
}

void alsvc_list_free(ServiceRuleList* list) {
  if (list != nullptr) list->clear();
}

int alsvc_load(int type) {
  if (!valid_type(type)) return err_set(EINVAL);
  const PolicyListLock lock(kFileNames[type]);
  if (!lock.held()) return -1;
  ServiceRuleList sets;
  if (alsvc_read_file(type, nullptr, &sets) != 0) return -1;
  // Killed half-way, the next one to use the sets loads them again.
  if (policy_list_mark(kFileNames[type]) != 0) return -1;
  for (const auto& s : sets) {
    if (_sys_add_alsvc(type, &s.head, s.entries.data()) != 0) {
      // errno is saved before the clear, so the add's error is the one reported.
      const int err = errno;
      // Part of the file in the module is no list to save over it.
      if (_sys_clear_alsvc(type) != 0) policy_list_mark_keep(kFileNames[type]);
      return err_set(err);
    }
  }
  return 0;
}

namespace {

// The heads of type's sets as the module lists them. Returns the module's
// count of sets (the list may be shorter if it changed meanwhile), -1 with errno.
int module_heads(int type, std::vector<ServiceRuleSet>* heads) {
  heads->clear();
  const int n = _sys_count_alsvc(type);
  // Zero sets, or an error from the count, returns without a list call.
  if (n <= 0) return n;
  heads->resize(static_cast<size_t>(n));
  const int got = _sys_list_alsvc(type, n, heads->data());
  if (got < 0) return -1;
  // The vector shrinks to the number the module actually listed.
  heads->resize(static_cast<size_t>(got));
  return n;
}

// The set of head h with its entries from the module: 0 / -1 with errno.
int module_node(int type, const ServiceRuleSet& h, ServiceRuleNode* node) {
  *node = ServiceRuleNode{h, {}};
  // A negative count in the head is treated as zero entries.
  node->entries.resize(static_cast<size_t>(std::max(h.count, 0)));
  if (h.count > 0) {
    const int e = _sys_get_alsvc_entries(type, h.id, h.count, node->entries.data());
    if (e < 0) return -1;
    node->entries.resize(static_cast<size_t>(e));
  }
  // The head's count is set to the entries actually returned, so a head saying 5 with 3 entries
  // returned becomes count 3 and stays consistent with its entries.
  node->head.count = static_cast<int32_t>(node->entries.size());
  return 0;
}

// The module's sets of type with their entries, in the module's order.
int module_sets(int type, ServiceRuleList* out) {
  // Stops at the first failure; out then holds the sets gathered so far.
  out->clear();
  std::vector<ServiceRuleSet> heads;
  if (module_heads(type, &heads) < 0) return -1;
  for (const auto& h : heads) {
    ServiceRuleNode node;
    if (module_node(type, h, &node) != 0) return -1;
    out->push_back(std::move(node));
  }
  return 0;
}

// The module's sets of type made sets, in their order: 0 / -1 with errno.
int install_sets(int type, const ServiceRuleList& sets) {
  // The module is cleared first. If an add fails, it holds only the sets added before that one.
  if (_sys_clear_alsvc(type) != 0) return -1;
  for (const auto& s : sets)
    if (_sys_add_alsvc(type, &s.head, s.entries.data()) != 0) return -1;
  return 0;
}

}  // namespace

int alsvc_module_sets(int type, ServiceRuleList* out) {
  if (!valid_type(type) || out == nullptr) return err_set(EINVAL);
  return module_sets(type, out);
}

int alsvc_put_back(int type, const ServiceRuleList& before) {
  if (!valid_type(type)) return err_set(EINVAL);
  ServiceRuleList now;
  if (module_sets(type, &now) != 0) return -1;
  // Two nodes are the same only when the head and every entry match byte for byte.
  auto same = [](const ServiceRuleNode& a, const ServiceRuleNode& b) {
    return std::memcmp(&a.head, &b.head, sizeof a.head) == 0 && a.entries.size() == b.entries.size() &&
           (a.entries.empty() ||
            std::memcmp(a.entries.data(), b.entries.data(), a.entries.size() * sizeof a.entries[0]) == 0);
  };
  // Sets are matched by id alone.
  auto listed = [](const ServiceRuleList& in, const ServiceRuleNode& n) {
    return std::any_of(in.begin(), in.end(), [&](const ServiceRuleNode& x) { return x.head.id == n.head.id; });
  };
  int r = 0;
  int code = 0;
  // Only the errno of the first failing call is kept. Later steps still run, so as much of before
  // as possible comes back. Example: now A,B,X and before A,C,B: X goes; kept A,B matches before
  // up to index 1; B is removed; then C and B are added, giving A,C,B.
  auto step = [&](bool ok) {
    if (ok || r != 0) return;
    r = -1;
    code = errno;
  };
  // Sets added since go; from the first set that is not before's (gone,
  // changed or moved) on, the module's sets go out and before's come back
  // in their order (the module adds at the end).
  ServiceRuleList kept;
  for (const auto& n : now) {
    if (listed(before, n))
      kept.push_back(n);
    else
      step(_sys_remove_alsvc(type, &n.head) == 0);
  }
  size_t same_from = 0;
  while (same_from < kept.size() && same_from < before.size() && same(kept[same_from], before[same_from])) ++same_from;
  for (size_t i = same_from; i < kept.size(); ++i) step(_sys_remove_alsvc(type, &kept[i].head) == 0);
  for (size_t i = same_from; i < before.size(); ++i) step(_sys_add_alsvc(type, &before[i].head, before[i].entries.data()) == 0);
  return r == 0 ? 0 : err_set(code);
}

int alsvc_reload(int type) {
  if (!valid_type(type)) return err_set(EINVAL);
  // The whole file is read and checked before the module is touched.
  ServiceRuleList sets;
  if (alsvc_read_file(type, nullptr, &sets) != 0) return -1;
  ServiceRuleList before;
  // The snapshot the module returns to if installing fails.
  if (module_sets(type, &before) != 0) return -1;
  if (install_sets(type, sets) == 0) return 0;
  // A step the module refused: its sets go back to what they were.
  const int code = errno;
  // The result of this restore is not checked; the error reported is the one from the refused
  // step.
  install_sets(type, before);
  return err_set(code);
}

int alsvc_ensure_loaded(int type) {
  if (!valid_type(type)) return err_set(EINVAL);
  // The list's file name, count, load and reload functions are handed on for this type.
  return policy_ensure_loaded(kFileNames[type], kCount[type], kLoad[type], kReload[type]);
}

// These passthroughs reach the module without alsvc_ensure_loaded; the per-type wrappers at the
// end add that step.
int alsvc_count_sets(int type) { return _sys_count_alsvc(type); }
int alsvc_clear_sets(int type) { return _sys_clear_alsvc(type); }
int alsvc_list_sets(int type, int n, ServiceRuleSet* buffer) { return _sys_list_alsvc(type, n, buffer); }
int alsvc_add_set(int type, const ServiceRuleSet* header, const ServiceRuleEntry* entries) {
  return _sys_add_alsvc(type, header, entries);
}
int alsvc_remove_set(int type, const ServiceRuleSet* header) { return _sys_remove_alsvc(type, header); }
int alsvc_get_entries(int type, const ServiceRuleSet* header, ServiceRuleEntry* buffer) {
  if (header == nullptr) return err_set(EINVAL);
  // The header supplies both the set's id and the number of entries to fetch.
  return _sys_get_alsvc_entries(type, header->id, header->count, buffer);
}
int alsvc_delete_id(int type, int id) { return _sys_del_alsvc_by_id(type, id); }

int alsvc_write(int type, const char* path) {
  if (!valid_type(type)) return err_set(EINVAL);
  std::string file;
  if (path_of(type, path, file) != 0) return -1;
  // From the module's read to the rename: the list's lock, which its
  // changes hold, so the read is one version of the list; and the lock of
  // the file written, when it is another one.
  const PolicyListLock lock(kFileNames[type]);
  if (!lock.held()) return -1;
  const PfListLock file_lock(file);
  if (!file_lock.held()) return -1;
  PolicyFilePaths own;
  if (policy_file_paths(kFileNames[type], &own) != 0) return -1;
  // Writing over the list's own file also needs policy_list_save_allowed to agree.
  if (file == own.file && policy_list_save_allowed(file) != 0) return -1;
  // Everything is read from the module before anything is written.
  ServiceRuleList sets;
  std::vector<ServiceRuleSet> heads;
  const int n = module_heads(type, &heads);
  if (n < 0) return -1;
  // The default type may hold only one set. Any other number listed, after a positive count, is
  // refused with EINVAL before anything is written.
  if (n > 0 && type == kAlsvcDefault && heads.size() != 1) return err_set(EINVAL);
  for (const auto& h : heads) {
    ServiceRuleNode node;
    if (module_node(type, h, &node) != 0) return -1;
    // A name that would not read back the same refuses the whole write. Entry names begin their
    // line, so a leading '#' is refused for them as well.
    if (!writable_name(node.head.name, false)) return err_set(lerr::kRuleEntryInvalid);
    for (const auto& e : node.entries)
      if (!writable_name(e.name, true)) return err_set(lerr::kRuleEntryInvalid);
    sets.push_back(std::move(node));
  }
  // The file is written with mode 0444.
  return policy_file_write(file, "", 0444, [&](std::FILE* f) {
    std::fprintf(f, "#\n%s\n#\n\n", kTitles[type]);
    for (const auto& s : sets) {
      // The count written is the head's count, which module_node set to the entries actually
      // fetched.
      std::fprintf(f, "[ALSVC]\n%d:%.32s:%d\n", s.head.id, s.head.name, s.head.count);
      for (const auto& e : s.entries) {
        // The address bytes are printed in memory order. For an inet_addr value, in network order,
        // that gives the dotted form inet_addr reads back.
        const auto* a = reinterpret_cast<const uint8_t*>(&e.addr);
        std::fprintf(f, "%.16s:%d:%d:%d.%d.%d.%d\n", e.name, e.value1, e.value2, a[0], a[1], a[2], a[3]);
      }
      std::fputs("[/ALSVC]\n", f);
    }
    return 0;
  });
}

// The wrappers pass the type as the literal 0, 1 or 2, in kFileNames order.
int alsvc_list_user(int n, ServiceRuleSet* b) { return prepared(0, [&] { return alsvc_list_sets(0, n, b); }); }
int alsvc_list_group(int n, ServiceRuleSet* b) { return prepared(1, [&] { return alsvc_list_sets(1, n, b); }); }
int alsvc_list_def(int n, ServiceRuleSet* b) { return prepared(2, [&] { return alsvc_list_sets(2, n, b); }); }
int alsvc_count_user() { return prepared(0, [] { return alsvc_count_sets(0); }); }
int alsvc_count_group() { return prepared(1, [] { return alsvc_count_sets(1); }); }
int alsvc_count_def() { return prepared(2, [] { return alsvc_count_sets(2); }); }
int alsvc_clear_user() { return prepared(0, [] { return alsvc_clear_sets(0); }); }
int alsvc_clear_group() { return prepared(1, [] { return alsvc_clear_sets(1); }); }
int alsvc_clear_def() { return prepared(2, [] { return alsvc_clear_sets(2); }); }
int alsvc_remove_user(const ServiceRuleSet* h) { return prepared(0, [&] { return alsvc_remove_set(0, h); }); }
int alsvc_remove_group(const ServiceRuleSet* h) { return prepared(1, [&] { return alsvc_remove_set(1, h); }); }
int alsvc_remove_def(const ServiceRuleSet* h) { return prepared(2, [&] { return alsvc_remove_set(2, h); }); }
int alsvc_add_user(const ServiceRuleSet* h, const ServiceRuleEntry* e) {
  return prepared(0, [&] { return alsvc_add_set(0, h, e); });
}
int alsvc_add_group(const ServiceRuleSet* h, const ServiceRuleEntry* e) {
  return prepared(1, [&] { return alsvc_add_set(1, h, e); });
}
int alsvc_add_def(const ServiceRuleSet* h, const ServiceRuleEntry* e) {
  return prepared(2, [&] { return alsvc_add_set(2, h, e); });
}
int alsvc_entries_user(const ServiceRuleSet* h, ServiceRuleEntry* b) {
  return prepared(0, [&] { return alsvc_get_entries(0, h, b); });
}
int alsvc_entries_group(const ServiceRuleSet* h, ServiceRuleEntry* b) {
  return prepared(1, [&] { return alsvc_get_entries(1, h, b); });
}
int alsvc_entries_def(const ServiceRuleSet* h, ServiceRuleEntry* b) {
  return prepared(2, [&] { return alsvc_get_entries(2, h, b); });
}
int alsvc_delete_id_user(int id) { return prepared(0, [&] { return alsvc_delete_id(0, id); }); }
int alsvc_delete_id_group(int id) { return prepared(1, [&] { return alsvc_delete_id(1, id); }); }
// For the default type, id 0 is always the one deleted.
int alsvc_delete_id_def() { return prepared(2, [] { return alsvc_delete_id(2, 0); }); }

}  // namespace kv
