// The preview renderer: what the picture shows lies where the model lies,
// lit as it says, the same on any number of threads, and a model with
// nothing to show is refused with a reason.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <vector>

#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPNGReader.h>
#include <vtkSMPTools.h>

#include "mesh/mesh.h"
#include "orvex/convert.h"
#include "phantom_folder.h"
#include "render/png.h"
#include "render/preview.h"
#include "shapes.h"

namespace orvex {
namespace {

using render::Part;
using render::Picture;
using render::View;
using test::Sphere;

Part Part_Of(const Mesh& mesh, bool closed = false) {
  Part part;
  part.points = mesh.points.data();
  part.vertex_count = mesh.Vertex_Count();
  part.triangles = mesh.triangles.data();
  part.triangle_count = mesh.Triangle_Count();
  part.closed = closed;
  return part;
}

render::Preview_Options One_View(View view, int size) {
  render::Preview_Options options;
  options.views = {view};
  options.view_size = size;
  options.labels = false;
  return options;
}

struct Pixel {
  int r, g, b;
  bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b; }
  double Luma() const { return 0.299 * r + 0.587 * g + 0.114 * b; }
};

Pixel At(const Picture& picture, int x, int y) {
  const uint8_t* p = &picture.rgb[3 * (static_cast<size_t>(y) * picture.width + x)];
  return {p[0], p[1], p[2]};
}

// The pixels that are not the background (the corner's colour, where a
// framed model never reaches).
struct Coverage {
  std::vector<std::array<int, 2>> pixels;
  double centre[2] = {0, 0};
  double radius = 0;  // of a disc of the same area
};

Coverage Covered(const Picture& picture) {
  const Pixel background = At(picture, 0, 0);
  Coverage c;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (!(At(picture, x, y) == background)) c.pixels.push_back({x, y});
    }
  }
  for (const auto& p : c.pixels) {
    c.centre[0] += p[0] + 0.5;
    c.centre[1] += p[1] + 0.5;
  }
  const double n = static_cast<double>(c.pixels.size());
  c.centre[0] /= n;
  c.centre[1] /= n;
  c.radius = std::sqrt(n / 3.14159265358979);
  return c;
}

TEST(Render, SphereIsADiscThatFillsTheViewInEveryView) {
  const Mesh sphere = Sphere(30, 4);
  constexpr int kSize = 200;
  // The silhouette spans the view less its margin on each side.
  const double radius = kSize * (1 - 2 * render::kFrameMargin) / 2;
  for (const render::View_Row& row : render::Views()) {
    SCOPED_TRACE(row.name);
    const Picture picture = render::Render_Preview({Part_Of(sphere)}, One_View(row.view, kSize));
    ASSERT_EQ(picture.width, kSize);
    ASSERT_EQ(picture.height, kSize);
    const Coverage c = Covered(picture);
    // Anti-aliased edge pixels count whole: the area's radius is up to
    // half a pixel larger.
    EXPECT_NEAR(c.radius, radius + 0.25, 0.5);
    EXPECT_NEAR(c.centre[0], kSize / 2.0, 0.25);
    EXPECT_NEAR(c.centre[1], kSize / 2.0, 0.25);
    const Pixel background = At(picture, 0, 0);
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const double d = std::hypot(x + 0.5 - kSize / 2.0, y + 0.5 - kSize / 2.0);
        const bool covered = !(At(picture, x, y) == background);
        if (d < radius - 1.5) ASSERT_TRUE(covered) << x << ", " << y;
        if (d > radius + 1.5) ASSERT_FALSE(covered) << x << ", " << y;
      }
    }
  }
}

// Mean brightness of the disc's pixels in each quadrant, and of them all.
struct Shading {
  double upper_left = 0, lower_right = 0, all = 0;
  int brightest[2] = {0, 0};
};

Shading Shading_Of(const Picture& picture) {
  const Coverage c = Covered(picture);
  Shading s;
  int n_ul = 0, n_lr = 0;
  double best = -1;
  for (const auto& p : c.pixels) {
    const double luma = At(picture, p[0], p[1]).Luma();
    s.all += luma;
    const bool left = p[0] < picture.width / 2, upper = p[1] < picture.height / 2;
    if (left && upper) s.upper_left += luma, ++n_ul;
    if (!left && !upper) s.lower_right += luma, ++n_lr;
    if (luma > best) best = luma, s.brightest[0] = p[0], s.brightest[1] = p[1];
  }
  s.upper_left /= n_ul;
  s.lower_right /= n_lr;
  s.all /= static_cast<double>(c.pixels.size());
  return s;
}

TEST(Render, LitFromTheUpperLeftAndBackFacesDarker) {
  const Mesh sphere = Sphere(30, 4);
  Mesh inside_out = sphere;
  for (size_t t = 0; t < inside_out.triangles.size(); t += 3) {
    std::swap(inside_out.triangles[t + 1], inside_out.triangles[t + 2]);
  }
  const auto options = One_View(View::kAnterior, 160);
  const Shading front = Shading_Of(render::Render_Preview({Part_Of(sphere)}, options));
  EXPECT_GT(front.upper_left, front.lower_right + 40);
  EXPECT_LT(front.brightest[0], 80);
  EXPECT_LT(front.brightest[1], 80);
  // Seen from outside, every face of the turned sphere shows its back.
  const Shading back = Shading_Of(render::Render_Preview({Part_Of(inside_out)}, options));
  EXPECT_LT(back.all, 0.6 * front.all);
}

