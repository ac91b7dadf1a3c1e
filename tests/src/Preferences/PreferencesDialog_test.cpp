/*
 * Drives the preferences dialog through its real widgets and checks which edits reach the shared
 * preferences object, and for the check boxes the settings store as well. Each test starts from a
 * store that holds only the font, sets the preferences it needs and then calls Build(), because
 * the dialog takes its first state from the preferences while it is constructed. Colour and font
 * choosers are answered by the scripted asker: a queued answer serves one chooser, and an empty
 * queue counts as a cancel. Two tests also create a hex view beside the dialog and expect it to
 * follow the preferences.
 */
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "KorHexEditor.h"
#include "PreferencesDialog.h"
#include "scripted_asker.h"

namespace {

QSettings &Store()
{
    // One object serves all tests, created at the first call. QSettings objects on the same
    // location share their values within a process, so what another one has just set can be read
    // here without a sync().
    static QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Korvanith", "Byteloupe");
    return settings;
}

// Only exact matches count, alpha included, so pixels blended at the edges of text are left out.
int CountPixels(const QImage &image, const QColor &colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); y++)
        for (int x = 0; x < image.width(); x++)
            if (image.pixelColor(x, y) == colour) count++;
    return count;
}

// A setting's key is its property's name with a capital initial.
QString KeyOf(const char *property)
{
    QString key = QString::fromLatin1(property);
    // "suggestGrammars" becomes "SuggestGrammars". The name must not be empty, since its first
    // character is replaced in place.
    key[0] = key[0].toUpper();
    return key;
}

// A fresh store (the font kept) and a dialog built over it.
class Dialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The font has to be read before clear() removes it with everything else.
        const QVariant font = Store().value("HexEditorFont");
        Store().clear();
        Store().setValue("HexEditorFont", font);
    }
    void Build()
    {
        // reset() deletes the old dialog only after the new one exists, so a test may change a
        // preference and call Build() again to see it shown. A failed ASSERT here ends Build()
        // alone; the calling test goes on.
        dialog.reset(new PreferencesDialog);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    }
    template <class T> T *Find(const char *name)
    {
        // A wrong name or type gives null. That is recorded as a failure but still returned, so a
        // caller that uses the widget at once crashes unless it asserts first.
        T *widget = dialog->findChild<T *>(name);
        EXPECT_NE(nullptr, widget) << name;
        return widget;
    }

    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    ScriptedAsker asker;
    // Declared after the asker and so destroyed before it: the asker is there for as long as a
    // dialog could ask something.
    std::unique_ptr<PreferencesDialog> dialog;
};

// Check boxes and the preferences' properties they edit.
struct Toggle {
    const char *box;
    // The Q_PROPERTY name, which also yields the store's key through KeyOf().
    const char *property;
    const char *page;  // the action that shows the box's page
};
// Both names are looked up as strings, with exact case: the web site box is spelled "WebSite"
// while its property has "Website". A new check box needs just a row here to be covered.
const Toggle toggles[] = {
    {"checkBoxSuggestGrammars", "suggestGrammars", "actionGrammars"},
    {"checkBoxApplyGrammarsWithoutAsking", "applyGrammarsWithoutAsking", "actionGrammars"},
    {"checkBoxHideCompleteGrammars", "hideCompleteGrammars", "actionGrammars"},
    {"checkBoxShowGrammarsAvailableOnTheWebSite", "showGrammarsAvailableOnTheWebsite", "actionGrammars"},
    {"checkBoxParseFilesOnGrammarChangesAuto", "parseFilesOnGrammarChangesAuto", "actionGrammars"},
    {"checkBoxDisplayPrefixBeforeLineOffset", "displayPrefix", "actionHexEditor"},
    {"checkBoxDisplayTextWhenDisplayingResults", "displayTextWithResults", "actionHexEditor"},
    {"checkBoxCopyBytesAsText", "copyBytesAsText", "actionHexEditor"},
    {"checkBoxInsertSpaces", "insertSpaces", "actionHexEditor"},
    {"checkBoxHighlightInvalidBytes", "highlightInvalidBytes", "actionHexEditor"},
    {"checkBoxMsgFatal", "msgFatalEnabled", "actionMessages"},
    {"checkBoxMsgError", "msgErrorEnabled", "actionMessages"},
    {"checkBoxMsgWarning", "msgWarningEnabled", "actionMessages"},
    {"checkBoxMsgInfo", "msgInfoEnabled", "actionMessages"},
    {"checkBoxMsgVerbose", "msgVerboseEnabled", "actionMessages"},
};

