// The command line's browser command group. Each source file registers its definitions beside
// their implementations; module.cpp places them in the module's order.
#pragma once

#include "loom/loom.hpp"

namespace fleet {
namespace py = pybind11;
using namespace pybind11::literals;

// Whether `browser_id` can serve as one path component: its text is not empty, "." or "..",
// holds no path separator ("/", "\\") or control character (NUL among them), and fits one file
// name (255 bytes in UTF-8).
bool is_plain_browser_id(py::handle browser_id);

// `text` on one line: line breaks and runs of blanks become one blank.
py::str one_line(py::handle text);

// Whether `type` (a record's type, or the --type option) is BrowserType.<member>.
bool is_browser_type(const loom::Scope& g, py::handle type, const char* member);

// Raises RegistryInvalidParamError(message), from `cause` where one is given: the registry's
// error for option text or input it refuses.
[[noreturn]] void invalid_param(const loom::Scope& g, py::handle message,
                                py::handle cause = py::handle());

// Refuses (RegistryInvalidParamError) a --static-proxy id that no 64-bit id can hold, before
// anything reaches the server or the registry; none passes.
void require_static_proxy_id_in_range(const loom::Scope& g, py::handle static_proxy_id);

// get_settings() when an API key is in effect (the stored one, else the environment's); none
// without a key. Nothing is saved: the kernel's manager takes the environment's key itself where
// the settings hold none.
py::object settings_if_api_key(const loom::Scope& g);

// KernelBrowserManager(config=settings.kernel_config()). Settings the kernel cannot use (a server
// URL that is no URL, a wait that is no number) are the user's to fix: they end a command on one
// line, as RegistryKernelBridgeError, not as a failure with a traceback.
py::object kernel_browser_manager(const loom::Scope& g, py::handle settings);

// The kernel's reading of `settings` (server address, waits) where our host offers it; none
// where it does not, or where the kernel cannot use them.
py::object kernel_settings_of(const loom::Scope& g, py::handle settings);
// A server that cannot be used, one code (SERVER_UNREACHABLE) and one line per cause for every
// command: raises when `settings` name no server (where the kernel's reading says).
void require_server_configured(const loom::Scope& g, py::handle settings);

// asyncio.run(listing) for a coroutine listing server browsers: its answer, without the cost of
// showing that answer in the finished task's repr.
py::object run_listing(const loom::Scope& g, const py::object& listing);

// Raises RegistryDuplicateBrowserNameError when another browser listed beside it under the
// current key (any but `own_id`; none for a new browser) is named `name` already, or, where the
// registry tells, a create still waiting for the server claims it: before the server is asked.
void require_name_free(const loom::Scope& g, py::handle registry, py::handle name,
                       py::handle own_id);

// Raises the server's refusal `error` (a kernel error, or None when the server gave none) as
// the command's TideLoomCLIError, keeping its message, code and name.
[[noreturn]] void raise_server_refusal(const loom::Scope& g, py::handle error);
// Whether a server's error says it was not reached or did not answer (the kernel's
// SERVER_UNREACHABLE, where the kernel has that code): no refusal, it decided nothing.
bool says_server_unreachable(const loom::Scope& g, py::handle error);
// For an unreachable server's `error`, what our kernel says of it in its details (`detail`),
// `otherwise` where it says nothing; false for any other error.
bool unreachable_detail(const loom::Scope& g, py::handle error, const char* detail, bool otherwise);
// Whether a change asked of the server failed for want of an answer (a timeout, a connection
// dropped): the server may have made it all the same. A refusal is an answer: it made nothing;
// so is a request that never left (no server configured, no connection), where our kernel says.
bool went_unanswered(const loom::Scope& g, py::handle error);
// Whether a server's refusal says the browser itself is gone (a delete found nothing to do).
bool says_browser_not_found(const loom::Scope& g, py::handle error, py::handle browser_id);
// `failed`, the local write after a change the server has made (`server_did`: "renamed the
// browser"), raised again; a storage failure (a full disk) as the same error that also says
// the server has the change and the next list brings the record in line.
[[noreturn]] void raise_behind_server(const loom::Scope& g, const loom::Outcome& failed,
                                      const char* server_did);

// Removes what browser `record_id` of `type` keeps on disk, for a browser about to lose its
// record: its legacy record, its profile (a stealth browser's where the host offers its place)
// and its rows in the daemon's session registry. Called before the record goes, so a command
// killed meanwhile leaves the record for the next one to finish with. Files are named by the id
// the registry holds, never by an argument as typed; an id that is not a plain name names no
// file of ours. Each step that fails is reported on one line, never raised.
void remove_browser_files(const loom::Scope& g, py::handle record_id, py::handle type);
// Removes the lock files named after browser `record_id` of `type`, gone from the registry,
// once the command has let go of its operations lock: each only while no one holds it, through
// our host's extra (without it they are left). A failure is reported on one line, never raised.
void remove_lock_files(const loom::Scope& g, py::handle record_id, py::handle type);

}  // namespace fleet
