#include "Platform/UI/Qt/testing/Ocr.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <QDir>
#include <QString>
#include <QTemporaryFile>

#include "Platform/Process/Process.hpp"
#include "Platform/UI/Qt/testing/Programs.hpp"

namespace platform::ui::qt::testing {

namespace {

std::vector<std::string> words(const std::string& folded) {
    std::vector<std::string> out;
    std::istringstream in(folded);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The words run together: OCR splits and joins words, so spaces are not compared.
std::string joined(const std::vector<std::string>& parts, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) out += parts[i];
    return out;
}

// Levenshtein distance over bytes (folded text is mostly ASCII).
std::size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Short words exactly; else about one mistake in eight characters, at least one.
std::size_t allowance(const std::string& expected) {
    return expected.size() <= 3 ? 0 : std::max<std::size_t>(1, expected.size() / 8);
}

}  // namespace

bool ocrAvailable() {
    return !findProgram("tesseract").empty();
}

namespace {

constexpr int ocrScale = 3;

// What tesseract prints for the image, read with the extra arguments (none: plain lines; "tsv": words with
// their boxes). Enlarged and grey: tesseract reads interface-sized text far better at about three times the size.
std::string tesseract(const QImage& image, const std::vector<std::string>& extra) {
    QImage prepared = image.convertToFormat(QImage::Format_Grayscale8);
    prepared = prepared.scaled(prepared.size() * ocrScale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/vellumar-ocr-XXXXXX.png"));
    if (!file.open() || !prepared.save(&file, "PNG")) throw std::runtime_error("cannot write the screenshot");
    file.close();
    process::Options options;
    options.executable = "tesseract";
    options.arguments = {file.fileName().toStdString(), "stdout", "--psm", "4", "-l", "eng"};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    auto environment = process::currentEnvironment();
    environment["OMP_THREAD_LIMIT"] = "1";  // one thread: the machine is shared
    options.environment = environment;
    options.timeLimit = process::Seconds(60);
    auto result = process::run(options);
    if (!result.succeeded()) throw std::runtime_error("tesseract failed: " + result.standardError);
    return result.standardOutput;
}

}  // namespace

std::vector<std::string> ocrLines(const QImage& image) {
    std::vector<std::string> lines;
    std::istringstream in(tesseract(image, {}));
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t\r\f") != std::string::npos) lines.push_back(line);
    return lines;
}

std::vector<OcrWord> ocrWords(const QImage& image) {
    // level page_num block_num par_num line_num word_num left top width height conf text
    std::vector<OcrWord> words;
    std::istringstream in(tesseract(image, {"tsv"}));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
        if (fields.size() < 12 || fields[0] != "5" || foldText(fields[11]).empty()) continue;
        words.push_back({fields[11], QRect(std::stoi(fields[6]) / ocrScale, std::stoi(fields[7]) / ocrScale,
                                           std::stoi(fields[8]) / ocrScale, std::stoi(fields[9]) / ocrScale)});
    }
    return words;
}

std::string foldText(const std::string& text) {
    QString folded = QString::fromStdString(text).toCaseFolded();
    folded.remove(QChar(0x2026));
    for (QChar& c : folded)
        if (c.isPunct() || c.isSymbol()) c = QLatin1Char(' ');
    return folded.simplified().toStdString();
}

::testing::AssertionResult linesInOrder(const std::vector<std::string>& read, const std::vector<std::string>& expected) {
    std::vector<std::vector<std::string>> readWords;
    for (const auto& line : read) readWords.push_back(words(foldText(line)));
    std::size_t line = 0, word = 0;  // where the next expected line may start
    for (const auto& wanted : expected) {
        auto targetWords = words(foldText(wanted));
        std::string target = joined(targetWords, 0, targetWords.size());
        std::size_t count = std::max<std::size_t>(1, targetWords.size());
        bool found = false;
        for (std::size_t l = line; l < readWords.size() && !found; ++l) {
            const auto& have = readWords[l];
            for (std::size_t start = (l == line ? word : 0); start < have.size() && !found; ++start) {
                // OCR may split a word or join two: try one word fewer and one more.
                for (std::size_t n = count > 1 ? count - 1 : 1; n <= count + 1 && start + n <= have.size(); ++n) {
                    if (distance(joined(have, start, n), target) <= allowance(target)) {
                        line = l;
                        word = start + n;
                        found = true;
                        break;
                    }
                }
            }
        }
        if (!found) {
            auto failure = ::testing::AssertionFailure() << "\"" << wanted << "\" is not read after the lines before it; read:";
            for (const auto& r : read) failure << "\n  | " << r;
            return failure;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace platform::ui::qt::testing