// Each box shows its setting when the dialog is built (the opposite of the
// default, so a box wired to the wrong setting shows), and a click stores
// the new value at once with one change signal; a second click stores again.
TEST_F(Dialog, CheckBoxesShowAndWriteTheirSettings)
{
    const QMetaObject *meta = preferences->metaObject();
    for (const Toggle &toggle : toggles) {
        // An unknown name gives index -1 and with it an invalid property, which the next line
        // reports by name.
        const QMetaProperty property = meta->property(meta->indexOfProperty(toggle.property));
        ASSERT_TRUE(property.isValid()) << toggle.property;
        property.write(preferences, !property.read(preferences).toBool());
    }
    Build();
    for (const Toggle &toggle : toggles) {
        SCOPED_TRACE(toggle.box);
        const QMetaProperty property = meta->property(meta->indexOfProperty(toggle.property));
        QCheckBox *box = Find<QCheckBox>(toggle.box);
        ASSERT_TRUE(box);
        // The click needs a visible box, so its page has to be brought to the front first.
        Find<QAction>(toggle.page)->trigger();
        const bool before = property.read(preferences).toBool();
        EXPECT_EQ(before, box->isChecked());

        // Created for each box after the inverting writes above, so it counts the signals of the
        // two clicks alone.
        QSignalSpy changed(preferences, property.notifySignal());
        // Aims at the indicator near the left edge. The default position, the centre, can miss in
        // a box stretched wider than its text, because a check box reacts only over its indicator
        // and label.
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(5, box->height() / 2));
        EXPECT_EQ(!before, property.read(preferences).toBool());
        EXPECT_EQ(!before, Store().value(KeyOf(toggle.property)).toBool());
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(5, box->height() / 2));
        EXPECT_EQ(before, property.read(preferences).toBool());
        // Fatal, because the next lines index both entries. The first signal must carry the
        // flipped value and the second the one the box began with.
        ASSERT_EQ(2, changed.count());
        EXPECT_EQ(!before, changed[0][0].toBool());
        EXPECT_EQ(before, changed[1][0].toBool());
    }
}

// The updates settings have no page to reach; their widgets still write.
TEST_F(Dialog, UpdatesPageIsUnreachableAndTheComboBoxesWrite)
{
    Build();
    EXPECT_EQ(0, Find<QStackedWidget>("stackedWidget")->currentIndex());
    QToolBar *toolBar = Find<QToolBar>("toolBar");
    QWidget *updates = toolBar->widgetForAction(Find<QAction>("actionUpdates"));
    EXPECT_FALSE(updates->isEnabled());
    // A disabled button ignores the click, so the stack has to stay on page 0. The click on the
    // colours button below shows that the same kind of click does switch pages when the button is
    // enabled.
    QTest::mouseClick(updates, Qt::LeftButton);
    EXPECT_EQ(0, Find<QStackedWidget>("stackedWidget")->currentIndex());
    QTest::mouseClick(toolBar->widgetForAction(Find<QAction>("actionColors")), Qt::LeftButton);
    EXPECT_EQ(3, Find<QStackedWidget>("stackedWidget")->currentIndex());
    // isHidden() tells whether the widget itself was hidden. isVisible() would be false here
    // anyway, since the page around it is not shown.
    EXPECT_TRUE(Find<QCheckBox>("checkBoxSendSystemProfile")->isHidden());
    EXPECT_TRUE(Find<QLabel>("label_22")->isHidden());
    EXPECT_FALSE(Find<QComboBox>("comboBoxShowMessagesIn")->isEnabled());

    // Setting the index from code works on widgets that are disabled or on a page out of view, and
    // still emits the change signals the dialog listens to.
    Find<QComboBox>("comboBoxCheckForUpdates")->setCurrentIndex(2);
    EXPECT_EQ(ByteloupePreferences::Weekly, preferences->checkForUpdatesInterval());
    Find<QComboBox>("comboBoxShowMessagesIn")->setCurrentIndex(2);
    EXPECT_EQ(2, preferences->msgShowIn());
    Find<QCheckBox>("checkBoxDownloadUpdatesAuto")->setChecked(true);
    EXPECT_TRUE(preferences->downloadUpdatesAuto());
}

