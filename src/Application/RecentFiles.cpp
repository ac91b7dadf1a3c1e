/*
 * Holds the recent files as heap-allocated entries owned by the list and mirrors them in a
 * line-based text file. Lookups go through load(), which reads that file once; add(),
 * windowClosed() and clear() write it again through save(), while setOpenMark() only sets changed_
 * and leaves the writing to a later save or the destructor. sigChanged goes out after a load that
 * found entries and after add() changed the order.
 */
#include "RecentFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

#include "trace.h"

static const char TRACE_MODULE[] = "src/Application/recentfiles";

// Shared by load() and save(). A line that starts with none of them is read as a plain path, so
// renaming one would turn the lines of existing files into paths. sizeof counts the closing zero,
// hence the "- 1" where a prefix is cut off.
static const char GEOMETRY_PREFIX[] = "GEOMETRY:";
static const char STATE_PREFIX[] = "STATE:";
static const char FILE_PREFIX[] = "FILE:";
static const char OPEN_PREFIX[] = "OPEN:";

// Hexadecimal digits of either case; other characters are skipped.
static QByteArray decodeHex(const QString &text)
{
    QByteArray bytes;
    int high = -1;
    for (QChar c : text) {
        int digit;
        ushort u = c.unicode();
        if (u >= '0' && u <= '9') digit = u - '0';
        else if (u >= 'a' && u <= 'f') digit = u - 'a' + 10;
        else if (u >= 'A' && u <= 'F') digit = u - 'A' + 10;
        else continue;
        // Two digits make one byte: "4a" gives 4, then 10, and (4 << 4) | 10 is 74. A last digit
        // without a partner is dropped.
        if (high < 0) {
            high = digit;
        } else {
            bytes.append(char((high << 4) | digit));
            high = -1;
        }
    }
    return bytes;
}

RecentFiles::RecentFiles(const QString &dataFolder)
{
    QString folder = dataFolder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DataLocation)
                                          : dataFolder;
    QDir dir(folder);
    filePath_ = dir.filePath("RecentFiles.txt");
    if (!dir.exists() && !dir.mkpath(".")) {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error creating data directory '%s'",
                   dir.absolutePath().toUtf8().constData());
    }
}

RecentFiles::~RecentFiles()
{
    // Saving comes before the entries are freed, because save() reads them.
    if (changed_) save();
    qDeleteAll(entries_);
}

void RecentFiles::load()
{
    if (loaded_ || loading_) return;
    loading_ = true;
    QFile file(filePath_);
    // A file that can't be opened counts as loaded: the list starts empty and the read is not
    // tried again.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        loaded_ = true;
        loading_ = false;
        return;
    }
    QTextStream in(&file);
    in.setCodec("UTF-8");
    bool appended = false;
    // Collects the lines of one entry until a path completes it, so geometry, state and open mark
    // must stand before their path.
    Entry current;
    while (!in.atEnd()) {
        QString line = in.readLine();
        if (line.isEmpty()) continue;
        if (line.startsWith(GEOMETRY_PREFIX))
            current.geometry = decodeHex(line.mid(int(sizeof(GEOMETRY_PREFIX)) - 1));
        else if (line.startsWith(STATE_PREFIX))
            current.state = decodeHex(line.mid(int(sizeof(STATE_PREFIX)) - 1));
        else if (line.startsWith(FILE_PREFIX))
            current.path = line.mid(int(sizeof(FILE_PREFIX)) - 1);
        else if (line.startsWith(OPEN_PREFIX))
            current.open = line.midRef(int(sizeof(OPEN_PREFIX)) - 1).startsWith(QLatin1String("yes"));
        else
            current.path = line;
        if (current.path.isEmpty()) continue;
        // Files that are gone and repeated paths are dropped; the first occurrence stays.
        bool listed = false;
        for (const Entry *entry : entries_)
            listed = listed || entry->path == current.path;
        if (!listed && QFileInfo::exists(current.path)) {
            entries_.append(new Entry(current));
            appended = true;
        }
        // Reset for dropped entries too; otherwise their geometry or mark would pass to the next
        // path.
        current = Entry();
    }
    file.close();
    loaded_ = true;
    loading_ = false;
    // Emitted last, with loaded_ set, so a slot that calls entries() gets the finished list.
    if (appended) Q_EMIT sigChanged();
}

