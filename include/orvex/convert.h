/*
 * Orvex C interface: list the series in a folder of DICOM files, and turn one
 * series into a surface model file with a report of what was written; or
 * turn a segmentation (a label map file) into one closed, named, coloured
 * model per structure.
 *
 * Conventions for every function here:
 * - Strings are NUL-terminated UTF-8; paths are handed to the file system as
 *   they are (byte strings on Linux).
 * - Lengths are millimetres, volumes mm^3, areas mm^2, intensities Hounsfield
 *   units (the rescaled values of the series), times seconds.
 * - Nothing is printed and no C++ exception leaves a function: every failure
 *   is a status code plus a one-line message (see orvex_report.message and the
 *   message buffers). The toolkit's own warning display is switched off for
 *   the process by the first call, as the Orvex call does.
 * - Calls may run at the same time on different threads as long as they
 *   write different output files. Each call also uses the toolkit's worker
 *   threads (one per core).
 * - Structs that may grow carry their own size: set it with the matching
 *   _init function, which also sets every default. The library reads or
 *   writes only the first `size` bytes, so a program compiled against an
 *   older header keeps working with a newer library.
 */
#ifndef ORVEX_CONVERT_H
#define ORVEX_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#if defined(ORVEX_BUILDING_LIBRARY)
#define ORVEX_C_API __attribute__((visibility("default")))
#else
#define ORVEX_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum orvex_status {
  ORVEX_OK = 0,
  /* An argument or option is not valid: a null pointer where one is needed,
     an unknown preset, a range whose lower end lies above its upper end, an
     output extension that is not written, ascii for a format that has no
     text form, a factor out of its bounds, a series the folder does not
     hold, an output folder that does not exist or cannot be written in, two
     outputs that are one file, an output that is a file of the input. The
     message says what would work; nothing is written. */
  ORVEX_ERROR_ARGUMENT = 1,
  /* The folder does not exist or holds no readable series, or the slices of
     the series in the folders given belong to different studies. (A series
     asked for that the folder does not hold, and an output folder that does
     not exist, are argument errors: the caller named them.) */
  ORVEX_ERROR_INPUT = 2,
  /* The series could not be read whole: a slice is damaged or cut short. */
  ORVEX_ERROR_SERIES = 3,
  /* Nothing to model: no surface at that value or range, or the clean-up
     options removed every part. */
  ORVEX_ERROR_EMPTY = 4,
  /* The model file could not be written (disk full, a failed write). */
  ORVEX_ERROR_OUTPUT = 5,
  /* The progress callback asked to stop. */
  ORVEX_ERROR_CANCELLED = 6,
  ORVEX_ERROR_MEMORY = 7,
  ORVEX_ERROR_INTERNAL = 8,
  /* Smoothing alone moves the surface further than max_error_mm allows. */
  ORVEX_ERROR_BOUND = 9,
  /* The series is not a volume: images of several sizes or orientations,
     colour images, values rescaled in some files only, or different images
     at one position that nothing tells apart (see orvex_series.volume).
     (A series of one slice gives ORVEX_ERROR_EMPTY.) */
  ORVEX_ERROR_NOT_VOLUME = 10,
  /* Pairs of the model's triangles would pass through or touch each other
     (it would be no valid solid), and allow_self_intersections is 0. The
     clean-up removes every such pair it makes, so this means ones in the
     surface as extracted, or a limit of the clean-up reached; the message
     gives the count. */
  ORVEX_ERROR_SELF_INTERSECTING = 11
} orvex_status;

/* A fixed English text for a status, e.g. "cancelled"; never null. */
ORVEX_C_API const char* orvex_status_text(orvex_status status);

/* ------------------------------------------------------------------------ */
/* Series listing                                                            */

