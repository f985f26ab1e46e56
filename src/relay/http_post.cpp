#include "relay/http_post.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "relay/extra_trust.h"

namespace kesto {

namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 30;

// libcurl's global set-up is not safe to run from two threads at once; the
// first call of any thread does it, once, for the life of the process.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Called with OpenSSL's context of the connection. The extra roots go into
// the context's own store, where libcurl also loads the system's roots (newer
// versions before this call, 7.88 right after it): they are added to the
// system's roots, not put in their place, as CURLOPT_CAINFO with the file
// would do. A fresh handle has no cached store that could take this one's place.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) noexcept {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return add_to_store(store, *static_cast<const Certificates*>(user)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Received {
  std::string body;
  bool too_large = false;
  bool out_of_memory = false;
};

// libcurl calls this from C: nothing may throw out of it.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& received = *static_cast<Received*>(user);
  const std::size_t length = size * count;
  if (length > MAX_ANSWER_BYTES - received.body.size()) {
    received.too_large = true;
    return 0;  // anything but `length` ends the transfer
  }
  try {
    received.body.append(data, length);
  } catch (const std::exception&) {
    received.out_of_memory = true;
    return 0;
  }
  return length;
}

// libcurl calls this, from C, at least about once a second while a transfer
// runs, also when nothing arrives; anything but 0 ends the transfer. The
// deadline is kept here rather than with CURLOPT_TIMEOUT so that its end is
// told apart from the connect timeout, which fails with the same code.
struct Deadline {
  std::chrono::steady_clock::time_point end;
  bool passed = false;
};

int end_at_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& deadline = *static_cast<Deadline*>(user);
  deadline.passed = std::chrono::steady_clock::now() >= deadline.end;
  return deadline.passed ? 1 : 0;
}

// The OpenSSL library that this program links must be the one libcurl hands
// its context from, or the context cannot be used here.
bool curl_uses_openssl_3() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && info->ssl_version != nullptr &&
         std::string_view(info->ssl_version).starts_with("OpenSSL/3");
}

}  // namespace

std::string no_answer_in_time(long seconds) {
  return "the Tolvar service did not answer within " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

Result<HttpAnswer> http_post(const HttpRequest& request) {
  if (!curl_ready()) return failure("the HTTP client could not start");

  // Parsed without guessing a scheme: a URL without one fails here, as it
  // should, instead of silently going out as plain http.
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return failure("out of memory");
  if (request.url.find('\0') != std::string::npos) return failure(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  if (CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
      parsed != CURLUE_OK) {
    return failure(curl_url_strerror(parsed));
  }

  Certificates extra_roots;
  if (auto path = extra_ca_file()) {
    if (!curl_uses_openssl_3()) return failure("KESTO_CA_FILE needs libcurl built with OpenSSL 3");
    auto read = read_ca_file(*path);
    if (!read) return failure(read.error());
    extra_roots = std::move(*read);
  }

  std::unique_ptr<curl_slist, ListFree> headers;
  const auto add_header = [&](const std::string& header) {
    curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
    if (longer == nullptr) return false;
    (void)headers.release();  // now owned by `longer`
    headers.reset(longer);
    return true;
  };
  // "Expect:" keeps libcurl from waiting for a 100 Continue before a large body.
  for (const std::string& header : {std::string("Content-Type: application/json"), std::string("Expect:")}) {
    if (!add_header(header)) return failure("out of memory");
  }
  for (const std::string& header : request.headers) {
    if (!add_header(header)) return failure("out of memory");
  }

  // Declared before the handle: it uses them until it is cleaned up.
  Received received;
  Deadline deadline;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) return failure("the HTTP client could not start");
  CURL* const easy = handle.get();

  // Each option is set in turn; the first one refused ends the call.
  CURLcode status = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (status == CURLE_OK) status = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_CURLU, url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, request.body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &end_at_deadline);
  set(CURLOPT_XFERINFODATA, &deadline);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // OpenSSL knows no Windows certificate store; libcurl reads it for us.
  set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  set(CURLOPT_WRITEFUNCTION, &collect);
  set(CURLOPT_WRITEDATA, &received);
  if (!extra_roots.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
    set(CURLOPT_SSL_CTX_DATA, &extra_roots);
  }
  if (status != CURLE_OK) return failure(curl_easy_strerror(status));

  deadline.end = std::chrono::steady_clock::now() + std::chrono::seconds(request.deadline_seconds);
  status = curl_easy_perform(easy);
  if (status != CURLE_OK && deadline.passed) return failure(no_answer_in_time(request.deadline_seconds));
  if (received.too_large) return failure("the answer is larger than 1 MiB");
  if (received.out_of_memory) return failure("out of memory");
  if (status != CURLE_OK) return failure(error_text[0] != '\0' ? error_text : curl_easy_strerror(status));

  HttpAnswer answer;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK) {
    return failure("the HTTP client gave no status");
  }
  answer.body = std::move(received.body);
  return answer;
}

}  // namespace kesto
