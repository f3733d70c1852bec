// Keys, certificates, password derivation and AES encryption.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <ctime>
#include <memory>

#include "service/template/funcs/internal/common.h"

namespace svc::template_::funcs {
namespace {

// CertificateValue stamps this name on its records and genSignedCert declares its last parameter
// with it, so the result of genCA can be passed on as the signing certificate.
constexpr std::string_view kCertificateType = "sprig.certificate";

// One overload per OpenSSL type lets the same deleter serve every Ptr. A type without an overload
// fails to compile when its Ptr is destroyed, so a new handle type needs a line here.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;
using Key = Ptr<EVP_PKEY>;

// Reports the oldest queued error and then empties the queue, so that leftovers do not show up in
// the message of a later, unrelated failure. Call it right after the failing call, before other
// OpenSSL work can change the queue.
std::string OpenSslError(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // data points into memory the BIO owns and has no terminating zero. The text is therefore copied
  // by length, before the caller frees the BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// --- keys ---

// Steps charged for key work, measured on one core: an RSA-4096 key or DSA
// parameters take about a second, an RSA-2048 key a tenth of that, a scrypt
// derivation with the reference's parameters a tenth as well.
constexpr uint64_t kSlowKeySteps = 3'000'000;
// Charged for each RSA-2048 key, by the three certificate generators, and for the scrypt
// derivation in derivePassword.
constexpr uint64_t kKeySteps = 300'000;
// Elliptic-curve keys need no prime search, so these charges are a small fraction of the RSA ones.
// This one is for P-256 and the next for Ed25519.
constexpr uint64_t kEcKeySteps = 3'000;
constexpr uint64_t kEdKeySteps = 300;

// Prime and parameter searches report their progress here; answering 0
// stops the search, which is what happens once the render's time is up.
int KeygenProgress(EVP_PKEY_CTX*) {
  // Without a current budget there is no time limit, and the search runs to its end.
  const Budget* b = CurrentBudget();
  return b != nullptr && b->Expired() ? 0 : 1;
}

// The render's time after a search that may have been stopped.
Error TimeLeft() { return ChargeSteps(0); }

// The error of a failed key or parameter search: the render's time when the
// search was stopped for it, else OpenSSL's error.
Error SearchFailed(const char* what) {
  // The time is checked first because a search stopped by KeygenProgress also fails inside
  // OpenSSL. Its queued error is then only a side effect, and it is cleared so that it cannot
  // appear in a later message.
  if (auto e = TimeLeft()) {
    ERR_clear_error();
    return e;
  }
  return Error(OpenSslError(what));
}

Result<Key> GenerateRsa(int bits) {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The context must be initialised for key generation before the key size can be set on it, so
  // the order of these calls matters.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    return Error(OpenSslError("error generating rsa key"));
  }
  // Without this callback a long prime search could not be stopped when the time runs out.
  EVP_PKEY_CTX_set_cb(ctx.get(), KeygenProgress);
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return SearchFailed("error generating rsa key");
  return Key(key);
}

// DSA takes two stages: domain parameters are searched for first, then a key is made from them in
// a second context.
Result<Key> GenerateDsa() {
  Ptr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY* params = nullptr;
  // The parameters use a 2048-bit prime p and a 256-bit subgroup order q.
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) <= 0 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 256) <= 0) {
    return Error(OpenSslError("failed to generate dsa params"));
  }
  // Only the parameter search gets the progress callback. Making a key from finished parameters
  // needs no prime search, so a failure there is reported as a plain OpenSSL error.
  EVP_PKEY_CTX_set_cb(pctx.get(), KeygenProgress);
  if (EVP_PKEY_paramgen(pctx.get(), &params) <= 0) return SearchFailed("failed to generate dsa params");
  // params is owned from here on, so it is released on each return below.
  Key p(params);
  Ptr<EVP_PKEY_CTX> kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr));
  EVP_PKEY* key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_keygen(kctx.get(), &key) <= 0) {
    return Error(OpenSslError("failed to generate private key"));
  }
  return Key(key);
}