TEST(Render, SkippingTheHiddenBackFacesOfAClosedModelChangesNoPixel) {
  const Mesh sphere = Sphere(30, 4);
  render::Preview_Options options;
  options.view_size = 120;
  EXPECT_EQ(render::Render_Preview({Part_Of(sphere, true)}, options).rgb,
            render::Render_Preview({Part_Of(sphere, false)}, options).rgb);
}

// The phantom's three markers, each its own colour: where each lands in
// each view, against where the patient frame puts it.
TEST(Render, ViewsShowThePhantomsMarkersWhereThePatientHasThem) {
  test::TempDir series;
  phantom::Options small;
  small.columns = small.rows = 64;
  small.pixel_spacing = 4;
  test::Write_Series(small, series.path());
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.extract = ORVEX_EXTRACT_ISO;
  options.iso = 2900;  // the markers (3000 HU) alone
  orvex_mesh mesh{};
  orvex_report report;
  orvex_report_init(&report);
  ASSERT_EQ(orvex_surface(series.path().c_str(), &options, &mesh, &report), ORVEX_OK)
      << report.message;

  // Each triangle to the marker it lies nearest, coloured red, green, blue.
  const std::vector<phantom::Marker>& markers = phantom::Markers();
  ASSERT_EQ(markers.size(), 3u);
  std::vector<std::vector<int32_t>> triangles(3);
  for (size_t t = 0; t < mesh.triangle_count; ++t) {
    const float* p = &mesh.vertices[3 * mesh.triangles[3 * t]];
    size_t nearest = 0;
    double best = 1e300;
    for (size_t m = 0; m < 3; ++m) {
      const double d = std::hypot(p[0] - markers[m].lps[0], p[1] - markers[m].lps[1],
                                  p[2] - markers[m].lps[2]);
      if (d < best) best = d, nearest = m;
    }
    ASSERT_LT(best, 2 * markers[nearest].radius);
    triangles[nearest].insert(triangles[nearest].end(), mesh.triangles + 3 * t,
                              mesh.triangles + 3 * t + 3);
  }
  std::vector<Part> parts;
  std::map<std::string, int> channel;
  for (size_t m = 0; m < 3; ++m) {
    ASSERT_FALSE(triangles[m].empty()) << markers[m].name;
    Part part;
    part.points = mesh.vertices;
    part.vertex_count = mesh.vertex_count;
    part.triangles = triangles[m].data();
    part.triangle_count = triangles[m].size() / 3;
    part.colour = {0, 0, 0};
    part.colour[m] = 255;
    channel[markers[m].name] = static_cast<int>(m);
    parts.push_back(part);
  }

  // Picture coordinates (x right, y down) of a patient direction's end
  // seen in each view, as the radiological conventions have them.
  struct Expected {
    View view;
    // Markers in order of picture x, then of picture y, smallest first.
    std::array<const char*, 3> by_x, by_y;
  };
  const Expected cases[] = {
      // From the front: the patient's left on the picture's right, head up.
      {View::kAnterior, {"superior", "anterior", "left"}, {"superior", "left", "anterior"}},
      // From the patient's left: the face on the picture's left.
      {View::kLeftLateral, {"anterior", "left", "superior"}, {"superior", "left", "anterior"}},
      // From above, the face at the top: the patient's left on the left.
      {View::kSuperior, {"left", "anterior", "superior"}, {"anterior", "left", "superior"}},
      // From the left front and above.
      {View::kOblique, {"anterior", "superior", "left"}, {"superior", "left", "anterior"}},
  };
  for (const Expected& expected : cases) {
    SCOPED_TRACE(render::Row_Of(expected.view).name);
    const Picture picture = render::Render_Preview(parts, One_View(expected.view, 240));
    double sum[3][3] = {};  // per marker: x, y, count
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        const Pixel p = At(picture, x, y);
        const int c[3] = {p.r, p.g, p.b};
        for (int m = 0; m < 3; ++m) {
          if (c[m] > c[(m + 1) % 3] + 60 && c[m] > c[(m + 2) % 3] + 60) {
            sum[m][0] += x, sum[m][1] += y, sum[m][2] += 1;
          }
        }
      }
    }
    for (int axis = 0; axis < 2; ++axis) {
      const auto& order = axis == 0 ? expected.by_x : expected.by_y;
      for (int i = 0; i < 3; ++i) ASSERT_GT(sum[channel[order[i]]][2], 20) << order[i];
      for (int i = 0; i + 1 < 3; ++i) {
        const int a = channel[order[i]], b = channel[order[i + 1]];
        EXPECT_LT(sum[a][axis] / sum[a][2], sum[b][axis] / sum[b][2])
            << (axis == 0 ? "x: " : "y: ") << order[i] << " before " << order[i + 1];
      }
    }
  }
  orvex_free_mesh(&mesh);
}

