#include "platform/temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace orvex::platform {
namespace {

constexpr char kPrefix[] = ".orvex-";
constexpr char kSuffix[] = ".part";
constexpr std::size_t kHostLength = 64;  // what Linux allows a host name

std::string First_Line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// ASCII only, whatever locale the host set.
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Hex_Digit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool Name_Letter(char c) {
  return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '-' || c == '_';
}

// Whether the text is a whole decimal number (short enough not to
// overflow), and its value.
bool Decimal(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (!Digit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// The start time of process `pid` in clock ticks after boot (field 22 of
// /proc/PID/stat); 0 when it cannot be read.
uint64_t Start_Ticks(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  if (!in) return 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, field 2, is in parentheses and may hold anything.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int at = 3; at <= 22 && (fields >> field); ++at) {
    uint64_t ticks = 0;
    if (at == 22) return Decimal(field, &ticks) ? ticks : 0;
  }
  return 0;
}

Process_Identity Learn_This_Process() {
  Process_Identity self;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    for (const char* c = host; *c != '\0' && self.host.size() < kHostLength; ++c) {
      self.host += Name_Letter(*c) ? *c : '_';
    }
  }
  for (const char c : First_Line("/proc/sys/kernel/random/boot_id")) {
    if (Hex_Digit(c)) self.boot += c;
  }
  char link[64] = {};
  if (::readlink("/proc/self/ns/pid", link, sizeof link - 1) > 0) {
    // "pid:[4026531836]"
    std::string digits;
    for (const char* c = link; *c != '\0'; ++c) {
      if (Digit(*c)) digits += *c;
    }
    Decimal(digits, &self.pid_namespace);
  }
  self.pid = ::getpid();
  self.start_ticks = Start_Ticks(std::to_string(self.pid));
  return self;
}

// The name's fields between its dashes; the host, first, may hold dashes
// of its own and is joined again.
std::vector<std::string> Name_Fields(const std::string& text, std::size_t count) {
  std::vector<std::string> fields;
  std::istringstream in(text);
  for (std::string field; std::getline(in, field, '-');) fields.push_back(field);
  if (!text.empty() && text.back() == '-') fields.emplace_back();
  if (fields.size() < count) return {};
  while (fields.size() > count) {
    fields[0] += "-" + fields[1];
    fields.erase(fields.begin() + 1);
  }
  return fields;
}

}  // namespace

const Process_Identity& This_Process() {
  // A fork gets a PID and a start time of its own.
  static thread_local Process_Identity cached;
  if (cached.pid != ::getpid()) cached = Learn_This_Process();
  return cached;
}

std::string Temporary_Name(const Process_Identity& p, uint64_t sequence) {
  return kPrefix + p.host + "-" + p.boot + "-" + std::to_string(p.pid_namespace) +
         "-" + std::to_string(p.pid) + "-" + std::to_string(p.start_ticks) + "-" +
         std::to_string(sequence) + kSuffix;
}

bool Temporary_Maker(const std::string& name, Process_Identity* process) {
  const std::size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
    return false;
  }
  // HOST-BOOT-NAMESPACE-PID-START-SEQUENCE
  const std::vector<std::string> f =
      Name_Fields(name.substr(prefix, name.size() - prefix - suffix), 6);
  uint64_t sequence = 0, pid = 0;
  Process_Identity p;
  if (f.size() != 6 || !Decimal(f[5], &sequence) || !Decimal(f[4], &p.start_ticks) ||
      !Decimal(f[3], &pid) || pid > INT64_MAX || !Decimal(f[2], &p.pid_namespace)) {
    return false;
  }
  for (const char c : f[1]) {
    if (!Hex_Digit(c)) return false;
  }
  p.host = f[0];
  p.boot = f[1];
  p.pid = static_cast<int64_t>(pid);
  *process = p;
  return true;
}

bool Process_Gone(const Process_Identity& p) {
  const Process_Identity& self = This_Process();
  // Another machine, boot or namespace: its PIDs mean nothing here.
  if (self.host.empty() || self.boot.empty() || self.pid_namespace == 0 ||
      self.start_ticks == 0 || p.host != self.host || p.boot != self.boot ||
      p.pid_namespace != self.pid_namespace || p.pid <= 0 || p.start_ticks == 0) {
    return false;
  }
  if (p.pid == self.pid) return p.start_ticks != self.start_ticks;
  // kill with no signal sees every process of the namespace, also where
  // /proc hides other users' processes.
  if (::kill(static_cast<pid_t>(p.pid), 0) != 0 && errno == ESRCH) return true;
  // A process of that PID runs: it is the maker unless it started later
  // (the PID was used again). Between the two looks the process may have
  // ended; the next writer here then removes the file.
  const uint64_t started = Start_Ticks(std::to_string(p.pid));
  return started != 0 && started != p.start_ticks;
}

int Remove_Dead_Temporaries(const std::string& folder) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return 0;
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(directory)) {
    Process_Identity maker;
    if (Temporary_Maker(entry->d_name, &maker) && Process_Gone(maker)) {
      dead.push_back(folder + "/" + entry->d_name);
    }
  }
  ::closedir(directory);
  int removed = 0;
  for (const std::string& path : dead) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

std::string Create_Temporary_Beside(const std::string& target) {
  static std::atomic<uint64_t> sequence{0};
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  Remove_Dead_Temporaries(folder.empty() ? "." : folder);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + Temporary_Name(This_Process(), sequence++);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) break;
  }
  return std::string();
}

bool Write_All(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace orvex::platform