typedef struct orvex_series {
  char uid[72];           /* Series Instance UID (empty when the files lack it) */
  int32_t has_number;     /* 1 when the files carry a Series Number */
  int32_t number;         /* Series Number */
  char description[256];  /* Series Description, cut at a character boundary */
  char modality[24];      /* e.g. "CT" */
  /* Readable slices (frames of multi-frame files), copies of a slice
     counted once: what a conversion reads. */
  int32_t slices;
  int32_t rows, columns;  /* of the first slice */
  /* Between columns, between rows, and between slices along their normal
     (the median step of the slices' positions; 0 with a single slice). */
  double spacing_mm[3];
  /* Gantry tilt in degrees: the angle from the slice normal (rows cross
     columns) to the direction the slices advance in, 0 for an untilted
     series. Its sign is that of the turn about the image's row direction
     (right-hand rule): for an axial series whose rows run toward the
     patient's left, positive when the image's top edge lies toward the head
     of its bottom edge. */
  double tilt_deg;
  /* 1 when some slice lies off the even spacing by more than 1% of it: a gap
     or a lost slice. The model places every slice where it was scanned. */
  int32_t uneven_spacing;
  /* 1 when the stored values are rescaled to Hounsfield units: a CT series
     with a rescale slope or intercept and no other rescale type. */
  int32_t hounsfield;
  /* 1 for the series a conversion reads when none is named: the one with the
     most slices (of equal ones, the one whose first file comes first by
     name), as the Orvex call reads. */
  int32_t is_default;
  /* For naming outputs; may identify the patient, so take care where they go. */
  char study_uid[72];
  char study_date[16];  /* YYYYMMDD as stored */
  char study_id[24];
  char patient_name[96];
  char patient_id[72];
  /* 1 when a conversion would model the series: two or more slices, one
     image at each position, all of one size and orientation, single-sample
     (not colour), rescaled alike. 0 for what is no volume (a scout, a
     summary of report pages); `notes` says why. A damaged file is not
     judged here: the conversion refuses the series (ORVEX_ERROR_SERIES). */
  int32_t volume;
  /* For a person: why the series is no volume, which part of its UID it is,
     how many duplicate slices (files holding the image of another at its
     position) a conversion sets aside; empty when there is nothing to say.
     Ends in "…" when cut. */
  char notes[256];
  /* What orvex_convert_options.series takes to pick this entry: the UID;
     for one of the series that an attribute tells apart within one Series
     Instance UID (different images at one position), the UID, a colon and
     the part: "UID:acquisition=N", "UID:temporal=N" or "UID:echo=N". */
  char selector[96];
  /* 1 when the folder listed is read with the folders below it (it holds a
     DICOMDIR, or no slice of its own but subfolders; see
     orvex_list_series), so that the series' slices may lie in any of them. */
  int32_t from_subfolders;
} orvex_series;

/* Lists the series in `folder` in the order of their first file's name.
   The folder alone is read, unless it holds a DICOMDIR (the root of a CD or
   an export, any letter case) or no slice of its own but subfolders: then
   the folders below it are read too (its entries, then each subfolder's, in
   the order of their names; hidden folders and links to folders are not
   entered; at most 16 levels down), a series' slices are gathered from all
   of them by its UID, and orvex_convert reads the same tree. On ORVEX_OK, *series holds *count
   entries (possibly zero), which the caller frees with orvex_free_series.
   On failure *series is null, *count 0, and `message` (when not null) holds
   up to message_size - 1 bytes of explanation, ending in "…" when cut
   (orvex_last_message gives it whole). */
ORVEX_C_API orvex_status orvex_list_series(const char* folder,
                                           orvex_series** series,
                                           size_t* count, char* message,
                                           size_t message_size);

/* Frees what orvex_list_series returned; null is allowed. */
ORVEX_C_API void orvex_free_series(orvex_series* series);

/* ------------------------------------------------------------------------ */
/* Presets: named Hounsfield-unit ranges for common CT tissues (adults).      */

/* The number of presets. */
ORVEX_C_API size_t orvex_preset_count(void);

/* Preset `index` (0-based): its name (static, e.g. "bone") and its range.
   Preset 0 is the one a conversion uses when told nothing to extract.
   Returns 0 for an index out of range, with nothing written. */
ORVEX_C_API int orvex_preset(size_t index, const char** name, double* lower,
                             double* upper);

/* ------------------------------------------------------------------------ */
/* Conversion                                                                */

