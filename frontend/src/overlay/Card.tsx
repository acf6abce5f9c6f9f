// The card (and, in the details window, the details bar): its rows by form, its fitted width, the
// streaming panel, and its rectangle reported to the core so the rest of the window lets clicks
// through.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import { onAvailabilityChange } from "../lib/availability.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { compactKeyChord } from "../lib/keyNames.ts";
import { recordingFill, type Fill } from "./colors.ts";
import { CancelButton, CopiesBadge, MicrophoneChip, ModelChip, SettingsButton, StampChip, offered } from "./controls.tsx";
import { cardRectReporter, startDrag } from "./cardReport.ts";
import { fitChips, type ChipToFit, type FittedChips } from "./fitting.ts";
import { closedPanelWidths, formOf, isTakeState, openPanelWidth, startWidths, widthBounds, type Form } from "./forms.ts";
import { NoticeIconView } from "./icons.tsx";
import { barHeight } from "./levels.ts";
import { knownNotice, notices } from "./notices.ts";
import type { OverlayStore, PageState } from "./store.ts";

function useSnapshot(store: OverlayStore): PageState {
  const [, render] = useReducer((n: number) => n + 1, 0);
  useEffect(() => store.subscribe(() => render(0)), [store]);
  useEffect(() => onAvailabilityChange(() => render(0)), []);
  return store.snapshot;
}

