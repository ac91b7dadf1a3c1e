// Shows the find dialog after a text search over a sample of text and binary
// bytes and saves the window's picture: finddialog_screenshot OUTPUT.png
// With FINDDIALOG_KEEP_OPEN set the window stays open for a screen grab.
#include <stdio.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableView>
#include <QTest>

#include "FindDialog.h"
#include "bytearray.h"
#include "strutil.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: finddialog_screenshot OUTPUT.png\n");
        return 2;
    }
    QByteArray sample;
    for (int i = 0; i < 40; i++) {
        sample += QByteArray("record ") + QByteArray::number(i) + ": the quick brown fox jumps over the lazy dog; ";
        for (int k = 0; k < 24; k++) sample += (char)((i * 37 + k * 11) & 0xFF);
    }
    HBYTEARRAY array = nullptr;
    ByteArrayCreate(&array);
    ByteArrayInsertBytes(array, 0, (const uint8 *)sample.constData(), (BYTEARRAYLENGTH)sample.size());

    FindDialog dialog;
    dialog.setByteArray(array);
    dialog.setEncoding(QString::fromLatin1(STRING_ENCODING_LATIN1));
    dialog.bringToFront();
    QLineEdit *value = dialog.findChild<QLineEdit *>(QStringLiteral("lineEditTextValue"));
    QTest::keyClicks(value, QStringLiteral("fox"));
    QElapsedTimer timer;
    timer.start();
    while (dialog.worker()->isRunning() && timer.elapsed() < 5000) QTest::qWait(20);
    QTest::qWait(200);
    QTableView *table = dialog.findChild<QTableView *>(QStringLiteral("tableViewSearchResults"));
    table->selectRow(2);
    table->resizeColumnToContents(0);
    table->resizeColumnToContents(1);
    QTest::qWait(100);
    const bool saved = dialog.grab().save(QString::fromLocal8Bit(argv[1]));
    if (getenv("FINDDIALOG_KEEP_OPEN")) app.exec();
    ByteArrayDestroy(array);
    return saved ? 0 : 1;
}