typedef enum orvex_extract {
  ORVEX_EXTRACT_DEFAULT = 0, /* the "bone" preset, preset 0 */
  ORVEX_EXTRACT_ISO = 1,     /* the surface where the image crosses `iso` */
  /* The boundary of the voxels inside [range[0], range[1]]: a threshold
     segmentation's surface, closed where the range ends. */
  ORVEX_EXTRACT_RANGE = 2,
  ORVEX_EXTRACT_PRESET = 3, /* the range of the preset named `preset` */
  /* The value the Orvex call chooses from the image statistics. */
  ORVEX_EXTRACT_AUTO = 4,
  /* In a report: the structures of a segmentation were modelled. */
  ORVEX_EXTRACT_LABELS = 5
} orvex_extract;

typedef enum orvex_frame {
  /* DICOM patient coordinates (LPS: x toward the patient's left, y toward
     the back, z toward the head) in millimetres, not moved: the model lines
     up with other exports of the same scan. */
  ORVEX_FRAME_PATIENT = 0,
  /* The frame the Orvex call writes: the centre of the image volume at the
     origin, axes as there. */
  ORVEX_FRAME_CENTRED = 1
} orvex_frame;

typedef enum orvex_format {
  ORVEX_FORMAT_BY_EXTENSION = 0, /* .stl, .obj, .ply or .3mf, any letter case */
  ORVEX_FORMAT_STL = 1,          /* binary, or text with `ascii` */
  ORVEX_FORMAT_OBJ = 2,
  ORVEX_FORMAT_PLY = 3,          /* binary little-endian */
  /* One object, one build item, unit millimetre, moved into the positive
     octant (the build plate's frame); the report gives the move. The
     package carries a 256 x 256 picture of the model (Metadata/thumbnail.png,
     the package thumbnail), as slicers and file browsers show it. */
  ORVEX_FORMAT_3MF = 4
} orvex_format;

typedef enum orvex_keep {
  ORVEX_KEEP_ALL = 0,
  /* The component of the largest volume. Volumes are compared as the tool
     prints them, to 0.1 mm^3; of equal ones, the component that reaches
     lowest in z is kept, then in y, then in x (the low corner of its box), and
     a notice and the report's notes say how many were equal. */
  ORVEX_KEEP_LARGEST = 1
} orvex_keep;

/* Told as the work goes: `fraction` in [0, 1] only grows and reaches 1 when
   the call succeeds; `stage` is one of the stage names (static text). Return
   0 to go on, anything else to cancel: the call then returns
   ORVEX_ERROR_CANCELLED and writes nothing. Called in the calling thread. */
typedef int (*orvex_progress_fn)(double fraction, const char* stage,
                                 void* user_data);

/* Told each notice a conversion has for a person, one line without a line
   end (e.g. "Skipping file PATH": a file of the folder that is not a slice
   of the series read). Called in the calling thread. */
typedef void (*orvex_log_fn)(const char* line, void* user_data);