// The PEM block the reference writes for a key: PKCS#1 for RSA, SEC 1 for
// EC, the OpenSSL form for DSA, PKCS#8 for everything else.
Result<std::string> KeyPem(EVP_PKEY* k) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  const int id = EVP_PKEY_get_base_id(k);
  int ok;
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_DSA) {
    // The null cipher and password arguments, here and in the other branch, write the key
    // unencrypted.
    ok = PEM_write_bio_PrivateKey_traditional(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    ok = PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  }
  if (!ok) return Error(OpenSslError("error pem-encoding key"));
  return BioText(bio.get());
}

// type is the label between "-----BEGIN " and the dashes, such as "RSA PRIVATE KEY"; der holds the
// decoded bytes of the body.
struct PemBlock {
  std::string type;
  std::string der;
};

// The first PEM block of s, or nullopt.
std::optional<PemBlock> PemDecode(std::string_view s) {
  const std::string_view begin = "-----BEGIN ";
  // Text in front of the first BEGIN line is skipped.
  const size_t b = s.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  const size_t type_end = s.find("-----", b + begin.size());
  if (type_end == std::string_view::npos) return std::nullopt;
  PemBlock block;
  block.type = std::string(s.substr(b + begin.size(), type_end - b - begin.size()));
  // The END line must carry the same label as the BEGIN line, otherwise the block counts as
  // missing.
  const std::string end_marker = "-----END " + block.type + "-----";
  // 5 is the length of the dashes that close the BEGIN line.
  const size_t body_start = type_end + 5;
  const size_t e = s.find(end_marker, body_start);
  if (e == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : s.substr(body_start, e - body_start)) {
    // Line breaks and blanks are dropped so that the base64 body is one run. Other characters are
    // kept, and B64Decode decides about them.
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
  }
  auto der = B64Decode(body);
  if (!der) return std::nullopt;
  block.der = std::move(*der);
  return block;
}

// The label of the PEM block selects the parser: a bare "PRIVATE KEY" is PKCS#8, while a prefix
// such as "EC" names an algorithm-specific format. This reads back the forms that KeyPem writes.
Result<Key> ParsePrivateKeyPem(std::string_view pem) {
  auto block = PemDecode(pem);
  if (!block) return Error("no PEM data in input");
  // The d2i functions move p forward as they read. block keeps the buffer alive and must outlast
  // them.
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  const long len = static_cast<long>(block->der.size());
  if (block->type == "PRIVATE KEY") {
    Ptr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    // The key is built separately from info, so info can be freed on return while the key lives
    // on.
    EVP_PKEY* k = info ? EVP_PKCS82PKEY(info.get()) : nullptr;
    if (!k) return Error(OpenSslError("decoding PEM as PKCS#8"));
    return Key(k);
  }
  const std::string_view suffix = " PRIVATE KEY";
  // The length is compared first because the subtraction in the next condition would wrap for a
  // label shorter than the suffix.
  if (block->type.size() < suffix.size() ||
      block->type.compare(block->type.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return Error("no private key data in PEM block of type " + block->type);
  }
  // "EC PRIVATE KEY" leaves "EC". A label such as "ENCRYPTED PRIVATE KEY" also gets this far, and
  // is then refused as an invalid key type.
  const std::string kind = block->type.substr(0, block->type.size() - suffix.size());
  int id;
  if (kind == "RSA") {
    id = EVP_PKEY_RSA;
  } else if (kind == "EC") {
    id = EVP_PKEY_EC;
  } else if (kind == "DSA") {
    id = EVP_PKEY_DSA;
  } else {
    return Error("invalid private key type " + block->type);
  }
  EVP_PKEY* k = d2i_PrivateKey(id, nullptr, &p, len);
  if (!k) return Error(OpenSslError(("parsing " + kind + " private key from PEM").c_str()));
  return Key(k);
}

// --- certificates ---

Value CertificateValue(std::string cert, std::string key) {
  // names, json_keys and values are matched by position, so a new field has to be added to all
  // three in the same place. CertField looks the fields up by these names.
  auto r = std::make_shared<RecordData>();
  r->type_name = kCertificateType;
  r->names = {"Cert", "Key"};
  r->json_keys = {"Cert", "Key"};
  r->values = {Value::String(std::move(cert)), Value::String(std::move(key))};
  return Value::Record(std::move(r));
}

// Checked request data for MakeCertificate. days is the validity period, counted from the moment
// the certificate is made.
struct CertInput {
  std::string cn;
  std::vector<std::string> ips;  // binary addresses (4 or 16 bytes)
  std::vector<std::string> dns;
  int64_t days = 0;
};

// A null list means no alternative names of that kind, which is how genCA calls it. The first item
// that is not usable ends the call with an error, before a caller spends steps on a key.
Result<CertInput> BaseInput(const std::string& cn, const Value* ips, const Value* dns, int64_t days) {
  CertInput in;
  in.cn = cn;
  in.days = days;
  if (ips) {
    for (const auto& ip : ips->AsList().items) {
      if (ip.kind() != Kind::String) return Error("error parsing ip: " + ToText(ip) + " is not a string");
      unsigned char buf[16];
      // IPv4 is tried first and fills just four bytes of buf, so only those are stored.
      if (inet_pton(AF_INET, ip.AsString().c_str(), buf) == 1) {
        in.ips.emplace_back(reinterpret_cast<char*>(buf), 4);
      } else if (inet_pton(AF_INET6, ip.AsString().c_str(), buf) == 1) {
        static const unsigned char v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(buf, buf + 12, v4mapped)) {
          in.ips.emplace_back(reinterpret_cast<char*>(buf + 12), 4);
        } else {
          in.ips.emplace_back(reinterpret_cast<char*>(buf), 16);
        }
      } else {
        return Error("error parsing ip: " + ip.AsString());
      }
    }
  }
  if (dns) {
    for (const auto& d : dns->AsList().items) {
      if (d.kind() != Kind::String) {
        return Error("error processing alternate dns name: " + ToText(d) + " is not a string");
      }
      in.dns.push_back(d.AsString());
    }
  }
  return in;
}

