// DICOM SEG and RT structure set readers. The files they read are written by
// other tools: pydicom writers of our own (tests/fixtures, their SEG frames
// checked against DCMTK's own SEG reader) and, where installed, plastimatch,
// which turns a mask into RT contours.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmseg/segdoc.h>
#include <dcmtk/dcmseg/segment.h>
#include <nlohmann/json.hpp>

#include "labels/dicom_seg.h"
#include "labels/internal/cielab.h"
#include "labels/internal/plane_stack.h"
#include "labels/internal/polygon_fill.h"
#include "labels/rt_structures.h"
#include "orvex/convert.h"
#include "phantom/phantom.h"
#include "phantom_folder.h"
#include "support.h"

namespace orvex {
namespace {

using nlohmann::json;
using test::TempDir;
using Vec3 = std::array<double, 3>;

constexpr char kPython[] = "/usr/bin/python3";
constexpr double kPi = 3.14159265358979323846;

int Run_Command(const std::string& command) {
  const int raw = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool Have_Plastimatch() {
  static const bool have = Run_Command("command -v plastimatch") == 0;
  return have;
}

enum class Written { kYes, kNoPydicom, kFailed };
constexpr char kNoPydicom[] =
    "pydicom and numpy (python3-pydicom, python3-numpy) are not installed";

// Runs one of the fixture writers (tests/fixtures) on `fixtures`.
Written Write_Fixtures(const std::string& writer, const json& fixtures,
                       const TempDir& dir) {
  const std::string list = dir / (writer + ".json");
  std::ofstream(list) << fixtures.dump();
  if (Run_Command(std::string(kPython) + " " + ORVEX_FIXTURES + "/" + writer +
                  ".py " + list) == 0) {
    return Written::kYes;
  }
  return Run_Command(std::string(kPython) + " -c 'import pydicom, numpy'") == 0
             ? Written::kFailed
             : Written::kNoPydicom;
}

// A suite whose files one writer run makes for all its tests, in its own
// SetUpTestSuite: it fills dir_ and written_.
template <typename Suite>
class Written_Files : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (written_ == Written::kNoPydicom) GTEST_SKIP() << kNoPydicom;
    ASSERT_EQ(written_, Written::kYes);
  }