typedef struct orvex_convert_options {
  uint32_t size; /* sizeof(orvex_convert_options); set by the _init function */
  /* Null or "": the default series (see orvex_series.is_default). Else a
     Series Instance UID, or a Series Number in decimal, or an entry's
     orvex_series.selector ("UID:acquisition=2"; a number may stand for the
     UID). */
  const char* series;
  int32_t extract;   /* orvex_extract; default ORVEX_EXTRACT_DEFAULT */
  double iso;        /* for ORVEX_EXTRACT_ISO */
  double range[2];   /* for ORVEX_EXTRACT_RANGE: lower, upper */
  const char* preset;  /* for ORVEX_EXTRACT_PRESET: a preset's name */
  int32_t frame;     /* orvex_frame; default ORVEX_FRAME_PATIENT */
  int32_t format;    /* orvex_format; default by extension */
  /* STL as text; default 0. OBJ is text whatever this says; PLY and 3MF
     have no text form here, and ascii with them is an argument error. */
  int32_t ascii;
  /* Cap the surface where it meets the edge of the scanned volume, so the
     model is closed (a cap lies within one voxel beyond the volume's faces),
     and keep every vertex off the voxels, so the model is a 2-manifold.
     Default 1. With 0, an iso-value gives the triangles the Orvex call
     writes. */
  int32_t close;
  int32_t keep;          /* orvex_keep; default ORVEX_KEEP_ALL */
  /* Drop components enclosing less than this volume; 0 (default) keeps all.
     A component's volume (as extracted, before smoothing) counts as less
     when it is less both exactly and rounded to 0.1 mm^3, as the tool prints
     volumes: one printed as this figure is kept. A component is one
     connected solid with the walls of its cavities: a hollow skull is one;
     bodies touching only at a point or an edge are two. */
  double min_volume_mm3;
  /* 0 (default) to 1: removes the voxel stair-steps, keeping the volume. */
  double smooth;
  /* Share of triangles to keep, in (0, 1]; 1 (default) keeps all. */
  double decimate;
  /* Bound on how far decimation and smoothing may move the surface; 0
     (default) sets none. Measured, not estimated: see the report. */
  double max_error_mm;
  orvex_progress_fn progress; /* null: no progress */
  void* progress_data;
  orvex_log_fn log; /* null: notices are dropped */
  void* log_data;
  /* Files the caller will write itself once the call returns (a report,
     say): a null-terminated array of paths, or null (default). Each is
     checked as the model is, before any work: its folder exists and can be
     written in, it is not a folder, not the same file as the model or as
     another of them however spelled (links included), and not a file of the
     input (a slice, by device and inode). Else ORVEX_ERROR_ARGUMENT. */
  const char* const* other_outputs;
  /* For a segmentation given instead of a folder (see
     orvex_list_structures): the structures to model, names or values
     separated by commas (e.g. "liver,spleen,7"); null or "" for every one. */
  const char* structures;
  /* A label table whose names and colours win over the segmentation's own:
     a text file of `VALUE NAME R G B [A]` lines (colours 0-255, `#` starts
     a comment); null or "" for none. */
  const char* label_table;
  /* 1: one file per structure, `<name>.<ext>` (the name made safe for a
     file name) in the folder `output`, which is made when missing (its
     parent must exist), in `format` (STL when by extension); an OBJ file
     gets its colour from an MTL file of the same name. 0 (default): one
     file, which for more than one structure must be 3MF (one named,
     coloured object each, all in one build). */
  int32_t split;
  /* A picture of the model for a person to look at, written to this PNG
     file; null or "" (default) for none. The views side by side (see
     preview_views), each framed to fill its square, with a caption: the
     series, what was extracted, triangles and volume. Written complete or
     not at all, and only with the model: when either cannot be written,
     neither is, and earlier files at both paths are left as they were.
     The same for orvex_surface, which writes no model file. */
  const char* preview;
  /* Comma-separated views in the patient frame: "anterior" (the patient's
     left on the picture's right), "lateral" (from the patient's left),
     "superior" (from above, the face at the top), "oblique" (from the left
     front, above). Null or "" (default) for all four in that order. */
  const char* preview_views;
  int32_t preview_size; /* pixels a side of each view, 16..4096; 0: 512 */
  /* Preparation for printing, before islands, smoothing and decimation;
     both need `close`. 1: every closed cavity of every solid (marrow
     spaces, sinuses, air in the skull) is filled, with whatever lies inside
     it, so the model is solid; a pocket that opens to the outside, even
     through a gap along one voxel's edge, is no cavity and stays. Default 0. */
  int32_t fill_cavities;
  /* Hollows every solid into a shell whose walls are at least this thick
     (mm, measured in the model's frame), its inside a cavity facing inward;
     parts thinner than twice the wall stay solid. 0 (default): not hollowed.
     The wall is at least the first layer of voxels deep: where slices lie
     farther apart than the wall is thick, it is thicker there than asked. */
  double hollow_mm;
  /* With hollow_mm: drain holes, 0 (default) to ORVEX_MAX_DRAIN_HOLES, each
     a vertical cylinder from a lowest point of the cavity straight down (the
     model's -z) through the wall to the outside, spread apart. */
  int32_t drain_holes;
  double drain_diameter_mm; /* default 3 */
  /* Further folders whose slices of the chosen series join those of
     `folder` (scanner exports and CD trees split a long series over several
     folders): `more_folder_count` UTF-8 paths, borrowed for the call only.
     The Series Instance UID decides which slices belong; the series is
     chosen (see `series`) among the slices of all the folders, and refused
     (ORVEX_ERROR_INPUT) when its slices in different folders belong to
     different studies. A folder named twice is read once; with a
     segmentation file for `folder`, ORVEX_ERROR_ARGUMENT. Default null and
     0: `folder` alone. */
  const char* const* more_folders;
  size_t more_folder_count;
  /* 1: write a model even when pairs of its triangles pass through each
     other (the report counts them in self_intersections and says so in
     its notes); 0 (default): fail with ORVEX_ERROR_SELF_INTERSECTING and
     write nothing. */
  int32_t allow_self_intersections;
} orvex_convert_options;

