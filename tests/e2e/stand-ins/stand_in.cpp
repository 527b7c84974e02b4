/*
 * Gives end-to-end tests a local HTTPS push server to talk to. MakePki creates the keys and
 * certificates through openssl, WriteServiceAccount wraps one of those keys in a JSON key file,
 * and StandIn::Start runs the Node.js server on the same material with an HTTP client that trusts
 * the test authority. Requests, Reset and Script then all go through Control, which talks to that
 * server over HTTPS. MakePki has to come first because the other steps read the files it names.
 * Failures come back as Result or Status values for the caller to check.
 */
#include "tests/e2e/stand-ins/stand_in.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/json/json.h"

namespace talvenor::standin {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Status;
using tests::process::Process;

namespace {

// Runs one openssl command to its end.
Status Openssl(std::vector<std::string> args) {
  // The subcommand is copied out before args is moved into Start, so the failure text can still
  // name it. args must not be empty.
  const std::string what = "openssl " + args.front();
  std::string error;
  auto p = Process::Start({.binary = "openssl", .args = std::move(args)}, &error);
  if (!p) return Error(error);
  // RSA key generation is the slow step; a loaded machine can take seconds over it.
  std::optional<int> status = p->Wait(std::chrono::seconds(60));
  // An empty optional compares unequal to 0, so a wait that yields no exit status fails here just
  // like a non-zero one.
  if (status != 0) {
    return Errorf("%s failed: %s%s", what.c_str(), p->Stdout().c_str(), p->Stderr().c_str());
  }
  return platform::Ok();
}

}  // namespace

// dir must already exist, since nothing here creates it. The returned paths are meaningful only on
// success: a failed step ends the sequence and leaves the earlier files behind.
Result<Pki> MakePki(const std::string& dir) {
  Pki p;
  p.ca_cert = dir + "/ca.pem";
  p.server_cert = dir + "/server.pem";
  p.server_key = dir + "/server.key";
  p.apns_key = dir + "/AuthKey_TEST.p8";
  p.apns_pub = dir + "/apns_pub.pem";
  p.sa_key = dir + "/sa_key.pem";
  p.sa_pub = dir + "/sa_pub.pem";
  std::string ca_key = dir + "/ca.key";
  std::string csr = dir + "/server.csr";
  std::string ext = dir + "/server.ext";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=critical,CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n";
  // The order matters: signing the server certificate needs the authority's files and the request
  // made before it, and each pkey step reads the private key written just above it. -nodes leaves
  // the keys unencrypted, so nothing stops to ask for a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       ca_key, "-out", p.ca_cert, "-days", "2", "-subj", "/CN=stand-in test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       p.server_key, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", csr, "-CA", p.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
       p.server_cert, "-days", "2", "-extfile", ext},
      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", p.apns_key},
      {"pkey", "-in", p.apns_key, "-pubout", "-out", p.apns_pub},
      {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", p.sa_key},
      {"pkey", "-in", p.sa_key, "-pubout", "-out", p.sa_pub},
  };
  for (const auto& step : steps) {
    if (auto st = Openssl(step); !st) return st.error();
  }
  return p;
}

// The same name in the same directory overwrites the earlier file, so a test that wants another
// token_uri passes its own name.
Result<std::string> WriteServiceAccount(const Pki& pki, const std::string& dir,
                                        const std::string& token_uri, const std::string& name) {
  std::string key = tests::process::ReadFile(pki.sa_key);
  // An empty read counts as a missing key, so no file with a blank private_key is written.
  if (key.empty()) return Error("service account key missing");
  std::string path = dir + "/" + name;
  std::ofstream(path) << platform::json::Writer()
                             .String("type", "service_account")
                             .String("project_id", "stand-in-project")
                             .String("private_key_id", "sa-key-1")
                             .String("private_key", key)
                             .String("client_email", "wakegate@stand-in-project.iam.example")
                             .String("token_uri", token_uri)
                             .Text();
  return {boost::system::in_place_value, path};
}

Result<std::unique_ptr<StandIn>> StandIn::Start(const Pki& pki) {
  const char* nodejs = std::getenv("TALVENOR_NODEJS");
  Process::Options options{
      .binary = nodejs != nullptr ? nodejs : "node",
      .args = {std::string(TALVENOR_SOURCE_DIR) + "/tests/e2e/stand-ins/push_stand_in.js", "--cert",
               pki.server_cert, "--key", pki.server_key, "--apns-pub", pki.apns_pub, "--sa-pub",
               pki.sa_pub}};
  auto s = std::unique_ptr<StandIn>(new StandIn());
  std::string error;
  s->process_ = Process::Start(std::move(options), &error);
  if (!s->process_) return Error(error);
  // It binds a port of its choice and then names it.
  constexpr std::string_view kListening = "stand-in listening on ";
  // Start returns only after this line has appeared, because the port in it is needed to build
  // base_.
  auto line = s->process_->WaitForStdoutLine(kListening, std::chrono::seconds(20));
  if (!line) {
    return Errorf("stand-in did not start: %s%s", s->process_->Stdout().c_str(),
                  s->process_->Stderr().c_str());
  }
  s->base_ = "https://127.0.0.1:" + line->substr(line->find(kListening) + kListening.size());
  platform::http::ClientOptions http_options;
  // The server certificate is signed by the throwaway authority, so the client has to be given
  // that authority to accept it.
  http_options.ca_file = pki.ca_cert;
  s->http_ = std::make_unique<platform::http::Client>(http_options);
  return s;
}

// path is appended to base_ as it is and must start with a slash. Any status but 200 becomes an
// error.
Result<std::string> StandIn::Control(const std::string& method, const std::string& path,
                                     const std::string& body) {
  platform::http::Request req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  // 64 << 20 is 67,108,864 bytes (64 MiB), room for a long request record returned as one body.
  req.max_body = 64 << 20;
  req.headers = {{"content-type", "application/json"}};
  Result<platform::http::Response> resp = http_->Do(req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Errorf("stand-in %s: status %d", path.c_str(), resp->status);
  return {boost::system::in_place_value, resp->body};
}

Result<boost::json::array> StandIn::Requests() {
  Result<std::string> body = Control("GET", "/_stand-in/requests");
  if (!body) return body.error();
  Result<boost::json::value> v = platform::json::Parse(*body);
  if (!v) return v.error();
  if (!v->is_array()) return Error("stand-in record is not a list");
  return v->as_array();
}

Status StandIn::Reset() {
  Result<std::string> r = Control("POST", "/_stand-in/reset");
  if (!r) return r.error();
  return platform::Ok();
}

// body travels as a JSON string, so an answer that is itself JSON arrives as text and not as a
// nested object.
Status StandIn::Script(const std::string& path_contains, int status, const std::string& body,
                       int times) {
  Result<std::string> r = Control("POST", "/_stand-in/script",
                                  platform::json::Writer()
                                      .String("path_contains", path_contains)
                                      .Int("status", status)
                                      .String("body", body)
                                      .Int("times", times)
                                      .Text());
  if (!r) return r.error();
  return platform::Ok();
}

}  // namespace talvenor::standin
