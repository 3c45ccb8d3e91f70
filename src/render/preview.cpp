/*
 * Draws a triangle model from several directions side by side into one RGB picture, with optional
 * edge labels and a caption band underneath. Render_Preview checks its options and the parts
 * first, because the rasteriser does no checking of its own. Then, for each view, a camera is
 * fitted to the model, the triangles are scanned into an oversampled grid, and the grid is
 * averaged into that view's square. Labels and separators go on after the averaging, which
 * overwrites the whole square. The view table supplies the directions and labels, and the parser
 * turns a comma-separated list into views for the options.
 */
#include "render/preview.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <vtkSMPTools.h>

#include "render/internal/bitmap_font.h"
#include "render/internal/rasteriser.h"

namespace orvex::render {
namespace {

using internal::Camera;
using internal::Packed;

// Used both to fill the picture and as the rasteriser's colour for samples no surface covers, so
// model edges blend into the same shade.
constexpr Colour kBackground = {{38, 42, 50}};
constexpr Colour kCaptionBand = {{26, 29, 35}};
constexpr Colour kCaptionText = {{228, 230, 234}};
constexpr Colour kLabelText = {{150, 160, 176}};
constexpr Colour kSeparator = {{70, 76, 88}};

// Samples per pixel along each axis (anti-aliasing by averaging them),
// fewer for large views so a view's grid stays within 3072 samples a side
// (75 MB of working memory).
int Samples_Per_Pixel(int view_size) {
  // The division rounds down: a view of 1024 gets 3 samples per pixel, one of 1200 gets 2 (a grid
  // of 2400 a side), and one of 1600 gets 1. The size must not be zero; Render_Preview checks its
  // range first.
  return std::clamp(3072 / view_size, 1, 3);
}

// There is no guard for a vector of length zero, which would come out as NaN.
std::array<double, 3> Normalised(std::array<double, 3> v) {
  const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (double& x : v) x /= length;
  return v;
}

// The order of the arguments matters: up x toward gives the camera's right, and swapping them
// would mirror the picture.
std::array<double, 3> Cross(const std::array<double, 3>& a,
                            const std::array<double, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}

// The three-quarter view: 45 degrees round from the front toward the
// patient's left, 25 degrees above.
View_Row Oblique_Row() {
  constexpr double kPi = 3.14159265358979323846;
  const double around = 45 * kPi / 180, above = 25 * kPi / 180;
  const std::array<double, 3> toward = {std::cos(above) * std::sin(around),
                                        -std::cos(above) * std::cos(around),
                                        std::sin(above)};
  // Leans the vertical back by the camera's elevation so that it is perpendicular to toward. Here
  // toward is about (0.641, -0.641, 0.423) and up about (-0.299, 0.299, 0.906), whose dot product
  // is zero. Frame relies on both being unit vectors at right angles, since it does not normalise
  // their cross product.
  const std::array<double, 3> up = {-std::sin(above) * toward[0] / std::cos(above),
                                    -std::sin(above) * toward[1] / std::cos(above),
                                    std::cos(above)};
  return {View::kOblique, "oblique", "oblique", toward, Normalised(up),
          {"", "", "", ""}};
}

// Refuses what the later steps could not handle, in an order that matters: arrays and totals
// first, then indices before any point is read through them. The parallel loops only set flags,
// and the errors are thrown after them on the calling thread.
void Check_Parts(const std::vector<Part>& parts) {
  std::size_t triangles = 0, vertices = 0;
  for (const Part& part : parts) {
    if ((part.triangle_count > 0 && part.triangles == nullptr) ||
        (part.vertex_count > 0 && part.points == nullptr)) {
      throw Render_Error("a part of the model has no arrays for its counts");
    }
    triangles += part.triangle_count;
    vertices += part.vertex_count;
  }
  if (triangles == 0) throw Render_Error("the model has no triangles to show", true);
  // The rasteriser numbers triangles and vertices in 32 bits.
  if (triangles >= (std::size_t{1} << 31) || vertices >= (std::size_t{1} << 31)) {
    throw Render_Error("the model has too many triangles to show");
  }
  std::atomic<bool> bad_index{false}, bad_point{false}, some_area{false};
  for (const Part& part : parts) {
    const auto n = static_cast<int64_t>(part.vertex_count);
    vtkSMPTools::For(int64_t{0}, static_cast<int64_t>(part.triangle_count),
                     int64_t{1} << 14, [&](int64_t first, int64_t last) {
      bool area = false;
      for (int64_t t = first; t < last; ++t) {
        const int32_t* c = part.triangles + 3 * t;
        // Indices count from the part's own first vertex, so they are tested against that part's
        // count, not the model's total.
        if (c[0] < 0 || c[0] >= n || c[1] < 0 || c[1] >= n || c[2] < 0 || c[2] >= n) {
          bad_index = true;
          // Ends this range of triangles only; other ranges may still run, and the flag makes the
          // whole check fail afterwards.
          return;
        }
        // One triangle with area is enough for the range, but the remaining ones still need their
        // indices checked.
        if (area) continue;
        const float* a = part.points + 3 * int64_t{c[0]};
        const float* b = part.points + 3 * int64_t{c[1]};
        const float* d = part.points + 3 * int64_t{c[2]};
        const double u[3] = {double{b[0]} - a[0], double{b[1]} - a[1], double{b[2]} - a[2]};
        const double v[3] = {double{d[0]} - a[0], double{d[1]} - a[1], double{d[2]} - a[2]};
        const double cross[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                 u[0] * v[1] - u[1] * v[0]};
        area = cross[0] != 0 || cross[1] != 0 || cross[2] != 0;
      }
      if (area) some_area = true;
    });
    // Runs over single coordinates, three per vertex, and includes vertices no triangle uses,
    // because Frame measures those as well.
    vtkSMPTools::For(int64_t{0}, 3 * n, int64_t{1} << 16, [&](int64_t first, int64_t last) {
      for (int64_t i = first; i < last; ++i) {
        if (!std::isfinite(part.points[i])) {
          bad_point = true;
          return;
        }
      }
    });
  }
  if (bad_index) throw Render_Error("the model has a triangle with a vertex index out of range");
  if (bad_point) throw Render_Error("the model has a point that is not a finite number");
  // NaN areas count as none; they come only with points already refused.
  if (!some_area) {
    throw Render_Error("the model has no area to show: every triangle lies on a line", true);
  }
}

// The camera that fills a grid of `side` samples with the model seen along
// `row`, within the margin.
Camera Frame(const std::vector<Part>& parts, const View_Row& row, int side) {
  Camera camera;
  const std::array<double, 3>& up = row.up;
  camera.up = up;
  camera.toward = row.toward;
  camera.right = Cross(up, row.toward);
  const double inf = std::numeric_limits<double>::infinity();
  double low[2] = {inf, inf}, high[2] = {-inf, -inf};
  constexpr int64_t kBlock = int64_t{1} << 16;
  for (const Part& part : parts) {
    // Minima and maxima are exact whatever the grouping: blocks of points
    // on any threads give the same frame.
    const auto n = static_cast<int64_t>(part.vertex_count);
    const int64_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<std::array<double, 4>> block_extent(static_cast<std::size_t>(blocks));
    vtkSMPTools::For(int64_t{0}, blocks, int64_t{1}, [&](int64_t first, int64_t last) {
      for (int64_t block = first; block < last; ++block) {
        // Starts with the bounds inside out, so the first point replaces all four. Each block
        // writes its own entry, so the threads need no lock.
        std::array<double, 4> e = {inf, -inf, inf, -inf};
        const float* p = part.points + 3 * block * kBlock;
        for (int64_t v = block * kBlock; v < std::min(n, (block + 1) * kBlock); ++v, p += 3) {
          const double x = camera.right[0] * p[0] + camera.right[1] * p[1] +
                           camera.right[2] * p[2];
          const double y = up[0] * p[0] + up[1] * p[1] + up[2] * p[2];
          e = {std::min(e[0], x), std::max(e[1], x), std::min(e[2], y), std::max(e[3], y)};
        }
        block_extent[static_cast<std::size_t>(block)] = e;
      }
    });
    for (const std::array<double, 4>& e : block_extent) {
      low[0] = std::min(low[0], e[0]);
      high[0] = std::max(high[0], e[1]);
      low[1] = std::min(low[1], e[2]);
      high[1] = std::max(high[1], e[3]);
    }
  }
  const double extent = std::max(high[0] - low[0], high[1] - low[1]);
  // Points near the float's limits on both sides span more than a double.
  if (!std::isfinite(extent) || !std::isfinite(low[0] + high[0]) ||
      !std::isfinite(low[1] + high[1])) {
    throw Render_Error("the model spans more than can be shown");
  }
  camera.centre = {(low[0] + high[0]) / 2, (low[1] + high[1]) / 2};
  // A model of one point: any scale shows it as a dot.
  camera.scale = extent > 0 ? side * (1 - 2 * kFrameMargin) / extent : 1.0;
  return camera;
}

// The rectangle is clipped to the picture, and one of zero height, such as the band without a
// caption, draws nothing.
void Fill(Picture& picture, int x0, int y0, int width, int height, const Colour& c) {
  for (int y = std::max(0, y0); y < std::min(picture.height, y0 + height); ++y) {
    for (int x = std::max(0, x0); x < std::min(picture.width, x0 + width); ++x) {
      uint8_t* pixel = &picture.rgb[3 * (static_cast<std::size_t>(y) * picture.width + x)];
      std::copy(c.begin(), c.end(), pixel);
    }
  }
}

// The view's samples averaged into its square of the picture.
void Resolve(const std::vector<Packed>& samples, int per_pixel, int size,
             int left, Picture& picture) {
  const int side = size * per_pixel;
  const unsigned count = static_cast<unsigned>(per_pixel * per_pixel);
  // Tasks split the output rows, and each pixel is written from its own block of samples, so no
  // two threads touch the same bytes.
  vtkSMPTools::For(0, size, 16, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      for (int x = 0; x < size; ++x) {
        unsigned sum[3] = {0, 0, 0};
        for (int sy = 0; sy < per_pixel; ++sy) {
          const Packed* s = &samples[static_cast<std::size_t>(y * per_pixel + sy) * side +
                                     static_cast<std::size_t>(x) * per_pixel];
          for (int sx = 0; sx < per_pixel; ++sx) {
            sum[0] += (s[sx] >> 16) & 0xFF;
            sum[1] += (s[sx] >> 8) & 0xFF;
            sum[2] += s[sx] & 0xFF;
          }
        }
        uint8_t* pixel =
            &picture.rgb[3 * (static_cast<std::size_t>(y) * picture.width + left + x)];
        for (int k = 0; k < 3; ++k) {
          // Adding half the count rounds to nearest: four samples of 38, 38, 201 and 201 sum to
          // 478, and (478 + 2) / 4 gives 120.
          pixel[k] = static_cast<uint8_t>((sum[k] + count / 2) / count);
        }
      }
    }
  });
}

