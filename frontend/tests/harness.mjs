// The pages in Debian's Chromium, served the way the shell serves them (the built files, the
// content-security policy header), talking to a mock core over the same script-message protocol
// the shell implements. Modules of the source tree are served too, compiled one by one, for the
// tests that drive a module or a fixture of their own.
import { before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, extname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import ts from "typescript";
import { MockCore, config } from "./mock-core.mjs";

const dist = process.env.VORSALINE_FRONTEND_DIST;
const frontendRoot = fileURLToPath(new URL("..", import.meta.url));
const origin = "http://vorsaline.test";
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };
const bareModules = {
  preact: "/node_modules/preact/dist/preact.mjs",
  "preact/hooks": "/node_modules/preact/hooks/dist/hooks.mjs",
  "preact/jsx-runtime": "/node_modules/preact/jsx-runtime/dist/jsxRuntime.mjs",
};

const withBareModules = (js) => js.replace(/(from\s*|import\s*\(?\s*)"(preact(?:\/hooks|\/jsx-runtime)?)"/g, (_, lead, name) => `${lead}"${bareModules[name]}"`);

// The built page's style sheets, for fixtures that show the page's own widgets.
function builtStyleSheets() {
  const index = readFileSync(join(dist, "index.html"), "utf8");
  return [...index.matchAll(/<link rel="stylesheet"[^>]*href="([^"]+)"/g)].map((m) => `<link rel="stylesheet" href="${m[1]}">`).join("");
}

// Each page loads its modules afresh: each is compiled once per file of tests (the sources do not
// change while the tests run), not once per page.
const compiledModules = new Map();
function compiled(source) {
  let js = compiledModules.get(source);
  if (js === undefined) {
    js = withBareModules(ts.transpileModule(readFileSync(source, "utf8"), {
      compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022, jsx: ts.JsxEmit.ReactJSX, jsxImportSource: "preact" },
    }).outputText);
    compiledModules.set(source, js);
  }
  return js;
}

export const state = { context: null, mock: null, pageErrors: [] };
let profile;

before(async () => {
  assert.ok(dist && existsSync(join(dist, "index.html")), `no built front end in ${dist}`);
  profile = mkdtempSync(join(tmpdir(), "vorsaline-chromium-"));
  state.context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VORSALINE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  await state.context.route(`${origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const headers = { "Content-Security-Policy": config.content_security_policy };
    const reply = (type, body) => route.fulfill({ status: 200, headers: { ...headers, "Content-Type": type }, body });
    if (path === "/__test__/blank.html") return reply(types[".html"], "<!doctype html><title>t</title>");
    if (path === "/__test__/fixture.html")
      return reply(types[".html"], `<!doctype html><html lang="en"><title>t</title>${builtStyleSheets()}<body><div id="app"></div></body></html>`);
    const source = resolve(frontendRoot, `.${path}`);
    if ((path.startsWith("/src/") || path.startsWith("/tests/")) && source.startsWith(frontendRoot) && existsSync(source)) {
      if (/\.tsx?$/.test(path)) return reply(types[".js"], compiled(source));
      if (path.endsWith(".json")) return reply(types[".js"], `export default ${readFileSync(source, "utf8")};`);
      if (path.endsWith(".css")) return reply(types[".js"], "");
    }
    if (path.startsWith("/node_modules/") && path.endsWith(".mjs")) {
      const file = resolve(frontendRoot, `.${path}`);
      if (file.startsWith(frontendRoot) && existsSync(file)) return reply(types[".js"], withBareModules(readFileSync(file, "utf8")));
    }
    const file = resolve(dist, `.${path}`);
    if (!file.startsWith(resolve(dist)) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return reply(types[extname(file)] ?? "application/octet-stream", readFileSync(file));
  });
  await state.context.exposeBinding("__vorsalinePost", ({ page }, text) => {
    const label = [...state.mock.pages].find(([, p]) => p === page)?.[0];
    const reply = state.mock.handle(label, text);
    // The shell answers later, from its own loop, never inside postMessage.
    if (reply) void Promise.resolve(reply).then((r) => setTimeout(() => page.evaluate((m) => window.__vorsalineReply(m), r).catch(() => {}), 0));
  });
});

after(async () => {
  await state.context?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

beforeEach(() => {
  state.mock = new MockCore();
  state.pageErrors = [];
});

afterEach(async () => {
  for (const page of state.mock.pages.values()) await page.close();
});

/** Opens a page as the window `label`; `prepare` runs on the page before it loads. */
export async function open(label, path, prepare) {
  const page = await state.context.newPage();
  page.on("pageerror", (e) => state.pageErrors.push(String(e)));
  page.on("console", (m) => (m.type() === "error" || m.type() === "warning") && state.pageErrors.push(m.text()));
  await page.addInitScript((windowLabel) => {
    window.__vorsalineWindowLabel = windowLabel;
    window.webkit = { messageHandlers: { vorsaline: { postMessage: (text) => window.__vorsalinePost(text) } } };
  }, label);
  if (prepare) await prepare(page);
  state.mock.pages.set(label, page);
  await page.goto(`${origin}${path}`);
  return page;
}

/** A blank page of the window with the bindings and the bridge as `window.b` and `window.bridge`. */
export async function bindingsPage(label = "main") {
  const page = await open(label, "/__test__/blank.html");
  await page.evaluate(async () => {
    window.b = await import("/src/generated/bindings.ts");
    window.bridge = await import("/src/lib/bridge.ts");
  });
  return page;
}

/** The page's console errors and warnings so far that contain the text. */
export function logged(text) {
  return state.pageErrors.filter((e) => e.includes(text));
}

/**
 * Waits until the condition on the test's side holds, checking every 20 ms for up to 15 s. The limit
 * is a time, not a count of checks: on a loaded machine each check into the page can itself take long.
 */
export async function until(condition, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`timed out waiting for ${what}`);
}
