// The settings window's one copy of the settings: every section reads it here and writes through
// these operations, which change the copy at once and then ask the core; a write that fails puts
// the field's old value back. Events from the core make it read the settings again.
import { useEffect, useState } from "preact/hooks";
import { commands, type AppSettings, type AudioDevice, type CommandResult } from "../generated/bindings.ts";
import { invoke, listen } from "../lib/bridge.ts";
import { isAvailable, onAvailabilityChange, setAvailableCommands } from "../lib/availability.ts";
import { notify } from "./notices.tsx";
import { SETTER_COMMANDS, type SettingField } from "./setters.ts";

type Answer = CommandResult<unknown, string>;
type Binding = (...args: unknown[]) => Promise<unknown>;

const camelCase = (name: string) => name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

/** The binding of a core command by its snake_case name. */
function binding(name: string): Binding {
  return (commands as unknown as Record<string, Binding>)[camelCase(name)];
}

const defaultDevice: AudioDevice = { index: "default", name: "Default", is_default: true };

class Failure extends Error {}

type Write = { value: unknown; settled: boolean; failed: boolean };

// The writes of one updating key since it was last quiet, in the order they started. A failed
// write puts back the value of the newest earlier write that has not failed, or the value from
// before them all, and only while every newer write has failed too: it never undoes a newer
// choice, and two refused writes leave the value the core still holds.
class WriteOrder {
  private chains = new Map<string, { before: { value: unknown } | null; writes: Write[] }>();

  /** `before` is the value the first write of a quiet key replaces (null: none to put back). */
  start(key: string, before: { value: unknown } | null, value: unknown): Write {
    let chain = this.chains.get(key);
    if (!chain) this.chains.set(key, (chain = { before, writes: [] }));
    const write = { value, settled: false, failed: false };
    chain.writes.push(write);
    return write;
  }

  /** Settles a write; answers the value to put back, if any. */
  settle(key: string, write: Write, ok: boolean): { value: unknown } | null {
    const chain = this.chains.get(key);
    if (!chain) return null;
    write.settled = true;
    write.failed = !ok;
    const at = chain.writes.indexOf(write);
    let restore: { value: unknown } | null = null;
    if (!ok && chain.writes.slice(at + 1).every((w) => w.failed)) {
      const standing = chain.writes.slice(0, at).reverse().find((w) => !w.failed);
      restore = standing ? { value: standing.value } : chain.before;
    }
    if (chain.writes.every((w) => w.settled)) this.chains.delete(key);
    return restore;
  }
}

// The default device followed by the core's others; only the default when the core fails.
async function deviceList(read: () => Promise<CommandResult<AudioDevice[], string>>, failure: string): Promise<AudioDevice[]> {
  try {
    const answer = await read();
    if (answer.status !== "ok") return [defaultDevice];
    return [defaultDevice, ...answer.data.filter((d) => d.name !== "Default" && d.name !== "default")];
  } catch (error) {
    console.error(failure, error);
    return [defaultDevice];
  }
}

function filledIn(settings: AppSettings): AppSettings {
  const empty = (v: unknown) => v === null || v === undefined || v === "";
  return {
    ...settings,
    always_on_microphone: settings.always_on_microphone ?? false,
    selected_microphone: empty(settings.selected_microphone) ? "Default" : settings.selected_microphone,
    clamshell_microphone: empty(settings.clamshell_microphone) ? "Default" : settings.clamshell_microphone,
    selected_output_device: empty(settings.selected_output_device) ? "Default" : settings.selected_output_device,
  };
}

export class SettingsStore {
  settings: AppSettings | null = null;
  defaultSettings: AppSettings | null = null;
  isLoading = true;
  audioDevices: AudioDevice[] = [defaultDevice];
  outputDevices: AudioDevice[] = [defaultDevice];
  customSounds = { start: false, stop: false };
  postProcessModelOptions: Record<string, string[]> = {};
  postProcessModelFetchFailed: Record<string, boolean> = {};
  updateChecksLocked: boolean | null = null;

  private updating = new Map<string, number>();
  private writes = new WriteOrder();
  private started = false;
  private listeners = new Set<() => void>();

