// What the updater's tests serve and sign, all made at test time: a certificate authority
// that only the tests trust and server certificates issued by it, minisign key pairs, small
// Debian packages, and an HTTPS server on 127.0.0.1 that answers from a table of paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarvelline::testing {

// Runs a shell command; fails the test (and returns false) when it does not exit with 0.
bool run_shell(const std::string& command);

std::string base64_text(std::string_view bytes);

struct TestAuthority {
  std::filesystem::path certificate;  // PEM, what a client trusts
  std::filesystem::path key;
};

struct ServerCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A new authority in `dir` named `name`.
TestAuthority make_authority(const std::filesystem::path& dir, const std::string& name);
// A server certificate issued by `authority` for `subject_alt_name` ("IP:127.0.0.1").
ServerCertificate issue_server_certificate(const TestAuthority& authority, const std::filesystem::path& dir,
                                           const std::string& name, const std::string& subject_alt_name);

struct MinisignKeyPair {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;  // unencrypted; lives in a test folder only
  std::string public_key_text() const;
};

MinisignKeyPair make_minisign_keys(const std::filesystem::path& dir, const std::string& name);
// The text of the signature file made for `file`; legacy signs the file itself.
std::string minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file, bool legacy = false);

// A package file with these control fields and some incompressible content.
std::filesystem::path make_debian_package(const std::filesystem::path& dir, const std::string& package,
                                          const std::string& version, const std::string& architecture);

class TestHttpsServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    // Close the connection after this many bytes of the body (the announced length stays).
    std::optional<std::size_t> cut_after;
    // Send the body one byte at a time, this long apart, until the client hangs up.
    std::optional<std::chrono::milliseconds> byte_interval{};
  };

  TestHttpsServer(const ServerCertificate& certificate);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  void serve(const std::string& path, Response response);
  // "https://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;
  // The paths asked for, in order.
  std::vector<std::string> requests() const;

 private:
  void handle(int connection, std::stop_token stop);

  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Response> responses_;  // Guarded by mutex_
  std::vector<std::string> requests_;          // Guarded by mutex_
  std::jthread thread_;                        // declared last
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t unused_port();

// A port on 127.0.0.1 that takes connections and never says a word, as long as this lives.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;  // declared first: the listener's constructor sets it
  int listener_ = -1;
};

}  // namespace quarvelline::testing
