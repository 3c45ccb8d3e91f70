// Pictures of a model for a person: the mesh shaded from standard
// anatomical views, side by side, with the views named and a caption. No
// display and no graphics device: a z-buffer of the library's own, whose
// pixels are the same on every run and any number of threads.
#ifndef ORVEX_RENDER_PREVIEW_H
#define ORVEX_RENDER_PREVIEW_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex::render {

// sRGB, 0-255.
using Colour = std::array<uint8_t, 3>;

// A model without colours of its own is drawn in this one.
inline constexpr Colour kBone = {{227, 218, 201}};

// One piece of a model, in its colour: a structure of a segmentation, an
// object of a 3MF, or the whole model. The arrays stay the caller's and must
// outlive the call.
struct Part {
  const float* points = nullptr;  // x, y, z per vertex, mm
  std::size_t vertex_count = 0;
  const int32_t* triangles = nullptr;  // 3 vertex indices each,
  std::size_t triangle_count = 0;      // counter-clockwise seen from outside
  Colour colour = kBone;
  // The caller knows that every back face is hidden (a closed 2-manifold
  // with outward normals): the renderer may skip them unseen.
  bool closed = false;
};

enum class View { kAnterior, kLeftLateral, kSuperior, kOblique };

// A view in the patient frame (LPS: x toward the patient's left, y
// posterior, z superior), whose axes the models of both frames keep (the
// centred frame is the patient frame moved).
struct View_Row {
  View view;
  const char* name;   // as options name it
  const char* title;  // as the picture labels it
  // Unit vectors: from the model toward the viewer, and the picture's up.
  std::array<double, 3> toward, up;
  // The patient's directions at the picture's left, right, top and bottom
  // edges ("R", "L", "S", "I", "A", "P"; empty where the edge is oblique).
  const char* edges[4];
};

// The views in their standard order: anterior (the patient's left on the
// picture's right, as radiologists show it), left lateral, superior (from
// above, the face at the top), and a three-quarter view from the left front
// and above.
const std::vector<View_Row>& Views();
const View_Row& Row_Of(View view);

// The views a comma-separated list names ("anterior,lateral"; "left" and
// "lateral" both name the left lateral view); every view for an empty list.
// Throws Render_Error for a name it does not know, listing the names.
std::vector<View> Parse_Views(const std::string& list);

// Each view is a square of `view_size` pixels with the model framed to fill
// it (orthographic: the projection of every point lies within the margin).
inline constexpr int kDefaultViewSize = 512;
inline constexpr int kMinViewSize = 16;
inline constexpr int kMaxViewSize = 4096;
inline constexpr double kFrameMargin = 0.05;  // of the view's side, per edge

struct Preview_Options {
  std::vector<View> views = {View::kAnterior, View::kLeftLateral,
                             View::kSuperior, View::kOblique};
  int view_size = kDefaultViewSize;
  // Names the views and their edges' directions on the picture.
  bool labels = true;
  // Lines of text in a band under the views (ASCII; others show as '?').
  std::vector<std::string> caption;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows from the top
};

// A model that cannot be shown, or options out of their bounds: one line
// for a person. `empty` for a model with nothing to show (no triangles, or
// none with an area); else the model or the options are not valid.
class Render_Error : public std::runtime_error {
 public:
  explicit Render_Error(const std::string& message, bool empty = false)
      : std::runtime_error(message), empty_(empty) {}
  bool Empty() const { return empty_; }

 private:
  bool empty_;
};

// The views of `parts` side by side, left to right in the order asked, the
// caption under them. Throws Render_Error for no triangles, a model with no
// area (every triangle on a line or a point), a point that is not a finite
// number, an index out of range, or options out of bounds.
Picture Render_Preview(const std::vector<Part>& parts,
                       const Preview_Options& options);

}  // namespace orvex::render

#endif  // ORVEX_RENDER_PREVIEW_H
