// The statistics read off a count of voxel values must be, to the bit, what
// vtkImageHistogramStatistics reports for an image of those voxels: across
// families of images that reach each branch of its arithmetic (the widening
// of the range to 0, the second pass for a near-constant image, one voxel,
// both ends of each 16-bit type).
#include <gtest/gtest.h>
#include <vtkImageData.h>
#include <vtkImageHistogramStatistics.h>
#include <vtkNew.h>
#include <vtkType.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "intake/voxel_histogram.h"

namespace orvex {
namespace {

// One kind of test image: Voxels calls value once per index from 0 to count - 1, in order and with
// one shared generator, so a family can place values by position, draw them at random, or mix the
// two.
struct Family {
  const char* name;
  int type;  // VTK_SHORT or VTK_UNSIGNED_SHORT
  int count;
  // The result has to fit the 16-bit type named above, since Voxels keeps only its low 16 bits.
  std::function<int(int i, std::mt19937& random)> value;
};

// A CT-like mixture: air, noisy tissue, bone, a few bright markers.
int Ct_Like(int i, std::mt19937& random) {
  // The index alone picks the region, so the shares are exact: of 200000 voxels, 110000 are air,
  // 70000 tissue, 18000 bone and 2000 markers. The lowest value, -1000, becomes 24 in the unsigned
  // family that adds 1024, so nothing there wraps below 0.
  const int region = i % 100;
  if (region < 55) return -1000;
  if (region < 90) return 40 + std::uniform_int_distribution<int>(-15, 15)(random);
  if (region < 99) return 1200 + std::uniform_int_distribution<int>(-200, 200)(random);
  return 3000;
}

// PiecesAddUpToTheWhole takes the first entry, so its length and type also set what that test
// covers.
const Family kFamilies[] = {
    {"CT-like", VTK_SHORT, 200000, Ct_Like},
    {"constant -1000", VTK_SHORT, 5000, [](int, std::mt19937&) { return -1000; }},
    {"constant 0", VTK_SHORT, 5000, [](int, std::mt19937&) { return 0; }},
    {"constant 1500", VTK_SHORT, 5000, [](int, std::mt19937&) { return 1500; }},
    {"one voxel", VTK_SHORT, 1, [](int, std::mt19937&) { return -7; }},
    {"two voxels", VTK_SHORT, 2, [](int i, std::mt19937&) { return i ? 300 : -300; }},
    {"all positive", VTK_SHORT, 30000,
     [](int, std::mt19937& r) { return std::uniform_int_distribution<int>(900, 1100)(r); }},
    {"all negative", VTK_SHORT, 30000,
     [](int, std::mt19937& r) { return std::uniform_int_distribution<int>(-3000, -2000)(r); }},
    {"narrow, under 256 bins", VTK_SHORT, 30000,
     [](int, std::mt19937& r) { return std::uniform_int_distribution<int>(-20, 20)(r); }},
    {"both ends of the type", VTK_SHORT, 30000,
     [](int i, std::mt19937& r) {
       // A third of the voxels sit at each end, so both extremes are present whatever the random
       // third draws.
       return i % 3 == 0 ? -32768
              : i % 3 == 1 ? 32767
                           : std::uniform_int_distribution<int>(-32768, 32767)(r);
     }},
    {"nearly constant, one outlier", VTK_SHORT, 100000,
     [](int i, std::mt19937&) { return i == 777 ? 12000 : 11999; }},
    {"unsigned stored values", VTK_UNSIGNED_SHORT, 100000,
     [](int i, std::mt19937& r) { return Ct_Like(i, r) + 1024; }},
    {"unsigned full range", VTK_UNSIGNED_SHORT, 50000,
     [](int, std::mt19937& r) { return std::uniform_int_distribution<int>(0, 65535)(r); }},
    {"unsigned constant top", VTK_UNSIGNED_SHORT, 5000,
     [](int, std::mt19937&) { return 65535; }},
};

std::vector<uint16_t> Voxels(const Family& family) {
  // The fixed seed gives a family the same voxels on every call.
  std::mt19937 random(12345);
  std::vector<uint16_t> bits(static_cast<size_t>(family.count));
  for (int i = 0; i < family.count; ++i) {
    // The conversion is modulo 65536 and keeps the bit pattern of a negative short: -1000 is
    // stored as 64536, and reads as -1000 again once the type is VTK_SHORT.
    bits[static_cast<size_t>(i)] = static_cast<uint16_t>(family.value(i, random));
  }
  return bits;
}

// Lays the voxels out as a single row. The type must be a 16-bit one, because the copy moves two
// bytes per voxel into the scalars.
Intensity_Statistics Filter_Statistics(const std::vector<uint16_t>& bits, int type) {
  vtkNew<vtkImageData> image;
  image->SetDimensions(static_cast<int>(bits.size()), 1, 1);
  // The allocation takes its size from the dimensions, so they are set first.
  image->AllocateScalars(type, 1);
  std::memcpy(image->GetScalarPointer(), bits.data(), bits.size() * sizeof(uint16_t));
  vtkNew<vtkImageHistogramStatistics> filter;
  filter->SetInputData(image);
  // The getters below report the last execution, so the filter has to run before they are read.
  filter->Update();
  Intensity_Statistics s;
  s.maximum = filter->GetMaximum();
  s.minimum = filter->GetMinimum();
  s.mean = filter->GetMean();
  s.deviation = filter->GetStandardDeviation();
  return s;
}

void Expect_Same(const Intensity_Statistics& a, const Intensity_Statistics& b,
                 const char* what) {
  const double va[] = {a.maximum, a.minimum, a.mean, a.deviation};
  const double vb[] = {b.maximum, b.minimum, b.mean, b.deviation};
  // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, and a rounding
  // difference in the last bit fails.
  EXPECT_EQ(std::memcmp(va, vb, sizeof va), 0)
      << what << ": counted " << va[0] << " " << va[1] << " " << va[2] << " " << va[3]
      << ", filter " << vb[0] << " " << vb[1] << " " << vb[2] << " " << vb[3];
}

TEST(VoxelHistogram, StatisticsAreTheFiltersToTheBit) {
  for (const Family& family : kFamilies) {
    const std::vector<uint16_t> bits = Voxels(family);
    Voxel_Histogram histogram;
    histogram.Count(bits.data(), bits.size());
    Intensity_Statistics counted;
    // A refusal ends the test here, as there would be no counted figures to compare; a mere
    // mismatch lets the remaining families run.
    ASSERT_TRUE(histogram.Statistics(family.type, &counted)) << family.name;
    Expect_Same(counted, Filter_Statistics(bits, family.type), family.name);
  }
}

// Counting in pieces of any length, on several histograms added up, is
// counting once.
TEST(VoxelHistogram, PiecesAddUpToTheWhole) {
  const Family& family = kFamilies[0];
  const std::vector<uint16_t> bits = Voxels(family);
  Voxel_Histogram whole, total;
  whole.Count(bits.data(), bits.size());
  size_t at = 0;
  // Pieces grow as 1, 4, 13, 40 and so on; for 200000 voxels the twelfth would be 265720 and is
  // cut to the 67146 left.
  for (size_t piece = 1; at < bits.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, bits.size() - at);
    Voxel_Histogram part;
    part.Count(bits.data() + at, n);
    total.Add(part);
    at += n;
  }
  Intensity_Statistics a, b;
  ASSERT_TRUE(whole.Statistics(family.type, &a));
  ASSERT_TRUE(total.Statistics(family.type, &b));
  Expect_Same(a, b, "pieces");
}

TEST(VoxelHistogram, LeavesToTheFilterWhatItDoesNotCover) {
  Voxel_Histogram empty;
  Intensity_Statistics s;
  EXPECT_FALSE(empty.Statistics(VTK_SHORT, &s));
  Voxel_Histogram some;
  const uint16_t bits[] = {1, 2, 3};
  some.Count(bits, 3);
  // The same counts are accepted for a 16-bit type, so the refusals below are due to the type
  // alone.
  EXPECT_TRUE(some.Statistics(VTK_UNSIGNED_SHORT, &s));
  for (int type : {VTK_FLOAT, VTK_INT, VTK_UNSIGNED_CHAR, VTK_DOUBLE}) {
    EXPECT_FALSE(some.Statistics(type, &s)) << type;
  }
}

}  // namespace
}  // namespace orvex
