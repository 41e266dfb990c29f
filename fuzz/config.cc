// The configuration loader's parsing and decoding steps. Input: the file
// type on the first line ("json", "yaml", "toml", or anything else), the
// file's text after it.
// Properties: a tree or an error, never a crash; a tree is a mapping whose
// keys are all lower case at every depth and whose nesting stays within
// kMaxDepth; decoding it into the service's record gives the record or a
// decode error; a decoded record prints as valid JSON.
#include "app/config/config.h"

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "service/config/config.h"

namespace {

void CheckTree(const svc::config::Tree& root) {
  struct Item {
    const svc::config::Tree* node;
    int depth;
  };
  std::vector<Item> stack{{&root, 0}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    FUZZ_CHECK(it.depth <= svc::config::kMaxDepth, "tree nested %d deep", it.depth);
    if (it.node->is_object()) {
      for (auto m = it.node->begin(); m != it.node->end(); ++m) {
        for (char c : m.key()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "key not lower case: %s", m.key().c_str());
        stack.push_back({&*m, it.depth + 1});
      }
    } else if (it.node->is_array()) {
      for (const auto& e : *it.node) stack.push_back({&e, it.depth + 1});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [type, text] = fuzz::SplitLine(fuzz::AsText(data, size));
  auto tree = svc::config::Parse(text, type);
  if (!tree) {
    FUZZ_CHECK(!tree.error().Text().empty(), "an error without a text");
    return 0;
  }
  FUZZ_CHECK(tree->is_object(), "the top level is not a mapping");
  CheckTree(*tree);

  app::config::Config cfg;
  svc::config::Decoder d;
  DecodeFields(d, *tree, cfg);
  if (!d.Ok()) {
    FUZZ_CHECK(!d.ErrorText().empty(), "a decode failure without a text");
    return 0;
  }
  auto printed = app::config::PrintText(cfg);
  FUZZ_CHECK(printed.has_value(), "a decoded record does not print: %s", printed.error().Text().c_str());
  FUZZ_CHECK(fuzz::ValidUtf8(*printed) && fuzz::ValidJson(*printed), "print-out is not JSON: %s", printed->c_str());
  return 0;
}
