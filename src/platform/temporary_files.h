// Temporary files beside an output: an output is written under a temporary
// name in its folder and renamed over its own name when whole. The name
// says which process made it, so that a later writer in that folder can
// remove the temporaries of processes that died before their rename (a
// SIGKILL, a crash, the machine losing power), and only those.
#ifndef ORVEX_PLATFORM_TEMPORARY_FILES_H
#define ORVEX_PLATFORM_TEMPORARY_FILES_H

#include <cstdint>
#include <cstddef>
#include <string>

namespace orvex::platform {

// A running process as far as a file name can tell it: a PID is only unique
// on one host, in one PID namespace, during one boot, and only while its
// process lives, so the process's start time (in clock ticks after boot)
// tells a reused PID apart. A field this process cannot learn (no /proc) is
// empty or 0, and a temporary that carries one is never taken for dead.
struct Process_Identity {
  std::string host;       // the host name, cut to the characters below
  std::string boot;       // the kernel's boot id, hex digits
  uint64_t pid_namespace = 0;
  int64_t pid = 0;
  uint64_t start_ticks = 0;

  bool operator==(const Process_Identity& other) const {
    return host == other.host && boot == other.boot &&
           pid_namespace == other.pid_namespace && pid == other.pid &&
           start_ticks == other.start_ticks;
  }
};

// This process, learnt once.
const Process_Identity& This_Process();

// The temporary's name (no folder) for `process` and the `sequence`-th
// temporary it makes: ".orvex-HOST-BOOT-NAMESPACE-PID-START-SEQUENCE.part".
// Its length does not depend on any target's, and stays far below any file
// system's limit for one name.
std::string Temporary_Name(const Process_Identity& process, uint64_t sequence);

// The process a temporary's name names; false for any other name, older
// forms (".orvex-PID-N.part") included.
bool Temporary_Maker(const std::string& name, Process_Identity* process);

// True only when `process` has certainly ended: it ran on this host, in this
// boot and PID namespace, and no process of its PID runs now that started
// when it did. Anything this process cannot tell counts as running.
bool Process_Gone(const Process_Identity& process);

// Removes, in `folder`, the temporaries whose process is gone (regular
// files only). Returns how many it removed.
int Remove_Dead_Temporaries(const std::string& folder);

// Creates an empty file under a fresh temporary name in the folder of
// `target` (a rename only replaces a file atomically within one file system),
// with O_EXCL so that concurrent writers never share one, mode 0666 under the
// umask, after removing the folder's dead temporaries. Empty when no file
// could be made.
std::string Create_Temporary_Beside(const std::string& target);

// Writes all `size` bytes to `fd`, again after an interruption. False, with
// errno set (ENOSPC where the system wrote nothing), when it cannot.
bool Write_All(int fd, const void* data, size_t size);

}  // namespace orvex::platform

#endif  // ORVEX_PLATFORM_TEMPORARY_FILES_H
