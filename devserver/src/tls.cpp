// Certificates for --tls: a CA kept under the data folder and a fresh server certificate per start.
#include "devserver/src/server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace devserver {
namespace {

struct Fail : std::runtime_error {
  using std::runtime_error::runtime_error;
};

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw Fail("can't make a TLS key");
  return key;
}

// The context ties the new extension to both certificates, because two of the values used by
// make_cert are computed from them: "hash" comes from the subject's public key and "keyid" from
// the issuer's key identifier. X509_add_ext stores its own copy, so the local extension is freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) throw Fail("can't add a certificate extension");
  X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed certificate: the subject serves as its own issuer and `key`
// signs it. The caller owns the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long days, bool ca) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so a first byte of 0xFF becomes 0x7F and the serial encodes as a positive
  // integer without an extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour in the past lets a client whose clock runs slightly behind accept a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), days * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vellumar devserver"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these names, so a connection made under another name or
    // address fails verification.
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) throw Fail("can't sign a certificate");
  return cert;
}

// Writes the certificate if there is one, otherwise the key. Renaming a finished temporary file in
// the same folder keeps a half-written file from appearing under the final name.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // A newly created key file gets mode 0666 & ~0077 = 0600, a certificate 0644. The mask belongs
  // to the whole process, so it is restored right after the open.
  mode_t old = umask(key ? 0077 : 0022);
  FILE* f = std::fopen(tmp.c_str(), "w");
  umask(old);
  if (!f) throw Fail("can't write " + tmp.string());
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that it runs even after a failed write; it also reports errors from
  // flushing the buffer.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw Fail("can't write " + tmp.string());
  std::filesystem::rename(tmp, path);
}

}  // namespace

void setup_tls(const std::filesystem::path& data, boost::asio::ssl::context& ctx) {
  std::filesystem::path dir = data / "tls";
  std::filesystem::create_directories(dir);
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  if (FILE* f = std::fopen((dir / "ca.key").c_str(), "r")) {
    ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (FILE* f = std::fopen((dir / "ca.pem").c_str(), "r")) {
    ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  // The pair is replaced as a whole if either half is missing or unreadable, if they don't match,
  // or if the CA has expired. A stop between the two writes below leaves a new key beside an old
  // certificate, which the match check catches on the next start.
  if (!ca || !ca_key || X509_check_private_key(ca, ca_key) != 1 || X509_cmp_current_time(X509_get0_notAfter(ca)) <= 0) {
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    ca_key = new_key();
    ca = make_cert(ca_key, "Vellumar devserver CA", nullptr, nullptr, 3650, true);
    write_pem(dir / "ca.key", nullptr, ca_key);
    write_pem(dir / "ca.pem", ca, nullptr);
  }
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, "127.0.0.1", ca, ca_key, 365, false);
  write_pem(dir / "server.pem", cert, nullptr);
  SSL_CTX* native = ctx.native_handle();
  // The certificate goes in before the key, which OpenSSL then checks against it. The context
  // holds its own references, so the local ones are released below.
  if (SSL_CTX_use_certificate(native, cert) != 1 || SSL_CTX_use_PrivateKey(native, key) != 1 ||
      SSL_CTX_add1_chain_cert(native, ca) != 1)
    throw Fail("can't load the TLS certificate");
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
}

}  // namespace devserver
