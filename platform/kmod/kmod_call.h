// One call as the core's handlers see it: the arguments, bounded readers of
// the record bytes that came in, and a reply buffer that refuses to grow
// past the caller's out_cap.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kmod_core.h"

namespace kv::kmod {

class Call {
 public:
  Call(pid_t pid, uid_t uid, const KmodRequest& rq, std::span<const std::byte> in, uint32_t out_cap)
      : pid_(pid), uid_(uid), rq_(rq), in_(in), out_cap_(out_cap) {}

  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  int32_t op() const { return rq_.op; }
  int32_t arg(int i) const { return rq_.arg[i]; }
  std::span<const std::byte> in() const { return in_; }

  // The record at offset of the input, when all of it came in.
  template <class T>
  std::optional<T> record(size_t offset = 0) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset > in_.size() || in_.size() - offset < sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, in_.data() + offset, sizeof(T));
    return v;
  }

  // n records from offset, when all of them came in.
  template <class T>
  std::optional<std::vector<T>> records(size_t offset, size_t n) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset > in_.size() || n > (in_.size() - offset) / sizeof(T)) return std::nullopt;
    std::vector<T> v(n);
    if (n > 0) std::memcpy(v.data(), in_.data() + offset, n * sizeof(T));
    return v;
  }

  // NUL-terminated text from offset (at most max bytes before the NUL).
  std::optional<std::string> text(size_t offset, size_t max) const {
    if (offset >= in_.size()) return std::nullopt;
    const char* p = reinterpret_cast<const char*>(in_.data() + offset);
    size_t avail = in_.size() - offset;
    const void* nul = std::memchr(p, '\0', avail < max + 1 ? avail : max + 1);
    if (nul == nullptr) return std::nullopt;
    return std::string(p, static_cast<const char*>(nul) - p);
  }

  // How many records of size fit in what is left of out_cap.
  size_t fit(size_t size) const { return (out_cap_ - out_.size()) / size; }

  // Appends bytes; false (and nothing appended) when they would pass out_cap.
  bool put(const void* p, size_t n) {
    if (n > out_cap_ - out_.size()) return false;
    const auto* b = static_cast<const std::byte*>(p);
    out_.insert(out_.end(), b, b + n);
    return true;
  }
  template <class T>
  bool put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    return put(&v, sizeof(T));
  }
  // Text replies of the control requests are cut at out_cap.
  void put_text(const std::string& s) {
    size_t n = std::min(s.size(), static_cast<size_t>(out_cap_) - out_.size());
    put(s.data(), n);
  }

  std::vector<std::byte> take_out() { return std::move(out_); }

 private:
  pid_t pid_;
  uid_t uid_;
  const KmodRequest& rq_;
  std::span<const std::byte> in_;
  uint32_t out_cap_;
  std::vector<std::byte> out_;
};

// The path itself, or for a pattern whose last component holds '*' the
// directory part, exists.
bool path_target_exists(const std::string& path);

inline Reply ok(int32_t ret = 0) { return Reply{ret, 0, {}}; }
inline Reply fail(int err) { return Reply{-1, err, {}}; }

// A fixed-size char field holds a NUL within it.
template <size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}
template <size_t N>
std::string field_text(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  return std::string(field, nul ? static_cast<const char*>(nul) - field : N);
}

// Writes up to n records of a table into the reply (list operations):
// never more than asked, than held, or than out_cap allows. The count.
template <class Range>
int32_t put_list(Call& c, const Range& items, int32_t n) {
  using T = std::decay_t<decltype(*std::begin(items))>;
  size_t limit = std::min({static_cast<size_t>(n), static_cast<size_t>(std::size(items)), c.fit(sizeof(T))});
  size_t i = 0;
  for (const auto& item : items) {
    if (i == limit) break;
    c.put(item);
    ++i;
  }
  return static_cast<int32_t>(i);
}

}  // namespace kv::kmod
