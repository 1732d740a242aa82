// HTTPS requests of the self-updater, through libcurl. Only https is spoken, redirects
// included; the server's certificate chain and host name are always checked, against the
// system's trust store or, where the caller names one, a file of trusted certificates (the
// tests' own authority). Nothing relaxes the checks. One client may be used by one thread at
// a time; separate clients may run in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <tl/expected.hpp>

namespace quarvelline {

// How long a transfer may take, so a server that never answers, stalls or sends a byte now
// and then cannot keep it open.
struct HttpsTimeouts {
  std::chrono::milliseconds connect{30'000};  // the connection and the TLS handshake
  // A transfer slower than `low_speed_bytes` a second for `low_speed_time` has stalled.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  std::chrono::milliseconds total{300'000};  // the whole transfer, connection included
};

// Why a transfer failed: the message names the address and what went wrong.
struct HttpsError {
  std::string message;
  bool timed_out = false;  // one of the HttpsTimeouts ended it
};
template <class T>
using HttpsResult = tl::expected<T, HttpsError>;

struct HttpsClientOptions {
  // Certificates trusted in place of the system's store; empty: the system's store.
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent;
};

// What a download reports as it goes, on the downloading thread.
struct DownloadObserver {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
};

class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientOptions options);

  // The body of a 2xx answer, at most `max_bytes` long, within `timeouts`.
  [[nodiscard]] HttpsResult<std::string> get(const std::string& url, std::size_t max_bytes,
                                             const HttpsTimeouts& timeouts, std::stop_token stop = {});

  // Streams the body of a 2xx answer to `file` (created or truncated), at most `max_bytes`,
  // within `timeouts`. Fails when the transfer ends early, exceeds the limit or a time limit,
  // or is stopped through `stop`.
  [[nodiscard]] HttpsResult<void> download(const std::string& url, const std::filesystem::path& file,
                                           std::uint64_t max_bytes, const HttpsTimeouts& timeouts,
                                           const DownloadObserver& observer, std::stop_token stop);

 private:
  const HttpsClientOptions options_;  // Constant after construction
};

}  // namespace quarvelline
