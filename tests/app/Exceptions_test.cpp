/*
 * Throws a NilObjectException and catches it as a RuntimeException, which must still give the
 * thrown class's name, the message and a stack that is not empty.
 */
#include "base/Exceptions.h"

#include <gtest/gtest.h>

namespace {
[[gnu::noinline]] void throwFromHere() { throw NilObjectException(QStringLiteral("no camera")); }
}

TEST(Exceptions, CarryClassNameMessageAndStackOfTheThrow)
{
    try {
        throwFromHere();
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.ClassName(), QStringLiteral("NilObjectException"));
        EXPECT_EQ(e.Message(), QStringLiteral("no camera"));
        EXPECT_FALSE(e.Stack().isEmpty());
    }
}
