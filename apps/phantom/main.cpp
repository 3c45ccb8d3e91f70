// orvex-phantom: writes the synthetic CT series into a folder and says where
// its landmarks are.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "phantom/phantom.h"

namespace {

namespace ph = orvex::phantom;

// Defaults quoted here repeat the initial values in ph::Options, and the exit statuses repeat what
// main returns, so a change to either must be made in both places.
const char kUsage[] =
    "Usage: orvex-phantom [options] OUT_DIR\n"
    "\n"
    "Writes a synthetic CT series (one DICOM file per slice) into OUT_DIR,\n"
    "which must not already hold PREFIX*.dcm files.\n"
    "\n"
    "  --columns N             image columns (default 64)\n"
    "  --rows N                image rows (default 64)\n"
    "  --slices N              slices (default 40)\n"
    "  --pixel-spacing MM      pixel spacing (default 4)\n"
    "  --slice-spacing MM      slice step along the table (default 5)\n"
    "  --seed N                tissue noise seed (default 1)\n"
    "  --prefix TEXT           file names TEXT0000.dcm... (default slice)\n"
    "  --series-number N       Series Number (default 1)\n"
    "  --series-description T  Series Description\n"
    "  --derivation            every file carries Derivation Description\n"
    "  --derivation-slices I,J only these slices carry it\n"
    "  --derivation-text TEXT  its value (default \"Lossy compression\";\n"
    "                          may be empty)\n"
    "  --tilt DEG              gantry tilt in degrees (default 0)\n"
    "  --drop I,J              leave out these slices' files\n"
    "  --help                  show this help\n"
    "\n"
    "Slice indexes count from 0 at the feet end. Exit status: 0 written,\n"
    "1 write failure, 2 usage error.\n";

// Returns the usage exit status itself, so main can report and leave in one return statement.
int Usage_Error(const std::string& message) {
  std::fprintf(stderr, "orvex-phantom: %s (try --help)\n", message.c_str());
  return 2;
}

// strtol stops at the first character it cannot use, so the test on *end refuses "12x". An empty
// text also ends on '\0' and needs its own test. Where long is wider than int, the INT_MIN and
// INT_MAX tests catch values that errno lets through. On failure *value is left untouched.
bool Parse_Int(const std::string& text, int* value) {
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || text.empty() || *end != '\0' || parsed < INT_MIN ||
      parsed > INT_MAX) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

bool Parse_Seed(const std::string& text, std::uint64_t* value) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps, turning "-1" into the largest 64-bit value, hence the
  // test on the first character.
  if (errno != 0 || text.empty() || text[0] == '-' || *end != '\0') return false;
  *value = parsed;
  return true;
}

bool Parse_Double(const std::string& text, double* value) {
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod reads "inf" and "nan" without setting errno, so only isfinite turns them away here.
  if (errno != 0 || text.empty() || *end != '\0' || !std::isfinite(parsed)) {
    return false;
  }
  *value = parsed;
  return true;
}

// Reads a comma-separated list into a set, so "3,1,3" gives {1, 3}. Only the syntax is judged
// here: the range depends on the slice count, which a later option may still change, so
// Check_Options tests it after all options are read.
bool Parse_Indexes(const std::string& text, std::set<int>* indexes) {
  std::istringstream in(text);
  std::set<int> parsed;
  for (std::string item; std::getline(in, item, ',');) {
    int index = 0;
    if (!Parse_Int(item, &index)) return false;
    parsed.insert(index);
  }
  if (parsed.empty()) return false;
  *indexes = parsed;
  return true;
}

// One command line option. `takes_value` decides whether main consumes the following argument;
// `apply` stores the value and returns false when it cannot be parsed.
struct Flag {
  const char* name;
  bool takes_value;
  std::function<bool(const std::string&, ph::Options*)> apply;
};