// The row's edges are in the order left, right, top, bottom. An empty entry leaves that edge
// without a letter, as in the oblique view.
void Label_View(Picture& picture, const View_Row& row, int left, int size, int scale) {
  using internal::Draw_Text;
  using internal::Text_Width;
  // Too small a view for text beside the model: none.
  if (size < 64) return;
  const int pad = 4 * scale;
  const int glyph = internal::kGlyphHeight * scale;
  const std::string edge[4] = {row.edges[0], row.edges[1], row.edges[2], row.edges[3]};
  const int top_letter = (size - Text_Width(edge[2], scale)) / 2;
  Draw_Text(picture, left + pad, (size - glyph) / 2, edge[0], scale, kLabelText);
  Draw_Text(picture, left + size - pad - Text_Width(edge[1], scale) + scale,
            (size - glyph) / 2, edge[1], scale, kLabelText);
  Draw_Text(picture, left + (size - Text_Width(edge[3], scale)) / 2,
            size - pad - glyph, edge[3], scale, kLabelText);
  // The title shares the top with the top edge's letter: where both do
  // not fit, the letter goes (the title names the view, and so its top).
  const int title_end = pad + Text_Width(row.title, scale);
  // Asks for a gap of two character cells between title and letter, which is 24 pixels at scale 2.
  if (title_end + 2 * internal::kCellWidth * scale <= top_letter || edge[2].empty()) {
    Draw_Text(picture, left + top_letter, pad, edge[2], scale, kLabelText);
  }
  Draw_Text(picture, left + pad, pad, row.title, scale, kLabelText);
}