// value is in the syntax of OpenSSL's configuration files, where a leading "critical" marks the
// extension as critical. X509_add_ext stores a copy, so ext is freed here whether or not adding it
// worked.
bool AddExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return false;
  const int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// Builds and signs a certificate for subject_key; a null parent makes it
// self-signed.
Result<Value> MakeCertificate(const CertInput& in, bool is_ca, EVP_PKEY* subject_key, X509* parent,
                              EVP_PKEY* signing_key) {
  Ptr<X509> x(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  if (!x || X509_set_version(x.get(), 2) != 1) return Error(OpenSslError("error creating certificate"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error(OpenSslError("error creating certificate"));
  // The 16 random bytes are read as an unsigned big-endian number, so the serial is never
  // negative.
  Ptr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) {
    return Error(OpenSslError("error creating certificate"));
  }
  Ptr<X509_NAME> name(X509_NAME_new());
  // An empty common name leaves the subject without entries instead of adding an empty one.
  if (!in.cn.empty() &&
      !X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(in.cn.data()), static_cast<int>(in.cn.size()),
                                  -1, 0)) {
    return Error(OpenSslError("error creating certificate"));
  }
  // The certificate stores its own copies of the names, so name is still freed here.
  X509_set_subject_name(x.get(), name.get());
  // The issuer must equal the parent's subject, because verifiers link a certificate to its signer
  // by that name. Without a parent the certificate names itself.
  X509_set_issuer_name(x.get(), parent ? X509_get_subject_name(parent) : name.get());
  const time_t now = time(nullptr);
  // The period starts now and ends in.days later: 365 puts notAfter 365 days of 24 hours ahead.
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now) ||
      !ASN1_TIME_adj(X509_getm_notAfter(x.get()), now, static_cast<int>(in.days), 0)) {
    return Error("error creating certificate: invalid validity period");
  }
  // The public key has to be set before the extensions, because the "hash" form of the subject key
  // identifier is computed from it.
  if (X509_set_pubkey(x.get(), subject_key) != 1) return Error(OpenSslError("error creating certificate"));

  X509V3_CTX ctx;
  // The context tells the extension code whose key identifiers to use; a self-signed certificate
  // is its own issuer.
  X509V3_set_ctx(&ctx, parent ? parent : x.get(), x.get(), nullptr, nullptr, 0);
  // Only a CA may sign other certificates, so keyCertSign and CA:TRUE are set together. The chain
  // stops at the first extension that fails, and ok carries that down to the single check before
  // signing.
  bool ok = AddExt(x.get(), &ctx, NID_key_usage,
                   is_ca ? "critical,digitalSignature,keyEncipherment,keyCertSign"
                         : "critical,digitalSignature,keyEncipherment") &&
            AddExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth") &&
            AddExt(x.get(), &ctx, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ok && is_ca) ok = AddExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  // The authority key identifier copies the parent's subject key identifier. It is left out when
  // the parent has none, since "keyid" would then have nothing to copy.
  if (ok && parent && X509_get_ext_by_NID(parent, NID_subject_key_identifier, -1) >= 0) {
    ok = AddExt(x.get(), &ctx, NID_authority_key_identifier, "keyid");
  }
  if (ok && (!in.dns.empty() || !in.ips.empty())) {
    // Ownership moves inward: the string goes to g, g goes to names, and freeing names releases
    // them all. s and g must not be freed separately after that.
    Ptr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
    for (const auto& d : in.dns) {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(names.get(), g);
    }
    for (const auto& ip : in.ips) {
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(ip.data()), static_cast<int>(ip.size()));
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_IPADD, s);
      sk_GENERAL_NAME_push(names.get(), g);
    }
    // This call encodes names into the certificate and does not take the list over. The 0 makes
    // the extension non-critical.
    ok = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
  }
  if (!ok) return Error(OpenSslError("error creating certificate"));
  const int signer = EVP_PKEY_get_base_id(signing_key);
  // Ed25519 and Ed448 hash internally, and OpenSSL refuses a separate digest for them, so md must
  // be null. Other keys sign with SHA-256.
  const EVP_MD* md = (signer == EVP_PKEY_ED25519 || signer == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  // The signature covers all the fields and extensions, so nothing in x may change after this.
  if (X509_sign(x.get(), signing_key, md) <= 0) return Error(OpenSslError("error creating certificate"));

  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), x.get())) return Error(OpenSslError("error pem-encoding certificate"));
  // The record gets the subject's private key, not the signer's; for a self-signed certificate
  // they are the same.
  auto key_pem = KeyPem(subject_key);
  if (!key_pem) return key_pem.error();
  return CertificateValue(BioText(bio.get()), std::move(*key_pem));
}