#define ORVEX_MAX_DRAIN_HOLES 16

/* Sets `size` and every default. */
ORVEX_C_API void orvex_convert_options_init(orvex_convert_options* options);

/* The stages whose seconds the report gives, in the order they run. */
#define ORVEX_STAGE_COUNT 8
/* Room for stages in orvex_report.seconds: a later version adds stages up
   to it without moving the report's other fields. */
#define ORVEX_STAGE_CAPACITY 16
/* "read", "extract", "place", "islands", "smooth", "decimate", "measure",
   "write"; null for an index out of range. */
ORVEX_C_API const char* orvex_stage_name(int stage);

typedef struct orvex_report {
  uint32_t size; /* sizeof(orvex_report); set by orvex_report_init */
  char series_uid[72];
  int32_t slices;
  int32_t extract; /* what was extracted: ISO, RANGE or PRESET (AUTO gives ISO) */
  double iso;      /* ISO: the value */
  double range[2]; /* RANGE and PRESET: the range */
  char preset[32]; /* PRESET: its name, else empty */
  char table_row[64]; /* AUTO: the label of the table row chosen, else empty */
  int32_t frame;   /* orvex_frame */
  int32_t format;  /* orvex_format actually written */
  int32_t ascii;
  /* Measured on the mesh as written. */
  int64_t triangles, vertices;
  int64_t components; /* connected solids, as for min_volume_mm3 */
  int64_t boundary_edges;    /* edges of one triangle */
  int64_t nonmanifold_edges; /* edges of more than two, or two facing alike */
  int32_t closed;            /* both counts zero */
  double volume_mm3;         /* signed: outward normals give a positive one */
  double area_mm2;
  double bounds_mm[6];       /* xmin, xmax, ymin, ymax, zmin, zmax */
  double translation_mm[3];  /* added to every point by the format (3MF) */
  int64_t triangles_before;  /* before decimation */
  int64_t components_removed;
  double volume_change_percent; /* by smoothing */
  /* Symmetric distance between the written model and the surface before
     smoothing and decimation, sampled on both; 0 when neither ran. */
  double max_error_mm, mean_error_mm;
  /* By stage index (see orvex_stage_name); 0 from ORVEX_STAGE_COUNT up. */
  double seconds[ORVEX_STAGE_CAPACITY];
  /* Notes for a person, "; " between them, else empty: why the model is
     not a closed 2-manifold ("not a closed 2-manifold: 3 boundary edges"),
     how many duplicate slices were set aside, that every voxel lay inside
     (the model is the scanned volume's box), that the largest components
     were of equal volume. Ends in "…" when cut. */
  char notes[256];
  /* On failure: what went wrong, for a person; ends in "…" when cut
     (orvex_last_message gives it whole). */
  char message[512];
  /* A segmentation's structures as written (the figures above are then
     their sums, their largest error, and the union of their bounds; a
     segmentation has no series, and `slices` is its grid's), in the file's
     order; null for a series. Owned by the library: read it with
     orvex_structure_count and orvex_structure_at, and free it with
     orvex_report_free. */
  struct orvex_structures* structures;
  /* Rendering and encoding the preview; 0 when none was asked for. */
  double preview_seconds;
  /* Preparation for printing, as asked, and what it did. */
  int32_t fill_cavities;
  int64_t cavities_filled;
  double volume_filled_mm3;  /* the filled model's volume less the plain one's */
  double hollow_mm;
  int32_t hollowed;          /* 1 when some part was thick enough to hollow */
  int32_t drain_holes;       /* holes cut, in the model as written */
  /* Where each hole leaves its hollow: on its axis, at the height of the
     hollow's floor there (a lowest point of the hollow), in the frame of the
     file written (translation_mm included). */
  double drain_holes_mm[ORVEX_MAX_DRAIN_HOLES][3];
  /* With fill_cavities or hollow_mm: the closed cavities of the model as
     written (an undrained hollow is one; a drained one opens to the outside
     through its holes and is none). */
  int64_t cavities;
  double print_seconds;      /* the preparation's time, apart from the stages */
  /* Pairs of triangles of the model as written that pass through or touch
     each other other than at the vertices and the edge they share: 0 unless
     allow_self_intersections let such a model be written. */
  int64_t self_intersections;
  /* Cavities smoothing removed whole, too small to survive it (smoothing
     would have turned them inside out or crushed them to under half their
     volume), and the volume they enclosed: what the solids gained. */
  int64_t cavities_removed;
  double cavities_removed_mm3;
} orvex_report;

