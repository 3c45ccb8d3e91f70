/*
 * Converts a DICOM series, a CT volume file or a segmentation file into a surface mesh, written to
 * a file or handed back in memory, and fills a report on the way. Run_Conversion drives the stages
 * in order: read, extract, place, clean, measure, preview, write; a label map branches off to
 * Convert_Structures after the read. Choose_Target records the target in the report, where later
 * steps look it up. Failures are thrown through Fail from any depth, so the report may be partly
 * filled by then. Large buffers are dropped between stages, which makes the order of those steps
 * matter.
 */
#include "control/conversion.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <iomanip>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <utility>
#include <vector>

#include <vtkDICOMReader.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "control/fixed_text.h"
#include "control/option_check.h"
#include "control/output_check.h"
#include "control/preview_stage.h"
#include "control/stage_progress.h"
#include "control/surface_modeler.h"
#include "formats/model_file.h"
#include "intake/folder_scan.h"
#include "intake/intake.h"
#include "intake/series_list.h"
#include "intake/series_reader.h"
#include "labels/label_surfaces.h"
#include "labels/nifti_file.h"
#include "labels/palette.h"
#include "labels/segmentation_readers.h"
#include "labels/structure_models.h"
#include "mesh/clean.h"
#include "mesh/intersections.h"
#include "mesh/measure.h"
#include "mesh/nearest_triangle.h"
#include "mesh/move.h"
#include "mesh/poly_data.h"
#include "platform/platform.h"
#include "platform/stage_table.h"
#include "render/png.h"
#include "print/print.h"
#include "surface/iso_surface.h"
#include "surface/handedness.h"
#include "surface/iso_value.h"
#include "surface/model_frame.h"
#include "surface/patient_geometry.h"
#include "surface/presets.h"

