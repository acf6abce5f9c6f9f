import { render } from "preact";
import { commands } from "../generated/bindings.ts";
import { setAvailableCommands } from "../lib/availability.ts";
import { invoke } from "../lib/bridge.ts";
import { applyTheme, isTheme, storedTheme } from "../lib/theme.ts";
import { Card } from "./Card.tsx";
import { OverlayStore } from "./store.ts";
import "../lib/theme.css";
import "./overlay.css";

// One page for both overlay windows; the window label tells the card from the details bar.
async function start() {
  applyTheme(storedTheme());
  const store = new OverlayStore(window.__vorsalineWindowLabel);
  await store.start();
  render(<Card store={store} />, document.getElementById("overlay")!);
  invoke("shell:available_commands")
    .then((names) => {
      if (Array.isArray(names)) setAvailableCommands(names.filter((n): n is string => typeof n === "string"));
    })
    .catch((error) => console.error("Failed to load the available commands:", error));
  commands
    .getAppSettings()
    .then((answer) => {
      if (answer.status === "ok") applyTheme(isTheme(answer.data.theme) ? answer.data.theme : "system");
      else console.error("Failed to sync theme from settings:", answer.error);
    })
    .catch((error) => console.error("Failed to sync theme from settings:", error));
}

void start();
