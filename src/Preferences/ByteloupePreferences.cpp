/*
 * Keeps the program's settings in one QSettings store and announces their changes by signals. A
 * getter hands a key, a default and, for numbers, a range to one of the read helpers, which deal
 * with missing and unusable stored values. A setter compares the new value with what its getter
 * returns, lets store() write it if the two differ, and then emits the change signal. The class
 * holds no copies of the values, so each getter asks QSettings again. The hex editor font has
 * reading code of its own, because its default depends on the fonts installed.
 */
#include "ByteloupePreferences.h"

#include <QCoreApplication>
#include <QFontInfo>
#include <QSettings>

#include "trace.h"

static const char TRACE_MODULE[] = "src/Preferences/ByteloupePreferences";

static ByteloupePreferences *theInstance = nullptr;

// Makes the object on the first call and returns the same one afterwards. Nothing guards the
// pointer, so the first call has to be finished before other threads call this.
ByteloupePreferences *ByteloupePreferences::instance()
{
    if (!theInstance) {
        // Signals are connected by signature text; these names must resolve.
        qRegisterMetaType<int>("LINE_NUMBER_FORMAT");
        qRegisterMetaType<NUMBER_DISPLAY_TYPE>("NUMBER_DISPLAY_TYPE");
        // Registered under two names, because a signature may spell the type with or without its
        // class, and the lookup goes by the text.
        qRegisterMetaType<ByteloupePreferences::CheckForUpdatesInterval>(
            "ByteloupePreferences::CheckForUpdatesInterval");
        qRegisterMetaType<ByteloupePreferences::CheckForUpdatesInterval>("CheckForUpdatesInterval");
        theInstance = new ByteloupePreferences();
    }
    return theInstance;
}

// Writes pending changes to the store and takes in what other processes have changed there. It may
// be the first call to use the preferences, in which case instance() creates them.
void ByteloupePreferences::sync()
{
    ByteloupePreferences *preferences = instance();
    preferences->settings_->sync();
    // Covers a store that became unwritable after the constructor had looked at it. A format error
    // is a different status and is not reported here.
    if (preferences->settings_->status() == QSettings::AccessError) preferences->reportUnwritableStore();
}

// The store's place follows from the organization and application names, so both must be set on
// QCoreApplication before the first instance() call. The native format is the registry on Windows
// and an INI file on Linux.
ByteloupePreferences::ByteloupePreferences()
    : QObject(nullptr),
      settings_(new QSettings(QSettings::NativeFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                              QCoreApplication::applicationName()))
{
    if (!settings_->isWritable()) reportUnwritableStore();
    // On a first run the default font is written out, so the key exists from then on and later
    // runs keep this font even if the search in defaultHexEditorFont() would end differently.
    if (!settings_->contains("HexEditorFont")) {
        const QFont font = defaultHexEditorFont();
        settings_->setValue("HexEditorFont", QVariant::fromValue(font));
        Q_EMIT hexEditorFontChanged(font);
    }
}

// Deleting the QSettings object also writes out changes that are still pending.
ByteloupePreferences::~ByteloupePreferences()
{
    delete settings_;
}

// A store that cannot be written leaves the program on its defaults (or on
// values kept in memory for this run); say so once.
void ByteloupePreferences::reportUnwritableStore()
{
    // The constructor and sync() both come here, and sync() can do so many times; the flag limits
    // the message to one per run.
    if (unwritableReported_) return;
    unwritableReported_ = true;
    // The temporary byte array lives until the end of the whole statement, so the pointer from
    // constData() stays valid during the call.
    TraceHigh(NULL, TRACE_MODULE, __LINE__, "Settings store '%s' cannot be written; settings are not kept",
              settings_->fileName().toUtf8().constData());
}

// A QFont is only a request. QFontInfo describes the font the system really picked for it, which
// may be proportional even when a fixed one was asked for.
bool ByteloupePreferences::isFixedPitch(const QFont &font)
{
    return QFontInfo(font).fixedPitch();
}

