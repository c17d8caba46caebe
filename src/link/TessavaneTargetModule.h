// Stand-in for the link module until the link branch brings it: what start-up and the menus call.
#pragma once

namespace TessavaneTargetModule {

void TessavaneLoadTargetInfo();
void ShowTessavaneWindow();

} // namespace TessavaneTargetModule
