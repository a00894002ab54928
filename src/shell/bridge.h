#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/command_pipeline.h"

namespace larko {

/// The document a window shows now, as the bridge knows it: the token its
/// bridge was given when it was committed, and where it was committed.
struct ShownDocument {
  std::string token;
  std::string url;
};

/// What the bridge's own script world sends: the document's token, a line
/// feed, then the call's JSON text. `call` is what follows the token; a
/// message without a line feed has no token and is all call.
struct BridgeFrame {
  std::string_view token;
  std::string_view call;
};

BridgeFrame read_bridge_frame(std::string_view message);

/// Who made the call in `frame`, sent from window `label` whose document
/// is `shown` (nothing: the window is gone). A call is judged by the
/// document that made it: only the one shown now has an address, the one
/// it was committed at, never where the window is going next.
PageCaller bridge_caller(std::string_view label, const BridgeFrame& frame,
                         const std::optional<ShownDocument>& shown);

/// Whether a web view showing `shown` (empty: nothing yet) may open
/// `target`. The embedded pages are the shell's own: only they, and the
/// shell's own navigation to exactly that address (`shell_navigation`,
/// which this then clears), may open them, never a web page or a frame
/// inside one. Anything else the engine's own rules decide.
bool may_open(std::string_view target, std::string_view shown, std::string& shell_navigation);

}  // namespace larko