// `line` cut to `columns` characters, marked where cut.
std::string Fitted(const std::string& line, std::size_t columns) {
  if (line.size() <= columns) return line;
  if (columns <= 3) return line.substr(0, columns);
  return line.substr(0, columns - 3) + "...";
}

}  // namespace

// Built once on first use and kept, so references to its rows stay valid. In each row toward and
// up must be perpendicular unit vectors, and the edge letters must agree with up x toward: for the
// anterior view that is +x, the patient's left, hence "L" on the right.
const std::vector<View_Row>& Views() {
  static const std::vector<View_Row> rows = {
      {View::kAnterior, "anterior", "anterior", {{0, -1, 0}}, {{0, 0, 1}},
       {"R", "L", "S", "I"}},
      {View::kLeftLateral, "lateral", "left lateral", {{1, 0, 0}}, {{0, 0, 1}},
       {"A", "P", "S", "I"}},
      {View::kSuperior, "superior", "superior", {{0, 0, 1}}, {{0, -1, 0}},
       {"L", "R", "A", "P"}},
      Oblique_Row(),
  };
  return rows;
}

const View_Row& Row_Of(View view) {
  for (const View_Row& row : Views()) {
    if (row.view == view) return row;
  }
  // A view without a row falls back to the first one, the anterior.
  return Views().front();
}

