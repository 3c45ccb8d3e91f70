/*
 * Thin wrappers over POSIX calls for time, folders, large memory and file identity, reporting
 * failure by false or null instead of throwing an error code of their own. The one piece of shared
 * state is the clock pointer, which Set_Clock swaps and Elapsed_Milliseconds calls through.
 * Map_Large and Unmap_Large must round a size the same way, since the second recomputes the length
 * to unmap. Same_File builds on File_Id_Of and falls back to comparing paths.
 */
#include "platform/platform.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace orvex::platform {
namespace {

int64_t Steady_Milliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
      .count();
}

// Never null, because Set_Clock stores the default in place of null; readers can call it
// unchecked. Atomic, so a swap may overlap a reading on another thread.
std::atomic<Clock> clock_in_use{&Steady_Milliseconds};

}  // namespace

int64_t Elapsed_Milliseconds() { return clock_in_use.load()(); }

void Set_Clock(Clock clock) {
  clock_in_use.store(clock != nullptr ? clock : &Steady_Milliseconds);
}

bool Make_Folder(const std::string& path) {
  ::mkdir(path.c_str(), 0777);
  // The result of mkdir is not needed: a folder that was already there, or that another process
  // has just made, counts as success.
  return Is_Folder(path);
}

bool Is_Folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void* Allocate_Large(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // aligned_alloc wants a size that is a multiple of the alignment: 3 MiB becomes 4 MiB.
  const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, whole);
  // Only advice: where huge pages are off or short, the pages are small.
  if (memory != nullptr) ::madvise(memory, whole, MADV_HUGEPAGE);
  return memory;
}

void* Map_Large(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // One huge page more than asked, then the unaligned ends given back.
  void* raw = ::mmap(nullptr, whole + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
  // For 3 MiB asked, whole is 4 MiB and 6 MiB are mapped. If they begin at 5 MiB, start is 6 MiB:
  // 1 MiB goes back in front and 1 MiB behind, from 10 MiB on.
  const std::uintptr_t start = (at + kHugePage - 1) / kHugePage * kHugePage;
  if (start > at) ::munmap(raw, start - at);
  if (start - at < kHugePage) {
    ::munmap(reinterpret_cast<void*>(start + whole), kHugePage - (start - at));
  }
  void* memory = reinterpret_cast<void*>(start);
  ::madvise(memory, whole, MADV_HUGEPAGE);
  return memory;
}

void Unmap_Large(void* memory, std::size_t bytes) {
  if (memory == nullptr) return;
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  ::munmap(memory, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

bool File_Id_Of(const std::string& path, File_Id* id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool Folder_Id_Of(const std::string& path, File_Id* id) {
  struct stat st {};
  // lstat describes a link itself, so a link to a folder fails the S_ISDIR test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool Same_File(const std::string& a, const std::string& b) {
  File_Id ia, ib;
  const bool a_exists = File_Id_Of(a, &ia);
  const bool b_exists = File_Id_Of(b, &ib);
  // When just one of them exists they cannot be the same file, so paths are compared only when
  // neither does.
  if (a_exists || b_exists) return a_exists && b_exists && ia == ib;
  std::error_code ea, eb;
  const std::filesystem::path pa = std::filesystem::weakly_canonical(
      std::filesystem::absolute(a, ea), ea);
  const std::filesystem::path pb = std::filesystem::weakly_canonical(
      std::filesystem::absolute(b, eb), eb);
  return !ea && !eb && pa == pb;
}

}  // namespace orvex::platform
