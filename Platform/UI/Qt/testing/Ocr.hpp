#pragma once
// Screenshots read back as text: tesseract over a temporary PNG, and a check that expected lines appear in
// order. Text is compared, never pixels: words after folding case, punctuation and "…", with a small edit
// distance for what OCR gets wrong.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QRect>

namespace platform::ui::qt::testing {

// Whether tesseract is on PATH.
bool ocrAvailable();
// The non-empty lines tesseract reads in the image, top to bottom. Throws std::runtime_error when it fails.
std::vector<std::string> ocrLines(const QImage& image);

// A word tesseract reads, with its box in the image's pixels.
struct OcrWord {
    std::string text;
    QRect box;
};
// The words tesseract reads in the image, in reading order, with their boxes. Throws as ocrLines does.
std::vector<OcrWord> ocrWords(const QImage& image);

// Lower case, "…" and punctuation dropped, words separated by single spaces.
std::string foldText(const std::string& text);

// Success when every expected line is found in the read lines, each after the one before (later in the same
// read line, or in a later one); a line matches a run of read words whose folded text is within a small edit
// distance of the expected line's.
::testing::AssertionResult linesInOrder(const std::vector<std::string>& read, const std::vector<std::string>& expected);

}  // namespace platform::ui::qt::testing
