/*
 * Builds what an update test needs from real tools: certificates from openssl, signatures from
 * minisign, and an https server run by node. The server and the tests talk through files in a
 * temporary directory, with routes written for it and request lines read back. A certificate
 * authority made here becomes trusted by way of an environment variable that is restored
 * afterwards.
 */
#include <cv/testing/update_host.hpp>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace cv::updater::test {

namespace fs = std::filesystem;

Pki make_pki(const fs::path& dir) {
  write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  const std::string d = dir.string();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "cd '" + d + "' && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Update Test CA' &&"
      " openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=localhost' &&"
      " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile ext.cnf";
  auto r = run({"sh", "-c", script});
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

SigningKey::SigningKey(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir);
  auto r = run({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
  if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.err);
  // -w0 keeps the base64 on one line with no newline at the end, so the output can be used as it
  // is.
  auto b64 = run({"base64", "-w0", (dir / "key.pub").string()});
  pubkey_ = b64.out;
}

std::string SigningKey::sign(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
  // Named after the file alone, so signing a second file of the same name reuses this path.
  const fs::path sig = dir_ / (file.filename().string() + ".minisig");
  std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                "-x",       sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  auto r = run(argv);
  if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.err);
  return run({"base64", "-w0", sig.string()}).out;
}

CertFile::CertFile(const fs::path& file) {
  // The variable belongs to the whole process and reaches children started meanwhile. Overlapping
  // instances must end in reverse order, or an older value is restored too early.
  if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

CertFile::~CertFile() {
  if (saved_)
    ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

UpdateHost::UpdateHost(const Pki& pki) {
  // Puts a route file in place before the server starts.
  routes("{}");
  const fs::path script = cv::test::source_dir() / "testing/platform/https_server.mjs";
  server_ = std::make_unique<cv::test::Child>(
      std::vector<std::string>{"node", script.string(), dir().string(), pki.cert.string(), pki.key.string()});
  // The first complete line on standard error announces the port, so construction returns only
  // once the server has reported that it is listening.
  auto said = server_->wait_for_stderr("\n");
  if (!said || !said->starts_with("listening on ")) throw std::runtime_error("the update host did not start");
  // "listening on " is 13 characters long; atoi stops after the digits.
  port_ = std::atoi(said->c_str() + 13);
}

UpdateHost::~UpdateHost() = default;

std::string UpdateHost::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateHost::routes(const std::string& json) {
  // Whole or not at all: the server may read it at any moment.
  write_file(dir() / "routes.json.new", json);
  // A rename within one directory replaces the old file in a single step.
  fs::rename(dir() / "routes.json.new", dir() / "routes.json");
}

std::vector<std::string> UpdateHost::requests() const {
  std::vector<std::string> lines;
  // A log that does not exist yet reads as empty and gives no lines.
  std::istringstream in(read_file(dir() / "requests.log"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace cv::updater::test
