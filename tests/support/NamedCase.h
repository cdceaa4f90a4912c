#ifndef KIVO_TESTS_NAMEDCASE_H
#define KIVO_TESTS_NAMEDCASE_H

#include <cctype>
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
    template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        // A test name holds letters, digits and '_' only.
        std::string name(info.param.name);
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    }
};

#define kivoCaseName KivoCaseNamer()

#endif
