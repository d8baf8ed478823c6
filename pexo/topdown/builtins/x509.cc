// Certificates, private keys, key pairs and certificate requests as policy values, chain
// verification with one trust anchor (the first certificate given), and the CA pools of TLS clients.
// Records are built as native maps with one member per field (absent lists and byte strings null,
// absent texts empty, absent numbers 0) and converted to policy values with exact numbers.
#include "pexo/topdown/builtins/x509.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "internal/core/file.h"
#include "internal/core/openssl.h"
#include "internal/core/text.h"
#include "internal/core/timetext.h"
#include "pexo/ast/convert.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/jose.h"
#include "pexo/util/compare.h"

namespace pexo::topdown::builtins {
namespace {

using ostrel::Errorf;
using ostrel::Result;
using util::Native;
using util::NativeMap;

constexpr std::string_view kPEMBegin = "-----BEGIN";

// Takes the oldest entry from OpenSSL's error queue, then empties the queue so that a later
// failure cannot report leftovers from this one. With nothing queued, the text is `what` alone.
// Code that tolerates an OpenSSL failure has to clear the queue itself, or the next call here
// would report that old error.
std::string SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// ---- native helpers ----

Native B64(std::string_view bytes) { return Native::String(ostrel::EncodeBase64(bytes)); }

// Passing a null buffer pointer makes the i2d function allocate the output, which must go back
// through OPENSSL_free. The const_cast is there because some i2d functions take a non-const
// pointer. An encoding failure becomes null, not an error.
template <class T, class F>
Native DER(const T* obj, F i2d) {
  unsigned char* buf = nullptr;
  int n = i2d(const_cast<T*>(obj), &buf);
  if (n < 0) return Native();
  std::string s(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return B64(s);
}

// Goes through decimal text so that an integer of RSA size keeps all its digits. The caller still
// owns `bn`; only the text allocated by BN_bn2dec is freed here, and a failed conversion gives 0.
Native BNNumber(const BIGNUM* bn) {
  char* dec = BN_bn2dec(bn);
  Native n = Native::Number(dec != nullptr ? dec : "0");
  OPENSSL_free(dec);
  return n;
}

// An empty vector becomes null by default, which is how the records show an absent list. Pass
// false for `null_if_empty` to get an empty list instead.
Native StringList(const std::vector<std::string>& v, bool null_if_empty = true) {
  if (v.empty() && null_if_empty) return Native();
  util::NativeList l;
  for (const auto& s : v) l.push_back(Native::String(s));
  return Native::List(std::move(l));
}

Native OIDInts(const ASN1_OBJECT* obj) {
  char buf[256];
  // The last argument, 1, asks for the numeric form. With 0, a known identifier would come back as
  // its name, and the split at dots below would not yield numbers.
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  util::NativeList l;
  std::string_view t(buf);
  size_t i = 0;
  while (i <= t.size()) {
    size_t dot = t.find('.', i);
    std::string part(t.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    if (!part.empty()) l.push_back(Native::Number(part));
    // The last part has no dot after it, so the loop ends here, after that part has been added.
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return Native::List(std::move(l));
}

// Dotted text of the identifier, numeric even when OpenSSL knows a name for it; the policy list
// and the lookup of one usage code by its text rely on that.
std::string OIDText(const ASN1_OBJECT* obj) {
  char buf[256];
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

// Converts any ASN.1 string type to UTF-8 and copies by length, so a zero byte inside the value
// does not cut it short. A value that cannot be converted gives an empty text, the same as an
// empty value.
std::string ASN1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// A missing or unreadable time becomes the first second of year 1, so the field still holds a
// well-formed timestamp.
std::string TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "0001-01-01T00:00:00Z";
  // struct tm counts years from 1900 and months from 0, hence the two offsets: tm_year 124 and
  // tm_mon 0 stand for January 2024.
  return ostrel::timetext::FormatRFC3339(ostrel::timetext::SecondsFromCivil(
      {tm.tm_year + int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}));
}

// The length alone selects the address family: 4 bytes for IPv4, 16 for IPv6. With another length
// the buffer stays zeroed and the result is an empty text.
std::string IPText(const unsigned char* p, int len) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (len == 4) inet_ntop(AF_INET, p, buf, sizeof buf);
  if (len == 16) inet_ntop(AF_INET6, p, buf, sizeof buf);
  return buf;
}

// A URL object: scheme, host, path, query and fragment of a URI text.
Native URLObject(std::string_view uri) {
  // The parts are cut off in a fixed order: scheme from the front, fragment and query from the
  // back, then authority and path from what is left. No step fails, so text that is not a proper
  // URI still gives an object. Percent escapes are left as they are.
  NativeMap m;
  std::string scheme, opaque, host, path, query, fragment;
  bool user = false;
  std::string_view rest = uri;
  // A colon ends a scheme only when it comes before the first slash. In a/b:c the slash is at 1
  // and the colon at 3, so there is no scheme. Without a slash, find returns npos, which is
  // greater than any index, and the colon counts.
  if (size_t c = rest.find(':'); c != std::string_view::npos && rest.find('/') > c) {
    scheme = ostrel::ASCIILower(rest.substr(0, c));
    rest.remove_prefix(c + 1);
  }
  // The fragment has to go before the query is searched for, because a question mark after the
  // hash belongs to the fragment: /p#a?b has fragment a?b and an empty query.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The last at sign ends the user part. Its text is dropped, and the record shows only that it
    // was present, as an empty map under User. A port stays in Host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      user = true;
      authority.remove_prefix(at + 1);
    }
    host = std::string(authority);
    path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  } else if (!scheme.empty() && !rest.starts_with("/")) {
    // With a scheme and no leading slash the rest is not a path: urn:x:y gives scheme urn and
    // opaque x:y.
    opaque = std::string(rest);
  } else {
    path = std::string(rest);
  }
  m.Set("Scheme", Native::String(scheme));
  m.Set("Opaque", Native::String(opaque));
  m.Set("User", user ? Native::EmptyMap() : Native());
  m.Set("Host", Native::String(host));
  m.Set("Path", Native::String(path));
  m.Set("RawPath", Native::String(""));
  m.Set("OmitHost", Native::Bool(false));
  m.Set("ForceQuery", Native::Bool(false));
  m.Set("RawQuery", Native::String(query));
  m.Set("Fragment", Native::String(fragment));
  m.Set("RawFragment", Native::String(""));
  return Native::Map(std::move(m));
}

Native NameObject(const X509_NAME* name) {
  // Values are grouped by NID in the order they occur, so an attribute that appears twice, such as
  // two organizational units, gives a list of two.
  std::map<int, std::vector<std::string>> by_nid;
  std::string cn, serial;
  util::NativeList names;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    std::string value = ASN1Text(X509_NAME_ENTRY_get_data(e));
    int nid = OBJ_obj2nid(obj);
    by_nid[nid].push_back(value);
    // CommonName and SerialNumber hold a single text, so the last occurrence wins; earlier ones
    // can still be found in Names.
    if (nid == NID_commonName) cn = value;
    if (nid == NID_serialNumber) serial = value;
    NativeMap a;
    a.Set("Type", OIDInts(obj));
    a.Set("Value", Native::String(value));
    names.push_back(Native::Map(std::move(a)));
  }
  // Attributes that do not occur become null. The count check also keeps operator[] from inserting
  // empty entries into the map.
  auto list = [&](int nid) { return by_nid.count(nid) ? StringList(by_nid[nid]) : Native(); };
  NativeMap m;
  m.Set("Country", list(NID_countryName));
  m.Set("Organization", list(NID_organizationName));
  m.Set("OrganizationalUnit", list(NID_organizationalUnitName));
  m.Set("Locality", list(NID_localityName));
  m.Set("Province", list(NID_stateOrProvinceName));
  m.Set("StreetAddress", list(NID_streetAddress));
  m.Set("PostalCode", list(NID_postalCode));
  m.Set("SerialNumber", Native::String(serial));
  m.Set("CommonName", Native::String(cn));
  m.Set("Names", names.empty() ? Native() : Native::List(std::move(names)));
  m.Set("ExtraNames", Native());
  return Native::Map(std::move(m));
}

// Returns a number the caller must free, or null when the key has no such parameter. That case is
// expected, for example for the private parts of a public key, so the OpenSSL error is dropped.
BIGNUM* GetBN(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) ERR_clear_error();
  return bn;
}

