// The rotation of a numbered set of files base01 .. baseNN (01 the newest).
#pragma once

#include <string>

namespace kv {

// The name of file n of the set: base followed by n in at least two digits.
std::string numbered_name(const std::string& base, int n);

// Moves every file of the set one up: the oldest (count) goes, n becomes
// n + 1, and base01 is left free for the caller to create. A missing file
// is passed over. The oldest is first moved to its hidden, marked name
// ".<name>.kvtmp" and removed last, so a step that fails (a file that
// cannot be moved) stops the rotation and the files already moved are put
// back: no file is renamed over one that was not moved away, and none is
// lost. A parked file left by a killed rotation is put back first.
// 0; -1 with errno, *failed (when given) naming the step that failed.
// Through the privileged calls; the caller holds the set's lock.
[[nodiscard]] int rotate_numbered_set(const std::string& base, int count, std::string* failed = nullptr);

}  // namespace kv
