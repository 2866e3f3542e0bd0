// Conventions shared by every entry point: argument texts, error texts, C strings and report texts.
#include <cstdlib>
#include <cstring>

#include "ffi/handle.hpp"
#include "json/engine_output.hpp"

namespace ffi {

// Returns a malloc'd copy that the receiver must free, or null when memory runs out. NUL bytes are
// dropped because one in the middle would end the C string early: the three bytes a, NUL, b become
// "ab".
char* to_c_string(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::size_t n = 0;
  for (char c : text)
    if (c != '\0') out[n++] = c;
  out[n] = '\0';
  return out;
}

// A null `out_error` means the caller wants no text. A pointer already stored there is overwritten
// without being freed.
void set_error(char** out_error, std::string_view text) {
  if (out_error != nullptr) *out_error = to_c_string(text);
}

bool is_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // `min` is the smallest code point that needs this length, which refuses overlong forms: C0 80
    // decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Result<std::string> read_arg(const char* value, std::string_view name) {
  if (value == nullptr) return error::Error::invalid(std::string(name) + " is NULL");
  std::string text(value);
  if (!is_utf8(text)) return error::Error::invalid(std::string(name) + " is not UTF-8");
  return text;
}

// NULL means the argument is absent, whereas an empty string is a present value; text that is not
// UTF-8 is still an error.
Result<std::optional<std::string>> read_optional_arg(const char* value, std::string_view name) {
  if (value == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(VL_TRY(read_arg(value, name)));
}

Result<void> need_handle(const VlEngine* engine) {
  if (engine == nullptr) return error::Error::invalid("the engine handle is NULL");
  return {};
}

std::string report_json(const engine::Report& report) {
  json::ReportJson out;
  out.uploaded.assign(report.uploaded.begin(), report.uploaded.end());
  out.deleted_remote = report.deletedRemote;
  for (const auto& m : report.movedRemote) out.moved_remote.push_back({m.from, m.to});
  out.downloaded = report.downloaded;
  out.placeholders = report.placeholders;
  out.deleted_local = report.deletedLocal;
  for (const auto& m : report.movedLocal) out.moved_local.push_back({m.from, m.to});
  for (const auto& m : report.movedAcross)
    out.moved_across.push_back({m.from_namespace, m.from, m.to_namespace, m.to});
  out.conflicts = report.conflicts;
  for (const auto& e : report.errors) out.errors.push_back({e.path, e.message});
  out.full_resync = report.fullResync;
  out.cursor = report.cursor;
  // A negative duration counts as 0. Whole seconds and the remainder are converted apart and
  // rounded down: 2,345,678,901 ns gives 2000 + 345 = 2345 ms.
  const auto ns = report.duration.count() < 0 ? 0 : static_cast<std::uint64_t>(report.duration.count());
  out.duration_ms = (ns / 1'000'000'000u) * 1000u + (ns % 1'000'000'000u) / 1'000'000u;
  return out.to_json();
}

// A failed pass is turned into report JSON too, so the receiver has one format to parse.
std::string pass_result_json(const Result<engine::Report>& result) {
  return result.ok() ? report_json(result.value()) : json::error_report_json(result.error().to_string());
}

// The text is freed as soon as the callback returns, so the callback must copy what it wants to
// keep. Without memory for the text the callback is not called.
void send_report(VlReportCallback on_report, void* ctx, std::string_view json) {
  char* text = to_c_string(json);
  if (text == nullptr) return;
  on_report(ctx, text);
  std::free(text);
}

void set_operations(VlEngine* engine, std::shared_ptr<Operations> operations) {
  if (engine != nullptr) engine->ops = std::move(operations);
}

}  // namespace ffi

// Frees texts made by to_c_string, which come from malloc; NULL is accepted because free ignores
// it.
extern "C" void vl_string_free(char* text) { std::free(text); }
