/*
 * Decides whether files may be written where a call wants them. Check_Output_Places looks at the
 * folders and at the outputs against each other; the other two checks compare outputs that already
 * exist with the input's files, by file identity and not by spelling. Refuse_Writing_Over_Input
 * takes a finished scan and throws, while Output_Over_Input lists the folder itself and returns an
 * index.
 */
#include "control/output_check.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "control/conversion.h"
#include "intake/intake.h"
#include "platform/platform.h"

namespace orvex {
namespace {

[[noreturn]] void Refuse(std::string message) {
  throw Conversion_Error{ORVEX_ERROR_ARGUMENT, std::move(message)};
}

// A kOther entry counts only when its header is damaged; the rest of that kind may be replaced.
bool Dicom_File(const Folder_Entry& entry) {
  return entry.kind == Entry_Kind::kSlice ||
         (entry.kind == Entry_Kind::kOther && entry.header.Damaged());
}

// The outputs that exist, with their identities: only an existing file can
// be a file of the input.
struct Existing_Output {
  // Position in the caller's list, kept because missing outputs are left out: if only the second
  // of two exists, the single entry holds 1.
  std::size_t index;
  platform::File_Id id;
};

std::vector<Existing_Output> Existing(const std::vector<Output_File>& outputs) {
  std::vector<Existing_Output> existing;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    platform::File_Id id;
    if (platform::File_Id_Of(outputs[i].path, &id)) existing.push_back({i, id});
  }
  return existing;
}

}  // namespace

std::string Folder_Of(const std::string& path) {
  // "model.stl" gives ".", "/model.stl" gives "/" and "out/model.stl" gives "out".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void Check_Output_Places(const std::vector<Output_File>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string& output = outputs[i].path;
    const std::string folder = Folder_Of(output);
    if (!platform::Is_Folder(folder)) {
      Refuse("the output folder " + folder + " does not exist");
    }
    if (platform::Is_Folder(output)) {
      Refuse(output + " is a folder, not a file name");
    }
    // Creating a file in a folder takes search permission as well as write permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      Refuse("cannot write in the output folder " + folder + ": " +
             std::strerror(errno));
    }
    // Looking only at earlier outputs compares each pair once and never an output with itself.
    for (std::size_t j = 0; j < i; ++j) {
      if (platform::Same_File(outputs[j].path, output)) {
        Refuse(std::string(outputs[i].role) + " " + output + " is the same file as " +
               outputs[j].role + " " + outputs[j].path +
               ": give each output a file of its own");
      }
    }
  }
}

void Refuse_Writing_Over_Input(const std::vector<Folder_Entry>& scan,
                               const std::vector<Output_File>& outputs) {
  const std::vector<Existing_Output> existing = Existing(outputs);
  if (existing.empty()) return;
  for (const Folder_Entry& entry : scan) {
    platform::File_Id id;
    // An entry whose identity cannot be had is passed over, not refused.
    if (!Dicom_File(entry) || !platform::File_Id_Of(entry.path, &id)) continue;
    for (const Existing_Output& output : existing) {
      if (output.id == id) {
        const Output_File& file = outputs[output.index];
        Refuse(std::string(file.role) + " " + file.path + " is the input file " +
               entry.path + ": write it outside the series");
      }
    }
  }
}

int Output_Over_Input(const std::string& folder,
                      const std::vector<Output_File>& outputs) {
  const std::vector<Existing_Output> existing = Existing(outputs);
  if (existing.empty()) return -1;
  DIR* directory = ::opendir(folder.c_str());
  // A folder that cannot be opened gives the same answer as no clash, so the caller carries on.
  if (directory == nullptr) return -1;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory)) {
    // Hidden names are passed over by the read stage.
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  int found = -1;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    platform::File_Id id;
    if (!platform::File_Id_Of(path, &id)) continue;
    for (const Existing_Output& output : existing) {
      // A header is read only if a match would lower the index: once found is 1, only output 0 can
      // still change it. The result thus doesn't depend on the order readdir gives.
      if (output.id == id && (found < 0 || static_cast<int>(output.index) < found)) {
        const Header_Check header = Check_Header(platform::Reader_Path(path));
        if (header.Readable_Slice() || header.Damaged()) {
          found = static_cast<int>(output.index);
        }
      }
    }
  }
  return found;
}

}  // namespace orvex
