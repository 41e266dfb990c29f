#include "service/config/sections.h"

#include <fmt/format.h>

#include <charconv>

namespace svc::config {

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

std::string MySQL::DSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?{}", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return fmt::format("host={} port={} user={} dbname={} password={} sslmode={}", Host, Port, User, DBName, Password,
                     SSLMode);
}

errors::Status ValidateManagement(const Management& m) {
  if (m.PingInterval < 0) {
    return errors::Fail(fmt::format("Management.PingInterval must not be negative (got {})", m.PingInterval));
  }
  if (m.Addr.empty()) return errors::Ok();
  const auto bad = [&] { return errors::Fail("management address \"" + m.Addr + "\" is not host:port"); };
  const size_t colon = m.Addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  std::string_view host(m.Addr.data(), colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad();
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // an IPv6 address needs its brackets
  }
  int port = -1;
  const char* first = m.Addr.data() + colon + 1;
  const char* last = m.Addr.data() + m.Addr.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (first == last || ec != std::errc() || end != last || port < 0 || port > 65535) return bad();
  return errors::Ok();
}

}  // namespace svc::config
