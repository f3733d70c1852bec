#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tests/template/funcs_fixture.h"

namespace {

using funcs_test::Case;

TEST(FuncsCrypto, MatchReference) {
  const Case cases[] = {
    {"derive_password", "{{derivePassword 1 \"long\" \"password\" \"user\" \"example.com\"}}|{{derivePassword 3 \"maximum\" \"pw\" \"u\" \"s\"}}|{{derivePassword 1 \"pin\" \"pw\" \"u\" \"s\"}}|{{derivePassword 1 \"nope\" \"pw\" \"u\" \"s\"}}", "ZedaFaxcZaso9*|b9$3@lm3FOLUFJ1mTnXS|6287|cannot find password template nope"},
    {"aes_reads_reference_output", "{{decryptAES \"pw\" (\"U01lM29Xd3VubXRxYktWelZHbkNTNjVYaTFiUjFtdXVEYlB3WU1URG1Xcz0=\" | b64dec)}}", "hello &lt;world&gt;"},
    {"aes_round_trip", "{{decryptAES \"k\" (encryptAES \"k\" \"secret text\")}}|{{decryptAES \"a-password-longer-than-thirty-two-bytes\" (encryptAES \"a-password-longer-than-thirty-two-bytes\" \"x\")}}|{{encryptAES \"k\" \"\"}}|{{decryptAES \"k\" \"\"}}", "secret text|x||"},
    {"aes_short_input", "{{decryptAES \"k\" \"AAAA\"}}", std::nullopt},
    {"aes_not_base64", "{{decryptAES \"k\" \"!!\"}}", std::nullopt},
    {"aes_partial_block", "{{decryptAES \"k\" \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\"}}", std::nullopt},
    {"private_key_unknown_type", "{{genPrivateKey \"x\"}}", "Unknown type x"},
    {"custom_cert_bad_base64", "{{buildCustomCert \"x\" \"y\"}}", std::nullopt},
    {"custom_cert_not_pem", "{{buildCustomCert (b64enc \"x\") (b64enc \"y\")}}", std::nullopt},
    {"signed_cert_bad_ip", "{{genSignedCert \"x\" (list \"not-an-ip\") nil 3 (genCA \"ca\" 1)}}", std::nullopt},
    {"self_signed_cert_ip_not_string", "{{genSelfSignedCert \"x\" (list 1) nil 3}}", std::nullopt},
  };
  funcs_test::RunTable(cases);
}

// Renders tpl and undoes the one escape PEM and base64 text gets in plain
// text ("+" is written as "&#43;"), then splits the output at "@@".
std::vector<std::string> RenderParts(const std::string& tpl) {
  auto r = funcs_test::Render(tpl);
  EXPECT_TRUE(r.ok()) << tpl << ": " << r.error().text();
  std::string s = r.ok() ? *r : std::string();
  for (size_t at; (at = s.find("&#43;")) != std::string::npos;) s.replace(at, 5, "+");
  std::vector<std::string> parts;
  size_t pos = 0;
  for (size_t at; (at = s.find("@@", pos)) != std::string::npos; pos = at + 2) parts.push_back(s.substr(pos, at - pos));
  parts.push_back(s.substr(pos));
  return parts;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

KeyPtr ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

CertPtr ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string CommonName(const X509_NAME* name) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, buf, sizeof buf);
  return buf;
}

std::vector<std::string> AltNames(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))));
    if (g->type == GEN_IPADD) out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + " bytes");
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(FuncsCrypto, PrivateKeysHaveTheirTypeAndFormat) {
  const struct {
    const char* type;
    const char* header;
    int id;
    int bits;
  } cases[] = {
      {"ecdsa", "-----BEGIN EC PRIVATE KEY-----\n", EVP_PKEY_EC, 256},
      {"ed25519", "-----BEGIN PRIVATE KEY-----\n", EVP_PKEY_ED25519, 256},
      {"rsa", "-----BEGIN RSA PRIVATE KEY-----\n", EVP_PKEY_RSA, 4096},
      {"", "-----BEGIN RSA PRIVATE KEY-----\n", EVP_PKEY_RSA, 4096},
      {"dsa", "-----BEGIN DSA PRIVATE KEY-----\n", EVP_PKEY_DSA, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string pem = RenderParts(std::string("{{genPrivateKey \"") + c.type + "\"}}")[0];
    EXPECT_EQ(pem.rfind(c.header, 0), 0u) << pem;
    KeyPtr key = ReadKey(pem);
    ASSERT_TRUE(key) << pem;
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.id);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
  }
}

TEST(FuncsCrypto, CertificateAuthoritySignsCertificates) {
  const auto parts = RenderParts(
      "{{$ca := genCA \"my-ca\" 30}}{{$c := genSignedCert \"srv\" (list \"127.0.0.1\" \"::1\") (list \"a.example\") 5 $ca}}"
      "{{$ca.Cert}}@@{{$ca.Key}}@@{{$c.Cert}}@@{{$c.Key}}@@{{typeOf $c}}");
  ASSERT_EQ(parts.size(), 5u);
  CertPtr ca = ReadCert(parts[0]), cert = ReadCert(parts[2]);
  KeyPtr ca_key = ReadKey(parts[1]), key = ReadKey(parts[3]);
  ASSERT_TRUE(ca && cert && ca_key && key);
  EXPECT_EQ(parts[4], "sprig.certificate");

  EXPECT_EQ(CommonName(X509_get_subject_name(ca.get())), "my-ca");
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_private_key(ca.get(), ca_key.get()), 1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get())), 1);
  EXPECT_EQ(days, 30);

  EXPECT_EQ(CommonName(X509_get_subject_name(cert.get())), "srv");
  EXPECT_EQ(CommonName(X509_get_issuer_name(cert.get())), "my-ca");
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(AltNames(cert.get()), (std::vector<std::string>{"DNS:a.example", "IP:4 bytes", "IP:16 bytes"}));
}

TEST(FuncsCrypto, SelfSignedCertificatesRoundTripThroughCustomCert) {
  const auto parts = RenderParts(
      "{{$s := genSelfSignedCert \"self\" nil (list \"b.example\") 1}}"
      "{{$b := buildCustomCert (b64enc $s.Cert) (b64enc $s.Key)}}"
      "{{$s.Cert}}@@{{$s.Key}}@@{{eq $b.Cert $s.Cert}} {{eq $b.Key $s.Key}}");
  ASSERT_EQ(parts.size(), 3u);
  CertPtr cert = ReadCert(parts[0]);
  KeyPtr key = ReadKey(parts[1]);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(AltNames(cert.get()), std::vector<std::string>{"DNS:b.example"});
  EXPECT_EQ(parts[2], "true true");
}

TEST(FuncsCrypto, EncryptionUsesAFreshIv) {
  const auto parts = RenderParts("{{encryptAES \"k\" \"0123456789abcdef\"}}@@{{encryptAES \"k\" \"0123456789abcdef\"}}");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size(), 64u);  // base64 of IV + two blocks (full-block padding)
  EXPECT_NE(parts[0], parts[1]);
}

}  // namespace
