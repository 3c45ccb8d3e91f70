// A long-lived host calls Orvex many times, and from several threads: every
// call gives the same model and nothing accumulates.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <thread>

#include <vtkSMPTools.h>

#include "orvex.h"
#include "phantom_folder.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_UNDER_ASAN 1
#endif
#endif

namespace orvex {
namespace {

using test::Call_Orvex;
using test::Outcome;
using test::TempDir;

// Resident set size of this process in KiB.
long Resident_KiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Every worker of the toolkit's pool started, with its heap arena, before
// anything is measured: on a loaded machine the pool grows late, a worker's
// stack and arena at a time, which a measurement would take for a leak.
void Start_Every_Worker() {
  vtkSMPTools::For(0, 4096, 1, [](vtkIdType first, vtkIdType last) {
    for (vtkIdType i = first; i < last; ++i) {
      std::unique_ptr<char[]> bytes(new char[64 * 1024]);
      bytes[0] = 1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

// KiB the heap holds for live allocations, over every arena: what a leak
// grows. The resident set also holds what the allocator keeps of freed
// memory, which grows to a high-water mark over many calls when the
// toolkit's workers take different shares of each call (seen on a loaded
// machine: 61 -> 84 -> 88 MiB with nothing leaked).
long Live_Heap_KiB() {
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
}

TEST(RepeatedCalls, HundredCallsKeepMemoryFlatAndTheModelIdentical) {
  Start_Every_Worker();
  TempDir input, output;
  test::Write_Series(test::Small_Series(), input.path());
  std::string first;
  long after_10 = 0, after_55 = 0, after_100 = 0;
  long heap_10 = 0, heap_55 = 0, heap_100 = 0;
  for (int call = 1; call <= 100; ++call) {
    const Outcome outcome = Call_Orvex(input.path(), output.path());
    ASSERT_TRUE(outcome.result) << "call " << call;
    if (call == 1) first = outcome.model;
    ASSERT_EQ(outcome.model, first) << "call " << call;
    if (call == 10) after_10 = Resident_KiB(), heap_10 = Live_Heap_KiB();
    if (call == 55) after_55 = Resident_KiB(), heap_55 = Live_Heap_KiB();
    if (call == 100) after_100 = Resident_KiB(), heap_100 = Live_Heap_KiB();
  }
  RecordProperty("rss_kib_after_10", std::to_string(after_10));
  RecordProperty("rss_kib_after_100", std::to_string(after_100));
  std::cout << "VmRSS after call 10: " << after_10 << " KiB, after call 55: "
            << after_55 << " KiB, after call 100: " << after_100 << " KiB; live heap "
            << heap_10 << ", " << heap_55 << ", " << heap_100 << " KiB\n";
#ifndef ORVEX_UNDER_ASAN  // its quarantine holds freed memory on purpose
  // What leaks grows the live heap in both halves; a step the toolkit's
  // pool takes once, late, shows in one half alone.
  EXPECT_LT(std::min(heap_55 - heap_10, heap_100 - heap_55), 1024)
      << "KiB of live heap grown in each half of 90 calls";
#endif
}

// The two calls share the process: VTK's and GDCM's globals, the status cell,
// the warning switch. Each runs on its own series into its own folder and
// must write what it writes alone. Run first thing in a fresh process, so
// the libraries' lazy set-up races too.
TEST(ConcurrentCalls, TwoThreadsWriteWhatSequentialCallsWrite) {
  TempDir series_a, series_b;
  test::Write_Series(test::Small_Series("a", 8, 32, 1), series_a.path());
  test::Write_Series(test::Small_Series("b", 12, 24, 2), series_b.path());

  struct Run {
    TempDir out;
    bool result = false;
  };
  const auto both_at_once = [&](Run& a, Run& b) {
    testing::internal::CaptureStdout();
    std::thread first([&] {
      a.result = Orvex(series_a.path(), a.out.path(), "model", true, 0, nullptr);
    });
    std::thread second([&] {
      int status = 0;
      b.result = Orvex(series_b.path(), b.out.path(), "model", false, 200,
                       &status);
    });
    first.join();
    second.join();
    testing::internal::GetCapturedStdout();
  };

  std::vector<std::pair<Run, Run>> rounds(25);
  for (auto& [a, b] : rounds) both_at_once(a, b);

  TempDir out_a;
  const Outcome alone_a = Call_Orvex(series_a.path(), out_a.path());
  TempDir out_b;
  testing::internal::CaptureStdout();
  int status = 0;
  ASSERT_TRUE(
      Orvex(series_b.path(), out_b.path(), "model", false, 200, &status));
  testing::internal::GetCapturedStdout();
  const std::string alone_b = test::Read_File(out_b / "model.stl");
  ASSERT_TRUE(alone_a.result);
  ASSERT_NE(alone_a.model, alone_b);

  for (size_t r = 0; r < rounds.size(); ++r) {
    const auto& [a, b] = rounds[r];
    EXPECT_TRUE(a.result && b.result) << "round " << r;
    EXPECT_EQ(test::Read_File(a.out / "model.stl"), alone_a.model)
        << "round " << r;
    EXPECT_EQ(test::Read_File(b.out / "model.stl"), alone_b) << "round " << r;
  }
}

}  // namespace
}  // namespace orvex
