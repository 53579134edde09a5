#include "tolvan/startup.h"

int main(int argc, char** argv) { return tolvan::Main(argc, argv); }
