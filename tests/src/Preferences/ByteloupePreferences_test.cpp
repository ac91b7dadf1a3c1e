/*
 * Tests the preferences singleton against the settings store behind it. One side writes and the
 * other reads: values set through the object must appear in Store(), and raw values put in Store()
 * must come back checked by the getters. The fixture empties the store before each test, as the
 * singleton and its settings last for the whole process. For the same reason the case of an
 * unwritable store runs in a child process, started from this same program with an environment
 * variable.
 */
#include <QCoreApplication>
#include <QFile>
#include <QFontInfo>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "ByteloupePreferences.h"
#include "qt_test_support.h"

namespace {

// A second view of the same store: QSettings objects of one file share
// their data inside a process.
QSettings &Store()
{
    // Scope and names must be those the preferences use, otherwise the tests would look at another
    // store.
    static QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Korvanith", "Byteloupe");
    return settings;
}

// Settings of enumeration types come back as variants of those types, all int-sized.
QString Text(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::QString:
    case QMetaType::QColor:
    case QMetaType::QFont: return value.toString();
    // An enumeration value of 2 becomes "2", so it compares equal to a plain int of 2. Reading the
    // raw memory is right only for int-sized types; a setting of another size needs its own case
    // above.
    default: return QString::number(*static_cast<const int *>(value.constData()));
    }
}

class Preferences : public ::testing::Test
{
protected:
    void SetUp() override
    {
        preferences = ByteloupePreferences::instance();
        // The font is carried over the clearing because a fresh store holds that one key. The
        // singleton is fetched first, so that it exists before the store is emptied.
        const QVariant font = Store().value("HexEditorFont");
        Store().clear();
        Store().setValue("HexEditorFont", font);
    }
    ByteloupePreferences *preferences = nullptr;
};

TEST_F(Preferences, FreshStoreHoldsOnlyTheFontAndEveryDefault)
{
    EXPECT_EQ(QStringList{"HexEditorFont"}, Store().allKeys());
    EXPECT_TRUE(Store().value("HexEditorFont").canConvert<QFont>());
    const QMetaObject *meta = preferences->metaObject();
    // The offset leaves out inherited properties such as objectName. A setting added to the class
    // has to raise this number.
    EXPECT_EQ(56, meta->propertyCount() - meta->propertyOffset());

    EXPECT_TRUE(preferences->displayPrefix());
    EXPECT_EQ(4, preferences->bytesPerColumn());
    EXPECT_EQ(-1, preferences->bytesPerLine());
    EXPECT_FALSE(preferences->insertSpaces());
    EXPECT_EQ("ISO_8859-1:1987", preferences->currentEncoding());
    EXPECT_EQ(QColor("#A6CAFE"), preferences->mainSelectionFillColor());
    EXPECT_EQ(QColor("#CCCCCC"), preferences->diffNotMatchedColor());
    EXPECT_EQ(0, preferences->msgShowIn());
    EXPECT_EQ(ByteloupePreferences::Hourly, preferences->checkForUpdatesInterval());
    EXPECT_EQ(LINE_NUMBER_FORMAT_HEXADECIMAL, preferences->lineNumberFormat());
    EXPECT_EQ(NUMBER_DISPLAY_HEX, preferences->selectionPosDisplayType());
    EXPECT_EQ(NUMBER_DISPLAY_DECIMAL, preferences->resultOffsetDisplayType());
    EXPECT_EQ("0", preferences->diffAlgorithm());
    EXPECT_TRUE(preferences->parseFilesOnGrammarChangesAuto());
    EXPECT_FALSE(preferences->msgWarningEnabled());
}