// what goes into the error text so that the message tells which input failed: the custom
// certificate or the signer's.
Result<Ptr<X509>> ParseCertificatePem(std::string_view pem, const char* what) {
  auto block = PemDecode(pem);
  if (!block) return Error("unable to decode certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
  if (!x) return Error(std::string("error parsing certificate: ") + what + ": " + OpenSslError("x509"));
  return Ptr<X509>(x);
}

// --- password derivation ---

struct Templates {
  const char* type;
  std::vector<const char*> list;
};

// Built on the first call and kept. DerivePassword picks a template by its index, so adding,
// removing or reordering entries changes the passwords derived for existing users. A template may
// have at most 31 characters, as each one uses a byte of the 32-byte seed after the first.
const std::vector<Templates>& PasswordTemplates() {
  static const std::vector<Templates> t = {
      {"maximum", {"anoxxxxxxxxxxxxxxxxx", "axxxxxxxxxxxxxxxxxno"}},
      {"long",
       {"CvcvnoCvcvCvcv", "CvcvCvcvnoCvcv", "CvcvCvcvCvcvno", "CvccnoCvcvCvcv", "CvccCvcvnoCvcv", "CvccCvcvCvcvno",
        "CvcvnoCvccCvcv", "CvcvCvccnoCvcv", "CvcvCvccCvcvno", "CvcvnoCvcvCvcc", "CvcvCvcvnoCvcc", "CvcvCvcvCvccno",
        "CvccnoCvccCvcv", "CvccCvccnoCvcv", "CvccCvccCvcvno", "CvcvnoCvccCvcc", "CvcvCvccnoCvcc", "CvcvCvccCvccno",
        "CvccnoCvcvCvcc", "CvccCvcvnoCvcc", "CvccCvcvCvccno"}},
      {"medium", {"CvcnoCvc", "CvcCvcno"}},
      {"short", {"Cvcn"}},
      {"basic", {"aaanaaan", "aannaaan", "aaannaaa"}},
      {"pin", {"nnnn"}},
  };
  return t;
}

// The order inside each set matters as much as its content, because a seed byte selects a position
// in it. Each letter used in a template needs a case here, since DerivePassword divides by the
// length of the returned text.
const char* TemplateChars(char c) {
  switch (c) {
    case 'V': return "AEIOU";
    case 'C': return "BCDFGHJKLMNPQRSTVWXYZ";
    case 'v': return "aeiou";
    case 'c': return "bcdfghjklmnpqrstvwxyz";
    case 'A': return "AEIOUBCDFGHJKLMNPQRSTVWXYZ";
    case 'a': return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    case 'n': return "0123456789";
    case 'o': return "@&%?,=[]_:-+*$#!'^~;()/.";
    case 'x': return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz0123456789!@#$%^&*()";
    default: return "";
  }
}

// Writes the high byte first whatever the host's byte order: 300 becomes 00 00 01 2C.
void AppendBe32(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

// The same inputs give the same password each time, so nothing is stored. An unknown type or a
// failed derivation comes back as message text in place of the password, not as an error.
std::string DerivePassword(uint32_t counter, const std::string& type, const std::string& password,
                           const std::string& user, const std::string& site) {
  const Templates* templates = nullptr;
  for (const auto& t : PasswordTemplates()) {
    if (type == t.type) templates = &t;
  }
  if (!templates) return "cannot find password template " + type;
  const std::string seed_name = "com.lyndir.masterpassword";
  std::string salt = seed_name;
  // The length in front of the name fixes where it begins and ends within the salt. The site is
  // framed in the same way below.
  AppendBe32(salt, static_cast<uint32_t>(user.size()));
  salt += user;
  unsigned char key[64];
  // The cost is N = 32768, r = 8, p = 2, which needs slightly more than 32 MiB. OpenSSL's default
  // limit would refuse that, so 64 MiB is allowed explicitly. Changing N, r or p changes every
  // derived password.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), 32768, 8, 2, 64ull << 20, key, sizeof key) != 1) {
    return "failed to derive password: " + OpenSslError("scrypt");
  }
  std::string msg = seed_name;
  AppendBe32(msg, static_cast<uint32_t>(site.size()));
  msg += site;
  // The counter is part of the message, so raising it gives a new password for the same site.
  AppendBe32(msg, counter);
  unsigned char seed[32];
  unsigned int seed_len = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), seed, &seed_len);
  // The first seed byte selects the template: 7 with the two "medium" entries gives 7 % 2 = 1, so
  // "CvcCvcno". The bytes are unsigned, which keeps the index from being negative.
  const std::string_view temp = templates->list[seed[0] % templates->list.size()];
  std::string out;
  for (size_t i = 0; i < temp.size(); ++i) {
    const std::string_view chars = TemplateChars(temp[i]);
    // Character i uses seed byte i + 1, as byte 0 went to the template. For 'n' and a byte of 137,
    // 137 % 10 = 7 picks "7".
    out.push_back(chars[seed[i + 1] % chars.size()]);
  }
  return out;
}