// Tries one request after another and returns the first that the system answers with a fixed-pitch
// font. The family name comes first, then the same name with two different style hints to steer
// the substitution. "Courier" is the last resort and is returned without a test.
QFont ByteloupePreferences::defaultHexEditorFont()
{
    // The two -1 values leave size and weight at the defaults.
    QFont font(QStringLiteral("Monospace"), -1, -1, false);
    if (isFixedPitch(font)) return font;
    font.setStyleHint(QFont::Monospace);
    if (isFixedPitch(font)) return font;
    font.setStyleHint(QFont::TypeWriter);
    if (isFixedPitch(font)) return font;
    // The TypeWriter hint from the step before stays set, so it still guides the choice if this
    // family is missing too.
    font.setFamily(QStringLiteral("Courier"));
    return font;
}

// ---------------------------------------------------------------- reading

bool ByteloupePreferences::readBool(const char *key, bool fallback) const
{
    // A missing key gives an invalid QVariant; the read helpers all take that as "use the
    // default".
    const QVariant value = settings_->value(key);
    if (!value.isValid()) return fallback;
    // A value set during this run can still be a real bool, as can one from a store that keeps
    // types.
    if (value.type() == QVariant::Bool) return value.toBool();
    // The INI store gives back texts; only the plain spellings of a truth value count.
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
    if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
    // Other texts count as unusable rather than as true: "yes" or "2" gives the default, while "
    // TRUE " has already matched above after trimming and lowering.
    return fallback;
}

// For quantities, where the nearest permitted number is a sensible reading. With the limits 1 and
// 4096, a stored 0 becomes 1 and 9000 becomes 4096, while a text such as "abc" gives the default.
int ByteloupePreferences::readInt(const char *key, int fallback, int minimum, int maximum) const
{
    const QVariant value = settings_->value(key);
    if (!value.isValid()) return fallback;
    bool ok = false;
    // Read as 64 bits and limited before the cast, so a stored 5000000000 ends at the maximum and
    // does not wrap around in an int.
    const qlonglong number = value.toLongLong(&ok);
    if (!ok) return fallback;
    if (number < minimum) return minimum;
    if (number > maximum) return maximum;
    return (int)number;
}

// For numbers that stand for a choice. Unlike readInt(), a number out of range gives the default
// and not the nearest limit, since a neighbouring choice has no closer meaning: with the range 0
// to 3 and default 0, a stored 7 gives 0, not 3.
int ByteloupePreferences::readEnum(const char *key, int fallback, int minimum, int maximum) const
{
    const QVariant value = settings_->value(key);
    if (!value.isValid()) return fallback;
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok || number < minimum || number > maximum) return fallback;
    return (int)number;
}

// Checks only that the value can be turned into text. Whether the text makes sense, for instance
// as the name of an encoding, is left to the caller.
QString ByteloupePreferences::readString(const char *key, const QString &fallback) const
{
    const QVariant value = settings_->value(key);
    if (!value.isValid() || !value.canConvert<QString>()) return fallback;
    return value.toString();
}

// Accepts a typed colour, as the setters store it, and a text that QColor understands, such as
// "#A6CAFE" or a colour name typed into the file by hand.
QColor ByteloupePreferences::readColor(const char *key, const QColor &fallback) const
{
    const QVariant value = settings_->value(key);
    if (!value.isValid()) return fallback;
    QColor colour;
    if (value.type() == QVariant::Color)
        colour = value.value<QColor>();
    else if (value.type() == QVariant::String)
        colour = QColor(value.toString());
    // Still invalid if the value had another type or the text was no colour; both cases end at the
    // default.
    return colour.isValid() ? colour : fallback;
}

// The common second half of the setters. The caller works out "changed" in the argument list, so
// its getter has run before the new value is written. The result tells the caller whether to emit
// its signal.
bool ByteloupePreferences::store(const char *key, const QVariant &value, bool changed)
{
    // The comparison is with the value in effect, defaults included. Setting displayPrefix to true
    // while its key is missing therefore writes nothing and sends no signal.
    if (!changed) return false;
    settings_->setValue(key, value);
    return true;
}

// ---------------------------------------------------------------- the font

