// vl_engine_open3: device identity, the token source, the account binding and its offline check, the
// re-authenticating transport, the engine and the connection warm-ups.
#include <pthread.h>
#include <unistd.h>

#include <thread>

#include "device/device.hpp"
#include "engine/user_agent.hpp"
#include "ffi/handle.hpp"
#include "hash/blake3.hpp"
#include "transport/http/http_transport.hpp"
#include "transport/http/interface_transport.hpp"

namespace ffi {
namespace {

namespace fs = std::filesystem;

// The device name the server shows when the caller gives none: this machine's host name.
std::string host_name() {
  // The zeroed buffer and the length of 255 passed below keep the last byte NUL, so a name that is
  // cut off still ends as a C string.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "linux";
  return name;
}

// Shared by the token exchange and the API transport.
constexpr std::chrono::seconds kTimeout{30};

// The account a state belongs to when the API can't be asked: the stored one, but only for the credential
// that last opened it online.
Result<std::optional<std::string>> offline_account(const fs::path& state_dir, const std::string& ns,
                                                   const std::string& credential_hash) {
  // Each namespace has its own database file below the state directory: ns "main" gives
  // <state_dir>/sync/main.sqlite.
  const fs::path db = state_dir / "sync" / (ns + ".sqlite");
  std::error_code ec;
  (void)fs::status(db, ec);
  // Any status error, a missing file included, counts as no stored account. Returning here also
  // keeps State::open from being called for a state that isn't there yet.
  if (ec) return std::optional<std::string>();
  state::State state = VL_TRY(state::State::open(db));
  const auto account = VL_TRY(state.meta("account"));
  const auto credential = VL_TRY(state.meta("credential"));
  if (!account) return std::optional<std::string>();
  // Reached only with a stored account. A missing credential hash is refused like a different one,
  // because neither shows that this credential belongs to that account.
  if (!credential || *credential != credential_hash)
    return error::Error::invalid(
        "can't confirm which account this sync state belongs to while the Vellumar API is unreachable");
  return account;
}

// Starts a thread nobody joins, so `work` must own everything it uses. A failure to create the
// thread is dropped: the warm-ups are optional and must not fail the open.
void detached(const char* name, std::function<void()> work) {
  try {
    std::thread([name, work = std::move(work)] {
      pthread_setname_np(pthread_self(), name);
      work();
    }).detach();
  } catch (...) {
  }
}

// Needs handle.state to be filled, since it is dereferenced without a check. The threads capture
// the shared transport and not the handle, which may be closed while they still run.
void preconnect(VlEngine& handle) {
  auto transport = handle.transport;
  detached("sync-core-preconnect-api", [transport] { transport->preconnect_api(); });
  std::optional<std::string> origin;
  {
    // Held only to read the stored origin; the connection itself is made on the detached thread
    // without the lock. A failed read just skips that warm-up.
    std::lock_guard lock(handle.state_mutex);
    auto stored = handle.state->meta("pack_origin");
    if (stored.ok()) origin = stored.value();
  }
  if (origin) detached("sync-core-preconnect", [transport, origin = *origin] { transport->preconnect(origin); });
}

struct OpenArgs {
  std::string api_url, cli_token, root, state_dir, ns;
  std::optional<std::string> user_label, device_name, access_token;
};

// Settles the device id and the account before the engine opens, because the engine takes the
// account as an option. Each VL_TRY returns early, and the handle is built only once the engine is
// open.
Result<std::unique_ptr<VlEngine>> open(const OpenArgs& args, bool on_demand, std::int64_t expires_at) {
  auto device = device::load_or_create(args.state_dir);
  if (!device.ok())
    return error::Error::invalid("can't create the device id in " + args.state_dir + ": " +
                                 device.error().to_string());
  const std::string device_id = device.value();

  auto tokens = std::make_shared<token::Tokens>(args.api_url, args.cli_token, kTimeout);
  // Must come before the access_token call below, which asks the same Tokens object. expires_at
  // has no effect when no access token was handed in.
  if (args.access_token) VL_TRY(token::accept_handed(*tokens, *args.access_token, expires_at));
  const std::string credential_hash = hash::hash_bytes(args.cli_token);

  // The token's subject wins. If no token can be had, or it carries no subject, the stored account
  // is the fallback, and its refusal ends the open. An empty result is allowed and is passed on to
  // the engine as it is.
  std::optional<std::string> account;
  if (auto token = token::access_token(*tokens); token.ok()) account = token::jwt_subject(token.value());
  if (!account) account = VL_TRY(offline_account(args.state_dir, args.ns, credential_hash));

  transport::TransportConfig config{
      .base_url = args.api_url,
      .device_id = device_id,
      .device_name = args.device_name.value_or(host_name()),
      .device_os = "linux",
      .user_agent = std::string(http::user_agent()),
      .timeout = kTimeout,
      .token = [tokens] { return token::access_token(*tokens); },
      .ca_file = std::nullopt,
  };
  auto http = std::make_shared<transport::HttpTransport>(std::move(config));
  // The config's token callback, this invalidation callback and the handle share one Tokens
  // object, so a token set later through the handle is the one the transport asks for.
  auto transport = std::make_shared<transport::InterfaceTransport>(http, [tokens] { token::invalidate(*tokens); });

  engine::Options options = engine::Options::defaults();
  options.on_demand = on_demand;
  options.user_label = args.user_label.value_or("");
  options.account = account;
  engine::OpenedEngine opened = VL_TRY(engine::Engine::open(args.root, args.state_dir, args.ns, transport, options));

  auto handle = std::make_unique<VlEngine>();
  handle->root = opened.root;
  handle->device_id = opened.device_id;
  handle->ns = opened.name;
  handle->transport = opened.transport;
  handle->wake = opened.wake;
  handle->pass_lock = opened.pass_lock;
  handle->slot = std::move(opened.engine);
  handle->state.emplace(std::move(opened.query));
  handle->download_workers = opened.download_workers;
  handle->tokens = tokens;
  handle->ops = engine_operations();

  preconnect(*handle);
  // Written only after the engine opened, so a failed open doesn't bind the state to this
  // credential. With an account from offline_account the stored hash already matched, and the
  // write changes nothing.
  if (account) {
    std::lock_guard lock(handle->state_mutex);
    VL_CHECK(handle->state->set_meta("credential", credential_hash));
  }
  return handle;
}

}  // namespace
}  // namespace ffi