  static inline TempDir* dir_ = nullptr;
  static inline Written written_ = Written::kFailed;
};

// A mask on a fixture's own grid: voxel (i, j, k) lies at origin + i * di +
// j * dj + k * dk, with di, dj, dk perpendicular.
struct Grid {
  int n[3];
  Vec3 origin, di, dj, dk;
  int64_t Voxels() const { return int64_t{n[0]} * n[1] * n[2]; }
  int64_t Flat(int i, int j, int k) const {
    return i + int64_t{n[0]} * (j + int64_t{n[1]} * k);
  }
  Vec3 At(double i, double j, double k) const {
    Vec3 p;
    for (int a = 0; a < 3; ++a) {
      p[a] = origin[a] + i * di[a] + j * dj[a] + k * dk[a];
    }
    return p;
  }
  // The voxel whose centre `p` is, or -1.
  int64_t Index_Of(const Vec3& p) const {
    const Vec3* axes[3] = {&di, &dj, &dk};
    int index[3];
    for (int a = 0; a < 3; ++a) {
      const Vec3& d = *axes[a];
      double along = 0, length = 0;
      for (int c = 0; c < 3; ++c) {
        along += (p[c] - origin[c]) * d[c];
        length += d[c] * d[c];
      }
      const double x = along / length;
      index[a] = static_cast<int>(std::lround(x));
      if (std::fabs(x - index[a]) > 1e-6 || index[a] < 0 || index[a] >= n[a]) {
        return -1;
      }
    }
    return Flat(index[0], index[1], index[2]);
  }
};

using Mask = std::vector<uint8_t>;
using Voxel_Set = std::set<int64_t>;

Voxel_Set Set_Of(const Mask& mask) {
  Voxel_Set set;
  for (std::size_t v = 0; v < mask.size(); ++v) {
    if (mask[v] != 0) set.insert(static_cast<int64_t>(v));
  }
  return set;
}

// The voxels of structure `s` as voxels of `grid`, placed by the volume's
// own to_patient; -1 stands for one that is no voxel centre of the grid.
Voxel_Set Read_Voxels(const Label_Volume& volume, std::size_t s,
                      const Grid& grid) {
  const Structure& structure = volume.structures[s];
  const auto& layer = volume.layers.at(structure.layer);
  const auto& m = volume.to_patient;
  Voxel_Set set;
  for (int k = 0; k < volume.dims[2]; ++k) {
    for (int j = 0; j < volume.dims[1]; ++j) {
      for (int i = 0; i < volume.dims[0]; ++i) {
        const int64_t v =
            i + int64_t{volume.dims[0]} * (j + int64_t{volume.dims[1]} * k);
        if (layer[v] != structure.code) continue;
        Vec3 p;
        for (int a = 0; a < 3; ++a) {
          p[a] = m[a][0] * i + m[a][1] * j + m[a][2] * k + m[a][3];
        }
        set.insert(grid.Index_Of(p));
      }
    }
  }
  return set;
}

// Copies of the file at `good` cut short and with bytes overwritten, every
// 97 bytes, written beside it under another name and read by `read`: each
// read succeeds or refuses with one line and leaves the volume empty; none
// crashes (the sanitized suite runs this too).
template <typename Read>
void Expect_Damage_Refused_In_One_Line(const std::string& good_path,
                                       Read read) {
  const std::string good = test::Read_File(good_path);
  const std::string path =
      std::filesystem::path(good_path).replace_filename("damaged.dcm").string();
  int refused = 0;
  for (std::size_t cut = 0; cut < good.size(); cut += 97) {
    for (int kind = 0; kind < 2; ++kind) {
      std::string bytes = good;
      if (kind == 0) {
        bytes.resize(cut);
      } else {
        for (std::size_t b = cut; b < std::min(cut + 4, bytes.size()); ++b) {
          bytes[b] = static_cast<char>(0xff);
        }
      }
      std::ofstream(path, std::ios::binary) << bytes;
      Label_Volume volume;
      std::string error;
      if (!read(path, &volume, &error)) {
        ++refused;
        EXPECT_FALSE(error.empty()) << cut;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(volume.layers.empty());
      }
    }
  }
  std::filesystem::remove(path);
  EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------- SEG

// The fixtures' grid: 11 columns by 7 rows (77 pixels, so binary frames
// start within a byte), 6 coronal planes 2.5 mm apart, rows and columns
// spaced differently so a swap shows.
const Grid kSegGrid = {{11, 7, 6},
                       {-10, 5, 30},
                       {0.6, 0, 0},
                       {0, 0, -0.8},
                       {0, 2.5, 0}};

Mask Box(const Grid& g, std::array<int, 6> box) {
  Mask mask(static_cast<std::size_t>(g.Voxels()), 0);
  for (int k = box[4]; k <= box[5]; ++k) {
    for (int j = box[2]; j <= box[3]; ++j) {
      for (int i = box[0]; i <= box[1]; ++i) mask[g.Flat(i, j, k)] = 1;
    }
  }
  return mask;
}

Mask Ball(const Grid& g, Vec3 centre, double radius) {
  Mask mask(static_cast<std::size_t>(g.Voxels()), 0);
  for (int k = 0; k < g.n[2]; ++k) {
    for (int j = 0; j < g.n[1]; ++j) {
      for (int i = 0; i < g.n[0]; ++i) {
        const double d[3] = {i - centre[0], j - centre[1], k - centre[2]};
        mask[g.Flat(i, j, k)] =
            d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= radius * radius;
      }
    }
  }
  return mask;
}

struct Segment {
  int number;
  std::string name;
  Mask mask;
  std::vector<int> lab;  // scaled CIELab, or none
};

// Liver and Spleen touch but do not overlap; Lesion lies inside Liver and
// runs out of it; Empty has no voxel.
std::vector<Segment> Organs() {
  const Grid& g = kSegGrid;
  const Mask none(static_cast<std::size_t>(g.Voxels()), 0);
  return {{1, "Liver", Box(g, {1, 8, 1, 5, 1, 4}), {34891, 53480, 50167}},
          {2, "Lesion", Ball(g, {7, 3, 2}, 2.2), {}},
          {3, "Spleen", Box(g, {9, 10, 0, 6, 0, 5}), {57162, 10663, 53282}},
          {4, "Empty", none, {}}};
}

// The JSON of a SEG of `segments` on `grid`, its masks written beside it.
json Seg_Fixture(const TempDir& dir, const std::string& name, const Grid& grid,
              const std::vector<Segment>& segments,
              const std::string& type = "BINARY") {
  const std::string raw = dir / (name + ".raw");
  std::ofstream out(raw, std::ios::binary);
  json list = json::array();
  for (const Segment& s : segments) {
    out.write(reinterpret_cast<const char*>(s.mask.data()),
              static_cast<std::streamsize>(s.mask.size()));
    json item = {{"number", s.number}, {"label", s.name}};
    if (!s.lab.empty()) item["lab"] = s.lab;
    list.push_back(item);
  }
  json positions = json::array();
  for (int k = 0; k < grid.n[2]; ++k) {
    const Vec3 p = grid.At(0, 0, k);
    positions.push_back({p[0], p[1], p[2]});
  }
  const auto unit = [](const Vec3& d) {
    const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return std::vector<double>{d[0] / l, d[1] / l, d[2] / l};
  };
  std::vector<double> orientation = unit(grid.di);
  for (double x : unit(grid.dj)) orientation.push_back(x);
  const auto length = [](const Vec3& d) {
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  };
  return {{"path", dir / (name + ".dcm")},
          {"type", type},
          {"rows", grid.n[1]},
          {"columns", grid.n[0]},
          {"planes", grid.n[2]},
          {"mask", raw},
          {"segments", list},
          {"positions", positions},
          {"orientation", orientation},
          {"pixel_spacing", {length(grid.dj), length(grid.di)}},
          {"thickness", length(grid.dk)},
          {"skip_empty", true},
          {"shuffle", true}};
}

// Fractional values that the reader must split at half of 200: inside 100
// and up, outside 99 and below, both edges present.
std::vector<Segment> As_Fractions(std::vector<Segment> segments) {
  for (Segment& s : segments) {
    bool first_in = true, first_out = true;
    for (std::size_t v = 0; v < s.mask.size(); ++v) {
      const int spread = static_cast<int>((v * 37) % 100);
      if (s.mask[v] != 0) {
        s.mask[v] = static_cast<uint8_t>(first_in ? 100 : 101 + spread);
        first_in = false;
      } else {
        s.mask[v] = static_cast<uint8_t>(first_out ? 99 : spread);
        first_out = false;
      }
    }
  }
  return segments;
}

// Liver, Spleen and Empty, which do not overlap, for a label map; Spleen
// numbered `spleen`.
std::vector<Segment> Apart(int spleen = 3) {
  const std::vector<Segment> organs = Organs();
  std::vector<Segment> apart = {organs[0], organs[2], organs[3]};
  apart[1].number = spleen;
  return apart;
}

// The segments cut to the first 8 columns, on kAlignedGrid.
const Grid kAlignedGrid = {{8, 7, 6}, kSegGrid.origin, kSegGrid.di,
                           kSegGrid.dj, kSegGrid.dk};
std::vector<Segment> Aligned(std::vector<Segment> segments) {
  for (Segment& s : segments) {
    Mask cut;
    for (std::size_t v = 0; v < s.mask.size(); ++v) {
      if (v % 11 < 8) cut.push_back(s.mask[v]);
    }
    s.mask = cut;
  }
  return segments;
}

class SegFiles : public Written_Files<SegFiles> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::vector<Segment> organs = Organs();
    json fractional = Seg_Fixture(*dir_, "fractional", kSegGrid,
                               As_Fractions(organs), "FRACTIONAL");
    fractional["max_fractional"] = 200;
    fractional["transfer_syntax"] = "rle";
    json labelmap = Seg_Fixture(*dir_, "labelmap", kSegGrid, Apart(), "LABELMAP");
    labelmap["transfer_syntax"] = "deflated";
    // Numbers past 255 need the high byte of 16-bit frames.
    json labelmap16 =
        Seg_Fixture(*dir_, "labelmap16", kSegGrid, Apart(515), "LABELMAP");
    labelmap16["bits"] = 16;
    json fixtures = {Seg_Fixture(*dir_, "binary", kSegGrid, organs), fractional,
                  labelmap,
                  Seg_Fixture(*dir_, "aligned", kAlignedGrid, Aligned(organs)),
                  labelmap16};
    fixtures[3]["transfer_syntax"] = "implicit";
    written_ = Write_Fixtures("write_seg", fixtures, *dir_);
  }
  static std::string Path(const std::string& name) {
    return *dir_ / (name + ".dcm");
  }

};

