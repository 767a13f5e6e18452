// The one reader of a growing text file that another program appends to (a
// system log, the su log, the SecureLog): lines come out as fgets would cut
// them, but from a buffer of its own filled with pread at the follower's
// own offset. So a line is measured by the bytes read (a NUL inside is
// handed out as '?', never taken for the end of the line), and a restart
// after a truncation reads the file as it is now, never what an earlier
// read left in a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "kv/fileutil.h"

namespace kv {

class LineFollower {
 public:
  enum class Got {
    kLine,        // a line that ended in a line feed (not in the text)
    kPiece,       // max bytes without a line feed: part of a longer line
    kUnfinished,  // a shorter line without a line feed at the end: left unread
    kEnd,         // nothing after the offset
    kError,       // the read failed (errno kept)
  };

  LineFollower() = default;
  LineFollower(LineFollower&& other) noexcept { *this = std::move(other); }
  LineFollower& operator=(LineFollower&& other) noexcept;

  // Follows fd (owned from now on) from offset.
  void attach(int fd, int64_t offset = 0);
  void close();
  bool is_open() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

  // The file position after the last line handed out.
  int64_t offset() const { return offset_; }
  // Moves to offset, or to the present end of the file, and drops whatever
  // was read ahead: false (errno) when the end cannot be measured.
  void seek(int64_t offset);
  bool seek_end();

  // The next line, at most max bytes counted with its line feed, into line.
  // After kUnfinished and kEnd the read-ahead is dropped, so the next call
  // reads the file afresh from the offset.
  Got next(std::string& line, std::size_t max);

 private:
  void drop() {
    buf_.clear();
    begin_ = 0;
  }

  UniqueFd fd_;
  int64_t offset_ = 0;
  std::string buf_;        // read ahead: the file's bytes from offset_ on start at begin_
  std::size_t begin_ = 0;
};

}  // namespace kv
