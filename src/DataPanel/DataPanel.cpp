/*
 * Shows the bytes at one position interpreted as a fixed list of value types, one table row per
 * type, with a big-endian and a little-endian column. The constructor builds the cells from
 * valueTypes and opens a view on the byte array. setPosition then limits the length to the data
 * present and hands view, position and length to each value cell. Position and length are
 * remembered, so the check box for selected data can repeat the update without a new call from
 * outside.
 */
#include "DataPanel.h"

#include <QCoreApplication>
#include <QHeaderView>

#include "StandardDataItem.h"
#include "rc.h"
#include "ui_DataPanel.h"

static const char TRACE_MODULE[] = "src/DataPanel/DataPanel";

namespace {

struct ValueType {
    const char *name;
    VALUE_TYPE kind;
    int width;   // bytes; for binary the most shown
};

// The order here is the order of the table rows and of typeNames. The macro only marks a name for
// translation; the lookup happens in typeNames under the same "QObject" context, which has to
// match.
const ValueType valueTypes[] = {
    {QT_TRANSLATE_NOOP("QObject", "8 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 1},
    {QT_TRANSLATE_NOOP("QObject", "8 bit Signed Integer"), VALUE_NUMBER_SIGNED, 1},
    {QT_TRANSLATE_NOOP("QObject", "16 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 2},
    {QT_TRANSLATE_NOOP("QObject", "16 bit Signed Integer"), VALUE_NUMBER_SIGNED, 2},
    {QT_TRANSLATE_NOOP("QObject", "32 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 4},
    {QT_TRANSLATE_NOOP("QObject", "32 bit Signed Integer"), VALUE_NUMBER_SIGNED, 4},
    {QT_TRANSLATE_NOOP("QObject", "64 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 8},
    {QT_TRANSLATE_NOOP("QObject", "64 bit Signed Integer"), VALUE_NUMBER_SIGNED, 8},
    {QT_TRANSLATE_NOOP("QObject", "16 bit Float"), VALUE_NUMBER_FLOAT, 2},
    {QT_TRANSLATE_NOOP("QObject", "32 bit Float"), VALUE_NUMBER_FLOAT, 4},
    {QT_TRANSLATE_NOOP("QObject", "64 bit Float"), VALUE_NUMBER_FLOAT, 8},
    {QT_TRANSLATE_NOOP("QObject", "24 bit RGB"), VALUE_RGB, 3},
    {QT_TRANSLATE_NOOP("QObject", "32 bit CMYK"), VALUE_CMYK, 4},
    {QT_TRANSLATE_NOOP("QObject", "Binary"), VALUE_BINARY, 100},
};
// Derived from the array, so a new entry gets its row without further changes.
const int rowCount = sizeof valueTypes / sizeof valueTypes[0];

}  // namespace

QStringList DataPanel::typeNames()
{
    QStringList names;
    for (const ValueType &type : valueTypes)
        names << QCoreApplication::translate("QObject", type.name);
    return names;
}

DataPanel::DataPanel(HBYTEARRAY array, QWidget *parent) : QDialog(parent), ui_(new Ui::DataPanel)
{
    ui_->setupUi(this);
    QTableWidget *table = ui_->tableWidget;
    table->setRowCount(rowCount);
    const QStringList names = typeNames();
    for (int row = 0; row < rowCount; row++) {
        QTableWidgetItem *name = new QTableWidgetItem(names[row]);
        name->setFlags(name->flags() & ~Qt::ItemIsEditable);
        table->setItem(row, 0, name);
        // Columns 1 and 2 must hold StandardDataItem objects, because setPosition casts them
        // without a check. The table owns the items.
        table->setItem(row, 1, new StandardDataItem(valueTypes[row].kind, valueTypes[row].width, ENDIAN_TYPE_BIG, array));
        table->setItem(row, 2,
                       new StandardDataItem(valueTypes[row].kind, valueTypes[row].width, ENDIAN_TYPE_LITTLE, array));
    }
    table->resizeColumnsToContents();
    RC rc = ByteViewCreate(&view_, array);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        view_ = nullptr;
        // Without a view the check box stays unconnected, and setPosition only notes its
        // arguments.
        return;
    }
    connect(ui_->checkBoxSelectedData, &QCheckBox::toggled, this, &DataPanel::useOnlySelectedChecked);
}

DataPanel::~DataPanel()
{
    delete ui_;
    if (view_ && ByteViewDestroy(view_) != RC_SUCCESS)
        REPORT_DESTROY("view", "ByteViewDestroy");
}

void DataPanel::bringToFront()
{
    raise();
    activateWindow();
    show();
}

void DataPanel::setPosition(BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    // The length is stored as given, before any limit, so that a later toggle can work it out
    // again from the current data.
    position_ = position;
    length_ = length;
    if (!view_)
        return;
    BYTEARRAYLENGTH dataLength = 0;
    RC rc = ByteViewQueryLength(view_, &dataLength);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // A position past the end (the data shrank) shows nothing rather than
    // reading beyond it.
    const BYTEARRAYLENGTH available = position <= dataLength ? dataLength - position : 0;
    // With 10 bytes of data and position 8, 2 are available: a selection of 5 is cut to 2, one of
    // 1 stays 1, and without the check box the length is 2 whatever is selected.
    length = useOnlySelected_ ? std::min(length, available) : available;
    QTableWidget *table = ui_->tableWidget;
    for (int row = 0; row < rowCount; row++) {
        static_cast<StandardDataItem *>(table->item(row, 1))->updateValue(view_, position, length);
        static_cast<StandardDataItem *>(table->item(row, 2))->updateValue(view_, position, length);
    }
    table->viewport()->update();
}

void DataPanel::useOnlySelectedChecked(bool checked)
{
    useOnlySelected_ = checked;
    // The data length is queried again here, so the toggle also takes in a change of size since
    // the last call.
    setPosition(position_, length_);
}

void DataPanel::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    QTableWidget *table = ui_->tableWidget;
    // The first value column gets half of what the name column leaves: a table 500 wide with names
    // of 200 gives it 150.
    table->setColumnWidth(1, (table->width() - table->columnWidth(0)) / 2);
}
