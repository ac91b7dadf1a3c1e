// Makes every file write of this process beyond a few bytes fail as on a
// full disk, for tests of what a failed save leaves behind. Writes past the
// limit fail with EFBIG once SIGXFSZ is ignored.
#ifndef BYTELOUPE_TESTS_FULLDISK_H
#define BYTELOUPE_TESTS_FULLDISK_H

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

class FullDisk {
public:
    explicit FullDisk(rlim_t bytes = 16)
    {
        EXPECT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved_));
        previous_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    }
    ~FullDisk()
    {
        EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved_));
        signal(SIGXFSZ, previous_);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

private:
    struct rlimit saved_;
    void (*previous_)(int);
};

#endif
