#include <cstdio>

#include "Voxelle/Core/AppIdentity.h"

int main() {
    platform::setAppIdentity(voxelle::identity());
    std::puts("Voxelle: the dictation shell is not part of this build yet; "
              "the libraries and their tests are.");
    return 0;
}
