#include "platform/platform.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace orvex::platform {
namespace {

int64_t Steady_Milliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<Clock> clock_in_use{&Steady_Milliseconds};

}  // namespace

int64_t Elapsed_Milliseconds() { return clock_in_use.load()(); }

void Set_Clock(Clock clock) {
  clock_in_use.store(clock != nullptr ? clock : &Steady_Milliseconds);
}

bool Make_Folder(const std::string& path) {
  ::mkdir(path.c_str(), 0777);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void* Allocate_Large(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, whole);
  // Only advice: where huge pages are off or short, the pages are small.
  if (memory != nullptr) ::madvise(memory, whole, MADV_HUGEPAGE);
  return memory;
}

}  // namespace orvex::platform
