#include "app/tools/check.h"

#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "app/library_options.h"
#include "service/base/address.h"
#include "service/base/posix.h"
#include "service/mongodb/client.h"
#include "service/redisdb/client.h"
#include "service/zeebe/zeebe.h"

namespace app::tools {

namespace {

using svc::errors::Fail;
using svc::errors::Ok;
using svc::errors::Result;
using svc::errors::Status;

// Collects the problems of one check, one line each.
class Problems {
 public:
  // The newline goes between entries and not after the last one, because Check counts the lines of
  // this text as problems.
  void Add(std::string_view key, std::string_view what) {
    if (!text_.empty()) text_ += '\n';
    text_ += key;
    text_ += ": ";
    text_ += what;
  }
  Status Done() const { return text_.empty() ? Ok() : Fail(text_); }

 private:
  std::string text_;
};

// host:port with a non-empty host without blanks or slashes and a port from
// 1 to 65535: what the clients can connect to.
bool IsHostPort(std::string_view addr) {
  auto hp = svc::base::ParseHostPort(addr, {.DefaultHost = "", .MinPort = 1, .BareIPv6 = false});
  return hp && hp->Host.find_first_of(" \t\n\v\f\r/") == std::string::npos;
}

Status CheckFlowTypeName(const config::Config& c) {
  Problems p;
  if (c.FlowTypeName.empty()) p.Add("FlowTypeName", "empty: the worker would have no job type to work on");
  return p.Done();
}

Status CheckAddresses(const config::Config& c) {
  Problems p;
  if (!c.Zeebe.GatewayAddress.empty() && !IsHostPort(c.Zeebe.GatewayAddress)) {
    p.Add("Zeebe.GatewayAddress", "\"" + c.Zeebe.GatewayAddress + "\" is not host:port");
  }
  if (c.Redis.Addrs.empty()) p.Add("Redis.Addrs", "empty: no Redis server to connect to");
  for (size_t i = 0; i < c.Redis.Addrs.size(); ++i) {
    if (!IsHostPort(c.Redis.Addrs[i])) {
      p.Add("Redis.Addrs[" + std::to_string(i) + "]", "\"" + c.Redis.Addrs[i] + "\" is not host:port");
    }
  }
  bson_error_t err{};
  mongoc_uri_t* uri = mongoc_uri_new_with_error(c.Mongo.Addr.c_str(), &err);
  if (uri == nullptr) {
    p.Add("Mongo.Addr", "not a connection string: " + std::string(err.message));
  } else {
    mongoc_uri_destroy(uri);
  }
  if (!c.API.Schema.empty() && c.API.Schema != "http" && c.API.Schema != "https") {
    p.Add("API.Schema", "\"" + c.API.Schema + "\" is neither http nor https");
  }
  if (!c.API.CAFile.empty()) {
    std::string pem;
    if (int err = svc::base::ReadFile(c.API.CAFile, &pem); err != 0) {
      p.Add("API.CAFile", "\"" + c.API.CAFile + "\": " + svc::base::ErrnoText(err));
    } else if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      p.Add("API.CAFile", "\"" + c.API.CAFile + "\" holds no PEM certificate");
    }
  }
  if (!c.API.Host.empty()) {
    const std::string& host = c.API.Host;
    const bool bare = host.find_first_of("/ ?#") == std::string::npos;
    if (!bare || (host.find(':') != std::string::npos && !IsHostPort(host))) {
      p.Add("API.Host", "\"" + host + "\" is not host or host:port");
    }
  }
  return p.Done();
}

Status CheckLimits(const config::Config& c) {
  Problems p;
  auto positive = [&p](std::string_view key, int64_t value) {
    // Zero keeps the default; below zero is a mistake that start-up would
    // quietly treat as zero.
    if (value < 0) p.Add(key, std::to_string(value) + " is not greater than zero");
  };
  positive("Script.TimeLimit", c.Script.TimeLimit);
  positive("Script.MemoryLimit", c.Script.MemoryLimit);
  positive("Script.OutputLimit", c.Script.OutputLimit);
  positive("Script.ConfigLimit", c.Script.ConfigLimit);
  positive("Script.TotalMemoryLimit", c.Script.TotalMemoryLimit);
  positive("Redis.PoolSize", c.Redis.PoolSize);
  if (c.Redis.RetryTimeout < 0) p.Add("Redis.RetryTimeout", std::to_string(c.Redis.RetryTimeout) + " is negative");
  if (c.Log.Level < 0 || c.Log.Level > 6) p.Add("Log.Level", std::to_string(c.Log.Level) + " is not from 0 to 6");
  return p.Done();
}

Status CheckLogFile(const config::Config& c) {
  Problems p;
  // The file name is of no interest for other outputs, so it is not checked then.
  if (c.Log.Output != "file") return p.Done();
  if (c.Log.OutputFile.empty()) {
    p.Add("Log.OutputFile", "empty while Log.Output is \"file\"");
    return p.Done();
  }
  std::filesystem::path dir = std::filesystem::path(c.Log.OutputFile).parent_path();
  // A bare name such as "worker.log" has no parent path and means the current folder;
  // "logs/worker.log" gives "logs".
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as no directory
  // and is reported like a missing one.
  if (!std::filesystem::is_directory(dir, ec)) {
    p.Add("Log.OutputFile", "the folder \"" + dir.string() + "\" does not exist");
  } else if (access(dir.c_str(), W_OK) != 0) {
    p.Add("Log.OutputFile", "the folder \"" + dir.string() + "\" is not writable");
  }
  return p.Done();
}

// ---- Peers -------------------------------------------------------------------

Result<std::string> PingGateway(const config::Config& c, std::chrono::milliseconds deadline) {
  auto client = svc::zeebe::NewZeebe(
      {.GatewayAddress = c.Zeebe.GatewayAddress, .UsePlaintextConnection = c.Zeebe.UsePlaintextConnection});
  if (!client) return Fail(client.error());
  // The deadline travels in the request's context. Creating the client is not taken as proof of an
  // answer; the topology reply is, and its figures become the detail text.
  auto topology = (*client)->Topology(svc::Context::Background().WithTimeout(deadline));
  if (!topology) return Fail(topology.error());
  return "cluster size " + std::to_string(topology->ClusterSize) + ", " + std::to_string(topology->PartitionsCount) +
         " partitions, " + std::to_string(topology->Brokers) + " brokers, gateway version " +
         (topology->GatewayVersion.empty() ? "?" : topology->GatewayVersion);
}

Result<std::shared_ptr<svc::redisdb::Client>> ConnectRedis(const config::Config& c,
                                                           std::chrono::milliseconds deadline) {
  svc::redisdb::Options opts;
  opts.Type = c.Redis.Type;
  opts.Addrs = c.Redis.Addrs;
  opts.Password = c.Redis.Password;
  opts.PoolSize = 1;
  opts.DialTimeout = opts.ReadTimeout = opts.WriteTimeout = deadline;
  // NewRedisDB sends PING before it returns.
  return svc::redisdb::NewRedisDB(opts);
}

Result<std::string> PingRedis(const config::Config& c, std::chrono::milliseconds deadline) {
  auto client = ConnectRedis(c, deadline);
  if (!client) return Fail(client.error());
  return std::string("PONG");
}

// The ledger's own call, under its own time limit, on the node that holds
// its keys' slot in a cluster.
Result<std::string> PingLedger(const config::Config& c, std::chrono::milliseconds deadline) {
  auto options = LedgerOptions(c.Ledger, c.Worker);
  if (!options) return Fail(options.error());
  if (!*options) return Fail(std::string("Ledger.Enabled is false"));
  auto client = ConnectRedis(c, deadline);
  if (!client) return Fail(client.error());
  const ledger::Ledger ledger(*client, **options);
  if (auto st = ledger.Ping(); !st) return Fail(st.error());
  return "read " + (*options)->KeyPrefix + "probe within " + std::to_string((*options)->Timeout.count()) + " ms";
}

// The driver's own log lines would land in the middle of the report on
// standard output; its warnings and errors go to standard error instead.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // Driver levels grow less severe as their numbers rise, so this drops everything milder than a
  // warning.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  std::fprintf(stderr, "mongoc %s: %s: %s\n", mongoc_log_level_str(level), domain, message);
}

