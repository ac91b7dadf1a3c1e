// The window in which the user edits the settings of ByteloupePreferences.
// There is no OK or Cancel: every change is written at once through the
// preferences' setter slots, and whatever listens to their change signals
// (hex views, log views) follows immediately. Widget values are loaded once,
// when the dialog is built.
#ifndef PREFERENCES_PREFERENCESDIALOG_H
#define PREFERENCES_PREFERENCESDIALOG_H

#include <QColor>
#include <QMainWindow>
#include <QString>

class ByteloupePreferences;
class QPushButton;

namespace Ui {
class PreferencesDialog;
}

class PreferencesDialog : public QMainWindow
{
    Q_OBJECT

public:
    explicit PreferencesDialog(QWidget *parent = nullptr);
    ~PreferencesDialog() override;

    // Paints the fourteen colour buttons from the settings.
    void updateColorButtons();

public Q_SLOTS:
    void slotShowPreferencesGrammars();
    void slotShowPreferencesHexEditor();
    void slotShowPreferencesMessages();
    void slotShowPreferencesColors();
    void slotShowPreferencesUpdates();
    void slotSelectFontClicked();
    void slotSliderBytesPerColumnMoved(int value);
    void bytesPerLineValueChanged(const QString &text);
    void mainSelectionFillColorButtonClicked();
    void mainSelectionStrokeColorButtonClicked();
    void secondarySelectionFillColorButtonClicked();
    void secondarySelectionStrokeColorButtonClicked();
    void textColorButtonClicked();
    void lineColorButtonClicked();
    void lineOffsetColorButtonClicked();
    void backgroundColorButtonClicked();
    void searchHighlightColorButtonClicked();
    void diffEqualColorButtonClicked();
    void diffDifferentColorButtonClicked();
    void diffInsertedColorButtonClicked();
    void diffDeletedColorButtonClicked();
    void diffNotMatchedColorButtonClicked();

private:
    // One colour setting: its button, getter, setter and the chooser's title.
    struct ColorSetting {
        QPushButton *button;
        QColor (ByteloupePreferences::*get)() const;
        void (ByteloupePreferences::*set)(const QColor &);
        const char *title;
    };

    void loadValues();
    void connectWidgets();
    void chooseColor(int index);

    ByteloupePreferences *preferences;
    Ui::PreferencesDialog *ui;
    QList<ColorSetting> colorSettings;
};

#endif