// The table is built on the first call and lives until exit, so the pointers that Find_Flag hands
// out stay valid.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"--columns", true,
       [](const std::string& v, ph::Options* o) { return Parse_Int(v, &o->columns); }},
      {"--rows", true,
       [](const std::string& v, ph::Options* o) { return Parse_Int(v, &o->rows); }},
      {"--slices", true,
       [](const std::string& v, ph::Options* o) { return Parse_Int(v, &o->slices); }},
      {"--pixel-spacing", true,
       [](const std::string& v, ph::Options* o) {
         return Parse_Double(v, &o->pixel_spacing);
       }},
      {"--slice-spacing", true,
       [](const std::string& v, ph::Options* o) {
         return Parse_Double(v, &o->slice_spacing);
       }},
      {"--seed", true,
       [](const std::string& v, ph::Options* o) { return Parse_Seed(v, &o->seed); }},
      {"--prefix", true,
       [](const std::string& v, ph::Options* o) {
         o->prefix = v;
         return true;
       }},
      {"--series-number", true,
       [](const std::string& v, ph::Options* o) {
         return Parse_Int(v, &o->series_number);
       }},
      {"--series-description", true,
       [](const std::string& v, ph::Options* o) {
         o->series_description = v;
         return true;
       }},
      {"--derivation", false,
       [](const std::string&, ph::Options* o) {
         o->derivation = ph::Derivation::All;
         return true;
       }},
      {"--derivation-slices", true,
       [](const std::string& v, ph::Options* o) {
         // Shares one field with --derivation, so whichever of the two comes last on the command
         // line sets the mode.
         o->derivation = ph::Derivation::Listed;
         return Parse_Indexes(v, &o->derivation_slices);
       }},
      {"--derivation-text", true,
       [](const std::string& v, ph::Options* o) {
         o->derivation_text = v;
         return true;
       }},
      {"--tilt", true,
       [](const std::string& v, ph::Options* o) {
         return Parse_Double(v, &o->tilt_degrees);
       }},
      {"--drop", true,
       [](const std::string& v, ph::Options* o) {
         return Parse_Indexes(v, &o->dropped_slices);
       }},
  };
  return flags;
}

// Matches whole names only, so abbreviations are unknown options; returns null for those.
const Flag* Find_Flag(const std::string& name) {
  for (const Flag& flag : Flags()) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

void Print_Point(const char* label, const ph::Point& p) {
  std::printf("%s (LPS mm): %g %g %g\n", label, p[0], p[1], p[2]);
}

}  // namespace

int main(int argc, char** argv) {
  ph::Options options;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Whatever follows "--" is an operand, which allows a folder name that starts with a dash.
    if (arg == "--") {
      operands.insert(operands.end(), argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An empty argument and a lone "-" count as operands, not options.
    if (arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    // Splits at the first '=', so "--prefix=a=b" gives the value "a=b". Without '=', `equals` is
    // npos and substr returns the whole argument.
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const Flag* flag = Find_Flag(name);
    if (!flag) return Usage_Error("unknown option " + name);
    std::string value;
    if (equals != std::string::npos) {
      if (!flag->takes_value) return Usage_Error(name + " takes no value");
      value = arg.substr(equals + 1);
    } else if (flag->takes_value) {
      if (i + 1 >= argc) return Usage_Error(name + " needs a value");
      // The next argument is taken as it stands, even with a leading dash, so "--tilt -10" works.
      // The increment keeps the loop from reading it again as an option.
      value = argv[++i];
    }
    if (!flag->apply(value, &options)) {
      return Usage_Error("bad value '" + value + "' for " + name);
    }
  }
  if (operands.size() != 1) return Usage_Error("expected one OUT_DIR");
  // Write_Phantom runs the same check, but a failure there would exit with 1; testing first
  // reports bad options as a usage error.
  if (const std::string why = ph::Check_Options(options); !why.empty()) {
    return Usage_Error(why);
  }

  const std::string& folder = operands[0];
  std::string error;
  if (!ph::Write_Phantom(options, folder, &error)) {
    std::fprintf(stderr, "orvex-phantom: %s\n", error.c_str());
    return 1;
  }
  // The subtraction is exact because the set holds each index once and Check_Options has confined
  // them to existing slices: 40 slices with 3 and 7 dropped leave 38.
  const int written =
      options.slices - static_cast<int>(options.dropped_slices.size());
  // The two names span the full index range of the series; files removed from it are listed right
  // after.
  std::printf("Wrote %d slice files to %s (%s .. %s)\n", written,
              folder.c_str(), ph::File_Name(options, 0).c_str(),
              ph::File_Name(options, options.slices - 1).c_str());
  for (int k : options.dropped_slices) {
    std::printf("Dropped %s\n", ph::File_Name(options, k).c_str());
  }
  // The landmarks are fixed geometry and do not depend on the options, so they hold for any grid
  // or tilt.
  Print_Point("Volume centre", ph::Volume_Centre());
  for (const ph::Marker& marker : ph::Markers()) {
    Print_Point(("Marker " + marker.name).c_str(), marker.lps);
  }
  return 0;
}
