// The user's settings: one getter, one setter slot and one change signal per
// setting over the desktop's settings store. The store is the only place a
// value lives; every getter reads it there.
//
// A setter that receives the value already in effect writes nothing and
// emits nothing. A stored value of the wrong type reads as the setting's
// default; a number outside its range is clamped (counts) or reads as the
// default (enumerations).
//
// GUI thread only. The first call of instance() must follow the program
// entry's setting of the organisation and application names.
#ifndef PREFERENCES_BYTELOUPEPREFERENCES_H
#define PREFERENCES_BYTELOUPEPREFERENCES_H

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QVariant>

#include "lineproducer.h"
#include "value.h"

// A forward declaration is enough because the class holds QSettings only through a pointer. Files
// that include this header don't pull in its definition, and code that calls through settings_
// must include the QSettings header itself.
class QSettings;

// Constructor and destructor are private, so outside code works with the pointer from instance()
// and can neither create nor delete the object. A new setting needs four matching pieces here: the
// Q_PROPERTY line, the getter, the setter slot and the signal. The property line names the other
// three and moc generates code from it, so renaming one piece alone breaks the build.
// PreferencesDialog also takes the addresses of many getters and setters, so their exact
// signatures matter there too.
class ByteloupePreferences : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool displayPrefix READ displayPrefix WRITE setDisplayPrefix NOTIFY displayPrefixChanged)
    Q_PROPERTY(bool displayTextWithResults READ displayTextWithResults WRITE setDisplayTextWithResults NOTIFY displayTextWithResultsChanged)
    Q_PROPERTY(int bytesPerColumn READ bytesPerColumn WRITE setBytesPerColumn NOTIFY bytesPerColumnChanged)
    Q_PROPERTY(int bytesPerLine READ bytesPerLine WRITE setBytesPerLine NOTIFY bytesPerLineChanged)
    Q_PROPERTY(bool copyBytesAsText READ copyBytesAsText WRITE setCopyBytesAsText NOTIFY copyBytesAsTextChanged)
    Q_PROPERTY(bool insertSpaces READ insertSpaces WRITE setInsertSpaces NOTIFY insertSpacesChanged)
    Q_PROPERTY(bool highlightInvalidBytes READ highlightInvalidBytes WRITE setHighlightInvalidBytes NOTIFY highlightInvalidBytesChanged)
    Q_PROPERTY(QString currentEncoding READ currentEncoding WRITE setCurrentEncoding NOTIFY currentEncodingChanged)
    Q_PROPERTY(QColor mainSelectionFillColor READ mainSelectionFillColor WRITE setMainSelectionFillColor NOTIFY mainSelectionFillColorChanged)
    Q_PROPERTY(QColor mainSelectionStrokeColor READ mainSelectionStrokeColor WRITE setMainSelectionStrokeColor NOTIFY mainSelectionStrokeColorChanged)
    Q_PROPERTY(QColor secondarySelectionFillColor READ secondarySelectionFillColor WRITE setSecondarySelectionFillColor NOTIFY secondarySelectionFillColorChanged)
    Q_PROPERTY(QColor secondarySelectionStrokeColor READ secondarySelectionStrokeColor WRITE setSecondarySelectionStrokeColor NOTIFY secondarySelectionStrokeColorChanged)
    Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY textColorChanged)
    Q_PROPERTY(QColor lineColor READ lineColor WRITE setLineColor NOTIFY lineColorChanged)
    Q_PROPERTY(QColor lineOffsetColor READ lineOffsetColor WRITE setLineOffsetColor NOTIFY lineOffsetColorChanged)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY backgroundColorChanged)
    Q_PROPERTY(QColor searchHighlightColor READ searchHighlightColor WRITE setSearchHighlightColor NOTIFY searchHighlightColorChanged)
    Q_PROPERTY(QColor invalidCharacterColor READ invalidCharacterColor WRITE setInvalidCharacterColor NOTIFY invalidCharacterColorChanged)
    Q_PROPERTY(QColor diffEqualColor READ diffEqualColor WRITE setDiffEqualColor NOTIFY diffEqualColorChanged)
    Q_PROPERTY(QColor diffDifferentColor READ diffDifferentColor WRITE setDiffDifferentColor NOTIFY diffDifferentColorChanged)
    Q_PROPERTY(QColor diffInsertedColor READ diffInsertedColor WRITE setDiffInsertedColor NOTIFY diffInsertedColorChanged)
    Q_PROPERTY(QColor diffDeletedColor READ diffDeletedColor WRITE setDiffDeletedColor NOTIFY diffDeletedColorChanged)
    Q_PROPERTY(QColor diffNotMatchedColor READ diffNotMatchedColor WRITE setDiffNotMatchedColor NOTIFY diffNotMatchedColorChanged)
    Q_PROPERTY(bool suggestGrammars READ suggestGrammars WRITE setSuggestGrammars NOTIFY suggestGrammarsChanged)
    Q_PROPERTY(bool applyGrammarsWithoutAsking READ applyGrammarsWithoutAsking WRITE setApplyGrammarsWithoutAsking NOTIFY applyGrammarsWithoutAskingChanged)
    Q_PROPERTY(bool hideCompleteGrammars READ hideCompleteGrammars WRITE setHideCompleteGrammars NOTIFY hideCompleteGrammarsChanged)
    Q_PROPERTY(bool showGrammarsAvailableOnTheWebsite READ showGrammarsAvailableOnTheWebsite WRITE setShowGrammarsAvailableOnTheWebsite NOTIFY showGrammarsAvailableOnTheWebsiteChanged)
    Q_PROPERTY(bool parseFilesOnGrammarChangesAuto READ parseFilesOnGrammarChangesAuto WRITE setParseFilesOnGrammarChangesAuto NOTIFY sigParseFilesOnGrammarChangesAutoChanged)
    Q_PROPERTY(bool msgFatalEnabled READ msgFatalEnabled WRITE setMsgFatalEnabled NOTIFY msgFatalEnabledChanged)
    Q_PROPERTY(bool msgErrorEnabled READ msgErrorEnabled WRITE setMsgErrorEnabled NOTIFY msgErrorEnabledChanged)
    Q_PROPERTY(bool msgWarningEnabled READ msgWarningEnabled WRITE setMsgWarningEnabled NOTIFY msgWarningEnabledChanged)
    Q_PROPERTY(bool msgInfoEnabled READ msgInfoEnabled WRITE setMsgInfoEnabled NOTIFY msgInfoEnabledChanged)
    Q_PROPERTY(bool msgVerboseEnabled READ msgVerboseEnabled WRITE setMsgVerboseEnabled NOTIFY msgVerboseEnabledChanged)
    Q_PROPERTY(int msgShowIn READ msgShowIn WRITE setMsgShowIn NOTIFY msgShowInChanged)
    Q_PROPERTY(bool checkForUpdatesAuto READ checkForUpdatesAuto WRITE setCheckForUpdatesAuto NOTIFY checkForUpdatesAutoChanged)
    Q_PROPERTY(CheckForUpdatesInterval checkForUpdatesInterval READ checkForUpdatesInterval WRITE setCheckForUpdatesInterval NOTIFY checkForUpdatesIntervalChanged)
    Q_PROPERTY(bool downloadUpdatesAuto READ downloadUpdatesAuto WRITE setDownloadUpdatesAuto NOTIFY downloadUpdatesAutoChanged)
    Q_PROPERTY(bool sendSystemProfileWhenCheckingForUpdates READ sendSystemProfileWhenCheckingForUpdates WRITE setSendSystemProfileWhenCheckingForUpdates NOTIFY sendSystemProfileWhenCheckingForUpdatesChanged)
    Q_PROPERTY(QFont hexEditorFont READ hexEditorFont WRITE setHexEditorFont NOTIFY hexEditorFontChanged)
    Q_PROPERTY(LINE_NUMBER_FORMAT lineNumberFormat READ lineNumberFormat WRITE setLineNumberFormat NOTIFY lineNumberFormatChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE selectionPosDisplayType READ selectionPosDisplayType WRITE setSelectionPosDisplayType NOTIFY selectionPosDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE selectionEndDisplayType READ selectionEndDisplayType WRITE setSelectionEndDisplayType NOTIFY selectionEndDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE selectionLengthDisplayType READ selectionLengthDisplayType WRITE setSelectionLengthDisplayType NOTIFY selectionLengthDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE resultPosDisplayType READ resultPosDisplayType WRITE setResultPosDisplayType NOTIFY resultPosDisplayTypeChanged)
    Q_PROPERTY(NUMBER_DISPLAY_TYPE resultOffsetDisplayType READ resultOffsetDisplayType WRITE setResultOffsetDisplayType NOTIFY resultOffsetDisplayTypeChanged)
    Q_PROPERTY(bool resultsConnectedToHexView READ resultsConnectedToHexView WRITE setResultsConnectedToHexView NOTIFY resultsConnectedToHexViewChanged)
    Q_PROPERTY(bool hexViewConnectedToResults READ hexViewConnectedToResults WRITE setHexViewConnectedToResults NOTIFY hexViewConnectedToResultsChanged)
    Q_PROPERTY(bool showWelcomePanel READ showWelcomePanel WRITE setShowWelcomePanel NOTIFY showWelcomePanelChanged)
    Q_PROPERTY(LINE_NUMBER_FORMAT logPositionFormat READ logPositionFormat WRITE setLogPositionFormat NOTIFY logPositionFormatChanged)
    Q_PROPERTY(bool resultsPositionColumnVisible READ resultsPositionColumnVisible WRITE setResultsPositionColumnVisible NOTIFY resultsPositionColumnVisibleChanged)
    Q_PROPERTY(bool resultsOffsetColumnVisible READ resultsOffsetColumnVisible WRITE setResultsOffsetColumnVisible NOTIFY resultsOffsetColumnVisibleChanged)
    Q_PROPERTY(bool resultsLengthColumnVisible READ resultsLengthColumnVisible WRITE setResultsLengthColumnVisible NOTIFY resultsLengthColumnVisibleChanged)
    Q_PROPERTY(bool resultsIndexColumnVisible READ resultsIndexColumnVisible WRITE setResultsIndexColumnVisible NOTIFY resultsIndexColumnVisibleChanged)
    Q_PROPERTY(bool resultsNameColumnVisible READ resultsNameColumnVisible WRITE setResultsNameColumnVisible NOTIFY resultsNameColumnVisibleChanged)
    Q_PROPERTY(bool resultsValueColumnVisible READ resultsValueColumnVisible WRITE setResultsValueColumnVisible NOTIFY resultsValueColumnVisibleChanged)
    Q_PROPERTY(QString diffAlgorithm READ diffAlgorithm WRITE setDiffAlgorithm NOTIFY diffAlgorithmChanged)

