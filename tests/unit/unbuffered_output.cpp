// Windows programs only: standard output unbuffered from before main. Into a pipe it would
// otherwise be held until exit, so a program that crashed would leave no byte at all, and
// the launcher under Wine (devtools/wine.py) could not tell a crash from a process Wine
// never started.
#include <cstdio>

namespace {
[[maybe_unused]] const int unbuffered = std::setvbuf(stdout, nullptr, _IONBF, 0);
}