// Every setting through its Qt property: a new value is stored, read back
// and announced by exactly one signal, its own; the same value again
// writes and announces nothing.
TEST_F(Preferences, EverySetterStoresAndAnnouncesOnlyRealChanges)
{
    const QMetaObject *meta = preferences->metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); i++) {
        QMetaProperty property = meta->property(i);
        SCOPED_TRACE(property.name());
        const QVariant before = property.read(preferences);
        ASSERT_TRUE(before.isValid());
        QVariant changed;
        switch (before.userType()) {
        case QMetaType::Bool: changed = !before.toBool(); break;
        case QMetaType::QString: changed = before.toString() + "x"; break;
        case QMetaType::QColor: changed = QColor(1, 2, 3); break;
        case QMetaType::QFont: changed = QFont("Serif", 17); break;
        // Numbers and enumerations become 2, or 1 if they are 2 already, so the new value always
        // differs: 4 bytes per column turns into 2.
        default: changed = QVariant::fromValue(Text(before).toInt() == 2 ? 1 : 2); break;
        }
        ASSERT_TRUE(property.hasNotifySignal());
        // Qt's SIGNAL macro puts the digit 2 before a signature, and QSignalSpy expects it in a
        // signature given as text.
        const QByteArray signal = "2" + property.notifySignal().methodSignature();
        // One signal has a "sig" prefix; the others are the property name followed by "Changed".
        const QString expectedSignal = QString(property.name()) == "parseFilesOnGrammarChangesAuto"
                                           ? "sigParseFilesOnGrammarChangesAutoChanged"
                                           : QString(property.name()) + "Changed";
        EXPECT_EQ(expectedSignal, QString(property.notifySignal().name()));

        std::vector<std::unique_ptr<QSignalSpy>> spies;
        // Every signal the class declares gets a spy, so a setter that emits a wrong signal or an
        // additional one is caught too.
        for (int m = meta->methodOffset(); m < meta->methodCount(); m++)
            if (meta->method(m).methodType() == QMetaMethod::Signal)
                spies.emplace_back(new QSignalSpy(preferences, "2" + meta->method(m).methodSignature()));

        ASSERT_TRUE(property.write(preferences, changed));
        EXPECT_EQ(Text(changed), Text(property.read(preferences)));
        // The store key is the property name with a capital first letter: bytesPerLine is kept as
        // BytesPerLine.
        const QString key = QString(property.name()).left(1).toUpper() + QString(property.name()).mid(1);
        EXPECT_TRUE(Store().contains(key)) << key.toStdString();
        int emitted = 0;
        for (auto &spy : spies) {
            if (spy->count() == 0) continue;
            emitted += spy->count();
            EXPECT_EQ(signal, "2" + spy->signal().mid(0)) << "wrong signal";
        }
        EXPECT_EQ(1, emitted);

        for (auto &spy : spies) spy->clear();
        ASSERT_TRUE(property.write(preferences, changed));
        for (auto &spy : spies) EXPECT_EQ(0, spy->count()) << spy->signal().constData();
    }
}

// Values put in the store by hand or by another version of the program.
TEST_F(Preferences, WrongTypesReadAsDefaultAndNumbersAreKeptInRange)
{
    struct Case {
        const char *key;
        QVariant stored;
        QVariant expected;
    };
    // Numbers outside a range move to its nearest end: 0 bytes per column reads as 1, and 1000000
    // as 4096. An unknown LineNumberFormat is treated differently: 7 gives 0 and not the nearest
    // valid value. Text that holds a number or a truth value is accepted, so "8" reads as 8, while
    // "many" gives the default 4.
    const Case cases[] = {
        {"BytesPerColumn", "many", 4},
        {"BytesPerColumn", 0, 1},
        {"BytesPerColumn", 1000000, 4096},
        {"BytesPerColumn", "8", 8},
        {"BytesPerLine", -7, -1},
        {"BytesPerLine", 1 << 30, 1 << 20},
        {"MsgShowIn", 9, 2},
        {"LineNumberFormat", 7, 0},
        {"LineNumberFormat", "x", 0},
        {"LineNumberFormat", 2, 2},
        {"SelectionLengthDisplayType", 0, (int)NUMBER_DISPLAY_DECIMAL},
        {"ResultPosDisplayType", 5, (int)NUMBER_DISPLAY_BINARY},
        {"CheckForUpdatesInterval", -1, 0},
        {"DisplayPrefix", "maybe", true},
        {"InsertSpaces", "true", true},
        {"SuggestGrammars", "0", false},
        {"TextColor", "#FF0000", QColor(Qt::red)},
        {"TextColor", "not a colour", QColor("#000000")},
        {"BackgroundColor", 12, QColor("#FFFFFF")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.toString().toStdString());
        // Written past the setters, so that the getter alone has to deal with the bad value.
        Store().setValue(c.key, c.stored);
        QString key(c.key);
        key[0] = key[0].toLower();
        const QVariant read = preferences->property(key.toLatin1().constData());
        if (c.expected.userType() == QMetaType::QColor)
            EXPECT_EQ(c.expected.value<QColor>(), read.value<QColor>());
        else if (c.expected.userType() == QMetaType::Bool)
            EXPECT_EQ(c.expected.toBool(), read.toBool());
        else
            EXPECT_EQ(c.expected.toInt(), Text(read).toInt());
    }
}

