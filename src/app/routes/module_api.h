// The generic module routes: the status, apply and restore of any
// optimization module of ALL_MODULES by its key, the list of the modules that
// exist, the OS and network modules' catalogues of tweaks and the network
// module's adapter and interrupt tweaks.
//
//   GET  /api/modules                 {key: {"name", "description", "icon"}}, in build order
//   GET  /api/module/<mod_id>/status  the module's status record
//   GET  /api/module/<mod_id>/interrupted
//                                     {"interrupted", "message", "rows", "unreadable"}: a change of
//                                     the module's journals begun and not finished
//   POST /api/module/<mod_id>/apply   {"ok", "message"} of apply(body); the body must be a JSON
//                                     object (for the OS module also a list of tweak keys; an
//                                     empty one counts as {}); anything else answers 400
//                                     {"ok": false, "message"} and applies nothing
//   POST /api/module/<mod_id>/restore {"ok", "message"} of the full restore (the body is not read)
//   GET  /api/module/os/tweaks        the OS module's tweak catalogue
//   GET  /api/module/network/tweaks   the network module's tweak catalogue
//   POST /api/network/adapter-tweaks  {"ok", "message"} of the network module's adapter tweaks of
//                                     the body (the adapter-tweak options, each true or false, and
//                                     "adapter_guid"), under the module's change lock (held: 409)
//   POST /api/network/interrupt-tweaks
//                                     {"ok": false, "message"}: the interrupt tweaks change nothing;
//                                     the body is {"core_mask": a whole number, "enable_msi": true or false}
//                                     These two read the body as strict JSON (null, false, 0 or an
//                                     empty value counts as {}); any other body answers 400
//                                     {"ok": false, "message"} and runs nothing.
//   GET  /api/module/audio/status     the audio module's status (as the generic route answers it)
//   POST /api/tools/launch/<tool_key> {"ok", "message"} of the tools module's launch (the body is not read)
//   GET  /api/module/cleaning/startup the startup items with their on/off state
//   POST /api/cleaning/preview        the cleaning module's preview of the posted settings (an
//                                     object; anything else answers 400 {"ok": false, "message"})
//   GET  /api/cleaning/shader-cache   the shader-cache note, only its "ok", "show", "note" and
//                                     "message"; a note that fails answers ok false with a fixed message
//   GET  /api/module/storage/disks    the storage module's drives with their health
//   POST /api/storage/benchmark       the storage module's disk benchmark of {"drive" (default "C"),
//                                     "size_mb" (a whole number 16 to 1024, default 128)}, run
//                                     under the measuring flag; an absent body counts as {}, and
//                                     any other that is no object of those two fields, a size that
//                                     is no whole number or one out of range answers 400
//                                     {"ok": false, "error"} and runs nothing
//   POST /api/module/cleaning/startup/disable, /enable, /turn-on
//                                     {"ok", "message"} of the cleaning module's switch on the
//                                     body {"name", "location"} (no body: no name; a location
//                                     only when it is non-empty text); a body that is no object
//                                     of those fields answers 400 {"ok": false, "message"}
//
// A key that is no module answers 404 {"error": "Module not found"}. Before
// every apply the pristine baseline is captured if none exists yet, so the
// PC's state before the system's first change is on record. The handlers take
// no lock; the change journal serialises each record-and-write and each
// restore. A failure a module does not turn into a result is the server's 500.
#pragma once

#include <functional>

#include "app/server/http.h"

namespace tavrin::app::module_api {

// `capture_baseline` captures the pristine baseline when none exists (true
// when it wrote one); empty: the pristine baseline of the protection subsystem.
// `shader_note` makes the shader-cache note; empty: the shader-cache module's.
void install_routes(Application& app, std::function<bool()> capture_baseline = {},
                    std::function<core::Json()> shader_note = {});

// Whether an apply body counts as no settings at all: null, false, 0, or an
// empty text, list or object.
bool empty_body(const core::Json& body);

}  // namespace tavrin::app::module_api
