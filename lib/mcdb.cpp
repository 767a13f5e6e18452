// The security-category database: the module's list for the agent, mls_cat
// and its edits for the tools.
#include "kv/syslog_sink.h"
#include "kv/mcdb.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/kmod.h"
#include "kv/mudb.h"
#include "kv/permitcmd.h"
#include "kv/pf.h"
#include "kv/rbac.h"
#include "kv/seams.h"
#include "pf_internal.h"

namespace kv {
namespace {

constexpr size_t kRec = sizeof(MlsCategoryEntry);
constexpr size_t kNameMax = 32;

MlsCategoryEntry make_entry(int cid, int depth, uint8_t type, const char* name, std::initializer_list<uint8_t> chain) {
  MlsCategoryEntry e{};
  e.cid = cid;
  e.depth = static_cast<int8_t>(depth);
  e.type = type;
  std::strncpy(e.name, name, kNameMax);
  size_t i = 0;
  for (uint8_t c : chain) e.chain[i++] = c;
  return e;
}

std::vector<MlsCategoryEntry> default_list() { return {mcdb_root_entry(), mcdb_sysadmins_entry()}; }

void set_name(MlsCategoryEntry& e, const char* name) {
  std::memset(e.name, 0, sizeof e.name);
  std::memcpy(e.name, name, strnlen(name, kNameMax));
}

bool name_is(const MlsCategoryEntry& e, const char* name) {
  return std::string_view(e.name, strnlen(e.name, sizeof e.name)) == name;
}

constexpr mls_detail::RecordFile<MlsCategoryEntry> kCats{mls_cat_path, mls_cat_backup_path, _sys_load_mc,
                                                         lerr::kMcdbUpload, _sys_count_mc, _sys_list_mc};

// The tools' edits load the module unless it is not loaded.
int rewrite(int locked_fd, const std::vector<MlsCategoryEntry>& recs, time_t when) {
  return kCats.rewrite(locked_fd, recs, when, mls_detail::ModuleLoad::kIfLoaded);
}

// A file holding no whole record gets the two fixed categories instead, and
// the edit fails.
int replace_short_file(int fd) {
  pf_unlock_close(fd);
  if (mcdb_write_default() < 0)
    syslog_sink_write(LOG_ERR, "mls_cat holds no whole record and cannot be written again [errno=%d].", errno);
  return -1;
}

// The reader's open: a missing file comes back from its backup, or, with
// neither, as the default file.
int open_for_iter() {
  bool restored;
  int fd = kCats.open(&restored);
  if (fd < 0 && errno == ENOENT) {
    // Looked for again under the list's lock: a file another writer made
    // meanwhile is read, never replaced by the default one.
    const mls_detail::ListHold hold(mls_cat_path);
    if (!hold.held()) return -1;
    fd = kCats.open(&restored);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (mcdb_write_default() != 1) return -1;
    fd = kCats.open(&restored);
  }
  return fd;
}

mls_detail::RecordReader<MlsCategoryEntry>& iter() {
  static mls_detail::RecordReader<MlsCategoryEntry> it(open_for_iter);
  return it;
}

}  // namespace

MlsCategoryEntry mcdb_root_entry() { return make_entry(kCategoryRoot, 0, kCatTypeRoot, "ROOT", {1}); }

MlsCategoryEntry mcdb_sysadmins_entry() {
  return make_entry(kCategorySysAdmins, 1, kCatTypeSysAdmins, "System Admins", {1, 2});
}

// ---- module side -------------------------------------------------------------

namespace {

int get_all_into(std::vector<MlsCategoryEntry>& list) {
  if (mls_detail::root_paths() != 1 || pf_list_read_prepare({mls_cat_path()}, [] { return kCats.mend(); }) != 0)
    return -1;
  int count = _sys_count_mc();
  if (count < 0) return -1;
  // An empty module is refilled from the file under the list's lock, so
  // never before a change that emptied it has written the file; the count
  // is asked again there.
  std::optional<mls_detail::ListHold> hold;
  if (count == 0) {
    hold.emplace(mls_cat_path);
    if (!hold->held()) return -1;
    count = _sys_count_mc();
    if (count < 0) return -1;
  }
  if (count == 0) {
    if (mcdb_load_file() != 0) return err_set(lerr::kMcEntryLoad);
    count = _sys_count_mc();
    if (count < 0) return -1;
  }
  if (count == 0) {
    if (mcdb_create_default() != 1 && (errno == lerr::kMcdbUpload || errno == lerr::kMcdbAllocI)) return -1;
    count = 2;
  }
  if (count == 1) return err_set(lerr::kMcdbInvalid);
  // The count and the list are two module calls: they are read beside the
  // list's writers (pf_list_read, begun again when a store came between).
  std::vector<MlsCategoryEntry> buf;
  if (pf_list_read({mls_cat_path()}, [&](const std::function<bool()>&) {
        buf.clear();
        const int now = _sys_count_mc();
        if (now < 0) return -1;
        if (now == 0) return 0;
        if (now == 1) return err_set(lerr::kMcdbInvalid);
        if (!mls_detail::module_count_fits<MlsCategoryEntry>(now)) return err_set(lerr::kMcdbAllocG);
        seam_stop_point("policy_module_counted");
        buf.assign(static_cast<size_t>(now), MlsCategoryEntry{});
        int n = now;
        if (_sys_list_mc(buf.data(), &n) != 0) return err_set(lerr::kMcdbRead);
        buf.resize(static_cast<size_t>(std::clamp(n, 0, now)));
        return 0;
      }, [] { return policy_read_mend(mls_cat_path(), [] { return kCats.mend(); }); }) != 0)
    return -1;
  list = std::move(buf);
  return 1;
}

}  // namespace

int mcdb_get_all(std::vector<MlsCategoryEntry>& list, int state) {
  if (state > 1 || state < 0) return 0;
  return mls_detail::with_memory(lerr::kMcdbAllocG, [&] { return get_all_into(list); });
}

int mcdb_get(MlsCategoryEntry* record, int state) {
  if (record == nullptr) return err_set(lerr::kNullPointer);
  std::vector<MlsCategoryEntry> list;
  int r = mcdb_get_all(list, state);
  if (r != 1) return r;
  for (const auto& e : list) {
    if (e.cid == record->cid) {
      *record = e;
      return 1;
    }
  }
  return err_set(lerr::kCidNotFound);
}

int mcdb_exists(int cid, int state) {
  std::vector<MlsCategoryEntry> list;
  int r = mcdb_get_all(list, state);
  if (r != 1) return r;
  for (const auto& e : list)
    if (e.cid == cid) return 1;
  return err_set(lerr::kCidNotFound);
}

namespace {
constexpr int32_t kCategorySubject = 0x02;  // a rule's subject class of a category

// The category ids the stores besides the rules name: the security users in
// mls_user and (loaded) the module, the roles in the profile and (loaded)
// the module, and the allowed commands in their file. 0; -1 when one of
// them cannot be read.
int ids_stored_elsewhere(std::vector<bool>& named, bool loaded) {
  named.assign(kCategoryLast + 1, false);
  const auto take = [&named](int32_t cid) {
    if (cid > 0 && cid <= kCategoryLast) named[static_cast<size_t>(cid)] = true;
  };
  std::vector<MlsUserEntry> users;
  const int n = loaded ? _sys_count_mu() : 0;
  if (n < 0) return -1;
  if (n > 0) {
    users.resize(static_cast<size_t>(n));
    int got = n;
    if (_sys_list_mu(users.data(), &got) != 0) return -1;
    users.resize(static_cast<size_t>(std::clamp(got, 0, n)));
  }
  for (const MlsUserEntry& u : users) take(u.cid);
  if (mudb_file_records(users) != 0) return -1;
  for (const MlsUserEntry& u : users) take(u.cid);
  std::vector<UserRoleEntry> roles;
  if (loaded && rbac_get_roles(&roles) < 0) return -1;
  for (const UserRoleEntry& r : roles) take(r.cid);
  if (rbac_stored_roles(&roles) != 0) return -1;
  for (const UserRoleEntry& r : roles) take(r.cid);
  // The module's list and the file, each read at once: a read that waits
  // for the list's writers would wait on one waiting for the category lock
  // held here.
  auto commands = std::make_unique<AllowedCommandList>();
  const int held = loaded ? _sys_get_permitcmd(commands->entry, kPermitCmdMax) : 0;
  if (held < 0) return -1;
  for (int i = 0; i < std::min(held, kPermitCmdMax); ++i) take(commands->entry[i].new_cid);
  if (permitcmd_stored_list(commands.get()) != 0) return -1;
  for (int i = 0; i < commands->count; ++i) take(commands->entry[i].new_cid);
  return 0;
}

// The smallest id from 3 up that no category and nothing else names
// (listed: the categories' own ids; the rules only while the module is
// loaded): the id, 0 when none is free, -1 when a store cannot be read.
int first_unnamed_id(const std::function<bool(int)>& listed, bool loaded = true) {
  std::vector<bool> named;
  if (ids_stored_elsewhere(named, loaded) != 0) return -1;
  for (int id = kCategoryFirstFree; id <= kCategoryLast; ++id) {
    if (listed(id) || named[static_cast<size_t>(id)]) continue;
    if (!loaded) return id;
    const int ruled = acl_subject_named(kCategorySubject, id);
    if (ruled < 0) return -1;
    if (ruled == 0) return id;
  }
  return 0;
}
}  // namespace

int mcdb_next_free_id(int state) {
  std::vector<MlsCategoryEntry> list;
  int r = mcdb_get_all(list, state);
  if (r < 0) return -1;
  // A deleted category's id stays taken while anything still names it: a
  // new category would inherit its grants, its members and its users.
  return first_unnamed_id([&list](int id) {
    return std::any_of(list.begin(), list.end(), [id](const MlsCategoryEntry& e) { return e.cid == id; });
  });
}

int mcdb_add(MlsCategoryEntry* record, int state) {
  const mls_detail::ListHold hold(mls_cat_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return err_set(lerr::kNullPointer);
  MlsCategoryEntry& r = *record;
  if (r.depth > 14 || r.depth < 0) return err_set(lerr::kCategoryChainFull);
  int parent = r.chain[r.depth];
  if (check_cid_range(parent) != 1) return -1;
  if (mcdb_entry_valid(r) != 1) return err_set(lerr::kInvalidCategory);
  int e = mcdb_exists(parent, state);
  if (e != 1) return e;
  int id = mcdb_next_free_id(state);
  if (id < 0) return -1;
  if (id == 0) return err_set(lerr::kCidCreate);
  r.cid = id;
  r.reserved = 0;
  r.depth = static_cast<int8_t>(r.depth + 1);
  r.chain[r.depth] = static_cast<uint8_t>(id);
  std::vector<MlsCategoryEntry> list;
  int g = mcdb_get_all(list, state);
  if (g != 1) return g;
  // A record that could not be added is no record to store without.
  if (mcdb_list_append(list, r) != 1) return -1;
  return mcdb_store(list.data(), static_cast<int>(list.size()));
}

int mcdb_modify(MlsCategoryEntry* record, int state) {
  const mls_detail::ListHold hold(mls_cat_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return err_set(lerr::kNullPointer);
  if (mcdb_entry_valid(*record) != 1) return err_set(lerr::kInvalidCategory);
  int e = mcdb_exists(record->cid, state);
  if (e != 1) return e;
  std::vector<MlsCategoryEntry> list;
  int g = mcdb_get_all(list, state);
  if (g != 1) return g;
  if (mcdb_list_replace(list, *record) != 1) return -1;
  return mcdb_store(list.data(), static_cast<int>(list.size()));
}

int mcdb_delete(MlsCategoryEntry* record, int state) {
  const mls_detail::ListHold hold(mls_cat_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return err_set(lerr::kNullPointer);
  if (record->cid == kCategoryRoot || record->cid == kCategorySysAdmins) return err_set(lerr::kCidReserved);
  int e = mcdb_exists(record->cid, state);
  if (e != 1) return e;
  std::vector<MlsCategoryEntry> list;
  int g = mcdb_get_all(list, state);
  if (g != 1) return g;
  if (mcdb_list_remove(list, *record) != 1) return -1;
  return mcdb_store(list.data(), static_cast<int>(list.size()));
}

int mcdb_create_default() {
  return mls_detail::with_memory(lerr::kMcdbAllocI, [] {
    auto list = default_list();
    return mcdb_store(list.data(), static_cast<int>(list.size()));
  });
}

int mcdb_store(const MlsCategoryEntry* records, int count) { return kCats.store(records, count); }

int mcdb_write_file(const MlsCategoryEntry* records, int count) { return kCats.write(records, count); }

int mcdb_list_remove(std::vector<MlsCategoryEntry>& list, const MlsCategoryEntry& record) {
  std::erase_if(list, [&](const MlsCategoryEntry& e) { return e.cid == record.cid; });
  return 1;
}

int mcdb_list_replace(std::vector<MlsCategoryEntry>& list, const MlsCategoryEntry& record) {
  for (auto& e : list) {
    if (e.cid == record.cid) {
      e = record;
      break;
    }
  }
  return 1;
}

int mcdb_list_append(std::vector<MlsCategoryEntry>& list, const MlsCategoryEntry& record) {
  return mls_detail::with_memory(lerr::kMcdbAllocA, [&] {
    list.push_back(record);
    return 1;
  });
}

int mcdb_load_fd(int fd, off_t size) { return kCats.load_fd(fd, size); }

int mcdb_reload() { return kCats.reload(); }

int mcdb_load_file() {
  const mls_detail::ListHold hold(mls_cat_path);
  if (!hold.held()) return -1;
  bool restored;
  int fd = kCats.open(&restored);
  if (fd < 0) return -1;
  int r = mcdb_load_fd(fd, pf_file_size(fd));  // less than one record: -1
  pf_unlock_close(fd);
  return r == 0 ? 0 : -1;
}

int mcdb_entry_valid(const MlsCategoryEntry& e) {
  if (e.depth < 0 || e.depth > kCategoryMaxDepth) return 0;
  if (e.type != kCatTypeOrdinary && e.type != kCatTypeSysAdmins && e.type != kCatTypeRoot) return 0;
  for (int i = 0; i <= e.depth; ++i)
    if (e.chain[i] > kCategoryLast) return 0;
  return 1;
}

int mcdb_chain_depth(const uint8_t chain[16]) {
  if (chain == nullptr || chain[0] == 0) return -1;
  for (int i = 1; i < 16; ++i)
    if (chain[i] == 0) return i - 1;
  return -1;
}

// ---- file side -------------------------------------------------------------

int mcdb_iter_begin() { return iter().begin(); }
MlsCategoryEntry* mcdb_iter_next() { return iter().next(); }
void mcdb_iter_end() { iter().end(); }

MlsCategoryEntry* mcdb_find_id(int cid) {
  if (cid == 0) return nullptr;
  return iter().find([cid](const MlsCategoryEntry& e) { return e.cid == cid; });
}

MlsCategoryEntry* mcdb_find_name(const char* name) {
  if (name == nullptr) return nullptr;
  return iter().find([name](const MlsCategoryEntry& e) { return name_is(e, name); });
}

int mcdb_free_id() {
  // An id anything still names is skipped, as the agent's next free id
  // does; the module's lists and rules only while it is loaded, the stored
  // users, roles and allowed commands always (the module's start loads them).
  const int id = first_unnamed_id([](int id) { return mcdb_find_id(id) != nullptr; },
                                  !mls_detail::module_not_loaded());
  return id > 0 ? id : -1;
}

int mcdb_name_free(int depth, int parent, const char* name) {
  if (name == nullptr) return -1;
  if (depth < 1 || depth > 15) return 1;  // ROOT has no parent
  auto sibling = [&](const MlsCategoryEntry& e) {
    return e.depth == depth && e.chain[depth - 1] == parent && name_is(e, name);
  };
  return iter().find(sibling) != nullptr ? 0 : 1;
}

int mcdb_write_default() {
  const mls_detail::ListHold hold(mls_cat_path);
  if (!hold.held()) return -1;
  time_t now = ::time(nullptr);
  if (mls_detail::root_paths() != 1) return -1;
  int fd = -1;
  if (::access(mls_cat_path(), F_OK) == 0) {
    fd = pf_open_locked(mls_cat_path(), 0);
    if (fd < 0) return -1;
  }
  return rewrite(fd, default_list(), now);
}

int mcdb_file_add(const MlsCategoryEntry* record) {
  const mls_detail::ListHold hold(mls_cat_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return -1;
  if (mcdb_entry_valid(*record) != 1) return err_set(lerr::kInvalidCategory);
  time_t now = ::time(nullptr);
  bool restored;
  int fd = kCats.open(&restored);
  if (fd < 0 && errno != ENOENT) return -1;
  if (fd < 0 || pf_file_size(fd) < static_cast<off_t>(kRec)) return replace_short_file(fd);
  std::vector<MlsCategoryEntry> recs;
  if (mls_detail::read_records(fd, recs) != 0) return -1;
  if (restored) {
    for (const auto& e : recs) {
      if (e.cid != record->cid) continue;
      pf_unlock_close(fd);
      errno = 0;
      err_report("Category '%d' already in use. Choose another.", record->cid);
      return -1;
    }
  }
  recs.push_back(*record);
  return rewrite(fd, recs, now);
}

int mcdb_file_delete(const MlsCategoryEntry* record) {
  const mls_detail::ListHold hold(mls_cat_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return -1;
  time_t now = ::time(nullptr);
  int fd = kCats.open_unless_restored();
  if (fd == -2) return 2;
  std::vector<MlsCategoryEntry> recs;
  if (fd < 0 || mls_detail::read_records(fd, recs) != 0) return -1;
  std::erase_if(recs, [&](const MlsCategoryEntry& e) { return e.cid == record->cid; });
  return rewrite(fd, recs, now);
}

int mcdb_file_modify(int new_parent, const char* name, MlsCategoryEntry* record, const MlsCategoryEntry* parent) {
  const mls_detail::ListHold hold(mls_cat_path);
  if (!hold.held()) return -1;
  bool has_name = name != nullptr && *name != '\0';
  bool move = new_parent != -1;
  if (!move && !has_name) return -1;
  if (record == nullptr || (move && parent == nullptr)) return -1;
  time_t now = ::time(nullptr);
  int fd = kCats.open_unless_restored();
  if (fd == -2) return 2;
  if (fd < 0) return -1;
  if (pf_file_size(fd) < static_cast<off_t>(kRec)) return replace_short_file(fd);
  std::vector<MlsCategoryEntry> recs;
  if (mls_detail::read_records(fd, recs) != 0) return -1;

  if (!move) {
    set_name(*record, name);
    for (auto& r : recs)
      if (r.cid == record->cid) r = *record;
  } else {
    const int d = record->depth;
    const int pd = parent->depth;
    if (d < 0 || d > 15 || pd < 0 || pd > 15) {
      pf_unlock_close(fd);
      return -1;
    }
    for (auto& r : recs) {
      if (r.depth < d || r.depth > 15 || r.chain[d] != record->cid) continue;
      // The moved category and everything below it hang under the new parent.
      int new_len = (pd + 1) + (r.depth - d + 1);
      if (new_len > 16) {
        pf_unlock_close(fd);
        return -1;
      }
      uint8_t chain[16] = {};
      std::memcpy(chain, parent->chain, static_cast<size_t>(pd + 1));
      std::memcpy(chain + pd + 1, r.chain + d, static_cast<size_t>(r.depth - d + 1));
      std::memcpy(r.chain, chain, sizeof chain);
      // A full chain (depth 15) has no 0 entry, so the depth comes from its
      // length there instead of -1.
      int depth = mcdb_chain_depth(r.chain);
      r.depth = static_cast<int8_t>(depth < 0 ? new_len - 1 : depth);
      r.type = parent->type == kCatTypeRoot ? kCatTypeOrdinary : parent->type;
      if (has_name && r.cid == record->cid) set_name(r, name);
    }
    record->depth = static_cast<int8_t>(pd + 1);
  }
  return rewrite(fd, recs, now);
}

}  // namespace kv
