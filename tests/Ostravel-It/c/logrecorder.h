// A log with one source whose destination records every message, for tests
// of modules that write to a log.
#ifndef BYTELOUPE_TESTS_LOGRECORDER_H
#define BYTELOUPE_TESTS_LOGRECORDER_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"

// One message as the destination received it. A missing module is stored as an empty string, so it
// looks the same as an empty tag.
struct LoggedMessage {
    std::string module;
    std::string text;
    LOG_SEVERITY severity;
    int code;
    bool hasPosition;
};

// Wires a log, a source and a destination together on construction and gathers whatever is sent
// through source in messages, where a test can inspect or clear it.
class LogRecorder {
public:
    LogRecorder()
    {
        // Static, so the table stays valid for as long as a destination refers to it. The open
        // slot is null, as messages arrive without opening anything.
        static const LOGDEST_FUNCTIONS table = {Create, nullptr, Write, nullptr, nullptr, nullptr, nullptr, nullptr};
        EXPECT_EQ(RC_SUCCESS, LogCreate(&log));
        // A new log has an empty mask and would drop ordinary messages.
        EXPECT_EQ(RC_SUCCESS, LogSetSeverityMask(log, LOG_SEVERITY_MASK_ALL));
        EXPECT_EQ(RC_SUCCESS, LogSrcCreate(&source));
        EXPECT_EQ(RC_SUCCESS, LogDestCreate(&destination, 0, &table, &messages));
        EXPECT_EQ(RC_SUCCESS, LogAttachSrc(log, source));
        EXPECT_EQ(RC_SUCCESS, LogAttachDest(log, destination));
    }
    ~LogRecorder()
    {
        EXPECT_EQ(RC_SUCCESS, LogSrcDestroy(source));
        EXPECT_EQ(RC_SUCCESS, LogDestDestroy(destination));
        EXPECT_EQ(RC_SUCCESS, LogDestroy(log));
    }
    // The destination holds the address of this object's messages, and a copy would also release
    // the same handles a second time.
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const LoggedMessage &m : messages) texts.push_back(m.text);
        return texts;
    }

    std::vector<LoggedMessage> messages;
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    HLOGDEST destination = nullptr;

private:
    static RC Create(void **handle, void *parameter)
    {
        *handle = parameter;
        return RC_SUCCESS;
    }
    static RC Write(void *handle, const LOG_POS *position, const char *module, const char *message,
                    LOG_SEVERITY severity, int code, bool)
    {
        // The handle is the vector that was passed as the create parameter. Null strings are
        // replaced because std::string cannot be built from a null pointer.
        static_cast<std::vector<LoggedMessage> *>(handle)->push_back(
            {module ? module : "", message ? message : "", severity, code, position != nullptr});
        return RC_SUCCESS;
    }
};

#endif
