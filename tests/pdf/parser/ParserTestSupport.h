// Helpers for the tokenizer and parser tests: parse text from memory (values as text: PdfValueText.h).
#pragma once

#include <string>

#include "pdf/parser/Tokenizer.h"
#include "support/PdfValueText.h"

namespace qk::pdf::test {

// A tokenizer over a copy of the text.
class Parse {
 public:
  explicit Parse(std::string text, ParserDocument* document = nullptr)
      : text_(std::move(text)), source_(text_.data(), text_.size()) {
    tokenizer.SetSource(&source_);
    tokenizer.SetDocument(document);
  }
  Tokenizer tokenizer;

 private:
  std::string text_;
  MemoryByteSource source_;
};

}  // namespace qk::pdf::test
