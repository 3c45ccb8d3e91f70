// What every function of the C interface does at its boundary: text into
// fixed fields and message buffers, and structs of the caller's size.
#ifndef ORVEX_CAPI_BOUNDARY_H
#define ORVEX_CAPI_BOUNDARY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "control/fixed_text.h"
#include "orvex/convert.h"

namespace orvex::capi {

// Text into fixed fields (cut at a character boundary) and into message
// buffers (ending in an ellipsis when cut), as the pipeline fills them.
using orvex::Copy_Message;
using orvex::Copy_Text;

// What a failed call reports, however it failed.
struct Failure {
  orvex_status status;
  std::string message;
};

// The failure of an exception no call's own handler took; call it only from
// inside a catch block (it rethrows the exception being handled).
inline Failure Current_Failure() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return {ORVEX_ERROR_MEMORY, "out of memory"};
  } catch (const std::exception& error) {
    return {ORVEX_ERROR_INTERNAL, std::string("internal error: ") + error.what()};
  } catch (...) {
    return {ORVEX_ERROR_INTERNAL, "internal error"};
  }
}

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
