// What the library needs from the operating system, in one place: an elapsed
// clock, folder creation, file identity and the form of paths handed to the
// DICOM readers. Temporary files beside outputs: platform/temporary_files.h.
#ifndef ORVEX_PLATFORM_PLATFORM_H
#define ORVEX_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex::platform {

// Elapsed wall time in milliseconds from a monotonic clock. Run times are the
// difference of two readings; the origin means nothing.
int64_t Elapsed_Milliseconds();

// Replaces the clock for the whole process (tests only); null restores the
// monotonic clock.
using Clock = int64_t (*)();
void Set_Clock(Clock clock);

// Creates the last level of `path` with mode 0777 under the umask. Parent
// folders are not created. Returns false when the folder does not exist
// afterwards (missing parent, no permission, a file in the way).
bool Make_Folder(const std::string& path);

// True when `path` names a folder (following links), asked of the path as it
// stands.
bool Is_Folder(const std::string& path);

// Memory for a large buffer that is written from end to end once (an image,
// a surface), released with std::free. The kernel is asked to back it with
// huge pages where it can: the first touch of every 4 KiB page is a fault,
// and on virtual machines faults cost as much as the work done on the data.
// Null when the memory cannot be had.
void* Allocate_Large(std::size_t bytes);

// The same for working arrays that come and go many times in one run:
// mapped from the kernel on their own (whole huge pages, zeroed) and
// unmapped by Unmap_Large with the same size, so that their memory never
// lingers in the heap's free lists, where it would keep the resident size
// of the process up. Null when the memory cannot be had.
void* Map_Large(std::size_t bytes);
void Unmap_Large(void* memory, std::size_t bytes);

// An existing file's device and inode, links followed: what makes two paths
// one file.
struct File_Id {
  uint64_t device = 0, inode = 0;
  bool operator==(const File_Id& other) const {
    return device == other.device && inode == other.inode;
  }
};
// False when nothing exists at `path`.
bool File_Id_Of(const std::string& path, File_Id* id);

// The same for a folder itself, not a link to one (false otherwise): what a
// walk down a tree enters, each folder once.
bool Folder_Id_Of(const std::string& path, File_Id* id);

// True when `a` and `b` name one file however they are spelled: the same
// device and inode where both exist (so symbolic and hard links count),
// else the same absolute path once "." and ".." are resolved and the links
// of the folders that exist followed.
bool Same_File(const std::string& a, const std::string& b);

// The form of a slice path that the DICOM readers open. File names on Linux
// are byte strings, so the listing's bytes are handed on unchanged: any
// re-encoding (or Unicode decomposition) would name another file.
inline const std::string& Reader_Path(const std::string& listed_path) {
  return listed_path;
}

}  // namespace orvex::platform

#endif  // ORVEX_PLATFORM_PLATFORM_H