namespace orvex {
namespace {

// Being noreturn, it may end a switch case or a function that returns a value with no break or
// return after it, as several callers below do.
[[noreturn]] void Fail(orvex_status status, std::string message) {
  throw Conversion_Error{status, std::move(message)};
}

std::string Number(double value) { return Number_Text(value); }

// A volume as the tool prints volumes (see Volume_As_Printed), in the C
// locale whatever the host set.
std::string Volume_Text(double volume_mm3) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(1) << volume_mm3;
  return text.str();
}

const char* const kEveryVoxelInside =
    "every voxel lies inside: the model is the scanned volume's box";

// Notes for the report's fixed field, "; " between them; cut short, they
// end in an ellipsis.
void Put_Notes(char* to, std::size_t size, const std::vector<std::string>& notes) {
  std::string text;
  for (const std::string& note : notes) text += (text.empty() ? "" : "; ") + note;
  Copy_Message(to, size, text);
}

// The series `wanted` names (see Named_Series), or the default one.
const Series_Summary& Chosen_Series(const std::vector<Series_Summary>& list,
                                    const std::string& wanted,
                                    const std::string& folder) {
  // The reference returned points into list, which must outlive it.
  if (wanted.empty()) {
    if (const Series_Summary* series = Default_Series(list)) return *series;
    Fail(ORVEX_ERROR_INPUT, "no readable DICOM series in " + folder);
  }
  std::string error;
  const Series_Summary* series = Named_Series(list, wanted, folder, &error);
  if (series == nullptr) Fail(ORVEX_ERROR_ARGUMENT, error);
  return *series;
}

// What the read stage hands on. A null reader marks a volume file: Placed then uses the affine,
// and the steps that need a reader are skipped or were refused in Intensities_Of.
struct Loaded_Series {
  std::string title;  // for a preview's caption
  std::vector<Folder_Entry> scan;  // every folder's entries, one after another
  // Whether the first folder's entry at the probed listing position carries
  // Derivation Description, as the Orvex call probes its one folder.
  bool probed = false;
  // What the report's notes say of the read: copies set aside.
  std::vector<std::string> notes;
  vtkSmartPointer<vtkDICOMReader> reader;
  // For a series this shares its voxel array with the reader's output, so the memory is freed only
  // when both let go of it.
  vtkSmartPointer<vtkImageData> image;
  // A volume file's image (no reader) lies on its index grid, placed in
  // patient coordinates by this affine.
  std::array<std::array<double, 4>, 4> index_to_patient{};
};

// `folder`, then each further folder not named before (however spelled).
std::vector<std::string> Folders_To_Read(const std::string& folder,
                                         const orvex_convert_options& options) {
  std::vector<std::string> folders{folder};
  for (std::size_t i = 0; i < options.more_folder_count; ++i) {
    const std::string more = options.more_folders[i];
    // Compared with every folder kept so far, so A, B, A is read as A, B and no slice enters the
    // scan twice through a repeated folder.
    if (std::none_of(folders.begin(), folders.end(), [&](const std::string& earlier) {
          return platform::Same_File(earlier, more);
        })) {
      folders.push_back(more);
    }
  }
  return folders;
}

// A series gathered from several folders must come from one study: one UID
// in two studies is a copy gone wrong, whose slices would interleave.
void Check_One_Study(const std::vector<Folder_Entry>& scan,
                     const std::vector<std::size_t>& members,
                     const std::string& uid) {
  // The second of each pair points into scan, which must stay unchanged while the list is in use.
  // Only the first member found in a folder speaks for that folder.
  std::vector<std::pair<std::string, const std::string*>> studies;  // per folder
  for (std::size_t m : members) {
    const std::string folder = Folder_Of(scan[m].path);
    if (std::none_of(studies.begin(), studies.end(),
                     [&](const auto& seen) { return seen.first == folder; })) {
      studies.emplace_back(folder, &scan[m].header.fields.study_uid);
    }
  }
  for (const auto& [folder, study] : studies) {
    // Each folder is held against the first one. A missing study UID beside a present one counts
    // as a difference, two missing ones do not.
    if (*study == *studies.front().second) continue;
    const auto named = [](const std::string& text) {
      return text.empty() ? std::string("(no study UID)") : "study " + text;
    };
    Fail(ORVEX_ERROR_INPUT,
         "series " + uid + " lies in different studies: " +
             named(*studies.front().second) + " in " + studies.front().first +
             ", " + named(*study) + " in " + folder + "; no model written");
  }
}

// Scans the folders, picks one series and loads it. What can be told from the headers alone is
// refused before the costly load: a missing folder, an output that would overwrite input, mixed
// studies, a series that is no volume. Damage and too few slices are judged after it.
Loaded_Series Read_Series(const std::string& folder,
                          const orvex_convert_options& options,
                          const std::vector<Output_File>& outputs,
                          Stages& stages, orvex_report& report) {
  const std::vector<std::string> folders = Folders_To_Read(folder, options);
  // Every folder is checked before the first is scanned, so a wrong last name fails at once.
  for (const std::string& each : folders) {
    if (!platform::Is_Folder(each)) {
      Fail(ORVEX_ERROR_INPUT, "no folder " + each);
    }
  }
  Loaded_Series loaded;
  loaded.scan = Scan_Folder(folder);
  // Probed before subfolders or further folders are added, since those change the listing. Only
  // the flag is kept, because the pointer leads into the scan that is replaced below.
  const Header_Check* probed = Probed_Header(loaded.scan);
  loaded.probed = probed != nullptr && probed->has_derivation;
  // A folder read with the folders below it: its subfolders are read, not
  // skipped.
  bool walked = Walks_Subfolders(loaded.scan);
  if (walked) loaded.scan = Scan_Tree(folder, std::move(loaded.scan));
  for (std::size_t f = 1; f < folders.size(); ++f) {
    bool below = false;
    std::vector<Folder_Entry> more = Scan_For_Series(folders[f], &below);
    // One flag serves all folders: once any was read with its subfolders, no folder entry gets a
    // skip notice.
    walked = walked || below;
    loaded.scan.insert(loaded.scan.end(), std::make_move_iterator(more.begin()),
                       std::make_move_iterator(more.end()));
  }
  // Needs the complete scan, so that an output lying in any of the folders is caught.
  Refuse_Writing_Over_Input(loaded.scan, outputs);
  const std::string wanted = options.series != nullptr ? options.series : "";
  const std::vector<Series_Summary> list = Summarize_Series(loaded.scan);
  // From here on, chosen, uid and members refer into list, and members are indices into
  // loaded.scan; neither container may be changed until the function ends.
  const Series_Summary& chosen = Chosen_Series(list, wanted, folder);
  const std::string& uid = chosen.uid;
  const std::vector<std::size_t>& members = chosen.members();
  loaded.title = Series_Title(loaded.scan[members.front()].header.fields, uid);
  Check_One_Study(loaded.scan, members, uid);
  if (!chosen.not_volume.empty()) {
    Fail(ORVEX_ERROR_NOT_VOLUME, "series " + chosen.selector + " is " +
                                     chosen.Notes() + "; no model written");
  }
  // Files that are not slices get a notice each; the slices of other series
  // one for each series; copies of a slice one for all.
  const std::vector<std::string> files = Files_To_Load(loaded.scan, &chosen).paths;
  for (const Folder_Entry& entry : loaded.scan) {
    if (entry.kind != Entry_Kind::kHidden && entry.kind != Entry_Kind::kSlice &&
        !(walked && entry.kind == Entry_Kind::kFolder)) {
      stages.Log("Skipping file " + entry.path);
    }
  }
  for (const Series_Summary& other : list) {
    // Compared by address, which works because chosen is itself an element of list.
    if (&other == &chosen) continue;
    stages.Log("Skipping series " +
               (other.has_number ? std::to_string(other.number) + " " : "") +
               (other.uid.empty() ? "(no UID)" : other.selector) + " (" +
               std::to_string(other.slices) + " slices)");
  }
  if (const std::size_t copies = chosen.sorted.set_aside.size()) {
    stages.Log(Set_Aside_Line(copies) +
               " (files holding the image of another at its position)");
    loaded.notes.push_back(Set_Aside_Note(copies));
  }

  {
    // A variable of the derived type is needed for Set_Count_Voxels; loaded.reader keeps the same
    // object under its base type.
    auto reader = vtkSmartPointer<SeriesReader>::New();
    // Only an automatic iso-value is chosen from the voxels' statistics.
    reader->Set_Count_Voxels(options.extract == ORVEX_EXTRACT_AUTO);
    loaded.reader = reader;
  }
  {
    // The relay lives in a block of its own, so it is gone once the load ends.
    Progress_Relay relay(loaded.reader, stages);
    Load_Series(loaded.reader, files);
  }
  // Asked before the reader's error code, so that a load the caller cancelled is not reported as a
  // damaged series.
  stages.Check_Cancel();
  // The load may succeed and the series still be refused: a damaged file in the scan that may
  // belong to it could be a slice now absent from the volume.
  if (loaded.reader->GetErrorCode() != 0 ||
      Damaged_File_May_Belong(loaded.scan, members)) {
    Fail(ORVEX_ERROR_SERIES,
         "series " + uid + " could not be read whole (a slice is damaged or "
         "cut short): no model written");
  }
  // A scout or a summary image is one slice: a plane, not a volume.
  const int* dimensions = loaded.reader->GetOutput()->GetDimensions();
  // The third dimension is the slice count: 512 x 512 x 1 is refused, 512 x 512 x 2 goes on.
  if (dimensions[2] < 2) {
    Fail(ORVEX_ERROR_EMPTY, "series " + uid + " has " +
                                std::to_string(dimensions[2]) +
                                " slice: a model needs two or more");
  }
  // The stages after the load share the reader's voxels.
  loaded.image = vtkSmartPointer<vtkImageData>::New();
  loaded.image->ShallowCopy(loaded.reader->GetOutput());
  Copy_Text(report.series_uid, sizeof report.series_uid, uid);
  report.slices = loaded.image->GetDimensions()[2];
  return loaded;
}

// What to extract, into the report and the extraction filter.
void Choose_Target(const orvex_convert_options& options,
                   const Loaded_Series& loaded, orvex_report& report,
                   IsoSurface& surface) {
  // Stays null for the three targets that return from inside the switch; only the two preset cases
  // reach the code below it.
  const Preset* preset = nullptr;
  switch (options.extract) {
    case ORVEX_EXTRACT_DEFAULT:
      preset = &Default_Preset();
      break;
    case ORVEX_EXTRACT_PRESET:
      // The name must be one that Find_Preset knows, since the result is dereferenced after the
      // switch.
      preset = Find_Preset(options.preset != nullptr ? options.preset : "");
      break;
    case ORVEX_EXTRACT_RANGE:
      report.extract = ORVEX_EXTRACT_RANGE;
      report.range[0] = options.range[0];
      report.range[1] = options.range[1];
      surface.SetRange(options.range[0], options.range[1]);
      return;
    case ORVEX_EXTRACT_ISO:
      report.extract = ORVEX_EXTRACT_ISO;
      report.iso = options.iso;
      surface.SetValue(options.iso);
      return;
    case ORVEX_EXTRACT_AUTO: {
      // As the Orvex call decides: its tables, its statistics, its probe.
      const Intensity_Statistics s = Statistics_Of(loaded.reader->GetOutputPort());
      // The extremes are cut to whole numbers, so a maximum of 1500.7 is looked up as 1500, while
      // mean and deviation keep their fractions.
      const IsoRow& row =
          Select_Iso_Row(Truncate_To_Int32(s.minimum), Truncate_To_Int32(s.maximum),
                         s.mean, s.deviation, loaded.probed ? 1 : 0);
      // Reported as a plain iso-value, so Inside and Target_Text treat it like one the caller
      // gave; the row's label tells that it was chosen from the tables.
      report.extract = ORVEX_EXTRACT_ISO;
      report.iso = row.iso_value;
      Copy_Text(report.table_row, sizeof report.table_row, row.label);
      surface.SetValue(row.iso_value);
      return;
    }
  }
  // The default target is reported as a preset as well, under the name of the default one.
  report.extract = ORVEX_EXTRACT_PRESET;
  report.range[0] = preset->lower;
  report.range[1] = preset->upper;
  Copy_Text(report.preset, sizeof report.preset, preset->name);
  surface.SetRange(preset->lower, preset->upper);
}

// Whether a voxel value is inside the surface the report names (a voxel at
// the value or at an end of the range counts as inside).
bool Inside(const orvex_report& report, double value) {
  // An iso-value has no upper end: with 300, a voxel of 3000 is inside. A range of 200 to 700
  // leaves the same voxel out.
  if (report.extract == ORVEX_EXTRACT_ISO) return value >= report.iso;
  return report.range[0] <= value && value <= report.range[1];
}

// Whether every voxel of `image` is inside. The corners and the centre
// settle it nearly always (the air around a body); only when all of them
// are inside does a pass over every voxel decide.
bool Every_Voxel_Inside(const orvex_report& report, vtkImageData* image) {
  const int* e = image->GetExtent();
  // The bits of corner pick the low or high end of x, y and z: 5 is binary 101, hence high x, low
  // y, high z. The ninth pass, 8, takes the middle of each axis.
  for (int corner = 0; corner < 9; ++corner) {
    const int at[3] = {corner == 8 ? (e[0] + e[1]) / 2 : e[corner & 1],
                       corner == 8 ? (e[2] + e[3]) / 2 : e[2 + (corner >> 1 & 1)],
                       corner == 8 ? (e[4] + e[5]) / 2 : e[4 + (corner >> 2 & 1)]};
    if (!Inside(report, image->GetScalarComponentAsDouble(at[0], at[1], at[2], 0))) {
      return false;
    }
  }
  // The two extremes decide for all voxels, because the inside is a single interval: whatever lies
  // between two values inside it is inside too.
  double range[2];
  image->GetScalarRange(range);
  return Inside(report, range[0]) && Inside(report, range[1]);
}

std::string Target_Text(const orvex_report& report) {
  if (report.extract == ORVEX_EXTRACT_ISO) return Number(report.iso) + " HU";
  return Number(report.range[0]) + ".." + Number(report.range[1]) + " HU";
}

// The surface of `extracted` in the frame asked for.
vtkSmartPointer<vtkPolyData> Placed(const Loaded_Series& loaded,
                                    vtkPolyData* extracted, int frame) {
  // A volume file. The frame is not looked at here, because Intensities_Of has already refused the
  // centred one.
  if (loaded.reader == nullptr) {
    const auto& m = loaded.index_to_patient;
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToFloat();
    points->SetNumberOfPoints(extracted->GetNumberOfPoints());
    for (vtkIdType i = 0; i < extracted->GetNumberOfPoints(); ++i) {
      double p[3], q[3];
      extracted->GetPoint(i, p);
      // The first three columns turn and scale the grid point, the fourth shifts it: with spacing
      // 0.5 along x and an origin of -100, grid x 10 lands at -95.
      for (int r = 0; r < 3; ++r) q[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
      points->SetPoint(i, q);
    }
    auto surface = vtkSmartPointer<vtkPolyData>::New();
    // The triangles are shared and only the points replaced, so the caller's surface stays on the
    // grid. Prepare and Mirrors count on this, as they place surfaces that are still needed there.
    surface->ShallowCopy(extracted);
    surface->SetPoints(points);
    return surface;
  }
  if (frame == ORVEX_FRAME_CENTRED) {
    const Centred_Model model =
        Centre_And_Turn(*loaded.reader, loaded.image, extracted);
    return model.Surface();
  }
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  surface->ShallowCopy(extracted);
  Place_In_Patient_Frame(*loaded.reader, surface);
  return surface;
}

// Whether the placement in `frame` mirrors the grid (see Placement_Mirrors).
bool Mirrors(const Loaded_Series& loaded, int frame) {
  // The test runs through Placed itself, so its answer always belongs to the placement the model
  // will get.
  return Placement_Mirrors(*loaded.image, [&](vtkPolyData* points) {
    return Placed(loaded, points, frame);
  });
}

// The clean-up's options, as the mesh path and the structures' path take
// them.
template <typename Options>
Options Clean_Options_Of(const orvex_convert_options& options) {
  Options clean;
  // Any other value of keep leaves the flag off.
  clean.keep_largest = options.keep == ORVEX_KEEP_LARGEST;
  clean.min_volume_mm3 = options.min_volume_mm3;
  clean.smooth = options.smooth;
  clean.decimate = options.decimate;
  clean.max_error_mm = options.max_error_mm;
  return clean;
}

std::string Pairs_Text(int64_t pairs) {
  return std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs") + " of triangles";
}

// A volume file of CT intensities, for the threshold path.
Loaded_Series Intensities_Of(const std::string& path, const Input_Volume& input,
                             const orvex_convert_options& options, orvex_report& report) {
  // Null and empty text both count as not given.
  const auto given = [](const char* text) { return text != nullptr && *text != '\0'; };
  if (given(options.structures) || given(options.label_table) || options.split != 0) {
    Fail(ORVEX_ERROR_ARGUMENT,
         path + " holds CT intensities (" +
             (input.distinct_values > kMaxLabelValues ? "more than " + std::to_string(kMaxLabelValues)
                                                      : std::to_string(input.distinct_values)) +
             " distinct values), not labels: give --iso, --range or --preset, without "
             "structures, a label table or --split");
  }
  // The automatic choice reads its statistics from the DICOM reader, which a volume file does not
  // have.
  if (options.extract == ORVEX_EXTRACT_AUTO) {
    Fail(ORVEX_ERROR_ARGUMENT, "the automatic iso-value is chosen from a DICOM series; for " +
                                   path + " give --iso, --range or --preset");
  }
  // Placed would use the affine whatever the frame, so a centred request is refused here instead
  // of being answered in another frame.
  if (options.frame == ORVEX_FRAME_CENTRED) {
    Fail(ORVEX_ERROR_ARGUMENT, "the centred frame is that of DICOM series; " + path +
                                   " is modelled in the patient frame");
  }
  // Reader and title stay empty on purpose: the first sends Placed down its affine path, the
  // second makes the preview's caption name the file.
  Loaded_Series loaded;
  loaded.image = input.image;
  loaded.index_to_patient = input.label_volume.to_patient;
  report.slices = input.label_volume.dims[2];
  return loaded;
}

// The structures `wanted` names (names or values, comma-separated; all when
// empty), as flags by structure.
std::vector<char> Wanted_Structures(const Label_Volume& volume, const char* wanted,
                                    const std::string& path) {
  const size_t count = volume.structures.size();
  // The flags start as all ones when nothing is named and as all zeros otherwise;
  // Convert_Structures counts the ones.
  std::vector<char> flags(count, wanted == nullptr || *wanted == '\0');
  if (wanted == nullptr || *wanted == '\0') return flags;
  std::stringstream list(wanted);
  for (std::string item; std::getline(list, item, ',');) {
    const size_t first = item.find_first_not_of(' ');
    // Blank items are passed over, so "1,,2" and "1, 2 " both name the structures 1 and 2. Only
    // spaces are trimmed, not tabs.
    if (first == std::string::npos) continue;
    item = item.substr(first, item.find_last_not_of(' ') - first + 1);
    bool found = false;
    for (size_t s = 0; s < count; ++s) {
      const Structure& st = volume.structures[s];
      // The search does not stop at the first match: structures that share a name are all chosen,
      // and so is one whose name happens to equal another's value.
      if (st.name == item || std::to_string(st.value) == item) flags[s] = found = true;
    }
    // One unknown item fails the whole conversion, even when the others were found, and the
    // message lists what may be named.
    if (!found) {
      std::string held;
      for (const Structure& st : volume.structures) {
        held += (held.empty() ? "" : ", ") + std::to_string(st.value) + " " + st.name;
      }
      Fail(ORVEX_ERROR_ARGUMENT, "no structure '" + item + "' in " + path + "; it holds " +
                                     (held.empty() ? "none" : held));
    }
  }
  return flags;
}

// A structure's name as a file name: ASCII letters, digits and `. _ + -`
// (any other run of bytes one `-`), no leading or trailing `.` or `-`, no
// repeated dots, at most 64 bytes; its value's name when nothing is left.
std::string Safe_File_Name(const Structure& structure) {
  std::string name;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (unsigned char c : structure.name) {
    const bool safe = std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
    // The test against 0x80 keeps the name ASCII even where the host's locale calls higher bytes
    // letters. "Left lung (upper)" becomes "Left-lung-upper-" here, and trimming takes the last
    // dash.
    if (!(c < 0x80 && safe)) {
      if (name.empty() || name.back() != '-') name += '-';
    } else if (!(c == '.' && !name.empty() && name.back() == '.')) {
      name += char(c);
    }
  }
  const auto trim = [](std::string& text) {
    const size_t first = text.find_first_not_of(".-");
    text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(".-") - first + 1);
  };
  trim(name);
  name = name.substr(0, 64);
  // Trimmed again, since the cut at 64 bytes may have left a dot or dash at the end.
  trim(name);
  return name.empty() ? "label-" + std::to_string(structure.value) : name;
}

// A segmentation: one model per structure.
void Convert_Structures(const std::string& path, Input_Volume& input, const std::string* output,
                        const Format_Row* format, const orvex_convert_options& options,
                        Stages& stages, orvex_report& report,
                        std::vector<orvex_structure>* listed, Mesh* model) {
  Label_Volume& volume = input.label_volume;
  // Only the default target fits a label map, as any other names a threshold.
  if (options.extract != ORVEX_EXTRACT_DEFAULT) {
    Fail(ORVEX_ERROR_ARGUMENT,
         path + " is a label map (" + std::to_string(volume.structures.size()) +
             " structures), not CT intensities: convert it without --iso, --range, --preset "
             "or --auto (--structures chooses structures)");
  }
  if (options.frame == ORVEX_FRAME_CENTRED) {
    Fail(ORVEX_ERROR_ARGUMENT, "a label map is modelled in the patient frame, where it lines "
                               "up with its CT series: convert " + path + " without --frame centred");
  }
  const std::vector<char> wanted = Wanted_Structures(volume, options.structures, path);
  // Works as a count because the flags are exactly 0 or 1.
  const auto chosen = static_cast<size_t>(std::count(wanted.begin(), wanted.end(), 1));
  if (chosen == 0) Fail(ORVEX_ERROR_EMPTY, path + " holds no structure: no model written");
  // Where the models go.
  std::string folder;
  if (output != nullptr && options.split != 0) {
    // The output is a folder here, so there is no extension to tell the format by: STL unless the
    // caller names another.
    format = options.format == ORVEX_FORMAT_BY_EXTENSION ? &Format_Row_Of(Model_Format::kStl)
                                                         : &Format_Of_Code(options.format);
    folder = *output;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!platform::Is_Folder(folder) && !platform::Make_Folder(folder)) {
      Fail(ORVEX_ERROR_ARGUMENT, "cannot make the output folder " + folder +
                                     " (its parent must exist)");
    }
    report.format = Format_Code(format->format);
    report.ascii = format->format == Model_Format::kStl && options.ascii != 0;
  } else if (output != nullptr && format->format != Model_Format::k3mf && chosen > 1) {
    // Several structures fit into one file only as 3MF; every other format would need a file for
    // each.
    Fail(ORVEX_ERROR_ARGUMENT,
         *output + " holds one model, and " + std::to_string(chosen) +
             " structures were chosen: write a .3mf file (one named, coloured object each), "
             "use --split (one file each), or choose one with --structures");
  }
  report.extract = ORVEX_EXTRACT_LABELS;
  report.slices = volume.dims[2];

