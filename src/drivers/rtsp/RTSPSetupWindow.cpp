#include "drivers/rtsp/RTSPSetupWindow.h"

#include "app/cProtocolPopupMenu.h"
#include "base/URLCredentials.h"
#include "drivers/rtsp/GstMovie.h"
#include "drivers/rtsp/RTSPSocket.h"
#include "recording/LimitRecordingsContainer.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

namespace {

using SheetControls::field;
using SheetControls::label;

// A URL cut around its user information, as the RTSP client is given it (URLCredentials::Split): what comes
// before the last "@" a host follows, so that a password with "/", "?", "#" or "@" in it is never shown.
struct URLParts
{
    QString scheme;           // "rtsp://"; empty when the URL has none (then the rest is the whole text)
    QString userInfo;         // "user:password" as written, without the "@"
    bool hasUserInfo = false; // an "@" ends user information, perhaps empty
    QString rest;             // from the host on
    QString hostAndPort;      // as written, in lower case
};

URLParts splitURL(const QString& url)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    static const QRegularExpression authorityEnd(QStringLiteral("[/?#]"));
    URLParts parts;
    const QRegularExpressionMatch match = scheme.match(url);
    parts.scheme = match.hasMatch() ? match.captured() : QString();
    parts.rest = url.mid(parts.scheme.size());
    if (parts.scheme.isEmpty())
        return parts;
    const URLCredentials::Parts split = URLCredentials::Split(url);
    if (split.hasUserInfo) {
        const qsizetype hostAt = url.size() - (split.location.size() - parts.scheme.size());
        parts.userInfo = url.mid(parts.scheme.size(), hostAt - 1 - parts.scheme.size());
        parts.hasUserInfo = true;
        parts.rest = url.mid(hostAt);
    }
    const qsizetype end = parts.rest.indexOf(authorityEnd);
    parts.hostAndPort = (end < 0 ? parts.rest : parts.rest.left(end)).toLower();
    return parts;
}

} // namespace

RTSPSetupWindow::RTSPSetupWindow(QWidget* parent) : cSettingsSheet(parent, 504, 357)
{
    GroupBox1 = SheetControls::group(this, QStringLiteral("RTSP Steam Configuration"), 20, 14, 464, 284);

    label(this, QStringLiteral("Name:"), 35, 47, 80, 20);
    NameField = field(this, 125, 46, 339, 22);
    label(this, QStringLiteral("Path:"), 35, 80, 80, 20);
    PathField = field(this, 125, 79, 339, 22);
    PathField->setText(QStringLiteral("rtsp://"));
    label(this, QStringLiteral("User ID:"), 35, 113, 80, 20);
    UserIDField = field(this, 125, 112, 120, 22);
    label(this, QStringLiteral("Password:"), 262, 113, 70, 20);
    PasswordField = field(this, 336, 112, 128, 22);
    PasswordField->setEchoMode(QLineEdit::Password);
    label(this, QStringLiteral("Control API:\r"), 35, 146, 80, 20);
    ProtocolPopup = AddControlAPIPopup(125, 145, 240, 22);
    label(this, QStringLiteral("Timestamp:"), 35, 179, 80, 20);
    TimestampPopup = SheetControls::timestampPopup(this, 125, 178, 240, 22);
    LimitRecordingsContainer1 = new LimitRecordingsContainer(this);
    LimitRecordingsContainer1->setGeometry(125, 212, 340, 70);
    CancelButton = AddCancelButton(312, 317, 80, 20);
    SaveButton = AddSaveButton(404, 317, 80, 20);
    // Shown while the stored path carries a user name and password the field does not show.
    ForgetCredentialsButton = new QPushButton(QStringLiteral("Forget Path Credentials"), this);
    ForgetCredentialsButton->setGeometry(20, 317, 180, 20);
    ForgetCredentialsButton->setAutoDefault(false);
    ForgetCredentialsButton->setToolTip(
        QStringLiteral("The path's stored user name and password are not shown; this removes them when you save."));
    ForgetCredentialsButton->hide();
    connect(ForgetCredentialsButton, &QPushButton::clicked, this, [this] {
        pathUserInfo_.clear();
        ForgetCredentialsButton->hide();
    });
}

void RTSPSetupWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("RTSP Stream")));
    const URLParts path = splitURL(MyXML->GetStringValue(QStringLiteral("Path"), QStringLiteral("rtsp://")));
    pathUserInfo_ = path.userInfo;
    pathHost_ = path.hostAndPort;
    PathField->setText(path.scheme + path.rest);
    ForgetCredentialsButton->setVisible(!pathUserInfo_.isEmpty());
    UserIDField->setText(MyXML->GetStringValue(QStringLiteral("UserID")));
    PasswordField->setText(MyXML->GetStringValue(QStringLiteral("Password")));
    LoadTimestamp(TimestampPopup);
    LimitRecordingsContainer1->loadFromXML(MyXML, 0);
    LoadControlAPI();
}

QString RTSPSetupWindow::ValidationMessage() const
{
    if (!cGstMovie::IsRTSPURL(PathField->text()))
        return QStringLiteral("The path must be an RTSP URL beginning with rtsp:// or rtsps://.");
    return {};
}

void RTSPSetupWindow::StoreValues()
{
    const QString before = MyXML->GetStringValue(QStringLiteral("Path"));
    RenameInIndex({NameField->text()});
    MyXML->SetStringValue(QStringLiteral("Name"), NameField->text());
    // The hidden credentials go back only to the host and port they were stored for.
    QString path = PathField->text();
    const URLParts typed = splitURL(path);
    if (!typed.hasUserInfo && !pathUserInfo_.isEmpty() && !typed.scheme.isEmpty() && typed.hostAndPort == pathHost_)
        path = typed.scheme + pathUserInfo_ + QLatin1Char('@') + typed.rest;
    MyXML->SetStringValue(QStringLiteral("Path"), path);
    SaveTimestamp(TimestampPopup);
    SaveCredentials(UserIDField, PasswordField);
    LimitRecordingsContainer1->saveToXML(MyXML);
    SaveControlAPI();
    // The camera goes on to the stream just saved rather than at the next start.
    if (path != before)
        if (const auto camera = std::dynamic_pointer_cast<RTSPSocket>(MySocket.lock()))
            camera->PathChanged();
}
