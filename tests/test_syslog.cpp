// The supervisor's rate limiter: every "at most once a minute" line goes
// through it.
#include <gtest/gtest.h>

#include "supervisor/syslog.h"

TEST(Limiter, FirstLineAtOnceTheRestAsACountOnceAMinute)
{
    VEXOlimiter l{};
    EXPECT_TRUE(VEXOlimiterAtOnce(&l, 1000));
    EXPECT_EQ(VEXOlimiterDue(&l, 1001), 0) << "nothing held";
    EXPECT_FALSE(VEXOlimiterAtOnce(&l, 1010));
    EXPECT_FALSE(VEXOlimiterAtOnce(&l, 1070)) << "a count is held: this one joins it";
    EXPECT_EQ(VEXOlimiterDue(&l, 1059), 0) << "within the minute";
    EXPECT_EQ(VEXOlimiterDue(&l, 1070), 2);
    EXPECT_EQ(VEXOlimiterDue(&l, 1200), 0) << "said, and nothing since";
    EXPECT_FALSE(VEXOlimiterAtOnce(&l, 1129)) << "59 s after the count's line";
    EXPECT_EQ(VEXOlimiterDue(&l, 1130), 1);
    EXPECT_TRUE(VEXOlimiterAtOnce(&l, 1190));
    EXPECT_EQ(l.said, 1190);
    EXPECT_EQ(l.held, 0);

    // A line said at once or never holds nothing back.
    VEXOlimiter once{};
    EXPECT_TRUE(VEXOlimiterAllow(&once, 5000));
    EXPECT_FALSE(VEXOlimiterAllow(&once, 5059));
    EXPECT_TRUE(VEXOlimiterAllow(&once, 5060));
    EXPECT_EQ(once.held, 0);
    EXPECT_EQ(VEXOlimiterDue(&once, 9999), 0);
}