// A missing parameter reads as 0, so a record has the same members whether or not the key carries
// the value.
Native BNMember(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = GetBN(pkey, name);
  if (bn == nullptr) return Native::Number("0");
  Native n = BNNumber(bn);
  // Clears the memory before freeing it, because private exponents and primes also pass through
  // here.
  BN_clear_free(bn);
  return n;
}

// A null key, which OpenSSL gives for one it cannot decode, and an unlisted key type both map to
// 0. The codes are part of the value policies see, so changing one changes policy results.
int PublicKeyAlgorithmCode(EVP_PKEY* pkey) {
  if (pkey == nullptr) return 0;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      return 1;
    case EVP_PKEY_DSA:
      return 2;
    case EVP_PKEY_EC:
      return 3;
    case EVP_PKEY_ED25519:
      return 4;
    default:
      return 0;
  }
}

// The public key forms: RSA {N, E}; ECDSA {Curve: {}, X, Y}; Ed25519 the base64 of its bytes.
Native PublicKeyValue(EVP_PKEY* pkey) {
  if (pkey == nullptr) return Native();
  NativeMap m;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      m.Set("N", BNMember(pkey, OSSL_PKEY_PARAM_RSA_N));
      m.Set("E", BNMember(pkey, OSSL_PKEY_PARAM_RSA_E));
      return Native::Map(std::move(m));
    case EVP_PKEY_EC:
      m.Set("Curve", Native::EmptyMap());
      m.Set("X", BNMember(pkey, OSSL_PKEY_PARAM_EC_PUB_X));
      m.Set("Y", BNMember(pkey, OSSL_PKEY_PARAM_EC_PUB_Y));
      return Native::Map(std::move(m));
    case EVP_PKEY_ED25519: {
      // Ed25519 public keys are 32 bytes long, and `len` is passed in as the buffer size and comes
      // back as the number of bytes written.
      unsigned char buf[32];
      size_t len = sizeof buf;
      if (EVP_PKEY_get_raw_public_key(pkey, buf, &len) != 1) return Native();
      return B64(std::string_view(reinterpret_cast<char*>(buf), len));
    }
    default:
      return Native();
  }
}

// The private key forms of crypto.parse_private_keys.
Native PrivateKeyValue(EVP_PKEY* pkey) {
  NativeMap m;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: {
      m.Set("N", BNMember(pkey, OSSL_PKEY_PARAM_RSA_N));
      m.Set("E", BNMember(pkey, OSSL_PKEY_PARAM_RSA_E));
      m.Set("D", BNMember(pkey, OSSL_PKEY_PARAM_RSA_D));
      // Only the first two prime factors are read. The Precomputed members below are the CRT
      // values belonging to these two, and CRTValues stays empty.
      m.Set("Primes",
            Native::List({BNMember(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1), BNMember(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2)}));
      NativeMap pre;
      pre.Set("Dp", BNMember(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1));
      pre.Set("Dq", BNMember(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2));
      pre.Set("Qinv", BNMember(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
      pre.Set("CRTValues", Native::List());
      m.Set("Precomputed", Native::Map(std::move(pre)));
      return Native::Map(std::move(m));
    }
    case EVP_PKEY_EC:
      m.Set("Curve", Native::EmptyMap());
      m.Set("X", BNMember(pkey, OSSL_PKEY_PARAM_EC_PUB_X));
      m.Set("Y", BNMember(pkey, OSSL_PKEY_PARAM_EC_PUB_Y));
      m.Set("D", BNMember(pkey, OSSL_PKEY_PARAM_PRIV_KEY));
      return Native::Map(std::move(m));
    case EVP_PKEY_ED25519: {
      unsigned char priv[32], pub[32];
      size_t pl = sizeof priv, ul = sizeof pub;
      if (EVP_PKEY_get_raw_private_key(pkey, priv, &pl) != 1 || EVP_PKEY_get_raw_public_key(pkey, pub, &ul) != 1) {
        ERR_clear_error();
        return Native();
      }
      // The Ed25519 form is the 32-byte private part followed by the 32-byte public part, so the
      // base64 text covers 64 bytes. Both reads must succeed; otherwise the value is null.
      std::string both(reinterpret_cast<char*>(priv), pl);
      both.append(reinterpret_cast<char*>(pub), ul);
      return B64(both);
    }
    default:
      // An unlisted key type gives an empty map here, whereas PublicKeyValue gives null for it.
      return Native::EmptyMap();
  }
}

// Zero means the NID alone does not decide the algorithm. Callers then try PSSCode, because
// RSASSA-PSS uses one NID for all hashes and keeps the hash in its parameters.
int SignatureAlgorithmCode(int nid) {
  switch (nid) {
    case NID_md5WithRSAEncryption:
      return 2;
    case NID_sha1WithRSAEncryption:
      return 3;
    case NID_sha256WithRSAEncryption:
      return 4;
    case NID_sha384WithRSAEncryption:
      return 5;
    case NID_sha512WithRSAEncryption:
      return 6;
    case NID_dsaWithSHA1:
      return 7;
    case NID_dsa_with_SHA256:
      return 8;
    case NID_ecdsa_with_SHA1:
      return 9;
    case NID_ecdsa_with_SHA256:
      return 10;
    case NID_ecdsa_with_SHA384:
      return 11;
    case NID_ecdsa_with_SHA512:
      return 12;
    case NID_ED25519:
      return 16;
    default:
      return 0;
  }
}

// RSASSA-PSS codes by the hash of its parameters.
int PSSCode(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  // Any algorithm other than PSS gives 0, so callers can pass whatever SignatureAlgorithmCode did
  // not recognise.
  if (OBJ_obj2nid(obj) != NID_rsassaPss) return 0;
  RSA_PSS_PARAMS* pss = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE) return 0;
  const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
  // d2i moves the pointer it is given, so it works on the local `p` and the borrowed ASN.1 string
  // stays untouched.
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  pss = d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq));
  if (pss == nullptr) return 0;
  int code = 0;
  // The hash field is optional in the PSS parameters. When it is left out, or names a hash other
  // than SHA-256, SHA-384 or SHA-512, the code stays 0. An explicit SHA-384 gives 14.
  if (pss->hashAlgorithm != nullptr) {
    int h = OBJ_obj2nid(pss->hashAlgorithm->algorithm);
    code = h == NID_sha256 ? 13 : h == NID_sha384 ? 14 : h == NID_sha512 ? 15 : 0;
  }
  RSA_PSS_PARAMS_free(pss);
  return code;
}