QFont ByteloupePreferences::hexEditorFont() const
{
    // Two stored forms are accepted: a typed QFont, which is what the setter writes, and the text
    // form of QFont::toString(). Anything else gives the default font.
    const QVariant value = settings_->value("HexEditorFont");
    QFont font;
    if (value.type() == QVariant::Font) {
        // The next condition does work as well as testing: fromString() fills the font when it
        // succeeds, which is why its branch is empty.
        font = value.value<QFont>();
    } else if (value.type() == QVariant::String && font.fromString(value.toString())) {
        // a font in its text form
    } else {
        return defaultHexEditorFont();
    }
    // A store that could not decode a typed value leaves its raw text behind.
    if (font.family() == QLatin1String("@Variant(")) {
        font = defaultHexEditorFont();
        // Replaces the damaged value, so later reads find a proper font. This is a write inside a
        // const getter, and no change signal goes with it.
        settings_->setValue("HexEditorFont", QVariant::fromValue(font));
    }
    return font;
}

// The current font is fetched first, and that read may itself repair the stored value before the
// comparison is made.
void ByteloupePreferences::setHexEditorFont(const QFont &value)
{
    if (store("HexEditorFont", QVariant::fromValue(value), hexEditorFont() != value)) Q_EMIT hexEditorFontChanged(value);
}

// ---------------------------------------------------------------- the other settings

bool ByteloupePreferences::displayPrefix() const { return readBool("DisplayPrefix", true); }

// This is the pattern of the setters below: compare, store, then emit, so a receiver that calls
// the getter already sees the new value. Setting the same value again is silent, which also stops
// two objects that update each other from looping.
void ByteloupePreferences::setDisplayPrefix(bool value)
{
    if (store("DisplayPrefix", value, displayPrefix() != value)) Q_EMIT displayPrefixChanged(value);
}

bool ByteloupePreferences::displayTextWithResults() const { return readBool("DisplayTextWithResults", true); }

void ByteloupePreferences::setDisplayTextWithResults(bool value)
{
    if (store("DisplayTextWithResults", value, displayTextWithResults() != value)) Q_EMIT displayTextWithResultsChanged(value);
}

// Never less than 1 when read, so callers may divide by it.
int ByteloupePreferences::bytesPerColumn() const { return readInt("BytesPerColumn", 4, 1, 4096); }

void ByteloupePreferences::setBytesPerColumn(int value)
{
    if (store("BytesPerColumn", value, bytesPerColumn() != value)) Q_EMIT bytesPerColumnChanged(value);
}

// -1 is both the default and the lower limit, so a stored -7 reads as -1. Zero lies inside the
// range and is returned as it is.
int ByteloupePreferences::bytesPerLine() const { return readInt("BytesPerLine", -1, -1, 1048576); }

void ByteloupePreferences::setBytesPerLine(int value)
{
    if (store("BytesPerLine", value, bytesPerLine() != value)) Q_EMIT bytesPerLineChanged(value);
}

bool ByteloupePreferences::copyBytesAsText() const { return readBool("CopyBytesAsText", true); }

void ByteloupePreferences::setCopyBytesAsText(bool value)
{
    if (store("CopyBytesAsText", value, copyBytesAsText() != value)) Q_EMIT copyBytesAsTextChanged(value);
}

bool ByteloupePreferences::insertSpaces() const { return readBool("InsertSpaces", false); }

void ByteloupePreferences::setInsertSpaces(bool value)
{
    if (store("InsertSpaces", value, insertSpaces() != value)) Q_EMIT insertSpacesChanged(value);
}

bool ByteloupePreferences::highlightInvalidBytes() const { return readBool("HighlightInvalidBytes", true); }

void ByteloupePreferences::setHighlightInvalidBytes(bool value)
{
    if (store("HighlightInvalidBytes", value, highlightInvalidBytes() != value)) Q_EMIT highlightInvalidBytesChanged(value);
}

// The default is the registered name of Latin-1, the encoding that gives each of the 256 byte
// values a character.
QString ByteloupePreferences::currentEncoding() const { return readString("CurrentEncoding", QStringLiteral("ISO_8859-1:1987")); }