/* Sets `size` and zeroes the rest. */
ORVEX_C_API void orvex_report_init(orvex_report* report);

/* Frees what a conversion left in the report (its structures) and sets the
   pointer to null; null is allowed, and so is a report of a series. */
ORVEX_C_API void orvex_report_free(orvex_report* report);

/* Reads the series in `folder` and writes the model to `output`, whose
   extension names the format unless options->format does. `options` may be
   null for every default. `report` may be null; when given (initialised by
   orvex_report_init) it is filled on success and holds the message on
   failure; free it with orvex_report_free when done. The file appears
   complete or not at all: it is written under a temporary name in the same
   folder and renamed over `output` at the end; on any failure or
   cancellation an earlier file at `output` is left as it was (with
   options->split, every file of the folder that would have been written).
   The temporary's name says which process made it: a later call that writes
   into that folder removes the temporaries of processes that have ended
   without renaming theirs (killed, say), and only those of this machine.
   `output` must not be a file of the input (a slice of any of the folder's
   series, by device and inode, so links count): ORVEX_ERROR_ARGUMENT, with
   nothing written. `folder` may instead name a segmentation file (see
   orvex_structure): its structures are modelled, all of them unless
   options->structures chooses; the threshold options (extract) are then
   refused, and so is the centred frame. */
ORVEX_C_API orvex_status orvex_convert(const char* folder, const char* output,
                                       const orvex_convert_options* options,
                                       orvex_report* report);

/* A surface in memory, owned by the library until orvex_free_mesh. */
typedef struct orvex_mesh {
  size_t vertex_count;
  float* vertices;    /* x, y, z per vertex, mm, in the frame asked for */
  size_t triangle_count;
  int32_t* triangles; /* three vertex indices per triangle, counter-clockwise
                         seen from outside */
} orvex_mesh;

/* As orvex_convert, without writing a file: the model goes to *mesh (format
   options are ignored; nothing is moved for a format). On failure *mesh is
   empty. */
ORVEX_C_API orvex_status orvex_surface(const char* folder,
                                       const orvex_convert_options* options,
                                       orvex_mesh* mesh, orvex_report* report);

/* Frees the arrays of *mesh and empties it; null is allowed. */
ORVEX_C_API void orvex_free_mesh(orvex_mesh* mesh);

/* Checks `options` as orvex_convert (with `output`) or orvex_surface (with
   null for `output`) checks them before any work, reading nothing of the
   input: ORVEX_OK, or the status and message such a call would give for
   them (ORVEX_ERROR_ARGUMENT: a value out of its range, options that do
   not go together, an output folder that does not exist, ...). A call
   that passes may still be refused for what its input holds (a series it
   lacks, a label map with threshold options). `options` may be null for
   every default; it and `output` are only read. `message` (when not null)
   holds up to message_size - 1 bytes of explanation, "" on ORVEX_OK;
   orvex_last_message gives it whole. */