TEST(Render, TheSameBytesOnOneThreadAndOnTwo) {
  // Enough triangles for several binning blocks, bands for several tasks.
  const Mesh sphere = Sphere(50, 6);
  ASSERT_GT(sphere.Triangle_Count(), 65536u);
  render::Preview_Options options;
  options.view_size = 256;
  options.caption = {"a caption", "of two lines"};
  std::vector<uint8_t> png[2];
  for (int threads : {1, 2}) {
    vtkSMPTools::LocalScope(vtkSMPTools::Config{threads}, [&] {
      std::string error;
      ASSERT_TRUE(render::Encode_Png(render::Render_Preview({Part_Of(sphere)}, options),
                                     &png[threads - 1], &error))
          << error;
    });
  }
  EXPECT_FALSE(png[0].empty());
  EXPECT_EQ(png[0], png[1]);
}

TEST(Render, ThePngHoldsThePixels) {
  const Mesh sphere = Sphere(10, 2);
  render::Preview_Options options;
  options.view_size = 64;
  options.views = {View::kOblique, View::kAnterior};
  options.caption = {"caption"};
  const Picture picture = render::Render_Preview({Part_Of(sphere)}, options);
  std::vector<uint8_t> png;
  std::string error;
  ASSERT_TRUE(render::Encode_Png(picture, &png, &error)) << error;
  vtkNew<vtkPNGReader> reader;
  reader->SetMemoryBuffer(png.data());
  reader->SetMemoryBufferLength(png.size());
  reader->Update();
  vtkImageData* image = reader->GetOutput();
  const int* dims = image->GetDimensions();
  ASSERT_EQ(dims[0], picture.width);
  ASSERT_EQ(dims[1], picture.height);
  ASSERT_EQ(image->GetNumberOfScalarComponents(), 3);
  // The toolkit's images run bottom up.
  const auto* pixels = static_cast<const uint8_t*>(image->GetScalarPointer());
  for (int y = 0; y < picture.height; ++y) {
    ASSERT_EQ(0, std::memcmp(pixels + 3 * size_t(picture.height - 1 - y) * picture.width,
                             &picture.rgb[3 * size_t(y) * picture.width], 3 * picture.width))
        << "row " << y;
  }
}

TEST(Render, ModelsWithNothingToShowAndBadOptionsAreRefused) {
  const Mesh sphere = Sphere(10, 1);
  Mesh flat;  // three points on a line
  flat.points = {0, 0, 0, 1, 1, 1, 2, 2, 2};
  flat.triangles = {0, 1, 2, 2, 1, 0};
  Mesh out_of_range = sphere;
  out_of_range.triangles[4] = static_cast<int32_t>(sphere.Vertex_Count());
  Mesh negative = sphere;
  negative.triangles[0] = -1;
  Mesh not_a_number = sphere;
  not_a_number.points[7] = std::nanf("");
  Mesh none;
  render::Preview_Options good;
  good.view_size = 32;
  render::Preview_Options tiny = good, huge = good, no_views = good;
  tiny.view_size = 8;
  huge.view_size = 5000;
  no_views.views.clear();
  const struct {
    const char* what;
    std::vector<Part> parts;
    render::Preview_Options options;
    bool empty;
    const char* message;
  } cases[] = {
      {"no parts", {}, good, true, "no triangles"},
      {"no triangles", {Part_Of(none)}, good, true, "no triangles"},
      {"on a line", {Part_Of(flat)}, good, true, "no area"},
      {"index too large", {Part_Of(out_of_range)}, good, false, "index out of range"},
      {"index negative", {Part_Of(negative)}, good, false, "index out of range"},
      {"not a number", {Part_Of(not_a_number)}, good, false, "not a finite number"},
      {"views too small", {Part_Of(sphere)}, tiny, false, "16..4096"},
      {"views too large", {Part_Of(sphere)}, huge, false, "16..4096"},
      {"no views", {Part_Of(sphere)}, no_views, false, "1 to 16 views"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      render::Render_Preview(c.parts, c.options);
      ADD_FAILURE() << "rendered";
    } catch (const render::Render_Error& error) {
      EXPECT_EQ(error.Empty(), c.empty);
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST(Render, ViewNames) {
  using V = std::vector<View>;
  EXPECT_EQ(render::Parse_Views(""), (V{View::kAnterior, View::kLeftLateral,
                                        View::kSuperior, View::kOblique}));
  EXPECT_EQ(render::Parse_Views("oblique,lateral,left"),
            (V{View::kOblique, View::kLeftLateral, View::kLeftLateral}));
  for (const char* bad : {"front", "anterior,", ",anterior", "Anterior"}) {
    EXPECT_THROW(render::Parse_Views(bad), render::Render_Error) << bad;
  }
}

}  // namespace
}  // namespace orvex