void ByteloupePreferences::setCurrentEncoding(const QString &value)
{
    if (store("CurrentEncoding", value, currentEncoding() != value)) Q_EMIT currentEncodingChanged(value);
}

// Each colour has its own key and its own default, so one unusable entry does not affect the
// others.
QColor ByteloupePreferences::mainSelectionFillColor() const { return readColor("MainSelectionFillColor", QColor("#A6CAFE")); }

void ByteloupePreferences::setMainSelectionFillColor(const QColor &value)
{
    // QColor turns itself into a QVariant that keeps its type, so the value comes back as a typed
    // colour and not as a text.
    if (store("MainSelectionFillColor", value, mainSelectionFillColor() != value)) Q_EMIT mainSelectionFillColorChanged(value);
}

QColor ByteloupePreferences::mainSelectionStrokeColor() const { return readColor("MainSelectionStrokeColor", QColor("#000000")); }

void ByteloupePreferences::setMainSelectionStrokeColor(const QColor &value)
{
    if (store("MainSelectionStrokeColor", value, mainSelectionStrokeColor() != value)) Q_EMIT mainSelectionStrokeColorChanged(value);
}

QColor ByteloupePreferences::secondarySelectionFillColor() const { return readColor("SecondarySelectionFillColor", QColor("#A6D8FF")); }

void ByteloupePreferences::setSecondarySelectionFillColor(const QColor &value)
{
    if (store("SecondarySelectionFillColor", value, secondarySelectionFillColor() != value)) Q_EMIT secondarySelectionFillColorChanged(value);
}

QColor ByteloupePreferences::secondarySelectionStrokeColor() const { return readColor("SecondarySelectionStrokeColor", QColor("#333333")); }

void ByteloupePreferences::setSecondarySelectionStrokeColor(const QColor &value)
{
    if (store("SecondarySelectionStrokeColor", value, secondarySelectionStrokeColor() != value)) Q_EMIT secondarySelectionStrokeColorChanged(value);
}

QColor ByteloupePreferences::textColor() const { return readColor("TextColor", QColor("#000000")); }

void ByteloupePreferences::setTextColor(const QColor &value)
{
    if (store("TextColor", value, textColor() != value)) Q_EMIT textColorChanged(value);
}

QColor ByteloupePreferences::lineColor() const { return readColor("LineColor", QColor("#CBCBCB")); }

void ByteloupePreferences::setLineColor(const QColor &value)
{
    if (store("LineColor", value, lineColor() != value)) Q_EMIT lineColorChanged(value);
}

QColor ByteloupePreferences::lineOffsetColor() const { return readColor("LineOffsetColor", QColor("#B1B1B1")); }

void ByteloupePreferences::setLineOffsetColor(const QColor &value)
{
    if (store("LineOffsetColor", value, lineOffsetColor() != value)) Q_EMIT lineOffsetColorChanged(value);
}

QColor ByteloupePreferences::backgroundColor() const { return readColor("BackgroundColor", QColor("#FFFFFF")); }

void ByteloupePreferences::setBackgroundColor(const QColor &value)
{
    if (store("BackgroundColor", value, backgroundColor() != value)) Q_EMIT backgroundColorChanged(value);
}

QColor ByteloupePreferences::searchHighlightColor() const { return readColor("SearchHighlightColor", QColor("#FFFF00")); }

void ByteloupePreferences::setSearchHighlightColor(const QColor &value)
{
    if (store("SearchHighlightColor", value, searchHighlightColor() != value)) Q_EMIT searchHighlightColorChanged(value);
}

QColor ByteloupePreferences::invalidCharacterColor() const { return readColor("InvalidCharacterColor", QColor("#FF0000")); }

void ByteloupePreferences::setInvalidCharacterColor(const QColor &value)
{
    if (store("InvalidCharacterColor", value, invalidCharacterColor() != value)) Q_EMIT invalidCharacterColorChanged(value);
}

QColor ByteloupePreferences::diffEqualColor() const { return readColor("DiffEqualColor", QColor("#66FF66")); }

