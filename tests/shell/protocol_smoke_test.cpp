/*
 * Checks a run on empty input for its exact output bytes, newline included.
 */
#include <gtest/gtest.h>

#include "harness/worker_process.h"

TEST(ProtocolSmoke, EmptyInputWritesOnlyTheReadyLine) {
    const worker_run run = run_worker("");
    EXPECT_EQ(run.out, std::string(ready_line) + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
}
