// The steps of the read stage: header checks, series grouping, statistics.
#ifndef ORVEX_INTAKE_INTAKE_H
#define ORVEX_INTAKE_INTAKE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intake/voxel_histogram.h"

class vtkAlgorithmOutput;

namespace orvex {

// The attributes of one slice file that describe its series and its place in
// it, as far as the header holds them. Texts are UTF-8, as the file's
// character set decodes them.
struct Slice_Fields {
  std::string series_number;  // Series Number as written; empty when missing
  std::string description;    // Series Description
  std::string modality;
  std::string study_uid, study_date, study_id;
  std::string patient_name, patient_id;
  int rows = 0, columns = 0;
  int frames = 1;                    // Number of Frames, 1 when missing
  double pixel_spacing[2] = {0, 0};  // between rows, between columns (mm)
  double position[3] = {0, 0, 0};    // Image Position (Patient), LPS mm
  double orientation[6] = {0, 0, 0, 0, 0, 0};  // row, then column direction
  bool has_position = false;
  bool has_orientation = false;
  // Rescale Slope or Intercept present; the reader then scales the stored
  // values into the units Rescale Type names (Hounsfield units for CT when
  // it is missing).
  bool rescaled = false;
  std::string rescale_type;
  double rescale_slope = 1, rescale_intercept = 0;  // as written, else these
  // What an image's stored values are: samples per pixel (3 for colour),
  // the photometric interpretation, the bits stored and their sign (1:
  // signed), as written.
  int samples = 1;
  std::string photometric;
  int bits_stored = 0, pixel_representation = 0;
  // What tells apart images of one series at one position: Acquisition
  // Number, Temporal Position Identifier, Echo Numbers, as written without
  // spaces; empty when missing.
  std::string acquisition, temporal_position, echo;
};

// What the strict walk over a file's data elements finds (see
// strict_structure.cpp). The identifying values are those the walk passed
// before it stopped, so a damaged file still names what it can.
struct File_Structure {
  // The standard encoding only, in every transfer syntax the reader takes
  // (explicit and implicit VR little endian, explicit VR big endian, the
  // compressed ones; with or without preamble and file meta group); a
  // deflated data set is never well formed. The data set of a native file
  // is walked up to its pixel data, where vtk-dicom's parser stops; that of
  // a compressed one, which GDCM reads whole, to its end.
  bool well_formed = false;
  bool complete = true;  // false when the bytes handed in ended too soon
  bool dicom_magic = false;  // "DICM" after the 128-byte preamble
  std::string transfer_syntax;  // (0002,0010), empty when missing
  std::string series_uid;       // (0020,000E), empty when missing
  // (0002,0002) Media Storage SOP Class UID, else (0008,0016) SOP Class UID.
  std::string sop_class;
  bool has_derivation = false;  // (0008,2111) in the data set
  int elements = 0;  // data elements passed, the file meta group included
  // Where the pixel data value of the data set lies: its offset in the file
  // and its length (of an encapsulated value, its items and delimiter); both
  // 0 when the walk did not reach it.
  size_t pixel_offset = 0, pixel_length = 0;
};

// The walk over `bytes`, the first bytes of a file of `file_size` bytes (or
// all of it). When they end before the walk does, `complete` is false.
File_Structure Walk_Structure(std::string_view bytes, size_t file_size);

// The walk over the file at `path`: its first bytes are read, the whole
// file only when the walk needs more of it.
File_Structure Check_Structure(const std::string& path);

// True when `bytes`, a whole file, is well formed in the walk's sense.
bool Strictly_Well_Formed(const std::string& bytes);

// What the scan knows of the file at `path`. The strict walk comes first;
// only a file it accepts goes on to vtk-dicom's parser, whose reading of the
// header, up to the pixel data, then decides. The parser is given a
// meta-data object to fill: without one (as inside
// vtkDICOMReader::CanReadFile) it dereferences a null pointer on some
// headers, which takes the host down.
struct Header_Check {
  bool parsed = false;      // the header was read without an error
  bool pixel_data = false;  // it leads to a pixel data element
  bool deflated = false;    // a deflated data set, which no reader here takes
  bool has_derivation = false;  // the part that was read holds (0008,2111)
  std::string series_uid;  // Series Instance UID, empty when missing
  std::string sop_class;   // Media Storage SOP Class UID, else SOP Class UID
  Slice_Fields fields;     // what a series listing shows of the file
  int elements = 0;  // data elements read, the file meta group included
  // An element of group 0000 or 0001, which no stored file may hold. The
  // series reader dereferences a null pointer when it meets one in any file
  // but the first of a series.
  bool below_meta_group = false;
  bool dicom_magic = false;  // "DICM" after the 128-byte preamble
  std::string transfer_syntax;  // (0002,0010), empty when missing
  // The pixel data value, as the strict walk found it (see File_Structure).
  size_t pixel_offset = 0, pixel_length = 0;
  // False for a file the strict walk rejects; such a file reaches no parser,
  // and the values above are the walk's.
  bool well_formed = true;

  // What the series reader's readability test answers for such a file,
  // except that a file the reader would crash on is not readable.
  bool Readable_Slice() const {
    return parsed && pixel_data && !below_meta_group && well_formed;
  }
  // A DICOM file (the "DICM" mark, or a header that names a series or SOP
  // class) that is not a readable slice: its header breaks off or runs past
  // its end, it strays from the standard encoding, it has no pixel data, or
  // it is deflated. Among slices, most likely one cut short by a copy; in
  // any case one the series lacks.
  bool Damaged() const {
    return (dicom_magic || !series_uid.empty() || !sop_class.empty()) &&
           !Readable_Slice();
  }
};
Header_Check Check_Header(const std::string& path);

// True when `damaged`, a file of the folder that is Damaged(), keeps the
// series whose chosen slice has the header `chosen` from becoming a model:
// when it names that series, or names no series and either that series' SOP
// class or none at all.
bool Damaged_File_Stops_Series(const Header_Check& damaged,
                               const Header_Check& chosen);

// Which files of a list to load, given each file's Series Instance UID: those
// of the series with the most files; of equal ones, the series whose first
// file comes first. A list of one series keeps every file. An empty UID is a
// series of its own.
std::vector<bool> Largest_Series(const std::vector<std::string>& series_uids);

// The statistics of the loaded image: a SeriesReader's own count when it
// offers one (see SeriesReader::Loaded_Statistics), else the statistics
// filter's pass; either way the values of vtkImageHistogramStatistics.
Intensity_Statistics Statistics_Of(vtkAlgorithmOutput* image);

// Truncates toward zero. A value that is not a number or lies outside the
// 32-bit range has no defined conversion in C++, so it is pinned instead:
// 0 for a value that is not a number, else the nearest end of the range.
int32_t Truncate_To_Int32(double value);

}  // namespace orvex

#endif  // ORVEX_INTAKE_INTAKE_H