// Extended key usage codes, in the order of the key-usage names table.
int ExtKeyUsageCode(int nid) {
  switch (nid) {
    case NID_anyExtendedKeyUsage:
      return 0;
    case NID_server_auth:
      return 1;
    case NID_client_auth:
      return 2;
    case NID_code_sign:
      return 3;
    case NID_email_protect:
      return 4;
    case NID_ipsecEndSystem:
      return 5;
    case NID_ipsecTunnel:
      return 6;
    case NID_ipsecUser:
      return 7;
    case NID_time_stamp:
      return 8;
    case NID_OCSP_sign:
      return 9;
    case NID_ms_sgc:
      return 10;
    case NID_ns_sgc:
      return 11;
    case NID_ms_code_com:
      return 12;
    default:
      // Unknown usages need -1 because 0 is already taken by "any"; returning 0 for them would
      // make an unknown usage allow everything.
      return -1;
  }
}

// Maps the names accepted in the KeyUsages option to numbers. ChainAllowsUsage compares these with
// the results of ExtKeyUsageCode, so numbers the two tables share must be changed together.
const std::map<std::string, int>& KeyUsageNames() {
  static const std::map<std::string, int> names = {
      {"KeyUsageAny", 0},
      {"KeyUsageServerAuth", 1},
      {"KeyUsageClientAuth", 2},
      {"KeyUsageCodeSigning", 3},
      {"KeyUsageEmailProtection", 4},
      {"KeyUsageIPSECEndSystem", 5},
      {"KeyUsageIPSECTunnel", 6},
      {"KeyUsageIPSECUser", 7},
      {"KeyUsageTimeStamping", 8},
      {"KeyUsageOCSPSigning", 9},
      {"KeyUsageMicrosoftServerGatedCrypto", 10},
      {"KeyUsageNetscapeServerGatedCrypto", 11},
      {"KeyUsageMicrosoftCommercialCodeSigning", 12},
      {"KeyUsageMicrosoftKernelCodeSigning", 13},
  };
  return names;
}

// Alternative names sorted by kind. Certificates, certificate requests and CRL distribution points
// all use it, the last one only for its URIs.
struct SANs {
  std::vector<std::string> dns, email, uris;
  util::NativeList ips;
};

// Borrows `names` and leaves freeing to the caller. Null is allowed and gives empty lists, so
// callers can pass the result of a failed or empty lookup directly.
SANs ReadSANs(const GENERAL_NAMES* names) {
  SANs out;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    switch (g->type) {
      case GEN_DNS:
        out.dns.push_back(ASN1Text(g->d.dNSName));
        break;
      case GEN_EMAIL:
        out.email.push_back(ASN1Text(g->d.rfc822Name));
        break;
      case GEN_URI:
        out.uris.push_back(ASN1Text(g->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD:
        out.ips.push_back(
            Native::String(IPText(ASN1_STRING_get0_data(g->d.iPAddress), ASN1_STRING_length(g->d.iPAddress))));
        break;
      // Other kinds, such as directory names, are left out of the record without an error.
      default:
        break;
    }
  }
  return out;
}

Native URIList(const std::vector<std::string>& uris) {
  if (uris.empty()) return Native();
  util::NativeList l;
  for (const auto& u : uris) l.push_back(URLObject(u));
  return Native::List(std::move(l));
}

// Value holds the base64 of the extension's content octets, undecoded, so extensions this code has
// no member for can still be inspected by a policy.
Native ExtensionObject(const X509_EXTENSION* ext) {
  NativeMap m;
  m.Set("Id", OIDInts(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext))));
  m.Set("Critical", Native::Bool(X509_EXTENSION_get_critical(ext) == 1));
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
  m.Set("Value", B64(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                      static_cast<size_t>(ASN1_STRING_length(v)))));
  return Native::Map(std::move(m));
}

// The extensions a certificate parser of this kind understands; critical ones of other kinds are
// listed as unhandled.
bool HandledExtension(int nid) {
  switch (nid) {
    case NID_key_usage:
    case NID_ext_key_usage:
    case NID_basic_constraints:
    case NID_subject_alt_name:
    case NID_name_constraints:
    case NID_crl_distribution_points:
    case NID_certificate_policies:
    case NID_authority_key_identifier:
    case NID_subject_key_identifier:
      return true;
    default:
      return false;
  }
}

// Adds the name constraint members to the record being built. They are set even when the
// certificate has no such extension, and are then null or false, which keeps the shape of the
// record fixed.
void NameConstraints(X509* cert, NativeMap& m) {
  int crit = 0;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr));
  std::vector<std::string> pdns, edns, pemail, eemail, puri, euri;
  util::NativeList pip, eip;
  // Permitted and excluded subtrees have the same form, so one lambda fills either set of lists. A
  // null stack, meaning that side is absent, adds nothing.
  auto walk = [](STACK_OF(GENERAL_SUBTREE) * st, std::vector<std::string> & dns, std::vector<std::string> & email,
                 std::vector<std::string> & uri, util::NativeList & ip) {
    for (int i = 0; st != nullptr && i < sk_GENERAL_SUBTREE_num(st); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_SUBTREE_value(st, i)->base;
      if (g->type == GEN_DNS) dns.push_back(ASN1Text(g->d.dNSName));
      if (g->type == GEN_EMAIL) email.push_back(ASN1Text(g->d.rfc822Name));
      if (g->type == GEN_URI) uri.push_back(ASN1Text(g->d.uniformResourceIdentifier));
      if (g->type == GEN_IPADD) {
        int len = ASN1_STRING_length(g->d.iPAddress);
        const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
        // In a constraint the address is followed by a mask of equal size: 8 bytes are 4 of IPv4
        // address and 4 of mask, 32 bytes are 16 and 16. Entries of another length are skipped.
        if (len == 8 || len == 32) {
          NativeMap r;
          r.Set("IP", Native::String(IPText(p, len / 2)));
          r.Set("Mask",
                B64(std::string_view(reinterpret_cast<const char*>(p + len / 2), static_cast<size_t>(len / 2))));
          ip.push_back(Native::Map(std::move(r)));
        }
      }
    }
  };
  if (nc != nullptr) {
    walk(nc->permittedSubtrees, pdns, pemail, puri, pip);
    walk(nc->excludedSubtrees, edns, eemail, euri, eip);
    NAME_CONSTRAINTS_free(nc);
  }
  // OpenSSL sets `crit` to a negative number when the extension is not found, so only exactly 1
  // counts as critical.
  m.Set("PermittedDNSDomainsCritical", Native::Bool(nc != nullptr && crit == 1));
  m.Set("PermittedDNSDomains", StringList(pdns));
  m.Set("ExcludedDNSDomains", StringList(edns));
  m.Set("PermittedIPRanges", pip.empty() ? Native() : Native::List(std::move(pip)));
  m.Set("ExcludedIPRanges", eip.empty() ? Native() : Native::List(std::move(eip)));
  m.Set("PermittedEmailAddresses", StringList(pemail));
  m.Set("ExcludedEmailAddresses", StringList(eemail));
  m.Set("PermittedURIDomains", StringList(puri));
  m.Set("ExcludedURIDomains", StringList(euri));
}

