// The differential rule check: seeded rounds of generated kernel rules (every
// port operator over its boundaries, protocols by number, networks with
// contiguous and non-contiguous masks, tcp flags, LOG, both chains and
// targets) applied to the real iptables in a private network namespace, and
// checked by packets: raw IPv4 packets sent over lo inside the namespace, and
// each iptables line's packet counter compared with what the rules mean.
// Every applied round is checked live, again after the saved table alone is
// loaded, and a second apply of the same rules must leave the table byte for
// byte as the first; a refused apply must leave the table and the saved table
// as they were, and only for a reason: a rule that cannot be translated
// exactly, or one iptables refuses or takes otherwise than it was given.
//
// KV_FWDIFF_ROUNDS (default 40) runs more rounds; the seed comes from
// KV_FWDIFF_SEED, KV_TEST_SEED or the commit (printed with the setting that
// replays it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "firewall/fwkrn.h"
#include "firewall/fwrule.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "fwkrn_fixture.h"
#include "loop_seed.h"

namespace kv {
namespace {

// Our probes carry this TTL; everything else (the kernel's resets, port
// unreachables and echo replies) is dropped in the raw table before the
// filter chains count it.
constexpr int kProbeTtl = 77;

struct Packet {
  int proto = 6;
  uint32_t src = 0, dst = 0;  // host order
  unsigned sport = 0, dport = 0;
  unsigned flags = 0;  // tcp: F 1, S 2, R 4, P 8, A 16, U 32
};

uint32_t addr_of(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// What a rule means (the operators as the records define them).
bool port_matches(int op, unsigned p1, unsigned p2, unsigned port) {
  switch (op) {
    case kPortNone: return true;
    case kPortEq: return port == p1;
    case kPortLt: return port < p1;
    case kPortLe: return port <= p1;
    case kPortGt: return port > p1;
    case kPortGe: return port >= p1;
    case kPortRange: return p1 <= port && port <= p2;
    case kPortNoRange: return !(p1 <= port && port <= p2);
    default: return false;
  }
}

bool net_matches(const KVFWNwk& n, uint32_t a) {
  const std::string addr = fw_text(n.addr), mask = fw_text(n.mask);
  if (mask.empty()) return addr.empty() || a == addr_of(addr);
  const uint32_t m = addr_of(mask);
  return (a & m) == (addr_of(addr) & m);
}

bool rule_matches(const KVFWKrnRule& r, const Packet& p) {
  const KVFWSrv& s = r.service;
  if (s.proto != 0 && s.proto != p.proto) return false;
  const bool ports = p.proto == 6 || p.proto == 17;
  if (s.sport_op != kPortNone && (!ports || !port_matches(s.sport_op, s.sport1, s.sport2, p.sport))) return false;
  if (s.dport_op != kPortNone && (!ports || !port_matches(s.dport_op, s.dport1, s.dport2, p.dport))) return false;
  if (r.tcp_flags != 0) {
    if (p.proto != 6) return false;
    const unsigned mask = (static_cast<unsigned>(r.tcp_flags) >> 8) & 0x3f, comp = r.tcp_flags & 0x3f;
    if ((p.flags & mask) != comp) return false;
  }
  if (!net_matches(r.source, p.src) || !net_matches(r.destination, p.dst)) return false;
  if (r.options & kOptFrag) return false;  // no probe is a fragment
  // Probes go over lo; a name ending in '+' is every name it begins.
  const std::string iface = fw_text(r.iface);
  return iface.empty() || iface == "lo" || (iface.ends_with('+') && std::string("lo").starts_with(iface.substr(0, iface.size() - 1)));
}

// The expected packet counter of every line of INPUT and OUTPUT (a logged
// rule is its LOG line, then itself), for the probes sent in order: OUTPUT
// first, then INPUT unless OUTPUT rejected.
void expected_counts(const std::vector<KVFWKrnRule>& rules, const std::vector<Packet>& probes,
                     std::vector<long>& in, std::vector<long>& out) {
  in.clear();
  out.clear();
  for (const KVFWKrnRule& r : rules) {
    auto& v = r.direction == 1 ? in : out;
    if (fw_rule_logged(r.log)) v.push_back(0);
    v.push_back(0);
  }
  for (const Packet& p : probes) {
    for (int dir : {2, 1}) {
      auto& v = dir == 1 ? in : out;
      std::size_t line = 0;
      bool ended = false, rejected = false;
      for (const KVFWKrnRule& r : rules) {
        if (r.direction != dir) continue;
        const bool hit = rule_matches(r, p);
        if (fw_rule_logged(r.log)) v[line++] += hit ? 1 : 0;
        v[line++] += hit ? 1 : 0;
        if (hit) {
          ended = true;
          rejected = r.action != 1;
          break;
        }
      }
      (void)ended;
      if (rejected) break;
    }
  }
}

uint16_t checksum(const unsigned char* b, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(b[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool send_probe(int fd, const Packet& p) {
  unsigned char buf[48] = {};
  const std::size_t body = p.proto == 6 ? 20 : 8;
  const std::size_t len = 20 + body;
  buf[0] = 0x45;
  buf[2] = static_cast<unsigned char>(len >> 8);
  buf[3] = static_cast<unsigned char>(len);
  buf[8] = kProbeTtl;
  buf[9] = static_cast<unsigned char>(p.proto);
  const uint32_t s = htonl(p.src), d = htonl(p.dst);
  std::memcpy(buf + 12, &s, 4);
  std::memcpy(buf + 16, &d, 4);
  unsigned char* t = buf + 20;
  if (p.proto == 6 || p.proto == 17) {
    t[0] = static_cast<unsigned char>(p.sport >> 8);
    t[1] = static_cast<unsigned char>(p.sport);
    t[2] = static_cast<unsigned char>(p.dport >> 8);
    t[3] = static_cast<unsigned char>(p.dport);
  }
  if (p.proto == 6) {
    t[12] = 5 << 4;
    t[13] = static_cast<unsigned char>(p.flags);
    t[14] = 0x10;
  } else if (p.proto == 17) {
    t[5] = 8;
  } else if (p.proto == 1) {
    t[0] = 8;  // echo request
    const uint16_t c = checksum(t, body);
    t[2] = static_cast<unsigned char>(c >> 8);
    t[3] = static_cast<unsigned char>(c);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = d;
  // OUTPUT's REJECT answers the sender with EPERM.
  return ::sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(len) ||
         errno == EPERM;
}

// The packet counter of every line of a chain.
std::vector<long> live_counts(const std::string& backend, const char* chain) {
  std::vector<long> counts;
  std::istringstream in(test::run_backend(backend, "", std::string("-L ") + chain + " -v -x -n"));
  std::string line;
  for (int n = 0; std::getline(in, line); ++n)
    if (n >= 2 && !line.empty()) counts.push_back(std::strtol(line.c_str(), nullptr, 10));
  return counts;
}

// The filter table as iptables-save prints it, less its comments and
// counters.
std::string table(const std::string& backend) {
  std::istringstream in(test::run_backend(backend, "-save", "-t filter"));
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    if (line.starts_with(":")) line = line.substr(0, line.find('['));
    out += line + "\n";
  }
  return out;
}

std::string counts_text(const std::vector<long>& v) {
  std::string s;
  for (long n : v) s += std::to_string(n) + " ";
  return s;
}

// The generator: boundaries are where translations go wrong.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  template <typename T, std::size_t N>
  const T& any(const T (&a)[N]) {
    return a[pick(static_cast<int>(N))];
  }

  // An operator with ports of one of the shapes (kind, -1 for any): equal,
  // full, reversed, plain, from 0, up to 65535. The kind taken.
  int ports(int& op, unsigned& p1, unsigned& p2, int kind = -1) {
    static constexpr int kOps[] = {kPortNone, kPortEq,    kPortLt,    kPortLe,      kPortGt,
                                   kPortGe,   kPortRange, kPortRange, kPortNoRange, kPortNoRange};
    op = any(kOps);
    return shape(p1, p2, kind);
  }
  int shape(unsigned& p1, unsigned& p2, int kind = -1) {
    static constexpr unsigned kPorts[] = {0, 1, 22, 1000, 1001, 2000, 65534, 65535};
    const unsigned a = any(kPorts), b = any(kPorts);
    if (kind < 0) kind = pick(7);
    switch (kind) {
      case 0:
      case 1: p1 = p2 = a; break;
      case 2: p1 = 0, p2 = 65535; break;
      case 3: p1 = std::max(a, b) + (a == b), p2 = std::min(a, b); break;
      case 4: p1 = std::min(a, b), p2 = std::max(a, b); break;
      case 5: p1 = 0, p2 = a; break;
      default: p1 = a, p2 = 65535; break;
    }
    if (p1 > 65535) p1 = 65535;
    return kind;
  }

  KVFWKrnRule rule() {
    static constexpr int kProtos[] = {6, 6, 6, 6, 17, 17, 0, 1, 132};
    static constexpr const char* kAddrs[] = {"0.0.0.0", "127.0.0.1", "127.0.0.2", "127.1.0.0", "127.1.2.3", ""};
    static constexpr const char* kMasks[] = {"0.0.0.0",   "255.255.255.255", "255.0.0.0", "255.255.0.0",
                                             "255.0.255.0", "",              "255.255.255.254"};
    static constexpr const char* kIfaces[] = {"", "", "", "lo", "eth9", "lo+", "l+", "+", "eth+"};
    KVFWKrnRule r{};
    r.origin = 1;
    r.action = static_cast<uint8_t>(1 + pick(2));
    r.direction = static_cast<uint8_t>(1 + pick(2));
    r.log = static_cast<uint8_t>(pick(4) == 0);
    KVFWSrv& s = r.service;
    s.proto = static_cast<uint16_t>(any(kProtos));
    if (s.proto == 6 || s.proto == 17 || pick(6) == 0) {
      int op = 0;
      unsigned a = 0, b = 0;
      const int kind = ports(op, a, b);
      s.sport_op = op, s.sport1 = static_cast<uint16_t>(a), s.sport2 = static_cast<uint16_t>(b);
      // Half the time both sides take one operator, often with ports of the
      // same shape: clause pairs.
      if (pick(2) == 0) shape(a, b, pick(2) == 0 ? kind : -1);
      else ports(op, a, b);
      s.dport_op = op, s.dport1 = static_cast<uint16_t>(a), s.dport2 = static_cast<uint16_t>(b);
    }
    if ((s.proto == 6 && pick(3) == 0) || pick(20) == 0) {
      const unsigned mask = static_cast<unsigned>(pick(64)), comp = static_cast<unsigned>(pick(4) == 0 ? pick(64) : pick(64)) & (pick(5) == 0 ? 0x3f : mask);
      r.tcp_flags = static_cast<int32_t>(mask << 8 | comp);
    }
    for (KVFWNwk* n : {&r.source, &r.destination}) {
      n->ip_version = 4;
      if (pick(2) == 0) continue;
      fw_set_text(n->addr, any(kAddrs));
      fw_set_text(n->mask, any(kMasks));
    }
    if (pick(20) == 0) r.options = kOptFrag;
    fw_set_text(r.iface, any(kIfaces));
    return r;
  }

  // Probes near every boundary of the rules, and some anywhere.
  std::vector<Packet> probes(const std::vector<KVFWKrnRule>& rules) {
    static constexpr const char* kHosts[] = {"127.0.0.1", "127.0.0.2", "127.1.2.3", "127.1.0.5", "127.200.2.9"};
    static constexpr int kProtos[] = {6, 17, 1, 132};
    std::vector<Packet> out;
    const auto near = [&](int op, unsigned p1, unsigned p2) {
      if (op == kPortNone || pick(5) == 0) return static_cast<unsigned>(rng_() % 65536);
      const long c[] = {static_cast<long>(p1) - 1, p1, static_cast<long>(p1) + 1, static_cast<long>(p2) - 1,
                        p2, static_cast<long>(p2) + 1, 0, 65535};
      const long v = any(c);
      return static_cast<unsigned>(v < 0 ? 0 : v > 65535 ? 65535 : v);
    };
    const auto host = [&](const KVFWNwk& n) {
      const std::string a = fw_text(n.addr);
      if (pick(3) != 0 && a.starts_with("127.")) return addr_of(a) | (pick(2) == 0 ? 0u : addr_of("0.0.1.0"));
      return addr_of(any(kHosts));
    };
    for (const KVFWKrnRule& r : rules) {
      for (int i = 0; i < 12; ++i) {
        Packet p;
        p.proto = r.service.proto == 0 ? any(kProtos) : r.service.proto;
        p.sport = near(r.service.sport_op, r.service.sport1, r.service.sport2);
        p.dport = near(r.service.dport_op, r.service.dport1, r.service.dport2);
        const unsigned mask = (static_cast<unsigned>(r.tcp_flags) >> 8) & 0x3f, comp = r.tcp_flags & 0x3f;
        p.flags = pick(3) == 0 ? static_cast<unsigned>(pick(64)) : ((static_cast<unsigned>(pick(64)) & ~mask) | comp);
        p.src = host(r.source);
        p.dst = host(r.destination);
        out.push_back(p);
      }
    }
    for (int i = 0; i < 8; ++i) {
      Packet p;
      p.proto = any(kProtos);
      p.sport = rng_() % 65536;
      p.dport = rng_() % 65536;
      p.flags = static_cast<unsigned>(pick(64));
      p.src = addr_of(any(kHosts));
      p.dst = addr_of(any(kHosts));
      out.push_back(p);
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

class FwDiff : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    // lo up, and the raw table's filter of everything that is not a probe.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    ::close(s);
    const std::string drop = "OUTPUT -m ttl ! --ttl-eq " + std::to_string(kProbeTtl) + " -j DROP";
    std::string out;
    if (run_tool_output(test::backend_binary(GetParam(), "") + " -t raw -C " + drop, out, 1 << 16) != 1)
      test::run_backend(GetParam(), "", "-t raw -A " + drop);
    raw_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw_, 0) << std::strerror(errno);
    test::write_file(env_.fx().sys_path("/var/lock/subsys/iptables"), "");
  }
  void TearDown() override {
    if (raw_ >= 0) ::close(raw_);
    RealFirewall::TearDown();
  }

  // The probes sent with zeroed counters; "" when every line counted what
  // the rules mean, else what differs.
  std::string check_packets(const std::vector<KVFWKrnRule>& rules, const std::vector<Packet>& probes) {
    test::run_backend(GetParam(), "", "-Z");
    for (const Packet& p : probes)
      if (!send_probe(raw_, p)) return std::string("send: ") + std::strerror(errno);
    std::vector<long> in, out;
    expected_counts(rules, probes, in, out);
    const std::vector<long> live_in = live_counts(GetParam(), kFwInChain), live_out = live_counts(GetParam(), kFwOutChain);
    if (live_in == in && live_out == out) return "";
    return "INPUT counted " + counts_text(live_in) + "meant " + counts_text(in) + "; OUTPUT counted " +
           counts_text(live_out) + "meant " + counts_text(out);
  }

  std::string saved() { return test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")); }

  test::FwEnv env_;
  int raw_ = -1;
};

TEST_P(FwDiff, RulesMatchWhatTheyMeanOrAreRefused) {
  const long rounds = env_number("KV_FWDIFF_ROUNDS", 40);
  const unsigned seed = test::loop_seed("KV_FWDIFF_SEED");
  Generator gen(seed);
  int applied = 0, refused = 0;
  for (long round = 0; round < rounds; ++round) {
    std::vector<KVFWKrnRule> rules;
    KVFWList list;
    KVFWKrnListInit(&list);
    FwListGuard guard(list);
    const int n = 1 + gen.pick(4);
    for (int i = 0; i < n; ++i) {
      rules.push_back(gen.rule());
      KVFWListAppend(&list, &rules.back(), sizeof rules.back(), 0);
    }
    const std::vector<Packet> probes = gen.probes(rules);
    std::string what = "seed " + std::to_string(seed) + " round " + std::to_string(round) + ":";
    for (const KVFWKrnRule& r : rules) what += "\n  " + test::krn_text(r);
    SCOPED_TRACE(what);

    const std::string before = table(GetParam()), saved_before = saved();
    const int r = KVFWKrnInfoSet(&list);
    if (r == -1) {
      ++refused;
      EXPECT_EQ(table(GetParam()), before) << "a refused apply changed the chains";
      EXPECT_EQ(saved(), saved_before) << "a refused apply changed the saved table";
      // Why: rules that translate are refused only when iptables refuses
      // them or takes them otherwise than they were given.
      std::vector<FwCommand> commands;
      if (fw_krn_commands(&list, commands) != 1) continue;
      std::string err;
      const std::vector<std::string> chains = {kFwInChain, kFwOutChain};
      if (run_tool_input({test::backend_binary(GetParam(), "-restore"), "--noflush"},
                         fw_restore_input(chains, commands), err) != 1)
        continue;
      EXPECT_EQ(fw_chains_hold(chains, commands, test::run_backend(GetParam(), "-save", "-t filter"), "test"), 0)
          << "refused although iptables took its rules as they were given";
      continue;
    }
    ++applied;
    ASSERT_GT(r, 0);
    const std::string first = table(GetParam());
    EXPECT_EQ(check_packets(rules, probes), "") << "live";
    // The saved table alone, as the next start loads it.
    const std::string file = saved();
    flush();
    std::string err;
    ASSERT_EQ(run_tool_input({test::backend_binary(GetParam(), "-restore")}, file, err), 1) << err;
    EXPECT_EQ(check_packets(rules, probes), "") << "from the saved table";
    EXPECT_EQ(table(GetParam()), first) << "the saved table loads as another table";
    // Applied again: byte for byte the same.
    ASSERT_EQ(KVFWKrnInfoSet(&list), r);
    EXPECT_EQ(table(GetParam()), first) << "a second apply differs";
  }
  std::printf("seed %u: %d rounds applied, %d refused\n", seed, applied, refused);
  EXPECT_GT(applied, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, FwDiff, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
