// How the benchmarks print a figure over several runs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

// "  what: min / median / max unit (min / median / max)", the values multiplied by scale.
inline void PrintSpread(const char* what, std::vector<double> values, double scale, const char* unit)
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    std::printf("  %s: %.3f / %.3f / %.3f%s (min / median / max)\n", what, values.front() * scale,
                values[values.size() / 2] * scale, values.back() * scale, unit);
}
