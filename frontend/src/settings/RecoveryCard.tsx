// The first block of Home: the takes a crash interrupted, each to keep (or transcribe) or delete.
import { useEffect, useState } from "preact/hooks";
import { commands, type RecoveredDictation } from "../generated/bindings.ts";
import { useTranslation } from "../lib/i18n.ts";
import { notify } from "./notices.tsx";
import { Button } from "./widgets/Button.tsx";

/** A length in milliseconds as minutes and two-digit seconds ("1:05"). */
export function clockLength(ms: number): string {
  const seconds = Math.round(ms / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function RecoveryCard() {
  const { t, language } = useTranslation();
  const [list, setList] = useState<RecoveredDictation[]>([]);
  const [acting, setActing] = useState<string | null>(null);

  const load = async () => {
    try {
      setList((await commands.listInterruptedDictations()) ?? []);
    } catch (error) {
      console.error("Failed to load interrupted dictations:", error);
      setList([]);
    }
  };
  useEffect(() => {
    void load();
  }, []);
  if (list.length === 0) return null;

  const act = async (id: string, recover: boolean) => {
    setActing(id);
    try {
      const answer = recover ? await commands.recoverDictation(id) : await commands.discardInterruptedDictation(id);
      if (answer.status === "error") notify.error(answer.error);
      else if (recover) notify.success(t("recovery.recovered"));
    } catch (error) {
      console.error(recover ? "Failed to recover dictation:" : "Failed to discard dictation:", error);
    }
    setActing(null);
    await load();
  };
  const time = (d: RecoveredDictation) =>
    new Date(d.started_at * 1000).toLocaleTimeString(language, { hour: "numeric", minute: "2-digit" });
  const what = (d: RecoveredDictation) => {
    if (d.text) return d.text;
    if (d.duration_ms) return t("recovery.audioOnly", { length: clockLength(d.duration_ms) });
    return t("recovery.audioOnlyUnknown");
  };

  return (
    <section class="recovery-card" data-warning-source="interrupted-dictations" data-warning-culprit="Vorsaline"
      data-warning-subject={list.map(time).join(" | ")} data-warning-subject-kind="dictation">
      <h2 class="recovery-title">{t("recovery.title", { count: list.length })}</h2>
      <p class="recovery-description">{t("recovery.description")}</p>
      <ul class="recovery-list">
        {list.map((d) => (
          <li key={d.id} class="recovery-row" data-id={d.id}>
            <span class="recovery-time">{time(d)}</span>
            <span class="recovery-text" dir="auto">{what(d)}</span>
            <span class="recovery-actions">
              <Button variant="secondary" size="sm" disabled={acting !== null} onClick={() => void act(d.id, true)}>
                {t(d.text ? "recovery.keep" : "recovery.transcribe")}
              </Button>
              <Button variant="danger-ghost" size="sm" disabled={acting !== null} onClick={() => void act(d.id, false)}>
                {t("common.delete")}
              </Button>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