public:
    // The numbers matter outside the class: PreferencesDialog uses the value as a combo box index
    // and sends the chosen index back to setCheckForUpdatesInterval(). Weekly, for example, is 2
    // and selects the third entry, so the entries in the form must stay in this order.
    enum CheckForUpdatesInterval { Hourly = 0, Daily = 1, Weekly = 2, Monthly = 3 };
    // Q_ENUM puts the names into the meta-object and registers the type, so it can travel in a
    // QVariant without a Q_DECLARE_METATYPE such as the one NUMBER_DISPLAY_TYPE gets at the end of
    // the header.
    Q_ENUM(CheckForUpdatesInterval)

    static ByteloupePreferences *instance();
    // Writes pending changes and reads back changes made by others.
    static void sync();

    // Getters hand back copies, so changing a returned QColor, QFont or QString has no effect on
    // the setting until it is passed to the matching setter. Code that needs a value many times in
    // a loop does well to fetch it once, since each call goes to the store.
    bool displayPrefix() const;
    bool displayTextWithResults() const;
    // PreferencesDialog shows this number unchanged on a slider and its label, with no special
    // case for zero or negatives as there is for bytesPerLine().
    int bytesPerColumn() const;
    // Zero or less means automatic, so a caller must test for that before using the result as a
    // width or a divisor. PreferencesDialog shows 16 as "16" but -1 as "auto".
    int bytesPerLine() const;
    bool copyBytesAsText() const;
    bool insertSpaces() const;
    bool highlightInvalidBytes() const;
    QString currentEncoding() const;
    // The colour getters share one signature because PreferencesDialog keeps pointers to them in
    // its colorSettings table and calls whichever row it needs. A getter that returned a reference
    // or lost its const would no longer fit the table.
    QColor mainSelectionFillColor() const;
    QColor mainSelectionStrokeColor() const;
    QColor secondarySelectionFillColor() const;
    QColor secondarySelectionStrokeColor() const;
    QColor textColor() const;
    QColor lineColor() const;
    QColor lineOffsetColor() const;
    QColor backgroundColor() const;
    QColor searchHighlightColor() const;
    // Not one of the fourteen colours in the table PreferencesDialog builds. Giving it a button
    // there takes a new row, a new slot and an entry in the slot array, all at the same index.
    QColor invalidCharacterColor() const;
    QColor diffEqualColor() const;
    QColor diffDifferentColor() const;
    QColor diffInsertedColor() const;
    QColor diffDeletedColor() const;
    QColor diffNotMatchedColor() const;
    bool suggestGrammars() const;
    bool applyGrammarsWithoutAsking() const;
    bool hideCompleteGrammars() const;
    bool showGrammarsAvailableOnTheWebsite() const;
    bool parseFilesOnGrammarChangesAuto() const;
    // The five message levels are separate switches, not one threshold: each has its own setter
    // and check box, so errors can be off while warnings stay on.
    bool msgFatalEnabled() const;
    bool msgErrorEnabled() const;
    bool msgWarningEnabled() const;
    bool msgInfoEnabled() const;
    bool msgVerboseEnabled() const;
    // PreferencesDialog uses this int directly as a combo box index, so 0 is the first entry. No
    // enum names the choices; the order of the entries in the form gives the numbers their
    // meaning.
    int msgShowIn() const;
    bool checkForUpdatesAuto() const;
    // Returns the enum although the setter takes an int. The enum is unscoped, so the result
    // converts to int by itself where PreferencesDialog passes it to setCurrentIndex().
    CheckForUpdatesInterval checkForUpdatesInterval() const;
    bool downloadUpdatesAuto() const;
    // PreferencesDialog loads and connects a check box for this setting but then hides it, so the
    // user can't change it there.
    bool sendSystemProfileWhenCheckingForUpdates() const;
    // Holds a complete font, with size and style, even though PreferencesDialog shows only the
    // family name.
    QFont hexEditorFont() const;
    LINE_NUMBER_FORMAT lineNumberFormat() const;
    // Five settings use this one type but have their own getters, setters and signals, so changing
    // selectionPosDisplayType leaves the other four alone.
    NUMBER_DISPLAY_TYPE selectionPosDisplayType() const;
    NUMBER_DISPLAY_TYPE selectionEndDisplayType() const;
    NUMBER_DISPLAY_TYPE selectionLengthDisplayType() const;
    NUMBER_DISPLAY_TYPE resultPosDisplayType() const;
    NUMBER_DISPLAY_TYPE resultOffsetDisplayType() const;
    // This and hexViewConnectedToResults() are separate settings, one for each direction, so all
    // four combinations of on and off are possible. Code must check the one for its own direction.
    bool resultsConnectedToHexView() const;
    bool hexViewConnectedToResults() const;
    bool showWelcomePanel() const;
    LINE_NUMBER_FORMAT logPositionFormat() const;
    // Each of the six columns has its own switch and nothing in this interface ties them together,
    // so a view should cope with all six being false at once.
    bool resultsPositionColumnVisible() const;
    bool resultsOffsetColumnVisible() const;
    bool resultsLengthColumnVisible() const;
    bool resultsIndexColumnVisible() const;
    bool resultsNameColumnVisible() const;
    bool resultsValueColumnVisible() const;
    // Kept as text, like currentEncoding(). readString() takes no list of allowed values, unlike
    // the number readers with their minimum and maximum, so code that looks the name up should be
    // ready for one it does not know.
    QString diffAlgorithm() const;