// --- AES-256-CBC with the password as key (zero-padded or cut to 32 bytes) ---

void AesKey(const std::string& password, unsigned char key[32]) {
  // Filling first gives a short password its zero tail: three bytes leave 29 zeros. Encryption and
  // decryption share this function, so both get the same key.
  std::fill(key, key + 32, 0);
  std::copy_n(password.data(), std::min<size_t>(32, password.size()), key);
}

Result<std::string> EncryptAes(const std::string& password, const std::string& plaintext) {
  if (plaintext.empty()) return std::string();
  unsigned char key[32];
  AesKey(password, key);
  // The padding is 1 to 16 bytes, each holding the count: 20 bytes get 12 more, and 16 bytes get a
  // full block of 16. There is thus always a last byte from which DecryptAes can read the count.
  const size_t pad = 16 - plaintext.size() % 16;
  std::string content = plaintext + std::string(pad, static_cast<char>(pad));
  // The result is the 16-byte IV followed by the ciphertext, which is where DecryptAes looks for
  // them.
  std::string out(16 + content.size(), '\0');
  auto* iv = reinterpret_cast<unsigned char*>(out.data());
  // A fresh random IV makes equal plaintexts encrypt to different results.
  if (RAND_bytes(iv, 16) != 1) return Error(OpenSslError("encryptAES"));
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // OpenSSL's own padding is switched off because content is already padded to whole blocks. The
  // update call therefore writes everything, and no final call is needed.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), iv + 16, &n, reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<int>(content.size())) != 1) {
    return Error(OpenSslError("encryptAES"));
  }
  return B64Encode(out);
}