  constructor() {
    onAvailabilityChange(() => this.changed());
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private changed() {
    for (const listener of [...this.listeners]) listener();
  }

  // Merges into the copy current now, never into one read before an await.
  private merge(patch: Partial<AppSettings>) {
    if (!this.settings) return;
    this.settings = { ...this.settings, ...patch };
    this.changed();
  }

  private begin(key: string) {
    this.updating.set(key, (this.updating.get(key) ?? 0) + 1);
    this.changed();
  }

  private end(key: string) {
    const left = (this.updating.get(key) ?? 1) - 1;
    if (left > 0) this.updating.set(key, left);
    else this.updating.delete(key);
    this.changed();
  }

  getSetting<K extends SettingField>(field: K): AppSettings[K] | undefined {
    return this.settings?.[field];
  }

  isUpdating(key: string): boolean {
    return (this.updating.get(key) ?? 0) > 0;
  }

  isAvailable(command: string): boolean {
    return isAvailable(command);
  }

  async updateSetting<K extends SettingField>(field: K, value: AppSettings[K]) {
    const write = this.writes.start(field, this.settings ? { value: this.settings[field] } : null, value);
    this.begin(field);
    this.merge({ [field]: value } as Partial<AppSettings>);
    const setter = SETTER_COMMANDS[field];
    // A refusal is the core's answer, whose text is shown; a throw is the page's own failure.
    let failure: { error: unknown; refusal?: string } | null = null;
    if (!setter) {
      if (field !== "bindings" && field !== "selected_model") console.warn(`No handler for setting: ${field}`);
    } else {
      try {
        const answer = (await binding(setter.command)(setter.send ? setter.send(value) : value)) as Answer;
        if (answer.status === "error") failure = { error: answer.error, refusal: answer.error };
      } catch (error) {
        failure = { error };
      }
    }
    const restore = this.writes.settle(field, write, failure === null);
    if (failure) console.error(`Failed to update setting ${field}:`, failure.error);
    if (restore) this.merge({ [field]: restore.value } as Partial<AppSettings>);
    if (failure?.refusal !== undefined) notify.error(failure.refusal);
    this.end(field);
  }

  /** Takes a value the core has already stored by a command of its own. */
  noteStored<K extends SettingField>(field: K, value: AppSettings[K]) {
    this.merge({ [field]: value } as Partial<AppSettings>);
  }

  /** Writes a value the core checks whole (a program path): the copy changes only once the core
   *  took it; answers the refusal text, or null. */
  async writeChecked<K extends SettingField>(field: K, value: AppSettings[K]): Promise<string | null> {
    const setter = SETTER_COMMANDS[field];
    if (!setter) return null;
    this.begin(field);
    try {
      const answer = (await binding(setter.command)(setter.send ? setter.send(value) : value)) as Answer;
      if (answer.status === "error") {
        console.error(`Failed to update setting ${field}:`, answer.error);
        return answer.error;
      }
      this.merge({ [field]: value } as Partial<AppSettings>);
      return null;
    } catch (error) {
      console.error(`Failed to update setting ${field}:`, error);
      return String(error instanceof Error ? error.message : error);
    } finally {
      this.end(field);
    }
  }

  async resetSetting(field: SettingField) {
    const value = this.defaultSettings?.[field];
    if (value !== undefined) await this.updateSetting(field, value);
  }

  async refreshSettings() {
    try {
      const answer = await commands.getAppSettings();
      if (answer.status === "ok") this.settings = filledIn(answer.data);
      else console.error("Failed to load settings:", answer.error);
    } catch (error) {
      console.error("Failed to load settings:", error);
    }
    this.isLoading = false;
    this.changed();
  }

  async refreshAudioDevices() {
    this.audioDevices = await deviceList(commands.getAvailableMicrophones, "Failed to load audio devices:");
    this.changed();
  }

  async refreshOutputDevices() {
    this.outputDevices = await deviceList(commands.getAvailableOutputDevices, "Failed to load output devices:");
    this.changed();
  }

  /** Sets a binding's chord; a refusal puts the previous chord back and is passed on. */
  async updateBinding(id: string, chord: string) {
    const key = `binding_${id}`;
    const previous = this.settings?.bindings?.[id];
    const write = this.writes.start(key, previous ? { value: previous.current_binding } : null, chord);
    this.begin(key);
    const setChord = (current_binding: string) => {
      const bindings = this.settings?.bindings;
      const binding = bindings?.[id];
      if (bindings && binding) this.merge({ bindings: { ...bindings, [id]: { ...binding, current_binding } } });
    };
    setChord(chord);
    try {
      const answer = await commands.changeBinding(id, chord);
      if (answer.status === "error") throw new Failure(answer.error);
      if (!answer.data.success) throw new Failure(answer.data.error || "Failed to update binding");
      this.writes.settle(key, write, true);
    } catch (error) {
      console.error(`Failed to update binding ${id}:`, error);
      const restore = this.writes.settle(key, write, false);
      if (restore) setChord(restore.value as string);
      throw error;
    } finally {
      this.end(key);
    }
  }

  async resetBinding(id: string) {
    const key = `binding_${id}`;
    this.begin(key);
    try {
      const answer = await commands.resetBinding(id);
      if (answer.status === "error") throw new Failure(answer.error);
      await this.refreshSettings();
    } catch (error) {
      console.error(`Failed to reset binding ${id}:`, error);
    } finally {
      this.end(key);
    }
  }

  // Runs one write of the core under an updating key; a thrown failure or an error answer is
  // logged with the prefix and answered false.
  private async guarded(key: string, prefix: string, work: () => Promise<void>): Promise<boolean> {
    this.begin(key);
    try {
      await work();
      return true;
    } catch (error) {
      console.error(prefix, error instanceof Failure ? error.message : error);
      return false;
    } finally {
      this.end(key);
    }
  }

  private static ok(answer: Answer) {
    if (answer.status === "error") throw new Failure(answer.error);
  }

  async setPostProcessProvider(id: string) {
    const key = "post_process_provider_id";
    const previous = this.settings?.post_process_provider_id;
    const write = this.writes.start(key, previous !== undefined ? { value: previous } : null, id);
    this.merge({ post_process_provider_id: id });
    this.postProcessModelOptions = { ...this.postProcessModelOptions, [id]: [] };
    const done = await this.guarded(key, "Failed to set post-process provider:", async () => {
      SettingsStore.ok(await commands.setPostProcessProvider(id));
      await this.refreshSettings();
    });
    const restore = this.writes.settle(key, write, done);
    if (restore) this.merge({ post_process_provider_id: restore.value as string });
  }

  // Writes one provider field; the page copy changes only once the settings are read again after
  // the core took it. Answers the core's refusal text, or null.
  async updatePostProcessSetting(field: "base_url" | "api_key" | "model", providerId: string, value: string): Promise<string | null> {
    const send = {
      base_url: commands.changePostProcessBaseUrlSetting,
      api_key: commands.changePostProcessApiKeySetting,
      model: commands.changePostProcessModelSetting,
    }[field];
    let refusal: string | null = null;
    await this.guarded(`post_process_${field}:${providerId}`, `Failed to update post-process ${field.replace("_", " ")}:`, async () => {
      const answer = await send(providerId, value);
      if (answer.status === "error") {
        refusal = answer.error;
        throw new Failure(answer.error);
      }
      await this.refreshSettings();
    });
    return refusal;
  }

  /** Saves a base address, then clears the provider's model and its fetched names; answers the
   *  core's refusal text of either step, or null. */
  async updatePostProcessBaseUrl(providerId: string, url: string): Promise<string | null> {
    let refusal: string | null = null;
    await this.guarded(`post_process_base_url:${providerId}`, "Failed to update post-process base URL:", async () => {
      const saved = await commands.changePostProcessBaseUrlSetting(providerId, url);
      if (saved.status === "error") {
        refusal = saved.error;
        return console.error("Failed to persist base URL:", saved.error);
      }
      const reset = await commands.changePostProcessModelSetting(providerId, "");
      if (reset.status === "error") {
        refusal = reset.error;
        return console.error("Failed to reset model setting:", reset.error);
      }
      this.postProcessModelOptions = { ...this.postProcessModelOptions, [providerId]: [] };
      await this.refreshSettings();
    });
    return refusal;
  }

  updatePostProcessApiKey(providerId: string, apiKey: string): Promise<string | null> {
    this.postProcessModelOptions = { ...this.postProcessModelOptions, [providerId]: [] };
    return this.updatePostProcessSetting("api_key", providerId, apiKey);
  }

  updatePostProcessModel(providerId: string, model: string): Promise<string | null> {
    return this.updatePostProcessSetting("model", providerId, model);
  }

  // The settings are read again after every attempt, so the controls show what was stored;
  // answers the core's refusal text, or null.
  private async transcriptionWrite(key: string, send: () => Promise<Answer>): Promise<string | null> {
    let refusal: string | null = null;
    await this.guarded(key, `Failed to update ${key}:`, async () => {
      const answer = await send();
      await this.refreshSettings();
      if (answer.status === "error") {
        refusal = answer.error;
        throw new Failure(answer.error);
      }
    });
    return refusal;
  }

  setTranscriptionProvider(id: string) {
    return this.transcriptionWrite("transcription_provider", () => commands.setTranscriptionProvider(id));
  }
  updateTranscriptionApiKey(providerId: string, apiKey: string) {
    return this.transcriptionWrite(`transcription_api_key:${providerId}`, () =>
      commands.changeTranscriptionApiKeySetting(providerId, apiKey),
    );
  }
  updateTranscriptionModel(providerId: string, model: string) {
    return this.transcriptionWrite(`transcription_model:${providerId}`, () =>
      commands.changeTranscriptionModelSetting(providerId, model),
    );
  }
  updateTranscriptionBaseUrl(providerId: string, url: string) {
    return this.transcriptionWrite(`transcription_base_url:${providerId}`, () =>
      commands.changeTranscriptionBaseUrlSetting(providerId, url),
    );
  }

  async fetchPostProcessModels(providerId: string): Promise<string[]> {
    let models: string[] = [];
    const done = await this.guarded(`post_process_models_fetch:${providerId}`, "Failed to fetch models:", async () => {
      const answer = await commands.fetchPostProcessModels(providerId);
      if (answer.status === "error") throw new Failure(answer.error);
      models = answer.data;
    });
    if (done) this.postProcessModelOptions = { ...this.postProcessModelOptions, [providerId]: models };
    this.postProcessModelFetchFailed = { ...this.postProcessModelFetchFailed, [providerId]: !done };
    this.changed();
    return models;
  }

  async playTestSound(kind: string) {
    try {
      await commands.playTestSound(kind);
    } catch (error) {
      console.error(`Failed to play test sound (${kind}):`, error);
    }
  }

  async checkCustomSounds() {
    try {
      this.customSounds = await commands.checkCustomSounds();
      this.changed();
    } catch (error) {
      console.error("Failed to check custom sounds:", error);
    }
  }

  private async loadDefaultSettings() {
    try {
      const answer = await commands.getDefaultSettings();
      if (answer.status === "ok") this.defaultSettings = answer.data;
      else console.error("Failed to load default settings:", answer.error);
    } catch (error) {
      console.error("Failed to load default settings:", error);
    }
  }

  private async loadUpdateChecksLocked() {
    try {
      this.updateChecksLocked = await commands.isUpdateChecksLocked();
    } catch (error) {
      console.error("Failed to check update checks lock state:", error);
      this.updateChecksLocked = false;
    }
  }

  /** Reads everything once and follows the core's events; later calls do nothing. */
  async initialize() {
    if (this.started) return;
    this.started = true;
    await Promise.all([this.loadDefaultSettings(), this.refreshSettings(), this.checkCustomSounds(), this.loadUpdateChecksLocked()]);
    this.changed();
    await listen("model-state-changed", () => void this.refreshSettings());
    await listen<{ setting: string }>("settings-changed", ({ payload }) => {
      void this.refreshSettings();
      if (payload?.setting === "selected_microphone") void this.refreshAudioDevices();
    });
  }
}

export const settingsStore = new SettingsStore();

/** Asks the shell once which commands have a body in this build. */
export async function loadAvailableCommands() {
  try {
    const names = await invoke("shell:available_commands");
    if (Array.isArray(names)) setAvailableCommands(names.filter((n): n is string => typeof n === "string"));
  } catch (error) {
    console.error("Failed to load the available commands:", error);
  }
}

/** The store, starting it on the first read; the view renders again whenever it changes. */
export function useSettingsStore(): SettingsStore {
  const [, setVersion] = useState(0);
  useEffect(() => {
    const stop = settingsStore.subscribe(() => setVersion((v) => v + 1));
    if (settingsStore.isLoading) void settingsStore.initialize();
    return stop;
  }, []);
  return settingsStore;
}
