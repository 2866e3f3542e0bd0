// Drives vellumar-devserver over loopback with a plain HTTP and WebSocket client, as the client Parts would.
#include "devserver/testing/dev_server.hpp"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <thread>

using namespace devserver::testing;

namespace {

// Fills a string with n raw random bytes, so the text can hold zero bytes and bytes that are not
// UTF-8 and has to be hashed, sealed or base64-encoded before it goes into JSON. Two calls
// practically never give the same content, so their hashes differ and the server cannot answer one
// blob with another.
std::string random_text(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(n));
  return s;
}

// Builds the commit entry for one file. A `base` of 0 stands for a path with no earlier version;
// an update passes the version it replaces, and the caller adds `fileId` itself. With `inline_it`
// false the entry carries only hash and size, so the server has to list the content under
// "missing" and open an upload.
json put_entry(const std::string& path, const std::string& content, std::uint64_t base = 0, bool inline_it = true) {
  json e = {{"op", "put"}, {"path", path}, {"kind", "file"}, {"hash", blake3_hex(content)}, {"size", content.size()},
            {"mtime", "2026-01-02T03:04:05.500000Z"}, {"baseVersion", base}};
  if (inline_it) e["inline"] = base64_encode(content);
  return e;
}

// Builds an entry for a file made of several chunks. "hash" covers the joined content, while
// "chunks" lists one hash per piece in file order. No content travels along, so the commit stays
// pending until a pack with the chunks has been confirmed.
json put_chunked(const std::string& path, const std::vector<std::string>& chunks, std::uint64_t base = 0) {
  std::string whole;
  json hashes = json::array();
  for (const auto& c : chunks) {
    whole += c;
    hashes.push_back(blake3_hex(c));
  }
  return {{"op", "put"}, {"path", path}, {"kind", "file"}, {"hash", blake3_hex(whole)}, {"chunks", hashes},
          {"size", whole.size()}, {"baseVersion", base}};
}

// One signed-in device. It keeps only a reference to the server, so the server must outlive it.
// Requests use the server's current URL, which lets the same Client go on after a restart on
// another port. `token` can be replaced by a newer one.
struct Client {
  const DevServer& server;
  std::string token;
  std::string device = "device-a";

  // Sends a request with the headers of a sync client. A null `body`, the default, means no body
  // and no content headers, while an empty object is still sent as "{}". Bodies are always gzipped
  // here, so tests that need plain or broken bytes call `server.request` directly.
  Reply call(const std::string& method, const std::string& path, const json& body = nullptr) const {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + token}, {"X-VL-Device", device}, {"X-VL-Device-Name", "test"},
        {"X-VL-Device-OS", "linux"}, {"User-Agent", "sync-core/0.1.0"}};
    if (body.is_null()) return server.request(method, path, "", headers);
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Content-Encoding", "gzip");
    return server.request(method, path, gzip(body.dump()), headers);
  }
  // Returns the raw reply, because a commit is judged twice: by its HTTP status and by the
  // "status" of each entry in "files".
  Reply commit(const std::string& ns, const json& files) const {
    return call("POST", "/v1/sync/" + ns + "/commits", {{"files", files}});
  }
  // For feed reads that should succeed: another status is recorded as a failure, but the body is
  // still parsed and returned. Tests that expect an error, or a cursor that is no unsigned number,
  // go through `call`.
  json feed(const std::string& ns, std::uint64_t cursor, unsigned limit = 1000) const {
    Reply r = call("GET", "/v1/sync/" + ns + "/feed?cursor=" + std::to_string(cursor) + "&limit=" + std::to_string(limit));
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json_body();
  }
  // Seals the missing blobs, uploads them as one pack and confirms; `corrupt` flips one byte of the pack.
  Reply upload_and_confirm(const std::string& ns, const json& reply, const std::map<std::string, std::string>& blobs,
                           bool corrupt = false) const {
    // The blobs lie back to back, and each offset is the pack's size before the blob is appended.
    // With the usual 16-byte GCM tag, chunks of 70000, 50000 and 90000 bytes in that order get the
    // offsets 0, 70016 and 120032, and the pack has 210048 bytes.
    std::string pack;
    json manifest_blobs = json::array();
    for (const auto& m : reply["missing"]) {
      std::string hash = m["hash"];
      // Key and nonce are the ones the server chose for this blob. `blobs.at` throws when the
      // server asks for a hash the test did not supply. The manifest keeps the requested hash even
      // if the map holds other content under it, which is how a test sends wrong content.
      std::string sealed = seal_blob(base64_decode(m["key"]), base64_decode(m["nonce"]), blobs.at(hash));
      manifest_blobs.push_back({{"hash", hash}, {"offset", pack.size()}, {"length", sealed.size()}});
      pack += sealed;
    }
    // Flips the lowest bit of the middle byte after the offsets were taken, so sizes and manifest
    // still agree and only the sealed bytes are wrong. It needs at least one missing blob, as an
    // empty pack has no byte to flip.
    if (corrupt) pack[pack.size() / 2] ^= 1;
    const json& upload = reply["upload"];
    // The upload URL carries its own signature, so no bearer token is sent. A damaged pack is
    // expected to upload with 200 too: its content is checked when the commit is confirmed, not
    // when the bytes arrive.
    Reply put = server.request("PUT", upload["url"], pack, {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(put.status, 200u) << put.body;
    // `json::array` makes "packs" a list of one pack explicitly; nested braces alone could be read
    // by the JSON library as an object or as a list.
    json manifest = {{"packs", json::array({{{"packKey", upload["packKey"]}, {"size", pack.size()}, {"blobs", manifest_blobs}}})}};
    return call("POST", "/v1/sync/" + ns + "/commits/" + upload["commitId"].get<std::string>(), manifest);
  }
};

// Each test gets its own server process with a fresh data folder, so sequence numbers start at 1
// and changed settings or faults do not reach the next test. The members depend on their order:
// the account needs the running server, and the client needs both.
class DevServerTest : public ::testing::Test {
 protected:
  DevServer server;
  Account alice = server.create_account("alice");
  Client a{server, server.access_token(alice.credential)};
};

// Finds an entry by its path, so a test need not rely on the order of the reply. The result refers
// into `files`, which has to stay alive while it is used. A path that is absent throws, which
// fails the test with the path in the message.
const json& by_path(const json& files, const std::string& path) {
  for (const auto& f : files)
    if (f["path"] == path) return f;
  throw std::runtime_error("no entry " + path);
}

}  // namespace

