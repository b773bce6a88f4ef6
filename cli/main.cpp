// The fennox program.
#include "program.h"

int main(int argc, char **argv) { return fennox_main(argc, argv); }
