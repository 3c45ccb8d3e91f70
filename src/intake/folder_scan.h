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

// The listing position of the entry whose header decides whether the
// automatic iso-value uses the compression table. The tables were tuned with
// this choice, so it is kept as it is: one entry, at this position.
inline constexpr std::size_t kProbePosition = 5;

// The header at the probed position of a folder's own listing (see
// Scan_Folder); null when the listing is shorter or the entry is hidden.
const Header_Check* Probed_Header(const std::vector<Folder_Entry>& scan);

// The slices of the series in `scan` whose Series Instance UID is `uid`, as
// indexes into `scan`, in its order (copies of a slice included: see
// Summarize_Series for the slices a conversion reads).
std::vector<std::size_t> Series_Members(const std::vector<Folder_Entry>& scan,
                                        const std::string& uid);

// The entries of `folder` and of the folders below it: each folder's entries
// as Scan_Folder gives them, followed by those of its subfolders, in byte
// order of their names. `top` is Scan_Folder(folder). Hidden folders and
// links to folders are not entered, nor any folder twice; the walk goes at
// most 16 levels down.
std::vector<Folder_Entry> Scan_Tree(const std::string& folder,
                                    std::vector<Folder_Entry> top);

// Whether a folder's series are looked for below it: when it holds a
// DICOMDIR (the root of a CD or an export, in any letter case), or no slice
// of its own but subfolders. `scan` is the folder's own (Scan_Folder).
bool Walks_Subfolders(const std::vector<Folder_Entry>& scan);

// The entries a listing or a conversion of `folder` looks at: its own, or,
// when it walks its subfolders (`*walked` then true), the whole tree's.
std::vector<Folder_Entry> Scan_For_Series(const std::string& folder,
                                          bool* walked);

// True when a damaged DICOM file in `scan` may be a slice of the series made
// of `members`: the series is then not whole and is never modelled.
bool Damaged_File_May_Belong(const std::vector<Folder_Entry>& scan,
                             const std::vector<std::size_t>& members);

}  // namespace orvex

#endif  // ORVEX_INTAKE_FOLDER_SCAN_H
