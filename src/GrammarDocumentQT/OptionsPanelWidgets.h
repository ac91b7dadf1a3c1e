// The named widgets of one loaded property-panel form, in the form's lookup
// order. The widgets belong to their panel; the bundle only refers to them.
#ifndef GRAMMARDOCUMENTQT_OPTIONSPANELWIDGETS_H
#define GRAMMARDOCUMENTQT_OPTIONSPANELWIDGETS_H

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

class FixedValuesDialog;

struct OptionsPanelWidgets {
    struct Entry {
        QString name;
        QPointer<QWidget> widget;  // null when the form lacks it
    };
    QVector<Entry> entries;
    // The keyboard focus order the loader set, first to last (empty: the form's own).
    QStringList tabOrder;
    // Only in the Number bundle: the window's mask dialog.
    FixedValuesDialog *fixedValuesDialog = nullptr;

    void add(const QString &name, QWidget *widget) { entries.push_back({name, widget}); }
    // The widget of that name and class, or null.
    template <class T>
    T *get(const QString &name) const
    {
        for (const Entry &entry : entries)
            if (entry.name == name) return qobject_cast<T *>(entry.widget.data());
        return nullptr;
    }
    QWidget *widget(const QString &name) const { return get<QWidget>(name); }
};

#endif
