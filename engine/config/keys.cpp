/*
 * Provides standard base64 and PEM text forms and wraps GnuTLS EC key handles in shared_ptr
 * owners. base64Decode copies Go's StdEncoding rules and error offsets, and firstPemBlock uses it
 * to decode the first well-formed block. base64Encode and pemEncode produce the matching text. The
 * Datum and X509Key helpers free what GnuTLS allocates on every return path, including early error
 * returns. GnuTLS error codes become messages through gnutlsErrorText.
 */
#include "engine/config/keys.h"

#include <gnutls/x509.h>

#include <array>

#include "common/text.h"

namespace ostrel::engine {

namespace {

// A character's index in this string is its 6-bit value, so find() decodes it. '=' is not in the
// string and is handled separately.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : int(pos);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// These are the bytes that may appear in a PEM body. firstPemBlock's scan for the END line stops
// at the first byte outside this set.
bool isPemBodyByte(char c) { return base64Value(c) >= 0 || c == '=' || isBlank(c); }

struct Datum {
  gnutls_datum_t d{};
  // Frees any buffer a GnuTLS export call wrote into d, on every return path of the caller.
  ~Datum() { gnutls_free(d.data); }
  std::span<const uint8_t> span() const { return {d.data, d.size}; }
};

gnutls_datum_t view(std::span<const uint8_t> s) {
  // The const_cast exists only because gnutls_datum_t has a non-const data pointer.
  return gnutls_datum_t{const_cast<unsigned char*>(s.data()), static_cast<unsigned>(s.size())};
}

}  // namespace

std::string gnutlsErrorText(int rc) {
  // Trailing dots and spaces are removed, and the first letter is lowered only if the second is
  // lowercase. "Error in x." becomes "error in x", while "ASN1 parser..." keeps its capital.
  std::string s = gnutls_strerror(rc);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  // GnuTLS capitalises its sentences; keep acronyms ("ASN1 parser") intact.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Go's base64.StdEncoding: line feeds and carriage returns are skipped, the
// padding is required, and the error names the offset of the first bad byte.
Result<Bytes> base64Decode(std::string_view text) {
  // Every four characters decode to at most three bytes.
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::array<int, 4> quad{};
  size_t have = 0, pads = 0;
  size_t quadStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Line breaks are skipped even inside a quad, but they still count toward the offsets in error
    // messages.
    if (c == '\n' || c == '\r') continue;
    // Records where an unfinished final quad began, for the error at the end.
    if (have == 0) quadStart = i;
    // Once padding has started in a quad, only more '=' may follow.
    if (pads > 0 && c != '=') return Error("illegal base64 data at input byte " + std::to_string(i));
    if (c == '=') {
      // Padding is allowed only in the third or fourth position, so "A===" fails at offset 1.
      if (have < 2) return Error("illegal base64 data at input byte " + std::to_string(i));
      ++pads;
      quad[have++] = 0;
    } else {
      int v = base64Value(c);
      if (v < 0) return Error("illegal base64 data at input byte " + std::to_string(i));
      quad[have++] = v;
    }
    if (have == 4) {
      // Four 6-bit values make 24 bits. One '=' keeps two bytes and two '=' keep one, so "QQ=="
      // gives only 0x41.
      uint32_t n = uint32_t(quad[0]) << 18 | uint32_t(quad[1]) << 12 | uint32_t(quad[2]) << 6 | uint32_t(quad[3]);
      out.push_back(uint8_t(n >> 16));
      if (pads < 2) out.push_back(uint8_t(n >> 8));
      if (pads < 1) out.push_back(uint8_t(n));
      have = 0;
      if (pads > 0) {
        // After a padded quad only line breaks may follow, so "QQ==QQ==" fails at offset 4.
        for (size_t j = i + 1; j < text.size(); ++j)
          if (text[j] != '\n' && text[j] != '\r') return Error("illegal base64 data at input byte " + std::to_string(j));
        return out;
      }
    }
  }
  // If the length without line breaks is not a multiple of four, the error points to the start of
  // the unfinished quad: "QUJD" decodes, but "QUJDR" fails at 4.
  if (have != 0) return Error("illegal base64 data at input byte " + std::to_string(quadStart));
  return out;
}

std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Each group of three bytes becomes four characters, including a short final group.
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t n = uint32_t(data[i]) << 16;
    if (i + 1 < data.size()) n |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    // A short final group is padded: one byte gives two '=' and two bytes give one, so {0x41}
    // encodes as "QQ==".
    out.push_back(i + 1 < data.size() ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back(i + 2 < data.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// A block begins at a line start with "-----BEGIN TYPE-----" and ends at the
// next "-----END TYPE-----"; its body, blanks dropped, must be base64, or the
// next block is tried. One pass, however many BEGIN lines: a body that can
// decode holds only base64 and blanks, so its END can only stand where that
// run stops, and no other BEGIN line can start before that point.
Result<Bytes> firstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  size_t from = 0;
  // from moves past every candidate, so a rejected BEGIN is never found again.
  for (size_t at; (at = text.find(kBegin, from)) != std::string_view::npos;) {
    from = at + 1;
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t lineEnd = text.find('\n', at);
    // A BEGIN line without a line feed has no body, and no later BEGIN can follow it, so the
    // search ends.
    if (lineEnd == std::string_view::npos) break;
    std::string_view line = text.substr(at, lineEnd - at);
    size_t typeEnd = line.find(kDashes, kBegin.size());
    if (typeEnd == std::string_view::npos) continue;
    std::string_view type = line.substr(kBegin.size(), typeEnd - kBegin.size());
    size_t bodyEnd = lineEnd + 1;
    while (bodyEnd < text.size() && isPemBodyByte(text[bodyEnd])) ++bodyEnd;
    // The next search resumes after the body. A body holds no '-', so no BEGIN line can start
    // inside it.
    from = bodyEnd;
    std::string_view rest = text.substr(bodyEnd);
    // The END line must repeat the BEGIN type exactly, as in "-----END " + type + "-----".
    if (!rest.starts_with(kEnd) || !rest.substr(kEnd.size()).starts_with(type) ||
        !rest.substr(kEnd.size() + type.size()).starts_with(kDashes))
      continue;
    std::string body;
    for (char c : text.substr(lineEnd + 1, bodyEnd - lineEnd - 1))
      if (!isBlank(c)) body.push_back(c);
    auto der = base64Decode(body);
    // A body that fails to decode does not end the search; the next BEGIN is tried.
    if (der.ok()) return der;
  }
  return Error("no PEM block");
}

std::string pemEncode(std::string_view type, std::span<const uint8_t> der) {
  std::string b64 = base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // The body is split into 64-character lines, with a shorter last line.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// From here key_ owns the handle. Copies share it, and the last owner calls gnutls_pubkey_deinit.
EcPublicKey::EcPublicKey(gnutls_pubkey_t key) : key_(key, Free{}) {}

Result<EcPublicKey> EcPublicKey::fromSpki(std::span<const uint8_t> der) {
  gnutls_pubkey_t raw = nullptr;
  if (int rc = gnutls_pubkey_init(&raw); rc < 0) return Error(gnutlsErrorText(rc));
  // The handle is wrapped before import so that a failed import still frees it.
  EcPublicKey key(raw);
  gnutls_datum_t d = view(der);
  if (int rc = gnutls_pubkey_import(raw, &d, GNUTLS_X509_FMT_DER); rc < 0) return Error(gnutlsErrorText(rc));
  return key;
}

bool EcPublicKey::isEcdsa() const { return gnutls_pubkey_get_pk_algorithm(get(), nullptr) == GNUTLS_PK_ECDSA; }

gnutls_ecc_curve_t EcPublicKey::curve() const {
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  Datum x, y;
  // Returns invalid for a non-ECDSA key or a failed export. The coordinates are exported only to
  // learn the curve.
  if (!isEcdsa() || gnutls_pubkey_export_ecc_raw2(get(), &curve, &x.d, &y.d, 0) < 0) return GNUTLS_ECC_CURVE_INVALID;
  return curve;
}

Result<Bytes> EcPublicKey::spki() const {
  Datum d;
  if (int rc = gnutls_pubkey_export2(get(), GNUTLS_X509_FMT_DER, &d.d); rc < 0) return Error(gnutlsErrorText(rc));
  return Bytes(d.span().begin(), d.span().end());
}

// Compares the curve and raw coordinates rather than the DER, so one key in different encodings
// still matches.
bool EcPublicKey::sameKey(const EcPublicKey& other) const {
  if (!isEcdsa() || !other.isEcdsa()) return false;
  gnutls_ecc_curve_t c1{}, c2{};
  Datum x1, y1, x2, y2;
  // Raw coordinates without the sign byte GnuTLS may put in front.
  if (gnutls_pubkey_export_ecc_raw2(get(), &c1, &x1.d, &y1.d, GNUTLS_EXPORT_FLAG_NO_LZ) < 0) return false;
  if (gnutls_pubkey_export_ecc_raw2(other.get(), &c2, &x2.d, &y2.d, GNUTLS_EXPORT_FLAG_NO_LZ) < 0) return false;
  auto eq = [](const Datum& a, const Datum& b) {
    // The sizes are checked first because std::equal reads as many bytes of b as a has.
    return a.d.size == b.d.size && std::equal(a.span().begin(), a.span().end(), b.span().begin());
  };
  return c1 == c2 && eq(x1, x2) && eq(y1, y2);
}

namespace {

struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  ~X509Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};

}  // namespace

Result<EcPrivateKey> EcPrivateKey::fromSec1(std::span<const uint8_t> der) {
  X509Key x;
  if (int rc = gnutls_x509_privkey_init(&x.k); rc < 0) return Error(gnutlsErrorText(rc));
  gnutls_datum_t d = view(der);
  if (int rc = gnutls_x509_privkey_import(x.k, &d, GNUTLS_X509_FMT_DER); rc < 0) return Error(gnutlsErrorText(rc));
  // An imported key of any other algorithm is rejected here.
  if (gnutls_x509_privkey_get_pk_algorithm(x.k) != GNUTLS_PK_ECDSA) return Error("not an elliptic-curve key");
  gnutls_privkey_t pk = nullptr;
  if (int rc = gnutls_privkey_init(&pk); rc < 0) return Error(gnutlsErrorText(rc));
  EcPrivateKey key;
  // pk is owned before the import so that a failed import still frees it.
  key.key_.reset(pk, gnutls_privkey_deinit);
  // On success, AUTO_RELEASE gives x.k to pk, which is why x.k is cleared afterwards to avoid a
  // second deinit.
  if (int rc = gnutls_privkey_import_x509(pk, x.k, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE); rc < 0)
    return Error(gnutlsErrorText(rc));
  x.k = nullptr;  // owned by pk now
  return key;
}

Result<EcPrivateKey> EcPrivateKey::generate(gnutls_ecc_curve_t curve) {
  gnutls_privkey_t pk = nullptr;
  if (int rc = gnutls_privkey_init(&pk); rc < 0) return Error(gnutlsErrorText(rc));
  EcPrivateKey key;
  key.key_.reset(pk, gnutls_privkey_deinit);
  // For EC keys the curve is passed through the bits argument, encoded by GNUTLS_CURVE_TO_BITS.
  if (int rc = gnutls_privkey_generate(pk, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(curve), 0); rc < 0)
    return Error(gnutlsErrorText(rc));
  return key;
}

gnutls_ecc_curve_t EcPrivateKey::curve() const {
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  Datum x, y, k;
  // The private scalar is exported only to learn the curve; Datum frees all three buffers.
  if (gnutls_privkey_export_ecc_raw2(get(), &curve, &x.d, &y.d, &k.d, 0) < 0) return GNUTLS_ECC_CURVE_INVALID;
  return curve;
}

Result<EcPublicKey> EcPrivateKey::publicKey() const {
  gnutls_pubkey_t raw = nullptr;
  if (int rc = gnutls_pubkey_init(&raw); rc < 0) return Error(gnutlsErrorText(rc));
  EcPublicKey pub(raw);
  // Derives the public half from this private key.
  if (int rc = gnutls_pubkey_import_privkey(raw, get(), 0, 0); rc < 0) return Error(gnutlsErrorText(rc));
  return pub;
}

Result<Bytes> EcPrivateKey::sec1() const {
  gnutls_x509_privkey_t x = nullptr;
  // The export creates a new x509 key, and owner frees it on every path.
  if (int rc = gnutls_privkey_export_x509(get(), &x); rc < 0) return Error(gnutlsErrorText(rc));
  X509Key owner{x};
  Datum d;
  if (int rc = gnutls_x509_privkey_export2(x, GNUTLS_X509_FMT_DER, &d.d); rc < 0) return Error(gnutlsErrorText(rc));
  return Bytes(d.span().begin(), d.span().end());
}

}  // namespace ostrel::engine
