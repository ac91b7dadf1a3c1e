/*
 * Checks that a ScriptedAsker is what Asker::current() returns for as long as it lives, hands out
 * its queued answers, and records what was asked.
 */
#include <gtest/gtest.h>

#include "scripted_asker.h"

TEST(Asker, InstalledAskerAnswersAndRecordsUntilItGoes)
{
    {
        ScriptedAsker asker;
        asker.buttons = {QMessageBox::Yes};
        asker.files = {"/tmp/a.bin"};
        EXPECT_EQ(&Asker::current(), &asker);
        EXPECT_EQ(Asker::question(nullptr, "Save", "Save changes?"), QMessageBox::Yes);
        EXPECT_EQ(Asker::question(nullptr, "Save", "Again?"), QMessageBox::Cancel); // nothing queued
        Asker::warning(nullptr, "Oops", "Could not write");
        EXPECT_EQ(Asker::current().openFileName(nullptr, "Open", "", ""), "/tmp/a.bin");
        EXPECT_EQ(Asker::current().saveFileName(nullptr, "Save", "", ""), "");
        // Two questions and one warning make three entries; the file dialogs are counted apart, in
        // fileDialogs.
        ASSERT_EQ(asker.asked.size(), 3u);
        EXPECT_EQ(asker.asked[2].kind, Asker::Warning);
        EXPECT_EQ(asker.asked[2].text, "Could not write");
        EXPECT_EQ(asker.fileDialogs, 2);
    }
    EXPECT_EQ(dynamic_cast<ScriptedAsker *>(&Asker::current()), nullptr);
}