export function timerText(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// The row kind the card shows: the streaming panel's row follows its phase and form.
type RowKind = "recording" | "follow" | "working" | "notice" | "details";

function rowKindOf(form: Form, streaming: boolean, working: boolean): RowKind {
  if (form === "details") return "details";
  if (form === "notice") return "notice";
  if (form === "working" || (streaming && working)) return "working";
  if (form === "follow") return "follow";
  return "recording";
}

function px(value: string): number {
  return parseFloat(value) || 0;
}

// Widths from the layout, which the pop animation's scale does not change.
function widthOf(element: Element): number {
  return px(getComputedStyle(element).width);
}

// What a chip needs besides its text: padding, borders, icon and the gap beside the text.
function chromeOf(chip: Element, withText: boolean): number {
  const s = getComputedStyle(chip);
  const icon = chip.querySelector("svg");
  return px(s.paddingLeft) + px(s.paddingRight) + px(s.borderLeftWidth) + px(s.borderRightWidth) + (icon ? widthOf(icon) : 0) +
    (withText ? px(s.columnGap) : 0);
}

function rowGaps(row: Element): number {
  return Math.max(0, row.children.length - 1) * px(getComputedStyle(row).columnGap);
}

function naturalWidth(row: Element): number {
  const s = getComputedStyle(row);
  return px(s.paddingLeft) + px(s.paddingRight) + Array.from(row.children).reduce((sum, child) => sum + widthOf(child), 0) + rowGaps(row);
}

const fittedParts = new Set(["microphone", "model", "copies"]);

function sameFit(a: FittedChips | null, b: FittedChips) {
  return a !== null && a.badge === b.badge && a.microphone === b.microphone && a.model === b.model;
}

export function Card({ store }: { store: OverlayStore }) {
  const s = useSnapshot(store);
  const { t, language } = useTranslation();
  const cardRef = useRef<HTMLDivElement>(null);
  const rowRef = useRef<HTMLDivElement>(null);
  const textRef = useRef<HTMLDivElement>(null);
  const measureRef = useRef<HTMLSpanElement>(null);
  const [width, setWidth] = useState<number | null>(null);
  const [fit, setFit] = useState<(FittedChips & { for: string }) | null>(null);
  const [, remeasure] = useReducer((n: number) => n + 1, 0);
  const stick = useRef(true);
  const reporter = useRef(cardRectReporter(store.label));

  const mode = store.mode;
  const form = formOf({ mode, state: s.state, follow: s.follow, handsFree: s.handsFree, live: s.live });
  const shown = mode === "details" ? s.visible && isTakeState(s.state) : s.visible;
  const streaming = mode === "card" && s.state === "streaming";
  const working = streaming && s.phase === "working";
  const panelOpen = streaming && (s.committed !== "" || s.tentative !== "");
  const kind = rowKindOf(form, streaming, working);
  const bounds = widthBounds[kind === "working" ? "working" : form];
  const fixedWidth = panelOpen ? openPanelWidth : null;
  const minWidth = streaming ? Math.max(bounds.min, closedPanelWidths[kind === "working" ? "working" : form] ?? 0) : bounds.min;
  const maxWidth = fixedWidth ?? bounds.max;

  const armed = s.cancelArmed !== null;
  const withChips = !armed && (kind === "recording" || kind === "details");
  const badgeShown = s.willCopy && isTakeState(s.state) && (kind === "recording" || kind === "follow");
  const microphoneShown = withChips && s.showMicrophone && s.microphoneName !== "" && offered("open_microphone_menu", "microphone chip");
  const modelShown = withChips && s.showModel && s.modelName !== "" && !(badgeShown && kind === "recording") &&
    offered("open_engine_menu", "model chip");
  const stampShown = withChips && s.stampAvailable && offered("flip_stamp_for_this_take", "stamp chip");
  const stampOn = s.stampOverride === "force" || (s.stampOverride === "auto" && s.stampWouldApply);
  const settingsShown = (kind === "recording" || kind === "details") && offered("open_settings_from_hud", "settings button");
  const cancelShown = (kind === "recording" || kind === "working" || kind === "details") && offered("cancel_operation", "cancel button");
  const fitKey = JSON.stringify([kind, s.microphoneName, s.modelName, badgeShown]);
  const fitted = fit?.for === fitKey ? fit : null;

  const fill: Fill = mode === "card" && isTakeState(s.state) && s.live && !working
    ? recordingFill(s.recordingColor, s.customColor) : { kind: "plain" };

  const hint = hintOf(s, kind, t, language);
  const children = rowChildren();

  function rowChildren(): ComponentChildren[] {
    const timer = s.showTimer && s.live ? <span class="timer" data-part="timer">{timerText(s.seconds)}</span> : null;
    const follow = kind === "follow";
    const bars = (
      <span class="bars" data-part="bars" data-live={s.live ? "true" : "false"} aria-hidden="true">
        {s.bars.map((value, i) => <i key={i} style={s.live ? { height: `${barHeight(value, follow)}px` } : undefined} />)}
      </span>
    );
    const badge = badgeShown ? <CopiesBadge label={follow ? "full" : fitted?.badge ?? "full"} t={t} /> : null;
    const microphone = microphoneShown ? (
      <MicrophoneChip label={store.label} name={s.microphoneName} text={fitted?.microphone ?? s.microphoneName} t={t} />
    ) : null;
    const model = modelShown ? (
      <ModelChip label={store.label} name={s.modelName} text={fitted?.model ?? s.modelName} markId={s.markId} t={t} />
    ) : null;
    const hintView = hint ? (
      <span class="hint" data-part="hint" data-armed={armed ? "true" : "false"} role={armed ? "status" : undefined}>{hint}</span>
    ) : null;
    const cancel = cancelShown ? <CancelButton t={t} /> : null;
    const end = (items: ComponentChildren[]) =>
      items.some(Boolean) ? <span class="end" data-part="end">{items}</span> : null;
    const dot = <span class="dot" data-part="dot" data-live={s.live ? "true" : "false"} aria-hidden="true" />;
    const stamp = (words: boolean) => stampShown ? <StampChip on={stampOn} words={words} onFlip={() => void store.flipStamp()} t={t} /> : null;
    const settings = settingsShown ? <SettingsButton t={t} /> : null;
    switch (kind) {
      case "details":
        return [dot, microphone, model, hintView, end([stamp(true), settings, cancel])];
      case "notice":
        return [noticeRow()];
      case "working":
        return [
          <span class="progress" data-part="progress" aria-hidden="true"><i /></span>,
          <span class="label" data-part="label">
            {t(s.state === "processing" || (streaming && s.workKind === "polishing") ? "overlay.working.formatting" : "overlay.working.transcribing")}
          </span>,
          end([cancel]),
        ];
      case "follow":
        return [timer, bars, badge];
      case "recording":
        return [dot, timer, bars, badge, microphone, model, streaming ? null : hintView, end([stamp(false), settings, cancel])];
    }
  }

  function noticeRow() {
    const code = knownNotice(s.noticeCode);
    const { icon, role } = notices[code];
    const text = code === "command_answer" ? s.commandAnswer : t(`overlay.notice.${code}`, { name: s.noticeName });
    return (
      <span class="notice" data-part="notice" data-code={code} role={role}>
        <NoticeIconView icon={icon} markId={s.noticeMark} />
        <span class="notice-text" data-answer={code === "command_answer" ? "true" : undefined}>{text}</span>
        {code === "cancelled_kept" && offered("transcribe_cancelled_take", "Transcribe button") && (
          <button type="button" class="notice-button" data-part="transcribe" tabIndex={-1} disabled={s.transcribeBusy}
            onClick={() => void store.transcribeCancelledTake()}>
            {t("overlay.transcribe")}
          </button>
        )}
      </span>
    );
  }

  // Chip texts first, then the card's width around the row they make.
  useLayoutEffect(() => {
    const row = rowRef.current;
    const measure = measureRef.current;
    if (!row || !measure) return;
    if (microphoneShown || modelShown || badgeShown) {
      const next = fitRow(row, measure);
      if (!sameFit(fitted, next)) {
        setFit({ ...next, for: fitKey });
        return;
      }
    }
    if (fixedWidth === null) {
      const next = Math.min(maxWidth, Math.max(minWidth, naturalWidth(row) + 1));
      if (next !== width) setWidth(next);
    }
  });

  function fitRow(row: HTMLElement, measure: HTMLElement): FittedChips {
    const part = (name: string) => row.querySelector(`:scope [data-part="${name}"]`);
    const measureText = (text: string) => {
      measure.textContent = text;
      return measure.getBoundingClientRect().width;
    };
    const others = Array.from(row.children)
      .filter((c) => !fittedParts.has((c as HTMLElement).dataset.part ?? ""))
      .reduce((sum, c) => sum + widthOf(c), 0);
    const rowStyle = getComputedStyle(row);
    const budget = maxWidth - px(rowStyle.paddingLeft) - px(rowStyle.paddingRight) - others - rowGaps(row) - 1;
    const chip = (name: string, text: string): ChipToFit | null => {
      const element = part(name);
      return element ? { text, chrome: chromeOf(element, true) } : null;
    };
    const badgeElement = part("copies");
    const badge = badgeElement && kind !== "follow"
      ? {
          full: chromeOf(badgeElement, true) + measureText(t("overlay.copies.full")),
          short: chromeOf(badgeElement, true) + measureText(t("overlay.copies.short")),
          none: chromeOf(badgeElement, false),
        }
      : null;
    return fitChips({
      budget, badge, badgeMayShrink: kind === "recording",
      microphone: chip("microphone", s.microphoneName), model: chip("model", s.modelName), measure: measureText,
    });
  }

  // A row child that changes size (a font that arrives late, a longer timer) makes the card
  // measure itself again.
  const resized = useRef<ResizeObserver | null>(null);
  useEffect(() => {
    resized.current = new ResizeObserver(() => remeasure(0));
    void document.fonts?.ready.then(() => remeasure(0));
    return () => resized.current?.disconnect();
  }, []);
  useLayoutEffect(() => {
    for (const child of Array.from(rowRef.current?.children ?? [])) resized.current?.observe(child);
  });

  // The live text keeps to its end while the reader has not scrolled up.
  useLayoutEffect(() => {
    stick.current = true;
  }, [s.panelGeneration]);
  useLayoutEffect(() => {
    const text = textRef.current;
    if (text && stick.current) text.scrollTop = text.scrollHeight;
  });

  useLayoutEffect(() => reporter.current.report(cardRef.current, shown));
  useEffect(() => {
    const card = cardRef.current;
    if (!card) return;
    const again = () => reporter.current.report(card, shownRef.current);
    const observer = new ResizeObserver(again);
    observer.observe(card);
    card.addEventListener("transitionend", again);
    card.addEventListener("animationend", again);
    return () => {
      observer.disconnect();
      card.removeEventListener("transitionend", again);
      card.removeEventListener("animationend", again);
    };
  }, []);
  const shownRef = useRef(shown);
  shownRef.current = shown;

  const cardWidth = fixedWidth ?? width ?? (streaming ? Math.max(minWidth, startWidths[form]) : startWidths[kind === "working" ? "working" : form]);
  const anchor = mode === "details" ? s.detailsAnchor : s.anchor;
  const style: Record<string, string> = { width: `${cardWidth}px` };
  if (fill.kind === "custom") {
    style["--fill"] = fill.color;
    style["--fill-text"] = fill.text;
  }

  return (
    <div class="overlay" data-anchor={anchor}>
      <div ref={cardRef} class="card" data-mode={mode} data-form={form} data-row={kind} data-state={s.state}
        data-visible={s.visible ? "true" : "false"} data-shown={shown ? "true" : "false"} data-fill={fill.kind === "named" ? fill.name : fill.kind}
        data-panel={streaming ? (panelOpen ? "open" : "closed") : undefined} aria-hidden={shown ? undefined : "true"} style={style}
        onPointerDown={(e) => startDrag(e, store.label)}>
        {streaming && (
          <div ref={textRef} class="live-text" data-part="live-text" dir="auto"
            onScroll={(e) => {
              const area = e.currentTarget;
              stick.current = area.scrollHeight - area.scrollTop - area.clientHeight <= 16;
            }}>
            <span class="committed">{s.committed}</span>
            {s.tentative !== "" && <span class="tentative">{`${s.committed !== "" ? " " : ""}${s.tentative}`}</span>}
            {!working && <span class="caret" aria-hidden="true" />}
          </div>
        )}
        <div ref={rowRef} class="row">{children}</div>
      </div>
      <span ref={measureRef} class="chip-text measure" aria-hidden="true" />
    </div>
  );
}

function hintOf(s: PageState, kind: RowKind, t: Translate, language: string): string {
  if (kind !== "recording" && kind !== "details") return "";
  if (s.cancelArmed !== null) return t("overlay.hint.cancel", { key: compactKeyChord(s.cancelArmed, language) || "Esc" });
  if (!s.handsFree) return "";
  const key = compactKeyChord(s.transcribeBinding, language);
  return key ? t("overlay.hint.stop", { key }) : "";
}