Result<std::string> DecryptAes(const std::string& password, const std::string& crypt64) {
  // Mirrors EncryptAes, which returns empty text for empty input.
  if (crypt64.empty()) return std::string();
  unsigned char key[32];
  AesKey(password, key);
  auto crypt = B64Decode(crypt64);
  if (!crypt) return crypt.error();
  if (crypt->size() < 16) return Error("runtime error: slice bounds out of range [:16] with capacity " +
                                       std::to_string(crypt->size()));
  const size_t body = crypt->size() - 16;
  if (body % 16 != 0) return Error("crypto/cipher: input not full blocks");
  // An IV without ciphertext passes the block check, since 0 % 16 is 0, but leaves no last byte to
  // read the padding from.
  if (body == 0) return Error("runtime error: index out of range [-1]");
  std::string out(body, '\0');
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  const auto* iv = reinterpret_cast<const unsigned char*>(crypt->data());
  // With OpenSSL's padding on, the update call would hold back the last block. With it off all
  // blocks are written to out, and the padding is removed by hand below.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, iv + 16,
                        static_cast<int>(body)) != 1) {
    return Error(OpenSslError("decryptAES"));
  }
  // Without the cast, a byte of 128 or more could be read as negative and become a huge size.
  const size_t pad = static_cast<unsigned char>(out.back());
  // A count above the text length would make the resize wrap around. For 16 bytes ending in 200
  // the call fails, and the message shows 16 - 200 = -184.
  if (pad > out.size()) {
    return Error("runtime error: slice bounds out of range [:" + std::to_string(static_cast<int64_t>(out.size()) -
                                                                               static_cast<int64_t>(pad)) + "]");
  }
  out.resize(out.size() - pad);
  return out;
}

// Returns null when the field is absent or is not a string. The pointer refers into the record, so
// it is good only as long as cert is.
const std::string* CertField(const Value& cert, std::string_view name) {
  const Value* v = cert.AsRecord().Find(name);
  return v && v->kind() == Kind::String ? &v->AsString() : nullptr;
}

}  // namespace

