#pragma once

#include <string>
#include <string_view>

#include "kv/fileutil.h"

namespace kv {

// The path kvupdate is given for the upload this session checked: the
// upload's own name, as a second name of that very file, in a directory
// made for the run in the update directory. The directory's name carries
// the writers' mark, so no upload, download or target ever reaches into
// it; nobody but the agent writes there. It is locked for as long as the
// run lasts, and the lock is handed to kvupdate (and so to what it
// starts): a directory nobody holds is a leftover of a run whose session
// was killed, or whose background work ended, which the next run clears.
// Removed when the run is over: kvupdate ended and nothing it left holds
// the lock.
class KvupdatePath {
 public:
  KvupdatePath() = default;
  KvupdatePath(const KvupdatePath&) = delete;
  KvupdatePath& operator=(const KvupdatePath&) = delete;
  ~KvupdatePath() { remove(); }

  // The run's directory in update_dir (whose path is update_path) with
  // name for file (the run's directories nobody holds cleared first):
  // true, or false with errno.
  [[nodiscard]] bool make(int update_dir, const std::string& update_path, int file, const std::string& name);
  const std::string& path() const { return path_; }
  // The locked directory, for kvupdate to hold.
  int lock_fd() const { return run_.get(); }
  // The name and the directory gone (also by the destructor), unless
  // what kvupdate left still holds the lock: then they stay for a later
  // run to clear.
  void remove();

 private:
  int dir_ = -1;  // the update directory (borrowed; outlives this)
  std::string dir_name_, name_, path_;
  UniqueFd run_;
};

}  // namespace kv
