// Blob encryption against published AES-256-GCM vectors and Python's cryptography package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "wire/base64.hpp"
#include "crypto/blob_key.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Digits are taken in pairs, so an odd last digit is dropped and an empty text gives no bytes.
// Writing the bound as i + 1 < size avoids size() - 1, which would wrap for an empty text.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The digits are lower case because the tests compare these strings directly with the vectors and
// with what Python's bytes.hex() prints, which is lower case too.
std::string hex(const Bytes& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Turns each group of three bytes into four characters and pads a short last group with '=', which
// the strict decoder requires.
std::string b64(const Bytes& b) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    // Bytes past the end count as zero, so the unused bits of the last character are zero too. For
    // the single byte 0x66, g is 0x660000, the indices are 25 and 32, and the result is "Zg==".
    std::uint32_t g = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    s += a[g >> 18 & 63];
    s += a[g >> 12 & 63];
    s += i + 1 < b.size() ? a[g >> 6 & 63] : '=';
    s += i + 2 < b.size() ? a[g & 63] : '=';
  }
  return s;
}

// Goes through the base64 form, so every key in these tests also passes from_b64's decoding and
// length checks; callers must give 32 key bytes and 12 nonce bytes.
crypto::BlobKey make_key(const Bytes& key, const Bytes& nonce) {
  auto k = crypto::BlobKey::from_b64(b64(key), b64(nonce));
  EXPECT_TRUE(k.ok());
  return *k;
}

// Decrypts with both forms, into a copy and in place, which must agree; a failed one in place leaves
// nothing of the plaintext behind.
Result<Bytes> decrypt(const crypto::BlobKey& key, const Bytes& sealed) {
  auto copied = crypto::decrypt(key, sealed);
  Bytes buffer = sealed;
  // Input shorter than the tag has no room for plaintext; without this case the unsigned
  // subtraction would wrap to a huge size.
  const std::size_t size = sealed.size() < crypto::kTagSize ? 0 : sealed.size() - crypto::kTagSize;
  // The output span is the front of the same buffer that holds the sealed bytes, so the plaintext
  // overwrites the ciphertext. That is why it works on a copy of the caller's data.
  auto in_place = crypto::decrypt_into(key, buffer, std::span(buffer).first(size));
  EXPECT_EQ(in_place.ok(), copied.ok());
  if (!in_place.ok()) {
    EXPECT_EQ(in_place.error().to_string(), copied.error().to_string());
    // Every plaintext position must be zero after a failure: a 26-byte sealed blob needs 10 zeros.
    // For input shorter than the tag, size is 0 and this holds trivially.
    EXPECT_EQ(static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size), 0)),
              size);
  } else if (copied.ok()) {
    // Only the first size bytes are compared, since the tag's place at the end of the buffer is
    // not plaintext.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)), *copied);
  }
  return copied;
}

TEST(BlobCrypto, GcmSpecificationVectors) {
  // The AES-256 cases without associated data and with 96-bit IVs.
  struct Case {
    const char *key, *iv, *plain, *cipher, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
       "ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    const auto key = make_key(unhex(c.key), unhex(c.iv));
    const Bytes sealed = crypto::encrypt(key, unhex(c.plain));
    // encrypt returns the ciphertext with the tag appended, so the two expected parts are joined.
    // For the empty plaintext the tag is the whole output.
    EXPECT_EQ(hex(sealed), std::string(c.cipher) + c.tag);
    auto opened = decrypt(key, sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(hex(*opened), c.plain);
  }
}

TEST(BlobCrypto, MatchesPythonCryptographyOnRandomInputs) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/vl-crypto-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string input = std::string(dir_template) + "/cases";
  std::mt19937_64 rng(42);
  std::vector<std::tuple<Bytes, Bytes, Bytes>> cases;
  std::ofstream out(input);
  // Lengths sit around the 16-byte AES block and reach past 1 MiB; up to two more bytes are added
  // to each below.
  for (std::size_t len : {0, 1, 15, 16, 17, 31, 33, 255, 4096, 65537, 1 << 20}) {
    auto rand_bytes = [&](std::size_t n) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    };
    // The order in which these arguments draw from rng is up to the compiler, so the fixed seed
    // need not give the same cases everywhere. This does no harm, as Python computes the expected
    // values on each run.
    cases.emplace_back(rand_bytes(32), rand_bytes(12), rand_bytes(len + rng() % 3));
    const auto& [k, n, p] = cases.back();
    // An empty plaintext is written as "-", because Python's split() would drop an empty field and
    // the three-way unpacking would fail.
    out << hex(k) << ' ' << hex(n) << ' ' << (p.empty() ? "-" : hex(p)) << '\n';
  }
  // Closing flushes the cases to disk before Python opens the file.
  out.close();
  const std::string cmd =
      "python3 -c 'import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "for line in open(sys.argv[1]):\n"
      "    k, n, p = line.split()\n"
      "    p = b\"\" if p == \"-\" else bytes.fromhex(p)\n"
      "    print(AESGCM(bytes.fromhex(k)).encrypt(bytes.fromhex(n), p, None).hex())\n' " + input;
  FILE* py = popen(cmd.c_str(), "r");
  ASSERT_NE(py, nullptr);
  std::string text;
  char buf[65536];
  while (std::size_t n = fread(buf, 1, sizeof buf, py)) text.append(buf, n);
  // The output is read to its end first, so the child cannot block on a full pipe. A missing
  // interpreter or package gives a non-zero status and fails the test.
  ASSERT_EQ(pclose(py), 0);
  std::istringstream lines(text);
  // Python prints one line for each input line, in order, so the results pair up with the cases by
  // position.
  for (const auto& [k, n, p] : cases) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    const auto key = make_key(k, n);
    const Bytes sealed = crypto::encrypt(key, p);
    EXPECT_EQ(sealed.size(), p.size() + 16);
    EXPECT_EQ(hex(sealed), expected) << "length " << p.size();
    auto opened = decrypt(key, sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, p);
  }
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(input.c_str());
  rmdir(dir_template);
}