void RegisterCrypto(FuncMap& m) {
  const std::string_view S = kStringType, I = kIntType;
  // The declared list type does not limit the items, so BaseInput checks that each one is a
  // string.
  const std::string_view L = "[]interface {}";

  m.Add("genPrivateKey", {S}, false, [](Args a) -> Result<Value> {
    const std::string& typ = a[0].AsString();
    // This starting value is replaced in each branch that makes a key; an unknown type returns
    // before it is read.
    Result<Key> k = Error("");
    if (typ.empty() || typ == "rsa") {
      // Steps are charged before the work starts, so a render without enough left fails without
      // paying for the key.
      if (auto e = ChargeSteps(kSlowKeySteps)) return e;
      k = GenerateRsa(4096);
    } else if (typ == "dsa") {
      if (auto e = ChargeSteps(kSlowKeySteps)) return e;
      k = GenerateDsa();
    } else if (typ == "ecdsa") {
      if (auto e = ChargeSteps(kEcKeySteps)) return e;
      // The generator returns null on failure, which gives an empty Key inside a successful
      // Result. That is why the check below tests *k as well as k.
      k = Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    } else if (typ == "ed25519") {
      if (auto e = ChargeSteps(kEdKeySteps)) return e;
      k = Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    } else {
      return Value::String("Unknown type " + typ);
    }
    // This has to come before the next check: a search stopped for time must fail the call, while
    // other failures are returned as text.
    if (auto e = TimeLeft()) return e;
    if (!k || !*k) return Value::String("failed to generate private key: " + OpenSslError("keygen"));
    auto pem = KeyPem(k->get());
    return Value::String(pem ? std::move(*pem) : std::string());
  });
  m.Add("derivePassword", {"uint32", S, S, S, S}, false, [](Args a) -> Result<Value> {
    if (auto e = ChargeSteps(kKeySteps)) return e;
    return Value::String(DerivePassword(static_cast<uint32_t>(a[0].AsUint()), a[1].AsString(), a[2].AsString(),
                                        a[3].AsString(), a[4].AsString()));
  });
  m.Add("buildCustomCert", {S, S}, false, [](Args a) -> Result<Value> {
    auto cert = B64Decode(a[0].AsString());
    if (!cert) return Error("unable to decode base64 certificate");
    auto key = B64Decode(a[1].AsString());
    if (!key) return Error("unable to decode base64 private key");
    auto parsed = ParseCertificatePem(*cert, "decodedCert.Bytes");
    if (!parsed) return parsed.error();
    auto k = ParsePrivateKeyPem(*key);
    if (!k) return Error("error parsing private key: " + k.error().text());
    // Parsing only proved that both inputs can be read. The record holds the decoded input text
    // itself, which is moved only now because both parsers read from it.
    return CertificateValue(std::move(*cert), std::move(*key));
  });
  m.Add("genCA", {S, I}, false, [](Args a) -> Result<Value> {
    auto in = BaseInput(a[0].AsString(), nullptr, nullptr, a[1].AsInt());
    if (!in) return in.error();
    if (auto e = ChargeSteps(kKeySteps)) return e;
    auto k = GenerateRsa(2048);
    if (!k) return k.error();
    // The one key is both subject and signer, and the null parent makes the CA self-signed.
    return MakeCertificate(*in, true, k->get(), nullptr, k->get());
  });
  m.Add("genSelfSignedCert", {S, L, L, I}, false, [](Args a) -> Result<Value> {
    auto in = BaseInput(a[0].AsString(), &a[1], &a[2], a[3].AsInt());
    if (!in) return in.error();
    if (auto e = ChargeSteps(kKeySteps)) return e;
    auto k = GenerateRsa(2048);
    if (!k) return k.error();
    return MakeCertificate(*in, false, k->get(), nullptr, k->get());
  });
  m.Add("genSignedCert", {S, L, L, I, kCertificateType}, false, [](Args a) -> Result<Value> {
    const std::string* ca_cert = CertField(a[4], "Cert");
    const std::string* ca_key = CertField(a[4], "Key");
    if (!ca_cert || !ca_key) return Error("unable to decode certificate");
    // The signing certificate and key are parsed before any steps are charged, so an unusable CA
    // fails without the cost of a new key.
    auto signer = ParseCertificatePem(*ca_cert, "decodedSignerCert.Bytes");
    if (!signer) return signer.error();
    auto signer_key = ParsePrivateKeyPem(*ca_key);
    if (!signer_key) return Error("error parsing private key: " + signer_key.error().text());
    auto in = BaseInput(a[0].AsString(), &a[1], &a[2], a[3].AsInt());
    if (!in) return in.error();
    if (auto e = ChargeSteps(kKeySteps)) return e;
    auto k = GenerateRsa(2048);
    if (!k) return k.error();
    // The certificate is for the new key k but is signed with the CA's key under the CA's name.
    // The returned record carries k, not signer_key.
    return MakeCertificate(*in, false, k->get(), signer->get(), signer_key->get());
  });
  m.Add("encryptAES", {S, S}, false, [](Args a) -> Result<Value> {
    auto r = EncryptAes(a[0].AsString(), a[1].AsString());
    if (!r) return r.error();
    return Value::String(std::move(*r));
  });
  m.Add("decryptAES", {S, S}, false, [](Args a) -> Result<Value> {
    auto r = DecryptAes(a[0].AsString(), a[1].AsString());
    if (!r) return r.error();
    return Value::String(std::move(*r));
  });
  m.Add("randBytes", {I}, false, [](Args a) -> Result<Value> {
    const int64_t n = a[0].AsInt();
    // A negative count must be refused before the casts below, which would turn it into a huge
    // unsigned number.
    if (n < 0) return Error("runtime error: makeslice: len out of range");
    if (static_cast<uint64_t>(n) > kMaxValueBytes) return Error("randBytes: too many bytes");
    // One step is charged per 64 bytes, so 1000 bytes cost 15 and fewer than 64 cost none.
    if (auto e = ChargeSteps(static_cast<uint64_t>(n) / 64)) return e;
    // The memory check has to come before buf is allocated. It asks for twice n because the
    // encoded text is made while the raw bytes are still held.
    if (auto e = CheckBytes(static_cast<size_t>(n) * 2)) return e;
    std::string buf(static_cast<size_t>(n), '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
      return Error(OpenSslError("randBytes"));
    }
    // The bytes are returned as base64, so the text is longer than n: three bytes take four
    // characters.
    return Value::String(B64Encode(buf));
  });
}

}  // namespace svc::template_::funcs
