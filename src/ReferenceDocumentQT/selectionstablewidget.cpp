/*
 * Shows a selection's start, end and length as numbers in row 0 and turns an edited cell back into
 * a change of the main selection. showSelection() copies the three numbers, and updateCell() draws
 * each in its column's display form. An edit goes through commitData(), which parses the text,
 * changes the selection and then redraws from it, so the cells show what the selection accepted.
 * Display forms live in the preferences; the copies here follow through change signals, and the
 * context menu changes a form by writing the preference.
 */
#include "selectionstablewidget.h"

#include <QLineEdit>
#include <QMenu>

#include "Selection.h"
#include "SelectionManager.h"

SelectionsTableWidget::SelectionsTableWidget(QWidget *parent) : QTableWidget(parent)
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    // The forms are read once here, since the signals connected below report only later changes.
    startForm = preferences->selectionPosDisplayType();
    endForm = preferences->selectionEndDisplayType();
    lengthForm = preferences->selectionLengthDisplayType();
    connections << connect(preferences, &ByteloupePreferences::selectionPosDisplayTypeChanged, this,
                           &SelectionsTableWidget::slotSelectionPosDisplayTypeChanged)
                << connect(preferences, &ByteloupePreferences::selectionEndDisplayTypeChanged, this,
                           &SelectionsTableWidget::slotSelectionEndDisplayTypeChanged)
                << connect(preferences, &ByteloupePreferences::selectionLengthDisplayTypeChanged, this,
                           &SelectionsTableWidget::slotSelectionLengthDisplayTypeChanged)
                << connect(this, &QWidget::customContextMenuRequested, this,
                           &SelectionsTableWidget::slotCustomContextMenuRequested)
                << connect(this, &QTableWidget::itemSelectionChanged, this,
                           &SelectionsTableWidget::slotItemSelectionChanged);
}

SelectionsTableWidget::~SelectionsTableWidget()
{
    // QObject's destructor would cut these connections too, but only after this class's members
    // are gone; cutting them here keeps a late signal from reaching a slot that uses them.
    for (const QMetaObject::Connection &connection : connections) disconnect(connection);
}

void SelectionsTableWidget::showSelection(Selection *selection)
{
    // The selection must not be null. The numbers are copies, so a later change of the selection
    // shows only after another call.
    start = (qint64)selection->min();
    end = (qint64)selection->max();
    length = (qint64)selection->length();
    for (int column = 0; column < 3; ++column) updateCell(column);
}

QString SelectionsTableWidget::numberText(qint64 number, NUMBER_DISPLAY_TYPE form)
{
    switch (form) {
    case NUMBER_DISPLAY_HEX:
        // At least two digits, so 10 becomes 0x0A. The prefix is added after toUpper() to keep its
        // x small.
        return QStringLiteral("0x") + QString("%1").arg(number, 2, 16, QLatin1Char('0')).toUpper();
    case NUMBER_DISPLAY_OCTAL:
        // The form the cell's parser reads back: a leading zero, no backslash.
        return QStringLiteral("0") + QString::number(number, 8);
    case NUMBER_DISPLAY_DECIMAL:
        return QString::number(number);
    default:
        return QString();
    }
}

bool SelectionsTableWidget::parseNumber(const QString &text, qint64 *number)
{
    QString digits = text.trimmed();
    if (digits.startsWith(QLatin1String("\\0"))) digits.remove(0, 1);  // the octal form of older versions
    bool negative = digits.startsWith(QLatin1Char('-'));
    if (negative || digits.startsWith(QLatin1Char('+'))) digits.remove(0, 1);
    // The sign is already taken off, so a second one is refused here; otherwise --5 would be read
    // as 5. For -0x10 the digits 0x10 give 16, and the result is -16.
    if (digits.isEmpty() || digits.startsWith(QLatin1Char('-')) || digits.startsWith(QLatin1Char('+'))) return false;
    bool ok = false;
    qint64 value = digits.toLongLong(&ok, 0);  // C rules: 0x hexadecimal, leading 0 octal
    // Text such as 08, which is not valid octal, ends here, as does a number too large for 64
    // bits. The caller's number is then left untouched.
    if (!ok) return false;
    *number = negative ? -value : value;
    return true;
}

