// orvex batch: a whole archive, run by the Python package (orvex.batch), the
// one implementation for this machine and for a Dask cluster. The tool hands
// its arguments over to a Python interpreter in its place.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// Imports the package and runs the command; a missing package is told in
// one line rather than a traceback.
constexpr const char* kBootstrap =
    "import sys\n"
    "try:\n"
    "    from orvex.batch import main\n"
    "except ImportError as error:\n"
    "    sys.exit('orvex batch: needs the orvex Python package for ' +\n"
    "             sys.executable + ' (' + str(error) + '); see the README, '\n"
    "             '\"The Python package\", or set ORVEX_PYTHON')\n"
    "sys.exit(main(sys.argv[1:]))\n";

// The interpreter that has the package: the one ORVEX_PYTHON names, else
// that of the active virtual environment, else Debian's.
std::string Interpreter() {
  const char* chosen = std::getenv("ORVEX_PYTHON");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  const char* venv = std::getenv("VIRTUAL_ENV");
  if (venv != nullptr && *venv != '\0') return std::string(venv) + "/bin/python3";
  return "/usr/bin/python3";
}

}  // namespace

int Run_Batch(int argc, char** argv) {
  const std::string python = Interpreter();
  std::vector<char*> arguments = {const_cast<char*>(python.c_str()),
                                  const_cast<char*>("-c"),
                                  const_cast<char*>(kBootstrap)};
  arguments.insert(arguments.end(), argv + 2, argv + argc);
  arguments.push_back(nullptr);
  ::execv(python.c_str(), arguments.data());
  std::fprintf(stderr, "orvex batch: cannot run %s: %s\n", python.c_str(),
               std::strerror(errno));
  return 1;
}
