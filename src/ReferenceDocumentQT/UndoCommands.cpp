/*
 * Replays the two halves of a byte edit for Qt's undo stack. The base class runs the undoAction or
 * redoAction that a derived constructor installed, refreshes the hex view afterwards and ignores
 * the first redo. InsertUndoOperation saves its bytes at construction, DeleteUndoOperation when it
 * is undone. Positions refer to the byte array as it was at that step, so the commands rely on the
 * stack's strict order.
 */
#include "UndoCommands.h"

#include "rc.h"
#include "referencedocument.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/UndoCommands";

ByteloupeUndoOperation::ByteloupeUndoOperation(ReferenceDocument *owner, QUndoCommand *parent)
    : QUndoCommand(parent), document(owner)
{
}

ByteloupeUndoOperation::~ByteloupeUndoOperation() = default;

void ByteloupeUndoOperation::replay(const std::function<void()> &action)
{
    // The document is told that a replay runs from before the action until the view has been
    // updated, so what either of them sets off can be told from a user's edit.
    document->setReplaying(true);
    // The action is empty when a constructor gave up early; the replay then only refreshes the
    // view.
    if (action) action();
    document->updateHexView();
    document->setReplaying(false);
}

void ByteloupeUndoOperation::undo()
{
    replay(undoAction);
}

// The stack calls redo when the command is pushed; the change has happened by then.
void ByteloupeUndoOperation::redo()
{
    if (firstRedoPending) {
        firstRedoPending = false;
        return;
    }
    replay(redoAction);
}

// ---------------------------------------------------------------- InsertUndoOperation

InsertUndoOperation::InsertUndoOperation(ReferenceDocument *owner, QUndoCommand *parent, HBYTEARRAY array,
                                         const BYTEARRAYRANGE &range)
    : ByteloupeUndoOperation(owner, parent), position(range.position)
{
    // The text names what undo will do, not the edit that was made: range {5, 1} gives "insert
    // byte at position 5".
    setText(range.length == 1 ? QObject::tr("insert byte at position %1").arg(range.position)
                              : QObject::tr("insert %1 bytes at position %2").arg(range.length).arg(range.position));
    // The bytes are taken from the array here, so the command must be built while the range is
    // still in it, before the deletion happens.
    RC rc = ByteArrayCreateFromRange(&savedBytes, &range, array);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        savedBytes = nullptr;
        return;
    }
    rc = ByteArrayCreateReference(&byteArray, array);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        byteArray = nullptr;
        return;
    }
    // The actions are installed last: after a failure above, both stay empty and the command
    // changes nothing.
    undoAction = [this] { insertSaved(); };
    redoAction = [this] { deleteSaved(); };
}

InsertUndoOperation::~InsertUndoOperation()
{
    if (savedBytes && ByteArrayDestroy(savedBytes) != RC_SUCCESS) REPORT_DESTROY("saved bytes", "ByteArrayDestroy");
    if (byteArray && ByteArrayDestroy(byteArray) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
}

void InsertUndoOperation::insertSaved()
{
    RC rc = ByteArrayInsertByteArray(byteArray, position, savedBytes);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void InsertUndoOperation::deleteSaved()
{
    BYTEARRAYRANGE range = {position, 0};
    // The length is asked of the saved bytes, so a redo cuts exactly as many bytes as the undo put
    // in.
    RC rc = ByteArrayQueryLength(savedBytes, &range.length);
    if (rc == RC_SUCCESS) rc = ByteArrayDeleteRange(byteArray, &range);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// ---------------------------------------------------------------- DeleteUndoOperation

DeleteUndoOperation::DeleteUndoOperation(ReferenceDocument *owner, QUndoCommand *parent, HBYTEARRAY array,
                                         const BYTEARRAYRANGE &range)
    : ByteloupeUndoOperation(owner, parent), position(range.position), length(range.length)
{
    setText(range.length == 1 ? QObject::tr("delete byte at position %1").arg(range.position)
                              : QObject::tr("delete %1 bytes at position %2").arg(range.length).arg(range.position));
    // No bytes are kept yet: they are in the array until the first undo cuts them out.
    RC rc = ByteArrayCreateReference(&byteArray, array);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        byteArray = nullptr;
        return;
    }
    undoAction = [this] { cutRange(); };
    redoAction = [this] { insertSaved(); };
}

DeleteUndoOperation::~DeleteUndoOperation()
{
    if (savedBytes && ByteArrayDestroy(savedBytes) != RC_SUCCESS) REPORT_DESTROY("saved bytes", "ByteArrayDestroy");
    if (byteArray && ByteArrayDestroy(byteArray) != RC_SUCCESS) REPORT_DESTROY("byte array", "ByteArrayDestroy");
}

void DeleteUndoOperation::cutRange()
{
    const BYTEARRAYRANGE range = {position, length};
    // Each undo takes the bytes afresh, so what an earlier undo kept must be released first. With
    // position 10 and length 4, bytes 10 to 13 are saved and then deleted, and a redo inserts them
    // at 10 again.
    if (savedBytes && ByteArrayDestroy(savedBytes) != RC_SUCCESS) REPORT_DESTROY("saved bytes", "ByteArrayDestroy");
    savedBytes = nullptr;
    RC rc = ByteArrayCreateFromRange(&savedBytes, &range, byteArray);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        savedBytes = nullptr;
        return;  // without the bytes kept a redo could not put them back
    }
    rc = ByteArrayDeleteRange(byteArray, &range);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void DeleteUndoOperation::insertSaved()
{
    // Nothing was cut if saving failed, so there is nothing to put back.
    if (!savedBytes) return;
    RC rc = ByteArrayInsertByteArray(byteArray, position, savedBytes);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}
