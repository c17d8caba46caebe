#include "app/MasterListWindow.h"

#include "app/App.h"
#include "app/Menus.h"
#include "settings/XMLModule.h"

#include <QCloseEvent>
#include <QListWidget>
#include <QVBoxLayout>

MasterListWindow::MasterListWindow()
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Velquist"));
    resize(300, 300);
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);
    setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint);

    ListBox1 = new QListWidget(this);
    QFont font = ListBox1->font();
    font.setPixelSize(12);
    ListBox1->setFont(font);
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ListBox1->setFocusPolicy(Qt::StrongFocus);
    ListBox1->setAttribute(Qt::WA_MacShowFocusRect, false);
    // Odd rows (the second, fourth, ...) on EFEFFF; rows 45 high, each starting with a check box.
    ListBox1->setAlternatingRowColors(true);
    QPalette palette = ListBox1->palette();
    palette.setColor(QPalette::AlternateBase, QColor(0xEF, 0xEF, 0xFF));
    ListBox1->setPalette(palette);
    ListBox1->setStyleSheet(QStringLiteral("QListWidget::item { height: 45px; }"));
    // Placed at 0, 0 over the whole window and following it on all four sides.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ListBox1);

    // The bar goes in before the stored bounds come back: they hold it already, and a bar added at the
    // first show would grow the window by its height at every start.
    Menus::AttachMenuBar(this);
    Event_Open();
    show();
    opened_ = true;
}

void MasterListWindow::Event_Open()
{
    if (const CXMLRef root = XMLModule::XMLRoot) {
        root->SetBooleanValue(QStringLiteral("MasterListWindowVisible"), true);
        // With Alt held the window keeps its default place and size, which replace the stored bounds.
        if (Menus::OptionKeyDown())
            root->SetWindowBounds(QStringLiteral("MasterListWindowBounds"), this);
        else
            root->GetWindowBounds(QStringLiteral("MasterListWindowBounds"), this);
    }
}

void MasterListWindow::Event_Moved()
{
    if (const CXMLRef root = XMLModule::XMLRoot)
        root->SetWindowBounds(QStringLiteral("MasterListWindowBounds"), this);
}

void MasterListWindow::Event_Resized()
{
    Event_Moved();
}

bool MasterListWindow::Event_CancelClose(bool appQuitting)
{
    if (!appQuitting)
        if (const CXMLRef root = XMLModule::XMLRoot)
            root->SetBooleanValue(QStringLiteral("MasterListWindowVisible"), false);
    if (Globals::gMasterListWindow == this)
        Globals::gMasterListWindow = nullptr;
    return false;
}

void MasterListWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (opened_)
        Event_Moved();
}

void MasterListWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (opened_)
        Event_Resized();
}

void MasterListWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Maximised or back: the window system may tell it after the new size.
    if (opened_ && event->type() == QEvent::WindowStateChange)
        Event_Moved();
}

void MasterListWindow::closeEvent(QCloseEvent* event)
{
    if (Event_CancelClose(AppQuitting()))
        event->ignore();
    else
        event->accept();
}
