#include "service/zeebe/zeebe.h"

namespace svc::zeebe {

errors::Result<std::shared_ptr<ZeebeClient>> NewZeebe(const Options& options) {
  auto client = [&]() -> errors::Result<std::shared_ptr<ZeebeClient>> {
    auto settings = ResolveSettings(options);
    if (!settings) return errors::Fail(settings.error());
    return NewZeebeClient(*settings);
  }();
  if (!client) {
    return errors::Fail(
        errors::WithStack(errors::Error::Wrap("创建流程引擎客户端错误: " + client.error().Verbose(), client.error())));
  }
  return client;
}

}  // namespace svc::zeebe
