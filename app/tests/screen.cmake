# Tests of the program's screen area.
