// Temporaries left by a process that died before its rename: the next
// writer in that folder removes them, and never one whose process may still
// be running or that another machine made.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "phantom_folder.h"
#include "platform/temporary_files.h"
#include "support.h"

extern char** environ;

namespace orvex {
namespace {

namespace fs = std::filesystem;
using platform::Process_Identity;
using test::TempDir;

// The start time of a process in clock ticks after boot, read here on its
// own from /proc (field 22; the name before it is in parentheses).
uint64_t Start_Ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int at = 3; at <= 22; ++at) fields >> field;
  return std::stoull(field);
}

pid_t Spawn(const char* program, const char* argument) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  return posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

class Temporaries : public testing::Test {
 protected:
  void SetUp() override {
    const Process_Identity& self = platform::This_Process();
    if (self.host.empty() || self.boot.empty() || self.pid_namespace == 0 ||
        self.start_ticks == 0) {
      GTEST_SKIP() << "no /proc here: a temporary's process cannot be told";
    }
    // A process that has ended (its PID names none now) and one that runs.
    dead = self;
    dead.pid = Spawn("true", nullptr);
    ASSERT_GT(dead.pid, 0);
    waitpid(static_cast<pid_t>(dead.pid), nullptr, 0);
    live = self;
    live.pid = Spawn("sleep", "60");
    ASSERT_GT(live.pid, 0);
    live.start_ticks = Start_Ticks(static_cast<pid_t>(live.pid));
  }
  void TearDown() override {
    if (live.pid > 0) {
      kill(static_cast<pid_t>(live.pid), SIGKILL);
      waitpid(static_cast<pid_t>(live.pid), nullptr, 0);
    }
  }

  Process_Identity dead, live;
};

TEST_F(Temporaries, OnlyThoseOfEndedProcessesOfThisMachineGo) {
  TempDir dir;
  const auto with = [](Process_Identity p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    const char* what;
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"an ended process", platform::Temporary_Name(dead, 0), true},
      {"a running process", platform::Temporary_Name(live, 3), false},
      {"this process", platform::Temporary_Name(platform::This_Process(), 99), false},
      {"a later process of a used PID",
       platform::Temporary_Name(with(live, [](auto& p) { p.start_ticks -= 1; }), 0), true},
      {"another machine",
       platform::Temporary_Name(with(dead, [](auto& p) { p.host += "-other"; }), 0), false},
      {"another boot",
       platform::Temporary_Name(with(dead, [](auto& p) { p.boot = "0123abcd"; }), 0), false},
      {"another PID namespace",
       platform::Temporary_Name(with(dead, [](auto& p) { p.pid_namespace += 1; }), 0),
       false},
      {"an unknown start",
       platform::Temporary_Name(with(dead, [](auto& p) { p.start_ticks = 0; }), 0), false},
      {"the older form", ".orvex-" + std::to_string(dead.pid) + "-0.part", false},
      {"another file", "notes-" + std::to_string(dead.pid) + ".part", false},
  };
  for (const Case& c : cases) std::ofstream(dir / c.name) << c.what;
  // Named as an ended process's temporary, but a folder: not touched.
  const std::string folder = platform::Temporary_Name(dead, 7);
  fs::create_directory(dir / folder);

  int expected = 0;
  for (const Case& c : cases) expected += c.removed;
  EXPECT_EQ(platform::Remove_Dead_Temporaries(dir.path()), expected);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(dir / folder));
}

// The names are read back as written, hosts with dashes included, and stay
// short whatever the target's name.
TEST_F(Temporaries, NamesCarryTheirMaker) {
  Process_Identity odd = live;
  odd.host = "ct-scanner-3.example.org";
  for (const Process_Identity& p : {dead, live, odd}) {
    Process_Identity read;
    ASSERT_TRUE(platform::Temporary_Maker(platform::Temporary_Name(p, 12), &read));
    EXPECT_EQ(read, p);
    EXPECT_LT(platform::Temporary_Name(p, 12).size(), 200u);
  }
  for (const char* other : {".orvex-12-0.part", ".orvex-a-b-c-d-e-f.part", "x.part",
                            ".orvex-h-zz-1-2-3-4.part", ".orvex--ab-1-2-3-4"}) {
    Process_Identity read;
    EXPECT_FALSE(platform::Temporary_Maker(other, &read)) << other;
  }
}

// A conversion into the folder is the next writer there.
TEST_F(Temporaries, TheNextConversionThereRemovesThem) {
  TempDir dir;
  test::Write_Series(test::Small_Series(), dir / "series");
  const std::string gone = dir / platform::Temporary_Name(dead, 0);
  const std::string kept = dir / platform::Temporary_Name(live, 0);
  std::ofstream(gone) << "left by a killed conversion";
  std::ofstream(kept) << "being written";
  const std::string command = std::string(ORVEX_TOOL) + " convert " + (dir / "series") +
                              " " + (dir / "m.stl") + " --iso 300 --quiet";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(dir / "m.stl"));
}

}  // namespace
}  // namespace orvex