void ByteloupePreferences::setDiffEqualColor(const QColor &value)
{
    if (store("DiffEqualColor", value, diffEqualColor() != value)) Q_EMIT diffEqualColorChanged(value);
}

QColor ByteloupePreferences::diffDifferentColor() const { return readColor("DiffDifferentColor", QColor("#FF6666")); }

void ByteloupePreferences::setDiffDifferentColor(const QColor &value)
{
    if (store("DiffDifferentColor", value, diffDifferentColor() != value)) Q_EMIT diffDifferentColorChanged(value);
}

QColor ByteloupePreferences::diffInsertedColor() const { return readColor("DiffInsertedColor", QColor("#66FFFF")); }

void ByteloupePreferences::setDiffInsertedColor(const QColor &value)
{
    if (store("DiffInsertedColor", value, diffInsertedColor() != value)) Q_EMIT diffInsertedColorChanged(value);
}

QColor ByteloupePreferences::diffDeletedColor() const { return readColor("DiffDeletedColor", QColor("#FFFF66")); }

void ByteloupePreferences::setDiffDeletedColor(const QColor &value)
{
    if (store("DiffDeletedColor", value, diffDeletedColor() != value)) Q_EMIT diffDeletedColorChanged(value);
}

QColor ByteloupePreferences::diffNotMatchedColor() const { return readColor("DiffNotMatchedColor", QColor("#CCCCCC")); }

void ByteloupePreferences::setDiffNotMatchedColor(const QColor &value)
{
    if (store("DiffNotMatchedColor", value, diffNotMatchedColor() != value)) Q_EMIT diffNotMatchedColorChanged(value);
}

bool ByteloupePreferences::suggestGrammars() const { return readBool("SuggestGrammars", true); }

void ByteloupePreferences::setSuggestGrammars(bool value)
{
    if (store("SuggestGrammars", value, suggestGrammars() != value)) Q_EMIT suggestGrammarsChanged(value);
}

// Independent of suggestGrammars(): neither setter touches the other key, so a caller has to
// combine the two answers itself.
bool ByteloupePreferences::applyGrammarsWithoutAsking() const { return readBool("ApplyGrammarsWithoutAsking", false); }

void ByteloupePreferences::setApplyGrammarsWithoutAsking(bool value)
{
    if (store("ApplyGrammarsWithoutAsking", value, applyGrammarsWithoutAsking() != value)) Q_EMIT applyGrammarsWithoutAskingChanged(value);
}

bool ByteloupePreferences::hideCompleteGrammars() const { return readBool("HideCompleteGrammars", false); }

void ByteloupePreferences::setHideCompleteGrammars(bool value)
{
    if (store("HideCompleteGrammars", value, hideCompleteGrammars() != value)) Q_EMIT hideCompleteGrammarsChanged(value);
}

bool ByteloupePreferences::showGrammarsAvailableOnTheWebsite() const { return readBool("ShowGrammarsAvailableOnTheWebsite", true); }

void ByteloupePreferences::setShowGrammarsAvailableOnTheWebsite(bool value)
{
    if (store("ShowGrammarsAvailableOnTheWebsite", value, showGrammarsAvailableOnTheWebsite() != value)) Q_EMIT showGrammarsAvailableOnTheWebsiteChanged(value);
}

bool ByteloupePreferences::parseFilesOnGrammarChangesAuto() const { return readBool("ParseFilesOnGrammarChangesAuto", true); }

void ByteloupePreferences::setParseFilesOnGrammarChangesAuto(bool value)
{
    // This signal carries the prefix "sig", unlike the other change signals here; connections made
    // by name have to spell it that way.
    if (store("ParseFilesOnGrammarChangesAuto", value, parseFilesOnGrammarChangesAuto() != value)) Q_EMIT sigParseFilesOnGrammarChangesAutoChanged(value);
}

// The five message switches are separate and not a threshold: turning on warnings leaves errors as
// they were. Without stored values, fatal errors and errors are on, the other three off.
bool ByteloupePreferences::msgFatalEnabled() const { return readBool("MsgFatalEnabled", true); }

