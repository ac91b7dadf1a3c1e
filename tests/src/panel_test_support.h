// Shared by the tests of the tool windows: byte arrays made from bytes and
// waiting for work that reaches the GUI thread through queued signals.
#ifndef TESTS_PANEL_TEST_SUPPORT_H
#define TESTS_PANEL_TEST_SUPPORT_H

#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include "bytearray.h"

// Byte i is i mod 251.
inline std::vector<uint8> PatternBytes(size_t length)
{
    std::vector<uint8> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = (uint8)(i % 251);
    return bytes;
}

// An array holding the bytes in pieces of the given lengths (the rest in
// one more piece), so that ranges can span storages.
inline HBYTEARRAY MakeByteArray(const std::vector<uint8> &bytes, std::vector<size_t> pieces = {})
{
    HBYTEARRAY array = nullptr;
    if (ByteArrayCreate(&array) != RC_SUCCESS)
        return nullptr;
    size_t done = 0;
    pieces.push_back(bytes.size());
    for (size_t piece : pieces) {
        piece = std::min(piece, bytes.size() - done);
        if (piece == 0)
            continue;
        HBYTESTORAGE storage = nullptr;
        if (ByteStorageCreateFromMemory(&storage, bytes.data() + done, piece, false) != RC_SUCCESS ||
            ByteArrayAppend(array, storage) != RC_SUCCESS) {
            ByteArrayDestroy(array);
            return nullptr;
        }
        ByteStorageDestroy(storage);
        done += piece;
    }
    return array;
}

// Counts the emissions of a signal that a worker thread emits, on the GUI
// thread. A QSignalSpy records on the emitting thread, into a list that the
// GUI thread reads meanwhile; here each emission queues the count's step.
class EmissionCounter
{
public:
    template <typename Sender, typename Signal>
    EmissionCounter(Sender *sender, Signal signal)
    {
        QObject::connect(sender, signal, &receiver_, [this] { count_++; }, Qt::QueuedConnection);
    }

    int count() const { return count_; }

private:
    int count_ = 0;
    // Goes first: its end drops the connection and the steps still queued.
    QObject receiver_;
};

// Runs the event loop until done() holds or the time is up; the result of done().
// The default bound only ends a hang: a checksum of 64 MiB under the
// sanitizers on a busy machine takes minutes.
inline bool WaitUntil(const std::function<bool()> &done, int milliseconds = 600000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

#endif
