// Undo steps of a file window's byte edits. One edit of the byte array
// becomes a macro command holding one child per deletion (undone by
// inserting the saved bytes again) and per insertion (undone by cutting the
// range out). The saved bytes are byte arrays made from ranges, so they share
// the file's storages: undoing a cut of any size copies no file data.
#ifndef REFERENCEDOCUMENTQT_UNDOCOMMANDS_H
#define REFERENCEDOCUMENTQT_UNDOCOMMANDS_H

#include <functional>

#include <QUndoCommand>

#include "bytearray.h"

class ReferenceDocument;

class ByteloupeUndoOperation : public QUndoCommand
{
public:
    ByteloupeUndoOperation(ReferenceDocument *document, QUndoCommand *parent);
    ~ByteloupeUndoOperation() override;

    void undo() override;
    void redo() override;

protected:
    ReferenceDocument *document;  // not owned
    std::function<void()> undoAction;
    std::function<void()> redoAction;

private:
    void replay(const std::function<void()> &action);
    bool firstRedoPending = true;
};

// Undoes a deletion: the deleted bytes are kept and inserted again.
class InsertUndoOperation : public ByteloupeUndoOperation
{
public:
    // False when the bytes could not be kept (traced); the command then does nothing.
    InsertUndoOperation(ReferenceDocument *document, QUndoCommand *parent, HBYTEARRAY array,
                        const BYTEARRAYRANGE &range);
    ~InsertUndoOperation() override;
    bool isValid() const { return byteArray != nullptr; }

private:
    void insertSaved();
    void deleteSaved();

    HBYTEARRAY savedBytes = nullptr;
    HBYTEARRAY byteArray = nullptr;
    BYTEARRAYPOS position;
};

// Undoes an insertion: the inserted range is cut out and kept for the redo.
class DeleteUndoOperation : public ByteloupeUndoOperation
{
public:
    DeleteUndoOperation(ReferenceDocument *document, QUndoCommand *parent, HBYTEARRAY array,
                        const BYTEARRAYRANGE &range);
    ~DeleteUndoOperation() override;
    bool isValid() const { return byteArray != nullptr; }

private:
    void cutRange();
    void insertSaved();

    HBYTEARRAY byteArray = nullptr;
    BYTEARRAYPOS position;
    BYTEARRAYLENGTH length;
    HBYTEARRAY savedBytes = nullptr;
};

#endif
