/*
 * Builds and runs a small About window of which one exists at a time. The first request constructs
 * it, fills its labels and shows it; later requests get the same object until it is destroyed. A
 * press on the web address opens that address, while a press elsewhere, a plain Escape or the
 * FileClose action closes the box, and closeEvent then releases it.
 */
#include "app/AboutBox.h"

#include "app/GlobalsUtilities.h"
#include "app/Menus.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QVersionNumber>

const char* const AboutBox::kWebAddress = "https://www.orlamere.org";

namespace {

// Sizes are pixels, as the box's geometry is: point sizes grow with the screen's dots per inch and clip.
QLabel* Label(QWidget* parent, int left, int top, int width, int height, const QString& text, int pixels)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(pixels);
    label->setFont(font);
    label->setGeometry(left, top, width, height);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    // A label without text interaction ignores mouse presses, so they pass up to the box, whose
    // mousePressEvent closes it.
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

} // namespace

AboutBox::AboutBox()
{
    setWindowTitle(QStringLiteral("About: Orlamere"));
    setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    // The labels sit at fixed pixel positions, so the box must not resize: 20 + 271 leaves 20 of
    // the 311 pixels free on the right, matching the left margin.
    setFixedSize(311, 155);

    StaticText1 = Label(this, 20, 14, 271, 30, QStringLiteral("Orlamere For Tessavane"), 18);
    QFont big = StaticText1->font();
    big.setBold(true);
    big.setItalic(true);
    StaticText1->setFont(big);

    StaticText2 = Label(this, 20, 122, 271, 30,
                        QStringLiteral("\u00A9 The Orlamere authors. All rights reserved."), 12);
    QFont bold = StaticText2->font();
    bold.setBold(true);
    StaticText2->setFont(bold);
    StaticText2->setWordWrap(true);

    VersionText = Label(this, 64, 48, 159, 20, QStringLiteral("version 2.0 (build 63)"), 12);
    // Replaces the text given just above, so it has to run after VersionText is created.
    VersionText_Open();

    StaticText4 = Label(this, 20, 80, 271, 20, QString::fromLatin1(kWebAddress), 12);
    QFont link = StaticText4->font();
    link.setUnderline(true);
    StaticText4->setFont(link);
    StaticText4->setStyleSheet(QStringLiteral("color: #0080FF;"));
    StaticText4->setCursor(Qt::PointingHandCursor);
    StaticText4->installEventFilter(this);

    AddMenuHandlers();
    show();
}

AboutBox* AboutBox::Instance()
{
    // The guarded pointer turns null when the box is destroyed, so the next call makes a new one
    // instead of returning a dangling address.
    static QPointer<AboutBox> instance;
    if (!instance)
        instance = new AboutBox;
    return instance;
}

int AboutBox::BuildNumber()
{
#ifdef ORLAMERE_BUILD_NUMBER
    return ORLAMERE_BUILD_NUMBER;
#else
    return 0;
#endif
}

void AboutBox::VersionText_Open()
{
    // Major.minor.bug from the program's version, and the build's number.
    const QVersionNumber v = QVersionNumber::fromString(QStringLiteral(ORLAMERE_VERSION));
    // Parts missing from the version count as 0: "2.1" without a build number reads "version:
    // 2.1.0 (build 0)".
    VersionText->setText(QStringLiteral("version: %1.%2.%3 (build %4)")
                             .arg(v.majorVersion())
                             .arg(v.minorVersion())
                             .arg(v.microVersion())
                             .arg(BuildNumber()));
}

bool AboutBox::StaticText4_MouseDown()
{
    // As the recordings folder is opened: where no browser could open it, the log says so.
    Globals::OpenWithDesktop(kWebAddress, QString::fromLatin1(kWebAddress), Globals::Opened::WebAddress);
    return true;
}

bool AboutBox::_FileClose_Action()
{
    close();
    return false;
}

void AboutBox::AddMenuHandlers()
{
    Menus::AddMenuHandler(this, QStringLiteral("FileClose"), [this] { return _FileClose_Action(); });
}

void AboutBox::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    Globals::forceRelease(this);
}

void AboutBox::mousePressEvent(QMouseEvent* event)
{
    // A click on the box itself closes it.
    event->accept();
    close();
}

void AboutBox::keyPressEvent(QKeyEvent* event)
{
    // The keypad flag is masked out before the test; Escape with Shift, Ctrl or Alt held goes to
    // the base class instead.
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool AboutBox::eventFilter(QObject* watched, QEvent* event)
{
    // Returning true consumes the press. Otherwise it would travel on from the label to the box
    // and close it as well.
    if (watched == StaticText4 && event->type() == QEvent::MouseButtonPress)
        return StaticText4_MouseDown();
    return QWidget::eventFilter(watched, event);
}
