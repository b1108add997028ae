// Printing records in the "%+v" form of Go's fmt package, which the demo program and
// diagnostics use: {BaseModel:{ID:1} Name:Alice Age:25}.
//
// An opening brace, each field in declaration order as its name, a colon and its value,
// fields separated by single blanks, a closing brace. An embedded part stands under its
// type's name with its own braces. Numbers print in decimal (8-bit ones as numbers),
// floating values in Go's shortest "%v" form (2.5, 2, 1e+06, NaN, +Inf), bool as
// true/false, text without quotes, byte sequences and other sequences as [1 2 3], null
// pointers as <nil>, other pointers as their address.
#ifndef KYVO_RECORD_FORMAT_H_
#define KYVO_RECORD_FORMAT_H_

#include <ostream>
#include <sstream>
#include <string>

#include "kyvo/record.h"

namespace kyvo {

// Writes the object at `obj`, of the type `type` describes, in the "%+v" form.
// REQUIRES: `obj` addresses a live object of that type.
void PrintRecord(std::ostream& os, const RecordType& type, const void* obj);

// Returns `record`, a described struct, in the "%+v" form.
template <class T>
std::string FormatRecord(const T& record) {
  std::ostringstream os;
  PrintRecord(os, RecordTypeOf<T>(), &record);
  return os.str();
}

// Returns a floating value as Go's "%v" prints it; `bits` is 32 for a float, 64 for a
// double (a float prints the shortest digits that read back as the same float).
std::string FormatFloat(double v, int bits);

}  // namespace kyvo

#endif  // KYVO_RECORD_FORMAT_H_
