// The pictures a conversion makes of its model: the preview a caller asks
// for (a PNG of the views with a caption), and the thumbnail a 3MF carries.
#ifndef ORVEX_CONTROL_PREVIEW_STAGE_H
#define ORVEX_CONTROL_PREVIEW_STAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "intake/intake.h"
#include "mesh/mesh.h"
#include "orvex/convert.h"
#include "render/png.h"
#include "render/preview.h"

namespace orvex {

// Throws Conversion_Error (argument) when the preview options cannot be
// met: a view name it does not know, a size out of bounds, a file not named
// .png. (Where it goes is checked with the other outputs of the call.)
void Check_Preview_Options(const orvex_convert_options& options);

// How the caption names a series: its number and description, and its UID.
std::string Series_Title(const Slice_Fields& first, const std::string& uid);

// The caption: the series (or the file), what was extracted (`structures`
// of a label map, when it was one), and the model's figures.
std::vector<std::string> Preview_Caption(const std::string& series_title,
                                         const orvex_report& report,
                                         std::size_t structures = 0);

// A mesh as the pictures take it, in `colour`; `closed` when the measures
// found it a closed 2-manifold of positive volume, whose back faces are
// then never seen.
render::Part Picture_Part(const Mesh& mesh, bool closed,
                          const render::Colour& colour = render::kBone);

// The preview's PNG bytes for `parts` as `options` ask (preview_views,
// preview_size). Throws Conversion_Error (empty) when the model cannot be
// shown and (output) when the picture cannot be encoded.
std::vector<uint8_t> Preview_Png(const std::vector<render::Part>& parts,
                                 const orvex_convert_options& options,
                                 const std::vector<std::string>& caption);

// The preview `options` ask for (none when options.preview is unset), made
// before the model is written, under a temporary name beside its place;
// its time goes to report.preview_seconds. Put_Preview then puts it in
// place once the model is written: either both files appear or neither.
// Both throw Conversion_Error.
void Make_Preview(const std::vector<render::Part>& parts, const orvex_convert_options& options,
                  const std::vector<std::string>& caption, orvex_report& report,
                  render::Pending_File& file);
void Put_Preview(const orvex_convert_options& options, bool model_written,
                 render::Pending_File& file);

// The thumbnail of a model about to be written as 3MF; empty when the
// model has nothing to show (every triangle on a line), which a 3MF may
// then go without.
std::vector<uint8_t> Model_Thumbnail(const std::vector<render::Part>& parts);

}  // namespace orvex

#endif  // ORVEX_CONTROL_PREVIEW_STAGE_H
