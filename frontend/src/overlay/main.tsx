import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { commands, events, type EngineState } from "../generated/bindings.ts";
import { currentWindow, listen } from "../lib/bridge.ts";
import "./overlay.css";

type OverlayState = "recording" | "streaming" | "transcribing" | "processing" | "notice";

// One page for both overlay windows; the window label tells the card from the details bar.
function Overlay() {
  const label = currentWindow().label;
  const [state, setState] = useState<OverlayState | null>(null);
  const [engine, setEngine] = useState<EngineState | null>(null);
  const [text, setText] = useState({ committed: "", tentative: "" });

  useEffect(() => {
    commands
      .getEngineState()
      .then(setEngine)
      .catch((error) => console.error("Failed to read the engine state:", error));
    const ends = [
      listen<OverlayState>("show-overlay", ({ payload }) => setState(payload)),
      listen<null>("hide-overlay", () => setState(null)),
      listen<EngineState>("engine-changed", ({ payload }) => setEngine(payload)),
      // Each event carries the whole text so far, so the last one replaces what was shown.
      events.streamTextEvent.listen(({ payload }) => setText(payload)),
    ];
    return () => {
      for (const end of ends) end.then((unlisten) => unlisten());
    };
  }, []);

  return (
    <div class="card" data-window={label} data-state={state ?? "hidden"} hidden={state === null}>
      <span data-part="engine">{engine?.active?.label ?? ""}</span>
      <span data-part="committed">{text.committed}</span>
      <span data-part="tentative">{text.tentative}</span>
    </div>
  );
}

render(<Overlay />, document.getElementById("overlay")!);
