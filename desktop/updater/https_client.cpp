/*
 * Runs blocking HTTPS GET transfers through libcurl, into a string or into a file. Both methods
 * describe the job in a Transfer, have new_handle set up a fresh curl handle around it, and have
 * perform run it and turn the outcome into an HttpsError. Meanwhile libcurl calls write_body with
 * body data and on_progress to ask whether to go on; either can abort and leave its reason in the
 * Transfer. The handle keeps raw pointers to the Transfer and the error buffer, so both must stay
 * in place until the transfer is over.
 */
#include "desktop/updater/https_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "platform/file.h"
#include "util/result.h"

namespace quarvelline {
namespace {

// A long, because curl_easy_setopt is variadic and reads numeric options as long.
constexpr long kMaxRedirects = 5;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// What the callbacks share with the transfer's caller.
struct Transfer {
  std::stop_token stop;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  std::optional<std::string> error;  // set by a callback that aborted the transfer
  std::function<Status(const char*, std::size_t)> sink;
};

// libcurl ends the transfer when the returned count differs from the length it offered. The limit
// is tested before the sink runs, so the sink gets at most max_bytes in total: with a limit of 10
// and two chunks of 6, the first is kept, and the second raises received to 12 and aborts.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.received += length;
  if (transfer.received > transfer.max_bytes) {
    transfer.error = fmt::format("the answer is larger than {} bytes", transfer.max_bytes);
    return 0;
  }
  if (Status kept = transfer.sink(data, length); !kept) {
    transfer.error = kept.error();
    return 0;
  }
  return length;
}

// libcurl calls this even while no data arrives, so a stop request also ends a stalled transfer. A
// nonzero return aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.stop.stop_requested()) return 0;
  transfer.error = "the transfer was stopped";
  return 1;
}

HttpsError failure(std::string message) { return HttpsError{std::move(message), false}; }

tl::expected<CurlHandle, HttpsError> new_handle(const std::string& url, const HttpsClientOptions& options,
                                                const HttpsTimeouts& timeouts, Transfer& transfer, char* error_buffer) {
  // Global initialisation must happen once, before the first handle, even when several clients
  // start on different threads.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle curl(curl_easy_init());
  if (!curl) return tl::unexpected(failure("Cannot start an HTTPS transfer"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    // Without this, a certificate directory built into libcurl could still be consulted, and the
    // caller's file would add to the system's store and not replace it.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, timeouts.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A status of 400 or more becomes an error code, and the error page's body does not reach the
  // sink.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Refuses an answer at once when its announced length is too large; the count in write_body
  // covers answers that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // The progress callback runs only when this option is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  return curl;
}

// Runs the transfer; a failure names the address and what went wrong.
HttpsResult<void> perform(CURL* curl, const std::string& url, const Transfer& transfer, const char* error_buffer) {
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are followed, so this is the last answer's status. A 304 arrives as CURLE_OK, but
  // 304 / 100 is 3, and it is reported as a failure.
  if (code == CURLE_OK && status / 100 == 2) return {};
  if (code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR) {
    return tl::unexpected(failure(fmt::format("The server answered {} with HTTP status {}", url, status)));
  }
  // A callback's own reason comes first, since libcurl would only report that a callback aborted.
  // The buffer starts zeroed, so an empty one means libcurl wrote no details.
  std::string detail = transfer.error.value_or(*error_buffer != '\0' ? error_buffer : curl_easy_strerror(code));
  if (code == CURLE_PARTIAL_FILE) {
    return tl::unexpected(failure(fmt::format("The download of {} ended early: {}", url, detail)));
  }
  if (code == CURLE_FILESIZE_EXCEEDED) {
    detail = fmt::format("the answer is larger than {} bytes", transfer.max_bytes);
  }
  // The connection, the total and the low-speed limits all end a transfer with this code.
  return tl::unexpected(
      HttpsError{fmt::format("Cannot download {}: {}", url, detail), code == CURLE_OPERATION_TIMEDOUT});
}

}  // namespace

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

HttpsResult<std::string> HttpsClient::get(const std::string& url, std::size_t max_bytes, const HttpsTimeouts& timeouts,
                                          std::stop_token stop) {
  std::string body;
  Transfer transfer{stop, max_bytes, 0, std::nullopt, [&body](const char* data, std::size_t length) -> Status {
                      body.append(data, length);
                      return {};
                    }};
  char error_buffer[CURL_ERROR_SIZE] = {};
  auto curl = new_handle(url, options_, timeouts, transfer, error_buffer);
  if (!curl) return tl::unexpected(curl.error());
  if (auto done = perform(curl->get(), url, transfer, error_buffer); !done) return tl::unexpected(done.error());
  return body;
}

HttpsResult<void> HttpsClient::download(const std::string& url, const std::filesystem::path& file,
                                        std::uint64_t max_bytes, const HttpsTimeouts& timeouts,
                                        const DownloadObserver& observer, std::stop_token stop) {
  // The file is opened before any request is made. Later failures return without removing it, so
  // its existence does not show that the download succeeded.
  auto out = platform::File::create_truncate(file);
  if (!out) {
    return tl::unexpected(
        failure(fmt::format("Cannot create {}: {}", file.string(), platform::error_text(out.error()))));
  }

  bool started = false;
  // Set after new_handle, which itself needs the Transfer and its sink; announce reads it only
  // once the transfer is running or done.
  CURL* handle = nullptr;
  const auto announce = [&] {
    if (started) return;
    started = true;
    // libcurl reports -1 for an unknown length, which the observer receives as nullopt.
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (observer.started) observer.started(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  };
  Transfer transfer{
      stop, max_bytes, 0, std::nullopt, [&](const char* data, std::size_t length) -> Status {
        announce();
        auto written = out->write_all(std::as_bytes(std::span(data, length)));
        if (!written) {
          return fail(fmt::format("cannot write {}: {}", file.string(), platform::error_text(written.error())));
        }
        // Reported only after the write succeeded, so the chunk lengths add up to the bytes
        // written.
        if (observer.chunk) observer.chunk(length);
        return {};
      }};
  char error_buffer[CURL_ERROR_SIZE] = {};
  auto curl = new_handle(url, options_, timeouts, transfer, error_buffer);
  if (!curl) return tl::unexpected(curl.error());
  handle = curl->get();
  if (auto done = perform(handle, url, transfer, error_buffer); !done) return tl::unexpected(done.error());
  announce();  // an empty body
  // Closed explicitly because a write error may surface only here, and a destructor could not
  // return it.
  if (auto closed = out->close(); !closed) {
    return tl::unexpected(
        failure(fmt::format("Cannot write {}: {}", file.string(), platform::error_text(closed.error()))));
  }
  return {};
}

}  // namespace quarvelline
