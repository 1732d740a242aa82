/*
 * Makes the keys, certificates and packages the updater's tests need by running openssl, minisign
 * and dpkg-deb, and serves answers over TLS from a background thread. The makers write their files
 * into the caller's folder and return the paths or the text read back. The server handles one
 * connection at a time: it reads a request, looks its path up in a table shared with the test
 * under a mutex, and sends the answer whole, cut short or slowly. Its thread uses the TLS context
 * and the listening socket, so it starts after both exist and is joined before either goes.
 */
#include "update_server_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarvelline::testing {
namespace fs = std::filesystem;

bool run_shell(const std::string& command) {
  // The value is a wait status, not a plain exit code; 0 still means that the command ran and
  // exited with 0.
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

std::string base64_text(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the NUL that sodium writes, which must not end up in manifests.
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// The certificate is self-signed and valid for two days, with an unencrypted key so that no
// command asks for a passphrase. Names and paths go into single-quoted shell arguments, so they
// must not contain a single quote.
TestAuthority make_authority(const fs::path& dir, const std::string& name) {
  TestAuthority authority{dir / (name + ".pem"), dir / (name + ".key")};
  run_shell(
      fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                  "-subj '/CN={}' -keyout '{}' -out '{}' 2>/dev/null",
                  name, authority.key.string(), authority.certificate.string()));
  return authority;
}

ServerCertificate issue_server_certificate(const TestAuthority& authority, const fs::path& dir, const std::string& name,
                                           const std::string& subject_alt_name) {
  ServerCertificate server{dir / (name + ".pem"), dir / (name + ".key")};
  const fs::path request = dir / (name + ".csr");
  const fs::path extensions = dir / (name + ".ext");
  // The address or host name a client compares comes from this extension; `name` only fills the
  // subject and the file names. The extensions are passed when the authority signs, since the
  // request does not carry them.
  write_file(extensions, fmt::format("subjectAltName={}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
                                     subject_alt_name));
  run_shell(
      fmt::format("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN={}' "
                  "-keyout '{}' -out '{}' 2>/dev/null",
                  name, server.key.string(), request.string()));
  run_shell(
      fmt::format("openssl x509 -req -in '{}' -CA '{}' -CAkey '{}' -CAcreateserial -days 2 -extfile '{}' "
                  "-out '{}' 2>/dev/null",
                  request.string(), authority.certificate.string(), authority.key.string(), extensions.string(),
                  server.certificate.string()));
  return server;
}

std::string MinisignKeyPair::public_key_text() const { return read_file(public_key); }

MinisignKeyPair make_minisign_keys(const fs::path& dir, const std::string& name) {
  MinisignKeyPair keys{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key without a password, and the empty standard input keeps a prompt from waiting
  // for a person.
  run_shell(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null </dev/null", keys.public_key.string(),
                        keys.secret_key.string()));
  return keys;
}

std::string minisign_sign(const MinisignKeyPair& keys, const fs::path& file, bool legacy) {
  // Signing the same file again overwrites this file, but the caller holds the earlier text, so
  // several signatures of one file can be compared.
  const fs::path signature = file.string() + ".minisig";
  run_shell(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' >/dev/null </dev/null", legacy ? "-l" : "",
                        keys.secret_key.string(), file.string(), signature.string()));
  return read_file(signature);
}

fs::path make_debian_package(const fs::path& dir, const std::string& package, const std::string& version,
                             const std::string& architecture) {
  // The folder name carries all three fields, so packages that differ in one of them can share
  // `dir`. The random content below depends only on the lengths of name and version: 0.7.0 and
  // 0.9.0 of one program get the same bytes and differ in their control fields.
  const fs::path root = dir / fmt::format("{}-{}-{}", package, version, architecture);
  write_file(root / "DEBIAN/control", fmt::format("Package: {}\nVersion: {}\nArchitecture: {}\n"
                                                  "Maintainer: Tests <tests@localhost>\nDescription: test package\n",
                                                  package, version, architecture));
  // Random content, so the package is a few hundred kilobytes and arrives in many chunks.
  std::mt19937_64 random(version.size() * 7919 + package.size());
  std::string content(300 * 1024, '\0');
  for (char& c : content) c = static_cast<char>(random());
  write_file(root / "usr/share/quarvelline-test/content.bin", content);
  const fs::path file = root.string() + ".deb";
  run_shell(
      fmt::format("dpkg-deb -Zgzip --root-owner-group --build '{}' '{}' >/dev/null", root.string(), file.string()));
  return file;
}

