// A 3MF package of several named, coloured objects, written straight to the
// file: lib3mf builds the whole model in memory and then its XML, which for
// a segmentation of 100 structures (14 million triangles) took 13 s and most
// of the conversion's peak memory; this writer formats the XML on all
// threads and streams it, deflated on all threads, into the package as it
// goes.
#ifndef ORVEX_FORMATS_THREE_MF_PACKAGE_H
#define ORVEX_FORMATS_THREE_MF_PACKAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "formats/three_mf.h"

namespace orvex {

// Writes `parts` to `path` as a 3MF package (unit millimetre; one base
// material group with a material per part; one mesh object per part with
// that material, named as the part; every object a build item), the model
// deflated (level 1, in pieces compressed at once, joined into one stream).
// Floats are written in their shortest exact form. With `thumbnail_png`
// (PNG bytes, not empty), the package thumbnail: Metadata/thumbnail.png,
// named by the package's relationship of the thumbnail type.
// False, with `error` set, when the file cannot be written or would pass
// the 4 GiB that a package without its 64-bit extension holds.
bool Write_3mf_Package(const std::vector<Model_Part>& parts, const std::string& path,
                       std::string* error,
                       const std::vector<uint8_t>* thumbnail_png = nullptr);

}  // namespace orvex

#endif  // ORVEX_FORMATS_THREE_MF_PACKAGE_H
