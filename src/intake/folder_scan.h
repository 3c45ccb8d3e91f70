// The folder scan of the read stage: what each entry of a slice folder is,
// and which of its files make up one series. Nothing here prints; the read
// stage and the series listing report from its result in their own ways.
#ifndef ORVEX_INTAKE_FOLDER_SCAN_H
#define ORVEX_INTAKE_FOLDER_SCAN_H

#include <cstddef>
#include <string>
#include <vector>

#include "intake/intake.h"

namespace orvex {

enum class Entry_Kind {
  kHidden,  // a name beginning with a dot: passed over without a notice
  kFolder,  // a subfolder: not entered
  kSlice,   // a readable slice
  kOther,   // any other file, DICOM or not
};

struct Folder_Entry {
  std::string path;  // the folder, "/", the name, byte for byte
  Entry_Kind kind = Entry_Kind::kOther;
  Header_Check header;  // empty for hidden names and folders
};

// Every entry of `folder` in byte order of names (which fixes the probed
// position and the order of the file list; the raw order of a Linux listing
// differs between machines), hidden names included, since they count for
// the probe's position. A folder that cannot be listed gives no entries.
std::vector<Folder_Entry> Scan_Folder(const std::string& folder);

// The slices of the series in `scan` whose Series Instance UID is `uid`, as
// indexes into `scan`, in its order (copies of a slice included: see
// Summarize_Series for the slices a conversion reads).
std::vector<std::size_t> Series_Members(const std::vector<Folder_Entry>& scan,
                                        const std::string& uid);

// True when a damaged DICOM file in `scan` may be a slice of the series made
// of `members`: the series is then not whole and is never modelled.
bool Damaged_File_May_Belong(const std::vector<Folder_Entry>& scan,
                             const std::vector<std::size_t>& members);

}  // namespace orvex

#endif  // ORVEX_INTAKE_FOLDER_SCAN_H
