// The person records that several mapping-layer tests and the fuzz seed generator share:
// the three shapes of the demo's "person" table. Tests that need a record of their own
// keep it beside them.
#ifndef KYVO_TESTING_PERSON_RECORDS_H_
#define KYVO_TESTING_PERSON_RECORDS_H_

#include <cstdint>
#include <string>

#include "kyvo/record.h"

namespace kyvo::testing {

// The demo's first shape: a name and an age.
struct PersonV1 : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
};
KYVO_RECORD(PersonV1, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "32byte"), KYVO_FIELD(Age));

// The demo's second shape: City added.
struct PersonV2 : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string City;
};
KYVO_RECORD(PersonV2, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "32byte"), KYVO_FIELD(Age),
            KYVO_FIELD(City, "32byte"));

// The demo's third shape: Age dropped, City and Score added.
struct PersonV3 : BaseModel {
  std::string Name;
  std::string City;
  std::int32_t Score = 0;
};
KYVO_RECORD(PersonV3, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "32byte"), KYVO_FIELD(City, "32byte"),
            KYVO_FIELD(Score));

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_PERSON_RECORDS_H_