// The writer's frames as DCMTK's SEG reader sees them: each segment's bits,
// counted over its frames, are the voxels of its mask. On frames of 8 x 7
// pixels: DCMTK 3.6.7 drops bits of frames whose pixel count is not a
// multiple of eight (the 11 x 7 frames of the other fixtures, on purpose).
TEST_F(SegFiles, WriterFramesReadBackWithDcmtk) {
  DcmSegmentation* seg = nullptr;
  ASSERT_TRUE(DcmSegmentation::loadFile(Path("aligned").c_str(), seg).good());
  std::unique_ptr<DcmSegmentation> owner(seg);
  const std::vector<Segment> organs = Aligned(Organs());
  ASSERT_EQ(seg->getNumberOfSegments(), organs.size());
  for (const Segment& s : organs) {
    OFString label;
    seg->getSegment(s.number)->getSegmentLabel(label);
    EXPECT_EQ(label.c_str(), s.name);
    OFVector<size_t> frames;
    seg->getFramesForSegment(s.number, frames);
    int64_t bits = 0;
    for (size_t f : frames) {
      const DcmIODTypes::Frame* frame = seg->getFrame(f);
      for (size_t b = 0; b < frame->length; ++b) {
        bits += __builtin_popcount(frame->pixData[b]);
      }
    }
    EXPECT_EQ(bits, static_cast<int64_t>(Set_Of(s.mask).size())) << s.name;
  }
}

