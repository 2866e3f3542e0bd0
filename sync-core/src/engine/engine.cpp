/*
 * Builds the engine of one namespace and provides the checks on its name. `Engine::create` settles
 * the name, the two folders, the database and the rules in local variables first, then moves them
 * into the engine. `Engine::open` calls it and adds a second connection to the same database file,
 * while transport, wake and pass lock stay shared between engine and handle. `quote_name` walks a
 * name through `decode` and `is_printable`, so that even a rejected name can be shown in an error.
 */
#include "engine/engine.hpp"

#include <sys/file.h>
#include <unicode/uchar.h>

#include <cstdio>

#include "device/device.hpp"
#include "fsutil/files.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;

// The path must exist, or `canonical` fails; callers create the folder first.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return error::Error::io(ec.value());
  return out;
}

// `inner` is `outer` or lies inside it, compared by whole components.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Running out of `outer` first means inside. "/a/bc" is not within "/a/b": the last components
  // differ, though one string starts with the other.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// With state folder "/s" and name "main" this is "/s/sync/main.sqlite". The name must have passed
// `is_valid_name`, which admits no slash or dot, so the file stays in that folder.
fs::path database_path(const fs::path& state_dir, std::string_view name) {
  return state_dir / "sync" / (std::string(name) + ".sqlite");
}

// The exclusive flock on "sync/<namespace>.lock" of the state folder; not held (invalid) when another engine
// holds it or the file can't be opened.
fsutil::UniqueFd lock_state(const fs::path& state_dir, std::string_view name) {
  // An flock belongs to the open file description, so without O_CLOEXEC a program started from
  // here could keep the lock after the engine is gone.
  fsutil::UniqueFd fd(::open((state_dir / "sync" / (std::string(name) + ".lock")).c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // LOCK_NB gives up at once instead of waiting for the other engine. The reset makes a valid
  // descriptor mean a held lock.
  if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

// Decodes one UTF-8 sequence at `i`; a malformed byte reads as itself with `valid` false.
char32_t decode(std::string_view s, std::size_t& i, bool& valid) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte's top bits: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte such as 0xA9 fits no pattern and gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the string is malformed; this also keeps `s[i + k]` below in
  // range.
  valid = len > 0 && i + len <= s.size();
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; valid && k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) valid = false;
    // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 would be 0 in two bytes), values above 0x10FFFF and surrogates.
  if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                (cp >= 0xD800 && cp <= 0xDFFF)))
    valid = false;
  if (!valid) {
    // Moves on by one byte only, so the bytes after a bad one are decoded on their own.
    ++i;
    return b;
  }
  i += len;
  return cp;
}

