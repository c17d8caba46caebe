#include "app/Preferences.h"

#include "app/Globals.h"
#include "link/TessavaneSupport.h"
#include "settings/XMLModule.h"

#include <QDateTime>
#include <QFile>
#include <QStandardPaths>

#include <system_error>

namespace Globals {

std::filesystem::path gPreferencesFolderitem;
std::filesystem::path AutoCaptureRootFolder;

namespace {

const char* const kCurrentName = "com.tessavane.orlamere.bxml";
const char* const kOlderName = "com.corvath.velquist.plist";

std::filesystem::path ToPath(const QString& s)
{
    return std::filesystem::path(s.toStdString());
}

// Keeps a copy of a settings file that does not load, under its name plus the time, before the next save
// replaces its content.
void CopyAside(const std::filesystem::path& file)
{
    const QString source = QString::fromStdString(file.string());
    const QString target = source + QStringLiteral(".unreadable-") +
                           QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Made 0600 from the start: the file holds passwords.
    QFile in(source), out(target);
    if (!in.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = in.readAll();
    if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        out.write(bytes) == bytes.size() && out.flush()) {
        TessavaneSupport::writeLog(QStringLiteral("the settings file does not load; a copy is kept at ") + target,
                                   QStringLiteral("tlBl"));
    }
}

} // namespace

std::filesystem::path PreferencesFolder()
{
    return ToPath(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
}

std::filesystem::path DefaultRecordingsRoot()
{
    return ToPath(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)) / "orlamere";
}

void LoadPreferences()
{
    std::error_code ec;
    const std::filesystem::path folder = PreferencesFolder();
    const std::filesystem::path older = folder / kOlderName;
    const std::filesystem::path current = folder / kCurrentName;

    // An older version's file becomes the current one, but only where no current file exists: a rename
    // would silently replace it.
    if (std::filesystem::exists(older, ec) && !std::filesystem::exists(current, ec))
        std::filesystem::rename(older, current, ec);
    gPreferencesFolderitem = current;

    if (std::filesystem::exists(gPreferencesFolderitem, ec)) {
        // XMLLoad with its result: a file that does not load is copied aside before a save replaces it.
        XMLModule::XMLRoot = CXML::Create();
        if (!XMLModule::XMLRoot->loadFromFile(gPreferencesFolderitem) &&
            std::filesystem::file_size(gPreferencesFolderitem, ec) > 0)
            CopyAside(gPreferencesFolderitem);
    } else {
        XMLModule::XMLRoot = CXML::Create();
    }

    CamXML = XMLModule::XMLRoot->GetContainer(QStringLiteral("Cameras"), 1);
    if (!CamXML) {
        CamXML = CXML::Create(QStringLiteral("Cameras"));
        XMLModule::XMLRoot->InsertContainer(CamXML);
    }

    const std::optional<std::filesystem::path> stored = XMLModule::XMLRoot->GetFile(QStringLiteral("autocaptureroot"));
    if (stored && !stored->empty()) {
        AutoCaptureRootFolder = *stored;
    } else {
        AutoCaptureRootFolder = DefaultRecordingsRoot();
        std::filesystem::create_directories(AutoCaptureRootFolder, ec);
    }
}

void SavePreferences()
{
    // Nothing loaded, nothing to save: an empty tree must never replace the file.
    if (!XMLModule::XMLRoot || gPreferencesFolderitem.empty())
        return;
    std::error_code ec;
    std::filesystem::create_directories(gPreferencesFolderitem.parent_path(), ec);
    XMLModule::XMLSave(gPreferencesFolderitem, XMLModule::XMLRoot);
}

} // namespace Globals
