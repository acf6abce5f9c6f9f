import { render } from "preact";
import { commands } from "./generated/bindings.ts";
import { invoke } from "./lib/bridge.ts";
import { syncLanguage } from "./lib/i18n.ts";
import { applyTheme, isTheme, storedTheme } from "./lib/theme.ts";
import { MainWindowApp } from "./settings/App.tsx";
import { modelStore } from "./settings/modelStore.ts";
import "./lib/theme.css";
import "./settings/settings.css";

type OsInfo = { platform?: string; locale?: string | null };

async function start() {
  // The stored theme first, so that the first frame is drawn in it.
  applyTheme(storedTheme());
  let os: OsInfo = {};
  try {
    os = ((await invoke("shell:os_info")) ?? {}) as OsInfo;
  } catch (error) {
    console.error("Failed to read the operating system:", error);
  }
  const platform = os.platform ?? "unknown";
  document.documentElement.dataset.platform = platform;
  void syncLanguage(() => commands.getAppSettings(), async () => os.locale ?? null);
  commands
    .getAppSettings()
    .then((answer) => {
      if (answer.status === "ok") applyTheme(isTheme(answer.data.theme) ? answer.data.theme : "system");
      else console.error("Failed to sync theme from settings:", answer.error);
    })
    .catch((error) => console.error("Failed to sync theme from settings:", error));
  void modelStore.initialize();
  render(<MainWindowApp platform={platform} />, document.getElementById("app")!);
}

void start();
