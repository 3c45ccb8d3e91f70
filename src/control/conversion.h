// A conversion: the pipeline behind the C interface's orvex_convert and
// orvex_surface, the same read, extraction and placement as the Orvex call,
// then the mesh stages and a model file of the format asked for.
#ifndef ORVEX_CONTROL_CONVERSION_H
#define ORVEX_CONTROL_CONVERSION_H

#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "orvex/convert.h"

namespace orvex {

// A conversion that cannot go on: the status the caller gets and one line
// for a person.
struct Conversion_Error {
  orvex_status status;
  std::string message;
};

// Runs the stages for `folder` with `options` (every field set) and fills
// `report` (every field but its structures). With `output`, writes the model
// file there; without, leaves the model in `*model`. `folder` may name a
// segmentation file instead: its structures' figures go to `*structures`
// (and without `output` the model is all of their surfaces). Throws
// Conversion_Error, and lets std::bad_alloc and other exceptions through to
// the interface, which turns them into statuses.
void Run_Conversion(const std::string& folder, const std::string* output,
                    const orvex_convert_options& options, orvex_report& report,
                    Mesh* model, std::vector<orvex_structure>* structures);

}  // namespace orvex

#endif  // ORVEX_CONTROL_CONVERSION_H
