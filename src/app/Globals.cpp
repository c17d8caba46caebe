// Stand-in for the camera registry until the link branch brings the real one: the registries and the
// lookups the application core calls, no driver factories.
#include "app/Globals.h"

namespace Globals {

std::map<double, CamRef> CamIndexByID;
CamNameIndex CamIndexByName;
CXMLRef CamXML;
std::set<double> gStreamSubscribers;
std::array<int32_t, 5> latencyTest{};
int32_t SkippedFrames = 0;
bool resavePreferencesAfterLoad = false;

bool CamNameIndex::HasKey(const QString& name) const
{
    return Value(name) != nullptr;
}

CamRef CamNameIndex::Value(const QString& name) const
{
    for (const auto& [key, cam] : entries_)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return cam;
    return nullptr;
}

void CamNameIndex::SetValue(const QString& name, const CamRef& cam)
{
    for (auto& entry : entries_)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry.second = cam;
            return;
        }
    entries_.emplace_back(name, cam);
}

void CamNameIndex::Remove(const QString& name)
{
    std::erase_if(entries_, [&](const auto& e) { return e.first.compare(name, Qt::CaseInsensitive) == 0; });
}

int CamNameIndex::Count() const
{
    return int(entries_.size());
}

QStringList CamNameIndex::Keys() const
{
    QStringList keys;
    for (const auto& e : entries_)
        keys << e.first;
    return keys;
}

void CamNameIndex::Clear()
{
    entries_.clear();
}

void LoadCameras()
{
    // No driver factory exists yet: every record is skipped and stays in the settings.
}

CamRef getCamByStreamName(const QString& name, int32_t& index)
{
    const CamRef cam = CamIndexByName.Value(name);
    if (!cam)
        return nullptr;
    for (int32_t j = 0; j < cam->GetStreamCount(); ++j) {
        int32_t k = j;
        if (cam->GetStreamName(j, k).compare(name, Qt::CaseInsensitive) == 0) {
            index = j;
            return cam;
        }
    }
    return nullptr;
}

} // namespace Globals