  stages.Begin(step::kExtract);
  Label_Surfaces surfaces = Extract_Label_Surfaces(volume, wanted);
  // The clear alone would keep the vector's memory, so it is shrunk as well before the mesh stages
  // begin. After this only the dimensions, the affine and the structures' entries of the volume
  // may be used.
  volume.layers.clear();
  volume.layers.shrink_to_fit();
  stages.End();
  // Begun and ended with nothing between, so the place stage shows up here as it does for a
  // threshold model.
  stages.Begin(step::kPlace);  // traced in place
  stages.End();

  Structure_Options structure_options = Clean_Options_Of<Structure_Options>(options);
  // The format is null when the meshes go back in memory, and then nothing is asked to move. One
  // move is returned for all structures, which is what the report's translation holds.
  structure_options.to_positive_octant = format != nullptr && format->format == Model_Format::k3mf;
  const auto started = std::chrono::steady_clock::now();
  std::array<double, 3> move{};
  std::vector<Structure_Model> models = Make_Structure_Models(
      surfaces, wanted, structure_options,
      [&stages](double fraction) {
        // The single fraction is spread over the stages from islands to measure, and the answer
        // goes back to Make_Structure_Models.
        return stages.Across(step::kIslands, step::kMeasure, fraction);
      },
      &move);
  std::copy(move.begin(), move.end(), report.translation_mm);
  // Must come before the models are looked at, since a cancelled run need not have finished them.
  stages.Check_Cancel();
  surfaces = Label_Surfaces();
  // The structures' clean-up is timed as one piece and booked under the smoothing stage, where the
  // threshold path has a time for each stage.
  report.seconds[step::kSmooth] +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  stages.Begin(step::kMeasure);
  // What is left, and the bound on the error.
  std::vector<Structure_Model> kept;
  for (Structure_Model& m : models) {
    const Structure& st = volume.structures[size_t(m.structure)];
    // A structure with nothing left is dropped with a log line; only when all are dropped does the
    // conversion fail.
    if (m.mesh.Triangle_Count() == 0) {
      stages.Log("Structure " + st.name + ": no solid remains under the islands options; "
                 "left out");
      continue;
    }
    // A bound of zero means no bound. With 0.5 allowed, one structure moved by 0.7 stops the whole
    // conversion, however well the others keep to it.
    if (options.max_error_mm > 0 && m.max_error_mm > options.max_error_mm) {
      Fail(ORVEX_ERROR_BOUND, "smoothing and decimation move " + st.name + " up to " +
                                  Number(m.max_error_mm) +
                                  " mm, more than the " + Number(options.max_error_mm) +
                                  " mm allowed; no model written");
    }
    // From here on kept sets the order: listed, parts and pictured are filled from it in step, and
    // the code below uses one index for all of them.
    kept.push_back(std::move(m));
  }
  if (kept.empty()) {
    Fail(ORVEX_ERROR_EMPTY, "nothing of the structures remains under the islands options; "
                            "no model written");
  }
  // The volume of one voxel is the determinant of the affine's 3 x 3 part: 0.5 x 0.5 x 2 mm
  // spacing gives 0.5 mm3. The absolute value is needed because a mirrored grid has a negative
  // determinant.
  const double voxel = std::abs(
      volume.to_patient[0][0] * (volume.to_patient[1][1] * volume.to_patient[2][2] -
                                 volume.to_patient[1][2] * volume.to_patient[2][1]) -
      volume.to_patient[0][1] * (volume.to_patient[1][0] * volume.to_patient[2][2] -
                                 volume.to_patient[1][2] * volume.to_patient[2][0]) +
      volume.to_patient[0][2] * (volume.to_patient[1][0] * volume.to_patient[2][1] -
                                 volume.to_patient[1][1] * volume.to_patient[2][0]));
  // Starting values for the loop: closed holds until one structure is open, and the infinite
  // bounds give way to the first structure's.
  report.closed = 1;
  for (int a = 0; a < 3; ++a) {
    report.bounds_mm[2 * a] = std::numeric_limits<double>::infinity();
    report.bounds_mm[2 * a + 1] = -std::numeric_limits<double>::infinity();
  }
  double volume_before = 0, error_weight = 0;
  std::vector<std::string> notes;
  // Filled whatever the output is, so listed must not be null; model is needed only when there is
  // no output.
  listed->clear();
  for (const Structure_Model& m : kept) {
    const Structure& st = volume.structures[size_t(m.structure)];
    const Mesh_Measures& me = m.measures;
    report.triangles += me.triangles;
    report.vertices += me.vertices;
    report.components += me.components;
    report.boundary_edges += me.boundary_edges;
    report.nonmanifold_edges += me.nonmanifold_edges;
    report.closed = report.closed && me.closed;
    report.volume_mm3 += me.volume_mm3;
    report.area_mm2 += me.area_mm2;
    for (int a = 0; a < 3; ++a) {
      report.bounds_mm[2 * a] = std::min(report.bounds_mm[2 * a], me.bounds[2 * a]);
      report.bounds_mm[2 * a + 1] = std::max(report.bounds_mm[2 * a + 1], me.bounds[2 * a + 1]);
    }
    report.triangles_before += m.triangles_before;
    report.components_removed += m.components_removed;
    report.self_intersections += m.self_intersections;
    // Undoes the percentage to get the volume before the clean-up: 99 mm3 after a change of -1
    // percent was 100. The sum gives the change over all structures after the loop.
    volume_before += me.volume_mm3 / (1 + m.volume_change_percent / 100);
    report.max_error_mm = std::max(report.max_error_mm, m.max_error_mm);
    // Weighted by triangles, so 100 triangles with a mean of 0.1 and 300 with 0.3 give 0.25 after
    // the division below.
    report.mean_error_mm += m.mean_error_mm * double(me.triangles);
    error_weight += double(me.triangles);
    // Only the first structure that has a reason is named.
    if (!me.reason.empty() && notes.empty()) notes.push_back(st.name + ": " + me.reason);
    // Zeroed, so its file name stays empty unless the split branch fills it in.
    orvex_structure out{};
    Copy_Text(out.name, sizeof out.name, st.name);
    out.value = st.value;
    // The same call colours the parts further down, so the list and the written model agree.
    const std::array<uint8_t, 3> color = Display_Color(st, size_t(m.structure));
    std::copy(color.begin(), color.end(), out.color);
    out.voxels = st.voxels;
    // The labelled voxels' own volume, 1000 voxels of 0.5 mm3 making 500, to set beside the mesh's
    // volume.
    out.voxel_volume_mm3 = double(st.voxels) * voxel;
    out.triangles = me.triangles;
    out.volume_mm3 = me.volume_mm3;
    out.closed = me.closed ? 1 : 0;
    out.components = me.components;
    std::copy(me.bounds.begin(), me.bounds.end(), out.bounds_mm);
    out.max_error_mm = m.max_error_mm;
    listed->push_back(out);
  }
  if (error_weight > 0) report.mean_error_mm /= error_weight;
  if (volume_before != 0) report.volume_change_percent = 100 * (report.volume_mm3 / volume_before - 1);
  const int64_t pairs = report.self_intersections;
  if (pairs > 0) notes.push_back(Pairs_Text(pairs) + " passing through each other");
  Put_Notes(report.notes, sizeof report.notes, notes);
  stages.End();
  // Refused only after the report, its notes and the list are filled, and before the preview or
  // any model file is made.
  if (pairs > 0 && options.allow_self_intersections == 0) {
    Fail(ORVEX_ERROR_SELF_INTERSECTING,
         "the structures would pass through themselves at " + Pairs_Text(pairs) +
             " (in the surfaces as traced); allow self-intersections to write "
             "them anyway; no model written");
  }

