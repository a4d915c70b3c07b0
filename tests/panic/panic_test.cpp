/*
 * Checks the report that _panic writes to stderr: a blank line, the kind and message, the line and
 * file, the RCS text, and a closing blank line, with the continuation lines indented to sit under
 * the message. The indent is the kind's length plus four, so "Panic" gives 9 blanks and "Assert
 * failure" gives 18. With a last argument of 0 the call returns, which lets reportOf read stderr
 * back. With 1 it exits with status 1, which the death tests check, together with PANIC_ASSERT and
 * PANIC_IMPOSSIBLE.
 */
#include "panic/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The macro test expects this exact text on its RCS line, so the macros take it from this name in
// the calling file.
const char rcsid[] = "$Id: panic_test $";

std::string reportOf(const char *kind, const char *message, int line, const char *file)
{
    testing::internal::CaptureStderr();
    // The last argument is 0, so the report is non-fatal and control comes back to fetch the
    // captured text.
    _panic(kind, message, "rcs-id", line, file, 0);
    return testing::internal::GetCapturedStderr();
}

TEST(Panic, NonFatalReportIsThreeLinesAndReturns) {
    struct Case { const char *kind; const char *expected; } const cases[] = {
        {"Assert failure",
         "\nAssert failure:   !(l != NULLLIST)\n"
         "                  In line 42 of list.cpp\n"
         "                  RCS: rcs-id\n\n"},
        {"Panic",                       // indentation follows the kind's width
         "\nPanic:   !(l != NULLLIST)\n"
         "         In line 42 of list.cpp\n"
         "         RCS: rcs-id\n\n"},
        {"",                            // empty kind: only the four fixed blanks
         "\n:   !(l != NULLLIST)\n"
         "    In line 42 of list.cpp\n"
         "    RCS: rcs-id\n\n"},
    };
    for (auto const &c : cases)
        EXPECT_EQ(reportOf(c.kind, "!(l != NULLLIST)", 42, "list.cpp"), c.expected)
            << "kind '" << c.kind << "'";
}

TEST(PanicDeath, FatalReportEndsWithStatusOne) {
    EXPECT_EXIT(_panic("Panic", "bad vector tag", "rcs-id", 7, "vector.cpp", 1),
                testing::ExitedWithCode(1),
                testing::Eq("\nPanic:   bad vector tag\n"
                            "         In line 7 of vector.cpp\n"
                            "         RCS: rcs-id\n\n"));
}

TEST(PanicDeath, MacrosReportConditionModuleLineAndBaseName) {
    int *p = nullptr;
    // The macro sits two lines below, and its report must name that line and the base name
    // panic_test.cpp.
    const int line = __LINE__ + 2;
    EXPECT_EXIT(
        PANIC_ASSERT(p != nullptr),
        testing::ExitedWithCode(1),
        testing::Eq("\nAssert failure:   !(p != nullptr)\n"
                    "                  In line " + std::to_string(line) + " of panic_test.cpp\n"
                    "                  RCS: $Id: panic_test $\n\n"));
    EXPECT_EXIT(PANIC_IMPOSSIBLE("bad vector tag"), testing::ExitedWithCode(1),
                testing::HasSubstr("\nPanic:   bad vector tag\n"));
}

TEST(Panic, AssertionThatHoldsReportsNothing) {
    int x = 1;
    testing::internal::CaptureStderr();
    PANIC_ASSERT(x == 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