// Names must match exactly, without spaces or capitals. Order and repeats are kept, so a view
// named twice is drawn twice. An empty list gives the default views.
std::vector<View> Parse_Views(const std::string& list) {
  static const struct {
    const char* name;
    View view;
  } kNames[] = {{"anterior", View::kAnterior}, {"lateral", View::kLeftLateral},
                {"left", View::kLeftLateral},   {"superior", View::kSuperior},
                {"oblique", View::kOblique}};
  std::vector<View> views;
  std::size_t at = 0;
  // Letting the position equal the length makes a trailing comma an error: "anterior," leaves an
  // empty name at position 9, which is refused. After the last name the position is one past the
  // length, and the loop ends.
  while (at <= list.size() && !list.empty()) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string name = list.substr(at, comma - at);
    bool known = false;
    for (const auto& row : kNames) {
      if (name == row.name) {
        views.push_back(row.view);
        known = true;
      }
    }
    if (!known) {
      throw Render_Error("no view '" + name +
                         "'; the views are anterior, lateral, superior, oblique");
    }
    at = comma + 1;
  }
  if (views.empty()) views = Preview_Options().views;
  return views;
}

Picture Render_Preview(const std::vector<Part>& parts,
                       const Preview_Options& options) {
  if (options.view_size < kMinViewSize || options.view_size > kMaxViewSize) {
    throw Render_Error("the view size must lie in " + std::to_string(kMinViewSize) +
                       ".." + std::to_string(kMaxViewSize) + " pixels, not " +
                       std::to_string(options.view_size));
  }
  if (options.views.empty() || options.views.size() > 16) {
    throw Render_Error("a picture shows 1 to 16 views");
  }
  Check_Parts(parts);
  const int size = options.view_size;
  const int scale = std::max(1, size / 256);
  const int line_height = internal::kCellHeight * scale;
  // Each line takes one cell height, plus 3 * scale of space above and below. Three lines under
  // views of 512 (scale 2) need 3 * 18 + 12 = 66 pixels, for a picture 578 high.
  const int band = options.caption.empty()
                       ? 0
                       : static_cast<int>(options.caption.size()) * line_height + 6 * scale;
  Picture picture;
  picture.width = size * static_cast<int>(options.views.size());
  picture.height = size + band;
  picture.rgb.resize(3 * static_cast<std::size_t>(picture.width) * picture.height);
  Fill(picture, 0, 0, picture.width, size, kBackground);
  Fill(picture, 0, size, picture.width, band, kCaptionBand);

  const int per_pixel = Samples_Per_Pixel(size);
  const int side = size * per_pixel;
  // One buffer serves all the views; Rasterise refills it with the background each time, so
  // nothing carries over.
  std::vector<Packed> samples;
  for (std::size_t i = 0; i < options.views.size(); ++i) {
    const View_Row& row = Row_Of(options.views[i]);
    const Camera camera = Frame(parts, row, side);
    internal::Rasterise(parts, camera, side, side, internal::Pack(kBackground), samples);
    const int left = static_cast<int>(i) * size;
    Resolve(samples, per_pixel, size, left, picture);
    if (options.labels) Label_View(picture, row, left, size, scale);
    if (i > 0) Fill(picture, left, 0, scale, size, kSeparator);
  }
  // Leaves 4 * scale free on either side: a picture 2048 wide at scale 2 holds (2048 - 16) / 12 =
  // 169 characters.
  const std::size_t columns = static_cast<std::size_t>(
      std::max(1, (picture.width - 8 * scale) / (internal::kCellWidth * scale)));
  for (std::size_t l = 0; l < options.caption.size(); ++l) {
    internal::Draw_Text(picture, 4 * scale,
                        size + 3 * scale + static_cast<int>(l) * line_height,
                        Fitted(options.caption[l], columns), scale, kCaptionText);
  }
  return picture;
}

}  // namespace orvex::render
