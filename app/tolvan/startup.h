#pragma once
// The program's entry: start-up in order, the loop, and the exit step.

namespace tolvan {

// The whole program; returns only to tests (the program ends in handle_error).
int Main(int argc, char** argv);

}  // namespace tolvan
