#include <cstdio>

int main() {
    std::puts("Voxelle: the dictation shell is not part of this build yet; "
              "the libraries and their tests are.");
    return 0;
}