const QList<RecentFiles::Entry *> &RecentFiles::entries()
{
    load();
    return entries_;
}

// Compares the text of the paths exactly. The entry stays owned by the list and is valid until
// clear() or destruction.
RecentFiles::Entry *RecentFiles::find(const QString &path)
{
    load();
    for (Entry *entry : entries_)
        if (entry->path == path) return entry;
    return nullptr;
}

bool RecentFiles::contains(const QString &path)
{
    return find(path) != nullptr;
}

QByteArray RecentFiles::geometry(const QString &path)
{
    Entry *entry = find(path);
    return entry ? entry->geometry : QByteArray();
}

QByteArray RecentFiles::state(const QString &path)
{
    Entry *entry = find(path);
    return entry ? entry->state : QByteArray();
}

void RecentFiles::add(const QString &path)
{
    load();
    if (path.isEmpty()) return;
    Entry *entry = find(path);
    if (entry && entries_.first() == entry) return;
    if (entry)
        entries_.removeOne(entry);
    else {
        entry = new Entry;
        entry->path = path;
    }
    // A moved entry is the same object and keeps its geometry, state and mark: adding c to a, b, c
    // gives c, a, b.
    entries_.prepend(entry);
    save();
    Q_EMIT sigChanged();
}

void RecentFiles::windowClosed(const QString &path, const QByteArray &geometry, const QByteArray &state)
{
    Entry *entry = find(path);
    if (!entry) return;
    entry->geometry = geometry;
    entry->state = state;
    save();
}

void RecentFiles::setOpenMark(const QString &path, bool open)
{
    Entry *entry = find(path);
    if (!entry) return;
    entry->open = open;
    changed_ = true;
}

void RecentFiles::clearOpenMarks()
{
    for (Entry *entry : entries_)
        entry->open = false;
}

void RecentFiles::clear()
{
    qDeleteAll(entries_);
    entries_.clear();
    // A later lookup must not bring the old file's entries back.
    loaded_ = true;
    // Leaves an empty file rather than none, so fileExists() stays true.
    save();
}

bool RecentFiles::fileExists() const
{
    return QFileInfo::exists(filePath_);
}

void RecentFiles::save()
{
    // QSaveFile replaces the old file only in commit(), so a failed write leaves the old list
    // intact. If open() failed, commit() returns false as well, and both cases end in the trace
    // with changed_ untouched.
    QSaveFile file(filePath_);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        QByteArray text;
        for (const Entry *entry : entries_) {
            if (!entry->geometry.isEmpty()) text += GEOMETRY_PREFIX + entry->geometry.toHex() + '\n';
            if (!entry->state.isEmpty()) text += STATE_PREFIX + entry->state.toHex() + '\n';
            if (entry->open) text += QByteArray(OPEN_PREFIX) + "yes\n";
            // The path goes last because load() closes the entry there.
            text += FILE_PREFIX + entry->path.toUtf8() + '\n';
        }
        file.write(text);
    }
    if (file.commit()) {
        changed_ = false;
    } else {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error commiting recent files writing to file '%s'",
                   filePath_.toUtf8().constData());
    }
}

// Clearing the menu deletes the actions it owns, so the returned "Clear" must be connected anew
// after each fill.
QAction *RecentFiles::fillMenu(QMenu *menu)
{
    menu->clear();
    if (entries().isEmpty()) {
        menu->addAction(tr("no recent files"))->setEnabled(false);
        return nullptr;
    }
    for (const Entry *entry : entries_)
        menu->addAction(entry->path);
    menu->addSeparator();
    return menu->addAction(tr("Clear"));
}
