// The test driver: every folder of the user's that the program writes lies in
// the home of this test process, whatever the desktop set (ctest sets them
// elsewhere on purpose).
#include <stdlib.h>

#include <QStandardPaths>

#include <gtest/gtest.h>

#include "qt_test_support.h"

TEST(TestDriver, EveryUserFolderIsTheTestsOwn)
{
    for (const char *variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                 "XDG_RUNTIME_DIR"}) {
        SCOPED_TRACE(variable);
        const char *value = getenv(variable);
        ASSERT_NE(nullptr, value);
        EXPECT_TRUE(QString::fromLocal8Bit(value).startsWith(TestHome() + "/")) << value;
    }
    const QStandardPaths::StandardLocation locations[] = {
        QStandardPaths::AppDataLocation,     QStandardPaths::AppLocalDataLocation, QStandardPaths::DataLocation,
        QStandardPaths::GenericDataLocation, QStandardPaths::AppConfigLocation,    QStandardPaths::ConfigLocation,
        QStandardPaths::CacheLocation,       QStandardPaths::GenericCacheLocation, QStandardPaths::RuntimeLocation};
    for (QStandardPaths::StandardLocation location : locations) {
        const QString path = QStandardPaths::writableLocation(location);
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(path.startsWith(TestHome() + "/"));
    }
}
