#include "updater/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "build_info.h"

namespace larko::updater {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct Transfer {
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  std::size_t max_bytes = 0;
  std::size_t received = 0;
  bool too_large = false;
  bool sink_stopped = false;
  const std::atomic<bool>* cancel = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > transfer->max_bytes - transfer->received) {
    transfer->too_large = true;
    return 0;  // stops the transfer with a write error
  }
  transfer->received += length;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return length;  // an error page: dropped
  if (!(*transfer->sink)(std::string_view(data, length))) {
    transfer->sink_stopped = true;
    return 0;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->cancel != nullptr && transfer->cancel->load() ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlHttpClient::CurlHttpClient(HttpOptions options) : options_(std::move(options)) {
  global_init();
}

std::expected<long, std::string> CurlHttpClient::get(const std::string& url,
                                                     const HttpLimits& limits,
                                                     const BodySink& sink) {
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("the HTTP client cannot start"));
  CURL* h = handle.get();
  Transfer transfer{h, &sink, limits.max_bytes, 0, false, false, options_.cancel};
  char error[CURL_ERROR_SIZE] = "";
  static const std::string kUserAgent = std::string("larko-till/") + build::kVersion;
  const bool secure = url.starts_with("https://");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.c_str());
  // Only http and https, and a redirect never leaves https once there.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode result = curl_easy_perform(h);
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected("the answer from " + url + " is larger than " +
                           std::to_string(limits.max_bytes) + " bytes");
  if (transfer.sink_stopped)
    return std::unexpected("the answer from " + url + " could not be stored");
  if (result == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("stopped"));
  if (result != CURLE_OK) {
    std::string why = error[0] != '\0' ? error : curl_easy_strerror(result);
    return std::unexpected("request to " + url + " failed: " + why);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace larko::updater
