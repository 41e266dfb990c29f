/*
 * Moves JSON values between streams and the codec. An encoder turns the whole value into text
 * before it touches its stream; a decoder cuts one value's characters out of its stream without
 * judging them, then hands that text to Unmarshal. Both hold a reference, so the stream must
 * outlive them.
 */
#include "service/json/stream.h"

#include "service/base/text.h"

namespace svc::json {

namespace {

template <class V>
Status EncodeTo(std::ostream& out, const V& v) {
  auto text = Marshal(v);
  if (!text) return errors::Fail(text.error());
  out << *text << '\n';
  if (!out) return errors::Fail(std::string("write error"));
  return {};
}

}  // namespace

Status Encoder::Encode(const Value& v) { return EncodeTo(out_, v); }
Status Encoder::Encode(const Ordered& v) { return EncodeTo(out_, v); }

Status Decoder::Decode(Value& out) {
  int c = in_.peek();
  while (c != EOF && base::IsJsonSpace(static_cast<char>(c))) {
    in_.get();
    c = in_.peek();
  }
  if (c == EOF) return errors::Fail(std::string("EOF"));

  // Collect exactly one value: a container up to its closing bracket, a
  // string up to its closing quote, a literal or number up to the next
  // delimiter. The codec then parses (and bounds) what was collected.
  std::string text;
  // Brackets are counted without regard to kind, and those inside strings are skipped, so
  // {"a":"}"} ends at its last brace. If the stream ends first, the partial text goes to
  // Unmarshal.
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    while ((c = in_.get()) != EOF) {
      text.push_back(static_cast<char>(c));
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) break;
      }
    }
  } else if (c == '"') {
    text.push_back(static_cast<char>(in_.get()));
    bool escaped = false;
    while ((c = in_.get()) != EOF) {
      text.push_back(static_cast<char>(c));
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        break;
      }
    }
  } else {
    while ((c = in_.peek()) != EOF && !base::IsJsonSpace(static_cast<char>(c)) && c != '{' && c != '[' && c != '"' &&
           c != ']' && c != '}' && c != ',') {
      text.push_back(static_cast<char>(in_.get()));
    }
    // A stray delimiter such as a comma stops the loop at once; taking it here makes the next call
    // start beyond it.
    if (text.empty()) text.push_back(static_cast<char>(in_.get()));
  }
  auto parsed = Unmarshal(text);
  if (!parsed) return errors::Fail(parsed.error());
  // Reached on success only, so a failed parse leaves out as it was.
  out = std::move(*parsed);
  return {};
}

}  // namespace svc::json
