/*
 * Shows a FirstRunWindow, clicks its buttons with simulated mouse events and checks both the
 * number each click reports and whether the window stays visible. The fixture shows a new window
 * for each test and records the sigButtonClicked emissions in a spy. The tests clear that spy
 * between steps, so a count of one means one emission for the step just taken.
 */
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "FirstRunWindow.h"

namespace {

class FirstRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Matches the full text, including the & that marks the shortcut key. When nothing matches it
    // records a failure and returns null, so a caller has to test the pointer if it wants to stop
    // there.
    QPushButton *Button(const QString &text)
    {
        for (QAbstractButton *button : window.findChild<QDialogButtonBox *>("buttonBox")->buttons())
            if (button->text() == text) return static_cast<QPushButton *>(button);
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    FirstRunWindow window;
    // Declared after window because members are initialised in that order and the spy connects to
    // the window at once.
    QSignalSpy clicked{&window, &FirstRunWindow::sigButtonClicked};
};

// Each action button reports its number and leaves the window up; the
// application hides it once the action succeeded.
TEST_F(FirstRun, ActionButtonsReportTheirNumbers)
{
    struct Case {
        const char *text;
        int reported;
    };
    for (const Case &c : {Case{"New &Grammar", 0}, Case{"New &Diff", 1}, Case{"Open &File", 3}}) {
        SCOPED_TRACE(c.text);
        clicked.clear();
        QPushButton *button = Button(c.text);
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_EQ(1, clicked.count());
        EXPECT_EQ(c.reported, clicked[0][0].toInt());
        EXPECT_TRUE(window.isVisible());
    }
    QList<QAbstractButton *> buttons = window.findChild<QDialogButtonBox *>("buttonBox")->buttons();
    // Three actions plus Cancel.
    EXPECT_EQ(4, buttons.size());
    EXPECT_FALSE(window.findChild<QLabel *>("labelLogo")->pixmap(Qt::ReturnByValue).isNull());
}

// Cancel and the frame's close button both hide the window and report 2, once.
TEST_F(FirstRun, CancelAndClosingReportCancelledOnce)
{
    QTest::mouseClick(Button("Cancel"), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
    ASSERT_EQ(1, clicked.count());
    EXPECT_EQ(2, clicked[0][0].toInt());

    // Cancel has hidden the window, so it is shown again to give close() a visible window to act
    // on.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    clicked.clear();
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    ASSERT_EQ(1, clicked.count());
    EXPECT_EQ(2, clicked[0][0].toInt());

    clicked.clear();
    window.reject();  // already hidden: still reported
    ASSERT_EQ(1, clicked.count());
    EXPECT_EQ(2, clicked[0][0].toInt());
}

}  // namespace
