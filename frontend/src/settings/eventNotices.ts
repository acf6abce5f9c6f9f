// The notices the frame raises for problems the core reports while the person dictates elsewhere.
import { t } from "../lib/i18n.ts";
import { listen, type UnlistenFn } from "../lib/bridge.ts";
import { notify } from "./notices.tsx";
import type { SectionId } from "./sections.ts";

type RecordingError = { error_type?: string; detail?: string | null };
type PasteRescue = { text?: string; reason?: string };
type DictationInterrupted = { text?: string; cause?: string };
type ModelState = { event_type?: string; model_name?: string | null; error?: string | null };

const rescueLifetime = 30000;

async function copy(text: string, failure: string) {
  try {
    await navigator.clipboard.writeText(text);
    notify.success(t("common.copied"));
  } catch (error) {
    console.error(failure, error);
  }
}

function micDeniedDescription(platform: string): string {
  return t(`errors.micPermissionDenied.${platform}`, { defaultValue: t("errors.micPermissionDenied.generic") });
}

/** Follows the core's problem events for the page's life; `navigate` moves to a section. */
export function listenForEventNotices(platform: string, navigate: (id: SectionId) => void): Promise<UnlistenFn[]> {
  return Promise.all([
    listen<RecordingError>("recording-error", ({ payload }) => {
      if (payload?.error_type === "microphone_permission_denied")
        notify.error(t("errors.micPermissionDeniedTitle"), { description: micDeniedDescription(platform) });
      else if (payload?.error_type === "no_input_device")
        notify.error(t("errors.noInputDeviceTitle"), { description: t("errors.noInputDevice") });
      else notify.error(t("errors.recordingFailed", { error: payload?.detail || t("errors.unknownError") }));
    }),
    listen<PasteRescue>("paste-rescue", ({ payload }) => {
      navigate("history");
      const text = payload?.text ?? "";
      const failed = payload?.reason === "failed" || payload?.reason === "not_at_caret";
      notify.error(t("errors.pasteRescueTitle"), {
        description: t(failed ? "errors.pasteRescueFailed" : "errors.pasteRescueUnread"),
        duration: rescueLifetime,
        action: { label: t("common.copy"), onClick: () => void copy(text, "Paste rescue copy failed:") },
      });
    }),
    listen<DictationInterrupted>("dictation-interrupted", ({ payload }) => {
      navigate("history");
      const text = payload?.text ?? "";
      notify.error(t("errors.interruptedTitle"), {
        description: t(payload?.cause === "mic_lost" ? "errors.interruptedMicLost" : "errors.interruptedRelaunch"),
        duration: rescueLifetime,
        action: { label: t("common.copy"), onClick: () => void copy(text, "Interrupted dictation copy failed:") },
      });
    }),
    listen<string>("transcription-error", ({ payload }) => {
      notify.error(t("errors.transcriptionFailedTitle"), { description: typeof payload === "string" ? payload : undefined });
    }),
    listen<ModelState>("model-state-changed", ({ payload }) => {
      if (payload?.event_type !== "loading_failed") return;
      notify.error(t("errors.modelLoadFailed", { model: payload.model_name || t("errors.modelLoadFailedUnknown") }), {
        description: payload.error ?? undefined,
      });
    }),
  ]);
}