extern "C" VlEngine* vl_engine_open3(const char* api_url, const char* cli_token, const char* root,
                                     const char* state_dir, const char* ns, const char* user_label,
                                     const char* device_name, const bool* on_demand, const char* access_token,
                                     int64_t expires_at, char** out_error) {
  using namespace ffi;
  // Arguments are read in order and the first bad one decides the error, before the device id or
  // state is touched. A NULL on_demand means false. release() hands ownership to the caller, who
  // ends it with vl_engine_close.
  return guarded(out_error, static_cast<VlEngine*>(nullptr), [&]() -> Result<VlEngine*> {
    const bool demand = on_demand != nullptr && *on_demand;
    OpenArgs args;
    args.api_url = VL_TRY(read_arg(api_url, "api_url"));
    args.cli_token = VL_TRY(read_arg(cli_token, "cli_token"));
    args.root = VL_TRY(read_arg(root, "root"));
    args.state_dir = VL_TRY(read_arg(state_dir, "state_dir"));
    args.ns = VL_TRY(read_arg(ns, "ns"));
    args.user_label = VL_TRY(read_optional_arg(user_label, "user_label"));
    args.device_name = VL_TRY(read_optional_arg(device_name, "device_name"));
    args.access_token = VL_TRY(read_optional_arg(access_token, "access_token"));
    return VL_TRY(ffi::open(args, demand, expires_at)).release();
  });
}
