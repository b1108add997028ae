// Printing records as the demo program and diagnostics show them:
// {BaseModel:{ID:1} Name:Alice Age:25}.
//
// An opening brace, each field in declaration order as its name, a colon and its value,
// fields separated by single blanks, a closing brace. An embedded part stands under its
// type's name with its own braces. Numbers print in decimal (8-bit ones as numbers),
// floating values in their shortest form (2.5, 2, 1e+06, NaN, +Inf), bool as
// true/false, text without quotes, byte sequences and other sequences as [1 2 3], null
// pointers as <nil>, other pointers as their address.
#ifndef KYVO_RECORD_FORMAT_H_
#define KYVO_RECORD_FORMAT_H_

#include <ostream>
#include <sstream>
#include <string>

#include "kyvo/record.h"

namespace kyvo {

// Writes the object at `obj`, of the type `type` describes, in the form above.
// REQUIRES: `obj` addresses a live object of that type.
void PrintRecord(std::ostream& os, const RecordType& type, const void* obj);

// Returns `record`, a described struct, in the form above.
template <class T>
std::string FormatRecord(const T& record) {
  std::ostringstream os;
  PrintRecord(os, RecordTypeOf<T>(), &record);
  return os.str();
}

// Returns a floating value in its shortest form: the fewest digits that read back as the
// same value (as the same float when `bits` is 32, the same double when 64), in
// exponent form (1e+06, 2.5e-05) when the exponent is below -4 or at least 6, plain
// decimals (2.5, 100000) otherwise; NaN, +Inf and -Inf by name.
std::string FormatFloat(double v, int bits);

}  // namespace kyvo

#endif  // KYVO_RECORD_FORMAT_H_
