"""Every name module code reaches for optionally, with where our host has it and what the module
does without it: the one list of host extras (tests/test_host_names.py holds the code to it).

Each row is (name, where, fallback). `where` is what holds the name on our host: a module (the
name is one of its module-level names, reached with `g.host_extra(module, name)`), a class (an
attribute or a field of its instances, read with `g.attr_or`), or a function (a keyword it takes,
checked with `g.takes_keyword`); None for an attribute read on objects of no one host type (any
module, whatever an installer returns), which is read with its fallback all the same.

A name module code reaches that has no row here, or a row whose name our host lacks, fails the
test: a misspelt optional name would otherwise take its fallback without a word.
"""

from __future__ import annotations

from typing import NamedTuple


class HostExtra(NamedTuple):
    name: str
    where: str | None
    fallback: str


_PROCESS_UTIL = "tide_loom_kernel.infrastructure.runtime.process_util"
_RUNTIME_RECORD = "tide_loom_kernel.domain.models.RuntimeRecord"
_REQUEST_ENV = "tide_loom_cli.command_daemon.request_env"
_LIVENESS = "tide_loom_cli.browser_liveness"
_REGISTRY = "tide_loom_cli.registry.store.Registry"
_REGISTRY_BROWSER = "tide_loom_cli.registry.records.RegistryBrowser"
_SERVER_BROWSER = "tide_loom_kernel.domain.browser_models.ServerBrowserItem"
_SERVER_LISTING = "tide_loom_kernel.domain.browser_models.BrowserListData"
_SERVER_ERROR = "tide_loom_kernel.domain.result.ErrorInfo"
_DOWNLOAD = "tide_loom_cli.command_daemon.downloads.DownloadTaskRecord"

