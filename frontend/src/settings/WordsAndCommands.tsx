// The text stage's editors of the Advanced section: custom words with the learned ones, the
// spoken-commands switch that names the command words of the page's language, and command mode
// with its wake phrase and target.
import { useEffect, useState } from "preact/hooks";
import { commands } from "../generated/bindings.ts";
import { useTranslation } from "../lib/i18n.ts";
import { notify } from "./notices.tsx";
import { setterOf } from "./setters.ts";
import { ShortcutInput } from "./ShortcutInput.tsx";
import { useSettingsStore } from "./store.ts";
import { Button } from "./widgets/Button.tsx";
import { CommitField } from "./widgets/CommitField.tsx";
import { SettingRow, useRowEnabled } from "./widgets/SettingRow.tsx";
import { SettingsGroup } from "./widgets/SettingsGroup.tsx";
import { TextInput } from "./widgets/TextInput.tsx";
import { ToggleSwitch } from "./widgets/ToggleSwitch.tsx";
import { useAvailable } from "./widgets/useAvailable.ts";

export const maxWordLength = 50;

/** The word the input adds: no quotes or angle brackets, single blanks, trimmed. */
export function cleanWord(input: string): string {
  return input.replace(/[<>"']/g, "").replace(/\s+/g, " ").trim();
}

export function CustomWords() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const [input, setInput] = useState("");
  const words = store.settings?.custom_words ?? [];
  const learned = new Map((store.settings?.learned_words ?? []).map((w) => [w.word, w.heard]));
  const writing = store.isUpdating("custom_words");
  const row = { grouped: true, command: setterOf("custom_words") };
  const enabled = useRowEnabled(row);
  // A learned word is forgotten by the core, not written out of the list.
  const forgetting = useAvailable("forget_learned_word");
  const candidate = cleanWord(input);
  const addable = candidate.length > 0 && [...candidate].length <= maxWordLength;

  const add = () => {
    if (!addable || writing) return;
    if (words.includes(candidate)) {
      notify.error(t("advanced.customWords.duplicate", { word: candidate }));
      return;
    }
    void store.updateSetting("custom_words", [...words, candidate]);
    setInput("");
  };
  const remove = async (word: string) => {
    if (!learned.has(word)) return void store.updateSetting("custom_words", words.filter((w) => w !== word));
    try {
      await commands.forgetLearnedWord(word);
    } catch (error) {
      console.error("Failed to forget learned word:", error);
      return;
    }
    await store.refreshSettings();
  };

  return (
    <>
      <SettingRow title={t("advanced.customWords.title")} description={t("advanced.customWords.description")} {...row}>
        <div class="words-input">
          <TextInput value={input} placeholder={t("advanced.customWords.placeholder")} aria-label={t("advanced.customWords.title")}
            disabled={!enabled || writing} onInput={(e) => setInput((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              e.preventDefault();
              add();
            }} />
          <Button size="sm" disabled={!enabled || writing || !addable} onClick={add}>{t("advanced.customWords.add")}</Button>
        </div>
      </SettingRow>
      <ToggleSwitch grouped command={setterOf("learn_words_from_corrections")} label={t("advanced.customWords.learn.label")}
        description={t("advanced.customWords.learn.description")} checked={store.settings?.learn_words_from_corrections ?? false}
        updating={store.isUpdating("learn_words_from_corrections")}
        onChange={(on) => void store.updateSetting("learn_words_from_corrections", on)} />
      {words.length > 0 && (
        <div class="word-chips" data-grouped="">
          {words.map((word) => (
            <button key={word} type="button" class="word-chip" disabled={!enabled || writing || (learned.has(word) && !forgetting)}
              aria-label={t("advanced.customWords.remove", { word })} onClick={() => void remove(word)}>
              <span>{word}</span>
              {learned.has(word) && (
                <span class="word-learned" title={t("advanced.customWords.learn.heardAs", { heard: learned.get(word) })}>
                  {t("advanced.customWords.learn.tag")}
                </span>
              )}
              <span aria-hidden="true">×</span>
            </button>
          ))}
          {!forgetting && words.some((w) => learned.has(w)) && <p class="setting-note word-chips-note">{t("common.notAvailable")}</p>}
        </div>
      )}
    </>
  );
}

const firstWords = { new_line: "new line", new_paragraph: "new paragraph", scratch_that: "scratch that" };

export function SpokenCommandsToggle() {
  const { t, language } = useTranslation();
  const store = useSettingsStore();
  const [words, setWords] = useState(firstWords);
  useEffect(() => {
    let live = true;
    commands.spokenCommandWords(language)
      .then((answer) => {
        if (live && answer && answer.new_line && answer.new_paragraph && answer.scratch_that) setWords(answer);
      })
      .catch((error) => console.error("Failed to load the spoken command words:", error));
    return () => {
      live = false;
    };
  }, [language]);
  const names = { newLine: words.new_line, newParagraph: words.new_paragraph, scratchThat: words.scratch_that };
  return (
    <ToggleSwitch grouped command={setterOf("spoken_commands")} label={t("advanced.spokenCommands.label")}
      description={`${t("advanced.spokenCommands.description", names)} ${t("advanced.spokenCommands.undo", names)}`}
      checked={store.settings?.spoken_commands ?? false} updating={store.isUpdating("spoken_commands")}
      onChange={(on) => void store.updateSetting("spoken_commands", on)} />
  );
}

function useTargetKind(target: string): string | null {
  const [kind, setKind] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands.commandModeTargetKind(target)
      .then((answer) => live && setKind(answer))
      .catch((error) => console.error("Failed to check the command mode target:", error));
    return () => {
      live = false;
    };
  }, [target]);
  return kind;
}

