import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { commands, type AppSettings } from "./generated/bindings.ts";
import { listen } from "./lib/bridge.ts";
import "./main.css";

type SettingsChanged = { setting: string; value: unknown };

// The settings window's frame; its sections arrive with their own modules.
function SettingsWindow() {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [section, setSection] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    commands
      .getAppSettings()
      .then((result) => {
        if (!live) return;
        if (result.status === "ok") setSettings(result.data);
        else console.error("Failed to load settings:", result.error);
      })
      .catch((error) => console.error("Failed to load settings:", error));
    const ends = [
      listen<SettingsChanged>("settings-changed", ({ payload }) =>
        setSettings((old) => (old ? ({ ...old, [payload.setting]: payload.value } as AppSettings) : old)),
      ),
      listen<string>("menu-navigate", ({ payload }) => setSection(payload)),
    ];
    return () => {
      live = false;
      for (const end of ends) end.then((unlisten) => unlisten());
    };
  }, []);

  return (
    <main class="settings" data-state={settings ? "ready" : "loading"} data-section={section ?? undefined}>
      <h1>Vorsaline</h1>
      {settings && <output data-setting="theme">{String((settings as Record<string, unknown>).theme ?? "")}</output>}
    </main>
  );
}

render(<SettingsWindow />, document.getElementById("app")!);
