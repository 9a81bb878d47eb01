// What the create body shares with its source-profile import stage.
#pragma once

#include "fleet.hpp"

namespace fleet {

// The new browser as the create body left it: the import stage reads and undoes these.
struct CreatedBrowser {
    py::object type;               // the BrowserType member
    py::object registry;           // the open registry
    py::object browser;            // the new record
    py::object remote_browser_id;  // the server's id as text, or none
};

// The import's counts and warnings, all none when no import ran.
struct ImportedData {
    py::object cookies = py::none();
    py::object ls_domains = py::none();
    py::object warnings = py::none();
};

// Deletes the browser on the server through the kernel's manager; raises what the way there
// raises, and RegistryKernelBridgeError with the server's message when the server refuses.
void delete_server_browser(const loom::Scope& g, const py::object& remote_browser_id);

// Inner `_rollback_created_browser_after_import_failure()` of the create body (g is the body's
// scope): the record, the managed profile directory and the server browser removed, each step
// logged and passed over when it fails.
py::object import_rollback(const loom::Scope& g, const CreatedBrowser& created);

// Seeds the new browser from `source_profile`; on any failure calls `rollback` and raises.
ImportedData import_source_profile(const loom::Scope& g, const CreatedBrowser& created,
                                   const py::object& source_profile, const py::object& rollback);

// Undoes every browser whose creation died before its source-profile import finished (the
// registry hands each to one caller): record, profile directory and server browser.
void undo_interrupted_creates(const loom::Scope& g, const py::object& registry);

}  // namespace fleet