void ByteloupePreferences::setMsgFatalEnabled(bool value)
{
    if (store("MsgFatalEnabled", value, msgFatalEnabled() != value)) Q_EMIT msgFatalEnabledChanged(value);
}

bool ByteloupePreferences::msgErrorEnabled() const { return readBool("MsgErrorEnabled", true); }

void ByteloupePreferences::setMsgErrorEnabled(bool value)
{
    if (store("MsgErrorEnabled", value, msgErrorEnabled() != value)) Q_EMIT msgErrorEnabledChanged(value);
}

bool ByteloupePreferences::msgWarningEnabled() const { return readBool("MsgWarningEnabled", false); }

void ByteloupePreferences::setMsgWarningEnabled(bool value)
{
    if (store("MsgWarningEnabled", value, msgWarningEnabled() != value)) Q_EMIT msgWarningEnabledChanged(value);
}

bool ByteloupePreferences::msgInfoEnabled() const { return readBool("MsgInfoEnabled", false); }

void ByteloupePreferences::setMsgInfoEnabled(bool value)
{
    if (store("MsgInfoEnabled", value, msgInfoEnabled() != value)) Q_EMIT msgInfoEnabledChanged(value);
}

bool ByteloupePreferences::msgVerboseEnabled() const { return readBool("MsgVerboseEnabled", false); }

void ByteloupePreferences::setMsgVerboseEnabled(bool value)
{
    if (store("MsgVerboseEnabled", value, msgVerboseEnabled() != value)) Q_EMIT msgVerboseEnabledChanged(value);
}

// Read with limits and not as a choice with a default: a stored 5 gives 2, and -1 gives 0.
int ByteloupePreferences::msgShowIn() const { return readInt("MsgShowIn", 0, 0, 2); }

void ByteloupePreferences::setMsgShowIn(int value)
{
    if (store("MsgShowIn", value, msgShowIn() != value)) Q_EMIT msgShowInChanged(value);
}

// Turning this off leaves the interval under its own key, so the earlier choice is back when it is
// turned on again.
bool ByteloupePreferences::checkForUpdatesAuto() const { return readBool("CheckForUpdatesAuto", true); }

void ByteloupePreferences::setCheckForUpdatesAuto(bool value)
{
    if (store("CheckForUpdatesAuto", value, checkForUpdatesAuto() != value)) Q_EMIT checkForUpdatesAutoChanged(value);
}

ByteloupePreferences::CheckForUpdatesInterval ByteloupePreferences::checkForUpdatesInterval() const
{
    // The range check comes before the cast, so the result is one of the numbers 0 to 3.
    return (ByteloupePreferences::CheckForUpdatesInterval)readEnum("CheckForUpdatesInterval", 0, 0, 3);
}

// Takes a plain int, unlike the getter's enum type; the cast to the enum happens for the signal.
void ByteloupePreferences::setCheckForUpdatesInterval(int value)
{
    if (store("CheckForUpdatesInterval", (int)value, (int)checkForUpdatesInterval() != (int)value)) Q_EMIT checkForUpdatesIntervalChanged((CheckForUpdatesInterval)value);
}

bool ByteloupePreferences::downloadUpdatesAuto() const { return readBool("DownloadUpdatesAuto", false); }

void ByteloupePreferences::setDownloadUpdatesAuto(bool value)
{
    if (store("DownloadUpdatesAuto", value, downloadUpdatesAuto() != value)) Q_EMIT downloadUpdatesAutoChanged(value);
}

bool ByteloupePreferences::sendSystemProfileWhenCheckingForUpdates() const { return readBool("SendSystemProfileWhenCheckingForUpdates", true); }

void ByteloupePreferences::setSendSystemProfileWhenCheckingForUpdates(bool value)
{
    if (store("SendSystemProfileWhenCheckingForUpdates", value, sendSystemProfileWhenCheckingForUpdates() != value)) Q_EMIT sendSystemProfileWhenCheckingForUpdatesChanged(value);
}

