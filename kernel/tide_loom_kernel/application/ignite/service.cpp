// The start service's constructor.
#include "ignite.hpp"

namespace ignite {
namespace {

void init(loom::Scope g, py::object self, py::object paths, py::object dir_manager,
          py::object runtime_store, py::object lock_manager, py::object binary_resolver,
          py::object ipc_pool, py::object kernel_api, py::object runtimes, py::object config,
          py::object machine_code_service, py::object on_ipc_connection_lost) {
    // The service keeps the caller's objects themselves: `runtimes` and `config` are shared.
    self.attr("_paths") = paths;
    self.attr("_dir_manager") = dir_manager;
    self.attr("_runtime_store") = runtime_store;
    self.attr("_lock_manager") = lock_manager;
    self.attr("_binary_resolver") = binary_resolver;
    self.attr("_ipc_pool") = ipc_pool;
    self.attr("_kernel_api") = kernel_api;
    self.attr("_runtimes") = runtimes;
    self.attr("_config") = config;
    self.attr("_machine_code_service") = machine_code_service;
    self.attr("_on_ipc_connection_lost") = on_ipc_connection_lost;
    self.attr("_kernel_launcher") = g["KernelLauncher"](paths);
    self.attr("_gateway_launcher") = g["GatewayLauncher"]();
    // Proxy sessions of starts in flight, per runtime id: starts of different browsers may
    // overlap on one service, and a failed start closes only its own session.
    self.attr("_pending_close_sessions") = py::dict();
}
LOOM_METHOD(kService, "__init__", init,
            .params = {loom::arg("self"), loom::arg("paths").ann("RuntimePaths"),
                       loom::arg("dir_manager").ann("DirManager"),
                       loom::arg("runtime_store").ann("RuntimeRecordStore"),
                       loom::arg("lock_manager").ann("BrowserLockManager"),
                       loom::arg("binary_resolver").ann("BinaryResolver"),
                       loom::arg("ipc_pool").ann("IpcConnectionPool"),
                       loom::arg("kernel_api").ann("KernelApiClient"),
                       loom::arg("runtimes").ann("dict[str, Any]"),
                       loom::arg("config").ann("dict[str, Any]"),
                       loom::arg("machine_code_service", py::none()).ann("Any"),
                       loom::arg("on_ipc_connection_lost", py::none()).ann("Any")},
            .returns = "None");

}  // namespace
}  // namespace ignite
