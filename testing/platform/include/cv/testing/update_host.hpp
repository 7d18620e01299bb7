#pragma once
// Real components for the update tests: a throwaway CA made by openssl, minisign keys and signatures made by
// the minisign tool, and the https update host (https_server.mjs under node).
#include <cv/testing/files.hpp>
#include <cv/testing/process.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv::updater::test {

using cv::test::read_file;
using cv::test::run;
using cv::test::TempDir;
using cv::test::write_file;

// A CA and a certificate it issued for 127.0.0.1 and localhost.
struct Pki {
  std::filesystem::path ca, cert, key;
};
Pki make_pki(const std::filesystem::path& dir);

// A minisign key pair made by the minisign tool.
class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& dir);
  // The configured form: base64 of the public-key file.
  const std::string& pubkey() const { return pubkey_; }
  // The manifest form of a signature of `file`: base64 of the signature file. `legacy` signs the file itself
  // rather than its digest.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "corvallen test") const;

 private:
  std::filesystem::path dir_;
  std::string pubkey_;
};

// Points OpenSSL's default trust store at a file while alive.
class CertFile {
 public:
  explicit CertFile(const std::filesystem::path& file);
  ~CertFile();
  CertFile(const CertFile&) = delete;
  CertFile& operator=(const CertFile&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The https update host. Routes are JSON objects as https_server.mjs describes.
class UpdateHost {
 public:
  explicit UpdateHost(const Pki& pki);
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  std::string url(const std::string& path) const;
  // Replaces every route (a JSON object text of path → route).
  void routes(const std::string& json);
  // Request lines so far: "GET /latest.json application/json".
  std::vector<std::string> requests() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<cv::test::Child> server_;
  int port_ = 0;
};

// What a test publishes updates with: the https host, trusted while this lives, and the key that signs packages.
struct Publisher {
  TempDir dir;
  Pki pki = make_pki(dir.path());
  CertFile trust{pki.ca};
  UpdateHost host{pki};
  SigningKey signer{dir.path() / "key"};
};

}  // namespace cv::updater::test
