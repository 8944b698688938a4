#include <cstdio>

#include "Voxelle/App/Program.h"
#include "Voxelle/Core/AppIdentity.h"

int main() {
    platform::setAppIdentity(voxelle::identity());
    // The composition root (voxelle::Program) needs the desktop ends that the shell
    // brings: clipboard, accessibility, key posting, notices and the floating bar. Until
    // the shell is built there is nothing that can honestly be started here.
    std::puts("Voxelle: the dictation shell is not part of this build yet; "
              "the libraries and their tests are.");
    return 0;
}
