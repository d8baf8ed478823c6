// Hashes and HMACs over the bytes of policy strings: crypto.md5, crypto.sha1, crypto.sha256,
// crypto.hmac.{md5,sha1,sha256,sha512} in lowercase hex, and crypto.hmac.equal, a comparison whose
// time depends only on the operands' length.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "internal/core/text.h"
#include "pexo/topdown/builtins/families.h"

namespace pexo::topdown::builtins {
namespace {

TermPtr HexTerm(const unsigned char* bytes, unsigned len) {
  std::string out;
  // Each byte takes two digits, so a 32-byte digest gives 64 characters.
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) ostrel::AppendHexByte(out, bytes[i]);
  return ast::StringTerm(out);
}

Status Digest(const EVP_MD* md, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view data, StringOperand(*ops[0]->get(), 1));
  // Large enough for any digest OpenSSL offers; the call sets len to the bytes really written, 16
  // for MD5.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    return Fail(ostrel::Error("digest computation failed"));
  }
  return iter(HexTerm(out, len));
}

// The shared routine of the HMAC built-ins: operand 1 the message, operand 2 the key.
Status HMACHelper(const EVP_MD* md, Operands ops, BuiltinIter iter) {
  // The message is checked before the key, so when both have the wrong kind the error names
  // operand 1.
  OSTREL_ASSIGN_OR_RETURN(std::string_view msg, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view key, StringOperand(*ops[1]->get(), 2));
  // Gives an empty key a non-null address, since an empty view may have null data and OpenSSL's
  // HMAC interface can read a null key differently. The length passed stays 0.
  static const unsigned char kEmpty = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const unsigned char* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out,
           &len) == nullptr) {
    return Fail(ostrel::Error("HMAC computation failed"));
  }
  return iter(HexTerm(out, len));
}

Status HMACEqual(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view a, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view b, StringOperand(*ops[1]->get(), 2));
  // Also keeps the loop below within b, which is indexed by the length of a.
  if (a.size() != b.size()) return iter(ast::BooleanTerm(false));
  // Every position visited, no early exit.
  volatile unsigned char acc = 0;
  // XOR is zero only for equal bytes, and OR keeps any difference: 'a' against 'A' leaves 0x20,
  // which later equal bytes cannot clear. The volatile accumulator keeps the compiler from cutting
  // the loop short. Two empty strings compare equal.
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  return iter(ast::BooleanTerm(acc == 0));
}

}  // namespace

void RegisterCryptoHashBuiltins() {
  struct D {
    const char* name;
    const EVP_MD* (*md)();
  };
  for (D d : {D{"crypto.md5", EVP_md5}, D{"crypto.sha1", EVP_sha1}, D{"crypto.sha256", EVP_sha256}}) {
    // The digest is looked up once at registration, and each call reuses the captured pointer,
    // which refers to OpenSSL's own constant object.
    const EVP_MD* md = d.md();
    RegisterBuiltinFunc(d.name,
                        [md](const BuiltinContext&, Operands ops, BuiltinIter iter) { return Digest(md, ops, iter); });
  }
  // The HMAC functions need their own loop because they take two operands; SHA-512 appears only
  // here.
  for (D d : {D{"crypto.hmac.md5", EVP_md5}, D{"crypto.hmac.sha1", EVP_sha1}, D{"crypto.hmac.sha256", EVP_sha256},
              D{"crypto.hmac.sha512", EVP_sha512}}) {
    const EVP_MD* md = d.md();
    RegisterBuiltinFunc(
        d.name, [md](const BuiltinContext&, Operands ops, BuiltinIter iter) { return HMACHelper(md, ops, iter); });
  }
  RegisterBuiltinFunc("crypto.hmac.equal", HMACEqual);
}

}  // namespace pexo::topdown::builtins
