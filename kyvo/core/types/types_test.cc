#include "kyvo/core/types/types.h"

#include <gtest/gtest.h>

namespace kyvo::core::types {
namespace {

TEST(TypesTest, Registry) {
  EXPECT_EQ(GetSize(6), 32);
  EXPECT_EQ(GetSize(10), 12);
  EXPECT_EQ(GetSize(0), 0);
  EXPECT_EQ(GetSize(11), 0);
  EXPECT_EQ(GetSize(134), 0);  // type 6 with the dropped bit
  for (int c = 0; c < 256; ++c) EXPECT_EQ(IsDynamic(static_cast<FieldType>(c)), c == 10) << c;
  EXPECT_EQ(TypeByName("int16"), FieldType{2});
  EXPECT_EQ(TypeByName("256byte"), FieldType{9});
  EXPECT_EQ(TypeByName("int"), std::nullopt);
}

TEST(TypesTest, CalcRowSize) {
  EXPECT_EQ(CalcRowSize({{4, "a"}, {6, "b"}, {4, "c"}}), 48);
  EXPECT_EQ(CalcRowSize({{10, "a"}, {1, "b"}}), 13);
  EXPECT_EQ(CalcRowSize({}), 0);
  EXPECT_EQ(CalcRowSize({{99, "x"}}), 0);
}

}  // namespace
}  // namespace kyvo::core::types
