// Return presses the default button of every window that has one: the plain windows (SMTP receiver,
// Preferences) as well as the sheets, with the focus in a text field, as a user presses it.
#include "app/Globals.h"
#include "app/Preferences.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/Sheets.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneTargetModule.h"
#include "motion/FakeSMTPSetupWindow.h"
#include "settings/XMLModule.h"
#include "windows/TessavaneSetupWindow.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

class DefaultButtonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetProgramState();
        UseUnlinkedSettings(dir_.path());
    }
    void TearDown() override { ResetProgramState(); }

    // Types Return into the field the way a user does: the key goes to the focused field first.
    static void pressReturnIn(QLineEdit* field)
    {
        field->window()->show();
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
    }

    QTemporaryDir dir_;
};

} // namespace

TEST_F(DefaultButtonTest, ReturnInAFieldOfAPlainWindowDoesWhatItsDefaultButtonDoes)
{
    // The SMTP receiver: OK applies the port typed and closes the window.
    {
        QPointer<FakeSMTPSetupWindow> window = FakeSMTPSetupWindow::Instance();
        auto* port = window->findChild<QLineEdit*>(QStringLiteral("PortField"));
        ASSERT_TRUE(port);
        port->setText(QStringLiteral("2600"));
        pressReturnIn(port);
        DrainDeferredDeletes();
        EXPECT_EQ(XMLModule::XMLRoot->GetIntegerValue(QStringLiteral("FakeSMTPPort"), 0), 2600);
        EXPECT_TRUE(window.isNull() || !window->isVisible());
        delete window.data();
    }
    // Preferences: Done stores the capture numbers and closes the window.
    {
        TessavaneTargetModule::ShowTessavaneWindow();
        QPointer<TessavaneSetupWindow> window = TessavaneTargetModule::TessavaneWindow;
        ASSERT_TRUE(window);
        window->playbackFPSField->setText(QStringLiteral("12"));
        pressReturnIn(window->playbackFPSField);
        DrainDeferredDeletes();
        EXPECT_TRUE(window.isNull());
        EXPECT_EQ(XMLModule::XMLRoot->GetIntegerValue(QStringLiteral("playbackfps"), 0), 12);
    }
}

TEST_F(DefaultButtonTest, ReturnInAFieldOfASheetPressesItsSaveButton)
{
    for (const auto& [what, make] : Fixtures::AllSheets()) {
        QPointer<QWidget> sheet = make();
        QPushButton* save = nullptr;
        for (QPushButton* button : sheet->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Save"))
                save = button;
        ASSERT_TRUE(save) << what;
        // Only the press is counted here: what saving does is each sheet's own test.
        QObject::disconnect(save, &QPushButton::clicked, nullptr, nullptr);
        int pressed = 0;
        QObject::connect(save, &QPushButton::clicked, [&] { ++pressed; });
        QLineEdit* field = nullptr;
        for (QLineEdit* f : sheet->findChildren<QLineEdit*>())
            if (!field && f->isEnabled() && !f->isReadOnly())
                field = f;
        ASSERT_TRUE(field) << what;
        pressReturnIn(field);
        EXPECT_EQ(pressed, 1) << what;
        delete sheet.data();
    }
}
