// NIfTI files in: label maps with their tables and frames, volumes of
// intensities, and files that must be refused with one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <type_traits>

#include <nifti2_io.h>

#include "labels/nifti_file.h"
#include "support.h"

namespace orvex::test {
namespace {

const std::string kLabels = std::string(ORVEX_SHARED_DATA) + "/ct-abdomen-j2k-20-labels.nii.gz";

TEST(Nifti_File, RealLabelMapKeepsItsTableAndFrame) {
  // The stream is opened only to see whether the scan is there; where the shared data is not
  // installed the test is skipped, not failed.
  if (!std::ifstream(kLabels)) GTEST_SKIP() << "no " << kLabels;
  Input_Volume read;
  std::string error;
  ASSERT_TRUE(Read_Nifti(kLabels, {}, &read, &error)) << error;
  ASSERT_TRUE(read.labels);
  const Label_Volume& v = read.label_volume;
  EXPECT_EQ(v.dims, (std::array<int, 3>{512, 512, 20}));
  // An ASSERT, since the lines below index the first and the last structure and would read past an
  // empty vector.
  ASSERT_EQ(v.structures.size(), 31u);
  EXPECT_EQ(v.structures[0].name, "spleen");
  EXPECT_EQ(v.structures[0].value, 1);
  EXPECT_EQ(v.structures[0].voxels, 130634);
  EXPECT_TRUE(v.structures[0].has_color);
  EXPECT_EQ(v.structures[0].color, (std::array<uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(v.structures.back().name, "costal_cartilages");
  EXPECT_EQ(v.structures.back().color, (std::array<uint8_t, 3>{0, 128, 255}));
  // RAS to LPS: the file's x runs toward the right, so in LPS it grows
  // with i; y flips the other way.
  EXPECT_DOUBLE_EQ(v.to_patient[0][0], 0.9765625);
  // The columns lie evenly about x = 0: the last of 512 sits at -249.51171875 + 511 * 0.9765625 =
  // 249.51171875. A missing sign flip of the offset or of the step would break that.
  EXPECT_DOUBLE_EQ(v.to_patient[0][3], -249.51171875);
  EXPECT_DOUBLE_EQ(v.to_patient[1][1], -0.9765625);
  EXPECT_DOUBLE_EQ(v.to_patient[1][3], 61.51171875);
  EXPECT_DOUBLE_EQ(v.to_patient[2][2], 2.0);
}

// A small file written with libnifti: labels or intensities by its voxels,
// a side-car table over the header's names, and refusals.
class Nifti_Written : public ::testing::Test {
 protected:
  // Builds a 4 x 3 x 2 image in memory, fills it, writes it and returns its path. `values` may
  // hold at most 24 numbers, since the copy runs to its end without a bound; fewer leave the
  // remaining voxels at the zeros the library allocates.
  std::string Write(const std::string& name, int datatype, const std::vector<double>& values,
                    int sform_code = 1, int qform_code = 0, double scale = 1) {
    const int64_t dims[8] = {3, 4, 3, 2, 1, 1, 1, 1};
    nifti_image* image = nifti_make_new_nim(dims, datatype, 1);
    // The pointer type passed in picks T, so one loop serves all ten voxel types. The cast does no
    // range check: a value must fit the type, as converting one that does not to an integer is
    // undefined.
    const auto put = [&](auto* voxels) {
      using T = std::remove_pointer_t<decltype(voxels)>;
      for (size_t i = 0; i < values.size(); ++i) voxels[i] = T(values[i]);
    };
    switch (datatype) {
      case NIFTI_TYPE_UINT8: put(static_cast<uint8_t*>(image->data)); break;
      case NIFTI_TYPE_INT8: put(static_cast<int8_t*>(image->data)); break;
      case NIFTI_TYPE_UINT16: put(static_cast<uint16_t*>(image->data)); break;
      case NIFTI_TYPE_INT16: put(static_cast<int16_t*>(image->data)); break;
      case NIFTI_TYPE_UINT32: put(static_cast<uint32_t*>(image->data)); break;
      case NIFTI_TYPE_INT32: put(static_cast<int32_t*>(image->data)); break;
      case NIFTI_TYPE_UINT64: put(static_cast<uint64_t*>(image->data)); break;
      case NIFTI_TYPE_INT64: put(static_cast<int64_t*>(image->data)); break;
      case NIFTI_TYPE_FLOAT32: put(static_cast<float*>(image->data)); break;
      case NIFTI_TYPE_FLOAT64: put(static_cast<double*>(image->data)); break;
    }
    image->sform_code = sform_code;
    image->qform_code = qform_code;
    // The frame is a plain scaling without offset. A scale of 0 leaves the three axes without
    // length, which is how the degenerate frame below is made; the corner element is set back to 1
    // afterwards so that the matrix stays affine.
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) image->sto_xyz.m[r][c] = r == c ? scale : 0;
    }
    image->sto_xyz.m[3][3] = 1;
    const std::string path = folder_.path() + "/" + name;
    // The ending of the name decides between a plain and a compressed file. The 0 turns off the
    // check for an existing file, so writing the same name again replaces it.
    nifti_set_filenames(image, path.c_str(), 0, 1);
    nifti_image_write(image);
    nifti_image_free(image);
    return path;
  }
  // One number for each of the 24 voxels: value 3 twice, value 7 once, the rest background. Index
  // 13 is 1 + 4 * 0 + 12 * 1, so the 7 lies in the second slice.
  std::vector<double> Labels() const {
    std::vector<double> v(24, 0);
    v[1] = v[2] = 3;
    v[13] = 7;
    return v;
  }
  TempDir folder_;
};

TEST_F(Nifti_Written, LabelsIntensitiesAndTables) {
  Input_Volume read;
  std::string error;
  ASSERT_TRUE(Read_Nifti(Write("l.nii", NIFTI_TYPE_UINT8, Labels()), {}, &read, &error)) << error;
  ASSERT_TRUE(read.labels);
  ASSERT_EQ(read.label_volume.structures.size(), 2u);
  // Without a table the name is made from the value, and no colour is claimed.
  EXPECT_EQ(read.label_volume.structures[0].name, "label-3");
  EXPECT_EQ(read.label_volume.structures[0].voxels, 2);
  EXPECT_FALSE(read.label_volume.structures[0].has_color);

  const std::string table = folder_.path() + "/table.txt";
  // The table mixes what the reader must take: a comment, a row with alpha, an empty line and a
  // row without alpha. The temporary stream closes at the end of the statement, so the text is on
  // disk before it is read.
  std::ofstream(table) << "# value name r g b a\n7 left_kidney 10 20 30 255\n\n3 liver 1 2 3\n";
  ASSERT_TRUE(Read_Nifti(Write("l.nii.gz", NIFTI_TYPE_UINT8, Labels()), {table}, &read, &error))
      << error;
  // The table lists 7 before 3, yet liver comes first: structures do not follow the order of the
  // table's lines. `read` still held the names of the call before, so these must have been
  // replaced.
  EXPECT_EQ(read.label_volume.structures[0].name, "liver");
  EXPECT_EQ(read.label_volume.structures[1].name, "left_kidney");
  EXPECT_EQ(read.label_volume.structures[1].color, (std::array<uint8_t, 3>{10, 20, 30}));

  // Negative values (air in HU) make a volume of intensities.
  std::vector<double> ct(24, -1000);
  // Voxel 5 is 1 + 4 * 1 + 12 * 0, the one read back below as (1, 1, 0); swapped axes would find
  // -1000 there.
  ct[5] = 300;
  ASSERT_TRUE(Read_Nifti(Write("ct.nii", NIFTI_TYPE_INT16, ct), {}, &read, &error)) << error;
  EXPECT_FALSE(read.labels);
  ASSERT_NE(read.image, nullptr);
  EXPECT_EQ(read.image->GetScalarType(), VTK_SHORT);
  EXPECT_EQ(read.image->GetScalarComponentAsDouble(1, 1, 0, 0), 300);
}

// Every voxel type gives the same labels, whichever way its voxels are
// counted; a value a label cannot take (below 0, above 65535) makes the
// file intensities.
TEST_F(Nifti_Written, EveryVoxelTypeGivesTheSameLabels) {
  // The flags say whether a type can hold -1 and 70000. INT16 is signed but ends at 32767, so it
  // takes only the first; UINT16 ends at 65535 and takes neither.
  struct Type {
    int code;
    bool is_signed, holds_large;
  } types[] = {{NIFTI_TYPE_UINT8, false, false},  {NIFTI_TYPE_INT8, true, false},
               {NIFTI_TYPE_UINT16, false, false}, {NIFTI_TYPE_INT16, true, false},
               {NIFTI_TYPE_UINT32, false, true},  {NIFTI_TYPE_INT32, true, true},
               {NIFTI_TYPE_UINT64, false, true},  {NIFTI_TYPE_INT64, true, true},
               {NIFTI_TYPE_FLOAT32, true, true},  {NIFTI_TYPE_FLOAT64, true, true}};
  for (const Type& type : types) {
    const std::string name = nifti_datatype_string(type.code);
    Input_Volume read;
    std::string error;
    ASSERT_TRUE(Read_Nifti(Write(name + ".nii.gz", type.code, Labels()), {}, &read, &error))
        << error;
    ASSERT_TRUE(read.labels) << name;
    const Label_Volume& v = read.label_volume;
    ASSERT_EQ(v.structures.size(), 2u) << name;
    EXPECT_EQ(v.structures[0].voxels, 2) << name;
    EXPECT_EQ(v.structures[1].voxels, 1) << name;
    ASSERT_EQ(v.layers.size(), 1u) << name;
    const std::vector<double> labels = Labels();
    for (size_t i = 0; i < labels.size(); ++i) {
      ASSERT_EQ(v.layers[0][i], labels[i]) << name << ", voxel " << i;
    }
    for (const double odd : {-1.0, 70000.0}) {
      // This must come before the write, where the cast would otherwise turn an unfit number into
      // something else, perhaps a valid label.
      if ((odd < 0 && !type.is_signed) || (odd > 0 && !type.holds_large)) continue;
      std::vector<double> values = Labels();
      // Voxel 20 is background in Labels(), so both labels are still there and the one odd value
      // alone must turn the file into intensities.
      values[20] = odd;
      ASSERT_TRUE(Read_Nifti(Write(name + "-odd.nii", type.code, values), {}, &read, &error))
          << error;
      EXPECT_FALSE(read.labels) << name << " with " << odd;
    }
  }
}

TEST_F(Nifti_Written, BadFilesAreRefusedWithOneLine) {
  const std::string bad_table = folder_.path() + "/bad.txt";
  std::ofstream(bad_table) << "3 liver red 2 3\n";
  const std::string cut = folder_.path() + "/cut.nii";
  {
    // The voxels come last in the file, 24 of one byte each, so dropping 5 bytes leaves the header
    // whole and 19 voxels.
    std::ifstream in(Write("whole.nii", NIFTI_TYPE_UINT8, Labels()), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 5);
  }
  const std::string garbage = folder_.path() + "/garbage.nii";
  std::ofstream(garbage) << "not a NIfTI file at all";
  struct Case {
    std::string path, table, says;
  } cases[] = {
      {Write("noframe.nii", NIFTI_TYPE_UINT8, Labels(), 0, 0), "", "has no frame"},
      {Write("flat.nii", NIFTI_TYPE_UINT8, Labels(), 1, 0, 0), "", "degenerate frame"},
      {cut, "", "cut short"},
      {garbage, "", "not a readable NIfTI"},
      {folder_.path() + "/missing.nii", "", "not a readable file"},
      {Write("t.nii", NIFTI_TYPE_UINT8, Labels()), bad_table, "line 1 is not VALUE NAME R G B"},
  };
  for (const Case& c : cases) {
    Input_Volume read;
    std::string error;
    EXPECT_FALSE(Read_Nifti(c.path, {c.table}, &read, &error)) << c.path;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // One line means no line break at all, not even at the end of the message.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// The fuzz seeds (a selector byte, then the file): each reads or is refused
// as its name says.
TEST(Nifti_File, FuzzSeedsReadOrAreRefused) {
  TempDir dir;
  struct Case {
    const char* seed;
    bool reads, labels;
    size_t structures;
  } cases[] = {
      {"labels-xml.nii", true, true, 3},      {"labels-xml.nii.gz", true, true, 3},
      {"labels-qform.nii", true, true, 3},    {"labels-qform.nii.gz", true, true, 3},
      {"ct-nifti2.nii", true, false, 0},      {"ct-nifti2.nii.gz", true, false, 0},
      {"labels-cut.nii", false, false, 0},
  };
  for (const Case& c : cases) {
    const std::string bytes = Read_File(std::string(ORVEX_FUZZ_DIR) + "/nifti/seeds/" + c.seed);
    // An empty seed has to stop the test here, as substr(1) below would throw on an empty string.
    ASSERT_FALSE(bytes.empty()) << c.seed;
    // The lowest bit of the selector picks the ending, odd for compressed; the selector itself is
    // cut off before the file is written.
    const std::string path = dir / ((bytes[0] & 1) != 0 ? "in.nii.gz" : "in.nii");
    std::ofstream(path, std::ios::binary) << bytes.substr(1);
    Input_Volume read;
    std::string error;
    EXPECT_EQ(Read_Nifti(path, {}, &read, &error), c.reads) << c.seed << ": " << error;
    // For the refused seed this and the next check expect false and 0, so a refusal must not leave
    // labels or structures behind in `read`.
    EXPECT_EQ(read.labels, c.labels) << c.seed;
    EXPECT_EQ(read.label_volume.structures.size(), c.structures) << c.seed;
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace orvex::test
