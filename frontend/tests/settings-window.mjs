// Opens the settings window against the mock core with a settings record of the test's choosing.
import { sample } from "./mock-core.mjs";
import { open, state } from "./harness.mjs";

// A returning user's settings: onboarding was completed, so the window opens on the main layout.
export const defaults = () => ({
  ...sample({ reference: "AppSettings" }), app_language: "", theme: "system", post_process_enabled: true, debug_mode: false,
  onboarding_completed: true,
});

// Opens the settings window with these settings (an error text instead refuses them).
export async function settingsWindow({ settings = defaults(), error, prepare, wait = true } = {}) {
  state.mock.answer("get_app_settings", () => (error ? { ok: false, error } : { ok: true, value: settings }));
  const page = await open("main", "/index.html", prepare);
  if (wait) await page.locator(".layout").waitFor();
  return page;
}

