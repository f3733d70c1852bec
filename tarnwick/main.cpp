// tarnwick: forwards the platform's real-time device data to outside MQTT
// brokers, one client per gateway record.
#include <sys/resource.h>

#include "service/app/app.h"
#include "service/config/config.h"
#include "service/http/http.h"
#include "service/logger/logger.h"
#include "tarnwick/components.h"
#include "tarnwick/docs/viewer.h"
#include "tarnwick/http/controller/controller.h"
#include "tarnwick/version.h"

namespace {
// One outside client per gateway record and many HTTP clients need more
// descriptors than the usual soft limit of 1024.
void RaiseDescriptorLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}
}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  // Every thread started from here on inherits the blocked stop signals,
  // so the frame can wait for them in one place.
  svc::app::BlockStopSignals();
  svc::config::Load(argc, argv);

  svc::logger::Plain(tarnwick::VERSION);
  svc::logger::Fields fields{{"serviceName", tarnwick::kServiceName}};
  svc::logger::Infof(&fields, "启动tarnwick");

  auto app = svc::app::NewApp(tarnwick::ComponentsOfThisProgram());
  auto& group = app->GetServer().NewGroup("/gateway/mqttclient");
  group.GET("/swagger/*", tarnwick::docs::WrapHandler());
  group.Use(svc::http::Gzip(5));
  auto controller = tarnwick::controller::NewMqttClient();
  controller->RegisterRoute(group);
  app->Run({controller.get()});
}