TEST_F(Dialog, BytesPerLineStoresEveryTextTyped)
{
    struct Case {
        int stored;
        const char *shown;
    };
    // -1 stands for the automatic width. The dialog is built anew for each value because the text
    // is checked as it stands after construction.
    for (const Case &c : {Case{-1, "auto"}, Case{16, "16"}, Case{7, "7"}}) {
        preferences->setBytesPerLine(c.stored);
        Build();
        EXPECT_EQ(c.shown, Find<QComboBox>("comboBoxBytesPerLine")->currentText());
    }

    preferences->setBytesPerLine(-1);
    Build();
    Find<QAction>("actionHexEditor")->trigger();
    QComboBox *combo = Find<QComboBox>("comboBoxBytesPerLine");
    QSignalSpy changed(preferences, &ByteloupePreferences::bytesPerLineChanged);
    // The emptied field means automatic again, which is already stored, so it must add no signal.
    // The two expected ones come from the keys: "1" stores 1, then "16" stores 16.
    combo->lineEdit()->clear();
    QTest::keyClicks(combo->lineEdit(), "16");
    ASSERT_EQ(2, changed.count());
    EXPECT_EQ(1, changed[0][0].toInt());
    EXPECT_EQ(16, changed[1][0].toInt());

    struct Typed {
        const char *text;
        int stored;
    };
    // Texts that are no positive number store -1. They alternate with valid ones so that no result
    // can be a leftover: "ab" follows 16, "0" follows 32 and "-5" follows 8, while 32 and 8 each
    // follow -1.
    for (const Typed &typed : {Typed{"ab", -1}, Typed{"32", 32}, Typed{"0", -1}, Typed{"8", 8}, Typed{"-5", -1}}) {
        SCOPED_TRACE(typed.text);
        // With everything selected, the first key replaces the old text instead of adding to it.
        combo->lineEdit()->selectAll();
        QTest::keyClicks(combo->lineEdit(), typed.text);
        EXPECT_EQ(typed.stored, preferences->bytesPerLine());
    }
    // Choosing an entry puts its text into the line edit, so the list must store the same way as
    // typing does.
    combo->setCurrentIndex(2);
    EXPECT_EQ(8, preferences->bytesPerLine());
    combo->setCurrentIndex(0);
    EXPECT_EQ(-1, preferences->bytesPerLine());
}

// Dragging stores each value passed; the keyboard only moves the number shown.
TEST_F(Dialog, BytesPerColumnIsStoredWhenDragged)
{
    preferences->setBytesPerColumn(3);
    Build();
    Find<QAction>("actionHexEditor")->trigger();
    QSlider *slider = Find<QSlider>("horizontalSliderBytesPerColumn");
    QLabel *label = Find<QLabel>("labelBytesPerColumn");
    EXPECT_EQ(3, slider->value());
    EXPECT_EQ("3", label->text());

    slider->setFocus();
    // One step to the right takes the slider from 3 to 4; the stored value has to remain 3.
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ("4", label->text());
    EXPECT_EQ(3, preferences->bytesPerColumn());

    QSignalSpy changed(preferences, &ByteloupePreferences::bytesPerColumnChanged);
    // QAbstractSlider emits sliderMoved only while the slider is down. Without this call the two
    // moves would be plain value changes, like the key press above.
    slider->setSliderDown(true);
    slider->setSliderPosition(6);
    slider->setSliderPosition(8);
    slider->setSliderDown(false);
    EXPECT_EQ("8", label->text());
    // One signal for each position passed, 6 and 8; letting go must not add a third.
    ASSERT_EQ(2, changed.count());
    EXPECT_EQ(6, changed[0][0].toInt());
    EXPECT_EQ(8, changed[1][0].toInt());
}

