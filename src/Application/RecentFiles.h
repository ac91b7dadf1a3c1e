// The recently used files, each with the geometry and main-window state of
// the window that last showed it and a mark telling whether it was open when
// all documents were last closed. Kept in "RecentFiles.txt" in the data folder,
// loaded on the first lookup and written whole after every change that matters.
#ifndef APPLICATION_RECENTFILES_H
#define APPLICATION_RECENTFILES_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QAction;
class QMenu;

class RecentFiles : public QObject
{
    Q_OBJECT
public:
    struct Entry {
        QString path;
        QByteArray geometry; // QWidget::saveGeometry, empty when none was recorded
        QByteArray state;    // QMainWindow::saveState, empty when none was recorded
        bool open = false;
    };

    // An empty data folder means the application's writable data location;
    // the folder is created when missing.
    explicit RecentFiles(const QString &dataFolder = QString());
    ~RecentFiles() override;

    const QList<Entry *> &entries();
    Entry *find(const QString &path);
    bool contains(const QString &path);
    QByteArray geometry(const QString &path); // empty when the path is not listed
    QByteArray state(const QString &path);

    // Puts the path first (new or moved), saves and emits sigChanged; nothing
    // happens for an empty path or one that is already first.
    void add(const QString &path);
    void windowClosed(const QString &path, const QByteArray &geometry, const QByteArray &state);
    // In memory only; written by the next save, at the latest on destruction.
    void setOpenMark(const QString &path, bool open);
    void clearOpenMarks();
    void clear();

    bool fileExists() const;
    QString filePath() const { return filePath_; }
    void save();

    // Fills an Open Recent menu: one action per entry, most recent first, with
    // the path as text, then a separator and "Clear", which is returned so the
    // caller can connect it; with no entries one disabled "no recent files"
    // and null is returned.
    QAction *fillMenu(QMenu *menu);

Q_SIGNALS:
    void sigChanged();

private:
    void load();

    QList<Entry *> entries_;
    QString filePath_;
    bool loaded_ = false;
    bool loading_ = false;
    bool changed_ = false;
};

#endif
