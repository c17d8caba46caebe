// The adjustment settings the benchmarks use for "every picture filter on": each filter switched on (or
// off) with a value away from its neutral one.
#pragma once

#include "settings/CXML.h"

#include <QString>

#include <utility>

inline void SetEveryFilter(const CXMLRef& r, bool on)
{
    for (const char* flag : {"DoScale", "doExposure", "DoShadows", "DoLevels", "DoDenoise", "blur"})
        r->SetBooleanValue(QString::fromLatin1(flag) + QLatin1Char('0'), on);
    const std::pair<const char*, int> values[] = {{"scaleValue", 75},  {"exposure", 105},   {"shadowAmount", 150},
                                                  {"shadowRadiusAmount", 20}, {"brightness", 110}, {"contrast", 120},
                                                  {"saturation", 130}};
    for (const auto& [key, value] : values)
        r->SetIntegervalue(QString::fromLatin1(key) + QLatin1Char('0'), value);
}