public Q_SLOTS:
    // The setters are slots so that widget signals can be connected straight to them, as
    // PreferencesDialog does with its check boxes. Ignoring an unchanged value also ends loops:
    // when a widget and a setting are connected both ways, the second call finds the value already
    // in effect and stops.
    void setDisplayPrefix(bool value);
    void setDisplayTextWithResults(bool value);
    // Connected to the slider's sliderMoved signal, so one drag can call it many times: going from
    // 4 to 8 may pass 5, 6, 7 and 8. Listeners of bytesPerColumnChanged() can see each step, so
    // work done on that signal should be cheap.
    void setBytesPerColumn(int value);
    // PreferencesDialog passes -1 for automatic, never 0: the text "auto" arrives as -1 and "16"
    // as 16.
    void setBytesPerLine(int value);
    void setCopyBytesAsText(bool value);
    void setInsertSpaces(bool value);
    void setHighlightInvalidBytes(bool value);
    void setCurrentEncoding(const QString & value);
    // The colour setters all take a const reference, so they fit the dialog's table beside the
    // getters. The dialog drops invalid colours before it calls them, and a new caller that gets
    // its colour from a chooser should do the same.
    void setMainSelectionFillColor(const QColor & value);
    void setMainSelectionStrokeColor(const QColor & value);
    void setSecondarySelectionFillColor(const QColor & value);
    void setSecondarySelectionStrokeColor(const QColor & value);
    void setTextColor(const QColor & value);
    void setLineColor(const QColor & value);
    void setLineOffsetColor(const QColor & value);
    void setBackgroundColor(const QColor & value);
    void setSearchHighlightColor(const QColor & value);
    void setInvalidCharacterColor(const QColor & value);
    void setDiffEqualColor(const QColor & value);
    void setDiffDifferentColor(const QColor & value);
    void setDiffInsertedColor(const QColor & value);
    void setDiffDeletedColor(const QColor & value);
    void setDiffNotMatchedColor(const QColor & value);
    void setSuggestGrammars(bool value);
    void setApplyGrammarsWithoutAsking(bool value);
    void setHideCompleteGrammars(bool value);
    void setShowGrammarsAvailableOnTheWebsite(bool value);
    void setParseFilesOnGrammarChangesAuto(bool value);
    void setMsgFatalEnabled(bool value);
    void setMsgErrorEnabled(bool value);
    void setMsgWarningEnabled(bool value);
    void setMsgInfoEnabled(bool value);
    void setMsgVerboseEnabled(bool value);
    // Connected directly to the int form of currentIndexChanged, so it must stay callable with a
    // single int.
    void setMsgShowIn(int value);
    void setCheckForUpdatesAuto(bool value);
    // Takes an int, unlike the other enum setters, so that a combo box index can be connected to
    // it: C++ converts an unscoped enum to int but not the reverse, and with an enum parameter
    // that connect() would not compile. The property's WRITE still works, because the enum value
    // it is handed converts to int. Callers can thus pass any int, not just 0 to 3.
    void setCheckForUpdatesInterval(int value);
    void setDownloadUpdatesAuto(bool value);
    void setSendSystemProfileWhenCheckingForUpdates(bool value);
    void setHexEditorFont(const QFont & value);
    void setLineNumberFormat(LINE_NUMBER_FORMAT value);
    void setSelectionPosDisplayType(NUMBER_DISPLAY_TYPE value);
    void setSelectionEndDisplayType(NUMBER_DISPLAY_TYPE value);
    void setSelectionLengthDisplayType(NUMBER_DISPLAY_TYPE value);
    void setResultPosDisplayType(NUMBER_DISPLAY_TYPE value);
    void setResultOffsetDisplayType(NUMBER_DISPLAY_TYPE value);
    void setResultsConnectedToHexView(bool value);
    void setHexViewConnectedToResults(bool value);
    void setShowWelcomePanel(bool value);
    void setLogPositionFormat(LINE_NUMBER_FORMAT value);
    void setResultsPositionColumnVisible(bool value);
    void setResultsOffsetColumnVisible(bool value);
    void setResultsLengthColumnVisible(bool value);
    void setResultsIndexColumnVisible(bool value);
    void setResultsNameColumnVisible(bool value);
    void setResultsValueColumnVisible(bool value);
    void setDiffAlgorithm(const QString & value);