bool is_printable(char32_t cp, bool first) {
  // Must come before the switch: the plain space is itself a space separator, a class otherwise
  // escaped, as the no-break space is.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      // A combining mark cannot start a literal readably.
      return !(first && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND));
  }
}

}  // namespace

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Without upper case, two names cannot differ by case alone and so share files on a
    // case-insensitive disk.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
  }
  return true;
}

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    // `decode` moves `i`, so the start is kept for copying a printable sequence unchanged.
    const std::size_t at = i;
    bool valid = true;
    const char32_t cp = decode(name, i, valid);
    char hex[16];
    if (!valid) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(cp));
      out += hex;
    } else if (cp == U'"' || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == 0) {
      out += "\\0";
    } else if (!is_printable(cp, at == 0)) {
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      out += hex;
    } else {
      out.append(name.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

Result<Engine> Engine::create(const fs::path& root_in, const fs::path& state_dir_in, std::string_view name,
                              std::shared_ptr<transport::Transport> transport, Options options) {
  // Checked before anything is created, so a bad name leaves nothing on disk.
  if (!is_valid_name(name)) return error::Error::invalid("bad namespace " + quote_name(name));

  VL_CHECK(fsutil::create_dirs(root_in));
  const fs::path root = VL_TRY(canonical_path(root_in));
  VL_CHECK(fsutil::create_dirs(state_dir_in));
  const fs::path state_dir = VL_TRY(canonical_path(state_dir_in));
  // Both paths are canonical here, so links and ".." cannot hide the nesting. Equal folders fail
  // too; a root inside the state folder passes.
  if (is_within(state_dir, root)) return error::Error::invalid("the state directory must be outside the synced root");

  std::string device_id = VL_TRY(device::load_or_create(state_dir));
  state::State state = VL_TRY(state::State::open(database_path(state_dir, name)));
  VL_CHECK(state.set_device(device_id));

  // The first account given is stored and later ones must equal it, so one account's records are
  // never used for another. Without an account nothing is compared or stored.
  if (options.account) {
    const auto bound = VL_TRY(state.meta("account"));
    if (!bound) {
      VL_CHECK(state.set_meta("account", *options.account));
    } else if (*bound != *options.account) {
      return error::Error::invalid("the sync state in " + state_dir.string() + " belongs to another account");
    }
  }

  options.feed_page_limit = clamp_feed_page_limit(options.feed_page_limit);

  filter::Filter rules = VL_TRY(filter::Filter::load_with(root, name, filter::local_ignore(state_dir, name)));

  const bool case_insensitive = options.case_insensitive ? *options.case_insensitive
                                                         : fsutil::is_case_insensitive(root);
  // Placeholders left in the database while on-demand is off make the next pull read the whole
  // feed again.
  const bool resync_pending = options.on_demand ? false : VL_TRY(state.has_placeholders());

  Engine engine(std::move(state));
  engine.root = root;
  engine.state_dir = state_dir;
  engine.name = std::string(name);
  engine.options = std::move(options);
  engine.device_id = std::move(device_id);
  engine.shared_filter = std::make_shared<SharedFilter>();
  // Copied before the next line moves the rules away. No lock is needed, as no other thread has
  // this engine yet.
  engine.shared_filter->filter = rules;
  engine.filter = std::move(rules);
  engine.transport = std::move(transport);
  engine.wake = std::make_shared<Wake>();
  engine.pass_lock = std::make_shared<std::mutex>();
  engine.case_insensitive = case_insensitive;
  engine.resync_pending = resync_pending;
  // A lock held elsewhere does not fail creation; it only decides below how temporaries are
  // treated.
  engine.open_lock = lock_state(state_dir, name);
  // No other engine of this state is open: every temporary in the root is of a writer that is gone (a crash).
  VL_CHECK(engine.remove_stale_temporaries(engine.open_lock.valid()));
  return engine;
}

Result<OpenedEngine> Engine::open(const fs::path& root, const fs::path& state_dir, std::string_view name,
                                  std::shared_ptr<transport::Transport> transport, Options options) {
  // `transport` is passed as a copy because the handle takes this one below.
  Engine engine = VL_TRY(create(root, state_dir, name, transport, std::move(options)));
  const fs::path canonical_state = VL_TRY(canonical_path(state_dir));
  state::State query = VL_TRY(state::State::open(database_path(canonical_state, name)));
  // Filled while `engine` still holds its values; moving it into the handle first would leave
  // these fields reading a moved-from object.
  OpenedEngine opened{
      .root = engine.root,
      .device_id = engine.device_id,
      .name = engine.name,
      .transport = std::move(transport),
      .wake = engine.wake,
      .pass_lock = engine.pass_lock,
      .engine = std::nullopt,
      .query = std::move(query),
      .download_workers = engine.options.download_workers,
  };
  opened.engine.emplace(std::move(engine));
  return opened;
}

void warm_api(transport::Transport& transport) { transport.preconnect_api(); }

void warm_pack_origin(transport::Transport& transport, const std::string& origin) { transport.preconnect(origin); }

Report Engine::take_pending_report() { return std::exchange(pending_report, Report{}); }

}  // namespace engine
