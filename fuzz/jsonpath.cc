// The path engine. Input: the path on the first line, the document after
// it. Properties:
//   - a look-up takes CPU time within a generous linear bound of the input
//     (catches backtracking or re-scanning that grows faster than the text);
//   - in a valid document a found value's raw text is valid JSON, and its
//     kind agrees with that text;
//   - the same look-up gives the same result twice, and a Document (which
//     indexes the text after enough scans) gives what Get gives;
//   - Valid agrees with a second, independent JSON reader.
#include <ctime>
#include <string>

#include "fuzz_check.h"
#include "service/jsonpath/path.h"

namespace {

using svc::jsonpath::Kind;
using svc::jsonpath::Result;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What one look-up may cost: 50 ms plus 50 us per byte of path and
// document. A linear scan under ASan does about 10 ns a byte, so this only
// trips on work that grows faster than the input.
double CpuBound(size_t bytes) { return 0.05 + 50e-6 * static_cast<double>(bytes); }

bool Same(const Result& a, const Result& b) {
  return a.exists() == b.exists() && a.kind() == b.kind() && a.raw() == b.raw() && a.str() == b.str() &&
         (a.num() == b.num() || (a.num() != a.num() && b.num() != b.num())) && a.fault() == b.fault();
}

std::string Show(const Result& r) {
  return std::string(r.exists() ? "found " : "missing ") + std::to_string(static_cast<int>(r.kind())) + " [" +
         std::string(r.raw()) + "] fault " + std::to_string(static_cast<int>(r.fault()));
}

bool KindFits(Kind k, std::string_view raw) {
  switch (k) {
    case Kind::kNull:
      return raw == "null";
    case Kind::kFalse:
      return raw == "false";
    case Kind::kTrue:
      return raw == "true";
    case Kind::kString:
      return raw.front() == '"';
    case Kind::kNumber:
      return raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9');
    case Kind::kJson:
      return raw.front() == '{' || raw.front() == '[';
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [path, doc] = fuzz::SplitLine(fuzz::AsText(data, size));

  const bool valid = fuzz::ValidJsonGrammar(doc);
  const bool ours = svc::jsonpath::Valid(doc);
  FUZZ_CHECK(ours == valid, "Valid says %d, the second reader %d", ours, valid);

  const double start = ThreadCpuSeconds();
  const Result first = svc::jsonpath::Get(doc, path);
  const double spent = ThreadCpuSeconds() - start;
  FUZZ_CHECK(spent <= CpuBound(size), "look-up took %.3f s of CPU for %zu bytes", spent, size);

  // @pretty writes its "prefix" and "indent" arguments as given, so with
  // those the text it makes is JSON only when they are white space.
  const bool freeLayout =
      path.find("@pretty") != std::string_view::npos &&
      (path.find("prefix") != std::string_view::npos || path.find("indent") != std::string_view::npos);
  if (first.exists()) {
    FUZZ_CHECK(!first.raw().empty(), "found with empty raw text");
    if (!freeLayout) FUZZ_CHECK(KindFits(first.kind(), first.raw()), "kind does not fit: %s", Show(first).c_str());
    if (valid && !freeLayout)
      FUZZ_CHECK(fuzz::ValidJsonGrammar(first.raw()), "found raw text is not JSON: %s", Show(first).c_str());
  } else {
    FUZZ_CHECK(first.raw().empty() && first.kind() == Kind::kNull, "missing value with content: %s",
               Show(first).c_str());
  }

  const Result second = svc::jsonpath::Get(doc, path);
  FUZZ_CHECK(Same(first, second), "two look-ups differ: %s / %s", Show(first).c_str(), Show(second).c_str());

  // Enough look-ups through one Document to make it index a valid object;
  // every one must answer as Get does.
  if (valid && !doc.empty()) {
    svc::jsonpath::Document document(doc);
    for (size_t i = 0; i <= svc::jsonpath::Document::kScansBeforeIndex + 1; ++i) {
      const Result r = document.Get(path);
      FUZZ_CHECK(Same(first, r), "Document look-up %zu (indexed %d) differs: %s / %s", i, document.indexed(),
                 Show(first).c_str(), Show(r).c_str());
      if (document.indexed() && i > 0) break;
    }
  }
  return 0;
}