Q_SIGNALS:
    // Each signal has the setting's value as its single argument, in the type of its property, so
    // a listener need not call the getter. Nothing is sent at the time of connecting, so a
    // listener must read the getter once for its starting state.
    void displayPrefixChanged(bool value);
    void displayTextWithResultsChanged(bool value);
    void bytesPerColumnChanged(int value);
    void bytesPerLineChanged(int value);
    void copyBytesAsTextChanged(bool value);
    void insertSpacesChanged(bool value);
    void highlightInvalidBytesChanged(bool value);
    void currentEncodingChanged(QString value);
    void mainSelectionFillColorChanged(QColor value);
    void mainSelectionStrokeColorChanged(QColor value);
    void secondarySelectionFillColorChanged(QColor value);
    void secondarySelectionStrokeColorChanged(QColor value);
    void textColorChanged(QColor value);
    void lineColorChanged(QColor value);
    void lineOffsetColorChanged(QColor value);
    void backgroundColorChanged(QColor value);
    void searchHighlightColorChanged(QColor value);
    void invalidCharacterColorChanged(QColor value);
    void diffEqualColorChanged(QColor value);
    void diffDifferentColorChanged(QColor value);
    void diffInsertedColorChanged(QColor value);
    void diffDeletedColorChanged(QColor value);
    void diffNotMatchedColorChanged(QColor value);
    void suggestGrammarsChanged(bool value);
    void applyGrammarsWithoutAskingChanged(bool value);
    void hideCompleteGrammarsChanged(bool value);
    void showGrammarsAvailableOnTheWebsiteChanged(bool value);
    // The name breaks the pattern of the other signals with its sig prefix. The property's NOTIFY
    // spells it the same way, so the two must be renamed together.
    void sigParseFilesOnGrammarChangesAutoChanged(bool value);
    void msgFatalEnabledChanged(bool value);
    void msgErrorEnabledChanged(bool value);
    void msgWarningEnabledChanged(bool value);
    void msgInfoEnabledChanged(bool value);
    void msgVerboseEnabledChanged(bool value);
    void msgShowInChanged(int value);
    void checkForUpdatesAutoChanged(bool value);
    void checkForUpdatesIntervalChanged(CheckForUpdatesInterval value);
    void downloadUpdatesAutoChanged(bool value);
    void sendSystemProfileWhenCheckingForUpdatesChanged(bool value);
    void hexEditorFontChanged(QFont value);
    void lineNumberFormatChanged(LINE_NUMBER_FORMAT value);
    void selectionPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void selectionEndDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void selectionLengthDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void resultPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void resultOffsetDisplayTypeChanged(NUMBER_DISPLAY_TYPE value);
    void resultsConnectedToHexViewChanged(bool value);
    void hexViewConnectedToResultsChanged(bool value);
    void showWelcomePanelChanged(bool value);
    void logPositionFormatChanged(LINE_NUMBER_FORMAT value);
    void resultsPositionColumnVisibleChanged(bool value);
    void resultsOffsetColumnVisibleChanged(bool value);
    void resultsLengthColumnVisibleChanged(bool value);
    void resultsIndexColumnVisibleChanged(bool value);
    void resultsNameColumnVisibleChanged(bool value);
    void resultsValueColumnVisibleChanged(bool value);
    void diffAlgorithmChanged(QString value);

