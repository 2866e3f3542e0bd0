#pragma once
// What the tests of updates share: an Ed25519 key pair that signs test archives (its public key and signatures
// in Base64, as the bundle's information and the feed carry them), an https server on loopback that answers
// each path with the reply set for it, and the sorted names in a folder.

#include <QByteArray>
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "Platform/tests/NetTestServer.hpp"

namespace updatetest {

inline std::string base64(const std::string& bytes) {
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    std::string publicKey() const {
        std::string raw(32, '\0');
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
        return base64(raw);
    }
    std::string sign(const std::string& bytes) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EVP_MD_CTX_free(context);
        return base64(signature);
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// Answers every request for a path with the raw HTTP reply put for it, 404 for others.
class FeedServer {
public:
    FeedServer(const std::string& certificate, const std::string& key)
        : server_(
              [this](const nettest::ServerRequest& request, nettest::Peer& peer) {
                  std::string raw;
                  {
                      std::lock_guard lock(mutex_);
                      auto found = replies_.find(std::string(request.target()));
                      raw = found == replies_.end() ? nettest::reply(404, "") : found->second;
                  }
                  peer.send(raw);
                  return true;
              },
              nettest::LoopbackServer::Tls{certificate, key}) {}

    void put(const std::string& path, std::string raw) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(raw);
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    std::uint16_t port() const { return server_.port(); }
    int requests() const { return server_.requests(); }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> replies_;  // path -> raw HTTP reply
    nettest::LoopbackServer server_;
};

inline std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) all.push_back(entry.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
}

}  // namespace updatetest