TEST_F(DevServerTest, TheLoginPageSaysAccountsAreMadeAtTheFirstSignIn) {
  Reply page = server.get("/login");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Accounts are made at the first sign-in"), std::string::npos);
  // The path exists but takes no POST, hence 405 and not 404.
  EXPECT_EQ(server.post_json("/login", json::object()).status, 405u);
}

TEST_F(DevServerTest, DeviceCodeSignInHandsOutACredentialThatExchangesForAJwt) {
  Reply begin = server.post_json("/auth/device/code", {{"clientName", "Vellumar.app"}, {"hostname", "box"}, {"os", "macos"}});
  ASSERT_EQ(begin.status, 200u);
  json code = begin.json_body();
  for (const char* key : {"deviceCode", "userCode", "verificationUri", "verificationUriComplete"})
    EXPECT_TRUE(code[key].is_string()) << key;
  EXPECT_TRUE(code["expiresIn"].is_number_integer());
  EXPECT_TRUE(code["interval"].is_number_integer());
  // Every call is a real poll that can use up an outcome, so the order of the polls below matters.
  auto poll = [&] { return server.post_json("/auth/device/token", {{"deviceCode", code["deviceCode"]}}); };

  Reply pending = poll();
  EXPECT_EQ(pending.status, 400u);
  EXPECT_EQ(pending.json_body()["error"], "authorization_pending");
  // The control call plays the person in the browser: it names the sign-in by its user code, while
  // the device polls with the device code.
  server.control("POST", "device", {{"userCode", code["userCode"]}, {"outcome", "slow_down"}});
  // The slow_down outcome holds for one poll. The next one is back to pending, and the code can
  // still be approved.
  EXPECT_EQ(poll().json_body()["error"], "slow_down");
  EXPECT_EQ(poll().json_body()["error"], "authorization_pending");
  server.control("POST", "device", {{"userCode", code["userCode"]}, {"outcome", "approve"}, {"sub", "alice"}});
  Reply done = poll();
  ASSERT_EQ(done.status, 200u) << done.body;
  json body = done.json_body();
  std::string credential = body["token"];
  EXPECT_TRUE(credential.starts_with("vlc_"));
  EXPECT_EQ(body["user"]["uid"], "alice");
  EXPECT_EQ(body["user"]["email"], "alice@example.test");
  EXPECT_EQ(poll().json_body()["error"], "expired_token");  // one credential per code

  // The new credential exchanges for a JWT whose payload names the account and an expiry.
  Reply exchange = server.request("POST", "/auth/token", "", {{"Authorization", "Bearer " + credential}});
  ASSERT_EQ(exchange.status, 200u);
  json tok = exchange.json_body();
  EXPECT_EQ(tok["expiresIn"], 900);
  std::string jwt = tok["accessToken"];
  // A JWT is header, payload and signature joined by dots. With fewer than two dots the first and
  // the last position are equal, so the assertion stops the test before the length `d2 - d1 - 1`
  // can wrap around.
  auto d1 = jwt.find('.'), d2 = jwt.rfind('.');
  ASSERT_NE(d1, d2);
  std::string payload_b64 = jwt.substr(d1 + 1, d2 - d1 - 1);
  // JWTs use the URL alphabet of base64 without padding. The two differing characters are mapped
  // back, then '=' is added up to a multiple of four: 54 characters get two, 55 get one.
  for (char& c : payload_b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (payload_b64.size() % 4) payload_b64 += '=';
  json payload = json::parse(base64_decode(payload_b64));
  EXPECT_EQ(payload["sub"], "alice");
  EXPECT_GT(payload["exp"].get<std::int64_t>(), std::time(nullptr));

  // The server checks the signature: a token with a changed payload is refused.
  std::string forged = jwt;
  // Changes the second character of the payload. The choice between 'A' and 'B' makes sure that it
  // really differs from what stood there. The signature covers the encoded text, so one character
  // is enough, and the untouched token passing right after shows that the change caused the 401.
  forged[d1 + 2] = forged[d1 + 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(server.get("/v1/sync/me/status", forged).status, 401u);
  EXPECT_EQ(server.get("/v1/sync/me/status", jwt).status, 200u);
}

TEST_F(DevServerTest, DeviceCodeOutcomesDeniedAndExpired) {
  // Each outcome needs a new code, as a denied or expired one is finished. The outcome is set
  // before the first poll, so that poll already reports it.
  for (std::string outcome : {"deny", "expire"}) {
    json code = server.post_json("/auth/device/code", {{"clientName", "x"}, {"hostname", "h"}, {"os", "linux"}}).json_body();
    server.control("POST", "device", {{"userCode", code["userCode"]}, {"outcome", outcome}});
    Reply r = server.post_json("/auth/device/token", {{"deviceCode", code["deviceCode"]}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json_body()["error"], outcome == "deny" ? "access_denied" : "expired_token");
  }
  // A code whose lifetime ran out expires by itself.
  server.control("POST", "settings", {{"deviceExpiresIn", 0}});
  // With a lifetime of 0 the first poll is already too late, so the test needs no sleep. The empty
  // body also shows that the client's name, host and system can be left out.
  json code = server.post_json("/auth/device/code", json::object()).json_body();
  EXPECT_EQ(server.post_json("/auth/device/token", {{"deviceCode", code["deviceCode"]}}).json_body()["error"], "expired_token");
}

TEST_F(DevServerTest, TokenExchangeAndOrganisationList) {
  EXPECT_EQ(server.request("POST", "/auth/token").status, 401u);
  EXPECT_EQ(server.request("POST", "/auth/token", "", {{"Authorization", "Bearer vlc_nope"}}).status, 401u);
  server.create_org("acme", "Acme Inc");
  server.create_org("zeta");
  server.create_org("other");
  server.set_access("zeta", "alice", "read");
  server.set_access("acme", "alice", "write");
  // This list is read with the long-lived credential itself, not with the access token made from
  // it.
  Reply orgs = server.get("/orgs", alice.credential);
  ASSERT_EQ(orgs.status, 200u);
  // "other" is missing because alice was given no access to it, and an organisation made without a
  // name has no "name" key at all. The ordered JSON type compares in order, so both the sequence
  // of the organisations and that of their keys count.
  EXPECT_EQ(orgs.json_body(), json::parse(R"({"orgs":[{"slug":"acme","name":"Acme Inc"},{"slug":"zeta"}]})"));
  EXPECT_EQ(server.get("/orgs", "vlc_wrong").status, 401u);

  server.control("POST", "revoke", {{"sub", "alice"}});
  EXPECT_EQ(server.request("POST", "/auth/token", "", {{"Authorization", "Bearer " + alice.credential}}).status, 401u);
}

TEST_F(DevServerTest, CommitNeedsBlobsThenPackUploadConfirmAndASecondDeviceReadsThem) {
  std::vector<std::string> chunks = {random_text(70000), random_text(50000), random_text(90000)};
  std::string small = "small file";
  // One commit with the three ways an entry can go: a folder has no content, the small file brings
  // its content inline, and the big file names only hashes. The first two are accepted at once
  // while the third waits for its upload.
  json files = json::array({{{"op", "put"}, {"path", "docs"}, {"kind", "dir"}, {"baseVersion", 0}},
                            put_entry("docs/small.txt", small), put_chunked("docs/big.bin", chunks)});
  Reply first = a.commit("me", files);
  ASSERT_EQ(first.status, 200u) << first.body;
  json reply = first.json_body();
  EXPECT_EQ(by_path(reply["files"], "docs")["status"], "ok");
  EXPECT_EQ(by_path(reply["files"], "docs/small.txt")["status"], "ok");
  EXPECT_EQ(by_path(reply["files"], "docs/big.bin")["status"], "pending");
  // One missing blob per chunk; the hash of the whole file is not asked for.
  ASSERT_EQ(reply["missing"].size(), 3u);
  std::set<std::string> keys;
  for (const auto& m : reply["missing"]) {
    EXPECT_EQ(base64_decode(m["key"]).size(), 32u);
    EXPECT_EQ(base64_decode(m["nonce"]).size(), 12u);
    keys.insert(m["key"]);
  }
  EXPECT_EQ(keys.size(), 3u);  // a fresh key per blob
  ASSERT_TRUE(reply["upload"].is_object());
  EXPECT_GT(reply["upload"]["maxBytes"].get<std::uint64_t>(), 0u);

  std::map<std::string, std::string> blobs;
  for (const auto& c : chunks) blobs[blake3_hex(c)] = c;
  Reply confirm = a.upload_and_confirm("me", reply, blobs);
  ASSERT_EQ(confirm.status, 200u) << confirm.body;
  json confirmed = confirm.json_body();
  EXPECT_EQ(by_path(confirmed["files"], "docs/big.bin")["status"], "ok");
  EXPECT_EQ(by_path(confirmed["files"], "docs/big.bin")["version"], 1);

  // A second device of the account reads the feed, locates the chunks and reads them with ranged GETs.
  Client b{server, server.access_token(alice.credential), "device-b"};
  // Three entries were committed, so the cursor ends at 3: confirming the pending file has not
  // added a fourth change.
  json page = b.feed("me", 0);
  ASSERT_EQ(page["files"].size(), 3u);
  EXPECT_EQ(page["nextCursor"], 3);
  const json& small_entry = by_path(page["files"], "docs/small.txt");
  EXPECT_EQ(base64_decode(small_entry["inline"]), small);
  // The entry names the device that wrote it, not the one that reads the feed.
  EXPECT_EQ(small_entry["actorDevice"], "device-a");
  EXPECT_EQ(small_entry["actorSub"], "alice");
  const json& big = by_path(page["files"], "docs/big.bin");
  EXPECT_FALSE(big.contains("inline"));
  EXPECT_EQ(big["chunks"].size(), 3u);
  EXPECT_EQ(big["size"], 210000);

  json locate = json::object();
  locate["hashes"] = big["chunks"];
  json located = b.call("POST", "/v1/sync/me/blobs/locate", locate).json_body();
  EXPECT_TRUE(located["missing"].empty());
  ASSERT_EQ(located["packs"].size(), 1u) << located.dump().substr(0, 600);
  std::string url = located["packs"][0]["url"];
  std::string assembled;
  for (const auto& h : big["chunks"]) {
    // Located blobs are matched by hash, so their order in the reply does not matter. The pointer
    // stays null when a chunk was not located, and the assertion ends the test before it is
    // dereferenced.
    const json* loc = nullptr;
    for (const auto& l : located["blobs"])
      if (l["hash"] == h) loc = &l;
    ASSERT_NE(loc, nullptr);
    std::uint64_t off = (*loc)["offset"], len = (*loc)["length"];
    // Both ends of an HTTP range are inclusive, hence the minus one: offset 0 and length 70016
    // become "bytes=0-70015". The length is that of the sealed blob, tag included.
    Reply range = server.request("GET", url, "", {{"Range", "bytes=" + std::to_string(off) + "-" + std::to_string(off + len - 1)}});
    ASSERT_EQ(range.status, 206u);
    ASSERT_EQ(range.body.size(), len);
    EXPECT_EQ(range.headers["content-range"].substr(0, 6), "bytes ");
    // Decrypt with the key and nonce the server handed out.
    std::string key = base64_decode((*loc)["key"]), nonce = base64_decode((*loc)["nonce"]);
    // Compares sealed bytes: the known plain text is sealed again with the key and nonce from the
    // reply. AES-GCM gives the same output for the same key, nonce and text, so equality shows
    // that these two belong to the stored blob.
    std::string plain = blobs.at(h);
    EXPECT_EQ(seal_blob(key, nonce, plain), range.body);
    assembled += plain;
  }
  // The pieces were joined in the order of the feed's "chunks", so a matching hash shows that this
  // order was kept.
  EXPECT_EQ(blake3_hex(assembled), big["hash"]);

  // Small content locates inline; an unknown hash is missing.
  json inl = b.call("POST", "/v1/sync/me/blobs/locate", {{"hashes", {blake3_hex(small), blake3_hex("nope")}}}).json_body();
  EXPECT_EQ(base64_decode(inl["blobs"][0]["inline"]), small);
  EXPECT_EQ(inl["missing"], json::array({blake3_hex("nope")}));

  json status = b.call("GET", "/v1/sync/me/status").json_body();
  EXPECT_EQ(status["lastSeq"], 3);
  EXPECT_EQ(status["files"], 3);
  // "bytes" counts plain content, 210000 + 10 = 210010, without the tags that sealing adds.
  // "files" counts the folder as well.
  EXPECT_EQ(status["bytes"], 210000 + small.size());
  EXPECT_EQ(status["packs"], 1);

  // HEAD for warm-ups and the whole pack without a Range header.
  EXPECT_EQ(server.request("HEAD", "/").status, 200u);
  // The signed URL again needs no token. Without a Range header the answer is 200 rather than 206.
  EXPECT_EQ(server.request("GET", url).status, 200u);
}

TEST_F(DevServerTest, ABadPackIsRefusedAndAConsumedCommitIsExpired) {
  std::string content = random_text(40000);
  json reply = a.commit("me", json::array({put_entry("f.bin", content, 0, false)})).json_body();
  ASSERT_EQ(reply["missing"].size(), 1u);
  // The length announced for a missing blob is that of the plain content, before sealing.
  EXPECT_EQ(reply["missing"][0]["length"], 40000);
  std::map<std::string, std::string> blobs = {{blake3_hex(content), content}};
  Reply bad = a.upload_and_confirm("me", reply, blobs, /*corrupt=*/true);
  EXPECT_EQ(bad.status, 422u);
  EXPECT_EQ(bad.json_body()["code"], "bad_pack");
  // Wrong content under the right key is caught by the hash check.
  Reply wrong = a.upload_and_confirm("me", reply, {{blake3_hex(content), content + "x"}});
  EXPECT_EQ(wrong.status, 422u);
  EXPECT_EQ(a.feed("me", 0)["files"].size(), 0u);

  // Two refused confirms have not used up the upload: the same reply, with its URL and commit id,
  // still works once the right pack arrives.
  Reply good = a.upload_and_confirm("me", reply, blobs);
  ASSERT_EQ(good.status, 200u) << good.body;
  EXPECT_EQ(good.json_body()["files"][0]["status"], "ok");
  // A commit that was confirmed is answered with 410, whereas an id that was never handed out gets
  // 404 below. A client can thus tell a finished upload from a wrong id.
  Reply again = a.call("POST", "/v1/sync/me/commits/" + reply["upload"]["commitId"].get<std::string>(), {{"packs", json::array()}});
  EXPECT_EQ(again.status, 410u);
  EXPECT_EQ(again.json_body()["code"], "commit_expired");
  EXPECT_EQ(a.call("POST", "/v1/sync/me/commits/c_unknown", {{"packs", json::array()}}).status, 404u);

  // An upload slot that outlived its time answers commit_expired as well.
  server.control("POST", "settings", {{"commitTtl", 0}});
  // With a lifetime of 0 the slot is over by the time it is confirmed, so nothing has to wait. The
  // commit itself still hands out an upload.
  json late = a.commit("me", json::array({put_entry("g.bin", random_text(20000), 0, false)})).json_body();
  Reply expired = a.call("POST", "/v1/sync/me/commits/" + late["upload"]["commitId"].get<std::string>(), {{"packs", json::array()}});
  EXPECT_EQ(expired.json_body()["code"], "commit_expired");
}

TEST_F(DevServerTest, StaleAndDeniedCommits) {
  Account bob = server.create_account("bob");
  Client b{server, server.access_token(bob.credential), "device-b"};
  server.create_org("acme");
  server.set_access("acme", "alice", "write");
  server.set_access("acme", "bob", "read");

  json ok = a.commit("acme", json::array({put_entry("plan.txt", "v1")})).json_body();
  std::string id = ok["files"][0]["fileId"];
  ASSERT_EQ(ok["files"][0]["version"], 1);

  // A put against an old version, and a new file over an existing path, are stale with the current entry.
  json stale = a.commit("acme", json::array({put_entry("plan.txt", "v2")})).json_body();
  EXPECT_EQ(stale["files"][0]["status"], "stale");
  EXPECT_EQ(stale["files"][0]["current"]["fileId"], id);
  EXPECT_EQ(base64_decode(stale["files"][0]["current"]["inline"]), "v1");
  // An update names both the file and the version it replaces. The first send takes the file from
  // version 1 to 2; the identical second send still says 1 and is stale, so a repeated request is
  // not applied twice.
  json update = put_entry("plan.txt", "v2", 1);
  update["fileId"] = id;
  EXPECT_EQ(a.commit("acme", json::array({update})).json_body()["files"][0]["status"], "ok");
  EXPECT_EQ(a.commit("acme", json::array({update})).json_body()["files"][0]["status"], "stale");

  // A reader's puts and deletes are denied and carry the current entry; its feed marks entries read-only.
  json denied = b.commit("acme", json::array({put_entry("plan.txt", "mine", 2), put_entry("new.txt", "x")})).json_body();
  EXPECT_EQ(denied["files"][0]["status"], "denied");
  EXPECT_EQ(denied["files"][0]["current"]["version"], 2);
  EXPECT_EQ(denied["files"][1]["status"], "denied");
  EXPECT_FALSE(denied["files"][1].contains("current"));
  json page = b.feed("acme", 0);
  EXPECT_EQ(page["files"][0]["readOnly"], true);
  // For a writer the key is absent, not false.
  EXPECT_FALSE(a.feed("acme", 0)["files"][0].contains("readOnly"));
  EXPECT_EQ(b.call("POST", "/v1/sync/acme/files/" + id + "/restore", {{"version", 1}}).status, 403u);

  // Access changes move aclSeq; outsiders get no namespace at all.
  std::uint64_t acl = page["aclSeq"];
  server.set_access("acme", "bob", "write");
  json after = b.feed("acme", 0);
  EXPECT_GT(after["aclSeq"].get<std::uint64_t>(), acl);
  EXPECT_FALSE(after["files"][0].contains("readOnly"));
  server.set_access("acme", "bob", "none");
  // An outsider gets the same 404 as for an organisation that does not exist, so the reply does
  // not reveal that there is one.
  EXPECT_EQ(b.call("GET", "/v1/sync/acme/status").status, 404u);

  // A folder delete that would take files this device did not delete is stale.
  json dir = a.commit("me", json::array({{{"op", "put"}, {"path", "d"}, {"kind", "dir"}, {"baseVersion", 0}},
                                          put_entry("d/x", "x")})).json_body();
  json del = {{"op", "delete"}, {"path", "d"}, {"fileId", dir["files"][0]["fileId"]}, {"kind", "dir"}, {"baseVersion", 1}};
  EXPECT_EQ(a.commit("me", json::array({del})).json_body()["files"][0]["status"], "stale");
  json del_child = {{"op", "delete"}, {"path", "d/x"}, {"fileId", dir["files"][1]["fileId"]}, {"kind", "file"}, {"baseVersion", 1}};
  // The same folder delete that was stale a moment ago passes once the delete of its child stands
  // before it in the commit. One commit is enough for both.
  json both = a.commit("me", json::array({del_child, del})).json_body();
  EXPECT_EQ(both["files"][0]["status"], "ok");
  EXPECT_EQ(both["files"][1]["status"], "ok");
}

TEST_F(DevServerTest, FoldersMoveWithTheirContents) {
  json made = a.commit("me", json::array({{{"op", "put"}, {"path", "old"}, {"kind", "dir"}, {"baseVersion", 0}},
                                           put_entry("old/a.txt", "a")})).json_body();
  // A move is a put with the known `fileId` under a new path. Only the folder is sent; the server
  // rewrites the paths below it.
  json move = {{"op", "put"}, {"path", "new"}, {"fileId", made["files"][0]["fileId"]}, {"kind", "dir"}, {"baseVersion", 1}};
  EXPECT_EQ(a.commit("me", json::array({move})).json_body()["files"][0]["status"], "ok");
  // Cursor 2 skips the two creations. What follows are the moved folder and its child, each with a
  // change of its own, the folder first so that a reader can place the child in it.
  json page = a.feed("me", 2);
  ASSERT_EQ(page["files"].size(), 2u);
  EXPECT_EQ(page["files"][0]["path"], "new");
  EXPECT_EQ(page["files"][1]["path"], "new/a.txt");
}

// Escaped request texts arrive as the texts they stand for, and replies carry them back as valid JSON: texts
// with quotes, backslashes and control characters, other scripts, and a device name that is not UTF-8.
TEST_F(DevServerTest, TextsThatNeedEscapesRoundTripThroughCommitsAndTheFeed) {
  const std::string path = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" back\\slash\x01";
  const std::string device = "dev\xff";
  // Raw string literals keep the backslashes, so the server receives the escapes themselves.
  // "mtime" serves only as a carrier for the short escapes and comes back as the same text.
  const std::string body = R"({"files":[{"op":"put","path":"caf\u00e9 \ud83d\ude00 \"q\" back\\slash\u0001",)"
                     R"("kind":"dir","mtime":"\/\b\f\n\r\t","baseVersion":0}]})";
  Reply r = server.request("POST", "/v1/sync/me/commits", body,
                           {{"Authorization", "Bearer " + a.token}, {"X-VL-Device", device}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json_body()["files"][0]["path"], path);
  json entry = a.feed("me", 0)["files"][0];
  EXPECT_EQ(entry["path"], path);
  EXPECT_EQ(entry["mtime"], "/\b\f\n\r\t");
  EXPECT_EQ(entry["actorDevice"], "dev\xef\xbf\xbd");  // the byte that is not UTF-8, replaced
}

TEST_F(DevServerTest, FeedPagesCursorExpiryAndAclSeq) {
  json files = json::array();
  for (int i = 0; i < 5; ++i) files.push_back(put_entry("f" + std::to_string(i), "c" + std::to_string(i)));
  a.commit("me", files);
  // `nextCursor` is the sequence number of the last entry on the page. The five files hold 1 to 5,
  // so a page of two ends at 2, and passing that back continues with 3.
  json p1 = a.feed("me", 0, 2);
  EXPECT_EQ(p1["files"].size(), 2u);
  EXPECT_EQ(p1["nextCursor"], 2);
  // The cap set on the server wins over the larger limit in the request: one entry comes back
  // although 1000 were allowed. A cap of 0 lifts it again.
  server.control("POST", "feed-limit", {{"namespace", "me"}, {"sub", "alice"}, {"limit", 1}});
  json p2 = a.feed("me", 2, 1000);
  EXPECT_EQ(p2["files"].size(), 1u);
  EXPECT_EQ(p2["nextCursor"], 3);
  server.control("POST", "feed-limit", {{"namespace", "me"}, {"sub", "alice"}, {"limit", 0}});
  json rest = a.feed("me", 3);
  EXPECT_EQ(rest["files"].size(), 2u);
  EXPECT_EQ(rest["nextCursor"], 5);
  // A reader that is up to date gets an empty page, not an error.
  EXPECT_EQ(a.feed("me", 5)["files"].size(), 0u);

  std::uint64_t acl = rest["aclSeq"];
  server.control("POST", "acl-bump", {{"namespace", "me"}, {"sub", "alice"}});
  EXPECT_EQ(a.feed("me", 5)["aclSeq"], acl + 1);

  // Drops the history up to the newest change, 5, so the oldest number still retained is 6. Cursor
  // 3 then answers 410, while cursor 0 still lists all five files, which is how a client starts
  // over.
  server.control("POST", "expire-cursor", {{"namespace", "me"}, {"sub", "alice"}});
  Reply gone = a.call("GET", "/v1/sync/me/feed?cursor=3&limit=10");
  EXPECT_EQ(gone.status, 410u);
  EXPECT_EQ(gone.json_body()["code"], "cursor_expired");
  EXPECT_EQ(gone.json_body()["minRetainedSeq"], 6);
  json full = a.feed("me", 0);
  EXPECT_EQ(full["files"].size(), 5u);
  EXPECT_EQ(full["minRetainedSeq"], 6);
  // A cursor ahead of the namespace (a server that lost changes) is expired too.
  EXPECT_EQ(a.call("GET", "/v1/sync/me/feed?cursor=99").status, 410u);
  EXPECT_EQ(a.call("GET", "/v1/sync/me/feed?cursor=-1").status, 400u);
}

TEST_F(DevServerTest, VersionsAndRestore) {
  json c1 = a.commit("me", json::array({put_entry("doc.txt", "one")})).json_body();
  std::string id = c1["files"][0]["fileId"];
  json e2 = put_entry("doc.txt", "two", 1);
  e2["fileId"] = id;
  a.commit("me", json::array({e2}));
  json del = {{"op", "delete"}, {"path", "doc.txt"}, {"fileId", id}, {"kind", "file"}, {"baseVersion", 2}};
  ASSERT_EQ(a.commit("me", json::array({del})).json_body()["files"][0]["status"], "ok");

  json versions = a.call("GET", "/v1/sync/me/files/" + id + "/versions").json_body()["versions"];
  // Newest first: the delete is version 3, the update 2 and the creation 1. A delete is a version
  // of its own, with no hash.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0]["version"], 3);
  EXPECT_EQ(versions[0]["op"], "delete");
  EXPECT_TRUE(versions[0]["hash"].is_null());
  EXPECT_EQ(versions[2]["op"], "create");
  EXPECT_EQ(versions[2]["hash"], blake3_hex("one"));
  EXPECT_FALSE(versions[2]["committedAt"].get<std::string>().empty());

  // Restoring does not turn the history back. It adds version 4 with the content of version 1, as
  // an ordinary change with the next sequence number.
  Reply restored = a.call("POST", "/v1/sync/me/files/" + id + "/restore", {{"version", 1}});
  ASSERT_EQ(restored.status, 200u) << restored.body;
  json r = restored.json_body();
  EXPECT_EQ(r["seq"], 4);
  EXPECT_EQ(r["file"]["version"], 4);
  EXPECT_EQ(r["file"]["deleted"], false);
  EXPECT_EQ(base64_decode(r["file"]["inline"]), "one");
  // Version 3 is the delete and has no content to bring back, hence 422; version 9 never existed,
  // hence 404.
  EXPECT_EQ(a.call("POST", "/v1/sync/me/files/" + id + "/restore", {{"version", 3}}).status, 422u);
  EXPECT_EQ(a.call("POST", "/v1/sync/me/files/" + id + "/restore", {{"version", 9}}).status, 404u);
  EXPECT_EQ(a.call("GET", "/v1/sync/me/files/f_nope/versions").status, 404u);
}

TEST_F(DevServerTest, WebsocketNotifiesSubscribersOfChanges) {
  Account bob = server.create_account("bob");
  server.create_org("acme");
  server.set_access("acme", "alice", "write");
  server.set_access("acme", "bob", "write");
  std::string bob_token = server.access_token(bob.credential);
  server.control("POST", "settings", {{"pingInterval", 1}});

  WsClient ws_a(server), ws_b(server);
  // Each step waits for its answer. Without waiting for "subscribed", the commit below could be
  // made before the server knows the subscription, and its notice would be missed. A namespace
  // that alice cannot see does not make the subscription fail.
  ws_a.send({{"token", a.token}, {"type", "auth"}});
  ws_a.expect("ready");
  ws_a.send({{"namespaces", {"me", "acme", "not-mine"}}, {"projects", json::array()}, {"sessions", json::array()}, {"type", "subscribe"}});
  ws_a.expect("subscribed");
  ws_b.send({{"token", bob_token}, {"type", "auth"}});
  ws_b.expect("ready");
  ws_b.send({{"namespaces", {"me", "acme"}}, {"projects", json::array()}, {"sessions", json::array()}, {"type", "subscribe"}});
  ws_b.expect("subscribed");

  a.commit("me", json::array({put_entry("x", "x")}));
  json change = ws_a.expect("changes");
  EXPECT_EQ(change["ns"], "me");
  EXPECT_EQ(change["seq"], 1);
  EXPECT_FALSE(ws_b.read(std::chrono::milliseconds(300)));  // bob's "me" is another namespace

  Client b{server, bob_token, "device-b"};
  // Two files in one commit give a notice that already carries the second number, 2. Bob's own
  // socket gets it too, although bob made the change.
  b.commit("acme", json::array({put_entry("y", "y"), put_entry("z", "z")}));
  for (WsClient* ws : {&ws_a, &ws_b}) {
    json c = ws->expect("changes");
    EXPECT_EQ(c["ns"], "acme");
    EXPECT_EQ(c["seq"], 2);
  }

  server.control("POST", "push", {{"sub", "bob"}, {"message", {{"type", "resync"}}}});
  EXPECT_EQ(ws_b.expect("resync")["type"], "resync");
  ws_a.send({{"type", "pong"}});
  EXPECT_EQ(ws_a.expect("ping", std::chrono::seconds(5))["type"], "ping");

  WsClient bad(server);
  bad.send({{"token", "not-a-token"}, {"type", "auth"}});
  // The server closes the socket instead of sending an error message, so the read throws. Only
  // after that does `close_code` hold the server's code.
  EXPECT_THROW(bad.read(std::chrono::seconds(5)), std::runtime_error);
  EXPECT_EQ(bad.close_code(), 4001);
}

TEST_F(DevServerTest, PresignedUrlsRefuseForgeriesAndExpiry) {
  json reply = a.commit("me", json::array({put_entry("p.bin", random_text(30000), 0, false)})).json_body();
  std::string url = reply["upload"]["url"];
  // Swaps the last character for one that surely differs, '0' becoming '1' and anything else '0'.
  std::string forged = url.substr(0, url.size() - 1) + (url.back() == '0' ? '1' : '0');
  Reply r1 = server.request("PUT", forged, "data");
  EXPECT_EQ(r1.status, 403u);
  EXPECT_EQ(r1.json_body()["code"], "bad_signature");
  // A PUT URL does not read, and the signature binds the pack path.
  EXPECT_EQ(server.request("GET", url).status, 403u);
  std::string other = url;
  // "/storage/p_" has 11 characters, so this is the first character after the prefix. It is
  // replaced by a different one of the same length, which leaves the rest of the URL, signature
  // included, as it was.
  other.replace(other.find("/storage/p_") + 11, 1, other[other.find("/storage/p_") + 11] == 'a' ? "b" : "a");
  EXPECT_EQ(server.request("PUT", other, "data").status, 403u);
  EXPECT_EQ(server.request("PUT", url.substr(0, url.find('?')), "data").status, 403u);

  // A negative lifetime makes URLs that have expired when they are issued. Their code differs from
  // that of a forged URL, so a client can tell the two refusals apart.
  server.control("POST", "settings", {{"urlTtl", -5}});
  json late = a.commit("me", json::array({put_entry("q.bin", random_text(30000), 0, false)})).json_body();
  Reply r2 = server.request("PUT", late["upload"]["url"], "data");
  EXPECT_EQ(r2.status, 403u);
  EXPECT_EQ(r2.json_body()["code"], "url_expired");

  // A pack larger than the slot allows is refused.
  server.control("POST", "settings", {{"urlTtl", 3600}, {"maxPackBytes", 100}});
  // The normal lifetime was set back along with the size limit, as otherwise the expired URL would
  // be refused before the size mattered. 200 bytes against a limit of 100 are enough.
  json small = a.commit("me", json::array({put_entry("r.bin", random_text(30000), 0, false)})).json_body();
  EXPECT_EQ(server.request("PUT", small["upload"]["url"], std::string(200, 'x')).status, 413u);
}

TEST_F(DevServerTest, MalformedAndOversizedRequestsGetProblemReplies) {
  // Sends the body exactly as given, without the gzip of `Client::call`, so broken bytes reach the
  // parser unchanged. `extra` is taken by value because the token is added to it.
  auto raw = [&](const std::string& body, std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Authorization", "Bearer " + a.token);
    return server.request("POST", "/v1/sync/me/commits", body, extra);
  };
  struct Case {
    std::string body;
    unsigned status;
    std::string code;
  };
  // Three stages are told apart: text that is not JSON is bad_json, JSON of the wrong shape is
  // bad_request, and a well-formed entry that breaks a rule gets 422. So `01` is bad_json but
  // `1.0`, a valid number that is not written as an integer, is bad_request. In the hash case
  // "Yg==" is "b" while the hash is that of "a".
  std::vector<Case> cases = {
      {"{\"files\":[", 400, "bad_json"},
      {"{\"files\":[],\"files\":[]}", 400, "bad_json"},
      {"[]", 400, "bad_request"},
      {"{\"files\":{}}", 400, "bad_request"},
      {R"({"files":[{"op":"put","path":"a","kind":"dir","baseVersion":-1}]})", 400, "bad_request"},
      {R"({"files":[{"op":"move","path":"a","kind":"file","baseVersion":0}]})", 422, "invalid_entry"},
      {R"({"files":[{"op":"put","path":"../a","kind":"dir","baseVersion":0}]})", 422, "invalid_path"},
      {R"({"files":[{"op":"put","path":"a","kind":"file","baseVersion":0}]})", 422, "invalid_entry"},
      {R"({"files":[{"op":"put","path":"a","kind":"file","baseVersion":0,"hash":")" + blake3_hex("a") + R"(","inline":"Yg=="}]})",
       422, "hash_mismatch"},
      // Not JSON, however close: a lone surrogate, bytes that are not UTF-8, a raw control character, a
      // leading zero, a number beyond a double, a key twice in a nested object, data after the value.
      {R"({"files":[{"op":"put","path":"\ud800","kind":"dir","baseVersion":0}]})", 400, "bad_json"},
      {R"({"files":[{"op":"put","path":"\udc00\ud800","kind":"dir","baseVersion":0}]})", 400, "bad_json"},
      {"{\"files\":[{\"op\":\"put\",\"path\":\"a\xff\",\"kind\":\"dir\",\"baseVersion\":0}]}", 400, "bad_json"},
      {"{\"files\":[{\"op\":\"put\",\"path\":\"\xed\xa0\x80\",\"kind\":\"dir\",\"baseVersion\":0}]}", 400, "bad_json"},
      {"{\"files\":[{\"op\":\"put\",\"path\":\"a\tb\",\"kind\":\"dir\",\"baseVersion\":0}]}", 400, "bad_json"},
      {R"({"files":[{"op":"put","path":"a","kind":"dir","baseVersion":01}]})", 400, "bad_json"},
      {R"({"files":[{"op":"put","path":"a","kind":"dir","baseVersion":1e999}]})", 400, "bad_json"},
      {R"({"files":[{"op":"put","path":"a","kind":"dir","baseVersion":0,"x":{"k":1,"k":2}}]})", 400, "bad_json"},
      {R"({"files":[]} [])", 400, "bad_json"},
      {R"({"files":[{"op":"put","path":"a","kind":"dir","baseVersion":1.0}]})", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    Reply r = raw(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.headers["content-type"], "application/problem+json");
    json p = r.json_body();
    EXPECT_EQ(p["code"], c.code) << c.body;
    // The body repeats the HTTP status, and the two have to agree.
    EXPECT_EQ(p["status"], c.status);
    EXPECT_TRUE(p["detail"].is_string());
  }
  EXPECT_EQ(raw("not gzip", {{"Content-Encoding", "gzip"}}).status, 400u);
  // 40 MiB of spaces shrink to a small body, so this 413 comes from the size after unpacking. The
  // next line sends one byte more than 32 MiB unpacked.
  EXPECT_EQ(raw(gzip(std::string(40u << 20, ' ')), {{"Content-Encoding", "gzip"}}).status, 413u);
  EXPECT_EQ(raw(std::string((32u << 20) + 1, ' ')).status, 413u);
  EXPECT_EQ(server.request("POST", "/v1/sync/me/commits", "{\"files\":[]}").status, 401u);
  EXPECT_EQ(a.call("GET", "/v1/sync/no-such-org/status").status, 404u);
  EXPECT_EQ(a.call("GET", "/v1/sync/me/nothing").status, 404u);
  // The server is still there.
  EXPECT_EQ(a.call("GET", "/v1/sync/me/status").status, 200u);
}

TEST_F(DevServerTest, ScriptedFaultsAndTheRequestLog) {
  // The three rules overlap on purpose. The first serves two status requests with 503 and is then
  // used up; the wildcard covers what the more exact rules leave. Paths are matched without the
  // query, so the feed rule also meets "?cursor=0&limit=1".
  server.control("POST", "faults", {{"method", "GET"}, {"path", "/v1/sync/me/status"}, {"status", 503}, {"code", "busy"}, {"times", 2}});
  server.control("POST", "faults", {{"path", "/v1/sync/me/feed"}, {"drop", true}});
  server.control("POST", "faults", {{"path", "/v1/sync/*"}, {"delayMs", 50}});
  EXPECT_EQ(a.call("GET", "/v1/sync/me/status").status, 503u);
  Reply second = a.call("GET", "/v1/sync/me/status");
  EXPECT_EQ(second.status, 503u);
  EXPECT_EQ(second.json_body()["code"], "busy");
  // A dropped connection gives no reply at all, so the client throws instead of returning a
  // status.
  EXPECT_ANY_THROW(a.call("GET", "/v1/sync/me/feed?cursor=0&limit=1"));
  EXPECT_EQ(a.call("GET", "/v1/sync/me/status").status, 200u);  // the delay rule, then the real reply
  EXPECT_EQ(a.call("GET", "/v1/sync/me/status").status, 200u);

  json log = server.control("GET", "requests")["requests"];
  ASSERT_GE(log.size(), 5u);
  // The newest entry is the last status call and not the control request that fetches the log.
  const json& entry = log[log.size() - 1];
  EXPECT_EQ(entry["method"], "GET");
  EXPECT_EQ(entry["path"], "/v1/sync/me/status");
  EXPECT_EQ(entry["headers"]["authorization"], "<redacted>");
  EXPECT_EQ(entry["headers"]["x-vl-device"], "device-a");
  // Searches the whole log as text, so the token must not turn up in any field, not just in the
  // authorization header.
  EXPECT_EQ(log.dump().find(a.token), std::string::npos);
  server.control("DELETE", "requests");
  EXPECT_TRUE(server.control("GET", "requests")["requests"].empty());
}

TEST(DevServerProcess, StopsOnSigtermAndKeepsStateAcrossRestarts) {
  DevServer server;
  Account alice = server.create_account("alice");
  Client a{server, server.access_token(alice.credential)};
  a.commit("me", json::array({put_entry("kept.txt", "kept")}));
  // 0 means that the process ended by itself after SIGTERM; death by a signal would give -1.
  EXPECT_EQ(server.stop(), 0);
  // Starts on the same data folder but on a new port.
  server.restart();
  a.token = server.access_token(alice.credential);  // the credential and the signing secret survived
  json page = a.feed("me", 0);
  ASSERT_EQ(page["files"].size(), 1u);
  EXPECT_EQ(base64_decode(page["files"][0]["inline"]), "kept");

  DevServer::Options options;
  options.test_control = false;
  // A second server beside the first, with its own port and folder. Without test control its
  // `/_control` paths answer 404, so helpers such as `create_account` would throw on it.
  DevServer plain(options);
  EXPECT_EQ(plain.request("POST", "/_control/accounts", "{}").status, 404u);
}

TEST(DevServerProcess, ServesHttpsWithItsOwnCa) {
  DevServer::Options options;
  options.tls = true;
  DevServer server(options);
  EXPECT_TRUE(server.url().starts_with("https://127.0.0.1:"));
  EXPECT_TRUE(std::filesystem::exists(server.ca_file()));
  // Account creation, token exchange and the status call all run over TLS here, so the control API
  // is covered as well.
  Account alice = server.create_account("alice");
  Reply status = server.get("/v1/sync/me/status", server.access_token(alice.credential));
  EXPECT_EQ(status.status, 200u);
}
