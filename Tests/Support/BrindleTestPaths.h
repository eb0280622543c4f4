#pragma once
// Where a test finds its fixtures (the source folder) and its scratch space (the build folder).
// Every test file sees this header (the build includes it first); the two folders themselves are
// compiled into one small object, so the objects of the tests are the same in every clone and a
// fresh checkout elsewhere reuses them from the compiler cache.
extern "C" const char brindleTestSourceDir[];
extern "C" const char brindleTestBinaryDir[];
#define BRINDLE_SOURCE_DIR brindleTestSourceDir
#define BRINDLE_BINARY_DIR brindleTestBinaryDir
