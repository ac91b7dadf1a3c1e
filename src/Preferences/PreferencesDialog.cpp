/*
 * Shows the user's settings on five pages and edits them live: there is no confirm step, and
 * changes go to the shared ByteloupePreferences object as the widgets report them. The constructor
 * builds the form, fills the colour table, loads the widgets, connects them and then opens the
 * first page, and each step relies on the ones before it. Check boxes and most other inputs are
 * connected straight to the setters, while fonts, colours and the line width pass through slots
 * here. The window does not listen to the change signals, so settings changed elsewhere don't show
 * up in it while it is open.
 */
#include "PreferencesDialog.h"

#include "Asker.h"
#include "ByteloupePreferences.h"
#include "ui_PreferencesDialog.h"

// The preferences object is borrowed and shared, while ui is owned and deleted in the destructor.
// Calling instance() here means the application names must be set before the first dialog is
// built.
PreferencesDialog::PreferencesDialog(QWidget *parent)
    : QMainWindow(parent), preferences(ByteloupePreferences::instance()), ui(new Ui::PreferencesDialog)
{
    // Registers the compiled-in resource file by hand, which is needed when it sits in a static
    // library, where the linker may drop it. It comes before setupUi() so that the form can find
    // its resources.
    Q_INIT_RESOURCE(Preferences);
    ui->setupUi(this);

    using P = ByteloupePreferences;
    // The row number is the contract: it must match the position in colorSlots and the number each
    // colour slot passes to chooseColor(). The text colour, for example, is row 4 in all three.
    // The table is filled after setupUi() because the buttons don't exist earlier. QT_TR_NOOP only
    // marks a title for translation; chooseColor() translates it when it is used.
    colorSettings = {
        {ui->pushButtonMainFill, &P::mainSelectionFillColor, &P::setMainSelectionFillColor,
         QT_TR_NOOP("Main selection fill color")},
        {ui->pushButtonMainStroke, &P::mainSelectionStrokeColor, &P::setMainSelectionStrokeColor,
         QT_TR_NOOP("Main selection stroke color")},
        {ui->pushButtonSecondaryFill, &P::secondarySelectionFillColor, &P::setSecondarySelectionFillColor,
         QT_TR_NOOP("Secondary selection fill color")},
        {ui->pushButtonSecondaryStroke, &P::secondarySelectionStrokeColor, &P::setSecondarySelectionStrokeColor,
         QT_TR_NOOP("Secondary selection stroke color")},
        {ui->pushButtonText, &P::textColor, &P::setTextColor, QT_TR_NOOP("Text color")},
        {ui->pushButtonLine, &P::lineColor, &P::setLineColor, QT_TR_NOOP("Line color")},
        {ui->pushButtonLineOffset, &P::lineOffsetColor, &P::setLineOffsetColor, QT_TR_NOOP("Line color")},
        {ui->pushButtonBackground, &P::backgroundColor, &P::setBackgroundColor, QT_TR_NOOP("Background color")},
        {ui->pushButtonSearchHighlightColor, &P::searchHighlightColor, &P::setSearchHighlightColor,
         QT_TR_NOOP("Search highlight color")},
        {ui->pushButtonDiffEqualColor, &P::diffEqualColor, &P::setDiffEqualColor, QT_TR_NOOP("Diff equal color")},
        {ui->pushButtonDiffDifferenceColor, &P::diffDifferentColor, &P::setDiffDifferentColor,
         QT_TR_NOOP("Diff difference color")},
        {ui->pushButtonDiffInsertColor, &P::diffInsertedColor, &P::setDiffInsertedColor,
         QT_TR_NOOP("Diff insert color")},
        {ui->pushButtonDiffDeleteColor, &P::diffDeletedColor, &P::setDiffDeletedColor,
         QT_TR_NOOP("Diff delete color")},
        {ui->pushButtonDiffNotMatchedColor, &P::diffNotMatchedColor, &P::setDiffNotMatchedColor,
         QT_TR_NOOP("Diff background color")},
    };

    // Loading before connecting keeps the loading from writing the settings back.
    loadValues();
    connectWidgets();

    // A disabled action does not emit triggered, so page 4 can't be opened through it, although
    // its widgets are still loaded and connected.
    ui->actionUpdates->setEnabled(false);
    // Goes through the action rather than the slot, so it works only after connectWidgets() has
    // tied the two together.
    ui->actionGrammars->trigger();
}

