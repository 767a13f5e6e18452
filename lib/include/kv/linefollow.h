// The one reader of a growing text file that another program appends to (a
// system log, the su log, the SecureLog): lines come out one at a time,
// from a buffer of its own filled with pread at the follower's own offset.
// So a line is measured by the bytes read (a NUL inside is handed out as
// '?', never taken for the end of the line), a restart after a truncation
// reads the file as it is now, never what an earlier read left in a
// buffer, and a line longer than the reader takes is handed out once, cut,
// never as pieces that would each pass for a line of their own.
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
    kCut,         // a longer line: its first max bytes; the rest up to its line feed is passed over
    kUnfinished,  // a line without a line feed at the end: left unread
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

  // The next line into line: a line of at most max bytes counted with its
  // line feed whole (kLine), a longer one cut to its first max bytes
  // (kCut). A line whose line feed is not written yet stays unread
  // (kUnfinished), however long it is. After kUnfinished and kEnd the
  // read-ahead is dropped, so the next call reads the file afresh from the
  // offset (only how far a long unfinished line has been searched is kept,
  // while the file still reaches that far).
  Got next(std::string& line, std::size_t max);

  // As next, for a file that will not grow again (it was replaced by a
  // rotation): an unfinished last line is handed out as it stands (kLine,
  // or kCut past max bytes) and the offset moves to the end of the file.
  Got finish(std::string& line, std::size_t max);

 private:
  Got take(std::string& line, std::size_t max, bool last);
  void drop() {
    buf_.clear();
    begin_ = 0;
    skipped_ = 0;
  }

  UniqueFd fd_;
  int64_t offset_ = 0;
  // Read ahead: the file's bytes from offset_ on start at begin_. While a
  // line longer than max is searched for its end, only its first max bytes
  // are held; skipped_ more bytes of it (no line feed among them) follow
  // them in the file, and whatever buf_ holds after the first max bytes
  // comes after those.
  std::string buf_;
  std::size_t begin_ = 0;
  int64_t skipped_ = 0;
};

}  // namespace kv
