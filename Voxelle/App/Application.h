#pragma once
// The program on the desktop. runApplication() starts the Qt application, ends earlier
// instances, builds the program (voxelle::Program) over the desktop's ends, runs the
// launch steps and the event loop, and on quit, SIGTERM or SIGINT ends it in order: the
// input tap, the mouse's diverted buttons, then the user's clipboard given back.
#include "Voxelle/App/Options.h"

namespace voxelle {

// Returns the event loop's exit status.
int runApplication(int argc, char** argv, Options options);

}  // namespace voxelle