void SelectionsTableWidget::updateCell(int column)
{
    QString text;
    switch (column) {
    case 0: text = numberText(start, startForm); break;
    case 1: text = numberText(end, endForm); break;
    case 2: text = numberText(length, lengthForm); break;
    default: break;
    }
    // The table owns the new item and deletes the one it replaces, so do not keep item pointers
    // across this call. Row 0 and the column must already exist.
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
    item->setTextAlignment(Qt::AlignCenter);
    setItem(0, column, item);
}

void SelectionsTableWidget::slotItemSelectionChanged()
{
    const QList<QTableWidgetItem *> items = selectedItems();
    // commitData() receives only the editor, so the column is remembered here. An empty selection
    // keeps the last column.
    if (!items.isEmpty()) editColumn = items.first()->column();
}

void SelectionsTableWidget::commitData(QWidget *editor)
{
    // The base class is not called, so the typed text is never stored in the cell directly; it
    // only reaches the selection.
    auto *line = qobject_cast<QLineEdit *>(editor);
    if (!line || !selectionManager) return;
    Selection *selection = selectionManager->mainSelection();
    if (!selection) return;
    qint64 number = 0;
    if (!parseNumber(line->text(), &number)) {
        // No number: the cell gets its old text back, the selection stays.
        updateCell(editColumn);
        return;
    }
    switch (editColumn) {
    case 0:
        // A negative start or end is ignored, and the redraw below restores the old number. A
        // length is passed on with its sign.
        if (number >= 0) selection->setMin((BYTEARRAYPOS)number);
        break;
    case 1:
        if (number >= 0) selection->setMax((BYTEARRAYPOS)number);
        break;
    case 2:
        selection->setLength(number);
        break;
    default:
        break;
    }
    // The cell shows the selection as it now is (also when nothing changed).
    showSelection(selection);
}

void SelectionsTableWidget::slotCustomContextMenuRequested(const QPoint &position)
{
    QTableWidgetItem *cell = itemAt(position);
    if (!cell) {
        contextColumn = -1;
        return;
    }
    // Set before the menu opens, because showColumnIn() reads it when an action is triggered
    // during exec().
    contextColumn = cell->column();
    NUMBER_DISPLAY_TYPE form;
    switch (contextColumn) {
    case 0: form = startForm; break;
    case 1: form = endForm; break;
    case 2: form = lengthForm; break;
    default: return;
    }
    QMenu menu;
    struct Entry { const char *text; NUMBER_DISPLAY_TYPE form; void (SelectionsTableWidget::*slot)(); };
    const Entry entries[] = {{QT_TR_NOOP("Hex"), NUMBER_DISPLAY_HEX, &SelectionsTableWidget::showColumnHex},
                             {QT_TR_NOOP("Decimal"), NUMBER_DISPLAY_DECIMAL, &SelectionsTableWidget::showColumnDecimal},
                             {QT_TR_NOOP("Octal"), NUMBER_DISPLAY_OCTAL, &SelectionsTableWidget::showColumnOctal}};
    for (const Entry &entry : entries) {
        QAction *action = menu.addAction(tr(entry.text));
        connect(action, &QAction::triggered, this, entry.slot);
        if (entry.form == form) {
            action->setCheckable(true);
            action->setChecked(true);
        }
    }
    menu.exec(viewport()->mapToGlobal(position));
}

void SelectionsTableWidget::showColumnIn(NUMBER_DISPLAY_TYPE form)
{
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    switch (contextColumn) {
    case 0: preferences->setSelectionPosDisplayType(form); break;
    case 1: preferences->setSelectionEndDisplayType(form); break;
    case 2: preferences->setSelectionLengthDisplayType(form); break;
    default: return;
    }
    // The setter's change signal stores the new form through its slot, which redraws nothing. The
    // cell must therefore be redrawn here, after the setter.
    updateCell(contextColumn);
}
