// A scripted module on the stand-in socket, for tests of the library's side
// of the module call: it records every request and answers as the test
// says, including answers the real stand-in never gives (a count above the
// capacity, a positive errno answer), which the wrappers must refuse.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kv/kmod_proto.h"

namespace kv::test {

// One request as the fake received it: the fixed request header followed by exactly in_len payload
// bytes.
struct FakeCall {
  KmodRequest rq{};
  std::vector<std::byte> in;

  template <class T>
  T record(size_t offset = 0) const {
    T v{};
    if (offset + sizeof(T) <= in.size()) std::memcpy(&v, in.data() + offset, sizeof(T));
    return v;
  }
};

// The handler's reply. ret and err go into the reply header unchecked, so a test can send answers
// that the wrappers must refuse.
struct FakeAnswer {
  int32_t ret = 0;
  int32_t err = 0;
  std::vector<std::byte> out;

  template <class T>
  void add(const T& rec) {
    const auto* p = reinterpret_cast<const std::byte*>(&rec);
    out.insert(out.end(), p, p + sizeof(T));
  }
};

class FakeModule {
 public:
  using Handler = std::function<FakeAnswer(const FakeCall&)>;

  // Any old socket file at path is removed first so that bind does not fail on a leftover name.
  // The serving thread starts only after listen succeeds.
  FakeModule(const std::string& path, Handler handler) : path_(path), handler_(std::move(handler)) {
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("fake module: cannot listen on " + path_);
    }
    thread_ = std::thread([this] { serve(); });
  }

  // stop_ is set before the shutdown so that serve, whose accept then fails, returns instead of
  // retrying. The join comes before close so the thread never touches a closed descriptor.
  ~FakeModule() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }

  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  std::vector<FakeCall> calls() const {
    // The serving thread appends concurrently, so the list is copied out under the lock.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls other than the presence probe.
  std::vector<FakeCall> module_calls() const {
    std::vector<FakeCall> v;
    for (auto& c : calls())
      if (c.rq.op != kKmodCtlProbe) v.push_back(c);
    return v;
  }
  std::vector<int> ops() const {
    std::vector<int> v;
    for (auto& c : module_calls()) v.push_back(c.rq.op);
    return v;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  // Loops over short reads. End of file or an error gives false, and serve then drops the
  // connection without recording a call.
  static bool read_all(int fd, void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t r = ::read(fd, c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static void write_all(int fd, const void* p, size_t n) {
    const auto* c = static_cast<const char*>(p);
    while (n > 0) {
      // MSG_NOSIGNAL turns a peer that hung up into an error return instead of a SIGPIPE that
      // would end the test process; the rest of the reply is then abandoned.
      const ssize_t r = ::send(fd, c, n, MSG_NOSIGNAL);
      if (r <= 0) return;
      c += r;
      n -= static_cast<size_t>(r);
    }
  }

  void serve() {
    // Connections are served one at a time, with one request each, and each is closed after its
    // reply.
    while (!stop_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      FakeCall call;
      // A header that announces more than kKmodMaxPayload bytes is dropped, unrecorded and
      // unanswered.
      if (read_all(fd, &call.rq, sizeof(call.rq)) && call.rq.in_len <= kKmodMaxPayload) {
        call.in.resize(call.rq.in_len);
        if (read_all(fd, call.in.data(), call.in.size())) {
          {
            std::lock_guard lock(mu_);
            // The call is recorded before the handler runs, so a test sees it even when the answer
            // never arrives.
            calls_.push_back(call);
          }
          // The presence probe gets ret 0, err 0 and no payload without the handler being
          // consulted.
          FakeAnswer a = call.rq.op == kKmodCtlProbe ? FakeAnswer{} : handler_(call);
          // Like the stand-in, never more than the caller can take.
          if (a.out.size() > call.rq.out_cap) a.out.resize(call.rq.out_cap);
          // The length field carries the size after the cut above, so it matches the bytes written
          // next.
          KmodReply rp{kKmodMagic, a.ret, a.err, static_cast<uint32_t>(a.out.size())};
          write_all(fd, &rp, sizeof(rp));
          write_all(fd, a.out.data(), a.out.size());
        }
      }
      ::close(fd);
    }
  }

  std::string path_;
  Handler handler_;
  int listen_fd_ = -1;
  // Written from the destructor's thread and read by serve, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<FakeCall> calls_;
};

}  // namespace kv::test
