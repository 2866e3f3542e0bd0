// Feeds arbitrary bytes to the feed page and commit reply readers (the first byte chooses which). Whatever
// reads must also write and read back to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/commit.hpp"
#include "wire/feed.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void feed(std::string_view body) {
  auto page = wire::FeedResponse::parse_for_namespace(body, "fuzz");
  if (!page.ok()) return;
  check(page->raw_count && *page->raw_count >= page->files.size());
  for (const wire::RemoteFile& f : page->files) {
    auto back = wire::RemoteFile::from_json(f.to_json());
    check(back.ok() && *back == f);
  }
  std::string out;
  wire::write_feed_page(out, page->protocol, page->files, page->next_cursor, page->min_retained_seq,
                        page->acl_seq);
  auto again = wire::FeedResponse::parse_for_namespace(out, "fuzz");
  check(again.ok() && again->files == page->files && again->next_cursor == page->next_cursor);
}

void commit(std::string_view body) {
  auto reply = wire::CommitResponse::from_json(body);
  if (!reply.ok()) return;
  std::string out;
  wire::write_commit_response(*reply, out);
  auto back = wire::CommitResponse::from_json(out);
  check(back.ok() && *back == *reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    commit(body);
  } else {
    feed(body);
  }
  return 0;
}