HOST_EXTRAS = [
    # ignite: proof that a recorded pid is still the process a start launched.
    HostExtra("process_start_time", _PROCESS_UTIL,
              "no start time recorded or compared: proof by the process's arguments"),
    HostExtra("process_age", _PROCESS_UTIL,
              "the age read from /proc, else from the record's launch_generation"),
    HostExtra("pidfd_open", "os", "a proven pid is signalled by its number, right after its proof"),
    HostExtra("browser_started", _RUNTIME_RECORD,
              "no start time kept: proof by the process's arguments"),
    HostExtra("gateway_started", _RUNTIME_RECORD,
              "no start time kept: proof by the process's arguments"),
    HostExtra("boot_id", _RUNTIME_RECORD,
              "no boot kept: a record of an earlier boot is proven by start times and arguments"),
    HostExtra("browser_id", _RUNTIME_RECORD, "None: the browser id is no mark of the process"),
    HostExtra("gateway_ipc_endpoint", _RUNTIME_RECORD,
              "None: the endpoint is no mark of the process"),
    HostExtra("browser_ipc_endpoint", _RUNTIME_RECORD,
              "None: the endpoint is no mark of the process"),
    HostExtra("launch_generation", _RUNTIME_RECORD,
              "None: a start's age is its kernel's or gateway's alone"),
    HostExtra("gateway_pid", _RUNTIME_RECORD,
              "None: a STARTING record naming no kernel names nothing under way"),
    HostExtra("vouches_for_kernel_identity",
              "tide_loom_kernel.infrastructure.browser.launcher.KernelLauncher",
              "False: a live browser pid counts as gone only by a start time, an earlier boot or "
              "the start's own handle; another user's process or a command line without the "
              "profile folder only withholds a signal"),
    HostExtra("kernel_pid", "tide_loom_kernel.infrastructure.browser.cdp_healthcheck"
              ".verify_cdp_health", "the CDP check as documented, without the kernel's pid"),
    HostExtra("peer_devtools_port", "tide_loom_kernel.infrastructure.ipc.browser_ipc_client"
              ".BrowserIpcClient", "a free port picked for the kernel beforehand"),
    HostExtra("peer_pid", "tide_loom_kernel.infrastructure.ipc.browser_ipc_client"
              ".BrowserIpcClient", "the first hello on the endpoint is taken as the kernel's"),
    HostExtra("claim_start", "tide_loom_kernel.infrastructure.runtime.runtime_record_store"
              ".RuntimeRecordStore", "the browser lock alone: one start at a time within one "
              "host process only"),
    HostExtra("healthy", "tide_loom_kernel.infrastructure.browser.cdp_healthcheck"
              ".CdpHealthResult", "None in the step's timing record"),
    HostExtra("close", None, "a download made before a failed one is left to the collector"),
    HostExtra("task_id", _DOWNLOAD, "None in the failure's log record"),
    HostExtra("status", _DOWNLOAD, "None: not installed"),
    HostExtra("install_status", _DOWNLOAD, "None: not installed"),
    HostExtra("error", _DOWNLOAD, "None in the failure's log record (and as a server result's "
              "error: no error)"),
    HostExtra("install_error", _DOWNLOAD, "None in the failure's log record"),
    # portal and courier: the daemon's own view while forwarded commands run.
    HostExtra("REQUEST_ENV_LOCK", _REQUEST_ENV,
              "a lock of the modules' own, shared through sys"),
    HostExtra("reading_daemon_environ", _REQUEST_ENV,
              "the proxy push reads under the request-environment lock, in a worker thread"),
    HostExtra("preload_for_opens", "tide_loom_cli.command_daemon.open_preload",
              "the open path's imports are made on first use"),
    HostExtra("RegistryBrowserNotFoundError", "tide_loom_cli.registry",
              "an unknown browser is not told apart from other failures"),
    HostExtra("BrowserManager", "tide_loom_kernel",
              "the proxy push is left to the command side"),
    HostExtra("ProxyType", "tide_loom_cli.enums", "the proxy push is left to the command side"),
    HostExtra("ok", "tide_loom_cli.session.client.SessionReply",
              "None in the open's timing record"),
    HostExtra("__file__", None, "a module without a file is found through its __path__"),
    HostExtra("__path__", None, "a module is found through its file alone"),
    # fleet: registry marks for creates and imports a killed command left half done.
    HostExtra("finish_import", _REGISTRY, "a create with an import is the plain create"),
    HostExtra("claim_interrupted_imports", _REGISTRY,
              "a create with an import is the plain create"),
    HostExtra("claim_interrupted_import", _REGISTRY,
              "a create with an import is the plain create"),
    HostExtra("release_claim", _REGISTRY,
              "the record is deleted after a failed undo; no intent is recorded"),
    HostExtra("begin_create", _REGISTRY, "the server is asked first, no intent recorded"),
    HostExtra("abandon_create", _REGISTRY, "the server is asked first, no intent recorded"),
    HostExtra("claim_interrupted_creates", _REGISTRY,
              "the server is asked first, no intent recorded"),
    HostExtra("refuse_taken_name", _REGISTRY,
              "the registry's own refusal when the record is written, after the server's rename"),
    HostExtra("create_window", _REGISTRY, "the server is asked first, no intent recorded"),
    HostExtra("note_create_found", _REGISTRY,
              "an undo retried after the server's time keeps the browser it could not delete"),
    HostExtra("batch", _REGISTRY, "the sync writes each record on its own"),
    HostExtra("_server_listing_failure", None,
              "fleet's own mark on the registry: without it the server is listed twice"),
    HostExtra("_server_ids_by_name", None,
              "fleet's own mark on the registry: without it the server's browsers of a create's "
              "name count as unknown, and an interrupted create's undo deletes none"),
    # fleet: host calls beyond the documented ones.
    HostExtra("require_ops_locks", _LIVENESS, "no early check of the operations lock"),
    HostExtra("acquire_ops_lock", _LIVENESS, "no lock taken"),
    HostExtra("acquire_ops_lock_now", _LIVENESS, "acquire_ops_lock, waiting"),
    HostExtra("acquire_ops_lock_past_brief_holds", _LIVENESS,
              "acquire_ops_lock_now: a delete is refused while a sweep holds the browser"),
    HostExtra("doing", f"{_LIVENESS}.acquire_ops_lock_now", "acquire without the keyword"),
    HostExtra("profiles_dir", "tide_loom_cli.conf.paths",
              "a create's import refuses a profiles/ link itself, after the create"),
    HostExtra("unfollowed_holder_line", "tide_loom_cli.profile.removal",
              "a create's import refuses a profiles/ link itself, after the create"),
    HostExtra("remove_browser_profile", "tide_loom_cli.profile.removal",
              "the Chrome profile directory alone is removed"),
    HostExtra("forget_browser_opens", "tide_loom_cli.command_daemon.session.registry",
              "the daemon's session rows are kept"),
    HostExtra("remove_browser_lock_files", f"{_LIVENESS}.lock_files",
              "a deleted browser's lock files are left"),
    HostExtra("create_unfinished", _REGISTRY,
              "a sync may drop a browser whose create has not finished"),
    HostExtra("browser_profile_path", "tide_loom_cli.profile.sources",
              "a Chrome browser's managed directory alone"),
    HostExtra("remove_stale_staging_beside", "tide_loom_cli.profile.staging",
              "a dead import's staging copy is left"),
    HostExtra("remove_all_stale_staging", "tide_loom_cli.profile.staging",
              "dead imports' staging copies are left"),
    HostExtra("environ", "tide_loom_cli.conf.env", "os.environ"),
    HostExtra("get_browser", "tide_loom_kernel.application.browser_manager.BrowserManager",
              "a record the server's listing lacks is dropped after a listing of one page, "
              "kept after one of several pages"),
    # fleet: fields of records and server answers, read where another host's may lack them.
    HostExtra("type", _REGISTRY_BROWSER, "None: no proxy push"),
    HostExtra("id", _REGISTRY_BROWSER, "an empty id in the warning"),
    HostExtra("proxy_type", _REGISTRY_BROWSER, "None: no proxy"),
    HostExtra("custom_proxy", _REGISTRY_BROWSER, "None: no proxy"),
    HostExtra("dynamic_proxy", _REGISTRY_BROWSER, "None: no proxy"),
    HostExtra("static_proxy_id", _REGISTRY_BROWSER, "None: no proxy"),
    HostExtra("profile", _REGISTRY_BROWSER, "None: no profile named"),
    HostExtra("source_profile", _REGISTRY_BROWSER, "None: no source profile"),
    HostExtra("name", _SERVER_BROWSER, "None: the name given is kept"),
    HostExtra("description", _SERVER_BROWSER, "None: the description given is kept"),
    HostExtra("mode", _SERVER_BROWSER, "None: the mode is unchanged"),
    HostExtra("proxy", _SERVER_BROWSER, "None: no proxy"),
    HostExtra("proxy_region", _SERVER_BROWSER, "None: no region"),
    HostExtra("value", None, "the mode itself, where it is text and no enum member"),
    HostExtra("total_count", _SERVER_LISTING, "None: the last page ends the listing"),
    HostExtra("total_pages", _SERVER_LISTING, "None: the last page ends the listing"),
    HostExtra("message", _SERVER_ERROR, "None: the error's code and name alone"),
    HostExtra("error_code", _SERVER_ERROR, "None: not a browser the server lacks"),
    HostExtra("SERVER_BROWSER_NOT_FOUND", "tide_loom_kernel.domain.error_codes.ErrorCode",
              "None: the refusal's message alone tells"),
    HostExtra("warning", "tide_loom_cli.models.results.BrowserUpdateResult", "None: no warning"),
    HostExtra("SERVER_UNREACHABLE", "tide_loom_kernel.domain.error_codes.ErrorCode",
              "None: a failed stealth create counts as refused, nothing to undo on the server; "
              "a missing or silent server is said with the command line's own error code"),
    HostExtra("details", _SERVER_ERROR,
              "None: a create the server did not answer may have reached it"),
    HostExtra("KernelSettings", "tide_loom_kernel.config",
              "a stealth create's server time counted from the documented 30 s wait; no early "
              "check for a missing server address; waits named without their length"),
    HostExtra("server_url", "tide_loom_kernel.config.KernelSettings",
              "None: a missing server address is found by the server call"),
]  # fmt: skip
