// HTTPS requests of the self-updater, through libcurl. Only https is spoken, redirects
// included; the server's certificate chain and host name are always checked, against the
// system's trust store or, where the caller names one, a file of trusted certificates (the
// tests' own authority). Nothing relaxes the checks. One client may be used by one thread at
// a time; separate clients may run in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "util/result.h"

namespace quarvelline {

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

  // The body of a 2xx answer, at most `max_bytes` long.
  [[nodiscard]] Result<std::string> get(const std::string& url, std::size_t max_bytes, std::stop_token stop = {});

  // Streams the body of a 2xx answer to `file` (created or truncated), at most `max_bytes`.
  // Fails when the transfer ends early, exceeds the limit or is stopped through `stop`.
  [[nodiscard]] Status download(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
                                const DownloadObserver& observer, std::stop_token stop);

 private:
  const HttpsClientOptions options_;  // Constant after construction
};

}  // namespace quarvelline
