#include "intake/series_list.h"

namespace orvex {

Series_Files Files_To_Load(const std::vector<Folder_Entry>& scan,
                           const Series_Summary* chosen) {
  // Copies of a slice are one slice: loaded twice they would stretch the
  // model.
  std::vector<bool> copy(scan.size(), false);
  const std::vector<std::size_t> none;
  const std::vector<std::size_t>& members = chosen != nullptr ? chosen->members() : none;
  if (chosen != nullptr) {
    for (std::size_t c : chosen->sorted.set_aside) copy[c] = true;
  }
  Series_Files files;
  for (std::size_t i = 0, m = 0; i < scan.size(); ++i) {
    if (scan[i].kind != Entry_Kind::kSlice || copy[i]) continue;
    if (m < members.size() && members[m] == i) {
      files.paths.push_back(scan[i].path);
      ++m;
    } else {
      files.others.push_back(i);
    }
  }
  return files;
}

}  // namespace orvex
