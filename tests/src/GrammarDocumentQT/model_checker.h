// QAbstractItemModelTester with its findings collected instead of printed,
// so that a gtest expectation can fail on them.
#ifndef TESTS_MODEL_CHECKER_H
#define TESTS_MODEL_CHECKER_H

#include <QAbstractItemModelTester>
#include <QStringList>
#include <string>

#include <gtest/gtest.h>

class ModelChecker
{
public:
    explicit ModelChecker(QAbstractItemModel *model)
    {
        findings().clear();
        previous_ = qInstallMessageHandler(&ModelChecker::collect);
        tester_ = new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    ~ModelChecker()
    {
        delete tester_;
        qInstallMessageHandler(previous_);
    }
    // The findings, one a line; empty when the model passed.
    std::string report() const { return findings().join("\n").toStdString(); }

private:
    static QStringList &findings()
    {
        static QStringList list;
        return list;
    }
    static void collect(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (message.contains("FAIL!")) findings() << message;
    }
    QAbstractItemModelTester *tester_;
    QtMessageHandler previous_;
};

// Reads every index of the model, as a view that expands everything does.
inline int VisitAll(QAbstractItemModel *model, const QModelIndex &parent = QModelIndex())
{
    int visited = 0;
    for (int row = 0; row < model->rowCount(parent); row++) {
        for (int column = 0; column < model->columnCount(parent); column++) {
            QModelIndex index = model->index(row, column, parent);
            model->data(index, Qt::DisplayRole);
            EXPECT_EQ(parent, model->parent(index)) << row << "," << column << " under " << parent.row() << " " << model->data(parent).toString().toStdString() << " / " << model->data(index).toString().toStdString();
            visited++;
        }
        visited += VisitAll(model, model->index(row, 0, parent));
    }
    return visited;
}

#endif
