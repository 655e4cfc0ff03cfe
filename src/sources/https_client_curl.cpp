// The HTTPS client module corvane-https.so (see https_client.h): libcurl
// behind the policy https_fetch.h states. It links nothing of the program, so
// it reads files and reports failures on its own.
#include "sources/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane {
namespace {

void global_init_once() {
  // curl_global_init is not safe to race; the first fetch may come from any
  // thread.
  static std::once_flag once;
  // A thread that arrives while another is still initialising waits here until that is finished,
  // so no handle is created on half-built global state.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The outcome of a fetch that went wrong; thrown inside the module only.
struct Failure {
  std::string kind;
  std::string detail;
};

// Gives nullopt when the file cannot be opened or a read fails. An empty file gives an empty
// string, which trust_blob has to test for separately.
std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// Shared between fetch and on_data through CURLOPT_WRITEDATA. `too_large` records why the transfer
// was stopped, since libcurl itself reports just a write error.
struct Body {
  std::string data;
  std::size_t limit;
  bool too_large = false;
};

size_t on_data(char* ptr, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  // Tested before appending, so `data` cannot grow past `limit`. The limit is inclusive: with
  // 8388608 bytes allowed, a body of exactly that size passes and one more byte stops it.
  if (body->data.size() + n > body->limit) {
    body->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  body->data.append(ptr, n);
  return n;
}

// CAINFO_BLOB takes the place of the default bundle, so the default bundle
// goes into the blob first and the extra authorities are appended to it.
std::string trust_blob(CURL* handle, const std::string& ca_file) {
  std::string blob;
  // The path belongs to the handle, so it is not freed here. A default bundle that is not known or
  // cannot be read is skipped, while the extra file is required.
  char* default_bundle = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &default_bundle) == CURLE_OK && default_bundle) {
    // The newline keeps the last PEM marker of the bundle and the first one of the extra file on
    // separate lines when the bundle does not end in one.
    if (std::optional<std::string> bundle = read_file(default_bundle)) blob = std::move(*bundle) + "\n";
  }
  const std::optional<std::string> extra = read_file(ca_file.c_str());
  if (!extra || extra->empty()) throw Failure{"setup", "cannot read the CA file " + ca_file};
  return blob + *extra;
}

std::string kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "tls";
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "redirect";
    // This is libcurl's own size refusal. A stop made by on_data arrives as a write error instead,
    // which fetch handles before it asks kind_of.
    case CURLE_FILESIZE_EXCEEDED:
      return "size";
    case CURLE_URL_MALFORMAT:
      return "setup";
    default:
      return "network";
  }
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::string fetch(const std::string& url, const FetchOptions& options) {
  global_init_once();
  std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) throw Failure{"setup", "cannot start an HTTPS client"};
  CURL* h = handle.get();

  // At least 1, because libcurl takes 0 as "use the default" for connecting and as "no limit" for
  // the whole transfer.
  const long timeout_ms = std::max<long>(1, static_cast<long>(options.timeout.count()));
  // The low-speed window counts whole seconds.
  const long silence_s = std::max<long>(1, (timeout_ms + 999) / 1000);
  Body body{{}, options.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {};
  // Declared at this level because CURL_BLOB_NOCOPY makes libcurl read the bytes in place. They
  // must stay alive and unchanged until the transfer is done.
  std::string blob;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its time-outs. Signals act on the whole process, and
  // fetches may run in several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Together with the next option this aborts a transfer that stays below 1 byte per second for
  // `silence_s` seconds. It ends as CURLE_OPERATION_TIMEDOUT, so as kind "timeout".
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, silence_s);
  // Bounds a server that keeps sending a trickle and so does not trip the low-speed rule. The
  // default of 6000 ms allows 30000 ms in total.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms * 5);
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // Refuses an answer by its declared length. on_data still has to count, because a server need
  // not declare one.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (!options.ca_file.empty()) {
    blob = trust_blob(h, options.ca_file);
    curl_blob ca{blob.data(), blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // Has to come before kind_of, which would file the write error caused by on_data under
    // "network".
    if (body.too_large) throw Failure{"size", "the answer is larger than " + std::to_string(body.limit) + " bytes"};
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    throw Failure{kind_of(code), detail + " (" + url + ")"};
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports success for a completed exchange whatever the status, so a 404 page reaches
  // this test and becomes an "http" failure.
  if (status < 200 || status > 299) {
    // A redirect without a usable Location, or an error page.
    throw Failure{"http", "status " + std::to_string(status) + " from " + url};
  }
  return std::move(body.data);
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringFree {
  void operator()(char* s) const { curl_free(s); }
};

// The value of one part of a parsed URL, empty when the URL has none.
std::string url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return "";
  // libcurl allocates the string, so it must go back through curl_free. The owner does that even
  // if making the copy throws.
  const std::unique_ptr<char, CurlStringFree> owned(raw);
  return raw ? std::string(raw) : std::string();
}

class CurlClient final : public HttpsClient {
 public:
  std::optional<std::string> get(const std::string& url, const FetchOptions& options, std::string& kind,
                                 std::string& detail) override {
    // Failure does not derive from std::exception and needs its own handler. The second one turns
    // errors such as a failed allocation into a "setup" answer, so the caller sees nullopt instead
    // of an exception.
    try {
      return fetch(url, options);
    } catch (const Failure& failure) {
      kind = failure.kind;
      detail = failure.detail;
    } catch (const std::exception& e) {
      kind = "setup";
      detail = std::string(e.what()) + " (" + url + ")";
    }
    return std::nullopt;
  }

  std::optional<UrlParts> parse_url(std::string_view url) override {
    const std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    if (!parsed) return std::nullopt;
    // A string_view need not end in a null character, which curl_url_set requires.
    const std::string text(url);
    // The flag admits schemes this libcurl cannot fetch. Without it such addresses would count as
    // not parseable.
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return std::nullopt;
    }
    return UrlParts{url_part(parsed.get(), CURLUPART_SCHEME), url_part(parsed.get(), CURLUPART_HOST)};
  }
};

}  // namespace
}  // namespace corvane

// The program finds this function by the text in kHttpsClientEntry, so the name has to match it,
// stay unmangled and remain exported.
extern "C" __attribute__((visibility("default"))) corvane::HttpsClient* corvane_https_client() {
  // The client lives in static storage, so callers must not delete the pointer. It has no fields,
  // so concurrent calls share no state through it.
  static corvane::CurlClient client;
  return &client;
}
