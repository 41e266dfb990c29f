// Stream forms of the codec: an Encoder writes one JSON text per value, each
// followed by a line feed; a Decoder reads successive JSON values from a
// stream, separated by white space. Both use the codec's settings (writing
// rules, numbers as doubles, bounded nesting). Not thread-safe: one stream,
// one user.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "service/json/json.h"

namespace svc::json {

class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}
  Status Encode(const Value& v);
  Status Encode(const Ordered& v);

 private:
  std::ostream& out_;
};

class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(in) {}
  // Reads the next value. At the end of the stream: the error "EOF".
  Status Decode(Value& out);

 private:
  std::istream& in_;
};

inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }
inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }

}  // namespace svc::json
