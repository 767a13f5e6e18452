#include "kv/linefollow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kv {
namespace {

constexpr std::size_t kReadChunk = 8192;

}  // namespace

LineFollower& LineFollower::operator=(LineFollower&& other) noexcept {
  if (this != &other) {
    fd_.reset(other.fd_.release());
    offset_ = std::exchange(other.offset_, 0);
    buf_ = std::move(other.buf_);
    begin_ = std::exchange(other.begin_, 0);
    other.buf_.clear();
  }
  return *this;
}

void LineFollower::attach(int fd, int64_t offset) {
  fd_.reset(fd);
  offset_ = offset;
  drop();
}

void LineFollower::close() {
  fd_.reset();
  offset_ = 0;
  drop();
  buf_.shrink_to_fit();
}

void LineFollower::seek(int64_t offset) {
  offset_ = offset;
  drop();
}

bool LineFollower::seek_end() {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return false;
  seek(static_cast<int64_t>(st.st_size));
  return true;
}

LineFollower::Got LineFollower::next(std::string& line, std::size_t max) {
  line.clear();
  if (max == 0) {
    errno = EINVAL;
    return Got::kError;
  }
  for (;;) {
    const std::size_t avail = buf_.size() - begin_;
    const char* const p = buf_.data() + begin_;
    std::size_t len = std::min(avail, max);
    Got got = Got::kPiece;
    if (const void* nl = std::memchr(p, '\n', len)) {
      len = static_cast<std::size_t>(static_cast<const char*>(nl) - p);
      got = Got::kLine;
    }
    if (got == Got::kLine || avail >= max) {
      line.assign(p, len);
      // A NUL is a byte like any other here; as text it would end the line.
      std::replace(line.begin(), line.end(), '\0', '?');
      const std::size_t used = got == Got::kLine ? len + 1 : len;
      begin_ += used;
      offset_ += static_cast<int64_t>(used);
      return got;
    }
    // More is needed: read on after what is held.
    buf_.erase(0, begin_);
    begin_ = 0;
    const std::size_t held = buf_.size();
    const std::size_t want = std::max(kReadChunk, max);
    buf_.resize(held + want);
    ssize_t n;
    do {
      n = ::pread(fd_.get(), buf_.data() + held, want, static_cast<off_t>(offset_ + static_cast<int64_t>(held)));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      const int e = errno;
      drop();
      errno = e;
      if (n < 0) return Got::kError;
      return held > 0 ? Got::kUnfinished : Got::kEnd;
    }
    buf_.resize(held + static_cast<std::size_t>(n));
  }
}

}  // namespace kv
