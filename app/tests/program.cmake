# Tests of the program's program area.