export function CommandModeGroup() {
  const { t } = useTranslation();
  const store = useSettingsStore();
  const target = store.settings?.command_mode_target ?? "";
  const kind = useTargetKind(target);
  const wakeRow = { grouped: true, command: setterOf("command_mode_wake_phrase") };
  const targetRow = { grouped: true, command: setterOf("command_mode_target") };
  const wakeEnabled = useRowEnabled(wakeRow);
  const targetEnabled = useRowEnabled(targetRow);
  const footer = target.trim() === "" ? undefined
    : t(kind === "command" ? "advanced.commandMode.kindCommand" : kind === "address" ? "advanced.commandMode.kindAddress" : "advanced.commandMode.kindNone");
  return (
    <SettingsGroup title={t("advanced.groups.commandMode")} footer={footer}>
      <ToggleSwitch grouped command={setterOf("command_mode")} label={t("advanced.commandMode.enabled.label")}
        description={t("advanced.commandMode.enabled.description")} checked={store.settings?.command_mode ?? false}
        updating={store.isUpdating("command_mode")} onChange={(on) => void store.updateSetting("command_mode", on)} />
      <SettingRow title={t("advanced.commandMode.wake.title")} description={t("advanced.commandMode.wake.description")} {...wakeRow}>
        <TextInput value={store.settings?.command_mode_wake_phrase ?? ""} placeholder={t("advanced.commandMode.wake.placeholder")}
          aria-label={t("advanced.commandMode.wake.title")} disabled={!wakeEnabled}
          onInput={(e) => void store.updateSetting("command_mode_wake_phrase", (e.currentTarget as HTMLInputElement).value)} />
      </SettingRow>
      <SettingRow title={t("advanced.commandMode.target.title")} description={t("advanced.commandMode.target.description")} {...targetRow}>
        <CommitField value={target} label={t("advanced.commandMode.target.title")} placeholder={t("advanced.commandMode.target.placeholder")}
          disabled={!targetEnabled} onCommit={(value) => store.writeChecked("command_mode_target", value)} />
      </SettingRow>
      <ShortcutInput bindingId="transcribe_command" grouped />
    </SettingsGroup>
  );
}
