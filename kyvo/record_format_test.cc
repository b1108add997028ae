/*
 * Checks the printed form of records and the shortest float form. One record has an embedded base,
 * and a second record holds every kind the printer handles, including a null pointer, a nested
 * struct and empty text. A table of FormatFloat cases covers the boundaries between exponent and
 * plain form, signed zero, NaN, the infinities, and 32- versus 64-bit digits.
 */
#include "kyvo/record_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kyvo/testing/person_records.h"

namespace kyvo {
namespace {

using testing::PersonV1;

struct Inner {
  std::int8_t Small = 0;
};
KYVO_RECORD(Inner, KYVO_FIELD(Small));

struct Mixed : TimeSeriesModel {
  bool On = false;
  std::uint8_t Level = 0;
  float Ratio = 0;
  double Weight = 0;
  Bytes Raw;
  std::vector<std::string> Tags;
  Inner In;
  Inner* Next = nullptr;
  std::string Note;
};
// TimeSeriesModel is embedded first, so it prints first as "TimeSeriesModel:{TS:9}".
KYVO_RECORD(Mixed, KYVO_EMBED(TimeSeriesModel), KYVO_FIELD(On), KYVO_FIELD(Level),
            KYVO_FIELD(Ratio), KYVO_FIELD(Weight), KYVO_FIELD(Raw), KYVO_FIELD(Tags),
            KYVO_FIELD(In), KYVO_FIELD(Next), KYVO_FIELD(Note));

TEST(RecordFormatTest, PrintsLikeGoPlusV) {
  PersonV1 p;
  p.ID = 1;
  p.Name = "Alice";
  p.Age = 25;
  EXPECT_EQ(FormatRecord(p), "{BaseModel:{ID:1} Name:Alice Age:25}");
  // A default record prints its empty Name as nothing after the colon.
  EXPECT_EQ(FormatRecord(PersonV1{}), "{BaseModel:{ID:0} Name: Age:0}");

  Mixed m;
  m.TS = 9;
  m.On = true;
  // Level is 8-bit and must print as the number 200, not as a character.
  m.Level = 200;
  m.Ratio = 0.1f;
  m.Weight = -2.5;
  m.Raw = {65, 0, 255};
  m.Tags = {"a", "b"};
  m.In.Small = -1;
  EXPECT_EQ(FormatRecord(m),
            "{TimeSeriesModel:{TS:9} On:true Level:200 Ratio:0.1 Weight:-2.5 Raw:[65 0 255] "
            "Tags:[a b] In:{Small:-1} Next:<nil> Note:}");
}

TEST(RecordFormatTest, FloatsInGosShortestForm) {
  struct Case {
    double v;
    int bits;
    const char* want;
  };
  // 0.1f read as a float gives "0.1", but read as a double it needs all the digits of its exact
  // value.
  const Case cases[] = {
      {2.0, 64, "2"},
      {2.5, 64, "2.5"},
      {-2.0, 64, "-2"},
      {0.0, 64, "0"},
      {-0.0, 64, "-0"},
      {100000, 64, "100000"},
      {1e6, 64, "1e+06"},
      {123456789, 64, "1.23456789e+08"},
      {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"},
      {1e100, 64, "1e+100"},
      {0.1, 64, "0.1"},
      {static_cast<double>(0.1f), 32, "0.1"},
      {static_cast<double>(0.1f), 64, "0.10000000149011612"},
      {std::nan(""), 64, "NaN"},
      {std::numeric_limits<double>::infinity(), 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 32, "-Inf"},
  };
  // Streaming the expected text names the failing case.
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v, c.bits), c.want) << c.want;
}

}  // namespace
}  // namespace kyvo
