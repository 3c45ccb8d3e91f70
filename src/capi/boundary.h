// What every function of the C interface does at its boundary: text into
// fixed fields and message buffers, and structs of the caller's size.
#ifndef ORVEX_CAPI_BOUNDARY_H
#define ORVEX_CAPI_BOUNDARY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "control/fixed_text.h"

namespace orvex::capi {

// Text into fixed fields (cut at a character boundary) and into message
// buffers (ending in an ellipsis when cut), as the pipeline fills them.
using orvex::Copy_Message;
using orvex::Copy_Text;

// The caller's struct of `size` bytes (its own header's version) laid over
// the defaults. Sizes the library does not know are refused: a field it
// cannot read may be one the caller relies on.
template <typename Struct>
bool Read_Versioned(const Struct* given, Struct* into) {
  if (given->size < sizeof(uint32_t) || given->size > sizeof(Struct)) {
    return false;
  }
  std::memcpy(into, given, given->size);
  into->size = sizeof(Struct);
  return true;
}

}  // namespace orvex::capi

#endif  // ORVEX_CAPI_BOUNDARY_H
