// The settings file: where it lies, taking over an older version's file, loading the tree at start-up,
// the "Cameras" container, the recordings root, and the program's one save call.
#pragma once

#include <filesystem>

namespace Globals {

// The settings file that SavePreferences writes; set by LoadPreferences.
extern std::filesystem::path gPreferencesFolderitem;
// The root folder of the recordings.
extern std::filesystem::path AutoCaptureRootFolder;
// A settings file that did not load could not be moved aside: no save of this run may replace it.
extern bool PreferencesSavesRefused;
// A save of this run failed and the user has been told (once a run).
extern bool SaveFailureReported;

// The user's Preferences folder: the generic configuration folder (XDG_CONFIG_HOME).
std::filesystem::path PreferencesFolder();
// The recordings root used when the settings name none: the movies folder's "orlamere".
std::filesystem::path DefaultRecordingsRoot();

void LoadPreferences();
void SavePreferences();

} // namespace Globals
