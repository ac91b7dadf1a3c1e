/*
 * Shows the messages of a LogModel in a form loaded from the program's resources and passes the
 * user's actions on to the model. LogView finds the form's widgets by object name, joins their
 * signals to its slots, and turns the severity choice into a mask that the model keeps. The form
 * starts without a parent; showInWindow() moves it into an extra window made on first use, unless
 * other code has placed it elsewhere. The table's context menu goes another way: it writes the
 * position format to the preferences, not to the model.
 */
#include "LogView.h"

#include <stdexcept>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "ByteloupePreferences.h"
#include "LogModel.h"
#include "trace.h"
#include "ui_LogViewWindow.h"

static const char TRACE_MODULE[] = "src/LogModel/LogView";

// Resources of a static library are registered by hand.
static void RegisterResources()
{
    Q_INIT_RESOURCE(LogModel);
}

// Severity masks of the debug-message choice: fatal to verbose, plus debug,
// plus every message whatever its severity.
static const unsigned long long severityChoices[] = {31, 63, 0x4000003f};

LogViewWindow::LogViewWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::LogViewWindow)
{
    ui->setupUi(this);
}

LogViewWindow::~LogViewWindow()
{
    delete ui;
}

// Meant for one call per window: a widget can have one layout, so a second call could not install
// another. The layout gives the widget to the frame, which then deletes it with the window.
void LogViewWindow::setContent(QWidget *widget)
{
    auto *layout = new QVBoxLayout(ui->framePlaceholder);
    layout->addWidget(widget);
}

LogTableView::LogTableView(QWidget *parent) : QTableView(parent)
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &LogTableView::slotContextMenuReq);
}

void LogTableView::slotContextMenuReq(const QPoint &point)
{
    if (columnAt(point.x()) != 0) return;
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    // Any format other than hexadecimal gets its tick on "Decimal".
    const bool decimal = preferences->logPositionFormat() != LINE_NUMBER_FORMAT_HEXADECIMAL;
    QMenu menu(this);
    QAction *hex = menu.addAction(tr("Hex"));
    QAction *dec = menu.addAction(tr("Decimal"));
    QAction *current = decimal ? dec : hex;
    current->setCheckable(true);
    current->setChecked(true);
    connect(hex, &QAction::triggered, preferences,
            [preferences] { preferences->setLogPositionFormat(LINE_NUMBER_FORMAT_HEXADECIMAL); });
    connect(dec, &QAction::triggered, preferences,
            [preferences] { preferences->setLogPositionFormat(LINE_NUMBER_FORMAT_DECIMAL); });
    // exec() returns after the menu has closed and a chosen action has run, so the local menu
    // lives long enough and the repaint below comes after the change of format.
    menu.exec(viewport()->mapToGlobal(point));
    viewport()->update();
}

ByteloupeUiLoader::ByteloupeUiLoader() : QUiLoader(nullptr) {}

QWidget *ByteloupeUiLoader::createWidget(const QString &className, QWidget *parent, const QString &name)
{
    if (className == QLatin1String("LogTableView")) {
        auto *view = new LogTableView(parent);
        // LogView looks its widgets up by object name, so the name from the form has to be set
        // here, as the base class does for its own widgets.
        view->setObjectName(name);
        return view;
    }
    return QUiLoader::createWidget(className, parent, name);
}

QStringList ByteloupeUiLoader::availableWidgets() const
{
    return QUiLoader::availableWidgets() << QStringLiteral("LogTableView");
}

// The returned tree has no parent, so the caller owns it.
QWidget *LogView::loadForm(const QString &path)
{
    RegisterResources();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("Error opening resource file: " + file.errorString()).toStdString());
    ByteloupeUiLoader loader;
    QWidget *tree = loader.load(&file, nullptr);
    file.close();
    if (!tree) throw std::runtime_error("UI load failed!");
    return tree;
}

LogView::LogView(LogModel *model) : QObject(nullptr), model(model)
{
    // Receivers in other threads and signal spies need the position type by name.
    qRegisterMetaType<FILEPOS>("FILEPOS");
    form = loadForm(QStringLiteral(":/LogView.ui"));
    table = form->findChild<QTableView *>(QStringLiteral("tableViewMessages"));
    auto *empty = form->findChild<QPushButton *>(QStringLiteral("pushButtonEmpty"));
    auto *hideBox = form->findChild<QCheckBox *>(QStringLiteral("checkBoxHideIfSuccessful"));
    auto *severity = form->findChild<QComboBox *>(QStringLiteral("comboBoxSeverity"));
    if (!table || !empty || !hideBox || !severity) {
        // The destructor does not run when a constructor throws, so the form has to be deleted
        // here.
        delete form;
        throw std::runtime_error("UI load failed!");
    }
    table->setModel(model);
    // Set before the signal is connected, so this does not call the slot.
    hideBox->setChecked(hideWhenSuccessful);
    connect(model, &LogModel::selectMessage, this, &LogView::slotSelectMessage);
    connect(empty, &QPushButton::clicked, this, &LogView::slotEmpty);
    connect(hideBox, &QCheckBox::toggled, this, &LogView::slotSetHideIfSuccessful);
    connect(severity, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &LogView::slotSetSeverity);
    connect(table, &QAbstractItemView::doubleClicked, this, &LogView::slotDoubleClicked);
}

LogView::~LogView()
{
    // A form that no window took (its messages were never shown) is nobody
    // else's: it would outlive its window.
    if (form && !form->parent()) delete form;
}

void LogView::showInWindow()
{
    if (!window) window = new LogViewWindow(nullptr);
    if (!windowFilled) {
        window->setContent(form);
        windowFilled = true;
    }
    form->show();
    window->show();
}

void LogView::hideWindow()
{
    if (window) window->hide();
}

void LogView::resizeColumns()
{
    for (int column = 0; column < LogModel::ColumnMessage; column++) table->resizeColumnToContents(column);
}

unsigned long long LogView::severityMask() const
{
    return model->severityMask();
}

void LogView::slotEmpty()
{
    model->clear();
}

void LogView::slotSetHideIfSuccessful(bool hide)
{
    hideWhenSuccessful = hide;
}

// The index picks the mask by its place in severityChoices: 0 gives 31, 1 gives 63, 2 gives
// 0x4000003f. Any other index, such as the -1 of a combo box without a selection, is traced and
// treated as 1.
void LogView::slotSetSeverity(int index)
{
    if (index < 0 || index > 2) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid value for debug message display pop-up menu: '%d'", index);
        index = 1;
    }
    model->setSeverityMask(severityChoices[index]);
}

void LogView::slotDoubleClicked(const QModelIndex &index)
{
    if (!index.isValid()) return;
    const LogEntry entry = model->entry(index.row());
    // The signal carries a byte position: bit offset 20 becomes byte 2. A message without a
    // position sends 0.
    Q_EMIT sigItemDoubleClicked(entry.pos.kind == LOG_POS_BIT_OFFSET ? entry.pos.position / 8 : entry.pos.position);
}

void LogView::slotSelectMessage(int row)
{
    table->selectRow(row);
}