Result<std::string> PingMongo(const config::Config& c, std::chrono::milliseconds deadline) {
  // Installed before the client exists so that messages from connecting are caught too. The
  // handler is process-wide and stays in place after this function returns.
  mongoc_log_set_handler(DriverLog, nullptr);
  svc::mongodb::Options opts;
  opts.Addr = c.Mongo.Addr;
  opts.ServerSelectionTimeout = deadline;
  // NewMongoDB runs the ping command before it returns.
  auto client = svc::mongodb::NewMongoDB(opts);
  if (!client) return Fail(client.error());
  return std::string("ping ok");
}

}  // namespace

const std::vector<ConfigCheck>& ConfigChecks() {
  // The sections with validation of their own run it exactly as start-up does.
  static const std::vector<ConfigCheck> checks = {
      CheckFlowTypeName,
      CheckAddresses,
      CheckLimits,
      CheckLogFile,
      [](const config::Config& c) -> svc::errors::Status {
        if (auto o = WorkerOptions(c.Worker); !o) return svc::errors::Fail(o.error());
        return svc::errors::Ok();
      },
      [](const config::Config& c) -> svc::errors::Status {
        if (auto o = ManagementOptions(c.Management); !o) return svc::errors::Fail(o.error());
        return svc::errors::Ok();
      },
      [](const config::Config& c) -> svc::errors::Status {
        if (auto o = LedgerOptions(c.Ledger, c.Worker); !o) return svc::errors::Fail(o.error());
        return svc::errors::Ok();
      },
  };
  return checks;
}