PreferencesDialog::~PreferencesDialog()
{
    // Frees only the struct of pointers; the widgets are children of the window and go with it.
    // The preferences object must live on for other users.
    delete ui;
}

// Copies settings into widgets, never the other way. It needs colorSettings to be filled, because
// updateColorButtons() walks that table.
void PreferencesDialog::loadValues()
{
    ui->checkBoxSuggestGrammars->setChecked(preferences->suggestGrammars());
    ui->checkBoxApplyGrammarsWithoutAsking->setChecked(preferences->applyGrammarsWithoutAsking());
    ui->checkBoxHideCompleteGrammars->setChecked(preferences->hideCompleteGrammars());
    ui->checkBoxShowGrammarsAvailableOnTheWebSite->setChecked(preferences->showGrammarsAvailableOnTheWebsite());
    ui->checkBoxParseFilesOnGrammarChangesAuto->setChecked(preferences->parseFilesOnGrammarChangesAuto());

    ui->checkBoxDisplayPrefixBeforeLineOffset->setChecked(preferences->displayPrefix());
    ui->labelFontName->setText(preferences->hexEditorFont().family());
    ui->checkBoxDisplayTextWhenDisplayingResults->setChecked(preferences->displayTextWithResults());
    ui->horizontalSliderBytesPerColumn->setValue(preferences->bytesPerColumn());
    // Set by hand because the slider's valueChanged is not connected yet and can't update the
    // label during loading.
    ui->labelBytesPerColumn->setText(QString::number(preferences->bytesPerColumn()));
    const int bytesPerLine = preferences->bytesPerLine();
    // The reverse of bytesPerLineValueChanged(): -1 becomes "auto" and 16 becomes "16". The
    // spelling must match the form's entry, since a combo box that isn't editable ignores text it
    // doesn't have.
    ui->comboBoxBytesPerLine->setCurrentText(bytesPerLine <= 0 ? QStringLiteral("auto")
                                                               : QString::number(bytesPerLine));
    ui->checkBoxCopyBytesAsText->setChecked(preferences->copyBytesAsText());
    ui->checkBoxInsertSpaces->setChecked(preferences->insertSpaces());
    ui->checkBoxHighlightInvalidBytes->setChecked(preferences->highlightInvalidBytes());

    ui->checkBoxMsgFatal->setChecked(preferences->msgFatalEnabled());
    ui->checkBoxMsgError->setChecked(preferences->msgErrorEnabled());
    ui->checkBoxMsgWarning->setChecked(preferences->msgWarningEnabled());
    ui->checkBoxMsgInfo->setChecked(preferences->msgInfoEnabled());
    ui->checkBoxMsgVerbose->setChecked(preferences->msgVerboseEnabled());
    ui->comboBoxShowMessagesIn->setCurrentIndex(preferences->msgShowIn());

    updateColorButtons();

    ui->checkBoxCheckForUpdatesAuto->setChecked(preferences->checkForUpdatesAuto());
    ui->comboBoxCheckForUpdates->setCurrentIndex(preferences->checkForUpdatesInterval());
    ui->checkBoxDownloadUpdatesAuto->setChecked(preferences->downloadUpdatesAuto());
    ui->checkBoxSendSystemProfile->setChecked(preferences->sendSystemProfileWhenCheckingForUpdates());
}

