// The preferences file: where the settings tree is stored, and the recordings root.
#pragma once

#include <filesystem>

namespace Globals {

// The settings file that SavePreferences writes.
extern std::filesystem::path gPreferencesFolderitem;
// The root folder of the recordings; empty while none is set.
extern std::filesystem::path AutoCaptureRootFolder;

// Writes the whole settings tree to the settings file.
void SavePreferences();

} // namespace Globals
