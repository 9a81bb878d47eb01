// A server's refusal of a browser change, reported to the user in the kernel's own words.
#include "fleet.hpp"

namespace fleet {
namespace {

// A code the kernel does not know keeps the refusal reportable under the generic command
// failure code.
py::object kernel_error_code(const loom::Scope& g, const py::object& code) {
    loom::Outcome known = loom::try_call([&] { return g["KernelErrorCode"](code); });
    known.reraise_unless(g["ValueError"]);
    if (known.failed()) {
        return g["CLIErrorCode"].attr("COMMAND_EXECUTION_FAILED");
    }
    return known.value();
}

// The words of a refusal without the request paths the kernel quotes in it ("DELETE
// /v2/browser/br-1"): those name the browser whatever the server says.
py::str server_words(const loom::Scope& g, py::handle error) {
    py::list words;
    for (py::handle word :
         loom::lower(loom::to_str(g.attr_or(error, "message", py::str("")))).attr("split")()) {
        if (!loom::contains(word, py::str("/"))) {
            words.append(word);
        }
    }
    return py::str(" ").attr("join")(words);
}

// Whether `words` name the browser: the word "browser", or its id standing as a word of its
// own ("br-1" is not named by "br-12").
bool names_the_browser(const loom::Scope& g, const py::str& words, py::handle browser_id) {
    if (loom::contains(words, py::str("browser"))) {
        return true;
    }
    py::str id = loom::lower(loom::to_str(browser_id));
    if (!loom::truthy(id)) {
        return false;
    }
    py::str alone = py::str("(?<![\\w-]){}(?![\\w-])").format(g.import_from("re", "escape")(id));
    return !g.import_from("re", "search")(alone, words).is_none();
}

}  // namespace

// Whether the server's refusal says that the browser itself is gone: the kernel's not-found
// code where the kernel has one, or a message that says something does not exist or is not
// found and names the browser. A refusal about something else ("Proxy session does not
// exist") keeps the local record.
bool says_browser_not_found(const loom::Scope& g, py::handle error, py::handle browser_id) {
    py::object not_found = g.attr_or(g["KernelErrorCode"], "SERVER_BROWSER_NOT_FOUND", py::none());
    py::object code = g.attr_or(error, "error_code", py::none());
    if (!not_found.is_none() && !code.is_none() && not_found.equal(code)) {
        return true;
    }
    py::str words = server_words(g, error);
    bool missing =
        loom::contains(words, py::str("not exist")) || loom::contains(words, py::str("not found"));
    return missing && names_the_browser(g, words, browser_id);
}

bool says_server_unreachable(const loom::Scope& g, py::handle error) {
    if (error.is_none()) {
        return false;
    }
    py::object unreachable = g.attr_or(g["KernelErrorCode"], "SERVER_UNREACHABLE", py::none());
    py::object code = g.attr_or(error, "error_code", py::none());
    return !unreachable.is_none() && !code.is_none() && unreachable.equal(code);
}

bool unreachable_detail(const loom::Scope& g, py::handle error, const char* detail,
                        bool otherwise) {
    if (!says_server_unreachable(g, error)) {
        return false;
    }
    py::object details = g.attr_or(error, "details", py::none());
    if (!loom::is_dict(details)) {
        return otherwise;
    }
    return loom::truthy(details.attr("get")(detail, py::bool_(otherwise)));
}

bool went_unanswered(const loom::Scope& g, py::handle error) {
    return unreachable_detail(g, error, "request_sent", true);
}

void raise_server_refusal(const loom::Scope& g, py::handle error) {
    if (error.is_none()) {
        loom::raise(g["RegistryKernelBridgeError"]("Unknown kernel error"));
    }
    py::object code = kernel_error_code(g, g.attr(error, "error_code"));
    loom::raise(g["TideLoomCLIError"](g.attr(error, "message"), "error_code"_a = code,
                                      "error_name"_a = g.attr(error, "name")));
}

void raise_behind_server(const loom::Scope& g, const loom::Outcome& failed,
                         const char* server_did) {
    failed.reraise_unless(g.import_from("tide_loom_cli.registry", "RegistryStorageError"));
    auto handling = failed.handling();
    // Nothing is lost (the server is where the change is), yet the bare storage error read as
    // if the command had done nothing.
    py::str message = py::str(
                          "{} The server has {} already; the next `tide-loom browser list` "
                          "brings the local record in line once the disk can be written.")
                          .format(g.attr(failed.error(), "message"), server_did);
    loom::raise_from(g["type"](failed.error())(message), failed.error());
}

}  // namespace fleet
