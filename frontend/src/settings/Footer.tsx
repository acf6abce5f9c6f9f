// The bar along the bottom of the main layout: the model's status with its picker and where the
// voice goes on the start side; the update control and the version on the end side. The update
// control checks, offers, downloads and installs a new version through the shell's updater, and
// says so when this build has no updater.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands } from "../generated/bindings.ts";
import { invoke, listen } from "../lib/bridge.ts";
import { useTranslation, type Translate } from "../lib/i18n.ts";
import { DownloadProgressDisplay } from "./DownloadProgressDisplay.tsx";
import { ModelStatusSelector } from "./ModelStatusSelector.tsx";
import { PrivacyPostureBadge } from "./PrivacyPosture.tsx";
import { useSettingsStore } from "./store.ts";
import { Dialog } from "./widgets/Dialog.tsx";
import "./footer.css";

type UpdateRecord = { version?: string } | null;
type InstallMessage = { event: "Started"; contentLength?: number | null } | { event: "Progress"; chunkLength: number } | { event: "Finished" };

const upToDateFor = 3000;
const failedFor = 4000;
const unavailable = /not available in this build/;

/** The control's label: the install's progress padded to three places, else the check's state. */
export function updateLabel(t: Translate, s: {
  installing: boolean; progress: number; checking: boolean; failed: boolean; upToDate: boolean; available: boolean; notHere: boolean;
}): string {
  if (s.installing && s.progress > 0 && s.progress < 100) return t("footer.downloading", { progress: String(s.progress).padStart(3, " ") });
  if (s.installing && s.progress === 100) return t("footer.installing");
  if (s.installing) return t("footer.preparing");
  if (s.checking) return t("footer.checking");
  if (s.failed) return t("footer.checkFailed");
  if (s.upToDate) return t("footer.upToDate");
  if (s.available) return t("footer.available");
  if (s.notHere) return t("footer.notAvailable");
  return t("footer.checkForUpdates");
}

// Asks the shell for an update; "unavailable" when this build has no updater to ask.
async function checkForUpdate(): Promise<UpdateRecord | "unavailable"> {
  try {
    return ((await invoke("shell:update_check")) ?? null) as UpdateRecord;
  } catch (error) {
    if (typeof error === "string" && unavailable.test(error)) return "unavailable";
    throw error;
  }
}

function UpdateControl() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const locked = store.updateChecksLocked;
  const [checking, setChecking] = useState(false);
  const [available, setAvailable] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [message, setMessage] = useState<"upToDate" | "failed" | null>(null);
  const [notHere, setNotHere] = useState(false);
  const [portable, setPortable] = useState(false);
  const busy = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const show = (shown: "upToDate" | "failed", ms: number) => {
    clearTimeout(timer.current);
    setMessage(shown);
    timer.current = setTimeout(() => setMessage(null), ms);
  };

  const check = async (manual: boolean) => {
    if (store.updateChecksLocked !== false || busy.current) return;
    busy.current = true;
    setChecking(true);
    try {
      const found = await checkForUpdate();
      if (found === "unavailable") {
        setNotHere(true);
        setAvailable(false);
      } else if (found) {
        setAvailable(true);
        setMessage(null);
      } else {
        setAvailable(false);
        if (manual) show("upToDate", upToDateFor);
      }
    } catch (error) {
      console.error("Failed to check for updates:", error);
      if (manual) show("failed", failedFor);
    } finally {
      busy.current = false;
      setChecking(false);
    }
  };
  const checkNow = useRef(check);
  checkNow.current = check;

  useEffect(() => {
    if (store.isLoading || locked === null) return;
    if (locked) {
      clearTimeout(timer.current);
      setChecking(false);
      setAvailable(false);
      setMessage(null);
      return;
    }
    if (store.settings?.update_checks_enabled) void checkNow.current(false);
    const end = listen("check-for-updates", () => void checkNow.current(true));
    return () => {
      clearTimeout(timer.current);
      void end.then((unlisten) => unlisten());
    };
  }, [store.isLoading, locked, store.settings?.update_checks_enabled]);

  const install = async () => {
    if (store.updateChecksLocked !== false) return;
    try {
      if (await commands.isPortable()) {
        setPortable(true);
        return;
      }
    } catch (error) {
      console.error("Failed to check for a portable installation:", error);
    }
    setInstalling(true);
    setProgress(0);
    let downloaded = 0;
    let total = 0;
    try {
      const found = await checkForUpdate();
      if (!found || found === "unavailable") {
        console.warn("No update available during install attempt");
        return;
      }
      const end = await listen<InstallMessage>("update-install-progress", ({ payload }) => {
        if (payload.event === "Started") {
          total = payload.contentLength ?? 0;
          downloaded = 0;
        } else if (payload.event === "Progress") downloaded += payload.chunkLength;
        setProgress(total > 0 ? Math.min(100, Math.round((downloaded / total) * 100)) : 0);
      });
      try {
        await invoke("shell:update_install");
      } finally {
        end();
      }
      await invoke("shell:restart");
    } catch (error) {
      console.error("Failed to install update:", error);
    } finally {
      setInstalling(false);
      setProgress(0);
    }
  };

  if (locked !== false) return null;
  const label = updateLabel(t, { installing, progress, checking, failed: message === "failed", upToDate: message === "upToDate", available, notHere });
  const disabled = checking || installing;
  const clickable = !disabled && !notHere && (available || message !== "upToDate");
  return (
    <>
      {clickable ? (
        <button type="button" class="update-control" data-available={available ? "" : undefined}
          onClick={() => void (available ? install() : check(true))}>
          {label}
        </button>
      ) : <span class="update-control" data-state={notHere ? "unavailable" : undefined} role="status">{label}</span>}
      {installing && progress > 0 && progress < 100 && <DownloadProgressDisplay size="large" showSpeed={false} items={[{ id: "update", percentage: progress }]} />}
      <span class="footer-separator" aria-hidden="true">•</span>
      <Dialog open={portable} title={t("footer.portableUpdateTitle")} closeLabel={t("common.close")} onOpenChange={() => setPortable(false)}
        footer={
          <>
            <button type="button" class="button" data-variant="secondary" onClick={() => setPortable(false)}>{t("common.close")}</button>
            {__WEBSITE__ && (
              <button type="button" class="button" data-variant="primary" onClick={() => {
                invoke("shell:open_url", { url: __WEBSITE__ }).catch((error) => console.error("Failed to open the address:", error));
                setPortable(false);
              }}>
                {t("footer.portableUpdateBrowseButton")}
              </button>
            )}
          </>
        }>
        <p>{t("footer.portableUpdateBrowseMessage")}</p>
      </Dialog>
    </>
  );
}

export function Footer({ onOpenModels }: { onOpenModels: () => void }) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke("shell:app_version")
      .then((v) => setVersion(typeof v === "string" ? v : __APP_VERSION__))
      .catch((error) => {
        console.error("Failed to get app version:", error);
        setVersion(__APP_VERSION__);
      });
  }, []);
  return (
    <footer class="footer">
      <div class="footer-start">
        <ModelStatusSelector />
        <PrivacyPostureBadge onOpen={onOpenModels} />
      </div>
      <div class="footer-end">
        <UpdateControl />
        {version !== null && <span class="footer-version">v{version}</span>}
      </div>
    </footer>
  );
}
