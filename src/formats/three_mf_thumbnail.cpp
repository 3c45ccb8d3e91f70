/*
 * Puts PNG bytes into a model's package thumbnail attachment with two lib3mf calls, the second
 * made only when the first succeeds, so one result code covers both.
 */
#include "formats/three_mf_thumbnail.h"

namespace orvex {

bool Attach_Thumbnail(NMR::PLib3MFModel* model, const std::vector<uint8_t>& png,
                      std::string* error) {
  NMR::PLib3MFModelAttachment* attachment = nullptr;
  LIB3MFRESULT result =
      NMR::lib3mf_model_getpackagethumbnailattachment(model, true, &attachment);
  if (result == LIB3MF_OK) {
    // lib3mf copies the bytes; its signature takes them as writable.
    result = NMR::lib3mf_attachment_readfrombuffer(
        attachment, const_cast<BYTE*>(png.data()), png.size());
  }
  // Released after a failed copy too; the null test covers a failed first call.
  if (attachment != nullptr) NMR::lib3mf_release(attachment);
  if (result != LIB3MF_OK) {
    *error = "3MF thumbnail failed";
    return false;
  }
  return true;
}

}  // namespace orvex