// Binary, fractional and label-map SEG of the same masks give the same
// voxels, each segment its own structure; overlapping ones in other layers.
TEST_F(SegFiles, EachKindGivesTheMasksVoxels) {
  const std::vector<Segment> organs = Organs();
  struct Case {
    std::string file;
    std::vector<Segment> segments;
    std::vector<int> layers;  // each one's expected layer
  };
  const Case cases[] = {{"binary", organs, {0, 1, 0, 0}},
                        {"fractional", organs, {0, 1, 0, 0}},
                        {"labelmap", Apart(), {0, 0, 0}},
                        {"labelmap16", Apart(515), {0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Label_Volume volume;
    std::string error;
    ASSERT_TRUE(Read_Dicom_Seg(Path(c.file), &volume, &error)) << error;
    std::vector<Structure> listed;
    double voxel_mm3 = 0;
    ASSERT_TRUE(List_Dicom_Seg(Path(c.file), &listed, &error, &voxel_mm3))
        << error;
    EXPECT_NEAR(voxel_mm3, 0.6 * 0.8 * 2.5, 1e-9);
    ASSERT_EQ(volume.structures.size(), c.segments.size());
    ASSERT_EQ(listed.size(), c.segments.size());
    std::set<std::pair<int, int>> codes;
    for (std::size_t s = 0; s < c.segments.size(); ++s) {
      const Segment& expected = c.segments[s];
      const Structure& got = volume.structures[s];
      EXPECT_EQ(got.name, expected.name);
      EXPECT_EQ(got.value, expected.number);
      EXPECT_EQ(got.has_color, !expected.lab.empty());
      EXPECT_EQ(got.layer, c.layers[s]);
      EXPECT_TRUE(codes.insert({got.layer, got.code}).second);
      const Voxel_Set voxels = Set_Of(expected.mask);
      EXPECT_EQ(Read_Voxels(volume, s, kSegGrid), voxels) << expected.name;
      EXPECT_EQ(got.voxels, static_cast<int64_t>(voxels.size()));
      EXPECT_EQ(listed[s].voxels, got.voxels);
      EXPECT_EQ(listed[s].name, got.name);
    }
  }
}

TEST_F(SegFiles, KindsAreToldApart) {
  EXPECT_TRUE(Is_Dicom_Seg(Path("binary")));
  EXPECT_TRUE(Is_Dicom_Seg(Path("labelmap")));
  EXPECT_FALSE(Is_Rt_Structures(Path("binary")));
  EXPECT_FALSE(Is_Dicom_Seg(*dir_ / "binary.raw"));
}

// Damaged copies of a good SEG: each read succeeds or refuses with one line.
TEST_F(SegFiles, DamagedFilesGetOneLine) {
  Expect_Damage_Refused_In_One_Line(
      Path("binary"), [](const std::string& path, Label_Volume* volume,
                         std::string* error) {
        return Read_Dicom_Seg(path, volume, error);
      });
}

// Frames that cannot make one grid are refused with a line that says why;
// planes left out between frames are empty planes of the grid.
TEST(SegGeometry, PlanesAreCheckedAndGapsKept) {
  TempDir dir;
  const Grid& g = kSegGrid;
  // On planes 0, 3 and 4 only.
  Mask sparse = Box(g, {2, 5, 1, 3, 0, 0});
  for (int k : {3, 4}) {
    for (int i = 2; i <= 5; ++i) sparse[g.Flat(i, 2, k)] = 1;
  }
  const std::vector<Segment> one = {{7, "Sparse", sparse, {}}};
  json gaps = Seg_Fixture(dir, "gaps", g, one);
  // Planes 0 and 4 only, 4 steps apart: the spacing between slices says
  // there are three planes between them.
  Mask ends = Box(g, {0, 1, 0, 1, 0, 0});
  ends[g.Flat(3, 3, 4)] = 1;
  json hinted = Seg_Fixture(dir, "hinted", g, {{1, "Ends", ends, {}}});
  hinted["spacing_between"] = 2.5;

  struct Bad {
    std::string name;
    std::string says;
  };
  const std::vector<Bad> bad = {
      {"uneven", "not evenly spaced"},
      {"turned", "another orientation"},
      {"shifted", "do not line up"},
  };
  json fixtures = {gaps, hinted};
  for (const Bad& b : bad) {
    json fixture = Seg_Fixture(dir, b.name, g, one);
    fixture["skip_empty"] = false;
    if (b.name == "uneven") fixture["positions"][5][1] = 18.6;
    if (b.name == "shifted") fixture["positions"][2][0] = -9.0;
    if (b.name == "turned") {
      json turns = json::array();
      for (int k = 0; k < g.n[2]; ++k) turns.push_back(fixture["orientation"]);
      turns[4] = {0.8, 0.6, 0, 0, 0, -1};
      fixture["orientations"] = turns;
    }
    fixtures.push_back(fixture);
  }
  const Written written = Write_Fixtures("write_seg", fixtures, dir);
  if (written == Written::kNoPydicom) GTEST_SKIP() << kNoPydicom;
  ASSERT_EQ(written, Written::kYes);

  for (const char* name : {"gaps", "hinted"}) {
    SCOPED_TRACE(name);
    Label_Volume volume;
    std::string error;
    ASSERT_TRUE(Read_Dicom_Seg(dir / (std::string(name) + ".dcm"), &volume,
                               &error))
        << error;
    EXPECT_EQ(volume.dims, (std::array<int, 3>{11, 7, 5}));
    const Mask& mask = std::string(name) == "gaps" ? sparse : ends;
    EXPECT_EQ(Read_Voxels(volume, 0, g), Set_Of(mask));
  }
  for (const Bad& b : bad) {
    Label_Volume volume;
    std::string error;
    EXPECT_FALSE(Read_Dicom_Seg(dir / (b.name + ".dcm"), &volume, &error));
    EXPECT_NE(error.find(b.says), std::string::npos) << b.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  std::ofstream(dir / "text.dcm") << "not DICOM at all";
  const std::pair<std::string, std::string> others[] = {
      {dir / "text.dcm", "not a readable DICOM file"},
      {dir / "missing.dcm", "not a readable DICOM file"},
  };
  for (const auto& [path, says] : others) {
    Label_Volume volume;
    std::string error;
    EXPECT_FALSE(Read_Dicom_Seg(path, &volume, &error));
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
}

// A SEG made on a phantom CT's slices places its voxels where the CT's
// voxels lie, tilted gantry included (the planes then advance askew to
// their normal).
TEST(SegGeometry, VoxelsLieWhereTheCtPlacesThem) {
  const double tilts[] = {0.0, 20.0};
  TempDir dir;
  const Grid g = {{16, 16, 6}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  std::vector<phantom::Options> series;
  std::vector<Mask> bones;
  json fixtures = json::array();
  for (const double tilt : tilts) {
    const std::string name = "tilt" + std::to_string(series.size());
    phantom::Options options = test::Small_Series("slice", 6, 16);
    options.tilt_degrees = tilt;
    test::Write_Series(options, dir / name);
    Mask bone(static_cast<std::size_t>(g.Voxels()), 0);
    for (int k = 0; k < 6; ++k) {
      for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) {
          bone[g.Flat(i, j, k)] =
              phantom::Analytic_HU(options,
                                   phantom::Voxel_Position(options, i, j, k)) >
              500;
        }
      }
    }
    json fixture = Seg_Fixture(dir, name, g, {{1, "Bone", bone, {}}});
    fixture.erase("positions");
    fixture["referenced_ct"] = dir / name;
    fixtures.push_back(fixture);
    series.push_back(options);
    bones.push_back(bone);
  }
  const Written written = Write_Fixtures("write_seg", fixtures, dir);
  if (written == Written::kNoPydicom) GTEST_SKIP() << kNoPydicom;
  ASSERT_EQ(written, Written::kYes);

  for (std::size_t t = 0; t < series.size(); ++t) {
    SCOPED_TRACE(tilts[t]);
    Label_Volume volume;
    std::string error;
    ASSERT_TRUE(Read_Dicom_Seg(dir / ("tilt" + std::to_string(t) + ".dcm"),
                               &volume, &error))
        << error;
    ASSERT_EQ(volume.dims, (std::array<int, 3>{16, 16, 6}));
    const auto& m = volume.to_patient;
    for (int k = 0; k < 6; ++k) {
      for (int j = 0; j < 16; j += 5) {
        for (int i = 0; i < 16; i += 3) {
          const phantom::Point p = phantom::Voxel_Position(series[t], i, j, k);
          for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(m[a][0] * i + m[a][1] * j + m[a][2] * k + m[a][3],
                        p[a], 1e-3);
          }
        }
      }
    }
    const Structure& s = volume.structures[0];
    Voxel_Set got;
    for (int64_t v = 0; v < volume.Voxel_Count(); ++v) {
      if (volume.layers[s.layer][v] == s.code) got.insert(v);
    }
    EXPECT_EQ(got, Set_Of(bones[t]));
    EXPECT_GT(got.size(), 20u);
  }
}

// Colours given as DICOM's scaled CIELab come out as the sRGB colours they
// were made from (CIE L*a*b* of the sRGB primaries under D65).
TEST(SegColours, ScaledCielabGivesSrgb) {
  const auto scale = [](double l, double a, double b) {
    return std::array<uint16_t, 3>{
        static_cast<uint16_t>(std::lround(l * 65535 / 100)),
        static_cast<uint16_t>(std::lround((a + 128) * 65535 / 255)),
        static_cast<uint16_t>(std::lround((b + 128) * 65535 / 255))};
  };
  struct Case {
    std::array<double, 3> lab;
    std::array<int, 3> rgb;
  };
  const Case cases[] = {
      {{100, 0, 0}, {255, 255, 255}},
      {{0, 0, 0}, {0, 0, 0}},
      {{53.2408, 80.0925, 67.2032}, {255, 0, 0}},
      {{87.7347, -86.1827, 83.1793}, {0, 255, 0}},
      {{32.2970, 79.1875, -107.8602}, {0, 0, 255}},
      {{53.5850, 0, 0}, {128, 128, 128}},
      // Beyond the sRGB gamut: all channels lifted until none is negative,
      // then clamped at 1, as the viewers built on DCMTK's formulas show it.
      {{50, 127, -128}, {198, 0, 255}},
      {{50, -128, 127}, {0, 186, 93}},
  };
  for (const Case& c : cases) {
    const auto scaled = scale(c.lab[0], c.lab[1], c.lab[2]);
    const auto rgb =
        labels::Scaled_Cielab_To_Srgb(scaled[0], scaled[1], scaled[2]);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(rgb[i], c.rgb[i], 1)
          << c.lab[0] << " " << c.lab[1] << " " << c.lab[2];
    }
  }
}

// Planes along the normal: gaps of whole steps are kept, the spacing
// between slices decides the step where it divides the smallest gap, and
// anything else uneven is refused.
TEST(PlaneSteps, StepsGapsAndRefusals) {
  struct Case {
    std::vector<double> along;
    double hint;
    bool ok;
    double step;
    int planes;
    std::vector<int> index;
  };
  const Case cases[] = {
      {{5, 0, 2.5, 2.5}, 0, true, 2.5, 3, {2, 0, 1, 1}},
      {{0, 7.5, 2.5}, 0, true, 2.5, 4, {0, 3, 1}},
      {{0, 10}, 2.5, true, 2.5, 5, {0, 4}},
      {{0, 10}, 3, true, 10, 2, {0, 1}},
      {{4}, 1.25, true, 1.25, 1, {0}},
      {{4}, 0, false, 0, 0, {}},
      {{0, 2, 5}, 0, false, 0, 0, {}},
      {{0, 0.01, 1e9}, 0, false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    labels::Plane_Steps steps;
    std::string error;
    const bool ok =
        labels::Index_Planes(c.along, 1e-3, c.hint, 0.01, &steps, &error);
    EXPECT_EQ(ok, c.ok) << error;
    if (!ok || !c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_DOUBLE_EQ(steps.step, c.step);
    EXPECT_EQ(steps.planes, c.planes);
    EXPECT_EQ(steps.index, c.index);
  }
}

// ---------------------------------------------------------------- contours

using labels::Polygon;

Polygon Rectangle(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// The centre of voxel (i, j) is inside `polygons` by the even-odd rule: the
// test's own ray cast, to the right.
bool Inside(const std::vector<Polygon>& polygons, double x, double y) {
  bool inside = false;
  for (const Polygon& p : polygons) {
    for (std::size_t e = 0; e < p.size(); ++e) {
      const auto& a = p[e];
      const auto& b = p[(e + 1) % p.size()];
      if ((a[1] > y) != (b[1] > y) &&
          x < a[0] + (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1])) {
        inside = !inside;
      }
    }
  }
  return inside;
}

Voxel_Set Filled(const std::vector<Polygon>& polygons, int columns, int rows) {
  labels::Voxel_Runs runs;
  labels::Fill_Even_Odd(polygons, columns, rows, 0, &runs);
  Voxel_Set set;
  for (const auto& run : runs) {
    for (int64_t v = run.start; v < run.start + run.length; ++v) {
      EXPECT_TRUE(set.insert(v).second) << "voxel " << v << " twice";
    }
  }
  return set;
}

Polygon Circle(double cx, double cy, double r, int n) {
  Polygon p;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * kPi * i / n + 0.1;
    p.push_back({cx + r * std::cos(t), cy + r * std::sin(t)});
  }
  return p;
}

// Even-odd: holes stay holes, an island in a hole is filled, a keyhole
// contour fills as its outline and hole do; voxels whose centre is inside.
TEST(ContourFill, EvenOddByVoxelCentres) {
  const Polygon outer = Rectangle(1.5, 1.5, 14.5, 12.5);
  const Polygon hole = Rectangle(4.5, 4.5, 10.5, 9.5);
  const Polygon island = Circle(7.5, 7, 1.6, 24);
  // The outline and the hole as one contour, joined by a cut at y = 7.
  const Polygon keyhole = {{1.5, 1.5}, {14.5, 1.5},  {14.5, 12.5}, {1.5, 12.5},
                           {1.5, 7},   {4.5, 7},     {4.5, 9.5},   {10.5, 9.5},
                           {10.5, 4.5}, {4.5, 4.5},  {4.5, 7},     {1.5, 7}};
  const std::vector<std::vector<Polygon>> cases = {
      {outer}, {outer, hole}, {outer, hole, island}, {Circle(8, 7, 6.3, 40)},
      {keyhole, island}};
  for (const auto& polygons : cases) {
    const Voxel_Set got = Filled(polygons, 16, 14);
    Voxel_Set expected;
    for (int j = 0; j < 14; ++j) {
      for (int i = 0; i < 16; ++i) {
        if (Inside(polygons, i, j)) expected.insert(i + 16 * j);
      }
    }
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(Filled({keyhole, island}, 16, 14),
            Filled({outer, hole, island}, 16, 14));
  // Two contours that share an edge through voxel centres: each voxel once,
  // together the whole.
  const Voxel_Set left = Filled({Rectangle(0, 0, 5, 4)}, 12, 6);
  const Voxel_Set right = Filled({Rectangle(5, 0, 10, 4)}, 12, 6);
  Voxel_Set both = left;
  both.insert(right.begin(), right.end());
  EXPECT_EQ(both.size(), left.size() + right.size());
  EXPECT_EQ(both, Filled({Rectangle(0, 0, 10, 4)}, 12, 6));
  // Beyond the plane: cut off and said so.
  labels::Voxel_Runs runs;
  EXPECT_FALSE(labels::Fill_Even_Odd({Rectangle(-3, -3, 4, 4)}, 8, 8, 0, &runs));
  EXPECT_EQ(labels::Run_Voxels(runs), 16);
}

TEST(ContourFill, SelfCrossingIsFound) {
  const std::pair<Polygon, bool> cases[] = {
      {Rectangle(0, 0, 4, 3), false},
      {{{0, 0}, {4, 4}, {4, 0}, {0, 4}}, true},  // bow tie
      {{{0, 0}, {6, 0}, {6, 6}, {0, 6}, {0, 3}, {2, 3}, {2, 4}, {4, 4},
        {4, 2}, {2, 2}, {2, 3}, {0, 3}},
       false},  // keyhole: its cut runs twice along one line
      {{{0, 0}, {2, 2}, {4, 0}, {4, 4}, {2, 2}, {0, 4}}, false},  // touches
      {{{0, 0}, {10, 0}, {10, 10}, {5, -2}, {0, 10}}, true},
      {Circle(0, 0, 5, 200), false},
  };
  for (const auto& [polygon, crosses] : cases) {
    EXPECT_EQ(labels::Crosses_Itself(polygon), crosses) << polygon.size();
  }
}

// ---------------------------------------------------------------- RTSTRUCT

// A phantom CT series: 32 x 32 x 8, 8 mm pixels, 5 mm slices, axial.
phantom::Options Rt_Ct() { return test::Small_Series("slice", 8, 32); }

// The CT's voxel lattice as a Grid.
Grid Ct_Grid(const phantom::Options& options) {
  const phantom::Point o = phantom::Voxel_Position(options, 0, 0, 0);
  return {{options.columns, options.rows, options.slices},
          {o[0], o[1], o[2]},
          {options.pixel_spacing, 0, 0},
          {0, options.pixel_spacing, 0},
          {0, 0, options.slice_spacing}};
}

// A contour on CT plane k from polygon points in voxel coordinates.
json Contour_On(const Grid& g, const Polygon& polygon, double k,
                const std::string& type = "CLOSED_PLANAR") {
  json points = json::array();
  for (const auto& p : polygon) {
    const Vec3 x = g.At(p[0], p[1], k);
    points.push_back({x[0], x[1], x[2]});
  }
  return {{"type", type}, {"points", points}};
}

// The voxels of `polygons` on planes `planes` of `g`, by the test's own
// even-odd rule.
Voxel_Set Expected(const Grid& g, const std::vector<Polygon>& polygons,
                   const std::vector<int>& planes) {
  Voxel_Set set;
  for (int k : planes) {
    for (int j = 0; j < g.n[1]; ++j) {
      for (int i = 0; i < g.n[0]; ++i) {
        if (Inside(polygons, i, j)) set.insert(g.Flat(i, j, k));
      }
    }
  }
  return set;
}

class RtFiles : public Written_Files<RtFiles> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    test::Write_Series(Rt_Ct(), *dir_ / "ct");
    const Grid g = Ct_Grid(Rt_Ct());
    json ring = json::array(), keyhole = json::array(), bowtie = json::array();
    for (int k = 2; k <= 5; ++k) {
      for (const Polygon& p : Ring()) ring.push_back(Contour_On(g, p, k));
      keyhole.push_back(Contour_On(g, Keyhole(), k));
    }
    keyhole.push_back(Contour_On(g, Ring()[2], 2));
    bowtie.push_back(Contour_On(g, {{3, 3}, {9, 9}, {9, 3}, {3, 9}}, 6));
    bowtie.push_back(Contour_On(g, Rectangle(2.5, 2.5, 8.5, 8.5), 7));
    json marks = {Contour_On(g, {{20, 20}}, 3, "POINT"),
                  Contour_On(g, Rectangle(20, 20, 25, 25), 3, "OPEN_PLANAR")};
    json good = {
        {"path", *dir_ / "ct/rtstruct.dcm"},
        {"referenced_ct", *dir_ / "ct"},
        {"charset", "ISO_IR 100"},
        {"rois",
         {{{"number", 10}, {"name", "Ring"}, {"color", {220, 40, 30}},
           {"contours", ring}},
          {{"number", 11}, {"name", "Keyhole"}, {"contours", keyhole}},
          {{"number", 12}, {"name", "Bowtie"}, {"contours", bowtie}},
          {{"number", 13}, {"name", "Marks"}, {"contours", marks}},
          {{"number", 14}, {"name", "Never drawn"}},
          {{"number", 15},
           {"name", "Bläschen"},
           {"contours", {Contour_On(g, Circle(20.3, 12.1, 6.2, 40), 1)}}}}}};
    // The same structures where no series is beside them.
    json alone = good;
    alone["path"] = *dir_ / "alone.dcm";
    alone.erase("referenced_ct");

    // Contours the CT's grid cannot take, beside the CT.
    const auto bad = [&](const std::string& name, json contour) {
      return json{{"path", *dir_ / ("ct/" + name + ".dcm")},
                  {"referenced_ct", *dir_ / "ct"},
                  {"rois",
                   {{{"number", 1}, {"name", "Good"},
                     {"contours", {Contour_On(g, Rectangle(3, 3, 6, 6), 1)}}},
                    {{"number", 2}, {"name", name}, {"contours", {contour}}}}}};
    };
    json oblique = Contour_On(g, Rectangle(3, 3, 9, 9), 3);
    oblique["points"][2][2] = oblique["points"][2][2].get<double>() + 10;
    json fixtures = {good,
                  alone,
                  bad("oblique", oblique),
                  bad("between", Contour_On(g, Rectangle(3, 3, 9, 9), 3.5)),
                  bad("beyond", Contour_On(g, Rectangle(3, 3, 9, 9), 9))};
    written_ = Write_Fixtures("write_rtstruct", fixtures, *dir_);
  }

  // An outline, a hole in it and an island in the hole, in CT voxels.
  static std::vector<Polygon> Ring() {
    return {Rectangle(4.5, 5.5, 20.5, 22.5), Rectangle(8.5, 9.5, 16.5, 18.5),
            Rectangle(11.5, 12.5, 13.5, 15.5)};
  }
  // The outline and the hole as one contour.
  static Polygon Keyhole() {
    return {{4.5, 5.5},   {20.5, 5.5},  {20.5, 22.5}, {4.5, 22.5},
            {4.5, 14},    {8.5, 14},    {8.5, 18.5},  {16.5, 18.5},
            {16.5, 9.5},  {8.5, 9.5},   {8.5, 14},    {4.5, 14}};
  }
  static std::string Ct(const std::string& name) {
    return *dir_ / ("ct/" + name + ".dcm");
  }

};

bool Has_Notice(const std::vector<std::string>& notices,
                const std::string& part) {
  return std::any_of(notices.begin(), notices.end(), [&](const std::string& n) {
    return n.find(part) != std::string::npos;
  });
}

// Contours filled on the CT's lattice (cut to their box): holes stay holes,
// a keyhole contour gives what its outline and hole give, bad contours are
// skipped with a notice naming the ROI, overlapping ROIs lie in different
// layers.
TEST_F(RtFiles, ContoursFillTheCtLattice) {
  Label_Volume volume;
  std::vector<std::string> notices;
  std::string error;
  ASSERT_TRUE(Read_Rt_Structures(Ct("rtstruct"), nullptr, Rt_Options{},
                                 &volume, &notices, &error))
      << error;
  const Grid g = Ct_Grid(Rt_Ct());
  const std::vector<Polygon> ring = Ring();
  const std::vector<Polygon> outline_and_hole = {ring[0], ring[1]};
  struct Case {
    std::string name;
    int64_t value;
    Voxel_Set voxels;
  };
  Voxel_Set keyhole = Expected(g, outline_and_hole, {2, 3, 4, 5});
  const Voxel_Set island = Expected(g, {ring[2]}, {2});
  keyhole.insert(island.begin(), island.end());
  const Case cases[] = {
      {"Ring", 10, Expected(g, ring, {2, 3, 4, 5})},
      {"Keyhole", 11, keyhole},
      {"Bowtie", 12, Expected(g, {Rectangle(2.5, 2.5, 8.5, 8.5)}, {7})},
      {"Marks", 13, {}},
      {"Never drawn", 14, {}},
      // Written in Latin-1, read in UTF-8.
      {"Bläschen", 15, Expected(g, {Circle(20.3, 12.1, 6.2, 40)}, {1})},
  };
  ASSERT_EQ(volume.structures.size(), std::size(cases));
  for (std::size_t s = 0; s < std::size(cases); ++s) {
    const Structure& got = volume.structures[s];
    EXPECT_EQ(got.name, cases[s].name);
    EXPECT_EQ(got.value, cases[s].value);
    EXPECT_EQ(Read_Voxels(volume, s, g), cases[s].voxels) << got.name;
    EXPECT_EQ(got.voxels, static_cast<int64_t>(cases[s].voxels.size()));
  }
  EXPECT_TRUE(volume.structures[0].has_color);
  EXPECT_EQ(volume.structures[0].color, (std::array<uint8_t, 3>{220, 40, 30}));
  EXPECT_FALSE(volume.structures[1].has_color);
  EXPECT_NE(volume.structures[0].layer, volume.structures[1].layer);
  EXPECT_LT(volume.Voxel_Count(), g.Voxels());  // cut to the contours
  EXPECT_TRUE(Has_Notice(notices, "grid: the series"));
  EXPECT_TRUE(Has_Notice(notices, "ROI 12 'Bowtie': 1 contour skipped, which "
                                  "cross themselves"));
  EXPECT_TRUE(Has_Notice(notices, "ROI 13 'Marks': 2 contours skipped"));
  EXPECT_TRUE(Has_Notice(notices, "ROI 14 'Never drawn': no voxels"));

  std::vector<Structure> listed;
  double voxel_mm3 = 0;
  ASSERT_TRUE(List_Rt_Structures(Ct("rtstruct"), &listed, nullptr, &error,
                                 &voxel_mm3));
  EXPECT_NEAR(voxel_mm3, 8 * 8 * 5, 1e-9);
  ASSERT_EQ(listed.size(), volume.structures.size());
  for (std::size_t s = 0; s < listed.size(); ++s) {
    EXPECT_EQ(listed[s].voxels, volume.structures[s].voxels);
  }
  EXPECT_TRUE(Is_Rt_Structures(Ct("rtstruct")));
  EXPECT_FALSE(Is_Dicom_Seg(Ct("rtstruct")));
  EXPECT_FALSE(Is_Rt_Structures(Ct("slice0000")));
}

// Damaged copies of a structure set beside its series: each read succeeds or
// refuses with one line.
TEST_F(RtFiles, DamagedFilesGetOneLine) {
  Expect_Damage_Refused_In_One_Line(
      Ct("rtstruct"), [](const std::string& path, Label_Volume* volume,
                         std::string* error) {
        return Read_Rt_Structures(path, nullptr, Rt_Options{}, volume, nullptr,
                                  error);
      });
}

// Refusals name the ROI and say what would not fit.
TEST_F(RtFiles, BadContoursAndPlacementsAreRefused) {
  struct Case {
    std::string file;
    bool refuse_bad;
    std::string says;
  };
  const Case cases[] = {
      {"rtstruct", true, "ROI 12 'Bowtie': a contour crosses itself"},
      {"oblique", false, "ROI 2 'oblique': a contour does not lie on a plane"},
      {"between", false, "ROI 2 'between': a contour does not lie on a plane"},
      {"beyond", false, "ROI 2 'beyond': a contour lies beyond the grid's"},
      {"slice0000", false, "not an RT structure set"},
  };
  for (const Case& c : cases) {
    Rt_Options options;
    options.refuse_bad_contours = c.refuse_bad;
    Label_Volume volume;
    std::string error;
    EXPECT_FALSE(Read_Rt_Structures(Ct(c.file), nullptr, options, &volume,
                                    nullptr, &error))
        << c.file;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_TRUE(volume.structures.empty());
  }
}

// Without the series beside it, the grid is made from the contours: their
// planes, the spacing asked for in the plane; the fill follows the same
// rule there.
TEST_F(RtFiles, ContoursAloneMakeTheirOwnGrid) {
  const Grid ct = Ct_Grid(Rt_Ct());
  for (const double spacing : {1.0, 3.0}) {
    Rt_Options options;
    options.spacing_mm = spacing;
    Label_Volume volume;
    std::vector<std::string> notices;
    std::string error;
    ASSERT_TRUE(Read_Rt_Structures(*dir_ / "alone.dcm", nullptr, options,
                                   &volume, &notices, &error))
        << error;
    EXPECT_TRUE(Has_Notice(notices, "grid: made from the contours"));
    const auto& m = volume.to_patient;
    EXPECT_NEAR(m[0][0], spacing, 1e-9);
    EXPECT_NEAR(m[1][1], spacing, 1e-9);
    EXPECT_NEAR(m[2][2], 5.0, 1e-9);
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        if (a != b) EXPECT_EQ(m[a][b], 0) << a << " " << b;
      }
    }
    // Each voxel of Ring is inside its contours, and each voxel centre of
    // the grid inside them is a voxel of Ring.
    const Structure& ring = volume.structures[0];
    const auto& layer = volume.layers[ring.layer];
    const std::vector<Polygon> polygons = Ring();
    int64_t inside = 0;
    for (int k = 0; k < volume.dims[2]; ++k) {
      for (int j = 0; j < volume.dims[1]; ++j) {
        for (int i = 0; i < volume.dims[0]; ++i) {
          const Vec3 p{m[0][0] * i + m[0][3], m[1][1] * j + m[1][3],
                       m[2][2] * k + m[2][3]};
          // In the CT's voxel coordinates, where the contours were drawn.
          const double x = (p[0] - ct.origin[0]) / ct.di[0];
          const double y = (p[1] - ct.origin[1]) / ct.dj[1];
          const double z = (p[2] - ct.origin[2]) / ct.dk[2];
          const bool on_plane =
              std::fabs(z - std::round(z)) < 1e-6 && z >= 1.5 && z <= 5.5;
          const bool expected = on_plane && Inside(polygons, x, y);
          const int64_t v = i + int64_t{volume.dims[0]} *
                                    (j + int64_t{volume.dims[1]} * k);
          EXPECT_EQ(layer[v] == ring.code, expected) << i << " " << j << " " << k;
          inside += expected;
        }
      }
    }
    EXPECT_EQ(ring.voxels, inside);
  }
}