  std::vector<Model_Part> parts;
  std::vector<render::Part> pictured;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Structure& st = volume.structures[size_t(kept[i].structure)];
    // The part holds the address of a mesh inside kept, which therefore must not grow or be moved
    // from until the writing is done.
    parts.push_back({&kept[i].mesh, st.name, Display_Color(st, size_t(kept[i].structure))});
    const Mesh_Measures& me = kept[i].measures;
    pictured.push_back(Picture_Part(kept[i].mesh, me.closed && me.volume_mm3 > 0,
                                    parts.back().color));
  }
  // Prepared before the model is written but handed to Put_Preview only afterwards, so a failed
  // model write never gets that far.
  render::Pending_File preview;
  Make_Preview(pictured, options,
               Preview_Caption("File " + path.substr(path.rfind('/') + 1), report,
                               parts.size()),
               report, preview);
  stages.Begin(step::kWrite);
  std::string error;
  if (output == nullptr) {
    for (const Structure_Model& m : kept) {
      // Counted before the points are appended. If the first structure has 8 vertices, vertex 0 of
      // the second becomes 8 in the joined mesh.
      const auto base = static_cast<int32_t>(model->Vertex_Count());
      model->points.insert(model->points.end(), m.mesh.points.begin(), m.mesh.points.end());
      for (int32_t v : m.mesh.triangles) model->triangles.push_back(base + v);
    }
  } else if (options.split != 0) {
    std::vector<std::string> written;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Structure& st = volume.structures[size_t(kept[i].structure)];
      std::string name = Safe_File_Name(st);
      // Two structures of one name (or of names alike once made safe)
      // each keep a file: the later ones carry their value.
      for (const std::string& w : written) {
        // Two structures named "rib" with the values 3 and 4 become "rib" and "rib-4", each with
        // the format's extension.
        if (w == folder + "/" + name + format->extension) name += "-" + std::to_string(st.value);
      }
      const std::string file = folder + "/" + name + format->extension;
      // Only 3MF files carry a thumbnail, and each shows its own structure alone.
      const std::vector<uint8_t> thumbnail = format->format == Model_Format::k3mf
                                                 ? Model_Thumbnail({pictured[i]})
                                                 : std::vector<uint8_t>();
      if (!Write_Model_File(parts[i], format->format, report.ascii != 0, file, &error,
                            &thumbnail)) {
        // The files finished before the failure are removed, so a split conversion leaves no
        // partial set; an OBJ has a material file beside it that goes too. The folder stays.
        for (const std::string& w : written) {
          std::remove(w.c_str());
          if (format->format == Model_Format::kObj) std::remove(Material_Path(w).c_str());
        }
        Fail(ORVEX_ERROR_OUTPUT, error + "; no model written");
      }
      written.push_back(file);
      Copy_Text((*listed)[i].file, sizeof (*listed)[i].file, file);
    }
  } else if (format->format == Model_Format::k3mf) {
    const std::vector<uint8_t> thumbnail = Model_Thumbnail(pictured);
    if (!Write_3mf_Parts(parts, *output, &error, &thumbnail)) {
      Fail(ORVEX_ERROR_OUTPUT, error + "; no model written");
    }
  } else if (!Write_Model_File(parts.front(), format->format, report.ascii != 0, *output, &error)) {
    Fail(ORVEX_ERROR_OUTPUT, error + "; no model written");
  }
  Put_Preview(options, output != nullptr, preview);
  // The model is already in place, so a cancel arriving now comes too late to be honoured.
  stages.End(/*may_cancel=*/false);
}

