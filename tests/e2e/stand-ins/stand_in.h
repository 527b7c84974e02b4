// Test helpers around the push-service stand-in (push_stand_in.js): throwaway certificates and
// keys made with the openssl command at test time, and the stand-in's control requests. Used by
// the wake gateway's end-to-end tests and its load benchmark; the programs run as
// tests/support/process Processes.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/http/client.h"
#include "tests/support/process/process.h"

namespace talvenor::standin {

// Certificates and keys of one test run, all PEM files in one directory.
struct Pki {
  std::string ca_cert;      // the authority the gateway is told to trust
  std::string server_cert;  // for 127.0.0.1 and localhost, signed by the authority
  std::string server_key;
  std::string apns_key;  // P-256 in PKCS #8 (an APNs .p8 auth key)
  std::string apns_pub;
  std::string sa_key;  // RSA 2048, the service account's private key
  std::string sa_pub;
};
platform::Result<Pki> MakePki(const std::string& dir);

// Writes a service-account key file for the stand-in's token endpoint; returns its path.
platform::Result<std::string> WriteServiceAccount(const Pki& pki, const std::string& dir,
                                                  const std::string& token_uri,
                                                  const std::string& name = "service-account.json");

class StandIn {
 public:
  // Starts Node.js (TALVENOR_NODEJS, else "node" on PATH) with the stand-in script.
  static platform::Result<std::unique_ptr<StandIn>> Start(const Pki& pki);

  // "https://127.0.0.1:<port>"
  const std::string& base() const { return base_; }

  // Every recorded request (control requests excluded), oldest first.
  platform::Result<boost::json::array> Requests();
  // Forgets the record and the scripted answers.
  platform::Status Reset();
  // The next `times` requests whose path (for FCM: path, space, body) contains `path_contains`
  // get this answer instead of the normal one; status 0 drops the connection unanswered.
  platform::Status Script(const std::string& path_contains, int status, const std::string& body,
                          int times = 1);

 private:
  platform::Result<std::string> Control(const std::string& method, const std::string& path,
                                        const std::string& body = "");
  std::unique_ptr<tests::process::Process> process_;
  std::unique_ptr<platform::http::Client> http_;
  std::string base_;
};

}  // namespace talvenor::standin