// The certificate record; `uri_strings` adds the URIs as text at the end.
Native CertificateValue(X509* cert, bool uri_strings) {
  // Two ownership rules hold throughout: pointers from get0 functions and from the name and
  // extension getters belong to `cert` and must not be freed, while results of X509_get_ext_d2i
  // are new objects and are freed once read. The certificate itself stays with the caller.
  NativeMap m;
  m.Set("Raw", DER(cert, i2d_X509));
  m.Set("RawTBSCertificate", DER(cert, i2d_re_X509_tbs));
  m.Set("RawSubjectPublicKeyInfo", DER(X509_get_X509_PUBKEY(cert), i2d_X509_PUBKEY));
  m.Set("RawSubject", DER(X509_get_subject_name(cert), i2d_X509_NAME));
  m.Set("RawIssuer", DER(X509_get_issuer_name(cert), i2d_X509_NAME));
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, cert);
  m.Set("RawSignatureAlgorithm", DER(alg, i2d_X509_ALGOR));
  m.Set("Signature", B64(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                                          static_cast<size_t>(ASN1_STRING_length(sig)))));
  int sig_code = SignatureAlgorithmCode(X509_get_signature_nid(cert));
  // Only RSASSA-PSS can turn a 0 into another code here; for other unknown algorithms the member
  // stays 0.
  if (sig_code == 0) sig_code = PSSCode(alg);
  m.Set("SignatureAlgorithm", Native::Int(sig_code));
  EVP_PKEY* pkey = X509_get0_pubkey(cert);
  m.Set("PublicKeyAlgorithm", Native::Int(PublicKeyAlgorithmCode(pkey)));
  m.Set("PublicKey", PublicKeyValue(pkey));
  // The encoded version counts from zero, so a version 3 certificate stores 2 and the record shows
  // 3.
  m.Set("Version", Native::Int(X509_get_version(cert) + 1));
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  m.Set("SerialNumber", serial != nullptr ? BNNumber(serial) : Native::Number("0"));
  BN_free(serial);
  m.Set("Issuer", NameObject(X509_get_issuer_name(cert)));
  m.Set("Subject", NameObject(X509_get_subject_name(cert)));
  m.Set("NotBefore", Native::String(TimeText(X509_get0_notBefore(cert))));
  m.Set("NotAfter", Native::String(TimeText(X509_get0_notAfter(cert))));

  uint32_t ku = X509_get_key_usage(cert);
  int64_t mask = 0;
  // OpenSSL returns UINT32_MAX when there is no key usage extension. Without this check all bits
  // would appear set; with it the mask is 0.
  if (ku != UINT32_MAX) {
    // OpenSSL's bit positions follow the encoded bytes, so each flag is translated to the record's
    // own numbering. A typical CA with certificate signing and CRL signing gets 32 + 64 = 96.
    const std::pair<uint32_t, int> bits[] = {
        {KU_DIGITAL_SIGNATURE, 1}, {KU_NON_REPUDIATION, 2}, {KU_KEY_ENCIPHERMENT, 4},
        {KU_DATA_ENCIPHERMENT, 8}, {KU_KEY_AGREEMENT, 16},  {KU_KEY_CERT_SIGN, 32},
        {KU_CRL_SIGN, 64},         {KU_ENCIPHER_ONLY, 128}, {KU_DECIPHER_ONLY, 256}};
    for (auto [k, v] : bits) {
      if (ku & k) mask |= v;
    }
  }
  m.Set("KeyUsage", Native::Int(mask));

  util::NativeList exts, unhandled;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* e = X509_get_ext(cert, i);
    exts.push_back(ExtensionObject(e));
    int nid = OBJ_obj2nid(X509_EXTENSION_get_object(e));
    // The extension is listed in Extensions either way; this second list lets a policy refuse a
    // certificate with critical content that HandledExtension does not name.
    if (X509_EXTENSION_get_critical(e) == 1 && !HandledExtension(nid)) {
      unhandled.push_back(OIDInts(X509_EXTENSION_get_object(e)));
    }
  }
  m.Set("Extensions", exts.empty() ? Native() : Native::List(std::move(exts)));
  m.Set("ExtraExtensions", Native());
  m.Set("UnhandledCriticalExtensions", unhandled.empty() ? Native() : Native::List(std::move(unhandled)));

  util::NativeList eku, unknown_eku;
  if (auto* st = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr))) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(st); ++i) {
      const ASN1_OBJECT* o = sk_ASN1_OBJECT_value(st, i);
      int code = ExtKeyUsageCode(OBJ_obj2nid(o));
      // This usage has no case in ExtKeyUsageCode, so it is recognised by its dotted text and
      // given 13, the number KeyUsageNames has for KeyUsageMicrosoftKernelCodeSigning.
      if (code < 0 && OIDText(o) == "1.3.6.1.4.1.311.61.1.1") code = 13;
      if (code >= 0) {
        eku.push_back(Native::Int(code));
      } else {
        unknown_eku.push_back(OIDInts(o));
      }
    }
    EXTENDED_KEY_USAGE_free(st);
  }
  m.Set("ExtKeyUsage", eku.empty() ? Native() : Native::List(std::move(eku)));
  m.Set("UnknownExtKeyUsage", unknown_eku.empty() ? Native() : Native::List(std::move(unknown_eku)));

  bool bc_valid = false, is_ca = false;
  int64_t max_path = 0;
  bool max_path_zero = false;
  if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr))) {
    bc_valid = true;
    is_ca = bc->ca != 0;
    // MaxPathLen and MaxPathLenZero must be read together. Without basic constraints they are 0
    // and false, with constraints but no limit -1 and false, and with an explicit limit of zero 0
    // and true.
    if (bc->pathlen != nullptr) {
      max_path = ASN1_INTEGER_get(bc->pathlen);
      max_path_zero = max_path == 0;
    } else {
      max_path = -1;
    }
    BASIC_CONSTRAINTS_free(bc);
  }
  m.Set("BasicConstraintsValid", Native::Bool(bc_valid));
  m.Set("IsCA", Native::Bool(is_ca));
  m.Set("MaxPathLen", Native::Int(max_path));
  m.Set("MaxPathLenZero", Native::Bool(max_path_zero));

  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert);
  m.Set("SubjectKeyId", skid != nullptr
                            ? B64(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)),
                                                   static_cast<size_t>(ASN1_STRING_length(skid))))
                            : Native());
  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(cert);
  m.Set("AuthorityKeyId", akid != nullptr
                              ? B64(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(akid)),
                                                     static_cast<size_t>(ASN1_STRING_length(akid))))
                              : Native());

  std::vector<std::string> ocsp, issuers;
  if (auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr))) {
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
      const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
      // Only locations given as a URI are kept, since the two lists hold plain texts. Access
      // methods other than OCSP and CA issuers fall through both checks below.
      if (ad->location->type != GEN_URI) continue;
      std::string u = ASN1Text(ad->location->d.uniformResourceIdentifier);
      int nid = OBJ_obj2nid(ad->method);
      if (nid == NID_ad_OCSP) ocsp.push_back(u);
      if (nid == NID_ad_ca_issuers) issuers.push_back(u);
    }
    AUTHORITY_INFO_ACCESS_free(aia);
  }
  m.Set("OCSPServer", StringList(ocsp));
  m.Set("IssuingCertificateURL", StringList(issuers));

  auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  SANs s = ReadSANs(san);
  // ReadSANs copied the texts into `s`, so the decoded names can go now. Freeing null is fine when
  // the extension is absent.
  GENERAL_NAMES_free(san);
  m.Set("DNSNames", StringList(s.dns));
  m.Set("EmailAddresses", StringList(s.email));
  m.Set("IPAddresses", s.ips.empty() ? Native() : Native::List(s.ips));
  m.Set("URIs", URIList(s.uris));
  NameConstraints(cert, m);

  std::vector<std::string> crldp;
  if (auto* dps =
          static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr))) {
    for (int i = 0; i < sk_DIST_POINT_num(dps); ++i) {
      const DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
      // Type 0 is a full name, the only form that can carry URIs. Points without a name, or with
      // one relative to the issuer, are skipped, because reading `fullname` for them would use the
      // wrong union member.
      if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
      SANs names = ReadSANs(dp->distpoint->name.fullname);
      crldp.insert(crldp.end(), names.uris.begin(), names.uris.end());
    }
    CRL_DIST_POINTS_free(dps);
  }
  m.Set("CRLDistributionPoints", StringList(crldp));

  util::NativeList policy_ids;
  std::vector<std::string> policies;
  if (auto* cp =
          static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr))) {
    for (int i = 0; i < sk_POLICYINFO_num(cp); ++i) {
      const POLICYINFO* pi = sk_POLICYINFO_value(cp, i);
      policy_ids.push_back(OIDInts(pi->policyid));
      policies.push_back(OIDText(pi->policyid));
    }
    CERTIFICATEPOLICIES_free(cp);
  }
  m.Set("PolicyIdentifiers", policy_ids.empty() ? Native() : Native::List(std::move(policy_ids)));
  m.Set("Policies", StringList(policies));
  m.Set("InhibitAnyPolicy", Native::Int(0));
  m.Set("InhibitAnyPolicyZero", Native::Bool(false));
  m.Set("InhibitPolicyMapping", Native::Int(0));
  m.Set("InhibitPolicyMappingZero", Native::Bool(false));
  m.Set("RequireExplicitPolicy", Native::Int(0));
  m.Set("RequireExplicitPolicyZero", Native::Bool(false));
  m.Set("PolicyMappings", Native());
  // URIs above holds parsed objects, while this member holds the same entries as plain text. It
  // exists only when the caller asks for it, so leaving it out is different from it being null.
  if (uri_strings) m.Set("URIStrings", s.uris.empty() ? Native() : StringList(s.uris, false));
  return Native::Map(std::move(m));
}

