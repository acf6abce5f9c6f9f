// The overlay page's memory of the take it shows, driven by the core's events: the show sequence,
// names and looks read from the core, the level meter, the timer, the live text, notices and the
// cancel-armed hint. Nothing is stored; every view reads one snapshot and renders again on a change.
import {
  commands,
  events,
  type AppSettings,
  type EngineState,
  type Override,
  type StreamPhaseEvent,
  type StreamTextEvent,
} from "../generated/bindings.ts";
import { isAvailable, noteRefusal } from "../lib/availability.ts";
import { listen } from "../lib/bridge.ts";
import { syncLanguage } from "../lib/i18n.ts";
import { applyTheme, isTheme } from "../lib/theme.ts";
import { cleanName } from "./fitting.ts";
import { isTakeState, overlayStates, type Mode, type OverlayState } from "./forms.ts";
import { bandCount, barCount, barValues, smoothLevels } from "./levels.ts";

export type Anchor = "top" | "bottom";

export type PageState = {
  visible: boolean;
  state: OverlayState;
  live: boolean;
  handsFree: boolean;
  willCopy: boolean;
  recordingColor: string;
  customColor: string | null;
  showTimer: boolean;
  showMicrophone: boolean;
  showModel: boolean;
  stampAvailable: boolean;
  stampOverride: Override;
  stampWouldApply: boolean;
  /** The transcribe key's binding string. */
  transcribeBinding: string;
  /** The cancel chord's binding string while the cancel hint shows, else null. */
  cancelArmed: string | null;
  noticeCode: string;
  noticeName: string;
  /** The engine mark of the last switch notice. */
  noticeMark: string;
  commandAnswer: string;
  microphoneName: string;
  modelName: string;
  markId: string;
  levels: number[];
  bars: number[];
  committed: string;
  tentative: string;
  phase: "listening" | "working";
  workKind: string;
  panelGeneration: number;
  anchor: Anchor;
  follow: boolean;
  detailsAnchor: Anchor;
  seconds: number;
  transcribeBusy: boolean;
};

const overrides: readonly Override[] = ["auto", "skip", "force"];
const cancelHintMs = 3000;

/** Runs a command unless it is known to have no body; a failure is logged and gives nothing. */
async function ask<T>(command: string, what: string, call: () => Promise<T>): Promise<T | undefined> {
  if (!isAvailable(command)) return undefined;
  try {
    return await call();
  } catch (error) {
    if (!noteRefusal(error)) console.error(`Failed to ${what}:`, error);
    return undefined;
  }
}

/** The data of a wrapped command's answer, or nothing when it failed. */
async function askData<T>(command: string, what: string, call: () => Promise<{ status: "ok"; data: T } | { status: "error"; error: string }>) {
  const answer = await ask(command, what, call);
  if (answer?.status === "ok") return { data: answer.data };
  if (answer && !noteRefusal(answer.error)) console.error(`Failed to ${what}:`, answer.error);
  return undefined;
}

const notSwitch = (s: boolean | undefined) => s !== false;

export class OverlayStore {
  readonly mode: Mode;
  readonly label: "recording_overlay" | "recording_details";
  private current: PageState;
  private readonly listeners = new Set<() => void>();
  private selectedMicrophone: string | null = null;
  private anchorSeen = false;
  // Counts shows and hides: a show sequence that a later one overtook stops before it shows.
  private sequence = 0;
  // Counts takes: names looked up for an earlier take are not kept.
  private take = 0;
  // Counts notices: a name fetched for an earlier notice is not shown with a later one.
  private notices = 0;
  private tick: ReturnType<typeof setInterval> | null = null;
  private cancelTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(label: string | undefined) {
    this.mode = label === "recording_details" ? "details" : "card";
    this.label = this.mode === "details" ? "recording_details" : "recording_overlay";
    this.current = {
      visible: false, state: "recording", live: false, handsFree: false, willCopy: false,
      recordingColor: "blue", customColor: null, showTimer: true, showMicrophone: true, showModel: true,
      stampAvailable: false, stampOverride: "auto", stampWouldApply: false,
      transcribeBinding: "", cancelArmed: null,
      noticeCode: "not_pasted", noticeName: "", noticeMark: "", commandAnswer: "",
      microphoneName: "", modelName: "", markId: "",
      levels: new Array(bandCount).fill(0), bars: new Array(barCount).fill(0),
      committed: "", tentative: "", phase: "listening", workKind: "transcribing", panelGeneration: 0,
      anchor: "bottom", follow: false, detailsAnchor: "bottom", seconds: 0, transcribeBusy: false,
    };
  }