// Kept under a different key from logPositionFormat(), so line numbers and message positions can
// use different formats.
LINE_NUMBER_FORMAT ByteloupePreferences::lineNumberFormat() const
{
    return (LINE_NUMBER_FORMAT)readEnum("LineNumberFormat", 0, 0, 3);
}

void ByteloupePreferences::setLineNumberFormat(LINE_NUMBER_FORMAT value)
{
    // The casts to int make the store hold a plain number, which readEnum() can read back; the
    // signal still carries the enum type.
    if (store("LineNumberFormat", (int)value, (int)lineNumberFormat() != (int)value)) Q_EMIT lineNumberFormatChanged(value);
}

// The accepted numbers start at 1 here, so a stored 0 counts as unusable and gives hexadecimal.
NUMBER_DISPLAY_TYPE ByteloupePreferences::selectionPosDisplayType() const
{
    return (NUMBER_DISPLAY_TYPE)readEnum("SelectionPosDisplayType", NUMBER_DISPLAY_HEX, 1, 5);
}

void ByteloupePreferences::setSelectionPosDisplayType(NUMBER_DISPLAY_TYPE value)
{
    if (store("SelectionPosDisplayType", (int)value, (int)selectionPosDisplayType() != (int)value)) Q_EMIT selectionPosDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE ByteloupePreferences::selectionEndDisplayType() const
{
    return (NUMBER_DISPLAY_TYPE)readEnum("SelectionEndDisplayType", NUMBER_DISPLAY_HEX, 1, 5);
}

void ByteloupePreferences::setSelectionEndDisplayType(NUMBER_DISPLAY_TYPE value)
{
    if (store("SelectionEndDisplayType", (int)value, (int)selectionEndDisplayType() != (int)value)) Q_EMIT selectionEndDisplayTypeChanged(value);
}

// Lengths start out decimal, whereas the start and end of the selection start out hexadecimal.
NUMBER_DISPLAY_TYPE ByteloupePreferences::selectionLengthDisplayType() const
{
    return (NUMBER_DISPLAY_TYPE)readEnum("SelectionLengthDisplayType", NUMBER_DISPLAY_DECIMAL, 1, 5);
}

void ByteloupePreferences::setSelectionLengthDisplayType(NUMBER_DISPLAY_TYPE value)
{
    if (store("SelectionLengthDisplayType", (int)value, (int)selectionLengthDisplayType() != (int)value)) Q_EMIT selectionLengthDisplayTypeChanged(value);
}

NUMBER_DISPLAY_TYPE ByteloupePreferences::resultPosDisplayType() const
{
    return (NUMBER_DISPLAY_TYPE)readEnum("ResultPosDisplayType", NUMBER_DISPLAY_HEX, 1, 5);
}

void ByteloupePreferences::setResultPosDisplayType(NUMBER_DISPLAY_TYPE value)
{
    if (store("ResultPosDisplayType", (int)value, (int)resultPosDisplayType() != (int)value)) Q_EMIT resultPosDisplayTypeChanged(value);
}

// Offsets follow the lengths in starting out decimal, while the result positions above start out
// hexadecimal.
NUMBER_DISPLAY_TYPE ByteloupePreferences::resultOffsetDisplayType() const
{
    return (NUMBER_DISPLAY_TYPE)readEnum("ResultOffsetDisplayType", NUMBER_DISPLAY_DECIMAL, 1, 5);
}

void ByteloupePreferences::setResultOffsetDisplayType(NUMBER_DISPLAY_TYPE value)
{
    if (store("ResultOffsetDisplayType", (int)value, (int)resultOffsetDisplayType() != (int)value)) Q_EMIT resultOffsetDisplayTypeChanged(value);
}

// The two directions of the link between results and hex view have separate keys, so one can be on
// while the other is off.
bool ByteloupePreferences::resultsConnectedToHexView() const { return readBool("ResultsConnectedToHexView", true); }

void ByteloupePreferences::setResultsConnectedToHexView(bool value)
{
    if (store("ResultsConnectedToHexView", value, resultsConnectedToHexView() != value)) Q_EMIT resultsConnectedToHexViewChanged(value);
}

bool ByteloupePreferences::hexViewConnectedToResults() const { return readBool("HexViewConnectedToResults", true); }

void ByteloupePreferences::setHexViewConnectedToResults(bool value)
{
    if (store("HexViewConnectedToResults", value, hexViewConnectedToResults() != value)) Q_EMIT hexViewConnectedToResultsChanged(value);
}

bool ByteloupePreferences::showWelcomePanel() const { return readBool("ShowWelcomePanel", true); }

void ByteloupePreferences::setShowWelcomePanel(bool value)
{
    if (store("ShowWelcomePanel", value, showWelcomePanel() != value)) Q_EMIT showWelcomePanelChanged(value);
}

LINE_NUMBER_FORMAT ByteloupePreferences::logPositionFormat() const
{
    return (LINE_NUMBER_FORMAT)readEnum("LogPositionFormat", 0, 0, 3);
}

// The context menu of the message table calls this. Choosing the format already in effect stores
// nothing and sends no signal.
void ByteloupePreferences::setLogPositionFormat(LINE_NUMBER_FORMAT value)
{
    if (store("LogPositionFormat", (int)value, (int)logPositionFormat() != (int)value)) Q_EMIT logPositionFormatChanged(value);
}

// One switch per column of the results, all on by default. They know nothing of each other, so all
// of them can be off at once.
bool ByteloupePreferences::resultsPositionColumnVisible() const { return readBool("ResultsPositionColumnVisible", true); }

void ByteloupePreferences::setResultsPositionColumnVisible(bool value)
{
    if (store("ResultsPositionColumnVisible", value, resultsPositionColumnVisible() != value)) Q_EMIT resultsPositionColumnVisibleChanged(value);
}

bool ByteloupePreferences::resultsOffsetColumnVisible() const { return readBool("ResultsOffsetColumnVisible", true); }

void ByteloupePreferences::setResultsOffsetColumnVisible(bool value)
{
    if (store("ResultsOffsetColumnVisible", value, resultsOffsetColumnVisible() != value)) Q_EMIT resultsOffsetColumnVisibleChanged(value);
}

bool ByteloupePreferences::resultsLengthColumnVisible() const { return readBool("ResultsLengthColumnVisible", true); }

void ByteloupePreferences::setResultsLengthColumnVisible(bool value)
{
    if (store("ResultsLengthColumnVisible", value, resultsLengthColumnVisible() != value)) Q_EMIT resultsLengthColumnVisibleChanged(value);
}

bool ByteloupePreferences::resultsIndexColumnVisible() const { return readBool("ResultsIndexColumnVisible", true); }

void ByteloupePreferences::setResultsIndexColumnVisible(bool value)
{
    if (store("ResultsIndexColumnVisible", value, resultsIndexColumnVisible() != value)) Q_EMIT resultsIndexColumnVisibleChanged(value);
}

bool ByteloupePreferences::resultsNameColumnVisible() const { return readBool("ResultsNameColumnVisible", true); }

void ByteloupePreferences::setResultsNameColumnVisible(bool value)
{
    if (store("ResultsNameColumnVisible", value, resultsNameColumnVisible() != value)) Q_EMIT resultsNameColumnVisibleChanged(value);
}

bool ByteloupePreferences::resultsValueColumnVisible() const { return readBool("ResultsValueColumnVisible", true); }

void ByteloupePreferences::setResultsValueColumnVisible(bool value)
{
    if (store("ResultsValueColumnVisible", value, resultsValueColumnVisible() != value)) Q_EMIT resultsValueColumnVisibleChanged(value);
}

// The choice is kept as text, "0" by default, and is not checked against a list. A number found in
// the store is converted, so 3 is returned as "3".
QString ByteloupePreferences::diffAlgorithm() const { return readString("DiffAlgorithm", QStringLiteral("0")); }

void ByteloupePreferences::setDiffAlgorithm(const QString &value)
{
    if (store("DiffAlgorithm", value, diffAlgorithm() != value)) Q_EMIT diffAlgorithmChanged(value);
}