// ---- reading certificates ----

struct X509StackFree {
  // Releases one reference per certificate along with the stack. Whatever is pushed must therefore
  // own a reference, which is why VerifyChain calls X509_up_ref before each push.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Certs = std::vector<ostrel::X509Ptr>;

// Decodes first and looks for the offending position only after a failure, since the decoder
// reports just success or failure.
Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string out;
  if (!ostrel::DecodeBase64(text, &out)) {
    size_t bad = 0;
    // Finds the first character outside the base64 alphabet; padding counts as outside, so ab=c
    // reports byte 2.
    for (; bad < text.size(); ++bad) {
      char c = text[bad];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')) break;
    }
    // All characters are valid, so the length is at fault, and the start of the incomplete group
    // of four is reported: abcde has 5 characters and gives 5 - 1 = 4.
    if (bad >= text.size()) bad = text.size() - (text.size() % 4);
    return ostrel::Unexpected(Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(bad)));
  }
  return out;
}

// Reads certificates laid end to end. d2i_X509 moves `p` past what it consumed, so with 900 and
// 1100 bytes the second call starts at 900. One malformed certificate, or trailing bytes that are
// not one, fails the whole input; empty input gives an empty list.
Result<Certs> ParseDERSequence(std::string_view der) {
  Certs out;
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  while (p < end) {
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (c == nullptr) return ostrel::Unexpected(ostrel::Error(SSLError("x509: malformed certificate")));
    out.emplace_back(c);
  }
  return out;
}

// Joins the DER of all blocks and parses them in one go, keeping their order, which VerifyChain
// depends on. A block of another type is an error, while text after the last block that holds no
// further block is ignored. If no block is found, the list is empty.
Result<Certs> CertsFromPEM(std::string_view bytes) {
  std::string der;
  while (!bytes.empty()) {
    auto block = jose::FirstPEMBlock(bytes);
    if (!block) break;
    if (block->type != "CERTIFICATE") {
      return ostrel::Unexpected(Errorf("PEM block type is '%s', expected %s", block->type, std::string("CERTIFICATE")));
    }
    der += block->der;
    bytes = block->rest;
  }
  return ParseDERSequence(der);
}

// Accepts three forms: PEM, base64 of PEM, and base64 of one or more DER certificates. PEM is
// checked first because its dashes are not valid base64.
Result<Certs> CertsFromString(std::string_view text) {
  if (text.starts_with(kPEMBegin)) return CertsFromPEM(text);
  OSTREL_ASSIGN_OR_RETURN(std::string bytes, DecodeStdBase64(text));
  if (std::string_view(bytes).starts_with(kPEMBegin)) return CertsFromPEM(bytes);
  return ParseDERSequence(bytes);
}

Result<TermPtr> ToTerm(const Native& n) {
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(n));
  return ast::NewTerm(std::move(v));
}

struct VerifyOpts {
  std::string dns_name;
  // Nanoseconds since the epoch. When unset, verification uses the current time.
  std::optional<int64_t> current_time_ns;
  std::vector<int> key_usages;
  int64_t max_constraint_comparisons = 0;
};

// Whether the chain allows one of the requested extended key usages: every certificate without an
// extended key usage or with "any" allows all; otherwise the usage must be listed.
bool ChainAllowsUsage(STACK_OF(X509) * chain, const std::vector<int>& wanted_in) {
  // With no usage requested, the chain must allow server authentication, which is code 1.
  std::vector<int> wanted = wanted_in.empty() ? std::vector<int>{1} : wanted_in;
  if (std::find(wanted.begin(), wanted.end(), 0) != wanted.end()) return true;
  // One usage has to hold along the whole chain. If 1 and 2 are wanted, the leaf lists only 1 and
  // its issuer only 2, then each round fails on one of them and the result is false.
  for (int w : wanted) {
    bool ok = true;
    for (int i = 0; i < sk_X509_num(chain) && ok; ++i) {
      auto* st = static_cast<EXTENDED_KEY_USAGE*>(
          X509_get_ext_d2i(sk_X509_value(chain, i), NID_ext_key_usage, nullptr, nullptr));
      // No extended key usage extension means no restriction, so `ok` stays true and the next
      // certificate is checked.
      if (st == nullptr) continue;
      bool any = false, has = false;
      for (int j = 0; j < sk_ASN1_OBJECT_num(st); ++j) {
        int code = ExtKeyUsageCode(OBJ_obj2nid(sk_ASN1_OBJECT_value(st, j)));
        any = any || code == 0;
        has = has || code == w;
      }
      EXTENDED_KEY_USAGE_free(st);
      ok = any || has;
    }
    if (ok) return true;
  }
  return false;
}

