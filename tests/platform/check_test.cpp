// The assertion stays on whatever the build type says.
#define NDEBUG 1
#include "platform/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CheckDeath, FailedAssertionPrintsBaseNameLineAndTextThenAborts) {
    FILE *fp = nullptr;
    // Plus one because PK_ASSERT sits on the next line, and the report names that line with the
    // file's base name, not its path.
    const int line = __LINE__ + 1;
    EXPECT_DEATH(PK_ASSERT(fp != (FILE *) NULL),
                 testing::Eq("check_test.cpp:" + std::to_string(line) +
                             ": failed assertion `fp != (FILE *) NULL'\n"));
    // A failed check prints first, then aborts, so the process dies by SIGABRT rather than
    // exiting, and the text quotes the condition as written.
    EXPECT_EXIT(PK_ASSERT(0), testing::KilledBySignal(SIGABRT),
                testing::EndsWith(": failed assertion `0'\n"));
}

TEST(Check, HoldingAssertionIsSilent) {
    testing::internal::CaptureStderr();
    PK_ASSERT(1 + 1 == 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