TEST_F(Preferences, FontWithBrokenFamilyIsRepairedWithoutSignal)
{
    QSignalSpy spy(preferences, SIGNAL(hexEditorFontChanged(QFont)));
    Store().setValue("HexEditorFont", QFont("@Variant("));
    // Only a family that is exactly "@Variant(" counts as broken. The getter replaces it and
    // writes the repaired font back to the store, without the signal, as nobody changed the
    // setting. "@Variant(x" is left alone.
    const QFont repaired = preferences->hexEditorFont();
    EXPECT_NE("@Variant(", repaired.family());
    EXPECT_EQ(repaired, Store().value("HexEditorFont").value<QFont>());
    EXPECT_EQ(0, spy.count());

    Store().setValue("HexEditorFont", QFont("@Variant(x"));
    EXPECT_EQ("@Variant(x", preferences->hexEditorFont().family());
    Store().setValue("HexEditorFont", 42);
    // The default family depends on the fonts installed, so only its fixed pitch is checked.
    EXPECT_TRUE(QFontInfo(preferences->hexEditorFont()).fixedPitch()) << "a wrong type reads as the default font";
}

TEST_F(Preferences, ValuesSurviveInTheStoreFile)
{
    preferences->setBytesPerLine(24);
    preferences->setLineOffsetColor(QColor(10, 20, 30));
    preferences->setHexEditorFont(QFont("Monospace", 13));
    preferences->setCurrentEncoding("UTF-8");
    // Brings the values to the file, which is read below both through QSettings and as raw bytes.
    ByteloupePreferences::sync();

    QSettings reread(Store().fileName(), QSettings::IniFormat);
    // The store has to lie in the test's own home folder, so that no user's settings are touched.
    EXPECT_TRUE(Store().fileName().startsWith(TestHome()));
    EXPECT_EQ(24, reread.value("BytesPerLine").toInt());
    EXPECT_EQ(QColor(10, 20, 30), reread.value("LineOffsetColor").value<QColor>());
    EXPECT_EQ(13, reread.value("HexEditorFont").value<QFont>().pointSize());
    EXPECT_EQ("UTF-8", reread.value("CurrentEncoding").toString());
    QFile file(Store().fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("LineOffsetColor=@Variant("));
}

// Runs only as the child of the next test, with a configuration folder that
// cannot be created.
TEST(PreferencesUnwritable, Child)
{
    // In a normal run the variable is not set and the test is skipped; only the child process goes
    // further.
    if (!qEnvironmentVariableIsSet("BYTELOUPE_TEST_UNWRITABLE_CONFIG")) GTEST_SKIP();
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    EXPECT_EQ(4, preferences->bytesPerColumn());
    preferences->setBytesPerColumn(8);
    ByteloupePreferences::sync();
    // A second failed write follows, since the trace line must appear once and not for each
    // attempt.
    preferences->setBytesPerColumn(16);
    ByteloupePreferences::sync();
    EXPECT_EQ(1, CountTraceLines("cannot be written"));
}

TEST(PreferencesUnwritable, StoreThatCannotBeWrittenLeavesDefaultsAndOneTraceLine)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BYTELOUPE_TEST_UNWRITABLE_CONFIG", "1");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=PreferencesUnwritable.Child"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput();
    EXPECT_EQ(0, child.exitCode()) << output.constData();
    // The exit code alone proves too little: it is also 0 when the test was skipped or the filter
    // matched nothing. The count of one passed test shows that the child really ran it.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}

}  // namespace
