/*
 * Prints described records as braced field lists and formats floating values in their shortest
 * round-trip form. PrintRecord hands the object to its type's own Print. For structs that reaches
 * internal::PrintStruct, which recurses into each field's type, so nested and embedded structs
 * print inside their own braces. FormatFloat takes the scientific text from std::to_chars, splits
 * it into sign, significant digits and exponent, and lays those out again in exponent or plain
 * form.
 */
#include "kyvo/record_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kyvo {

void PrintRecord(std::ostream& os, const RecordType& type, const void* obj) { type.Print(os, obj); }

std::string FormatFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits, as d.ddde±x.
  char buf[64];
  // Narrowing to float when bits is 32 makes the digits those of the float: 0.1f gives "1e-01"
  // here, while as a double it gives "1.0000000149011612e-01".
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));

  std::string out;
  if (!s.empty() && s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  // Scientific output always holds an 'e', then a sign, then the exponent digits; the sign is
  // applied after parsing. For example "2.5e+00" gives digits "25" and exp 0.
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(s.substr(e + 2)).c_str());
  if (s[e + 1] == '-') exp = -exp;

  // The shortest digits, in exponent form when the exponent is below -4 or at least 6,
  // plain decimals otherwise.
  const int nd = static_cast<int>(digits.size());
  // For 1e6, digits is "1" and exp is 6, which gives "1e+06"; a single digit gets no decimal
  // point.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = std::abs(exp);
    // Exponents are padded to at least two digits, so 1e100 gives "1e+100".
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  // 0.0001 has exp -4 and dp -3, which gives "0." then "000" then "1". 100000 has digits "1" and
  // dp 6, which adds five zeros. 2.5 has dp 1 and splits "25" into "2.5". -0.0 keeps its sign and
  // gives "-0".
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(digits);
  } else if (dp >= nd) {
    out.append(digits);
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

namespace internal {

// Fields print in declaration order, one blank between them and none before the first. An embedded
// field's name is its base type's name, and an empty struct prints "{}".
void PrintStruct(std::ostream& os, const RecordType& type, const void* record) {
  os << '{';
  bool first = true;
  for (const RecordField& f : type.fields()) {
    if (!first) os << ' ';
    first = false;
    os << f.name << ':';
    f.type->Print(os, f.Address(record));
  }
  os << '}';
}

void PrintFloat(std::ostream& os, double v, int bits) { os << FormatFloat(v, bits); }

}  // namespace internal
}  // namespace kyvo