// Any of the result decides whether Prepare runs at all. The islands rules go along, so the
// preparation follows the same ones as the later clean-up.
Print_Options Print_Of(const orvex_convert_options& o) {
  Print_Options print;
  print.fill_cavities = o.fill_cavities != 0;
  print.hollow_mm = o.hollow_mm;
  print.drain_holes = o.drain_holes;
  print.drain_diameter_mm = o.drain_diameter_mm;
  print.keep_largest = o.keep == ORVEX_KEEP_LARGEST;
  print.min_volume_mm3 = o.min_volume_mm3;
  return print;
}

// The preparation for printing of the surface `extracted` (on the grid,
// traced by `extraction` from the loaded voxels), which becomes the
// prepared one. Returns what was done, the surface aside.
Print_Result Prepare(const Loaded_Series& loaded, const IsoSurface& extraction,
                     const Print_Options& print, bool mirrors, int frame,
                     Stages& stages, orvex_report& report,
                     vtkSmartPointer<vtkPolyData>& extracted,
                     std::vector<std::string>& notes) {
  const auto start = std::chrono::steady_clock::now();
  Print_Hooks hooks;
  // Places bare points by wrapping them in a surface without triangles and sending it through
  // Placed; the results overwrite the input in place. The points must be declared double, as the
  // copy below writes doubles straight into their array.
  hooks.place_points = [&](double* xyz, int64_t count) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();
    points->SetNumberOfPoints(count);
    std::copy(xyz, xyz + 3 * count,
              static_cast<double*>(points->GetData()->GetVoidPointer(0)));
    auto cloud = vtkSmartPointer<vtkPolyData>::New();
    cloud->SetPoints(points);
    const vtkSmartPointer<vtkPolyData> placed = Placed(loaded, cloud, frame);
    for (int64_t i = 0; i < count; ++i) placed->GetPoint(i, xyz + 3 * i);
  };
  hooks.place_surface = [&](vtkPolyData* surface) {
    Mesh mesh = Mesh_From_Poly_Data(Placed(loaded, surface, frame), /*weld=*/false);
    // Turned as Run_Conversion turns the final mesh, so the preparation sees the orientation that
    // will be written.
    if (mirrors) Turn_Over(mesh);
    return mesh;
  };
  hooks.go_on = [&](double) { return stages.Within(1.0); };
  Print_Result result =
      Prepare_For_Print(loaded.image, extraction, extracted, print, hooks);
  // Asked before the result's status is read, so that a cancel is not reported as a refusal.
  stages.Check_Cancel();
  if (result.status == Print_Result::Status::kRefused) {
    Fail(ORVEX_ERROR_ARGUMENT, result.message + "; no model written");
  }
  // The fields hold both what was asked and what came of it: hollow_mm is the wall requested,
  // hollowed whether any part was hollowed.
  report.fill_cavities = print.fill_cavities ? 1 : 0;
  report.cavities_filled = result.cavities_filled;
  report.volume_filled_mm3 = result.volume_filled_mm3;
  report.hollow_mm = print.hollow_mm;
  report.hollowed = result.hollowed ? 1 : 0;
  const auto note = [&](const std::string& line) {
    notes.push_back(line);
    stages.Log(line);
  };
  // With a wall of 2 mm, parts under 4 mm thick have no room for a cavity. This is told as a note
  // and the conversion goes on with the solid model.
  if (print.hollow_mm > 0 && !result.hollowed) {
    note("nothing was hollowed: every part is thinner than twice the wall of " +
         Number(print.hollow_mm) + " mm");
  }
  if (result.solid_hollows > 0) {
    note(std::to_string(result.solid_hollows) +
         " hollow part(s) without a drain hole left solid: give more drain holes to "
         "hollow them");
  }
  // Replaces the caller's surface. The result gives up its own pointer, as otherwise it would keep
  // the surface alive after Run_Conversion lets go of it.
  extracted = result.surface;
  result.surface = nullptr;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  report.print_seconds = took.count();
  return result;
}

