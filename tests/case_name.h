// The name a parameterised suite gives each of its cases, from the case's
// own `name` (text written for a reader): gtest takes only letters, digits
// and '_' in a test name, so anything else becomes '_'. It goes as the
// fourth argument of INSTANTIATE_TEST_SUITE_P, so ctest and a failure say
// which case ran instead of its index.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    }
};
