// One machine-readable line per figure, collected by scripts/bench:
//   figure<TAB>name<TAB>value<TAB>unit
#pragma once

#include <cstdio>
#include <string>

inline void Figure(const std::string& name, double value, const char* unit)
{
    std::printf("figure\t%s\t%.3f\t%s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}
