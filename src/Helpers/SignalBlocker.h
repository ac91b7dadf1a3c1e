// Blocks an object's signals for the life of the guard and then restores
// the state before it, so that nested guards on one object restore correctly.
#ifndef HELPERS_SIGNALBLOCKER_H
#define HELPERS_SIGNALBLOCKER_H

#include <QObject>

class SignalBlocker
{
public:
    explicit SignalBlocker(QObject *object) : object_(object), wasBlocked_(object->blockSignals(true)) {}
    ~SignalBlocker() { object_->blockSignals(wasBlocked_); }
    SignalBlocker(const SignalBlocker &) = delete;
    SignalBlocker &operator=(const SignalBlocker &) = delete;

private:
    QObject *object_;
    bool wasBlocked_;
};

#endif
