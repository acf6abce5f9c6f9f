/*
 * Registers two page commands whose bodies hand their arguments to the overlay's watchers: the
 * rectangle of the card under its window label, and the label of the window whose drag begins.
 */
#include "src/overlay/card_commands.h"

namespace vorsaline::overlay {

Status register_card_commands(ipc::Dispatcher& dispatcher, Overlay& overlay) {
  Watchers& watchers = overlay.watchers();
  // A failed registration returns its status at once, so the drag command is then not registered.
  // Both bodies keep a reference to the watchers and read the arguments by name.
  if (auto st = dispatcher.register_body("overlay_card_rect", {"string", "f64", "f64", "f64", "f64"}, "none",
                                         [&watchers](const ipc::CommandContext& c) -> Result<Json> {
                                           watchers.card_rect(c.get<std::string>("label"),
                                                              Rect{c.get<double>("x"), c.get<double>("y"),
                                                                   c.get<double>("width"), c.get<double>("height")});
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  return dispatcher.register_body("overlay_drag_begin", {"string"}, "none",
                                  [&watchers](const ipc::CommandContext& c) -> Result<Json> {
                                    watchers.drag_begin(c.get<std::string>("label"));
                                    return Json(nullptr);
                                  });
}

}  // namespace vorsaline::overlay