// The prepared model's figures, measured on the mesh as written: its
// cavities, and the drain holes in the file's frame (a hole of a solid the
// islands rules dropped after all is not in the model).
void Report_Prepared(const Mesh& mesh, const Mesh_Measures& measures,
                     const Print_Result& prepared, orvex_report& report) {
  report.cavities = measures.cavities;
  std::vector<float> at;
  for (const std::array<double, 3>& hole : prepared.drain_holes) {
    // The holes are known in the frame before the format's move, so the move is added: a hole at x
    // 10 with a translation of 5 is reported at 15. The report's translation must therefore be set
    // already.
    for (int a = 0; a < 3; ++a) at.push_back(static_cast<float>(hole[a] + report.translation_mm[a]));
  }
  std::vector<float> distance(prepared.drain_holes.size());
  Nearest_Distances(at.data(), static_cast<int64_t>(distance.size()), mesh, distance.data());
  report.drain_holes = 0;
  for (size_t h = 0; h < distance.size(); ++h) {
    // A hole counts while the written surface lies within its reach, widened by what the clean-up
    // may have moved: a reach of 2 mm and an error of 0.1 allow 2.1. Written as a negation, the
    // test also drops a distance that is not a number.
    if (!(distance[h] <= prepared.drain_hole_reach_mm + report.max_error_mm)) continue;
    // The count doubles as the next free place, so dropped holes leave no gaps.
    std::copy(&at[3 * h], &at[3 * h] + 3, report.drain_holes_mm[report.drain_holes++]);
  }
}

}  // namespace