// The verified chain, leaf first; an error when it does not verify.
Result<Certs> VerifyChain(const Certs& certs, const VerifyOpts& opts) {
  // One certificate is needed as the trust anchor and another as the leaf, so fewer than two
  // cannot be verified at all.
  if (certs.size() < 2) {
    return ostrel::Unexpected(NewOperandErr(1, "must supply at least two certificates to be able to verify"));
  }
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, certs.front().get());
  std::unique_ptr<STACK_OF(X509), X509StackFree> untrusted(sk_X509_new_null());
  // The first certificate is the anchor and the last the leaf; those between only help to build
  // the path and are not trusted. With four certificates, indices 1 and 2 go in here. Their order
  // does not matter to OpenSSL, but the positions of the first and last do.
  for (size_t i = 1; i + 1 < certs.size(); ++i) {
    X509_up_ref(certs[i].get());
    sk_X509_push(untrusted.get(), certs[i].get());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, certs.back().get(), untrusted.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Lets the anchor be a certificate that is not self-signed. Without this flag OpenSSL would keep
  // looking for a root above an intermediate given as the first certificate, and fail.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // The host name is checked against the leaf as part of X509_verify_cert, so it has to be set
  // before that call. An empty name leaves the check out.
  if (!opts.dns_name.empty()) X509_VERIFY_PARAM_set1_host(param, opts.dns_name.c_str(), opts.dns_name.size());
  // The option is in nanoseconds and OpenSSL wants seconds; the division drops the fraction, so
  // 1700000000999999999 becomes 1700000000.
  if (opts.current_time_ns) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(*opts.current_time_ns / 1000000000));
  int rc = X509_verify_cert(ctx);
  // Only an initial value: each branch below replaces it with the chain or a more specific error.
  Result<Certs> out = ostrel::Unexpected(ostrel::Error("x509: certificate signed by unknown authority"));
  if (rc == 1) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    if (!ChainAllowsUsage(chain, opts.key_usages)) {
      out = ostrel::Unexpected(ostrel::Error("x509: certificate specifies an incompatible key usage"));
    } else {
      Certs c;
      // The chain belongs to `ctx`, so each certificate gets its own reference before the context
      // is freed; without it the returned pointers would dangle.
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509_up_ref(sk_X509_value(chain, i));
        c.emplace_back(sk_X509_value(chain, i));
      }
      out = std::move(c);
    }
  } else {
    const int code = X509_STORE_CTX_get_error(ctx);
    ostrel::Error err = Errorf("x509: %s", std::string(X509_verify_cert_error_string(code)));
    // A chain longer than the verifier follows is not known to be invalid: its depth is a bound.
    out = ostrel::Unexpected(code == X509_V_ERR_CERT_CHAIN_TOO_LONG ? NewBoundErr(err.message()) : err);
  }
  // Failed verification can leave entries queued, and SSLError would report them for an unrelated
  // later call.
  ERR_clear_error();
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return out;
}

// Strips all double quotes at both ends, not just one pair; quotes inside the text remain. A text
// made only of quotes becomes empty.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Reads the options object strictly: a wrong value type or an unknown string key is an error, so a
// misspelt option cannot be silently ignored. Keys that are not strings are skipped.
Result<VerifyOpts> ExtractVerifyOpts(const ast::Object& obj) {
  VerifyOpts o;
  OSTREL_RETURN_IF_ERROR(obj.Iter([&](const TermPtr& k, const TermPtr& v) -> Status {
    const auto* ks = k->get()->As<ast::StringValue>();
    if (ks == nullptr) return ostrel::OkStatus();
    std::string_view key = ks->text();
    const ast::Value& val = *v->get();
    if (key == "DNSName") {
      const auto* s = val.As<ast::StringValue>();
      if (s == nullptr) return Fail(ostrel::Error("'DNSName' should be a string"));
      o.dns_name = TrimQuotes(s->text());
    } else if (key == "CurrentTime") {
      const auto* n = val.As<ast::Number>();
      if (n == nullptr) return Fail(ostrel::Error("'CurrentTime' should be a number"));
      auto i = util::Atoi64(n->String());
      if (!i) return Fail(ostrel::Error("'CurrentTime' should be a valid int64 number"));
      o.current_time_ns = *i;
    } else if (key == "MaxConstraintComparisons") {
      const auto* n = val.As<ast::Number>();
      if (n == nullptr) return Fail(ostrel::Error("'MaxConstraintComparisons' should be a number"));
      auto i = util::Atoi64(n->String());
      if (!i) return Fail(ostrel::Error("'MaxConstraintComparisons' should be a valid number"));
      o.max_constraint_comparisons = *i;
    } else if (key == "KeyUsages") {
      std::vector<TermPtr> elems;
      if (const auto* a = val.As<ast::Array>()) {
        for (size_t i = 0; i < a->Len(); ++i) elems.push_back(a->Elem(i));
      } else if (const auto* s = val.As<ast::Set>()) {
        // Sets are read in sorted order, so the usages, and the names in an error message, do not
        // depend on how the set was built.
        auto sorted = s->Sorted();
        for (size_t i = 0; i < sorted->Len(); ++i) elems.push_back(sorted->Elem(i));
      } else {
        return Fail(ostrel::Error("'KeyUsages' should be an Array or Set"));
      }
      // Unknown names are collected rather than failing at the first, so the message lists them
      // together: A and B give [A B]. Elements that are not strings are skipped.
      std::vector<std::string> bad;
      for (const TermPtr& e : elems) {
        const auto* s = e->get()->As<ast::StringValue>();
        if (s == nullptr) continue;
        std::string name = TrimQuotes(s->text());
        auto it = KeyUsageNames().find(name);
        if (it == KeyUsageNames().end()) {
          bad.push_back(name);
        } else {
          o.key_usages.push_back(it->second);
        }
      }
      if (!bad.empty()) {
        std::string list = "[";
        for (size_t i = 0; i < bad.size(); ++i) list += (i ? " " : "") + bad[i];
        return Fail(Errorf("invalid entries for 'KeyUsages' found: %s", list + "]"));
      }
    } else {
      return Fail(ostrel::Error("invalid key option"));
    }
    return ostrel::OkStatus();
  }));
  return o;
}

// Keeps the order of `chain`: input order when only parsing, leaf first after verification.
Result<TermPtr> ChainValue(const Certs& chain, bool uri_strings) {
  util::NativeList l;
  for (const auto& c : chain) l.push_back(CertificateValue(c.get(), uri_strings));
  return ToTerm(Native::List(std::move(l)));
}

// The result [false, []] for input that cannot be parsed or does not verify, so a policy can test
// the first element instead of handling an error.
TermPtr InvalidChain() { return ast::ArrayTerm({ast::BooleanTerm(false), ast::ArrayTerm({})}); }

// Parses without checking signatures, dates or trust. Unlike the verifying functions, it turns
// malformed input into an error.
Status ParseCertificates(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(Certs certs, CertsFromString(text));
  OSTREL_ASSIGN_OR_RETURN(TermPtr v, ChainValue(certs, true));
  return iter(v);
}

Status ParseAndVerify(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
  auto certs = CertsFromString(text);
  if (!certs) return iter(InvalidChain());
  // Default options mean no host name check, the current time, and server authentication as the
  // required usage.
  auto chain = VerifyChain(*certs, {});
  // Exceeding the verifier's depth says nothing about validity, so it is raised as an error and
  // not reported as [false, []]. This test has to come before the general one below.
  if (!chain && AsBoundErr(chain.error()) != nullptr) return Fail(chain.error());
  if (!chain) return iter(InvalidChain());
  OSTREL_ASSIGN_OR_RETURN(TermPtr v, ChainValue(*chain, true));
  return iter(ast::ArrayTerm({ast::BooleanTerm(true), v}));
}

Status ParseAndVerifyWithOptions(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* obj, ObjectOperand(*ops[1]->get(), 2));
  auto certs = CertsFromString(text);
  if (!certs) return iter(InvalidChain());
  // Options are read after the certificates, so unparseable certificates give [false, []] even
  // when the options are wrong too. With parseable certificates, a bad option is an error.
  OSTREL_ASSIGN_OR_RETURN(VerifyOpts opts, ExtractVerifyOpts(*obj));
  auto chain = VerifyChain(*certs, opts);
  if (!chain && AsBoundErr(chain.error()) != nullptr) return Fail(chain.error());
  if (!chain) return iter(InvalidChain());
  // Passes false, so these records have no URIStrings member, unlike those of ParseAndVerify.
  OSTREL_ASSIGN_OR_RETURN(TermPtr v, ChainValue(*chain, false));
  return iter(ast::ArrayTerm({ast::BooleanTerm(true), v}));
}

