// Small pages around the settings window's shared widgets, each mounted into #app by name. What
// the widgets report goes to window.calls; window.fixture lets a test change the state.
import { render, type JSX } from "preact";
import { useRef, useState } from "preact/hooks";
import { Dialog } from "../src/settings/widgets/Dialog.tsx";
import { Dropdown } from "../src/settings/widgets/Dropdown.tsx";
import { ScrollMoreHint } from "../src/settings/widgets/ScrollMoreHint.tsx";
import { Select } from "../src/settings/widgets/Select.tsx";
import { SettingRow } from "../src/settings/widgets/SettingRow.tsx";
import { Slider } from "../src/settings/widgets/Slider.tsx";
import { Tooltip, type TooltipSide } from "../src/settings/widgets/Tooltip.tsx";

declare global {
  interface Window {
    calls: unknown[][];
    fixture: Record<string, (...args: never[]) => void>;
  }
}

const call = (...args: unknown[]) => window.calls.push(args);

function DialogPage({ content, dismissible }: { content: "none" | "mixed"; dismissible: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button id="opener" type="button" onClick={() => setOpen(true)}>Open</button>
      <Dialog open={open} title="A dialog" description="What it is about" closeLabel="Close" dismissible={dismissible}
        showCloseButton={false} onOpenChange={(value) => (call("openChange", value), setOpen(value))}>
        {content === "none" ? <p>Only words here.</p> : (
          <>
            <button id="first" type="button">First</button>
            <button type="button" disabled>Disabled</button>
            <a>No address</a>
            <button type="button" hidden>Hidden</button>
            <div aria-hidden="true"><button type="button">Unseen</button></div>
            <input id="middle" />
            <div id="last" tabIndex={0}>Last</div>
          </>
        )}
      </Dialog>
    </>
  );
}

function SelectPage({ value: initial, creatable }: { value: string | null; creatable: boolean }) {
  const [value, setValue] = useState(initial);
  return (
    <Select value={value} label="Language" options={[{ value: "de", label: "German" }, { value: "nl", label: "Dutch" },
      { value: "da", label: "Danish" }]}
      onChange={(v) => (call("change", v), setValue(v))}
      createLabel={creatable ? (text) => `Add “${text}”` : undefined} onCreate={creatable ? (text) => call("create", text) : undefined} />
  );
}

function TooltipPage({ top, left, side }: { top: number; left: number; side: TooltipSide }) {
  const target = useRef<HTMLSpanElement>(null);
  return (
    <div id="scroller" style={{ position: "fixed", inset: 0, overflow: "auto" }}>
      <div style={{ height: "3000px" }}>
        <span ref={target} id="target" style={{ position: "absolute", top: `${top}px`, left: `${left}px`, width: "20px", height: "20px" }} />
      </div>
      <Tooltip target={target} side={side}>A few words about the setting, long enough for two lines.</Tooltip>
    </div>
  );
}

function ScrollPage({ content }: { content: number }) {
  const area = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(content);
  window.fixture.grow = (to: number) => setHeight(to);
  return (
    <div style={{ position: "relative", width: "300px" }}>
      <div ref={area} id="area" style={{ height: "200px", overflow: "auto" }}>
        <div style={{ height: `${height}px` }} />
      </div>
      <ScrollMoreHint scroll={area} />
    </div>
  );
}

function SliderPage({ dir }: { dir: "ltr" | "rtl" }) {
  return (
    <div dir={dir} style={{ "--ink-section-current": "#ff0000", width: "600px" }}>
      <Slider label="Volume" value={0.5} min={0} max={2} onChange={(v) => call("change", v)} />
    </div>
  );
}

function RowPage() {
  return (
    <>
      <button id="before" type="button">Before</button>
      <SettingRow title="Volume" description="How loud the sounds are">
        <Dropdown label="Sound" options={[{ value: "a", label: "A" }, { value: "b", label: "B" }]} selected="a"
          onSelect={(v) => call("select", v)} onRefresh={() => call("refresh")} />
      </SettingRow>
      <p id="elsewhere" style={{ height: "200px" }}>Elsewhere</p>
    </>
  );
}

const pages = { dialog: DialogPage, select: SelectPage, tooltip: TooltipPage, scroll: ScrollPage, slider: SliderPage, row: RowPage };

export function mount(name: keyof typeof pages, props: Record<string, unknown> = {}) {
  window.calls = [];
  window.fixture = {};
  const Page = pages[name] as (props: Record<string, unknown>) => JSX.Element;
  const app = document.getElementById("app")!;
  render(null, app);
  render(<Page {...props} />, app);
}
