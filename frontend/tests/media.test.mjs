// The Files section against the mock core: files routed to one run or to the queue (from the
// dialog and from a drop), the single run's guard, progress and failure, saving, the queue's
// lines, the missing-tools line, watched folders, and rows whose commands have no body.
import { test } from "node:test";
import assert from "node:assert/strict";
import { state, until } from "./harness.mjs";
import { copied, sectionWindow, tabWalk } from "./section-window.mjs";
import { missingToolsCases, progressCases, proposedNameCases } from "./media-cases.mjs";

const tools = (ffmpeg, yt_dlp) => () => ({ ok: true, value: { ffmpeg, yt_dlp } });
const queueOf = (running, jobs) => ({ running, jobs: jobs.map(([name, s, extra = {}]) => ({ source: `/home/ann/in/${name}`, name, state: s, written_to: null, error: null, ...extra })) });
const mediaAnswers = (extra = {}) => ({
  get_media_tools: tools("/usr/bin/ffmpeg", "/usr/bin/yt-dlp"),
  get_media_queue: () => ({ ok: true, value: { running: false, jobs: [] } }),
  enqueue_media: () => ({ ok: true, value: null }),
  ...extra,
});
const drop = (type, paths = []) => state.mock.send("drag-drop", { type, paths });

test("one file goes to a single run, three to the queue with the chosen format; the drop highlight follows the drag", async () => {
  let finish;
  const page = await sectionWindow("media", {
    answers: mediaAnswers({ transcribe_media: () => new Promise((r) => (finish = r)), "shell:dialog_open": () => ({ ok: true, value: ["/home/ann/one.m4a"] }) }),
  });
  await page.getByRole("button", { name: "Choose File" }).click();
  await until(() => state.mock.callsOf("transcribe_media").length === 1, "the single run");
  const dialog = state.mock.callsOf("shell:dialog_open")[0];
  assert.equal(dialog.multiple, true);
  assert.equal(dialog.filters[0].name, "Audio and video");
  assert.equal(dialog.filters[0].extensions.length, 15);
  assert.equal(await page.locator(".media-link").inputValue(), "/home/ann/one.m4a");
  assert.equal(await page.locator(".media-link").isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Choose File" }).isDisabled(), true);
  const stop = page.locator(".media-drop").getByRole("button", { name: "Stop" });
  assert.equal(await stop.locator("svg").count(), 1, "Stop carries its icon");
  await stop.click();
  await until(() => state.mock.callsOf("cancel_media_transcription").length === 1, "the stop");
  // A second start while one runs does nothing.
  await drop("drop", ["/home/ann/two.m4a"]);
  await page.waitForTimeout(50);
  assert.equal(state.mock.callsOf("transcribe_media").length, 1);
  finish({ ok: true, value: { title: "one.m4a", text: "Hello there.", segments: [] } });
  await until(async () => (await page.locator(".media-transcript-text").count()) === 1, "the transcript");

  await page.locator(".media-format-row .dropdown-button").click();
  await page.locator(".popup-option", { hasText: "Web Subtitles" }).click();
  await drop("over");
  assert.equal(await page.locator(".media-drop[data-drag-over]").count(), 1);
  await drop("leave");
  assert.equal(await page.locator(".media-drop[data-drag-over]").count(), 0);
  await drop("over");
  await drop("drop", ["/a b.wav", "/c.mp3", "/d.mkv"]);
  await until(() => state.mock.callsOf("enqueue_media").length === 1, "the queue");
  assert.deepEqual(state.mock.callsOf("enqueue_media"), [{ sources: ["/a b.wav", "/c.mp3", "/d.mkv"], format: "vtt" }]);
  assert.equal(await page.locator(".media-drop[data-drag-over]").count(), 0);
  await drop("drop", []);
  await page.waitForTimeout(50);
  assert.equal(state.mock.callsOf("transcribe_media").length + state.mock.callsOf("enqueue_media").length, 2);
});

test("progress of the single run shows and fills the transcript; progress of queued files does not touch it", async () => {
  let finish;
  const page = await sectionWindow("media", { answers: mediaAnswers({ transcribe_media: () => new Promise((r) => (finish = r)) }) });
  const progress = (fields) => state.mock.send("media-transcription-progress", { stage: "transcribing", done: 0, total: 0, title: "", text: "", segments: [], ...fields });
  await progress({ title: "queued.wav", text: "from the queue" });
  assert.equal(await page.locator(".media-transcript").count(), 0);
  await page.locator(".media-link").fill("  https://example.com/talk  ");
  await page.locator(".media-link").press("Enter");
  await until(() => state.mock.callsOf("transcribe_media").length === 1, "the run");
  assert.deepEqual(state.mock.callsOf("transcribe_media"), [{ source: "https://example.com/talk" }]);
  await progress({ stage: "fetching", title: "Talk" });
  assert.equal(await page.locator(".media-progress").textContent(), "Fetching the audio.");
  await progress({ done: 1, total: 3, title: "Talk", text: "first part" });
  assert.equal(await page.locator(".media-progress").textContent(), "Transcribing part 2 of 3.");
  assert.equal(await page.locator(".media-transcript-text").textContent(), "first part");
  finish({ ok: false, error: "yt-dlp said no" });
  await until(async () => (await page.locator(".media-failure").count()) === 1, "the failure");
  assert.equal(await page.locator(".media-failure").textContent(), "That did not work. yt-dlp said no");
  assert.equal(await page.locator(".media-failure").getAttribute("data-warning-subject"), "Talk");
  assert.equal(await page.locator(".media-progress").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Transcribe" }).isDisabled(), false);
});

test("progress lines, proposed names and missing tools follow their tables", async () => {
  const page = await sectionWindow("media", { answers: mediaAnswers() });
  const results = await page.evaluate(async ([progress, names]) => {
    const m = await import("/src/settings/MediaSection.tsx");
    const { t } = await import("/src/lib/i18n.ts");
    return { progress: progress.map((p) => m.progressLine(p, t)), names: names.map((n) => m.proposedName(n)) };
  }, [progressCases.map((c) => c.payload), proposedNameCases.map((c) => c.title)]);
  assert.deepEqual(results.progress, progressCases.map((c) => c.line));
  assert.deepEqual(results.names, proposedNameCases.map((c) => c.name));
  for (const c of missingToolsCases) {
    const p = await sectionWindow("media", { answers: mediaAnswers({ get_media_tools: c.tools }) });
    await p.waitForTimeout(50);
    const line = p.locator(".media-tools-missing");
    assert.equal(await line.count() ? await line.textContent() : null, c.line, c.what);
    await p.close();
    state.mock.pages.clear();
  }
});

test("saving offers subtitles only with segments and proposes the title's name; copy shows Copied", async () => {
  let transcript = { title: "talk.v2.final.m4a", text: "Words.", segments: [] };
  const page = await sectionWindow("media", {
    answers: mediaAnswers({
      transcribe_media: () => ({ ok: true, value: transcript }),
      "shell:dialog_save": () => ({ ok: true, value: "/home/ann/talk.md" }),
      save_transcript: () => ({ ok: false, error: "The folder is not writable" }),
    }),
  });
  await page.locator(".media-link").fill("/home/ann/talk.v2.final.m4a");
  await page.getByRole("button", { name: "Transcribe" }).click();
  await page.locator(".media-transcript").waitFor();
  assert.match(await page.locator(".media-transcript-hint").textContent(), /Subtitles need a model that reports times/);
  await page.getByRole("button", { name: "Copy" }).click();
  await until(async () => (await copied(page)).length === 1, "the copy");
  assert.equal(await page.locator(".media-transcript-actions").getByRole("button", { name: "Copied" }).count(), 1);
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await until(() => state.mock.callsOf("save_transcript").length === 1, "the save");
  const asked = state.mock.callsOf("shell:dialog_save")[0];
  assert.equal(asked.defaultPath, "talk.v2.final.txt");
  assert.deepEqual(asked.filters.map((f) => f.name), ["Plain Text", "Markdown"]);
  assert.deepEqual(state.mock.callsOf("save_transcript")[0], { path: "/home/ann/talk.md", title: "talk.v2.final.m4a", text: "Words.", segments: [] });
  await until(async () => (await page.locator(".media-failure").textContent()) === "That did not work. The folder is not writable", "the failure");

  transcript = { title: "", text: "Timed.", segments: [{ start_ms: 0, end_ms: 900, text: "Timed." }] };
  await page.locator(".media-link").fill("/x.wav");
  await page.getByRole("button", { name: "Transcribe" }).click();
  await until(async () => (await page.locator(".media-transcript-text").textContent()) === "Timed.", "the second transcript");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await until(() => state.mock.callsOf("shell:dialog_save").length === 2, "the second dialog");
  const second = state.mock.callsOf("shell:dialog_save")[1];
  assert.equal(second.defaultPath, "transcript.txt");
  assert.deepEqual(second.filters.map((f) => f.name), ["Plain Text", "Markdown", "Subtitles", "Web Subtitles"]);
});

test("the queue: its lines, counts, failures marker, Stop while running and Clear after", async () => {
  const running = queueOf(true, [["a.wav", "done", { written_to: "/home/ann/in/a.txt" }], ["b.wav", "failed", { error: "no audio stream" }],
    ["c.wav", "running"], ["d.wav", "waiting"]]);
  const page = await sectionWindow("media", {
    size: { width: 680, height: 570 },
    answers: mediaAnswers({ get_media_queue: () => ({ ok: true, value: running }), stop_media_queue: () => ({ ok: true, value: null }), clear_media_queue: () => ({ ok: true, value: null }) }),
  });
  const group = page.locator('[data-group="queue"]');
  await group.waitFor();
  assert.equal(await group.locator(".media-queue-status").textContent(), "1 of 4 done (1 did not work)");
  assert.deepEqual(await group.locator(".media-job-end").allTextContents(), ["a.txt", "no audio stream", "", ""]);
  assert.equal(await group.locator(".media-job-name").first().getAttribute("title"), "/home/ann/in/a.wav");
  assert.equal(await group.getAttribute("data-warning-subject"), "b.wav");
  await group.getByRole("button", { name: "Stop" }).click();
  await until(() => state.mock.callsOf("stop_media_queue").length === 1, "the stop");
  await state.mock.send("media-queue-changed", { state: queueOf(false, [["a.wav", "done"], ["b.wav", "done"], ["c.wav", "failed", { error: "x" }], ["d.wav", "skipped"]]) });
  await until(async () => (await group.locator(".media-queue-status").textContent()) === "2 of 4 done (1 did not work)", "the new state");
  assert.equal(await group.locator(".media-job-end").last().textContent(), "Stopped before this one");
  await group.getByRole("button", { name: "Clear" }).click();
  await until(() => state.mock.callsOf("clear_media_queue").length === 1, "the clear");
  await state.mock.send("media-queue-changed", { state: { running: false, jobs: [] } });
  await until(async () => (await page.locator('[data-group="queue"]').count()) === 0, "the group gone");
});

test("watched folders: a new folder appended once, format, pause and removal written whole", async () => {
  const settings = { watched_folders: [{ path: "/home/ann/Podcasts", format: "md", enabled: false }] };
  let chosen = "/home/ann/Lectures/2025 autumn";
  const page = await sectionWindow("media", {
    settings,
    answers: mediaAnswers({ update_watched_folders: () => ({ ok: true, value: null }), "shell:dialog_open": () => ({ ok: true, value: chosen }) }),
  });
  const folder = page.locator(".watched-folder").first();
  assert.equal(await folder.locator(".watched-folder-paused").textContent(), "Paused");
  await page.getByRole("button", { name: "Watch a Folder" }).click();
  await until(() => state.mock.callsOf("update_watched_folders").length === 1, "the add");
  assert.equal(state.mock.callsOf("shell:dialog_open")[0].directory, true);
  assert.deepEqual(state.mock.callsOf("update_watched_folders")[0].folders[1], { path: "/home/ann/Lectures/2025 autumn", format: "txt", enabled: true });
  chosen = "/home/ann/Podcasts";
  await page.getByRole("button", { name: "Watch a Folder" }).click();
  await until(() => state.mock.callsOf("shell:dialog_open").length === 2, "the second dialog");
  await page.waitForTimeout(50);
  assert.equal(state.mock.callsOf("update_watched_folders").length, 1);
  await folder.getByRole("switch", { name: "Watch this folder" }).check({ force: true });
  await until(() => state.mock.callsOf("update_watched_folders").length === 2, "the switch");
  assert.equal(state.mock.callsOf("update_watched_folders")[1].folders[0].enabled, true);
  await page.locator(".watched-folder").nth(1).getByRole("button", { name: "Stop watching this folder" }).click();
  await until(() => state.mock.callsOf("update_watched_folders").length === 3, "the removal");
  assert.deepEqual(state.mock.callsOf("update_watched_folders")[2].folders.map((f) => f.path), ["/home/ann/Podcasts"]);
});

test("without bodies for the queue and folder commands the rows say so and stay disabled", async () => {
  for (const command of ["enqueue_media", "update_watched_folders"]) state.mock.available.delete(command);
  const page = await sectionWindow("media", {
    settings: { watched_folders: [{ path: "/home/ann/Podcasts", format: "md", enabled: true }] },
    answers: { get_media_tools: tools("/usr/bin/ffmpeg", "/usr/bin/yt-dlp") },
  });
  assert.equal(await page.locator(".media-format-row .media-unavailable").textContent(), "Not available in this build yet");
  assert.equal(await page.locator(".media-format-row .dropdown-button").isDisabled(), true);
  const folders = page.locator(".settings-group", { hasText: "Watched folders" });
  assert.equal(await folders.locator(".media-unavailable").textContent(), "Not available in this build yet");
  assert.equal(await page.getByRole("button", { name: "Watch a Folder" }).isDisabled(), true);
  assert.equal(await folders.getByRole("switch", { name: "Watch this folder" }).isDisabled(), true);
  assert.equal(await folders.getByRole("button", { name: "Stop watching this folder" }).isDisabled(), true);
});

test("one page heading, folder icons, and Tab reaching every control and queue line with a focus ring", async () => {
  const page = await sectionWindow("media", {
    settings: { watched_folders: [{ path: "/home/ann/Podcasts", format: "md", enabled: false }, { path: "/home/ann/Lectures", format: "txt", enabled: true }] },
    answers: mediaAnswers({
      get_media_queue: () => ({ ok: true, value: queueOf(true, [["a.wav", "done", { written_to: "/home/ann/in/a.txt" }], ["b.wav", "running"], ["c.wav", "waiting"]]) }),
      transcribe_media: () => ({ ok: true, value: { title: "talk.m4a", text: "Words.", segments: [] } }),
      update_watched_folders: () => ({ ok: true, value: null }),
    }),
  });
  await page.locator('[data-group="queue"]').waitFor();
  assert.deepEqual(await page.locator('[data-section-view="media"]').locator("h1, h2").allTextContents(), ["Transcribe a file"]);
  assert.equal(await page.getByRole("button", { name: "Watch a Folder" }).locator("svg").count(), 1);
  assert.equal(await page.locator(".watched-folder > svg").count(), 2);
  await page.locator(".media-link").fill("/home/ann/talk.m4a");
  await page.locator(".media-link").press("Enter");
  await page.locator(".media-transcript").waitFor();
  const walk = await tabWalk(page, "media", ".media-section");
  assert.ok(walk.count >= 16, `controls: ${walk.count}`);
  assert.deepEqual(walk.missed, []);
  assert.deepEqual(walk.unringed, []);
  assert.deepEqual(state.mock.callsOf("update_watched_folders"), [], "passing through writes nothing");
});
