#include "app/Preferences.h"

#include "app/Globals.h"
#include "link/TessavaneSupport.h"
#include "base/Exceptions.h"
#include "settings/FileExchange.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QMessageBox>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>

namespace Globals {

std::filesystem::path gPreferencesFolderitem;
std::filesystem::path AutoCaptureRootFolder;
bool PreferencesSavesRefused = false;
bool SaveFailureReported = false;

namespace {

const char* const kCurrentName = "com.tessavane.orlamere.bxml";
const char* const kOlderName = "com.corvath.velquist.plist";

std::filesystem::path ToPath(const QString& s)
{
    return std::filesystem::path(s.toStdString());
}

// Moves a settings file that does not load out of the way, under its name plus the time, so that the
// next save cannot replace its content. A rename needs no permission to read the file. When it fails,
// no save of this run may write over the file.
void MoveAside(const std::filesystem::path& file)
{
    const QString source = QString::fromStdString(file.string());
    const QString stamped = source + QStringLiteral(".unreadable-") +
                            QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // An earlier file kept in the same second is never replaced.
    QString target = stamped;
    int error = FileExchange::Rename(file, target.toStdString());
    for (int n = 1; error == EEXIST && n < 100; ++n) {
        target = stamped + QLatin1Char('-') + QString::number(n);
        error = FileExchange::Rename(file, target.toStdString());
    }
    if (error != 0) {
        PreferencesSavesRefused = true;
        TessavaneSupport::writeLog(QStringLiteral("the settings file does not load and cannot be moved aside (") +
                                       QString::fromLocal8Bit(std::strerror(error)) +
                                       QStringLiteral("); settings will not be saved"),
                                   QStringLiteral("tlBl"));
        return;
    }
    // The file holds passwords: the kept file is the owner's alone.
    ::chmod(target.toLocal8Bit().constData(), 0600);
    TessavaneSupport::writeLog(QStringLiteral("the settings file does not load; a copy is kept at ") + target,
                               QStringLiteral("tlBl"));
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
    PreferencesSavesRefused = false;
    SaveFailureReported = false;
    CXML::RemoveStaleTemporaryFiles(current);

    if (std::filesystem::exists(std::filesystem::symlink_status(gPreferencesFolderitem, ec))) {
        // XMLLoad with its result: a file that does not load is moved aside before a save replaces it.
        // An empty file holds nothing to keep.
        XMLModule::XMLRoot = CXML::Create();
        if (!XMLModule::XMLRoot->loadFromFile(gPreferencesFolderitem) &&
            !(std::filesystem::is_regular_file(gPreferencesFolderitem, ec) &&
              std::filesystem::file_size(gPreferencesFolderitem, ec) == 0))
            MoveAside(gPreferencesFolderitem);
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

namespace {

// Every save point calls SavePreferences, the quit among them: the user hears once a run that saves fail.
void TellSavesFail(const QString& why)
{
    if (SaveFailureReported)
        return;
    SaveFailureReported = true;
    const QString message = QStringLiteral("Settings cannot be saved to ") +
                            QString::fromStdString(gPreferencesFolderitem.string()) +
                            (why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')')) +
                            QStringLiteral("; changes made now are lost when Orlamere quits.");
    TessavaneSupport::writeLog(message, QStringLiteral("tlBl"));
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Orlamere"), message, QMessageBox::Ok);
        box->setObjectName(QStringLiteral("SettingsCannotBeSaved"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
}

} // namespace

void SavePreferences()
{
    // Nothing loaded, nothing to save: an empty tree must never replace the file.
    if (!XMLModule::XMLRoot || gPreferencesFolderitem.empty())
        return;
    if (PreferencesSavesRefused) {
        TellSavesFail(QStringLiteral("the file there does not load and cannot be moved aside"));
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(gPreferencesFolderitem.parent_path(), ec);
    try {
        XMLModule::XMLSave(gPreferencesFolderitem, XMLModule::XMLRoot);
    } catch (const RuntimeException& e) {
        // Later saves still try: the folder may be mended meanwhile.
        TellSavesFail(e.Message());
    }
}

} // namespace Globals
