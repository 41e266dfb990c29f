#include "service/zeebe/zeebe.h"

#include "service/logger/logger.h"

namespace svc::zeebe {

errors::Result<std::pair<std::shared_ptr<ZeebeClient>, Cleanup>> NewZeebe(const config::Zeebe& cfg) {
  auto settings = ResolveSettings(cfg);
  errors::Result<std::shared_ptr<ZeebeClient>> client =
      settings ? ZeebeClient::Create(*settings) : errors::Result<std::shared_ptr<ZeebeClient>>(std::unexpected(settings.error()));
  if (!client) {
    return errors::Fail(errors::WithStack(errors::Error::Wrap("创建流程引擎客户端错误: " + client.error().Verbose(), client.error())));
  }
  std::shared_ptr<ZeebeClient> c = *client;
  Cleanup cleanup = [c] {
    if (auto closed = c->Close(); !closed) logger::Errorf("zb close error: {}", closed.error().Text());
  };
  return std::make_pair(c, cleanup);
}

}  // namespace svc::zeebe
