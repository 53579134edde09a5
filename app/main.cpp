/*
 * Hands the command line to tolvan::Main, which runs the program.
 */
#include "tolvan/startup.h"

int main(int argc, char** argv) { tolvan::Main(argc, argv); }
