/*
 * Measures the throughput of 1 MiB buffers in three timed loops of 64: encrypt, direct EVP calls
 * into one reused buffer, and decrypt. Each figure keeps its fastest of 15 rounds to damp noise,
 * and a wrong size or failed decryption ends the run with 1.
 */
#include "crypto/blob_key.hpp"
#include <openssl/evp.h>
#include <chrono>
#include <cstdio>
#include <vector>
int main(){
  auto key = crypto::BlobKey::from_b64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AAECAwQFBgcICQoL").value();
  std::vector<uint8_t> p(1<<20, 7), out((1<<20)+16);
  double b1=1e9,b2=1e9,b3=1e9;
  for(int rep=0;rep<15;rep++){
    auto t0=std::chrono::steady_clock::now();
    for(int i=0;i<64;i++){ auto s=crypto::encrypt(key,p); if(s.size()!=p.size()+16) return 1; }
    auto t1=std::chrono::steady_clock::now();
    for(int i=0;i<64;i++){ EVP_CIPHER_CTX* c=EVP_CIPHER_CTX_new(); EVP_EncryptInit_ex2(c,EVP_aes_256_gcm(),key.key.data(),key.nonce.data(),nullptr); int n; EVP_EncryptUpdate(c,out.data(),&n,p.data(),p.size()); EVP_EncryptFinal_ex(c,out.data()+n,&n); EVP_CIPHER_CTX_ctrl(c,EVP_CTRL_AEAD_GET_TAG,16,out.data()+p.size()); EVP_CIPHER_CTX_free(c);} 
    auto t2=std::chrono::steady_clock::now();
    auto s=crypto::encrypt(key,p);
    for(int i=0;i<64;i++){ auto d=crypto::decrypt(key,s); if(!d) return 1; }
    auto t3=std::chrono::steady_clock::now();
    b1=std::min(b1,std::chrono::duration<double>(t1-t0).count()); b2=std::min(b2,std::chrono::duration<double>(t2-t1).count()); b3=std::min(b3,std::chrono::duration<double>(t3-t2).count());
  }
  // One loop covers 64 MiB, or 67.1 decimal megabytes, so a best time of 0.05 s prints as 1342
  // MB/s.
  printf("ours enc %.0f MB/s, raw EVP into reused buffer %.0f MB/s, ours dec %.0f MB/s\n", 64*1.048576/b1, 64*1.048576/b2, 64*1.048576/b3);
}
