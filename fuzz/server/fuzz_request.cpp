// Requests come from any local program: the request check, the signature
// check and the router must take any bytes without crashing, and the
// decoders they share must agree with their encoders.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/base64.h"
#include "server/request_check.h"
#include "server/router.h"
#include "server/routes.h"
#include "server/signature.h"
#include "veveruv/veveruv.h"

namespace {

namespace http = boost::beast::http;

// The key pair is generated anew in each process, so a saved input replays against a different
// public key. Only the encoded public half is kept, and the private half is freed here.
std::shared_ptr<kv::Veveruv> station() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself and returns its length; the bytes are
  // copied into spki before OPENSSL_free releases them.
  const int n = i2d_PUBKEY(key, &der);
  const std::string spki(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  kv::Config c = kv::default_config();
  c.paired_keys.push_back(
      kv::PairedKey{"k1k1k1k1k1k1k1k1k1k1k1",
                    kv::base64_encode(spki, kv::Base64Alphabet::Standard, kv::Base64Padding::Required),
                    "https://kavri.app", "t", "Tienda", "Caja", 1});
  const auto dir = std::filesystem::temp_directory_path() / "kv-fuzz-request";
  auto v = std::make_shared<kv::Veveruv>(dir, std::make_shared<kv::NullEvents>(), nullptr, c, kv::JobTable{},
                                         "PC", std::make_shared<kv::FakeClock>(1'750'000'000'000ULL));
  v->port.store(17321);
  return v;
}

// Text that decodes must be the one spelling of its bytes, apart from trailing '='. "QQ==" is
// trimmed to "QQ", which is what the byte 0x41 encodes to. "QR" differs only in unused low bits,
// so a decoder that took it would abort here.
void check_b64url(std::string_view text) {
  const auto bytes = kv::decode_b64url(text);
  if (!bytes) return;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (kv::base64_encode(*bytes, kv::Base64Alphabet::UrlSafe, kv::Base64Padding::Forbidden) != text) std::abort();
}

// What p1363_to_der gives is the one DER form OpenSSL writes back.
void check_der(std::string_view bytes) {
  if (bytes.size() < 64) return;
  // Only the first 64 bytes count, r and s at 32 bytes each for P-256; a longer input is cut, not
  // refused.
  const auto der = kv::p1363_to_der(bytes.substr(0, 64));
  if (!der) return;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets p and der->data() still marks the
  // start for the comparison below.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  if (!sig) std::abort();
  unsigned char* again = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &again);
  // The lengths are compared first, so memcmp never reads past the shorter buffer and a negative n
  // from a failed encode counts as a mismatch.
  const bool same = n == static_cast<int>(der->size()) && std::memcmp(again, der->data(), der->size()) == 0;
  OPENSSL_free(again);
  ECDSA_SIG_free(sig);
  if (!same) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and shared by all later ones, so whatever the checks change in it
  // carries over to the next input.
  static const std::shared_ptr<kv::Veveruv> v = station();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_b64url(input);
  check_der(input);
  (void)kv::parse_request_ts(input);
  (void)kv::decode_path_param(input);

  http::request_parser<http::string_body> parser;
  // Eager parsing lets the single put below go on from the header into the body.
  parser.eager(true);
  parser.body_limit(64 * 1024);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  // The test is on the header, not on ec: a request whose body is cut short still goes through the
  // checks with what was read of it.
  if (!parser.is_header_done()) return 0;
  const auto& req = parser.get();
  const std::string_view method(req.method_string().data(), req.method_string().size());
  const std::string_view path = kv::request_path(std::string_view(req.target().data(), req.target().size()));
  const kv::HeadVerdict verdict = kv::check_head(*v, method, path, req.base());
  if (const auto* passed = std::get_if<kv::HeadPassed>(&verdict)) {
    if (passed->route_class == kv::RouteClass::Signed) {
      (void)kv::check_signed(*v, method, path, req.base(), req.body(), passed->origin.value_or(""));
    }
    const kv::RouteMatch match = kv::match_route(kv::api_routes(), method, path);
    if (const auto* found = std::get_if<kv::RouteFound>(&match)) (void)kv::decode_path_param(found->param);
  }
  // Done whatever the verdict was, so these header texts get the round trip even in a request the
  // head check refused.
  for (const char* name : {"X-Veveruv-Nonce", "X-Veveruv-Sig"}) {
    if (const auto text = kv::header_str(req.base(), name)) check_b64url(*text);
  }
  return 0;
}
