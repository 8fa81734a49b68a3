#pragma once
// Names for the cases of a value-parametrised table whose rows carry a `name`:
//
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::ValuesIn(rows), halvec::testing::CaseName());
//
// so that a case is Cases/Suite.Test/<name> from one build to the next, instead
// of an index or the bytes of the row. GoogleTest takes only letters, digits
// and underscores in a name: every other character becomes an underscore.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvec::testing {

struct CaseName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    std::string out(std::string_view(info.param.name));
    for (char& ch : out) {
      const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      if (!keep) ch = '_';
    }
    return out;
  }
};

}  // namespace halvec::testing
