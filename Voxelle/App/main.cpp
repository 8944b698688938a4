#include "Voxelle/App/Application.h"

int main(int argc, char** argv) { return voxelle::runApplication(argc, argv, voxelle::Options{}); }
