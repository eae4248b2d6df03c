// A paired page for whole-program tests: a key made by Node's WebCrypto,
// written into config.json in the data folder (home/"Kavri Veveruv") with
// the settings the test gives, and requests signed with it for the program
// on 127.0.0.1:17321.
//
//   SignedPage page(home.path(), settings);
//   const auto texts = page.sign({{"GET", "/v1/scale/read", ""}});
//   HttpReply r = SignedPage::send(texts.at(0));
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/random.h"
#include "config/config_file.h"
#include "server/http_client.h"
#include "server/webcrypto.h"

namespace kv::test {

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

class SignedPage {
 public:
  static constexpr char kKeyId[] = "page-key-0123456789abc";
  static constexpr char kOrigin[] = "https://caja.kavri.app";

  SignedPage(const std::filesystem::path& home, Config settings) : data_(home / "Kavri Veveruv") {
    key_ = webcrypto_sign({});
    settings.paired_keys.push_back(PairedKey{kKeyId, key_.public_key, kOrigin, "t1", "Tienda", "Caja 1", 1});
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "config.json") << write_config_json(settings);
  }

  [[nodiscard]] const std::filesystem::path& data() const { return data_; }

  // The requests' texts, signed now in one run of the signer.
  [[nodiscard]] std::vector<std::string> sign(const std::vector<Request>& requests) const {
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::vector<SignInput> inputs;
    for (const Request& r : requests) {
      const Uuid n = new_uuid_v4();
      inputs.push_back({r.method, r.path, ts,
                        base64_encode(std::string_view(reinterpret_cast<const char*>(n.data()), n.size()),
                                      Base64Alphabet::UrlSafe, Base64Padding::Forbidden),
                        r.body});
    }
    const Signed s = webcrypto_sign(inputs, key_.private_key);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < inputs.size() && i < s.signatures.size(); ++i) {
      std::vector<std::pair<std::string, std::string>> h{
          {"Host", "127.0.0.1:17321"}, {"Origin", kOrigin}, {"X-Kavri-Veveruv", "1"}};
      if (requests[i].method == "POST") h.emplace_back("Content-Type", "application/json");
      h.insert(h.end(), {{"X-Veveruv-Key-Id", kKeyId},
                         {"X-Veveruv-Ts", inputs[i].ts},
                         {"X-Veveruv-Nonce", inputs[i].nonce},
                         {"X-Veveruv-Sig", s.signatures[i]}});
      texts.push_back(request_text(requests[i].method, requests[i].path, h, requests[i].body));
    }
    return texts;
  }
  // The reply, waited for at most `wait` (a scale search takes up to 15 s).
  static HttpReply send(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    HttpConnection c(17321);
    if (!c.send(text)) return {};
    return c.read_reply(wait).value_or(HttpReply{});
  }

 private:
  std::filesystem::path data_;
  Signed key_;
};

}  // namespace kv::test
