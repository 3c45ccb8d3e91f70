// The steps of the read stage that run inside Read_Dicom.
#ifndef ORVEX_INTAKE_INTAKE_H
#define ORVEX_INTAKE_INTAKE_H

#include <string>
#include <vector>

class vtkAlgorithmOutput;

namespace orvex {

class SurfaceModeler;

// What vtk-dicom's parser makes of the header of the file at `path`, up to
// the pixel data. The parser is given a meta-data object to fill: without
// one (as inside vtkDICOMReader::CanReadFile) it dereferences a null pointer
// on some headers, e.g. an implicit-VR data set under an explicit transfer
// syntax, which takes the host down.
struct Header_Check {
  bool parsed = false;      // the header was read without an error
  bool pixel_data = false;  // it leads to a pixel data element
  bool deflated = false;    // a deflated data set, which the parser cannot read
  bool has_derivation = false;  // the part that was read holds (0008,2111)
  std::string series_uid;  // Series Instance UID, empty when missing
  std::string sop_class;   // Media Storage SOP Class UID, else SOP Class UID
  int elements = 0;  // data elements read, the file meta group included
  // An element of group 0000 or 0001, which no stored file may hold. The
  // series reader dereferences a null pointer when it meets one in any file
  // but the first of a series.
  bool below_meta_group = false;
  bool dicom_magic = false;  // "DICM" after the 128-byte preamble
  // False for compressed pixel data (which vtk-dicom has GDCM decode) in a
  // file that Strictly_Well_Formed rejects.
  bool well_formed = true;

  // What the series reader's readability test answers for such a file,
  // except that a file the reader would crash on is not readable.
  bool Readable_Slice() const {
    return parsed && pixel_data && !below_meta_group && well_formed;
  }
  // A DICOM file that is not a readable slice: its header breaks off or runs
  // past its end, it has no pixel data, or it is deflated. Among slices, most
  // likely one cut short by a copy; in any case one the series lacks.
  bool Damaged() const { return dicom_magic && !Readable_Slice(); }
};
Header_Check Check_Header(const std::string& path);

// True when `bytes`, a whole file, is a preamble, "DICM" and explicit-VR
// little-endian data elements in the standard encoding only: known VRs,
// lengths within their bounds, sequences, items and encapsulated pixel data
// properly delimited, and nothing after the last element.
bool Strictly_Well_Formed(const std::string& bytes);

// Which files of a list to load, given each file's Series Instance UID: those
// of the series with the most files; of equal ones, the series whose first
// file comes first. A list of one series keeps every file. An empty UID is a
// series of its own.
std::vector<bool> Largest_Series(const std::vector<std::string>& series_uids);

// Sets compression_Dicom when the header of the file at the probed listing
// position (`header`, see Check_Header) carries (0008,2111) Derivation
// Description; presence alone decides, the value is not read. A header that
// could not be read says so on the console and in the run log.
void Probe_Compression(SurfaceModeler& modeler, const Header_Check& header);

// Measures maximum, minimum, mean and standard deviation of the loaded image
// into the modeler and reports them. The values are those of
// vtkImageHistogramStatistics: a SeriesReader's own count when it offers one
// (see SeriesReader::Loaded_Statistics), else the filter's pass.
void Measure_Statistics(SurfaceModeler& modeler, vtkAlgorithmOutput* image);

}  // namespace orvex

#endif  // ORVEX_INTAKE_INTAKE_H