ORVEX_C_API orvex_status orvex_check_options(const char* output,
                                             const orvex_convert_options* options,
                                             char* message, size_t message_size);

/* The whole message of the last call on the calling thread that reported
   one (orvex_list_series, orvex_list_structures, orvex_convert,
   orvex_surface, orvex_check_options, orvex_write_report): the text their fixed buffers hold,
   which ends in "…" when cut (a list of the series a folder holds can be
   long), uncut. Empty before any such call and after one that succeeded. Writes up to size - 1 bytes and a NUL into `buffer`
   (which may be null when size is 0) and returns the length of the whole
   text, so a caller whose buffer was too small can call again. */
ORVEX_C_API size_t orvex_last_message(char* buffer, size_t size);

/* ------------------------------------------------------------------------ */
/* Segmentations: a NIfTI label map (.nii, .nii.gz; value 0 is background)
   given to orvex_convert or orvex_surface instead of a folder. Its frame is
   turned into DICOM patient coordinates, so each structure's model lies
   where its voxels lie in the CT series it was made from. Names and colours
   come from its label table (or options->label_table); a value without one
   is named "label-<value>". A NIfTI file of CT intensities is read as a
   series is, for the threshold options.                                     */

typedef struct orvex_structure {
  char name[128]; /* UTF-8, cut at a character boundary */
  int64_t value;  /* the label value */
  uint8_t color[3]; /* sRGB, 0-255: the file's, or a fixed palette's */
  int64_t voxels;
  double voxel_volume_mm3; /* voxels times the volume of one */
  /* Of the model written; zero in a listing. */
  int64_t triangles;
  double volume_mm3;  /* enclosed; before smoothing it is voxel_volume_mm3,
                         less a little where the structure touches itself
                         along an edge or at a corner */
  int32_t closed;     /* a closed 2-manifold */
  int64_t components; /* solids */
  double bounds_mm[6]; /* xmin, xmax, ymin, ymax, zmin, zmax, as written */
  double max_error_mm; /* measured distance from the surface before smoothing */
  char file[1024];    /* with options->split, the file written; else empty */
} orvex_structure;

/* A list of structures, owned by the library; it may grow new fields, so
   entries are read through orvex_structure_at only. */
typedef struct orvex_structures orvex_structures;

/* The number of entries; 0 for null. */
ORVEX_C_API size_t orvex_structure_count(const orvex_structures* list);

/* Entry `index`, valid while the list is; null for an index out of range. */
ORVEX_C_API const orvex_structure* orvex_structure_at(const orvex_structures* list,
                                                       size_t index);

/* Lists the structures a segmentation file holds (value, name, colour,
   voxels and their volume) without modelling them. `label_table` may be
   null. On ORVEX_OK *list is the caller's to free with
   orvex_free_structures; on failure it is null and `message` (when not
   null) says why in up to message_size - 1 bytes. A file of intensities,
   not labels, is ORVEX_ERROR_INPUT. */
ORVEX_C_API orvex_status orvex_list_structures(const char* path, const char* label_table,
                                               orvex_structures** list, char* message,
                                               size_t message_size);

/* Frees a list; null is allowed. */
ORVEX_C_API void orvex_free_structures(orvex_structures* list);

/* ------------------------------------------------------------------------ */
/* JSON, the same text the command-line tool prints                          */

/* Writes the report as one JSON object into `buffer` (up to size - 1 bytes
   and a NUL; buffer may be null when size is 0). Returns the length of the
   whole text, so a caller whose buffer was too small can call again. */
ORVEX_C_API size_t orvex_report_json(const orvex_report* report, char* buffer,
                                     size_t size);

/* Writes that JSON and a line end to the file `path`, complete or not at
   all, as orvex_convert writes its model (a temporary renamed over `path`).
   Returns ORVEX_OK, ORVEX_ERROR_ARGUMENT for a null report or path, or
   ORVEX_ERROR_OUTPUT with the reason in `message` (up to message_size - 1
   bytes; may be null). Check the path first through
   orvex_convert_options.other_outputs. */
