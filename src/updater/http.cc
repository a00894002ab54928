/*
 * Fetches a URL with libcurl and hands the body of a successful answer to the caller's sink piece
 * by piece. CurlHttpClient::fetch sets up a new handle for each request and points curl's
 * callbacks at one Transfer on its own stack. on_connected judges the address before a request
 * goes out, on_header gathers the head and may refuse it, and on_body counts the bytes and passes
 * them on, while perform drives the transfer and ends it early on a stop request. Callbacks stop
 * the transfer by their return value and note the reason in the Transfer, which fetch reads before
 * curl's own result.
 */
#include "updater/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "core/build_version.h"
#include "core/text.h"

namespace larko::updater {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks of one fetch share. The pointers are borrowed from fetch and its caller,
// which is enough because the callbacks run inside perform, on the thread that called fetch.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  const BodySink* sink = nullptr;
  // Counted over the whole fetch and not reset with the head, so the bytes of an error page use up
  // the limit too.
  std::size_t received = 0;
  bool too_large = false;
  bool sink_stopped = false;
  std::stop_token stop;
  // The head of the answer being received; reset at each status line, since
  // redirects and interim answers come first.
  HttpHead head;
  std::string transfer_coding;
  // Why the transfer was stopped by one of our checks, when it was.
  std::string refused;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Also takes off the CR LF that curl leaves at the end of a header line. The cast is needed
  // because isspace is undefined for negative char values.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// `name` must be in lower case, since only the line is lowered. The colon has to follow at once,
// so "etag" does not match "etag-x: 1".
bool starts_with_name(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         ascii_lower(line.substr(0, name.size())) == name;
}

// The whole text must be a number that fits: "", "-1", "12a" and values beyond 64 bits give
// nothing.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Codings other than chunked were not asked for: curl would hand their
// bytes on undecoded.
bool only_chunked(std::string_view codings) {
  while (!codings.empty()) {
    const std::size_t comma = codings.find(',');
    const std::string coding = ascii_lower(trim(codings.substr(0, comma)));
    if (!coding.empty() && coding != "chunked" && coding != "identity") return false;
    // Without a comma, comma + 1 would wrap to 0 and hand back the same text for ever, hence the
    // empty view.
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
  }
  return true;
}

// curl calls this once for each header line, status line and closing blank line included.
// Returning less than the given length stops the transfer, which is what the returns of 0 do.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line = trim(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    transfer->head = HttpHead{};
    transfer->transfer_coding.clear();
    // "HTTP/1.1 206 Partial Content" gives 206. Three characters that are no number give 0, which
    // the blank line then treats as an unsuccessful answer.
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos)
      transfer->head.status = static_cast<long>(
          parse_count(line.substr(space + 1, 3)).value_or(0));
    return length;
  }
  HttpHead& head = transfer->head;
  if (!line.empty()) {
    // With no colon in the line, npos + 1 wraps to 0 and the value is the whole line; no branch
    // takes it, as each asks for a colon after the name.
    const std::string_view value = trim(line.substr(line.find(':') + 1));
    if (starts_with_name(line, "content-length")) {
      head.content_length = parse_count(value);
    } else if (starts_with_name(line, "content-range")) {
      // "bytes START-END/TOTAL"
      if (value.starts_with("bytes ")) {
        const std::string_view range = value.substr(6);
        head.range_start = parse_count(range.substr(0, range.find('-')));
      }
    } else if (starts_with_name(line, "etag")) {
      head.etag = std::string(value);
    } else if (starts_with_name(line, "last-modified")) {
      head.last_modified = std::string(value);
    } else if (starts_with_name(line, "transfer-encoding")) {
      // The header may come more than once; the comma joins the values into one list for
      // only_chunked, and the last comma is cut off again for the error text.
      transfer->transfer_coding += std::string(value) + ",";
    }
    return length;
  }
  // The blank line: the head of this answer is complete.
  if (head.status < 200 || head.status > 299) return length;
  if (!only_chunked(transfer->transfer_coding)) {
    transfer->refused = "the server sent the answer with Transfer-Encoding " +
                        printable(transfer->transfer_coding.substr(
                                      0, transfer->transfer_coding.size() - 1),
                                  64) +
                        ", which was not asked for";
    return 0;
  }
  // The caller sees the complete head before the first body byte reaches the sink, so it can still
  // turn the answer down with nothing stored.
  if (transfer->request->on_head) {
    if (auto refused = transfer->request->on_head(head)) {
      transfer->refused = *refused;
      return 0;
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // `received` cannot exceed max_bytes, so the subtraction does not wrap, as a sum of the two
  // lengths might. With a limit of 1000 and 900 received, 100 more bytes pass and 101 stop the
  // transfer.
  if (length > transfer->request->limits.max_bytes - transfer->received) {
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

// Runs the transfer of `easy` to its end, or until `stop` is requested,
// which wakes the wait for the network at once rather than at curl's next
// progress call.
CURLcode perform(CURL* easy, const std::stop_token& stop) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                               curl_multi_cleanup);
  // Without a multi handle a stop request is still noticed, but only when curl next calls
  // on_progress.
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return curl_easy_perform(easy);
  // Declared after `multi` and so destroyed before it. The destructor waits for a callback running
  // on another thread, so the wakeup cannot reach a handle that has been cleaned up.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  for (int running = 1; running;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // A stop that comes between this test and the poll is not slept through: a wakeup sent before
    // the poll makes it return at once.
    if (stop.stop_requested()) {
      // The code curl itself gives when on_progress asks for the end, so fetch handles both ways
      // of stopping alike.
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (running && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  if (result == CURLE_OK) {
    int left = 0;
    // curl_multi_perform reports on the multi handle alone; how the transfer itself ended comes in
    // this message.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
        result = message->data.result;
  }
  // The easy handle has to leave the multi handle before either is cleaned up; fetch still reads
  // the status from it afterwards.
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->stop.stop_requested() ? 1 : 0;
}

// Called for each connection before a request goes out on it, redirects
// included: the address is the one actually connected to.
int on_connected(void* user, char* remote_ip, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->request->refuse_local_addresses || !is_local_address(remote_ip))
    return CURL_PREREQFUNC_OK;
  // Names the URL first asked for, even when a redirect led to the refused address.
  transfer->refused = "refused to fetch " + transfer->request->url + " from " +
                      std::string(remote_ip) +
                      ", an address of this machine or its local network link";
  return CURL_PREREQFUNC_ABORT;
}

// curl wants its global setup done once per process; call_once makes clients created on several
// threads wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlHttpClient::CurlHttpClient(HttpOptions options) : options_(std::move(options)) {
  global_init();
}

bool is_local_address(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  in6_addr v6{};
  // Takes the bytes in network order, so a[0] is the first number as written: 127.x, 0.x and
  // 169.254.x are local, private network ranges are not.
  auto local_v4 = [](const unsigned char* a) {
    return a[0] == 127 || a[0] == 0 || (a[0] == 169 && a[1] == 254);
  };
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return local_v4(reinterpret_cast<const unsigned char*>(&v4.s_addr));
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const unsigned char* a = v6.s6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6))
    return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return local_v4(a + 12);
  return false;
}