// The fuzz harnesses' seeds (and any regression found since) read as the
// harnesses expect: every seed reads, the structure sets beside fuzz/series
// on its grid; a regression may be refused, with one line.
TEST(LabelSeeds, FuzzInputsRead) {
  const std::string fuzz = ORVEX_FUZZ_DIR;
  TempDir dir;
  std::filesystem::copy(fuzz + "/series", dir / "series");
  for (const char* harness : {"seg", "rtstruct"}) {
    for (const char* folder : {"seeds", "regressions"}) {
      const std::string inputs = fuzz + "/" + harness + "/" + folder;
      if (!std::filesystem::is_directory(inputs)) continue;
      for (const auto& entry : std::filesystem::directory_iterator(inputs)) {
        SCOPED_TRACE(entry.path().string());
        const bool seed = std::string(folder) == "seeds";
        Label_Volume volume;
        std::vector<std::string> notices;
        std::string error;
        bool read = false;
        if (std::string(harness) == "seg") {
          read = Read_Dicom_Seg(entry.path().string(), &volume, &error);
        } else {
          const std::string beside = dir / "series/rtstruct.dcm";
          std::filesystem::copy_file(
              entry.path(), beside,
              std::filesystem::copy_options::overwrite_existing);
          read = Read_Rt_Structures(beside, nullptr, Rt_Options{}, &volume,
                                    &notices, &error);
          if (seed && read && entry.path().filename() == "on-series.dcm") {
            EXPECT_TRUE(Has_Notice(notices, "grid: the series"));
          }
        }
        if (seed) EXPECT_TRUE(read) << error;
        if (!read) EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      }
    }
  }
}

