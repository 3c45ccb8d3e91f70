#include "intake/folder_scan.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <set>
#include <utility>

#include <vtkDirectory.h>
#include <vtkOutputWindow.h>
#include <vtkSMPTools.h>
#include <vtkSmartPointer.h>

#include "platform/platform.h"

namespace orvex {
namespace {

std::vector<std::string> Sorted_Listing(const std::string& folder) {
  auto directory = vtkSmartPointer<vtkDirectory>::New();
  directory->Open(folder.c_str());
  std::vector<std::string> names;
  const vtkIdType count = directory->GetNumberOfFiles();
  names.reserve(static_cast<size_t>(count));
  for (vtkIdType i = 0; i < count; ++i) names.emplace_back(directory->GetFile(i));
  std::sort(names.begin(), names.end());
  return names;
}

constexpr int kMaxDepth = 16;

// Appends `entries` (a folder's scan) and then, folder by folder, the
// entries below each of its subfolders not entered before.
void Walk(std::vector<Folder_Entry> entries, int depth,
          std::set<std::pair<uint64_t, uint64_t>>& entered,
          std::vector<Folder_Entry>& tree) {
  std::vector<std::string> below;
  for (const Folder_Entry& entry : entries) {
    platform::File_Id id;
    if (entry.kind == Entry_Kind::kFolder && depth < kMaxDepth &&
        platform::Folder_Id_Of(entry.path, &id) &&
        entered.emplace(id.device, id.inode).second) {
      below.push_back(entry.path);
    }
  }
  tree.insert(tree.end(), std::make_move_iterator(entries.begin()),
              std::make_move_iterator(entries.end()));
  for (const std::string& subfolder : below) {
    Walk(Scan_Folder(subfolder), depth + 1, entered, tree);
  }
}

}  // namespace

std::vector<Folder_Entry> Scan_Folder(const std::string& folder) {
  const std::vector<std::string> names = Sorted_Listing(folder);
  std::vector<Folder_Entry> scan(names.size());
  // Messages, when shown, go through the one output window; made here so
  // that no two threads make it.
  if (vtkObject::GetGlobalWarningDisplay()) vtkOutputWindow::GetInstance();
  // Each entry is looked at on its own, on all cores (a compressed file's
  // structure check reads it whole); the scan keeps the listing's order.
  vtkSMPTools::For(0, static_cast<vtkIdType>(names.size()), 1,
                   [&](vtkIdType begin, vtkIdType end) {
    for (vtkIdType i = begin; i < end; ++i) {
      const std::string& name = names[static_cast<std::size_t>(i)];
      Folder_Entry& entry = scan[static_cast<std::size_t>(i)];
      entry.path = folder + "/" + name;
      if (name.empty() || name[0] == '.') {
        entry.kind = Entry_Kind::kHidden;
      } else if (platform::Is_Folder(entry.path)) {
        // Asked of the full path as it stands: vtkDirectory would resolve a
        // relative path against the folder it listed, a second time.
        entry.kind = Entry_Kind::kFolder;
      } else {
        // The reader's own CanReadFile crashes on some headers (see
        // Check_Header); this is the same test, done safely.
        entry.header = Check_Header(platform::Reader_Path(entry.path));
        entry.kind = entry.header.Readable_Slice() ? Entry_Kind::kSlice
                                                   : Entry_Kind::kOther;
      }
    }
  });
  return scan;
}

const Header_Check* Probed_Header(const std::vector<Folder_Entry>& scan) {
  if (scan.size() <= kProbePosition) return nullptr;
  const Folder_Entry& entry = scan[kProbePosition];
  return entry.kind == Entry_Kind::kHidden ? nullptr : &entry.header;
}

std::vector<std::size_t> Series_Members(const std::vector<Folder_Entry>& scan,
                                        const std::string& uid) {
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < scan.size(); ++i) {
    if (scan[i].kind == Entry_Kind::kSlice && scan[i].header.series_uid == uid) {
      members.push_back(i);
    }
  }
  return members;
}

std::vector<Folder_Entry> Scan_Tree(const std::string& folder,
                                    std::vector<Folder_Entry> top) {
  std::set<std::pair<uint64_t, uint64_t>> entered;
  platform::File_Id id;
  if (platform::Folder_Id_Of(folder, &id)) entered.emplace(id.device, id.inode);
  std::vector<Folder_Entry> tree;
  Walk(std::move(top), 0, entered, tree);
  return tree;
}

bool Walks_Subfolders(const std::vector<Folder_Entry>& scan) {
  const auto dicomdir = [](const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string upper(name.size(), ' ');
    std::transform(name.begin(), name.end(), upper.begin(), [](unsigned char c) {
      return static_cast<char>(std::toupper(c));
    });
    return upper == "DICOMDIR";
  };
  bool slices = false, subfolders = false;
  for (const Folder_Entry& entry : scan) {
    if (entry.kind != Entry_Kind::kFolder && dicomdir(entry.path)) return true;
    slices = slices || entry.kind == Entry_Kind::kSlice;
    subfolders = subfolders || entry.kind == Entry_Kind::kFolder;
  }
  return !slices && subfolders;
}

std::vector<Folder_Entry> Scan_For_Series(const std::string& folder,
                                          bool* walked) {
  std::vector<Folder_Entry> scan = Scan_Folder(folder);
  *walked = Walks_Subfolders(scan);
  if (*walked) scan = Scan_Tree(folder, std::move(scan));
  return scan;
}

bool Damaged_File_May_Belong(const std::vector<Folder_Entry>& scan,
                             const std::vector<std::size_t>& members) {
  if (members.empty()) return false;
  const Header_Check& series = scan[members.front()].header;
  return std::any_of(scan.begin(), scan.end(), [&](const Folder_Entry& entry) {
    return entry.kind == Entry_Kind::kOther && entry.header.Damaged() &&
           Damaged_File_Stops_Series(entry.header, series);
  });
}

}  // namespace orvex