// Blocks until the transfer ends. An HTTP error such as 404 is returned as a status, not as a
// failure; its body was dropped in on_body and the sink saw nothing of it.
std::expected<long, HttpFailure> CurlHttpClient::fetch(const HttpRequest& request,
                                                       const BodySink& sink) {
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(HttpFailure{"the HTTP client cannot start"});
  CURL* h = handle.get();
  const std::string& url = request.url;
  const HttpLimits& limits = request.limits;
  Transfer transfer;
  transfer.handle = h;
  transfer.request = &request;
  transfer.sink = &sink;
  transfer.stop = options_.stop;
  // Filled by curl during the transfer. It starts empty so that the failure text below can tell
  // whether curl left a message.
  char error[CURL_ERROR_SIZE] = "";
  static const std::string kUserAgent = "larko-till/" + std::string(build_version());
  const bool secure = url.starts_with("https://");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for its timeouts, which do not go well with several threads.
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
  // Ends the transfer early when the announced length is too large; on_body covers answers that
  // announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Progress calls are off by default, and on_progress would not run without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  // Large enough blocks that a fast download costs few calls.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  // curl keeps a pointer to the list and does not copy it, so the owner must live until perform
  // has returned.
  Slist headers;
  std::string range;
  if (request.range_from) {
    // A range_from of 500 becomes "500-", from byte 500 to the end.
    range = std::to_string(*request.range_from) + "-";
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    if (!request.if_range.empty()) {
      // Makes the server send the whole file with status 200 when it has changed, instead of a
      // part that does not fit the bytes already held.
      headers.reset(curl_slist_append(nullptr, ("If-Range: " + request.if_range).c_str()));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    }
  }

  const CURLcode result = perform(h, options_.stop);
  auto fail = [](std::string text, bool cut_off = false) {
    return std::unexpected(HttpFailure{std::move(text), cut_off});
  };
  // Must come before the test for a stop: a refusal in on_connected also makes curl report
  // CURLE_ABORTED_BY_CALLBACK and would otherwise read as "stopped".
  if (!transfer.refused.empty()) return fail(transfer.refused);
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return fail("the answer from " + url + " is larger than " + std::to_string(limits.max_bytes) +
                " bytes");
  if (transfer.sink_stopped) return fail("the answer from " + url + " could not be stored");
  // Stopped with the shell: what came is worth keeping.
  if (result == CURLE_ABORTED_BY_CALLBACK) return fail("stopped", true);
  if (result != CURLE_OK) {
    std::string why = error[0] != '\0' ? error : curl_easy_strerror(result);
    // Only a connection that broke or stalled midway is worth asking again
    // at once; the rest (names, TLS, refused redirects) would fail the same.
    const bool cut_off = result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
                         result == CURLE_SEND_ERROR || result == CURLE_OPERATION_TIMEDOUT ||
                         result == CURLE_GOT_NOTHING || result == CURLE_HTTP2_STREAM;
    return fail("request to " + url + " failed: " + why, cut_off);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace larko::updater
