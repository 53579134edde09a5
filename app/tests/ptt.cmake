# Tests of the program's ptt area.
