// Small pages around the shortcut row, the model status and the transfer progress, each mounted
// into #app by name, with the page's real stores against the mock core and the notice area.
import { render, type JSX } from "preact";
import { DownloadProgressDisplay, type DownloadItem } from "../src/settings/DownloadProgressDisplay.tsx";
import { modelStore } from "../src/settings/modelStore.ts";
import { ModelStatusSelector } from "../src/settings/ModelStatusSelector.tsx";
import { NoticeArea } from "../src/settings/notices.tsx";
import { ShortcutInput } from "../src/settings/ShortcutInput.tsx";

declare global {
  interface Window {
    fixture: Record<string, (...args: never[]) => void>;
  }
}

function ShortcutPage({ ids }: { ids: string[] }) {
  return (
    <>
      {ids.map((id) => <ShortcutInput key={id} bindingId={id} />)}
      <p id="elsewhere" style={{ height: "120px" }}>Elsewhere</p>
      <NoticeArea />
    </>
  );
}

function StatusPage() {
  return (
    <div style={{ paddingTop: "300px" }}>
      <ModelStatusSelector />
      <p id="elsewhere">Elsewhere</p>
      <NoticeArea />
    </div>
  );
}

function ProgressPage({ items, showSpeed }: { items: DownloadItem[]; showSpeed: boolean }) {
  return <DownloadProgressDisplay items={items} showSpeed={showSpeed} />;
}

const pages = { shortcut: ShortcutPage, status: StatusPage, progress: ProgressPage };

export async function mount(name: keyof typeof pages, props: Record<string, unknown> = {}) {
  window.fixture = {};
  document.documentElement.dataset.platform = "linux";
  if (name === "status") await modelStore.initialize();
  const Page = pages[name] as (props: Record<string, unknown>) => JSX.Element;
  const app = document.getElementById("app")!;
  render(null, app);
  render(<Page {...props} />, app);
}

/** Takes the row off the page, as leaving the section does. */
export function unmount() {
  render(null, document.getElementById("app")!);
}
