#include <csignal>

#include "Voxelle/App/Application.h"

int main(int argc, char** argv) {
    // A write past the file size limit the program runs under (ulimit -f) fails as an
    // error (EFBIG) that reaches its writer, as on a full disk, instead of ending the
    // program before it has said or saved anything.
    std::signal(SIGXFSZ, SIG_IGN);
    return voxelle::runApplication(argc, argv, voxelle::Options{});
}
