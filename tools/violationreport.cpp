// violationreport: counts the security violations the kernel module
// reported (SecureLog records of type 1), per acting user and per kind,
// over a period; one tab-separated line per user.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kv/logconf.h"
#include "logtool.h"
#include "tool_frame.h"

namespace {

using kv::tool::Walk;

constexpr kv::tool::ToolInfo kTool = kv::tool::log_tool_info("violationreport", kv::tool::kDeniedDotText);

constexpr int kColumns = 14;
// The event code each column counts; the last column counts nothing.
constexpr std::array<int32_t, kColumns - 1> kColumnCodes{0x2000401, 0x2000402, 0x2000403, 0x2000404, 0x2000801,
                                                          0x200040C, 0x2000201, 0x2000202, 0x2000407, 0x2000408,
                                                          0x2000409, 0x2001001, 0x2002001};
constexpr int32_t kViolationFirst = 0x2000000;
constexpr int32_t kViolationLast = 0x2FFFFFF;
constexpr size_t kUserMax = 32;

struct ViolationCounter {
  std::string user;
  std::array<int, kColumns> counts{};
};

void usage() {
  kv::tool::print_banner();
  for (const char* line : {"  Security violation log analysis report\n", "  Usage : violationreport [-f FROM_DATE -t TO_DATE]\n",
                           "  -f FROM_DATE -t TO_DATE", "     Period that will be queried. YYYYMMDD[hh[mm[ss]]].\n"})
    std::printf("%s\n", line);
}

kv::tool::Period read_options(int argc, char** argv) {
  kv::tool::Period period;
  ::opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, "f:t:xvh")) != -1) {
    bool ok = true;
    switch (c) {
      case 'f': ok = kv::tool::read_from_date(optarg, period); break;
      case 't': ok = kv::tool::read_to_date(optarg, period); break;
      // -x is accepted and has no effect.
      case 'x': break;
      case 'v': kv::tool::exit_with_banner(1);
      default: ok = false; break;
    }
    if (!ok) kv::tool::exit_with_usage(usage);
  }
  return period;
}

// The acting user of a kernel message: the text after "::" and three
// further ':' up to the next ':', at most 32 characters; "unknown" when
// the message has no such part.
std::string acting_user(const std::string& message) {
  size_t p = message.find("::");
  if (p == std::string::npos) return "unknown";
  p += 2;
  for (int i = 0; i < 3; ++i) {
    p = message.find(':', p);
    if (p == std::string::npos) return "unknown";
    ++p;
  }
  // If no ':' follows the user, find gives npos and substr takes the rest of the message. For
  // "a::b:c:d:alice:x" the three skips after "::" land on "alice", which ends at the next ':'.
  std::string user = message.substr(p, message.find(':', p) - p);
  if (user.size() > kUserMax) user.resize(kUserMax);
  return user.empty() ? "unknown" : user;
}

class Report {
 public:
  explicit Report(const kv::tool::Period& period) : period_(period) {}

  void scan(const kv::LogdConfig& cfg) {
    // Each numbered SecureLog file is read with its lines taken newest first, so that take can end
    // the reading early.
    kv::tool::walk_numbered_files(cfg.securelog_path, cfg.securelog_files, "SecureLog file", [&](int fd) {
      return kv::tool::for_each_line_backward(fd, [&](char* line) { return take(line); });
    });
  }

  void print() const {
    for (const auto& u : users_) {
      // Each row is the user field followed by all 14 counts, tab-separated. The last count is
      // always zero, since no code maps to that column.
      std::string row = kv::tool::row_field(u.user);
      for (int n : u.counts) {
        row += '\t';
        row += std::to_string(n);
      }
      kv::tool::print_row(row);
    }
  }

 private:
  Walk take(const char* line) {
    kv::tool::SecureLogLine rec;
    if (!kv::tool::parse_securelog_line(line, rec)) return Walk::kGoOn;
    if (rec.type != 1 || rec.code < kViolationFirst || rec.code > kViolationLast) return Walk::kGoOn;
    // Lines arrive newest first, so a record whose creation and event times both fall before the
    // start of the period ends the backward read. Records that are outside the period only by
    // event time are skipped instead.
    if (period_.has_from && rec.create_time < period_.from && rec.event_time < period_.from) return Walk::kStop;
    if (period_.before_start(rec.event_time) || period_.after_end(rec.event_time)) return Walk::kGoOn;
    // A violation whose code matches no column still adds the user, with a row of zeros.
    ViolationCounter& c = counter_of(acting_user(rec.message));
    for (size_t i = 0; i < kColumnCodes.size(); ++i)
      if (kColumnCodes[i] == rec.code) ++c.counts[i];
    return Walk::kGoOn;
  }

  // Looks the user up by exact name, one entry at a time. A new user is appended, so the returned
  // reference stays valid only until the next push_back.
  ViolationCounter& counter_of(const std::string& user) {
    for (auto& u : users_)
      if (u.user == user) return u;
    users_.push_back(ViolationCounter{.user = user});
    return users_.back();
  }

  // Held by reference, so the Period passed in must outlive the Report; main keeps it in a local
  // that does.
  const kv::tool::Period& period_;
  std::vector<ViolationCounter> users_;  // in order of first appearance
};

int violationreport_main(int argc, char** argv) {
  kv::tool::start_log_tool(kTool, argc, argv);
  const kv::tool::Period period = read_options(argc, argv);
  const auto cfg = kv::tool::require_logd_config();
  Report report(period);
  report.scan(*cfg);
  report.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return violationreport_main(argc, argv); }
