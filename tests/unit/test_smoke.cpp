/*
 * Checks the zero offset that Pd's casts to x_obj need.
 */
#include <gtest/gtest.h>
#include "xq_soundfile.h"

TEST(Library, RecordsStartWithThePdObjectHeader)
{
    EXPECT_EQ(offsetof(t_xq_sfstream, x_obj), 0u);
    EXPECT_EQ(offsetof(t_xq_time_anchor, x_obj), 0u);
}