// Without an output the mesh is moved into model, which must then not be null. The structures list
// is filled for label maps only.
void Run_Conversion(const std::string& folder, const std::string* output,
                    const orvex_convert_options& options, orvex_report& report,
                    Mesh* model, std::vector<orvex_structure>* structures) {
  // Every file the call and its caller write: none may meet another or the
  // input. (A split conversion's output is a folder of them.)
  const std::vector<Output_File> outputs = Output_Files(options, output);
  // The format may be null, as when the mesh stays in memory. On the threshold path an output must
  // come with one, because the write at the end dereferences it.
  const Format_Row* format = Check_Options(options, output, outputs);
  Stages stages(options, report);
  report.frame = options.frame;
  if (format != nullptr) {
    report.format = Format_Code(format->format);
    report.ascii = format->format == Model_Format::kStl && options.ascii != 0;
  }

  stages.Begin(step::kRead);
  Loaded_Series loaded;
  // A file that no reader claims also leaves this null and goes on to Read_Series, which reports
  // that there is no such folder.
  const Segmentation_Reader* file_reader =
      platform::Is_Folder(folder) ? nullptr : Segmentation_Reader_For(folder);
  if (file_reader != nullptr) {
    if (options.more_folder_count > 0) {
      Fail(ORVEX_ERROR_ARGUMENT, "further folders add slices to a DICOM series; " +
                                     folder + " is a file");
    }
    Input_Volume input;
    Read_Request request;
    if (options.label_table != nullptr) request.label_table = options.label_table;
    std::string error;
    for (const Output_File& out : outputs) {
      // Compared as files, not as text, so the input is recognised under another spelling. Folders
      // get the matching check in Read_Series.
      if (platform::Same_File(out.path, folder)) {
        Fail(ORVEX_ERROR_ARGUMENT, std::string(out.role) + " " + out.path +
                                       " is the input file: give it a file of its own");
      }
    }
    if (!file_reader->read(folder, request, &input, &error)) {
      Fail(ORVEX_ERROR_INPUT, error + "; no model written");
    }
    for (const std::string& notice : input.notices) stages.Log(notice);
    if (input.labels) {
      if (Any(Print_Of(options))) {
        Fail(ORVEX_ERROR_ARGUMENT, folder + " is a label map: filling cavities, hollowing "
                                            "and drain holes work on CT intensities");
      }
      // The read stage ends here on this path, since Convert_Structures begins stages of its own.
      stages.End();
      Convert_Structures(folder, input, output, format, options, stages, report,
                         structures, model);
      return;
    }
    loaded = Intensities_Of(folder, input, options, report);
  } else {
    if (options.split != 0) {
      Fail(ORVEX_ERROR_ARGUMENT, "--split writes the structures of a segmentation file; " +
                                     folder + " is not one");
    }
    loaded = Read_Series(folder, options, outputs, stages, report);
  }
  // A volume read from a file names no series: the caption names the file.
  const std::string series_title =
      loaded.title.empty() ? "File " + folder.substr(folder.rfind('/') + 1) : loaded.title;
  stages.End();

  stages.Begin(step::kExtract);
  auto extraction = vtkSmartPointer<IsoSurface>::New();
  extraction->SetInputData(loaded.image);
  extraction->SetClosed(options.close != 0);
  // Must come before the Update below, as it sets the value or range that the filter extracts.
  Choose_Target(options, loaded, report, *extraction);
  {
    Progress_Relay relay(extraction, stages);
    extraction->Update();
  }
  stages.Check_Cancel();
  // For the report, in the order they arise (the read's first).
  std::vector<std::string> notes = std::move(loaded.notes);
  const bool empty = extraction->GetOutput()->GetNumberOfCells() == 0;
  // The check may need a pass over all voxels, so it is made only where its answer is used: for an
  // empty surface, or for a closed one that may be nothing but the volume's box.
  const bool all_inside =
      (empty || options.close != 0) && Every_Voxel_Inside(report, loaded.image);
  if (empty) {
    double range[2];
    loaded.image->GetScalarRange(range);
    // Naming the voxels' own range shows which way the target missed: "no surface at 200..700 HU:
    // the series' voxels run from -1000 to 150 HU".
    Fail(ORVEX_ERROR_EMPTY, "no surface at " + Target_Text(report) + ": " +
                                (all_inside ? "every voxel lies inside (" : "") +
                                "the series' voxels run from " + Number(range[0]) +
                                " to " + Number(range[1]) + " HU" +
                                (all_inside ? "), and only a closed model has one, the "
                                              "scanned volume's box"
                                            : "") +
                                "; no model written");
  }
  if (all_inside) {
    notes.push_back(kEveryVoxelInside);
    stages.Log(kEveryVoxelInside);
  }
  stages.End();
  vtkSmartPointer<vtkPolyData> extracted = extraction->GetOutput();
  // Found once, while the image is still loaded, and used twice: for the surfaces placed during
  // the preparation and for the final mesh.
  const bool mirrors = Mirrors(loaded, options.frame);
  const Print_Options print = Print_Of(options);
  Print_Result prepared;
  // Has to run before the voxels are dropped, because it works from the image and the filter, not
  // from the surface alone.
  if (Any(print)) {
    prepared = Prepare(loaded, *extraction, print, mirrors, options.frame, stages,
                       report, extracted, notes);
  }
  // The voxels have done their work: the stages after this need the
  // image's geometry only, and a large series is most of the memory.
  loaded.image->GetPointData()->SetScalars(nullptr);
  // The reader's output shares the array with loaded.image, so the memory goes only when this
  // reference is cleared as well.
  if (loaded.reader != nullptr) loaded.reader->GetOutput()->GetPointData()->SetScalars(nullptr);

  stages.Begin(step::kPlace);
  // Equal points are welded for an open model only; a closed one keeps its vertices as extracted.
  Mesh mesh = Mesh_From_Poly_Data(Placed(loaded, extracted, options.frame),
                                  /*weld=*/options.close == 0);
  extracted = nullptr;
  // The filter holds the image as its input, so it must go before resetting loaded can free
  // anything.
  extraction = nullptr;
  // A mirroring placement reverses the order of each triangle's corners as seen from outside;
  // turning the mesh over makes the triangles face outward again.
  if (mirrors) Turn_Over(mesh);
  // The voxels are done with: their memory goes before the mesh stages
  // take theirs.
  loaded = Loaded_Series();
  stages.End();

  // The mesh stages, each timed and reported under its own name.
  const Clean_Options clean = Clean_Options_Of<Clean_Options>(options);
  const Clean_Result cleaned =
      Clean_Mesh(mesh, clean, [&stages](double fraction, const char*) {
        return stages.Across(step::kIslands, step::kMeasure, fraction);
      });
  // The last two cases end in Fail, which does not return, so they need no break.
  switch (cleaned.status) {
    case Clean_Status::kDone:
      break;
    case Clean_Status::kCancelled:
      stages.Check_Cancel();
      break;
    case Clean_Status::kEmpty:
      Fail(ORVEX_ERROR_EMPTY, "nothing of the surface at " + Target_Text(report) +
                                  " remains: " + cleaned.message +
                                  "; no model written");
    case Clean_Status::kUnbounded:
      Fail(ORVEX_ERROR_BOUND, cleaned.message + "; no model written");
  }
  for (int s = 0; s < kCleanStageCount; ++s) {
    // Clean-up stage s is booked at kFirstCleanStage + s, so the two lists of stages must keep the
    // same order.
    report.seconds[kFirstCleanStage + s] += cleaned.seconds[s];
  }
  // When several components tie for the largest, size cannot decide, so the note says by what rule
  // one was kept.
  if (cleaned.largest.equal > 1) {
    const std::string note = std::to_string(cleaned.largest.equal) +
                             " components of equal volume (" +
                             Volume_Text(cleaned.largest.volume_mm3) +
                             " mm3): kept the one reaching lowest in z, then y, then x";
    notes.push_back(note);
    stages.Log(note);
  }
  report.triangles_before = cleaned.triangles_before;
  report.components_removed = cleaned.components_removed;
  report.volume_change_percent = cleaned.volume_change_percent;
  report.max_error_mm = cleaned.max_error_mm;
  report.mean_error_mm = cleaned.mean_error_mm;
  report.cavities_removed = cleaned.cavities_removed;
  report.cavities_removed_mm3 = cleaned.cavities_removed_mm3;

  // Every figure is of the mesh as written: measured again when the format
  // moved it.
  stages.Begin(step::kMeasure);
  // Starts from the clean-up's figures, which still hold when the format leaves the mesh where it
  // is.
  Mesh_Measures measures = cleaned.measures;
  int64_t pairs = cleaned.self_intersections;
  if (format != nullptr) {
    const Format_Move move = Move_For_Format(format->format, mesh);
    std::copy(move.translation.begin(), move.translation.end(), report.translation_mm);
    if (move.moved) {
      measures = Measure(mesh);
      // The move brings its own count of pairs, which replaces the clean-up's because the points
      // have changed.
      pairs = move.pairs;
    }
  }
  if (pairs > 0) {
    // Written only as allowed: a reader joins the points that meet, as STL
    // readers do, so the figures are of the mesh with them joined.
    if (Join_Equal_Points(mesh)) {
      // Joining points changes which triangles are neighbours, so both the measures and the pairs
      // are found afresh; the new count is the one the refusal below goes by.
      measures = Measure(mesh);
      pairs = static_cast<int64_t>(Find_Intersections(mesh).size());
    }
    notes.push_back(Pairs_Text(pairs) + " passing through each other");
  }
  report.triangles = measures.triangles;
  report.vertices = measures.vertices;
  report.components = measures.components;
  report.boundary_edges = measures.boundary_edges;
  report.nonmanifold_edges = measures.nonmanifold_edges;
  report.closed = measures.closed ? 1 : 0;
  // Depends on the translation and the largest error already being in the report, as it uses both
  // to place and accept the drain holes.
  if (Any(print)) Report_Prepared(mesh, measures, prepared, report);
  report.volume_mm3 = measures.volume_mm3;
  report.area_mm2 = measures.area_mm2;
  report.self_intersections = pairs;
  std::copy(measures.bounds.begin(), measures.bounds.end(), report.bounds_mm);
  if (!measures.reason.empty()) {
    // Put in front because Put_Notes cuts from the end when the field is too short.
    notes.insert(notes.begin(), "not a closed 2-manifold: " + measures.reason);
  }
  Put_Notes(report.notes, sizeof report.notes, notes);
  stages.End();
  // Comes after the report is complete and before the preview and the write, so a refusal leaves
  // the figures but no file.
  if (pairs > 0 && options.allow_self_intersections == 0) {
    Fail(ORVEX_ERROR_SELF_INTERSECTING,
         "the model would pass through itself at " + Pairs_Text(pairs) +
             " (in the surface as extracted, which the clean-up does "
             "not move); allow self-intersections to write it anyway; no model "
             "written");
  }

  // The picture's part points into mesh, which is why the mesh is moved out to the caller only at
  // the very end, after the preview is done.
  const std::vector<render::Part> pictured = {
      Picture_Part(mesh, measures.closed && measures.volume_mm3 > 0)};
  render::Pending_File preview;
  Make_Preview(pictured, options, Preview_Caption(series_title, report), report, preview);
  stages.Begin(step::kWrite);
  if (output != nullptr) {
    std::string error;
    const std::vector<uint8_t> thumbnail = format->format == Model_Format::k3mf
                                               ? Model_Thumbnail(pictured)
                                               : std::vector<uint8_t>();
    if (!Write_Model_File(mesh, format->format, report.ascii != 0, *output,
                          &error, &thumbnail)) {
      Fail(ORVEX_ERROR_OUTPUT, error + "; no model written");
    }
    // Reached only when the model file was written, since a failed write has thrown by then.
    Put_Preview(options, true, preview);
  } else {
    Put_Preview(options, false, preview);
    *model = std::move(mesh);
  }
  stages.End(/*may_cancel=*/false);
}

}  // namespace orvex