// ---- private keys ----

Result<ostrel::PkeyPtr> ParsePrivateKeyDER(std::string_view type, std::string_view der) {
  // The PEM label selects the format: PKCS#1 for RSA PRIVATE KEY, the EC form for EC PRIVATE KEY,
  // and PKCS#8 for any other label. ParseKeyPair uses this to try formats by passing different
  // labels for the same bytes.
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = nullptr;
  const char* what = "x509: failed to parse private key";
  if (type == "RSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    what = "x509: failed to parse PKCS#1 private key";
  } else if (type == "EC PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
    what = "x509: failed to parse EC private key";
  } else {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info != nullptr) k = EVP_PKCS82PKEY(info);
    // The key built from `info` is a separate object, so the container is freed on both paths; it
    // may be null here, which the free function accepts.
    PKCS8_PRIV_KEY_INFO_free(info);
    what = "x509: failed to parse PKCS#8 private key";
  }
  if (k == nullptr) return ostrel::Unexpected(ostrel::Error(SSLError(what)));
  return ostrel::PkeyPtr(k);
}

// Accepts PEM or base64 of PEM. PEM text itself fails to decode because of its dashes and is then
// used as it stands.
Result<std::vector<ostrel::PkeyPtr>> PrivateKeysFromPEMData(std::string_view text) {
  std::string decoded;
  std::string_view data = text;
  if (ostrel::DecodeBase64(text, &decoded)) data = decoded;
  std::vector<ostrel::PkeyPtr> out;
  while (!data.empty()) {
    auto block = jose::FirstPEMBlock(data);
    // Stops unless the remaining text gets shorter, which guarantees that the loop ends.
    if (!block || block->rest.size() >= data.size()) break;
    // Other blocks are skipped, for example EC PARAMETERS, which often stands before an EC key. A
    // key block that does not parse fails the whole call, so no partial list is returned.
    if (block->type == "RSA PRIVATE KEY" || block->type == "PRIVATE KEY" || block->type == "EC PRIVATE KEY") {
      OSTREL_ASSIGN_OR_RETURN(ostrel::PkeyPtr k, ParsePrivateKeyDER(block->type, block->der));
      out.push_back(std::move(k));
    }
    data = block->rest;
  }
  return out;
}

Status ParsePrivateKeys(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
  // An empty text gives null, while a text without any key block gives an empty list.
  if (text.empty()) return iter(ast::NullTerm());
  OSTREL_ASSIGN_OR_RETURN(auto keys, PrivateKeysFromPEMData(text));
  util::NativeList l;
  for (const auto& k : keys) l.push_back(PrivateKeyValue(k.get()));
  OSTREL_ASSIGN_OR_RETURN(TermPtr v, ToTerm(Native::List(std::move(l))));
  return iter(v);
}

Status JWKFromPrivateKey(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
  if (text.empty()) return Fail(ostrel::Error("input PEM data was empty"));
  std::string decoded;
  std::string_view data = text;
  // Base64 is decoded here first so that bad input gives an error with its position;
  // PrivateKeysFromPEMData would quietly go on with the undecoded text.
  if (!text.starts_with(kPEMBegin)) {
    OSTREL_ASSIGN_OR_RETURN(decoded, DecodeStdBase64(text));
    data = decoded;
  }
  OSTREL_ASSIGN_OR_RETURN(auto keys, PrivateKeysFromPEMData(data));
  // Only the first key is exported. Input that decodes but holds no key gives null instead of an
  // error.
  if (keys.empty()) return iter(ast::NullTerm());
  OSTREL_ASSIGN_OR_RETURN(Native jwk, jose::ExportJWK(keys.front().get(), true));
  OSTREL_ASSIGN_OR_RETURN(TermPtr v, ToTerm(jwk));
  return iter(v);
}

// Breaks the base64 into lines of 64 characters: 100 bytes encode to 136 characters, giving lines
// of 64, 64 and 8.
std::string WrapPEM(std::string_view type, std::string_view der) {
  std::string b64 = ostrel::EncodeBase64(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

Status ParseKeyPair(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view cert_in, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view key_in, StringOperand(*ops[1]->get(), 2));
  constexpr std::string_view kBeginBlank = "-----BEGIN ";
  std::string cert(cert_in), key(key_in);
  if (!cert_in.starts_with(kBeginBlank)) {
    OSTREL_ASSIGN_OR_RETURN(cert, DecodeStdBase64(cert_in));
  }
  if (!key_in.starts_with(kBeginBlank)) {
    OSTREL_ASSIGN_OR_RETURN(key, DecodeStdBase64(key_in));
  }
  // What is still not PEM after decoding is taken as raw DER and wrapped, so that the loops below
  // handle only PEM.
  if (!std::string_view(cert).starts_with(kBeginBlank)) cert = WrapPEM("CERTIFICATE", cert);
  if (!std::string_view(key).starts_with(kPEMBegin)) key = WrapPEM("PRIVATE KEY", key);
  Certs certs;
  util::NativeList raw;
  for (std::string_view rest = cert; !rest.empty();) {
    auto block = jose::FirstPEMBlock(rest);
    if (!block) break;
    if (block->type == "CERTIFICATE") {
      // Certificate lists the DER of each certificate block in input order. Other block types in
      // this input are passed over.
      raw.push_back(B64(block->der));
      auto p = reinterpret_cast<const unsigned char*>(block->der.data());
      X509* c = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
      if (c == nullptr) return Fail(ostrel::Error(SSLError("tls: failed to parse certificate")));
      certs.emplace_back(c);
    }
    rest = block->rest;
  }
  if (certs.empty()) return Fail(ostrel::Error("tls: failed to find any PEM data in certificate input"));
  ostrel::PkeyPtr pkey;
  for (std::string_view rest = key; !rest.empty() && pkey == nullptr;) {
    auto block = jose::FirstPEMBlock(rest);
    if (!block) break;
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
      // The label is not relied on, because raw DER was wrapped as PRIVATE KEY above whatever its
      // real format. A PKCS#1 key given as DER fails as PKCS#8 in the first round and parses in
      // the second.
      for (std::string_view t : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"}) {
        auto k = ParsePrivateKeyDER(t, block->der);
        if (k) {
          pkey = std::move(*k);
          break;
        }
      }
      if (pkey == nullptr) return Fail(ostrel::Error("tls: failed to parse private key"));
    }
    rest = block->rest;
  }
  if (pkey == nullptr) return Fail(ostrel::Error("tls: failed to find any PEM data in key input"));
  // Only the first certificate is matched against the key, so the leaf must come first and its
  // issuers after it.
  if (X509_check_private_key(certs.front().get(), pkey.get()) != 1) {
    ERR_clear_error();
    return Fail(ostrel::Error("tls: private key does not match public key"));
  }
  NativeMap m;
  m.Set("Certificate", Native::List(std::move(raw)));
  // The private key itself is part of the returned value, so the policy and whatever prints its
  // result can see it.
  m.Set("PrivateKey", PrivateKeyValue(pkey.get()));
  m.Set("SupportedSignatureAlgorithms", Native());
  m.Set("OCSPStaple", Native());
  m.Set("SignedCertificateTimestamps", Native());
  m.Set("Leaf", CertificateValue(certs.front().get(), false));
  OSTREL_ASSIGN_OR_RETURN(TermPtr v, ToTerm(Native::Map(std::move(m))));
  return iter(v);
}

