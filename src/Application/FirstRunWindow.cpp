/*
 * Offers the first choices as dialog buttons on a main window and turns the outcome into a signal
 * number. The window's own buttons go through dialogButtonClickedSlot, which maps a property on
 * the button to a public Button value. Cancel goes through reject, which hides a visible window
 * and leaves the report to hideEvent. A choice does not hide the window here, so a receiver that
 * hides it in response also gets Cancelled after the choice.
 */
#include "FirstRunWindow.h"

#include <QHideEvent>
#include <QPixmap>
#include <QPushButton>

#include "ui_FirstRunWindow.h"

namespace {

// The "ActionRole" property of the window's own buttons.
const char actionRoleProperty[] = "ActionRole";
// The values start at 1 because a button without the property reads as 0 through toInt, which
// falls to the default branch and emits nothing. They are not the numbers sent out: RoleNewGrammar
// is 1 here, but NewGrammar goes out as 0.
enum ActionRole { RoleNewGrammar = 1, RoleNewDiff = 2, RoleOpenFile = 3 };

}  // namespace

FirstRunWindow::FirstRunWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::FirstRunWindow)
{
    Q_INIT_RESOURCE(StartWindows);
    ui->setupUi(this);
    // Keeps Qt from counting this window when it decides whether the last window has closed and
    // the application should quit.
    setAttribute(Qt::WA_QuitOnClose, false);
    // Closing only hides the window; the object stays valid and can be shown again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);

    QPushButton *newGrammar = new QPushButton(tr("New &Grammar"));
    QPushButton *newDiff = new QPushButton(tr("New &Diff"));
    QPushButton *openFile = new QPushButton(tr("Open &File"));
    newGrammar->setProperty(actionRoleProperty, RoleNewGrammar);
    newDiff->setProperty(actionRoleProperty, RoleNewDiff);
    openFile->setProperty(actionRoleProperty, RoleOpenFile);
    // The box takes ownership of the added buttons. A button with ActionRole raises clicked but
    // neither accepted nor rejected, so these reach dialogButtonClickedSlot and never reject.
    ui->buttonBox->addButton(newGrammar, QDialogButtonBox::ActionRole);
    ui->buttonBox->addButton(QDialogButtonBox::Cancel);
    ui->buttonBox->addButton(openFile, QDialogButtonBox::ActionRole);
    ui->buttonBox->addButton(newDiff, QDialogButtonBox::ActionRole);
    connect(ui->buttonBox, &QDialogButtonBox::clicked, this, &FirstRunWindow::dialogButtonClickedSlot);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &FirstRunWindow::reject);

    ui->labelLogo->setPixmap(QPixmap(QStringLiteral(":/Images/Byteloupe_512x512.png"))
                                 .scaled(130, 130, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    ui->labelWelcome1->setTextFormat(Qt::RichText);
    ui->labelWelcome1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                               Qt::LinksAccessibleByKeyboard);
    ui->labelWelcome1->setOpenExternalLinks(true);
    ui->labelWelcome1->setText(
        tr("<h2>Welcome to Byteloupe!</h2>"
           "<p>Byteloupe shows any file byte by byte and parses it with grammars: descriptions of binary "
           "formats that you can open, download or write yourself.</p>"
           "<p>Open a file to begin, or start a new grammar or a comparison of two files.</p>"
           "<p>We would like to hear what you think. Please send your feedback to "
           "<a href=\"mailto:feedback@byteloupe.example\">feedback@byteloupe.example</a>.</p>"
           "<p>Thank you for using Byteloupe.</p>"));
}

FirstRunWindow::~FirstRunWindow()
{
    delete ui;
}

void FirstRunWindow::dialogButtonClickedSlot(QAbstractButton *button)
{
    // The box's own Cancel reaches reject() through rejected().
    if (ui->buttonBox->standardButton(button) != QDialogButtonBox::NoButton) return;
    switch (button->property(actionRoleProperty).toInt()) {
    case RoleNewGrammar: Q_EMIT sigButtonClicked(NewGrammar); break;
    case RoleNewDiff: Q_EMIT sigButtonClicked(NewDiff); break;
    case RoleOpenFile: Q_EMIT sigButtonClicked(OpenFile); break;
    default: break;
    }
}

void FirstRunWindow::reject()
{
    // Hiding reports Cancelled; a window already hidden reports it here.
    if (isVisible())
        hide();
    else
        Q_EMIT sigButtonClicked(Cancelled);
}

void FirstRunWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    // The window system hides a window on its own too (another virtual
    // desktop, minimising): that is no choice of the user's.
    if (!event->spontaneous()) Q_EMIT sigButtonClicked(Cancelled);
}
