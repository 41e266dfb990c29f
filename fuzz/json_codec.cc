// The JSON reader and writer: whatever the reader accepts, the writer writes
// as valid UTF-8 JSON that reads back to the same value, and writing that
// value again gives the same text. The reader's verdict is also held against
// a second reader: text that one accepts as strict JSON with well-formed
// UTF-8 the other must accept too.
#include <string>

#include "fuzz_check.h"
#include "service/json/json.h"

namespace {

void CheckWritten(const svc::json::Value& v, const std::string& text) {
  FUZZ_CHECK(fuzz::ValidUtf8(text), "writer output is not UTF-8: %s", text.c_str());
  FUZZ_CHECK(fuzz::ValidJson(text), "writer output is not JSON: %s", text.c_str());
  auto again = svc::json::Unmarshal(text);
  FUZZ_CHECK(again.has_value(), "written text does not read back: %s: %s", text.c_str(), again.error().Text().c_str());
  FUZZ_CHECK(*again == v, "read-back value differs: %s", text.c_str());
  auto rewritten = svc::json::Marshal(*again);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == text, "second write differs: %s", text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  auto value = svc::json::Unmarshal(input);
  // Strict JSON in well-formed UTF-8 is refused only for nesting beyond the
  // reader's bound, or a number beyond the range of a double.
  if (!value && fuzz::ValidJsonGrammar(input)) {
    const std::string& why = value.error().Text();
    FUZZ_CHECK(why.find("depth") != std::string::npos || why.find("nest") != std::string::npos ||
                   why.find("cannot unmarshal number") != std::string::npos,
               "valid JSON refused: %s", why.c_str());
  }
  if (!value) return 0;

  auto text = svc::json::Marshal(*value);
  FUZZ_CHECK(text.has_value(), "decoded value does not write: %s", text.error().Text().c_str());
  CheckWritten(*value, *text);

  auto indented = svc::json::MarshalIndent(*value, "", "  ");
  FUZZ_CHECK(indented.has_value(), "decoded value does not write indented");
  FUZZ_CHECK(fuzz::ValidJson(*indented), "indented output is not JSON: %s", indented->c_str());
  auto back = svc::json::Unmarshal(*indented);
  FUZZ_CHECK(back.has_value() && *back == *value, "indented output reads back differently");
  return 0;
}