Status ParseCertificateRequest(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
  std::string bytes(text);
  if (!text.starts_with("-----BEGIN CERTIFICATE REQUEST-----")) {
    OSTREL_ASSIGN_OR_RETURN(bytes, DecodeStdBase64(text));
  }
  std::string der = bytes;
  // Bytes without a PEM block are taken as DER as they are. If there is a block, its type must
  // match, so a certificate passed by mistake gets a clear error.
  if (auto block = jose::FirstPEMBlock(bytes)) {
    if (block->type != "CERTIFICATE REQUEST")
      return Fail(ostrel::Error("invalid PEM-encoded certificate signing request"));
    der = block->der;
  }
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) return Fail(ostrel::Error(SSLError("x509: malformed certificate request")));
  NativeMap m;
  m.Set("Raw", DER(req, i2d_X509_REQ));
  m.Set("RawTBSCertificateRequest", DER(req, i2d_re_X509_REQ_tbs));
  // `pkey`, like `sig` and `alg` below, is borrowed from `req`. The request is therefore freed
  // only after the last member is built, and the code in between has no early return that would
  // leak it.
  EVP_PKEY* pkey = X509_REQ_get0_pubkey(req);
  m.Set("RawSubjectPublicKeyInfo", pkey != nullptr ? DER(pkey, i2d_PUBKEY) : Native());
  m.Set("RawSubject", DER(X509_REQ_get_subject_name(req), i2d_X509_NAME));
  // The number is taken as encoded, without the added 1 of the certificate record, so an ordinary
  // request shows 0.
  m.Set("Version", Native::Int(X509_REQ_get_version(req)));
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req, &sig, &alg);
  m.Set("Signature", B64(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                                          static_cast<size_t>(ASN1_STRING_length(sig)))));
  const ASN1_OBJECT* alg_obj = nullptr;
  X509_ALGOR_get0(&alg_obj, nullptr, nullptr, alg);
  int code = SignatureAlgorithmCode(OBJ_obj2nid(alg_obj));
  if (code == 0) code = PSSCode(alg);
  m.Set("SignatureAlgorithm", Native::Int(code));
  m.Set("RawSignatureAlgorithm", DER(alg, i2d_X509_ALGOR));
  m.Set("PublicKeyAlgorithm", Native::Int(PublicKeyAlgorithmCode(pkey)));
  m.Set("PublicKey", PublicKeyValue(pkey));
  m.Set("Subject", NameObject(X509_REQ_get_subject_name(req)));
  util::NativeList attrs;
  for (int i = 0; i < X509_REQ_get_attr_count(req); ++i) {
    X509_ATTRIBUTE* a = X509_REQ_get_attr(req, i);
    NativeMap am;
    am.Set("Type", OIDInts(X509_ATTRIBUTE_get0_object(a)));
    am.Set("Value", Native::List());
    attrs.push_back(Native::Map(std::move(am)));
  }
  m.Set("Attributes", attrs.empty() ? Native() : Native::List(std::move(attrs)));
  util::NativeList exts;
  SANs s;
  if (STACK_OF(X509_EXTENSION)* st = X509_REQ_get_extensions(req)) {
    for (int i = 0; i < sk_X509_EXTENSION_num(st); ++i) {
      X509_EXTENSION* e = sk_X509_EXTENSION_value(st, i);
      exts.push_back(ExtensionObject(e));
      // A request has no lookup like the one used for certificates, so its alternative names are
      // decoded while walking the extension list. If decoding fails, `names` is null and the lists
      // stay empty.
      if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) == NID_subject_alt_name) {
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
        s = ReadSANs(names);
        GENERAL_NAMES_free(names);
      }
    }
    sk_X509_EXTENSION_pop_free(st, X509_EXTENSION_free);
  }
  m.Set("Extensions", exts.empty() ? Native() : Native::List(std::move(exts)));
  m.Set("ExtraExtensions", Native());
  m.Set("DNSNames", StringList(s.dns));
  m.Set("EmailAddresses", StringList(s.email));
  m.Set("IPAddresses", s.ips.empty() ? Native() : Native::List(s.ips));
  m.Set("URIs", URIList(s.uris));
  X509_REQ_free(req);
  OSTREL_ASSIGN_OR_RETURN(TermPtr v, ToTerm(Native::Map(std::move(m))));
  return iter(v);
}

}  // namespace

// Adds the certificates found in PEM text to the pool and skips other block types, blocks with
// headers and certificates that do not parse. It fails only when nothing was added, so a bundle
// with one bad entry still loads the rest.
ostrel::Status AddCACertsFromBytes(CAPool& pool, std::string_view bytes) {
  int added = 0;
  for (std::string_view rest = bytes; !rest.empty();) {
    auto block = jose::FirstPEMBlock(rest);
    if (!block) break;
    // Moved forward before the checks, because the continue statements below would otherwise look
    // at the same block forever.
    rest = block->rest;
    if (block->type != "CERTIFICATE" || block->has_headers) continue;
    auto p = reinterpret_cast<const unsigned char*>(block->der.data());
    ostrel::X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
    if (c == nullptr) {
      ERR_clear_error();
      continue;
    }
    // The block is written again from its DER, so pool.pem holds only certificates that parsed,
    // without the comments and stray text of the input.
    pool.pem += WrapPEM("CERTIFICATE", block->der);
    ++added;
  }
  pool.count += added;
  if (added == 0) return ostrel::Unexpected(ostrel::Error("could not append certificates"));
  return ostrel::OkStatus();
}

// A read failure is passed on unchanged. When the file holds no usable certificate, the error
// names the path in place of the inner message.
ostrel::Status AddCACertsFromFile(CAPool& pool, const std::string& path) {
  OSTREL_ASSIGN_OR_RETURN(std::string bytes, ostrel::ReadFile(path));
  if (!AddCACertsFromBytes(pool, bytes)) {
    return ostrel::Unexpected(Errorf("could not append CA certificates from %q", path));
  }
  return ostrel::OkStatus();
}

ostrel::Status AddCACertsFromEnv(CAPool& pool, const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable is treated like an empty one: nothing is added and the caller gets an error,
  // so a missing setting does not go unnoticed.
  auto st = AddCACertsFromBytes(pool, v != nullptr ? v : "");
  if (!st) return ostrel::Unexpected(Errorf("could not add CA certificates from envvar %q: %w", name, st.error()));
  return ostrel::OkStatus();
}

// Ties the policy function names to their implementations. The handler for
// crypto.x509.parse_rsa_private_key is not limited to PKCS#1 RSA input: it takes PKCS#8 and EC
// blocks as well and returns a JWK.
void RegisterX509Builtins() {
  RegisterBuiltinFunc("crypto.x509.parse_certificates", ParseCertificates);
  RegisterBuiltinFunc("crypto.x509.parse_and_verify_certificates", ParseAndVerify);
  RegisterBuiltinFunc("crypto.x509.parse_and_verify_certificates_with_options", ParseAndVerifyWithOptions);
  RegisterBuiltinFunc("crypto.x509.parse_certificate_request", ParseCertificateRequest);
  RegisterBuiltinFunc("crypto.x509.parse_rsa_private_key", JWKFromPrivateKey);
  RegisterBuiltinFunc("crypto.parse_private_keys", ParsePrivateKeys);
  RegisterBuiltinFunc("crypto.x509.parse_keypair", ParseKeyPair);
}

}  // namespace pexo::topdown::builtins
