// orvex: the command-line face of the library.
#include <cstring>

#include "commands.h"

int main(int argc, char** argv) {
  // The subcommands' names come first; everything else is the first form,
  // whose operands (a folder named "series", say) are then given as paths.
  if (argc >= 2 && (std::strcmp(argv[1], "series") == 0 ||
                    std::strcmp(argv[1], "convert") == 0 ||
                    std::strcmp(argv[1], "structures") == 0 ||
                    std::strcmp(argv[1], "preview") == 0)) {
    return Run_Subcommand(argc, argv);
  }
  if (argc >= 2 && std::strcmp(argv[1], "batch") == 0) return Run_Batch(argc, argv);
  return Run_Plain_Form(argc, argv);
}
