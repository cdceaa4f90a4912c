#ifndef KIVO_TESTS_NAMEDCASE_H
#define KIVO_TESTS_NAMEDCASE_H

#include <ostream>
#include <string>

#include <gtest/gtest.h>

/// Lets a table row print as its name (in test listings and failures) and
/// name its parameterised test: INSTANTIATE_TEST_SUITE_P(..., kivoCaseName).
#define KIVO_NAMED_CASE(Case)                                                                                          \
    inline void PrintTo(const Case& c, std::ostream* os)                                                               \
    {                                                                                                                  \
        *os << c.name;                                                                                                 \
    }

struct KivoCaseNamer
{
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return std::string(info.param.name);
    }
};

#define kivoCaseName KivoCaseNamer()

#endif