// Every colour button opens the chooser on its own setting and stores the
// colour chosen; a cancelled chooser stores nothing; the buttons are
// painted from the settings; an open hex view repaints at once.
TEST_F(Dialog, ColourButtonsWriteTheirSettingsAndTheViewFollows)
{
    struct Colour {
        const char *button;
        const char *property;
        const char *title;
    };
    const Colour colours[] = {
        {"pushButtonMainFill", "mainSelectionFillColor", "Main selection fill color"},
        {"pushButtonMainStroke", "mainSelectionStrokeColor", "Main selection stroke color"},
        {"pushButtonSecondaryFill", "secondarySelectionFillColor", "Secondary selection fill color"},
        {"pushButtonSecondaryStroke", "secondarySelectionStrokeColor", "Secondary selection stroke color"},
        {"pushButtonText", "textColor", "Text color"},
        {"pushButtonLine", "lineColor", "Line color"},
        {"pushButtonLineOffset", "lineOffsetColor", "Line color"},
        {"pushButtonBackground", "backgroundColor", "Background color"},
        {"pushButtonSearchHighlightColor", "searchHighlightColor", "Search highlight color"},
        {"pushButtonDiffEqualColor", "diffEqualColor", "Diff equal color"},
        {"pushButtonDiffDifferenceColor", "diffDifferentColor", "Diff difference color"},
        {"pushButtonDiffInsertColor", "diffInsertedColor", "Diff insert color"},
        {"pushButtonDiffDeleteColor", "diffDeletedColor", "Diff delete color"},
        {"pushButtonDiffNotMatchedColor", "diffNotMatchedColor", "Diff background color"},
    };
    Build();
    Find<QAction>("actionColors")->trigger();
    const QMetaObject *meta = preferences->metaObject();
    int index = 0;
    for (const Colour &colour : colours) {
        SCOPED_TRACE(colour.button);
        const QMetaProperty property = meta->property(meta->indexOfProperty(colour.property));
        QPushButton *button = Find<QPushButton>(colour.button);
        ASSERT_TRUE(button);
        const QColor before = property.read(preferences).value<QColor>();
        // The style sheet holds the colour as name() writes it, "#rrggbb" in lower case.
        EXPECT_TRUE(button->styleSheet().contains(before.name()));

        // Nothing is queued at this point, because the previous round's colour was used up by its
        // own chooser.
        QTest::mouseClick(button, Qt::LeftButton);  // cancelled
        EXPECT_EQ(before, property.read(preferences).value<QColor>());

        // Each row gets a colour of its own, from (10, 20, 200) for index 0 to (23, 59, 187) for
        // index 13, so a button wired to another row's setting is noticed.
        const QColor chosen(10 + index, 20 + 3 * index, 200 - index);
        asker.colors.push_back(chosen);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(chosen, property.read(preferences).value<QColor>());
        EXPECT_EQ(QString("QPushButton { background-color : %1; color : %1; }").arg(chosen.name()),
                  button->styleSheet());
        index++;
    }
    // 14 buttons with two choosers each; the cancelled ones count too.
    EXPECT_EQ(28, asker.colorDialogs);

    // The view follows the dialog without being told.
    KorHexEditor editor;
    editor.resize(400, 200);
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    // No colour chosen in the loop comes near this one, as their red ends at 23, so matching
    // pixels can only come from this click.
    asker.colors.push_back(QColor(250, 0, 250));
    QTest::mouseClick(Find<QPushButton>("pushButtonBackground"), Qt::LeftButton);
    // The view covers 400 by 200, or 80,000 pixels. The low bound leaves room for whatever else it
    // paints.
    EXPECT_GT(CountPixels(editor.grab().toImage(), QColor(250, 0, 250)), 1000);
}

// The font chooser's answer is stored and shown, and reaches an open view;
// a cancelled chooser leaves the font as it was.
TEST_F(Dialog, FontChooserStoresTheFontAndTheViewFollows)
{
    Build();
    Find<QAction>("actionHexEditor")->trigger();
    // Never shown: the test reads the widget's font and needs no painted picture.
    KorHexEditor editor;
    const QFont before = preferences->hexEditorFont();
    EXPECT_EQ(before.family(), Find<QLabel>("labelFontName")->text());

    QTest::mouseClick(Find<QPushButton>("pushButtonSelectFont"), Qt::LeftButton);
    EXPECT_EQ(1, asker.fontDialogs);
    EXPECT_EQ(before, preferences->hexEditorFont());

    QFont chosen(before);
    // pointSize() is -1 for a font sized in pixels, and then 21 is used. Otherwise 7 is added, 10
    // becoming 17, so the new size always differs from the old one.
    chosen.setPointSize(before.pointSize() > 0 ? before.pointSize() + 7 : 21);
    asker.fonts.push_back(chosen);
    // Created after the cancelled chooser, so the single signal belongs to the accepted font.
    QSignalSpy changed(preferences, &ByteloupePreferences::hexEditorFontChanged);
    QTest::mouseClick(Find<QPushButton>("pushButtonSelectFont"), Qt::LeftButton);
    EXPECT_EQ(1, changed.count());
    EXPECT_EQ(chosen.pointSize(), preferences->hexEditorFont().pointSize());
    EXPECT_EQ(chosen.pointSize(), editor.font().pointSize());
    EXPECT_EQ(chosen.family(), Find<QLabel>("labelFontName")->text());
}

}  // namespace