// plastimatch turns a mask on the CT's grid into contours (marching
// squares, half-way between voxel centres); read back on the same CT they
// give the mask's voxels, up to voxels on the mask's boundary.
TEST(RtPlastimatch, ContoursOfAMaskGiveTheMask) {
  if (!Have_Plastimatch()) GTEST_SKIP() << "plastimatch is not installed";
  TempDir dir;
  const phantom::Options options = Rt_Ct();
  test::Write_Series(options, dir / "ct");
  const Grid g = Ct_Grid(options);
  // A ring with a hole on some planes, a ball overlapping it, and a shape
  // with a notch.
  Mask ring = Box(g, {6, 22, 5, 20, 2, 5});
  for (int k = 3; k <= 4; ++k) {
    for (int j = 9; j <= 15; ++j) {
      for (int i = 11; i <= 17; ++i) ring[g.Flat(i, j, k)] = 0;
    }
  }
  const Mask ball = Ball(g, {20, 12, 4}, 3.6);
  std::filesystem::create_directory(dir / "masks");
  const std::pair<std::string, const Mask*> masks[] = {{"ring", &ring},
                                                       {"ball", &ball}};
  for (const auto& [name, mask] : masks) {
    std::ofstream out(dir / ("masks/" + name + ".mha"), std::ios::binary);
    out << "ObjectType = Image\nNDims = 3\nOffset = " << g.origin[0] << " "
        << g.origin[1] << " " << g.origin[2] << "\nElementSpacing = "
        << options.pixel_spacing << " " << options.pixel_spacing << " "
        << options.slice_spacing
        << "\nDimSize = 32 32 8\nTransformMatrix = 1 0 0 0 1 0 0 0 1\n"
           "ElementType = MET_UCHAR\nElementDataFile = LOCAL\n";
    out.write(reinterpret_cast<const char*>(mask->data()),
              static_cast<std::streamsize>(mask->size()));
  }
  ASSERT_EQ(Run_Command("plastimatch convert --input-prefix " + (dir / "masks") +
                " --output-dicom " + (dir / "out") + " --referenced-ct " +
                (dir / "ct")),
            0);
  std::string rtss;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) {
    if (entry.path().filename().string().rfind("rtss", 0) == 0) {
      rtss = entry.path().string();
    }
  }
  ASSERT_FALSE(rtss.empty());
  std::filesystem::copy_file(rtss, dir / "ct/rtss.dcm");

  Label_Volume volume;
  std::vector<std::string> notices;
  std::string error;
  ASSERT_TRUE(Read_Rt_Structures(dir / "ct/rtss.dcm", nullptr,
                                 Rt_Options{}, &volume, &notices, &error))
      << error;
  ASSERT_EQ(volume.structures.size(), 2u);
  EXPECT_NE(volume.structures[0].layer, volume.structures[1].layer);
  for (std::size_t s = 0; s < 2; ++s) {
    const std::string& name = volume.structures[s].name;
    const Mask& mask = name == "ring" ? ring : ball;
    ASSERT_TRUE(name == "ring" || name == "ball") << name;
    const Voxel_Set got = Read_Voxels(volume, s, g);
    const Voxel_Set expected = Set_Of(mask);
    // Every voxel that differs lies on the mask's boundary in its plane.
    std::vector<int64_t> differ;
    std::set_symmetric_difference(got.begin(), got.end(), expected.begin(),
                                  expected.end(), std::back_inserter(differ));
    for (int64_t v : differ) {
      ASSERT_GE(v, 0) << name << ": a voxel off the CT's lattice";
      const int i = static_cast<int>(v % 32), j = static_cast<int>(v / 32 % 32);
      const int k = static_cast<int>(v / 1024);
      bool boundary = false;
      for (const auto& [di, dj] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        const int ni = i + di, nj = j + dj;
        boundary |= ni < 0 || nj < 0 || ni >= 32 || nj >= 32 ||
                    mask[g.Flat(ni, nj, k)] != mask[v];
      }
      EXPECT_TRUE(boundary) << name << " voxel " << i << " " << j << " " << k;
    }
    EXPECT_LE(differ.size(), expected.size() / 10) << name;
  }
}


