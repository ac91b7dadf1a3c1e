// Shows a file in a hex view with its header and progress scroll bar, a
// selection over a few lines, and writes a picture of the window; used by
// scripts/hexview_screenshot.sh under a virtual X server.
//   hexview_screenshot FILE OUTPUT.png [FIRST LAST]
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "ByteloupePreferences.h"
#include "HexViewHeader.h"
#include "KorHexEditor.h"
#include "ProgressScrollBar.h"
#include "bytearray.h"
#include "gio.h"
#include "giofile.h"
#include "lineproducersimple.h"
#include "strutil.h"

// Builds the chain from file to storage, byte array and line producer, puts a header, editor and
// scroll bar into a window on top of it, and lets a timer take the picture while the event loop
// runs. The exit code is 2 for too few arguments, 1 when the set-up or saving the picture fails,
// and 0 otherwise. The handles must outlive the window, so the widgets live in an inner block that
// ends before they are destroyed.
int main(int argc, char **argv)
{
    // Qt derives default settings locations from these two names, so they are set before the
    // preferences are first used.
    QApplication::setOrganizationName("Korvanith");
    QApplication::setApplicationName("Byteloupe");
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    // The range counts only when both ends are given; a lone FIRST is ignored. At 16 bytes per
    // line the default 40 to 150 runs from the third line to the tenth.
    const BYTEARRAYPOS first = argc > 4 ? QString(argv[3]).toULongLong() : 40;
    const BYTEARRAYPOS last = argc > 4 ? QString(argv[4]).toULongLong() : 150;

    HGIO gio = nullptr;
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    HLINEPRODUCER producer = nullptr;
    HSTRINGFACTORY factory = nullptr;
    if (StringFactoryCreate(&factory, nullptr, 0) != RC_SUCCESS || GioCreateFile(&gio) != RC_SUCCESS || GioOpenFile(gio, GIO_OPEN_READ, argv[1]) != RC_SUCCESS ||
        ByteStorageCreateFromFile(&storage, gio) != RC_SUCCESS || ByteArrayCreate(&array) != RC_SUCCESS ||
        ByteArrayAppend(array, storage) != RC_SUCCESS ||
        LineProducerSimpleCreate(&producer, array, factory) != RC_SUCCESS)
        return 1;

    int result = 0;
    {
        QWidget window;
        window.setWindowTitle("Byteloupe");
        QVBoxLayout *column = new QVBoxLayout;
        QHBoxLayout *row = new QHBoxLayout;
        HexViewHeader *header = new HexViewHeader;
        KorHexEditor *editor = new KorHexEditor;
        ProgressScrollBar *scrollBar = new ProgressScrollBar;
        column->setSpacing(0);
        column->addWidget(header);
        column->addWidget(editor);
        row->addLayout(column);
        row->addWidget(scrollBar);
        window.setLayout(row);
        header->setHexEditorCore(editor->hexEditorCoreQT());
        header->setHeaderFont(ByteloupePreferences::instance()->hexEditorFont());
        editor->setVerticalScrollBar(scrollBar);
        editor->setByteArray(array);
        editor->hexEditorCoreQT()->setLineProducer(producer);
        ByteloupePreferences::instance()->setBytesPerLine(16);
        window.resize(1000, 640);
        window.show();
        editor->setFocus();
        editor->selectionManager()->selectPosition(first);
        editor->selectionManager()->extendMainSelectionTo(last);
        scrollBar->setProgress(0.35);
        const QString output = argv[2];
        // The delay lets the window appear and paint first. Capturing by reference works because
        // exec() returns before these locals go.
        QTimer::singleShot(700, [&]() {
            if (!window.grab().save(output)) result = 1;
            if (!qEnvironmentVariableIsSet("HEXVIEW_KEEP_OPEN")) app.quit();
        });
        app.exec();
        // Detaches the editor from the array while both still exist.
        editor->setByteArray(nullptr);
    }
    LineProducerDestroy(producer);
    ByteArrayDestroy(array);
    ByteStorageDestroy(storage);
    GioDestroy(gio);
    StringFactoryDestroy(factory);
    return result;
}
