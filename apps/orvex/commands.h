// The commands of the orvex tool. Each returns the tool's exit status: 0 done,
// 1 no model (or nothing listed), 2 a usage error.
#ifndef ORVEX_APPS_ORVEX_COMMANDS_H
#define ORVEX_APPS_ORVEX_COMMANDS_H

// orvex [--iso VALUE] DICOM_DIR OUT_DIR NAME: the Orvex call.
int Run_Plain_Form(int argc, char** argv);

// orvex series, orvex convert, orvex structures and orvex preview: argv[1]
// names the command.
int Run_Subcommand(int argc, char** argv);

// orvex batch ...: hands over to the Python package's batch; returns only
// when no interpreter could be started.
int Run_Batch(int argc, char** argv);

#endif  // ORVEX_APPS_ORVEX_COMMANDS_H