int Check(const CheckOptions& options, std::ostream& out) {
  auto cfg = config::Load({options.ConfigFile});
  if (!cfg) {
    out << "problem: " << options.ConfigFile << ": " << svc::config::FatalPrefix(cfg.error()) << cfg.error().Text()
        << "\n";
    return 1;
  }
  auto printed = config::PrintText(*cfg);
  out << (printed ? *printed : "[CONFIG] JSON marshal error: " + printed.error().Text()) << "\n";

  int problems = 0;
  for (const ConfigCheck& check : ConfigChecks()) {
    auto st = check(*cfg);
    if (st) continue;
    std::string_view text = st.error().Text();
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      out << "problem: " << text.substr(0, nl) << "\n";
      ++problems;
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
  }

  if (options.Connect) {
    struct Peer {
      const char* name;
      std::string addr;
      Result<std::string> (*ping)(const config::Config&, std::chrono::milliseconds);
    };
    const std::string redisAddrs = [&] {
      std::string s;
      for (const auto& a : cfg->Redis.Addrs) s += (s.empty() ? "" : ",") + a;
      return s;
    }();
    std::vector<Peer> peers = {
        {"gateway", cfg->Zeebe.GatewayAddress, PingGateway},
        {"redis", redisAddrs, PingRedis},
        {"mongodb", svc::config::MaskAddrPassword(cfg->Mongo.Addr), PingMongo},
    };
    if (cfg->Ledger.Enabled) peers.push_back({"ledger", redisAddrs, PingLedger});
    for (const Peer& peer : peers) {
      auto detail = peer.ping(*cfg, options.Deadline);
      out << "peer " << peer.name << " " << (peer.addr.empty() ? "(default address)" : peer.addr) << ": ";
      if (detail) {
        out << "ok (" << *detail << ")\n";
      } else {
        out << "unreachable: " << detail.error().Text() << "\n";
        ++problems;
      }
    }
  }

  if (problems == 0) out << "configuration OK\n";
  return problems == 0 ? 0 : 1;
}

}  // namespace app::tools
