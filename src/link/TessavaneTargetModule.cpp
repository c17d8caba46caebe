#include "link/TessavaneTargetModule.h"

namespace TessavaneTargetModule {

void TessavaneLoadTargetInfo()
{
}

void ShowTessavaneWindow()
{
}

} // namespace TessavaneTargetModule