// Must run once per dialog. A second call would double the connections, and one click on a colour
// button would open two choosers in turn.
void PreferencesDialog::connectWidgets()
{
    using P = ByteloupePreferences;
    connect(ui->actionGrammars, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesGrammars);
    connect(ui->actionHexEditor, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesHexEditor);
    connect(ui->actionMessages, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesMessages);
    connect(ui->actionColors, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesColors);
    connect(ui->actionUpdates, &QAction::triggered, this, &PreferencesDialog::slotShowPreferencesUpdates);

    // Pairs a check box with the setter it drives. A new on/off setting needs a row here and a
    // line in loadValues().
    struct Toggle {
        QCheckBox *box;
        void (P::*set)(bool);
    };
    const Toggle toggles[] = {
        {ui->checkBoxSuggestGrammars, &P::setSuggestGrammars},
        {ui->checkBoxApplyGrammarsWithoutAsking, &P::setApplyGrammarsWithoutAsking},
        {ui->checkBoxHideCompleteGrammars, &P::setHideCompleteGrammars},
        {ui->checkBoxShowGrammarsAvailableOnTheWebSite, &P::setShowGrammarsAvailableOnTheWebsite},
        {ui->checkBoxParseFilesOnGrammarChangesAuto, &P::setParseFilesOnGrammarChangesAuto},
        {ui->checkBoxDisplayPrefixBeforeLineOffset, &P::setDisplayPrefix},
        {ui->checkBoxDisplayTextWhenDisplayingResults, &P::setDisplayTextWithResults},
        {ui->checkBoxCopyBytesAsText, &P::setCopyBytesAsText},
        {ui->checkBoxInsertSpaces, &P::setInsertSpaces},
        {ui->checkBoxHighlightInvalidBytes, &P::setHighlightInvalidBytes},
        {ui->checkBoxMsgFatal, &P::setMsgFatalEnabled},
        {ui->checkBoxMsgError, &P::setMsgErrorEnabled},
        {ui->checkBoxMsgWarning, &P::setMsgWarningEnabled},
        {ui->checkBoxMsgInfo, &P::setMsgInfoEnabled},
        {ui->checkBoxMsgVerbose, &P::setMsgVerboseEnabled},
        {ui->checkBoxCheckForUpdatesAuto, &P::setCheckForUpdatesAuto},
        {ui->checkBoxDownloadUpdatesAuto, &P::setDownloadUpdatesAuto},
        {ui->checkBoxSendSystemProfile, &P::setSendSystemProfileWhenCheckingForUpdates},
    };
    // connect() copies the member pointer, so the connections outlive this local table.
    for (const Toggle &toggle : toggles) connect(toggle.box, &QCheckBox::toggled, preferences, toggle.set);

    connect(ui->pushButtonSelectFont, &QPushButton::clicked, this, &PreferencesDialog::slotSelectFontClicked);
    // Dragging stores each value passed; keys and clicks only move the number shown.
    connect(ui->horizontalSliderBytesPerColumn, &QSlider::sliderMoved, preferences, &P::setBytesPerColumn);
    connect(ui->horizontalSliderBytesPerColumn, &QSlider::valueChanged, this,
            &PreferencesDialog::slotSliderBytesPerColumnMoved);
    connect(ui->comboBoxBytesPerLine, &QComboBox::currentTextChanged, this,
            &PreferencesDialog::bytesPerLineValueChanged);
    // QOverload picks the int version, since Qt 5 also has one that takes a QString and the bare
    // name would be ambiguous.
    connect(ui->comboBoxShowMessagesIn, QOverload<int>::of(&QComboBox::currentIndexChanged), preferences,
            &P::setMsgShowIn);
    connect(ui->comboBoxCheckForUpdates, QOverload<int>::of(&QComboBox::currentIndexChanged), preferences,
            &P::setCheckForUpdatesInterval);

    // Must have as many entries as colorSettings, in the same order: the loop below is bounded by
    // that table's size and would read past the end of a shorter array.
    void (PreferencesDialog::*const colorSlots[])() = {
        &PreferencesDialog::mainSelectionFillColorButtonClicked,
        &PreferencesDialog::mainSelectionStrokeColorButtonClicked,
        &PreferencesDialog::secondarySelectionFillColorButtonClicked,
        &PreferencesDialog::secondarySelectionStrokeColorButtonClicked,
        &PreferencesDialog::textColorButtonClicked,
        &PreferencesDialog::lineColorButtonClicked,
        &PreferencesDialog::lineOffsetColorButtonClicked,
        &PreferencesDialog::backgroundColorButtonClicked,
        &PreferencesDialog::searchHighlightColorButtonClicked,
        &PreferencesDialog::diffEqualColorButtonClicked,
        &PreferencesDialog::diffDifferentColorButtonClicked,
        &PreferencesDialog::diffInsertedColorButtonClicked,
        &PreferencesDialog::diffDeletedColorButtonClicked,
        &PreferencesDialog::diffNotMatchedColorButtonClicked,
    };
    for (int index = 0; index < colorSettings.size(); ++index)
        connect(colorSettings[index].button, &QPushButton::clicked, this, colorSlots[index]);

    // Hidden widgets stay loaded and connected, so showing them again needs no other change here.
    ui->label_22->hide();
    ui->label_23->hide();
    ui->line_3->hide();
    ui->checkBoxSendSystemProfile->hide();
}

