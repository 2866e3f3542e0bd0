/*
 * Reads a feed page in stages: the whole body is parsed into one JSON document, its frame is
 * checked against a field table, and the entries are then turned into RemoteFile values one at a
 * time. A fault in the text or the frame fails the page, while a fault in an entry only skips and
 * reports it. Lone surrogate escapes would fail the parse, so they are first swapped for a mark
 * that parses, and the entries holding it are refused later. The frame only points into the
 * document, which must outlive it.
 */
#include "wire/feed.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "json/read.hpp"
#include "json/write.hpp"

namespace wire {

namespace {

// The raw "files" array of a page: any array, its elements unread.
struct RawArray {
  // Borrowed from the parsed document, never owned.
  const json::Array* items = nullptr;
};

Result<void> read_value(const json::Value& value, RawArray& out, const json::Path& path) {
  if (!value.is_array()) return json::invalid_type(path, value, "an array");
  out.items = &value.as_array();
  return {};
}

// Mirrors Envelope, but with "files" as its own type, so that the overload above is chosen for it.
struct RawEnvelope {
  std::uint32_t protocol = 0;
  RawArray files;
  std::uint64_t next_cursor = 0;
  std::uint64_t min_retained_seq = 0;
  std::uint64_t acl_seq = 0;
};

// "files" must stay required: parse_for_namespace follows its pointer without testing for null.
constexpr json::Field<RawEnvelope> kEnvelopeFields[] = {
    json::field<&RawEnvelope::protocol>("protocol"),
    json::required<&RawEnvelope::files>("files"),
    json::required<&RawEnvelope::next_cursor>("nextCursor"),
    json::field<&RawEnvelope::min_retained_seq>("minRetainedSeq"),
    json::field<&RawEnvelope::acl_seq>("aclSeq"),
};

// write may take only part of the line: if 60 of 100 bytes go out, the loop sends the other 40. An
// interrupted call is repeated; any other failure drops the rest, so a broken standard error does
// not fail the page.
void write_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F) as \u00xx.
void append_for_log(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&](unsigned c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Stands in for a lone surrogate escape, which no JSON text can carry: the escaped pair of U+10FFFF, a
// noncharacter that no sound entry holds either.
constexpr std::string_view kLoneMark = "\\udbff\\udfff";
// What the parser makes of kLoneMark, in UTF-8. Both constants must stand for the same character,
// or holds_mark finds nothing.
constexpr std::string_view kLoneMarkUtf8 = "\xF4\x8F\xBF\xBF";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
int escape_at(std::string_view body, std::size_t at) {
  // The length is tested first, so `at` may lie past the end, as it can when looking for the
  // second half of a pair.
  if (at + 6 > body.size() || body[at] != '\\' || body[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int d = hex_digit(body[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The body with every lone surrogate escape inside a string replaced by kLoneMark; none when it has none.
// The JSON reader refuses such an escape, and with it the whole page.
std::optional<std::string> mark_lone_surrogates(std::string_view body) {
  // Most pages hold no surrogate escape at all; finding that takes a search for backslashes alone.
  bool surrogate_escape = false;
  for (auto at = body.find("\\u"); at != std::string_view::npos && !surrogate_escape; at = body.find("\\u", at + 2)) {
    surrogate_escape = at + 2 < body.size() && (body[at + 2] == 'd' || body[at + 2] == 'D');
  }
  if (!surrogate_escape) return std::nullopt;
  std::optional<std::string> out;
  bool in_string = false;
  // Start of the text not yet copied to out.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const int unit = escape_at(body, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        ++i;  // the escaped character
        continue;
      }
      const int next = escape_at(body, i + 6);
      if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        // A pair is 12 characters; the loop's own increment adds the last one.
        i += 11;  // a sound pair
        continue;
      }
      if (!out) out.emplace();
      out->append(body.substr(copied, i - copied));
      out->append(kLoneMark);
      copied = i + 6;
      i += 5;
    }
  }
  if (out) out->append(body.substr(copied));
  return out;
}

// Looks through keys as well as values, at any depth.
bool holds_mark(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::String: return value.as_string().find(kLoneMarkUtf8) != std::string::npos;
    case json::Value::Type::Array:
      return std::any_of(value.as_array().begin(), value.as_array().end(), holds_mark);
    case json::Value::Type::Object:
      return std::any_of(value.as_object().begin(), value.as_object().end(), [](const json::Member& m) {
        return m.key.find(kLoneMarkUtf8) != std::string::npos || holds_mark(m.value);
      });
    default: return false;
  }
}

}  // namespace

// The result points into `value`, which must stay alive and unchanged while the envelope is used.
Result<Envelope> read_envelope(const json::Value& value) {
  RawEnvelope raw;
  VL_CHECK(json::read_record(value, raw, json::Path(), {.name = "Envelope"}, kEnvelopeFields));
  return Envelope{raw.protocol, raw.files.items, raw.next_cursor, raw.min_retained_seq, raw.acl_seq};
}

std::string skipped_entry_line(std::uint64_t seq, std::string_view ns, std::string_view error_text) {
  std::string line = "sync: skipped feed entry seq " + std::to_string(seq) + " in ";
  append_for_log(line, ns);
  line += ": ";
  append_for_log(line, error_text);
  line += '\n';
  return line;
}

namespace {

std::optional<RemoteFile> read_entry(const json::Value& entry, std::string_view ns, std::vector<std::string>& skipped_ids,
                                     bool& skipped_without_id, bool marked) {
  // `marked` tells whether the page text was altered; without that, the search through the entry
  // is spared.
  Result<RemoteFile> file = marked && holds_mark(entry)
                                ? Result<RemoteFile>(error::Error::invalid("invalid escape: lone surrogate"))
                                : RemoteFile::from_value(entry);
  if (file.ok()) return std::move(file).value();

  const json::Value* id = entry.find("fileId");
  // A "fileId" that is not a string counts as having none.
  if (id && id->is_string()) {
    skipped_ids.push_back(id->as_string());
  } else {
    skipped_without_id = true;
  }
  // Stays 0 in the report when "seq" is absent or not an unsigned integer.
  std::uint64_t seq = 0;
  if (const json::Value* s = entry.find("seq")) {
    if (s->type() == json::Value::Type::UInt) seq = s->as_uint();
  }
  write_stderr(skipped_entry_line(seq, ns, file.error().to_string()));
  return std::nullopt;
}

}  // namespace

std::optional<RemoteFile> read_feed_entry(const json::Value& entry, std::string_view ns,
                                          std::vector<std::string>& skipped_ids, bool& skipped_without_id) {
  // The caller's value did not pass through mark_lone_surrogates here, so no mark is looked for.
  return read_entry(entry, ns, skipped_ids, skipped_without_id, false);
}

Result<FeedResponse> FeedResponse::parse_for_namespace(std::string_view body, std::string_view ns) {
  // A lone surrogate makes only its own entry unreadable.
  const std::optional<std::string> marked = mark_lone_surrogates(body);
  // Lists inside entries keep one hash more than an entry may hold: a longer one costs no memory.
  const json::Limits limits{.array_depth = 2, .array_items = kMaxChunks + 1};
  json::Value doc = VL_TRY(json::parse(marked ? std::string_view(*marked) : body, limits));
  Envelope page = VL_TRY(read_envelope(doc));
  FeedResponse out;
  // Counted before any entry is dropped: with 10 entries, 2 of them unreadable, raw_count is 10
  // and files holds 8.
  out.raw_count = page.files->size();
  out.files.reserve(page.files->size());
  for (const json::Value& entry : *page.files) {
    if (auto file = read_entry(entry, ns, out.skipped_ids, out.skipped_without_id, marked.has_value())) {
      out.files.push_back(std::move(*file));
    }
  }
  // Taken over even when entries were skipped, so the next request moves past them.
  out.next_cursor = page.next_cursor;
  out.min_retained_seq = page.min_retained_seq;
  out.acl_seq = page.acl_seq;
  out.protocol = page.protocol;
  return out;
}

// Appends to out; "files" is written even when the list is empty, as the reader requires it.
void write_feed_page(std::string& out, std::uint32_t protocol, const std::vector<RemoteFile>& files,
                     std::uint64_t next_cursor, std::uint64_t min_retained_seq, std::uint64_t acl_seq) {
  json::ObjectWriter o(out);
  json::write_entry_u64(o, "protocol", protocol);
  json::write_entry_list(o, "files", files, [](std::string& buf, const RemoteFile& f) { f.serialize(buf); });
  json::write_entry_u64(o, "nextCursor", next_cursor);
  json::write_entry_u64(o, "minRetainedSeq", min_retained_seq);
  json::write_entry_u64(o, "aclSeq", acl_seq);
  o.end();
}

}  // namespace wire
