// Shows the data panel, the histogram and the checksum panel over one file
// and writes a picture of each; used by scripts/panels_screenshot.sh under a
// virtual X server.
//   panels_screenshot FILE OUTPUT_FOLDER
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "DataPanel.h"
#include "HashValuePanel.h"
#include "HistogramPanel.h"
#include "bytearray.h"
#include "gio.h"
#include "giofile.h"

// Gives up after 20 seconds without telling the caller, so a picture is then taken of whatever the
// panel shows.
static void WaitFor(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    // Extra rounds after the condition holds, so that repaints and signals it left queued are
    // handled before the grab.
    for (int i = 0; i < 20; i++)
        QCoreApplication::processEvents();
}

int main(int argc, char **argv)
{
    QApplication::setOrganizationName("Korvanith");
    QApplication::setApplicationName("Byteloupe");
    QApplication app(argc, argv);
    // Exit codes: 2 for missing arguments, 1 when the file cannot be loaded, 3 when a picture
    // cannot be saved. A failed picture does not keep the later ones from being tried.
    if (argc < 3) return 2;
    const QString out = QString::fromLocal8Bit(argv[2]);

    HGIO gio = nullptr;
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    if (GioCreateFile(&gio) != RC_SUCCESS || GioOpenFile(gio, GIO_OPEN_READ, argv[1]) != RC_SUCCESS ||
        ByteStorageCreateFromFile(&storage, gio) != RC_SUCCESS || ByteArrayCreate(&array) != RC_SUCCESS ||
        ByteArrayAppend(array, storage) != RC_SUCCESS)
        return 1;
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(array, &length);

    int result = 0;
    {
        // The block ends the panels before the array they were given is destroyed below.
        DataPanel data(array);
        data.show();
        data.setPosition(16, 0);
        // True at once, so only the extra event rounds run.
        WaitFor([] { return true; });
        if (!data.grab().save(out + "/datapanel.png")) result = 3;

        HistogramPanel histogram(QStringLiteral("sample.bin"), nullptr);
        histogram.show();
        histogram.setByteArray(array);
        // Counting goes on while events are processed; an earlier grab could show an unfinished
        // histogram.
        WaitFor([&] { return !histogram.isCounting(); });
        if (!histogram.grab().save(out + "/histogram.png")) result = 3;

        HashValuePanel checksums(array);
        checksums.resize(760, 420);
        checksums.show();
        checksums.setRange(0, length);
        WaitFor([&] { return !checksums.isBusy(); });
        if (!checksums.grab().save(out + "/checksums.png")) result = 3;
    }
    ByteArrayDestroy(array);
    ByteStorageDestroy(storage);
    GioDestroy(gio);
    return result;
}
