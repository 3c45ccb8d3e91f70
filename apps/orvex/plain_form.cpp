// The tool's first form, `orvex [--iso VALUE] DICOM_DIR OUT_DIR NAME`: it
// calls Orvex and nothing else, so a user sees exactly what a host sees.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvex.h"
#include "commands.h"

namespace {

const char kUsage[] =
    "Usage: orvex [--iso VALUE] DICOM_DIR OUT_DIR NAME\n"
    "\n"
    "Turns the CT series in DICOM_DIR into the surface model OUT_DIR/NAME.stl\n"
    "(binary STL) and writes the run log OUT_DIR/logFile.txt.\n"
    "\n"
    "  --iso VALUE  extract the surface at VALUE (Hounsfield units, an integer);\n"
    "               without it the iso-value is chosen from the image statistics\n"
    "  --help       show this help\n"
    "\n"
    "Exit status: 0 model written, 1 no model written, 2 usage error.\n"
    "\n"
    "More: orvex series DICOM_DIR (the series in a folder),\n"
    "orvex convert DICOM_DIR OUTPUT_FILE (STL, OBJ, PLY or 3MF, with presets,\n"
    "ranges, the patient frame, a report and a preview picture) and\n"
    "orvex preview MODEL_FILE OUTPUT.png (a picture of any model file); see\n"
    "orvex series --help, orvex convert --help and orvex preview --help. A\n"
    "folder named like one of these is given as ./series, ./convert or\n"
    "./preview.\n";

// Returns the usage status itself, so a caller can print the line and leave in one return
// statement.
int Usage_Error(const std::string& message) {
  std::fprintf(stderr, "orvex: %s (try --help)\n", message.c_str());
  return 2;
}

// Accepts the text only as a whole decimal int, and leaves *value alone on failure. errno is
// cleared first because strtol sets it on overflow but never resets it. "-300" gives -300; "300.5"
// stops at the point and "" consumes nothing, so both fail. The INT_MIN and INT_MAX tests matter
// where long is wider than int.
bool Parse_Int(const char* text, int* value) {
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < INT_MIN ||
      parsed > INT_MAX) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

}  // namespace

int Run_Plain_Form(int argc, char** argv) {
  bool auto_mode = true;
  int iso = 0;
  int i = 1;
  // Options end at the first argument without a leading dash, and a lone "-" counts as an operand.
  // An option typed after DICOM_DIR is therefore counted among the operands and fails the count of
  // three below.
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const char* value = nullptr;
    if (option == "--iso") {
      if (i + 1 >= argc) return Usage_Error("--iso needs a value");
      // The next argument is taken whatever it starts with, so "--iso -300" reads a negative value
      // rather than an unknown option.
      value = argv[++i];
    } else if (option.rfind("--iso=", 0) == 0) {
      value = argv[i] + std::strlen("--iso=");
    } else {
      return Usage_Error("unknown option " + option);
    }
    if (!Parse_Int(value, &iso)) {
      return Usage_Error(std::string("--iso needs an integer, not '") + value +
                         "'");
    }
    // A repeated --iso overwrites the earlier value, so the last one holds.
    auto_mode = false;
  }
  // After "--", i already points past it, so operands that begin with a dash arrive here
  // unchanged.
  const std::vector<std::string> operands(argv + i, argv + argc);
  if (operands.size() != 3) {
    return Usage_Error("expected DICOM_DIR OUT_DIR NAME");
  }

  if (!Orvex(operands[0], operands[1], operands[2], auto_mode, iso, nullptr)) {
    std::fprintf(stderr, "orvex: no model was written\n");
    return 1;
  }
  return 0;
}
