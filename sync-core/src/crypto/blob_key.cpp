/*
 * Encrypts and decrypts blobs with AES-256-GCM through OpenSSL, in pieces of at most 64 KiB under
 * one context, so the tag covers the whole blob. encrypt copies the plaintext and hands the copy
 * to encrypt_in_place; decrypt and decrypt_into share the context set-up and the final tag check.
 * Plaintext exists in the output buffer before the tag is checked, so both decryption paths wipe
 * it when an update or the check fails.
 */
#include "crypto/blob_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "wire/base64.hpp"

namespace crypto {
namespace {

constexpr const char* kEncryptFault = "AES-GCM encryption of an in-memory buffer cannot fail";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once: an implicit fetch on every call costs a provider look-up.
const EVP_CIPHER* aes_256_gcm() {
  // The static is initialised once even when threads race here, and the cipher is kept for the
  // life of the process. If the fetch fails, the built-in EVP_aes_256_gcm() stands in.
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c ? static_cast<const EVP_CIPHER*>(c) : EVP_aes_256_gcm();
  }();
  return cipher;
}

// The cipher runs over pieces of this size (EVP lengths are int, and a piece stays in cache).
constexpr std::size_t kPiece = std::size_t{64} << 10;

error::Error decrypt_failed() { return error::Error::integrity("blob failed to decrypt"); }

}  // namespace

Result<BlobKey> BlobKey::from_b64(std::string_view key, std::string_view nonce) {
  auto k = wire::base64_decode(key);
  if (!k) return error::Error::invalid("blob key: " + k.error().message());
  auto n = wire::base64_decode(nonce);
  if (!n) return error::Error::invalid("blob nonce: " + n.error().message());
  // The lengths must be checked before the fixed-size copies below, which read exactly 32 and 12
  // bytes.
  if (k->size() != 32) {
    OPENSSL_cleanse(k->data(), k->size());
    return error::Error::invalid("blob key is not 32 bytes");
  }
  if (n->size() != 12) return error::Error::invalid("blob nonce is not 12 bytes");
  BlobKey out;
  std::memcpy(out.key.data(), k->data(), 32);
  std::memcpy(out.nonce.data(), n->data(), 12);
  // The decoded key is wiped once copied, because freeing the vector would leave its bytes in the
  // heap.
  OPENSSL_cleanse(k->data(), k->size());
  return out;
}

void encrypt_in_place(const BlobKey& key, std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.key.data(), key.nonce.data(), nullptr) != 1) {
    throw std::logic_error(kEncryptFault);
  }
  // 100000 bytes run as pieces of 65536 and 34464. Empty data skips the loop and still gets a tag.
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(kPiece, data.size() - done);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), data.data() + done, &written, data.data() + done, static_cast<int>(n)) != 1 ||
        written != static_cast<int>(n)) {
      throw std::logic_error(kEncryptFault);
    }
    done += n;
  }
  int tail = 0;
  // The tag can be read only after the final call. GCM holds back no bytes, so that call writes
  // nothing to `tag` and `tail` must be 0.
  if (EVP_EncryptFinal_ex(ctx.get(), tag.data(), &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) != 1) {
    throw std::logic_error(kEncryptFault);
  }
}

std::vector<std::uint8_t> encrypt(const BlobKey& key, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  encrypt_in_place(key, std::span(out).first(plaintext.size()), std::span(out).last<kTagSize>());
  return out;
}

namespace {

// A decryption context under the blob's key and nonce that will check `tag`; none when the library fails.
Ctx decryption(const BlobKey& key, const std::uint8_t* tag) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The control call takes a non-const pointer, so it gets a local copy of the tag rather than the
  // caller's const bytes.
  std::uint8_t expected[kTagSize];
  std::memcpy(expected, tag, kTagSize);
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.key.data(), key.nonce.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, expected) != 1) {
    return nullptr;
  }
  return ctx;
}

// The library checks the tag in constant time.
bool tag_verifies(EVP_CIPHER_CTX* ctx) {
  std::uint8_t unused[kTagSize];
  int tail = 0;
  return EVP_DecryptFinal_ex(ctx, unused, &tail) == 1 && tail == 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> decrypt(const BlobKey& key, std::span<const std::uint8_t> data) {
  // Exactly 16 bytes is valid input: an empty plaintext with its tag. Anything shorter would make
  // the subtraction below wrap around.
  if (data.size() < kTagSize) return decrypt_failed();
  const std::size_t size = data.size() - kTagSize;
  Ctx ctx = decryption(key, data.data() + size);
  if (!ctx) return decrypt_failed();
  std::vector<std::uint8_t> out;
  // Reserving up front keeps the insertions from reallocating, which would leave decrypted bytes
  // in a freed block that the wipes below can't reach.
  out.reserve(data.size());
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(kPiece, size - done);
    // Each piece of ciphertext is appended and then decrypted where it lies, so the bytes are
    // still in cache and `out` needs no zero fill for its full size first.
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
               data.begin() + static_cast<std::ptrdiff_t>(done + n));
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &written, out.data() + done, static_cast<int>(n)) != 1 ||
        written != static_cast<int>(n)) {
      OPENSSL_cleanse(out.data(), out.size());
      return decrypt_failed();
    }
    done += n;
  }
  // The plaintext never leaves on a mismatch.
  if (!tag_verifies(ctx.get())) {
    OPENSSL_cleanse(out.data(), out.size());
    return decrypt_failed();
  }
  return out;
}

Result<void> decrypt_into(const BlobKey& key, std::span<const std::uint8_t> data, std::span<std::uint8_t> plain) {
  if (data.size() < kTagSize || plain.size() != data.size() - kTagSize) return decrypt_failed();
  // The tag starts right after the ciphertext, at offset plain.size(). When `plain` is the start
  // of `data`, decryption therefore overwrites the ciphertext but not the tag.
  Ctx ctx = decryption(key, data.data() + plain.size());
  if (!ctx) return decrypt_failed();
  bool ok = true;
  for (std::size_t done = 0; ok && done < plain.size();) {
    const std::size_t n = std::min(kPiece, plain.size() - done);
    int written = 0;
    ok = EVP_DecryptUpdate(ctx.get(), plain.data() + done, &written, data.data() + done, static_cast<int>(n)) == 1 &&
         written == static_cast<int>(n);
    done += n;
  }
  // A failed update skips the tag check, and either failure wipes the whole of `plain`, including
  // pieces that were already decrypted.
  if (!ok || !tag_verifies(ctx.get())) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return decrypt_failed();
  }
  return {};
}

}  // namespace crypto