private:
    // Takes no parent, so no widget owns the object: a window such as PreferencesDialog can be
    // destroyed without taking the settings with it.
    ByteloupePreferences();
    // Private, so a delete expression or a smart pointer with the default deleter does not compile
    // outside the class.
    ~ByteloupePreferences() override;

    // Static, as is isFixedPitch(): neither has a this pointer, so they can be called before
    // settings_ is set.
    static QFont defaultHexEditorFont();
    static bool isFixedPitch(const QFont &font);

    // The readers take the default as an argument, so it is chosen by the caller, not here. The
    // key must stay the same between releases: under a changed key the old value is no longer
    // found and the default comes back.
    bool readBool(const char *key, bool fallback) const;
    // For counts, where the nearest allowed number is still a sensible answer. With a range of 1
    // to 32, a stored 40 reads as 32 and a stored 0 as 1.
    int readInt(const char *key, int fallback, int minimum, int maximum) const;
    // Same parameters as readInt(), but a number out of range gives the fallback. With a range of
    // 0 to 3 and a fallback of 1, a stored 7 reads as 1, not 3: the nearest enumerator would be an
    // unrelated choice.
    int readEnum(const char *key, int fallback, int minimum, int maximum) const;
    QString readString(const char *key, const QString &fallback) const;
    QColor readColor(const char *key, const QColor &fallback) const;
    // Writes the value when changed; returns changed.
    bool store(const char *key, const QVariant &value, bool changed);
    // Works with unwritableReported_, which outlasts a single store() call. Setters can run in
    // quick succession, for example during a slider drag, so a report on each failed write would
    // flood the user.
    void reportUnwritableStore();

    // Has no initialiser here, so the constructor must set it before a reader or store() runs. The
    // const of the getters covers the pointer only, not the QSettings object behind it.
    QSettings *settings_;
    // Starts false with the object and is kept in memory only by this member, so a new run of the
    // program starts over.
    bool unwritableReported_ = false;
};

// Lets the type be held in a QVariant. It must stand outside the class, at global scope, after the
// enum's full definition. A second declaration for the same type in another header would clash
// wherever both are included.
Q_DECLARE_METATYPE(NUMBER_DISPLAY_TYPE)

#endif