TEST(BlobCrypto, EveryDecryptionFailureIsOneError) {
  const auto key = make_key(Bytes(32, 1), Bytes(12, 2));
  const auto other_key = make_key(Bytes(32, 3), Bytes(12, 2));
  const auto other_nonce = make_key(Bytes(32, 1), Bytes(12, 4));
  const Bytes plain = {'h', 'e', 'l', 'l', 'o', ' ', 'b', 'l', 'o', 'b'};
  const Bytes sealed = crypto::encrypt(key, plain);
  // Kind and message must be the same for every cause, so a caller cannot tell a short blob from a
  // wrong key, a wrong nonce or altered data.
  auto expect_failure = [](const Result<Bytes>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Error::Kind::Integrity);
    EXPECT_EQ(r.error().message(), "blob failed to decrypt");
  };
  for (std::size_t n = 0; n < 16; ++n) expect_failure(decrypt(key, Bytes(sealed.begin(), sealed.begin() + n)));
  // Flips each of the 208 bits of the 10 ciphertext and 16 tag bytes in turn. Bit 83, for example,
  // is mask 8 in byte 10, the first byte of the tag.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes bad = sealed;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_failure(decrypt(key, bad));
  }
  expect_failure(decrypt(other_key, sealed));
  expect_failure(decrypt(other_nonce, sealed));
  // The empty blob is the tag alone.
  const Bytes empty = crypto::encrypt(key, {});
  EXPECT_EQ(empty.size(), 16u);
  auto opened = decrypt(key, empty);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

// The rows fix the order of the checks: key text, nonce text, key length, nonce length. With a
// 31-byte key and a 13-byte nonce, the key is the one reported.
TEST(BlobCrypto, KeyTextsAreCheckedInOrder) {
  const std::string key32 = b64(Bytes(32, 0xab));  // 44 characters, one pad
  const std::string nonce12 = b64(Bytes(12, 0xcd));  // 16 characters, no pad
  // The rows below cut at fixed positions and rely on these lengths: substr(0, 43) removes exactly
  // the pad.
  ASSERT_EQ(key32.size(), 44u);
  ASSERT_EQ(nonce12.size(), 16u);
  EXPECT_TRUE(crypto::BlobKey::from_b64(key32, nonce12).ok());
  struct Case {
    // A prefix ending in a space is followed by the decoder's own wording, which is not pinned;
    // any other prefix is the whole message and is compared in full.
    std::string key, nonce, prefix;
  } cases[] = {
      {key32.substr(0, 43), nonce12, "blob key: "},           // pad left off: refused by the decoder
      {"!" + key32.substr(1), nonce12, "blob key: "},
      {key32, nonce12.substr(0, 15) + "*", "blob nonce: "},
      {b64(Bytes(12, 1)), "not base64", "blob nonce: "},     // nonce fault wins over the key length
      {b64(Bytes(12, 1)), nonce12, "blob key is not 32 bytes"},
      {key32, b64(Bytes(32, 1)), "blob nonce is not 12 bytes"},
      {b64(Bytes(31, 1)), b64(Bytes(13, 1)), "blob key is not 32 bytes"},
      {"", "", "blob key is not 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.nonce);
    auto r = crypto::BlobKey::from_b64(c.key, c.nonce);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Error::Kind::Invalid);
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    if (c.prefix.back() != ' ') {
      EXPECT_EQ(r.error().message(), c.prefix);
    }
  }
}

// Each byte string has just one accepted text. "Zh==" is refused because 'h' is 33, binary 100001,
// whose low four bits belong to no byte and must be zero.
TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYmFy", true, "foobar"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg", false, ""},          // padding required
      {"Zg=", false, ""},
      {"Zh==", false, ""},        // non-zero trailing bits
      {"Zm9=", false, ""},
      {"Zg==Zg==", false, ""},    // padding only at the end
      {"Z===", false, ""},
      {"====", false, ""},
      {"Zm9v\n", false, ""},
      {"-_8=", false, ""},        // URL-safe alphabet refused
      {"Zm 9", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = wire::base64_decode(c.text);
    // Stops this test on a mismatch, so that neither the value nor the error is read from a result
    // that lacks it.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.bytes);
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

}  // namespace
