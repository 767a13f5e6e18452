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
#include <string_view>
#include <utility>

#include "kv/fileutil.h"

namespace kv {

// A file known by more than its inode number (which a file system hands to
// the next new file once a file is removed): its device, its inode and a
// fingerprint of its first bytes (at most kFileIdBytes of them).
inline constexpr std::size_t kFileIdBytes = 1024;
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t length = 0;  // bytes in the fingerprint
  uint64_t hash = 0;
};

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
  [[nodiscard]] bool is_open() const { return fd_.get() >= 0; }
  [[nodiscard]] int fd() const { return fd_.get(); }

  // The file position after the last line handed out.
  [[nodiscard]] int64_t offset() const { return offset_; }
  // Moves to offset, or to the present end of the file, and drops whatever
  // was read ahead: false (errno) when the end cannot be measured.
  void seek(int64_t offset);
  bool seek_end();

  // Whether the bytes just before the offset, and the file's first bytes,
  // are still those the follower passed (or found there at attach or seek):
  // false when the file was cut below the offset, or cut and written again
  // past it between two reads (also where the new text happens to end at
  // the offset in the old bytes), so reading on would lose lines or start
  // inside some other line.
  [[nodiscard]] bool continues() const;
  // Whether a line ends just before the offset (or it is 0): an offset
  // stored by an earlier run can be trusted no further than that.
  [[nodiscard]] bool at_line_start() const;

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

  // Reads go no further than end (-1: no bound) until bound again: a turn
  // bounds itself by the size the file had when it began, so a writer that
  // adds faster than it is read, or a line that never ends, cannot keep
  // the reader in one turn. What lies past the bound counts as not written
  // yet (a line reaching past it is kUnfinished).
  void bound(int64_t end) { limit_ = end; }
  // Bounds the reads by the file's present size: false (errno) when it
  // cannot be measured.
  bool bound_to_size();
  // Whether the last next or finish stopped on its share of reading
  // (kUnfinished) before it reached the bound or the end of the file: a
  // call reads at most kFollowScanBytes, however large the file is already
  // (a run of NUL bytes, a hole), and the search of a long line goes on
  // where it stopped at the next call.
  [[nodiscard]] bool more() const { return more_; }

 private:
  Got take(std::string& line, std::size_t max, bool last);
  void drop() {
    buf_.clear();
    begin_ = 0;
    skipped_ = 0;
  }
  void mark_from_file();
  void head_from_file();


  UniqueFd fd_;
  int64_t offset_ = 0;
  int64_t limit_ = -1;
  bool more_ = false;
  // Read ahead: the file's bytes from offset_ on start at begin_. While a
  // line longer than max is searched for its end, only its first max bytes
  // are held; skipped_ more bytes of it (no line feed among them) follow
  // them in the file, and whatever buf_ holds after the first max bytes
  // comes after those.
  std::string buf_;
  std::size_t begin_ = 0;
  int64_t skipped_ = 0;
  // The last bytes before offset_, as they were when passed.
  std::string mark_;
  // The file's first bytes up to offset_ (at most kFileIdBytes), likewise.
  FileId head_;
};

// What a follower remembers of where it stopped: at most this many bytes
// before the offset.
inline constexpr std::size_t kFollowMarkBytes = 384;
// What one call of a follower reads at most.
inline constexpr int64_t kFollowScanBytes = 4 << 20;

// The id of fd, its fingerprint over its first min(upto, kFileIdBytes)
// bytes (fewer when the file is shorter): false (errno) on failure.
[[nodiscard]] bool file_id_of(int fd, int64_t upto, FileId& out);
// Whether fd is that file: the same device and inode, and at least the
// fingerprint's bytes, the same ones.
[[nodiscard]] bool is_same_file(int fd, const FileId& id);
// "@device inode length hash" (the hash in hex), and back: false for any
// other text.
std::string file_id_text(const FileId& id);
[[nodiscard]] bool parse_file_id(std::string_view text, FileId& out);

// The bytes of fd in [offset - n, offset) (fewer at the start of the file,
// or when the file no longer reaches that far).
std::string bytes_before(int fd, int64_t offset, std::size_t n);

}  // namespace kv