ORVEX_C_API orvex_status orvex_write_report(const orvex_report* report,
                                            const char* path, char* message,
                                            size_t message_size);

/* The same for a series listing: a JSON array of one object per series. */
ORVEX_C_API size_t orvex_series_json(const orvex_series* series, size_t count,
                                     char* buffer, size_t size);

/* The same for a list of structures: a JSON array of one object per
   structure, as in a report's "structures". */
ORVEX_C_API size_t orvex_structures_json(const orvex_structures* list, char* buffer,
                                         size_t size);
/* ------------------------------------------------------------------------ */
/* Pictures: a model shaded from standard views, as a person checks it       */

/* One piece of a model in one colour (a structure, an object, or the whole
   model). The arrays stay the caller's; they are read during the call. */
typedef struct orvex_render_part {
  const float* vertices;     /* x, y, z per vertex, mm; every vertex counts
                                toward the framing */
  size_t vertex_count;
  const int32_t* triangles;  /* three vertex indices per triangle,
                                counter-clockwise seen from outside */
  size_t triangle_count;
  uint8_t color[3];          /* sRGB */
  uint8_t has_color;         /* 0: the library's bone colour */
} orvex_render_part;

typedef struct orvex_render_options {
  uint32_t size; /* sizeof(orvex_render_options); set by the _init function */
  /* The views, as orvex_convert_options.preview_views: null or "" (default)
     for anterior, lateral, superior, oblique. Each is a square with the
     model framed to fill it (orthographic), left to right in this order.
     The vertices are taken to be in patient coordinates (LPS), or moved
     from them (the centred frame, a 3MF's build plate). */
  const char* views;
  int32_t view_size; /* pixels a side of each view, 16..4096; 0 (default): 512 */
  int32_t labels; /* name the views and the directions at their edges; default 1 */
  /* Lines of ASCII text, separated by '\n', in a band under the views; null
     or "" (default) for none. orvex_render_file: null gives a line naming
     the file, its format and its triangles; "" none. */
  const char* caption;
} orvex_render_options;

/* Sets `size` and every default. */
ORVEX_C_API void orvex_render_options_init(orvex_render_options* options);

/* A picture, owned by the library until orvex_free_image. */
typedef struct orvex_image {
  int32_t width, height;
  uint8_t* rgb; /* width * height pixels of 3 bytes (R, G, B), rows from the top */
} orvex_image;

/* Renders `part_count` parts (at least one triangle in all) into *image as
   `options` asks (null: every default). Shaded with a fixed light, back
   faces darker, anti-aliased; the same pixels on every run and any number
   of threads. On failure *image is empty and `message` (when not null)
   holds up to message_size - 1 bytes: ORVEX_ERROR_EMPTY for no triangles or
   none with an area, ORVEX_ERROR_ARGUMENT for an index out of range, a
   point that is not a finite number, or options out of bounds. */
ORVEX_C_API orvex_status orvex_render(const orvex_render_part* parts,
                                      size_t part_count,
                                      const orvex_render_options* options,
                                      orvex_image* image, char* message,
                                      size_t message_size);

/* The same for a model file: any STL (binary or text), OBJ (with the
   colours of its MTL file beside it), PLY (text or binary, with vertex or
   face colours) or 3MF (objects, components, build transforms, base
   materials and colours), whoever wrote it. A file that cannot be read, or
   is damaged, gives ORVEX_ERROR_INPUT and a message naming the fault. */
ORVEX_C_API orvex_status orvex_render_file(const char* model,
                                           const orvex_render_options* options,
                                           orvex_image* image, char* message,
                                           size_t message_size);

/* Writes `image` to `path` as a PNG file (8-bit RGB), complete or not at
   all: on failure (ORVEX_ERROR_OUTPUT) an earlier file at `path` is left as
   it was. The same image always gives the same bytes. */
ORVEX_C_API orvex_status orvex_write_png(const orvex_image* image,
                                         const char* path, char* message,
                                         size_t message_size);

/* Frees the pixels of *image and empties it; null is allowed. */
ORVEX_C_API void orvex_free_image(orvex_image* image);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORVEX_CONVERT_H */