  get snapshot(): PageState {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private set(change: Partial<PageState>) {
    this.current = { ...this.current, ...change };
    this.keepTimer();
    for (const listener of [...this.listeners]) listener();
  }

  /** Subscribes to every event the page follows, once for the page's lifetime. */
  async start() {
    const on = <T>(event: string, handler: (payload: T) => void) => listen<T>(event, ({ payload }) => handler(payload));
    await Promise.all([
      on<unknown>("show-overlay", (state) => {
        if (overlayStates.includes(state as OverlayState)) void this.show(state as OverlayState);
      }),
      on<null>("hide-overlay", () => {
        this.sequence++;
        this.set({ visible: false, live: false, handsFree: false });
      }),
      on<null>("recording-ready", () => this.recordingReady()),
      on<null>("overlay-hands-free", () => this.set({ handsFree: true })),
      on<unknown>("overlay-copies", (copies) => this.set({ willCopy: copies === true })),
      on<unknown>("overlay-anchor", (anchor) => {
        if (this.mode !== "card") return;
        this.anchorSeen = true;
        this.set({ anchor: anchor === "top" ? "top" : "bottom" });
      }),
      on<unknown>("details-anchor", (anchor) => {
        if (this.mode === "details") this.set({ detailsAnchor: anchor === "top" ? "top" : "bottom" });
      }),
      on<unknown>("overlay-details", (follow) => {
        if (this.mode === "card") this.set({ follow: follow === true });
      }),
      on<{ id?: string; binding?: string } | null>("bindings-changed", (change) => {
        if (change?.id === "transcribe") this.set({ transcribeBinding: change.binding ?? "" });
      }),
      on<EngineState | null>("engine-changed", (engine) =>
        this.set({ modelName: cleanName(engine?.active?.label), markId: engine?.active?.mark_id ?? "" }),
      ),
      on<unknown>("mic-level", (bands) => {
        const levels = smoothLevels(this.current.levels, bands);
        this.set({ levels, bars: barValues(levels) });
      }),
      on<unknown>("stamp-override", (override) => this.set({ stampOverride: this.override(override) })),
      on<null>("hud-look-changed", () => void this.reloadLooks()),
      events.streamTextEvent.listen(({ payload }: { payload: StreamTextEvent }) =>
        this.set({ committed: payload?.committed ?? "", tentative: payload?.tentative ?? "" }),
      ),
      events.streamPhaseEvent.listen(({ payload }: { payload: StreamPhaseEvent }) =>
        this.set({ phase: payload?.phase === "working" ? "working" : "listening", ...(payload?.kind ? { workKind: payload.kind } : {}) }),
      ),
      on<unknown>("overlay-notice", (code) => void this.notice(typeof code === "string" ? code : "")),
      on<unknown>("overlay-notice-text", (text) => this.set({ commandAnswer: typeof text === "string" ? text : "" })),
      on<unknown>("overlay-cancel-armed", (chord) => this.cancelArmed(typeof chord === "string" ? chord : "")),
      on<unknown>("theme-changed", (theme) => {
        if (isTheme(theme)) applyTheme(theme);
      }),
    ]);
  }

  private override(value: unknown): Override {
    return overrides.includes(value as Override) ? (value as Override) : "auto";
  }

  private async readSettings(): Promise<AppSettings | undefined> {
    return (await askData("get_app_settings", "read the settings", () => commands.getAppSettings()))?.data;
  }

  private looksOf(s: AppSettings): Partial<PageState> {
    return {
      recordingColor: s.overlay_recording_color ?? "blue",
      customColor: s.overlay_recording_custom_color ?? null,
      stampAvailable: (s.dictation_wraps ?? []).some((w) => `${w.before ?? ""}${w.after ?? ""}`.trim() !== ""),
    };
  }

  async show(next: OverlayState) {
    const sequence = ++this.sequence;
    if (isTakeState(next)) {
      this.take++;
      this.set({
        live: false, handsFree: false, willCopy: false, seconds: 0, microphoneName: "", modelName: "", markId: "",
        levels: new Array(bandCount).fill(0), bars: new Array(barCount).fill(0), committed: "", tentative: "",
      });
    }
    const take = this.take;
    await syncLanguage(() => commands.getAppSettings(), async () => navigator.language || null);

    const settings = await this.readSettings();
    if (settings) {
      const showMicrophone = notSwitch(settings.overlay_show_microphone);
      const showModel = notSwitch(settings.overlay_show_model);
      this.selectedMicrophone = settings.selected_microphone ?? null;
      this.set({
        transcribeBinding: settings.bindings?.transcribe?.current_binding ?? "",
        ...this.looksOf(settings),
        showTimer: notSwitch(settings.overlay_show_timer),
        showMicrophone,
        showModel,
        ...(this.anchorSeen ? {} : { anchor: settings.overlay_position === "top" ? "top" : "bottom" }),
      });
      const [microphone, engine] = await Promise.all([
        showMicrophone ? this.microphoneName() : Promise.resolve(undefined),
        showModel ? this.activeEngine() : Promise.resolve(undefined),
      ]);
      if (take === this.take)
        this.set({
          ...(microphone !== undefined ? { microphoneName: microphone } : {}),
          ...(engine ? { modelName: engine.name, markId: engine.mark } : {}),
        });
    }
    if (sequence !== this.sequence) return;
    this.set({ state: next });
    if (isTakeState(next)) {
      this.clearCancelArmed();
      const [override, wouldApply] = await Promise.all([
        ask("stamp_override", "read the stamp override", () => commands.stampOverride()),
        ask("stamp_would_apply", "ask whether a stamp would apply", () => commands.stampWouldApply()),
      ]);
      if (sequence !== this.sequence) return;
      this.set({ stampOverride: this.override(override), stampWouldApply: wouldApply === true });
    }
    this.set({
      ...(next !== "notice" ? { transcribeBusy: false } : {}),
      ...(next === "streaming"
        ? { phase: "listening" as const, workKind: "transcribing", panelGeneration: this.current.panelGeneration + 1 }
        : {}),
      visible: true,
    });
  }

  private async activeEngine(): Promise<{ name: string; mark: string }> {
    const engine = await ask("get_engine_state", "read the engine state", () => commands.getEngineState());
    return { name: cleanName(engine?.active?.label), mark: engine?.active?.mark_id ?? "" };
  }

  /** The device the take records from, else the chosen one, else the system's default; a device
   *  called "Default" is never named. */
  private async microphoneName(): Promise<string> {
    const isDefaultWord = (name: string) => name === "Default" || name === "default";
    const recording = await askData("get_recording_microphone", "read the recording microphone", () => commands.getRecordingMicrophone());
    const open = cleanName(recording?.data);
    if (open && !isDefaultWord(open)) return open;
    const devices = await askData("get_available_microphones", "list the microphones", () => commands.getAvailableMicrophones());
    if (!devices) return "";
    const selected = this.selectedMicrophone;
    if (selected && !isDefaultWord(selected)) return cleanName(selected);
    const device = devices.data.find((d) => d.is_default && d.index !== "default" && d.name !== "Default");
    return cleanName(device?.name);
  }

  private recordingReady() {
    this.restartTimer();
    this.set({ seconds: 0, live: true });
    if (!this.current.showMicrophone) return;
    const take = this.take;
    void this.microphoneName().then((name) => {
      if (name && take === this.take) this.set({ microphoneName: name });
    });
  }

  private async reloadLooks() {
    const settings = await this.readSettings();
    if (settings) this.set(this.looksOf(settings));
    const wouldApply = await ask("stamp_would_apply", "ask whether a stamp would apply", () => commands.stampWouldApply());
    this.set({ stampWouldApply: wouldApply === true });
  }

  private async notice(code: string) {
    const notice = ++this.notices;
    const named = code === "switched_to" || code === "back_to_default" || code === "learned_word";
    this.set({ noticeCode: code, ...(named ? { noticeName: "" } : {}) });
    if (code === "switched_to" || code === "back_to_default") {
      const engine = await this.activeEngine();
      if (notice === this.notices) this.set({ noticeName: engine.name, noticeMark: engine.mark });
    } else if (code === "learned_word") {
      const words = (await this.readSettings())?.learned_words ?? [];
      const latest = Math.max(...words.map((w) => w.learned_at));
      if (notice === this.notices) this.set({ noticeName: words.filter((w) => w.learned_at === latest).map((w) => w.word).join(", ") });
    }
  }

  private cancelArmed(chord: string) {
    if (this.cancelTimer) clearTimeout(this.cancelTimer);
    this.cancelTimer = setTimeout(() => this.clearCancelArmed(), cancelHintMs);
    this.set({ cancelArmed: chord });
  }

  private clearCancelArmed() {
    if (this.cancelTimer) clearTimeout(this.cancelTimer);
    this.cancelTimer = null;
    if (this.current.cancelArmed !== null) this.set({ cancelArmed: null });
  }

  /** The Transcribe button of a kept cancelled take: busy until the call settles. */
  async transcribeCancelledTake() {
    this.set({ transcribeBusy: true });
    const answer = await ask("transcribe_cancelled_take", "transcribe the cancelled take", () => commands.transcribeCancelledTake());
    if (answer?.status === "error" && !noteRefusal(answer.error)) console.error("Failed to transcribe the cancelled take:", answer.error);
    this.set({ transcribeBusy: false });
  }

  async flipStamp() {
    const override = await ask("flip_stamp_for_this_take", "flip the stamp", () => commands.flipStampForThisTake());
    if (override !== undefined) this.set({ stampOverride: this.override(override) });
  }

  // The timer counts while a take shows with the microphone live.
  private counting(): boolean {
    const s = this.current;
    return s.visible && isTakeState(s.state) && s.live;
  }

  private keepTimer() {
    if (this.counting() && !this.tick) this.tick = setInterval(() => this.set({ seconds: this.current.seconds + 1 }), 1000);
    else if (!this.counting() && this.tick) {
      clearInterval(this.tick);
      this.tick = null;
    }
  }

  private restartTimer() {
    if (this.tick) clearInterval(this.tick);
    this.tick = null;
  }
}
