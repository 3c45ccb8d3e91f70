// The package thumbnail of a 3MF file: the picture slicers and file
// browsers show for it.
#ifndef ORVEX_FORMATS_THREE_MF_THUMBNAIL_H
#define ORVEX_FORMATS_THREE_MF_THUMBNAIL_H

#include <Model/COM/NMR_DLLInterfaces.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// Attaches `png` to `model` as its package thumbnail: the part
// /Metadata/thumbnail.png, named by the package's relationship of type
// http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail,
// where 3MF readers and slicers look for it. False, with `error` set, when
// lib3mf fails.
bool Attach_Thumbnail(NMR::PLib3MFModel* model, const std::vector<uint8_t>& png,
                      std::string* error);

}  // namespace orvex

#endif  // ORVEX_FORMATS_THREE_MF_THUMBNAIL_H
