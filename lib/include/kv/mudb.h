// The security-user database: the module's list of security users, merged
// with the host's accounts for the agent, and the file mls_user (with its
// backup .mls_user_bak in the data directory) that the tools read and edit.
//
// The agent's side works on the module's list (read, merge, change, load
// back whole, then rewrite the file); the tools' side edits the file and
// loads the edited copy into the module in the same step. Every change also
// keeps the user's kvpasswd record in step.
#pragma once

#include <sys/types.h>

#include <span>
#include <vector>

#include "kv/label.h"
#include "kv/mls_records.h"

namespace kv {

// Results: 1 success, 0 "nothing" where said, -1 failure with the code in
// errno. state is the module state (kmod_get_state): 0 stopped, 1 running;
// any other value makes the operations built on the merged list return 0 at
// once, outputs untouched.

// ---- paths --------------------------------------------------------------

// The two files in the data directory.
inline constexpr const char* kMlsUserFileName = "mls_user";
inline constexpr const char* kMlsCatFileName = "mls_cat";

// Removes one trailing '/' from the KV_ROOT buffer and builds the paths of
// mls_user, .mls_user_bak, mls_cat and .mls_cat_bak; 1. The caller looks up
// the root first.
int mls_init_paths();
const char* mls_user_path();
const char* mls_user_backup_path();
const char* mls_cat_path();
const char* mls_cat_backup_path();
// 1 when the user (which 0) or category (which != 0) database or its backup
// exists; else 0.
[[nodiscard]] int mls_db_exists(int which);

// ---- host accounts ------------------------------------------------------

// Entries of the host's password database (through the account source).
[[nodiscard]] int count_passwd_entries();
// One plain record per host account, in the password database's order,
// passwd, group and shadow each read once: -1 with 10001 (no account) or
// 10003 (no memory).
[[nodiscard]] int load_unix_accounts(std::vector<MlsUserEntry>& list);

// ---- module side (the agent) -----------------------------------------------

// The module's list. With no security user in the module: state 1 gives an
// empty list and 0; otherwise mls_user is refreshed from the host accounts
// and loaded (10023 on failure) and the module asked again (still none: 0).
// -1 with the module's code, 10004 (no memory, or a count larger than one
// answer can carry), 10011 (the list changed while read) or 10012.
[[nodiscard]] int mudb_get_kernel(std::vector<MlsUserEntry>& list, int state);
// Merges the module's records into the host list (module records are
// adjusted on the way: host name for a renamed officer, host gid and group,
// home cut to 1022). 1 when every module record matched and nothing
// changed; else 0.
[[nodiscard]] int mudb_merge_kernel(std::span<MlsUserEntry> host, std::span<MlsUserEntry> module, int* matched);
// The host accounts with the module's security users merged in. Stale module
// data (renamed officers, changed groups, deleted accounts) is written back,
// unless that would leave no security officer.
[[nodiscard]] int mudb_get_merged(std::vector<MlsUserEntry>& list, int state);
// Puts record over the first entry with its uid: 0 no such uid; -1 with
// 10028 (name differs), 10029 (add of a security user), 10030 (modify or
// delete of a plain account), 10032 (mode not 1, 2 or 4).
[[nodiscard]] int mudb_replace_entry(std::span<MlsUserEntry> list, const MlsUserEntry& record, int mode);
inline constexpr int kMudbModeAdd = 1;
inline constexpr int kMudbModeModify = 2;
inline constexpr int kMudbModeDelete = 4;

[[nodiscard]] int mudb_count_so(std::span<const MlsUserEntry> list);
[[nodiscard]] int mudb_count_mls(std::span<const MlsUserEntry> list);
// Every MU and SA becomes a plain account and loses its kvpasswd record.
[[nodiscard]] int mudb_demote_non_so(std::span<MlsUserEntry> list);
// Stores the security users of list (role 1..254), at most capacity of them
// (10021 when more), with mudb_store_raw. 10005 no memory.
[[nodiscard]] int mudb_store(std::span<const MlsUserEntry> list, int capacity);
// Loads records into the module (10019 when refused; an empty array always
// is), then rewrites mls_user; the file's result is not part of the result.
[[nodiscard]] int mudb_store_raw(const MlsUserEntry* records, int count);
// List rewrite of mls_user: 10016, 10017, 10018.
[[nodiscard]] int mudb_write_file(const MlsUserEntry* records, int count);

// The merged entry of record->uid into *record: 10031 no such uid, 10028
// the name differs.
[[nodiscard]] int mudb_get(MlsUserEntry* record, int state);
// The console's operations. The record is adjusted in place (limits, flags,
// root switch) to what is stored.
[[nodiscard]] int mudb_add(MlsUserEntry* record, int state);
[[nodiscard]] int mudb_modify(MlsUserEntry* record, int state);
[[nodiscard]] int mudb_delete(MlsUserEntry* record, int state);
[[nodiscard]] int mudb_reset_all(int state);

// ---- validation -----------------------------------------------------------

[[nodiscard]] int check_db_role_range(int role);  // 10036
[[nodiscard]] int check_level_range(int level);   // 10037
[[nodiscard]] int check_cid_range(int cid);       // 10038
[[nodiscard]] int mudb_validate_entry(const MlsUserEntry* record);
// The tools' forms: 0 instead of -1, codes 10010, 10011, 10012.
[[nodiscard]] int check_role(int role);
[[nodiscard]] int check_security_level(int level);
[[nodiscard]] int check_category_id(int cid);

// ---- shared with the file side ----------------------------------------------

// Loads the first size/1324 records read from fd into the module: the load's
// result (0 loaded); -1 for fewer than 1324 bytes or a short read.
[[nodiscard]] int mudb_load_fd(int fd, off_t size);
// A change killed between the module's load and the file's write undone:
// the module's security users made what mls_user holds (as mcdb_reload).
// Every read of the module's list does it first when a killed writer left
// the list's mark (kv/pf.h). 0 / -1.
[[nodiscard]] int mudb_reload();
// Refreshes mls_user from the host accounts (users gone are dropped; uid,
// gid, group and, for MU, home taken from the host) and loads it into the
// module before it replaces the file: 0 / -1.
[[nodiscard]] int mudb_file_sync_passwd();

// ---- file reader and edits (the tools) ----------------------------------------

// The reader keeps mls_user read-locked while it lasts. begin: 1 opened, -1
// not (missing file and backup, a lock, less than one record).
[[nodiscard]] int mudb_iter_begin();
// The next record (a static copy), nullptr at the end and after it until
// begin or end.
MlsUserEntry* mudb_iter_next();
// Releases the file; errno 0.
void mudb_iter_end();
MlsUserEntry* mudb_find_uid(int uid);
// Every record of mls_user: 0 (none when neither it nor its backup exists);
// -1 when it cannot be read or ends in a part record.
[[nodiscard]] int mudb_file_records(std::vector<MlsUserEntry>& out);
MlsUserEntry* mudb_find_name(const char* name);

// Edit rewrites of mls_user: 1 done, 2 the file was missing and has just been
// restored from the backup (call again), -1 failure.
[[nodiscard]] int mudb_file_add(const MlsUserEntry* record);
[[nodiscard]] int mudb_file_modify(const MlsUserEntry* record);
[[nodiscard]] int mudb_file_delete(const MlsUserEntry* record);
[[nodiscard]] int mudb_file_purge();

// ---- roles --------------------------------------------------------------

// "UX", "MU", "SA", "SO", or "" (out: at least 3 bytes).
void mls_role_name(int role, char* out);
// "UXR", "UX", "MU", "MSA", "MSO", "SA", "SO", or " -- " (out: 5 bytes).
void role_code_name(int code, char* out);
// get_process_role, get_parent_role and get_own_role are in kv/label.h.

// "\n  %s v%d.%d.%d\n\n" on standard output.
void print_version_banner(const char* program, int major, int minor, int patch);

}  // namespace kv
