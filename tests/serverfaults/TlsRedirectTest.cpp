// Redirects of a search server on https, through the whole stack (the
// shipped library, the real host libraries, libcurl with OpenSSL): a
// redirect to another https URL is followed; a redirect to plain http is
// not (no connection is made), since a request made over https stays on
// https.
//
// The server is cpp-httplib's TLS server on 127.0.0.1 with a self-signed
// certificate made here, which the HTTP manager trusts through its setting
// [Http] CaFile.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CompletionCollector.h"
#include "FaultServer.h"
#include "FaultTestSupport.h"
#include "ZqThread.h"

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a compiled library built without ThreadSanitizer,
// which therefore misreads the hand-overs between its own worker threads.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

namespace {

using namespace serverfaults;

constexpr int kTransferTimeoutMs = 5000;
constexpr int kConnectTimeoutMs = 2000;

// A self-signed certificate for 127.0.0.1 and its key, made once.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string certPath;
};

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

Identity MakeIdentity() {
  Identity id;
  id.certPath = ScratchDirectory() + "/tls-cert.pem";
  id.key = EVP_EC_gen("P-256");
  id.cert = X509_new();
  if (id.key == nullptr || id.cert == nullptr) return id;
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 24 * 3600);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(id.cert, name);
  if (!AddExtension(id.cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(id.cert, NID_subject_alt_name, "IP:127.0.0.1") ||
      X509_sign(id.cert, id.key, EVP_sha256()) == 0) {
    X509_free(id.cert);
    id.cert = nullptr;
    return id;
  }
  if (FILE* file = std::fopen(id.certPath.c_str(), "w")) {
    PEM_write_X509(file, id.cert);
    std::fclose(file);
  }
  return id;
}

// The https search server. Routes: /r.s answers a group as the current
// mode says; /hop answers it whole.
class TlsServer {
 public:
  enum class Mode { kRedirectToHttps, kGroup2ToHttp };

  explicit TlsServer(const Identity& id) : server_(id.cert, id.key) {
    server_.Get("/r.s", [this](const httplib::Request& req, httplib::Response& res) {
      const int group = GroupOf(req.target);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(req.target);
      }
      const std::string ids = req.get_param_value("ids");
      if (mode_ == Mode::kRedirectToHttps) {
        Redirect(res, Url("/hop?ids=" + ids));
      } else if (group == 2) {
        Redirect(res, httpTarget_ + ids);
      } else {
        res.set_content(ReplyOf(group).Body(), "application/octet-stream");
      }
    });
    server_.Get("/hop", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(req.target);
      }
      res.set_content(ReplyOf(GroupOf("ids=" + req.get_param_value("ids"))).Body(),
                      "application/octet-stream");
    });
    // One request per connection: stopping never waits for an idle one.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool valid() const { return port_ > 0 && server_.is_valid(); }
  std::string Url(const std::string& pathAndQuery) const {
    return "https://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  // Set before the query; read by the server's threads after.
  void Configure(Mode mode, const std::string& httpTarget) {
    mode_ = mode;
    httpTarget_ = httpTarget;
  }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }
  void ForgetTargets() {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.clear();
  }

 private:
  static void Redirect(httplib::Response& res, const std::string& location) {
    res.status = 302;
    res.set_header("Location", location);
  }

  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
  Mode mode_ = Mode::kRedirectToHttps;
  std::string httpTarget_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

// The identity, the https server and a plain http server that would answer
// any group whole, for the whole process.
struct Servers {
  Identity id = MakeIdentity();
  TlsServer tls{id};
  FaultServer http;
  ~Servers() {
    X509_free(id.cert);
    EVP_PKEY_free(id.key);
  }
};

Servers& TheServers() {
  static Servers servers;
  return servers;
}

class TlsRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Servers& servers = TheServers();
    ASSERT_NE(nullptr, servers.id.cert);
    ASSERT_TRUE(servers.tls.valid());
    ASSERT_NE(0, servers.http.port());
    servers.tls.ForgetTargets();
    servers.http.SetScript([](Connection& c) {
      const std::string body = ReplyOf(GroupOf(c.target())).Body();
      c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    AfxGetConfigManager()->SetConfigString("Http", "CaFile", servers.id.certPath);
    PrepareHostOnce(servers.tls.Url(kPath), kTransferTimeoutMs, kConnectTimeoutMs);
    ASSERT_EQ(1, AfxGetFileCache()->ClearNameSpace(kNameSpace));
    logOffset_ = SizeOf(LogPath());
    ASSERT_EQ(1, AfxGetMessageManager()->AttachObserver(ZQ_SONG_CACHE_TOPIC, &observer_));
  }
  void TearDown() override {
    AfxGetMessageManager()->DetachObserver(ZQ_SONG_CACHE_TOPIC, &observer_);
    TheServers().http.EndRow();
  }

  // Runs the query of 22 rids; returns the rids of its one message.
  std::vector<std::string> Query() {
    const long cookie = AfxGetSongCache()->ASYN_QuerySong(AllRids(), false);
    EXPECT_TRUE(observer_.WaitFor(cookie, kWaitMs));
    EXPECT_TRUE(ZqThread::WaitForIdle(kWaitMs));
    EXPECT_EQ(1, observer_.Total());
    const auto messages = observer_.MessagesOf(cookie);
    EXPECT_EQ(1u, messages.size());
    return messages.empty() ? std::vector<std::string>() : messages[0];
  }
  std::vector<std::string> ServerStepLines() {
    return ServerStepMessages(ReadFrom(LogPath(), logOffset_));
  }

  testsupport::CompletionCollector observer_;  // files the rids of each message
  std::uintmax_t logOffset_ = 0;
};

TEST_F(TlsRedirectTest, RedirectToHttpsIsFollowed) {
  TheServers().tls.Configure(TlsServer::Mode::kRedirectToHttps, std::string());
  EXPECT_EQ(AllRids(), Query());
  EXPECT_EQ(std::vector<std::string>(), ServerStepLines());
  EXPECT_EQ(6u, TheServers().tls.Targets().size());  // three groups, each redirected once
}

TEST_F(TlsRedirectTest, RedirectToPlainHttpIsRefused) {
  Servers& servers = TheServers();
  servers.tls.Configure(TlsServer::Mode::kGroup2ToHttp,
                        "http://127.0.0.1:" + std::to_string(servers.http.port()) + kPath);
  // Group 1 comes over https; opening group 2 fails, so group 3 is not asked.
  EXPECT_EQ(GroupRids(1), Query());
  EXPECT_EQ(std::vector<std::string>{"OpenFile Failed " + servers.tls.Url(kPath) +
                                     Join(GroupRids(2))},
            ServerStepLines());
  EXPECT_EQ(2u, servers.tls.Targets().size());
  EXPECT_EQ(0, servers.http.Connections());
}

}  // namespace
