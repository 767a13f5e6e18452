// hostinfo: prints one class of host information for the agent: general
// facts, the partitions of /etc/fstab with their sizes from "df -k", the
// installed software, or one kind of device. Always exits 0.
#include <fcntl.h>
#include <glob.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kv/hostaddr.h"
#include "kv/hostpath.h"
#include "tool_frame.h"

namespace {

// Settings handed to kv::tool::begin at the start of hostinfo_main.
constexpr kv::tool::ToolInfo kTool{.name = "hostinfo",
                                   .version = {3, 0, 1},
                                   .name_check = false,
                                   .access = kv::tool::Access::kNone,
                                   .mls_paths = false,
                                   .securelog = false};

// One /etc/fstab entry plus the df figures for its mount point; partitions fills the fstab fields
// first and the df callback fills size and used later.
struct FstabNode {
  // For "/dev/mapper/root" this is "root"; a field with no '/' or '#' is kept whole.
  std::string name;     // the device field after its last '/' or '#'
  std::string device;   // field 1
  std::string mount;    // field 2
  std::string options;  // field 4
  std::string type;     // field 3
  // When it stays empty the report prints "Size : KB" with no number.
  std::string size;     // KB from df, empty when no df line matched
  std::string used;
};

struct TypeText {
  const char* type;
  const char* text;
};
// Looked up by exact type string; a type not in the table, such as ext4, gets no description line.
constexpr TypeText kTypeTexts[] = {
    {"ufs", "UNIX File System (Berkeley fast file system) or a swap partition"},
    {"nfs", "Network File System (NFS), Version 2 protocol"},
    {"mfs", "Memory File System (RAM Disk)"},
    {"pcfs", "PC File System"},
    {"sysv", "System V File System"},
    {"cdfs", "ISO 9660 or High Sierra Formatted (CD-ROM) File System"},
    {"dfs", "DCE Distributed File System"},
    {"efs", "DCE Episode File System"},
    {"procfs", "Process File System (used by debuggers)"},
    {"advfs", "Advanced File System (AdvFS)"},
    {"ffm", "File on File mount (used by streams)"},
    {"fdfs", "File Descriptor File System (used by streams)"},
    {"addon", "Reserved for third-party file systems"},
    {"nfsv3", "Network File System, Version 3 protocol"},
};

// Splits on any whitespace and drops the newline, so "a  b\n" gives {"a","b"} and a blank line
// gives an empty vector.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// substr clamps n, so strings shorter than n come back unchanged.
std::string cut(const std::string& s, size_t n) { return s.substr(0, n); }

// ---- outside programs --------------------------------------------------------------

// The program among the system's directories, or "".
std::string find_program(const char* name) {
  // The first executable match in this order wins, each path passed through kv::host_path first.
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string path = kv::host_path(std::string(dir) + name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs name with args; its output goes to standard output, or line by
// line to each_line when given. A program the host lacks is named on
// standard error: the agent passes standard output on as the class's data.
void run(const char* name, const std::vector<const char*>& args,
         const std::function<void(const std::string&)>& each_line = nullptr) {
  const std::string path = find_program(name);
  if (path.empty()) {
    // Flushed first so buffered report text appears before the error line.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: command not found\n", name);
    return;
  }
  // argv[0] is the bare program name, not the path that was found.
  std::vector<char*> argv{const_cast<char*>(name)};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  // A pipe is made only when lines are to be captured; if it cannot be made, nothing is run.
  if (each_line && ::pipe(out) != 0) return;
  // Flushed before fork so text still in the parent's buffer comes out ahead of the child's output
  // on the same descriptor.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return;
  // The child writes into the pipe only in capture mode; if execv fails, _exit(127) skips the
  // stdio cleanup the child inherited from the parent.
  if (pid == 0) {
    if (each_line) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent closes its write end so read returns 0 once the child exits.
  if (each_line) {
    ::close(out[1]);
    std::string pending;
    char buf[4096];
    ssize_t n;
    // Reads until end of file or a real error, retrying reads interrupted by a signal.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      // Each complete line goes to the callback without its '\n'. Reading "a\nb" then "c\n"
      // delivers "a", keeps "b", then delivers "bc".
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        each_line(pending.substr(0, nl));
    }
    // A last line with no newline is still delivered.
    if (!pending.empty()) each_line(pending);
    ::close(out[0]);
  }
  // Reaps the child and retries on EINTR; its exit status is not used.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the whole file into memory; a file that cannot be opened prints nothing, and fputs stops
// at the first NUL byte.
void copy_out(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::fflush(stdout);
  std::ostringstream text;
  text << in.rdbuf();
  std::fputs(text.str().c_str(), stdout);
}

// ---- classes -------------------------------------------------------------------------

std::string ctime_text(std::time_t t) {
  // ctime_r needs 26 bytes; its trailing newline is stripped so the caller's format controls line
  // ends.
  char buf[64] = {};
  if (::ctime_r(&t, buf) == nullptr) return "";
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void general() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::printf("Host Name           : %s\n", host);
  char addr[32] = {};
  if (kv::resolve_host_ip(host, addr, sizeof addr) == -1) std::strcpy(addr, "0.0.0.0");
  std::printf("Host Address(es)    : %s\n", addr);
  // The id is 32 bits; a long would print it sign-extended.
  std::printf("Host ID             : %lx\n", static_cast<unsigned long>(static_cast<uint32_t>(::gethostid())));
  struct utsname u{};
  ::uname(&u);
  std::printf("Kernel Architecture : %s\n", u.machine);
  std::printf("OS Name             : %s\n", u.sysname);
  std::printf("OS Version          : %s\n", u.release);
  std::printf("Kernel Version      : %s version %s\n", u.sysname, u.version);
  std::ifstream up("/proc/uptime");
  double secs = 0;
  // Boot time is now minus the whole seconds of uptime, so 3600.5 gives one hour ago; a missing
  // /proc/uptime or zero uptime omits both time lines.
  if (up >> secs && static_cast<long>(secs) > 0) {
    const std::time_t now = std::time(nullptr);
    std::printf("Boot Time           : %s\n", ctime_text(now - static_cast<long>(secs)).c_str());
    std::printf("Current Time        : %s\n", ctime_text(now).c_str());
  }
}

void partitions() {
  std::FILE* f = std::fopen(kv::host_path("/etc/fstab").c_str(), "r");
  // Without an fstab the class prints nothing at all.
  if (f == nullptr) return;
  std::vector<FstabNode> nodes;
  char buf[256];
  bool stop = false;
  while (!stop && std::fgets(buf, sizeof buf, f) != nullptr) {
    // Only lines starting with '#', or empty ones, are skipped.
    if (buf[0] == '#' || buf[0] == '\n' || buf[0] == '\0') continue;
    const auto w = words(buf);
    // A line with a single field ends the read, and then nothing is printed for the class, not
    // even the entries already read.
    if (w.size() < 2) {
      stop = true;
      break;
    }
    FstabNode n;
    n.device = cut(w[0], 255);
    const size_t slash = w[0].find_last_of("/#");
    n.name = cut(slash == std::string::npos ? w[0] : w[0].substr(slash + 1), 255);
    n.mount = cut(w[1], 63);
    if (w.size() > 2) n.type = cut(w[2], 63);
    if (w.size() > 3) n.options = cut(w[3], 63);
    nodes.push_back(std::move(n));
  }
  std::fclose(f);
  if (stop) return;

  // df -k columns: w[1] is total KB, w[2] used KB, w[5] the mount point; header and short lines
  // are skipped.
  run("df", {"-k"}, [&](const std::string& line) {
    if (line.empty() || line[0] == '#') return;
    const auto w = words(line);
    if (w.size() < 6) return;
    // A mount point is any user's text (FUSE): one line however long.
    kv::tool::print_rowf("token(%s)", kv::tool::row_field(w[5]).c_str());
    // Only the first entry with an equal mount point takes the figures; a df line matching no
    // entry changes nothing.
    for (auto& n : nodes) {
      if (n.mount == w[5]) {
        n.size = cut(w[1], 63);
        n.used = cut(w[2], 63);
        break;
      }
    }
  });

  for (const auto& n : nodes) {
    std::printf(" %s is a %s LINUX filesystem partitionn use as  %s\n\n", n.device.c_str(), n.type.c_str(),
                n.mount.c_str());
    std::printf("    Name                    : %s\n", n.name.c_str());
    std::printf("    Device Path             : %s\n", n.device.c_str());
    std::printf("    Mount/Usage             : %s\n", n.mount.c_str());
    std::printf("    Mount/Usage Options     : %s\n", n.options.c_str());
    std::printf("    Type                    : %s\n", n.type.c_str());
    for (const auto& t : kTypeTexts)
      if (n.type == t.type) std::printf("    Type Description        : %s\n", t.text);
    std::printf("    Size                    : %s KB\n", n.size.c_str());
    std::printf("    Amount In Use           : %s KB\n", n.used.c_str());
    std::printf("\n\n");
  }
}

// Each file under /proc/driver/cciss is copied out in glob's sorted order; no match prints
// nothing.
void disk_drives() {
  glob_t g{};
  if (::glob("/proc/driver/cciss/*", 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) copy_out(g.gl_pathv[i]);
  ::globfree(&g);
}

void device(int argc, char** argv) {
  // The kind comes from the eighth argument; absent or unrecognised, all PCI devices are listed.
  const std::string sub = argc >= 8 ? argv[7] : "";
  if (sub == "diskdrive") {
    disk_drives();
  } else if (sub == "processor") {
    copy_out("/proc/cpuinfo");
  } else if (sub == "netif") {
    run("ifconfig", {"-a", "-v"});
  } else {
    run("lspci", {});
  }
}

void usage() {
  kv::tool::print_banner();
  std::puts("  Print host information for the agent\n");
  std::printf("  Usage : %s -class general|partition|software|device\n\n", kTool.name);
  for (const char* line :
       {"  general", "     Host name, address, host id, kernel, boot and current time.\n", "  partition",
        "     The partitions of /etc/fstab with their sizes from \"df -k\".\n", "  software",
        "     The installed packages (\"rpm -qa\").\n", "  device",
        "     The PCI devices (\"lspci\"); an eighth argument diskdrive, processor or netif shows that kind.\n"})
    std::puts(line);
}

// -v or -h alone prints and then returns through the argc < 3 check; argv[1] is never checked,
// only argv[2] picks the class, and an unknown class prints nothing and still exits 0.
int hostinfo_main(int argc, char** argv) {
  kv::tool::begin(kTool);
  // -v and -h alone, as with the other tools; the agent always passes -class
  // first, so they never meet a class.
  if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
    kv::tool::print_banner();
  } else if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    usage();
  }
  if (argc < 3) {
    std::fflush(stdout);
    return 0;
  }
  const std::string cls = argv[2];
  if (cls == "general") {
    general();
  } else if (cls == "partition") {
    partitions();
  } else if (cls == "software") {
    run("rpm", {"-qa"});
  } else if (cls == "device") {
    device(argc, argv);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return hostinfo_main(argc, argv); }
