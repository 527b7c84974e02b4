#include "tests/e2e/stand-ins/stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/json/json.h"

extern char** environ;

namespace talvenor::standin {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Status;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tlvXXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

namespace {

std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(kv);
    if (!replaced) out.push_back(kv);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errorf("spawn %s: %s", argv[0].c_str(), strerror(rc));
  return pid;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                const std::string& log_path) {
  Result<pid_t> pid = Spawn(argv, env, log_path);
  if (!pid) return pid.error();
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = *pid;
  p->log_path_ = log_path;
  return p;
}

Process::~Process() {
  if (!Stop()) {
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(5));
  }
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::optional<int> Process::Stop(std::chrono::milliseconds wait) {
  if (!status_) kill(pid_, SIGTERM);
  return WaitExit(wait);
}

std::string Process::Log() const { return ReadText(log_path_); }

int RunCommand(const std::vector<std::string>& argv, const std::string& log_path) {
  Result<pid_t> pid = Spawn(argv, {}, log_path);
  if (!pid) return -1;
  int st = 0;
  while (waitpid(*pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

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
  std::string log = dir + "/openssl.log";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-keyout",
       ca_key,
       "-out",
       p.ca_cert,
       "-days",
       "2",
       "-subj",
       "/CN=stand-in test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", p.server_key, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", p.ca_cert, "-CAkey", ca_key, "-CAcreateserial",
       "-out", p.server_cert, "-days", "2", "-extfile", ext},
      {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
       p.apns_key},
      {"openssl", "pkey", "-in", p.apns_key, "-pubout", "-out", p.apns_pub},
      {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
       p.sa_key},
      {"openssl", "pkey", "-in", p.sa_key, "-pubout", "-out", p.sa_pub},
  };
  for (const auto& step : steps) {
    if (RunCommand(step, log) != 0) {
      return Errorf("openssl %s failed: %s", step[1].c_str(), ReadText(log).c_str());
    }
  }
  return p;
}

Result<std::string> WriteServiceAccount(const Pki& pki, const std::string& dir,
                                        const std::string& token_uri, const std::string& name) {
  std::string key = ReadText(pki.sa_key);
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

Result<std::unique_ptr<StandIn>> StandIn::Start(const Pki& pki, const std::string& dir) {
  const char* nodejs = std::getenv("TALVENOR_NODEJS");
  std::string port_file = dir + "/stand-in.port";
  std::vector<std::string> argv = {
      nodejs != nullptr ? nodejs : "node",
      std::string(TALVENOR_SOURCE_DIR) + "/tests/e2e/stand-ins/push_stand_in.js",
      "--cert",
      pki.server_cert,
      "--key",
      pki.server_key,
      "--port-file",
      port_file,
      "--apns-pub",
      pki.apns_pub,
      "--sa-pub",
      pki.sa_pub};
  auto s = std::unique_ptr<StandIn>(new StandIn());
  Result<std::unique_ptr<Process>> proc = Process::Start(argv, {}, dir + "/stand-in.log");
  if (!proc) return proc.error();
  s->process_ = std::move(*proc);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string port;
  while (port.empty()) {
    port = ReadText(port_file);
    if (!port.empty()) break;
    if (s->process_->WaitExit(std::chrono::milliseconds(0)) ||
        std::chrono::steady_clock::now() > deadline) {
      return Errorf("stand-in did not start: %s", s->process_->Log().c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s->base_ = "https://127.0.0.1:" + port;
  platform::http::ClientOptions options;
  options.ca_file = pki.ca_cert;
  s->http_ = std::make_unique<platform::http::Client>(options);
  return s;
}

Result<std::string> StandIn::Control(const std::string& method, const std::string& path,
                                     const std::string& body) {
  platform::http::Request req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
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
