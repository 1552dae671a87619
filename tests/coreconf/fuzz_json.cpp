// Fuzz target of the JSON reader and writer. For every input the reader accepts:
// writing the tree and reading the text again gives the same tree, the second writing
// gives the same bytes, and the written text is valid JSON. Inputs the reader refuses
// must not be half-read: Valid and Parse agree.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vesk-adm-cli/coreconf/json.h"

using namespace coreconf::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const bool valid = Valid(text);
  std::optional<Document> doc = Parse(text);
  if (valid != doc.has_value()) std::abort();
  if (!doc) return 0;
  const std::string once = Encode(doc->root());
  std::optional<Document> again = Parse(once);
  if (!again) std::abort();
  if (!(again->root() == doc->root())) std::abort();
  if (Encode(again->root()) != once) std::abort();
  return 0;
}
