#include "kv/linefollow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kv {
namespace {

constexpr std::size_t kReadChunk = 8192;

}  // namespace

std::string bytes_before(int fd, int64_t offset, std::size_t n) {
  const int64_t from = std::max<int64_t>(0, offset - static_cast<int64_t>(n));
  std::string out(static_cast<std::size_t>(offset - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

LineFollower& LineFollower::operator=(LineFollower&& other) noexcept {
  if (this != &other) {
    fd_.reset(other.fd_.release());
    offset_ = std::exchange(other.offset_, 0);
    buf_ = std::move(other.buf_);
    begin_ = std::exchange(other.begin_, 0);
    skipped_ = std::exchange(other.skipped_, 0);
    mark_ = std::move(other.mark_);
    head_ = std::exchange(other.head_, FileId{});
    limit_ = std::exchange(other.limit_, -1);
    more_ = std::exchange(other.more_, false);
    other.buf_.clear();
    other.mark_.clear();
  }
  return *this;
}

void LineFollower::attach(int fd, int64_t offset) {
  fd_.reset(fd);
  offset_ = offset;
  limit_ = -1;
  drop();
  mark_from_file();
}

void LineFollower::close() {
  fd_.reset();
  offset_ = 0;
  limit_ = -1;
  drop();
  buf_.shrink_to_fit();
  mark_.clear();
  head_ = FileId{};
}

void LineFollower::seek(int64_t offset) {
  offset_ = offset;
  drop();
  mark_from_file();
}

void LineFollower::mark_from_file() {
  mark_ = is_open() ? bytes_before(fd_.get(), offset_, kFollowMarkBytes) : std::string();
  head_from_file();
}

void LineFollower::head_from_file() {
  head_ = FileId{};
  // One that cannot be read stays empty: it matches no file, so the path is
  // followed afresh.
  if (is_open() && !file_id_of(fd_.get(), offset_, head_)) head_ = FileId{};
}

bool LineFollower::continues() const {
  if (!is_open() || offset_ == 0) return true;
  return bytes_before(fd_.get(), offset_, mark_.size()) == mark_ && !mark_.empty() &&
         (head_.length == 0 || is_same_file(fd_.get(), head_));
}

bool LineFollower::at_line_start() const {
  return offset_ == 0 || (is_open() && bytes_before(fd_.get(), offset_, 1) == "\n");
}

bool LineFollower::seek_end() {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return false;
  seek(static_cast<int64_t>(st.st_size));
  return true;
}

bool LineFollower::bound_to_size() {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return false;
  limit_ = static_cast<int64_t>(st.st_size);
  return true;
}

LineFollower::Got LineFollower::next(std::string& line, std::size_t max) { return take(line, max, false); }

LineFollower::Got LineFollower::finish(std::string& line, std::size_t max) { return take(line, max, true); }

LineFollower::Got LineFollower::take(std::string& line, std::size_t max, bool last) {
  line.clear();
  more_ = false;
  if (max == 0) {
    errno = EINVAL;
    return Got::kError;
  }
  // A long line searched before goes on where that search stopped, unless
  // the file no longer reaches that far (it was cut meanwhile).
  if (skipped_ > 0) {
    struct stat st{};
    if (buf_.size() - begin_ != max || ::fstat(fd_.get(), &st) != 0 ||
        st.st_size < offset_ + static_cast<int64_t>(max) + skipped_)
      drop();
  }
  // The line that starts at the offset is length bytes long (without its
  // line feed) and its first bytes are held at p.
  auto hand_out = [&](const char* p, int64_t length, bool with_feed) {
    const bool whole = length + 1 <= static_cast<int64_t>(max);
    line.assign(p, whole ? static_cast<std::size_t>(length) : max);
    // A NUL is a byte like any other here; as text it would end the line.
    std::replace(line.begin(), line.end(), '\0', '?');
    offset_ += length + (with_feed ? 1 : 0);
    // What is held of the file just before the new offset (while a long
    // line was searched, only what came after its first max bytes).
    const std::size_t end = static_cast<std::size_t>(p - buf_.data()) +
                            static_cast<std::size_t>(length - skipped_) + (with_feed ? 1 : 0);
    const std::size_t contiguous = skipped_ > 0 ? static_cast<std::size_t>(p - buf_.data()) + max : 0;
    const std::size_t from = std::max(contiguous, end > kFollowMarkBytes ? end - kFollowMarkBytes : 0);
    if (end > from) mark_.assign(buf_.data() + from, end - from);
    else mark_from_file();
    if (head_.length < std::min<int64_t>(offset_, static_cast<int64_t>(kFileIdBytes))) head_from_file();
    return whole ? Got::kLine : Got::kCut;
  };
  int64_t scanned = 0;
  for (;;) {
    const std::size_t avail = buf_.size() - begin_;
    const char* const p = buf_.data() + begin_;
    // The first max bytes of a long line hold no line feed.
    const std::size_t from = skipped_ > 0 ? max : 0;
    if (const void* nl = std::memchr(p + from, '\n', avail - from)) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - p);
      const Got got = hand_out(p, static_cast<int64_t>(at) + skipped_, true);
      begin_ += at + 1;
      if (skipped_ > 0) {
        // The cut line's head stands apart from the bytes after it: let it
        // go, so what is held is the file's bytes from begin_ on.
        buf_.erase(0, begin_);
        begin_ = 0;
        skipped_ = 0;
      }
      return got;
    }
    // No line feed in the first max bytes: the line is handed out cut, so
    // only those are kept while its end is searched.
    if (avail > max) {
      skipped_ += static_cast<int64_t>(avail - max);
      buf_.resize(begin_ + max);
    }
    // More is needed: read on after what is held.
    buf_.erase(0, begin_);
    begin_ = 0;
    const std::size_t held = buf_.size();
    // This call's share is read: the search goes on next call (only a long
    // line gets this far, so what was searched is kept).
    if (scanned >= kFollowScanBytes && skipped_ > 0) {
      more_ = true;
      return Got::kUnfinished;
    }
    const int64_t at = offset_ + static_cast<int64_t>(held) + skipped_;
    std::size_t want = std::max(kReadChunk, max);
    // Never past the bound: what lies beyond it is the next turn's.
    if (limit_ >= 0) want = static_cast<std::size_t>(std::clamp<int64_t>(limit_ - at, 0, static_cast<int64_t>(want)));
    buf_.resize(held + want);
    ssize_t n = 0;
    while (want > 0 && (n = ::pread(fd_.get(), buf_.data() + held, want, static_cast<off_t>(at))) < 0 &&
           errno == EINTR) {
    }
    if (n < 0) {
      const int e = errno;
      drop();
      errno = e;
      return Got::kError;
    }
    buf_.resize(held + static_cast<std::size_t>(n));
    scanned += n;
    if (n > 0) continue;
    if (held == 0) {
      drop();
      return Got::kEnd;
    }
    if (last) {
      const Got got = hand_out(buf_.data(), static_cast<int64_t>(held) + skipped_, false);
      drop();
      return got;
    }
    // Still being written. How far a long line was searched is kept, so a
    // line that never ends is not read again from its start every time.
    if (skipped_ == 0) drop();
    return Got::kUnfinished;
  }
}

namespace {

// FNV-1a, 64 bits: enough to tell two files' first bytes apart.
uint64_t fingerprint(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The first n bytes of fd (fewer when it is shorter).
std::string head_bytes(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

bool file_id_of(int fd, int64_t upto, FileId& out) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  const std::string head =
      head_bytes(fd, static_cast<std::size_t>(std::clamp<int64_t>(upto, 0, static_cast<int64_t>(kFileIdBytes))));
  out = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(head.size()),
               fingerprint(head)};
  return true;
}

bool is_same_file(int fd, const FileId& id) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != id.device ||
      static_cast<uint64_t>(st.st_ino) != id.inode || id.length < 0 ||
      id.length > static_cast<int64_t>(kFileIdBytes))
    return false;
  const std::string head = head_bytes(fd, static_cast<std::size_t>(id.length));
  return static_cast<int64_t>(head.size()) == id.length && fingerprint(head) == id.hash;
}

std::string file_id_text(const FileId& id) {
  char text[96];
  std::snprintf(text, sizeof text, "@%llu %llu %lld %016llx", static_cast<unsigned long long>(id.device),
                static_cast<unsigned long long>(id.inode), static_cast<long long>(id.length),
                static_cast<unsigned long long>(id.hash));
  return text;
}

bool parse_file_id(std::string_view text, FileId& out) {
  if (text.empty() || text.front() != '@') return false;
  text.remove_prefix(1);
  uint64_t v[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::size_t blank = text.find(' ');
    if ((blank == std::string_view::npos) != (i == 3)) return false;
    const std::string_view word = text.substr(0, blank);
    const int base = i == 3 ? 16 : 10;
    if (word.empty() || word.size() > (i == 3 ? 16u : 20u)) return false;
    uint64_t n = 0;
    for (const char c : word) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else return false;
      if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
      n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    v[i] = n;
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
  }
  if (v[2] > kFileIdBytes) return false;
  out = FileId{v[0], v[1], static_cast<int64_t>(v[2]), v[3]};
  return true;
}

}  // namespace kv