namespace {

// A socket listening on a free port of 127.0.0.1, which goes to `port`.
int listen_on_loopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
  // then reads back which it chose, so it has to come after bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace

TestHttpsServer::TestHttpsServer(const ServerCertificate& certificate) {
  // A client that hangs up early must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (SSL_CTX_use_certificate_chain_file(context, certificate.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "the test server cannot load its certificate";
  }
  listener_ = listen_on_loopback(port_);
  // Started last, because the thread uses the context and the listener at once.
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd waiting{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop notice a stop request even when no client connects.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection, stop);
      ::close(connection);
    }
  });
}

// The thread has to be gone before the socket is closed and the context freed, as it may still be
// using both.
TestHttpsServer::~TestHttpsServer() {
  thread_.request_stop();
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

// A later call for the same path replaces the answer, also while the server is running; the next
// request sees it.
void TestHttpsServer::serve(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  responses_[path] = std::move(response);
}

std::string TestHttpsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> TestHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpsServer::handle(int connection, std::stop_token stop) {
  // Without these limits a client that connects and stays silent would hold the only thread, and
  // the destructor would wait for it in join.
  const timeval limit{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, connection);
  if (SSL_accept(ssl) != 1) {  // e.g. the client refused the certificate
    SSL_free(ssl);
    // OpenSSL keeps its errors per thread, and the next connection runs on this same thread, so
    // nothing may be left over.
    ERR_clear_error();
    return;
  }
  std::string request;
  char buffer[4096];
  // Reads up to the blank line that ends the headers; the size limit stops a request that has no
  // such line.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  // For "GET /latest.json HTTP/1.1" the first space is at 3, so the path starts at 4 and ends
  // before the space at 16.
  const std::size_t path_start = request.find(' ') + 1;
  const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);

  Response response{404, "not found", std::nullopt};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    // The answer is copied, so the lock is not held during a slow send and the test can change the
    // table meanwhile.
    if (const auto it = responses_.find(path); it != responses_.end()) response = it->second;
  }
  // The length announced is that of the whole body even when it will be cut: with 1000 bytes and
  // cut_after 500, the client is told 1000 and gets 500.
  std::string answer = fmt::format("HTTP/1.1 {} Test\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                   response.status, response.body.size());
  const std::size_t header_size = answer.size();
  answer += response.body.substr(0, response.cut_after.value_or(response.body.size()));
  std::size_t sent = 0;
  while (sent < answer.size() && !stop.stop_requested()) {
    std::size_t piece = answer.size() - sent;
    // The header goes out in one piece, so the client has the status and length at once and only
    // the body trickles.
    if (response.byte_interval && sent < header_size) piece = header_size - sent;
    if (response.byte_interval && sent >= header_size) {
      piece = 1;
      std::this_thread::sleep_for(*response.byte_interval);
    }
    const int put = SSL_write(ssl, answer.data() + sent, static_cast<int>(piece));
    // The client has hung up or the send limit has passed.
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

std::uint16_t unused_port() {
  // The socket is bound but does not listen; it only makes the kernel pick a free port.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);  // nothing listens there now
  return ntohs(address.sin_port);
}

// No code here accepts. The kernel completes the TCP connection from the backlog, so a client gets
// connected and then waits for a TLS answer that does not come.
SilentListener::SilentListener() : listener_(listen_on_loopback(port_)) {}

SilentListener::~SilentListener() { ::close(listener_); }

}  // namespace quarvelline::testing
