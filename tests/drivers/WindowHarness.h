// Helpers of the device-window and settings-sheet tests: answering modal widgets, and the checks every
// camera kind's window and sheet share.
#pragma once

#include "app/Globals.h"
#include "drivers/common/CameraDriver.h"
#include "drivers/common/DeviceWindow.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/TestWait.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>

// Acts on the next modal widget of the given kind once it is up (the code that shows it is blocked in it).
template <typename Widget>
void onModal(std::function<void(Widget*)> act)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        if (auto* widget = qobject_cast<Widget*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            act(widget);
        }
    });
    poll->start();
}

inline bool prefsWritten()
{
    return QFile::exists(QString::fromStdString(Globals::gPreferencesFolderitem.string()));
}

// What a cancelled new-camera flow leaves: no record, no registry entry, no settings file.
inline void expectNoCameraLeft()
{
    EXPECT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 0);
    EXPECT_TRUE(Globals::CamIndexByID.empty());
    EXPECT_EQ(Globals::CamIndexByName.Count(), 0);
    EXPECT_FALSE(prefsWritten());
}

// Escape is a sheet's cancel key.
inline void pressEscape(QWidget* sheet)
{
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(sheet, &escape);
}

// The new-camera flow on a new device window whose sheet `dismiss` closes unsaved: the window goes, and
// nothing of a camera is left.
template <typename Sheet>
void expectNewCameraCancelled(cDeviceWindow* fresh, std::function<void(Sheet*)> dismiss)
{
    QPointer<cDeviceWindow> window = fresh;
    onModal<Sheet>(std::move(dismiss));
    window->SetupForNew();
    DrainDeferredDeletes();
    EXPECT_FALSE(window);
    expectNoCameraLeft();
}

// A device window the new-camera flow left after its sheet was saved: named after the camera, which is
// disconnected and switched off (status: as the window or, where it reports one, the driver says so).
inline void expectNewCameraWindow(const cDeviceWindow* window, const QString& title,
                                  const QString& status = QStringLiteral("status: disconnected"))
{
    EXPECT_EQ(window->windowTitle(), title);
    EXPECT_EQ(window->StatusText->text(), status);
    EXPECT_FALSE(window->EnabledCheckbox->isChecked());
}

// The record holds each key with exactly this text, and none of the absent keys.
inline void expectStored(const CXMLRef& r, std::initializer_list<std::pair<const char*, const char*>> stored,
                         std::initializer_list<const char*> absent = {})
{
    for (const auto& [key, value] : stored) {
        EXPECT_TRUE(r->ObjectExists(QString::fromLatin1(key))) << key;
        EXPECT_EQ(r->GetStringValue(QString::fromLatin1(key)), QString::fromLatin1(value)) << key;
    }
    for (const char* key : absent)
        EXPECT_FALSE(r->ObjectExists(QString::fromLatin1(key))) << key;
}

// Every unit switch ("UCon", "UCof") the server heard from its packet `from` on is for this camera's unit.
inline void expectUnitSwitchesFor(const FakeTessavaneServer& server, size_t from, double uniqueID)
{
    for (const cTargetCommand& command : server.Commands(from)) {
        if (command.Command == "UCon" || command.Command == "UCof") {
            EXPECT_EQ(command.TargetClassType, QByteArray("Unit"));
            EXPECT_EQ(command.TargetClassID, uniqueID);
        }
    }
}

// Saving a sheet on the camera's record after `edit` put in something the camera cannot use: the sheet
// names the fault, a warning comes up, the sheet stays open, the window hears of no save and the record is
// as it was.
template <typename Sheet>
void expectSaveRefused(const std::string& what, cDeviceWindow* window, const CXMLRef& r,
                       const std::shared_ptr<cCameraDriver>& driver, void (Sheet::*save)(),
                       const std::function<void(Sheet&)>& edit)
{
    SCOPED_TRACE(what);
    const QByteArray before = r->SaveToString();
    QPointer<Sheet> sheet = new Sheet(window);
    sheet->Setup(r, driver, window);
    edit(*sheet);
    EXPECT_FALSE(sheet->ValidationMessage().isEmpty());
    window->SheetReturnValue = false;
    bool warned = false;
    onModal<QMessageBox>([&](QMessageBox* box) {
        warned = true;
        box->accept();
    });
    (sheet->*save)();
    EXPECT_TRUE(warned);
    EXPECT_TRUE(sheet); // stays open
    EXPECT_FALSE(window->SheetReturnValue);
    EXPECT_EQ(r->SaveToString(), before);
    delete sheet.data();
}