// What one conversion of a segmentation file gives: the structures of its
// report, by name, and the notices it told.
struct Converted {
  orvex_status status = ORVEX_ERROR_INTERNAL;
  std::string message;
  std::map<std::string, orvex_structure> structures;
  std::vector<std::string> notices;
};

Converted Convert_File(const std::string& input, const std::string& output,
                       int32_t format = ORVEX_FORMAT_BY_EXTENSION) {
  Converted result;
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.format = format;
  options.log = [](const char* line, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back(line);
  };
  options.log_data = &result.notices;
  orvex_report report;
  orvex_report_init(&report);
  result.status = orvex_convert(input.c_str(), output.c_str(), &options, &report);
  result.message = report.message;
  for (size_t i = 0; i < orvex_structure_count(report.structures); ++i) {
    const orvex_structure* s = orvex_structure_at(report.structures, i);
    result.structures[s->name] = *s;
  }
  orvex_report_free(&report);
  return result;
}

// A SEG converts as a label map does: one closed solid per segment that has
// voxels, named as its segments, the one inside another (Lesion in Liver)
// a solid of its own.
TEST_F(SegFiles, ConvertsToOneClosedSolidPerSegment) {
  TempDir out;
  const Converted c = Convert_File(Path("binary"), out / "organs.3mf");
  ASSERT_EQ(c.status, ORVEX_OK) << c.message;
  for (const Segment& segment : Organs()) {
    const int64_t voxels = std::count(segment.mask.begin(), segment.mask.end(), 1);
    if (voxels == 0) continue;
    ASSERT_EQ(c.structures.count(segment.name), 1u) << segment.name;
    const orvex_structure& s = c.structures.at(segment.name);
    EXPECT_EQ(s.voxels, voxels) << segment.name;
    EXPECT_TRUE(s.closed) << segment.name;
    EXPECT_NEAR(s.volume_mm3, s.voxel_volume_mm3, 0.05 * s.voxel_volume_mm3)
        << segment.name;
  }
}

// An RT structure set beside its series converts on the series' lattice,
// with the contours it could not fill told as notices; the model may not
// replace the structure set itself.
TEST_F(RtFiles, ConvertsBesideItsSeries) {
  TempDir out;
  const Converted c = Convert_File(Ct("rtstruct"), out / "rois.3mf");
  ASSERT_EQ(c.status, ORVEX_OK) << c.message;
  for (const char* name : {"Ring", "Keyhole", "Bläschen"}) {
    ASSERT_EQ(c.structures.count(name), 1u) << name;
    EXPECT_TRUE(c.structures.at(name).closed) << name;
  }
  EXPECT_TRUE(Has_Notice(c.notices, "Marks")) << "the skipped contours are told";
  const Converted over = Convert_File(Ct("rtstruct"), Ct("rtstruct"), ORVEX_FORMAT_3MF);
  EXPECT_EQ(over.status, ORVEX_ERROR_ARGUMENT);
  EXPECT_NE(over.message.find("is the input file"), std::string::npos) << over.message;
}

}  // namespace
}  // namespace orvex
