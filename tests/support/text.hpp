#pragma once

// Comparing texts that may be long, a console of a whole run or a trace, so that a mismatch costs
// no more than reading both: GoogleTest's own line diff of two strings grows with the product of
// their line counts.

#include <gtest/gtest.h>

#include <string>

// Success when `actual` and `expected` are the same bytes; otherwise a failure message with the
// first line that differs (its number and both versions, shortened) and both line counts.
testing::AssertionResult same_text(const std::string &actual, const std::string &expected);
