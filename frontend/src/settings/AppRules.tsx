// The per-application rules of the Formatting section: applications picked from those running,
// each pasted as spoken, always formatted (optionally with a prompt of its own), or following the
// general settings. The whole list is written back on every change.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commands, type AppRule, type AppStyle, type FrontApp } from "../generated/bindings.ts";
import { useTranslation } from "../lib/i18n.ts";
import { setterOf } from "./setters.ts";
import { useSettingsStore } from "./store.ts";
import { Button } from "./widgets/Button.tsx";
import { Dropdown } from "./widgets/Dropdown.tsx";
import { Select } from "./widgets/Select.tsx";
import { SettingRow } from "./widgets/SettingRow.tsx";
import { useAvailable } from "./widgets/useAvailable.ts";

const styles: AppStyle[] = ["default", "as_spoken", "formatted"];
const styleKeys: Record<AppStyle, string> = { default: "appRules.style.default", as_spoken: "appRules.style.asSpoken", formatted: "appRules.style.formatted" };

// One request per application for the life of the window, shared by every line that shows it.
const icons = new Map<string, Promise<string | null>>();
function iconOf(bundleId: string): Promise<string | null> {
  let request = icons.get(bundleId);
  if (!request) {
    request = commands.getAppIcon(bundleId).catch((error) => {
      console.error("Failed to load the application icon:", error);
      return null;
    });
    icons.set(bundleId, request);
  }
  return request;
}

function AppIcon({ bundleId }: { bundleId: string }) {
  const [icon, setIcon] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    void iconOf(bundleId).then((url) => live && setIcon(url));
    return () => {
      live = false;
    };
  }, [bundleId]);
  if (icon === undefined) return <span class="app-icon" data-state="pending" aria-hidden="true" />;
  if (icon === null || !icon.startsWith("data:image/"))
    return (
      <svg class="app-icon" data-state="generic" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" fill="none"
        stroke="currentColor" stroke-width="1.5">
        <rect x="3.5" y="4.5" width="17" height="15" rx="3" />
        <path d="M3.5 8.5h17" />
      </svg>
    );
  return <img class="app-icon" src={icon} width={24} height={24} alt="" />;
}

export function AppRules() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const available = useAvailable(setterOf("app_rules"));
  const rules: AppRule[] = store.settings?.app_rules ?? [];
  const prompts = store.settings?.post_process_prompts ?? [];
  const writing = store.isUpdating("app_rules") || !available;
  const [picking, setPicking] = useState(false);
  const [running, setRunning] = useState<FrontApp[] | null>(null);
  // The picker takes the place of "Add"; a keyboard user who leaves it with Escape or by choosing
  // lands on "Add" again, once the list written by the choice lets it take the focus.
  const control = useRef<HTMLDivElement>(null);
  const backToAdd = useRef(false);
  useLayoutEffect(() => {
    const add = control.current?.querySelector("button");
    if (picking || !backToAdd.current || !add || add.disabled) return;
    backToAdd.current = false;
    // Not when the user has put the focus somewhere meanwhile.
    if (document.activeElement === null || document.activeElement === document.body) add.focus();
  }, [picking, writing]);
  const closePicker = (focusAdd: boolean) => {
    if (focusAdd) backToAdd.current = true;
    setPicking(false);
  };

  const write = (list: AppRule[]) => void store.updateSetting("app_rules", list);
  const change = (bundleId: string, patch: Partial<AppRule>) => write(rules.map((r) => (r.bundle_id === bundleId ? { ...r, ...patch } : r)));
  const open = () => {
    setPicking(true);
    if (running !== null) return;
    commands.listRunningApps().then((apps) => setRunning(apps ?? []), (error) => console.error("Failed to list running apps:", error));
  };
  const offered = (running ?? []).filter((a) => !rules.some((r) => r.bundle_id === a.bundle_id));

  return (
    <>
      <SettingRow grouped title={t("appRules.title")} description={t("appRules.description")} command={setterOf("app_rules")}>
        <div ref={control} class="app-rules-add">
          {picking ? (
            <div class="app-rules-picker">
              <Select value={null} label={t("appRules.choose")} placeholder={t("appRules.choose")} loading={running === null}
                disabled={writing} openOnMount options={offered.map((a) => ({ value: a.bundle_id, label: a.name || a.bundle_id }))}
                onBlur={() => closePicker(false)} onEscape={() => closePicker(true)}
                onChange={(id) => {
                  const app = offered.find((a) => a.bundle_id === id);
                  if (app) write([...rules, { bundle_id: app.bundle_id, name: app.name, style: "as_spoken", prompt_id: null }]);
                  closePicker(true);
                }} />
            </div>
          ) : (
            <Button variant="secondary" size="sm" disabled={writing} onClick={open}>+ {t("appRules.add")}</Button>
          )}
        </div>
      </SettingRow>
      {rules.map((rule) => {
        const style = rule.style ?? "default";
        return (
          <div key={rule.bundle_id} class="app-rule" data-bundle-id={rule.bundle_id}>
            <div class="app-rule-line">
              <AppIcon bundleId={rule.bundle_id} />
              <div class="app-rule-name">
                <span dir="auto">{rule.name || rule.bundle_id}</span>
                <code class="app-rule-id">{rule.bundle_id}</code>
              </div>
              <div class="app-rule-style">
                <Dropdown label={t("appRules.styleLabel", { app: rule.name || rule.bundle_id })} disabled={writing} selected={style}
                  options={styles.map((s) => ({ value: s, label: t(styleKeys[s]) }))}
                  onSelect={(value) => change(rule.bundle_id, { style: value as AppStyle })} />
              </div>
              <button type="button" class="icon-button" title={t("appRules.remove")} aria-label={t("appRules.remove")} disabled={writing}
                onClick={() => write(rules.filter((r) => r.bundle_id !== rule.bundle_id))}>
                <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round">
                  <path d="M4 4l8 8M12 4l-8 8" />
                </svg>
              </button>
            </div>
            {style === "formatted" && prompts.length > 0 && (
              <div class="app-rule-prompt">
                <span>{t("appRules.prompt")}</span>
                <Select value={rule.prompt_id ?? null} label={t("appRules.prompt")} placeholder={t("appRules.promptPlaceholder")} disabled={writing}
                  options={prompts.map((p) => ({ value: p.id, label: p.name }))}
                  onChange={(id) => change(rule.bundle_id, { prompt_id: id })} />
              </div>
            )}
          </div>
        );
      })}
    </>
  );
}
