#include "app/Preferences.h"

#include "settings/XMLModule.h"

namespace Globals {

std::filesystem::path gPreferencesFolderitem;
std::filesystem::path AutoCaptureRootFolder;

void SavePreferences()
{
    if (gPreferencesFolderitem.empty() || !XMLModule::XMLRoot)
        return;
    XMLModule::XMLSave(gPreferencesFolderitem, XMLModule::XMLRoot);
}

} // namespace Globals