// The numbers are page positions in the form's stacked widget, so reordering the pages there means
// changing these five slots.
void PreferencesDialog::slotShowPreferencesGrammars() { ui->stackedWidget->setCurrentIndex(0); }
void PreferencesDialog::slotShowPreferencesHexEditor() { ui->stackedWidget->setCurrentIndex(1); }
void PreferencesDialog::slotShowPreferencesMessages() { ui->stackedWidget->setCurrentIndex(2); }
void PreferencesDialog::slotShowPreferencesColors() { ui->stackedWidget->setCurrentIndex(3); }
void PreferencesDialog::slotShowPreferencesUpdates() { ui->stackedWidget->setCurrentIndex(4); }

void PreferencesDialog::slotSelectFontClicked()
{
    // A cancelled chooser gives back the initial font, which is stored again.
    bool accepted = false;
    const QFont font = Asker::current().font(nullptr, preferences->hexEditorFont(), &accepted);
    preferences->setHexEditorFont(font);
    // Updated by hand because nothing here listens to hexEditorFontChanged().
    ui->labelFontName->setText(font.family());
}

// Runs on valueChanged, not sliderMoved as the name suggests, and touches only the label.
void PreferencesDialog::slotSliderBytesPerColumnMoved(int value)
{
    ui->labelBytesPerColumn->setText(QString::number(value));
}

void PreferencesDialog::bytesPerLineValueChanged(const QString &text)
{
    // Text that is not a number reads 0 and, like 0 and negatives, means automatic.
    const int value = text.toInt();
    // "auto", "0" and "-5" all become -1, so automatic has a single stored form; "16" stays 16.
    preferences->setBytesPerLine(value < 1 ? -1 : value);
}

// Repaints all the buttons from the stored values, so it can be called after any change without
// saying which.
void PreferencesDialog::updateColorButtons()
{
    for (const ColorSetting &setting : colorSettings) {
        // name() gives the form #rrggbb without alpha, so a half-transparent red shows as plain
        // #ff0000.
        const QString name = (preferences->*setting.get)().name();
        // Background and text get the same colour, which makes the caption blend in and turns the
        // button into a swatch.
        setting.button->setStyleSheet(
            QStringLiteral("QPushButton { background-color : %1; color : %2; }").arg(name, name));
    }
}

// The index must be a valid row of colorSettings; it isn't checked here.
void PreferencesDialog::chooseColor(int index)
{
    const ColorSetting &setting = colorSettings[index];
    const QColor color = Asker::current().color(this, (preferences->*setting.get)(), tr(setting.title));
    // An invalid colour is not stored, so the old one stays and the repaint below changes nothing.
    if (color.isValid()) (preferences->*setting.set)(color);
    updateColorButtons();
}

// The clicked signal doesn't say which button sent it, so each button has its own slot with its
// row number fixed in it. A row inserted in the middle of colorSettings shifts the numbers after
// it; adding at the end avoids that.
void PreferencesDialog::mainSelectionFillColorButtonClicked() { chooseColor(0); }
void PreferencesDialog::mainSelectionStrokeColorButtonClicked() { chooseColor(1); }
void PreferencesDialog::secondarySelectionFillColorButtonClicked() { chooseColor(2); }
void PreferencesDialog::secondarySelectionStrokeColorButtonClicked() { chooseColor(3); }
void PreferencesDialog::textColorButtonClicked() { chooseColor(4); }
void PreferencesDialog::lineColorButtonClicked() { chooseColor(5); }
void PreferencesDialog::lineOffsetColorButtonClicked() { chooseColor(6); }
void PreferencesDialog::backgroundColorButtonClicked() { chooseColor(7); }
void PreferencesDialog::searchHighlightColorButtonClicked() { chooseColor(8); }
void PreferencesDialog::diffEqualColorButtonClicked() { chooseColor(9); }
void PreferencesDialog::diffDifferentColorButtonClicked() { chooseColor(10); }
void PreferencesDialog::diffInsertedColorButtonClicked() { chooseColor(11); }
void PreferencesDialog::diffDeletedColorButtonClicked() { chooseColor(12); }
void PreferencesDialog::diffNotMatchedColorButtonClicked() { chooseColor(13); }
